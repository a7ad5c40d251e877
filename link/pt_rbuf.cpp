// Retransmission store: a static ring of 20480 bytes with a drain and a
// fill pointer, heap blocks when the ring is full; per store a list of the
// registered entries, oldest first.
#include "link/pt_rbuf.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex g_tRBufSema;
alignas(8) uint8_t g_aulTxStcRBuf[PT_RBUF_RING_SIZE];

struct StcInfo {
    TxEntry* first;
    TxEntry* last;
    int start, drain, fill, end;  // offsets into the ring
};
StcInfo g_strTxStcRBufInfo;

// A heap entry: the list links live in front of the entry (the entry's own
// link words are ring handles).
struct DynBlock {
    DynBlock* prev;
    DynBlock* next;
    alignas(8) uint8_t entry[8];
};
constexpr size_t kDynHdr = offsetof(DynBlock, entry);
struct DynInfo {
    DynBlock* first;
    DynBlock* last;
    int count;
};
DynInfo g_strTxDynRBufInfo;

TxEntry* at(int off) { return reinterpret_cast<TxEntry*>(g_aulTxStcRBuf + off); }
int off_of(const TxEntry* e) {
    return static_cast<int>(reinterpret_cast<const uint8_t*>(e) - g_aulTxStcRBuf);
}
bool in_ring(const TxEntry* e) {
    auto p = reinterpret_cast<const uint8_t*>(e);
    return e != nullptr && p >= g_aulTxStcRBuf && p < g_aulTxStcRBuf + PT_RBUF_RING_SIZE;
}
DynBlock* block_of(TxEntry* e) {
    return reinterpret_cast<DynBlock*>(reinterpret_cast<uint8_t*>(e) - kDynHdr);
}
TxEntry* entry_of(DynBlock* b) { return reinterpret_cast<TxEntry*>(b->entry); }

uint32_t handle(const TxEntry* e) { return e == nullptr ? 0 : static_cast<uint32_t>(off_of(e)) + 1; }
TxEntry* from_handle(uint32_t h) {
    if (h == 0 || h > PT_RBUF_RING_SIZE) return nullptr;
    return at(static_cast<int>(h - 1));
}

bool entry_sound(const TxEntry* e) {
    return e->usSize >= PT_RBUF_MIN_ENTRY && e->usSize <= PT_RBUF_MAX_ENTRY && e->usTimeout >= 150 &&
           e->usTimeout <= 300;
}

int copy_len(const TxEntry* e) { return pt_rd16(e->aucPkt + 4) + PT_RBUF_MIN_ENTRY; }

void ptPktTxStcResetRBufInfoVar() {
    g_strTxStcRBufInfo = StcInfo{nullptr, nullptr, 0, 0, 0, PT_RBUF_RING_SIZE - 1};
}
void ptPktTxStcClearNodes() { std::memset(g_aulTxStcRBuf, 0, sizeof g_aulTxStcRBuf); }
void stc_damage() {
    ptPktTxStcClearNodes();
    ptPktTxStcResetRBufInfoVar();
}
bool ptPktTxStcCheckRangeClean(int off, int n) {
    for (int i = 0; i < n; i++)
        if (g_aulTxStcRBuf[off + i] != 0) return false;
    return true;
}

void ptPktTxDynResetRBufInfoVar() { g_strTxDynRBufInfo = DynInfo{nullptr, nullptr, 0}; }
void ptPktTxDynClearNodes() {
    DynBlock* b = g_strTxDynRBufInfo.first;
    while (b != nullptr) {
        DynBlock* n = b->next;
        std::free(b);
        b = n;
    }
    ptPktTxDynResetRBufInfoVar();
}

// Allocation at the fill end (step 1); -1 when there is no room.
int ptPktTxStcGetAndAdvFillPtr(int s) {
    StcInfo& r = g_strTxStcRBufInfo;
    if (r.drain > r.fill) {
        if (r.drain - r.fill <= s) return -1;
        int off = r.fill;
        r.fill += s;
        return off;
    }
    if (r.end - r.fill > s) {
        int off = r.fill;
        r.fill += s;
        return off;
    }
    if (r.drain - r.start <= s) return -1;
    int mark = r.end - r.fill < 16 ? r.end - r.fill : 16;
    std::memset(g_aulTxStcRBuf + r.fill, 0, static_cast<size_t>(mark));
    bool empty = r.drain == r.fill;
    r.fill = r.start + s;
    if (empty) r.drain = r.start;
    return r.start;
}

// Reclaims released space at the drain end after E was given back (step 2).
int ptPktTxStcCheckAndAdvDrainPtr(const TxEntry* e) {
    StcInfo& r = g_strTxStcRBufInfo;
    int moved = 0;
    while (r.drain != r.fill) {
        TxEntry* d = at(r.drain);
        if (d->usState != PT_RBUF_FREE_STATE) break;
        int sz = d->usSize;
        if (sz < PT_RBUF_MIN_ENTRY || sz > PT_RBUF_MAX_ENTRY || (sz & 3) != 0) break;
        int before = r.drain;
        if (r.drain < r.fill) {
            if (r.fill - r.drain >= sz) r.drain += sz;
        } else {
            if (r.end - r.drain > sz) r.drain += sz;
            int rest = r.end - r.drain;
            if (rest <= 51) {
                r.drain = r.start;
            } else if (rest < 1077 && ptPktTxStcCheckRangeClean(r.drain, rest < 16 ? rest : 16)) {
                r.drain = r.start;
            }
        }
        if (r.drain == before) break;
        moved = 1;
        if (d == e) break;
    }
    return moved;
}

TxEntry* ptPktTxStcReserveSpace(int s) {
    int off = ptPktTxStcGetAndAdvFillPtr(s);
    if (off < 0) return nullptr;
    TxEntry* e = at(off);
    std::memset(e, 0, offsetof(TxEntry, aucPkt));
    e->usState = PT_RBUF_FREE_STATE;
    e->usSize = static_cast<uint16_t>(s);
    return e;
}

TxEntry* ptPktTxDynReserveSpace(int s) {
    auto* b = static_cast<DynBlock*>(std::malloc(kDynHdr + static_cast<size_t>(s)));
    if (b == nullptr) return nullptr;
    b->prev = b->next = nullptr;
    TxEntry* e = entry_of(b);
    std::memset(e, 0, offsetof(TxEntry, aucPkt));
    e->usState = PT_RBUF_FREE_STATE;
    e->usSize = static_cast<uint16_t>(s);
    return e;
}

int ptPktTxStcRegisterWithReservedSpace(TxEntry* e) {
    StcInfo& r = g_strTxStcRBufInfo;
    if (r.first != nullptr && r.last == nullptr) {
        stc_damage();
        return -1;
    }
    e->usState = pt_rd16(e->aucPkt + 6);
    e->uiNext = 0;
    if (r.first == nullptr) {
        e->uiPrev = 0;
        r.first = r.last = e;
    } else {
        e->uiPrev = handle(r.last);
        r.last->uiNext = handle(e);
        r.last = e;
    }
    return 0;
}

int ptPktTxDynRegisterWithReservedSpace(TxEntry* e) {
    DynInfo& d = g_strTxDynRBufInfo;
    DynBlock* b = block_of(e);
    if (d.first != nullptr && d.last == nullptr) ptPktTxDynClearNodes();
    e->usState = pt_rd16(e->aucPkt + 6);
    b->next = nullptr;
    if (d.first == nullptr) {
        b->prev = nullptr;
        d.first = d.last = b;
    } else {
        b->prev = d.last;
        d.last->next = b;
        d.last = b;
    }
    d.count++;
    return 0;
}

// A reserved ring entry given back: left as released, the drain pointer
// advanced; -1 for an entry outside the ring.
int ptPktTxStcCancelReservedSpace(TxEntry* e) {
    if (!in_ring(e)) return -1;
    e->usState = PT_RBUF_FREE_STATE;
    e->uiPrev = e->uiNext = 0;
    ptPktTxStcCheckAndAdvDrainPtr(e);
    return 0;
}

int ptPktTxDynCancelReservedSpace(TxEntry* e) {
    std::free(block_of(e));
    return 0;
}

// A copy of the first `len` bytes of a registered entry in new space of
// entry size `s`, registered as the newest of the store; none when the
// store has no room.
TxEntry* ptPktTxStcInsertNode(const TxEntry* e, int len, int s) {
    TxEntry* c = ptPktTxStcReserveSpace(s);
    if (c == nullptr) return nullptr;
    std::memcpy(c, e, static_cast<size_t>(len));
    c->usSize = static_cast<uint16_t>(s);
    c->uiPrev = c->uiNext = 0;
    return ptPktTxStcRegisterWithReservedSpace(c) == 0 ? c : nullptr;
}

TxEntry* ptPktTxDynInsertNode(const TxEntry* e, int len, int s) {
    TxEntry* c = ptPktTxDynReserveSpace(s);
    if (c == nullptr) return nullptr;
    std::memcpy(c, e, static_cast<size_t>(len));
    c->usSize = static_cast<uint16_t>(s);
    c->uiPrev = c->uiNext = 0;
    ptPktTxDynRegisterWithReservedSpace(c);
    return c;
}

void ptPktTxStcRemoveNode(TxEntry* e) {
    StcInfo& r = g_strTxStcRBufInfo;
    if (e->usState == PT_RBUF_FREE_STATE) return;
    TxEntry* prev = from_handle(e->uiPrev);
    TxEntry* next = from_handle(e->uiNext);
    if ((prev == nullptr && e != r.first) || (prev != nullptr && e == r.first)) {
        if (entry_sound(e)) stc_damage();
        return;
    }
    e->usState = PT_RBUF_FREE_STATE;
    if (prev == nullptr) {
        r.first = next;
        if (next != nullptr) next->uiPrev = 0;
        else r.last = nullptr;
    } else if (next == nullptr) {
        r.last = prev;
        prev->uiNext = 0;
    } else {
        prev->uiNext = handle(next);
        next->uiPrev = handle(prev);
    }
    e->uiPrev = e->uiNext = 0;
    ptPktTxStcCheckAndAdvDrainPtr(e);
}

void ptPktTxDynRemoveNode(TxEntry* e) {
    DynInfo& d = g_strTxDynRBufInfo;
    if (e->usState == PT_RBUF_FREE_STATE) return;
    DynBlock* b = block_of(e);
    if ((b->prev == nullptr && b != d.first) || (b->prev != nullptr && b == d.first)) {
        ptPktTxDynClearNodes();
        return;
    }
    if (b->prev == nullptr) {
        d.first = b->next;
        if (b->next != nullptr) b->next->prev = nullptr;
        else d.last = nullptr;
    } else if (b->next == nullptr) {
        d.last = b->prev;
        b->prev->next = nullptr;
    } else {
        b->prev->next = b->next;
        b->next->prev = b->prev;
    }
    d.count--;
    std::free(b);
}

}  // namespace

int ptPktTxRBufEntrySize(int payloadLen) {
    if (payloadLen < 0) return -1;
    int s = (payloadLen + PT_RBUF_MIN_ENTRY + 3) & ~3;
    return s > PT_RBUF_MAX_ENTRY ? -1 : s;
}

int ptPktTxInitRBuf(void) {
    std::lock_guard<std::mutex> g(g_tRBufSema);
    ptPktTxStcClearNodes();
    ptPktTxStcResetRBufInfoVar();
    ptPktTxDynResetRBufInfoVar();
    return 0;
}

int ptPktTxTermRBuf(void) {
    std::lock_guard<std::mutex> g(g_tRBufSema);
    ptPktTxStcResetRBufInfoVar();
    ptPktTxDynClearNodes();
    return 0;
}

TxEntry* ptPktTxRBufReserveSpace(int payloadLen) {
    int s = ptPktTxRBufEntrySize(payloadLen);
    if (s < 0) return nullptr;
    std::lock_guard<std::mutex> g(g_tRBufSema);
    TxEntry* e = ptPktTxStcReserveSpace(s);
    return e != nullptr ? e : ptPktTxDynReserveSpace(s);
}

int ptPktTxRBufCancelReservedSpace(TxEntry* e) {
    if (e == nullptr) return -1;
    std::lock_guard<std::mutex> g(g_tRBufSema);
    if (ptPktTxStcCancelReservedSpace(e) != 0) ptPktTxDynCancelReservedSpace(e);
    return 0;
}

int ptPktTxRBufRegisterWithReservedSpace(TxEntry* e) {
    if (e == nullptr) return -1;
    std::lock_guard<std::mutex> g(g_tRBufSema);
    return in_ring(e) ? ptPktTxStcRegisterWithReservedSpace(e) : ptPktTxDynRegisterWithReservedSpace(e);
}

TxEntry* ptPktTxRBufInsertNode(TxEntry* e) {
    if (e == nullptr) return nullptr;
    int len = copy_len(e);
    int s = ptPktTxRBufEntrySize(len - PT_RBUF_MIN_ENTRY);
    if (s < 0) return nullptr;
    std::lock_guard<std::mutex> g(g_tRBufSema);
    TxEntry* c = ptPktTxStcInsertNode(e, len, s);
    return c != nullptr ? c : ptPktTxDynInsertNode(e, len, s);
}

int ptPktTxRBufRemoveNode(TxEntry* e) {
    if (e == nullptr) return -1;
    std::lock_guard<std::mutex> g(g_tRBufSema);
    if (in_ring(e)) ptPktTxStcRemoveNode(e);
    else ptPktTxDynRemoveNode(e);
    return 0;
}

int ptPktTxRBufRemoveNodeByUITxRBuf(TxEntry* e) { return ptPktTxRBufRemoveNode(e); }

uint32_t ptPktTxRBufHandle(const TxEntry* e) { return in_ring(e) ? handle(e) : 0; }
TxEntry* ptPktTxRBufFromHandle(uint32_t h) { return from_handle(h); }

void ptPktTxRBufGetStat(RBufStat* st) {
    std::lock_guard<std::mutex> g(g_tRBufSema);
    const StcInfo& r = g_strTxStcRBufInfo;
    st->drain = r.drain;
    st->fill = r.fill;
    st->end = r.end;
    st->stcFirst = r.first;
    st->stcLast = r.last;
    int c = 0;
    for (TxEntry* e = r.first; e != nullptr && c <= PT_RBUF_RING_SIZE / PT_RBUF_MIN_ENTRY;
         e = from_handle(e->uiNext))
        c++;
    st->stcCount = c;
    st->dynCount = g_strTxDynRBufInfo.count;
}
