// The address probe against peers in the control board's namespace that
// speak its messages from their own code: the board as server (answers
// byte for byte, errors, the second server), as client (runs of both
// kinds, their timers on the stack's clock), and switched off.
#include <vector>

#include "link/pt_addrinfo.h"
#include "link/pt_stun.h"
#include "link/pt_tmr.h"
#include "tests/linkperiph/periph_env.h"
#include "tests/peer/probe_peer.h"

using namespace periph;
using tarnpeer::Packet;
using tarnpeer::Peer;
using tarnpeer::ProbeElem;
using tarnpeer::Received;
using tarnpeer::probe_addr;
using tarnpeer::probe_u16;

namespace {

using Bytes = std::vector<uint8_t>;

// The address and port peer_reply hands the board as its mapped address, different from kBoard. A
// packet keyed with it can therefore be told from one keyed with the board's own address.
const uint32_t kMapped = tarnpeer::ipv4("203.0.113.20");
// A destination that a request names although the datagram goes to kBoard; used to see which
// address keys the ACK.
const uint32_t kNamed = tarnpeer::ipv4("198.51.100.9");

// Echo traffic uses the same types 0x53 and 0x54, so the type alone does not decide: the F_SUBCTL
// flag and a first payload byte of 1 do. The empty check has to come before payload[0] is read.
bool is_probe(const Received& r) {
    return (r.pkt.type == 0x53 || r.pkt.type == 0x54) && (r.pkt.flags & tarnpeer::F_SUBCTL) &&
           !r.pkt.payload.empty() && r.pkt.payload[0] == 1;
}

// The board's next probe packet at this peer (kept ones first).
bool board_probe(Peer* p, Received* out, int timeout_ms = kTestWaitMs) {
    // The backlog comes first because ack_of puts there whatever it reads while waiting for an
    // ACK, and the board's answer can be among it. Reading the socket first would miss that answer
    // or take packets out of order.
    auto& bl = p->backlog();
    for (auto it = bl.begin(); it != bl.end(); ++it) {
        if (is_probe(*it)) {
            *out = *it;
            // The erase invalidates the iterator, so the packet is copied out before it and the
            // function returns right after it.
            bl.erase(it);
            return true;
        }
    }
    // Packets that are not probes are dropped here, not kept. The timeout applies to each receive,
    // so unrelated traffic can stretch the total wait beyond timeout_ms.
    while (p->recv(out, timeout_ms))
        if (is_probe(*out)) return true;
    return false;
}

// The board's ACK of `seq`, whatever key it was sealed with (the peer's
// own check keys it with its source); others are kept.
bool ack_of(Peer* p, uint16_t seq, Received* out) {
    // Neither the seal nor r.valid is checked here; a caller that cares about the key passes `out`
    // and runs verify on the raw bytes.
    Received r;
    while (p->recv(&r, kTestWaitMs)) {
        // An ACK is matched by three things: a type from 0x10 to 0x1F, the F_ACK flag, and an
        // acknowledged number equal to `seq`. An ACK of some other packet goes to the backlog like
        // the rest.
        if ((r.pkt.type >> 4) == 1 && (r.pkt.flags & tarnpeer::F_ACK) && r.pkt.ack == seq) {
            if (out) *out = r;
            return true;
        }
        // Without this, a probe answer that overtakes the ACK would be lost and the following
        // board_probe would time out.
        p->backlog().push_back(r);
    }
    return false;
}

// Sends a probe message to the board and waits for its ACK.
uint16_t send_probe(Peer* p, uint8_t msg, const std::vector<ProbeElem>& elems, Received* ack = nullptr) {
    // When this returns, the ACK has been consumed and the answer may already sit in the backlog,
    // so callers fetch it with board_probe. A missing ACK is an EXPECT, since a fatal ASSERT
    // cannot be used in a function that returns a value; the case goes on after it.
    Packet pk = tarnpeer::probe_packet(msg, elems);
    uint16_t seq = p->send(&pk, kBoard);
    EXPECT_TRUE(ack_of(p, seq, ack));
    return seq;
}

// The expected answer to a good request from kTarn: source and destination are swapped against the
// request, and the requester's address comes back as mapped. The source element says port 5588
// even when the datagram leaves from 6254; `changed` is the second server's address, or 0 when
// none is set.
Bytes board_reply(uint32_t changed) {
    return tarnpeer::probe_payload(tarnpeer::PROBE_REP, {probe_addr(tarnpeer::PE_SRC, kBoard, 5588),
                                                        probe_addr(tarnpeer::PE_DST, kTarn, 5588),
                                                        probe_addr(tarnpeer::PE_MAPPED, kTarn, 5588),
                                                        probe_addr(tarnpeer::PE_CHANGED, changed, 6254)});
}

// An error answer has no mapped or changed address. The code is a sum of bits, as the table test
// shows: 2 for a missing source, 4 for an unknown change flag or a response address, 8 for a
// change of address without a second server.
Bytes board_error(uint16_t code) {
    return tarnpeer::probe_payload(tarnpeer::PROBE_ERR, {probe_addr(tarnpeer::PE_SRC, kBoard, 5588),
                                                        probe_addr(tarnpeer::PE_DST, kTarn, 5588),
                                                        probe_u16(tarnpeer::PE_ERROR, code)});
}

// The peer's answers to the board's requests.
std::vector<ProbeElem> peer_reply(uint32_t mapped, uint16_t port) {
    // Carries all four elements a run needs: without the changed address the board fails the run,
    // as the last test checks. The tests vary the mapped address and port.
    return {probe_addr(tarnpeer::PE_SRC, kTarn, 5588), probe_addr(tarnpeer::PE_DST, kBoard, 5588),
            probe_addr(tarnpeer::PE_MAPPED, mapped, port), probe_addr(tarnpeer::PE_CHANGED, 0, 6254)};
}

const ProbeElem kSrc = probe_addr(tarnpeer::PE_SRC, kTarn, 5588);
const ProbeElem kDst = probe_addr(tarnpeer::PE_DST, kBoard, 5588);

struct MainMsg {
    uint8_t sender = 0, code = 0;
    uint32_t sub = 0;
    Bytes d1;
};
bool next_main(MainMsg* m) {
    // The queue was opened for reading without waiting, so an empty queue gives a negative result
    // at once and eventually() does the waiting. The first data parameter is copied into the
    // message, which can then outlive the local buffer; the second is read but not kept.
    uint8_t buf[PTMSGQ_MAX_MSG];
    if (!eventually([&buf] { return ptMsgQReceive(g_mainRd, buf, sizeof buf) >= 0; })) return false;
    const uint8_t *d1, *d2;
    uint16_t l1, l2;
    ptMsgQReadHeaderAll(buf, &m->sender, &m->code, nullptr);
    if (ptMsgQGetParamType3(buf, &m->sub, &d1, &l1, &d2, &l2) != 0) return false;
    m->d1.assign(d1, d1 + l1);
    return true;
}
// Builds the expected bytes with the stack's own helper, so a comparison shows that the right
// address and port were reported, not that the encoding itself is right.
Bytes addr_info(uint32_t a, uint16_t port) {
    uint8_t ai[ADDRINFO_LEN];
    ptPktCmnMakeAddrInfo(ai, a, port);
    return Bytes(ai, ai + ADDRINFO_LEN);
}

// The stack is started once and shared by all cases, so its switches, run state, timers and queue
// carry over from one to the next. SetUp and TearDown both bring them back to a known state; a new
// case that changes further stack state has to undo it as well.
class Probe : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ensure_stack(); }
    void SetUp() override {
        // The guard comes before the first change of g_stackUs, because the stack's timers follow
        // that clock only while a guard is held. The clock counts microseconds, so the step below
        // is 10 s.
        clock_ = std::make_unique<ClockGuard>();
        g_stackUs += 10000000;
        ptPktCmnEnableSTUN(1);
        ptPktCmnInitSTUNVars();
        uint8_t buf[PTMSGQ_MAX_MSG];
        // Empties the main queue; otherwise next_main could hand a case the report of an earlier
        // one.
        while (ptMsgQReceive(g_mainRd, buf, sizeof buf) >= 0) {
        }
        peer_ = std::make_unique<Peer>(ctl_socket(SOCK_DGRAM), kTarn);
        ASSERT_TRUE(peer_->ok()) << peer_->error();
    }
    void TearDown() override {
        // The clock guard is still held here, since clock_ is destroyed after TearDown; the loop
        // below depends on that to move the timers.
        peer_.reset();
        // Whatever a case left running runs out on the stack's clock.
        EXPECT_TRUE(eventually([] {
            g_stackUs += 1000000;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return ptTmrCount() == 0;
        }));
        // Done after the timers have run out, because an expiring client timer ends a run and
        // changes the state that is reset here. It also turns the probe back on after the case
        // that switches it off.
        ptPktCmnEnableSTUN(1);
        ptPktCmnInitSTUNVars();
    }
    // Moves the stack's clock; the receive thread runs what came due
    // within its next pass.
    static void advance_ms(long long ms) { g_stackUs += ms * 1000; }
    // Moves the clock to the expiry of the first retransmission timer and
    // waits until it has run; false when there is none.
    static bool run_next_retx() {
        // Takes the first tagged timer in snapshot order and does not compare expiry times, which
        // suits a caller with one unacknowledged request outstanding.
        TmrNode t[PT_TMR_POOL];
        int n = ptTmrSnapshot(t, PT_TMR_POOL);
        for (int i = 0; i < n; i++) {
            // The tag fills the upper 16 bits of the parameter, so the lower 16 are masked off
            // before comparing. Client timers are skipped this way.
            if ((t[i].uiParam & 0xFFFF0000u) != PT_TMR_RETX_TAG) continue;
            long long exp = static_cast<long long>(t[i].tExpTime.tv_sec) * 1000000 + t[i].tExpTime.tv_usec;
            // The clock is moved to the expiry exactly, so a caller can add up the retransmission
            // intervals. It is never set back when the expiry has already passed.
            if (exp > g_stackUs.load()) g_stackUs = exp;
            const int32_t id = t[i].siTmrID;
            // A timer counts as run once its id is gone from the snapshot. A successor set under
            // the same id would keep this waiting until it returns false.
            return eventually([id] {
                TmrNode now[PT_TMR_POOL];
                int m = ptTmrSnapshot(now, PT_TMR_POOL);
                for (int k = 0; k < m; k++)
                    if (now[k].siTmrID == id) return false;
                return true;
            });
        }
        return false;
    }
    // The board's client run got its ACK through: only the client timer
    // is left.
    static bool only_client_timer() { return eventually([] { return ptTmrCount() == 1; }); }

    std::unique_ptr<ClockGuard> clock_;
    std::unique_ptr<Peer> peer_;
};

}  // namespace

TEST_F(Probe, ServerAnswersByTheTable) {
    struct Case {
        const char* name;
        std::vector<ProbeElem> elems;
        Bytes answer;
        uint16_t sport;
    };
    // Change flags are bits: 1 asks for another address, 2 for another port, and 4 is unknown. In
    // the last case, the missing source gives 2, flag 4 gives 4 and flag 1 without a second server
    // gives 8, so the value 5 leads to code 14.
    const Case cases[] = {
        {"plain request", {kSrc, kDst}, board_reply(0), 5588},
        {"change of port: answered from the group socket", {kSrc, kDst, probe_u16(tarnpeer::PE_CHANGE, 2)},
         board_reply(0), 6254},
        // The mapped address is the datagram's source, whatever the
        // requester says of itself.
        {"requester behind a translator",
         {probe_addr(tarnpeer::PE_SRC, tarnpeer::ipv4("192.0.2.7"), 1234), kDst}, board_reply(0), 5588},
        {"no source address", {kDst}, board_error(2), 5588},
        {"change of address without a second server", {kSrc, kDst, probe_u16(tarnpeer::PE_CHANGE, 1)},
         board_error(8), 5588},
        {"unknown change flag", {kSrc, kDst, probe_u16(tarnpeer::PE_CHANGE, 4)}, board_error(4), 5588},
        {"response address of the board", {kSrc, kDst, probe_addr(tarnpeer::PE_RESP, kBoard, 5588)},
         board_error(4), 5588},
        {"response address of a third party", {kSrc, kDst, probe_addr(tarnpeer::PE_RESP, kOther, 5588)},
         board_error(4), 5588},
        {"several errors add up", {kDst, probe_u16(tarnpeer::PE_CHANGE, 5)}, board_error(2 + 4 + 8), 5588},
    };
    // Opened before the first request, so that it would receive anything the board sent to the
    // third party's address during the whole table.
    Peer third(ctl_socket(SOCK_DGRAM), kOther);
    ASSERT_TRUE(third.ok()) << third.error();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        send_probe(peer_.get(), tarnpeer::PROBE_REQ, c.elems);
        Received r;
        ASSERT_TRUE(board_probe(peer_.get(), &r));
        EXPECT_TRUE(r.valid);
        EXPECT_EQ(r.pkt.type, 0x54);
        EXPECT_EQ(r.pkt.flags, tarnpeer::F_ACKREQ | tarnpeer::F_SUBCTL);
        EXPECT_EQ(r.pkt.sender, 0x28);
        EXPECT_EQ(r.src, kBoard);
        EXPECT_EQ(r.sport, c.sport);
        EXPECT_EQ(r.pkt.payload, c.answer);
    }
    EXPECT_EQ(ptPktCmnCheckSTUNReqPeerNATEnv(), 0);  // the last with a source: the real one
    // A response address is never followed.
    Received r;
    // Passing means waiting out the full time, hence 100 ms and not kTestWaitMs.
    EXPECT_FALSE(third.recv(&r, 100));
}

TEST_F(Probe, ChangeOfAddressIsPassedToTheSecondServer) {
    Peer second(ctl_socket(SOCK_DGRAM), kOther);
    ASSERT_TRUE(second.ok()) << second.error();
    ptPktCmnSet2ndSTUNServerInfo(kOther, 5588);
    // The value 3 is change of address (1) plus change of port (2). The board takes care of the
    // address by passing the request on, so the second server receives just 2.
    send_probe(peer_.get(), tarnpeer::PROBE_REQ, {kSrc, kDst, probe_u16(tarnpeer::PE_CHANGE, 3)});
    Received r;
    ASSERT_TRUE(board_probe(&second, &r));
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.pkt.type, 0x53);
    EXPECT_EQ(r.pkt.flags, tarnpeer::F_ACKREQ | tarnpeer::F_SUBCTL);
    EXPECT_EQ(r.pkt.sender, 0x28);
    // The requester as response address, the change of address removed.
    EXPECT_EQ(r.pkt.payload, tarnpeer::probe_payload(tarnpeer::PROBE_REQ,
                                                     {probe_addr(tarnpeer::PE_SRC, kBoard, 5588),
                                                      probe_addr(tarnpeer::PE_DST, kOther, 5588),
                                                      probe_addr(tarnpeer::PE_RESP, kTarn, 5588),
                                                      probe_u16(tarnpeer::PE_CHANGE, 2)}));
    // The requester itself gets nothing from the board; a plain request
    // now learns the second server.
    send_probe(peer_.get(), tarnpeer::PROBE_REQ, {kSrc, kDst});
    // Had the board answered the earlier request with an error, that packet would be fetched first
    // here and the comparison would fail.
    ASSERT_TRUE(board_probe(peer_.get(), &r));
    EXPECT_EQ(r.pkt.payload, board_reply(kOther));
    // The passed-on request starts no run of the board's own.
    EXPECT_EQ(ptPktCmnGetSTUNProcState(), STUN_ST_READY);
}

TEST_F(Probe, AckOfAProbePacketIsKeyedWithTheDestinationItNames) {
    // The requester saw the board under another address (a translator
    // between them): the ACK is keyed with that address.
    Received ack;
    send_probe(peer_.get(), tarnpeer::PROBE_REQ, {kSrc, probe_addr(tarnpeer::PE_DST, kNamed, 5588)}, &ack);
    // The check needs both halves: the seal verifies with the named address, and the peer's own
    // check, keyed with the datagram's source kBoard, fails.
    EXPECT_TRUE(tarnpeer::verify(ack.raw.data(), ack.raw.size(), kNamed, tarnpeer::default_auth()));
    EXPECT_FALSE(ack.valid);
    // The reply itself is keyed with the board's own address.
    Received r;
    ASSERT_TRUE(board_probe(peer_.get(), &r));
    EXPECT_TRUE(r.valid);
}

TEST_F(Probe, SwitchedOffAProbePacketIsAcknowledgedAndDropped) {
    ptPktCmnEnableSTUN(0);
    EXPECT_EQ(ptPktCmnGetSTUNProcState(), STUN_ST_OFF);
    EXPECT_EQ(ptPktCmnStartSTUNProc(STUN_KIND_MAPPED, kTarn, 5588), -1);
    send_probe(peer_.get(), tarnpeer::PROBE_REQ, {kSrc, kDst});
    // An echo request behind it: its reply comes after anything the board
    // would have answered to the probe.
    Packet echo;
    // Same type as a probe request but with F_ECHO in place of F_SUBCTL, so neither this packet
    // nor its reply passes is_probe.
    echo.type = 0x53;
    echo.flags = tarnpeer::F_ECHO;
    echo.payload = {0xEE, 0xEE};
    peer_->send(&echo, kBoard);
    Received r;
    bool echoed = false;
    while (!echoed && peer_->recv(&r, kTestWaitMs)) {
        EXPECT_FALSE(is_probe(r));
        echoed = r.pkt.type == 0x54 && (r.pkt.flags & tarnpeer::F_REPLYAPP) && r.pkt.payload == echo.payload;
    }
    EXPECT_TRUE(echoed);
    ptPktCmnEnableSTUN(1);
    EXPECT_EQ(ptPktCmnGetSTUNProcState(), STUN_ST_READY);
}

TEST_F(Probe, RunOfKindZeroKeepsTheMappedAddress) {
    ptPktCmnEnableSTUNReportByMsgQ(1);
    EXPECT_EQ(ptPktCmnStartSTUNProc(3, kTarn, 5588), -1);
    ASSERT_EQ(ptPktCmnStartSTUNProc(STUN_KIND_MAPPED, kTarn, 5588), 0);
    EXPECT_EQ(ptPktCmnGetSTUNProcState(), STUN_ST_RUNNING);
    EXPECT_EQ(ptPktCmnStartSTUNProc(STUN_KIND_MAPPED, kTarn, 5588), -1);  // one run at a time
    // Both start at a non-zero value here; the run has no mapped address yet, so the call must
    // return -1 until a reply is in.
    uint32_t a = 1;
    uint16_t port = 1;
    EXPECT_EQ(ptPktCmnGetSTUNCurMappedAddr(&a, &port), -1);
    Received r;
    ASSERT_TRUE(board_probe(peer_.get(), &r));
    EXPECT_TRUE(r.valid);
    EXPECT_EQ(r.pkt.type, 0x53);
    EXPECT_EQ(r.pkt.flags, tarnpeer::F_ACKREQ | tarnpeer::F_SUBCTL);
    EXPECT_EQ(r.pkt.payload, tarnpeer::probe_payload(tarnpeer::PROBE_REQ, {probe_addr(tarnpeer::PE_SRC, kBoard, 5588),
                                                                          probe_addr(tarnpeer::PE_DST, kTarn, 5588)}));
    send_probe(peer_.get(), tarnpeer::PROBE_REP, peer_reply(kMapped, 41000));
    ASSERT_TRUE(eventually([] { return ptPktCmnGetSTUNProcState() == STUN_ST_OK; }));
    EXPECT_EQ(ptPktCmnGetSTUNStepState(0), STUN_ST_OK);
    EXPECT_EQ(ptPktCmnGetSTUNStepState(1), STUN_ST_UNUSED);
    EXPECT_EQ(ptPktCmnGetSTUNCurMappedAddr(&a, &port), 0);
    EXPECT_EQ(a, kMapped);
    EXPECT_EQ(port, 41000);
    EXPECT_EQ(ptPktCmnGetSTUNRepPeerAddr(nullptr, nullptr, &a, &port), 0);
    EXPECT_EQ(a, kTarn);
    EXPECT_EQ(ptPktCmnCheckSTUNRepPeerNATEnv(), 0);
    MainMsg m;
    ASSERT_TRUE(next_main(&m));
    // A run completed by a reply reports as PROT_RX with sub-code 27; one ended by the client
    // timer reports as PROT_TX with 32, as ClientTimerEndsARunWithoutAnswer checks.
    EXPECT_EQ(m.sender, PROT_RX);
    EXPECT_EQ(m.code, GenRep);
    EXPECT_EQ(m.sub, 27u);
    EXPECT_EQ(m.d1, addr_info(kMapped, 41000));
    // From now on the board's packets outside the probe are keyed with the
    // mapped address: the address the control board sees them come from.
    Packet cmd;
    // An ordinary control-board command that asks for an ACK. The datagram still comes from
    // kBoard, so the peer's own check of that ACK fails while a check with kMapped succeeds.
    cmd.type = 0x21;
    cmd.flags = tarnpeer::F_ACKREQ;
    cmd.payload = tarnpeer::tarn_msg(0x01020304, 29, {1, 1, 0});
    uint16_t seq = peer_->send(&cmd, kBoard);
    Received ack;
    ASSERT_TRUE(ack_of(peer_.get(), seq, &ack));
    EXPECT_TRUE(tarnpeer::verify(ack.raw.data(), ack.raw.size(), kMapped, tarnpeer::default_auth()));
    EXPECT_FALSE(ack.valid);
}

TEST_F(Probe, RunOfKindOneTestsTheChangeOfPort) {
    ASSERT_EQ(ptPktCmnStartSTUNProc(STUN_KIND_MAPPED_PORT, kTarn, 5588), 0);
    // A run of this kind uses step 0 for the mapped address and step 4 for the change of port.
    // Step 4 is marked ready from the start and begins once step 0 has its reply.
    EXPECT_EQ(ptPktCmnGetSTUNStepState(4), STUN_ST_READY);
    Received r;
    ASSERT_TRUE(board_probe(peer_.get(), &r));
    send_probe(peer_.get(), tarnpeer::PROBE_REP, peer_reply(kMapped, 41000));
    // The change-of-port test goes to where the reply came from.
    ASSERT_TRUE(board_probe(peer_.get(), &r));
    EXPECT_EQ(r.pkt.type, 0x53);
    EXPECT_EQ(r.pkt.payload, tarnpeer::probe_payload(tarnpeer::PROBE_REQ, {probe_addr(tarnpeer::PE_SRC, kBoard, 5588),
                                                                          probe_addr(tarnpeer::PE_DST, kTarn, 5588),
                                                                          probe_u16(tarnpeer::PE_CHANGE, 2)}));
    EXPECT_EQ(ptPktCmnGetSTUNStepState(0), STUN_ST_OK);
    EXPECT_EQ(ptPktCmnGetSTUNStepState(4), STUN_ST_RUNNING);
    EXPECT_EQ(ptPktCmnGetSTUNCurTestStep(), 4);
    // The second reply names a different address and port on purpose: it completes step 4 but must
    // not replace the mapped address learned in step 0.
    send_probe(peer_.get(), tarnpeer::PROBE_REP, peer_reply(tarnpeer::ipv4("203.0.113.99"), 1));
    ASSERT_TRUE(eventually([] { return ptPktCmnGetSTUNProcState() == STUN_ST_OK; }));
    EXPECT_EQ(ptPktCmnGetSTUNStepState(4), STUN_ST_OK);
    uint32_t a = 0;
    uint16_t port = 0;
    EXPECT_EQ(ptPktCmnGetSTUNCurMappedAddr(&a, &port), 0);
    EXPECT_EQ(a, kMapped);  // the first step's
    EXPECT_EQ(port, 41000);
}

TEST_F(Probe, ClientTimerEndsARunWithoutAnswer) {
    struct Case {
        const char* name;
        uint8_t kind;
        uint8_t step;       // the step that gets no answer
        uint32_t step_state, overall;
        uint32_t mapped;    // afterwards
    };
    const Case cases[] = {
        {"first step: the run fails", STUN_KIND_MAPPED, 0, STUN_ST_FAILED, STUN_ST_FAILED, 0},
        {"change of port: the run keeps the first step's address", STUN_KIND_MAPPED_PORT, 4, STUN_ST_FAILED,
         STUN_ST_OK, kMapped},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ptPktCmnInitSTUNVars();
        ptPktCmnEnableSTUNReportByMsgQ(1);
        // An old address is planted so that the result shows what the run did to it: cleared to 0
        // when the first step fails, replaced by kMapped when the reply to the first step arrived.
        ptPktCmnForceSTUNMappedAddr(tarnpeer::ipv4("192.0.2.1"), 7);
        ASSERT_EQ(ptPktCmnStartSTUNProc(c.kind, kTarn, 5588), 0);
        Received r;
        ASSERT_TRUE(board_probe(peer_.get(), &r));
        if (c.step == 4) {
            send_probe(peer_.get(), tarnpeer::PROBE_REP, peer_reply(kMapped, 41000));
            ASSERT_TRUE(board_probe(peer_.get(), &r));
        }
        // The retransmission timers have to be gone before the clock jumps; otherwise the jump
        // would fire them and the run could end for another reason than the client timer.
        ASSERT_TRUE(only_client_timer());
        // The clock stands still unless the test moves it, so the timer has its full 4000 ms left:
        // at 3999 ms the run must still be going, and one more millisecond ends it. The real 100
        // ms in between give the receive thread time to act on an early expiry.
        advance_ms(3999);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(ptPktCmnGetSTUNProcState(), STUN_ST_RUNNING);
        advance_ms(1);
        ASSERT_TRUE(eventually([] { return ptPktCmnGetSTUNProcState() != STUN_ST_RUNNING; }));
        EXPECT_EQ(ptPktCmnGetSTUNProcState(), c.overall);
        EXPECT_EQ(ptPktCmnGetSTUNStepState(c.step), c.step_state);
        // Starts at 1 so that a 0 read back proves the call wrote it. After a failed run the call
        // still returns 0, with address 0.
        uint32_t a = 1;
        EXPECT_EQ(ptPktCmnGetSTUNCurMappedAddr(&a, nullptr), 0);
        EXPECT_EQ(a, c.mapped);
        MainMsg m;
        ASSERT_TRUE(next_main(&m));
        EXPECT_EQ(m.sender, PROT_TX);
        EXPECT_EQ(m.sub, 32u);
        EXPECT_EQ(m.d1, addr_info(c.mapped, c.mapped != 0 ? 41000 : 0));
        EXPECT_EQ(ptTmrCount(), 0);
    }
}

TEST_F(Probe, RequestNeverAcknowledgedEndsTheRun) {
    struct Case {
        const char* name;
        uint8_t kind;
        uint8_t step;
        uint32_t step_state, overall;
    };
    const Case cases[] = {
        {"first step", STUN_KIND_MAPPED, 0, STUN_ST_FAILED, STUN_ST_FAILED},
        {"change of port", STUN_KIND_MAPPED_PORT, 4, STUN_ST_STEP_FAILED, STUN_ST_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ptPktCmnInitSTUNVars();
        // The case before switched the peer's ACKs off. The change-of-port case needs them for its
        // first request, and turns them off just before the reply that triggers the second one.
        peer_->set_answer(true);
        ASSERT_EQ(ptPktCmnStartSTUNProc(c.kind, kTarn, 5588), 0);
        Received r;
        if (c.step == 4) {
            ASSERT_TRUE(board_probe(peer_.get(), &r));
            peer_->set_answer(false);
            send_probe(peer_.get(), tarnpeer::PROBE_REP, peer_reply(kMapped, 41000));
        } else {
            peer_->set_answer(false);
        }
        // The request (its timer is set before it goes out), its four
        // retransmissions, then the release: 1100 ms of the stack's clock,
        // well before the client timer.
        ASSERT_TRUE(board_probe(peer_.get(), &r));
        // Retransmissions must carry the sequence number of the first copy, which is compared
        // below.
        const uint16_t seq = r.pkt.seq;
        long long start = g_stackUs.load();
        // The bound of 10 ends the loop even if timers kept being set again. Five are expected:
        // four that send a copy and the last, which gives the packet up.
        int fired = 0;
        while (fired < 10 && run_next_retx()) fired++;
        EXPECT_EQ(fired, 5);
        EXPECT_EQ(g_stackUs.load() - start, 1100000);
        // The copy already read above counts as the first, so four retransmissions bring the total
        // to 5.
        int copies = 1;
        while (board_probe(peer_.get(), &r, 200)) {
            EXPECT_EQ(r.pkt.seq, seq);
            copies++;
        }
        EXPECT_EQ(copies, 5);
        // Losing the change-of-port step marks that step as failed but leaves the run OK, since
        // the first step has already delivered the mapped address. Losing the first step fails the
        // whole run.
        EXPECT_EQ(ptPktCmnGetSTUNProcState(), c.overall);
        EXPECT_EQ(ptPktCmnGetSTUNStepState(c.step), c.step_state);
        EXPECT_TRUE(eventually([] { return ptTmrCount() == 0; }));  // the client timer went too
    }
    peer_->set_answer(true);
}

TEST_F(Probe, ErrorReplyOrIncompleteReplyFailsTheRun) {
    struct Case {
        const char* name;
        uint8_t msg;
        std::vector<ProbeElem> elems;
        uint32_t overall;
        uint16_t error;
    };
    // The incomplete reply fails the run but leaves the error code at 0, since the peer reported
    // none. The last entry is still acknowledged, as send_probe expects, yet without a source
    // element it neither ends the run nor stores its code.
    const Case cases[] = {
        {"error reply", tarnpeer::PROBE_ERR, {kSrc, kDst, probe_u16(tarnpeer::PE_ERROR, 8)}, STUN_ST_FAILED, 8},
        {"reply without changed address", tarnpeer::PROBE_REP,
         {kSrc, kDst, probe_addr(tarnpeer::PE_MAPPED, kMapped, 41000)}, STUN_ST_FAILED, 0},
        {"error reply without source: changes nothing", tarnpeer::PROBE_ERR,
         {kDst, probe_u16(tarnpeer::PE_ERROR, 8)}, STUN_ST_RUNNING, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ptPktCmnInitSTUNVars();
        // A valid address is planted first, so that the 0 read after a failed run shows that the
        // failure cleared it.
        ptPktCmnForceSTUNMappedAddr(kMapped, 41000);
        ASSERT_EQ(ptPktCmnStartSTUNProc(STUN_KIND_MAPPED, kTarn, 5588), 0);
        Received r;
        ASSERT_TRUE(board_probe(peer_.get(), &r));
        send_probe(peer_.get(), c.msg, c.elems);
        if (c.overall == STUN_ST_RUNNING) {
            // There is no change of state to wait for here, so the board gets a fixed time in
            // which a wrong reaction would show.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            ASSERT_TRUE(eventually([] { return ptPktCmnGetSTUNProcState() != STUN_ST_RUNNING; }));
        }
        EXPECT_EQ(ptPktCmnGetSTUNProcState(), c.overall);
        EXPECT_EQ(ptPktCmnGetSTUNErrorCode(), c.error);
        if (c.overall == STUN_ST_FAILED) {
            // A refused or incomplete reply leaves the step at STUN_ST_STEP_FAILED, whereas the
            // client timer leaves it at STUN_ST_FAILED.
            EXPECT_EQ(ptPktCmnGetSTUNStepState(0), STUN_ST_STEP_FAILED);
            uint32_t a = 1;
            EXPECT_EQ(ptPktCmnGetSTUNCurMappedAddr(&a, nullptr), 0);
            EXPECT_EQ(a, 0u);
        }
        // What is left running runs out.
        EXPECT_TRUE(eventually([] {
            g_stackUs += 1000000;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return ptTmrCount() == 0;
        }));
    }
}
