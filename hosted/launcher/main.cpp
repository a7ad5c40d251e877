// zelk-board: starts one hosted board with this terminal on its serial port
// and forwards local TCP ports to the board's own.
//   zelk-board run --state DIR --zelk PATH [--forward LOCAL:BOARD]...
//                  [--tick-ms N] [--no-second-flash] [--nvstore-old]
//                  [--tarn-addr CIDR|none] [--dsp-record-bytes N] [--dsp-play-log FILE]
//                  [--dsp-realtime] [--usb DIR] [--watchdog-ms N]
//   zelk-board exec --state DIR [--] COMMAND [ARG]...
//     runs COMMAND in the control board's network namespace of the board
//     running with that state directory.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
                 "[--tick-ms N] [--no-second-flash] [--nvstore-old]\n"
                 "                      [--tarn-addr CIDR|none] [--dsp-record-bytes N] "
                 "[--dsp-play-log FILE] [--dsp-realtime] [--usb DIR] [--watchdog-ms N]\n"
                 "       zelk-board exec --state DIR [--] COMMAND [ARG]...\n");
}

// The control board's network namespace of a running board is held by a
// small process of the launcher's, whose pid the state directory names.
constexpr const char* kTarnPidFile = "/tarn.pid";

std::string self_exe() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    self[n] = 0;
    return self;
}

// A child that sits in the control board's namespace until the launcher
// ends; `nsenter -t PID -n` and `zelk-board exec` enter through it.
pid_t start_ns_holder(int ctl_netns) {
    pid_t launcher = getpid();
    pid_t c = fork();
    if (c != 0) return c;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != launcher || setns(ctl_netns, CLONE_NEWNET) != 0) _exit(1);
    for (int fd = 3; fd < 1024; fd++) close(fd);
    signal(SIGINT, SIG_IGN);
    for (;;) pause();
}

int exec_in_ctl(int argc, char** argv) {
    std::string state;
    int i = 2;
    for (; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--state" && i + 1 < argc) state = argv[++i];
        else if (a == "--") {
            i++;
            break;
        } else break;
    }
    if (state.empty() || i >= argc) {
        usage();
        return 2;
    }
    std::ifstream pf(state + kTarnPidFile);
    long pid = 0;
    if (!(pf >> pid) || pid <= 0) {
        std::fprintf(stderr, "zelk-board: no running board with state %s (no %s)\n", state.c_str(),
                     (state + kTarnPidFile).c_str());
        return 1;
    }
    const std::string proc = "/proc/" + std::to_string(pid);
    // The pid must still be the launcher's holder, not a later process.
    char exe[4096];
    ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0 || std::string(exe, static_cast<size_t>(n)) != self_exe()) {
        std::fprintf(stderr, "zelk-board: the board with state %s is not running\n", state.c_str());
        return 1;
    }
    int userns = open((proc + "/ns/user").c_str(), O_RDONLY | O_CLOEXEC);
    int netns = open((proc + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (netns < 0) {
        std::fprintf(stderr, "zelk-board: %s: %s\n", (proc + "/ns/net").c_str(), std::strerror(errno));
        return 1;
    }
    // A launcher that is not root runs the board in a user namespace of its
    // own: enter that first.
    if (geteuid() != 0 && userns >= 0 && setns(userns, CLONE_NEWUSER) != 0) {
        std::fprintf(stderr, "zelk-board: user namespace: %s\n", std::strerror(errno));
        return 1;
    }
    if (setns(netns, CLONE_NEWNET) != 0) {
        std::fprintf(stderr, "zelk-board: control board's namespace: %s\n", std::strerror(errno));
        return 1;
    }
    execvp(argv[i], argv + i);
    std::fprintf(stderr, "zelk-board: %s: %s\n", argv[i], std::strerror(errno));
    return 127;
}

// Standard output on a raw terminal: every LF not already behind a CR
// becomes CR LF (the log keeps the bytes as printed).
std::string terminal_lines(const char* p, size_t n, bool* last_cr) {
    std::string o;
    o.reserve(n + n / 8);
    for (size_t i = 0; i < n; i++) {
        if (p[i] == '\n' && !*last_cr) o += '\r';
        o += p[i];
        *last_cr = p[i] == '\r';
    }
    return o;
}

const char* port_use(int board_port) {
    switch (board_port) {
    case 80: return "web interface: http://127.0.0.1:%d/";
    case 5003: return "TCP maintenance line: socat -,raw,echo=0 TCP:127.0.0.1:%d";
    default: return "127.0.0.1:%d";
    }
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

struct RunArgs {
    HbOptions opt;
    std::string tarn_addr;                    // the control board's end of the WAN link, or "none"
    std::vector<std::pair<int, int>> forwards;  // local port, board port
};

// The options of "run": 0, or the exit code of a bad command line.
int parse_run_args(int argc, char** argv, RunArgs* r) {
    HbOptions& opt = r->opt;
    opt.watchdog_ms = 5000;  // the board's hardware watchdog
    r->tarn_addr = "10.1.1.1/24";  // the control board of address plan A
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
        else if (a == "--tarn-addr") r->tarn_addr = next();
        else if (a == "--watchdog-ms") {
            long v = std::atol(next().c_str());
            if (v < 0 || v > 600000) {
                std::fprintf(stderr, "zelk-board: --watchdog-ms takes 0 (none) to 600000\n");
                return 2;
            }
            opt.watchdog_ms = static_cast<int>(v);
        }
        else if (a == "--dsp-record-bytes") {
            long v = std::atol(next().c_str());
            if (v <= 0 || v > 1 << 20) {
                std::fprintf(stderr, "zelk-board: --dsp-record-bytes takes 1 to 1048576\n");
                return 2;
            }
            opt.env.push_back("ZELK_DSPSIM_RECORD_BYTES=" + std::to_string(v));
        } else if (a == "--dsp-realtime") {
            opt.env.push_back("ZELK_DSPSIM_REALTIME=1");
        } else if (a == "--dsp-play-log") {
            std::string f = next();
            if (f.empty()) {
                usage();
                return 2;
            }
            if (f[0] != '/') {
                char cwd[4096];
                if (getcwd(cwd, sizeof cwd)) f = std::string(cwd) + "/" + f;
            }
            opt.env.push_back("ZELK_DSPSIM_PLAY_LOG=" + f);
        }
        else if (a == "--usb") {
            // The board's USB stick: a directory of this machine.
            std::string d = next();
            char* real = realpath(d.c_str(), nullptr);
            if (real == nullptr || access(real, W_OK) != 0) {
                std::fprintf(stderr, "zelk-board: --usb takes a writable directory: %s\n", d.c_str());
                std::free(real);
                return 2;
            }
            opt.usb_dir = real;
            std::free(real);
        }
        else if (a == "--forward") {
            std::string f = next();
            auto c = f.find(':');
            if (c == std::string::npos) {
                usage();
                return 2;
            }
            r->forwards.emplace_back(std::atoi(f.substr(0, c).c_str()), std::atoi(f.substr(c + 1).c_str()));
        } else {
            usage();
            return 2;
        }
    }
    if (opt.state_dir.empty() || opt.zelk_path.empty()) {
        usage();
        return 2;
    }
    return 0;
}

// The simulated DSP, built beside the launcher, runs beside zelk.
void find_dspsim(HbOptions* opt) {
    std::string dir = self_exe();
    dir = dir.substr(0, dir.rfind('/'));
    if (!dir.empty() && access((dir + "/zelk-dspsim").c_str(), X_OK) == 0) opt->dspsim_path = dir + "/zelk-dspsim";
}

// Starts a forwarder for each forward; their lines of the start text.
std::string start_forwards(const HbBoard& b, const std::vector<std::pair<int, int>>& forwards,
                           std::vector<std::thread>* fw) {
    std::string ports;
    for (auto& f : forwards) {
        int l = listen_local(f.first);
        if (l < 0) {
            std::fprintf(stderr, "zelk-board: cannot listen on 127.0.0.1:%d: %s\n", f.first,
                         std::strerror(errno));
            continue;
        }
        fw->emplace_back(forwarder, &b, l, f.second);
        char line[160];
        std::snprintf(line, sizeof line, port_use(f.second), f.first);
        ports += "  " + std::string(line) + " (board port " + std::to_string(f.second) + ")\n";
    }
    return ports;
}

// Relays this terminal and the board's serial line until Ctrl-], a signal
// or the board's end; the board's exit code when it ended by itself.
int relay_console(const HbBoard& b) {
    termios saved{};
    bool tty = isatty(0) && tcgetattr(0, &saved) == 0;
    if (tty) {
        termios raw = saved;
        cfmakeraw(&raw);
        tcsetattr(0, TCSANOW, &raw);
    }
    const bool out_tty = isatty(1);
    bool last_cr = false;
    std::ofstream log(b.state_dir + "/zelk.log", std::ios::app);
    // Keys for the serial line wait here while the board does not read them,
    // so the copying of its output never stops.
    std::string to_serial;
    constexpr size_t kSerialBacklog = 64 * 1024;
    fcntl(b.pty_master, F_SETFL, fcntl(b.pty_master, F_GETFL) | O_NONBLOCK);
    int in_fd = 0;
    pollfd p[3] = {{0, POLLIN, 0}, {b.pty_master, POLLIN, 0}, {b.out_fd, POLLIN, 0}};
    pollfd st{b.status_fd, POLLIN, 0};
    char buf[4096];
    int code = 0;
    while (!g_quit) {
        p[0].fd = to_serial.size() < kSerialBacklog ? in_fd : -1;
        p[1].events = POLLIN | (to_serial.empty() ? 0 : POLLOUT);
        if (poll(p, 3, 200) < 0 && errno != EINTR) break;
        if (p[0].revents & (POLLIN | POLLHUP)) {
            ssize_t n = read(0, buf, sizeof buf);
            if (n <= 0) in_fd = -1;
            else {
                if (std::memchr(buf, 0x1d, static_cast<size_t>(n))) break;
                to_serial.append(buf, static_cast<size_t>(n));
            }
        }
        if (!to_serial.empty()) {
            ssize_t w = write(b.pty_master, to_serial.data(), to_serial.size());
            if (w > 0) to_serial.erase(0, static_cast<size_t>(w));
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
                if (out_tty) {
                    std::string t = terminal_lines(buf, static_cast<size_t>(n), &last_cr);
                    if (write(1, t.data(), t.size()) < 0) {
                    }
                } else if (write(1, buf, static_cast<size_t>(n)) < 0) {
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
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "exec") == 0) return exec_in_ctl(argc, argv);
    if (argc < 2 || std::strcmp(argv[1], "run") != 0) {
        usage();
        return 2;
    }
    RunArgs args;
    if (int rc = parse_run_args(argc, argv, &args)) return rc;
    HbOptions& opt = args.opt;
    const std::string& tarn_addr = args.tarn_addr;
    find_dspsim(&opt);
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

    // The control board's end of the WAN link gets its address, so that a
    // program put there talks to the board at once.
    if (tarn_addr != "none" &&
        (hb_ip(b.ctl_netns, {"addr", "replace", tarn_addr, "dev", "tarnw0"}) != 0 ||
         hb_ip(b.ctl_netns, {"link", "set", "tarnw0", "up"}) != 0))
        std::fprintf(stderr, "zelk-board: cannot give tarnw0 the address %s\n", tarn_addr.c_str());
    pid_t holder = start_ns_holder(b.ctl_netns);
    const std::string pid_file = b.state_dir + kTarnPidFile;
    if (holder > 0) std::ofstream(pid_file, std::ios::trunc) << holder << "\n";

    std::vector<std::thread> fw;
    const std::string ports = start_forwards(b, args.forwards, &fw);
    std::fprintf(stderr,
                 "zelk-board: the board is up, its state in %s.\n"
                 "  serial console: this terminal (Ctrl-] stops the board); output also in %s/zelk.log\n"
                 "%s"
                 "  control board's side of the links (tarn0, tarnw0 %s, dsp0): run a program there with\n"
                 "    %s exec --state %s -- COMMAND...\n"
                 "  e.g. the board's registrations: ... -- tcpdump -ni tarnw0 udp port 5588\n",
                 b.state_dir.c_str(), b.state_dir.c_str(), ports.c_str(),
                 tarn_addr == "none" ? "without address" : tarn_addr.c_str(), self_exe().c_str(),
                 b.state_dir.c_str());

    const int code = relay_console(b);
    g_quit = 1;
    if (holder > 0) {
        unlink(pid_file.c_str());
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
    }
    int rc = hb_stop(&b);
    for (auto& t : fw) t.join();
    std::fprintf(stderr, "zelk-board: board stopped (%d)\n", rc < 0 ? code : rc);
    return 0;
}
