// A hosted board hears control-board messages through its link stack and
// traces what it dispatches.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/configparam.h"
#include "tests/peer/hosted_peer.h"
#include "tests/peer/tarn_peer.h"
#include "tests/support/board.h"

namespace {

// A board state whose stored configuration switches the control-board
// trace on (the key BTENABLE).
std::string traced_state(void) {
    char tmpl[] = "/tmp/dispatch-board-XXXXXX";
    std::string state = mkdtemp(tmpl);
    (void)ConfigSetParam("BTENABLE", "YES");
    (void)ConfigCommit();
    std::filesystem::create_directories(state + "/root/home");
    for (const char* f : {"/home/config1", "/home/config2"})
        if (std::filesystem::exists(f))
            std::filesystem::copy_file(f, state + "/root" + f);
    return state;
}

TEST(DispatchBoard, ControlBoardMessagesAreTracedAndUnknownSourcesDropped) {
    TestBoard b;
    b.options().tick_ms = 1;
    const std::string state = traced_state();
    b.options().state_dir = state;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    // The control board on the board's WAN link; the board's start-up gives
    // its WAN interface the second address of its boot environment.
    std::string perr;
    std::unique_ptr<tarnpeer::Peer> peer = tarnpeer::hosted_peer(b.hb(), &perr);
    ASSERT_TRUE(peer) << perr;
    uint32_t board = tarnpeer::ipv4("10.1.1.20");

    // The board does not know its control board yet: a status query is not
    // taken, the registration answer is. Both travel in order, so once the
    // answer is traced the query has been passed over.
    const std::string answer = " C> fefefefe0002 1f 0004 48020001";
    bool seen = false;
    for (int i = 0; i < kTestWaitMs / 500 && !seen; i++) {
        tarnpeer::Packet q;
        q.payload = tarnpeer::tarn_msg(0x01020304, 0, {});
        peer->send(&q, board);
        tarnpeer::Packet p;
        p.payload = tarnpeer::tarn_msg(0xFEFEFEFE, 31, {0x48, 2, 0, 1});
        peer->send(&p, board);
        seen = b.wait_console(answer, 500);
    }
    EXPECT_TRUE(seen) << b.console();
    EXPECT_EQ(b.console().find(" C> 040302010002 00 0000"), std::string::npos) << b.console();
    b.stop();
    std::filesystem::remove_all(state);
}

}  // namespace
