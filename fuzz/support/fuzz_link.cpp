/*
 * Stands in for the link stack's start-up and its senders, so that a target can hand the stack
 * datagrams built in memory. Setup has to run first, as it opens the queue ends that the drain
 * later reads. For each datagram, filling comes before sealing, because the seal works from the
 * stored length, source address and packet bytes.
 */
#include "fuzz/support/fuzz_link.h"

#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>

#include "core/ptmsgq.h"
#include "link/pt_front.h"
#include "link/pt_pkt_cmn.h"

namespace {
constexpr int kGroupSocket = 1001, kUnicastSocket = 1000;  // never real descriptors
ptMsgQHandle g_drain[MSGQ_COUNT] = {-1, -1, -1, -1, -1, -1, -1};
}  // namespace

void fuzz_link_setup(void) {
    ptMsgQInitialize();
    ptPktCmnInitialize();
    g_ulPtLocalIPAddr = FUZZ_BOARD_ADDR;
    const uint8_t mac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(g_aucPtLocalMacAddr, mac, 6);
    for (auto& h : g_siPktRxMsgQIDs) h = -1;
    // Each of these queues gets a read end for the drain and a write end for the stack; the other
    // write handles stay -1.
    for (int q : {PROT_TX, APP_MAIN, APP_SUB1}) {
        g_drain[q] = ptMsgQOpen(q, MSGQ_READ_NOWAIT, 0);
        g_siPktRxMsgQIDs[q] = ptMsgQOpen(q, MSGQ_WRITE_NOWAIT, 0);
    }
    g_siPktRxSocket = kUnicastSocket;
    g_siPktRxMCSocket = kGroupSocket;
    ptKTSProtSetTARNAddr(FUZZ_TARN_ADDR, 0xFFFFFF00u);
}

void fuzz_link_drain(void) {
    uint8_t buf[PTMSGQ_MAX_MSG];
    // The loop ends at the first negative result, so an empty message (0) still counts as one
    // taken.
    for (ptMsgQHandle h : g_drain)
        if (h >= 0)
            while (ptMsgQReceive(h, buf, sizeof buf) >= 0) {
            }
}

void fuzz_link_fill(PktRxBuffer* rb, const uint8_t* data, size_t size, uint32_t addr, uint16_t port, bool group) {
    std::memset(rb, 0, sizeof *rb);
    size_t n = size < sizeof rb->aucPkt ? size : sizeof rb->aucPkt;
    std::memcpy(rb->aucPkt, data, n);
    // An oversized datagram keeps a length one above the maximum, which fuzz_link_seal leaves
    // untouched.
    rb->siRcvLen = size > PT_PKT_MAX_LEN ? PT_PKT_MAX_LEN + 1 : static_cast<int32_t>(size);
    rb->siSocket = group ? kGroupSocket : kUnicastSocket;
    rb->tSrcAddr.sin_family = AF_INET;
    rb->tSrcAddr.sin_addr.s_addr = htonl(addr);
    rb->tSrcAddr.sin_port = htons(port);
    rb->uiAddrLen = sizeof rb->tSrcAddr;
}

void fuzz_link_seal(PktRxBuffer* rb) {
    if (rb->siRcvLen < PT_PKT_HDR_LEN || rb->siRcvLen > PT_PKT_MAX_LEN) return;
    // The length field as received would make most inputs fail the first check.
    pt_wr16(rb->aucPkt + 4, static_cast<uint16_t>(rb->siRcvLen - PT_PKT_HDR_LEN));
    // The order matters: the length field is written before the checksum is computed over the
    // packet, and the checksum is stored before the authenticator is.
    size_t len = static_cast<size_t>(rb->siRcvLen);
    uint16_t c = ptPktCmnBuildChecksum(rb->aucPkt, len);
    std::memcpy(rb->aucPkt + 10, &c, 2);
    uint8_t cls = rb->aucPkt[2] >> 4, fl = rb->aucPkt[3];
    // Default key: the sender's address in network order, as fuzz_link_fill stored it.
    uint32_t key = rb->tSrcAddr.sin_addr.s_addr;
    if (cls == PT_CLASS_CONTROL && (fl & (PT_FLAG_ACK | PT_FLAG_NAK)) && (fl & PT_FLAG_PARTIAL))
        key = ptPktCmnKeyCtrl();
    else if (cls == PT_CLASS_PPPP)
        key = ptPktCmnKeyPPPP();
    else if (cls == PT_CLASS_MPMP)
        key = ptPktCmnKeyMPMP();
    uint16_t m = ptPktCmnBuildMAC(rb->aucPkt, len, key, (fl & PT_FLAG_PARTIAL) ? 0 : 1);
    std::memcpy(rb->aucPkt + 12, &m, 2);
}
