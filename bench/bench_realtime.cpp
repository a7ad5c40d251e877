// Eight channels recording and then eight playing, at real time: the
// simulated DSP streams 8,000 bytes a second into every recording and takes
// played frames at the pace of their duration, and counts what came late.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/bench.h"

namespace {

constexpr int kChannels = 8;
// The commands carry the number in a single byte, so kFirstMsg + ch (20 to 27 here) must stay
// below 256.
constexpr uint16_t kFirstMsg = 20;  // channel ch records message kFirstMsg + ch
constexpr size_t kHeader = 132;     // message file header before the voice
constexpr int kWaitMs = 60000;

// Reads pairs of a name and a number until the first that does not parse. A missing file gives an
// empty map, and since the callers index with [], a counter that is not there reads as 0.
std::map<std::string, uint64_t> read_stats(const std::string& path) {
    std::map<std::string, uint64_t> m;
    std::ifstream f(path);
    std::string k;
    uint64_t v;
    while (f >> k >> v) m[k] = v;
    return m;
}

// The counters of the simulated DSP, once it has rewritten them.
std::map<std::string, uint64_t> stats_after(BenchLink* link, const std::string& path) {
    // Pumped, not slept, so that messages arriving meanwhile are taken off the link and kept for a
    // later take().
    link->pump(1300);  // the simulator rewrites them every second
    return read_stats(path);
}

// Voice bytes on file so far. A file that is missing or still within its header counts as 0; the
// test keeps the unsigned subtraction from wrapping.
size_t voice_in_file(TestBoard* b, int ch) {
    std::vector<uint8_t> f = b->message_file(kFirstMsg + ch);
    return f.size() > kHeader ? f.size() - kHeader : 0;
}

// Holds the process total beside the per-thread ticks, because the time of a thread that ends is
// gone from the thread list but stays in the total.
struct CpuSample {
    std::map<int, std::pair<std::string, long>> threads;
    long proc = 0;
    BenchClock::time_point at;
};
// A braced list is evaluated left to right, so the time is taken last, after both reads of /proc.
CpuSample sample(pid_t z) { return {thread_times(z), process_ticks(z), BenchClock::now()}; }

// Takes the closing sample itself and reports the span since a. Threads below 0.05 % are left out
// of the listing but not out of the returned total.
double print_cpu(const char* what, pid_t z, const CpuSample& a) {
    CpuSample b = sample(z);
    double wall = std::chrono::duration<double>(b.at - a.at).count();
    std::printf("%s, CPU of one core by thread (%.1f s):\n", what, wall);
    return print_thread_cpu(a.threads, b.threads, a.proc, b.proc, wall, 0.05);
}

}  // namespace

void bench_realtime(int secs, const std::string& dir) {
    // 120 s make 960,000 bytes, still under the 1,048,576 of the limit.
    secs = std::min(secs, 120);  // the simulated DSP streams at most 1 MiB into a recording
    const size_t voice = static_cast<size_t>(secs) * 8000;
    const std::string stats = dir + "/dspsim.stats";
    TestBoard b;
    BenchLink link;
    if (!bench_start_registered(&b, &link, "real time",
                                {"ZELK_DSPSIM_REALTIME=1", "ZELK_DSPSIM_RECORD_BYTES=" + std::to_string(voice),
                                 "ZELK_DSPSIM_STATS=" + stats}))
        return;
    const pid_t z = b.zelk_pid();
    // send() returns true only once the board has acknowledged, so past this loop all eight
    // connects have arrived.
    for (int ch = 0; ch < kChannels; ch++)
        if (!link.send(bench_call_id(ch), 66, {})) {  // connect the voice
            std::printf("real time: channel %d does not connect\n", ch);
            return;
        }
    // The counters run on through the whole bench; each phase is the difference of two readings,
    // s1 - s0 for recording and s2 - s1 for playing.
    auto s0 = stats_after(&link, stats);

    // ---- recording: 8 channels, `secs` seconds each
    CpuSample c0 = sample(z);
    std::vector<BenchClock::time_point> started(kChannels);
    for (int ch = 0; ch < kChannels; ch++) {
        // Taken before the send, which blocks until the acknowledgement and may resend for 1.5 s.
        // The channels therefore start at different times, and each is measured from its own.
        started[ch] = BenchClock::now();
        link.send(bench_call_id(ch), 161, {1, 0, static_cast<uint8_t>(kFirstMsg + ch), 1, 6, 0x00, 0xC9, 0, 0, 0, 7});
    }
    // How far each file trails the voice streamed so far (the board writes
    // whole blocks, so up to a block is expected), sampled every 500 ms.
    double worst_lag_ms = 0;
    // Counted from the last channel started, so the earlier ones have had their full time as well.
    const auto end = started.back() + std::chrono::seconds(secs) + std::chrono::milliseconds(1500);
    while (BenchClock::now() < end) {
        link.pump(500);
        for (int ch = 0; ch < kChannels; ch++) {
            double t = seconds_since(started[ch]);
            // The simulator stops at `voice` bytes, so the expected amount is capped there.
            double streamed = std::min(static_cast<double>(voice), t * 8000);
            // 8 bytes are one millisecond of voice. After 2 s 16,000 bytes are due; a file holding
            // 15,200 lags by 800 / 8 = 100 ms.
            double lag = (streamed - static_cast<double>(voice_in_file(&b, ch))) / 8.0;
            // Only samples taken while the channel still streams count towards the worst lag.
            if (t < secs) worst_lag_ms = std::max(worst_lag_ms, lag);
        }
    }
    int ended = 0;
    for (int ch = 0; ch < kChannels; ch++) link.send(bench_call_id(ch), 162, {});  // record stop
    // All stops go out before the first end is awaited. An end that arrives early, even during
    // another channel's send(), is kept by the link, so the order of the answers does not matter.
    // A missing end adds 0 after its own wait of kWaitMs.
    for (int ch = 0; ch < kChannels; ch++) ended += link.take(0xA2, bench_call_id(ch), nullptr, kWaitMs);
    // Sampled before stats_after(), whose 1.3 s of waiting would otherwise stretch the wall time
    // and lower the percentage.
    double rec_cpu = print_cpu("8 channels recording", z, c0);
    auto s1 = stats_after(&link, stats);
    size_t in_files = 0;
    std::vector<size_t> lens(kChannels);
    // Fills lens[ch] and the sum in one go; the playback part needs the single lengths again for
    // its expected times and frames.
    for (int ch = 0; ch < kChannels; ch++) in_files += lens[ch] = voice_in_file(&b, ch);
    const double streamed = static_cast<double>(s1["voice_bytes"] - s0["voice_bytes"]);
    // An other value of -1 makes figure() print n/a and no ratio.
    figure("8 recording: CPU of the board (% of a core)", rec_cpu, "%", "", -1);
    figure("8 recording: voice streamed by the DSP", streamed / 1000, "kB", "", -1);
    figure("8 recording: voice in the message files", static_cast<double>(in_files) / 1000, "kB", "streamed",
           streamed / 1000);
    figure("8 recording: voice lost", (streamed - static_cast<double>(in_files)) / 1000, "kB", "", -1);
    figure("8 recording: file behind the voice, worst", worst_lag_ms, "ms", "", -1);
    std::printf("  (%d of 8 record ends; DSP pieces sent late: %llu)\n", ended,
                static_cast<unsigned long long>(s1["late_jobs"] - s0["late_jobs"]));

    // ---- playback: the 8 messages at once
    c0 = sample(z);
    std::vector<BenchClock::time_point> pstart(kChannels);
    for (int ch = 0; ch < kChannels; ch++) {
        pstart[ch] = BenchClock::now();
        link.send(bench_call_id(ch), 163, {1, 0, static_cast<uint8_t>(kFirstMsg + ch), 0});
    }
    // -1 marks a channel whose play end has not come; a measured time is never negative.
    std::vector<double> took(kChannels, -1);
    int play_ends = 0;
    // A board that plays too slowly is given up after three times the recorded length and a
    // minute: 240 s for secs = 60.
    const auto pend = BenchClock::now() + std::chrono::seconds(3 * secs + 60);
    while (play_ends < kChannels && BenchClock::now() < pend) {
        // The short pump bounds the error of the play times, since an end is only noticed after it
        // returns.
        link.pump(20);
        for (int ch = 0; ch < kChannels; ch++)
            if (took[ch] < 0 && link.take(0xA4, bench_call_id(ch), nullptr, 0)) {
                took[ch] = seconds_since(pstart[ch]);
                play_ends++;
            }
    }
    double play_cpu = print_cpu("8 channels playing", z, c0);
    auto s2 = stats_after(&link, stats);
    double voice_s = 0, took_s = 0;
    uint64_t voice_frames = 0;  // 20 ms frames of the recorded voice, the last one filled up
    for (int ch = 0; ch < kChannels; ch++) {
        // Rounds up to whole frames of 160 bytes: 161 bytes give (161 + 159) / 160 = 2.
        voice_frames += (lens[ch] + 159) / 160;
        // Channels without a play end are left out of both sums, so the two averages below cover
        // the same channels.
        if (took[ch] >= 0) {
            voice_s += static_cast<double>(lens[ch]) / 8000;
            took_s += took[ch];
        }
    }
    const uint64_t frames = s2["play_frames"] - s1["play_frames"];
    const uint64_t late = s2["play_late"] - s1["play_late"];
    const double gap_ms = static_cast<double>(s2["play_gap_us"] - s1["play_gap_us"]) / 1000;
    figure("8 playing: CPU of the board (% of a core)", play_cpu, "%", "", -1);
    // Without a single play end both values are 0, which avoids the division by zero and prints
    // n/a.
    figure("8 playing: play time per channel", play_ends ? took_s / play_ends : 0, "s", "its voice",
           play_ends ? voice_s / play_ends : 0);
    figure("8 playing: frames played", static_cast<double>(frames), "", "frames of the voice",
           static_cast<double>(voice_frames));
    figure("8 playing: frames late (DSP had run dry)", static_cast<double>(late), "", "frames played",
           static_cast<double>(frames));
    // gap_ms is summed over the channels; dividing by play_ends and by 1000 gives seconds for one
    // channel.
    figure("8 playing: silence of late frames, per channel", play_ends ? gap_ms / play_ends / 1000 : 0, "s", "", -1);
    // The two maxima are printed as they stand in the last reading, because a maximum cannot be
    // split between phases by subtraction as the counts are.
    std::printf("  (%d of 8 play ends; longest gap %.1f ms; DSP answers sent late: %llu, worst %.1f ms)\n",
                play_ends, static_cast<double>(s2["play_gap_max_us"]) / 1000,
                static_cast<unsigned long long>(s2["late_jobs"] - s1["late_jobs"]),
                static_cast<double>(s2["late_job_max_us"]) / 1000);
    unlink(stats.c_str());
    b.stop();
}
