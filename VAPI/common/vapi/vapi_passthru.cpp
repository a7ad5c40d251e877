// Pass-through commands: a command list that the caller built itself, sent
// at connection, device or conference level, with the DSP's answer handed
// back. Successful commands keep the library's picture of the device and of
// VoIP connections in step with what was sent.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/vapi/mspcmds.h"
#include "VAPI/common/vapi/vcore.h"

namespace {

// Carries a caller's command list through the request queue. VAPI_PassThru checks the list, finds
// the channel and queues a request that owns a private copy; VCORE_PassThru then runs as its
// handler, sending the list in state 1 and taking the answer in state 2. Either way pt_done closes
// the request, and on success first feeds the sent list to note_device or note_voip. A caller
// without a callback gets the result from the request itself, which is freed only after that.
constexpr uint32_t kPassThruMinFifo = 8;    // one command header and its first word
constexpr uint32_t kPassThruWarnFifo = 252;

// The request's data: the copied message with its FIFO right behind it, in
// one block (released with the request).
SGtlMsg* copy_msg(const SGtlMsg* src) {
    // One allocation holds both parts, so freeing the record frees the FIFO too; m->fifo must not
    // be freed by itself.
    uint8_t* block = static_cast<uint8_t*>(UT_calloc(1, sizeof(SGtlMsg) + src->fifo_size));
    if (block == nullptr) return nullptr;
    SGtlMsg* m = reinterpret_cast<SGtlMsg*>(block);
    *m = *src;
    // The record copy brought the caller's FIFO pointer along. It has to be redirected before the
    // bytes are copied, or the request would go on using the caller's memory.
    m->fifo = block + sizeof(SGtlMsg);
    std::memcpy(m->fifo, src->fifo, src->fifo_size);
    return m;
}

// Device flags set by a successful supervisor command.
void note_device(SVapiDevice* dev, const SGtlMsg* sent) {
    SVcoreCmdView h;
    if (dev == nullptr || !VCORE_ReadCmdHdr(sent, &h)) return;
    switch (h.fcode) {
    case 0x0302:
        dev->ucIpServiceMode = 1;
        break;
    case 0x0500:
        dev->ucIpServiceMode = 2;
        break;
    case 0x0303:
        dev->ucIpAddrMode = 2;
        // The address fills bytes 8 to 11, hence the 12. It is stored in the byte order of the
        // list; a shorter list changes the mode but keeps the old address.
        if (sent->fifo_size >= 12) std::memcpy(&dev->uiIpAddr, sent->fifo + 8, 4);
        break;
    case 0x010F:
        dev->ucIpAddrMode = 1;
        break;
    case 0x0100:
        dev->ucEthHdrSet = 1;
        break;
    case 0x0013:
        dev->ucFeatures = 1;
        break;
    default:
        break;
    }
}

// Decodes every command of the sent list into the VoIP parameter block.
void note_voip(SChnl* chnl, const SGtlMsg* sent) {
    SVoIPParams* p = static_cast<SVoIPParams*>(chnl->pvConnParams);
    if (p == nullptr || !(sent->msg_id & GTL_MSG_WORD_LAYOUT)) return;
    // The walk runs on a copy of the record, so moving to the next command leaves the request's
    // own message as it was. The FIFO bytes are still shared.
    SGtlMsg view = *sent;
    SGtlMsg* v = &view;
    while (v) {
        VCORE_ExtractVoIPParams(chnl, p, v);
        v = VCORE_GetNextMsg(v);
    }
}

// Every end of a request that VCORE_PassThru has advanced goes through here. The result and the
// bookkeeping come before VCORE_CompleteReq, because the request may be gone after it. `launch` is
// true when the request ends in state 1, without waiting for an answer.
VapiStatus pt_done(SChnl* chnl, SVapiReq* req, VapiStatus st, bool launch) {
    req->iResult = st;
    UT_Log(VCORE, 2, "VCORE_PassThru Completing req (state=%d status=%d conn=%u)\r\n", req->usReqState, st,
           chnl->uiConnId);
    SGtlMsg* sent = static_cast<SGtlMsg*>(req->pvData);
    if (st == 0 && sent) {
        // The supervisor channel is tested first, since its commands concern the device.
        // Connections other than VoIP have nothing noted.
        if (chnl->usChnlId == SUPV_CHANNEL)
            note_device(chnl->pstDev, sent);
        else if (chnl->usConnType == VAPI_CONN_VOIP)
            note_voip(chnl, sent);
    }
    if (launch) req->usReqState = 1;
    VapiStatus ret = VCORE_CompleteReq(chnl, req, st);
    UT_Log(VCORE, 1, "Exiting VCORE_PassThru Status=%d\r\n", ret);
    return ret;
}

}  // namespace

// With a callback in r the call returns once the request is accepted, and pvResp and puiRespLen
// are not used. Without one it returns the final status, and *puiRespLen goes in as the buffer's
// size and comes out as the answer's length.
VapiStatus VAPI_PassThru(uint32_t uiID, uint8_t ucLevel, SGtlMsg* pstMsg, SRequest* r, void* pvResp,
                         uint32_t* puiRespLen) {
    if (!bVapiInitialized_g) {
        std::printf("VAPI_PassThru: VAPI library not initialized.\r\n");
        std::fflush(stdout);
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "\nEntered VAPI_PassThru: uiID: %d,ucLevel: %d.\r\n", uiID, ucLevel);
    if (pstMsg == nullptr || pstMsg->fifo == nullptr) {
        UT_ErrorLog(VAPI, "VAPI_PassThru: Invalid pstMsg\r\n");
        return VAPI_ERR_NULL_POINTER;
    }
    // A FIFO shorter than one command header and its first word is no
    // command: refused before anything reads it.
    if (pstMsg->fifo_size < kPassThruMinFifo) {
        UT_ErrorLog(VAPI, "VAPI_PassThru: fifo lenght out of range (%d)\r\n", pstMsg->fifo_size);
        return VAPI_ERR_INVALID_PARAM;
    }
    // Only logged: a list of 300 bytes is still sent.
    if (pstMsg->fifo_size > kPassThruWarnFifo)
        UT_ErrorLog(VAPI, "VAPI_PassThru: Warning fifo lenght out of range (%d)\r\n", pstMsg->fifo_size);
    SChnl* chnl = nullptr;
    // Bytes 4 and 5 are within the list because of the minimum length checked above.
    const uint16_t fcode = fifo_get16(pstMsg->fifo + 4);
    switch (ucLevel) {
    case 1: {
        SVapiDevice* dev = DMGR_GetDevice(uiID);
        if (dev == nullptr) {
            UT_ErrorLog(VAPI, "Invalid device id %u\r\n", uiID);
            return VAPI_ERR_INVALID_DEVID;
        }
        chnl = &dev->stSupvChnl;
        break;
    }
    case 0:
        chnl = DMGR_GetConnection(uiID);
        if (chnl == nullptr) {
            UT_ErrorLog(VAPI, "PT Invalid Conn id %u, 0x%x, 0x%x\r\n", uiID, fifo_get16(pstMsg->fifo + 2), fcode);
            return VAPI_ERR_INVALID_CONNID;
        }
        break;
    case 2: {
        SConf* conf = DMGR_GetConfById(uiID);
        if (conf == nullptr) {
            UT_ErrorLog(VAPI, "Invalid Conf id %u\r\n", uiID);
            return VAPI_ERR_INVALID_CONFID;
        }
        // This and the conference number below are written into the caller's own message, which
        // therefore comes back changed.
        pstMsg->param2 = SUPV_CHANNEL;
        if (fcode != 0x9316) {
            UT_ErrorLog(VAPI, "This conference command is not supp thru VAPI_PassThru\r\n");
            return VAPI_ERR_UNSUPP;
        }
        // The conference number takes bytes 8 and 9, so the list needs at least 10.
        if (pstMsg->fifo_size < 10 || conf->pstDev == nullptr) return VAPI_ERR_INVALID_PARAM;
        // The caller knows the conference by uiID, the DSP by usConfNo. The number must be in
        // place before copy_msg, as the copy is what gets sent.
        fifo_put16(pstMsg->fifo + 8, conf->usConfNo);
        chnl = &conf->pstDev->stSupvChnl;
        break;
    }
    default:
        UT_ErrorLog(VAPI, "VAPI_PassThru: Invalid Cmd Level %u\r\n", ucLevel);
        return VAPI_ERR_INVALID_PARAM;
    }
    UT_Log(VAPI, 1, "VAPI_PassThru:Passthru Conn: %u Chnl: %u\r\n", chnl->uiConnId, chnl->usChnlId);
    if (!VAPI_DevUp(chnl->pstDev)) {
        UT_ErrorLog(VAPI, "VAPI_PassThru: Device is not up\r\n");
        return VAPI_ERR_DEV_NOT_UP;
    }
    SVapiReq* req = VCORE_AllocReq();
    SGtlMsg* copy = copy_msg(pstMsg);
    // Both allocations are tested together; whichever succeeded is freed, and freeing the null one
    // does nothing.
    if (req == nullptr || copy == nullptr) {
        UT_ErrorLog(VAPI, "No memory avilable\r\n");
        std::free(req);
        std::free(copy);
        return VAPI_ERR_NOMEM;
    }
    req->uiID = uiID;
    req->ucLevel = ucLevel;
    req->pvData = copy;
    req->pfnReqHdlr = VCORE_PassThru;
    if (r) {
        req->uiReqId = r->uiReqId;
        req->pfnReqCompletionCallback = r->pfnReqCompletionCallback;
    }
    // Read before the request is handed over: a request with a callback may already be completed
    // and released when VCORE_ProcessRequest returns, so it is not touched after acceptance.
    const bool async = req->pfnReqCompletionCallback != nullptr;
    VapiStatus st = VCORE_ProcessRequest(chnl, req);
    if (async && (st == 0 || st == VAPI_ERR_PENDING)) return st;
    if (!async) {
        if (st == 0) {
            st = req->iResult;
            const uint32_t len = req->uiRetLen;
            if (st == 0 && req->pvRetData && len > 0 && puiRespLen) {
                // With room for 64 bytes, an answer of 20 is copied and *puiRespLen becomes 20; an
                // answer of 100 sets it to 100 and fails. A null pvResp just yields the length.
                if (len <= *puiRespLen) {
                    if (pvResp) std::memcpy(pvResp, req->pvRetData, len);
                    *puiRespLen = len;
                } else {
                    // The answer is reported, not dropped: the caller learns
                    // the size it needs and its buffer stays untouched.
                    UT_ErrorLog(VAPI, "VAPI_PassThru: answer of %u bytes does not fit the buffer of %u bytes\r\n",
                                len, *puiRespLen);
                    *puiRespLen = len;
                    st = VAPI_ERR_INVALID_PARAM;
                }
            }
        }
        VCORE_FreeReq(req);  // with the copy and the answer
    }
    UT_Log(VAPI, 1, "Exiting VAPI_PassThru Ststus = %d\r\n", st);
    return st;
}

VapiStatus VCORE_PassThru(SChnl* chnl, SGtlMsg* msg) {
    if (chnl == nullptr) {
        UT_ErrorLog(VCORE, "Invalid ChnlId Passed to VCORE_PassThru\r\n");
        return VAPI_ERR_INVALID_PARAM;
    }
    SVapiReq* req = VCORE_GetHeadReq(chnl);
    if (req == nullptr) {
        UT_ErrorLog(VCORE, "VCORE_PassThru: Request list empty\r\n");
        return VAPI_ERR_ALREADY_INIT;
    }
    // Tested before the request advances, so a call without a message leaves its state alone.
    if (req->usReqState != 0 && msg == nullptr) {
        UT_ErrorLog(VCORE, "VCORE_PassThru: pst Msg should not be NULL in state %d\r\n", req->usReqState + 1);
        return VAPI_ERR_INVALID_PARAM;
    }
    // The state is raised first and then acted on: a new request goes from 0 to 1 and sends, and
    // the answer takes it from 1 to 2.
    req = VCORE_GetHeadAndAdvance(chnl);
    const uint16_t state = req->usReqState;
    UT_Log(VCORE, 1, "VCORE_PssThru: Conn %u Req state = %d\r\n", chnl->uiConnId, state);
    SGtlMsg* sent = static_cast<SGtlMsg*>(req->pvData);
    switch (state) {
    case 1: {
        if (sent == nullptr || sent->fifo == nullptr || sent->fifo_size < kPassThruMinFifo)
            return pt_done(chnl, req, VAPI_ERR_INVALID_PARAM, true);
        SVcoreCmdView h;
        VCORE_ReadCmdHdr(sent, &h);
        sent->param2 = chnl->usChnlId;
        if ((h.cmdclass == CMD_CLASS_SUPV || h.cmdclass == CMD_CLASS_CONN) && h.cmdtype == CMD_TYPE_IND) {
            // An indication: no answer is awaited.
            sent->fifo[6] = 0;
            sent->fifo[7] = 0;
            // An indication counts the whole list, a request 4 bytes less: for 20 bytes, 20 here
            // and 16 below.
            sent->param1 = static_cast<uint16_t>(sent->fifo_size);
            return pt_done(chnl, req, VCORE_SendIndToMsp(chnl, sent), true);
        }
        sent->param1 = static_cast<uint16_t>(sent->fifo_size - 4);  // the send adds the trailer again
        VapiStatus st = VCORE_SendMSPReq(chnl, sent);
        if (st != 0) return pt_done(chnl, req, st, true);
        // The request stays at the head of the queue until the answer runs state 2.
        return 0;
    }
    case 2: {
        if (sent == nullptr) return pt_done(chnl, req, VAPI_ERR_INVALID_PARAM, false);
        VapiStatus st = VCORE_CheckStatusMulti(chnl, sent, msg);
        if (st == 0 && msg->fifo && msg->fifo_size > 0) {
            // The answer is copied because the request must still hold it after this call, when
            // VAPI_PassThru reads it.
            uint8_t* ans = static_cast<uint8_t*>(UT_calloc(1, msg->fifo_size));
            if (ans == nullptr) {
                st = VAPI_ERR_NOMEM;
            } else {
                std::memcpy(ans, msg->fifo, msg->fifo_size);
                std::free(req->pvRetData);
                req->pvRetData = ans;
                req->uiRetLen = msg->fifo_size;
            }
        }
        return pt_done(chnl, req, st, false);
    }
    default:
        return 0;
    }
}
