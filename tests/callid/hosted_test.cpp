// A whole hosted board driven by the control-board peer: a call-id set that
// changes the board's address restarts it onto the new address; Param
// requests answered to the requester and to the group.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/peer/hosted_peer.h"
#include "tests/support/board.h"

namespace {

using tarnpeer::Packet;
using tarnpeer::Received;

const uint8_t kWanMac[6] = {0x02, 0x5a, 0x4b, 0x00, 0x00, 0x02};
const char* kBoardWan = "10.1.1.20";

// Value of the first IE of the code in a control-board message body.
bool find_ie(const std::vector<uint8_t>& body, uint8_t code, std::vector<uint8_t>* v) {
    size_t o = 0;
    while (o + 2 <= body.size()) {
        size_t l = body[o + 1];
        if (o + 2 + l > body.size()) return false;
        if (body[o] == code) {
            v->assign(body.begin() + o + 2, body.begin() + o + 2 + l);
            return true;
        }
        o += 2 + l;
    }
    return false;
}

// Waits for the board's next registration and gives its body.
bool next_registration(tarnpeer::Peer* peer, std::vector<uint8_t>* body) {
    std::vector<uint8_t> m;
    if (!tarnpeer::next_board_msg(peer, 31, &m, kTestWaitMs)) return false;
    body->assign(m.begin() + 9, m.end());
    return true;
}

class CallIdBoard : public testing::Test {
protected:
    void SetUp() override {
        b_.options().tick_ms = 1;
        std::string err;
        ASSERT_TRUE(b_.start(&err)) << err;
        peer_ = tarnpeer::hosted_peer(b_.hb(), &err);
        ASSERT_NE(peer_, nullptr) << err;
    }
    void TearDown() override { b_.stop(); }
    TestBoard b_;
    std::unique_ptr<tarnpeer::Peer> peer_;
};

TEST_F(CallIdBoard, AddressChangeRestartsTheBoardOntoTheNewAddress) {
    std::vector<uint8_t> reg, v;
    ASSERT_TRUE(next_registration(peer_.get(), &reg));
    ASSERT_TRUE(find_ie(reg, 2, &v));
    ASSERT_EQ(v, (std::vector<uint8_t>{192, 168, 1, 20})) << "the boot environment's address";

    std::vector<uint8_t> body = {1, 6};
    body.insert(body.end(), kWanMac, kWanMac + 6);
    body.insert(body.end(), {3, 10, 0, 0x10, 0x20, 0x30, 0x40, 1, 0x11, 0x21, 0x31, 0x41});
    body.insert(body.end(), {2, 4, 192, 168, 1, 77, 62, 4, 255, 255, 0, 0, 56, 4, 192, 168, 1, 1});
    Packet p;
    p.type = 0x21;
    p.payload = tarnpeer::tarn_msg(0xFEFEFEFE, 31, body);
    ASSERT_TRUE(peer_->send_reliable(&p, tarnpeer::ipv4(kBoardWan)));

    ASSERT_TRUE(b_.wait_status("restart"));
    ASSERT_TRUE(b_.wait_output("g_local_ip : 192.168.1.77"));
    // The registrations after the restart carry the new address.
    bool seen = false;
    for (int i = 0; i < 20 && !seen; i++) {
        ASSERT_TRUE(next_registration(peer_.get(), &reg));
        seen = find_ie(reg, 2, &v) && v == std::vector<uint8_t>{192, 168, 1, 77};
    }
    EXPECT_TRUE(seen);
}

// A restart command that carries only a netmask keeps the board's address
// and gateway rather than writing empty fields.
TEST_F(CallIdBoard, RestartCommandKeepsTheFieldsItDoesNotCarry) {
    std::vector<uint8_t> reg, v;
    ASSERT_TRUE(next_registration(peer_.get(), &reg));
    std::vector<uint8_t> ans = {1, 6};
    ans.insert(ans.end(), kWanMac, kWanMac + 6);
    Packet p;
    p.type = 0x21;
    p.payload = tarnpeer::tarn_msg(0xFEFEFEFE, 31, ans);
    ASSERT_TRUE(peer_->send_reliable(&p, tarnpeer::ipv4(kBoardWan)));
    // The status answer closes an accepted call-id set.
    std::vector<uint8_t> status;
    ASSERT_TRUE(tarnpeer::next_board_msg(peer_.get(), 0, &status, kTestWaitMs)) << b_.console();
    Packet r;
    r.type = 0x21;
    r.payload = tarnpeer::tarn_msg(0xDDCCBBAA, 1, {62, 4, 255, 255, 0, 0});
    ASSERT_TRUE(peer_->send_reliable(&r, tarnpeer::ipv4(kBoardWan)));
    ASSERT_TRUE(b_.wait_status("restart"));
    // The second start reads the boot environment again.
    std::string out = b_.output();
    size_t first = out.find("g_local_ip : ");
    ASSERT_NE(first, std::string::npos);
    for (int i = 0; i < kTestWaitMs / 50 && b_.output().find("g_local_ip : ", first + 1) == std::string::npos; i++)
        usleep(50000);
    out = b_.output();
    size_t second = out.find("g_local_ip : ", first + 1);
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(out.compare(second, 26, "g_local_ip : 192.168.1.20\n"), 0) << out.substr(second, 40);
    ASSERT_TRUE(next_registration(peer_.get(), &reg));
    ASSERT_TRUE(find_ie(reg, 2, &v));
    EXPECT_EQ(v, (std::vector<uint8_t>{192, 168, 1, 20}));
}

// ---- Param ----

struct Hdr {
    uint16_t session = 0;
    uint16_t dst_type = 0;
    std::vector<uint8_t> dst_mac = std::vector<uint8_t>(6, 0);
    uint32_t dst_addr = 0;  // host order
    uint16_t src_type = 0x0221;
    std::vector<uint8_t> src_mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    uint32_t src_addr = 0;
};

std::vector<uint8_t> param_msg(uint8_t code, const Hdr& h, int unicast) {
    std::vector<uint8_t> m = {2, code};
    auto el = [&](uint8_t t, const std::vector<uint8_t>& v) {
        m.push_back(t);
        m.push_back(static_cast<uint8_t>(v.size()));
        m.insert(m.end(), v.begin(), v.end());
    };
    auto w16 = [](uint16_t x) { return std::vector<uint8_t>{static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)}; };
    auto w32 = [](uint32_t x) {
        return std::vector<uint8_t>{static_cast<uint8_t>(x >> 24), static_cast<uint8_t>(x >> 16),
                                    static_cast<uint8_t>(x >> 8), static_cast<uint8_t>(x)};
    };
    el(49, w16(h.session));
    el(50, w16(h.dst_type));
    el(51, h.dst_mac);
    el(52, w32(h.dst_addr));
    el(53, w16(h.src_type));
    el(54, h.src_mac);
    el(55, w32(h.src_addr));
    if (unicast >= 0) el(17, {static_cast<uint8_t>(unicast)});
    return m;
}

struct Answer {
    uint8_t code = 0, flags = 0;
    uint16_t session = 0;
    std::vector<uint8_t> dst_mac;
    uint32_t dst_addr = 0;
    int result = -1;  // element 33
    uint32_t src = 0;
};

bool read_answer(const std::vector<uint8_t>& m, Answer* a) {
    if (m.size() < 45 || m[0] != 2) return false;
    a->code = m[1];
    a->session = static_cast<uint16_t>(m[4] << 8 | m[5]);
    a->dst_mac.assign(m.begin() + 12, m.begin() + 18);
    a->dst_addr = static_cast<uint32_t>(m[20] << 24 | m[21] << 16 | m[22] << 8 | m[23]);
    if (m[42] == 33 && m[43] == 1) a->result = m[44];
    return true;
}

class ParamBoard : public CallIdBoard {
protected:
    void SetUp() override {
        CallIdBoard::SetUp();
        if (HasFatalFailure()) return;
        const std::string tag = "VUREZ protocol :: g_ulPtLocalIPAddr = ";
        ASSERT_TRUE(b_.wait_output("g_aucPtLocalMacAddr = "));
        std::string out = b_.output();
        size_t at = out.find(tag);
        ASSERT_NE(at, std::string::npos);
        board_addr_ = static_cast<uint32_t>(std::stoul(out.substr(at + tag.size()), nullptr, 16));
        const std::string mtag = "g_aucPtLocalMacAddr = ";
        at = out.find(mtag);
        unsigned m[6];
        ASSERT_EQ(std::sscanf(out.c_str() + at + mtag.size(), "%x:%x:%x:%x:%x:%x", &m[0], &m[1], &m[2], &m[3],
                              &m[4], &m[5]),
                  6);
        for (unsigned x : m) board_mac_.push_back(static_cast<uint8_t>(x));
        peer_->set_answer(true);
    }
    Hdr to_board(uint16_t session) const {
        Hdr h;
        h.session = session;
        h.dst_type = 0x0528;
        h.dst_mac = board_mac_;
        h.dst_addr = board_addr_;
        h.src_addr = tarnpeer::ipv4("10.1.1.1");
        return h;
    }
    void send(uint8_t code, const Hdr& h, int unicast, tarnpeer::Peer* from = nullptr) {
        Packet p;
        p.type = 0x53;
        p.flags = tarnpeer::F_SUBCTL;
        p.payload = param_msg(code, h, unicast);
        (from ? from : peer_.get())->send(&p, tarnpeer::ipv4(kBoardWan));
    }
    // The next Param answer that reaches the peer.
    bool answer(Answer* a, tarnpeer::Peer* at = nullptr, int wait_ms = kTestWaitMs) {
        Received r;
        // Other traffic (the board's polls) keeps coming: the wait has an end
        // of its own.
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (std::chrono::steady_clock::now() < end && (at ? at : peer_.get())->recv(&r, wait_ms)) {
            if (r.pkt.type == 0x54 && read_answer(r.pkt.payload, a)) {
                a->flags = r.pkt.flags;
                a->src = r.src;
                return true;
            }
        }
        return false;
    }
    uint32_t board_addr_ = 0;
    std::vector<uint8_t> board_mac_;
};

TEST_F(ParamBoard, PresenceSessionAndValueRequests) {
    Answer a;
    // Presence with every destination field zero, answered to the requester.
    Hdr any;
    any.src_addr = tarnpeer::ipv4("10.1.1.1");
    // The board takes Param requests once its link stack runs: the first
    // presence is asked again until it is answered.
    bool answered = false;
    for (int i = 0; i < kTestWaitMs / 2000 && !answered; i++) {
        send(17, any, 1);
        answered = answer(&a, nullptr, 2000);
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(a.code, 20);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.flags, tarnpeer::F_SUBCTL | tarnpeer::F_ACKREQ);
    EXPECT_EQ(a.dst_addr, tarnpeer::ipv4("10.1.1.1"));
    EXPECT_EQ(a.src, tarnpeer::ipv4(kBoardWan));

    // A request whose source element names a third host is not answered;
    // a presence with application type 41 neither: the next answer is the
    // one to the presence that follows them.
    Hdr forged = to_board(0);
    forged.src_addr = tarnpeer::ipv4("10.1.1.99");
    send(17, forged, 1);
    Hdr other_app = any;
    other_app.dst_type = 0x0029;
    send(17, other_app, 1);
    Hdr app40 = any;
    app40.dst_type = 0x0028;
    app40.session = 5;  // not the current session: refused
    send(17, app40, 1);
    ASSERT_TRUE(answer(&a));
    EXPECT_EQ(a.code, 20);
    EXPECT_EQ(a.result, 1);

    // Session start, a second one from another address refused.
    send(33, to_board(0x0102), 1);
    ASSERT_TRUE(answer(&a));
    EXPECT_EQ(a.code, 36);
    EXPECT_EQ(a.session, 0x0102);
    EXPECT_EQ(a.result, 0);

    std::string err;
    auto second_peer = tarnpeer::hosted_peer(b_.hb(), &err, "10.1.1.2/24");
    ASSERT_NE(second_peer, nullptr) << err;
    tarnpeer::Peer& second = *second_peer;
    Hdr h2 = to_board(0x0203);
    h2.src_addr = tarnpeer::ipv4("10.1.1.2");
    send(33, h2, 1, &second);
    ASSERT_TRUE(answer(&a, &second));
    EXPECT_EQ(a.code, 36);
    EXPECT_EQ(a.session, 0x0203);
    EXPECT_EQ(a.result, 1);
    // Value get from outside the session: no answer; the session end for
    // a session that is not current is refused.
    send(66, h2, 1, &second);
    send(34, h2, 1, &second);
    ASSERT_TRUE(answer(&a, &second));
    EXPECT_EQ(a.code, 40);
    EXPECT_EQ(a.result, 1);

    // Within the session: value get accepted, value set refused and the
    // session closed, so a value get no longer is answered.
    send(66, to_board(0x0102), 1);
    ASSERT_TRUE(answer(&a));
    EXPECT_EQ(a.code, 72);
    EXPECT_EQ(a.result, 0);
    EXPECT_EQ(a.session, 0x0102);
    send(65, to_board(0x0102), 1);
    ASSERT_TRUE(answer(&a));
    EXPECT_EQ(a.code, 68);
    EXPECT_EQ(a.result, 1);
    send(66, to_board(0x0102), 1);
    send(17, any, 1);
    ASSERT_TRUE(answer(&a));
    EXPECT_EQ(a.code, 20) << "no value get answer after the session closed";
    EXPECT_EQ(a.result, 0) << "no session again: presence accepted";

    // Session start and end accepted.
    send(33, to_board(7), 1);
    ASSERT_TRUE(answer(&a));
    EXPECT_EQ(a.result, 0);
    send(34, to_board(7), 1);
    ASSERT_TRUE(answer(&a));
    EXPECT_EQ(a.code, 40);
    EXPECT_EQ(a.result, 0);
}

TEST_F(ParamBoard, AnswerToTheGroupWhenAsked) {
    int g = hb_socket_ctl(&b_.hb(), AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(g, 0);
    int on = 1;
    setsockopt(g, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(tarnpeer::kGroupPort);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(g, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The group answer may leave the board by either of its links to the
    // control board: listen on both.
    for (const char* ifn : {"tarn0", "tarnw0"}) {
        ifreq ifr{};
        std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", ifn);
        ASSERT_EQ(ioctl(g, SIOCGIFINDEX, &ifr), 0) << ifn;
        ip_mreqn m{};
        m.imr_multiaddr.s_addr = htonl(tarnpeer::kGroupAddr);
        m.imr_ifindex = ifr.ifr_ifindex;
        ASSERT_EQ(setsockopt(g, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m), 0) << ifn;
    }

    Hdr any;
    any.src_addr = tarnpeer::ipv4("10.1.1.1");
    // The request travels once, unacknowledged: ask again until answered.
    pollfd pf{g, POLLIN, 0};
    bool got = false;
    for (int i = 0; i < kTestWaitMs / 2000 && !got; i++) {
        send(17, any, 0);
        got = poll(&pf, 1, 2000) == 1;
    }
    ASSERT_TRUE(got);
    uint8_t buf[1500];
    ssize_t n = recv(g, buf, sizeof buf, 0);
    close(g);
    ASSERT_GE(n, 14 + 45);
    EXPECT_EQ(buf[2], 0x54);
    EXPECT_EQ(buf[3], tarnpeer::F_SUBCTL) << "a group answer asks for no acknowledgement";
    Answer ans;
    ASSERT_TRUE(read_answer(std::vector<uint8_t>(buf + 14, buf + n), &ans));
    EXPECT_EQ(ans.code, 20);
    EXPECT_EQ(ans.result, 0);
}

}  // namespace
