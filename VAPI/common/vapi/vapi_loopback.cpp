// Loopback of VoIP connections: a VoIP loopback of one connection or of a
// pair, a THC connection of a pair (the DSP joins their voice streams), or
// voice off on a pair. For a pair the request runs on the first
// connection's channel and lends a copy of itself to the second one's; the
// request is completed once, on the first connection.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/vapi/mspcmds.h"
#include "VAPI/common/vapi/vcore.h"

namespace {

constexpr uint16_t kFcodeVopena = 0x8000;
constexpr uint16_t kFcodeLoopback = 0x8012;
constexpr uint16_t kFcodeThcRedirect = 0x9200;
constexpr uint16_t kFcodeThcMode = 0x9201;

// States of the request on the first connection.
enum : uint16_t {
    kLaunched = 1,     // the first connection's answer awaited
    kFirstAnswered,    // the copy waits for or runs on the second connection
    kCopyLaunched,     // the second connection's answer awaited
    kCopyAnswered,     // type 7: the redirect's answer awaited
    kRedirectAnswered,
};

// Data of a loopback request.
struct SLoopData {
    ConnId uiSecond;  // looked up at each step: it may go while the request waits
    uint8_t ucPair;
    uint8_t ucType;
};

SChnl* second_of(const SLoopData* d) { return d->ucPair ? DMGR_GetConnection(d->uiSecond) : nullptr; }

bool is_pair(uint8_t type) { return type == 5 || type == 6 || type == 7 || type == 9 || type == 10 || type == 11; }

uint16_t fcode_of(uint8_t type) {
    if (type == 7) return kFcodeThcMode;
    if (type == 11) return kFcodeVopena;
    return kFcodeLoopback;
}

SVoIPParams* voip_of(SChnl* c) { return static_cast<SVoIPParams*>(c->pvConnParams); }

VapiStatus loop_done(SChnl* chnl, SVapiReq* req, VapiStatus st) {
    UT_Log(VCORE, 2, "VCORE_Loopback Completing req (state=%d status=%d conn=%u)\r\n", req->usReqState, st,
           chnl->uiConnId);
    UT_Log(VCORE, 1, "Exiting VCORE_Loopback: Status = %d\r\n", st);
    return VCORE_CompleteReq(chnl, req, st);
}

VapiStatus voice_off(SChnl* c) {
    SVoIPParams* v = voip_of(c);
    if (v == nullptr) return VAPI_ERR_INVALID_PARAM;
    v->stVopena.uVoiceOperation = 0;
    return VCORE_VoipVopena(c, &v->stVopena, nullptr);
}

// Type 7 needs voice on, one companding law and G.711 on both connections.
VapiStatus thc_prereq(SChnl* a, SChnl* b) {
    const SVoIPParams* va = voip_of(a);
    const SVoIPParams* vb = voip_of(b);
    if (va == nullptr || vb == nullptr || va->stVopena.uVoiceOperation == 0 || vb->stVopena.uVoiceOperation == 0) {
        UT_ErrorLog(VAPI, "Exiting VAPI_Loopback FAILED VOPENA Disabled,ConnId1 = %u, ConnId2 = %u, Status = %d\r\n",
                    a->uiConnId, b->uiConnId, VAPI_ERR_PREREQ);
        return VAPI_ERR_PREREQ;
    }
    if (va->stVceopt.V7 != vb->stVceopt.V7) {
        UT_ErrorLog(VAPI,
                    "Exiting VAPI_Loopback FAILED Encoding Std"
                    "do not match,ConnId1 = %u, ConnId2 = %u, Status = %d\r\n",
                    a->uiConnId, b->uiConnId, VAPI_ERR_PREREQ);
        return VAPI_ERR_PREREQ;
    }
    for (const SVoIPParams* v : {va, vb}) {
        if (v->stVopena.uRtpHeaderPT != 0 && v->stVopena.uRtpHeaderPT != 8) {
            UT_ErrorLog(VAPI,
                        "Exiting VAPI_Loopback FAILED, Payload type is not G711 ,ConnId1 = %u, ConnId2 = %u, "
                        "Status = %d\r\n",
                        a->uiConnId, b->uiConnId, VAPI_ERR_PREREQ);
            return VAPI_ERR_PREREQ;
        }
    }
    return 0;
}

// What the type sends to connection `to` (`other`: the pair's other one).
VapiStatus send_for_type(SChnl* to, SChnl* other, uint8_t type) {
    if (type == 7) return VCORE_ThcModeEnable(to);
    if (type == 11) return voice_off(to);
    return VCORE_VoIPLoopback(to, other ? other->usChnlId : 0, type);
}

// The copy leaves the second connection's list and is released (it owns
// nothing); that list's next request runs.
void drop_copy(SChnl* second, SVapiReq* copy) {
    UT_SemWait(second->pstListLock, UT_WAIT_FOREVER);
    if (second->pstReqList) UT_RemoveNode(second->pstReqList, copy);
    const bool more = second->pstReqList && !UT_IsListEmpty(second->pstReqList);
    UT_SemPost(second->pstListLock);
    VCORE_FreeReq(copy);
    if (more) VCORE_ProcessRequest(second, nullptr);
}

// The request on the first connection that a copy belongs to, or null when
// it is gone.
SVapiReq* main_of(SVapiReq* copy, SChnl** first) {
    *first = DMGR_GetConnection(copy->uiID);
    if (*first == nullptr) return nullptr;
    SVapiReq* main = VCORE_GetHeadReq(*first);
    if (main == nullptr || main->pfnReqHdlr != VCORE_Loopback || main->pvData == nullptr) return nullptr;
    return main;
}

// The state the request on the first connection is in while its copy
// launches (msg null) or takes its answer.
uint16_t expected_main_state(const SGtlMsg* msg) { return msg == nullptr ? kFirstAnswered : kCopyLaunched; }

bool main_waits(SVapiReq* main, const SGtlMsg* msg) {
    return main != nullptr && main->usReqState == expected_main_state(msg);
}

// The copy on the second connection: its launch (msg null) and its answer.
VapiStatus copy_step(SChnl* second, SVapiReq* copy, SGtlMsg* msg) {
    SChnl* first = nullptr;
    SVapiReq* main = main_of(copy, &first);
    if (!main_waits(main, msg)) {
        UT_ErrorLog(VCORE, "VCORE_Loopback: Request list empty\r\n");
        drop_copy(second, copy);
        return 0;
    }
    const SLoopData* d = static_cast<const SLoopData*>(main->pvData);
    const uint8_t type = d->ucType;
    VapiStatus st = 0;
    if (msg == nullptr) {
        VCORE_SetReqState(first, main, kCopyLaunched);
        if (type != 9 && type != 10) {
            st = send_for_type(second, first, type);
            if (st != 0) {
                drop_copy(second, copy);
                return loop_done(first, main, st);
            }
            return 0;
        }
        // Nothing goes to the second connection: as if its answer passed.
    } else {
        st = VCORE_CheckStatus(msg, second->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, fcode_of(type));
    }
    VCORE_SetReqState(first, main, kCopyAnswered);
    const uint16_t timeslot = second->usTimeslot;
    drop_copy(second, copy);
    if (type == 7 && st == 0) {
        st = VCORE_ThcRedirectRx(first, timeslot);
        if (st != 0) return loop_done(first, main, st);
        return 0;
    }
    return loop_done(first, main, st);
}

// Hands the request over: a copy runs the second connection's step.
VapiStatus hand_over(SChnl* first, SVapiReq* req, SChnl* second) {
    SVapiReq* copy = VCORE_AllocReq();
    if (copy == nullptr) {
        UT_ErrorLog(VCORE, "VCORE_Loopback: No memory avilable\r\n");
        return loop_done(first, req, VAPI_ERR_NOMEM);
    }
    // The copy finds the request through the first connection's id and
    // shares none of its data.
    copy->uiID = req->uiID;
    copy->usReqState = kFirstAnswered;
    copy->uiReqId = req->uiReqId;
    copy->pfnReqHdlr = VCORE_Loopback;
    copy->ucLevel = req->ucLevel;
    // A connection being destroyed takes no copy (its launch never gives
    // this code): the request ends here.
    if (VCORE_ProcessRequest(second, copy) == VAPI_ERR_CONN_DESTROYING) {
        VCORE_FreeReq(copy);
        return loop_done(first, req, VAPI_ERR_CONN_DESTROYING);
    }
    return 0;
}

}  // namespace

// ---------------------------------------------------------------- builders

VapiStatus VCORE_VoIPLoopback(SChnl* ch, uint16_t other_chnl, uint8_t type) {
    if (ch == nullptr) return VAPI_ERR_INVALID_PARAM;
    const bool pair = type == 5 || type == 6;
    const uint8_t length = pair ? 12 : 10;
    uint8_t fifo[16] = {};  // the command and the 4-byte trailer
    fifo_put16(fifo + 8, (type == 8 || type == 9 || type == 10) ? 0 : type);
    if (pair) fifo_put16(fifo + 10, other_chnl);
    SGtlMsg m{};
    m.fifo = fifo;
    VCORE_SetupCmdMsg(&m, ch->usChnlId, CMD_CLASS_CONN, CMD_TYPE_CMD, kFcodeLoopback, length);
    return VCORE_SendMSPReq(ch, &m);
}

VapiStatus VCORE_ThcModeEnable(SChnl* ch) {
    if (ch == nullptr) return VAPI_ERR_INVALID_PARAM;
    uint8_t fifo[12] = {};
    SGtlMsg m{};
    m.fifo = fifo;
    VCORE_SetupCmdMsg(&m, ch->usChnlId, CMD_CLASS_CONN, CMD_TYPE_CMD, kFcodeThcMode, 8);
    return VCORE_SendMSPReq(ch, &m);
}

VapiStatus VCORE_ThcRedirectRx(SChnl* ch, uint16_t timeslot) {
    if (ch == nullptr) return VAPI_ERR_INVALID_PARAM;
    uint8_t fifo[16] = {};
    fifo_put16(fifo + 8, timeslot);
    SGtlMsg m{};
    m.fifo = fifo;
    VCORE_SetupCmdMsg(&m, ch->usChnlId, CMD_CLASS_CONN, CMD_TYPE_CMD, kFcodeThcRedirect, 10);
    return VCORE_SendMSPReq(ch, &m);
}

// ---------------------------------------------------------------- API

VapiStatus VAPI_Loopback(ConnId id1, ConnId id2, uint8_t type, SRequest* r) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit("VAPI_Loopback");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_Loopback ConnId1 = %u, ConnId2 = %u, type = %d\r\n", id1, id2, type);
    SChnl* first = DMGR_GetConnection(id1);
    if (first == nullptr) {
        UT_ErrorLog(VAPI, "Loopback %u & %u: Invalid ConnId", id1, id2);
        return VAPI_ERR_INVALID_CONNID;
    }
    if (!VAPI_DevUp(first->pstDev)) {
        UT_ErrorLog(VAPI, "VAPI_Loopback: Device is not up\r\n");
        return VAPI_ERR_DEV_NOT_UP;
    }
    if (first->usConnType != VAPI_CONN_VOIP) {
        UT_ErrorLog(VAPI, "VAPI_Loopback: Channel type is not VOIP\r\n");
        return VAPI_ERR_PREREQ;
    }
    SChnl* second = nullptr;
    if (is_pair(type)) {
        second = DMGR_GetConnection(id2);
        // A connection paired with itself would wait for its own list.
        if (second == nullptr || second->pstDev != first->pstDev || second == first) {
            UT_ErrorLog(VAPI, "Loopback %u & %u: Invalid ConnId", id1, id2);
            return VAPI_ERR_INVALID_CONNID;
        }
        if (second->usConnType != VAPI_CONN_VOIP) {
            UT_ErrorLog(VAPI, "VAPI_Loopback: Channel type is not VOIP\r\n");
            return VAPI_ERR_PREREQ;
        }
    }
    SLoopData* d = nullptr;
    SVapiReq* req = VCORE_AllocReqWith(&d, "Exiting VAPI_Loopback FAILED, No memory avilable\r\n");
    if (req == nullptr) {
        UT_ErrorLog(VAPI, "Exiting VAPI_Loopback FAILED,ConnId1 = %u, ConnId2 = %u, Status = %d\r\n", id1, id2,
                    VAPI_ERR_NOMEM);
        return VAPI_ERR_NOMEM;
    }
    d->uiSecond = id2;
    d->ucPair = second != nullptr;
    d->ucType = type;
    req->pvData = d;
    req->ucLevel = 0;
    req->uiID = id1;
    req->pfnReqHdlr = VCORE_Loopback;
    VapiStatus st = VCORE_SubmitApiReq(first, req, r);
    UT_Log(VAPI, 1, "Exiting VAPI_Loopback,ConnId1 = %u, ConnId2 = %u, Status = %d\r\n", id1, id2, st);
    return st;
}

VapiStatus VCORE_Loopback(SChnl* chnl, SGtlMsg* msg) {
    UT_Log(VCORE, 1, "Entered VCORE_Loopback\r\n");
    if (chnl == nullptr) {
        UT_ErrorLog(VCORE, "Invalid ChnlId Passed to VCORE_Loopback\r\n");
        return VAPI_ERR_INVALID_PARAM;
    }
    SVapiReq* req = VCORE_GetHeadReq(chnl);
    if (req == nullptr) {
        UT_ErrorLog(VCORE, "VCORE_Loopback: Request list empty\r\n");
        return VAPI_ERR_ALREADY_INIT;
    }
    if (VCORE_IsNoAnswer(msg)) return VAPI_ERR_INVALID_PARAM;
    UT_Log(VCORE, 1, "VCORE_Loopback: Conn %u Req state = %d\r\n", chnl->uiConnId, req->usReqState);
    // A hand-over copy runs on a channel that is not its request's.
    if (DMGR_GetConnection(req->uiID) != chnl) return copy_step(chnl, req, msg);

    // The state moves first: a completion at state 1 is the launch's own.
    const uint16_t state = req->usReqState;
    if (msg == nullptr) VCORE_SetReqState(chnl, req, kLaunched);
    else if (state == kLaunched) VCORE_SetReqState(chnl, req, kFirstAnswered);
    else if (state == kCopyAnswered) VCORE_SetReqState(chnl, req, kRedirectAnswered);
    else {
        // Nothing of this request is awaited on this channel now.
        UT_Log(VCORE, 1, "VCORE_Loopback: Conn %u message while handed over\r\n", chnl->uiConnId);
        return 0;
    }
    const SLoopData* d = static_cast<const SLoopData*>(req->pvData);
    if (d == nullptr) return loop_done(chnl, req, VAPI_ERR_INVALID_PARAM);
    const uint8_t type = d->ucType;
    SChnl* second = second_of(d);
    if (d->ucPair && second == nullptr) {
        UT_ErrorLog(VCORE, "Invalid ChnlId Passed to VCORE_Loopback\r\n");
        return loop_done(chnl, req, VAPI_ERR_INVALID_CONNID);
    }
    VapiStatus st;
    if (msg == nullptr) {
        if (type == 7) {
            st = thc_prereq(chnl, second);
            if (st != 0) return loop_done(chnl, req, st);
        }
        st = send_for_type(chnl, second, type);
        if (st != 0) return loop_done(chnl, req, st);
        return 0;
    }
    if (state == kLaunched) {
        st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, fcode_of(type));
        if (st != 0 || second == nullptr) return loop_done(chnl, req, st);
        return hand_over(chnl, req, second);
    }
    st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, kFcodeThcRedirect);
    return loop_done(chnl, req, st);
}
