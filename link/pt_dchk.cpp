// Duplicate check: two buckets with an embedded head entry, a pool of three
// nodes, heap nodes after it.
#include "link/pt_dchk.h"

#include <cstring>
#include <new>

#include "link/pt_clock.h"

namespace {

// A source held in a bucket's head costs no allocation; pool and heap nodes serve sources that
// meet a live head of another source.
DChkNode g_astrDChkHashTab[PT_DCHK_BUCKETS];
DChkNode g_astrDChkStcPool[PT_DCHK_POOL];
DChkNode* g_pstrDChkStcFreeList = nullptr;
int16_t g_ssDChkExpCheckInterval = 0;
int16_t g_ssDChkExpCheckIdx = 0;
int g_iDChkDynCount = 0;

bool in_pool(const DChkNode* n) {
    return n >= g_astrDChkStcPool && n < g_astrDChkStcPool + PT_DCHK_POOL;
}

// Keeps pstrNext, because a bucket head is cleared while its chain still hangs from it.
void clear_node(DChkNode* n) {
    n->ulAddr = 0;
    n->usPort = 0;
    n->usSeqNo = 0;
    n->usChecksum = 0;
    n->tTime.tv_sec = 0;
}

int ptPktRxCheckDChkNodeExpired(const DChkNode* n) {
    timeval now;
    ptPktCmnNow(&now);
    // Seconds and microseconds are subtracted apart, so the second term may be negative: stored at
    // 10.9 s and read at 13.4 s gives 3000 - 500 = 2500 ms, still live. Expiry begins at 3000 ms.
    long long elapsed = static_cast<long long>(now.tv_sec - n->tTime.tv_sec) * 1000 +
                        (static_cast<long long>(now.tv_usec) - n->tTime.tv_usec) / 1000;
    return elapsed > PT_DCHK_EXPIRE_MS - 1 ? 1 : 0;
}

// Returns 1 when the node can be taken over: empty, expired or from this same source. It is then
// cleared, after *repeat was set for a live node with equal sequence number and checksum. *repeat
// is not reset here, so the caller must start it at 0.
int ptPktRxCheckDChkNodeAvailable(DChkNode* n, uint32_t addr, uint16_t port, uint16_t seq,
                                  uint16_t cks, int* repeat) {
    bool expired = n->ulAddr != 0 && ptPktRxCheckDChkNodeExpired(n);
    bool sameSrc = n->ulAddr == addr && n->usPort == port;
    if (n->ulAddr == 0 || expired || sameSrc) {
        if (!expired && sameSrc && n->usSeqNo == seq && n->usChecksum == cks && repeat != nullptr)
            *repeat = 1;
        clear_node(n);
        return 1;
    }
    return 0;
}

// A zeroed node from the pool, or none when the pool is empty.
DChkNode* ptPktRxGetNewStcDChkNode() {
    DChkNode* n = g_pstrDChkStcFreeList;
    if (n == nullptr) return nullptr;
    g_pstrDChkStcFreeList = n->pstrNext;
    *n = DChkNode{};
    return n;
}

// A zeroed node from the heap, or none.
DChkNode* ptPktRxGetNewDynDChkNode() {
    DChkNode* n = new (std::nothrow) DChkNode{};
    if (n != nullptr) g_iDChkDynCount++;
    return n;
}

DChkNode* ptPktRxGetNewDChkNode() {
    DChkNode* n = ptPktRxGetNewStcDChkNode();
    return n != nullptr ? n : ptPktRxGetNewDynDChkNode();
}

// A pool node back to the pool; -1 for another node.
int ptPktRxFreeStcDChkNode(DChkNode* n) {
    if (!in_pool(n)) return -1;
    *n = DChkNode{};
    n->pstrNext = g_pstrDChkStcFreeList;
    g_pstrDChkStcFreeList = n;
    return 0;
}

// A heap node freed; -1 for a bucket head, which is neither kind.
int ptPktRxFreeDynDChkNode(DChkNode* n) {
    if (n >= g_astrDChkHashTab && n < g_astrDChkHashTab + PT_DCHK_BUCKETS) return -1;
    delete n;
    g_iDChkDynCount--;
    return 0;
}

// The pool test must come first, since ptPktRxFreeDynDChkNode would delete a pool node.
int ptPktRxFreeDChkNode(DChkNode* n) {
    if (n == nullptr) return -1;
    if (ptPktRxFreeStcDChkNode(n) == 0) return 0;
    return ptPktRxFreeDynDChkNode(n);
}

// Every sixth call turns to the other bucket and unlinks its dead chain nodes: counter values 0 to
// 4 return at once, 5 starts over. Without this, a bucket that gets no more packets would keep its
// nodes.
void ptPktRxDChkSupCleaningProc(int bucket) {
    int16_t before = g_ssDChkExpCheckInterval++;
    if (before < 5) return;
    g_ssDChkExpCheckInterval = 0;
    g_ssDChkExpCheckIdx = g_ssDChkExpCheckIdx == 0 ? 1 : 0;
    // The caller is about to scan this bucket in ptPktRxGetFreeDChkNodeWithCheck, which drops
    // expired nodes as well.
    if (g_ssDChkExpCheckIdx == bucket) return;
    DChkNode* head = &g_astrDChkHashTab[g_ssDChkExpCheckIdx];
    DChkNode** pp = &head->pstrNext;
    while (*pp != nullptr) {
        DChkNode* n = *pp;
        if (n->ulAddr == 0 || ptPktRxCheckDChkNodeExpired(n)) {
            *pp = n->pstrNext;
            ptPktRxFreeDChkNode(n);
        } else {
            pp = &n->pstrNext;
        }
    }
}

DChkNode* ptPktRxGetFreeDChkNodeWithCheck(uint32_t addr, uint16_t port, uint16_t seq, uint16_t cks,
                                          int* repeat) {
    int b = ptPktRxGetHashIndex(addr);
    DChkNode* head = &g_astrDChkHashTab[b];
    DChkNode* slot = nullptr;
    bool isNew = false;
    if (ptPktRxCheckDChkNodeAvailable(head, addr, port, seq, cks, repeat)) {
        slot = head;
    } else {
        slot = ptPktRxGetNewDChkNode();
        isNew = slot != nullptr;
    }
    // The chain is scanned even when the head was taken, since the same source may sit there from
    // a time when another source held the head; leaving it would give one source two nodes.
    DChkNode** pp = &head->pstrNext;
    while (*pp != nullptr) {
        DChkNode* n = *pp;
        if (ptPktRxCheckDChkNodeAvailable(n, addr, port, seq, cks, repeat)) {
            *pp = n->pstrNext;
            ptPktRxFreeDChkNode(n);
        } else {
            pp = &n->pstrNext;
        }
    }
    // pp now points at the last link, so the new node joins at the tail. Linking it before the
    // scan would let the scan take the zeroed node for an empty one and free it.
    if (isNew) {
        slot->pstrNext = nullptr;
        *pp = slot;
    }
    return slot;
}

}  // namespace

int ptPktRxGetHashIndex(uint32_t addr) {
    uint8_t b[4];
    std::memcpy(b, &addr, 4);
    return (b[0] + b[1] + b[2] + b[3]) % PT_DCHK_BUCKETS;
}

void ptPktRxInitDChk(void) {
    for (auto& h : g_astrDChkHashTab) h = DChkNode{};
    g_pstrDChkStcFreeList = nullptr;
    for (int i = PT_DCHK_POOL; i-- > 0;) {
        g_astrDChkStcPool[i] = DChkNode{};
        g_astrDChkStcPool[i].pstrNext = g_pstrDChkStcFreeList;
        g_pstrDChkStcFreeList = &g_astrDChkStcPool[i];
    }
    g_ssDChkExpCheckInterval = 0;
    g_ssDChkExpCheckIdx = 0;
}

void ptPktRxTermDChk(void) {}

int ptPktRxCheckDupMsg(uint32_t addr, uint16_t port, uint16_t seq, uint16_t checksum) {
    int repeat = 0;
    int b = ptPktRxGetHashIndex(addr);
    ptPktRxDChkSupCleaningProc(b);
    DChkNode* n = ptPktRxGetFreeDChkNodeWithCheck(addr, port, seq, checksum, &repeat);
    if (n == nullptr) return 0;
    n->ulAddr = addr;
    n->usPort = port;
    n->usSeqNo = seq;
    n->usChecksum = checksum;
    // The stamp is renewed on a repeat too, so copies at 0, 2 and 4 seconds are reported as 0, 1,
    // 1. Sequence numbers 5, 6, 5 from one source give 0 each time, because the node keeps just
    // the latest.
    ptPktCmnNow(&n->tTime);
    return repeat;
}

int ptPktRxDChkChainLen(int bucket) {
    int c = 0;
    for (DChkNode* n = g_astrDChkHashTab[bucket].pstrNext; n != nullptr; n = n->pstrNext) c++;
    return c;
}

int ptPktRxDChkDynCount(void) { return g_iDChkDynCount; }
