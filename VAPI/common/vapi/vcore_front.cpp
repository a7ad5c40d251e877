// Helpers of the API calls and command builders of tones, caller ID,
// conferences and fax options: the front and exit of a call on a
// connection, submission of a caller's request, sending
// of one word-layout command, and the response timer of an answer that
// comes as an event.
#include <cstdlib>
#include <cstring>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/vapi/mspcmds.h"
#include "VAPI/common/vapi/vcore.h"

SChnl* VCORE_CallFront(const SVapiCallText& t, ConnId id, VapiStatus* st) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit(t.not_init ? t.not_init : t.call);
        *st = VAPI_ERR_NOT_INIT;
        return nullptr;
    }
    UT_Log(VAPI, 1, "Entered %s\r\n", t.call);
    SChnl* c = DMGR_GetConnection(id);
    if (c == nullptr) {
        if (t.bad_id) UT_ErrorLog(VAPI, t.bad_id, id);
        else UT_ErrorLog(VAPI, "%s: Invalid connection id\r\n", t.call);
        *st = VAPI_ERR_INVALID_CONNID;
    } else if (!VAPI_DevUp(c->pstDev)) {
        if (t.not_up) UT_ErrorLog(VAPI, t.not_up, c->pstDev ? c->pstDev->uiDevId : 0);
        else UT_ErrorLog(VAPI, "%s: Device is not up\r\n", t.call);
        *st = VAPI_ERR_DEV_NOT_UP;
        c = nullptr;
    }
    return c;
}

VapiStatus VCORE_ExitTrace(const char* call, VapiStatus st) {
    UT_Log(VAPI, 1, "Exiting %s Status = %d\r\n", call, st);
    return st;
}

VapiStatus VCORE_SubmitApiReq(SChnl* chnl, SVapiReq* req, const SRequest* r) {
    if (r) {
        req->uiReqId = r->uiReqId;
        req->pfnReqCompletionCallback = r->pfnReqCompletionCallback;
    }
    const bool async = req->pfnReqCompletionCallback != nullptr;
    VapiStatus st = VCORE_ProcessRequest(chnl, req);
    if (!async) {
        if (st == 0) st = req->iResult;
        VCORE_FreeReq(req);
    }
    return st;
}

VapiStatus VCORE_SubmitNewReq(SChnl* chnl, SVapiReq* req, uint32_t id, uint8_t level, void* data,
                              PFNReqHandler hdlr, const SRequest* r) {
    req->uiID = id;
    req->ucLevel = level;
    req->pvData = data;
    req->pfnReqHdlr = hdlr;
    return VCORE_SubmitApiReq(chnl, req, r);
}

SVapiReq* VCORE_MachineHead(const char* name, SChnl* chnl, SGtlMsg* msg, VapiStatus* ret) {
    if (VCORE_GetHeadReq(chnl) == nullptr) {
        UT_ErrorLog(VCORE, "%s: Request list empty\r\n", name);
        *ret = VAPI_ERR_ALREADY_INIT;
        return nullptr;
    }
    if (VCORE_IsNoAnswer(msg)) {
        *ret = VAPI_ERR_INVALID_PARAM;
        return nullptr;
    }
    SVapiReq* req = VCORE_GetHeadAndAdvance(chnl);
    // A state past the launch checks an answer: without one nothing happens.
    if (req->usReqState > 1 && msg == nullptr) {
        *ret = VAPI_ERR_INVALID_PARAM;
        return nullptr;
    }
    return req;
}

VapiStatus VCORE_SendWords(SChnl* ch, uint16_t chnl_id, uint8_t cmdclass, uint16_t fcode, uint8_t length,
                           const uint16_t* words, size_t count) {
    if (ch == nullptr || length < 6) return VAPI_ERR_INVALID_PARAM;
    const uint32_t span = (static_cast<uint32_t>(length) + 3u) & ~3u;
    // The words must lie within the command's rounded span.
    if (6u + 2u * count > span) return VAPI_ERR_INVALID_PARAM;
    // Zero-filled: the rounded command and the 4-byte trailer.
    uint8_t* buf = static_cast<uint8_t*>(UT_calloc(1, span + 4));
    if (buf == nullptr) return VAPI_ERR_NOMEM;
    for (size_t i = 0; i < count; i++) fifo_put16(buf + 6 + 2 * i, words[i]);
    SGtlMsg m{};
    m.fifo = buf;
    VCORE_SetupCmdMsg(&m, chnl_id, cmdclass, CMD_TYPE_CMD, fcode, length);
    VapiStatus st = VCORE_SendMSPReq(ch, &m);
    std::free(buf);
    return st;
}

void VCORE_ArmRespTimer(SChnl* chnl) {
    if (chnl == nullptr || chnl->pstSendLock == nullptr) return;
    UT_SemWait(chnl->pstSendLock, UT_WAIT_FOREVER);
    UT_StopTimer(chnl->pstRespTimer);
    UT_StartTimer(chnl->pstRespTimer, stVAPIConfig_g.uiRespTimeout, VCORE_RespTimeoutHdlr, chnl);
    UT_SemPost(chnl->pstSendLock);
}
