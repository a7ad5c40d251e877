// Messages a second the board absorbs without loss: the control board sends
// status queries at rising rates, each asking for acknowledgement, and
// counts the board's acknowledgements and status answers.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "bench/bench.h"

namespace {

struct Round {
    int sent = 0, acked = 0, answered = 0;
    double seconds = 0;  // from the first send to the last answer
};

// Sends `count` status queries `rate` a second (0: as fast as the socket
// takes them), then waits up to 3 s for what is still to come.
Round run(BenchLink* link, int count, int rate) {
    Round r;
    std::set<uint16_t> waiting;
    const uint32_t board = tarnpeer::ipv4("10.1.1.20");
    const auto t0 = BenchClock::now();
    auto last = t0;
    auto take = [&](int ms) {
        tarnpeer::Received in;
        if (!link->peer->recv(&in, ms)) return false;
        if (!in.valid) return true;
        if ((in.pkt.type >> 4) == 1 && (in.pkt.flags & tarnpeer::F_ACK) && waiting.erase(in.pkt.ack)) {
            r.acked++;
            last = BenchClock::now();
        } else if ((in.pkt.type >> 4) == 2 && !in.duplicate && in.pkt.payload.size() >= 9 && in.pkt.payload[6] == 0) {
            r.answered++;
            last = BenchClock::now();
        }
        return true;
    };
    while (r.sent < count) {
        const double due = rate > 0 ? static_cast<double>(r.sent) / rate : 0;
        if (seconds_since(t0) >= due) {
            tarnpeer::Packet p;
            p.flags = tarnpeer::F_ACKREQ;
            p.payload = tarnpeer::tarn_msg(0xDDCCBBAA, 0, {});
            waiting.insert(link->peer->send(&p, board));
            r.sent++;
            continue;
        }
        take(0);
    }
    auto quiet = BenchClock::now();
    while ((r.acked < r.sent || r.answered < r.sent) && seconds_since(quiet) < 3)
        if (take(100)) quiet = BenchClock::now();
    r.seconds = std::chrono::duration<double>(last - t0).count();
    return r;
}

}  // namespace

void bench_message_rate() {
    TestBoard b;
    BenchLink link;
    if (!bench_start_registered(&b, &link, "message rate")) return;
    link.pump(500);
    std::printf("status queries at rising rates (2 s each), acknowledged and answered:\n");
    int best = 0, lossy = 0;
    for (int rate : {100, 200, 300, 400, 500, 600, 700, 800, 1000, 1200, 1600, 3200}) {
        Round r = run(&link, rate * 2, rate);
        std::printf("  %5d/s: %5d sent, %5d acknowledged, %5d answered\n", rate, r.sent, r.acked, r.answered);
        if (r.acked == r.sent && r.answered == r.sent) best = rate;
        else if (++lossy == 2) break;
        link.pump(1000);
    }
    figure("messages a second absorbed without loss", best, "/s", "", -1);
    Round f = run(&link, 5000, 0);
    figure("flood of 5000 status queries, answered", f.answered, "", "sent", f.sent);
    figure("flood: answers a second", f.seconds > 0 ? f.answered / f.seconds : 0, "/s", "", -1);
    b.stop();
}
