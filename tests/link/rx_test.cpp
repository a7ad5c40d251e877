// The link stack running in this test's board sandbox, its WAN interface
// linked by a veth pair to a control-board peer in a network namespace of
// its own: every case goes over real sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/ptmsgq.h"
#include "hosted/sandbox/sandbox.h"
#include "link/pt_addrinfo.h"
#include "link/pt_clock.h"
#include "link/pt_front.h"
#include "link/pt_pkt_cmn.h"
#include "link/pt_pkt_tx.h"
#include "link/pt_rbuf.h"
#include "link/pt_tmr.h"
#include "tests/link/link_env.h"
#include "tests/peer/tarn_peer.h"
#include "tests/support/board.h"

using tarnpeer::Packet;
using tarnpeer::Peer;
using tarnpeer::Received;

namespace {

// A Type3 queue message with its header.
bool make_msg(uint8_t* msg, uint8_t sender, uint8_t code, uint32_t sub, const void* d1, uint16_t l1,
              const void* d2, uint16_t l2) {
    int n = ptMsgQWriteParamType3(msg, sub, d1, l1, d2, l2);
    return n > 0 && ptMsgQWriteHeaderAll(msg, sender, code, static_cast<uint16_t>(n)) == 0;
}

const uint32_t kBoard = tarnpeer::ipv4("10.1.1.8");
const uint32_t kTarn = tarnpeer::ipv4("10.1.1.1");
const uint32_t kOther = tarnpeer::ipv4("10.1.1.2");

int g_peerNs = -1;
ptMsgQHandle g_mainRd = -1;
uint8_t g_boardMac[6];

int peer_socket() {
    HbBoard b;
    b.ctl_netns = g_peerNs;
    return hb_socket_ctl(&b, AF_INET, SOCK_DGRAM, 0);
}

struct MainMsg {
    uint8_t sender = 0, code = 0;
    uint32_t sub = 0;
    std::vector<uint8_t> d1, d2;
};

// Next message on the main queue, waiting at most the generous bound.
bool next_main(MainMsg* m, int timeout_ms = kTestWaitMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    uint8_t buf[PTMSGQ_MAX_MSG];
    while (ptMsgQReceive(g_mainRd, buf, sizeof buf) < 0) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const uint8_t *d1, *d2;
    uint16_t l1, l2;
    ptMsgQReadHeaderAll(buf, &m->sender, &m->code, nullptr);
    if (ptMsgQGetParamType3(buf, &m->sub, &d1, &l1, &d2, &l2) != 0) return false;
    m->d1.assign(d1, d1 + l1);
    m->d2.assign(d2, d2 + l2);
    return true;
}

Packet command(uint8_t tarn_type, uint32_t call_id = 0xDDCCBBAA, std::vector<uint8_t> body = {1, 1, 0}) {
    Packet p;
    p.type = 0x21;
    p.flags = tarnpeer::F_ACKREQ;
    p.payload = tarnpeer::tarn_msg(call_id, tarn_type, body);
    return p;
}

// The stack's clock (moved by the tests).
std::atomic<long long>& g_stackUs = g_linkStackUs;
using ClockGuard = LinkClockGuard;

class LinkStack : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        g_peerNs = link_env_peer_ns("10.1.1.8/24", {"10.1.1.1/24", "10.1.1.2/24"});
        ASSERT_GE(g_peerNs, 0);
        ASSERT_TRUE(link_env_set_identity(kBoard));
        ASSERT_EQ(ptKTSProtInitialize(0), 0);
        ASSERT_EQ(g_ulPtLocalIPAddr, kBoard);
        std::memcpy(g_boardMac, g_aucPtLocalMacAddr, 6);
        g_mainRd = ptMsgQOpen(APP_MAIN, MSGQ_READ_NOWAIT, 0);
        ASSERT_GE(g_mainRd, 0);
    }
    static void TearDownTestSuite() {
        ptKTSProtTerminate(0);
        if (g_peerNs >= 0) close(g_peerNs);
    }
    // The stack's timers and duplicate check run on a clock that stands
    // still unless a test moves it.
    void SetUp() override {
        clock_ = std::make_unique<ClockGuard>();
        g_stackUs += 10000000;  // what earlier tests left in the duplicate check has expired
        ptKTSProtSetTARNAddr(kTarn, 0xFFFFFF00u);
        peer_ = std::make_unique<Peer>(peer_socket(), kTarn);
        ASSERT_TRUE(peer_->ok()) << peer_->error();
        MainMsg m;
        while (next_main(&m, 0)) {
        }
    }

    // Sends a sentinel command and waits for its ACK: every answer the peer
    // received before it is returned (in order) in *answers, and every main
    // queue message before the sentinel's in *delivered.
    // A group case settles with a group sentinel: datagrams of the two
    // sockets may be taken in either order.
    void settle(std::vector<Received>* answers, std::vector<MainMsg>* delivered, bool group = false,
                Peer* via = nullptr) {
        Peer* p = via != nullptr ? via : peer_.get();
        Packet s = command(29, 0x5E5E5E5E);
        uint16_t seq = group ? p->send_group(&s) : p->send(&s, kBoard);
        Received a;
        ASSERT_EQ(p->wait_answer(seq, kTestWaitMs, &a), 1);
        for (auto& r : p->backlog())
            if ((r.pkt.type >> 4) == 1) answers->push_back(r);
        p->backlog().clear();
        for (;;) {
            MainMsg m;
            ASSERT_TRUE(next_main(&m));
            if (m.d2.size() >= 4 && std::memcmp(m.d2.data(), "\x5E\x5E\x5E\x5E", 4) == 0) break;
            delivered->push_back(m);
        }
    }

    std::unique_ptr<ClockGuard> clock_;
    std::unique_ptr<Peer> peer_;
};

}  // namespace

TEST_F(LinkStack, CommandIsAcknowledgedAndPostedOnTheMainQueue) {
    Packet p = command(29);
    int sends = 0;
    ASSERT_TRUE(peer_->send_reliable(&p, kBoard, kTestWaitMs, &sends));
    EXPECT_EQ(sends, 1);
    Packet again = p;
    peer_->send(&again, kBoard, tarnpeer::kUnicastPort, true);  // a repeat: answered, not delivered
    Received ack;
    ASSERT_EQ(peer_->wait_answer(p.seq, kTestWaitMs, &ack), 1);
    EXPECT_TRUE(ack.valid);  // checked by the peer's own authenticator
    EXPECT_EQ(ack.src, kBoard);
    EXPECT_EQ(ack.pkt.sender, 0x28);
    EXPECT_EQ(ack.pkt.type, 0x12);
    EXPECT_EQ(ack.pkt.flags, tarnpeer::F_ACK);
    EXPECT_TRUE(ack.pkt.payload.empty());
    MainMsg m;
    ASSERT_TRUE(next_main(&m));
    EXPECT_EQ(m.sender, PROT_RX);
    EXPECT_EQ(m.code, MPPPCmd);
    EXPECT_EQ(m.sub, 2u);
    EXPECT_EQ(m.d2, p.payload);
    uint8_t ai[ADDRINFO_LEN];
    ptPktCmnMakeAddrInfo(ai, kTarn, 5588);
    EXPECT_EQ(m.d1, std::vector<uint8_t>(ai, ai + ADDRINFO_LEN));
    std::vector<Received> answers;
    std::vector<MainMsg> delivered;
    settle(&answers, &delivered);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(LinkStack, PeerVersionComesFromUnicastCommandsOnly) {
    Packet p = command(29);
    p.version = 0x13;
    ASSERT_EQ(peer_->wait_answer(peer_->send(&p, kBoard), kTestWaitMs), 1);
    EXPECT_EQ(g_ucTARNProtVersion.load(), 0x13);
    Packet g = command(29);
    g.version = 0x14;
    peer_->send_group(&g);
    std::vector<Received> answers;
    std::vector<MainMsg> delivered;
    settle(&answers, &delivered, true);
    EXPECT_EQ(delivered.size(), 2u);
    EXPECT_EQ(g_ucTARNProtVersion.load(), 0x13);
}

namespace {
enum Answer { NONE, ACK, NAK };
struct RxCase {
    const char* name;
    // Builds and sends the datagram(s) under test; returns the sequence
    // number the answer should carry.
    uint16_t (*send)(Peer* peer);
    Answer answer;
    int answers;     // how many answers for that sequence number
    int delivered;   // main-queue messages
};

std::vector<uint8_t> sealed(Peer* peer, Packet* p, uint32_t key) {
    p->seq = peer->next_seq();
    return tarnpeer::seal(p, key, tarnpeer::default_auth());
}

const RxCase kRxCases[] = {
    {"13-byte datagram",
     [](Peer* peer) -> uint16_t {
         Packet p = command(29);
         auto b = sealed(peer, &p, kTarn);
         b.resize(13);
         peer->send_raw(b, kBoard);
         return p.seq;
     },
     NONE, 0, 0},
    {"payload length disagrees with the datagram",
     [](Peer* peer) -> uint16_t {
         Packet p = command(29);
         auto b = sealed(peer, &p, kTarn);
         b.push_back(0);
         peer->send_raw(b, kBoard);
         return p.seq;
     },
     NAK, 1, 0},
    {"1021-byte datagram",
     [](Peer* peer) -> uint16_t {
         Packet p = command(29, 0xDDCCBBAA, std::vector<uint8_t>(1007 - 9, 0x11));
         auto b = sealed(peer, &p, kTarn);
         peer->send_raw(b, kBoard);
         return p.seq;
     },
     NAK, 1, 0},
    {"bad checksum",
     [](Peer* peer) -> uint16_t {
         Packet p = command(29);
         auto b = sealed(peer, &p, kTarn);
         b[10] ^= 0x40;
         peer->send_raw(b, kBoard);
         return p.seq;
     },
     NAK, 1, 0},
    {"authenticator with the wrong key",
     [](Peer* peer) -> uint16_t {
         Packet p = command(29);
         peer->send_raw(sealed(peer, &p, kOther), kBoard);
         return p.seq;
     },
     NAK, 1, 0},
    {"class 0",
     [](Peer* peer) -> uint16_t {
         Packet p = command(29);
         p.type = 0x01;
         return peer->send(&p, kBoard);
     },
     ACK, 1, 0},
    {"class 4 keyed with the MPMP key",
     [](Peer* peer) -> uint16_t {
         Packet p = command(29);
         p.type = 0x41;
         return peer->send(&p, kBoard);
     },
     ACK, 1, 0},
    {"same packet twice",
     [](Peer* peer) -> uint16_t {
         Packet p = command(29);
         auto b = sealed(peer, &p, kTarn);
         peer->send_raw(b, kBoard);
         peer->send_raw(b, kBoard);
         return p.seq;
     },
     ACK, 2, 1},
    {"partial authenticator: the ACK carries it and the control key",
     [](Peer* peer) -> uint16_t {
         Packet p = command(29, 0xDDCCBBAA, std::vector<uint8_t>(12, 0x33));
         p.flags |= tarnpeer::F_PARTIAL;
         return peer->send(&p, kBoard);
     },
     ACK, 1, 1},
    {"command from another sender type",
     [](Peer* peer) -> uint16_t {
         Packet p = command(29);
         p.sender = 0x25;
         return peer->send(&p, kBoard);
     },
     ACK, 1, 0},
    {"group registration answer without element 1",
     [](Peer* peer) -> uint16_t {
         Packet p = command(31, 0xDDCCBBAA, {2, 4, 10, 1, 1, 8});
         return peer->send_group(&p);
     },
     NONE, 0, 0},
    {"group registration answer for another board",
     [](Peer* peer) -> uint16_t {
         Packet p = command(31, 0xDDCCBBAA, {1, 6, 0, 1, 2, 3, 4, 5});
         return peer->send_group(&p);
     },
     NONE, 0, 0},
    {"group registration answer for this board",
     [](Peer* peer) -> uint16_t {
         std::vector<uint8_t> body = {2, 4, 10, 1, 1, 8, 1, 6};
         body.insert(body.end(), g_boardMac, g_boardMac + 6);
         Packet p = command(31, 0xDDCCBBAA, body);
         return peer->send_group(&p);
     },
     ACK, 1, 1},
    {"group registration answer whose element runs past the body",
     [](Peer* peer) -> uint16_t {
         std::vector<uint8_t> body = {1, 6};
         body.insert(body.end(), g_boardMac, g_boardMac + 6);
         Packet p = command(31, 0xDDCCBBAA, body);
         p.payload[8] = 4;  // declared body ends inside the MAC
         return peer->send_group(&p);
     },
     NONE, 0, 0},
    {"bundle of three",
     [](Peer* peer) -> uint16_t {
         std::vector<uint8_t> body;
         for (uint8_t t : {40, 41, 42}) {
             auto inner = tarnpeer::tarn_msg(0xDDCCBBAA, t, {1, 1, t});
             body.insert(body.end(), inner.begin(), inner.end());
         }
         Packet p = command(28, 0xDDCCBBAA, body);
         return peer->send(&p, kBoard);
     },
     ACK, 1, 3},
    {"bundle whose last message runs past it",
     [](Peer* peer) -> uint16_t {
         auto inner = tarnpeer::tarn_msg(0xDDCCBBAA, 40, {1, 1, 40});
         std::vector<uint8_t> body = inner;
         inner[8] = 200;
         body.insert(body.end(), inner.begin(), inner.end());
         Packet p = command(28, 0xDDCCBBAA, body);
         return peer->send(&p, kBoard);
     },
     ACK, 1, 1},
};
}  // namespace

TEST_F(LinkStack, ReceiveChecks) {
    for (const RxCase& c : kRxCases) {
        SCOPED_TRACE(c.name);
        uint16_t seq = c.send(peer_.get());
        std::vector<Received> answers;
        std::vector<MainMsg> delivered;
        settle(&answers, &delivered, std::string(c.name).find("group") != std::string::npos);
        int n = 0;
        for (auto& a : answers) {
            if (a.pkt.ack != seq) continue;
            n++;
            EXPECT_TRUE(a.valid);
            EXPECT_EQ((a.pkt.flags & 3), c.answer == ACK ? 1 : 2);
            EXPECT_EQ(a.pkt.flags & 0x80, std::string(c.name).find("partial") == 0 ? 0x80 : 0);
        }
        EXPECT_EQ(n, c.answers);
        EXPECT_EQ(static_cast<int>(delivered.size()), c.delivered);
        if (!delivered.empty() && std::string(c.name).find("group") != std::string::npos) {
            EXPECT_EQ(delivered[0].sub, 4u);
        }
    }
}

TEST_F(LinkStack, ControlBoardMessagesOnlyFromTheControlBoard) {
    // The control board is at another address: a command from here is
    // dropped without an answer, the real control board's is taken.
    Peer other(peer_socket(), kOther);
    ASSERT_TRUE(other.ok()) << other.error();
    ptKTSProtSetTARNAddr(kOther, 0xFFFFFF00u);
    Packet p = command(29);
    uint16_t seq = peer_->send(&p, kBoard);
    std::vector<Received> answers;
    std::vector<MainMsg> delivered;
    settle(&answers, &delivered, false, &other);
    EXPECT_TRUE(delivered.empty());
    ptKTSProtSetTARNAddr(kTarn, 0xFFFFFF00u);
    settle(&answers, &delivered);
    for (auto& a : answers) EXPECT_NE(a.pkt.ack, seq);
    EXPECT_TRUE(delivered.empty());
    // Before the board knows its control board only the registration
    // answer is taken.
    ptKTSProtSetTARNAddr(0, 0xFFFFFF00u);
    Packet poll = command(29);
    uint16_t pseq = peer_->send(&poll, kBoard);
    Packet reg = command(31, 0xDDCCBBAA, {3, 5, 0, 1, 2, 3, 4});
    uint16_t rseq = peer_->send(&reg, kBoard);
    ASSERT_EQ(peer_->wait_answer(rseq, kTestWaitMs), 1);
    for (auto& a : peer_->backlog()) EXPECT_NE(a.pkt.ack, pseq);
    peer_->backlog().clear();
    MainMsg m;
    ASSERT_TRUE(next_main(&m));
    ASSERT_GE(m.d2.size(), 7u);
    EXPECT_EQ(m.d2[6], 31);
    // A control-board restart (30) is taken, still before registration,
    // from the address the board registers with, and only from there.
    ptKTSProtSetRegTARNAddr(kTarn);
    uint8_t msg[PTMSGQ_MAX_MSG], ai[ADDRINFO_LEN];
    ptPktCmnMakeAddrInfo(ai, kTarn, 5588);
    auto regmsg = tarnpeer::tarn_msg(0xFFFFFFFF, 31, {1, 6, 1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(make_msg(msg, APP_MAIN, MPPPEvt, 1, ai, ADDRINFO_LEN, regmsg.data(),
                         static_cast<uint16_t>(regmsg.size())));
    ASSERT_EQ(ptPktTxMakeAndSendPkt(msg, 0x04, 0), 0);
    Received r;
    bool seen = false;
    while (!seen && peer_->recv(&r, kTestWaitMs)) seen = r.pkt.type == 0x22 && r.pkt.payload == regmsg;
    ASSERT_TRUE(seen);
    Packet restart_other = command(30);
    uint16_t oseq = other.send(&restart_other, kBoard);
    Packet restart = command(30);
    uint16_t tseq = peer_->send(&restart, kBoard);
    ASSERT_EQ(peer_->wait_answer(tseq, kTestWaitMs), 1);
    ASSERT_TRUE(next_main(&m));
    EXPECT_EQ(m.d2, restart.payload);
    answers.clear();
    delivered.clear();
    ptKTSProtSetTARNAddr(kOther, 0xFFFFFF00u);
    settle(&answers, &delivered, false, &other);
    for (auto& a : answers) EXPECT_NE(a.pkt.ack, oseq);
    EXPECT_TRUE(delivered.empty());
    ptKTSProtSetTARNAddr(kTarn, 0xFFFFFF00u);
}


TEST_F(LinkStack, AcknowledgedEventIsRetransmittedUntilItsDestinationAcks) {
    peer_->set_answer(false);
    Peer other(peer_socket(), kOther);
    ASSERT_TRUE(other.ok()) << other.error();
    // An event queued by the application, handed to the sending routine.
    uint8_t msg[PTMSGQ_MAX_MSG], ai[ADDRINFO_LEN];
    ptPktCmnMakeAddrInfo(ai, kTarn, 5588);
    auto ev = tarnpeer::tarn_msg(0x01020304, 164, {1, 1, 0});
    ASSERT_TRUE(make_msg(msg, APP_MAIN, MPPPEvt, 1, ai, ADDRINFO_LEN, ev.data(), static_cast<uint16_t>(ev.size())));
    ASSERT_EQ(ptPktTxMakeAndSendPkt(msg, 0x04, 0), 0);
    Received first;
    ASSERT_TRUE(peer_->recv(&first, kTestWaitMs));
    EXPECT_TRUE(first.valid);
    EXPECT_EQ(first.pkt.type, 0x22);
    EXPECT_EQ(first.pkt.flags & 0x04, 0x04);
    EXPECT_EQ(first.pkt.payload, ev);
    RBufStat st;
    ptPktTxRBufGetStat(&st);
    EXPECT_EQ(st.stcCount, 1);
    // An ACK from an address that is not the destination cancels nothing:
    // the packet comes again.
    Packet bad;
    bad.type = 0x12;
    bad.flags = tarnpeer::F_ACK;
    bad.ack = first.pkt.seq;
    other.send(&bad, kBoard);
    // Once a command sent after it is answered, the false ACK has been
    // handled: the timer is still there and the packet comes again.
    Packet s = command(29, 0x5E5E5E5E);
    ASSERT_EQ(peer_->wait_answer(peer_->send(&s, kBoard), kTestWaitMs), 1);
    EXPECT_EQ(ptTmrCount(), 1);
    MainMsg m;
    ASSERT_TRUE(next_main(&m));
    for (auto& r : peer_->backlog()) EXPECT_NE(r.raw, first.raw);  // the clock has not moved
    peer_->backlog().clear();
    // Its first retransmission is due 300 ms after the first send.
    g_stackUs += 300000;
    bool resent = false;
    Received again;
    while (!resent && peer_->recv(&again, kTestWaitMs)) resent = again.raw == first.raw;
    EXPECT_TRUE(resent);
    // The destination's ACK ends it.
    Packet ack;
    ack.type = 0x12;
    ack.flags = tarnpeer::F_ACK;
    ack.ack = first.pkt.seq;
    peer_->send(&ack, kBoard);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (ptTmrCount() != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ptTmrCount(), 0);
    ptPktTxRBufGetStat(&st);
    EXPECT_EQ(st.stcCount, 0);
}

TEST_F(LinkStack, BoardSealsPeripheralCommandsWithThePPPPKey) {
    uint8_t msg[PTMSGQ_MAX_MSG], ai[ADDRINFO_LEN];
    ptPktCmnMakeAddrInfo(ai, kTarn, 5588);
    std::vector<uint8_t> body(16, 0x42);
    ASSERT_TRUE(make_msg(msg, APP_MAIN, GenCmd, 10, ai, ADDRINFO_LEN, body.data(), static_cast<uint16_t>(body.size())));
    ASSERT_EQ(ptPktTxMakeAndSendPkt(msg, 0, 0), 0);
    Received r;
    ASSERT_TRUE(peer_->recv(&r, kTestWaitMs));
    EXPECT_EQ(r.pkt.type, 0x31);
    EXPECT_EQ(r.pkt.flags, tarnpeer::F_PARTIAL);
    EXPECT_TRUE(r.valid);  // the peer keys class 3 with the PPPP key
    auto s = tarnpeer::default_auth();
    EXPECT_NE(tarnpeer::authenticator(r.raw.data(), r.raw.size(), kBoard, true, s), r.pkt.auth);
}

namespace {
// Queues an acknowledged event for the peer through the sending routine.
void board_event(uint8_t type, uint8_t tag) {
    uint8_t msg[PTMSGQ_MAX_MSG], ai[ADDRINFO_LEN];
    ptPktCmnMakeAddrInfo(ai, kTarn, 5588);
    auto ev = tarnpeer::tarn_msg(0x01020304, type, {1, 1, tag});
    ASSERT_TRUE(make_msg(msg, APP_MAIN, MPPPEvt, 1, ai, ADDRINFO_LEN, ev.data(), static_cast<uint16_t>(ev.size())));
    ASSERT_EQ(ptPktTxMakeAndSendPkt(msg, 0x04, 0), 0);
}

// Waits until the one timer listed is another than `prev` (the timer
// callback has registered the next retransmission and the old one is
// gone); its ID, or PT_TMR_NONE.
int32_t wait_next_timer(int32_t prev) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    for (;;) {
        TmrNode n[2];
        if (ptTmrSnapshot(n, 2) == 1 && n[0].siTmrID != prev) return n[0].siTmrID;
        if (std::chrono::steady_clock::now() > until) return PT_TMR_NONE;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool wait_timers(int n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (ptTmrCount() != n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ptTmrCount() == n;
}
}  // namespace

TEST_F(LinkStack, NakResendsAtOnceAndTheNextPacketWaitsForTheAck) {
    peer_->set_answer(false);
    board_event(164, 1);
    board_event(164, 2);  // same destination: waits behind the first
    Received first;
    ASSERT_TRUE(peer_->recv(&first, kTestWaitMs));
    ASSERT_TRUE(first.valid);
    EXPECT_EQ(first.pkt.payload.back(), 1);
    EXPECT_EQ(ptTmrCount(), 2);
    // A NAK makes it due now; the clock stands still, so only the NAK can
    // bring it again.
    Packet nak;
    nak.type = 0x12;
    nak.flags = tarnpeer::F_NAK;
    nak.ack = first.pkt.seq;
    peer_->send(&nak, kBoard);
    Received again;
    ASSERT_TRUE(peer_->recv(&again, kTestWaitMs));
    EXPECT_EQ(again.raw, first.raw);
    // The ACK lets the waiting one go.
    Packet ack = nak;
    ack.flags = tarnpeer::F_ACK;
    peer_->send(&ack, kBoard);
    Received second;
    ASSERT_TRUE(peer_->recv(&second, kTestWaitMs));
    EXPECT_TRUE(second.valid);
    EXPECT_EQ(second.pkt.payload.back(), 2);
    EXPECT_NE(second.pkt.seq, first.pkt.seq);
    ack.ack = second.pkt.seq;
    peer_->send(&ack, kBoard);
    EXPECT_TRUE(wait_timers(0));
}

TEST_F(LinkStack, UnansweredPacketIsSentFiveTimesThenDropped) {
    peer_->set_answer(false);
    board_event(164, 7);
    Received r;
    ASSERT_TRUE(peer_->recv(&r, kTestWaitMs));
    const std::vector<uint8_t> raw = r.raw;
    TmrNode n[2];
    ASSERT_EQ(ptTmrSnapshot(n, 2), 1);
    int32_t id = n[0].siTmrID;
    // Gaps 300, 170, 190, 210 ms, then released 230 ms after the last.
    for (long gap : {300, 170, 190, 210}) {
        g_stackUs += gap * 1000;
        Received again;
        ASSERT_TRUE(peer_->recv(&again, kTestWaitMs));
        EXPECT_EQ(again.raw, raw);
        id = wait_next_timer(id);
        ASSERT_NE(id, PT_TMR_NONE);
    }
    g_stackUs += 230000;
    EXPECT_TRUE(wait_timers(0));
    RBufStat st;
    ptPktTxRBufGetStat(&st);
    EXPECT_EQ(st.stcCount, 0);
    EXPECT_EQ(st.drain, st.fill);
}
