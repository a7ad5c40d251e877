/*
 * Runs a hosted board for a test and gathers what it prints. After start, a background thread
 * reads the board's standard output, serial console and supervisor status into three strings; the
 * waits and getters use those strings under the same mutex, and a condition variable wakes the
 * waits when text arrives. Stopping ends that thread through a pipe before the board is shut down.
 * The process and message lookups go through /proc instead, and TCP connections use sockets made
 * in the board's network.
 */
#include "tests/support/board.h"

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

TestBoard::TestBoard() {
    opt_.zelk_path = std::string(ZELK_BIN_DIR) + "/zelk";
    // The board's simulated DSP, when it is built.
    std::string dsp = std::string(ZELK_BIN_DIR) + "/hosted/zelk-dspsim";
    if (access(dsp.c_str(), X_OK) == 0) opt_.dspsim_path = dsp;
}

// Harmless after an explicit stop(), which clears running_ so that a second call returns -1 at
// once.
TestBoard::~TestBoard() { stop(); }

bool TestBoard::start(std::string* err) {
    if (hb_start(opt_, &b_, err) != 0) return false;
    running_ = true;
    if (pipe2(wake_, O_CLOEXEC) != 0) return false;
    thr_ = std::thread(&TestBoard::reader, this);
    return true;
}

int TestBoard::stop() {
    if (!running_) return -1;
    running_ = false;
    // The reader sleeps in poll without a timeout, so a byte in the pipe is what wakes it. It must
    // be joined before the pipe is closed and the board stopped, because it still uses those
    // descriptors.
    if (write(wake_[1], "x", 1) < 0) {
    }
    thr_.join();
    close(wake_[0]);
    close(wake_[1]);
    return hb_stop(&b_);
}

void TestBoard::reader() {
    pollfd p[4] = {{b_.out_fd, POLLIN, 0}, {b_.pty_master, POLLIN, 0}, {b_.status_fd, POLLIN, 0},
                   {wake_[0], POLLIN, 0}};
    char buf[4096];
    for (;;) {
        if (poll(p, 4, -1) < 0) continue;
        if (p[3].revents) break;
        for (int i = 0; i < 3; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0) {
                // poll skips negative descriptors, so a stream that has ended no longer wakes the
                // loop.
                if (i != 1) p[i].fd = -1;  // the serial line stays open across boots
                continue;
            }
            std::lock_guard<std::mutex> g(m_);
            (i == 0 ? out_ : i == 1 ? con_ : st_).append(buf, static_cast<size_t>(n));
            cv_.notify_all();
        }
    }
}

bool TestBoard::wait_for(const std::string& which, const std::string& text, int timeout_ms) {
    std::unique_lock<std::mutex> l(m_);
    // Any name other than "out" or "con" selects the status text. This is a reference, so each
    // wake-up searches the grown string from its start and finds text split between two reads.
    const std::string& s = which == "out" ? out_ : which == "con" ? con_ : st_;
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms),
                        [&] { return s.find(text) != std::string::npos; });
}

bool TestBoard::wait_output(const std::string& t, int ms) { return wait_for("out", t, ms); }
bool TestBoard::wait_console(const std::string& t, int ms) { return wait_for("con", t, ms); }
bool TestBoard::wait_status(const std::string& t, int ms) { return wait_for("st", t, ms); }
bool TestBoard::wait_console_open(int ms) { return wait_console(" Maintenance Utility ", ms); }

std::string TestBoard::output() {
    std::lock_guard<std::mutex> g(m_);
    return out_;
}
std::string TestBoard::console() {
    std::lock_guard<std::mutex> g(m_);
    return con_;
}
std::string TestBoard::status() {
    std::lock_guard<std::mutex> g(m_);
    return st_;
}

bool TestBoard::type(const std::string& keys) {
    return write(b_.pty_master, keys.data(), keys.size()) == static_cast<ssize_t>(keys.size());
}

pid_t TestBoard::zelk_pid() const {
    DIR* d = opendir("/proc");
    if (d == nullptr) return -1;
    pid_t found = -1;
    while (dirent* e = readdir(d)) {
        char* endp = nullptr;
        long pid = std::strtol(e->d_name, &endp, 10);
        if (pid <= 0 || *endp != 0) continue;
        std::ifstream f("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        std::getline(f, line);
        // The name in parentheses may itself hold spaces or parentheses, so the fields are read
        // after the last one. "412 (zelk) S 400" gives state S and parent 400, which must be this
        // board's supervisor.
        size_t close = line.rfind(')');
        if (close == std::string::npos || line.find("(zelk)") == std::string::npos) continue;
        long ppid = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == b_.supervisor) {
            found = static_cast<pid_t>(pid);
            break;
        }
    }
    closedir(d);
    return found;
}

std::vector<uint8_t> TestBoard::message_file(int num) const {
    const std::string base = "/proc/" + std::to_string(zelk_pid()) + "/root/mnt/nand";
    for (const char* p : {"21", "22", "31", "32"}) {
        std::ifstream f(base + p + "/" + std::to_string(num) + ".usr", std::ios::binary);
        std::vector<uint8_t> v((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // An empty or absent file moves on to the next partition. With no board program the path
        // starts with /proc/-1, nothing opens, and the result is empty.
        if (!v.empty()) return v;
    }
    return {};
}

int TestBoard::connect_tcp(uint16_t port, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Each try takes a new socket, since one whose connect failed cannot be relied on for
        // another. The caller closes the one returned.
        int fd = hb_socket_board(&b_, AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
        if (fd >= 0) close(fd);
        if (std::chrono::steady_clock::now() > end) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}
