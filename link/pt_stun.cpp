// Address probe: client runs, the server's answers, the probe's messages
// and the key values it decides while it is on.
//
// Answers go only to the source address and port of the datagram that
// asked: a request that names a response address is answered with the
// error code for it and never followed, so the board cannot be made to
// send to a third party.
#include "link/pt_stun.h"

#include <arpa/inet.h>

#include <cstring>
#include <mutex>

#include "core/ptmsgq.h"
#include "link/pt_addrinfo.h"
#include "link/pt_front.h"
#include "link/pt_pkt_cmn.h"
#include "link/pt_pkt_rx.h"
#include "link/pt_pkt_tx.h"
#include "link/pt_probe.h"
#include "link/pt_rbuf.h"
#include "link/pt_tmr.h"

namespace {

// The probe's state. Written on the receive thread and by a client run's
// starter, read by the transmit side's key choice: guarded by its own lock,
// which is the innermost of the stack (taken inside the transmit lock,
// never held while a packet is sent or a timer is touched).
std::mutex g_tSTUNSema;

uint32_t g_ulPtMappedSigIPAddr = 0;
uint16_t g_usPtMappedSigPort = 0;
uint8_t g_ucSTUNProcType = 0;
uint8_t g_ucPtSTUNCurTestStep = STUN_STEP_DONE;
uint32_t g_auiPtSTUNTestState[STUN_STEPS + 1];
uint32_t g_ulPt2ndSTUNServerIPAddr = 0;
uint16_t g_usPt2ndSTUNServerPort = 0;
uint32_t g_ulPtSTUNReqTLVSrcIPAddr = 0, g_ulPtSTUNReqSocketIPAddr = 0;
uint16_t g_usPtSTUNReqTLVSrcPort = 0, g_usPtSTUNReqSocketPort = 0;
uint32_t g_ulPtSTUNRepTLVSrcIPAddr = 0, g_ulPtSTUNRepSocketIPAddr = 0;
uint16_t g_usPtSTUNRepTLVSrcPort = 0, g_usPtSTUNRepSocketPort = 0;
uint32_t g_ulPtSTUNMsgTLVDstIPAddr = 0;
uint16_t g_usPtSTUNMsgTLVDstPort = 0;
uint16_t g_usSTUNErrorCode = 0;
uint8_t g_blSTUNReportByMsgQEnabled = 0;
// Destination found in the probe message an ACK or NAK answers.
uint32_t g_ulPtSTUNProbeDestAddr = 0;

using Lock = std::lock_guard<std::mutex>;

uint32_t& overall() { return g_auiPtSTUNTestState[STUN_STEPS]; }
uint32_t& cur_state() { return g_auiPtSTUNTestState[g_ucPtSTUNCurTestStep]; }
bool running() { return cur_state() == STUN_ST_RUNNING && overall() == STUN_ST_RUNNING; }

// A result to report once the lock is released.
struct Report {
    bool due = false;
    uint32_t addr = 0;
    uint16_t port = 0;
};

// Ends the run (under the lock): the step and overall states given; a
// failure clears the mapped address.
Report finish(uint32_t step_state, uint32_t overall_state) {
    cur_state() = step_state;
    overall() = overall_state;
    if (overall_state == STUN_ST_FAILED) {
        g_ulPtMappedSigIPAddr = 0;
        g_usPtMappedSigPort = 0;
    }
    g_ucPtSTUNCurTestStep = STUN_STEP_DONE;
    return Report{true, g_ulPtMappedSigIPAddr, g_usPtMappedSigPort};
}

void send_report(const Report& r, uint8_t sender, uint32_t sub) {
    if (r.due) ptPktCmnReportSTUNClientResultByMsgQ(g_siPktRxMsgQIDs[APP_MAIN], sender, sub, r.addr, r.port);
}

// The elements of a received probe message.
struct StunMsg {
    const uint8_t* el = nullptr;
    int len = 0;
    bool src = false, dst = false, resp = false, change = false, mapped = false, changed = false, err = false;
    uint32_t src_addr = 0, dst_addr = 0, resp_addr = 0, mapped_addr = 0, changed_addr = 0;
    uint16_t src_port = 0, dst_port = 0, resp_port = 0, mapped_port = 0, changed_port = 0;
    uint16_t change_flags = 0, err_code = 0;
};

StunMsg read_msg(const PktRxBuffer* rb) {
    StunMsg m;
    const int plen = rb->tHdr.usPayloadLen;
    if (plen < 2) return m;
    m.el = rb->aucPkt + PT_PKT_HDR_LEN + 2;
    m.len = plen - 2;
    m.src = ptPktCmnGetSTUNAddrTLV(m.el, m.len, STUN_EL_SRC_ADDR, &m.src_addr, &m.src_port) == 0;
    m.dst = ptPktCmnGetSTUNAddrTLV(m.el, m.len, STUN_EL_DST_ADDR, &m.dst_addr, &m.dst_port) == 0;
    m.resp = ptPktCmnGetSTUNAddrTLV(m.el, m.len, STUN_EL_RESP_ADDR, &m.resp_addr, &m.resp_port) == 0;
    m.change = ptPktCmnGetSTUNChangeReqTLV(m.el, m.len, &m.change_flags) == 0;
    m.mapped = ptPktCmnGetSTUNAddrTLV(m.el, m.len, STUN_EL_MAPPED_ADDR, &m.mapped_addr, &m.mapped_port) == 0;
    m.changed = ptPktCmnGetSTUNAddrTLV(m.el, m.len, STUN_EL_CHANGED_ADDR, &m.changed_addr, &m.changed_port) == 0;
    m.err = ptPktCmnGetSTUNErrCodeTLV(m.el, m.len, &m.err_code) == 0;
    return m;
}

uint32_t src_addr(const PktRxBuffer* rb) { return ntohl(rb->tSrcAddr.sin_addr.s_addr); }
uint16_t src_port(const PktRxBuffer* rb) { return ntohs(rb->tSrcAddr.sin_port); }

// Keeps the elements 1 and 2 of a reply and the datagram's source.
void keep_reply_peer(const StunMsg& m, const PktRxBuffer* rb) {
    if (m.src) {
        g_ulPtSTUNRepTLVSrcIPAddr = m.src_addr;
        g_usPtSTUNRepTLVSrcPort = m.src_port;
        g_ulPtSTUNRepSocketIPAddr = src_addr(rb);
        g_usPtSTUNRepSocketPort = src_port(rb);
    }
    if (m.dst) {
        g_ulPtSTUNMsgTLVDstIPAddr = m.dst_addr;
        g_usPtSTUNMsgTLVDstPort = m.dst_port;
    }
}

// The queue message of a probe packet and its hand-over to the sending
// routine (flags: ack required, sub-control).
int send_probe(uint8_t sender, uint8_t code, uint32_t sub, uint32_t dst, uint16_t dstPort, const uint8_t* msg,
               int len, int group) {
    if (len <= 0) return -1;
    uint8_t ai[ADDRINFO_LEN];
    int al = ptPktCmnMakeAddrInfo(ai, dst, dstPort);
    uint8_t q[PTMSGQ_MAX_MSG];
    int plen = ptMsgQWriteParamType3(q, sub, ai, static_cast<uint16_t>(al), msg, static_cast<uint16_t>(len));
    if (plen <= 0 || ptMsgQWriteHeaderAll(q, sender, code, static_cast<uint16_t>(plen)) != 0) return -1;
    return ptPktTxMakeAndSendPkt(q, PT_FLAG_ACKREQ | PT_FLAG_SUBCTL, group == 1 ? PT_TXOPT_MCAST_SOCKET : 0);
}

int write_addr(uint8_t* at, uint8_t type, uint32_t addr, uint16_t port) {
    at[0] = type;
    at[1] = 8;
    at[2] = 0;
    at[3] = 1;  // IPv4
    pt_wr16(at + 4, port);
    pt_wr16(at + 6, static_cast<uint16_t>(addr >> 16));
    pt_wr16(at + 8, static_cast<uint16_t>(addr));
    return STUN_ADDR_TLV_LEN;
}

int write_short(uint8_t* at, uint8_t type, uint16_t v) {
    at[0] = type;
    at[1] = 2;
    pt_wr16(at + 2, v);
    return STUN_SHORT_TLV_LEN;
}

// Value of the element of the type with the length, null when none.
const uint8_t* find_value(const uint8_t* el, int len, uint8_t type, uint8_t vlen) {
    int i = ptPktCmnGetSTUNTLVTypeIndex(el, len, type);
    if (i < 0 || el[i + 1] != vlen || i + 2 + vlen > len) return nullptr;
    return el + i + 2;
}

// A 2-byte number element: 0, or -1 when absent or of another length.
int read_short(const uint8_t* el, int len, uint8_t type, uint16_t* out) {
    const uint8_t* v = find_value(el, len, type, 2);
    if (v == nullptr) return -1;
    if (out) *out = pt_rd16(v);
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- state

void ptPktCmnInitSTUNVars(void) {
    Lock g(g_tSTUNSema);
    g_ulPtMappedSigIPAddr = 0;
    g_usPtMappedSigPort = 0;
    g_ucSTUNProcType = 0;
    g_ucPtSTUNCurTestStep = STUN_STEP_DONE;
    for (auto& s : g_auiPtSTUNTestState) s = STUN_ST_OFF;
    overall() = g_blPtSTUNEnabled ? STUN_ST_READY : STUN_ST_OFF;
    g_ulPt2ndSTUNServerIPAddr = 0;
    g_usPt2ndSTUNServerPort = 0;
    g_ulPtSTUNReqTLVSrcIPAddr = g_ulPtSTUNReqSocketIPAddr = 0;
    g_usPtSTUNReqTLVSrcPort = g_usPtSTUNReqSocketPort = 0;
    g_ulPtSTUNRepTLVSrcIPAddr = g_ulPtSTUNRepSocketIPAddr = 0;
    g_usPtSTUNRepTLVSrcPort = g_usPtSTUNRepSocketPort = 0;
    g_ulPtSTUNMsgTLVDstIPAddr = 0;
    g_usPtSTUNMsgTLVDstPort = 0;
    g_usSTUNErrorCode = 0;
    g_blSTUNReportByMsgQEnabled = 0;
    g_ulPtSTUNProbeDestAddr = 0;
}

void ptPktCmnEnableSTUN(uint8_t on) {
    Lock g(g_tSTUNSema);
    const uint8_t v = on ? 1 : 0;
    if (v == g_blPtSTUNEnabled.load()) return;
    g_blPtSTUNEnabled = v;
    overall() = v ? STUN_ST_READY : STUN_ST_OFF;
}

uint8_t ptPktCmnCheckSTUNEnabled(void) { return g_blPtSTUNEnabled.load(); }

void ptPktCmnEnableSTUNReportByMsgQ(uint8_t on) {
    Lock g(g_tSTUNSema);
    g_blSTUNReportByMsgQEnabled = on ? 1 : 0;
}

namespace {
bool finished_on() {
    return g_blPtSTUNEnabled && (overall() == STUN_ST_OK || overall() == STUN_ST_FAILED);
}
}  // namespace

int ptPktCmnGetSTUNCurMappedAddr(uint32_t* addr, uint16_t* port) {
    Lock g(g_tSTUNSema);
    if (addr) *addr = g_ulPtMappedSigIPAddr;
    if (port) *port = g_usPtMappedSigPort;
    return finished_on() ? 0 : -1;
}

void ptPktCmnForceSTUNMappedAddr(uint32_t addr, uint16_t port) {
    Lock g(g_tSTUNSema);
    g_ulPtMappedSigIPAddr = addr;
    g_usPtMappedSigPort = port;
}

void ptPktCmnSet2ndSTUNServerInfo(uint32_t addr, uint16_t port) {
    Lock g(g_tSTUNSema);
    g_ulPt2ndSTUNServerIPAddr = addr;
    g_usPt2ndSTUNServerPort = port;
}

namespace {
// Source of the last request or reply as its element 1 named it and as the
// socket saw it.
struct PeerSeen {
    const uint32_t& tlv_addr;
    const uint16_t& tlv_port;
    const uint32_t& sock_addr;
    const uint16_t& sock_port;
};
const PeerSeen kReqSeen{g_ulPtSTUNReqTLVSrcIPAddr, g_usPtSTUNReqTLVSrcPort, g_ulPtSTUNReqSocketIPAddr,
                        g_usPtSTUNReqSocketPort};
const PeerSeen kRepSeen{g_ulPtSTUNRepTLVSrcIPAddr, g_usPtSTUNRepTLVSrcPort, g_ulPtSTUNRepSocketIPAddr,
                        g_usPtSTUNRepSocketPort};

int peer_addr(const PeerSeen& p, uint32_t* tlvAddr, uint16_t* tlvPort, uint32_t* sockAddr, uint16_t* sockPort) {
    Lock g(g_tSTUNSema);
    if (tlvAddr) *tlvAddr = p.tlv_addr;
    if (tlvPort) *tlvPort = p.tlv_port;
    if (sockAddr) *sockAddr = p.sock_addr;
    if (sockPort) *sockPort = p.sock_port;
    return finished_on() ? 0 : -1;
}

int behind_nat(const PeerSeen& p) {
    Lock g(g_tSTUNSema);
    return (p.tlv_addr != p.sock_addr || p.tlv_port != p.sock_port) ? 1 : 0;
}
}  // namespace

int ptPktCmnGetSTUNReqPeerAddr(uint32_t* tlvAddr, uint16_t* tlvPort, uint32_t* sockAddr, uint16_t* sockPort) {
    return peer_addr(kReqSeen, tlvAddr, tlvPort, sockAddr, sockPort);
}

int ptPktCmnGetSTUNRepPeerAddr(uint32_t* tlvAddr, uint16_t* tlvPort, uint32_t* sockAddr, uint16_t* sockPort) {
    return peer_addr(kRepSeen, tlvAddr, tlvPort, sockAddr, sockPort);
}

int ptPktCmnCheckSTUNReqPeerNATEnv(void) { return behind_nat(kReqSeen); }
int ptPktCmnCheckSTUNRepPeerNATEnv(void) { return behind_nat(kRepSeen); }

uint8_t ptPktCmnGetSTUNProcType(void) {
    Lock g(g_tSTUNSema);
    return g_ucSTUNProcType;
}

uint32_t ptPktCmnGetSTUNProcState(void) {
    Lock g(g_tSTUNSema);
    return g_blPtSTUNEnabled ? overall() : STUN_ST_OFF;
}

uint32_t ptPktCmnGetSTUNStepState(int step) {
    Lock g(g_tSTUNSema);
    if (step < 0 || step > STUN_STEPS) return STUN_ST_OFF;
    return g_auiPtSTUNTestState[step];
}

uint8_t ptPktCmnGetSTUNCurTestStep(void) {
    Lock g(g_tSTUNSema);
    return g_ucPtSTUNCurTestStep;
}

uint16_t ptPktCmnGetSTUNErrorCode(void) {
    Lock g(g_tSTUNSema);
    return g_usSTUNErrorCode;
}

// ---------------------------------------------------------------- elements

int ptPktCmnSetSTUNAddrTLV(uint8_t* buf, uint8_t type, uint32_t addr, uint16_t port) {
    return buf == nullptr ? 0 : write_addr(buf, type, addr, port);
}

int ptPktCmnGetSTUNAddrTLV(const uint8_t* el, int len, uint8_t type, uint32_t* addr, uint16_t* port) {
    const uint8_t* v = find_value(el, len, type, 8);
    if (v == nullptr || v[1] != 1) return -1;
    if (port) *port = pt_rd16(v + 2);
    if (addr) *addr = static_cast<uint32_t>(pt_rd16(v + 4)) << 16 | pt_rd16(v + 6);
    return 0;
}

int ptPktCmnSetSTUNChangeReqTLV(uint8_t* buf, uint16_t flags) {
    return buf == nullptr ? 0 : write_short(buf, STUN_EL_CHANGE_REQ, flags);
}

int ptPktCmnGetSTUNChangeReqTLV(const uint8_t* el, int len, uint16_t* flags) {
    return read_short(el, len, STUN_EL_CHANGE_REQ, flags);
}

int ptPktCmnSetSTUNErrCodeTLV(uint8_t* buf, uint16_t code) {
    return buf == nullptr ? 0 : write_short(buf, STUN_EL_ERR_CODE, code);
}

int ptPktCmnGetSTUNErrCodeTLV(const uint8_t* el, int len, uint16_t* code) {
    return read_short(el, len, STUN_EL_ERR_CODE, code);
}

int ptPktCmnGetSTUNTLVTypeIndex(const uint8_t* el, int len, uint8_t type) {
    if (el == nullptr) return -1;
    for (int off = 0; off + 2 <= len;) {
        if (off + 2 + el[off + 1] > len) return -1;  // runs past the message
        if (el[off] == type) return off;
        off += 2 + el[off + 1];
    }
    return -1;
}

int ptPktCmnMakeSTUNBindReqMsg(uint8_t* buf, uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort,
                               uint32_t resp, uint16_t respPort, uint16_t change) {
    if (buf == nullptr) return 0;
    int n = 0;
    buf[n++] = STUN_SUBPROT;
    buf[n++] = STUN_BIND_REQ;
    n += write_addr(buf + n, STUN_EL_SRC_ADDR, src, srcPort);
    n += write_addr(buf + n, STUN_EL_DST_ADDR, dst, dstPort);
    if (resp != 0) n += write_addr(buf + n, STUN_EL_RESP_ADDR, resp, respPort);
    if (change != 0) n += write_short(buf + n, STUN_EL_CHANGE_REQ, change);
    return n;
}

int ptPktCmnMakeSTUNBindRepMsg(uint8_t* buf, uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort,
                               uint32_t mapped, uint16_t mappedPort, uint32_t changed, uint16_t changedPort,
                               uint32_t reflected, uint16_t reflectedPort) {
    if (buf == nullptr || mapped == 0) return 0;
    int n = 0;
    buf[n++] = STUN_SUBPROT;
    buf[n++] = STUN_BIND_REP;
    n += write_addr(buf + n, STUN_EL_SRC_ADDR, src, srcPort);
    n += write_addr(buf + n, STUN_EL_DST_ADDR, dst, dstPort);
    n += write_addr(buf + n, STUN_EL_MAPPED_ADDR, mapped, mappedPort);
    n += write_addr(buf + n, STUN_EL_CHANGED_ADDR, changed, changedPort);
    if (reflected != 0) n += write_addr(buf + n, STUN_EL_REFLECTED_ADDR, reflected, reflectedPort);
    return n;
}

int ptPktCmnMakeSTUNBindErrRepMsg(uint8_t* buf, uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort,
                                  uint16_t code) {
    if (buf == nullptr) return 0;
    int n = 0;
    buf[n++] = STUN_SUBPROT;
    buf[n++] = STUN_BIND_ERR_REP;
    n += write_addr(buf + n, STUN_EL_SRC_ADDR, src, srcPort);
    n += write_addr(buf + n, STUN_EL_DST_ADDR, dst, dstPort);
    n += write_short(buf + n, STUN_EL_ERR_CODE, code);
    return n;
}

// ---------------------------------------------------------------- senders

int ptPktTxMakeAndSendSTUNBindReqMsg(uint32_t dst, uint16_t dstPort, uint32_t resp, uint16_t respPort,
                                     uint16_t change, int group) {
    if ((change & ~(STUN_CHANGE_ADDR | STUN_CHANGE_PORT)) != 0) return -1;
    if ((change & STUN_CHANGE_ADDR) && resp != 0) return -1;
    uint8_t msg[64];
    int n = ptPktCmnMakeSTUNBindReqMsg(msg, g_ulPtLocalIPAddr, ptPktTxGetSigPort(), dst, dstPort, resp, respPort,
                                       change);
    if (send_probe(APP_MAIN, GenReq, 24, dst, dstPort, msg, n, group) != 0) return -1;
    if (resp != 0) return 0;
    // A request of the board's own run: the client timer (re)starts.
    uint32_t param;
    {
        Lock g(g_tSTUNSema);
        param = static_cast<uint32_t>(g_ucSTUNProcType) << 16 | g_ucPtSTUNCurTestStep;
    }
    int32_t old = g_uiSTUNClientTmrID.exchange(PT_TMR_NONE);
    if (old != PT_TMR_NONE) ptTmrKill(old);
    int32_t id = ptTmrRegister((change & STUN_CHANGE_ADDR) ? STUN_TMR_CHANGE_ADDR_MS : STUN_TMR_MS, param, nullptr,
                               -1, ptPktTxSTUNTmrCB, TMR_INS_PLAIN, nullptr);
    g_uiSTUNClientTmrID = id;
    return 0;
}

int ptPktTxMakeAndSendSTUNBindRepMsg(uint32_t dst, uint16_t dstPort, uint32_t mapped, uint16_t mappedPort,
                                     uint32_t changed, uint16_t changedPort, uint32_t reflected,
                                     uint16_t reflectedPort, int group) {
    uint8_t msg[64];
    int n = ptPktCmnMakeSTUNBindRepMsg(msg, g_ulPtLocalIPAddr, ptPktTxGetSigPort(), dst, dstPort, mapped,
                                       mappedPort, changed, changedPort, reflected, reflectedPort);
    return send_probe(PROT_RX, GenRep, 32, dst, dstPort, msg, n, group) == 0 ? 0 : -1;
}

int ptPktTxMakeAndSendSTUNBindErrRepMsg(uint32_t dst, uint16_t dstPort, uint16_t code, int group) {
    uint8_t msg[64];
    int n = ptPktCmnMakeSTUNBindErrRepMsg(msg, g_ulPtLocalIPAddr, ptPktTxGetSigPort(), dst, dstPort, code);
    return send_probe(PROT_RX, GenRep, 32, dst, dstPort, msg, n, group) == 0 ? 0 : -1;
}

// ---------------------------------------------------------------- client run

int ptPktCmnStartSTUNProc(uint8_t kind, uint32_t addr, uint16_t port) {
    {
        Lock g(g_tSTUNSema);
        if (!g_blPtSTUNEnabled || kind > STUN_KIND_ALL) return -1;
        const uint32_t o = overall();
        if (o != STUN_ST_READY && o != STUN_ST_OK && o != STUN_ST_FAILED) return -1;
        uint32_t* s = g_auiPtSTUNTestState;
        for (int i = 0; i < STUN_STEPS; i++) s[i] = STUN_ST_UNUSED;
        s[0] = STUN_ST_READY;
        if (kind == STUN_KIND_MAPPED_PORT) s[4] = STUN_ST_READY;
        if (kind == STUN_KIND_ALL)
            for (int i = 1; i < STUN_STEPS; i++) s[i] = STUN_ST_READY;
        g_ucSTUNProcType = kind;
        s[0] = STUN_ST_RUNNING;
        overall() = STUN_ST_RUNNING;
        g_ucPtSTUNCurTestStep = 0;
        g_usSTUNErrorCode = 0;
    }
    if (ptPktTxMakeAndSendSTUNBindReqMsg(addr, port, 0, 0, 0, 0) == 0) return 0;
    Lock g(g_tSTUNSema);
    g_auiPtSTUNTestState[0] = STUN_ST_STEP_FAILED;
    overall() = STUN_ST_FAILED;
    return -1;
}

int ptPktRxProcessSubCtlSTUNBindRep(PktRxBuffer* rb) {
    const StunMsg m = read_msg(rb);
    Report rep;
    bool probe_port = false;
    int rc = 0;
    {
        Lock g(g_tSTUNSema);
        keep_reply_peer(m, rb);
        const uint8_t step = g_ucPtSTUNCurTestStep;
        if (!m.src || !m.mapped || !m.changed) {
            cur_state() = STUN_ST_STEP_FAILED;
            overall() = STUN_ST_FAILED;
        } else if (g_ucSTUNProcType == STUN_KIND_MAPPED && running()) {
            if (step == 0) {
                g_ulPtMappedSigIPAddr = m.mapped_addr;
                g_usPtMappedSigPort = m.mapped_port;
                rep = finish(STUN_ST_OK, STUN_ST_OK);
            } else {
                cur_state() = STUN_ST_STEP_FAILED;
            }
        } else if (g_ucSTUNProcType == STUN_KIND_MAPPED_PORT && running()) {
            if (step == 0) {
                g_ulPtMappedSigIPAddr = m.mapped_addr;
                g_usPtMappedSigPort = m.mapped_port;
                g_auiPtSTUNTestState[0] = STUN_ST_OK;
                g_ucPtSTUNCurTestStep = 4;
                g_auiPtSTUNTestState[4] = STUN_ST_RUNNING;
                probe_port = true;
            } else if (step == 4) {
                rep = finish(STUN_ST_OK, STUN_ST_OK);
            } else {
                cur_state() = STUN_ST_STEP_FAILED;
            }
        }
        if (!rep.due && !probe_port && (cur_state() == STUN_ST_STEP_FAILED || overall() == STUN_ST_FAILED)) {
            rep = finish(STUN_ST_STEP_FAILED, STUN_ST_FAILED);
            rc = -1;
        }
    }
    if (probe_port &&
        ptPktTxMakeAndSendSTUNBindReqMsg(src_addr(rb), src_port(rb), 0, 0, STUN_CHANGE_PORT, 0) != 0) {
        // The change-of-port test cannot go out: the run keeps the mapped
        // address of its first step.
        Lock g(g_tSTUNSema);
        if (g_ucPtSTUNCurTestStep == 4) rep = finish(STUN_ST_STEP_FAILED, STUN_ST_OK);
    }
    send_report(rep, PROT_RX, STUN_REPORT_RX);
    return rc;
}

int ptPktRxProcessSubCtlSTUNBindErrRep(PktRxBuffer* rb) {
    const StunMsg m = read_msg(rb);
    Report rep;
    {
        Lock g(g_tSTUNSema);
        keep_reply_peer(m, rb);
        if (!m.src || !m.err) return 0;
        g_usSTUNErrorCode = m.err_code;
        rep = finish(STUN_ST_STEP_FAILED, STUN_ST_FAILED);
    }
    send_report(rep, PROT_RX, STUN_REPORT_RX);
    return 0;
}

void ptPktTxSTUNTmrCB(int32_t id, uint32_t param, void*) {
    int32_t mine = id;
    g_uiSTUNClientTmrID.compare_exchange_strong(mine, PT_TMR_NONE);
    Report rep;
    {
        Lock g(g_tSTUNSema);
        const uint8_t step = g_ucPtSTUNCurTestStep;
        if (param != (static_cast<uint32_t>(g_ucSTUNProcType) << 16 | step) || !running()) return;
        if (step == 0) rep = finish(STUN_ST_FAILED, STUN_ST_FAILED);
        else if (g_ucSTUNProcType == STUN_KIND_MAPPED_PORT && step == 4) rep = finish(STUN_ST_FAILED, STUN_ST_OK);
    }
    send_report(rep, PROT_TX, STUN_REPORT_TX);
}

void ptPktTxSTUNReqNotAcked(const TxEntry* e) {
    if (e == nullptr || e->usPktLen < PT_PKT_HDR_LEN + 2) return;
    const uint8_t* p = e->aucPkt;
    const int plen = e->usPktLen - PT_PKT_HDR_LEN;
    const uint8_t* pl = p + PT_PKT_HDR_LEN;
    if (p[2] != 0x53 || !(p[3] & PT_FLAG_SUBCTL) || pl[0] != STUN_SUBPROT || pl[1] != STUN_BIND_REQ) return;
    // Only the board's own requests (a passed-on one names a response
    // address) belong to its run.
    if (ptPktCmnGetSTUNTLVTypeIndex(pl + 2, plen - 2, STUN_EL_RESP_ADDR) >= 0) return;
    int32_t t = g_uiSTUNClientTmrID.exchange(PT_TMR_NONE);
    if (t != PT_TMR_NONE) ptTmrKill(t);
    Report rep;
    {
        Lock g(g_tSTUNSema);
        if (!running()) return;
        const uint8_t step = g_ucPtSTUNCurTestStep;
        if (step == 0) rep = finish(STUN_ST_FAILED, STUN_ST_FAILED);
        else if (g_ucSTUNProcType == STUN_KIND_MAPPED_PORT && step == 4)
            rep = finish(STUN_ST_STEP_FAILED, STUN_ST_OK);
    }
    send_report(rep, PROT_TX, STUN_REPORT_TX);
}

int ptPktCmnReportSTUNClientResultByMsgQ(int queue, uint8_t sender, uint32_t sub, uint32_t addr, uint16_t port) {
    {
        Lock g(g_tSTUNSema);
        if (!g_blSTUNReportByMsgQEnabled) return -1;
    }
    if (queue < 0 || !ptMsgQCheckRcvMsgQOpened(APP_MAIN)) return 0;
    uint8_t ai[ADDRINFO_LEN];
    int al = ptPktCmnMakeAddrInfo(ai, addr, port);
    ptMsgQSendType3Msg(queue, sender, GenRep, sub, ai, static_cast<uint16_t>(al), nullptr, 0);
    return 0;
}

// ---------------------------------------------------------------- server

int ptPktRxProcessSubCtlSTUNBindReq(PktRxBuffer* rb) {
    const StunMsg m = read_msg(rb);
    const uint32_t from = src_addr(rb);
    const uint16_t from_port = src_port(rb);
    uint16_t err = 0;
    uint32_t second;
    uint16_t second_port;
    {
        Lock g(g_tSTUNSema);
        if (m.src) {
            g_ulPtSTUNReqTLVSrcIPAddr = m.src_addr;
            g_usPtSTUNReqTLVSrcPort = m.src_port;
            g_ulPtSTUNReqSocketIPAddr = from;
            g_usPtSTUNReqSocketPort = from_port;
        } else {
            err |= STUN_ERR_NO_SRC;
        }
        if (m.dst) {
            g_ulPtSTUNMsgTLVDstIPAddr = m.dst_addr;
            g_usPtSTUNMsgTLVDstPort = m.dst_port;
        }
        second = g_ulPt2ndSTUNServerIPAddr;
        second_port = g_usPt2ndSTUNServerPort;
    }
    // A response address is never followed.
    if (m.resp && m.resp_addr != 0) err |= STUN_ERR_BAD_REQ;
    const uint16_t change = m.change ? m.change_flags : 0;
    if (change >= 4) err |= STUN_ERR_BAD_REQ;
    if ((change & STUN_CHANGE_ADDR) && second == 0) err |= STUN_ERR_NO_2ND;
    if (err != 0) return ptPktTxMakeAndSendSTUNBindErrRepMsg(from, from_port, err, 0);
    if (change & STUN_CHANGE_ADDR) {
        // Passed to the second server, which answers the requester.
        return ptPktTxMakeAndSendSTUNBindReqMsg(second, second_port != 0 ? second_port : PT_UNICAST_PORT, from,
                                                from_port, static_cast<uint16_t>(change & ~STUN_CHANGE_ADDR), 0);
    }
    return ptPktTxMakeAndSendSTUNBindRepMsg(from, from_port, from, from_port, second, STUN_CHANGED_PORT, 0, 0,
                                            (change & STUN_CHANGE_PORT) ? 1 : 0);
}

int ptPktRxProcessSubCtlSTUNMsg(PktRxBuffer* rb) {
    if (rb == nullptr || rb->tHdr.usPayloadLen < 2) return -1;
    switch (rb->aucPkt[PT_PKT_HDR_LEN + 1]) {
    case STUN_BIND_REQ: return ptPktRxProcessSubCtlSTUNBindReq(rb);
    case STUN_BIND_REP: return ptPktRxProcessSubCtlSTUNBindRep(rb);
    case STUN_BIND_ERR_REP: return ptPktRxProcessSubCtlSTUNBindErrRep(rb);
    default: return -1;
    }
}

// ---------------------------------------------------------------- stack hooks

int ptPktRxSTUNProcess(PktRxBuffer* rb) { return ptPktRxProcessSubCtlSTUNMsg(rb); }

void ptPktRxSTUNKillClientTimer(void) {
    int32_t t = g_uiSTUNClientTmrID.exchange(PT_TMR_NONE);
    if (t != PT_TMR_NONE) ptTmrKill(t);
}

bool ptPktCmnGetProbeTxKey(const TxEntry* e, uint8_t opts, uint32_t* key) {
    if (e == nullptr || key == nullptr) return false;
    const uint8_t flags = e->aucPkt[3];
    const int plen = e->usPktLen - PT_PKT_HDR_LEN;
    Lock g(g_tSTUNSema);
    if (!(flags & PT_FLAG_SUBCTL) && (opts & PT_TXOPT_PROBE_DEST)) {
        *key = htonl(g_ulPtSTUNProbeDestAddr);
        return true;
    }
    const bool own_probe = (flags & PT_FLAG_SUBCTL) && plen >= 1 && e->aucPkt[PT_PKT_HDR_LEN] == STUN_SUBPROT;
    if (own_probe || g_ulPtMappedSigIPAddr == 0) return false;
    *key = htonl(g_ulPtMappedSigIPAddr);
    return true;
}

bool ptPktCmnGetProbeDest(const uint8_t* payload, int len, uint32_t* addr) {
    if (payload == nullptr || len < 2) return false;
    return ptPktCmnGetSTUNAddrTLV(payload + 2, len - 2, STUN_EL_DST_ADDR, addr, nullptr) == 0;
}

void ptPktCmnSetProbeDest(uint32_t addr) {
    Lock g(g_tSTUNSema);
    g_ulPtSTUNProbeDestAddr = addr;
}
