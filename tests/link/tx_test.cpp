// The transmit side of the link stack, fed through "/msg/prottx" as the
// application and the receive thread feed it, with a control-board peer in
// a network namespace of its own at the far end of the WAN link.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "core/ptmsgq.h"
#include "hosted/sandbox/sandbox.h"
#include "link/pt_addrinfo.h"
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

const uint32_t kBoard = tarnpeer::ipv4("10.1.1.8");
const uint32_t kTarn = tarnpeer::ipv4("10.1.1.1");
const char* kIp = "/usr/sbin/ip";

int g_peerNs = -1;
ptMsgQHandle g_txWr = -1;
// The board's "eth0" and the control board's "tarn0" at its far end: a
// second link on which the board can reach the control board directly.
constexpr uint8_t kEth0Mac[6] = {0x02, 0x5a, 0x4b, 0x00, 0x77, 0x08};
constexpr uint8_t kTarn0Mac[6] = {0x02, 0x5a, 0x4b, 0x00, 0x77, 0x01};

template <class F>
auto in_peer(F fn) -> decltype(fn()) {
    decltype(fn()) r{};
    std::thread([&] {
        if (setns(g_peerNs, CLONE_NEWNET) == 0) r = fn();
    }).join();
    return r;
}

bool peer_sysctl(const std::string& path, const char* value) {
    return in_peer([&] {
        int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        bool ok = fd >= 0 && write(fd, value, std::strlen(value)) == static_cast<ssize_t>(std::strlen(value));
        if (fd >= 0) close(fd);
        return ok;
    });
}

int peer_socket() {
    HbBoard b;
    b.ctl_netns = g_peerNs;
    return hb_socket_ctl(&b, AF_INET, SOCK_DGRAM, 0);
}

// A socket of the control board on port 6254 that is also a member of the
// group: it sees what the board sends to the group port.
int group_socket() {
    int fd = peer_socket();
    if (fd < 0) return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(PT_GROUP_PORT);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ip_mreq m{};
    m.imr_multiaddr.s_addr = htonl(PT_GROUP_ADDR);
    m.imr_interface.s_addr = htonl(kTarn);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

struct Datagram {
    std::vector<uint8_t> raw;
    uint32_t dst = 0;  // host order
    int ifindex = 0;   // interface it came in on
    Packet pkt;
    bool valid = false;
};

// Next datagram on the group socket, with the address it was sent to.
bool group_recv(int fd, Datagram* d, int timeout_ms = kTestWaitMs) {
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) <= 0) return false;
    uint8_t buf[2048];
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(in_pktinfo))];
    msghdr mh{};
    sockaddr_in from{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t n = recvmsg(fd, &mh, 0);
    if (n < 0) return false;
    *d = Datagram{};
    d->raw.assign(buf, buf + n);
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo pi;
            std::memcpy(&pi, CMSG_DATA(c), sizeof pi);
            d->dst = ntohl(pi.ipi_addr.s_addr);
            d->ifindex = pi.ipi_ifindex;
        }
    }
    bool len_ok = false;
    if (tarnpeer::parse(buf, static_cast<size_t>(n), &d->pkt, &len_ok))
        d->valid = len_ok && tarnpeer::verify(buf, static_cast<size_t>(n), ntohl(from.sin_addr.s_addr),
                                              tarnpeer::default_auth());
    return true;
}

// An AddrInfo list: address, then optional port and MAC elements.
std::vector<uint8_t> addr_info(uint32_t addr, int port = -1) {
    uint8_t b[ADDRINFO_LEN];
    int n = ptPktCmnMakeAddrInfo(b, addr, static_cast<uint16_t>(port));
    return std::vector<uint8_t>(b, b + (port >= 0 ? n : 6));
}

bool queue_msg(uint8_t sender, uint8_t code, uint32_t sub, const std::vector<uint8_t>& ai,
               const std::vector<uint8_t>& data) {
    return ptMsgQSendType3Msg(g_txWr, sender, code, sub, ai.data(), static_cast<uint16_t>(ai.size()),
                              data.data(), static_cast<uint16_t>(data.size())) == 0;
}

std::vector<uint8_t> tagged(uint8_t tag) { return {tag, 0x11, 0x22, 0x33, 0x44, 0x00, 0x55, 0x66}; }

bool wait_timers(int n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (ptTmrCount() != n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return ptTmrCount() == n;
}

class LinkTx : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Another suite of this program may have left its link behind.
        hb_run_in_netns(-1, {kIp, "link", "del", "wan0"});
        std::thread([] {
            if (unshare(CLONE_NEWNET) == 0) g_peerNs = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }).join();
        ASSERT_GE(g_peerNs, 0);
        ASSERT_EQ(hb_run_in_netns(g_peerNs, {kIp, "link", "add", "tarnw0", "type", "veth", "peer", "name",
                                             "wan0", "netns", std::to_string(getpid())}),
                  0);
        ASSERT_EQ(hb_run_in_netns(-1, {kIp, "addr", "add", "10.1.1.8/24", "dev", "wan0"}), 0);
        ASSERT_EQ(hb_run_in_netns(-1, {kIp, "link", "set", "wan0", "up"}), 0);
        ASSERT_EQ(hb_run_in_netns(-1, {kIp, "route", "add", "224.0.0.0/4", "dev", "wan0"}), 0);
        ASSERT_EQ(hb_run_in_netns(g_peerNs, {kIp, "link", "set", "lo", "up"}), 0);
        ASSERT_EQ(hb_run_in_netns(g_peerNs, {kIp, "addr", "add", "10.1.1.1/24", "dev", "tarnw0"}), 0);
        ASSERT_EQ(hb_run_in_netns(g_peerNs, {kIp, "link", "set", "tarnw0", "up"}), 0);
        hb_run_in_netns(-1, {kIp, "link", "del", "eth0"});
        ASSERT_EQ(hb_run_in_netns(g_peerNs, {kIp, "link", "add", "tarn0", "address", "02:5a:4b:00:77:01", "type",
                                             "veth", "peer", "name", "eth0", "address", "02:5a:4b:00:77:08",
                                             "netns", std::to_string(getpid())}),
                  0);
        ASSERT_EQ(hb_run_in_netns(-1, {kIp, "addr", "add", "10.2.2.8/24", "dev", "eth0"}), 0);
        ASSERT_EQ(hb_run_in_netns(-1, {kIp, "link", "set", "eth0", "up"}), 0);
        ASSERT_EQ(hb_run_in_netns(g_peerNs, {kIp, "addr", "add", "10.2.2.1/24", "dev", "tarn0"}), 0);
        ASSERT_EQ(hb_run_in_netns(g_peerNs, {kIp, "link", "set", "tarn0", "up"}), 0);
        // The control board takes its own address on either link.
        ASSERT_TRUE(peer_sysctl("/proc/sys/net/ipv4/conf/all/rp_filter", "0"));
        ASSERT_TRUE(peer_sysctl("/proc/sys/net/ipv4/conf/tarn0/rp_filter", "0"));
        ASSERT_TRUE(link_env_set_identity(kBoard));
        ASSERT_EQ(ptKTSProtInitialize(0), 0);
        ASSERT_EQ(g_ulPtLocalIPAddr, kBoard);
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
        while (g_blPktTxThreadActive.load() != 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_EQ(g_blPktTxThreadActive.load(), 1);
        g_txWr = ptMsgQOpen(PROT_TX, MSGQ_WRITE, 0);
        ASSERT_GE(g_txWr, 0);
    }
    static void TearDownTestSuite() {
        if (g_txWr >= 0) ptMsgQClose(g_txWr);
        g_txWr = -1;
        ptKTSProtTerminate(0);
        if (g_peerNs >= 0) close(g_peerNs);
        g_peerNs = -1;
    }
    void SetUp() override {
        ptKTSProtSetTARNAddr(kTarn, 0xFFFFFF00u);
        g_ucTARNProtVersion = 0x12;
        peer_ = std::make_unique<Peer>(peer_socket(), kTarn);
        ASSERT_TRUE(peer_->ok()) << peer_->error();
        grp_ = group_socket();
        ASSERT_GE(grp_, 0);
        int on = 1;
        setsockopt(grp_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    }
    void TearDown() override {
        if (grp_ >= 0) close(grp_);
        EXPECT_TRUE(wait_timers(0));
    }

    // Everything the peer gets on port 5588 up to an unacknowledged
    // sentinel queued now (the transmit thread keeps the queue's order).
    std::vector<Received> unicast_until_sentinel() {
        std::vector<Received> got;
        EXPECT_TRUE(queue_msg(APP_MAIN, GenReq, 27, addr_info(kTarn), tagged(0xEE)));
        Received r;
        while (peer_->recv(&r, kTestWaitMs)) {
            if (r.pkt.type == 0x33 && !r.pkt.payload.empty() && r.pkt.payload[0] == 0xEE) return got;
            got.push_back(r);
        }
        ADD_FAILURE() << "sentinel never came";
        return got;
    }
    // The same on the group port.
    std::vector<Datagram> group_until_sentinel() {
        std::vector<Datagram> got;
        EXPECT_TRUE(queue_msg(APP_MAIN, GenReq, 26, addr_info(kTarn), tagged(0xEF)));
        Datagram d;
        while (group_recv(grp_, &d)) {
            if (d.pkt.type == 0x53 && !d.pkt.payload.empty() && d.pkt.payload[0] == 0xEF) return got;
            got.push_back(d);
        }
        ADD_FAILURE() << "group sentinel never came";
        return got;
    }

    std::unique_ptr<Peer> peer_;
    int grp_ = -1;
};

struct KindCase {
    uint8_t sender, code;
    uint32_t sub;
    bool sent;
    uint8_t type, flags, sndr;
    uint16_t port;  // where it goes without a port element
};

// Queue-message kinds: what goes out, with which message type, flags,
// sender type and (without a port element) destination port.
constexpr KindCase kKinds[] = {
    {APP_MAIN, GenCmd, 10, true, 0x31, 0x84, 0x28, 5588},
    {APP_SUB3, GenCmd, 12, true, 0x31, 0x84, 0x00, 5588},
    {APP_MAIN, GenCmd, 11, false, 0, 0, 0, 0},
    {APP_SUB1, GenEvt, 19, true, 0x32, 0x84, 0x00, 5588},
    {APP_MAIN, GenEvt, 21, true, 0x32, 0x84, 0x28, 5588},
    {APP_MAIN, GenEvt, 14, false, 0, 0, 0, 0},
    {APP_MAIN, GenReq, 23, true, 0x53, 0x10, 0x28, 5588},
    {APP_MAIN, GenReq, 24, true, 0x53, 0x44, 0x28, 5588},
    {APP_MAIN, GenReq, 25, true, 0x53, 0x44, 0x28, 5588},
    {APP_SUB1, GenReq, 24, false, 0, 0, 0, 0},
    {PROT_RX, GenReq, 25, false, 0, 0, 0, 0},
    {APP_SUB2, GenReq, 29, true, 0x33, 0x80, 0x00, 5588},
    {APP_MAIN, GenRep, 33, true, 0x54, 0x44, 0x28, 5588},
    {PROT_RX, GenRep, 33, true, 0x54, 0x44, 0x28, 5588},
    {APP_SUB1, GenRep, 34, false, 0, 0, 0, 0},
    {PROT_RX, GenRep, 31, true, 0x54, 0x20, 0x28, 5588},
    {APP_SUB1, GenRep, 31, false, 0, 0, 0, 0},
    {APP_MAIN, GenRep, 37, true, 0x34, 0x80, 0x28, 5588},
    {APP_MAIN, MPPPCmd, 1, false, 0, 0, 0, 0},
    {APP_MAIN, MPPPEvt, 1, true, 0x22, 0x04, 0x28, 5588},
    {PROT_RX, MPPPEvt, 1, false, 0, 0, 0, 0},
    {APP_SUB1, MPPPReq, 1, true, 0x23, 0x00, 0x00, 5588},
    {APP_MAIN, MPPPRep, 1, true, 0x24, 0x00, 0x28, 5588},
    {APP_MAIN, MPPPReq, 2, false, 0, 0, 0, 0},
    {PROT_TX, GenCmd, 10, false, 0, 0, 0, 0},
    {PROT_TX, GenCmd, 0, false, 0, 0, 0, 0},  // not the stop words: the thread goes on
    // to the group port: the multicast flag, never acknowledged
    {APP_MAIN, GenReq, 26, true, 0x53, 0x48, 0x28, 6254},
    {APP_MAIN, GenRep, 34, true, 0x54, 0x48, 0x28, 6254},
    {PROT_RX, GenRep, 34, true, 0x54, 0x48, 0x28, 6254},
    {APP_MAIN, MPPPEvt, 3, true, 0x22, 0x08, 0x28, 6254},
    {APP_SUB3, MPPPRep, 3, true, 0x24, 0x08, 0x00, 6254},
};

}  // namespace

TEST_F(LinkTx, QueueMessageKindsBecomePackets) {
    for (const KindCase& c : kKinds) {
        SCOPED_TRACE(testing::Message() << "sender " << int(c.sender) << " code " << int(c.code) << " sub "
                                        << c.sub);
        ASSERT_TRUE(queue_msg(c.sender, c.code, c.sub, addr_info(kTarn), tagged(0x5A)));
        std::vector<Received> uni = unicast_until_sentinel();
        std::vector<Datagram> grp = group_until_sentinel();
        if (!c.sent) {
            EXPECT_TRUE(uni.empty());
            EXPECT_TRUE(grp.empty());
            continue;
        }
        ASSERT_EQ(uni.size() + grp.size(), 1u);
        Packet p = c.port == 5588 ? uni[0].pkt : grp[0].pkt;
        EXPECT_TRUE(c.port == 5588 ? uni[0].valid : grp[0].valid);
        EXPECT_EQ(c.port == 5588 ? uni.size() : grp.size(), 1u);
        EXPECT_EQ(p.version, 0x12);
        EXPECT_EQ(p.sender, c.sndr);
        EXPECT_EQ(p.type, c.type);
        EXPECT_EQ(p.flags, c.flags);
        EXPECT_EQ(p.payload, tagged(0x5A));
        // Acknowledged ones are answered by the peer and end there.
        EXPECT_TRUE(wait_timers(0));
    }
}

TEST_F(LinkTx, AckAndNakFromTheReceiveThreadCarryTheSequenceNumber) {
    uint16_t seq = 0x1234;
    std::vector<uint8_t> s(2);
    std::memcpy(s.data(), &seq, 2);
    ASSERT_TRUE(queue_msg(PROT_RX, GenEvt, 14, addr_info(kTarn, 5588), s));
    ASSERT_TRUE(queue_msg(PROT_RX, GenEvt, 17, addr_info(kTarn, 5588), s));
    auto got = unicast_until_sentinel();
    ASSERT_EQ(got.size(), 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_TRUE(got[i].valid);
        EXPECT_EQ(got[i].pkt.type, 0x12);
        EXPECT_EQ(got[i].pkt.flags, i == 0 ? tarnpeer::F_ACK : tarnpeer::F_NAK);
        EXPECT_EQ(got[i].pkt.ack, seq);
        EXPECT_TRUE(got[i].pkt.payload.empty());
    }
}

TEST_F(LinkTx, DestinationFromTheAddressList) {
    // No address element: nothing goes out. An address element of another
    // length is no address either.
    ASSERT_TRUE(queue_msg(APP_MAIN, MPPPEvt, 1, {ADDRINFO_PORT, 2, 0xD4, 0x15}, tagged(1)));
    ASSERT_TRUE(queue_msg(APP_MAIN, MPPPEvt, 1, {ADDRINFO_IPV4, 3, 10, 1, 1}, tagged(2)));
    // A port element is taken as given (here the group port, unicast).
    ASSERT_TRUE(queue_msg(APP_MAIN, GenReq, 29, addr_info(kTarn, PT_GROUP_PORT), tagged(3)));
    EXPECT_TRUE(unicast_until_sentinel().empty());
    auto grp = group_until_sentinel();
    ASSERT_EQ(grp.size(), 1u);
    EXPECT_EQ(grp[0].pkt.payload, tagged(3));
    EXPECT_EQ(grp[0].dst, kTarn);
    // A group event goes to 239.20.19.50 port 6254, once, with the
    // multicast flag and no timer.
    auto ev = tarnpeer::tarn_msg(0x01020304, 164, {1, 1, 0});
    ASSERT_EQ(ptMsgQSendMPPPEvtMC(g_txWr, APP_MAIN, ev.data(), static_cast<uint16_t>(ev.size())), 0);
    grp = group_until_sentinel();
    ASSERT_EQ(grp.size(), 1u);
    EXPECT_EQ(grp[0].dst, PT_GROUP_ADDR);
    EXPECT_EQ(grp[0].pkt.type, 0x22);
    EXPECT_EQ(grp[0].pkt.flags & 0x7F, tarnpeer::F_MCAST);
    EXPECT_TRUE(grp[0].valid);
    EXPECT_EQ(ptTmrCount(), 0);
}

TEST_F(LinkTx, ControlBoardMessagesUseThePartialAuthenticatorFromVersion12) {
    auto ev = tarnpeer::tarn_msg(0x01020304, 164, {1, 1, 0});  // byte 5 is 2
    g_ucTARNProtVersion = 0x11;
    ASSERT_TRUE(queue_msg(APP_MAIN, MPPPReq, 1, addr_info(kTarn), ev));
    auto got = unicast_until_sentinel();
    g_ucTARNProtVersion = 0x12;
    ASSERT_TRUE(queue_msg(APP_MAIN, MPPPReq, 1, addr_info(kTarn), ev));
    auto got2 = unicast_until_sentinel();
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got2.size(), 1u);
    EXPECT_EQ(got[0].pkt.flags, 0x00);
    EXPECT_EQ(got2[0].pkt.flags, tarnpeer::F_PARTIAL);
    EXPECT_TRUE(got[0].valid);
    EXPECT_TRUE(got2[0].valid);
}

TEST_F(LinkTx, ResendScheduleAndTheNextEventWaitingBehind) {
    peer_->set_answer(false);
    auto ev1 = tarnpeer::tarn_msg(0x01020304, 164, {1, 1, 1});
    auto ev2 = tarnpeer::tarn_msg(0x01020304, 164, {1, 1, 2});
    ASSERT_TRUE(queue_msg(APP_MAIN, MPPPEvt, 1, addr_info(kTarn, 5588), ev1));
    ASSERT_TRUE(queue_msg(APP_MAIN, MPPPEvt, 1, addr_info(kTarn, 5588), ev2));
    std::vector<Received> first;
    Received second;
    bool got_second = false;
    Received r;
    while (!got_second && peer_->recv(&r, kTestWaitMs)) {
        ASSERT_TRUE(r.valid);
        if (r.pkt.payload == ev1) first.push_back(r);
        if (r.pkt.payload == ev2) {
            second = r;
            got_second = true;
        }
    }
    ASSERT_TRUE(got_second);
    // The first: sent at once and again 300, 170, 190 and 210 ms after each
    // send; the second only once the first is released, 230 ms after its
    // last send. Arrival times can run late (the timer part runs every
    // 30 ms at most) but never early.
    ASSERT_EQ(first.size(), 5u);
    constexpr int64_t kTolUs = 15000;
    const int64_t gaps[] = {300, 170, 190, 210};
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(first[i + 1].raw, first[0].raw);
        EXPECT_GE(first[i + 1].arrived_us - first[i].arrived_us, gaps[i] * 1000 - kTolUs);
    }
    EXPECT_GE(second.arrived_us - first[4].arrived_us, 230 * 1000 - kTolUs);
    EXPECT_TRUE(second.pkt.flags & tarnpeer::F_ACKREQ);
    EXPECT_NE(second.pkt.seq, first[0].pkt.seq);
    // Its ACK ends it.
    Packet ack;
    ack.type = 0x12;
    ack.flags = tarnpeer::F_ACK;
    ack.ack = second.pkt.seq;
    peer_->send(&ack, kBoard);
    EXPECT_TRUE(wait_timers(0));
    RBufStat st;
    ptPktTxRBufGetStat(&st);
    EXPECT_EQ(st.stcCount + st.dynCount, 0);
}

TEST_F(LinkTx, AnsweredEventsGoOutInOrderOneAtATime) {
    // The peer answers each at once: every event leaves an entry only until
    // its ACK, even when the ACK comes back before the sender is done.
    constexpr int kEvents = 60;
    for (int i = 0; i < kEvents; i++)
        ASSERT_TRUE(queue_msg(APP_MAIN, MPPPEvt, 1, addr_info(kTarn),
                              tarnpeer::tarn_msg(0x01020304, 164, {1, 1, static_cast<uint8_t>(i)})));
    int next = 0;
    Received r;
    while (next < kEvents && peer_->recv(&r, kTestWaitMs)) {
        ASSERT_TRUE(r.valid);
        if (r.duplicate) continue;  // a resend that crossed its ACK
        ASSERT_EQ(r.pkt.payload.back(), next);
        next++;
    }
    EXPECT_EQ(next, kEvents);
    EXPECT_TRUE(wait_timers(0));
    RBufStat st;
    ptPktTxRBufGetStat(&st);
    EXPECT_EQ(st.stcCount + st.dynCount, 0);
    EXPECT_EQ(st.drain, st.fill);
}

TEST_F(LinkTx, HelpersOfTheSendingSide) {
    EXPECT_EQ(ptPktTxGetSigPort(), PT_UNICAST_PORT);
    EXPECT_EQ(ptPktTxSetIPToSValue(0xB8), 0);
    int tos = 0;
    socklen_t l = sizeof tos;
    ASSERT_EQ(getsockopt(g_siPktTxSocket, IPPROTO_IP, IP_TOS, &tos, &l), 0);
    EXPECT_EQ(tos, 0xB8);
    ASSERT_TRUE(queue_msg(APP_MAIN, GenReq, 29, addr_info(kTarn), tagged(9)));
    auto got = unicast_until_sentinel();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ptPktTxSetIPToSValue(0), 0);
    const uint8_t ie[] = {5, 1, 9, 7, 2, 1, 2, 3, 1, 4};
    EXPECT_EQ(ptPktTxGetIEFieldIndex(ie, sizeof ie, 5), 0);
    EXPECT_EQ(ptPktTxGetIEFieldIndex(ie, sizeof ie, 7), 3);
    EXPECT_EQ(ptPktTxGetIEFieldIndex(ie, sizeof ie, 3), 7);
    EXPECT_EQ(ptPktTxGetIEFieldIndex(ie, sizeof ie, 4), -1);  // fewer than 3 bytes after the last
    EXPECT_EQ(ptPktTxGetIEFieldPtr(ie, sizeof ie, 7), ie + 3);
    EXPECT_EQ(ptPktTxGetIEFieldIndex(ie, 2, 9), -1);
}

namespace {
// Capture of what comes in on the control board's "tarn0".
int tarn0_capture(int* ifindex) {
    return in_peer([&] {
        int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        if (fd < 0) return -1;
        sockaddr_ll sll{};
        sll.sll_family = AF_PACKET;
        sll.sll_protocol = htons(ETH_P_ALL);
        sll.sll_ifindex = static_cast<int>(if_nametoindex("tarn0"));
        *ifindex = sll.sll_ifindex;
        if (sll.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    });
}

// Next incoming UDP frame to port 5588 or 6254.
bool next_link_frame(int fd, std::vector<uint8_t>* f) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    uint8_t buf[2048];
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        sockaddr_ll from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 42 || from.sll_pkttype == PACKET_OUTGOING) continue;
        uint16_t dport = static_cast<uint16_t>(buf[36] << 8 | buf[37]);
        if (buf[12] != 0x08 || buf[13] != 0x00 || buf[23] != 17 || (dport != 5588 && dport != 6254)) continue;
        f->assign(buf, buf + n);
        return true;
    }
    return false;
}

uint16_t be16(const std::vector<uint8_t>& f, size_t o) { return static_cast<uint16_t>(f[o] << 8 | f[o + 1]); }
}  // namespace

TEST_F(LinkTx, KnownMacSendsTheDatagramAsAFrameToIt) {
    int tarn0 = 0;
    int cap = tarn0_capture(&tarn0);
    ASSERT_GE(cap, 0);
    // The MAC element of the address list: the datagram leaves as a frame
    // on "eth0" to that MAC (not along the route to the address).
    std::vector<uint8_t> ai = addr_info(kTarn, 5588);
    ai.insert(ai.end(), {ADDRINFO_MAC, 6});
    ai.insert(ai.end(), kTarn0Mac, kTarn0Mac + 6);
    ASSERT_TRUE(queue_msg(APP_MAIN, GenReq, 29, ai, tagged(0x61)));
    auto got = unicast_until_sentinel();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].valid);
    EXPECT_EQ(got[0].src, kBoard);
    std::vector<uint8_t> f;
    ASSERT_TRUE(next_link_frame(cap, &f));
    ASSERT_EQ(f.size(), 42 + got[0].raw.size());
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 6), std::vector<uint8_t>(kTarn0Mac, kTarn0Mac + 6));
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 6, f.begin() + 12), std::vector<uint8_t>(kEth0Mac, kEth0Mac + 6));
    EXPECT_EQ(f[14], 0x45);
    EXPECT_EQ(be16(f, 16), 28 + got[0].raw.size());
    uint32_t src, dst;
    std::memcpy(&src, &f[26], 4);
    std::memcpy(&dst, &f[30], 4);
    EXPECT_EQ(ntohl(src), kBoard);  // the socket's own address
    EXPECT_EQ(ntohl(dst), kTarn);
    EXPECT_EQ(be16(f, 34), PT_UNICAST_PORT);
    EXPECT_EQ(be16(f, 36), PT_UNICAST_PORT);
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 42, f.end()), got[0].raw);

    // Direct sending to the control board's MAC, from the board settings:
    // an acknowledged event without a MAC element goes the same way, and
    // its ACK ends it.
    char tarv[sizeof str_tarv_ipaddr];
    std::memcpy(tarv, str_tarv_ipaddr, sizeof tarv);
    uint8_t tarvMac[6];
    std::memcpy(tarvMac, g_oTARVMacAddr, 6);
    const uint8_t direct = g_bDirectSend;
    std::snprintf(str_tarv_ipaddr, sizeof str_tarv_ipaddr, "10.1.1.1");
    std::memcpy(g_oTARVMacAddr, kTarn0Mac, 6);
    g_bDirectSend = 1;
    uint8_t msg[PTMSGQ_MAX_MSG];
    auto ev = tarnpeer::tarn_msg(0x01020304, 164, {1, 1, 0x62});
    std::vector<uint8_t> plain = addr_info(kTarn, 5588);
    int n = ptMsgQWriteParamType3(msg, 1, plain.data(), static_cast<uint16_t>(plain.size()), ev.data(),
                                  static_cast<uint16_t>(ev.size()));
    ASSERT_GT(n, 0);
    ptMsgQWriteHeaderAll(msg, APP_MAIN, MPPPEvt, static_cast<uint16_t>(n));
    EXPECT_EQ(ptPktTxMakeAndSendPkt(msg, PT_FLAG_ACKREQ, 0), 0);
    // A packet to the group never goes directly.
    std::vector<uint8_t> gai = addr_info(kTarn);
    gai.insert(gai.end(), {ADDRINFO_MAC, 6});
    gai.insert(gai.end(), kTarn0Mac, kTarn0Mac + 6);
    ptMsgQWriteHeaderAll(msg, APP_MAIN, GenReq,
                         static_cast<uint16_t>(ptMsgQWriteParamType3(msg, 26, gai.data(), static_cast<uint16_t>(gai.size()),
                                                                     tagged(0x63).data(), 8)));
    EXPECT_EQ(ptPktTxMakeAndSendPkt(msg, PT_FLAG_MCAST | PT_FLAG_SUBCTL, 0), 0);
    g_bDirectSend = direct;
    std::memcpy(str_tarv_ipaddr, tarv, sizeof tarv);
    std::memcpy(g_oTARVMacAddr, tarvMac, 6);
    ASSERT_TRUE(next_link_frame(cap, &f));
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 6), std::vector<uint8_t>(kTarn0Mac, kTarn0Mac + 6));
    EXPECT_EQ(std::vector<uint8_t>(f.end() - static_cast<long>(ev.size()), f.end()), ev);
    Received r;
    ASSERT_TRUE(peer_->recv(&r, kTestWaitMs));  // the peer answers it
    EXPECT_EQ(r.pkt.payload, ev);
    EXPECT_TRUE(r.valid);
    EXPECT_TRUE(wait_timers(0));
    Datagram d;
    ASSERT_TRUE(group_recv(grp_, &d));
    EXPECT_EQ(d.pkt.payload, tagged(0x63));
    EXPECT_NE(d.ifindex, tarn0);
    close(cap);
}
