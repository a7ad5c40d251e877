// Retransmission store, protocol timers and duplicate check, on a clock
// the tests move by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/ptmsgq.h"
#include "link/pt_clock.h"
#include "link/pt_dchk.h"
#include "link/pt_rbuf.h"
#include "link/pt_tmr.h"

namespace {

timeval g_now{1000, 0};
void fake_clock(timeval* t) { *t = g_now; }
void advance_ms(long ms) {
    long us = g_now.tv_usec + ms * 1000;
    g_now.tv_sec += us / 1000000;
    g_now.tv_usec = us % 1000000;
}

struct FakeClock : ::testing::Test {
    void SetUp() override {
        g_now = timeval{1000, 0};
        ptPktCmnSetClock(fake_clock);
    }
    void TearDown() override { ptPktCmnSetClock(nullptr); }
};

// An entry reserved and registered with a sequence number.
TxEntry* reg_entry(int payload, uint16_t seq, uint32_t dest = 0x0A010101) {
    TxEntry* e = ptPktTxRBufReserveSpace(payload);
    if (e == nullptr) return nullptr;
    pt_wr16(e->aucPkt + 4, static_cast<uint16_t>(payload));
    pt_wr16(e->aucPkt + 6, seq);
    e->ulDestAddr = dest;
    e->usTimeout = 150;
    ptPktTxRBufRegisterWithReservedSpace(e);
    return e;
}

RBufStat stat() {
    RBufStat s;
    ptPktTxRBufGetStat(&s);
    return s;
}

}  // namespace

// ---- retransmission store ----

TEST(LinkRBuf, SizesAndLimits) {
    ptPktTxInitRBuf();
    EXPECT_EQ(ptPktTxRBufEntrySize(0), 52);
    EXPECT_EQ(ptPktTxRBufEntrySize(1), 56);
    EXPECT_EQ(ptPktTxRBufEntrySize(1024), 1076);
    EXPECT_EQ(ptPktTxRBufEntrySize(1025), -1);
    EXPECT_EQ(ptPktTxRBufReserveSpace(1025), nullptr);
    TxEntry* e = ptPktTxRBufReserveSpace(1024);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->usSize, 1076);
    EXPECT_EQ(e->usState, PT_RBUF_FREE_STATE);
    ptPktTxRBufCancelReservedSpace(e);
    EXPECT_EQ(stat().drain, stat().fill);
    ptPktTxTermRBuf();
}

TEST(LinkRBuf, OutOfOrderReleaseAndDoubleRelease) {
    ptPktTxInitRBuf();
    TxEntry* a = reg_entry(100, 1);
    TxEntry* b = reg_entry(100, 2);
    TxEntry* c = reg_entry(100, 3);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(stat().stcCount, 3);
    EXPECT_EQ(c->usState, 3);
    int drain0 = stat().drain;
    ptPktTxRBufRemoveNode(b);  // middle: drain stays at the oldest live entry
    EXPECT_EQ(stat().drain, drain0);
    EXPECT_EQ(stat().stcCount, 2);
    ptPktTxRBufRemoveNode(b);  // twice: nothing changes
    EXPECT_EQ(stat().stcCount, 2);
    EXPECT_EQ(stat().drain, drain0);
    // The oldest: reclaiming stops right after the entry given back (an
    // entry still being built may lie further on and has the same state).
    ptPktTxRBufRemoveNode(a);
    EXPECT_EQ(stat().drain, drain0 + 152);
    EXPECT_EQ(stat().stcFirst, c);
    // The next release steps over b as well.
    ptPktTxRBufRemoveNode(c);
    EXPECT_EQ(stat().drain, stat().fill);
    EXPECT_EQ(stat().stcCount, 0);
    ptPktTxTermRBuf();
}

TEST(LinkRBuf, WrapMarksTheTailAndTheHeapTakesOverWhenFull) {
    ptPktTxInitRBuf();
    // 19 entries of 1076 bytes fill 20444 of the 20479 bytes.
    std::vector<TxEntry*> v;
    for (int i = 0; i < 19; i++) v.push_back(reg_entry(1024, static_cast<uint16_t>(i + 1)));
    for (TxEntry* e : v) ASSERT_NE(e, nullptr);
    EXPECT_EQ(stat().fill, 19 * 1076);
    // The ring is full: the next entry comes from the heap.
    TxEntry* h = reg_entry(1024, 100);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(stat().dynCount, 1);
    EXPECT_EQ(stat().stcCount, 19);
    // Free the two oldest: an entry that does not fit before the end wraps.
    ptPktTxRBufRemoveNode(v[0]);
    ptPktTxRBufRemoveNode(v[1]);
    EXPECT_EQ(stat().drain, 2 * 1076);
    TxEntry* w = reg_entry(1024, 101);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(stat().fill, 1076);  // at the start
    // Releasing everything up to the tail mark sends drain back to the start.
    for (int i = 2; i < 19; i++) ptPktTxRBufRemoveNode(v[i]);
    EXPECT_EQ(stat().drain, 0);
    ptPktTxRBufRemoveNode(w);
    EXPECT_EQ(stat().drain, stat().fill);
    ptPktTxRBufRemoveNode(h);
    EXPECT_EQ(stat().dynCount, 0);
    ptPktTxTermRBuf();
}

TEST(LinkRBuf, CopyForwardAndHandles) {
    ptPktTxInitRBuf();
    TxEntry* a = reg_entry(10, 7);
    ASSERT_NE(a, nullptr);
    std::memcpy(a->aucPkt + 14, "0123456789", 10);
    a->usReTxLeft = 4;
    TxEntry* c = ptPktTxRBufInsertNode(a);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, a);
    EXPECT_EQ(c->usState, 7);
    EXPECT_EQ(c->usReTxLeft, 4);
    EXPECT_EQ(std::memcmp(c->aucPkt + 14, "0123456789", 10), 0);
    EXPECT_EQ(stat().stcCount, 2);
    EXPECT_EQ(ptPktTxRBufFromHandle(ptPktTxRBufHandle(c)), c);
    EXPECT_EQ(ptPktTxRBufHandle(nullptr), 0u);
    ptPktTxRBufRemoveNode(a);
    EXPECT_EQ(stat().stcFirst, c);
    ptPktTxTermRBuf();
}

TEST(LinkRBuf, ContradictoryListEndsResetTheRing) {
    ptPktTxInitRBuf();
    TxEntry* a = reg_entry(10, 1);
    TxEntry* b = reg_entry(10, 2);
    ASSERT_TRUE(a && b);
    // b claims to have no older entry although it is not the first.
    b->uiPrev = 0;
    ptPktTxRBufRemoveNode(b);
    EXPECT_EQ(stat().stcCount, 0);
    EXPECT_EQ(stat().fill, 0);
    EXPECT_EQ(stat().drain, 0);
    ptPktTxTermRBuf();
}

// ---- protocol timers ----

namespace {
std::vector<int32_t> g_fired;
void record_cb(int32_t id, uint32_t, void*) { g_fired.push_back(id); }

struct Timers : FakeClock {
    void SetUp() override {
        FakeClock::SetUp();
        g_fired.clear();
        ptMsgQInitialize();
        ASSERT_EQ(ptTmrInitialize(), 0);
    }
    void TearDown() override {
        ptTmrTerminate();
        FakeClock::TearDown();
    }
};

TxEntry* entry_to(std::vector<std::vector<uint8_t>>& keep, uint32_t dest) {
    keep.emplace_back(sizeof(TxEntry) + 8);
    auto* e = reinterpret_cast<TxEntry*>((reinterpret_cast<uintptr_t>(keep.back().data()) + 7) & ~uintptr_t(7));
    std::memset(e, 0, offsetof(TxEntry, aucPkt));
    e->ulDestAddr = dest;
    e->usReTxLeft = 4;
    return e;
}
}  // namespace

TEST_F(Timers, OrderIdsAndRefusals) {
    int res = -1;
    EXPECT_EQ(ptTmrRegister(100, 0, nullptr, -1, nullptr, TMR_INS_PLAIN, &res), PT_TMR_NONE);
    EXPECT_EQ(res, TMR_RES_REFUSED);
    EXPECT_EQ(ptTmrRegister(100, 0, nullptr, -1, record_cb, 7, &res), PT_TMR_NONE);
    int32_t a = ptTmrRegister(200, 0, nullptr, -1, record_cb, TMR_INS_PLAIN, &res);
    EXPECT_EQ(res, TMR_RES_PLAIN);
    int32_t b = ptTmrRegister(100, 0, nullptr, -1, record_cb, TMR_INS_PLAIN, nullptr);
    int32_t c = ptTmrRegister(200, 0, nullptr, -1, record_cb, TMR_INS_PLAIN, nullptr);
    ptTmrAppTimerProcess();
    EXPECT_TRUE(g_fired.empty());
    advance_ms(99);
    ptTmrAppTimerProcess();
    EXPECT_TRUE(g_fired.empty());
    advance_ms(101);
    ptTmrAppTimerProcess();
    EXPECT_EQ(g_fired, (std::vector<int32_t>{b, a, c}));  // equal expiry: order of registration
    EXPECT_EQ(ptTmrKill(a), -1);
    EXPECT_EQ(ptTmrCount(), 0);
}

TEST_F(Timers, IdAfterTheLastOrdinaryOneIsZero) {
    // The counter is module state: run it up by registering and killing.
    int32_t id = ptTmrRegister(10, 0, nullptr, -1, record_cb, TMR_INS_PLAIN, nullptr);
    EXPECT_EQ(id, 1);
    ptTmrKill(id);
    ptTmrSetLastTmrID(0xFFFFFEFEu);
    EXPECT_EQ(ptTmrRegister(10, 0, nullptr, -1, record_cb, TMR_INS_PLAIN, nullptr), -257);
    EXPECT_EQ(ptTmrRegister(10, 0, nullptr, -1, record_cb, TMR_INS_PLAIN, nullptr), 0);
}

TEST_F(Timers, PoolThenHeap) {
    for (int i = 0; i < PT_TMR_POOL + 2; i++)
        ASSERT_GE(ptTmrRegister(1000, 0, nullptr, -1, record_cb, TMR_INS_PLAIN, nullptr), 0);
    EXPECT_EQ(ptTmrDynCount(), 2);
    EXPECT_EQ(ptTmrCount(), PT_TMR_POOL + 2);
    ptTmrKillAllDrct();
    EXPECT_EQ(ptTmrDynCount(), 0);
}

TEST_F(Timers, OnePacketInFlightPerDestination) {
    std::vector<std::vector<uint8_t>> keep;
    TxEntry* a1 = entry_to(keep, 0x0A010101);
    TxEntry* a2 = entry_to(keep, 0x0A010101);
    TxEntry* a3 = entry_to(keep, 0x0A010101);
    TxEntry* b1 = entry_to(keep, 0x0A010102);
    int res;
    int32_t t1 = ptTmrRegister(300, PT_TMR_RETX_TAG | 1, a1, -1, record_cb, TMR_INS_NEW_RETX, &res);
    EXPECT_EQ(res, TMR_RES_NEW_RETX);
    advance_ms(50);
    int32_t tb = ptTmrRegister(300, PT_TMR_RETX_TAG | 9, b1, -1, record_cb, TMR_INS_NEW_RETX, &res);
    EXPECT_EQ(res, TMR_RES_NEW_RETX);
    int32_t t2 = ptTmrRegister(300, PT_TMR_RETX_TAG | 2, a2, -1, record_cb, TMR_INS_NEW_RETX, &res);
    EXPECT_EQ(res, TMR_RES_WAITING);
    EXPECT_EQ(a2->usReTxLeft, 5);
    int32_t t3 = ptTmrRegister(300, PT_TMR_RETX_TAG | 3, a3, -1, record_cb, TMR_INS_NEW_RETX, &res);
    EXPECT_EQ(res, TMR_RES_WAITING);
    TmrNode n[8];
    ASSERT_EQ(ptTmrSnapshot(n, 8), 4);
    EXPECT_EQ(n[0].siTmrID, t1);
    EXPECT_EQ(n[1].siTmrID, t2);
    EXPECT_EQ(n[2].siTmrID, t3);
    EXPECT_EQ(n[3].siTmrID, tb);
    EXPECT_EQ(n[1].tExpTime.tv_usec, n[0].tExpTime.tv_usec);
    // An ACK from another address changes nothing; one from the
    // destination makes the next waiting packet due at once.
    EXPECT_EQ(ptTmrKillReTx(1, 0x0A0101FE, 1, nullptr), -1);
    void* data = nullptr;
    EXPECT_EQ(ptTmrKillReTx(1, 0x0A010101, 1, &data), 0);
    EXPECT_EQ(data, a1);
    ptTmrAppTimerProcess();
    EXPECT_EQ(g_fired, std::vector<int32_t>{t2});
    // The next one follows only after its own ACK.
    ptTmrAppTimerProcess();
    EXPECT_EQ(g_fired.size(), 1u);
    EXPECT_EQ(ptTmrKillReTx(3, 0x0A010101, 1, nullptr), 0);
    EXPECT_EQ(ptTmrKillReTx(3, 0x0A010101, 1, nullptr), -1);
    EXPECT_EQ(ptTmrCount(), 1);
}

TEST_F(Timers, ReRegistrationTakesWaitingTimersAlong) {
    std::vector<std::vector<uint8_t>> keep;
    TxEntry* a1 = entry_to(keep, 0x0A010101);
    TxEntry* a2 = entry_to(keep, 0x0A010101);
    TxEntry* a1c = entry_to(keep, 0x0A010101);
    int res;
    int32_t t1 = ptTmrRegister(300, PT_TMR_RETX_TAG | 1, a1, -1, record_cb, TMR_INS_NEW_RETX, &res);
    int32_t t2 = ptTmrRegister(300, PT_TMR_RETX_TAG | 2, a2, -1, record_cb, TMR_INS_NEW_RETX, &res);
    ASSERT_EQ(res, TMR_RES_WAITING);
    advance_ms(300);
    int32_t t1c = ptTmrRegister(170, PT_TMR_RETX_TAG | 1, a1c, -1, record_cb, TMR_INS_REREG, &res);
    EXPECT_EQ(res, TMR_RES_REREG_TOOK);
    // The timer that is running (t1, deleted after its callback) and the
    // waiting one move behind the new timer with its expiry.
    TmrNode n[4];
    ASSERT_EQ(ptTmrSnapshot(n, 4), 3);
    EXPECT_EQ(n[0].siTmrID, t1c);
    EXPECT_EQ(n[1].siTmrID, t1);
    EXPECT_EQ(n[2].siTmrID, t2);
    EXPECT_EQ(n[2].tExpTime.tv_sec, n[0].tExpTime.tv_sec);
    EXPECT_EQ(n[2].tExpTime.tv_usec, n[0].tExpTime.tv_usec);
    int32_t plain = ptTmrRegister(10, PT_TMR_RETX_TAG | 5, entry_to(keep, 0x0A010109), -1, record_cb,
                                  TMR_INS_REREG, &res);
    EXPECT_GE(plain, 0);
    EXPECT_EQ(res, TMR_RES_REREG);
}

TEST_F(Timers, NakMakesTheTimerDueBeforeAnOverdueOne) {
    std::vector<std::vector<uint8_t>> keep;
    int32_t over = ptTmrRegister(10, 0, nullptr, -1, record_cb, TMR_INS_PLAIN, nullptr);
    int32_t r = ptTmrRegister(200, PT_TMR_RETX_TAG | 4, entry_to(keep, 0x0A010101), -1, record_cb,
                              TMR_INS_NEW_RETX, nullptr);
    advance_ms(50);  // `over` is overdue now
    EXPECT_EQ(ptTmrPrioReTx(5, 0), -1);
    EXPECT_EQ(ptTmrPrioReTx(4, 0x0A010102), -1);
    EXPECT_EQ(ptTmrPrioReTx(4, 0x0A010101), 0);
    ptTmrAppTimerProcess();
    EXPECT_EQ(g_fired, (std::vector<int32_t>{r, over}));
}

TEST_F(Timers, QueueTimerPostsGenEvt) {
    ptMsgQHandle rd = ptMsgQOpen(APP_SUB1, MSGQ_READ_NOWAIT, 0);
    ASSERT_GE(rd, 0);
    int32_t id = ptTmrRegister(20, 0x1234, nullptr, APP_SUB1, nullptr, TMR_INS_PLAIN, nullptr);
    ASSERT_GE(id, 0);
    advance_ms(20);
    ptTmrAppTimerProcess();
    uint8_t msg[PTMSGQ_MAX_MSG];
    ASSERT_GT(ptMsgQReceive(rd, msg, sizeof msg), 0);
    uint8_t sender = 0, code = 0;
    uint32_t sub = 0, w1 = 0, w2 = 1;
    ptMsgQReadHeaderAll(msg, &sender, &code, nullptr);
    ASSERT_EQ(ptMsgQGetParamType2(msg, &sub, &w1, &w2), 0);
    EXPECT_EQ(sender, PROT_TMR);
    EXPECT_EQ(code, GenEvt);
    EXPECT_EQ(sub, static_cast<uint32_t>(id));
    EXPECT_EQ(w1, 0x1234u);
    EXPECT_EQ(w2, 0u);
    ptMsgQClose(rd);
}

TEST(LinkTimersOff, CallsBeforeStartAreRefused) {
    EXPECT_EQ(ptTmrRegister(10, 0, nullptr, -1, record_cb, TMR_INS_PLAIN, nullptr), PT_TMR_NONE);
    EXPECT_EQ(ptTmrKill(1), -1);
    EXPECT_EQ(ptTmrPrioReTx(1, 0), -1);
    ptTmrAppTimerProcess();
}

// ---- duplicate check ----

struct DupCheck : FakeClock {
    void SetUp() override {
        FakeClock::SetUp();
        ptPktRxInitDChk();
    }
};

TEST_F(DupCheck, RepeatsWithinThreeSeconds) {
    const uint32_t a = 0x0101010A;  // bytes sum 13: bucket 1
    EXPECT_EQ(ptPktRxCheckDupMsg(a, 5588, 1, 0xAAAA), 0);
    EXPECT_EQ(ptPktRxCheckDupMsg(a, 5588, 1, 0xAAAA), 1);
    EXPECT_EQ(ptPktRxCheckDupMsg(a, 5588, 1, 0xBBBB), 0);  // same number, other checksum: new
    EXPECT_EQ(ptPktRxCheckDupMsg(a, 5589, 1, 0xBBBB), 0);  // other port: own entry
    EXPECT_EQ(ptPktRxCheckDupMsg(a, 5588, 1, 0xBBBB), 1);
    EXPECT_EQ(ptPktRxCheckDupMsg(a, 5588, 2, 0xCCCC), 0);  // replaces the first
    EXPECT_EQ(ptPktRxCheckDupMsg(a, 5588, 1, 0xBBBB), 0);  // a late copy is new again
    advance_ms(2999);
    EXPECT_EQ(ptPktRxCheckDupMsg(a, 5588, 1, 0xBBBB), 1);
    advance_ms(3000);
    EXPECT_EQ(ptPktRxCheckDupMsg(a, 5588, 1, 0xBBBB), 0);
}

TEST_F(DupCheck, BucketsPoolHeapAndSweep) {
    EXPECT_EQ(ptPktRxGetHashIndex(0x0201010A), 0);  // 14: even
    EXPECT_EQ(ptPktRxGetHashIndex(0x0101010A), 1);
    // Bucket 0 head + 3 pool nodes, then the heap.
    for (uint32_t i = 0; i < 5; i++) ptPktRxCheckDupMsg(0x0201010A + (i << 25), 5588, 1, 1);
    EXPECT_EQ(ptPktRxDChkChainLen(0), 4);
    EXPECT_EQ(ptPktRxDChkDynCount(), 1);
    // All traffic now in bucket 1: the expired chain of bucket 0 is swept
    // within twelve checks.
    advance_ms(3000);
    for (int i = 0; i < 12; i++) ptPktRxCheckDupMsg(0x0101010A, 5588, static_cast<uint16_t>(i), 1);
    EXPECT_EQ(ptPktRxDChkChainLen(0), 0);
    EXPECT_EQ(ptPktRxDChkDynCount(), 0);
}
