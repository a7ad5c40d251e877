// Connections of the DSP library: creation of a DSP channel for a
// connection (on the device's supervisor channel, then on the new channel),
// its destruction (voice off on the connection's channel, then the DSP
// channel removed on the supervisor channel through a hand-over copy of the
// request), and enabling or disabling its voice path.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/vapi/mspcmds.h"
#include "VAPI/common/vapi/vcore.h"

namespace {

constexpr uint32_t kMultiFifo = 256;  // FIFO of the new channel's option group

// Completes a request; a failure found in the launch call is reported by
// the submitting call alone (no callback follows).
VapiStatus finish(SChnl* chnl, SVapiReq* req, VapiStatus st, bool launch) {
    // By the time a launch call fails, the state may already stand at 2 or 3, because steps that
    // need no answer run through in the same call. It is put back to 1 so that the completion
    // still sees a launch.
    if (launch) req->usReqState = 1;
    return VCORE_CompleteReq(chnl, req, st);
}

// Data of a destruction, shared by the caller's request and its hand-over
// copy.
struct SDestroyData {
    // VAPI_DestroyConnection allocates this block and hangs it on its request. In state 3
    // VCORE_DestroyConnection moves it to the hand-over copy, which is why it outlives an
    // asynchronous caller's request.
    uint8_t ucSavedState;   // the channel's state before the destroy call
    // Stays null for an asynchronous caller; destroy_done_supv takes a non-null value as the sign
    // that someone is blocked on the result.
    SVapiReq* pstSyncMain;  // the blocked caller's record, once taken off the list
};

// ---------------------------------------------------------------- creation

VapiStatus create_done(SChnl* chnl, SVapiReq* req, VapiStatus st, bool launch) {
    std::free(req->pvRetData);
    req->pvRetData = nullptr;
    req->uiRetLen = 0;
    if (SGtlMsg* m = static_cast<SGtlMsg*>(req->pvTempMsg)) {
        // Only the option group's buffer is released here; the message struct stays attached to
        // the request.
        std::free(m->fifo);
        m->fifo = nullptr;
    }
    // A parameter block that no channel took over goes with the request.
    if (SChnl* t = static_cast<SChnl*>(req->pvData)) {
        // Null once VCORE_InitChannel has taken the block, so this frees nothing then. Clearing
        // the pointer matters for a blocked caller too: VAPI_CreateConnection frees the same field
        // again after it wakes.
        std::free(t->pvConnParams);
        t->pvConnParams = nullptr;
    }
    UT_Log(VCORE, 2, "VCORE_CreateConnection: Completing Req (State = %d) Status = %d Conn %d\r\n",
           req->usReqState, st, req->uiID);
    return finish(chnl, req, st, launch);
}

// The option group of a new VoIP channel; 0 or the code of the builder that
// refused its parameters.
VapiStatus build_voip(SChnl* nc, SVoIPParams* p, SGtlMsg* m) {
    VapiStatus st = VCORE_VoipVceopt(nc, &p->stVceopt, m);
    if (st == 0) {
        // Set before the builder runs, since the builder works from this parameter block, and
        // taken back if it refuses. VCORE_DestroyConnection later reads the same field to decide
        // whether a voice-off command is needed.
        p->stVopena.uVoiceOperation = 1;
        st = VCORE_VoipVopena(nc, &p->stVopena, m);
        if (st == 0) st = VCORE_VoipEchoCancel(nc, &p->stEchoCan, m);
        else p->stVopena.uVoiceOperation = 0;
    }
    if (st == 0) st = VCORE_VoipJbopt(nc, &p->stJbopt, m);
    if (st == 0) st = VCORE_VoipDgain(nc, &p->stDgain, m);
    if (st == 0) st = VCORE_SetToneCtrlOptions(nc, &p->stToneCtrl, m);
    if (st == 0) st = VCORE_VoipDtmfOpt(nc, &p->stDtmfOpt, m);
    if (st == 0) st = VCORE_SetToneRelayOptions(nc, &p->stToneRelay, m);
    return st;
}

// The fax level alone decides the result; a refusal of the fax options does not stop the creation.
// Unlike build_voip, this leaves uVoiceOperation alone: the voice path of a FoIP channel is opened
// when the connection is enabled.
VapiStatus build_foip(SChnl* nc, SFoIPParams* p, SGtlMsg* m) {
    (void)VCORE_SetFaxOptions(nc, &p->stFaxOpt, m);
    return VCORE_SetFaxLvl(nc, p->ucFaxLevel, m);
}

// ---------------------------------------------------------------- destruction

VapiStatus destroy_trace(SVapiReq* req, VapiStatus st, uint32_t conn) {
    UT_Log(VCORE, 2, "VCORE_DestroyConnection Completing req (state=%d status=%d conn=%u)\r\n", req->usReqState, st,
           conn);
    return st;
}

// Ends a destruction on the connection's own channel (before the hand-over):
// the channel accepts requests again.
VapiStatus destroy_fail_conn(SChnl* conn, SVapiReq* req, VapiStatus st, bool launch) {
    const SDestroyData* d = static_cast<const SDestroyData*>(req->pvData);
    destroy_trace(req, st, conn->uiConnId);
    UT_SemWait(conn->pstListLock, UT_WAIT_FOREVER);
    if (d) conn->ucState = d->ucSavedState;
    UT_SemPost(conn->pstListLock);
    return finish(conn, req, st, launch);
}

// A hand-over copy whose connection went away meanwhile (its device is
// being closed): it leaves the supervisor channel without a word.
VapiStatus destroy_drop_copy(SChnl* supv, SVapiReq* copy) {
    UT_SemWait(supv->pstListLock, UT_WAIT_FOREVER);
    UT_RemoveNode(supv->pstReqList, copy);
    const bool more = !UT_IsListEmpty(supv->pstReqList);
    UT_SemPost(supv->pstListLock);
    copy->pstCompSem = nullptr;
    VCORE_FreeReq(copy);
    // The ordinary completion is bypassed here, so the supervisor's next waiting request has to be
    // started by hand, or the list would stand still. The call is made after the lock is released.
    if (more) VCORE_ProcessRequest(supv, nullptr);
    return 0;
}

// Ends a destruction on the supervisor channel: the hand-over copy carries
// the result to the caller (callback, or the blocked caller's record).
VapiStatus destroy_done_supv(SChnl* supv, SVapiReq* copy, SChnl* conn, VapiStatus st) {
    SDestroyData* d = static_cast<SDestroyData*>(copy->pvData);
    copy->iResult = st;
    destroy_trace(copy, st, copy->uiID);
    bool conn_more = false;
    if (conn && st == 0) {
        // From here conn points to a closed channel; clearing it keeps later steps away from it.
        VCORE_CloseChnl(conn);
        conn = nullptr;
    } else if (conn) {
        UT_SemWait(conn->pstListLock, UT_WAIT_FOREVER);
        conn->ucState = d ? d->ucSavedState : 0;
        // The caller's destroy request was taken off this list in state 3, so requests queued
        // behind it have nothing left to start them. The answer is noted under the lock and acted
        // on after it is released.
        conn_more = conn->pstReqList && !UT_IsListEmpty(conn->pstReqList);
        UT_SemPost(conn->pstListLock);
    }
    SVapiReq* main = d ? d->pstSyncMain : nullptr;
    if (conn_more) VCORE_ProcessRequest(conn, nullptr);
    if (main) {
        // The copy wakes the blocked caller, who owns its record and the data.
        main->iResult = st;
        // The blocked caller's record still points to the same data and releases it; leaving it on
        // the copy as well would free it twice.
        copy->pvData = nullptr;
        copy->pfnReqCompletionCallback = nullptr;
        VCORE_DoReqCompletion(supv, copy, 1);  // launches the next request, then wakes the caller
        // The semaphore was borrowed from the caller's record in state 3, so it is detached before
        // the copy is released.
        copy->pstCompSem = nullptr;
        VCORE_FreeReq(copy);
        return 0;
    }
    VCORE_DoReqCompletion(supv, copy, 1);  // callback, then the copy and the data are released
    return 0;
}

// ---------------------------------------------------------------- enable / disable

VapiStatus chng_done(SChnl* chnl, SVapiReq* req, VapiStatus st, bool launch) {
    std::free(req->pvRetData);
    req->pvRetData = nullptr;
    req->uiRetLen = 0;
    UT_Log(VCORE, 2, "VCORE_ChngConnState Completing req (state=%d status=%d conn=%u)\r\n", req->usReqState, st,
           chnl->uiConnId);
    return finish(chnl, req, st, launch);
}

// Common path of enable (what = 2) and disable (what = 1). The code travels as a single heap byte
// in pvData, owned by the request, and VCORE_ChngConnState reads it there. Without a completion
// callback, also when r is null, the call blocks and returns the final result.
VapiStatus submit_state_change(const char* call, ConnId id, uint8_t what, SRequest* r) {
    SChnl* c = DMGR_GetConnection(id);
    const bool enable = what == 2;
    if (c == nullptr) {
        UT_ErrorLog(VAPI, enable ? "VAPI_EnableConnection : Invalid connection id\r\n"
                                 : "VAPI_DisableConnection: Invalid connection id\r\n");
        return VAPI_ERR_INVALID_CONNID;
    }
    if (!VAPI_DevUp(c->pstDev)) {
        UT_ErrorLog(VAPI, enable ? "VAPI_EnableConnection: Device not up\r\n"
                                 : "VAPI_DisableConnection: Device is not up\r\n");
        return VAPI_ERR_DEV_NOT_UP;
    }
    SVapiReq* req = VCORE_AllocReq();
    uint8_t* data = static_cast<uint8_t*>(UT_calloc(1, 1));
    if (req == nullptr || data == nullptr) {
        UT_ErrorLog(VAPI, "No memory avilable\r\n");
        // Either pointer may be the null one; free accepts both cases.
        std::free(req);
        std::free(data);
        return VAPI_ERR_NOMEM;
    }
    *data = what;
    req->uiID = id;
    req->pvData = data;
    req->ucLevel = 0;
    req->pfnReqHdlr = VCORE_ChngConnState;
    if (r) {
        req->uiReqId = r->uiReqId;
        req->pfnReqCompletionCallback = r->pfnReqCompletionCallback;
    }
    // Read before submitting: with a callback the request may already be completed and released
    // when VCORE_ProcessRequest returns, so it is not looked at again below.
    const bool async = req->pfnReqCompletionCallback != nullptr;
    VapiStatus st = VCORE_ProcessRequest(c, req);
    if (!async) {
        // A zero return says only that the request ran; the outcome is in iResult, which must be
        // read before the request is released.
        if (st == 0) st = req->iResult;
        VCORE_FreeReq(req);
    }
    UT_Log(VAPI, 1, "Exiting %s Status = %d\r\n", call, st);
    return st;
}

}  // namespace

// ---------------------------------------------------------------- builder

VapiStatus VCORE_DestroyPart(SChnl* ch, uint16_t part_chnl, uint16_t conf_no) {
    UT_ASSERT(ch != nullptr);
    UT_Log(VCORE, 2, "VCORE_DestroyParticipant->Dev-%u,Ch-%u\r\n", ch->pstDev ? ch->pstDev->uiDevId : 0, part_chnl);
    uint8_t fifo[16] = {};  // the 12-byte command and the 4-byte trailer
    SGtlMsg m{};
    m.fifo = fifo;
    // The two arguments fill bytes 8 to 11, right up to the command length of 12 given below;
    // bytes 12 to 15 are left for the trailer.
    fifo_put16(fifo + 8, part_chnl);
    fifo_put16(fifo + 10, conf_no);
    VCORE_SetupCmdMsg(&m, ch->usChnlId, CMD_CLASS_SUPV, CMD_TYPE_CMD, 0x9313, 12);
    // A failed send ends in the response time-out of the request.
    (void)VCORE_SendMSPReq(ch, &m);
    return 0;
}

// ---------------------------------------------------------------- creation

VapiStatus VAPI_CreateConnection(DevId dev_id, ConnId id, uint16_t type, uint16_t timeslot, uint8_t ucAU_Law,
                                 SRequest* r, PFNEventCallback cb) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit("VAPI_CreateConnection");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_CreateConnection, Dev Id = %u, Conn Id = %u\r\n", dev_id, id);
    if (DMGR_GetConnection(id) != nullptr) {
        UT_ErrorLog(VAPI, "Connection %u already exists\r\n", id);
        return VAPI_ERR_INVALID_CONNID;
    }
    SVapiDevice* dev = DMGR_GetDevice(dev_id);
    if (dev == nullptr) {
        UT_ErrorLog(VAPI, "Invalid device id\r\n");
        return VAPI_ERR_INVALID_DEVID;
    }
    if (!VAPI_DevUp(dev)) {
        UT_ErrorLog(VAPI, "VAPI_CreateConnection: Device is not up\r\n");
        return VAPI_ERR_DEV_NOT_UP;
    }
    if (ucAU_Law > 1) {
        UT_ErrorLog(VAPI, "VAPI_CreateConnection: Invalid ucAU_Law. \r\n");
        return VAPI_ERR_INVALID_PARAM;
    }
    // The template is an SChnl used only to carry the arguments to VCORE_InitChannel, which makes
    // the real channel from it. It belongs to the request.
    SChnl* tmpl = nullptr;
    SVapiReq* req = VCORE_AllocReqWith(&tmpl, "No memory avilable\r\n");
    if (req == nullptr) return VAPI_ERR_NOMEM;
    tmpl->uiConnId = id;
    tmpl->pstDev = dev;
    tmpl->pfnEventCallback = cb;
    tmpl->usConnType = type;
    tmpl->usTimeslot = timeslot;
    // Other types carry no parameter block, and their creation ends as soon as the DSP has
    // answered with a channel id.
    if (type == VAPI_CONN_VOIP || type == VAPI_CONN_FOIP) {
        const void* defaults = DMGR_GetChnlDefaults(type);
        if (defaults == nullptr) {
            UT_ErrorLog(VAPI, "VAPI_CreateConnection: No defaults for connection type %u\r\n", type);
            std::free(req);
            std::free(tmpl);
            return VAPI_ERR_ALREADY_INIT;
        }
        const size_t size = type == VAPI_CONN_VOIP ? sizeof(SVoIPParams) : sizeof(SFoIPParams);
        void* block = UT_calloc(1, size);
        if (block == nullptr) {
            UT_ErrorLog(VAPI, "No memory avilable\r\n");
            std::free(req);
            std::free(tmpl);
            return VAPI_ERR_NOMEM;
        }
        // Each connection works on its own copy of the defaults, so later changes, such as those
        // of uVoiceOperation, stay with that connection.
        std::memcpy(block, defaults, size);
        if (type == VAPI_CONN_VOIP) static_cast<SVoIPParams*>(block)->stVceopt.V7 = ucAU_Law;
        else static_cast<SFoIPParams*>(block)->stVceopt.V7 = ucAU_Law;
        tmpl->pvConnParams = block;
    }
    req->uiID = id;
    req->ucLevel = 0;
    req->pvData = tmpl;
    req->pfnReqHdlr = VCORE_CreateConnection;
    if (r) {
        req->uiReqId = r->uiReqId;
        req->pfnReqCompletionCallback = r->pfnReqCompletionCallback;
    }
    // Taken before the submission, because an asynchronous request, and the template with it, may
    // be gone when the call returns.
    const bool async = req->pfnReqCompletionCallback != nullptr;
    VapiStatus st = VCORE_ProcessRequest(&dev->stSupvChnl, req);
    if (!async) {
        if (st == 0) st = req->iResult;
        // A block left here was taken over by no channel.
        std::free(tmpl->pvConnParams);
        tmpl->pvConnParams = nullptr;
        VCORE_FreeReq(req);  // with the template
    }
    UT_Log(VAPI, 1, "Exiting VAPI_CreateConnection, Conn Id = %u, Status = %d\r\n", id, st);
    return st;
}

// State machine, called once for the launch and again for each answer. The steps are 1
// multi-command mode, 2 feature control, 3 channel creation, 4 the new channel id and the option
// group, 5 the group's answer. Fetching the request advances its state by one, so a step sets the
// number before the one that handles its answer.
VapiStatus VCORE_CreateConnection(SChnl* chnl, SGtlMsg* msg) {
    if (chnl == nullptr) {
        UT_ErrorLog(VCORE, "Exiting..Invalid Chnl Pointer passed\r\n");
        return VAPI_ERR_INVALID_PARAM;
    }
    SVapiReq* req = VCORE_GetHeadReq(chnl);
    if (req == nullptr) {
        UT_ErrorLog(VCORE, "VCORE_CreateConnection: Request list empty\r\n");
        return VAPI_ERR_ALREADY_INIT;
    }
    // Tested before the state advances, so that a message that is no answer leaves the request at
    // its present step.
    if (VCORE_IsNoAnswer(msg)) return VAPI_ERR_INVALID_PARAM;
    req = VCORE_GetHeadAndAdvance(chnl);
    uint16_t state = req->usReqState;
    const bool launch = state == 1;
    UT_Log(VCORE, 2, "VCORE_CreateConnection: Req state = %d, Conn = %d\r\n", state, req->uiID);
    if (VCORE_IsTimeoutMessage(msg)) return create_done(chnl, req, VAPI_ERR_TIMEOUT, false);
    SChnl* tmpl = static_cast<SChnl*>(req->pvData);
    if (tmpl == nullptr) return create_done(chnl, req, VAPI_ERR_INVALID_PARAM, launch);
    SVapiDevice* dev = chnl->pstDev;
    VapiStatus st = 0;
    // Steps the device no longer needs are skipped without waiting. With ucMultiCmd at 1 and
    // ucFeatures at 1, a launch runs 1, 2, 3 in this one call and sends the channel creation
    // straight away. msg is cleared at each skip so that the next step does not take it for its
    // own answer.
    for (;;) {
        switch (state) {
        case 1:
            if ((dev->ucItfType == 0 || dev->ucItfType == 2) && dev->ucMultiCmd == 0) {
                st = VCORE_EnableMultiCmds(chnl, 1);
                if (st != 0) return create_done(chnl, req, st, launch);
                return 0;
            }
            state = 2;
            msg = nullptr;
            break;
        case 2:
            if (msg != nullptr) {
                // Set whatever the status of the answer, so the device is asked only once; the
                // creation goes on either way.
                dev->ucMultiCmd = 1;
                (void)VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x010A);
            }
            if (dev->ucFeatures == 0) {
                // The state may still be 1 here if the first step was skipped. Setting 2 makes the
                // answer arrive in state 3, and it is done before the send because the answer may
                // come at once.
                VCORE_SetReqState(chnl, req, 2);
                st = VCORE_SPUFeatureControl(chnl);
                if (st != 0) return create_done(chnl, req, st, launch);
                return 0;
            }
            state = 3;
            msg = nullptr;
            break;
        case 3:
            if (msg != nullptr) {
                st = VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x0013);
                // 0 means not asked yet, 1 accepted, 2 refused. Both outcomes are non-zero, so
                // later creations skip the question, and a refusal does not stop this one: st is
                // overwritten by the channel creation.
                dev->ucFeatures = st == 0 ? 1 : 2;
            }
            VCORE_SetReqState(chnl, req, 3);
            st = VCORE_CreateChannel(chnl, tmpl->usConnType, tmpl->usTimeslot);
            if (st != 0) return create_done(chnl, req, st, launch);
            return 0;
        case 4: {
            st = VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x0010);
            uint16_t new_id = 0;
            // An answer with a good status but no readable channel id at offset 10 counts as
            // unexpected.
            if (st == 0 && !VCORE_FifoWord(msg, 10, &new_id)) st = VAPI_ERR_UNEXPECTED_RESP;
            if (st != 0) return create_done(chnl, req, st, false);
            // Until this succeeds the template still owns the parameter block, and create_done
            // frees it on failure.
            SChnl* nc = VCORE_InitChannel(dev, new_id, tmpl);
            if (nc == nullptr) return create_done(chnl, req, -1, false);
            tmpl->pvConnParams = nullptr;  // the channel's from now on
            UT_Log(VCORE, 2, "Created MSP Chnl %d on Dev %d ConnId %d\r\n", new_id, dev->uiDevId, tmpl->uiConnId);
            if (nc->usConnType != VAPI_CONN_VOIP && nc->usConnType != VAPI_CONN_FOIP)
                return create_done(chnl, req, 0, false);
            SGtlMsg* m = static_cast<SGtlMsg*>(UT_calloc(1, sizeof(SGtlMsg)));
            uint8_t* fifo = static_cast<uint8_t*>(UT_calloc(1, kMultiFifo));
            if (m == nullptr || fifo == nullptr) {
                UT_ErrorLog(VCORE, "No memory avilable\r\n");
                std::free(m);
                std::free(fifo);
                return create_done(chnl, req, VAPI_ERR_NOMEM, false);
            }
            // One message gathers all option commands. It is kept in pvTempMsg, because state 5
            // compares the answer with what was sent.
            m->fifo = fifo;
            m->param2 = nc->usChnlId;
            if (nc->usConnType == VAPI_CONN_VOIP)
                st = build_voip(nc, static_cast<SVoIPParams*>(nc->pvConnParams), m);
            else
                st = build_foip(nc, static_cast<SFoIPParams*>(nc->pvConnParams), m);
            // The request leaves the supervisor channel for the new one; the
            // supervisor goes on with its next request.
            UT_SemWait(chnl->pstListLock, UT_WAIT_FOREVER);
            // The two lists are locked one after the other, never together. The state stays 4
            // during the move, so the answer on the new channel arrives in state 5.
            UT_RemoveNode(chnl->pstReqList, req);
            const bool more = !UT_IsListEmpty(chnl->pstReqList);
            UT_SemPost(chnl->pstListLock);
            UT_SemWait(nc->pstListLock, UT_WAIT_FOREVER);
            req->pvTempMsg = m;
            // Marks the request as already running, since it enters the new channel's list in
            // mid-sequence.
            req->ucLaunched = 1;
            UT_AddToTail(nc->pstReqList, req);
            UT_SemPost(nc->pstListLock);
            if (more) VCORE_ProcessRequest(chnl, nullptr);
            // A builder's refusal is reported only now, because the request has to be completed on
            // the channel whose list holds it. It counts as a late failure, not a launch failure:
            // the submission is over and the caller learns of it through the callback or the
            // wake-up.
            if (st != 0) return create_done(nc, req, st, false);
            st = VCORE_SendMSPReq(nc, m);
            if (st != 0) return create_done(nc, req, st, false);
            return 0;
        }
        case 5: {
            SGtlMsg* m = static_cast<SGtlMsg*>(req->pvTempMsg);
            st = m ? VCORE_CheckStatusMulti(chnl, m, msg) : VAPI_ERR_INVALID_PARAM;
            return create_done(chnl, req, st, false);
        }
        default:
            return VAPI_ERR_INVALID_PARAM;
        }
    }
}

// ---------------------------------------------------------------- destruction

VapiStatus VAPI_DestroyConnection(ConnId id, SRequest* r) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit("VAPI_DestroyConnection");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_DestroyConnection, ConnId = %u\r\n", id);
    SChnl* c = DMGR_GetConnection(id);
    if (c == nullptr) {
        UT_ErrorLog(VAPI, "VAPI_DestroyConnection: Invalid connection id\r\n");
        return VAPI_ERR_INVALID_CONNID;
    }
    if (!VAPI_DevUp(c->pstDev)) {
        UT_ErrorLog(VAPI, "VAPI_DestroyConnection: Device is not up\r\n");
        return VAPI_ERR_DEV_NOT_UP;
    }
    SDestroyData* d = nullptr;
    SVapiReq* req = VCORE_AllocReqWith(&d, "No memory avilable\r\n");
    if (req == nullptr) return VAPI_ERR_NOMEM;
    // Any playing is given up.
    UT_SemWait(c->pstCountLock, UT_WAIT_FOREVER);
    // The count is only raised, never lowered: 2 against 5 becomes 5, while 5 against 2 stays.
    if (c->auiRecPlayCount[1] < c->auiRecPlayCount[3]) c->auiRecPlayCount[1] = c->auiRecPlayCount[3];
    UT_SemPost(c->pstCountLock);
    req->uiID = id;
    req->ucLevel = 0;
    req->pvData = d;
    req->pfnReqHdlr = VCORE_DestroyConnection;
    if (r) {
        req->uiReqId = r->uiReqId;
        req->pfnReqCompletionCallback = r->pfnReqCompletionCallback;
    }
    const bool async = req->pfnReqCompletionCallback != nullptr;
    UT_SemWait(c->pstListLock, UT_WAIT_FOREVER);
    // A destruction already under way has the state of a live channel saved.
    const uint8_t saved = c->ucState == VAPI_CONN_DESTROYING ? 0 : c->ucState;
    d->ucSavedState = saved;
    c->ucState = VAPI_CONN_DESTROYING;  // from now on only the destruction is accepted
    UT_SemPost(c->pstListLock);
    VapiStatus st = VCORE_ProcessRequest(c, req);
    bool refused;  // never launched: nothing gave the channel its state back
    if (!async) {
        // A blocked caller still owns its request, so state 0 shows that it was never launched. An
        // asynchronous request may already be released, which leaves only the return code to judge
        // by.
        refused = st != 0 && req->usReqState == 0;
        if (st == 0) st = req->iResult;
        VCORE_FreeReq(req);
    } else {
        refused = st == VAPI_ERR_NOMEM || st == VAPI_ERR_INVALID_PARAM;
    }
    // The channel may have been closed by now, so c is compared with a fresh lookup before
    // anything is read through it.
    if (refused && DMGR_GetConnection(id) == c) {
        // Not destroyed: the channel takes requests again.
        UT_SemWait(c->pstListLock, UT_WAIT_FOREVER);
        // If a completion has already restored the state, it is left alone.
        if (c->ucState == VAPI_CONN_DESTROYING) c->ucState = saved;
        UT_SemPost(c->pstListLock);
    }
    UT_Log(VAPI, 1, "Exiting VAPI_DestroyConnection, ConnId = %u\r\n", id);
    return st;
}

// One handler for two requests on two channels. States 1 and 2 run on the connection's channel
// with the caller's request: voice off, then the hand-over. States 3 and 4 run on the supervisor
// channel with the copy: channel removal, then its answer.
VapiStatus VCORE_DestroyConnection(SChnl* chnl, SGtlMsg* msg) {
    if (chnl == nullptr) {
        UT_ErrorLog(VCORE, "Invalid ChnlId Passed to VCORE_DestroyConnection\r\n");
        return VAPI_ERR_INVALID_PARAM;
    }
    SVapiReq* req = VCORE_GetHeadReq(chnl);
    if (req == nullptr) {
        UT_ErrorLog(VCORE, "VCORE_DestroyConnection: Request list empty\r\n");
        return VAPI_ERR_ALREADY_INIT;
    }
    if (VCORE_IsNoAnswer(msg)) return VAPI_ERR_INVALID_PARAM;
    req = VCORE_GetHeadAndAdvance(chnl);
    const uint16_t state = req->usReqState;
    const bool launch = state == 1;
    UT_Log(VCORE, 2, "VCORE_DestroyConnection: Conn %u Req state = %d\r\n", chnl->uiConnId, state);
    const bool on_supv = chnl->usChnlId == SUPV_CHANNEL;
    // The copy on the supervisor channel has no data before state 3 gives it some, so missing data
    // is an error only on the connection's own channel.
    if (!on_supv && req->pvData == nullptr) return destroy_fail_conn(chnl, req, VAPI_ERR_INVALID_PARAM, launch);
    VapiStatus st = 0;
    switch (state) {
    case 1:
    case 2: {
        SChnl* conn = chnl;
        if (state == 1) {
            void* p = conn->pvConnParams;
            SVoPena* v = nullptr;
            if (p && conn->usConnType == VAPI_CONN_VOIP) v = &static_cast<SVoIPParams*>(p)->stVopena;
            if (p && conn->usConnType == VAPI_CONN_FOIP) v = &static_cast<SFoIPParams*>(p)->stVopena;
            // With the voice path already closed, or without a parameter block, no command is sent
            // and the hand-over follows in this same call. Otherwise the answer brings the request
            // back in state 2.
            if (v && v->uVoiceOperation != 0) {
                v->uVoiceOperation = 0;
                st = VCORE_VoipVopena(conn, v, nullptr);
                if (st != 0) return destroy_fail_conn(conn, req, st, launch);
                return 0;
            }
        } else {
            st = VCORE_CheckStatus(msg, conn->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8000);
            if (st != 0) return destroy_fail_conn(conn, req, st, false);
        }
        // Hand-over: a copy runs the channel removal on the supervisor
        // channel; the caller's request stays at the head of this list. The
        // copy names the connection by its id and holds no pointer until it
        // runs, so that releasing it unrun releases nothing of the caller's.
        SVapiReq* copy = VCORE_AllocReq();
        if (copy == nullptr) {
            UT_ErrorLog(VCORE, "No memory avilable\r\n");
            return destroy_fail_conn(conn, req, VAPI_ERR_NOMEM, launch);
        }
        // When no voice-off was needed the request is still in state 1; this brings both ways to
        // the same state.
        VCORE_SetReqState(conn, req, 2);
        copy->uiID = req->uiID;
        // Starting at 2, the copy is advanced to 3 when the supervisor channel launches it, so it
        // never enters the voice-off step and is never taken for a first launch.
        copy->usReqState = 2;
        copy->uiReqId = req->uiReqId;
        copy->pfnReqCompletionCallback = req->pfnReqCompletionCallback;
        copy->pfnReqHdlr = VCORE_DestroyConnection;
        copy->ucLevel = req->ucLevel;
        // Noted before the submission, since the copy may be gone afterwards. A refused copy with
        // a callback is released by the engine; one without is released below.
        const bool engine_frees = copy->pfnReqCompletionCallback != nullptr;
        st = VCORE_ProcessRequest(&conn->pstDev->stSupvChnl, copy);
        // VAPI_ERR_PENDING is no refusal: the copy is queued and will run later. After an accepted
        // hand-over neither req nor the copy is touched again, because state 3 may already have
        // released the caller's request.
        if (st != 0 && st != VAPI_ERR_PENDING) {
            // Refused by the supervisor channel: the destruction ends here.
            if (!engine_frees) VCORE_FreeReq(copy);
            return destroy_fail_conn(conn, req, st, launch);
        }
        return 0;
    }
    case 3: {
        SChnl* supv = chnl;
        SChnl* conn = DMGR_GetConnection(req->uiID);
        // The connection is looked up again by id, as the copy may have waited long in the queue.
        // An id that now belongs to another device's connection is treated like one that is gone.
        if (conn == nullptr || conn->pstDev != supv->pstDev || conn->pstListLock == nullptr)
            return destroy_drop_copy(supv, req);
        // The caller's request leaves the connection's list: an asynchronous
        // one is released (the copy carries its callback and data on), a
        // blocked caller keeps its record until the copy wakes it.
        UT_SemWait(conn->pstListLock, UT_WAIT_FOREVER);
        SVapiReq* main = static_cast<SVapiReq*>(UT_GetFrontNode(conn->pstReqList));
        // Only a destroy request that still holds its data may be taken off; anything else at the
        // front means that the request this copy stands for is no longer there.
        if (main && main->pfnReqHdlr == VCORE_DestroyConnection && main->pvData != nullptr)
            UT_RemoveNode(conn->pstReqList, main);
        else
            main = nullptr;
        UT_SemPost(conn->pstListLock);
        if (main == nullptr) return destroy_drop_copy(supv, req);
        SDestroyData* d = static_cast<SDestroyData*>(main->pvData);
        // Ownership of the data passes to the copy, from which destroy_done_supv reads the saved
        // state and the blocked caller's record.
        req->pvData = d;
        if (main->pfnReqCompletionCallback == nullptr) {
            d->pstSyncMain = main;
            main->iResult = VAPI_ERR_CONN_DESTROYING;  // what a copy released unrun leaves
            // Completing the copy will post this semaphore and so wake the caller, who waits on
            // its own record.
            req->pstCompSem = main->pstCompSem;
        } else {
            // Detached first, so that releasing the request does not release the data the copy now
            // uses.
            main->pvData = nullptr;
            VCORE_FreeReq(main);
        }
        // A conference participant is removed by its own command, any other channel by the plain
        // channel removal. State 4 repeats this test to know which answer to expect, 0x9313 or
        // 0x0011.
        if (conn->ucPartKind < 2 && conn->pstConf) {
            st = VCORE_DestroyPart(supv, conn->usChnlId, conn->pstConf->usConfNo);
        } else {
            st = VCORE_DestroyChannel(supv, conn->usChnlId);
        }
        if (st != 0) return destroy_done_supv(supv, req, conn, st);
        return 0;
    }
    case 4: {
        SChnl* supv = chnl;
        SChnl* conn = DMGR_GetConnection(req->uiID);
        const bool part = conn && conn->ucPartKind < 2 && conn->pstConf;
        st = VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, part ? 0x9313 : 0x0011);
        // conn may be null here if the connection vanished while the answer was awaited; the
        // caller is still given the result.
        return destroy_done_supv(supv, req, conn, st);
    }
    default:
        // A state outside the sequence ends the destruction on whichever channel the request is
        // in, so that the caller is not left waiting.
        if (on_supv) return destroy_done_supv(chnl, req, DMGR_GetConnection(req->uiID), VAPI_ERR_ALREADY_INIT);
        return destroy_fail_conn(chnl, req, VAPI_ERR_ALREADY_INIT, false);
    }
}

// ---------------------------------------------------------------- enable / disable

VapiStatus VAPI_EnableConnection(ConnId id, SRequest* r) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit("VAPI_EnableConnection");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_EnableConnection, ConnId = %u\r\n", id);
    return submit_state_change("VAPI_EnableConnection", id, 2, r);
}

VapiStatus VAPI_DisableConnection(ConnId id, SRequest* r) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit("VAPI_DisableConnection");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_DisableConnection, ConnId = %u\r\n", id);
    return submit_state_change("VAPI_DisableConnection", id, 1, r);
}

// Two commands in sequence: state 1 sends the changed stVceopt, state 3 checks its answer and, if
// the voice path is still closed, sends stVopena, and state 4 checks that answer. Both structures
// belong to the channel, so the settings persist between calls.
VapiStatus VCORE_ChngConnState(SChnl* chnl, SGtlMsg* msg) {
    if (chnl == nullptr) {
        UT_ErrorLog(VCORE, "Invalid ChnlId Passed to VCORE_ChngConnState\r\n");
        return VAPI_ERR_INVALID_PARAM;
    }
    SVapiReq* req = VCORE_GetHeadReq(chnl);
    if (req == nullptr) {
        UT_ErrorLog(VCORE, "VCORE_ChngConnState: Request list empty\r\n");
        return VAPI_ERR_ALREADY_INIT;
    }
    if (VCORE_IsNoAnswer(msg)) return VAPI_ERR_INVALID_PARAM;
    req = VCORE_GetHeadAndAdvance(chnl);
    const uint16_t state = req->usReqState;
    const bool launch = state == 1;
    UT_Log(VCORE, 2, "VCORE_ChngConnState: Conn %u Req state = %d\r\n", chnl->uiConnId, state);
    const uint8_t* data = static_cast<const uint8_t*>(req->pvData);
    const bool voip = chnl->usConnType == VAPI_CONN_VOIP;
    SVceOpt* vce = nullptr;
    SVoPena* vop = nullptr;
    if (chnl->pvConnParams && voip) {
        vce = &static_cast<SVoIPParams*>(chnl->pvConnParams)->stVceopt;
        vop = &static_cast<SVoIPParams*>(chnl->pvConnParams)->stVopena;
    } else if (chnl->pvConnParams && chnl->usConnType == VAPI_CONN_FOIP) {
        vce = &static_cast<SFoIPParams*>(chnl->pvConnParams)->stVceopt;
        vop = &static_cast<SFoIPParams*>(chnl->pvConnParams)->stVopena;
    }
    const bool enable = data && *data == 2;
    const bool tdm_part = chnl->ucPartKind == 0;
    VapiStatus st = 0;
    switch (state) {
    case 1: {
        if (data == nullptr) return chng_done(chnl, req, VAPI_ERR_INVALID_PARAM, launch);
        if (vce == nullptr) return chng_done(chnl, req, VAPI_ERR_UNSUPP, launch);
        // Enabling needs a usable IP mode, except for a VoIP channel with ucPartKind 0. Mode 1
        // also needs the header to be set, mode 2 does not; any other mode is refused, including
        // the 0 assumed when there is no device. Disabling is never held up by this.
        if (enable && (!voip || !tdm_part)) {
            const uint8_t mode = chnl->pstDev ? chnl->pstDev->ucIpServiceMode : 0;
            if (mode == 1 && !chnl->ucIpHdrSet) {
                UT_ErrorLog(VCORE, voip ? "VCORE_ChngConnState: IP Header is not set for RTP packets\r\n"
                                        : "VCORE_ChngConnState: IP Header is not set for FoIP channel\r\n");
                return chng_done(chnl, req, VAPI_ERR_NO_IP_MODE, launch);
            }
            if (mode != 1 && mode != 2) {
                UT_ErrorLog(VCORE, "VCORE_ChngConnState: IP or ALT Mode not defined\r\n");
                return chng_done(chnl, req, VAPI_ERR_NO_IP_MODE, launch);
            }
        }
        // For VoIP, V4 becomes 0 only when a channel whose ucPartKind is not 0 is enabled; with
        // kind 0 it is 1 both ways. For FoIP it is simply 0 on enable and 1 on disable.
        if (voip) vce->V4 = (!enable || tdm_part) ? 1 : 0;
        else vce->V4 = enable ? 0 : 1;
        // The state moves on before the send: the answer may come at once.
        VCORE_SetReqState(chnl, req, 2);
        // With no message to build into, the command is sent on its own; in build_voip the same
        // function adds to a group instead.
        st = VCORE_VoipVceopt(chnl, vce, nullptr);
        if (st != 0) return chng_done(chnl, req, st, launch);
        return 0;
    }
    case 3:
        st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8001);
        if (st != 0 || vop == nullptr) return chng_done(chnl, req, st, false);
        if (voip) {
            // A VoIP channel whose creation already set uVoiceOperation to 1 ends here after the
            // first command, for enable and disable alike.
            if (vop->uVoiceOperation != 0) return chng_done(chnl, req, 0, false);
            // Enabling with ucPartKind 0 gives 10, every other case 1. The value is non-zero
            // either way, so a later destruction knows that it has to send voice off.
            vop->uVoiceOperation = (tdm_part && enable) ? 10 : 1;
        } else {
            // Disabling a FoIP channel takes only the first command. Enabling opens the voice path
            // with 2, unless it is already open.
            if (!enable || vop->uVoiceOperation != 0) return chng_done(chnl, req, 0, false);
            vop->uVoiceOperation = 2;
        }
        st = VCORE_VoipVopena(chnl, vop, nullptr);
        if (st != 0) return chng_done(chnl, req, st, false);
        return 0;
    case 4:
        st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8000);
        return chng_done(chnl, req, st, false);
    default:
        // Reached only in a state outside the sequence, where a time-out is the one message that
        // ends the request.
        if (VCORE_IsTimeoutMessage(msg)) return chng_done(chnl, req, VAPI_ERR_TIMEOUT, false);
        return 0;
    }
}
