// A software upload through the board's page beside the same curl upload
// into a plain TCP sink on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "hosted/sandbox/sandbox.h"

namespace {

// Takes one request on a loopback port: reads its header and the
// Content-Length bytes behind it, answers with a short page and closes.
struct TcpSink {
    int listen_fd = -1;
    uint16_t port = 0;
    std::thread th;

    bool open() {
        listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (listen_fd < 0 || bind(listen_fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            listen(listen_fd, 1) != 0 || getsockname(listen_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return false;
        port = ntohs(a.sin_port);
        th = std::thread([this] { serve(); });
        return true;
    }
    void serve() {
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::vector<char> buf(1 << 16);
        std::string head;
        long long body = -1, got = 0;
        for (;;) {
            ssize_t n = recv(c, buf.data(), buf.size(), 0);
            if (n <= 0) break;
            if (body < 0) {
                head.append(buf.data(), static_cast<size_t>(n));
                auto end = head.find("\r\n\r\n");
                if (end == std::string::npos) continue;
                auto cl = head.find("Content-Length:");
                body = cl == std::string::npos ? 0 : std::atoll(head.c_str() + cl + 15);
                got = static_cast<long long>(head.size() - end - 4);
            } else {
                got += n;
            }
            if (got >= body) break;
        }
        static const char kAnswer[] = "HTTP/1.0 200 OK\r\nContent-length: 2\r\n\r\nok";
        send(c, kAnswer, sizeof kAnswer - 1, MSG_NOSIGNAL);
        shutdown(c, SHUT_WR);
        close(c);
    }
    ~TcpSink() {
        if (th.joinable()) th.join();
        if (listen_fd >= 0) close(listen_fd);
    }
};

// curl posting the file as the ROM page's form does; its wall time, or -1.
double curl_upload(int netns, const std::string& file, const std::string& url) {
    auto t0 = BenchClock::now();
    // No "Expect: 100-continue" (a browser sends none): the board's HTTP/1.0
    // server would leave curl waiting a second for it.
    int rc = hb_run_in_netns(netns, {"/usr/bin/curl", "-s", "-o", "/dev/null", "-H", "Expect:", "-F",
                                     "uploadfile=@" + file, url});
    double t = seconds_since(t0);
    return rc == 0 ? t : -1;
}

}  // namespace

void bench_upload(const std::string& dir) {
    // A signed archive of 20 MB (one /etc file of random bytes).
    const size_t n = 20u << 20;
    const std::string payload = dir + "/upload.bin", rom = dir + "/KQ47Qbench.rom";
    {
        std::vector<char> v(n);
        std::mt19937 rng(11);
        for (auto& c : v) c = static_cast<char>(rng());
        std::ofstream(payload, std::ios::binary).write(v.data(), static_cast<long>(v.size()));
    }
    if (hb_run_in_netns(-1, {ZELK_BIN_DIR "/hosted/zelk-romtool", "-o", rom, "etc:" + payload}) != 0) {
        std::printf("web upload: the archive could not be built\n");
        return;
    }
    long long size = 0;
    {
        std::ifstream f(rom, std::ios::binary | std::ios::ate);
        size = static_cast<long long>(f.tellg());
    }
    const double mb = static_cast<double>(size) / 1e6;
    double sink = -1;
    {
        TcpSink s;
        if (s.open()) sink = curl_upload(-1, rom, "http://127.0.0.1:" + std::to_string(s.port) + "/rom_up.htm");
    }
    TestBoard brd;
    double board = -1;
    if (bench_start_board(&brd, {})) {
        std::this_thread::sleep_for(std::chrono::seconds(3));  // the web server listens
        board = curl_upload(brd.hb().board_netns, rom, "http://127.0.0.1/rom_up.htm");
        const std::string root = "/proc/" + std::to_string(brd.zelk_pid()) + "/root";
        std::ifstream f(root + "/etc/upload.bin", std::ios::binary | std::ios::ate);
        if (!f || static_cast<size_t>(f.tellg()) != n) std::printf("  (the board did not install the archive)\n");
        brd.stop();
    }
    char what[64];
    std::snprintf(what, sizeof what, "web upload, ROM page (%.0f MB archive)", mb);
    if (board > 0)
        figure(what, mb / board, "MB/s", "curl to a TCP sink", sink > 0 ? mb / sink : -1);
    else
        std::printf("%s: failed\n", what);
    unlink(payload.c_str());
    unlink(rom.c_str());
}
