// Transmit entries and the retransmission store: a static ring of 20480
// bytes, heap blocks when the ring has no room, and per store a list of the
// registered entries, oldest first.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/pt_pkt_cmn.h"

constexpr uint16_t PT_RBUF_FREE_STATE = 0xFFFF;
constexpr int PT_RBUF_RING_SIZE = 20480;
constexpr int PT_RBUF_MIN_ENTRY = 52;
constexpr int PT_RBUF_MAX_ENTRY = 1076;

// Destination flags.
constexpr uint16_t PT_DEST_MAC_KNOWN = 0x0001;
constexpr uint16_t PT_DEST_MCAST = 0x0002;

// One packet while it is built, sent and kept. The list links are 32-bit
// handles (0 = none) so that the entry keeps its size on every machine:
// 38 bytes of fields, then the packet, so an entry is payload + 52 bytes,
// raised to a multiple of 4.
struct TxEntry {
    uint16_t usState;
    uint16_t usSize;
    uint16_t usReTxLeft;
    uint16_t usTimeout;
    uint32_t uiPrev;
    uint32_t uiNext;
    int32_t siSocket;
    uint32_t ulDestAddr;   // host order
    uint16_t usDestPort;   // host order
    uint8_t aucDestMac[6];
    uint16_t usDestFlags;
    uint16_t usPktLen;
    uint16_t usReserved;
    uint8_t aucPkt[PT_PKT_MAX_LEN];
};
static_assert(offsetof(TxEntry, uiPrev) == 8 && offsetof(TxEntry, siSocket) == 16,
              "entry header as on the board");
static_assert(offsetof(TxEntry, aucPkt) + PT_PKT_HDR_LEN == PT_RBUF_MIN_ENTRY,
              "an entry is payload + 52 bytes");
static_assert(alignof(TxEntry) == 4, "entries lie at multiples of 4 in the ring");

// Entry size for a payload length: -1 outside 52 to 1076.
int ptPktTxRBufEntrySize(int payloadLen);

int ptPktTxInitRBuf(void);
int ptPktTxTermRBuf(void);
TxEntry* ptPktTxRBufReserveSpace(int payloadLen);
int ptPktTxRBufCancelReservedSpace(TxEntry* e);
int ptPktTxRBufRegisterWithReservedSpace(TxEntry* e);
TxEntry* ptPktTxRBufInsertNode(TxEntry* e);
int ptPktTxRBufRemoveNode(TxEntry* e);
int ptPktTxRBufRemoveNodeByUITxRBuf(TxEntry* e);

// 32-bit handle of an entry in the ring (its offset + 1), 0 for none or for
// a heap entry; and back (none for 0 or a handle that is not in the ring).
uint32_t ptPktTxRBufHandle(const TxEntry* e);
TxEntry* ptPktTxRBufFromHandle(uint32_t h);

// For tests and the console: the ring's pointers as offsets, the number of
// registered entries in the ring and on the heap.
struct RBufStat {
    int drain, fill, end;
    int stcCount, dynCount;
    const TxEntry* stcFirst;
    const TxEntry* stcLast;
};
void ptPktTxRBufGetStat(RBufStat* st);
