// Header, checksum and authenticator of the board against the control-board
// peer's own implementation.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "core/config.h"
#include "core/ptmsgq.h"
#include "link/pt_pkt_cmn.h"
#include "link/pt_rbuf.h"
#include "tests/peer/tarn_peer.h"

namespace {

// A Type3 queue message with its header.
bool make_msg(uint8_t* msg, uint8_t sender, uint8_t code, uint32_t sub, const void* d1, uint16_t l1,
              const void* d2, uint16_t l2) {
    // The parameters are written first because the header needs the size they return. A size of
    // zero or less stops before the header is written, and the message must then not be used.
    int n = ptMsgQWriteParamType3(msg, sub, d1, l1, d2, l2);
    return n > 0 && ptMsgQWriteHeaderAll(msg, sender, code, static_cast<uint16_t>(n)) == 0;
}

// Payload byte i is fill + i * 7 cut to eight bits, so fill 0xFF gives FF, 06, 0D. Sealing with
// key 0 does no harm: the tests work out the authenticator again with their own key, and the one
// stored in the packet does not enter that result.
std::vector<uint8_t> make_pkt(uint8_t type, uint8_t flags, uint16_t seq, uint16_t ack, size_t plen,
                              uint8_t fill) {
    tarnpeer::Packet p;
    p.type = type;
    p.flags = flags;
    p.seq = seq;
    p.ack = ack;
    for (size_t i = 0; i < plen; i++) p.payload.push_back(static_cast<uint8_t>(fill + i * 7));
    return tarnpeer::seal(&p, 0, tarnpeer::default_auth());
}

// The board returns its result in network order; ntohs makes it comparable with the peer's value
// and with literals.
uint16_t board_cks(const std::vector<uint8_t>& b) {
    return ntohs(ptPktCmnBuildChecksum(b.data(), b.size()));
}
// The key comes in host order and is swapped for the board. The board's last argument is the
// reverse of `partial`: 0 asks for the partial form, 1 for the full one.
uint16_t board_mac(const std::vector<uint8_t>& b, uint32_t key_host, bool partial) {
    return ntohs(ptPktCmnBuildMAC(b.data(), b.size(), htonl(key_host), partial ? 0 : 1));
}

}  // namespace

TEST(LinkAuth, BoardAndPeerAgreeOnChecksumAndAuthenticator) {
    struct Case {
        uint8_t type, flags;
        size_t plen;
        uint32_t key;
    };
    // Payloads of 9 and 10 bytes sit on either side of the partial form's limit, and odd lengths
    // exercise the unpaired last byte. With the 14-byte header, 1006 makes a 1020-byte packet.
    const Case cases[] = {
        {0x21, 0x04, 0, 0x0A010101},    {0x21, 0x04, 1, 0x0A010108},   {0x22, 0x84, 9, 0x0A010108},
        {0x22, 0x84, 10, 0x0A010108},   {0x12, 0x81, 0, 0xF2699621},   {0x31, 0x84, 33, 0xF0A55A0F},
        {0x53, 0x44, 17, 0xAC1F0101},   {0x21, 0x0C, 1006, 0xFFFFFFFF}, {0x54, 0x20, 255, 0},
        {0x21, 0x00, 7, 0x00FF00FF},
    };
    auto s = tarnpeer::default_auth();
    for (const Case& c : cases) {
        for (uint8_t fill : {0x00, 0xFF, 0x5A}) {
            // The sequence number changes with length and fill, and the fill doubles as the ack
            // number, so header bytes vary too: length 9 with fill 0x5A gives 9 * 31 + 90 = 369.
            auto b = make_pkt(c.type, c.flags, static_cast<uint16_t>(c.plen * 31 + fill), fill, c.plen, fill);
            SCOPED_TRACE(::testing::Message() << "type " << int(c.type) << " len " << c.plen << " fill "
                                              << int(fill));
            EXPECT_EQ(board_cks(b), tarnpeer::checksum(b.data(), b.size()));
            bool partial = (c.flags & 0x80) != 0;
            EXPECT_EQ(board_mac(b, c.key, partial), tarnpeer::authenticator(b.data(), b.size(), c.key, partial, s));
            // The form opposite to the packet's 0x80 flag must agree as well, since the argument
            // and not the flag selects the coverage.
            EXPECT_EQ(board_mac(b, c.key, !partial), tarnpeer::authenticator(b.data(), b.size(), c.key, !partial, s));
        }
    }
}

TEST(LinkAuth, FixedVectors) {
    // Values computed once by the peer; both ends must keep producing them.
    auto b = make_pkt(0x21, 0x04, 1, 0, 9, 0x10);
    EXPECT_EQ(board_cks(b), tarnpeer::checksum(b.data(), b.size()));
    // Comparing the two ends would still pass if both changed in the same way; the literal catches
    // that.
    EXPECT_EQ(board_cks(b), 0x37D8);
    EXPECT_EQ(board_mac(b, 0x0A010101, false), 0xB30F);
    // An empty payload leaves only the 14 header bytes to cover.
    auto e = make_pkt(0x12, 0x01, 0xFFFE, 7, 0, 0);
    EXPECT_EQ(board_cks(e), 0xDBD7);
    EXPECT_EQ(board_mac(e, 0x0A010108, false), 0x4D7C);
}

TEST(LinkAuth, CoverageOfChecksumAndAuthenticator) {
    const uint32_t key = 0x0A010101;
    // Partial form, 10 or more payload bytes: bytes from payload 9 on change
    // the checksum only; payload byte 8 still counts.
    auto a = make_pkt(0x22, 0x84, 5, 0, 20, 1);
    auto b = a;
    // The payload starts at offset 14, so this changes its tenth byte, the first one the partial
    // form leaves out.
    b[14 + 9] ^= 0x55;
    EXPECT_EQ(board_mac(a, key, true), board_mac(b, key, true));
    EXPECT_NE(board_mac(a, key, false), board_mac(b, key, false));
    EXPECT_NE(board_cks(a), board_cks(b));
    auto c = a;
    c[14 + 8] ^= 0x55;
    EXPECT_NE(board_mac(a, key, true), board_mac(c, key, true));
    // With 9 payload bytes the partial form covers everything.
    auto d = make_pkt(0x22, 0x84, 5, 0, 9, 1);
    EXPECT_EQ(board_mac(d, key, true), board_mac(d, key, false));
    // The checksum field is covered by the authenticator, not the reverse.
    auto f = a;
    // Byte 10 belongs to the checksum field. Because the authenticator covers it, a sender has to
    // fill in the checksum before computing the authenticator.
    f[10] ^= 1;
    EXPECT_NE(board_mac(a, key, true), board_mac(f, key, true));
    auto g = a;
    // Byte 12 belongs to the authenticator field, which neither calculation takes in, so both can
    // be repeated on a sealed packet.
    g[12] ^= 1;
    EXPECT_EQ(board_cks(a), board_cks(g));
    EXPECT_EQ(board_mac(a, key, true), board_mac(g, key, true));
    // Odd length: the last byte enters the checksum unshifted.
    auto o = make_pkt(0x21, 0, 1, 0, 1, 0);
    auto o2 = o;
    o2[14] = 1;
    // Raising the last byte by 1 lowers the checksum by 1, not by 256. The cast keeps the
    // difference modulo 65536.
    EXPECT_EQ(static_cast<uint16_t>(board_cks(o) - board_cks(o2)), 1);
    // A lying length field is never read past.
    std::vector<uint8_t> lie = o;
    // The length field now claims 0x03EE = 1006 payload bytes while the buffer holds 15 in all;
    // both functions answer 0.
    lie[4] = 0x03;
    lie[5] = 0xEE;
    EXPECT_EQ(ptPktCmnBuildChecksum(lie.data(), lie.size()), 0);
    EXPECT_EQ(ptPktCmnBuildMAC(lie.data(), lie.size(), 0, 1), 0);
}

TEST(LinkAuth, KeyValueChoiceOnReceiptDiffers) {
    auto s = tarnpeer::default_auth();
    tarnpeer::Packet p;
    p.type = 0x12;
    p.flags = 0x81;
    // An acknowledgement, type 0x12, takes the control key whatever address is passed in.
    EXPECT_EQ(tarnpeer::key_for(p, 0x0A010101, s), s.key_ctrl);
    auto b = tarnpeer::seal(&p, s.key_ctrl, s);
    EXPECT_TRUE(tarnpeer::verify(b.data(), b.size(), 0x0A010101, s));
    auto wrong = tarnpeer::seal(&p, 0x0A010101, s);
    EXPECT_FALSE(tarnpeer::verify(wrong.data(), wrong.size(), 0x0A010101, s));
    // The two keys must give different results here, or the rejection above would prove nothing
    // about the choice of key.
    EXPECT_NE(board_mac(b, s.key_ctrl, true), board_mac(b, 0x0A010101, true));
}

TEST(LinkAuth, SettingsOverrideTheDefaults) {
    auto s = tarnpeer::default_auth();
    auto pkt = make_pkt(0x21, 0x04, 9, 0, 12, 3);
    ASSERT_EQ(ConfigSetParam(PT_CFG_MAC_MASKS, "1111 2222 7777 eeee"), CONFIG_OK);
    ASSERT_EQ(ConfigSetParam(PT_CFG_MAC_KEYS, "01020304 05060708 090a0b0c"), CONFIG_OK);
    ptPktCmnLoadAuthSettings();
    // The fields follow the order of the two strings: four 16-bit masks, then three 32-bit keys,
    // the last being the control key.
    tarnpeer::AuthSettings t{0x1111, 0x2222, 0x7777, 0xEEEE, 0x01020304, 0x05060708, 0x090A0B0C};
    EXPECT_EQ(board_mac(pkt, 0x0A010101, false), tarnpeer::authenticator(pkt.data(), pkt.size(), 0x0A010101, false, t));
    EXPECT_EQ(ptPktCmnKeyCtrl(), 0x090A0B0Cu);
    // A malformed value keeps what was there.
    ASSERT_EQ(ConfigSetParam(PT_CFG_MAC_MASKS, "1111 2222 zz"), CONFIG_OK);
    (void)ConfigSetParam(PT_CFG_MAC_KEYS, "");
    ptPktCmnLoadAuthSettings();
    EXPECT_EQ(board_mac(pkt, 0x0A010101, false), tarnpeer::authenticator(pkt.data(), pkt.size(), 0x0A010101, false, t));
    (void)ConfigSetParam(PT_CFG_MAC_MASKS, "");
    // Back to the defaults for whatever runs next in this process.
    (void)ConfigSetParam(PT_CFG_MAC_MASKS, "0801 4021 7fdf fbff");
    (void)ConfigSetParam(PT_CFG_MAC_KEYS, "f0a55a0f f1c33c1e f2699621");
    // The loaded settings outlive this test, so the defaults must be loaded again, not just
    // stored, or the fixed vectors could fail when run afterwards.
    ptPktCmnLoadAuthSettings();
    (void)ConfigSetParam(PT_CFG_MAC_MASKS, "");
    (void)ConfigSetParam(PT_CFG_MAC_KEYS, "");
    EXPECT_EQ(board_mac(pkt, 0x0A010101, false), tarnpeer::authenticator(pkt.data(), pkt.size(), 0x0A010101, false, s));
}

TEST(LinkHeader, SequenceCounterAndRefusedTypes) {
    ptMsgQInitialize();
    alignas(4) static uint8_t ent[sizeof(TxEntry)];
    auto* e = reinterpret_cast<TxEntry*>(ent);
    uint8_t msg[PTMSGQ_MAX_MSG];
    uint8_t ai[10] = {2, 4, 1, 1, 1, 10, 7, 2, 0xD4, 0x15};
    uint8_t body[12] = {0xAA, 0xBB, 0xCC, 0xDD, 0, 2, 29, 0, 3, 1, 2, 3};
    ASSERT_TRUE(make_msg(msg, APP_MAIN, MPPPEvt, 1, ai, 10, body, 12));
    // The counter steps before it is used and passes over 0xFFFF: from 0xFFFD it gives 0xFFFE,
    // then 0, then 1.
    g_usPktTxMsgSeqNo = 0xFFFD;
    const uint16_t expect[] = {0xFFFE, 0, 1};
    for (uint16_t want : expect) {
        ASSERT_EQ(ptPktTxSetPktHeader(e, msg, 0x04, 0), 0);
        EXPECT_EQ(pt_rd16(e->aucPkt + 6), want);
    }
    EXPECT_EQ(e->aucPkt[0], 0x12);
    EXPECT_EQ(e->aucPkt[1], 0x28);
    EXPECT_EQ(e->aucPkt[2], 0x22);
    EXPECT_EQ(e->aucPkt[3], 0x04);
    // Only the 12 bytes of `body` count as payload; the 10 bytes of `ai` are left out.
    EXPECT_EQ(pt_rd16(e->aucPkt + 4), 12);
    // GenCmd 0 maps to 0x01 (no class), GenEvt 1 from the application to 0:
    // both are refused, and each uses up a sequence number all the same.
    ASSERT_TRUE(make_msg(msg, APP_MAIN, GenCmd, 0, ai, 10, body, 12));
    EXPECT_EQ(ptPktTxSetPktHeader(e, msg, 0, 0), -1);
    ASSERT_TRUE(make_msg(msg, APP_MAIN, GenEvt, 1, ai, 10, body, 12));
    EXPECT_EQ(ptPktTxSetPktHeader(e, msg, 0, 0), -1);
    // The last accepted packet had number 1, and the two refused ones took 2 and 3.
    EXPECT_EQ(g_usPktTxMsgSeqNo, 3);
}
