// Raw frames, ARP and ICMP echo on the board's interfaces. The test process
// is the board (its own network namespace); a second namespace plays the
// control-board side: its kernel answers ARP and echo, and its packet
// sockets capture the board's frames or send made-up ARP replies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/brd_rawpkt.h"
#include "plat/plat.h"
#include "plat/plat_raw.h"
#include "hosted/sandbox/sandbox.h"
#include "tests/support/board.h"

namespace {

using Mac = std::array<uint8_t, 6>;
using Frame = std::vector<uint8_t>;

// The 0x02 first byte marks a locally administered unicast address. The fifth byte names the link
// (1 for eth0/peer0, 2 for wan0/peerw0) and the last the side (1 board, 2 peer), so a wrong
// address in a captured frame tells where it came from.
constexpr Mac kEth0Mac = {0x02, 0, 0, 0, 0x01, 0x01};
constexpr Mac kPeer0Mac = {0x02, 0, 0, 0, 0x01, 0x02};
constexpr Mac kWan0Mac = {0x02, 0, 0, 0, 0x02, 0x01};
constexpr Mac kPeerw0Mac = {0x02, 0, 0, 0, 0x02, 0x02};

std::string mac_text(const Mac& m) {
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return b;
}

// The 0x55 in the fourth byte keeps these apart from the four interface addresses above, which
// have 0 there. A result carrying it can only come from an injected ARP reply.
Mac mac_of(uint8_t a, uint8_t b) { return {0x02, 0, 0, 0x55, a, b}; }

// The result is in network byte order, ready to compare with four bytes copied out of a frame.
// getlocaladdress reports host order instead, which is why its checks use literals such as
// 0x0A4D0001 for 10.77.0.1.
uint32_t ip_of(const char* s) { return inet_addr(s); }

sockaddr_in sin_of(const char* ip, uint16_t port = 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = inet_addr(ip);
    a.sin_port = htons(port);
    return a;
}

const char* ip_tool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    // With no executable found a path is still returned, so the later run fails and is reported by
    // the caller's check, and no null pointer reaches the argument list.
    return "/usr/sbin/ip";
}

int run_here(std::vector<std::string> args) {
    // The tool's path must go in before any c_str() is taken: inserting moves the strings and
    // would leave the pointers in argv dangling. args is a by-value copy and outlives the plat_run
    // call.
    args.insert(args.begin(), ip_tool());
    std::vector<const char*> argv;
    for (auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    return plat_run(argv.data());
}

// The control-board side: a network namespace of its own.
int g_peer_ns = -1;

int run_peer(std::vector<std::string> args) {
    args.insert(args.begin(), ip_tool());
    return hb_run_in_netns(g_peer_ns, args);
}

// Runs fn on a thread inside the peer's namespace (sockets made there stay
// there).
template <typename F>
auto in_peer(F fn) -> decltype(fn()) {
    // setns with CLONE_NEWNET moves only the calling thread, so the work is done on a short-lived
    // one and the test's own thread stays on the board side. The join makes it valid for the
    // lambda to write r by reference.
    decltype(fn()) r{};
    std::thread([&] {
        if (setns(g_peer_ns, CLONE_NEWNET) == 0) r = fn();
    }).join();
    return r;
}

int packet_socket_on(const char* ifname, uint16_t proto) {
    // Protocol 0 keeps the socket from receiving until bind names both protocol and interface.
    // Opened with the protocol at once, it could already queue frames from other interfaces.
    int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_ll sll{};
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(proto);
    sll.sll_ifindex = static_cast<int>(if_nametoindex(ifname));
    // Index 0 means the name is unknown, and binding with it would listen on every interface, so
    // it is treated as a failure. On success the caller owns the descriptor and must close it.
    if (sll.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int peer_capture(const char* ifname) {
    // A capture sees only what passes after it is opened, so tests open it before the call whose
    // frames they examine. The socket stays tied to the peer's namespace, and the main thread can
    // read it directly.
    return in_peer([&] { return packet_socket_on(ifname, ETH_P_ALL); });
}

// Next incoming frame (not one the capturing side sent) that satisfies
// `want`, within the generous test bound.
bool next_frame(int fd, const std::function<bool(const Frame&)>& want, Frame* out) {
    // One deadline covers the whole search. Frames that do not match use up the time left and do
    // not restart the wait.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    std::array<uint8_t, 2048> buf;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        end - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        // Both a timeout and an interrupted poll go back to the deadline check, which alone
        // decides when to give up.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        sockaddr_ll from{};
        socklen_t fl = sizeof from;
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &fl);
        if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
        // Frames that `want` turns down are consumed for good. Successive calls on one socket must
        // therefore look for frames in the order they were sent.
        Frame f(buf.begin(), buf.begin() + n);
        if (want(f)) {
            *out = f;
            return true;
        }
    }
}

// There is no length check: off + 1 must lie inside the frame, so test the size first, as the
// predicates below do.
uint16_t be16(const Frame& f, size_t off) { return static_cast<uint16_t>(f[off] << 8 | f[off + 1]); }

// Internet checksum over bytes as the receiving side computes it: 0 when the
// checksum stored in them is right.
uint16_t inet_verify(const uint8_t* p, size_t n, uint32_t acc = 0) {
    // `acc` lets the caller add a pseudo header that is not in the bytes. With a right checksum
    // the words add up to 0xFFFF after folding, for example 0x1FFFE becomes 0xFFFE + 1 = 0xFFFF,
    // and the complement is 0.
    for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) acc += static_cast<uint32_t>(p[n - 1] << 8);
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<uint16_t>(~acc & 0xFFFF);
}

bool is_ipv4_to(const Frame& f, uint8_t proto, const char* dst) {
    // 34 bytes are the Ethernet header (14) plus an IPv4 header without options (20). The protocol
    // is at 14 + 9 = 23 and the destination address at 14 + 16 = 30. The size test comes first so
    // the later reads stay in range.
    if (f.size() < 34 || be16(f, 12) != 0x0800 || f[23] != proto) return false;
    uint32_t d;
    std::memcpy(&d, &f[30], 4);
    return d == ip_of(dst);
}

// A made-up ARP reply sent by the peer to the board: Ethernet source
// `eth_src`, ARP sender `snd_mac`/`snd_ip`, ARP target `tgt_ip`. Returns
// once the board's side has it.
void inject_arp_reply(const char* peer_if, const char* board_if, const Mac& board_mac,
                      const Mac& eth_src, const Mac& snd_mac, const char* snd_ip,
                      const char* tgt_ip) {
    // 60 bytes is the smallest Ethernet frame without its check sequence. ARP fills 14 + 28 = 42
    // of them and the rest stays zero as padding.
    Frame f(60, 0);
    std::memcpy(&f[0], board_mac.data(), 6);
    std::memcpy(&f[6], eth_src.data(), 6);
    f[12] = 0x08, f[13] = 0x06;
    // Hardware type 1 (Ethernet), protocol type 0x0800 (IPv4), address lengths 6 and 4, operation
    // 2 (reply).
    const uint8_t arp[8] = {0, 1, 0x08, 0, 6, 4, 0, 2};
    std::memcpy(&f[14], arp, 8);
    std::memcpy(&f[22], snd_mac.data(), 6);
    uint32_t sip = ip_of(snd_ip), tip = ip_of(tgt_ip);
    std::memcpy(&f[28], &sip, 4);
    // The target MAC is the board's even when tgt_ip is another host's, so a reply meant for
    // someone else differs in its target IP only.
    std::memcpy(&f[32], board_mac.data(), 6);
    std::memcpy(&f[38], &tip, 4);

    // This listener has to be open before the send, or the frame could arrive unseen and the wait
    // below would run out.
    int seen = packet_socket_on(board_if, ETH_P_ARP);
    ASSERT_GE(seen, 0);
    int tx = in_peer([&] { return packet_socket_on(peer_if, ETH_P_ARP); });
    ASSERT_GE(tx, 0);
    ASSERT_EQ(send(tx, f.data(), f.size(), 0), 60);
    close(tx);
    Frame got;
    // Only the first 42 bytes are compared, which is everything but the padding. Other ARP traffic
    // on the link is skipped.
    EXPECT_TRUE(next_frame(seen, [&](const Frame& g) { return g.size() >= 42 && std::memcmp(&g[0], f.data(), 42) == 0; }, &got));
    close(seen);
}

// The peer namespace, both links and the board's ARP devices are made once and shared by all tests
// of this fixture. Nothing takes them down between tests, so interfaces, queued frames and
// counters carry over from one test to the next.
class RawPkt : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The suite setup can run again in the same process, for example when tests are repeated.
        // The links then exist already and adding them a second time would fail.
        if (g_peer_ns >= 0) return;
        std::thread([] {
            // The namespace is created on a helper thread so that the main thread keeps the
            // board's. The path must be thread-self, since /proc/self would name the main thread's
            // namespace. The open descriptor keeps the new namespace alive after the thread ends.
            if (unshare(CLONE_NEWNET) == 0)
                g_peer_ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }).join();
        ASSERT_GE(g_peer_ns, 0) << std::strerror(errno);
        std::string me = std::to_string(getpid());
        struct Pair {
            const char *board, *peer, *board_ip, *peer_ip;
            Mac bmac, pmac;
        };
        for (const Pair& p : {Pair{"eth0", "peer0", "10.77.0.1/24", "10.77.0.2/24", kEth0Mac, kPeer0Mac},
                              Pair{"wan0", "peerw0", "10.78.0.1/24", "10.78.0.2/24", kWan0Mac, kPeerw0Mac}}) {
            // Each veth pair is created on the peer side, and `netns` with this process's id puts
            // the other end on the board side. That end must be there before run_here can give it
            // an address.
            ASSERT_EQ(run_peer({"link", "add", p.peer, "address", mac_text(p.pmac), "type", "veth",
                                "peer", "name", p.board, "address", mac_text(p.bmac), "netns", me}),
                      0);
            ASSERT_EQ(run_peer({"addr", "add", p.peer_ip, "dev", p.peer}), 0);
            ASSERT_EQ(run_peer({"link", "set", p.peer, "up"}), 0);
            ASSERT_EQ(run_here({"addr", "add", p.board_ip, "dev", p.board}), 0);
            ASSERT_EQ(run_here({"link", "set", p.board, "up"}), 0);
        }
        // A frame sent before the link has its carrier is lost: wait for both.
        for (const char* ifn : {"eth0", "wan0"}) {
            std::string path = std::string("/sys/class/net/") + ifn + "/carrier";
            bool up = false;
            // The loop sleeps 10 ms a try, kTestWaitMs in total. Reading the carrier file of an
            // interface that is down fails, and that counts as not up yet.
            for (int i = 0; i < kTestWaitMs / 10 && !up; i++) {
                std::ifstream f(path);
                int c = 0;
                up = (f >> c) && c == 1;
                if (!up) usleep(10000);
            }
            ASSERT_TRUE(up) << ifn;
        }
        // The ARP devices exist from here on, so replies sent to the board
        // before a wait are kept for it.
        ASSERT_EQ(gethwaddress(0, nullptr, nullptr, XARP_MODE_SEND, 0), -6);
        // The calls are made for their side effect of opening the device. With no destination
        // given they end in -6, which is the expected result here and not a setup failure.
        ASSERT_EQ(gethwaddress(1, nullptr, nullptr, XARP_MODE_SEND, 0), -6);
    }
};

// ------------------------------------------------------------ frame layout

TEST(RawPktFrames, UdpFrameBytes) {
    XFrame f;
    const Mac dst = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    // The frame is built from the inside out: payload, then UDP, IP and Ethernet, each put in
    // front of what is there. The UDP step already needs both IP addresses because its checksum
    // covers them.
    ASSERT_EQ(xxx_setPayload(&f, "zelk", 4), 0);
    uint32_t src = ip_of("192.168.1.10"), dip = ip_of("192.168.1.20");
    ASSERT_EQ(xxx_setupUDP(&f, 5588, 6254, src, dip, true), 0);
    ASSERT_EQ(xxx_setupIP(&f, 0x68, 0x1234, 128, 17, src, dip), 0);
    ASSERT_EQ(xxx_setupETH(&f, dst.data(), kEth0Mac.data(), 0x0800), 0);
    // The IP length is 20 + 8 + 4 = 32 (0x0020) and the UDP length 8 + 4 = 12 (0x000c). The IP
    // header's words without the checksum add up to 0x25b3b, which folds to 0x5b3d, and its
    // complement is the 0xa4c2 stored here.
    const std::vector<uint8_t> want = {
        0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x02, 0x00, 0x00, 0x00, 0x01, 0x01, 0x08, 0x00, 0x45,
        0x68, 0x00, 0x20, 0x12, 0x34, 0x00, 0x00, 0x80, 0x11, 0xa4, 0xc2, 0xc0, 0xa8, 0x01, 0x0a,
        0xc0, 0xa8, 0x01, 0x14, 0x15, 0xd4, 0x18, 0x6e, 0x00, 0x0c, 0x67, 0x54, 0x7a, 0x65, 0x6c,
        0x6b};
    // The three headers have used up all 42 bytes in front of the payload, so the frame begins at
    // the very start of the buffer.
    EXPECT_EQ(f.start, 0);
    EXPECT_EQ(std::vector<uint8_t>(f.buf.begin() + f.start, f.buf.begin() + f.start + f.len), want);

    // No room for a further header in front; a payload over one frame.
    EXPECT_EQ(xxx_setupETH(&f, dst.data(), kEth0Mac.data(), 0x0800), -1);
    std::vector<uint8_t> big(XXX_UDP_PAYLOAD_MAX + 1, 0);
    EXPECT_EQ(xxx_setPayload(&f, big.data(), big.size()), -1);
    // Exactly the maximum is still accepted, and the same XFrame can be filled again after earlier
    // use and after a refused payload.
    EXPECT_EQ(xxx_setPayload(&f, big.data(), XXX_UDP_PAYLOAD_MAX), 0);
}

TEST(RawPktFrames, ChecksumsAndByteOrder) {
    // A known IPv4 header (checksum field zero) and its checksum.
    const uint8_t hdr[20] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                             0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    // The length argument counts 16-bit words: 10 words are the 20 header bytes.
    EXPECT_EQ(xxx_checkIp(hdr, 10), 0xb861);
    // A trailing odd byte counts as the high byte of a last word.
    const uint8_t odd[3] = {0x01, 0x02, 0x03};
    // The added 3 is the data length, which is part of the sum. The zero arguments add nothing, so
    // the sum is 0x0405 and the result 0xFBFA.
    EXPECT_EQ(xxx_tcpCheck(odd, 3, 0, 0, 0), static_cast<uint16_t>(~(0x0102 + 0x0300 + 3)));

    uint8_t b[6] = {};
    // Values are stored high byte first whatever the host's order: 0x0A4D0001 at offset 2 ends
    // with 0x01 in b[5].
    xxx_put16(b, 0, 0xF55A);
    xxx_put32(b, 2, 0x0A4D0001);
    EXPECT_EQ(b[0], 0xF5);
    EXPECT_EQ(b[5], 0x01);
    EXPECT_EQ(xxx_get16(b, 0), 0xF55A);
    EXPECT_EQ(xxx_get32(b, 2), 0x0A4D0001u);
    // The swap functions reverse the bytes on every host, unlike htons, which does nothing on a
    // big-endian one.
    EXPECT_EQ(xxx_intSwap(0x1234), 0x3412);
    EXPECT_EQ(xxx_longSwap(0x12345678u), 0x78563412u);

    char name[5];
    // Five bytes of room leave four characters and the terminator, so the name is cut and still
    // ends properly.
    xxx_strcpy(name, "wan0-long", sizeof name);
    EXPECT_STREQ(name, "wan0");

    timeval a{10, 999999}, z{12, 1000};  // 1.001001 s
    // The microsecond parts give 1000 - 999999, a negative number that has to be taken from the 2
    // whole seconds: 2000000 - 998999 = 1001001 us, or 1001 ms. The second pair shows that the
    // remainder is dropped: 1999 us is 1 ms.
    EXPECT_EQ(xxx_timeDiff(&a, &z), 1001);
    timeval c{10, 0}, d{10, 1999};
    EXPECT_EQ(xxx_timeDiff(&c, &d), 1);

    // The second field is the descriptor that the search looks for. The nodes themselves are
    // linked into the list, so each must stay alive until it has been taken out.
    XSendOpts r1{nullptr, 5, 0, 128}, r2{nullptr, 7, 4, 64}, stray{nullptr, 9, 0, 0};
    XSendOpts* list = nullptr;
    xxx_enqueueOpts(&list, &r1);
    xxx_enqueueOpts(&list, &r2);
    EXPECT_EQ(xxx_searchOptsByFd(list, 7), &r2);
    xxx_dequeueOpts(&list, &stray);  // not in the list: nothing happens
    xxx_dequeueOpts(&list, &r1);
    EXPECT_EQ(list, &r2);
    EXPECT_EQ(xxx_searchOptsByFd(list, 5), nullptr);
}

// --------------------------------------------------------------- sendtomac

int udp_bound(const char* ip, uint16_t port) {
    // The socket belongs to the namespace of the calling thread, so a peer-side one has to be made
    // through in_peer. The result is -1 when either step fails; otherwise the caller closes it.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = sin_of(ip, port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST_F(RawPkt, SendToMacFramesOnTheWire) {
    int cap = peer_capture("peer0");
    ASSERT_GE(cap, 0);
    int rx = in_peer([] { return udp_bound("10.77.0.2", 40001); });
    ASSERT_GE(rx, 0);
    int s = udp_bound("10.77.0.1", 40000);
    ASSERT_GE(s, 0);
    sockaddr_in to = sin_of("10.77.0.2", 40001);
    auto udp_to_peer = [](const Frame& f) { return is_ipv4_to(f, 17, "10.77.0.2"); };
    const std::string text = "event for the control board";

    // The result counts the whole frame: 14 + 20 + 8 = 42 header bytes plus the 27 of the text, 69
    // in all.
    ASSERT_EQ(sendtomac(s, 0, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&to),
                        sizeof to, kPeer0Mac.data()),
              static_cast<int>(42 + text.size()));
    Frame f;
    ASSERT_TRUE(next_frame(cap, udp_to_peer, &f));
    ASSERT_EQ(f.size(), 42 + text.size());
    EXPECT_EQ(0, std::memcmp(&f[0], kPeer0Mac.data(), 6));
    EXPECT_EQ(0, std::memcmp(&f[6], kEth0Mac.data(), 6));
    EXPECT_EQ(f[14], 0x45);
    EXPECT_EQ(f[15], 0);                             // socket's TOS left at 0
    EXPECT_EQ(be16(f, 16), 20 + 8 + text.size());
    EXPECT_EQ(be16(f, 20), 0);                       // no flags, no fragment
    EXPECT_EQ(f[22], 64);                            // the socket's own TTL
    EXPECT_EQ(inet_verify(&f[14], 20), 0);
    EXPECT_EQ(be16(f, 34), 40000);
    EXPECT_EQ(be16(f, 36), 40001);
    EXPECT_EQ(be16(f, 38), 8 + text.size());
    // The UDP checksum also covers a pseudo header that is not sent: both IP addresses (frame
    // bytes 26 to 33), a zero byte, the protocol and the UDP length. It is rebuilt here from the
    // captured frame and its sum handed to inet_verify.
    uint8_t pseudo[12] = {0};
    std::memcpy(pseudo, &f[26], 8);
    pseudo[9] = 17;
    pseudo[10] = static_cast<uint8_t>((8 + text.size()) >> 8);
    pseudo[11] = static_cast<uint8_t>(8 + text.size());
    uint32_t acc = 0;
    for (int i = 0; i < 12; i += 2) acc += static_cast<uint32_t>(pseudo[i] << 8 | pseudo[i + 1]);
    // In UDP over IPv4 a zero field means that no checksum was sent, so it is ruled out before the
    // sum is verified.
    EXPECT_NE(be16(f, 40), 0);
    EXPECT_EQ(inet_verify(&f[34], 8 + text.size(), acc), 0);
    EXPECT_EQ(std::string(f.begin() + 42, f.end()), text);
    uint16_t id1 = be16(f, 18);

    // The peer's own stack takes the datagram.
    char got[64] = {};
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kTestWaitMs), 1);
    ASSERT_EQ(recv(rx, got, sizeof got, 0), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(text, got);

    // TOS and TTL set on the socket, UDP checksums off, bound to any address.
    int any = udp_bound("0.0.0.0", 40002);
    ASSERT_GE(any, 0);
    int tos = 0x68, ttl = 7, nocheck = 1;
    ASSERT_EQ(setsockopt(any, IPPROTO_IP, IP_TOS, &tos, sizeof tos), 0);
    ASSERT_EQ(setsockopt(any, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl), 0);
    ASSERT_EQ(setsockopt(any, SOL_SOCKET, SO_NO_CHECK, &nocheck, sizeof nocheck), 0);
    ASSERT_EQ(sendtomac(any, 0, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to,
                        kPeer0Mac.data()),
              43);
    ASSERT_TRUE(next_frame(cap, udp_to_peer, &f));
    // The cast makes the comparison wrap with the 16-bit field: after 65535 comes 0.
    EXPECT_EQ(be16(f, 18), static_cast<uint16_t>(id1 + 1));  // next identification
    EXPECT_EQ(f[15], 0x68);
    EXPECT_EQ(f[22], 7);
    EXPECT_EQ(inet_verify(&f[14], 20), 0);
    uint32_t src;
    std::memcpy(&src, &f[26], 4);
    EXPECT_EQ(src, ip_of("10.77.0.1"));  // the interface's address
    EXPECT_EQ(be16(f, 34), 40002);
    EXPECT_EQ(be16(f, 40), 0);  // no UDP checksum
    close(any);
    close(s);
    close(rx);
    close(cap);
}

TEST_F(RawPkt, SendToMacOwnAddressGoesThroughTheSocket) {
    int rx = udp_bound("10.77.0.1", 40011);
    int s = udp_bound("10.77.0.1", 40010);
    ASSERT_GE(rx, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to = sin_of("10.77.0.1", 40011);
    // For one of the board's own addresses no frame is built. The result is therefore the 4
    // payload bytes and not 46, and the datagram arrives although the MAC passed in is the peer's.
    EXPECT_EQ(sendtomac(s, 0, "self", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to,
                        kPeer0Mac.data()),
              4);  // the socket's own send result
    char got[8] = {};
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, kTestWaitMs), 1);
    EXPECT_EQ(recv(rx, got, sizeof got, 0), 4);
    EXPECT_STREQ(got, "self");
    close(rx);
    close(s);
}

TEST_F(RawPkt, SendToMacRefusalsAndLateInterface) {
    int s = udp_bound("10.77.0.1", 40020);
    int tcp = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in to = sin_of("10.77.0.2", 40021);
    auto* sa = reinterpret_cast<sockaddr*>(&to);
    std::vector<uint8_t> big(XXX_UDP_PAYLOAD_MAX + 1, 'b');
    // Each row changes one argument of a call that would otherwise succeed, so the code returned
    // belongs to that argument: -1 for the socket, -7 for the interface number, -9 for the payload
    // size, destination or MAC.
    struct Case {
        const char* what;
        int sock, ifno;
        size_t len;
        const sockaddr* to;
        const uint8_t* mac;
        int want;
    } cases[] = {
        {"stream socket", tcp, 0, 3, sa, kPeer0Mac.data(), -1},
        {"not a socket", -1, 0, 3, sa, kPeer0Mac.data(), -1},
        {"interface 3", s, 3, 3, sa, kPeer0Mac.data(), -7},
        {"interface -1", s, -1, 3, sa, kPeer0Mac.data(), -7},
        {"payload over one frame", s, 0, big.size(), sa, kPeer0Mac.data(), -9},
        {"no destination", s, 0, 3, nullptr, kPeer0Mac.data(), -9},
        {"no MAC", s, 0, 3, sa, nullptr, -9},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sendtomac(c.sock, c.ifno, big.data(), c.len, 0, c.to, sizeof to, c.mac), c.want)
            << c.what;

    uint8_t mac[6];
    uint32_t ip = 0;
    EXPECT_EQ(getlocaladdress(0, mac, &ip), 0);
    EXPECT_EQ(0, std::memcmp(mac, kEth0Mac.data(), 6));
    EXPECT_EQ(ip, 0x0A4D0001u);
    // A null MAC pointer is accepted when only the IP address is wanted.
    EXPECT_EQ(getlocaladdress(1, nullptr, &ip), 0);
    EXPECT_EQ(ip, 0x0A4E0001u);
    EXPECT_EQ(getlocaladdress(3, mac, &ip), -2);

    // "eth1" gets its entry the first time it exists.
    if (if_nametoindex("eth1") == 0) {
        // Number 2 is valid, but its interface does not exist yet, so the code is -8 and not the
        // -7 of a number out of range. The enclosing check skips this part when an earlier run in
        // the process has already made eth1.
        EXPECT_EQ(sendtomac(s, 2, "abc", 3, 0, sa, sizeof to, kPeer0Mac.data()), -8);
        EXPECT_EQ(getlocaladdress(2, mac, &ip), -2);
        ASSERT_EQ(run_here({"link", "add", "eth1", "type", "veth", "peer", "name", "dsp0"}), 0);
        ASSERT_EQ(run_here({"link", "set", "dsp0", "up"}), 0);
        ASSERT_EQ(run_here({"link", "set", "eth1", "up"}), 0);
    }
    // 42 + 3 = 45: the same call now succeeds, even though eth1 has no IP address of its own.
    EXPECT_EQ(sendtomac(s, 2, "abc", 3, 0, sa, sizeof to, kPeer0Mac.data()), 45);
    EXPECT_EQ(getlocaladdress(2, mac, &ip), 0);
    EXPECT_EQ(ip, 0u);  // eth1 has no address
    close(tcp);
    close(s);
}

// ------------------------------------------------------------ gethwaddress

TEST_F(RawPkt, ArpResolvesThroughThePeerKernel) {
    int cap = peer_capture("peer0");
    ASSERT_GE(cap, 0);
    sockaddr_in peer = sin_of("10.77.0.2");
    uint8_t mac[6] = {};
    // A request the loaded peer kernel drops is asked again.
    auto resolve = [&](int ifno, const sockaddr_in* to, int mode) {
        int rc = -1;
        // Six tries share the test's time bound, each waiting a sixth of it, and the first success
        // ends the loop.
        for (int i = 0; i < 6 && rc != 0; i++) rc = gethwaddress(ifno, to, mac, mode, kTestWaitMs / 6);
        return rc;
    };
    ASSERT_EQ(resolve(0, &peer, XARP_MODE_WAIT), 0);
    EXPECT_EQ(0, std::memcmp(mac, kPeer0Mac.data(), 6));

    // The request on the wire: 60 bytes to the broadcast address.
    Frame f;
    ASSERT_TRUE(next_frame(cap, [](const Frame& g) { return g.size() >= 42 && be16(g, 12) == 0x0806; }, &f));
    ASSERT_EQ(f.size(), 60u);
    const Mac bc = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    EXPECT_EQ(0, std::memcmp(&f[0], bc.data(), 6));
    EXPECT_EQ(0, std::memcmp(&f[6], kEth0Mac.data(), 6));
    // The same fixed ARP fields as in a reply, but with operation 1, a request.
    const uint8_t head[8] = {0, 1, 0x08, 0x00, 6, 4, 0, 1};
    EXPECT_EQ(0, std::memcmp(&f[14], head, 8));
    EXPECT_EQ(0, std::memcmp(&f[22], kEth0Mac.data(), 6));
    uint32_t sip, tip;
    std::memcpy(&sip, &f[28], 4);
    std::memcpy(&tip, &f[38], 4);
    EXPECT_EQ(sip, ip_of("10.77.0.1"));
    // The target MAC, not yet known, is filled with the broadcast address and not with zeros.
    EXPECT_EQ(0, std::memcmp(&f[32], bc.data(), 6));
    EXPECT_EQ(tip, ip_of("10.77.0.2"));
    // 60 - 42 = 18 bytes of padding, all zero.
    EXPECT_EQ(Frame(f.begin() + 42, f.end()), Frame(18, 0));

    // Strict mode on the second interface.
    sockaddr_in wpeer = sin_of("10.78.0.2");
    ASSERT_EQ(resolve(1, &wpeer, XARP_MODE_WAIT | XARP_MODE_WAIT_STRICT), 0);
    EXPECT_EQ(0, std::memcmp(mac, kPeerw0Mac.data(), 6));

    // Send only: 0 at once, the request goes out.
    sockaddr_in other = sin_of("10.77.0.3");
    EXPECT_EQ(gethwaddress(0, &other, nullptr, XARP_MODE_SEND, 0), 0);
    ASSERT_TRUE(next_frame(cap, [](const Frame& g) {
        // Byte 41 is the last byte of the target IP. It tells this request for .3 from repeated
        // ones for .2 that may still be queued in the capture.
        return g.size() == 60 && be16(g, 12) == 0x0806 && g[41] == 3;
    }, &f));
    close(cap);
}

TEST_F(RawPkt, ArpArgumentsAndOwnAddress) {
    sockaddr_in peer = sin_of("10.77.0.2");
    sockaddr_in self = sin_of("10.77.0.1");
    uint8_t mac[6] = {};
    // A mode needs at least one known flag: 0 and 8 are both refused. A null MAC is refused with
    // either wait flag, while a plain send accepts it.
    EXPECT_EQ(gethwaddress(0, &peer, mac, 0, 10), -1);
    EXPECT_EQ(gethwaddress(0, &peer, mac, 8, 10), -1);
    EXPECT_EQ(gethwaddress(0, &peer, nullptr, XARP_MODE_WAIT, 10), -2);
    EXPECT_EQ(gethwaddress(0, &peer, nullptr, XARP_MODE_WAIT_STRICT, 10), -2);
    // Interface 2 is refused here whether or not eth1 exists, although sendtomac can use it once
    // it does.
    EXPECT_EQ(gethwaddress(2, &peer, mac, XARP_MODE_WAIT, 10), -4);
    EXPECT_EQ(gethwaddress(-1, &peer, mac, XARP_MODE_WAIT, 10), -4);
    // The board's own address is answered from the interface itself, so even a timeout of 0
    // succeeds.
    EXPECT_EQ(gethwaddress(0, &self, mac, XARP_MODE_WAIT, 0), 0);
    EXPECT_EQ(0, std::memcmp(mac, kEth0Mac.data(), 6));
    // Nobody answers for this address.
    sockaddr_in none = sin_of("10.77.0.30");
    EXPECT_EQ(gethwaddress(0, &none, mac, XARP_MODE_WAIT, 50), -7);
}

TEST_F(RawPkt, ArpRepliesFilteredStrictAndLoose) {
    uint8_t mac[6] = {};
    // For .20: a reply meant for another host, one whose Ethernet source is
    // not its sender, then a good one. Strict mode takes the good one.
    inject_arp_reply("peer0", "eth0", kEth0Mac, mac_of(1, 1), mac_of(1, 1), "10.77.0.20", "10.77.0.99");
    inject_arp_reply("peer0", "eth0", kEth0Mac, mac_of(2, 0xaa), mac_of(2, 2), "10.77.0.20", "10.77.0.1");
    inject_arp_reply("peer0", "eth0", kEth0Mac, mac_of(3, 3), mac_of(3, 3), "10.77.0.20", "10.77.0.1");
    sockaddr_in t20 = sin_of("10.77.0.20");
    // All three replies were sent before this call and are read in order. The first fails on its
    // target IP and the second on its Ethernet source. Each carries a different MAC, so the result
    // shows which one was taken.
    ASSERT_EQ(gethwaddress(0, &t20, mac, XARP_MODE_WAIT | XARP_MODE_WAIT_STRICT, kTestWaitMs), 0);
    EXPECT_EQ(0, std::memcmp(mac, mac_of(3, 3).data(), 6));

    // Loose mode takes the sender MAC even when the Ethernet source differs.
    inject_arp_reply("peer0", "eth0", kEth0Mac, mac_of(4, 0xaa), mac_of(4, 4), "10.77.0.21", "10.77.0.1");
    sockaddr_in t21 = sin_of("10.77.0.21");
    ASSERT_EQ(gethwaddress(0, &t21, mac, XARP_MODE_WAIT, kTestWaitMs), 0);
    EXPECT_EQ(0, std::memcmp(mac, mac_of(4, 4).data(), 6));
}

TEST_F(RawPkt, ArpReplyFromOwnAddressIsAConflict) {
    inject_arp_reply("peer0", "eth0", kEth0Mac, mac_of(6, 6), mac_of(6, 6), "10.77.0.1", "10.77.0.1");
    // These checks come before the capture of stdout starts, so leaving the test here cannot leave
    // the output captured.
    ASSERT_NE(g_tblArpSend, nullptr);
    ASSERT_NE(g_tblArpSend->dev[0], nullptr);
    uint8_t mac[6] = {};
    testing::internal::CaptureStdout();
    // The receive step is called directly because gethwaddress answers for the board's own address
    // without listening, as the argument test shows. The conflict is reported on stdout and the
    // wait still ends in -7, since such a reply resolves nothing.
    int rc = xarp_recvArp(g_tblArpSend->dev[0], ip_of("10.77.0.1"), mac, 200, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, -7);
    EXPECT_NE(out.find("\n\r**** somebody use my ip address! ****\n\r"), std::string::npos) << out;
}

// -------------------------------------------------------------------- ping

bool is_echo_request(const Frame& f, const char* dst) {
    // ICMP type 8 is an echo request. 42 bytes make sure that the whole 8-byte ICMP header is
    // there for the checks that follow.
    return is_ipv4_to(f, 1, dst) && f.size() >= 42 && f[34] == 8;
}

TEST_F(RawPkt, PingAnsweredByThePeerKernel) {
    int cap = peer_capture("peer0");
    ASSERT_GE(cap, 0);
    // The peer's MAC is already at the board when ping looks for it.
    inject_arp_reply("peer0", "eth0", kEth0Mac, kPeer0Mac, kPeer0Mac, "10.77.0.2", "10.77.0.1");
    // The code point is a global that ping picks up, so it is set before the call and put back to
    // 0 once the frame is checked. It fills the upper six bits of the TOS byte: 26 * 4 = 104.
    g_ucDSCP = 26;
    sockaddr_in peer = sin_of("10.77.0.2");
    ASSERT_EQ(ping(0, &peer, kTestWaitMs, 0), 0);
    // Read after the call, the counter holds the number that the request just sent has used.
    uint16_t seq = g_seqIcmpReq;

    Frame f;
    ASSERT_TRUE(next_frame(cap, [](const Frame& g) { return is_echo_request(g, "10.77.0.2"); }, &f));
    ASSERT_EQ(f.size(), 14u + 20 + 8 + 32);
    EXPECT_EQ(0, std::memcmp(&f[0], kPeer0Mac.data(), 6));
    EXPECT_EQ(0, std::memcmp(&f[6], kEth0Mac.data(), 6));
    EXPECT_EQ(f[14], 0x45);
    EXPECT_EQ(f[15], 26 * 4);      // TOS from the DiffServ code point
    EXPECT_EQ(be16(f, 16), 60);
    EXPECT_EQ(be16(f, 18), seq);   // identification = sequence
    EXPECT_EQ(be16(f, 20), 0);
    EXPECT_EQ(f[22], 128);
    EXPECT_EQ(inet_verify(&f[14], 20), 0);
    EXPECT_EQ(f[35], 0);
    // The ICMP identifier, 0xF55A, which is the same in every request; the sequence number after
    // it tells them apart.
    EXPECT_EQ(be16(f, 38), 62810);
    EXPECT_EQ(be16(f, 40), seq);
    // The ICMP checksum covers its 8 header bytes and 32 data bytes, with no pseudo header.
    EXPECT_EQ(inet_verify(&f[34], 40), 0);
    EXPECT_EQ(std::string(f.begin() + 42, f.end()), "abcdefghijklmnopqrstuvwabcdefghi");
    g_ucDSCP = 0;

    // Strict ping on the second interface, with the next sequence number.
    inject_arp_reply("peerw0", "wan0", kWan0Mac, kPeerw0Mac, kPeerw0Mac, "10.78.0.2", "10.78.0.1");
    sockaddr_in wpeer = sin_of("10.78.0.2");
    EXPECT_EQ(ping(1, &wpeer, kTestWaitMs, 1), 0);
    EXPECT_EQ(g_seqIcmpReq, static_cast<uint16_t>(seq + 1));
    close(cap);
}

TEST_F(RawPkt, PingFailures) {
    int cap = peer_capture("peer0");
    ASSERT_GE(cap, 0);
    sockaddr_in peer = sin_of("10.77.0.2");
    EXPECT_EQ(ping(2, &peer, 10, 0), -2);
    EXPECT_EQ(ping(-1, &peer, 10, 0), -2);

    // No ARP answer within 100 ms: no echo request at all.
    sockaddr_in silent = sin_of("10.77.0.40");
    uint16_t before = g_seqIcmpReq;
    EXPECT_EQ(ping(0, &silent, 10, 0), -4);
    // The sequence number is used up only when a request is really built, so a failed address
    // lookup leaves it unchanged.
    EXPECT_EQ(g_seqIcmpReq, before);

    // A MAC that nobody owns: the request goes out, no reply comes.
    inject_arp_reply("peer0", "eth0", kEth0Mac, mac_of(4, 1), mac_of(4, 1), "10.77.0.41", "10.77.0.1");
    sockaddr_in ghost = sin_of("10.77.0.41");
    // The injected reply settles the address lookup, so the request is sent. The peer's kernel
    // ignores a frame addressed to another MAC, and the result is -6 (no echo reply) where the
    // silent host gave -4.
    EXPECT_EQ(ping(0, &ghost, 200, 0), -6);
    Frame f;
    bool saw_silent = false;
    ASSERT_TRUE(next_frame(cap, [&](const Frame& g) {
        // The ping to .40 ran before the one to .41, so any request to .40 would pass through this
        // predicate before the wanted frame ends the search.
        if (is_echo_request(g, "10.77.0.40")) saw_silent = true;
        return is_echo_request(g, "10.77.0.41");
    }, &f));
    EXPECT_FALSE(saw_silent);
    EXPECT_EQ(0, std::memcmp(&f[0], mac_of(4, 1).data(), 6));
    close(cap);
}

// The hosted layer opens no packet socket outside a board sandbox.
TEST_F(RawPkt, PacketSocketsOnlyInsideTheBoardSandbox) {
    ASSERT_EQ(plat_packet_allowed(), 1);
    // The value is copied because the setenv below may invalidate the pointer from getenv. The
    // assertion above also ensures that the variable is set: without it plat_packet_allowed()
    // returns 0, as checked further down.
    std::string token = std::getenv("ZELK_SANDBOX");
    setenv("ZELK_SANDBOX", "not-this-board", 1);
    // Cleared first, so that the EPERM seen below comes from this call and not from an earlier
    // failure.
    errno = 0;
    EXPECT_EQ(plat_packet_socket(SOCK_RAW, ETH_P_ARP), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(xarp_allocDevice("eth0"), nullptr);
    sockaddr_in peer = sin_of("10.77.0.2");
    EXPECT_EQ(ping(0, &peer, 10, 0), -3);
    unsetenv("ZELK_SANDBOX");
    EXPECT_EQ(plat_packet_allowed(), 0);
    // The environment is consulted again on each call, so putting the token back is enough to
    // allow packet sockets for the tests that follow.
    setenv("ZELK_SANDBOX", token.c_str(), 1);
    EXPECT_EQ(plat_packet_allowed(), 1);
}

}  // namespace
