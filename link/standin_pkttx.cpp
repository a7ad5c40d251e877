// Least stand-in for the transmit side until its thread is built: takes
// over the receive side's sockets and sends the packets that the receive
// thread builds itself (ACK and NAK) or that are handed to
// ptPktTxMakeAndSendPkt directly, acknowledged ones kept in the
// retransmission store with their timers. Nothing reads "/msg/prottx" yet,
// so messages queued there are refused by the queue layer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/ptmsgq.h"
#include "link/pt_addrinfo.h"
#include "link/pt_pkt_cmn.h"
#include "link/pt_pkt_rx.h"
#include "link/pt_pkt_tx.h"
#include "link/pt_rbuf.h"
#include "link/pt_tmr.h"

// Turns a message and its address list into a packet, sends it and, when an acknowledgement is
// wanted, arranges the repeats. ptPktTxMakeAndSendPkt picks a buffer, fills in destination,
// header, payload, checksum and MAC, then either sends at once or registers a timer first. For
// acknowledged packets ptPktTxReTxTmrCB carries on from there, sending again and re-registering
// until the tries run out. Both paths hold g_tPktTxSema, which covers the static buffer and the
// store entries. ptPktTxInitialize must come first, after the receive side has opened its sockets.
int g_siPktTxSocket = -1;
int g_siPktTxMCSocket = -1;

namespace {

std::mutex g_tPktTxSema;
// Shared by all small unacknowledged packets, so its content is valid only while g_tPktTxSema is
// held. The alignment lets a TxEntry be laid over the bytes.
alignas(8) uint8_t g_aulPktTxSmNoAkRRBuf[1080];
// Milliseconds. The callback removes a used-up entry only if its timeout lies within 150 to 300,
// so this value and the steps of 20 added to it must stay in that range.
constexpr int kFirstTimeout = 150;

// Buffer for one packet (step 5): the retransmission store for an
// acknowledged packet, else the static buffer or a heap block.
TxEntry* ptPktTxPreparePktBuf(int payloadLen, bool acked) {
    if (acked) return ptPktTxRBufReserveSpace(payloadLen);
    if (payloadLen < 0 || payloadLen > PT_PKT_MAX_PAYLOAD) return nullptr;
    TxEntry* e;
    if (payloadLen + PT_RBUF_MIN_ENTRY <= 1075) {
        e = reinterpret_cast<TxEntry*>(g_aulPktTxSmNoAkRRBuf);
    } else {
        e = static_cast<TxEntry*>(std::malloc(sizeof(TxEntry)));
        if (e == nullptr) return nullptr;
    }
    // Clears only the fields ahead of the packet bytes; the packet area may still hold an earlier
    // packet until header and payload are written.
    std::memset(e, 0, offsetof(TxEntry, aucPkt));
    e->usState = PT_RBUF_FREE_STATE;
    return e;
}

void ptPktTxCancelPktBuf(TxEntry* e, bool acked) {
    if (acked) ptPktTxRBufCancelReservedSpace(e);
    else if (reinterpret_cast<uint8_t*>(e) != g_aulPktTxSmNoAkRRBuf) std::free(e);
}

void ptPktTxFinalizePktBuf(TxEntry* e, bool acked) {
    if (acked) ptPktTxRBufRegisterWithReservedSpace(e);
    else if (reinterpret_cast<uint8_t*>(e) != g_aulPktTxSmNoAkRRBuf) std::free(e);
}

// First element of a type with the given length in an AddrInfo list.
const uint8_t* addr_elem(const uint8_t* ai, int len, uint8_t type, uint8_t vlen) {
    // Each element is a type byte, a length byte and the value. One that would run past len ends
    // the search, and so does the first element of the wanted type if its length is wrong; a later
    // one of that type is not tried.
    for (int off = 0; off + 2 <= len;) {
        uint8_t t = ai[off], l = ai[off + 1];
        if (off + 2 + l > len) return nullptr;
        if (t == type) return l == vlen ? ai + off + 2 : nullptr;
        off += 2 + l;
    }
    return nullptr;
}

// Only the IPv4 element is required. Without a usable port the flags choose the group or unicast
// default, and without a MAC the entry just lacks PT_DEST_MAC_KNOWN.
int ptPktTxSetDestAddr(TxEntry* e, const uint8_t* ai, int alen, uint8_t flags) {
    const uint8_t* a = addr_elem(ai, alen, ADDRINFO_IPV4, 4);
    if (a == nullptr) return -1;
    std::memcpy(&e->ulDestAddr, a, 4);
    const uint8_t* p = addr_elem(ai, alen, ADDRINFO_PORT, 2);
    if (p != nullptr) std::memcpy(&e->usDestPort, p, 2);
    else e->usDestPort = (flags & PT_FLAG_MCAST) ? PT_GROUP_PORT : PT_UNICAST_PORT;
    e->usDestFlags = 0;
    const uint8_t* m = addr_elem(ai, alen, ADDRINFO_MAC, 6);
    if (m != nullptr) {
        std::memcpy(e->aucDestMac, m, 6);
        e->usDestFlags |= PT_DEST_MAC_KNOWN;
    }
    if (flags & PT_FLAG_MCAST) e->usDestFlags |= PT_DEST_MCAST;
    return 0;
}

void ptPktTxRegTmrAndSendPkt(TxEntry* e, bool acked) {
    if (!acked) {
        ptPktTxSendPkt(e);
        return;
    }
    e->usReTxLeft = 4;
    e->usTimeout = kFirstTimeout;
    // Preset so that a registration that leaves the result untouched counts as refused.
    int res = TMR_RES_REFUSED;
    // The first wait is 300 ms, twice the stored timeout. The parameter joins the tag with the 16
    // bits at packet offset 6, so 0x0102 there gives 0xCAFE0102; the header must therefore be
    // written before this call.
    int32_t id = ptTmrRegister(kFirstTimeout + kFirstTimeout, PT_TMR_RETX_TAG | pt_rd16(e->aucPkt + 6), e, -1,
                               ptPktTxReTxTmrCB, TMR_INS_NEW_RETX, &res);
    // A waiting packet is not sent now; its timer callback does that later. If no timer was given,
    // the packet still goes out once, without repeats.
    if (id == PT_TMR_NONE || res != TMR_RES_WAITING) ptPktTxSendPkt(e);
}

}  // namespace

int ptPktTxInitialize(void*) {
    if (g_siPktRxSocket < 0) return -1;
    // The descriptors are shared, not duplicated, so ptPktTxTerminate leaves them open for the
    // receive side.
    g_siPktTxSocket = g_siPktRxSocket;
    g_siPktTxMCSocket = g_siPktRxMCSocket;
    ptPktTxInitRBuf();
    return 0;
}

int ptPktTxTerminate(void) {
    std::lock_guard<std::mutex> g(g_tPktTxSema);
    ptPktTxTermRBuf();
    return 0;
}

int ptPktTxAdjustAckNakMsgLen(const uint8_t* msg, uint16_t* len) {
    uint32_t sub = 0;
    uint8_t code = 0;
    ptMsgQReadHeaderMessage(msg, &code);
    if (ptMsgQReadParamSubMsg(msg, &sub) != 0) return 0;
    // The two data bytes of such an event are a sequence number that goes into the header, so the
    // payload length becomes 0. The data pointer is untouched, and the caller still reads the
    // number through it.
    if (code == GenEvt && sub >= 14 && sub <= 17 && *len == 2) {
        *len = 0;
        return 1;
    }
    return 0;
}

// The high four bits are the class and the low four the form: 1 command, 2 event, 3 request, 4
// reply. A GenEvt with sub-message 14 gives 0x12 whoever sent it, while one with sub-message 1
// gives 0x12 only from PROT_TX or PROT_RX and otherwise 0.
uint8_t ptPktTxGetHeaderMsgType(const uint8_t* msg) {
    uint8_t sender = 0, code = 0;
    uint32_t sub = 0;
    ptMsgQReadHeaderSenderID(msg, &sender);
    ptMsgQReadHeaderMessage(msg, &code);
    ptMsgQReadParamSubMsg(msg, &sub);
    bool stack = sender == PROT_TX || sender == PROT_RX;
    if (sub == 1 || sub == 3) {
        switch (code) {
        case MPPPCmd: return 0;
        case MPPPEvt: return 0x22;
        case MPPPReq: return 0x23;
        case MPPPRep: return 0x24;
        case GenCmd: return stack ? 0x11 : 0;
        case GenEvt: return stack ? 0x12 : 0;
        case GenReq: return stack ? 0x13 : 0;
        case GenRep: return stack ? 0x14 : 0;
        default: return 0;
        }
    }
    switch (code) {
    case GenCmd: return (sub == 10 || sub == 12) ? 0x31 : 0x01;
    case GenEvt:
        if (sub >= 14 && sub <= 17) return 0x12;
        return (sub == 19 || sub == 21) ? 0x32 : 0x02;
    case GenReq:
        if ((sub == 23 || sub == 24) && sender == APP_MAIN) return 0x53;
        if ((sub == 25 || sub == 26) && (sender == APP_MAIN || sender == PROT_RX)) return 0x53;
        return (sub == 27 || sub == 29) ? 0x33 : 0x03;
    case GenRep:
        if ((sub == 31 || sub == 32) && sender == PROT_RX) return 0x54;
        if ((sub == 33 || sub == 34) && (sender == APP_MAIN || sender == PROT_RX)) return 0x54;
        return (sub == 35 || sub == 37) ? 0x34 : 0x04;
    default: return 0;
    }
}

int ptPktTxMakeAndSendPkt(const uint8_t* msg, uint8_t flags, uint8_t opts) {
    if (msg == nullptr) return -1;
    uint32_t sub = 0;
    const uint8_t *d1 = nullptr, *d2 = nullptr;
    uint16_t l1 = 0, l2 = 0;
    if (ptMsgQGetParamType3(msg, &sub, &d1, &l1, &d2, &l2) != 0) return -1;
    bool ackNak = ptPktTxAdjustAckNakMsgLen(msg, &l2) == 1;
    uint16_t ackSeq = 0;
    if (ackNak) std::memcpy(&ackSeq, d2, 2);
    if (l2 > PT_PKT_MAX_PAYLOAD) return -1;
    bool acked = (flags & PT_FLAG_ACKREQ) != 0;
    // Held until the buffer is finalized, so a timer that expires early waits in its callback
    // until the entry is registered in the store.
    std::lock_guard<std::mutex> g(g_tPktTxSema);
    TxEntry* e = ptPktTxPreparePktBuf(l2, acked);
    if (e == nullptr) return -1;
    e->usPktLen = static_cast<uint16_t>(l2 + PT_PKT_HDR_LEN);
    e->usDestFlags = 0;
    uint8_t type = ptPktTxGetHeaderMsgType(msg);
    if (!ackNak) {
        if ((type >> 4) == PT_CLASS_PPPP) flags |= PT_FLAG_PARTIAL;
        // The length test comes first because d2[5] exists only in payloads of at least six bytes.
        if ((type >> 4) == PT_CLASS_MPPP && l2 > 5 && d2[5] == 2 && g_ucTARNProtVersion >= 0x12)
            flags |= PT_FLAG_PARTIAL;
    }
    e->siSocket = (opts & PT_TXOPT_MCAST_SOCKET) ? g_siPktTxMCSocket : g_siPktTxSocket;
    if (ptPktTxSetDestAddr(e, d1, l1, flags) != 0 || ptPktTxSetPktHeader(e, msg, flags, ackSeq) != 0) {
        ptPktTxCancelPktBuf(e, acked);
        return -1;
    }
    if (l2 > 0) std::memcpy(e->aucPkt + PT_PKT_HDR_LEN, d2, l2);
    // Needs header and payload in place, so nothing in the packet covered by it may change
    // afterwards.
    ptPktTxSetChecksum(e);
    ptPktTxSetMAC(e, opts);
    ptPktTxRegTmrAndSendPkt(e, acked);
    ptPktTxFinalizePktBuf(e, acked);
    return 0;
}

int ptPktTxSendPkt(const TxEntry* e) {
    if (e == nullptr || e->siSocket < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The entry keeps address and port in host order; they are swapped only here.
    a.sin_addr.s_addr = htonl(e->ulDestAddr);
    a.sin_port = htons(e->usDestPort);
    ssize_t n = sendto(e->siSocket, e->aucPkt, e->usPktLen, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return n < 0 ? -1 : static_cast<int>(n);
}

void ptPktTxReTxTmrCB(int32_t id, uint32_t param, void* data) {
    auto* e = static_cast<TxEntry*>(data);
    if (e == nullptr) return;
    std::lock_guard<std::mutex> g(g_tPktTxSema);
    // Tries are left. A normal expiry sends and goes on with one try fewer and 20 ms more, for
    // example from 4 and 150 to 3 and 170. PT_TMR_OVL_SEND_WAIT sends and waits one last time with
    // 0 tries, PT_TMR_OVL_SEND_DROP sends and gives up, and PT_TMR_OVL_DROP gives up without
    // sending.
    if (e->usReTxLeft > 0) {
        if (id != PT_TMR_OVL_DROP) ptPktTxSendPkt(e);
        if (id != PT_TMR_OVL_SEND_DROP && id != PT_TMR_OVL_DROP) {
            TxEntry* c = ptPktTxRBufInsertNode(e);
            if (c != nullptr) {
                c->usReTxLeft = id == PT_TMR_OVL_SEND_WAIT ? 0 : static_cast<uint16_t>(c->usReTxLeft - 1);
                c->usTimeout = static_cast<uint16_t>(c->usTimeout + 20);
                int res;
                if (ptTmrRegister(c->usTimeout, param, c, -1, ptPktTxReTxTmrCB, TMR_INS_REREG, &res) ==
                    PT_TMR_NONE)
                    ptPktTxRBufRemoveNode(c);
            }
        } else {
            e->usReTxLeft = 0;
        }
        // The old entry goes last, since the new node is made from it.
        ptPktTxRBufRemoveNode(e);
        return;
    }
    // No tries are left: the entry is removed, unless its size or timeout is out of range, in
    // which case it is left alone.
    if (e->usSize < PT_RBUF_MIN_ENTRY || e->usSize > PT_RBUF_MAX_ENTRY || e->usTimeout < 150 ||
        e->usTimeout > 300)
        return;
    ptPktTxRBufRemoveNode(e);
}

// Returns 0 even if an option could not be set. The sockets are shared, so the value applies to
// whatever the receive side sends on them too.
int ptPktTxSetIPToSValue(int value) {
    int tos = value;
    if (g_siPktTxSocket >= 0) setsockopt(g_siPktTxSocket, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    if (g_siPktTxMCSocket >= 0) setsockopt(g_siPktTxMCSocket, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    return 0;
}

int ptPktTxGetIEFieldIndex(const uint8_t* ie, int len, uint8_t code) {
    if (ie == nullptr) return -1;
    for (int off = 0; off + 2 <= len;) {
        if (ie[off] == code) return off;
        off += 2 + ie[off + 1];
        // After a step, at least three bytes must remain. In 1,1,9,2,1,7 code 2 is found at offset
        // 3; in 1,1,9,2,0 only two bytes remain and the result is -1.
        if (len - off < 3) return -1;
    }
    return -1;
}
