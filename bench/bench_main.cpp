// zelk_bench: measures the board and the tool a user would pick instead,
// and prints each figure with its ratio. BENCH_SECONDS sets the length of
// the idle measurement (default 60).
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosted/sandbox/sandbox.h"
#include "tests/peer/hosted_peer.h"
#include "tests/peer/tarn_peer.h"
#include "voicemail/g711.h"
#include "voicemail/mail_compose.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs a command (no shell), standard output to `out` (or /dev/null);
// its wall time in seconds, or -1 when it could not run or failed.
double time_command(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> v;
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    auto t0 = Clock::now();
    pid_t pid;
    int rc = posix_spawnp(&pid, v[0], &fa, nullptr, v.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    double t = seconds_since(t0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t : -1;
}

void figure(const char* what, double ours, const char* unit, const char* other_name, double other) {
    if (other > 0)
        std::printf("%-44s %10.1f %-6s | %-22s %10.1f %-6s | ratio %.2f\n", what, ours, unit, other_name, other,
                    unit, ours / other);
    else
        std::printf("%-44s %10.1f %-6s | %-22s %10s\n", what, ours, unit, other_name, "n/a");
}

void write_file(const std::string& path, const std::vector<uint8_t>& v) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<long>(v.size()));
}

// ---- G.711 and base64 against sox and coreutils
void bench_codecs(const std::string& dir) {
    const size_t n = 64u << 20;
    std::vector<uint8_t> buf(n);
    std::mt19937 rng(7);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    write_file(dir + "/voice.raw", buf);
    const double mb = static_cast<double>(n) / 1e6;

    std::vector<uint8_t> work = buf;
    auto t0 = Clock::now();
    for (int r = 0; r < 4; r++) ConvertAtoUlawBuf(work.data(), work.size());
    double ours = 4 * mb / seconds_since(t0);
    double sox = time_command({"sox", "-t", "al", "-r", "8000", "-c", "1", dir + "/voice.raw", "-t", "ul",
                               dir + "/voice.ul"});
    figure("G.711 A-law to mu-law (64 MB)", ours, "MB/s", "sox", sox > 0 ? mb / sox : -1);

    work = buf;
    t0 = Clock::now();
    for (int r = 0; r < 4; r++) ConvertUtoAlawBuf(work.data(), work.size());
    ours = 4 * mb / seconds_since(t0);
    sox = time_command({"sox", "-t", "ul", "-r", "8000", "-c", "1", dir + "/voice.raw", "-t", "al",
                        dir + "/voice.al"});
    figure("G.711 mu-law to A-law (64 MB)", ours, "MB/s", "sox", sox > 0 ? mb / sox : -1);

    const size_t bn = 48u << 20;
    std::vector<char> out(base64_encoded_size(bn) + 4);
    t0 = Clock::now();
    base64_encode(buf.data(), out.data(), static_cast<int>(bn));
    ours = static_cast<double>(bn) / 1e6 / seconds_since(t0);
    std::vector<uint8_t> part(buf.begin(), buf.begin() + static_cast<long>(bn));
    write_file(dir + "/b64.in", part);
    double cu = time_command({"base64", "-w", "0", dir + "/b64.in"}, dir + "/b64.out");
    figure("base64 encoding (48 MB)", ours, "MB/s", "coreutils base64", cu > 0 ? static_cast<double>(bn) / 1e6 / cu : -1);
}

// ---- a whole board
struct Board {
    HbBoard b;
    bool up = false;
    bool start(const std::vector<std::string>& env) {
        HbOptions o;
        o.zelk_path = std::string(ZELK_BIN_DIR) + "/zelk";
        o.dspsim_path = std::string(ZELK_BIN_DIR) + "/hosted/zelk-dspsim";
        o.env = env;
        std::string err;
        if (hb_start(o, &b, &err) != 0) {
            std::fprintf(stderr, "zelk_bench: %s\n", err.c_str());
            return false;
        }
        // Output and status are read away so the board never blocks on them.
        for (int fd : {b.out_fd, b.status_fd, b.pty_master})
            std::thread([fd] {
                char buf[4096];
                while (read(fd, buf, sizeof buf) > 0) {
                }
            }).detach();
        up = true;
        return true;
    }
    ~Board() {
        if (up) hb_stop(&b);
    }
    pid_t zelk() const {
        // The board program is the supervisor's child whose name is zelk.
        DIR* d = opendir("/proc");
        pid_t found = -1;
        while (dirent* e = d ? readdir(d) : nullptr) {
            pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
            if (p <= 0) continue;
            std::ifstream st("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(st, line);
            auto r = line.rfind(')');
            if (line.find("(zelk)") == std::string::npos || r == std::string::npos) continue;
            std::istringstream rest(line.substr(r + 2));
            char state;
            int ppid;
            rest >> state >> ppid;
            if (ppid == b.supervisor) found = p;
        }
        if (d) closedir(d);
        return found;
    }
};

// utime + stime of every thread, in clock ticks, by thread id.
std::map<int, std::pair<std::string, long>> thread_times(pid_t pid) {
    std::map<int, std::pair<std::string, long>> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream st(dir + "/" + e->d_name + "/stat");
        std::string line;
        std::getline(st, line);
        auto l = line.find('('), r = line.rfind(')');
        if (l == std::string::npos || r == std::string::npos) continue;
        std::istringstream rest(line.substr(r + 2));
        std::string f;
        long ut = 0, stt = 0;
        for (int i = 3; i <= 15 && rest >> f; i++) {
            if (i == 14) ut = std::atol(f.c_str());
            if (i == 15) stt = std::atol(f.c_str());
        }
        out[std::atoi(e->d_name)] = {line.substr(l + 1, r - l - 1), ut + stt};
    }
    if (d) closedir(d);
    return out;
}

void bench_idle(int secs) {
    Board brd;
    if (!brd.start({})) return;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    pid_t z = brd.zelk();
    if (z < 0) {
        std::printf("idle board: program not found\n");
        return;
    }
    auto a = thread_times(z);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    auto b = thread_times(z);
    double wall = seconds_since(t0);
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    double total = 0;
    std::printf("idle board, %d s, CPU of one core by thread:\n", secs);
    for (const auto& [tid, v] : b) {
        long before = a.count(tid) ? a[tid].second : 0;
        double pct = 100.0 * static_cast<double>(v.second - before) / hz / wall;
        total += pct;
        std::printf("  %-20s %6.2f %%\n", v.first.c_str(), pct);
    }
    figure("idle board CPU (all threads)", total, "%", "goal", 1.0);
    // System calls a second, counted by strace where it is installed.
    std::string out = "/tmp/zelk_bench_strace.txt";
    unlink(out.c_str());
    time_command({"timeout", "10", "strace", "-c", "-f", "-q", "-o", out, "-p", std::to_string(z)});
    {
        std::ifstream f(out);
        std::string line, last;
        while (std::getline(f, line))
            if (line.find("total") != std::string::npos) last = line;
        std::istringstream s(last);
        double pct, secs_used, usecs;
        long calls = 0;
        if (s >> pct >> secs_used >> usecs >> calls) figure("idle board system calls", calls / 10.0, "/s", "", -1);
        else std::printf("idle board system calls: strace not available\n");
    }
}

void bench_status_rtt() {
    Board brd;
    if (!brd.start({})) return;
    std::string err;
    auto peer = tarnpeer::hosted_peer(brd.b, &err);
    if (!peer || !tarnpeer::register_hosted_board(peer.get(), 60000)) {
        std::printf("status query: no registration %s\n", err.c_str());
        return;
    }
    std::vector<double> rtt;
    std::vector<uint8_t> m;
    for (int i = 0; i < 500; i++) {
        auto t0 = Clock::now();
        if (!tarnpeer::send_board_msg(peer.get(), 0xDDCCBBAA, 0, {}) ||
            !tarnpeer::next_board_msg(peer.get(), 0, &m, 5000))
            break;
        rtt.push_back(seconds_since(t0) * 1000);
    }
    if (rtt.empty()) {
        std::printf("status query: no answer\n");
        return;
    }
    std::sort(rtt.begin(), rtt.end());
    figure("status query round trip, median", rtt[rtt.size() / 2], "ms", "", -1);
    figure("status query round trip, p99", rtt[rtt.size() * 99 / 100], "ms", "", -1);
    std::printf("  (%zu of 500 answered)\n", rtt.size());
}

}  // namespace

int main() {
    if (hb_enter_userns() != 0) {
        std::fprintf(stderr, "zelk_bench: needs root or user namespaces\n");
        return 1;
    }
    int secs = 60;
    if (const char* s = std::getenv("BENCH_SECONDS")) secs = std::max(5, std::atoi(s));
    char dir[] = "/tmp/zelk_bench_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    bench_codecs(dir);
    bench_status_rtt();
    bench_idle(secs);
    for (const char* f : {"voice.raw", "voice.ul", "voice.al", "b64.in", "b64.out"}) unlink((std::string(dir) + "/" + f).c_str());
    rmdir(dir);
    return 0;
}
