// Param sub-protocol.
#include "link/pt_param.h"

#include <arpa/inet.h>

#include <cstring>

#include "core/ptmsgq.h"
#include "link/pt_addrinfo.h"
#include "link/pt_front.h"
#include "link/pt_pkt_cmn.h"
#include "link/pt_pkt_rx.h"
#include "link/pt_pkt_tx.h"
#include "link/pt_probe.h"

// Session 0 means that no session is open. The ID and the destination values below belong
// together: they describe the current peer, and clear_session resets them as one.
uint16_t g_usParamSessionID = 0;
uint16_t g_usParamDstDevType = 0;
uint8_t g_aucParamDstMACAddr[6] = {};
uint32_t g_ulParamDstIPAddr = 0;
uint8_t g_aucParamLocalMacAddr[6] = {};
uint16_t g_usParamSessionSeqNum = 1;
// When nonzero, value set, value get and restart requests go to the application instead of being
// handled here.
uint8_t g_blParamTAReqNotifyMode = 0;

namespace {

constexpr uint16_t kSessionSeqLast = 65520;
constexpr uint16_t kUnicastPort = 5588;
// Indexed by type minus 49; an element with another length ends the header. With two bytes of type
// and length each, a full header takes 26 + 14 = 40 bytes.
constexpr uint8_t kElLen[7] = {2, 2, 6, 4, 2, 6, 4};  // types 49 to 55

// A received Param message with its header read.
struct ParamReq {
    // msg and body point into the packet buffer, so a ParamReq is usable only as long as that
    // buffer keeps its content.
    const uint8_t* msg = nullptr;
    int len = 0;
    uint8_t code = 0;
    ParamHdr hdr;
    const uint8_t* body = nullptr;
    int body_len = 0;
    uint32_t from = 0;  // datagram source, host order
    bool mcast = false;
};

// Takes the smaller of what arrived and what the packet claims, so a false length field cannot
// lead the parser past the received bytes: 60 bytes after the header with a claim of 80 gives 60.
// A datagram shorter than the header gives 0.
int payload_len(const PktRxBuffer* rb) {
    int got = rb->siRcvLen < PT_PKT_MAX_LEN ? rb->siRcvLen : PT_PKT_MAX_LEN;
    int n = got - PT_PKT_HDR_LEN;
    int claimed = pt_rd16(rb->aucPkt + 4);
    if (n < 0) return 0;
    return n < claimed ? n : claimed;
}

// False when the packet holds no Param message.
bool read_req(const PktRxBuffer* rb, ParamReq* r) {
    r->msg = rb->aucPkt + PT_PKT_HDR_LEN;
    r->len = payload_len(rb);
    if (r->len < 2 || r->msg[0] != PARAM_SUBPROT) return false;
    r->code = r->msg[1];
    // Parsing ends at the first element that is not a header element, and the body starts there.
    // After a full header that is offset 42 of the message: two bytes of sub-protocol and code,
    // then 40.
    int h = ptPktCmnGetParamHeader(r->msg + 2, r->len - 2, &r->hdr);
    r->body = r->msg + 2 + h;
    r->body_len = r->len - 2 - h;
    r->from = ntohl(rb->tSrcAddr.sin_addr.s_addr);
    r->mcast = (rb->aucPkt[3] & PT_FLAG_MCAST) != 0;
    return true;
}

// The requester is the datagram's source; a request whose source element
// names another address is not answered.
bool requester_ok(const ParamReq& r) {
    // A request without a source element passes, because answers go by the datagram's source and
    // not by the element.
    return !(r.hdr.seen & (1 << (PARAM_EL_SRC_ADDR - 49))) || r.hdr.src_addr == r.from;
}

// The test against 0 matters: with no session open, a request carrying session 0 must not count as
// a member.
bool in_session(const ParamReq& r) {
    return g_usParamSessionID != 0 && r.hdr.session == g_usParamSessionID && r.from == g_ulParamDstIPAddr;
}

// Answer destination chosen by element 17 of the body (absent: the group).
int send_answer(const ParamReq& r, const uint8_t* msg, int len) {
    uint8_t vl = 0;
    const uint8_t* v = nullptr;
    // The search returns an offset, and 0 is a valid one, hence >= 0. The length test keeps v[0]
    // from being read out of an empty element. A unicast answer goes to the fixed port, not to the
    // port the request came from.
    bool unicast = ptPktCmnFindAndGetParamTLV(r.body, r.body_len, PARAM_EL_UNICAST, &vl, &v) >= 0 && vl >= 1 &&
                   v[0] == 1;
    if (unicast) return ptPktTxSendParamFormatedMsg(msg, len, r.from, kUnicastPort, false);
    return ptPktTxSendParamFormatedMsg(msg, len, PARAM_GROUP_ADDR, PARAM_GROUP_PORT, false);
}

// Answer addressed to the requester with the request's session.
int answer_requester(const ParamReq& r, uint8_t code, int result) {
    // The addressing comes from the request and not from the stored destination, which may
    // describe another peer that holds the session. The message takes 45 bytes: 2 + 40 + a 3-byte
    // result element.
    uint8_t out[64];
    int n = ptPktCmnMakeParamGeneralMsg(out, false, code, r.hdr.session, r.hdr.src_type, r.hdr.src_mac, r.from,
                                        result);
    return send_answer(r, out, n);
}

void clear_session(void) {
    g_usParamSessionID = 0;
    ptPktCmnSetParamDstHdrValue(0, nullptr, 0);
}

// A field of 0 fits every device; otherwise one common bit is enough.
bool field_ok(uint8_t field, uint8_t mine) { return field == 0 || (field & mine) != 0; }

bool mac_zero(const uint8_t* m) {
    for (int i = 0; i < 6; i++)
        if (m[i] != 0) return false;
    return true;
}

// Hands over the payload from the sub-protocol byte on, together with the sender's address. Gives
// -1 when the application's queue is not open, so nothing is posted before it listens.
int post_app(PktRxBuffer* rb, uint8_t code, uint32_t sub) {
    if (!ptMsgQCheckRcvMsgQOpened(APP_MAIN)) return -1;
    uint8_t ai[ADDRINFO_LEN];
    int al = ptPktRxMakeAddrInfo(ai, rb);
    return ptMsgQSendType3Msg(g_siPktRxMsgQIDs[APP_MAIN], PROT_RX, code, sub, ai, static_cast<uint16_t>(al),
                              rb->aucPkt + PT_PKT_HDR_LEN, static_cast<uint16_t>(payload_len(rb)));
}

// Addresses the message to the stored destination, so that must be set before this call and
// cleared only after it.
int make_current(uint8_t* buf, bool request, uint8_t req_code, uint8_t rep_code, uint16_t session, int result) {
    return ptPktCmnMakeParamGeneralMsg(buf, request, request ? req_code : rep_code, session, g_usParamDstDevType,
                                       g_aucParamDstMACAddr, g_ulParamDstIPAddr, result);
}

}  // namespace

uint8_t ptPktCmnGetParamMyCPUConf(void) { return 1; }
uint8_t ptPktCmnGetParamMyCPUNum(void) { return 1; }
uint8_t ptPktCmnGetParamMyAppType(void) { return 40; }
// Configuration goes to bits 10 and up, number to bits 8 and 9, application type to the low byte:
// (1 << 2 | 1) << 8 | 40 = 0x0528.
uint16_t ptPktCmnGetParamMyDevType(void) {
    return static_cast<uint16_t>((ptPktCmnGetParamMyCPUConf() << 2 | ptPktCmnGetParamMyCPUNum()) << 8 |
                                 ptPktCmnGetParamMyAppType());
}

// Returns the bytes written, or 0 when a value is announced but missing. There is no size
// argument: the caller must have len + 2 bytes free. A null value is accepted with length 0.
int ptPktCmnSetParamTLV(uint8_t* buf, uint8_t type, uint8_t len, const uint8_t* value) {
    if (buf == nullptr || (len != 0 && value == nullptr)) return 0;
    buf[0] = type;
    buf[1] = len;
    if (len) std::memcpy(buf + 2, value, len);
    return len + 2;
}

// Returns the element's whole size, or -1 when its value would run past len: with 5 bytes left and
// a value length of 4, 2 + 4 > 5 fails. Outputs that are not wanted may be null, and *value points
// into buf.
int ptPktCmnGetParamTLV(const uint8_t* buf, int len, uint8_t* type, uint8_t* vlen, const uint8_t** value) {
    if (buf == nullptr || len < 2 || 2 + buf[1] > len) return -1;
    if (type) *type = buf[0];
    if (vlen) *vlen = buf[1];
    if (value) *value = buf + 2;
    return buf[1] + 2;
}

// Returns the offset of the first element of this type, so a duplicate further on is not seen.
int ptPktCmnFindAndGetParamTLV(const uint8_t* buf, int len, uint8_t type, uint8_t* vlen, const uint8_t** value) {
    int o = 0;
    while (buf != nullptr && o < len) {
        uint8_t t, l;
        const uint8_t* v;
        int n = ptPktCmnGetParamTLV(buf + o, len - o, &t, &l, &v);
        // A truncated element ends the search, since the start of the next one cannot be known.
        if (n < 0) return -1;
        if (t == type) {
            if (vlen) *vlen = l;
            if (value) *value = v;
            return o;
        }
        o += n;
    }
    return -1;
}

// Writes all seven elements even for unknown values, so the result is 40 bytes every time.
// Addresses come in host order. w is reused because ptPktCmnSetParamTLV has copied it by the time
// it returns.
int ptPktCmnSetParamHeader(uint8_t* buf, uint16_t session, uint16_t dst_type, const uint8_t* dst_mac,
                           uint32_t dst_addr, uint16_t src_type, const uint8_t* src_mac, uint32_t src_addr) {
    static const uint8_t zero[6] = {};
    uint8_t w[4];
    int o = 0;
    pt_wr16(w, session);
    o += ptPktCmnSetParamTLV(buf + o, PARAM_EL_SESSION, 2, w);
    pt_wr16(w, dst_type);
    o += ptPktCmnSetParamTLV(buf + o, PARAM_EL_DST_TYPE, 2, w);
    // Zeros stand in for a missing MAC; with a null value ptPktCmnSetParamTLV would write nothing
    // and the element would drop out.
    o += ptPktCmnSetParamTLV(buf + o, PARAM_EL_DST_MAC, 6, dst_mac ? dst_mac : zero);
    uint32_t a = htonl(dst_addr);
    o += ptPktCmnSetParamTLV(buf + o, PARAM_EL_DST_ADDR, 4, reinterpret_cast<uint8_t*>(&a));
    pt_wr16(w, src_type);
    o += ptPktCmnSetParamTLV(buf + o, PARAM_EL_SRC_TYPE, 2, w);
    o += ptPktCmnSetParamTLV(buf + o, PARAM_EL_SRC_MAC, 6, src_mac ? src_mac : zero);
    a = htonl(src_addr);
    o += ptPktCmnSetParamTLV(buf + o, PARAM_EL_SRC_ADDR, 4, reinterpret_cast<uint8_t*>(&a));
    return o;
}

// Returns the bytes used by at most seven leading header elements, accepted in any order. A
// repeated element overwrites the earlier value and uses up one of the seven turns. 0 means that
// the message starts with its body.
int ptPktCmnGetParamHeader(const uint8_t* buf, int len, ParamHdr* out) {
    ParamHdr h;
    int o = 0;
    for (int i = 0; i < 7 && buf != nullptr; i++) {
        uint8_t t, l;
        const uint8_t* v;
        int n = ptPktCmnGetParamTLV(buf + o, len - o, &t, &l, &v);
        // The range test on the type has to stand before the length test, because the type indexes
        // kElLen.
        if (n < 0 || t < PARAM_EL_SESSION || t > PARAM_EL_SRC_ADDR || l != kElLen[t - PARAM_EL_SESSION]) break;
        uint32_t a;
        switch (t) {
        case PARAM_EL_SESSION: h.session = pt_rd16(v); break;
        case PARAM_EL_DST_TYPE: h.dst_type = pt_rd16(v); break;
        case PARAM_EL_DST_MAC: std::memcpy(h.dst_mac, v, 6); break;
        // Copied rather than read through a pointer, since the value can lie at any alignment in
        // the packet.
        case PARAM_EL_DST_ADDR: std::memcpy(&a, v, 4); h.dst_addr = ntohl(a); break;
        case PARAM_EL_SRC_TYPE: h.src_type = pt_rd16(v); break;
        case PARAM_EL_SRC_MAC: std::memcpy(h.src_mac, v, 6); break;
        default: std::memcpy(&a, v, 4); h.src_addr = ntohl(a); break;
        }
        // One bit per type, with PARAM_EL_SESSION at bit 0, lets callers tell an absent element
        // from one that holds 0.
        h.seen = static_cast<uint8_t>(h.seen | 1 << (t - PARAM_EL_SESSION));
        o += n;
    }
    if (out) *out = h;
    return o;
}

int ptPktCmnMakeParamGeneralMsg(uint8_t* buf, bool request, uint8_t code, uint16_t session, uint16_t dst_type,
                                const uint8_t* dst_mac, uint32_t dst_addr, int result) {
    if (buf == nullptr) return 0;
    buf[0] = PARAM_SUBPROT;
    buf[1] = code;
    int o = 2 + ptPktCmnSetParamHeader(buf + 2, session, dst_type, dst_mac, dst_addr, ptPktCmnGetParamMyDevType(),
                                       g_aucParamLocalMacAddr, g_ulPtLocalIPAddr);
    // The byte is inverted: result 1 is sent as 0, anything else as 1. In a request the same byte
    // is the unicast element, so result 1 asks for an answer to the group and result 0 for one to
    // the sender.
    const uint8_t v = result == 1 ? 0 : 1;
    o += ptPktCmnSetParamTLV(buf + o, request ? PARAM_EL_UNICAST : PARAM_EL_RESULT, 1, &v);
    return o;
}

// Presence messages carry session 0 whatever session is open; the other messages below carry the
// current one.
int ptPktCmnMakeParamPresenceMsg(uint8_t* buf, int result, bool request) {
    return make_current(buf, request, PARAM_PRESENCE_REQ, PARAM_PRESENCE_REP, 0, result);
}
int ptPktCmnMakeParamSessionStartMsg(uint8_t* buf, int result, bool request) {
    return make_current(buf, request, PARAM_SSTART_REQ, PARAM_SSTART_REP, g_usParamSessionID, result);
}
int ptPktCmnMakeParamSessionEndMsg(uint8_t* buf, int result, bool request) {
    return make_current(buf, request, PARAM_SEND_REQ, PARAM_SEND_REP, g_usParamSessionID, result);
}
int ptPktCmnMakeParamRestartMsg(uint8_t* buf, int result, bool request) {
    return make_current(buf, request, PARAM_RESTART_REQ, PARAM_RESTART_REP, g_usParamSessionID, result);
}
int ptPktCmnMakeParamCommonValueSetMsg(uint8_t* buf, int result, bool request) {
    return make_current(buf, request, PARAM_VSET_REQ, PARAM_VSET_REP, g_usParamSessionID, result);
}
int ptPktCmnMakeParamCommonValueGetMsg(uint8_t* buf, int result, bool request) {
    return make_current(buf, request, PARAM_VGET_REQ, PARAM_VGET_REP, g_usParamSessionID, result);
}

void ptPktCmnInitParamVars(void) {
    g_usParamSessionID = 0;
    ptPktCmnSetParamDstHdrValue(0, nullptr, 0);
    // Copies the front's MAC, so the front must have stored its identity before this runs.
    std::memcpy(g_aucParamLocalMacAddr, g_aucPtLocalMacAddr, 6);
    g_usParamSessionSeqNum = 1;
    g_blParamTAReqNotifyMode = 0;
}

void ptPktCmnSetParamSessionID(uint16_t id) { g_usParamSessionID = id; }
uint16_t ptPktCmnGetParamSessionID(void) { return g_usParamSessionID; }
// Only computes the number and stores nothing. 65519 is followed by 65520 and that by 1, so 0
// stays reserved for no session.
uint16_t ptPktCmnGetParamNextSessionSeqNum(void) {
    return g_usParamSessionSeqNum >= kSessionSeqLast ? 1 : static_cast<uint16_t>(g_usParamSessionSeqNum + 1);
}
uint16_t ptPktCmnGetParamCurSessionSeqNum(void) { return g_usParamSessionSeqNum; }
// The counter starts at 1 and is advanced before use, so the first session installed after
// ptPktCmnInitParamVars is 2.
uint16_t ptPktCmnInstallParamNewSessionID(void) {
    g_usParamSessionSeqNum = ptPktCmnGetParamNextSessionSeqNum();
    g_usParamSessionID = g_usParamSessionSeqNum;
    return g_usParamSessionID;
}
void ptPktCmnSetParamDstHdrValue(uint16_t type, const uint8_t* mac, uint32_t addr) {
    g_usParamDstDevType = type;
    ptPktCmnSetParamDstMACAddr(mac);
    g_ulParamDstIPAddr = addr;
}
void ptPktCmnGetParamDstHdrValue(uint16_t* type, uint8_t* mac, uint32_t* addr) {
    if (type) *type = g_usParamDstDevType;
    if (mac) std::memcpy(mac, g_aucParamDstMACAddr, 6);
    if (addr) *addr = g_ulParamDstIPAddr;
}
void ptPktCmnSetParamDstDevType(uint16_t type) { g_usParamDstDevType = type; }
uint16_t ptPktCmnGetParamDstDevType(void) { return g_usParamDstDevType; }
void ptPktCmnSetParamDstIPAddr(uint32_t addr) { g_ulParamDstIPAddr = addr; }
uint32_t ptPktCmnGetParamDstIPAddr(void) { return g_ulParamDstIPAddr; }
void ptPktCmnSetParamDstMACAddr(const uint8_t* mac) {
    if (mac)
        std::memcpy(g_aucParamDstMACAddr, mac, 6);
    else
        std::memset(g_aucParamDstMACAddr, 0, 6);
}
// Points at the shared array itself, so its content changes with the next destination set or
// cleared.
const uint8_t* ptPktCmnGetParamDstMACAddrPtr(void) { return g_aucParamDstMACAddr; }
void ptPktCmnSetParamTAReqNotifyMode(uint8_t on) { g_blParamTAReqNotifyMode = on; }
uint8_t ptPktCmnGetParamTAReqNotifyMode(void) { return g_blParamTAReqNotifyMode; }

int ptPktCmnWriteParamFromMsgData(const uint8_t* values, int len) {
    if (values == nullptr) return 0;
    for (uint8_t t = 65; t <= 69; t++) ptPktCmnFindAndGetParamTLV(values, len, t, nullptr, nullptr);
    return -1;
}

int ptPktCmnReadParamIntoMsgBuf(const uint8_t* values, int len, uint8_t*) {
    for (uint8_t t = 65; t <= 69 && values != nullptr; t++)
        ptPktCmnFindAndGetParamTLV(values, len, t, nullptr, nullptr);
    return 0;
}

// Strict demands this board's exact address, MAC and device type. Otherwise a zero address, MAC or
// type matches any board, which lets a presence request reach boards whose identity the sender
// does not know.
bool ptPktRxProcessSubCtlParamCheckHdrMyDevID(const PktRxBuffer* rb, bool strict) {
    ParamReq r;
    if (rb == nullptr || !read_req(rb, &r)) return false;
    const ParamHdr& h = r.hdr;
    const uint8_t* mine = g_aucParamLocalMacAddr;
    const uint16_t my_type = ptPktCmnGetParamMyDevType();
    if (strict)
        return h.dst_addr == g_ulPtLocalIPAddr && std::memcmp(h.dst_mac, mine, 6) == 0 && h.dst_type == my_type;
    if (h.dst_addr != 0 && h.dst_addr != g_ulPtLocalIPAddr) return false;
    if (!mac_zero(h.dst_mac) && std::memcmp(h.dst_mac, mine, 6) != 0) return false;
    if (h.dst_type == 0 || h.dst_type == my_type) return true;
    // For example 0x0D28 fits this board's 0x0528: application 40 is equal, configuration 3 shares
    // bit 0 with 1, and the number is 1. 0x0928 does not, because configuration 2 has no bit in
    // common with 1.
    const uint8_t app = h.dst_type & 0xFF, cpu = h.dst_type >> 8;
    return (app == 0 || app == ptPktCmnGetParamMyAppType()) && field_ok(cpu >> 2 & 0x07, ptPktCmnGetParamMyCPUConf()) &&
           field_ok(cpu & 0x03, ptPktCmnGetParamMyCPUNum());
}

int ptPktRxProcessSubCtlParamPresenceReq(PktRxBuffer* rb) {
    ParamReq r;
    if (!read_req(rb, &r) || !requester_ok(r) || !ptPktRxProcessSubCtlParamCheckHdrMyDevID(rb, false)) return -1;
    // Result 1 means that the requester's view is right: it sent session 0 and none is open, or it
    // sent the open session's ID from the session's own address. The session itself is not
    // touched.
    const int result =
        r.hdr.session == g_usParamSessionID && (g_usParamSessionID == 0 || r.from == g_ulParamDstIPAddr) ? 1 : 0;
    uint8_t out[64];
    int n = ptPktCmnMakeParamGeneralMsg(out, false, PARAM_PRESENCE_REP, 0, r.hdr.src_type, r.hdr.src_mac, r.from,
                                        result);
    return send_answer(r, out, n);
}

int ptPktRxProcessSubCtlParamSessionStartReq(PktRxBuffer* rb) {
    ParamReq r;
    if (!read_req(rb, &r) || !requester_ok(r) || !ptPktRxProcessSubCtlParamCheckHdrMyDevID(rb, true)) return -1;
    // A start from the current peer with the same ID is accepted again, so a repeated request gets
    // the same answer. Another requester is refused with result 0, and the open session stays as
    // it is.
    if (g_usParamSessionID != 0 && !in_session(r)) return answer_requester(r, PARAM_SSTART_REP, 0);
    // Session and destination must be stored before the answer is built, because make_current
    // reads them.
    g_usParamSessionID = r.hdr.session;
    ptPktCmnSetParamDstHdrValue(r.hdr.src_type, r.hdr.src_mac, r.from);
    uint8_t out[64];
    int n = ptPktCmnMakeParamSessionStartMsg(out, 1, false);
    return send_answer(r, out, n);
}

int ptPktRxProcessSubCtlParamSessionEndReq(PktRxBuffer* rb) {
    ParamReq r;
    if (!read_req(rb, &r) || !requester_ok(r) || !ptPktRxProcessSubCtlParamCheckHdrMyDevID(rb, true)) return -1;
    if (!in_session(r)) return answer_requester(r, PARAM_SEND_REP, 0);
    // The answer is built and sent first; clear_session would wipe the destination and session ID
    // that it carries.
    uint8_t out[64];
    int n = ptPktCmnMakeParamSessionEndMsg(out, 1, false);
    int rc = send_answer(r, out, n);
    clear_session();
    return rc;
}

int ptPktRxProcessSubCtlParamValueSetReq(PktRxBuffer* rb) {
    if (g_blParamTAReqNotifyMode) return ptPktRxProcessSubCtlParamNotifyReq(rb);
    ParamReq r;
    if (!read_req(rb, &r) || !requester_ok(r) || !ptPktRxProcessSubCtlParamCheckHdrMyDevID(rb, true)) return -1;
    // A requester outside the session gets no answer here, unlike at session start and end, where
    // it gets result 0.
    if (!in_session(r)) return -1;
    const int result = ptPktCmnWriteParamFromMsgData(r.body, r.body_len) == 0 ? 1 : 0;
    uint8_t out[64];
    int n = ptPktCmnMakeParamCommonValueSetMsg(out, result, false);
    int rc = send_answer(r, out, n);
    // A value set request closes the session once it is answered, so a further one needs a new
    // session start. A value get request leaves the session open.
    clear_session();
    return rc;
}

int ptPktRxProcessSubCtlParamValueGetReq(PktRxBuffer* rb) {
    if (g_blParamTAReqNotifyMode) return ptPktRxProcessSubCtlParamNotifyReq(rb);
    ParamReq r;
    if (!read_req(rb, &r) || !requester_ok(r) || !ptPktRxProcessSubCtlParamCheckHdrMyDevID(rb, true)) return -1;
    if (!in_session(r)) return -1;
    uint8_t out[64];
    int n = ptPktCmnMakeParamCommonValueGetMsg(out, 1, false);
    n += ptPktCmnReadParamIntoMsgBuf(r.body, r.body_len, out + n);
    return send_answer(r, out, n);
}

// Outside notify mode the request is dropped without an answer.
int ptPktRxProcessSubCtlParamRestartReq(PktRxBuffer* rb) {
    if (g_blParamTAReqNotifyMode) return ptPktRxProcessSubCtlParamNotifyReq(rb);
    return -1;
}

// The application receives the request and nothing is answered here. The sub code tells it how the
// packet came: 21 by multicast, 20 by unicast.
int ptPktRxProcessSubCtlParamNotifyReq(PktRxBuffer* rb) {
    if (!ptPktRxProcessSubCtlParamCheckHdrMyDevID(rb, true)) return -1;
    return post_app(rb, GenReq, (rb->aucPkt[3] & PT_FLAG_MCAST) ? 21 : 20);
}

int ptPktRxProcessSubCtlParamNotifyRep(PktRxBuffer* rb) {
    if (!ptPktRxProcessSubCtlParamCheckHdrMyDevID(rb, true)) return -1;
    return post_app(rb, GenRep, (rb->aucPkt[3] & PT_FLAG_MCAST) ? 29 : 28);
}

int ptPktRxProcessSubCtlParamMsg(PktRxBuffer* rb) {
    if (rb == nullptr) return -1;
    // Refreshed for each message, because both the destination check and the source fields of the
    // answers use this copy.
    std::memcpy(g_aucParamLocalMacAddr, g_aucPtLocalMacAddr, 6);
    ParamReq r;
    if (!read_req(rb, &r)) return -1;
    switch (r.code) {
    case PARAM_PRESENCE_REQ: return ptPktRxProcessSubCtlParamPresenceReq(rb);
    case PARAM_SSTART_REQ: return ptPktRxProcessSubCtlParamSessionStartReq(rb);
    case PARAM_SEND_REQ: return ptPktRxProcessSubCtlParamSessionEndReq(rb);
    case PARAM_VSET_REQ: return ptPktRxProcessSubCtlParamValueSetReq(rb);
    case PARAM_VGET_REQ: return ptPktRxProcessSubCtlParamValueGetReq(rb);
    case PARAM_RESTART_REQ: return ptPktRxProcessSubCtlParamRestartReq(rb);
    // Replies go to the application whether notify mode is on or not.
    case PARAM_PRESENCE_REP:
    case PARAM_SSTART_REP:
    case PARAM_SEND_REP:
    case PARAM_VSET_REP:
    case PARAM_VGET_REP:
    case PARAM_RESTART_REP: return ptPktRxProcessSubCtlParamNotifyRep(rb);
    default: return -1;
    }
}

int ptPktRxParamProcess(PktRxBuffer* rb) { return ptPktRxProcessSubCtlParamMsg(rb); }

// Sends a finished Param message to a host-order address; app names the application instead of the
// receive side as the sender. Anything that does not start as a Param message or does not fit a
// packet gives -1.
int ptPktTxSendParamFormatedMsg(const uint8_t* msg, int len, uint32_t addr, uint16_t port, bool app) {
    if (msg == nullptr || len < 2 || len > PT_PKT_MAX_PAYLOAD || msg[0] != PARAM_SUBPROT) return -1;
    const bool mcast = (addr >> 28) == 0xE;
    uint8_t code;
    uint32_t sub;
    // The code decides between request and reply, and the sub code adds the kind of destination.
    // An unknown code is refused before anything is built.
    switch (msg[1]) {
    case PARAM_PRESENCE_REQ: case PARAM_SSTART_REQ: case PARAM_SEND_REQ:
    case PARAM_VSET_REQ: case PARAM_VGET_REQ: case PARAM_RESTART_REQ:
        code = GenReq;
        sub = mcast ? 26 : 25;
        break;
    case PARAM_PRESENCE_REP: case PARAM_SSTART_REP: case PARAM_SEND_REP:
    case PARAM_VSET_REP: case PARAM_VGET_REP: case PARAM_RESTART_REP:
        code = GenRep;
        sub = mcast ? 34 : 33;
        break;
    default:
        return -1;
    }
    uint8_t ai[ADDRINFO_LEN];
    int al = ptPktCmnMakeAddrInfo(ai, addr, port);
    uint8_t q[PTMSGQ_MAX_MSG];
    // The message is wrapped as a queue message because ptPktTxMakeAndSendPkt takes its input in
    // that form.
    int plen = ptMsgQWriteParamType3(q, sub, ai, static_cast<uint16_t>(al), msg, static_cast<uint16_t>(len));
    if (plen <= 0 || ptMsgQWriteHeaderAll(q, app ? APP_MAIN : PROT_RX, code, static_cast<uint16_t>(plen)) != 0)
        return -1;
    // An acknowledgement is requested for unicast only; a group message could draw one from each
    // receiver.
    const uint8_t flags = static_cast<uint8_t>(PT_FLAG_SUBCTL | (mcast ? 0 : PT_FLAG_ACKREQ));
    return ptPktTxMakeAndSendPkt(q, flags, 0) == 0 ? 0 : -1;
}
