// Transmit side of the link stack: the transmit thread that drains
// "/msg/prottx", and the one sending routine that seals every packet the
// board sends (the receive thread calls it directly for ACK and NAK), keeps
// acknowledged packets in the retransmission store with their timers and
// lets only one of them per destination be in flight.
#include "link/pt_pkt_tx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/brd_thread.h"
#include "core/board.h"
#include "core/brd_rawpkt.h"
#include "core/dispatch.h"
#include "core/ptmsgq.h"
#include "link/pt_addrinfo.h"
#include "link/pt_front.h"
#include "link/pt_pkt_cmn.h"
#include "link/pt_pkt_rx.h"
#include "link/pt_rbuf.h"
#include "link/pt_stun.h"
#include "link/pt_tmr.h"

int g_siPktTxSocket = -1;
int g_siPktTxMCSocket = -1;
std::atomic<uint8_t> g_blPktTxThreadActive{0};
std::atomic<int32_t> g_uiSTUNClientTmrID{PT_TMR_NONE};

namespace {

constexpr uint32_t kStopWord1 = 0x8282DEADu;
constexpr uint32_t kStopWord2 = 0x5454DEADu;
constexpr int kFirstTimeout = 150;
constexpr int kStaticBufLimit = 1075;  // payload + 52 that still fits the static buffer
constexpr uint32_t kLoopbackAddr = 0x7F000001u;

ptMsgQHandle g_siPktTxMsgQIDs[MSGQ_COUNT] = {-1, -1, -1, -1, -1, -1, -1};
uint8_t g_aulPktTxMsgQRcvBuffer[PTMSGQ_MAX_MSG];  // the transmit thread's only
alignas(8) uint8_t g_aulPktTxSmNoAkRRBuf[1080];
static_assert(sizeof g_aulPktTxSmNoAkRRBuf >= kStaticBufLimit + 1, "static buffer holds the largest small packet");

// The transmit lock: held for the whole build and first send of a packet
// and for the whole retransmission callback.
std::mutex g_tPktTxSema;
// The retransmission store is up (guarded by the transmit lock): once the
// transmit side has stopped, no acknowledged packet is built and no late
// timer callback touches an entry of the ended store.
bool g_blPktTxStoreUp = false;
pthread_t g_tPktTxThread;
bool g_blPktTxThreadJoinable = false;
// Set by the stop message or by the stop itself: the thread ends even when
// it starts running only after the stop was asked for.
std::atomic<bool> g_blPktTxStopReq{false};

// ---------------------------------------------------------------- buffers

TxEntry* ptPktTxPreparePktBuf(int payloadLen, bool acked) {
    if (acked) return ptPktTxRBufReserveSpace(payloadLen);
    if (payloadLen < 0 || payloadLen > PT_PKT_MAX_PAYLOAD) return nullptr;
    TxEntry* e;
    if (payloadLen + PT_RBUF_MIN_ENTRY <= kStaticBufLimit) {
        e = reinterpret_cast<TxEntry*>(g_aulPktTxSmNoAkRRBuf);
    } else {
        e = static_cast<TxEntry*>(std::malloc(sizeof(TxEntry)));
        if (e == nullptr) return nullptr;
    }
    std::memset(e, 0, offsetof(TxEntry, aucPkt));
    e->usState = PT_RBUF_FREE_STATE;
    e->siSocket = -1;
    return e;
}

void ptPktTxCancelPktBuf(TxEntry* e, bool acked) {
    if (acked) ptPktTxRBufCancelReservedSpace(e);
    else if (reinterpret_cast<uint8_t*>(e) != g_aulPktTxSmNoAkRRBuf) std::free(e);
}

// An acknowledged packet's entry is registered in the store (state = its
// sequence number); any other buffer is given back.
void ptPktTxFinalizePktBuf(TxEntry* e, bool acked) {
    if (acked) ptPktTxRBufRegisterWithReservedSpace(e);
    else if (reinterpret_cast<uint8_t*>(e) != g_aulPktTxSmNoAkRRBuf) std::free(e);
}

// ------------------------------------------------------------ destination

// Value of the first element of `type` in an AddrInfo list; with
// `firstOnly` that element must have the length, else the first element of
// the type with the length counts. Null when none; an element that runs
// past the list ends the search.
const uint8_t* addr_elem(const uint8_t* ai, int len, uint8_t type, uint8_t vlen, bool firstOnly) {
    if (ai == nullptr) return nullptr;
    for (int off = 0; off + 2 <= len;) {
        uint8_t t = ai[off], l = ai[off + 1];
        if (off + 2 + l > len) return nullptr;
        if (t == type) {
            if (l == vlen) return ai + off + 2;
            if (firstOnly) return nullptr;
        }
        off += 2 + l;
    }
    return nullptr;
}

int ptPktTxSetDestAddr(TxEntry* e, const uint8_t* ai, int alen, uint8_t flags) {
    const uint8_t* a = addr_elem(ai, alen, ADDRINFO_IPV4, 4, true);
    if (a == nullptr) return -1;
    std::memcpy(&e->ulDestAddr, a, 4);
    const uint8_t* p = addr_elem(ai, alen, ADDRINFO_PORT, 2, false);
    if (p != nullptr) std::memcpy(&e->usDestPort, p, 2);
    else e->usDestPort = (flags & PT_FLAG_MCAST) ? PT_GROUP_PORT : PT_UNICAST_PORT;
    e->usDestFlags = 0;
    const uint8_t* m = addr_elem(ai, alen, ADDRINFO_MAC, 6, false);
    if (m != nullptr) {
        std::memcpy(e->aucDestMac, m, 6);
        e->usDestFlags |= PT_DEST_MAC_KNOWN;
    } else {
        uint32_t dst = e->ulDestAddr;
        if (GetTarn_MacSearch(&dst, e->aucDestMac) == 1) e->usDestFlags |= PT_DEST_MAC_KNOWN;
    }
    if (flags & PT_FLAG_MCAST) e->usDestFlags |= PT_DEST_MCAST;
    return 0;
}

// ------------------------------------------------------------ first send

// The entry of an acknowledged packet is already registered in the store
// when its timer starts, so an ACK that comes back at once finds both the
// timer and the entry. Returns true when the entry stays in the store.
bool ptPktTxRegTmrAndSendPkt(TxEntry* e, bool acked) {
    if (!acked) {
        ptPktTxSendPkt(e);
        return false;
    }
    e->usReTxLeft = 4;
    e->usTimeout = kFirstTimeout;
    ptPktTxFinalizePktBuf(e, true);
    int res = TMR_RES_REFUSED;
    int32_t id = ptTmrRegister(kFirstTimeout + kFirstTimeout, PT_TMR_RETX_TAG | pt_rd16(e->aucPkt + 6), e, -1,
                               ptPktTxReTxTmrCB, TMR_INS_NEW_RETX, &res);
    if (id == PT_TMR_NONE) {
        // No timer: sent once, never retransmitted, so nothing keeps it.
        ptPktTxSendPkt(e);
        ptPktTxRBufRemoveNode(e);
        return false;
    }
    // Waiting behind another packet of the destination: its timer sends it.
    // Otherwise it goes now; from here on the ACK path may release it.
    if (res != TMR_RES_WAITING) ptPktTxSendPkt(e);
    return true;
}

// ------------------------------------------------------------ the thread

bool sender_app(uint8_t s) { return s <= APP_SUB3; }

void* ptPktTxThread(void*) {
    setthreadname("ptPktTxThread");
    g_blPktTxThreadActive = 1;
    while (!g_blPktTxStopReq) ptPktTxMsgQProcess();
    g_blPktTxThreadActive = 0;
    return nullptr;
}

void ptPktTxCloseMsgQueues() {
    for (auto& h : g_siPktTxMsgQIDs) {
        if (h >= 0) ptMsgQClose(h);
        h = -1;
    }
}

int send_dummy(int sock, uint32_t addr, uint16_t port, const char* text) {
    if (sock < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(addr);
    a.sin_port = htons(port);
    ssize_t n = sendto(sock, text, 7, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return n < 0 ? -1 : static_cast<int>(n);
}

}  // namespace

// ---------------------------------------------------------------- start/stop

int ptPktTxInitialize(void*) {
    if (g_siPktRxSocket < 0) return -1;
    g_siPktTxSocket = g_siPktRxSocket;
    g_siPktTxMCSocket = g_siPktRxMCSocket;
    for (auto& h : g_siPktTxMsgQIDs) h = -1;
    g_siPktTxMsgQIDs[PROT_TX] = ptMsgQOpen(PROT_TX, MSGQ_READ_NOWAIT, 1);
    for (int q : {PROT_RX, APP_MAIN, APP_SUB1}) g_siPktTxMsgQIDs[q] = ptMsgQOpen(q, MSGQ_WRITE, 0);
    g_uiSTUNClientTmrID = PT_TMR_NONE;
    {
        std::lock_guard<std::mutex> g(g_tPktTxSema);
        ptPktTxInitRBuf();
        g_blPktTxStoreUp = true;
    }
    g_blPktTxThreadActive = 0;
    g_blPktTxStopReq = false;
    // Priority 8, stack 0x40000; default scheduling where real-time is refused.
    int r = brd_thread_create(&g_tPktTxThread, "ptPktTxThread", 8, 0x40000, false, ptPktTxThread, nullptr);
    if (r != 0) {
        std::lock_guard<std::mutex> g(g_tPktTxSema);
        g_blPktTxStoreUp = false;
        ptPktTxTermRBuf();
        ptPktTxCloseMsgQueues();
        return r;
    }
    g_blPktTxThreadJoinable = true;
    for (int i = 0; i < 10 && !g_blPktTxThreadActive; i++) ptTmrMSleep(1);
    return 0;
}

int ptPktTxTerminate(void) {
    if (g_blPktTxThreadJoinable) {
        // The write handle of a queue is shared within the program: it is
        // left open for the others.
        ptMsgQHandle h = ptMsgQOpen(PROT_TX, MSGQ_WRITE, 0);
        bool sent = h >= 0 && ptMsgQSendType2Msg(h, PROT_TX, GenCmd, 0, kStopWord1, kStopWord2) == 0;
        for (int i = 0; sent && i < 10 && !g_blPktTxStopReq; i++) ptTmrMSleep(5);
        g_blPktTxStopReq = true;  // a thread that missed the message ends at its next pass
        pthread_join(g_tPktTxThread, nullptr);
        g_blPktTxThreadJoinable = false;
    }
    ptPktTxCloseMsgQueues();
    // The sockets belong to the receive side, which closes them when it
    // stops (and may still send ACKs until then). Its thread may also be
    // releasing an acknowledged entry right now, so the store itself ends
    // only once that thread has stopped (ptPktTxEndStore).
    std::lock_guard<std::mutex> g(g_tPktTxSema);
    g_blPktTxStoreUp = false;
    ptTmrKillAllReTx();
    return 0;
}

int ptPktTxEndStore(void) {
    std::lock_guard<std::mutex> g(g_tPktTxSema);
    g_blPktTxStoreUp = false;
    ptPktTxTermRBuf();
    return 0;
}

namespace {
// Longest sleep of an idle transmit thread between looks at its queue.
constexpr int kTxIdleWaitMs = 1000;
}  // namespace

int ptPktTxMsgQProcess(void) {
    ptMsgQHandle h = g_siPktTxMsgQIDs[PROT_TX];
    int n = h >= 0 ? ptMsgQReceive(h, g_aulPktTxMsgQRcvBuffer, sizeof g_aulPktTxMsgQRcvBuffer) : -1;
    if (n < 0) {
        // Nothing to send: sleep until a thread of the program queues a
        // message (the stop request too) instead of polling every 2 ms; the
        // 2 ms pause remains where the queue cannot be waited on.
        if (h < 0 || ptMsgQWaitMsg(h, kTxIdleWaitMs) < 0) ptTmrMSleep(2);
        return -1;
    }
    return ptPktTxProcessRcvMsg(g_aulPktTxMsgQRcvBuffer, n);
}

int ptPktTxProcessRcvMsg(const uint8_t* msg, int len) {
    if (msg == nullptr || len < PTMSGQ_HDR_LEN) return -1;
    uint8_t sender = 0xFF, code = 0xFF;
    uint16_t plen = 0;
    if (ptMsgQReadHeaderAll(msg, &sender, &code, &plen) != PTMSGQ_HDR_LEN) return -1;
    if (PTMSGQ_HDR_LEN + plen > len) return -1;
    uint32_t sub = 0;
    if (ptMsgQReadParamSubMsg(msg, &sub) != 0) return -1;
    const bool app = sender_app(sender);
    const bool main = sender == APP_MAIN;
    int flags = -1;
    switch (code) {
    case GenCmd:
        if (app && (sub == 10 || sub == 12)) flags = PT_FLAG_ACKREQ;
        if (sender == PROT_TX && sub == 0) {
            uint32_t w1 = 0, w2 = 0;
            if (ptMsgQGetParamType2(msg, &sub, &w1, &w2) == 0 && w1 == kStopWord1 && w2 == kStopWord2)
                g_blPktTxStopReq = true;
            return 0;
        }
        break;
    case GenEvt:
        if (app && (sub == 19 || sub == 21)) flags = PT_FLAG_ACKREQ;
        if (sender == PROT_RX && (sub == 14 || sub == 16)) flags = PT_FLAG_ACK;
        if (sender == PROT_RX && (sub == 15 || sub == 17)) flags = PT_FLAG_NAK;
        break;
    case GenReq:
        if (main && sub == 23) flags = PT_FLAG_ECHO;
        if (main && (sub == 24 || sub == 25)) flags = PT_FLAG_ACKREQ | PT_FLAG_SUBCTL;
        if (main && sub == 26) flags = PT_FLAG_MCAST | PT_FLAG_SUBCTL;
        if (app && (sub == 27 || sub == 29)) flags = 0;
        break;
    case GenRep:
        if ((main || sender == PROT_RX) && sub == 33) flags = PT_FLAG_ACKREQ | PT_FLAG_SUBCTL;
        if ((main || sender == PROT_RX) && sub == 34) flags = PT_FLAG_MCAST | PT_FLAG_SUBCTL;
        if (app && (sub == 35 || sub == 37)) flags = 0;
        if (sender == PROT_RX && sub == 31) flags = PT_FLAG_REPLY_APP;
        break;
    case MPPPEvt:
        if (app && sub == 1) flags = PT_FLAG_ACKREQ;
        if (app && sub == 3) flags = PT_FLAG_MCAST;
        break;
    case MPPPReq:
    case MPPPRep:
        if (app && sub == 1) flags = 0;
        if (app && sub == 3) flags = PT_FLAG_MCAST;
        break;
    default:  // MPPPCmd and anything else
        break;
    }
    if (flags < 0) return -1;
    return ptPktTxMakeAndSendPkt(msg, static_cast<uint8_t>(flags), 0);
}

// ---------------------------------------------------------------- building

int ptPktTxAdjustAckNakMsgLen(const uint8_t* msg, uint16_t* len) {
    uint32_t sub = 0;
    uint8_t code = 0;
    if (msg == nullptr || len == nullptr) return 0;
    ptMsgQReadHeaderMessage(msg, &code);
    if (ptMsgQReadParamSubMsg(msg, &sub) != 0) return 0;
    if (code == GenEvt && sub >= 14 && sub <= 17 && *len == 2) {
        *len = 0;
        return 1;
    }
    return 0;
}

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
    std::lock_guard<std::mutex> g(g_tPktTxSema);
    if (acked && !g_blPktTxStoreUp) return -1;
    TxEntry* e = ptPktTxPreparePktBuf(l2, acked);
    if (e == nullptr) return -1;
    e->usPktLen = static_cast<uint16_t>(l2 + PT_PKT_HDR_LEN);
    e->usDestFlags = 0;
    uint8_t type = ptPktTxGetHeaderMsgType(msg);
    if (!ackNak) {
        if ((type >> 4) == PT_CLASS_PPPP) flags |= PT_FLAG_PARTIAL;
        if ((type >> 4) == PT_CLASS_MPPP && l2 > 5 && d2[5] == 2 && g_ucTARNProtVersion >= 0x12)
            flags |= PT_FLAG_PARTIAL;
    }
    e->siSocket = (opts & PT_TXOPT_MCAST_SOCKET) ? g_siPktTxMCSocket : g_siPktTxSocket;
    if (ptPktTxSetDestAddr(e, d1, l1, flags) != 0 || ptPktTxSetPktHeader(e, msg, flags, ackSeq) != 0) {
        ptPktTxCancelPktBuf(e, acked);
        return -1;
    }
    if (l2 > 0) std::memcpy(e->aucPkt + PT_PKT_HDR_LEN, d2, l2);
    ptPktTxSetChecksum(e);
    ptPktTxSetMAC(e, opts);
    // An entry kept in the store is the ACK path's from here on; anything
    // else is given back now.
    ptPktTxRegTmrAndSendPkt(e, acked);
    if (!acked) ptPktTxFinalizePktBuf(e, false);
    return 0;
}

int ptPktTxSendPkt(const TxEntry* e) {
    if (e == nullptr || e->siSocket < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(e->ulDestAddr);
    a.sin_port = htons(e->usDestPort);
    if ((e->usDestFlags & PT_DEST_MAC_KNOWN) && !(e->usDestFlags & PT_DEST_MCAST)) {
        int n = sendtomac(e->siSocket, 0, e->aucPkt, e->usPktLen, 0, reinterpret_cast<sockaddr*>(&a), sizeof a,
                          e->aucDestMac);
        return n > 0 ? n : -1;
    }
    ssize_t n = sendto(e->siSocket, e->aucPkt, e->usPktLen, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return n < 0 ? -1 : static_cast<int>(n);
}

void ptPktTxReTxTmrCB(int32_t id, uint32_t param, void* data) {
    auto* e = static_cast<TxEntry*>(data);
    if (e == nullptr) return;
    std::lock_guard<std::mutex> g(g_tPktTxSema);
    if (!g_blPktTxStoreUp) return;  // the store has ended under a late timer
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
        ptPktTxRBufRemoveNode(e);
        return;
    }
    if (e->usSize < PT_RBUF_MIN_ENTRY || e->usSize > PT_RBUF_MAX_ENTRY || e->usTimeout < 150 ||
        e->usTimeout > 300)
        return;
    ptPktTxSTUNReqNotAcked(e);
    ptPktTxRBufRemoveNode(e);
}

// ---------------------------------------------------------------- helpers

int ptPktTxSetIPToSValue(int value) {
    int tos = value;
    if (g_siPktTxSocket >= 0) setsockopt(g_siPktTxSocket, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    if (g_siPktTxMCSocket >= 0) setsockopt(g_siPktTxMCSocket, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    return 0;
}

int ptPktTxSetIPToSValueAll(int value) { return ptPktTxSetIPToSValue(value & 0xFF); }

int ptPktTxGetIEFieldIndex(const uint8_t* ie, int len, uint8_t code) {
    if (ie == nullptr) return -1;
    for (int off = 0; off + 2 <= len;) {
        if (ie[off] == code) return off;
        off += 2 + ie[off + 1];
        if (len - off < 3) return -1;
    }
    return -1;
}

const uint8_t* ptPktTxGetIEFieldPtr(const uint8_t* ie, int len, uint8_t code) {
    int i = ptPktTxGetIEFieldIndex(ie, len, code);
    return i < 0 ? nullptr : ie + i;
}

uint16_t ptPktTxGetSigPort(void) {
    if (g_siPktTxSocket < 0) return 65535;
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (getsockname(g_siPktTxSocket, reinterpret_cast<sockaddr*>(&a), &l) != 0 || a.sin_family != AF_INET)
        return 65535;
    return ntohs(a.sin_port);
}

int ptPktTxSendDummyMultiCastPkt(int sock) { return send_dummy(sock, PT_GROUP_ADDR, PT_GROUP_PORT, "init_mc"); }

int ptPktTxSendDummyLoopBackPkt(int sock) { return send_dummy(sock, kLoopbackAddr, PT_UNICAST_PORT, "init_lb"); }
