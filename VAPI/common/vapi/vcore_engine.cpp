// Request engine of the DSP library: per-channel request lists, launch and
// blocking of the caller, sending with sequence index and response timer,
// response intake, time-out, response checks and completion.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/gtl/gtl.h"
#include "VAPI/common/vapi/vcore.h"
#include "core/lines.h"


// Runs the requests of each channel one at a time, in the order in which they were queued.
// VCORE_ProcessRequest appends a request and, if the channel was idle, calls its handler with a
// null message; the handler sends through VCORE_SendMSPReq. The answer, or a pseudo-message made
// by a timer, enters VCORE_ProcessResponse, which runs the head request's handler again for its
// next state. The completion functions unlink the request, deliver its result and launch the next
// one. The list lock guards list and states, the send lock sequence index and timer, the handler
// lock answer handling.
PFNEventCallback pfnEventCallback_g = nullptr;
// The lock starts out null. SemGuard skips a null semaphore, so the counters can be changed before
// a lock is set, just without mutual exclusion.
SVapiStat vapi_stat = {0, 0, 0, 0, 0, nullptr};

namespace {

// Holds a library semaphore for one scope.
struct SemGuard {
    explicit SemGuard(SUtSem* s) : sem(s) {
        if (sem) UT_SemWait(sem, UT_WAIT_FOREVER);
    }
    ~SemGuard() { release(); }
    // Posts at most once: the pointer is cleared, so the destructor does nothing after an early
    // release. Paths that go on to log, free a request or call a handler release early in this
    // way.
    void release() {
        if (sem) UT_SemPost(sem);
        sem = nullptr;
    }
    SemGuard(const SemGuard&) = delete;
    SemGuard& operator=(const SemGuard&) = delete;
    SUtSem* sem;
};

// The counter is chosen by a member pointer. The cast makes the addition modulo 2^32, so a delta
// of -1 would lower the counter by one.
void stat_add(uint32_t SVapiStat::*counter, int delta) {
    SemGuard g(vapi_stat.lock);
    vapi_stat.*counter += static_cast<uint32_t>(delta);
}

// Takes the pointer by reference so that the owner's field becomes null. Later checks, such as the
// one on pstSendLock in VCORE_ProcessResponse, rely on that to recognise a closed channel.
void destroy_sem(SUtSem*& s) {
    if (s) UT_SemDestroy(s);  // releases the record too
    s = nullptr;
}

// Runs 1, 2, ... 255 and then 1 again. Zero is left out because VCORE_ProcessResponse accepts an
// answer with index 0 without comparing it.
uint8_t next_index(uint8_t i) { return i == 255 ? 1 : static_cast<uint8_t>(i + 1); }

}  // namespace

static void resp_timeout(SChnl* chnl);
static void rec_play_end(SChnl* chnl);

// ---------------------------------------------------------------- helpers

bool VCORE_ReadCmdHdr(const SGtlMsg* msg, SVcoreCmdView* out) {
    // Six bytes cover the four header bytes and the function code. On false, out is left
    // unwritten, so callers must test the result before they read it.
    if (msg == nullptr || msg->fifo == nullptr || msg->fifo_size < 6) return false;
    const uint8_t* f = msg->fifo;
    // In the word layout the two bytes of each header pair are swapped against the byte layout.
    // The function code is read the same way in both.
    if (msg->msg_id & GTL_MSG_WORD_LAYOUT) {
        out->length = f[0];
        out->index = f[1];
        out->cmdtype = f[2];
        out->cmdclass = f[3];
    } else {
        out->index = f[0];
        out->length = f[1];
        out->cmdclass = f[2];
        out->cmdtype = f[3];
    }
    out->fcode = fifo_get16(f + 4);
    return true;
}

bool VCORE_FifoWord(const SGtlMsg* msg, uint32_t off, uint16_t* out) {
    // The size is tested before 2 is subtracted, so the unsigned difference cannot wrap. With a
    // FIFO of 10 bytes, offset 8 is the last one accepted; on failure out keeps its old value.
    if (msg == nullptr || msg->fifo == nullptr || msg->fifo_size < 2 || off > msg->fifo_size - 2) return false;
    *out = fifo_get16(msg->fifo + off);
    return true;
}

SVapiReq* VCORE_AllocReq(void) { return static_cast<SVapiReq*>(UT_calloc(1, sizeof(SVapiReq))); }

SVapiReq* VCORE_AllocReqData(size_t size, void** data, const char* fail_text) {
    SVapiReq* req = VCORE_AllocReq();
    void* d = UT_calloc(1, size);
    // Both allocations are tried before the test, so either may be the one that failed. Freeing a
    // null pointer does nothing, which lets one path clean up both cases.
    if (req == nullptr || d == nullptr) {
        UT_ErrorLog(VAPI, "%s", fail_text);
        std::free(req);
        std::free(d);
        *data = nullptr;
        return nullptr;
    }
    *data = d;
    return req;
}

void VCORE_FreeReq(SVapiReq* req) {
    if (req == nullptr) return;
    // Comes first, while pvData is still allocated: for record and play requests that block holds
    // the timer which rec_play_end stops.
    VCORE_RecPlayRelease(req);
    std::free(req->pvData);
    std::free(req->pvRetData);
    std::free(req->pvTempMsg);
    destroy_sem(req->pstCompSem);
    std::free(req);
}

// The lock covers only the lookup. A caller that acts on the request later must make sure that it
// is still the head, as VCORE_ProcessResponse does under the handler lock.
SVapiReq* VCORE_GetHeadReq(SChnl* chnl) {
    if (chnl == nullptr || chnl->pstReqList == nullptr) return nullptr;
    SemGuard g(chnl->pstListLock);
    return static_cast<SVapiReq*>(UT_GetFrontNode(chnl->pstReqList));
}

// Advances the state before the handler looks at it. A new request therefore sees 1 in its launch
// run and 2 when the first answer arrives, and VCORE_CompleteReq takes state 1 to mean that the
// launch is still running.
SVapiReq* VCORE_GetHeadAndAdvance(SChnl* chnl) {
    if (chnl == nullptr || chnl->pstReqList == nullptr) return nullptr;
    SemGuard g(chnl->pstListLock);
    SVapiReq* r = static_cast<SVapiReq*>(UT_GetFrontNode(chnl->pstReqList));
    if (r) r->usReqState++;
    return r;
}

// Ends a request from within its handler. If an asynchronous request succeeds while its submitter
// is still inside the launch, the return value is VAPI_REQ_COMPLETED, which VCORE_ProcessRequest
// turns into 0 for that submitter.
VapiStatus VCORE_CompleteReq(SChnl* chnl, SVapiReq* req, VapiStatus status) {
    // Decided before the completion: the record may be gone after it.
    const bool in_launch = req->ucSubmitterLaunch && req->usReqState == 1 &&
                           req->pfnReqCompletionCallback != nullptr;
    // Stored before the completion, because the callback is passed this field and a woken caller
    // reads it.
    req->iResult = status;
    VCORE_DoReqCompletion(chnl, req, 1);
    if (status == 0 && in_launch) return VAPI_REQ_COMPLETED;
    return status;
}

// ---------------------------------------------------------------- set-up

VapiStatus VCORE_Init(void) {
    __atomic_store_n(&pfnEventCallback_g, nullptr, __ATOMIC_RELEASE);
    return 0;
}

void VCORE_Close(void) { __atomic_store_n(&pfnEventCallback_g, nullptr, __ATOMIC_RELEASE); }

VapiStatus VCORE_RegisterEventCallback(uint32_t id, uint8_t level, PFNEventCallback cb) {
    // The receive thread reads the callbacks while events arrive: they are
    // stored whole.
    switch (level) {
    case 0: {
        SChnl* c = DMGR_GetConnection(id);
        if (c == nullptr) return VAPI_ERR_INVALID_CONNID;
        __atomic_store_n(&c->pfnEventCallback, cb, __ATOMIC_RELEASE);
        return 0;
    }
    case 1: {
        SVapiDevice* d = DMGR_GetDevice(id);
        if (d == nullptr) return VAPI_ERR_INVALID_DEVID;
        __atomic_store_n(&d->pfnEventCallback, cb, __ATOMIC_RELEASE);
        // The device's supervisory channel gets the callback too, since the choice of a callback
        // for an event starts at the channel.
        __atomic_store_n(&d->stSupvChnl.pfnEventCallback, cb, __ATOMIC_RELEASE);
        return 0;
    }
    case 2:
        __atomic_store_n(&pfnEventCallback_g, cb, __ATOMIC_RELEASE);
        return 0;
    default:
        return 0;
    }
}

static SChnl* init_channel(SVapiDevice* dev, uint16_t chnl_id, const SChnl* conn);

// The registry's channel tables change only between two handled messages:
// the receive thread looks channels up there.
SChnl* VCORE_InitChannel(SVapiDevice* dev, uint16_t chnl_id, const SChnl* conn) {
    // The dispatch lock is recursive, so this may also be called from a callback that already runs
    // under it.
    VCORE_DispatchLock();
    SChnl* c = init_channel(dev, chnl_id, conn);
    VCORE_DispatchUnlock();
    return c;
}

static SChnl* init_channel(SVapiDevice* dev, uint16_t chnl_id, const SChnl* conn) {
    // Without a connection to copy from, only the supervisory channel can be set up.
    if (dev == nullptr || (conn == nullptr && chnl_id != SUPV_CHANNEL)) return nullptr;
    SChnl* c;
    if (conn == nullptr) {
        // This channel is a member of the device record and is not added through the registry. For
        // that reason close_channel does not remove it there either.
        c = &dev->stSupvChnl;
    } else {
        c = DMGR_AddChnl(dev, chnl_id, conn->uiConnId);
        if (c == nullptr) return nullptr;
        c->uiConnId = conn->uiConnId;
        c->pfnEventCallback = conn->pfnEventCallback;
        // The pointer itself is taken over, not a copy of the block. Once set-up succeeds, the
        // channel owns the block and close_channel frees it.
        c->pvConnParams = conn->pvConnParams;
        c->usConnType = conn->usConnType;
        c->usTimeslot = conn->usTimeslot;
    }
    c->usChnlId = chnl_id;
    c->pstDev = dev;
    c->ucState = 0;
    c->ucIpHdrSet = 0;
    // Values below 2 mark a conference participant. With 2, close_channel leaves the conference's
    // table alone.
    c->ucPartKind = 2;
    c->ucRecPlayFlags = 0;
    c->auiRecPlayCount[0] = c->auiRecPlayCount[1] = 0;
    c->pstReqList = UT_CreateList();
    c->pstRespTimer = UT_CreateTimer();
    // A count of 1 makes these semaphores act as locks: the first wait passes and the next one
    // blocks until a post. They are not recursive, so a thread must not take one that it already
    // holds.
    c->pstSendLock = UT_SemInit(1);
    c->pstListLock = UT_SemInit(1);
    c->pstCountLock = UT_SemInit(1);
    c->pstHandlerLock = UT_SemInit(1);
    c->ucSeqIndex = 1;
    if (c->pstReqList == nullptr || c->pstRespTimer == nullptr || c->pstSendLock == nullptr ||
        c->pstListLock == nullptr || c->pstCountLock == nullptr || c->pstHandlerLock == nullptr) {
        // A channel without its list, timer or locks is not handed out.
        UT_ErrorLog(VCORE, "VCORE_InitChannel: No memory avilable\r\n");
        if (conn) c->pvConnParams = nullptr;  // stays the caller's
        VCORE_CloseChnl(c);
        return nullptr;
    }
    return c;
}

static void close_channel(SChnl* chnl);

void VCORE_CloseChnl(SChnl* chnl) {
    if (chnl == nullptr) return;
    VCORE_DispatchLock();
    close_channel(chnl);
    VCORE_DispatchUnlock();
}

static void close_channel(SChnl* chnl) {
    // The timer goes before the list and the locks that its handler uses. A time-out already
    // waiting for the dispatch lock is caught afterwards by VCORE_ChnlAlive or, on the supervisory
    // channel, by the null send lock.
    UT_DeleteTimer(chnl->pstRespTimer);
    chnl->pstRespTimer = nullptr;
    if (chnl->pstReqList) {
        // The guard ends with this block, so the semaphore has been posted before it is destroyed
        // below.
        SemGuard g(chnl->pstListLock);
        while (SVapiReq* r = static_cast<SVapiReq*>(UT_GetFrontNode(chnl->pstReqList))) {
            UT_RemoveNode(chnl->pstReqList, r);
            // A completion semaphore exists only for a synchronous request, which makes it the
            // sign of who owns the record.
            if (r->pstCompSem) {
                // A blocked caller owns its record: it is woken with a failure
                // and releases the record itself.
                r->iResult = VAPI_ERR_CONN_DESTROYING;
                UT_SemPost(r->pstCompSem);
            } else {
                VCORE_FreeReq(r);
            }
        }
    }
    if (chnl->pstReqList) UT_DelLinkedList(chnl->pstReqList);
    chnl->pstReqList = nullptr;
    destroy_sem(chnl->pstListLock);
    destroy_sem(chnl->pstSendLock);
    destroy_sem(chnl->pstCountLock);
    destroy_sem(chnl->pstHandlerLock);
    // Clears the channel's slot in the conference so that no pointer to a closed channel stays
    // behind.
    if (chnl->ucPartKind < 2 && chnl->pstConf) {
        for (SChnl*& p : chnl->pstConf->apstParticipants)
            if (p == chnl) p = nullptr;
    }
    std::free(chnl->pvConnParams);
    chnl->pvConnParams = nullptr;
    SVapiDevice* dev = chnl->pstDev;
    if (dev && chnl != &dev->stSupvChnl) DMGR_RemoveChnl(dev, chnl->usChnlId);
}

// ---------------------------------------------------------------- submission

VapiStatus VCORE_ProcessRequest(SChnl* chnl, SVapiReq* req) {
    // Queues a request, or launches the waiting head when req is null. A synchronous call returns
    // after completion, with the outcome in iResult. An asynchronous one gets VAPI_ERR_PENDING
    // while its callback is still to come, 0 if it finished during its own launch, or an error.
    UT_Log(VCORE, 1, "Entered VCORE_ProcessRequest\r\n");
    if (chnl == nullptr || chnl->pstListLock == nullptr) {
        UT_ErrorLog(VCORE, "Exiting VCORE_ProcessRequest:..Channel structure pointer is NULL\r\n");
        // An asynchronous request handed to the engine is the engine's to release.
        if (req && req->pfnReqCompletionCallback) VCORE_FreeReq(req);
        return VAPI_ERR_INVALID_PARAM;
    }
    SemGuard lock(chnl->pstListLock);
    // A channel being destroyed admits only the destroy request.
    if (req && chnl->ucState == VAPI_CONN_DESTROYING && req->pfnReqHdlr != VCORE_DestroyConnection) {
        lock.release();
        if (req->pfnReqCompletionCallback) VCORE_FreeReq(req);
        return VAPI_ERR_CONN_DESTROYING;
    }
    if (chnl->pstReqList == nullptr) {
        chnl->pstReqList = UT_CreateList();
        if (chnl->pstReqList == nullptr) {
            lock.release();
            if (req && req->pfnReqCompletionCallback) VCORE_FreeReq(req);
            return VAPI_ERR_NOMEM;
        }
    }
    // Sampled before the append, since the list can't be empty afterwards. Only the request that
    // finds the list empty is launched here; the others wait for the completion of the one before
    // them.
    const bool busy = !UT_IsListEmpty(chnl->pstReqList);
    SVapiReq* launch = nullptr;
    bool sync = false;
    bool by_submitter = false;
    if (req == nullptr) {
        if (!busy) {
            lock.release();
            UT_Log(VCORE, 1, "VCORE_ProcessRequest:Req list is empty and No req. provided\r\n");
            return VAPI_ERR_INVALID_PARAM;
        }
        SVapiReq* head = static_cast<SVapiReq*>(UT_GetFrontNode(chnl->pstReqList));
        // Two threads may both try to start the same head, for example a completion and a new
        // submitter. The launched flag, read and set under the list lock, lets just one of them
        // call the handler.
        if (head == nullptr || head->ucLaunched) {
            lock.release();
            UT_Log(VCORE, 1, "VCORE_ProcessRequest:Req is already being processed\r\n");
            return VAPI_ERR_INVALID_PARAM;
        }
        launch = head;
    } else {
        // A record whose state is not 0 has run before. It is queued again without blocking, and
        // the queue counter is not raised a second time.
        sync = req->pfnReqCompletionCallback == nullptr && req->usReqState == 0;
        if (sync && req->pstCompSem == nullptr) {
            // Starts at 0, so the wait below blocks until completion. If the handler completes the
            // request during the launch, the post comes first and is remembered, and the wait
            // passes at once.
            req->pstCompSem = UT_SemInit(0);
            if (req->pstCompSem == nullptr) {
                lock.release();
                return VAPI_ERR_NOMEM;
            }
        }
        const bool fresh = req->usReqState == 0;
        UT_AddToTail(chnl->pstReqList, req);
        if (fresh) {
            // The statistics lock is taken inside the list lock. Code that needs both must keep
            // this order, or two threads could block each other.
            SemGuard g(vapi_stat.lock);
            vapi_stat.vapi_frames_queued++;
        }
        if (!busy) {
            if (fresh) {
                // Set only when the submitter itself runs the launch. A request that had to queue
                // is started from another request's completion, so its result must go through the
                // callback.
                req->ucSubmitterLaunch = 1;
                by_submitter = true;
            }
            launch = req;
        }
    }
    // Everything the engine keeps of the request is written before the
    // launch: the receive thread may complete it as soon as it is sent.
    PFNReqHandler hdlr = nullptr;
    if (launch) {
        launch->ucLaunched = 1;
        hdlr = launch->pfnReqHdlr;
    }
    SUtSem* comp = sync ? req->pstCompSem : nullptr;
    lock.release();

    VapiStatus st = 0;
    // Called without the list lock, because handlers take that lock themselves, for instance in
    // VCORE_GetHeadAndAdvance. The null message tells the handler that this is the launch and not
    // an answer.
    if (launch && hdlr) st = hdlr(chnl, nullptr);
    if (req == nullptr) return st;

    if (sync) {
        // The caller owns the record; it stays until the caller releases it.
        if (st == 0) UT_SemWait(comp, UT_WAIT_FOREVER);
        destroy_sem(req->pstCompSem);
        return st;
    }
    // An asynchronous request may already have been completed and freed by now, so only local
    // variables are read from here on.
    if (st == 0) return VAPI_ERR_PENDING;
    if (st == VAPI_REQ_COMPLETED) return by_submitter ? 0 : st;
    return st;
}

// ---------------------------------------------------------------- sending

VapiStatus VCORE_SendMSPReq(SChnl* chnl, SGtlMsg* msg) {
    if (chnl == nullptr || msg == nullptr || msg->fifo == nullptr || chnl->pstDev == nullptr)
        return VAPI_ERR_INVALID_PARAM;
    {
        // The index is stamped and the timer started under the lock that VCORE_ProcessResponse
        // holds while it compares and advances the index.
        SemGuard g(chnl->pstSendLock);
        if (msg->msg_id & GTL_MSG_WORD_LAYOUT) {
            msg->fifo[1] = chnl->ucSeqIndex;
            // Adds the 4-byte trailer to the size, so the buffer needs four more bytes than param1
            // says. A param1 of 12 becomes 16, and fifo_size is set to the same value.
            msg->param1 = static_cast<uint16_t>(msg->param1 + 4);
            msg->fifo_size = msg->param1;
        } else {
            msg->fifo[0] = chnl->ucSeqIndex;
        }
        UT_StopTimer(chnl->pstRespTimer);
        // Started before the write, because the answer can arrive before GTL_Write returns.
        // Started afterwards, the timer could run on for a command that was already answered.
        UT_StartTimer(chnl->pstRespTimer, stVAPIConfig_g.uiRespTimeout, VCORE_RespTimeoutHdlr, chnl);
    }
    VCORE_DumpGTLMsg(msg, 1);
    const DevId dev = chnl->pstDev->uiDevId;
    SUtTimer* timer = chnl->pstRespTimer;
    VapiStatus st = GTL_Write(dev, msg);
    stat_add(&SVapiStat::api_frames_sent, 1);
    // A command that never left waits for no answer. (When the write
    // succeeded the channel is not touched again: its answer may already
    // have been handled.)
    if (st != 0) UT_StopTimer(timer);
    return st;
}

// For messages that get no answer: no index is stamped and no timer is started, so the channel's
// request state stays as it is.
VapiStatus VCORE_SendIndToMsp(SChnl* chnl, SGtlMsg* msg) {
    if (chnl == nullptr || msg == nullptr || chnl->pstDev == nullptr) return VAPI_ERR_INVALID_PARAM;
    VCORE_DumpGTLMsg(msg, 1);
    VapiStatus st = GTL_Write(chnl->pstDev->uiDevId, msg);
    stat_add(&SVapiStat::api_frames_sent, 1);
    return st;
}

// ---------------------------------------------------------------- intake

bool VCORE_IsTimeoutMessage(const SGtlMsg* msg) {
    // The null FIFO sets pseudo-messages apart from transport messages, which the read callback
    // drops when they have none.
    return msg && msg->msg_id == VCORE_TIMEOUT_MSG_ID && msg->fifo == nullptr;
}

bool VCORE_IsRecPlayTerminatorMsg(const SGtlMsg* msg) {
    return msg && msg->msg_id == VCORE_RECPLAY_MSG_ID && msg->fifo == nullptr && msg->param3 == 0xFFEE;
}

// Works in two steps. Under the send lock it decides whether the message belongs to the current
// command, then under the handler lock it passes the message to the head request.
void VCORE_ProcessResponse(DevId dev_id, SGtlMsg* msg) {
    if (msg == nullptr) return;
    SChnl* chnl = DMGR_GetChannel(dev_id, msg->param2);
    if (chnl == nullptr && msg->param2 == 0) {
        SVapiDevice* d = DMGR_GetDevice(dev_id);
        if (d && (d->ucState <= 2 || d->ucState == 5)) chnl = &d->stSupvChnl;
    }
    // A closed supervisory channel still exists inside its device, but its send lock is null, so
    // it counts as not found.
    if (chnl == nullptr || chnl->pstSendLock == nullptr) {
        UT_ErrorLog(VCORE, "Exit VCORE_ProcessResposne->Chnl not found Dev=%u,Ch=%u\r\n", dev_id, msg->param2);
        return;
    }
    {
        SemGuard g(chnl->pstSendLock);
        const bool pseudo = VCORE_IsTimeoutMessage(msg) || VCORE_IsRecPlayTerminatorMsg(msg);
        if (!pseudo) {
            SVcoreCmdView h;
            if (!VCORE_ReadCmdHdr(msg, &h)) {
                g.release();
                UT_ErrorLog(VCORE, "Exit VCORE_ProcessResposne: short message on Ch=%u\r\n", msg->param2);
                return;
            }
            // Events and indications aren't answers to the last command: they skip the index check
            // and leave timer and index alone. The jump leaves the guard's scope, which releases
            // the send lock.
            if (h.cmdtype == CMD_TYPE_EVENT || h.cmdtype == CMD_TYPE_IND) goto handle;
            if (h.cmdtype == CMD_TYPE_RESP && (h.fcode == 0x9402 || h.fcode == 0x9403)) {
                uint16_t status = 0;
                bool have = VCORE_FifoWord(msg, 8, &status);
                if (!have) status = 0xFFFF;  // an answer without status is no success
                if (status != 0) mt_printf("response [%04x] \r\n ", status);
                // The hook runs before the index check and with the send lock held. It must not
                // send on this channel through VCORE_SendMSPReq, which would wait for the same
                // lock.
                if (stVcoreHooks_g.handle_ack) stVcoreHooks_g.handle_ack(chnl->uiConnId, status == 0 ? 1 : 0);
            }
            // A late or repeated answer carries an older index and is dropped. The timer keeps
            // running for the command that is still open.
            if (h.index != 0 && h.index != chnl->ucSeqIndex) {
                uint8_t cur = chnl->ucSeqIndex;
                g.release();
                UT_Log(VCORE, 1, "Exit VCORE_ProcessResposne Retransmitted response %d %d for Chnl %d\r\n", cur,
                       h.index, msg->param2);
                return;
            }
            UT_StopTimer(chnl->pstRespTimer);
        }
        // Pseudo-messages advance the index too. If a command sent with index 7 times out, the
        // index becomes 8, and a late answer with 7 no longer matches.
        chnl->ucSeqIndex = next_index(chnl->ucSeqIndex);
    }
handle:
    SVapiReq* head = VCORE_GetHeadReq(chnl);
    if (head == nullptr) {
        UT_Log(VCORE, 1, "VCORE_ProcessResposne: Request not found for Chnl %d\r\n", msg->param2);
        return;
    }
    SemGuard h(chnl->pstHandlerLock);
    // While this thread waited for the handler lock, another one may have completed the request
    // and freed it. The head is compared by address first and used only if it is still the same.
    if (VCORE_GetHeadReq(chnl) == head && head->pfnReqHdlr) head->pfnReqHdlr(chnl, msg);
}

void VCORE_RespTimeoutHdlr(void* arg) {
    VCORE_DispatchLock();
    // A channel closed while the time-out waited is left alone.
    if (VCORE_ChnlAlive(static_cast<SChnl*>(arg))) resp_timeout(static_cast<SChnl*>(arg));
    VCORE_DispatchUnlock();
}

static void resp_timeout(SChnl* chnl) {
    if (chnl->pstDev == nullptr) return;
    UT_ErrorLog(VCORE, "TIMEOUT: Request on Conn %d Chnl %d\r\n", chnl->uiConnId, chnl->usChnlId);
    if (chnl->ucSeqIndex == 0) chnl->ucSeqIndex = 1;
    UT_StopTimer(chnl->pstRespTimer);
    // Zero-filled, which leaves fifo null as VCORE_IsTimeoutMessage requires. The message lives on
    // this stack, which is enough because the handler runs before VCORE_ProcessResponse returns.
    SGtlMsg m{};
    m.msg_id = VCORE_TIMEOUT_MSG_ID;
    m.param1 = 0xFFFF;
    m.param2 = chnl->usChnlId;
    m.param3 = 0xFFFF;
    VCORE_ProcessResponse(chnl->pstDev->uiDevId, &m);
}

// The record or play request's own timer ends it: the head request gets the
// record/play-end pseudo-message.
void VCORE_RecPlayTerminator(void* arg) {
    VCORE_DispatchLock();
    if (VCORE_ChnlAlive(static_cast<SChnl*>(arg))) rec_play_end(static_cast<SChnl*>(arg));
    VCORE_DispatchUnlock();
}

static void rec_play_end(SChnl* chnl) {
    if (chnl->pstDev == nullptr) return;
    UT_Log(VCORE, 1, "VCORE_RecPlayTerminator: Request on Conn %d Chnl %d\r\n", chnl->uiConnId, chnl->usChnlId);
    if (chnl->ucSeqIndex == 0) chnl->ucSeqIndex = 1;
    {
        // Completion unlinks a request under this lock before freeing it, so the head and its
        // pvData stay valid while the timer is stopped.
        SemGuard g(chnl->pstListLock);
        SVapiReq* head = chnl->pstReqList ? static_cast<SVapiReq*>(UT_GetFrontNode(chnl->pstReqList)) : nullptr;
        if (head == nullptr) {
            g.release();
            UT_ErrorLog(VCORE, "VCORE_StartRecording: Request list empty\r\n");
            return;
        }
        if (head->pvData) UT_StopTimer(static_cast<SRecPlayData*>(head->pvData)->pstTimer);
    }
    SGtlMsg m{};
    m.msg_id = VCORE_RECPLAY_MSG_ID;
    m.param1 = 0xFFFF;
    m.param2 = chnl->usChnlId;
    m.param3 = 0xFFEE;
    VCORE_ProcessResponse(chnl->pstDev->uiDevId, &m);
}

// ---------------------------------------------------------------- checks

VapiStatus VCORE_CheckStatus(const SGtlMsg* msg, uint16_t chnl_id, uint8_t cmdclass, uint8_t cmdtype,
                             uint16_t fcode) {
    if (msg == nullptr) return -1;
    if (VCORE_IsTimeoutMessage(msg)) return VAPI_ERR_TIMEOUT;
    if (VCORE_IsRecPlayTerminatorMsg(msg)) return VCORE_RECPLAY_END;
    SVcoreCmdView h;
    const bool have = VCORE_ReadCmdHdr(msg, &h);
    if (msg->param2 == chnl_id && have && h.cmdclass == cmdclass && h.cmdtype == cmdtype && h.fcode == fcode) {
        // Only these answers are checked for a status word at byte 8. For the rest, a matching
        // header is enough.
        if ((cmdclass == CMD_CLASS_CONN || cmdclass == CMD_CLASS_SUPV) && cmdtype == CMD_TYPE_RESP) {
            uint16_t status = 0;
            if (!VCORE_FifoWord(msg, 8, &status)) {
                UT_ErrorLog(VCORE, "Unexpected MSP Resposne: no status word (Fifo = %u bytes)\r\n", msg->fifo_size);
                return VAPI_ERR_UNEXPECTED_RESP;
            }
            if (status != 0) {
                UT_ErrorLog(VCORE, "FAILURE Returned by MSP -> 0x%X\r\n", static_cast<unsigned>(-status));
                // The device's status is returned negated: status 0x0012 gives -18.
                return -static_cast<VapiStatus>(status);
            }
        }
        return 0;
    }
    UT_ErrorLog(VCORE, "Unexpected MSP Resposne ExpCh:%u ActCh %u Msg %x Fifo = 0x%x\r\n", chnl_id, msg->param2,
                msg->msg_id, static_cast<unsigned>(reinterpret_cast<uintptr_t>(msg->fifo)));
    if (have)
        UT_ErrorLog(VCORE, " Got Class : %x Type : %x, FCode %x\t Expected Class : %x Type : %x, FCode %x\r\n",
                    h.cmdclass, h.cmdtype, h.fcode, cmdclass, cmdtype, fcode);
    return VAPI_ERR_UNEXPECTED_RESP;
}

SGtlMsg* VCORE_GetNextMsg(SGtlMsg* view) {
    if (view == nullptr || view->fifo == nullptr || view->fifo_size < 1) return nullptr;
    uint32_t len = view->fifo[0];
    if (len < 6) return nullptr;  // no command here: the walk ends
    // The next command starts at a multiple of 4: a length of 10 occupies 12 bytes, a length of 8
    // just 8.
    uint32_t occ = len + ((len % 4) ? 2 : 0);
    if (occ >= view->fifo_size) return nullptr;
    uint32_t left = view->fifo_size - occ;
    // Four bytes left are only the trailer. With param1 and fifo_size 24, commands of 10 and 8
    // bytes and the trailer, the first step leaves 12 bytes and moves on; the second leaves 4 and
    // ends the walk.
    if (left > 4 && left < view->param1) {
        view->fifo += occ;
        view->fifo_size = left;
        return view;
    }
    return nullptr;
}

VapiStatus VCORE_CheckStatusMulti(SChnl* chnl, const SGtlMsg* sent, const SGtlMsg* resp) {
    if (chnl == nullptr || sent == nullptr || resp == nullptr) return VAPI_ERR_INVALID_PARAM;
    if (VCORE_IsTimeoutMessage(resp)) return VAPI_ERR_TIMEOUT;
    // The walk moves pointer and size of the view it is given, so it works on copies and the
    // caller's messages stay unchanged.
    SGtlMsg s = *sent;
    SGtlMsg r = *resp;
    SGtlMsg* sv = &s;
    SGtlMsg* rv = &r;
    VapiStatus st = 0;  // a group with no checked command passes
    while (sv && rv) {
        SVcoreCmdView h;
        if (!VCORE_ReadCmdHdr(sv, &h)) break;
        // These classes answer with a type of their own: a command expects a response, anything
        // else a query response. Classes 1 and 5 must return the type that was sent, and other
        // classes are passed over unchecked.
        if (h.cmdclass == CMD_CLASS_CONN || h.cmdclass == CMD_CLASS_SUPV) {
            uint8_t exp = h.cmdtype == CMD_TYPE_CMD ? CMD_TYPE_RESP : CMD_TYPE_QUERY_RESP;
            st = VCORE_CheckStatus(rv, chnl->usChnlId, h.cmdclass, exp, h.fcode);
        } else if (h.cmdclass == 1 || h.cmdclass == 5) {
            st = VCORE_CheckStatus(rv, chnl->usChnlId, h.cmdclass, h.cmdtype, h.fcode);
        }
        // The first failure ends the walk and becomes the result. On the supervisory channel only
        // the first command is checked.
        if (chnl->usChnlId == SUPV_CHANNEL || st != 0) break;
        sv = VCORE_GetNextMsg(sv);
        rv = VCORE_GetNextMsg(rv);
        if (sv && rv == nullptr) {
            // Commands left without an answer: the group did not succeed.
            UT_ErrorLog(VCORE, "Unexpected MSP Resposne: answer ends before the commands sent (Ch %u)\r\n",
                        chnl->usChnlId);
            st = VAPI_ERR_UNEXPECTED_RESP;
        }
    }
    return st;
}

// ---------------------------------------------------------------- completion

void VCORE_DoReqCompletion(SChnl* chnl, SVapiReq* req, uint8_t launch_next) {
    if (chnl == nullptr || req == nullptr) return;
    UT_Log(VCORE, 2, "VCORE_DoReqCompletion ENTRY Conn %u,Req 0x%x,Launch %u ReqID %d\r\n", chnl->uiConnId,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(req)), launch_next, req->uiReqId);
    {
        SemGuard g(chnl->pstListLock);
        // Unlinked before anything else, so that neither the callback nor the next launch finds
        // the finished request at the head.
        if (chnl->pstReqList) UT_RemoveNode(chnl->pstReqList, req);
    }
    std::free(req->pvTempMsg);
    req->pvTempMsg = nullptr;
    {
        SemGuard g(vapi_stat.lock);
        vapi_stat.vapi_frames_queued--;
        vapi_stat.vapi_frames_completed++;
    }
    auto launch_more = [&] {
        if (!launch_next) return;
        bool more;
        {
            SemGuard g(chnl->pstListLock);
            more = chnl->pstReqList && !UT_IsListEmpty(chnl->pstReqList);
        }
        // The result isn't needed. If the callback has already submitted and launched a new
        // request, the call finds the launched flag set and changes nothing.
        if (more) VCORE_ProcessRequest(chnl, nullptr);
    };
    if (req->pfnReqCompletionCallback == nullptr) {
        UT_Log(VCORE, 2, "VCORE_ProcessRequest: Before wakeup CompSem = 0x%X ReqID %d\r\n",
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(req->pstCompSem)), req->uiReqId);
        // The next request is launched before the blocked caller wakes: the
        // caller may close the channel as soon as it runs again. It owns the
        // record from the post on.
        SUtSem* s = req->pstCompSem;
        launch_more();
        UT_Log(VCORE, 2, "VCORE_DoReqCompletion EXIT\r\n");
        if (s) UT_SemPost(s);
        return;
    }
    // During its own launch the submitter learns the result from the return value, so the callback
    // is left out to avoid reporting it twice.
    if (!(req->ucSubmitterLaunch && req->usReqState == 1))
        req->pfnReqCompletionCallback(req->uiID, req->ucLevel, req->iResult, req->pvRetData, req->uiRetLen,
                                      req->uiReqId);
    // Frees pvRetData as well, so a callback that wants to keep the returned data must copy it.
    VCORE_FreeReq(req);
    launch_more();
    UT_Log(VCORE, 2, "VCORE_DoReqCompletion EXIT\r\n");
}

// ---------------------------------------------------------------- dump

void VCORE_DumpGTLMsg(const SGtlMsg* msg, uint8_t tx) {
    if (msg == nullptr || aucSeverity_g[VCORE] > 3) return;
    uint16_t fcode = 0;
    if (msg->fifo && msg->fifo_size >= 6) fcode = fifo_get16(msg->fifo + 4);
    UT_Log(VCORE, 3, tx ? "TX :\r\n" : "RX :\r\n");
    UT_Log(VCORE, 3, "0x%X,0x%X,0x%X,0x%04X\r\n", msg->msg_id, msg->param1, msg->param2, fcode);
    if (msg->fifo == nullptr) return;
    uint32_t words = msg->fifo_size / 2;
    if ((fcode == 0x9402 || fcode == 0x9403) && words > 6) words = 6;
    // Lines are cut at the logger's limit: 16 words a line.
    char line[UT_LOG_LINE_MAX];
    int n = std::snprintf(line, sizeof line, "Fifo(%u) ", msg->fifo_size);
    for (uint32_t i = 0; i < words; i++) {
        // A word takes 7 characters plus the terminator. Flushing when fewer than 10 are left
        // keeps snprintf from cutting the text, so n always equals the characters really written.
        if (n > static_cast<int>(sizeof line) - 10) {
            UT_Log(VCORE, 3, "%s\r\n", line);
            n = 0;
        }
        n += std::snprintf(line + n, sizeof line - static_cast<size_t>(n), "0x%04X ", fifo_get16(msg->fifo + 2 * i));
    }
    UT_Log(VCORE, 3, "%s\r\n", line);
}

// Also true for the record/play-end message, which VCORE_MachineHead therefore refuses. A time-out
// is let through, so that the handler can fail the request.
bool VCORE_IsNoAnswer(const SGtlMsg* msg) {
    return msg != nullptr && msg->fifo == nullptr && !VCORE_IsTimeoutMessage(msg);
}

// The next run through VCORE_GetHeadAndAdvance adds one first: after setting 3, the handler sees
// 4. The caller must not hold the list lock.
void VCORE_SetReqState(SChnl* chnl, SVapiReq* req, uint16_t state) {
    UT_SemWait(chnl->pstListLock, UT_WAIT_FOREVER);
    req->usReqState = state;
    UT_SemPost(chnl->pstListLock);
}

void VCORE_PrintNotInit(const char* call) {
    std::printf("%s: VAPI library not initialized.\r\n", call);
    std::fflush(stdout);
}

