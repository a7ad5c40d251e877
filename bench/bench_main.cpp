// zelk_bench: measures the board and the tool a user would pick instead,
// and prints each figure with its ratio. BENCH_SECONDS sets the length of
// the idle and the real-time measurements (default 60).
#include <signal.h>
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
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "hosted/sandbox/sandbox.h"
#include "voicemail/g711.h"
#include "voicemail/mail_compose.h"

// Measures the codecs, the idle board and the status query here, and starts the remaining
// benchmarks from main, one after another in a fixed order. main makes a scratch directory, passes
// it to the benchmarks that work on files, and removes it at the end. Times become rates before
// they reach figure(), and a comparison that failed travels as -1, so its line still prints
// without a ratio. The board benchmarks each start a board of their own, while the mail run goes
// to a child process that comes back through main with --mail.
extern char** environ;

namespace {

using Clock = BenchClock;

// The stream is a temporary, so it is flushed and closed when the statement ends; the timed
// programs then find the whole file.
void write_file(const std::string& path, const std::vector<uint8_t>& v) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(v.data()), static_cast<long>(v.size()));
}

// ---- G.711 and base64 against sox and coreutils
void bench_codecs(const std::string& dir) {
    // 67,108,864 bytes, which makes mb 67.1: the rates count in units of 10^6 bytes.
    const size_t n = 64u << 20;
    std::vector<uint8_t> buf(n);
    // The fixed seed gives the same bytes on every run, so figures from different runs compare.
    std::mt19937 rng(7);
    for (auto& b : buf) b = static_cast<uint8_t>(rng());
    write_file(dir + "/voice.raw", buf);
    const double mb = static_cast<double>(n) / 1e6;

    // The same work for both: a file in, a file out, one process timed from
    // its start to its end; the best of three runs each.
    auto best_of_3 = [](const std::vector<std::string>& argv) {
        double best = -1;
        for (int r = 0; r < 3; r++) {
            double t = time_command(argv);
            // A failed run returns -1 and is passed over: 0.30, -1, 0.25 gives 0.25. Only when all
            // three fail does -1 come back.
            if (t > 0 && (best < 0 || t < best)) best = t;
        }
        return best;
    };
    const std::string conv = ZELK_BIN_DIR "/bench/zelk_g711file";
    struct Way {
        const char* what;
        const char* ours;
        const char* from;
        const char* to;
    } ways[] = {{"G.711 A-law to mu-law (64 MB file)", "a2u", "al", "ul"},
                {"G.711 mu-law to A-law (64 MB file)", "u2a", "ul", "al"}};
    for (const Way& w : ways) {
        double ours = best_of_3({conv, w.ours, dir + "/voice.raw", dir + "/voice.ours"});
        // Raw files have no header, so sox has to be told encoding, rate and channels.
        double sox = best_of_3({"sox", "-t", w.from, "-r", "8000", "-c", "1", dir + "/voice.raw", "-t", w.to,
                                dir + "/voice.sox"});
        if (ours > 0)
            figure(w.what, mb / ours, "MB/s", "sox", sox > 0 ? mb / sox : -1);
        else
            std::printf("%s: the converter failed\n", w.what);
    }

    // Has to stay within the 64 MB in buf. It divides by 3, so the output is exactly 4/3 as long,
    // 67,108,864 characters, with no padding.
    const size_t bn = 48u << 20;
    std::vector<char> out(base64_encoded_size(bn) + 4);
    std::memset(out.data(), 0, out.size());  // no first-touch faults in the timing
    // Ours is timed as one call from memory to memory, whereas the coreutils time below also
    // covers process start and file reads and writes.
    auto t0 = Clock::now();
    base64_encode(buf.data(), out.data(), static_cast<int>(bn));
    double ours = static_cast<double>(bn) / 1e6 / seconds_since(t0);
    std::vector<uint8_t> part(buf.begin(), buf.begin() + static_cast<long>(bn));
    write_file(dir + "/b64.in", part);
    double cu = -1;
    for (int r = 0; r < 3; r++) {
        double t = time_command({"base64", "-w", "0", dir + "/b64.in"}, dir + "/b64.out");
        if (t > 0 && (cu < 0 || t < cu)) cu = t;
    }
    figure("base64 encoding (48 MB)", ours, "MB/s", "coreutils base64", cu > 0 ? static_cast<double>(bn) / 1e6 / cu : -1);
}

// System calls by thread over `secs` seconds (strace), and each thread's
// calls per wake-up (per sleep call).
void print_syscalls_by_thread(pid_t z, int secs) {
    const std::string out = "/tmp/zelk_bench_strace.txt";
    unlink(out.c_str());
    // Taken before tracing starts; a thread born later has no name here and prints as "?".
    auto names = thread_times(z);
    // timeout ends strace with a failure status even when all went well, so a negative time alone
    // proves nothing. The readable output file decides, which is why an old one is removed first.
    if (time_command({"timeout", std::to_string(secs), "strace", "-f", "-q", "-o", out, "-p", std::to_string(z)}) < 0 &&
        access(out.c_str(), R_OK) != 0) {
        std::printf("idle board system calls: strace not available\n");
        return;
    }
    std::map<int, std::map<std::string, long>> calls;  // thread, call, count
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream s(line);
        int tid = 0;
        std::string call;
        // A call interrupted by another thread's line is counted where it begins, so its "<..."
        // resumption is dropped. "+++" marks an exit and "---" a signal, neither of them a call.
        if (!(s >> tid >> call) || call.rfind("<...", 0) == 0 || call.rfind("+++", 0) == 0 ||
            call.rfind("---", 0) == 0)
            continue;
        auto p = call.find('(');
        calls[tid][call.substr(0, p)]++;
    }
    unlink(out.c_str());
    long total = 0;
    std::printf("idle board, system calls in %d s by thread (calls a wake-up = calls / sleeps):\n", secs);
    for (const auto& [tid, m] : calls) {
        long all = 0, sleeps = 0;
        std::string list;
        for (const auto& [c, k] : m) {
            all += k;
            // Sleep calls stand for wake-ups: 600 calls with 200 sleeps in 10 s print as 60.0/s
            // and 3.00 a wake-up. A thread that used none of these prints 0.00.
            if (c == "clock_nanosleep" || c == "nanosleep" || c == "pselect6" || c == "select")
                sleeps += k;
            list += " " + c + " " + std::to_string(k);
        }
        total += all;
        auto it = names.find(tid);
        std::printf("  %-16s %6.1f/s, %4.2f a wake-up:%s\n", it != names.end() ? it->second.first.c_str() : "?",
                    static_cast<double>(all) / secs, sleeps > 0 ? static_cast<double>(all) / sleeps : 0.0,
                    list.c_str());
    }
    figure("idle board system calls", static_cast<double>(total) / secs, "/s", "", -1);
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
    // Beside it, a bare program with only the design's fixed wake-ups.
    pid_t floor_pid = -1;
    {
        std::string prog = ZELK_BIN_DIR "/bench/zelk_idle_floor";
        char* argv[] = {const_cast<char*>(prog.c_str()), nullptr};
        // With -1 the samples of the floor stay empty and the board's figure is printed without a
        // ratio.
        if (posix_spawn(&floor_pid, prog.c_str(), nullptr, nullptr, argv, environ) != 0) floor_pid = -1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The counters are running totals, so only the difference between two samples counts. Board
    // and floor are sampled around the same sleep and share its wall time.
    auto a = thread_times(z);
    long pa = process_ticks(z);
    auto fa = floor_pid > 0 ? thread_times(floor_pid) : decltype(a){};
    long fpa = floor_pid > 0 ? process_ticks(floor_pid) : 0;
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    auto b = thread_times(z);
    long pb = process_ticks(z);
    auto fb = floor_pid > 0 ? thread_times(floor_pid) : decltype(a){};
    long fpb = floor_pid > 0 ? process_ticks(floor_pid) : 0;
    double wall = seconds_since(t0);
    std::printf("idle board, %d s, CPU of one core by thread:\n", secs);
    double total = print_thread_cpu(a, b, pa, pb, wall, 0);
    double floor = -1;
    if (floor_pid > 0) {
        std::printf("the floor (three threads sleeping 6, 5 and 5 ms), the same %d s:\n", secs);
        floor = print_thread_cpu(fa, fb, fpa, fpb, wall, 0);
        kill(floor_pid, SIGKILL);
        // Collects the killed child, which would otherwise stay as a zombie.
        waitpid(floor_pid, nullptr, 0);
    }
    figure("idle board CPU (all threads)", total, "%", "floor (6, 5, 5 ms)", floor);
    // Comes after the CPU samples because tracing slows the board and would distort them.
    print_syscalls_by_thread(z, 10);
}

void bench_status_rtt() {
    TestBoard brd;
    BenchLink link;
    if (!bench_start_registered(&brd, &link, "status query")) return;
    std::vector<double> rtt;
    std::vector<uint8_t> m;
    for (int i = 0; i < 500; i++) {
        auto t0 = Clock::now();
        // One query is outstanding at a time, and the time includes the wait for its
        // acknowledgement. Call id 0 accepts an answer from any call; the first failure ends the
        // loop, and the figures then cover the answers so far.
        if (!link.send(0xDDCCBBAA, 0, {}) || !link.take(0, 0, &m, 5000)) break;
        rtt.push_back(seconds_since(t0) * 1000);
    }
    if (rtt.empty()) {
        std::printf("status query: no answer\n");
        return;
    }
    std::sort(rtt.begin(), rtt.end());
    // With all 500 answers the median is element 250 and the p99 element 495; both indexes stay in
    // range even for a single answer.
    figure("status query round trip, median", rtt[rtt.size() / 2], "ms", "", -1);
    figure("status query round trip, p99", rtt[rtt.size() * 99 / 100], "ms", "", -1);
    std::printf("  (%zu of 500 answered)\n", rtt.size());
}

}  // namespace

int main(int argc, char** argv) {
    // Checked first, since the mail run enters a sandbox of its own.
    if (argc > 1 && std::strcmp(argv[1], "--mail") == 0) return bench_mail_main();
    if (hb_enter_userns() != 0) {
        std::fprintf(stderr, "zelk_bench: needs root or user namespaces\n");
        return 1;
    }
    int secs = 60;
    // Text that is no number reads as 0 and is raised to 5, as is anything shorter.
    if (const char* s = std::getenv("BENCH_SECONDS")) secs = std::max(5, std::atoi(s));
    // A writable array, because mkdtemp fills in the X characters in place.
    char dir[] = "/tmp/zelk_bench_XXXXXX";
    if (!mkdtemp(dir)) return 1;
    // BENCH_ONLY=name,name runs only those of: codecs mail status rate realtime upload idle.
    const char* only = std::getenv("BENCH_ONLY");
    auto want = [&](const char* name) {
        if (only == nullptr || *only == 0) return true;
        // Commas on both sides make whole names match: "mail,rate" becomes ",mail,rate,", which
        // holds ",rate," but not ",realtime,". Blanks are not trimmed.
        std::string list = std::string(",") + only + ",";
        return list.find(std::string(",") + name + ",") != std::string::npos;
    };
    if (want("codecs")) bench_codecs(dir);
    if (want("mail")) bench_mail_child(argv[0]);
    if (want("status")) bench_status_rtt();
    if (want("rate")) bench_message_rate();
    if (want("realtime")) bench_realtime(secs, dir);
    if (want("upload")) bench_upload(dir);
    if (want("idle")) bench_idle(secs);
    // Files of benchmarks that did not run are simply not there to unlink. rmdir removes only an
    // empty directory, so a new codec scratch file must be added to this list.
    for (const char* f : {"voice.raw", "voice.ours", "voice.sox", "b64.in", "b64.out"}) unlink((std::string(dir) + "/" + f).c_str());
    rmdir(dir);
    return 0;
}
