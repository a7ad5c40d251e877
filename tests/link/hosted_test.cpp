// The peer as the control board of a whole hosted board.
#include <gtest/gtest.h>

#include "tests/peer/hosted_peer.h"
#include "tests/support/board.h"

TEST(LinkHostedBoard, StackAnswersThePeerInTheControlBoardNamespace) {
    TestBoard b;
    b.options().tick_ms = 1;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    ASSERT_TRUE(b.wait_output("VUREZ protocol :: g_ulPtLocalIPAddr = "));
    auto peer = tarnpeer::hosted_peer(b.hb(), &err);
    ASSERT_NE(peer, nullptr) << err;
    // Before registration the board takes the registration answer only.
    tarnpeer::Packet p;
    p.flags = tarnpeer::F_ACKREQ;
    p.payload = tarnpeer::tarn_msg(0xDDCCBBAA, 31, {3, 5, 0, 1, 2, 3, 4});
    // The board's start-up gives its WAN interface the second address of its
    // boot environment (10.1.1.20), where the stack listens.
    uint16_t seq = peer->send(&p, tarnpeer::ipv4("10.1.1.20"));
    bool acked = false;
    tarnpeer::Received r;
    while (!acked && peer->recv(&r, kTestWaitMs))
        acked = r.pkt.type == 0x12 && (r.pkt.flags & tarnpeer::F_ACK) && r.pkt.ack == seq;
    EXPECT_TRUE(acked);
    EXPECT_EQ(r.src, tarnpeer::ipv4("10.1.1.20"));
    EXPECT_EQ(tarnpeer::checksum(r.raw.data(), r.raw.size()), r.pkt.checksum);
    b.stop();
}
