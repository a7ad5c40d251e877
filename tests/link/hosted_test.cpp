// The peer as the control board of a whole hosted board.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "tests/peer/hosted_peer.h"
#include "tests/peer/probe_peer.h"
#include "tests/support/board.h"

namespace {
// A hosted board whose link stack has started, with the peer in its
// control board's namespace.
class LinkHostedBoard : public ::testing::Test {
protected:
    void SetUp() override {
        b.options().tick_ms = 1;
        std::string err;
        ASSERT_TRUE(b.start(&err)) << err;
        ASSERT_TRUE(b.wait_output("VUREZ protocol :: g_ulPtLocalIPAddr = "));
        peer = tarnpeer::hosted_peer(b.hb(), &err);
        ASSERT_NE(peer, nullptr) << err;
    }
    TestBoard b;
    std::unique_ptr<tarnpeer::Peer> peer;
};
}  // namespace

TEST_F(LinkHostedBoard, StackAnswersThePeerInTheControlBoardNamespace) {
    // Before registration the board takes the registration answer only.
    // (Its first registration shows that its stack is up.)
    std::vector<uint8_t> reg;
    ASSERT_TRUE(tarnpeer::next_board_msg(peer.get(), 31, &reg, kTestWaitMs));
    tarnpeer::Packet p;
    p.flags = tarnpeer::F_ACKREQ;
    p.payload = tarnpeer::tarn_msg(0xDDCCBBAA, 31, {3, 5, 0, 1, 2, 3, 4});
    // The board's start-up gives its WAN interface the second address of its
    // boot environment (10.1.1.20), where the stack listens.
    uint16_t seq = peer->send(&p, tarnpeer::ipv4("10.1.1.20"));
    bool acked = false;
    tarnpeer::Received r;
    // The board's registrations keep coming: the wait ends on its own time.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (!acked && std::chrono::steady_clock::now() < until && peer->recv(&r, kTestWaitMs))
        acked = r.pkt.type == 0x12 && (r.pkt.flags & tarnpeer::F_ACK) && r.pkt.ack == seq;
    EXPECT_TRUE(acked);
    EXPECT_EQ(r.src, tarnpeer::ipv4("10.1.1.20"));
    EXPECT_EQ(tarnpeer::checksum(r.raw.data(), r.raw.size()), r.pkt.checksum);
    b.stop();
}

namespace {
// Value byte of a one-byte element of a control-board message's body, -1
// when absent.
int ie_byte(const std::vector<uint8_t>& msg, uint8_t code) {
    for (size_t off = 9; off < msg.size();) {
        uint8_t c = msg[off];
        if (c > 127) {
            off++;
            continue;
        }
        if (off + 2 > msg.size()) return -1;
        uint8_t l = msg[off + 1];
        if (c == code && l >= 1 && off + 2 < msg.size()) return msg[off + 2];
        off += 2 + l;
    }
    return -1;
}
}  // namespace

TEST_F(LinkHostedBoard, RestartWhileRegisteringIsAcknowledgedAndActedOn) {
    const uint32_t board = tarnpeer::ipv4("10.1.1.20");
    // The board registers with the configured control board (10.1.1.1)
    // and is not answered.
    std::vector<uint8_t> reg;
    ASSERT_TRUE(tarnpeer::next_board_msg(peer.get(), 31, &reg, kTestWaitMs));
    EXPECT_NE(ie_byte(reg, 50), 2);
    // The control board restarts: type 30 from its address.
    ASSERT_TRUE(b.wait_console_open()) << b.console();
    tarnpeer::Packet p;
    p.flags = tarnpeer::F_ACKREQ;
    p.payload = tarnpeer::tarn_msg(0xFFFFFFFF, 30, {45, 1, 2, 36, 4, 10, 1, 1, 1});
    uint16_t seq = peer->send(&p, board);
    EXPECT_EQ(peer->wait_answer(seq, kTestWaitMs), 1);
    ASSERT_TRUE(b.wait_console("tarn_restart(IP) - start registration"));
    // Registration starts again with reset cause 2.
    bool restarted = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (!restarted && std::chrono::steady_clock::now() < until &&
           tarnpeer::next_board_msg(peer.get(), 31, &reg, kTestWaitMs))
        restarted = ie_byte(reg, 50) == 2;
    EXPECT_TRUE(restarted);

    // With the address probe off (the program's start), a probe request is
    // acknowledged and dropped: an echo request behind it is answered first.
    tarnpeer::Packet req = tarnpeer::probe_packet(
        tarnpeer::PROBE_REQ, {tarnpeer::probe_addr(tarnpeer::PE_SRC, tarnpeer::ipv4("10.1.1.1"), 5588),
                              tarnpeer::probe_addr(tarnpeer::PE_DST, board, 5588)});
    seq = peer->send(&req, board);
    EXPECT_EQ(peer->wait_answer(seq, kTestWaitMs), 1);
    tarnpeer::Packet echo;
    echo.type = 0x53;
    echo.flags = tarnpeer::F_ECHO;
    echo.payload = {0xEE, 0xEE};
    peer->send(&echo, board);
    bool echoed = false;
    tarnpeer::Received r;
    auto probe = [](const tarnpeer::Received& x) { return x.pkt.type == 0x54 && (x.pkt.flags & tarnpeer::F_SUBCTL); };
    for (auto& k : peer->backlog()) EXPECT_FALSE(probe(k));
    until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (!echoed && std::chrono::steady_clock::now() < until && peer->recv(&r, kTestWaitMs)) {
        EXPECT_FALSE(probe(r));
        echoed = r.pkt.type == 0x54 && (r.pkt.flags & tarnpeer::F_REPLYAPP) && r.pkt.payload == echo.payload;
    }
    EXPECT_TRUE(echoed);
    b.stop();
}
