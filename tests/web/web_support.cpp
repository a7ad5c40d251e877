/*
 * Keeps one web server running for the whole test program and gives the tests raw TCP clients for
 * it. start_server gives the server a settable clock and a test port, and the registered
 * environment stops it after the last test. get and post_form build request text for exchange,
 * which connects, sends and collects bytes until the server closes; parse then splits that raw
 * answer. Clock, port and password are process-wide, so a test that depends on one must set it
 * first. start_web_board deals with a separate board, probed through its own port 80.
 */
#include "tests/web/web_support.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/config.h"
#include "core/lm_monitor.h"
#include "tests/support/board.h"
#include "web/http_server.h"
#include "web/web_services.h"

namespace webt {

namespace {
// Atomic because the server thread reads it while a test writes it. Time stands still until
// set_clock is called, so a test decides when a deadline passes.
std::atomic<uint32_t> g_clock{1000000};
uint32_t test_clock() { return g_clock.load(); }

// The server thread ends before the program does.
class ServerEnvironment : public testing::Environment {
public:
    void TearDown() override {
        if (g_bWebserverRunning.load()) HttpWebserverShutdown();
    }
};
// The initialiser matters, not the pointer: it registers the environment before main runs, and
// gtest owns and deletes the object.
[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new ServerEnvironment);
}  // namespace

void set_clock(uint32_t now) { g_clock = now; }
uint32_t clock_now() { return g_clock.load(); }

void start_server() {
    static bool started = false;
    if (started) return;
    // Set before the wait, so a later call returns at once even when the first one ran out of
    // tries.
    started = true;
    g_pfnHttpClock = test_clock;
    tr3_Flag = 1;  // the trace lines are formatted too
    g_usWebServerPortNo = kPort;
    HttpWebserverStart();
    // Up to 500 tries 10 ms apart, about five seconds. The connection that gets through is just a
    // probe and is closed again.
    for (int i = 0; i < 500; i++) {
        int fd = connect_from();
        if (fd >= 0) {
            close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int connect_socket(int fd, const std::string& src, uint16_t port) {
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // sin_port is still 0 here, so the kernel picks a free source port. The same structure is
    // refilled with the destination afterwards.
    if (!src.empty()) {
        inet_pton(AF_INET, src.c_str(), &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            return -1;
        }
    }
    a.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connect_from(const std::string& src) { return connect_socket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), src, kPort); }

bool send_all(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it
        // SIGPIPE would end the test program.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string read_until_close(int fd, bool* closed, int timeout_ms) {
    std::string out;
    // One deadline covers the whole answer, so a server that sends slowly cannot stretch the wait
    // with each piece.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    if (closed) *closed = false;
    for (;;) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
        if (left <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) break;
        char buf[8192];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // An orderly close gives 0 and a reset gives -1; both count as closed, while a timeout
        // leaves *closed false.
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool stays_silent(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // A close makes the socket readable too, so poll gives 0 only if neither data nor a close came
    // in time.
    return poll(&p, 1, ms) == 0;
}

std::string exchange(const std::string& request, const std::string& src) {
    int fd = connect_from(src);
    // Differs from the empty string, which is what a request refused without an answer gives.
    if (fd < 0) return "<no connection>";
    send_all(fd, request);
    std::string out = read_until_close(fd);
    close(fd);
    return out;
}

std::string get(const std::string& path, const std::string& src) {
    return exchange("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", src);
}

std::string post_form(const std::string& body, const std::string& src, const std::string& extra) {
    return exchange("POST /index.htm HTTP/1.0\r\nHost: 127.0.0.1:8090\r\n" + extra +
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body,
                    src);
}

Answer parse(const std::string& raw) {
    Answer a;
    size_t e = raw.find("\r\n\r\n");
    if (e == std::string::npos) return a;
    a.head = raw.substr(0, e);
    a.body = raw.substr(e + 4);
    size_t c = a.head.find("Content-length: ");
    // 16 is the length of "Content-length: " with its blank. Without that header the field stays
    // -1.
    if (c != std::string::npos) a.content_length = std::atoi(a.head.c_str() + c + 16);
    return a;
}

std::string redirect_target(const std::string& raw) {
    size_t u = raw.find("URL=");
    if (u == std::string::npos) return "";
    size_t e = raw.find('"', u);
    return raw.substr(u + 4, e - u - 4);
}

void write_file(const std::string& path, const std::string& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << data;
}

std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

void set_password(const std::string& pw) {
    if (pw.empty()) {
        (void)ConfigSetParam("$PWVAL", "");
        g_bAuthenticationOn = 0;
    } else {
        char d[LM_PW_DIGEST_TEXT + 1];
        lm_PasswordDigest(pw.c_str(), d, sizeof d);
        (void)ConfigSetParam("$PWVAL", d);
        g_bAuthenticationOn = 1;
    }
    // Forgets the node that logged in before, so a login does not carry over into the next
    // password setting.
    g_dwAuthenticatedNode = 0;
}

bool start_web_board(TestBoard& b, const std::string& state, std::string* err) {
    b.options().tick_ms = 1;
    b.options().state_dir = state;
    if (!b.start(err)) return false;
    // The server answers on its port (the console's start line may be lost
    // among the board's other output on a loaded machine).
    int fd = b.connect_tcp(80);
    if (fd >= 0) {
        send_all(fd, "GET /style.css HTTP/1.0\r\n\r\n");
        read_until_close(fd, nullptr, kTestWaitMs);
        close(fd);
        return true;
    }
    *err = "no web server: " + b.console();
    return false;
}

}  // namespace webt
