// zelk-board: starts one hosted board with this terminal on its serial port
// and forwards local TCP ports to the board's own.
//   zelk-board run --state DIR --zelk PATH [--forward LOCAL:BOARD]...
//                  [--tick-ms N] [--no-second-flash] [--nvstore-old]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hosted/sandbox/sandbox.h"

namespace {

volatile sig_atomic_t g_quit = 0;
void on_signal(int) { g_quit = 1; }

void usage() {
    std::fprintf(stderr,
                 "usage: zelk-board run --state DIR --zelk PATH [--forward LOCAL:BOARD]... "
                 "[--tick-ms N] [--no-second-flash] [--nvstore-old]\n");
}

// Copies both ways between two sockets until either side closes.
void relay(int a, int b) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[4096];
    while (!g_quit) {
        if (poll(p, 2, 500) < 0 && errno != EINTR) break;
        bool done = false;
        for (int i = 0; i < 2 && !done; i++) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n <= 0 || write(p[1 - i].fd, buf, static_cast<size_t>(n)) != n) done = true;
        }
        if (done) break;
    }
    close(a);
    close(b);
}

void forwarder(const HbBoard* b, int listen_fd, int board_port) {
    while (!g_quit) {
        pollfd p{listen_fd, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        int c = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        int s = hb_socket_board(b, AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(board_port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            if (s >= 0) close(s);
            close(c);
            continue;
        }
        std::thread(relay, c, s).detach();
    }
}

int listen_local(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "run") != 0) {
        usage();
        return 2;
    }
    HbOptions opt;
    std::vector<std::pair<int, int>> forwards;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) {
                usage();
                std::exit(2);
            }
            return argv[++i];
        };
        if (a == "--state") opt.state_dir = next();
        else if (a == "--zelk") opt.zelk_path = next();
        else if (a == "--tick-ms") opt.tick_ms = std::atoi(next().c_str());
        else if (a == "--no-second-flash") opt.second_flash = false;
        else if (a == "--nvstore-old") opt.nvstore_old = true;
        else if (a == "--forward") {
            std::string f = next();
            auto c = f.find(':');
            if (c == std::string::npos) {
                usage();
                return 2;
            }
            forwards.emplace_back(std::atoi(f.substr(0, c).c_str()), std::atoi(f.substr(c + 1).c_str()));
        } else {
            usage();
            return 2;
        }
    }
    if (opt.state_dir.empty() || opt.zelk_path.empty()) {
        usage();
        return 2;
    }
    // The simulated DSP, built beside the launcher, runs beside zelk.
    {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n > 0) {
            self[n] = 0;
            std::string dir(self);
            dir = dir.substr(0, dir.rfind('/'));
            if (access((dir + "/zelk-dspsim").c_str(), X_OK) == 0) opt.dspsim_path = dir + "/zelk-dspsim";
        }
    }
    if (hb_enter_userns() != 0) {
        std::fprintf(stderr, "zelk-board: needs root or user namespaces: %s\n", std::strerror(errno));
        return 1;
    }
    HbBoard b;
    std::string err;
    if (hb_start(opt, &b, &err) != 0) {
        std::fprintf(stderr, "zelk-board: %s\n", err.c_str());
        return 1;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::vector<std::thread> fw;
    for (auto& f : forwards) {
        int l = listen_local(f.first);
        if (l < 0) {
            std::fprintf(stderr, "zelk-board: cannot listen on 127.0.0.1:%d: %s\n", f.first,
                         std::strerror(errno));
            continue;
        }
        fw.emplace_back(forwarder, &b, l, f.second);
        std::fprintf(stderr, "zelk-board: 127.0.0.1:%d -> board port %d\n", f.first, f.second);
    }
    std::fprintf(stderr,
                 "zelk-board: board state in %s; this terminal is the serial console "
                 "(Ctrl-] stops the board)\n",
                 b.state_dir.c_str());

    termios saved{};
    bool tty = isatty(0) && tcgetattr(0, &saved) == 0;
    if (tty) {
        termios raw = saved;
        cfmakeraw(&raw);
        tcsetattr(0, TCSANOW, &raw);
    }
    std::ofstream log(b.state_dir + "/zelk.log", std::ios::app);
    pollfd p[3] = {{0, POLLIN, 0}, {b.pty_master, POLLIN, 0}, {b.out_fd, POLLIN, 0}};
    pollfd st{b.status_fd, POLLIN, 0};
    char buf[4096];
    int code = 0;
    while (!g_quit) {
        if (poll(p, 3, 200) < 0 && errno != EINTR) break;
        if (p[0].revents & POLLIN) {
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) p[0].fd = -1;
            else {
                if (std::memchr(buf, 0x1d, static_cast<size_t>(n))) break;
                if (write(b.pty_master, buf, static_cast<size_t>(n)) < 0) {
                }
            }
        }
        if (p[1].revents & POLLIN) {
            ssize_t n = read(b.pty_master, buf, sizeof buf);
            if (n > 0 && write(1, buf, static_cast<size_t>(n)) < 0) {
            }
        }
        if (p[2].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(b.out_fd, buf, sizeof buf);
            if (n > 0) {
                log.write(buf, n);
                log.flush();
                if (write(1, buf, static_cast<size_t>(n)) < 0) {
                }
            } else {
                p[2].fd = -1;
            }
        }
        if (poll(&st, 1, 0) > 0) {
            ssize_t n = read(b.status_fd, buf, sizeof buf - 1);
            if (n <= 0) break;
            buf[n] = 0;
            std::fprintf(stderr, "\r\n[zelk-board] %s\r", buf);
            if (std::strstr(buf, "exit ")) {
                code = std::atoi(std::strstr(buf, "exit ") + 5);
                break;
            }
        }
    }
    if (tty) tcsetattr(0, TCSANOW, &saved);
    g_quit = 1;
    int rc = hb_stop(&b);
    for (auto& t : fw) t.join();
    std::fprintf(stderr, "zelk-board: board stopped (%d)\n", rc < 0 ? code : rc);
    return 0;
}
