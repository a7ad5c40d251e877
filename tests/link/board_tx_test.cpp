// A whole hosted board sends what its application queues for the control
// board: with the peer holding its ACKs back, the board's registration is
// sent again on the retransmission schedule, and the next registration the
// board queues waits until the first is released.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/peer/hosted_peer.h"
#include "tests/peer/tarn_peer.h"
#include "tests/support/board.h"

TEST(LinkBoardTx, HeldBackAcksShowTheResendScheduleAndTheNextEventWaits) {
    TestBoard b;
    b.options().tick_ms = 1;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    std::unique_ptr<tarnpeer::Peer> peer = tarnpeer::hosted_peer(b.hb(), &err);
    ASSERT_TRUE(peer) << err;
    peer->set_answer(false);

    // Every copy of every registration, by sequence number, in arrival order.
    std::vector<uint16_t> order;
    std::map<uint16_t, std::vector<tarnpeer::Received>> copies;
    tarnpeer::Received r;
    while ((order.size() < 2 || copies[order[0]].size() < 5) && peer->recv(&r, kTestWaitMs)) {
        const std::vector<uint8_t>& m = r.pkt.payload;
        if (m.size() < 9 || m[6] != 31) continue;
        EXPECT_TRUE(r.valid);
        EXPECT_EQ(r.pkt.type, 0x22);
        EXPECT_TRUE(r.pkt.flags & tarnpeer::F_ACKREQ);
        if (copies[r.pkt.seq].empty()) order.push_back(r.pkt.seq);
        copies[r.pkt.seq].push_back(r);
    }
    ASSERT_GE(order.size(), 2u);
    const auto& first = copies[order[0]];
    ASSERT_EQ(first.size(), 5u);
    // Sent at once, then 300, 170, 190 and 210 ms after each send; never
    // early (a timer runs at the first timer pass after it is due).
    constexpr int64_t kTolUs = 15000;
    const int64_t gaps[] = {300, 170, 190, 210};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(first[i + 1].raw, first[0].raw);
        EXPECT_GE(first[i + 1].arrived_us - first[i].arrived_us, gaps[i] * 1000 - kTolUs);
    }
    // The next registration leaves only after the first is released, 230 ms
    // after its last send.
    const auto& second = copies[order[1]];
    EXPECT_GE(second[0].arrived_us - first[4].arrived_us, 230 * 1000 - kTolUs);
    tarnpeer::Packet ack;
    ack.type = 0x12;
    ack.flags = tarnpeer::F_ACK;
    ack.ack = order[1];
    peer->send(&ack, second[0].src);
    b.stop();
}
