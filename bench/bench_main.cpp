// zelk_bench: measures the board and the tool a user would pick instead,
// and prints each figure with its ratio. BENCH_SECONDS sets the length of
// the idle and the real-time measurements (default 60).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "hosted/sandbox/sandbox.h"
#include "voicemail/g711.h"
#include "voicemail/mail_compose.h"

namespace {

using Clock = BenchClock;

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

void bench_idle(int secs) {
    TestBoard brd;
    if (!bench_start_board(&brd, {})) return;
    std::this_thread::sleep_for(std::chrono::seconds(5));
    pid_t z = brd.zelk_pid();
    if (z < 0) {
        std::printf("idle board: program not found\n");
        return;
    }
    auto a = thread_times(z);
    long pa = process_ticks(z);
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    auto b = thread_times(z);
    long pb = process_ticks(z);
    double wall = seconds_since(t0);
    std::printf("idle board, %d s, CPU of one core by thread:\n", secs);
    double total = print_thread_cpu(a, b, pa, pb, wall, 0);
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
    TestBoard brd;
    BenchLink link;
    if (!bench_start_registered(&brd, &link, "status query")) return;
    std::vector<double> rtt;
    std::vector<uint8_t> m;
    for (int i = 0; i < 500; i++) {
        auto t0 = Clock::now();
        if (!link.send(0xDDCCBBAA, 0, {}) || !link.take(0, 0, &m, 5000)) break;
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

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--mail") == 0) return bench_mail_main();
    if (hb_enter_userns() != 0) {
        std::fprintf(stderr, "zelk_bench: needs root or user namespaces\n");
        return 1;
    }
    int secs = 60;
    if (const char* s = std::getenv("BENCH_SECONDS")) secs = std::max(5, std::atoi(s));
    char dir[] = "/tmp/zelk_bench_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    // BENCH_ONLY=name,name runs only those of: codecs mail status rate realtime idle.
    const char* only = std::getenv("BENCH_ONLY");
    auto want = [&](const char* name) {
        if (only == nullptr || *only == 0) return true;
        std::string list = std::string(",") + only + ",";
        return list.find(std::string(",") + name + ",") != std::string::npos;
    };
    if (want("codecs")) bench_codecs(dir);
    if (want("mail")) bench_mail_child(argv[0]);
    if (want("status")) bench_status_rtt();
    if (want("rate")) bench_message_rate();
    if (want("realtime")) bench_realtime(secs, dir);
    if (want("idle")) bench_idle(secs);
    for (const char* f : {"voice.raw", "voice.ul", "voice.al", "b64.in", "b64.out"}) unlink((std::string(dir) + "/" + f).c_str());
    rmdir(dir);
    return 0;
}
