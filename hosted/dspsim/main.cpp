// zelk-dspsim: the simulated DSP as a process of its own, run in the board's
// network namespace beside zelk. Stops on SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hosted/dspsim/dspsim.h"

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the simulator's thread inherits it
    DspSim sim;
    // ZELK_DSPSIM_RECORD_BYTES=n: every recording receives n bytes of a known
    // A-law pattern (byte i = 0xD5 ^ (7 i mod 256)).
    if (const char* n = std::getenv("ZELK_DSPSIM_RECORD_BYTES")) {
        long len = std::strtol(n, nullptr, 10);
        if (len > 0 && len <= 1 << 20) {
            std::vector<uint8_t> v(static_cast<size_t>(len));
            for (size_t i = 0; i < v.size(); i++) v[i] = static_cast<uint8_t>(0xD5 ^ ((i * 7) & 0xFF));
            sim.set_record_stream(v);
            std::printf("zelk-dspsim: every recording streams %ld bytes of the test pattern\n", len);
        }
    }
    // ZELK_DSPSIM_PLAY_LOG=path: every play piece is appended to the file.
    if (const char* p = std::getenv("ZELK_DSPSIM_PLAY_LOG")) {
        if (!sim.set_play_log(p)) std::fprintf(stderr, "zelk-dspsim: cannot open %s\n", p);
        else std::printf("zelk-dspsim: play log %s\n", p);
    }
    // ZELK_DSPSIM_REALTIME=1: played frames and recorded voice at the pace of
    // their duration.
    if (const char* r = std::getenv("ZELK_DSPSIM_REALTIME"); r && std::strcmp(r, "1") == 0) {
        sim.set_realtime(true);
        std::printf("zelk-dspsim: real time\n");
    }
    std::string err;
    if (!sim.start(&err)) {
        std::fprintf(stderr, "zelk-dspsim: %s\n", err.c_str());
        return 1;
    }
    std::printf("zelk-dspsim: DSP ready\n");
    std::fflush(stdout);
    // ZELK_DSPSIM_STATS=path: the real-time counters, rewritten every second
    // (and at the stop) as "name value" lines.
    const char* stats_path = std::getenv("ZELK_DSPSIM_STATS");
    auto write_stats = [&] {
        if (!stats_path) return;
        const std::string tmp = std::string(stats_path) + ".new";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            const std::string t = sim.stats_text();
            const bool ok = std::fwrite(t.data(), 1, t.size(), f) == t.size();
            if (std::fclose(f) == 0 && ok) std::rename(tmp.c_str(), stats_path);
        }
    };
    const timespec second{1, 0};
    while (sigtimedwait(&set, nullptr, stats_path ? &second : nullptr) < 0) write_stats();
    write_stats();
    sim.stop();
    return 0;
}
