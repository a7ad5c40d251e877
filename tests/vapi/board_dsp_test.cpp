// The hosted board runs its simulated DSP in the board's network namespace.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "VAPI/csme/csme_wire.h"
#include "plat/csme.h"
#include "tests/support/board.h"

// Starts a hosted board, connects to the simulated DSP's socket from inside the board's namespace
// and sends one hand-built create-channel record. The answer must be a response to the same
// command.
TEST(BoardDsp, AnswersInBoardNamespace) {
    TestBoard b;
    if (b.options().dspsim_path.empty()) GTEST_SKIP() << "simulated DSP not built";
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    ASSERT_TRUE(b.wait_output("zelk-dspsim: DSP ready"));
    int fd = hb_socket_board(&b.hb(), AF_UNIX, SOCK_SEQPACKET, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    // The name goes in from index 1, so sun_path[0] stays 0 and marks an abstract socket name.
    std::memcpy(a.sun_path + 1, CSME_HOSTED_NAME, sizeof CSME_HOSTED_NAME - 1);
    // For an abstract name the length is significant. sizeof counts the literal's terminator,
    // which here stands for the leading zero byte.
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + sizeof CSME_HOSTED_NAME);
    ASSERT_EQ(connect(fd, reinterpret_cast<struct sockaddr*>(&a), len), 0);

    // One create-channel command in one frame.
    std::vector<uint8_t> rec(sizeof(CsmeHostedHdr) + sizeof(SCsmeSockAddr) + CSME_FRAME_SIZE, 0);
    CsmeHostedHdr h{CSME_REC_FRAMES, 1};
    std::memcpy(rec.data(), &h, sizeof h);
    SCsmeSockAddr addr{};
    addr.family = CSME_AF;
    addr.kind = 1;
    addr.channel = 0xFFFF;
    std::memcpy(rec.data() + sizeof h, &addr, sizeof addr);
    uint8_t* f = rec.data() + sizeof h + sizeof addr;
    f[0] = 3;     // index
    f[1] = 12;    // length
    f[2] = 6;     // class
    f[3] = 0;     // type
    f[4] = 0x10;  // create channel
    f[6] = 3;     // parameters
    ASSERT_EQ(send(fd, rec.data(), rec.size(), 0), static_cast<ssize_t>(rec.size()));
    struct pollfd p = {fd, POLLIN, 0};
    // The bounded wait turns a silent DSP into a failure instead of a recv that blocks for good.
    ASSERT_EQ(poll(&p, 1, kTestWaitMs), 1);
    std::vector<uint8_t> ans(rec.size());
    // SOCK_SEQPACKET keeps record boundaries, so one recv returns one whole answer.
    ASSERT_EQ(recv(fd, ans.data(), ans.size(), 0), static_cast<ssize_t>(rec.size()));
    const uint8_t* af = ans.data() + sizeof h + sizeof addr;
    EXPECT_EQ(af[0], 3);
    EXPECT_EQ(af[3], 2);  // response
    EXPECT_EQ(csme_le16(af + 4), 0x0010);
    close(fd);
    b.stop();
}
