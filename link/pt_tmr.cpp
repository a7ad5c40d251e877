// Protocol timers: one list sorted by expiry time, nodes from a pool of 60
// and the heap after it.
#include "link/pt_tmr.h"

#include <atomic>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <new>

#include "link/pt_clock.h"
#include "link/pt_rbuf.h"

namespace {

// Guards the timer list, the pool, the id counter and the overload settings. It is not recursive:
// the helpers of this namespace that touch that state expect the caller to hold it, while the
// functions outside the namespace that need it take it themselves.
std::mutex g_tTmrSema;
// Sorted insertion keeps the earliest expiry at the head, so the expiry loop can stop at the first
// timer that is not yet due.
TmrNode* g_pstrTmrRegHead = nullptr;
TmrNode g_astrTmrStcPool[PT_TMR_POOL];
TmrNode* g_pstrTmrStcFreeList = nullptr;
uint32_t g_uiTmrTmrID = 0;
ptMsgQHandle g_siTmrMsgQIDs[MSGQ_COUNT];
uint32_t g_uiTmrSPOpType = 0, g_uiTmrSPOpParam = 0;
std::atomic<uint8_t> g_blTmrInited{0};
int g_iTmrDynCount = 0;

// Strict on purpose: equal times are not "later", so insertion walks past timers of the same
// expiry and they fire in the order they were registered.
bool tv_later(const timeval& a, const timeval& b) {  // a strictly later than b
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_usec > b.tv_usec;
}

bool is_pool(const TmrNode* n) {
    return n >= g_astrTmrStcPool && n < g_astrTmrStcPool + PT_TMR_POOL;
}

// The upper 16 bits of the parameter hold the tag, the lower 16 the sequence number. Null and -1
// data pointers are excluded because dest_of() dereferences the pointer; code that needs the
// destination must pass this test first.
bool is_retx(const TmrNode* n) {
    return (n->uiParam & 0xFFFF0000u) == PT_TMR_RETX_TAG && n->pvData != nullptr &&
           n->pvData != reinterpret_cast<void*>(-1);
}

uint32_t dest_of(const TmrNode* n) { return static_cast<const TxEntry*>(n->pvData)->ulDestAddr; }

bool same_dest(const TmrNode* a, const TmrNode* b) {
    return is_retx(a) && is_retx(b) && dest_of(a) == dest_of(b);
}

bool is_overload_id(int32_t id) {
    return id == PT_TMR_OVL_SEND_WAIT || id == PT_TMR_OVL_SEND_DROP || id == PT_TMR_OVL_DROP;
}

// Takes the head of the free list, which is linked through the same pstrNext as the timer list.
// Clearing the node removes that link and any values of its previous use. Null means the pool is
// used up.
TmrNode* ptTmrGetNewStcTmrNode() {
    TmrNode* n = g_pstrTmrStcFreeList;
    if (n != nullptr) {
        g_pstrTmrStcFreeList = n->pstrNext;
        *n = TmrNode{};
    }
    return n;
}

TmrNode* ptTmrGetNewDynTmrNode() {
    TmrNode* n = new (std::nothrow) TmrNode{};
    if (n != nullptr) g_iTmrDynCount++;
    return n;
}

TmrNode* ptTmrGetNewTmrNode() {
    TmrNode* n = ptTmrGetNewStcTmrNode();
    return n != nullptr ? n : ptTmrGetNewDynTmrNode();
}

// A pool node back to the pool (never to the heap).
void ptTmrFreeStcTmrNode(TmrNode* n) {
    *n = TmrNode{};
    n->pstrNext = g_pstrTmrStcFreeList;
    g_pstrTmrStcFreeList = n;
}

void ptTmrFreeDynTmrNode(TmrNode* n) {
    delete n;
    g_iTmrDynCount--;
}

// The address decides where a node goes back to: inside the pool array it returns to the free
// list, anything else is deleted and taken off the heap count. The node must already be unlinked
// from the timer list.
void ptTmrFreeTmrNode(TmrNode* n) {
    if (n == nullptr) return;
    if (is_pool(n)) ptTmrFreeStcTmrNode(n);
    else ptTmrFreeDynTmrNode(n);
}

void ptTmrInitStcPool() {
    g_pstrTmrStcFreeList = nullptr;
    // Running backwards leaves the nodes in array order on the free list, with node 0 handed out
    // first.
    for (int i = PT_TMR_POOL; i-- > 0;) {
        g_astrTmrStcPool[i] = TmrNode{};
        g_astrTmrStcPool[i].pstrNext = g_pstrTmrStcFreeList;
        g_pstrTmrStcFreeList = &g_astrTmrStcPool[i];
    }
}

void ptTmrInitMsgQueues() {
    // Queues that are not opened below keep -1, and expiry posts no message for a negative handle.
    for (auto& h : g_siTmrMsgQIDs) h = -1;
    for (int q : {PROT_RX, PROT_TX, APP_MAIN, APP_SUB1}) g_siTmrMsgQIDs[q] = ptMsgQOpen(q, MSGQ_WRITE, 0);
}

int32_t ptTmrGetNextTmrID() {
    uint32_t next = g_uiTmrTmrID + 1;
    // PT_TMR_NONE is the failure value of registration, so the counter skips it and continues at
    // 0.
    if (static_cast<int32_t>(next) == PT_TMR_NONE) next = 0;
    g_uiTmrTmrID = next;
    return static_cast<int32_t>(next);
}

void ptTmrCopyRegAndExpTime(TmrNode* to, const TmrNode* from) {
    to->tRegTime = from->tRegTime;
    to->tExpTime = from->tExpTime;
}

// Overload policy (step 6): marks the victim when too many timers of one
// destination are met.
void apply_overload(TmrNode* victim, int n, int k) {
    if (g_uiTmrSPOpType == 0 || victim == nullptr) return;
    // n counts the timers met for the destination, k those with an overload id ahead of the first
    // ordinary one. With a threshold of 3, n = 5 and k = 1 give 4 and the victim is marked; n = 4
    // and k = 1 give 3 and nothing happens.
    if (static_cast<uint32_t>(n - k) <= g_uiTmrSPOpParam) return;
    static constexpr int32_t codes[4] = {0, PT_TMR_OVL_DROP, PT_TMR_OVL_SEND_DROP, PT_TMR_OVL_SEND_WAIT};
    // The overload code replaces the timer's id, and expiry then hands this code to the queue and
    // the callback. The index stays in range because ptTmrSetSPOpInfo refuses types above 3.
    victim->siTmrID = codes[g_uiTmrSPOpType];
}

// Links a filled node into the list and tells through the result how it was placed. Plain timers,
// and those without a retransmission entry, go in by expiry time alone; the two retransmission
// modes also regroup timers of the same destination. A refused mode leaves the node unlinked and
// still owned by the caller.
int ptTmrInsertNodeByNodePtr(TmrNode* node, int mode) {
    if (mode != TMR_INS_PLAIN && mode != TMR_INS_NEW_RETX && mode != TMR_INS_REREG)
        return TMR_RES_REFUSED;
    node->pstrNext = nullptr;
    if (mode == TMR_INS_PLAIN || !is_retx(node)) {
        TmrNode** pp = &g_pstrTmrRegHead;
        while (*pp != nullptr && !tv_later((*pp)->tExpTime, node->tExpTime)) pp = &(*pp)->pstrNext;
        node->pstrNext = *pp;
        *pp = node;
        if (mode == TMR_INS_PLAIN) return TMR_RES_PLAIN;
        return mode == TMR_INS_NEW_RETX ? TMR_RES_NEW_RETX : TMR_RES_REREG;
    }
    if (mode == TMR_INS_NEW_RETX) {
        TmrNode* last = nullptr;
        TmrNode* victim = nullptr;
        int n = 0, k = 0;
        TmrNode** pp = &g_pstrTmrRegHead;
        // Looks only at timers expiring no later than the new one. The first with an ordinary id
        // becomes the overload candidate, and the last of the same destination is the one to queue
        // behind.
        while (*pp != nullptr && !tv_later((*pp)->tExpTime, node->tExpTime)) {
            if (same_dest(*pp, node)) {
                last = *pp;
                n++;
                if (victim == nullptr) {
                    if (is_overload_id((*pp)->siTmrID)) k++;
                    else victim = *pp;
                }
            }
            pp = &(*pp)->pstrNext;
        }
        if (last == nullptr) {
            node->pstrNext = *pp;
            *pp = node;
            return TMR_RES_NEW_RETX;
        }
        apply_overload(victim, n, k);
        // The new packet waits behind the last timer of its destination and borrows its times,
        // which keeps the list sorted. With timers of that destination at 5 s and 7 s, a new one
        // due at 9 s is placed right after the second and also expires at 7 s. Its entry is
        // credited one more retransmission.
        ptTmrCopyRegAndExpTime(node, last);
        static_cast<TxEntry*>(node->pvData)->usReTxLeft++;
        node->pstrNext = last->pstrNext;
        last->pstrNext = node;
        return TMR_RES_WAITING;
    }
    // Re-registration: the waiting timers of the destination move behind it.
    TmrNode* chainHead = nullptr;
    TmrNode** chainTail = &chainHead;
    int n = 0, k = 0;
    bool ordinaryMet = false;
    TmrNode** pp = &g_pstrTmrRegHead;
    // Unlinks each earlier timer of the destination and collects it, in its old order, on a chain
    // with the times of the new node. Example: the node is due at 12 s, its destination has timers
    // at 8 s and 10 s, another destination one at 11 s. The list becomes 11 s, the node, then the
    // two moved timers, both now at 12 s.
    while (*pp != nullptr && !tv_later((*pp)->tExpTime, node->tExpTime)) {
        TmrNode* cur = *pp;
        if (same_dest(cur, node)) {
            n++;
            if (!ordinaryMet) {
                if (is_overload_id(cur->siTmrID)) k++;
                else ordinaryMet = true;
            }
            *pp = cur->pstrNext;
            ptTmrCopyRegAndExpTime(cur, node);
            cur->pstrNext = nullptr;
            *chainTail = cur;
            chainTail = &cur->pstrNext;
            // pp stays where it is, since the link it points to already leads to the next
            // unvisited timer.
            continue;
        }
        pp = &cur->pstrNext;
    }
    if (ordinaryMet) apply_overload(node, n, k);
    // Must be read before the next statement: with an empty chain, chainTail still points at
    // chainHead, which then receives the rest of the list.
    bool took = chainHead != nullptr;
    *chainTail = *pp;  // the chain (or nothing) ahead of the rest
    node->pstrNext = chainHead;
    *pp = node;
    return took ? TMR_RES_REREG_TOOK : TMR_RES_REREG;
}

int ptTmrDeleteNodeByTmrID(int32_t id) {
    for (TmrNode** pp = &g_pstrTmrRegHead; *pp != nullptr; pp = &(*pp)->pstrNext) {
        if ((*pp)->siTmrID == id) {
            TmrNode* n = *pp;
            *pp = n->pstrNext;
            ptTmrFreeTmrNode(n);
            return 0;
        }
    }
    return -1;
}

// An address of 0 matches on tag and sequence number alone, even for a timer without an entry; any
// other address also needs an entry for that destination.
bool retx_match(const TmrNode* n, uint16_t seq, uint32_t addr) {
    return n->uiParam == (PT_TMR_RETX_TAG | seq) && (addr == 0 || (is_retx(n) && dest_of(n) == addr));
}

// Removes the first matching timer and hands its data pointer out through `data`, as the node
// itself is freed here. With `move` set, the timers of the same destination directly behind it are
// brought forward, so the next waiting packet need not sit out its old time.
int ptTmrDeleteNodeByMsgSeqNo(uint16_t seq, uint32_t addr, int move, void** data) {
    if (data != nullptr) *data = nullptr;
    TmrNode** pp = &g_pstrTmrRegHead;
    while (*pp != nullptr && !retx_match(*pp, seq, addr)) pp = &(*pp)->pstrNext;
    if (*pp == nullptr) return -1;
    TmrNode* n = *pp;
    if (data != nullptr) *data = n->pvData;
    timeval now;
    ptPktCmnNow(&now);
    if (pp == &g_pstrTmrRegHead) {
        g_pstrTmrRegHead = n->pstrNext;
        // At the head nothing has to be relinked; the direct successor, if it has the same
        // destination, becomes due now.
        if (move && g_pstrTmrRegHead != nullptr && same_dest(g_pstrTmrRegHead, n))
            g_pstrTmrRegHead->tExpTime = now;
    } else {
        *pp = n->pstrNext;
        if (move && *pp != nullptr && same_dest(*pp, n)) {
            TmrNode* runHead = *pp;
            TmrNode* runTail = runHead;
            runTail->tExpTime = now;
            // Extends the run over adjacent timers of the destination and stops at the first other
            // one. The whole run is then cut out and spliced in before the old head, keeping its
            // internal order.
            while (runTail->pstrNext != nullptr && same_dest(runTail->pstrNext, n)) {
                runTail = runTail->pstrNext;
                runTail->tExpTime = now;
            }
            *pp = runTail->pstrNext;
            runTail->pstrNext = g_pstrTmrRegHead;
            g_pstrTmrRegHead = runHead;
        }
    }
    ptTmrFreeTmrNode(n);
    return 0;
}

int ptTmrPutNodeFrontByMsgSeqNo(uint16_t seq, uint32_t addr) {
    TmrNode** pp = &g_pstrTmrRegHead;
    while (*pp != nullptr && !retx_match(*pp, seq, addr)) pp = &(*pp)->pstrNext;
    if (*pp == nullptr) return -1;
    TmrNode* n = *pp;
    *pp = n->pstrNext;
    n->pstrNext = g_pstrTmrRegHead;
    g_pstrTmrRegHead = n;
    ptPktCmnNow(&n->tExpTime);
    // The front node must not expire later than its successor. If it is now 10.5 s and the old
    // head was due at 10.2 s, the node takes 10.2 s and the order holds.
    if (n->pstrNext != nullptr && tv_later(n->tExpTime, n->pstrNext->tExpTime))
        n->tExpTime = n->pstrNext->tExpTime;
    return 0;
}

}  // namespace

int ptTmrInitialize(void) {
    std::lock_guard<std::mutex> g(g_tTmrSema);
    if (g_blTmrInited) return 0;
    g_pstrTmrRegHead = nullptr;
    ptTmrInitMsgQueues();
    ptTmrInitStcPool();
    g_uiTmrTmrID = 0;
    g_uiTmrSPOpType = 0;
    g_uiTmrSPOpParam = 0;
    g_blTmrInited = 1;
    return 0;
}

int ptTmrTerminate(void) {
    std::lock_guard<std::mutex> g(g_tTmrSema);
    if (!g_blTmrInited) return 0;
    g_blTmrInited = 0;
    // Nodes go back one by one so that heap nodes are deleted and their count drops. The flag is
    // cleared first under the same lock, so later calls are turned away.
    while (g_pstrTmrRegHead != nullptr) {
        TmrNode* n = g_pstrTmrRegHead;
        g_pstrTmrRegHead = n->pstrNext;
        ptTmrFreeTmrNode(n);
    }
    for (auto& h : g_siTmrMsgQIDs) h = -1;
    return 0;
}

// Needs a valid queue index or a callback, and may have both. The caller gets the new id, or
// PT_TMR_NONE when the stack's timers are not initialised, no node can be had or the mode is
// refused; `result` tells how the node was placed.
int32_t ptTmrRegister(uint32_t ms, uint32_t param, void* data, int queue, TmrCallback cb, int mode,
                      int* result) {
    if (result != nullptr) *result = TMR_RES_REFUSED;
    std::lock_guard<std::mutex> g(g_tTmrSema);
    bool hasQueue = queue >= 0 && queue < MSGQ_COUNT;
    if (!g_blTmrInited || (!hasQueue && cb == nullptr)) return PT_TMR_NONE;
    TmrNode* n = ptTmrGetNewTmrNode();
    if (n == nullptr) return PT_TMR_NONE;
    n->uiParam = param;
    n->pvData = data;
    n->siMsgQ = hasQueue ? g_siTmrMsgQIDs[queue] : -1;
    n->pfnCallback = cb;
    ptPktCmnNow(&n->tRegTime);
    n->tExpTime.tv_sec = n->tRegTime.tv_sec + static_cast<time_t>(ms / 1000);
    n->tExpTime.tv_usec = n->tRegTime.tv_usec + static_cast<suseconds_t>(ms % 1000) * 1000;
    // Carries the microseconds into the seconds, which tv_later relies on. Registered at 10.7 s
    // with 2500 ms, the sum is 12 s and 1200000 us, stored as 13 s and 200000 us.
    if (n->tExpTime.tv_usec >= 1000000) {
        n->tExpTime.tv_sec += 1;
        n->tExpTime.tv_usec -= 1000000;
    }
    n->siTmrID = ptTmrGetNextTmrID();
    // Read before the insertion, because a re-registration under overload can replace the id in
    // the node.
    int32_t id = n->siTmrID;
    int res = ptTmrInsertNodeByNodePtr(n, mode);
    if (result != nullptr) *result = res;
    if (res == TMR_RES_REFUSED) {
        ptTmrFreeTmrNode(n);
        return PT_TMR_NONE;
    }
    return id;
}

int32_t ptTmrRegisterDrct(uint32_t ms, uint32_t param, void* data, int queue, TmrCallback cb,
                          int mode, int* result) {
    return ptTmrRegister(ms, param, data, queue, cb, mode, result);
}

int ptTmrKill(int32_t id) {
    std::lock_guard<std::mutex> g(g_tTmrSema);
    if (!g_blTmrInited) return -1;
    return ptTmrDeleteNodeByTmrID(id);
}

int ptTmrKillDrct(int32_t id) { return ptTmrKill(id); }

int ptTmrKillReTx(uint16_t seq, uint32_t addr, int move, void** data) {
    if (data != nullptr) *data = nullptr;
    std::lock_guard<std::mutex> g(g_tTmrSema);
    if (!g_blTmrInited) return -1;
    return ptTmrDeleteNodeByMsgSeqNo(seq, addr, move, data);
}

// Kills the timer, lets waiting timers of the destination move up, and then removes the packet's
// entry from the transmit ring. The ring is touched after ptTmrKillReTx has released the timer
// lock.
int ptTmrKillReTxDrct(uint16_t seq, uint32_t addr) {
    void* data = nullptr;
    if (ptTmrKillReTx(seq, addr, 1, &data) != 0) return -1;
    if (data != nullptr && data != reinterpret_cast<void*>(-1))
        ptPktTxRBufRemoveNodeByUITxRBuf(static_cast<TxEntry*>(data));
    return 0;
}

int ptTmrPrioReTx(uint16_t seq, uint32_t addr) {
    std::lock_guard<std::mutex> g(g_tTmrSema);
    if (!g_blTmrInited) return -1;
    return ptTmrPutNodeFrontByMsgSeqNo(seq, addr);
}

int ptTmrPrioReTxDrct(uint16_t seq, uint32_t addr) { return ptTmrPrioReTx(seq, addr); }

int ptTmrKillAllDrct(void) {
    std::lock_guard<std::mutex> g(g_tTmrSema);
    if (!g_blTmrInited) return -1;
    while (g_pstrTmrRegHead != nullptr) {
        TmrNode* n = g_pstrTmrRegHead;
        g_pstrTmrRegHead = n->pstrNext;
        ptTmrFreeTmrNode(n);
    }
    return 0;
}

// Selects by tag alone, so tagged timers without an entry go too. The transmit entries themselves
// are not touched.
int ptTmrKillAllReTx(void) {
    std::lock_guard<std::mutex> g(g_tTmrSema);
    if (!g_blTmrInited) return -1;
    for (TmrNode** pp = &g_pstrTmrRegHead; *pp != nullptr;) {
        TmrNode* n = *pp;
        if ((n->uiParam & 0xFFFF0000u) == PT_TMR_RETX_TAG) {
            *pp = n->pstrNext;
            ptTmrFreeTmrNode(n);
        } else {
            pp = &n->pstrNext;
        }
    }
    return 0;
}

void ptTmrProcessTmrEvt(const TmrNode* node) {
    if (node->siMsgQ >= 0) {
        // The data word carries the ring handle of a retransmission entry
        // (a pointer does not fit a 32-bit word on every machine).
        uint32_t word = is_retx(node) ? ptPktTxRBufHandle(static_cast<const TxEntry*>(node->pvData)) : 0;
        ptMsgQSendType2Msg(node->siMsgQ, PROT_TMR, GenEvt, static_cast<uint32_t>(node->siTmrID),
                           node->uiParam, word);
    }
    if (node->pfnCallback != nullptr) node->pfnCallback(node->siTmrID, node->uiParam, node->pvData);
}

// Handles every timer due by now, reading the clock again on each pass. The node stays in the list
// while it is being reported, and the work is done on a copy because the callback may free it.
void ptTmrAppTimerProcess(void) {
    std::unique_lock<std::mutex> g(g_tTmrSema);
    if (!g_blTmrInited) return;
    for (;;) {
        timeval now;
        ptPktCmnNow(&now);
        if (g_pstrTmrRegHead == nullptr || tv_later(g_pstrTmrRegHead->tExpTime, now)) break;
        TmrNode copy = *g_pstrTmrRegHead;
        if (copy.siMsgQ >= 0) {
            TmrNode q = copy;
            // Lets ptTmrProcessTmrEvt post just the queue message here, under the lock; the
            // callback follows separately without it.
            q.pfnCallback = nullptr;
            ptTmrProcessTmrEvt(&q);
        }
        if (copy.pfnCallback != nullptr) {
            // The callback may register or kill timers, which would deadlock on this mutex if it
            // were still held.
            g.unlock();
            copy.pfnCallback(copy.siTmrID, copy.uiParam, copy.pvData);
            g.lock();
            // The timers may have been terminated during the callback, in which case the list is
            // already freed.
            if (!g_blTmrInited) return;
        }
        // Searched by id, since the callback may have put other timers ahead of this one. If it
        // killed the timer itself, nothing is found and the loop goes on.
        ptTmrDeleteNodeByTmrID(copy.siTmrID);
    }
}

// Type 0 switches the overload policy off; types 1 to 3 select the code given to the victim. The
// settings affect later insertions, not timers already marked.
int ptTmrSetSPOpInfo(uint32_t type, uint32_t threshold) {
    if (type > 3) return -1;
    std::lock_guard<std::mutex> g(g_tTmrSema);
    g_uiTmrSPOpType = type;
    g_uiTmrSPOpParam = threshold;
    return 0;
}

int ptTmrMSleep(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    // When a signal interrupts the sleep, nanosleep stores the remaining time in ts, so the next
    // round sleeps just the rest.
    while (nanosleep(&ts, &ts) != 0) {
    }
    return 0;
}

// The next registration gets the id after this one.
void ptTmrSetLastTmrID(uint32_t id) {
    std::lock_guard<std::mutex> g(g_tTmrSema);
    g_uiTmrTmrID = id;
}

int ptTmrCount(void) {
    std::lock_guard<std::mutex> g(g_tTmrSema);
    int c = 0;
    for (TmrNode* n = g_pstrTmrRegHead; n != nullptr; n = n->pstrNext) c++;
    return c;
}

int ptTmrDynCount(void) {
    std::lock_guard<std::mutex> g(g_tTmrSema);
    return g_iTmrDynCount;
}

// Copies up to `max` nodes in list order and returns how many were written. The link and data
// pointers in the copies are not kept valid once the lock is released.
int ptTmrSnapshot(TmrNode* out, int max) {
    std::lock_guard<std::mutex> g(g_tTmrSema);
    int c = 0;
    for (TmrNode* n = g_pstrTmrRegHead; n != nullptr && c < max; n = n->pstrNext) out[c++] = *n;
    return c;
}
