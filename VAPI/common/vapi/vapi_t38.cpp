// Fax options of a connection and the call that switches a voice
// connection to fax: on a voice connection the options wait (with the
// switch flag and event word that let fax tones start the switch-over); on
// a fax connection they go to the DSP and are kept once it took them.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/vapi/mspcmds.h"
#include "VAPI/common/vapi/vcore.h"

namespace {

// Largest value of each fax option field (F7 and F8 take any value).
constexpr uint8_t kFaxOptMax[9] = {3, 1, 3, 7, 6, 1, 1, 0xFF, 0xFF};
constexpr uint8_t kFaxLevelMax = 15;

VapiStatus t38_done(SChnl* chnl, SVapiReq* req, VapiStatus st) {
    std::free(req->pvRetData);
    req->pvRetData = nullptr;
    req->uiRetLen = 0;
    UT_Log(VCORE, 2, "VCORE_SetT38Options: Completing Req (State = %d) Status = %d Conn %d\r\n", req->usReqState,
           st, chnl->uiConnId);
    VapiStatus ret = VCORE_CompleteReq(chnl, req, st);
    UT_Log(VCORE, 1, "VCORE_SetT38Options: Exiting with status %d\r\n", ret);
    return ret;
}

// The level step: the fax level goes out when it differs from the stored
// one (the request then waits in state 2), else the request is done. A
// failure in the launch stays the submitting call's result alone.
VapiStatus level_step(SChnl* chnl, SVapiReq* req, const ST38Options* o, const SFoIPParams* f) {
    if (o->ucFaxLevel == f->ucFaxLevel) return t38_done(chnl, req, 0);
    const uint16_t was = req->usReqState;
    VCORE_SetReqState(chnl, req, 2);  // before the send: the answer may come at once
    VapiStatus st = VCORE_SetFaxLvl(chnl, o->ucFaxLevel, nullptr);
    if (st != 0) {
        UT_ErrorLog(VCORE, "VCORE_SetT38Options: Unable to send FAXLVL\r\n");
        VCORE_SetReqState(chnl, req, was);
        return t38_done(chnl, req, st);
    }
    return 0;
}

}  // namespace

bool VCORE_T38OptionsValid(const ST38Options* o) {
    if (o == nullptr) return false;
    for (size_t i = 0; i < sizeof kFaxOptMax; i++)
        if (o->stFaxOpt.F[i] > kFaxOptMax[i]) return false;
    return o->ucFaxLevel <= kFaxLevelMax;
}

VapiStatus VCORE_SetT38Options(SChnl* chnl, SGtlMsg* msg) {
    UT_Log(VCORE, 1, "Entered VCORE_SetT38Options\r\n");
    if (chnl == nullptr) {
        UT_ErrorLog(VCORE, "Exiting..Invalid Chnl Pointer passed\r\n");
        return VAPI_ERR_INVALID_PARAM;
    }
    UT_Log(VCORE, 1, "Before UT_SemWait in  VCORE_SetT38Options\r\n");
    VapiStatus st = 0;
    SVapiReq* req = VCORE_MachineHead("VCORE_SetT38Options", chnl, msg, &st);
    if (req == nullptr) return st;
    const uint16_t state = req->usReqState;
    UT_Log(VCORE, 2, "VCORE_SetT38Options: Req state = %d, Conn = %d\r\n", state, chnl->uiConnId);
    const ST38Options* o = static_cast<const ST38Options*>(req->pvData);
    if (o == nullptr || chnl->pvConnParams == nullptr) return t38_done(chnl, req, VAPI_ERR_INVALID_PARAM);

    if (chnl->usConnType != VAPI_CONN_FOIP) {
        // A voice connection keeps the options for its switch-over.
        SVoIPParams* v = static_cast<SVoIPParams*>(chnl->pvConnParams);
        if (o->ucKeepStored == 0) {
            v->stFaxOpt = o->stFaxOpt;
            v->ucFaxLevel = o->ucFaxLevel;
        }
        v->ucFaxSwitchEvents = o->usFaxSwitchEvents;
        v->ucFaxSwitch = o->ucFaxSwitch;
        return t38_done(chnl, req, 0);
    }
    SFoIPParams* f = static_cast<SFoIPParams*>(chnl->pvConnParams);
    switch (state) {
    case 1:
        if (o->ucKeepStored) return t38_done(chnl, req, 0);
        if (std::memcmp(&o->stFaxOpt, &f->stFaxOpt, sizeof f->stFaxOpt) == 0) return level_step(chnl, req, o, f);
        st = VCORE_SetFaxOptions(chnl, &o->stFaxOpt, nullptr);
        if (st != 0) {
            UT_ErrorLog(VCORE, "VCORE_SetT38Options: Unable to send FAX_OPT\r\n");
            return t38_done(chnl, req, st);
        }
        return 0;
    case 2:
        st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8003);
        if (st != 0) return t38_done(chnl, req, st);
        // Kept once the DSP took them.
        f->stFaxOpt = o->stFaxOpt;
        return level_step(chnl, req, o, f);
    default:
        st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8026);
        if (st == 0) f->ucFaxLevel = o->ucFaxLevel;
        return t38_done(chnl, req, st);
    }
}

VapiStatus VAPI_ConfigureT38Options(ConnId id, const ST38Options* opts, SRequest* r) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit("VAPI_ConfigureT38Options");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_ConfigureT38Options\r\n");
    VapiStatus st = 0;
    SChnl* c = DMGR_GetConnection(id);
    ST38Options* copy = nullptr;
    SVapiReq* req = nullptr;
    if (c == nullptr) {
        UT_ErrorLog(VAPI, "VAPI_ConfigureT38Options: Invalid connection id\r\n");
        st = VAPI_ERR_INVALID_CONNID;
    } else if (opts == nullptr) {
        UT_ErrorLog(VAPI, "Invalid parameter\r\n");
        st = VAPI_ERR_NULL_POINTER;
    } else if (!VAPI_DevUp(c->pstDev)) {
        UT_ErrorLog(VAPI, "VAPI_ConfigureT38Options: Device is not up\r\n");
        st = VAPI_ERR_DEV_NOT_UP;
    } else if (opts->ucKeepStored == 0 && !VCORE_T38OptionsValid(opts)) {
        // Options out of their commands' ranges are refused before anything is kept.
        UT_ErrorLog(VAPI, "VAPI_ConfigureT38Options: Invalid fax options\r\n");
        st = VAPI_ERR_INVALID_PARAM;
    } else if ((req = VCORE_AllocReqWith(&copy, "No memory avilable\r\n")) == nullptr) {
        st = VAPI_ERR_NOMEM;
    } else {
        *copy = *opts;
        st = VCORE_SubmitNewReq(c, req, id, 0, copy, VCORE_SetT38Options, r);
    }
    UT_Log(VAPI, 1, "Exiting VAPI_ConfigureT38Options, Status = %u\r\n", static_cast<unsigned>(st));
    return st;
}

VapiStatus VAPI_SwitchToT38(ConnId id, const ST38Options* opts, SRequest* r) {
    VapiStatus st = 0;
    SChnl* c = VCORE_CallFront({"VAPI_SwitchToT38", nullptr, "Connection %u does not exist\r\n", nullptr}, id, &st);
    if (st == VAPI_ERR_NOT_INIT) return st;
    SVapiReq* req = nullptr;
    ST38Options* copy = nullptr;
    if (c == nullptr) {
        // st says why
    } else if (opts && opts->ucKeepStored == 0 && !VCORE_T38OptionsValid(opts)) {
        UT_ErrorLog(VAPI, "VAPI_SwitchToT38: Invalid fax options\r\n");
        st = VAPI_ERR_INVALID_PARAM;
    } else {
        req = opts ? VCORE_AllocReqWith(&copy, "No memory avilable\r\n") : VCORE_AllocReq();
        if (req == nullptr) {
            if (opts == nullptr) UT_ErrorLog(VAPI, "No memory avilable\r\n");
            st = VAPI_ERR_NOMEM;
        } else {
            if (copy) *copy = *opts;
            st = VCORE_SubmitNewReq(c, req, id, 0, copy, VCORE_SwitchToT38, r);
        }
    }
    UT_Log(VAPI, 1, "Exiting VAPI_SwitchToT38, Conn Id = %u, Status = %d\r\n", id, st);
    return st;
}
