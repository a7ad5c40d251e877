// A hosted board hears control-board messages through its link stack and
// traces what it dispatches.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/peer/tarn_peer.h"
#include "tests/support/board.h"

namespace {

TEST(DispatchBoard, ControlBoardMessagesAreTracedAndUnknownSourcesDropped) {
    TestBoard b;
    b.options().tick_ms = 1;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    const std::string ip = "/usr/sbin/ip";
    ASSERT_EQ(hb_run_in_netns(b.hb().board_netns, {ip, "addr", "add", "10.1.1.2/24", "dev", "eth0"}), 0);
    ASSERT_EQ(hb_run_in_netns(b.hb().ctl_netns, {ip, "addr", "add", "10.1.1.1/24", "dev", "tarn0"}), 0);
    tarnpeer::Peer peer(hb_socket_ctl(&b.hb(), AF_INET, SOCK_DGRAM, 0), tarnpeer::ipv4("10.1.1.1"));
    ASSERT_TRUE(peer.ok()) << peer.error();
    uint32_t board = tarnpeer::ipv4("10.1.1.2");

    // The board does not know its control board yet: a status query is not
    // taken, the registration answer is. Both travel in order, so once the
    // answer is traced the query has been passed over.
    const std::string answer = " C> fefefefe0002 1f 0004 48020001";
    bool seen = false;
    for (int i = 0; i < kTestWaitMs / 500 && !seen; i++) {
        tarnpeer::Packet q;
        q.payload = tarnpeer::tarn_msg(0x01020304, 0, {});
        peer.send(&q, board);
        tarnpeer::Packet p;
        p.payload = tarnpeer::tarn_msg(0xFEFEFEFE, 31, {0x48, 2, 0, 1});
        peer.send(&p, board);
        seen = b.wait_console(answer, 500);
    }
    EXPECT_TRUE(seen) << b.console();
    EXPECT_EQ(b.console().find(" C> 040302010002 00 0000"), std::string::npos) << b.console();
    b.stop();
}

}  // namespace
