// The record server as a TCP client in the control board's namespace sees
// it: control messages byte for byte, counted blocks, the completion a
// second after the total, one client at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <ctime>
#include <vector>

#include "link/pt_pkt_rx.h"
#include "link/pt_vsfrec.h"
#include "tests/linkperiph/periph_env.h"
#include "tests/linkperiph/recsrv_client.h"

using namespace periph;
using recsrv::Bytes;
using recsrv::ctl;

namespace {

// A client in the control board's namespace of the in-process stack.
struct Client : recsrv::Client {
    Client() : recsrv::Client(ctl_socket(SOCK_STREAM), kBoard) {}
};

}  // namespace

namespace {

const auto* g_env = ::testing::AddGlobalTestEnvironment(new Environment);

// The server has taken the client and read everything it sent (the
// client's bytes are acknowledged, so they are in the server's socket, and
// it holds none).
bool server_drained(int client) {
    return eventually([client] {
        int out = 0, in = 0;
        int fd = g_siVSFRecClientSocket.load();
        if (ioctl(client, SIOCOUTQ, &out) != 0 || out != 0) return false;
        return fd >= 0 && ioctl(fd, FIONREAD, &in) == 0 && in == 0;
    });
}

long long thread_cpu_us(pthread_t t) {
    clockid_t c;
    timespec ts{};
    if (pthread_getcpuclockid(t, &c) != 0 || clock_gettime(c, &ts) != 0) return -1;
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

class RecordServer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensure_stack(); }
    void SetUp() override {
        ASSERT_GE(g_siVSFRecServerSocket, 0);
        // The previous test's client has gone.
        ASSERT_TRUE(eventually([] { return ptVSFRecListenSocket() >= 0; }));
    }
    void TearDown() override { ptVSFRecSetIdleTimeout(0); }
};

}  // namespace

TEST_F(RecordServer, TransferOfATotalCompletesASecondAfterTheLastBlock) {
    Client c;
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.begin(1, 1000));
    Bytes block(512, 0x5A);
    ASSERT_TRUE(c.send(block));
    ASSERT_TRUE(eventually([] { return ptVSFRecGetOpInfo().uiCount == 512; }));
    EXPECT_TRUE(c.quiet());
    // The second block in two pieces: the server reads until 512 bytes.
    auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(Bytes(200, 1)));
    ASSERT_TRUE(c.send(Bytes(312, 2)));
    Bytes done = c.answer();
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_EQ(done, ctl(2, 4, 1, 1, 1000));
    EXPECT_GE(waited.count(), 1000);
    EXPECT_LT(waited.count(), 30000);
    VSFRecOpInfo op = ptVSFRecGetOpInfo();
    EXPECT_EQ(op.uiState, VSFREC_CONTROL);
    EXPECT_EQ(op.uiCount, 1024u);
    EXPECT_EQ(op.uiTotal, 1000u);
    // Back in the control state a table transfer can follow, then the end.
    ASSERT_TRUE(c.begin(2, 512));
    ASSERT_TRUE(c.send(block));
    EXPECT_EQ(c.answer(), ctl(2, 4, 2, 1, 512));
    ASSERT_TRUE(c.send(ctl(1, 5, 0, 0, 0)));
    EXPECT_EQ(c.answer(), ctl(2, 5, 0, 1, 0));
    EXPECT_TRUE(c.closed());
    EXPECT_TRUE(eventually([] { return ptVSFRecListenSocket() >= 0; }));
    EXPECT_EQ(ptVSFRecGetOpInfo().uiState, VSFREC_IDLE);
}

TEST_F(RecordServer, MessagesByTheTable) {
    struct Step {
        Bytes sent;
        Bytes answer;  // empty: none
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool closes;  // the board ends the connection after them
    };
    const Case cases[] = {
        {"refused kind", {{ctl(3, 2, 3, 0, 10), ctl(4, 2, 3, 0, 10)}}, true},
        {"request of another sub-type", {{ctl(3, 1, 1, 0, 10), {}}}, true},
        {"start of another kind", {{ctl(3, 2, 1, 0, 10), ctl(4, 2, 1, 1, 10)}, {ctl(1, 2, 2, 0, 0), ctl(2, 2, 1, 0, 10)}},
         true},
        {"end by sub-type 6", {{ctl(1, 6, 0, 0, 0), ctl(2, 5, 0, 1, 0)}}, true},
        // A wrong magic, a class other than 1 and 3 and a command of
        // another sub-type are ignored; the connection goes on.
        {"ignored",
         {{ctl(3, 2, 1, 0, 10, 0xC0DF), {}}, {ctl(4, 2, 1, 1, 10), {}}, {ctl(1, 3, 1, 0, 0), {}},
          {ctl(3, 2, 2, 0, 7), ctl(4, 2, 2, 1, 7)}},
         false},
        // A new request replaces the last one.
        {"request replaced",
         {{ctl(3, 2, 1, 0, 10), ctl(4, 2, 1, 1, 10)}, {ctl(3, 2, 2, 0, 20), ctl(4, 2, 2, 1, 20)},
          {ctl(1, 2, 2, 0, 0), ctl(2, 2, 2, 1, 20)}},
         false},
    };
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.name);
        ASSERT_TRUE(eventually([] { return ptVSFRecListenSocket() >= 0; }));
        Client c;
        ASSERT_TRUE(c.ok());
        for (const auto& st : cs.steps) {
            ASSERT_TRUE(c.send(st.sent));
            // Every message is taken by a receipt of its own: an answer is
            // read, an ignored message is left to be read by the server.
            const bool last = &st == &cs.steps.back();
            if (!st.answer.empty()) {
                EXPECT_EQ(c.answer(), st.answer);
            } else if (!(last && cs.closes)) {
                EXPECT_TRUE(server_drained(c.fd()));
            }
        }
        // Otherwise the connection stays until the client closes it.
        if (cs.closes) EXPECT_TRUE(c.closed());
        else EXPECT_TRUE(c.quiet());
    }
}

TEST_F(RecordServer, OnlyTheFirstOfTwoMessagesInOneReceiptIsHandled) {
    Client c;
    ASSERT_TRUE(c.ok());
    Bytes two = ctl(3, 2, 1, 0, 100);
    Bytes second = ctl(3, 2, 2, 0, 200);
    two.insert(two.end(), second.begin(), second.end());
    ASSERT_TRUE(c.send(two));
    EXPECT_EQ(c.answer(), ctl(4, 2, 1, 1, 100));
    // The request of kind 1 holds: a start of kind 1 is accepted, and the
    // answer that comes next is the start's.
    ASSERT_TRUE(c.send(ctl(1, 2, 1, 0, 0)));
    EXPECT_EQ(c.answer(), ctl(2, 2, 1, 1, 100));
}

TEST_F(RecordServer, StartWithoutRequestCountsNothing) {
    Client c;
    ASSERT_TRUE(c.ok());
    ASSERT_TRUE(c.send(ctl(1, 2, 0, 0, 0)));
    EXPECT_EQ(c.answer(), ctl(2, 2, 0, 1, 0));
    ASSERT_TRUE(c.send(Bytes(512, 0)));
    ASSERT_TRUE(c.send(Bytes(512, 0)));
    // Still taking data (the end command is only a block's first bytes
    // now), never counting and never completing.
    ASSERT_TRUE(eventually([] { return ptVSFRecGetOpInfo().uiState == VSFREC_DATA; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(ptVSFRecGetOpInfo().uiCount, 0u);
    EXPECT_TRUE(c.quiet());
}

TEST_F(RecordServer, SecondClientWaitsWithoutSpinningTheReceiveThread) {
    Client a;
    ASSERT_TRUE(a.ok());
    ASSERT_TRUE(a.send(ctl(3, 2, 1, 0, 10)));
    ASSERT_EQ(a.answer(), ctl(4, 2, 1, 1, 10));
    // The second connection completes in the backlog and waits there.
    Client b;
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE(b.send(ctl(3, 2, 2, 0, 20)));
    pthread_t rx;
    ASSERT_TRUE(ptPktRxGetThread(&rx));
    long long before = thread_cpu_us(rx);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long long used = thread_cpu_us(rx) - before;
    auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
    ASSERT_GE(before, 0);
    // A receive thread that spins on the pending connection burns the
    // whole second; waiting on its sockets it uses a few milliseconds.
    EXPECT_LT(used, wall.count() / 4) << used << " us of CPU in " << wall.count() << " us";
    EXPECT_TRUE(b.quiet());
    // Once the first client has gone, the second is served.
    ASSERT_TRUE(a.send(ctl(1, 5, 0, 0, 0)));
    EXPECT_EQ(a.answer(), ctl(2, 5, 0, 1, 0));
    EXPECT_EQ(b.answer(), ctl(4, 2, 2, 1, 20));
}

TEST_F(RecordServer, IdleClientIsClosed) {
    ptVSFRecSetIdleTimeout(200);
    {
        Client idle;
        ASSERT_TRUE(idle.ok());
        ASSERT_TRUE(idle.begin(1, 2000));
        // Silent in the middle of a block.
        ASSERT_TRUE(idle.send(Bytes(100, 0)));
        EXPECT_TRUE(idle.closed());
    }
    ptVSFRecSetIdleTimeout(0);
    ASSERT_TRUE(eventually([] { return ptVSFRecListenSocket() >= 0; }));
    Client next;
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(next.send(ctl(3, 2, 1, 0, 10)));
    EXPECT_EQ(next.answer(), ctl(4, 2, 1, 1, 10));
}

// A message's time runs from its start: a client that trickles one byte
// at a time, never idle for the time-out, is closed all the same, in the
// middle of a control message and in the middle of a data block.
TEST_F(RecordServer, AMessageTricklingInIsTimedOutFromItsStart) {
    for (bool data : {false, true}) {
        SCOPED_TRACE(data ? "data block" : "control message");
        ptVSFRecSetIdleTimeout(500);
        {
            Client slow;
            ASSERT_TRUE(slow.ok());
            if (data) {
                ASSERT_TRUE(slow.begin(1, 2000));
            }
            bool closed = false;
            // 20 time-outs' worth of bytes, one every 100 ms.
            for (int i = 0; i < 100 && !closed; i++) closed = !slow.send(Bytes(1, 0)) || slow.closed(100);
            EXPECT_TRUE(closed);
        }
        ptVSFRecSetIdleTimeout(0);
        ASSERT_TRUE(eventually([] { return ptVSFRecListenSocket() >= 0; }));
    }
}
