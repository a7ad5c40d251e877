// A whole hosted board started with its link stack's address probe on
// (ZELK_LINK_PROBE=1): the control board's namespace holds the probe peer
// and a record-server client.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "tests/linkperiph/recsrv_client.h"
#include "tests/peer/hosted_peer.h"
#include "tests/peer/probe_peer.h"
#include "tests/support/board.h"

using tarnpeer::probe_addr;

TEST(LinkPeripheryBoard, ProbeServerAndRecordServerOfAHostedBoard) {
    TestBoard b;
    b.options().tick_ms = 1;
    b.options().env.push_back("ZELK_LINK_PROBE=1");
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    ASSERT_TRUE(b.wait_output("VUREZ protocol :: g_ulPtLocalIPAddr = "));
    auto peer = tarnpeer::hosted_peer(b.hb(), &err);
    ASSERT_NE(peer, nullptr) << err;
    const uint32_t board = tarnpeer::ipv4("10.1.1.20"), tarn = tarnpeer::ipv4("10.1.1.1");

    // The probe answers a binding request (sent once the board's first
    // registration shows that its stack is up).
    std::vector<uint8_t> reg;
    ASSERT_TRUE(tarnpeer::next_board_msg(peer.get(), 31, &reg, kTestWaitMs));
    tarnpeer::Packet req = tarnpeer::probe_packet(
        tarnpeer::PROBE_REQ, {probe_addr(tarnpeer::PE_SRC, tarn, 5588), probe_addr(tarnpeer::PE_DST, board, 5588)});
    ASSERT_TRUE(peer->send_reliable(&req, board));
    tarnpeer::Received r;
    bool got = false;
    for (auto& k : peer->backlog()) {
        if (!got && k.pkt.type == 0x54 && !k.pkt.payload.empty() && k.pkt.payload[0] == 1) {
            r = k;
            got = true;
        }
    }
    // The board's registrations keep coming: the wait ends on its own time.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (!got && std::chrono::steady_clock::now() < until && peer->recv(&r, kTestWaitMs))
        got = r.pkt.type == 0x54 && !r.pkt.payload.empty() && r.pkt.payload[0] == 1;
    ASSERT_TRUE(got);
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.pkt.flags, tarnpeer::F_ACKREQ | tarnpeer::F_SUBCTL);
    EXPECT_EQ(r.pkt.payload,
              tarnpeer::probe_payload(tarnpeer::PROBE_REP, {probe_addr(tarnpeer::PE_SRC, board, 5588),
                                                            probe_addr(tarnpeer::PE_DST, tarn, 5588),
                                                            probe_addr(tarnpeer::PE_MAPPED, tarn, 5588),
                                                            probe_addr(tarnpeer::PE_CHANGED, 0, 6254)}));

    // A media transfer to the record server.
    using recsrv::ctl;
    std::unique_ptr<recsrv::Client> c;
    until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    do {
        c = std::make_unique<recsrv::Client>(hb_socket_ctl(&b.hb(), AF_INET, SOCK_STREAM, 0), board);
        if (!c->ok()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (!c->ok() && std::chrono::steady_clock::now() < until);
    ASSERT_TRUE(c->ok());
    ASSERT_TRUE(c->begin(1, 512));
    ASSERT_TRUE(c->send(recsrv::Bytes(512, 0x33)));
    EXPECT_EQ(c->answer(), ctl(2, 4, 1, 1, 512));
    ASSERT_TRUE(c->send(ctl(1, 5, 0, 0, 0)));
    EXPECT_EQ(c->answer(), ctl(2, 5, 0, 1, 0));
    EXPECT_TRUE(c->closed());
    b.stop();
}
