// Message queues: the ptMsgQ layer and the System V service beneath it.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <cstring>
#include <vector>

#include "core/mqueue_svc.h"
#include "core/ptmsgq.h"

namespace {

// Gives each test a layer with no open handles and kernel queues that don't exist yet. Tests may
// therefore count messages and open a read side without regard to what ran before.
class MsgQ : public ::testing::Test {
protected:
    void SetUp() override {
        // Fresh layer and empty queues for each test, even in one process.
        ptMsgQTerminate();
        // System V queues outlive the process that made them, so messages from an earlier run
        // would still be there. A key without a queue makes msgget return -1 and is skipped; the
        // others are removed and created anew by the next open.
        for (int key = MQ_KEY_BASE; key < MQ_KEY_BASE + MQ_NAME_ROWS; key++) {
            int id = msgget(key, 0);
            if (id >= 0) msgctl(id, IPC_RMID, nullptr);
        }
        ASSERT_EQ(ptMsgQInitialize(), 0);
    }
};

// Builds a complete message in a buffer of the largest size: a 4-byte header, then len bytes that
// all hold the tag. type0('a', 3) is thus 7 bytes long on the queue and carries 'a' at index 4,
// which lets a test tell messages apart after receiving them.
std::vector<uint8_t> type0(uint8_t tag, uint16_t len) {
    std::vector<uint8_t> m(PTMSGQ_MAX_MSG);
    std::vector<uint8_t> data(len, tag);
    EXPECT_EQ(ptMsgQWriteHeaderAll(m.data(), APP_MAIN, GenCmd, len), 0);
    EXPECT_EQ(ptMsgQWriteParamType0(m.data(), data.data(), len), 4 + len);
    return m;
}

// A handle is the queue number in the upper 16 bits and the mode in the lower ones. A second read
// open of the same queue is refused with EINVAL, while a second write open returns the handle
// already given out. Queue 7 and mode 4 are outside what the layer accepts.
TEST_F(MsgQ, ReadModeOpensOnceWriteHandlesAreShared) {
    ptMsgQHandle r = ptMsgQOpen(APP_MAIN, MSGQ_READ_NOWAIT, 0);
    EXPECT_EQ(r, APP_MAIN << 16 | MSGQ_READ_NOWAIT);
    errno = 0;
    EXPECT_EQ(ptMsgQOpen(APP_MAIN, MSGQ_READ_NOWAIT, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    ptMsgQHandle w1 = ptMsgQOpen(APP_MAIN, MSGQ_WRITE, 0);
    EXPECT_EQ(w1, APP_MAIN << 16 | MSGQ_WRITE);
    EXPECT_EQ(ptMsgQOpen(APP_MAIN, MSGQ_WRITE, 0), w1);
    EXPECT_EQ(ptMsgQCheckRcvMsgQOpened(APP_MAIN), 1);
    EXPECT_EQ(ptMsgQCheckRcvMsgQOpened(PROT_TX), 0);
    EXPECT_EQ(ptMsgQCheckRcvMsgQOpened(7), 0);
    EXPECT_EQ(ptMsgQOpen(7, 0, 0), -1);
    EXPECT_EQ(ptMsgQOpen(0, 4, 0), -1);
}

// The limits are read back from the kernel, not from the layer, by looking up each queue under its
// key. Linux lets an unprivileged process raise a queue's byte limit only up to the system-wide
// msgmnb, so the outcome also depends on that setting.
TEST_F(MsgQ, QueuesAreCreatedPrivateWithTheirByteLimit) {
    struct Case {
        int queue;
        int key;
        unsigned bytes;
    } cases[] = {{APP_MAIN, 100, 81920}, {APP_SUB1, 101, 40960}, {PROT_TX, 103, 61440},
                 {PROT_RX, 105, 20480}};
    for (const auto& c : cases) {
        ASSERT_GE(ptMsgQOpen(c.queue, MSGQ_WRITE, 0), 0) << c.queue;
        int id = msgget(c.key, 0);
        ASSERT_GE(id, 0);
        msqid_ds ds;
        ASSERT_EQ(msgctl(id, IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.msg_qbytes, c.bytes) << c.queue;
        EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u) << c.queue;
    }
}

// The parameter length stops at 1020 because the 4-byte header brings the message to 1024. The
// refused calls for 1021 and for sender 7 must leave the header as it was: the read at the end
// still finds PROT_TMR and 1020, with just the code changed to 200.
TEST_F(MsgQ, HeaderLimits) {
    uint8_t m[PTMSGQ_MAX_MSG] = {};
    EXPECT_EQ(ptMsgQWriteHeaderAll(m, PROT_TMR, GenCmd, 1020), 0);
    EXPECT_EQ(m[2], 0x03);  // big-endian 1020
    EXPECT_EQ(m[3], 0xFC);
    EXPECT_EQ(ptMsgQWriteHeaderAll(m, 0, GenCmd, 1021), -1);
    EXPECT_EQ(ptMsgQWriteHeaderParamLen(m, 1021), -1);
    EXPECT_EQ(ptMsgQWriteHeaderSenderID(m, 7), -1);
    EXPECT_EQ(ptMsgQWriteHeaderMessage(m, 200), 0);  // any code is accepted
    uint8_t s, c;
    uint16_t l;
    EXPECT_EQ(ptMsgQReadHeaderAll(m, &s, &c, &l), 4);
    EXPECT_EQ(s, PROT_TMR);
    EXPECT_EQ(c, 200);
    EXPECT_EQ(l, 1020);
    EXPECT_EQ(ptMsgQReadHeaderAll(nullptr, &s, &c, &l), 0);
    EXPECT_EQ(ptMsgQReadHeaderSenderID(m, nullptr), -1);
    EXPECT_EQ(ptMsgQGetHeaderLength(), 4);
}

// Opening for writing works without a reader, but the send is refused with EINVAL as long as this
// layer has no read side open on the queue. Tests that send therefore open the reader too.
TEST_F(MsgQ, SendWithoutReaderFails) {
    ptMsgQHandle w = ptMsgQOpen(APP_SUB1, MSGQ_WRITE, 0);
    ASSERT_GE(w, 0);
    auto m = type0(1, 10);
    errno = 0;
    EXPECT_EQ(ptMsgQSend(w, m.data()), -1);
    EXPECT_EQ(errno, EINVAL);
}

// The printed line is compared exactly, so its spacing and newline are part of what this test
// holds.
TEST_F(MsgQ, QueueWithoutNameRowCannotBeOpened) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(ptMsgQOpen(APP_SUB3, MSGQ_WRITE, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Error1 : mq_open(invalid key or name)\n");
}

TEST_F(MsgQ, HigherPriorityFirstThenOrderOfSending) {
    ptMsgQHandle r = ptMsgQOpen(PROT_RX, MSGQ_READ_NOWAIT, 1);
    ptMsgQHandle w = ptMsgQOpen(PROT_RX, MSGQ_WRITE, 0);
    ASSERT_GE(r, 0);
    ASSERT_GE(w, 0);
    auto a = type0('a', 3), b = type0('b', 3), c = type0('c', 3);
    // Sent as a at 16, b at 20, c at 16: b overtakes a because of its priority, while a and c keep
    // their order of sending.
    ASSERT_EQ(ptMsgQSendPrio(w, a.data(), 16), 0);
    ASSERT_EQ(ptMsgQSendPrio(w, b.data(), 20), 0);
    ASSERT_EQ(ptMsgQSendPrio(w, c.data(), 16), 0);
    EXPECT_EQ(ptMsgQSendPrio(w, c.data(), 32), -1);  // the service takes 0 to 31
    EXPECT_EQ(ptMsgQSendPrio(w, c.data(), 33), -1);
    uint8_t buf[PTMSGQ_MAX_MSG];
    unsigned prio = 0;
    std::string order;
    // A received message is 7 bytes long, 4 of header and 3 of data, and buf[4] is its tag. The
    // empty queue returns -1, which ends the loop.
    while (ptMsgQReceivePrio(r, buf, sizeof buf, &prio) == 7) {
        order += static_cast<char>(buf[4]);
        order += std::to_string(prio);
    }
    EXPECT_EQ(order, "b20a16c16");
}

TEST_F(MsgQ, EmptyQueueReturnsAtOnceInEveryReadMode) {
    for (int mode : {MSGQ_READ, MSGQ_READ_NOWAIT}) {
        // The read side opens once per layer start, so the layer is restarted before the second
        // mode is tried on the same queue.
        ptMsgQTerminate();
        ptMsgQInitialize();
        ptMsgQHandle r = ptMsgQOpen(PROT_TX, mode, 0);
        ASSERT_GE(r, 0);
        uint8_t buf[PTMSGQ_MAX_MSG];
        EXPECT_EQ(ptMsgQReceive(r, buf, sizeof buf), -1) << mode;
        EXPECT_EQ(ptMsgQReceive(r, buf, 3), -1);  // buffer below the header
        EXPECT_EQ(ptMsgQReceive(r, nullptr, 1024), -1);
    }
}

// The wait returns 1 when a message is there, 0 when the time runs out and -1 for a bad handle. It
// leaves the message on the queue, so each successful wait is followed by a receive; otherwise the
// next wait would end at once on the old message.
TEST_F(MsgQ, AReaderSleepsUntilAThreadOfTheProgramSends) {
    ptMsgQHandle r = ptMsgQOpen(PROT_TX, MSGQ_READ_NOWAIT, 1);
    ptMsgQHandle w = ptMsgQOpen(PROT_TX, MSGQ_WRITE, 0);
    ASSERT_GE(r, 0);
    ASSERT_GE(w, 0);
    EXPECT_EQ(ptMsgQWaitMsg(r, 30), 0) << "nothing sent: the wait runs out";
    EXPECT_EQ(ptMsgQWaitMsg(-5, 30), -1);
    // A message already queued ends the wait at once.
    auto m = type0(1, 4);
    ASSERT_EQ(ptMsgQSend(w, m.data()), 0);
    EXPECT_EQ(ptMsgQWaitMsg(r, 60000), 1);
    uint8_t buf[PTMSGQ_MAX_MSG];
    ASSERT_GT(ptMsgQReceive(r, buf, sizeof buf), 0);
    // A send from another thread wakes a waiter long before its limit.
    auto t0 = std::chrono::steady_clock::now();
    // The 50 ms delay gives the main thread time to be asleep in the wait before the send. A
    // waiter that missed the wake-up would return after 60 seconds and break the 30-second bound
    // below.
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(ptMsgQSend(w, m.data()), 0);
    });
    EXPECT_EQ(ptMsgQWaitMsg(r, 60000), 1);
    // The sender uses w and m by reference, so it is joined before they go out of scope.
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_GT(ptMsgQReceive(r, buf, sizeof buf), 0);
}

// Both closes report -1 and change nothing: a send and a receive on the same handles still work
// afterwards. The 5 bytes received are the header and one data byte.
TEST_F(MsgQ, CloseFailsAndTheHandleStaysUsable) {
    ptMsgQHandle r = ptMsgQOpen(APP_MAIN, MSGQ_READ_NOWAIT, 0);
    ptMsgQHandle w = ptMsgQOpen(APP_MAIN, MSGQ_WRITE, 0);
    EXPECT_EQ(ptMsgQClose(w), -1);
    EXPECT_EQ(ptMsgQClose(r), -1);
    auto m = type0(9, 1);
    EXPECT_EQ(ptMsgQSend(w, m.data()), 0);
    uint8_t buf[PTMSGQ_MAX_MSG];
    EXPECT_EQ(ptMsgQReceive(r, buf, sizeof buf), 5);
}

TEST_F(MsgQ, FullQueueRefusesAtOnceAndKeepsWhatItHas) {
    ptMsgQHandle r = ptMsgQOpen(PROT_TX, MSGQ_READ, 1);
    ptMsgQHandle w = ptMsgQOpen(PROT_TX, MSGQ_WRITE, 0);
    auto m = type0(7, 1020);  // 1024 bytes: 60 fit in 61440
    // The cap of 100 ends the loop even if the queue took everything. The 61st send has to return
    // at once, since a blocking send would hang here with no other thread reading.
    int sent = 0;
    while (sent < 100 && ptMsgQSend(w, m.data()) == 0) sent++;
    EXPECT_EQ(sent, 60);
    uint8_t buf[PTMSGQ_MAX_MSG];
    int got = 0;
    while (ptMsgQReceive(r, buf, sizeof buf) == PTMSGQ_MAX_MSG) got++;
    EXPECT_EQ(got, 60);
}

TEST_F(MsgQ, Type3LayoutAndEmptyParts) {
    uint8_t m[PTMSGQ_MAX_MSG];
    // The fill shows which bytes the writer sets itself: the two bytes before each length must
    // come out as 0, not as 0xEE.
    std::memset(m, 0xEE, sizeof m);
    const uint8_t d1[] = {1, 2, 3};
    const uint8_t d2[] = {9, 8};
    EXPECT_EQ(ptMsgQWriteParamType3(m, 0x11223344, d1, 3, d2, 2), 17);
    uint32_t sub;
    std::memcpy(&sub, m + 4, 4);
    EXPECT_EQ(sub, 0x11223344u);  // host order
    // The bytes from offset 8 on: two zeros, length 1, data 1, two zeros, length 2, data 2. With 3
    // and 2 data bytes that is 4 + 3 + 4 + 2 = 13, and with the 4-byte sub code the 17 returned
    // above. The lengths are in host order, so they are copied in as words.
    const uint8_t expect[] = {0, 0, 3, 0, 1, 2, 3, 0, 0, 2, 0, 9, 8};
    uint16_t l3 = 3, l2 = 2;
    std::memcpy((void*)(expect + 2), &l3, 2);
    std::memcpy((void*)(expect + 9), &l2, 2);
    EXPECT_EQ(std::memcmp(m + 8, expect, sizeof expect), 0);

    EXPECT_EQ(ptMsgQWriteParamType3(m, 1, nullptr, 0, nullptr, 0), 12);
    ptMsgQWriteHeaderAll(m, APP_MAIN, MPPPEvt, 12);
    // The outputs start with values that are not the expected ones, so the getter must really set
    // empty parts to null and 0. A null part with a length above 0 is refused by the writer, which
    // then returns 0.
    const uint8_t *p1 = m, *p2 = m;
    uint16_t a = 99, b = 99;
    EXPECT_EQ(ptMsgQGetParamType3(m, &sub, &p1, &a, &p2, &b), 0);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
    EXPECT_EQ(p1, nullptr);
    EXPECT_EQ(p2, nullptr);
    EXPECT_EQ(ptMsgQWriteParamType3(m, 1, nullptr, 1, nullptr, 0), 0);
    EXPECT_EQ(ptMsgQWriteParamType3(nullptr, 1, d1, 1, d2, 1), 0);
}

TEST_F(MsgQ, ReadersRefusePartsThatRunPastTheMessage) {
    uint8_t m[PTMSGQ_MAX_MSG] = {};
    const uint8_t d[] = {1, 2, 3, 4};
    // The parameters take 4 + 4 + 4 + 4 + 4 = 20 bytes, so a first length of 900 reaches far past
    // the end given in the header. The getter and the copying reader must both notice this from
    // ParamLen.
    int n = ptMsgQWriteParamType3(m, 1, d, 4, d, 4);
    ptMsgQWriteHeaderAll(m, 0, MPPPEvt, static_cast<uint16_t>(n));
    const uint8_t *p1, *p2;
    uint16_t a, b;
    ASSERT_EQ(ptMsgQGetParamType3(m, nullptr, &p1, &a, &p2, &b), 0);
    uint16_t lie = 900;
    std::memcpy(m + 10, &lie, 2);  // len1 past ParamLen
    EXPECT_EQ(ptMsgQGetParamType3(m, nullptr, &p1, &a, &p2, &b), -1);
    uint8_t out[PTMSGQ_MAX_MSG];
    EXPECT_EQ(ptMsgQReadParamType3(m, nullptr, out, &a, out, &b), -1);

    n = ptMsgQWriteParamType4(m, 1, 2, d, 4);
    ptMsgQWriteHeaderAll(m, 0, GenCmd, static_cast<uint16_t>(n));
    // In a Type4 message the data length sits at offset 14, behind the header, two words and two
    // more bytes.
    std::memcpy(m + 14, &lie, 2);
    EXPECT_EQ(ptMsgQGetParamType4(m, nullptr, nullptr, &p1, &a), -1);
    ptMsgQWriteHeaderAll(m, 0, GenCmd, 4);  // Type2 needs 12 parameter bytes
    EXPECT_EQ(ptMsgQReadParamType2(m, nullptr, nullptr, nullptr), -1);
}

// Each send is followed by its receive, so the size returned belongs to that layout. With 5 data
// bytes: Type0 is 4 + 5 = 9, Type1 adds a word for 13, Type2 is 4 + 12 = 16, Type3 with parts of 2
// and 5 is 16 + 7 = 23, and Type4 is 16 + 5 = 21.
TEST_F(MsgQ, EveryLayoutRoundTripsThroughAQueue) {
    ptMsgQHandle r = ptMsgQOpen(APP_MAIN, MSGQ_READ_NOWAIT, 0);
    ptMsgQHandle w = ptMsgQOpen(APP_MAIN, MSGQ_WRITE, 0);
    const uint8_t d[] = {'h', 'e', 'l', 'l', 'o'};
    uint8_t buf[PTMSGQ_MAX_MSG];
    uint8_t sender, code;
    uint16_t plen;
    uint32_t sub, w1, w2;
    const uint8_t *p1, *p2;
    uint16_t l1, l2;

    ASSERT_EQ(ptMsgQSendType0Msg(w, PROT_RX, GenEvt, d, 5), 0);
    ASSERT_EQ(ptMsgQReceive(r, buf, sizeof buf), 9);
    ptMsgQReadHeaderAll(buf, &sender, &code, &plen);
    EXPECT_EQ(sender, PROT_RX);
    EXPECT_EQ(code, GenEvt);
    EXPECT_EQ(plen, 5);
    ASSERT_EQ(ptMsgQGetParamType0(buf, &p1, &l1), 0);
    EXPECT_EQ(std::memcmp(p1, d, 5), 0);

    ASSERT_EQ(ptMsgQSendType1Msg(w, PROT_TX, GenReq, 77, d, 5), 0);
    ASSERT_EQ(ptMsgQReceive(r, buf, sizeof buf), 13);
    ASSERT_EQ(ptMsgQGetParamType1(buf, &sub, &p1, &l1), 0);
    EXPECT_EQ(sub, 77u);
    EXPECT_EQ(l1, 5);

    ASSERT_EQ(ptMsgQSendType2Msg(w, PROT_RX, GenCmd, 0, 0x8282DEAD, 0x5454DEAD), 0);
    ASSERT_EQ(ptMsgQReceive(r, buf, sizeof buf), 16);
    ASSERT_EQ(ptMsgQReadParamType2(buf, &sub, &w1, &w2), 0);
    EXPECT_EQ(w1, 0x8282DEADu);
    EXPECT_EQ(w2, 0x5454DEADu);

    ASSERT_EQ(ptMsgQSendType3Msg(w, PROT_RX, MPPPEvt, 1, d, 2, d, 5), 0);
    ASSERT_EQ(ptMsgQReceive(r, buf, sizeof buf), 23);
    ASSERT_EQ(ptMsgQGetParamType3(buf, &sub, &p1, &l1, &p2, &l2), 0);
    EXPECT_EQ(l1, 2);
    EXPECT_EQ(l2, 5);
    EXPECT_EQ(std::memcmp(p2, d, 5), 0);

    ASSERT_EQ(ptMsgQSendType4Msg(w, PROT_RX, GenRep, 4, 0xABCD, d, 5), 0);
    ASSERT_EQ(ptMsgQReceive(r, buf, sizeof buf), 21);
    ASSERT_EQ(ptMsgQGetParamType4(buf, &sub, &w1, &p1, &l1), 0);
    EXPECT_EQ(w1, 0xABCDu);
    EXPECT_EQ(l1, 5);

    ASSERT_EQ(ptMsgQSendMPPPEvtMC(w, APP_MAIN, d, 5), 0);
    ASSERT_EQ(ptMsgQReceive(r, buf, sizeof buf), 4 + 12 + 10 + 5);
    ASSERT_EQ(ptMsgQGetParamType3(buf, &sub, &p1, &l1, &p2, &l2), 0);
    EXPECT_EQ(sub, 3u);
    EXPECT_EQ(buf[1], MPPPEvt);
    ASSERT_EQ(l1, 10);
    // The first part carries the destination: the group address at offset 2 and the port at offset
    // 8, both in host order. They are copied out with memcpy because they need not be aligned.
    uint32_t group;
    uint16_t port;
    std::memcpy(&group, p1 + 2, 4);
    std::memcpy(&port, p1 + 8, 2);
    EXPECT_EQ(group, 0xEF141332u);
    EXPECT_EQ(port, 6254);

    // Too big for one message: refused, nothing sent.
    std::vector<uint8_t> big(1009);
    // The fixed part of a Type3 message takes 12 parameter bytes, so 1008 data bytes give exactly
    // the limit of 1020 and 1009 give 1021.
    EXPECT_EQ(ptMsgQSendType3Msg(w, 0, MPPPEvt, 1, big.data(), 0, big.data(), 1009), -1);
    EXPECT_EQ(ptMsgQSendType3Msg(w, 0, MPPPEvt, 1, big.data(), 0, big.data(), 1008), 0);
}

}  // namespace
