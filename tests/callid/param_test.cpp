// Param messages as the receive thread hands them over: element layout,
// the destination test, and the replies and requests passed to the
// application's queue.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <vector>

#include "core/ptmsgq.h"
#include "link/pt_front.h"
#include "link/pt_param.h"
#include "link/pt_pkt_rx.h"

namespace {

// SetUp installs this address and kBoard as the board's own, so a message whose destination
// elements carry both is addressed to this board.
const uint8_t kMac[6] = {0x02, 0x5a, 0x4b, 0x00, 0x00, 0x02};
constexpr uint32_t kBoard = 0x0A010114;  // 10.1.1.20
constexpr uint32_t kPeer = 0x0A010101;

// A General packet from the peer carrying the Param message.
void make_rx(PktRxBuffer* rb, const std::vector<uint8_t>& msg, uint8_t flags = 0x40) {
    // The packet is a 14-byte header followed by the message. Bytes 4 and 5 hold the message
    // length, high byte first, and siRcvLen counts header and message: a 45-byte message gives
    // 0x00, 0x2D and a received length of 59. The message must fit in aucPkt behind the header, as
    // the copy does not check it.
    std::memset(rb, 0, sizeof *rb);
    rb->aucPkt[0] = 0x12;
    rb->aucPkt[1] = 0x21;
    rb->aucPkt[2] = 0x54;
    rb->aucPkt[3] = flags;
    rb->aucPkt[4] = static_cast<uint8_t>(msg.size() >> 8);
    rb->aucPkt[5] = static_cast<uint8_t>(msg.size());
    std::memcpy(rb->aucPkt + 14, msg.data(), msg.size());
    rb->siRcvLen = static_cast<int32_t>(14 + msg.size());
    rb->tSrcAddr.sin_family = AF_INET;
    rb->tSrcAddr.sin_addr.s_addr = htonl(kPeer);
    rb->tSrcAddr.sin_port = htons(5588);
}

// Builds a message as the peer would send it: sub-protocol 2, the code, the seven header elements
// and a result element of value 0. The header goes in first because its returned length tells
// where the result element starts. The destination cases pass nullptr as mac to get a zero
// address.
std::vector<uint8_t> reply_to_board(uint8_t code, uint16_t dst_type, const uint8_t* mac, uint32_t addr) {
    uint8_t b[64];
    int n = 2 + ptPktCmnSetParamHeader(b + 2, 3, dst_type, mac, addr, 0x0221, nullptr, kPeer);
    b[0] = 2;
    b[1] = code;
    const uint8_t ok = 0;
    n += ptPktCmnSetParamTLV(b + n, PARAM_EL_RESULT, 1, &ok);
    // The two pointers pick the vector's range constructor, so the bytes are copied out before the
    // local buffer goes.
    return {b, b + n};
}

// The suite opens both ends of the application's queue once: the write end goes into the table the
// receive code posts through, the read end stays in app_. The tests hand a packet to the receive
// code and then look at what next() finds.
class Param : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ptMsgQInitialize();
        // Reading must not wait: the tests for dropped messages expect next() to return false on
        // an empty queue.
        app_ = ptMsgQOpen(APP_MAIN, MSGQ_READ_NOWAIT, 0);
        g_siPktRxMsgQIDs[APP_MAIN] = ptMsgQOpen(APP_MAIN, MSGQ_WRITE, 0);
    }
    void SetUp() override {
        g_ulPtLocalIPAddr = kBoard;
        std::memcpy(g_aucPtLocalMacAddr, kMac, 6);
        ptPktCmnInitParamVars();
        // The queue outlives a single test, so messages left by an earlier one are thrown away
        // here.
        while (next(nullptr, nullptr)) {
        }
    }
    // The next message on the application's queue: code and sub-message.
    static bool next(uint8_t* code, uint32_t* sub, std::vector<uint8_t>* data = nullptr) {
        // Returns false when nothing is queued. Of the two data parts only the second, which holds
        // the Param message, is handed out, copied so that it outlasts buf.
        uint8_t buf[PTMSGQ_MAX_MSG];
        if (ptMsgQReceive(app_, buf, sizeof buf) <= 0) return false;
        const uint8_t *d1, *d2;
        uint16_t l1, l2;
        uint32_t s;
        uint8_t c;
        ptMsgQReadHeaderMessage(buf, &c);
        ptMsgQGetParamType3(buf, &s, &d1, &l1, &d2, &l2);
        if (code) *code = c;
        if (sub) *sub = s;
        if (data) data->assign(d2, d2 + l2);
        return true;
    }
    static ptMsgQHandle app_;
};
ptMsgQHandle Param::app_ = -1;

TEST_F(Param, MessageLayoutAndElements) {
    uint8_t b[64];
    const uint8_t peer_mac[6] = {1, 2, 3, 4, 5, 6};
    int n = ptPktCmnMakeParamGeneralMsg(b, false, PARAM_PRESENCE_REP, 0x0102, 0x0221, peer_mac, kPeer, 1);
    ASSERT_EQ(n, 45);
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(b[1], 20);
    // Each step skips type, length and value, so the elements start at 2, 6, 10, 18, 24, 28 and
    // 36, and the walk ends at 42, where the result element begins.
    const uint8_t hdr_types[7] = {49, 50, 51, 52, 53, 54, 55};
    int o = 2;
    for (uint8_t t : hdr_types) {
        EXPECT_EQ(b[o], t);
        o += 2 + b[o + 1];
    }
    EXPECT_EQ(o, PARAM_BODY_OFF);
    EXPECT_EQ(b[42], 33);
    EXPECT_EQ(b[44], 0) << "result 1 is element 33 = 0";
    // Element 53, the source type, starts at 24, so its value is at 26; the source address of
    // element 54 is at 30 in the same way.
    EXPECT_EQ(b[26], 0x05);
    EXPECT_EQ(b[27], 0x28) << "own device type";
    EXPECT_EQ(std::memcmp(b + 30, kMac, 6), 0);
    ParamHdr h;
    EXPECT_EQ(ptPktCmnGetParamHeader(b + 2, n - 2, &h), PARAM_HDR_LEN);
    EXPECT_EQ(h.session, 0x0102);
    EXPECT_EQ(h.dst_addr, kPeer);
    EXPECT_EQ(h.src_addr, kBoard);
    // An element running past the length is neither read nor found.
    EXPECT_EQ(ptPktCmnGetParamHeader(b + 2, 10, &h), 8) << "elements 49 and 50 only";
    // Two bytes cover only the type and length of the three-byte result element, so it must not
    // count as found.
    EXPECT_EQ(ptPktCmnFindAndGetParamTLV(b + PARAM_BODY_OFF, 2, 33, nullptr, nullptr), -1);
    EXPECT_EQ(ptPktCmnSetParamTLV(b, 17, 1, nullptr), 0);
    EXPECT_EQ(ptPktCmnWriteParamFromMsgData(b, 3), -1);
    EXPECT_EQ(ptPktCmnWriteParamFromMsgData(nullptr, 0), 0);
}

TEST_F(Param, DestinationTests) {
    // Bits 10 and 11 of the type hold the configuration: 0x0528 has 1, 0x0D28 has 3 and 0x0828 has
    // 2. The lenient test accepts 3 because 3 & 1 is not zero, and refuses 2 because 2 & 1 is
    // zero. Zero fields pass the lenient test only.
    struct Case {
        uint16_t type;
        bool zero_mac;
        uint32_t addr;
        bool lenient, strict;
    } cases[] = {
        {0x0528, false, kBoard, true, true},
        {0x0000, true, 0, true, false},
        {0x0028, true, 0, true, false},
        {0x0029, true, 0, false, false},
        {0x0D28, false, kBoard, true, false},  // configuration 3 shares a bit with 1
        {0x0828, false, kBoard, false, false}, // configuration 2 does not
        {0x0528, false, kBoard + 1, false, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.type);
        PktRxBuffer rb;
        make_rx(&rb, reply_to_board(PARAM_PRESENCE_REP, c.type, c.zero_mac ? nullptr : kMac, c.addr));
        EXPECT_EQ(ptPktRxProcessSubCtlParamCheckHdrMyDevID(&rb, false), c.lenient);
        EXPECT_EQ(ptPktRxProcessSubCtlParamCheckHdrMyDevID(&rb, true), c.strict);
    }
}

TEST_F(Param, RepliesOfOthersAndNotifiedRequestsReachTheApplication) {
    PktRxBuffer rb;
    uint8_t code;
    uint32_t sub;
    std::vector<uint8_t> data;
    auto mine = reply_to_board(PARAM_SSTART_REP, 0x0528, kMac, kBoard);
    make_rx(&rb, mine);
    EXPECT_EQ(ptPktRxProcessSubCtlParamMsg(&rb), 0);
    ASSERT_TRUE(next(&code, &sub, &data));
    EXPECT_EQ(code, GenRep);
    EXPECT_EQ(sub, 28u);
    EXPECT_EQ(data, mine);
    // 0x48 is the default flag byte 0x40 with bit 0x08 added; that bit alone turns the sub-message
    // from 28 into 29.
    make_rx(&rb, mine, 0x48);
    ptPktRxProcessSubCtlParamMsg(&rb);
    ASSERT_TRUE(next(&code, &sub));
    EXPECT_EQ(sub, 29u) << "multicast flag";
    // Addressed elsewhere: dropped.
    make_rx(&rb, reply_to_board(PARAM_SSTART_REP, 0x0528, kMac, kBoard + 1));
    EXPECT_EQ(ptPktRxProcessSubCtlParamMsg(&rb), -1);
    EXPECT_FALSE(next(nullptr, nullptr));

    // Restart requests are ignored, unless the notify mode hands requests on.
    auto restart = reply_to_board(PARAM_RESTART_REQ, 0x0528, kMac, kBoard);
    make_rx(&rb, restart);
    EXPECT_EQ(ptPktRxProcessSubCtlParamMsg(&rb), -1);
    EXPECT_FALSE(next(nullptr, nullptr));
    ptPktCmnSetParamTAReqNotifyMode(1);
    ptPktRxProcessSubCtlParamMsg(&rb);
    // The mode is global, so it is put back before the ASSERT, which could leave the test early.
    ptPktCmnSetParamTAReqNotifyMode(0);
    ASSERT_TRUE(next(&code, &sub));
    EXPECT_EQ(code, GenReq);
    EXPECT_EQ(sub, 20u);
    // Codes outside the table and other sub-protocols are dropped.
    auto other = reply_to_board(99, 0x0528, kMac, kBoard);
    make_rx(&rb, other);
    EXPECT_EQ(ptPktRxProcessSubCtlParamMsg(&rb), -1);
    EXPECT_FALSE(next(nullptr, nullptr));
}

TEST_F(Param, SessionCounter) {
    EXPECT_EQ(ptPktCmnGetParamCurSessionSeqNum(), 1);
    EXPECT_EQ(ptPktCmnInstallParamNewSessionID(), 2);
    // After 65520 the next number is 1: the counter wraps before the 16-bit limit and skips 0.
    g_usParamSessionSeqNum = 65520;
    EXPECT_EQ(ptPktCmnGetParamNextSessionSeqNum(), 1);
    // A real address goes in first, so that the zeros found afterwards can only come from the
    // nullptr call.
    ptPktCmnSetParamDstMACAddr(kMac);
    ptPktCmnSetParamDstMACAddr(nullptr);
    const uint8_t zero[6] = {};
    EXPECT_EQ(std::memcmp(ptPktCmnGetParamDstMACAddrPtr(), zero, 6), 0);
}

}  // namespace
