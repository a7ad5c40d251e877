// Switch-over of a voice connection to fax: voice off, the DSP channel
// destroyed and created again as a fax channel (on the device's supervisor
// channel, through a hand-over copy of the request), the connection moved
// to the new channel, then its fax options and fax level.
#include <cstdlib>
#include <cstring>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/vapi/mspcmds.h"
#include "VAPI/common/vapi/vcore.h"

namespace {

VapiStatus complete_main(SChnl* conn, SVapiReq* main, VapiStatus st) {
    std::free(main->pvRetData);
    main->pvRetData = nullptr;
    main->uiRetLen = 0;
    UT_Log(VCORE, 2, "VCORE_SwitchToT38: Completing Req (State = %d) Status = %d Conn %d\r\n", main->usReqState, st,
           conn->uiConnId);
    return VCORE_CompleteReq(conn, main, st);
}

// The copy is done: off the supervisor's list, released (its channel and
// data stay the main request's), and the supervisor's next request runs.
void copy_done(SChnl* supv, SVapiReq* copy) {
    UT_SemWait(supv->pstListLock, UT_WAIT_FOREVER);
    UT_RemoveNode(supv->pstReqList, copy);
    const bool more = !UT_IsListEmpty(supv->pstReqList);
    UT_SemPost(supv->pstListLock);
    copy->pvTempMsg = nullptr;
    copy->pvData = nullptr;
    VCORE_FreeReq(copy);
    if (more) VCORE_ProcessRequest(supv, nullptr);
}

VapiStatus copy_fail(SChnl* supv, SVapiReq* copy, SChnl* conn, VapiStatus st) {
    copy_done(supv, copy);
    SVapiReq* main = VCORE_GetHeadReq(conn);
    if (main == nullptr) return st;
    return complete_main(conn, main, st);
}

// The move to the new DSP channel (state 4 of the copy); 0 or a failure.
// The fax block is made first: a connection never has the fax type with
// its voice block.
VapiStatus move_channel(SChnl* conn, SVapiReq* copy, uint16_t new_id) {
    SVapiDevice* dev = conn->pstDev;
    const SFoIPParams* defaults = static_cast<const SFoIPParams*>(DMGR_GetChnlDefaults(VAPI_CONN_FOIP));
    if (defaults == nullptr) {
        UT_ErrorLog(VCORE, "VCORE_SwitchToT38:No FoIP defaults available\r\n");
        return VAPI_ERR_ALREADY_INIT;
    }
    SFoIPParams* foip = static_cast<SFoIPParams*>(UT_calloc(1, sizeof(SFoIPParams)));
    if (foip == nullptr) {
        UT_ErrorLog(VCORE, "VCORE_SwitchToT38:No memory avilable\r\n");
        return VAPI_ERR_NOMEM;
    }
    *foip = *defaults;
    SVoIPParams* voip = static_cast<SVoIPParams*>(conn->pvConnParams);
    const ST38Options* opt = static_cast<const ST38Options*>(copy->pvData);
    if (opt && opt->ucKeepStored == 0) {
        foip->stFaxOpt = opt->stFaxOpt;
        foip->ucFaxLevel = opt->ucFaxLevel;
    } else if (voip) {
        foip->stFaxOpt = voip->stFaxOpt;
        foip->ucFaxLevel = voip->ucFaxLevel;
    }
    if (voip) foip->stVceopt.V7 = voip->stVceopt.V7;
    if (DMGR_MoveChnl(dev, conn->usChnlId, new_id) != 0) {
        std::free(foip);
        return -1;
    }
    conn->usChnlId = new_id;
    conn->usConnType = VAPI_CONN_FOIP;
    conn->ucIpHdrSet = 0;
    conn->ucPartKind = 2;
    conn->ucState = 0;
    conn->ucSeqIndex = 1;
    conn->ucRecPlayFlags = 0;
    conn->auiRecPlayCount[0] = conn->auiRecPlayCount[1] = 0;
    conn->pvConnParams = foip;
    std::free(voip);
    return 0;
}

}  // namespace

VapiStatus VCORE_SwitchToT38(SChnl* chnl, SGtlMsg* msg) {
    UT_Log(VCORE, 1, "Entered VCORE_SwitchToT38\r\n");
    if (chnl == nullptr) {
        UT_ErrorLog(VCORE, "Exiting..Invalid Chnl Pointer passed\r\n");
        return VAPI_ERR_INVALID_PARAM;
    }
    SVapiReq* req = VCORE_GetHeadReq(chnl);
    if (req == nullptr) {
        UT_ErrorLog(VCORE, "VCORE_SwitchToT38: Request list empty\r\n");
        return VAPI_ERR_ALREADY_INIT;
    }
    const uint16_t state = req->usReqState;
    UT_Log(VCORE, 2, "VCORE_SwitchToT38: Req state = %d, Conn = %d\r\n", state, chnl->uiConnId);
    const bool launch = state == 0 || state == 2;
    if (launch ? msg != nullptr : (msg == nullptr || (msg->fifo == nullptr && !VCORE_IsTimeoutMessage(msg))))
        return VAPI_ERR_INVALID_PARAM;

    VapiStatus st = 0;
    switch (state) {
    case 0:
    case 1: {
        SChnl* conn = chnl;
        if (state == 0) {
            if (conn->usConnType != VAPI_CONN_VOIP) {
                UT_ErrorLog(VCORE, "VCORE_SwitchToT38: Channel Type Invalid\r\n");
                return complete_main(conn, req, VAPI_ERR_FAX_SWITCH);
            }
            if (conn->ucPartKind != 2) {
                UT_ErrorLog(VCORE, "VCORE_SwitchToT38: Fax Switch not allowed on Conferenceparticipants\r\n");
                return complete_main(conn, req, VAPI_ERR_FAX_SWITCH);
            }
            SVoIPParams* v = static_cast<SVoIPParams*>(conn->pvConnParams);
            if (v && v->stVopena.uVoiceOperation != 0) {
                v->stVopena.uVoiceOperation = 0;
                req->usReqState = 1;
                st = VCORE_VoipVopena(conn, &v->stVopena, nullptr);
                if (st != 0) {
                    // Still the launch: its failure reaches the callback too.
                    req->usReqState = 0;
                    return complete_main(conn, req, st);
                }
                return 0;  // the request may be gone already
            }
        } else {
            req->usReqState = 2;  // past the launch: a failure here is reported by callback
            st = VCORE_CheckStatus(msg, conn->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8000);
            if (st != 0) return complete_main(conn, req, st);
        }
        // Hand-over: a copy of the request runs the channel steps on the
        // device's supervisor channel.
        SVapiReq* copy = VCORE_AllocReq();
        if (copy == nullptr) {
            UT_ErrorLog(VCORE, "VCORE_SwitchToT38:No memory avilable\r\n");
            return complete_main(conn, req, VAPI_ERR_NOMEM);
        }
        req->usReqState = 2;
        copy->uiID = req->uiID;
        copy->usReqState = 2;
        copy->pvTempMsg = conn;
        copy->pvData = req->pvData;
        copy->uiReqId = req->uiReqId;
        copy->pfnReqHdlr = VCORE_SwitchToT38;
        copy->ucLevel = req->ucLevel;
        st = VCORE_ProcessRequest(&conn->pstDev->stSupvChnl, copy);
        if (st != 0 && st != VAPI_ERR_PENDING) {
            // Refused by the supervisor channel (a copy without callback is
            // never released there): the switch-over ends here.
            copy->pvTempMsg = nullptr;
            copy->pvData = nullptr;
            VCORE_FreeReq(copy);
            return complete_main(conn, req, st);
        }
        return 0;
    }
    case 2:
    case 3:
    case 4: {
        SChnl* supv = chnl;
        SChnl* conn = static_cast<SChnl*>(req->pvTempMsg);
        if (conn == nullptr) return VAPI_ERR_INVALID_PARAM;
        if (state == 2) {
            req->usReqState = 3;
            VCORE_DestroyChannel(supv, conn->usChnlId);  // a lost send ends in the time-out
            return 0;
        }
        if (state == 3) {
            st = VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x0011);
            if (st != 0) return copy_fail(supv, req, conn, st);
            req->usReqState = 4;
            st = VCORE_CreateChannel(supv, VAPI_CONN_FOIP, conn->usTimeslot);
            if (st != 0) return copy_fail(supv, req, conn, st);
            return 0;
        }
        st = VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x0010);
        uint16_t new_id = 0;
        if (st == 0 && !VCORE_FifoWord(msg, 10, &new_id)) st = VAPI_ERR_UNEXPECTED_RESP;
        if (st == 0) st = move_channel(conn, req, new_id);
        if (st != 0) return copy_fail(supv, req, conn, st);
        SVapiReq* main = VCORE_GetHeadReq(conn);
        copy_done(supv, req);
        if (main == nullptr) return 0;
        UT_Log(VCORE, 1, "VCORE_SwitchToT38: Created MSP Chnl %d on Dev %d ConnId %d\r\n", new_id,
               conn->pstDev->uiDevId, conn->uiConnId);
        main->usReqState = 5;
        SFoIPParams* foip = static_cast<SFoIPParams*>(conn->pvConnParams);
        st = VCORE_SetFaxOptions(conn, &foip->stFaxOpt, nullptr);
        if (st != 0) {
            UT_ErrorLog(VCORE, "VCORE_SwitchToT38: Unable to send FAX_OPT\r\n");
            return complete_main(conn, main, st);
        }
        return 0;
    }
    case 5: {
        st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8003);
        if (st != 0) return complete_main(chnl, req, st);
        req->usReqState = 6;
        const SFoIPParams* foip = static_cast<const SFoIPParams*>(chnl->pvConnParams);
        st = VCORE_SetFaxLvl(chnl, foip ? foip->ucFaxLevel : 0, nullptr);
        if (st != 0) {
            UT_ErrorLog(VCORE, "VCORE_SwitchToT38: Unable to send FAXLVL\r\n");
            return complete_main(chnl, req, st);
        }
        return 0;
    }
    case 6:
        st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8026);
        return complete_main(chnl, req, st);
    default:
        return VAPI_ERR_INVALID_PARAM;
    }
}
