// Network and media parameters of a connection that exists on the DSP: the
// IP/UDP header of its packets, codec, packet interval, payload types,
// SSRC, named telephone events, echo-canceller reset, and the hold and mute
// state of conference participants.
#include <cstdlib>
#include <cstring>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/vapi/mspcmds.h"
#include "VAPI/common/vapi/vcore.h"

namespace {

// ---------------------------------------------------------------- request data

struct SIpUdpData {
    // Read only when ucDest is set; VAPI_SetConnSrcUdp fills this and usDestUdp with 0, and
    // VCORE_SetSrcDestConIpUdp then leaves the stored destination alone.
    uint32_t uiIp;
    uint16_t usDestUdp;
    uint16_t usSrcUdp;
    uint8_t ucDest;  // 1: destination address and port, 0: source port
};

// Built by VAPI_SetPayloadType after it has checked codec and direction, so VCORE_SetPayloadType
// does not check their ranges again.
struct SPayloadData {
    // Index into the connection's payload type table, whereas usCoding is the DSP's own code for
    // the same codec, taken from the device's codec row.
    uint8_t ucCodec;
    uint16_t usCoding;
    uint8_t ucPT;
    // 0 and 1 each select one direction and one command; 2 sends both, the command for 0 first and
    // then the one for 1.
    uint8_t ucDir;
};

// The fields stand in the order of the parameters of VAPI_SendNteEvent, which is not the order in
// which the DSP command takes them; see kNte.
struct SNteData {
    uint32_t uiEvent;
    uint16_t usSelector;
    uint16_t usSecond;
    uint32_t uiThird;
    uint16_t usFourth;
};

// Travels on the device's supervisor channel, so the participant has to be named here by its
// channel and conference numbers.
struct SHoldData {
    uint8_t ucHold;
    uint16_t usPartChnl;
    uint16_t usConfNo;
    // Channel of the source participant when ucHold is 2, otherwise 0. It is 32 bits wide because
    // the conditional expression that fills it yields an unsigned int, which may not be narrowed
    // inside braces; the value is cut to 16 bits when sent.
    uint32_t uiSrcChnl;
};

struct SMuteData {
    uint16_t usPartChnl;
    uint16_t usConfNo;
    uint16_t usMute;
};

// Scratch data of one codec change, hung on the request's pvTempMsg so that it survives from one
// DSP answer to the next.
struct SCodecCtx {
    // Set once the change has taken hold; codec_done stores the new codec only if this is set and
    // the status is 0.
    uint8_t ucSuccess;
    // The RTP header payload type from before the change, put back when the change fails.
    uint32_t uiSavedPT;
    // The first error, held while voice is being switched back on. It replaces the final status,
    // so a successful recovery does not hide the failed change from the caller.
    VapiStatus iKept;
};

// Scratch data of one packet interval change. It remembers whether this request itself switched
// voice off, so that voice the request found off is not switched on at the end.
struct SIntervalCtx {
    uint8_t ucVoiceOff;
};

// The check comes before the cast because pvConnParams is read as SVoIPParams for this connection
// type alone. Callers take null as "not a VoIP connection", which includes FoIP.
SVoIPParams* voip(SChnl* c) {
    return c->usConnType == VAPI_CONN_VOIP ? static_cast<SVoIPParams*>(c->pvConnParams) : nullptr;
}

// Null when there is no device, when its type has no configuration, or when the codec number lies
// outside the table. A row that is returned may still be marked unsupported; supported() checks
// that.
const SCodecEntry* codec_row(const SVapiDevice* dev, uint8_t codec) {
    SDeviceConfig* t = dev ? DMGR_GetVAPIDeviceConfig(dev->ucDevType) : nullptr;
    return t && codec < VAPI_CODEC_COUNT ? &t->astCodec[codec] : nullptr;
}

// ---------------------------------------------------------------- machines

// The front of every machine: entry trace, channel, head request advanced
// by one; null when the machine returns *ret at once.
SVapiReq* m_front(const char* name, SChnl* chnl, SGtlMsg* msg, VapiStatus* ret) {
    UT_Log(VCORE, 1, "Entered %s\r\n", name);
    if (chnl == nullptr) {
        UT_ErrorLog(VCORE, "%s: Invalid Chnl Pointer passed\r\n", name);
        *ret = VAPI_ERR_INVALID_PARAM;
        return nullptr;
    }
    SVapiReq* req = VCORE_MachineHead(name, chnl, msg, ret);
    if (req) UT_Log(VCORE, 2, "%s: Conn %u Req state = %d\r\n", name, chnl->uiConnId, req->usReqState);
    return req;
}

// Final bookkeeping of a codec change, run for every way the machine ends. Success stores the
// codec; any other end with a context puts the old payload type back. Status 0 alone is not
// enough, because state 4 can end with 0 after a failed change.
void codec_done(SChnl* chnl, SVapiReq* req, VapiStatus* st) {
    SVoIPParams* v = voip(chnl);
    SCodecCtx* ctx = static_cast<SCodecCtx*>(req->pvTempMsg);
    if (v == nullptr || req->pvData == nullptr) return;
    if (*st == 0 && ctx && ctx->ucSuccess) {
        v->ucCodec = *static_cast<const uint8_t*>(req->pvData);
    } else if (ctx) {
        v->stVopena.uRtpHeaderPT = ctx->uiSavedPT;
    }
    if (ctx && ctx->iKept != 0) *st = ctx->iKept;
}

// Records the payload type only when the whole request succeeded, which for direction 2 means
// after both answers. Direction 1 alone leaves the table as it was. VCORE_SetCodecType later
// copies the entry into the RTP header settings.
void payload_done(SChnl* chnl, SVapiReq* req, VapiStatus* st) {
    SVoIPParams* v = voip(chnl);
    const SPayloadData* d = static_cast<const SPayloadData*>(req->pvData);
    if (*st == 0 && v && d && d->ucDir != 1 && d->ucCodec < VAPI_CODEC_COUNT)
        v->astPayloadType[d->ucCodec].ucPT = d->ucPT;
}

// Completes the request (with the completion work of its kind first).
VapiStatus m_done(const char* name, SChnl* chnl, SVapiReq* req, VapiStatus st) {
    // The handler pointer tells the kind of request. This work has to come before
    // VCORE_CompleteReq, because it reads the request's data and scratch context and codec_done
    // may still change the status that is reported.
    if (req->pfnReqHdlr == VCORE_SetCodecType) codec_done(chnl, req, &st);
    if (req->pfnReqHdlr == VCORE_SetPayloadType) payload_done(chnl, req, &st);
    UT_Log(VCORE, 2, "%s: Completing req (state=%d status=%d conn=%u)\r\n", name, req->usReqState, st,
           chnl->uiConnId);
    const VapiStatus ret = VCORE_CompleteReq(chnl, req, st);
    UT_Log(VCORE, 1, "Exiting %s: Status = %d\r\n", name, ret);
    return ret;
}

// After a send: the request waits for its answer, or ends with the failure.
VapiStatus m_sent(const char* name, SChnl* chnl, SVapiReq* req, VapiStatus st) {
    // Returning 0 here does not mean the request is finished: it stays open, and the machine runs
    // again one state further when the answer arrives. A failed send brings no answer to wait for,
    // so the request is completed at once.
    return st == 0 ? 0 : m_done(name, chnl, req, st);
}

// Checks an answer that belongs to the connection's own channel; answers of the supervisor channel
// need VCORE_CheckStatus with SUPV_CHANNEL instead.
VapiStatus chk(const SGtlMsg* msg, const SChnl* chnl, uint16_t fcode) {
    return VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, fcode);
}

// The voice-operation command with operation `op`; the block keeps its
// operation until the DSP has taken it.
VapiStatus send_voice(SChnl* chnl, const SVoIPParams* v, uint32_t op) {
    // Works on a copy, so the other settings of the block, such as payload type and SSRC, go out
    // as they stand while uVoiceOperation stays unchanged. The machines write the new operation
    // into the block after a good answer.
    SVoPena p = v->stVopena;
    p.uVoiceOperation = op;
    return VCORE_VoipVopena(chnl, &p, nullptr);
}

// Machines of one command and its answer: the command sent in state 1,
// the answer checked in state 2.
struct OneShot {
    const char* name;
    // Class expected in the answer: CMD_CLASS_CONN for commands on a connection, CMD_CLASS_SUPV
    // for the conference commands on the supervisor channel.
    uint8_t cmdclass;
    uint16_t chnl_id;  // of the answer; 0 the channel's own
    uint16_t fcode;
    // Ends the request with VAPI_ERR_INVALID_PARAM when it carries no data. It must be true for a
    // send function that dereferences its data pointer.
    bool needs_data;
    // Ends the request with VAPI_ERR_UNSUPP on other connection types. It must be true for a send
    // function that uses voip() without testing for null.
    bool voip_only;
    VapiStatus (*send)(SChnl* chnl, const void* data);
};

// Runs a OneShot entry. The first pass checks the preconditions and sends; the next pass checks
// the answer and completes the request with its status. The preconditions are tested in state 1
// only, since the send function is called nowhere else.
VapiStatus one_shot(const OneShot& o, SChnl* chnl, SGtlMsg* msg) {
    VapiStatus ret = 0;
    SVapiReq* req = m_front(o.name, chnl, msg, &ret);
    if (req == nullptr) return ret;
    if (req->usReqState == 1) {
        if (o.needs_data && req->pvData == nullptr)
            return m_done(o.name, chnl, req, VAPI_ERR_INVALID_PARAM);
        if (o.voip_only && voip(chnl) == nullptr) return m_done(o.name, chnl, req, VAPI_ERR_UNSUPP);
        return m_sent(o.name, chnl, req, o.send(chnl, req->pvData));
    }
    const uint16_t id = o.chnl_id ? o.chnl_id : chnl->usChnlId;
    return m_done(o.name, chnl, req, VCORE_CheckStatus(msg, id, o.cmdclass, CMD_TYPE_RESP, o.fcode));
}

// Carries no request data, hence needs_data is false, and resends the echo canceller block the
// connection already holds.
const OneShot kEchoReset = {"VCORE_EchoCancellorReset", CMD_CLASS_CONN, 0, 0x8006, false, true,
                            [](SChnl* c, const void*) { return VCORE_VoipEchoCancel(c, &voip(c)->stEchoCan, nullptr); }};
// The command takes the values in another order than the API call. VAPI_SendNteEvent with event 1,
// selector 2, second 3, third 4 and fourth 5 ends up here as 1, 4, 2, 5, 3.
const OneShot kNte = {"VCORE_SendNte", CMD_CLASS_CONN, 0, 0x801E, true, true, [](SChnl* c, const void* p) {
                          const SNteData* d = static_cast<const SNteData*>(p);
                          return VCORE_SendNteCmd(c, d->uiEvent, d->uiThird, d->usSelector, d->usFourth, d->usSecond);
                      }};
const OneShot kSsrc = {"VCORE_SetRtpSsrcHeader", CMD_CLASS_CONN, 0, 0x8000, true, true, [](SChnl* c, const void* p) {
                           SVoIPParams* v = voip(c);
                           // The SSRC is written into the connection's own block, so later voice
                           // commands built from that block carry it too. The block's current
                           // voice operation goes out with it, which leaves voice on or off as it
                           // was.
                           v->stVopena.uSSRC = *static_cast<const uint32_t*>(p);
                           return VCORE_VoipVopena(c, &v->stVopena, nullptr);
                       }};
// Runs on the supervisor channel of the device, not on the participant's channel, so the answer is
// matched against SUPV_CHANNEL and voip_only has to be false.
const OneShot kHold = {"VCORE_PutParticipantOnHold", CMD_CLASS_SUPV, SUPV_CHANNEL, 0x9315, true, false,
                       [](SChnl* c, const void* p) {
                           const SHoldData* d = static_cast<const SHoldData*>(p);
                           return VCORE_HoldParticipant(c, d->ucHold, static_cast<uint16_t>(d->uiSrcChnl),
                                                        d->usConfNo, d->usPartChnl);
                       }};
const OneShot kMute = {"VCORE_MutePartId", CMD_CLASS_SUPV, SUPV_CHANNEL, 0x9314, true, false, [](SChnl* c, const void* p) {
                           const SMuteData* d = static_cast<const SMuteData*>(p);
                           return VCORE_MuteParticipant(c, d->usMute, d->usConfNo, d->usPartChnl);
                       }};

// ---------------------------------------------------------------- API front

// What a call says when its connection is missing or its device down.
using CallText = SVapiCallText;

// Callers take a null result as the end of the call and hand *st on to exit_trace.
SChnl* call_front(const CallText& t, ConnId id, VapiStatus* st) { return VCORE_CallFront(t, id, st); }

// Queues a request with a copy of `data` on the channel.
template <typename T>
VapiStatus submit(SChnl* chnl, ConnId id, const T& data, PFNReqHandler hdlr, const SRequest* r) {
    T* d = nullptr;
    SVapiReq* req = VCORE_AllocReqWith(&d, "No memory avilable\r\n");
    if (req == nullptr) return VAPI_ERR_NOMEM;
    *d = data;
    return VCORE_SubmitNewReq(chnl, req, id, 0, d, hdlr, r);
}

VapiStatus exit_trace(const char* call, VapiStatus st) { return VCORE_ExitTrace(call, st); }

// The codec row a call may use: "<call>: Codec %u not supported on device
// %u of type %u" when the device type does not support it.
const SCodecEntry* supported(const char* call, const SChnl* c, uint8_t codec) {
    const SCodecEntry* row = codec_row(c->pstDev, codec);
    if (row == nullptr || row->ucSupported != 1) {
        UT_ErrorLog(VAPI, "%s: Codec %u not supported on device %u of type %u\r\n", call, codec, c->pstDev->uiDevId,
                    c->pstDev->ucDevType);
        return nullptr;
    }
    return row;
}

}  // namespace

// ---------------------------------------------------------------- state machines

VapiStatus VCORE_SetSrcDestConIpUdp(SChnl* chnl, SGtlMsg* msg) {
    static const char kName[] = "VCORE_SetSrcDestConIpUdp";
    VapiStatus st = 0;
    SVapiReq* req = m_front(kName, chnl, msg, &st);
    if (req == nullptr) return st;
    const SIpUdpData* d = static_cast<const SIpUdpData*>(req->pvData);
    if (d == nullptr) return m_done(kName, chnl, req, VAPI_ERR_INVALID_PARAM);
    if (chnl->usConnType != VAPI_CONN_VOIP && chnl->usConnType != VAPI_CONN_FOIP)
        return m_done(kName, chnl, req, VAPI_ERR_UNSUPP);
    SVapiDevice* dev = chnl->pstDev;
    if (req->usReqState == 1) {
        // Tested before anything is stored, so a request refused here leaves the channel's
        // addresses unchanged.
        if (dev->ucIpServiceMode != 1) {
            UT_ErrorLog(VCORE, "VCORE_SetSrcDestConIpUdp:Send IP_SERVICE_CONFIG or call VAPI_SetDeviceIpAddr first\r\n");
            return m_done(kName, chnl, req, VAPI_ERR_PREREQ);
        }
        // The half given is kept whatever follows: the other call completes it.
        if (d->ucDest) {
            chnl->uiDestIp = d->uiIp;
            chnl->usDestUdp = d->usDestUdp;
        } else {
            chnl->usSrcUdp = d->usSrcUdp;
        }
        if (dev->uiIpAddr == 0) {
            UT_ErrorLog(VCORE, "VCORE_SetSrcDestConIpUdp:Call VAPI_SetDeviceIPAddr first\r\n");
            return m_done(kName, chnl, req, VAPI_ERR_NO_DEV_IP);
        }
        // Zero stands for "not given yet" in the address and in both ports, so none of them can be
        // set to 0 and still be sent by this machine.
        if (chnl->uiDestIp == 0 || chnl->usDestUdp == 0) {
            UT_Log(VAPI, 1, "VCORE_SetSrcDestConIpUdp:Incomplete info - Dest IP/UDP missing\r\n");
            return m_done(kName, chnl, req, VAPI_ERR_NO_DEST);
        }
        if (chnl->usSrcUdp == 0) {
            UT_Log(VAPI, 1, "VCORE_SetSrcDestConIpUdp:Incomplete info - Src UDP missing\r\n");
            return m_done(kName, chnl, req, VAPI_ERR_NO_SRC_UDP);
        }
        return m_sent(kName, chnl, req, VCORE_SetIpHdrChnl(chnl, nullptr));
    }
    // On the supervisor channel the answer has another class and function code, and ucIpHdrSet is
    // not touched.
    if (chnl->usChnlId == SUPV_CHANNEL)
        return m_done(kName, chnl, req, VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x0300));
    st = chk(msg, chnl, 0x9000);
    // Set only after the DSP has accepted the header, not when the command is sent.
    if (st == 0) chnl->ucIpHdrSet = 1;
    return m_done(kName, chnl, req, st);
}

// Sets the whole header in one request. Unlike VCORE_SetSrcDestConIpUdp it passes the addresses of
// the request straight to VCORE_SetIpHdrChnl, so it needs no earlier call for the other half.
VapiStatus VCORE_SetConnIPParams(SChnl* chnl, SGtlMsg* msg) {
    static const char kName[] = "VCORE_SetConnIPParams";
    VapiStatus st = 0;
    SVapiReq* req = m_front(kName, chnl, msg, &st);
    if (req == nullptr) return st;
    const SConnIpData* d = static_cast<const SConnIpData*>(req->pvData);
    if (d == nullptr) return m_done(kName, chnl, req, VAPI_ERR_INVALID_PARAM);
    if (req->usReqState == 1) {
        if (chnl->pstDev->ucIpServiceMode != 1) {
            UT_ErrorLog(VCORE, "VCORE_SetConnIPParams:Send IP_SERVICE_CONFIG or call VAPI_SetDeviceIpAddr first\r\n");
            return m_done(kName, chnl, req, VAPI_ERR_PREREQ);
        }
        if (chnl->usConnType != VAPI_CONN_VOIP && chnl->usConnType != VAPI_CONN_FOIP)
            return m_done(kName, chnl, req, VAPI_ERR_INVALID_PARAM);
        return m_sent(kName, chnl, req, VCORE_SetIpHdrChnl(chnl, d));
    }
    st = chk(msg, chnl, 0x9000);
    if (st == 0) chnl->ucIpHdrSet = 1;
    return m_done(kName, chnl, req, st);
}

// Changes the codec by switching voice off and on again with the new payload type. With old type 0
// and new type 18, state 1 saves 0, writes 18 and sends voice off; state 2 sends voice on; state 3
// reports success. If state 3 sees an error, 0 is put back and voice on is sent again, and state 4
// ends with the error from state 3.
VapiStatus VCORE_SetCodecType(SChnl* chnl, SGtlMsg* msg) {
    static const char kName[] = "VCORE_SetCodecType";
    VapiStatus st = 0;
    SVapiReq* req = m_front(kName, chnl, msg, &st);
    if (req == nullptr) return st;
    const uint8_t* codec = static_cast<const uint8_t*>(req->pvData);
    if (codec == nullptr) return m_done(kName, chnl, req, VAPI_ERR_INVALID_PARAM);
    SVoIPParams* v = voip(chnl);
    if (v == nullptr) return m_done(kName, chnl, req, VAPI_ERR_UNSUPP);
    SCodecCtx* ctx = static_cast<SCodecCtx*>(req->pvTempMsg);
    switch (req->usReqState) {
    case 1:
        if (chnl->ucPartKind == 0) return m_done(kName, chnl, req, VAPI_ERR_PREREQ);
        ctx = static_cast<SCodecCtx*>(UT_calloc(1, sizeof(SCodecCtx)));
        if (ctx == nullptr) return m_done(kName, chnl, req, VAPI_ERR_NOMEM);
        req->pvTempMsg = ctx;
        // The old type has to be saved before the next line overwrites it; codec_done restores
        // from here. The modulo keeps the index inside the table.
        ctx->uiSavedPT = v->stVopena.uRtpHeaderPT;
        v->stVopena.uRtpHeaderPT = v->astPayloadType[*codec % VAPI_CODEC_COUNT].ucPT;
        // With voice off there is nothing to restart: the new payload type stays in the block for
        // the next voice command, and the request ends without any message to the DSP.
        if (v->stVopena.uVoiceOperation == 0) {
            ctx->ucSuccess = 1;
            return m_done(kName, chnl, req, 0);
        }
        return m_sent(kName, chnl, req, send_voice(chnl, v, 0));
    case 2:
        st = chk(msg, chnl, 0x8000);
        // Voice could not be switched off, so the change stops here; codec_done puts the old
        // payload type back.
        if (st != 0 || ctx == nullptr) return m_done(kName, chnl, req, st != 0 ? st : VAPI_ERR_NOMEM);
        v->stVopena.uVoiceOperation = 0;
        return m_sent(kName, chnl, req, send_voice(chnl, v, 1));
    case 3:
        st = chk(msg, chnl, 0x8000);
        if (ctx == nullptr) return m_done(kName, chnl, req, VAPI_ERR_NOMEM);
        if (st == 0) {
            v->stVopena.uVoiceOperation = 1;
            ctx->ucSuccess = 1;
            return m_done(kName, chnl, req, 0);
        }
        // Voice back on with the payload type it had.
        ctx->iKept = st;
        v->stVopena.uRtpHeaderPT = ctx->uiSavedPT;
        return m_sent(kName, chnl, req, send_voice(chnl, v, 1));
    case 4:
        st = chk(msg, chnl, 0x8000);
        if (st == 0) v->stVopena.uVoiceOperation = 1;
        // Keeps codec_done from storing the new codec even though the recovery itself may have
        // ended with status 0.
        if (ctx) ctx->ucSuccess = 0;
        return m_done(kName, chnl, req, st);
    default:
        return m_done(kName, chnl, req, VAPI_ERR_ALREADY_INIT);
    }
}

// Voice is switched off around the change if needed: state 1 sends voice off, state 2 the new
// interval, state 3 voice on, and state 4 checks that last answer. Without the need to stop voice,
// state 1 falls straight into the work of state 2 and the request ends in state 3.
VapiStatus VCORE_SetPacketInterval(SChnl* chnl, SGtlMsg* msg) {
    static const char kName[] = "VCORE_SetPacketInterval";
    VapiStatus st = 0;
    SVapiReq* req = m_front(kName, chnl, msg, &st);
    if (req == nullptr) return st;
    const uint8_t* interval = static_cast<const uint8_t*>(req->pvData);
    if (interval == nullptr) return m_done(kName, chnl, req, VAPI_ERR_INVALID_PARAM);
    SVoIPParams* v = voip(chnl);
    if (v == nullptr) return m_done(kName, chnl, req, VAPI_ERR_UNSUPP);
    SIntervalCtx* ctx = static_cast<SIntervalCtx*>(req->pvTempMsg);
    uint16_t state = req->usReqState;
    if (state == 1) {
        ctx = static_cast<SIntervalCtx*>(UT_calloc(1, sizeof(SIntervalCtx)));
        if (ctx == nullptr) return m_done(kName, chnl, req, VAPI_ERR_NOMEM);
        req->pvTempMsg = ctx;
        // Voice is stopped only if it is running and V4 is not 1; otherwise the interval is sent
        // directly and ucVoiceOff stays 0 from the calloc.
        if (v->stVopena.uVoiceOperation != 0 && v->stVceopt.V4 != 1) {
            ctx->ucVoiceOff = 1;
            return m_sent(kName, chnl, req, send_voice(chnl, v, 0));
        }
        // The stored state has to move along with the local one, so that the answer to the
        // interval command arrives in state 3. Clearing msg tells case 2 that there is no
        // voice-off answer to check.
        VCORE_SetReqState(chnl, req, 2);
        msg = nullptr;
        state = 2;
    }
    if (ctx == nullptr) return m_done(kName, chnl, req, VAPI_ERR_NOMEM);
    switch (state) {
    case 2:
        if (msg != nullptr) {
            st = chk(msg, chnl, 0x8000);
            if (st != 0) return m_done(kName, chnl, req, st);
            v->stVopena.uVoiceOperation = 0;
        }
        v->stVceopt.V0 = *interval;
        return m_sent(kName, chnl, req, VCORE_VoipVceopt(chnl, &v->stVceopt, nullptr));
    case 3:
        st = chk(msg, chnl, 0x8001);
        if (st != 0) return m_done(kName, chnl, req, st);
        // Both conditions matter: voice is switched on again only if this request stopped it and
        // the block still shows it as off.
        if (ctx->ucVoiceOff && v->stVopena.uVoiceOperation == 0) return m_sent(kName, chnl, req, send_voice(chnl, v, 1));
        return m_done(kName, chnl, req, 0);
    case 4:
        st = chk(msg, chnl, 0x8000);
        if (st == 0) v->stVopena.uVoiceOperation = 1;
        return m_done(kName, chnl, req, st);
    default:
        return m_done(kName, chnl, req, VAPI_ERR_ALREADY_INIT);
    }
}

// Direction 0 sends one command answered by 0x802B, direction 1 one answered by 0x802D. Direction
// 2 goes through both: state 1 sends the first, state 2 checks 0x802B and sends the second, state
// 3 checks 0x802D.
VapiStatus VCORE_SetPayloadType(SChnl* chnl, SGtlMsg* msg) {
    static const char kName[] = "VCORE_SetPayloadType";
    VapiStatus st = 0;
    SVapiReq* req = m_front(kName, chnl, msg, &st);
    if (req == nullptr) return st;
    const SPayloadData* d = static_cast<const SPayloadData*>(req->pvData);
    if (d == nullptr) return m_done(kName, chnl, req, VAPI_ERR_INVALID_PARAM);
    switch (req->usReqState) {
    case 1:
        return m_sent(kName, chnl, req, VCORE_PlTypSet(chnl, d->usCoding, d->ucPT, d->ucDir == 1 ? 1 : 0));
    case 2:
        st = chk(msg, chnl, d->ucDir == 1 ? 0x802D : 0x802B);
        // An error in the first direction ends the request before the second command is sent;
        // directions 0 and 1 are finished here in any case.
        if (st != 0 || d->ucDir != 2) return m_done(kName, chnl, req, st);
        return m_sent(kName, chnl, req, VCORE_PlTypSet(chnl, d->usCoding, d->ucPT, 1));
    case 3:
        return m_done(kName, chnl, req, chk(msg, chnl, 0x802D));
    default:
        return m_done(kName, chnl, req, VAPI_ERR_ALREADY_INIT);
    }
}

VapiStatus VCORE_EchoCancellorReset(SChnl* chnl, SGtlMsg* msg) { return one_shot(kEchoReset, chnl, msg); }
VapiStatus VCORE_SendNte(SChnl* chnl, SGtlMsg* msg) { return one_shot(kNte, chnl, msg); }
VapiStatus VCORE_SetRtpSsrcHeader(SChnl* chnl, SGtlMsg* msg) { return one_shot(kSsrc, chnl, msg); }
VapiStatus VCORE_PutParticipantOnHold(SChnl* chnl, SGtlMsg* msg) { return one_shot(kHold, chnl, msg); }
VapiStatus VCORE_MutePartId(SChnl* chnl, SGtlMsg* msg) { return one_shot(kMute, chnl, msg); }

// ---------------------------------------------------------------- API calls

VapiStatus VAPI_SetConnDestIpUdp(ConnId id, uint32_t dest_ip, uint16_t dest_udp, SRequest* r) {
    static const CallText kT = {"VAPI_SetConnDestIpUdp", nullptr, "VAPI_SetConnDestIpUdp:Invalid connection id:%d\r\n",
                                "VAPI_SetConnDestIpUdp: Device not up\r\n"};
    VapiStatus st = 0;
    SChnl* c = call_front(kT, id, &st);
    // The 1 at the end marks the destination half; the source port 0 beside it is not read by the
    // machine.
    if (c) st = submit(c, id, SIpUdpData{dest_ip, dest_udp, 0, 1}, VCORE_SetSrcDestConIpUdp, r);
    return exit_trace(kT.call, st);
}

VapiStatus VAPI_SetConnSrcUdp(ConnId id, uint16_t src_udp, uint32_t, SRequest* r) {
    static const CallText kT = {"VAPI_SetConnSrcUdp", "VAPI_SetSrcUdp", "VAPI_SetConnSrcUdp:Invalid connection id\r\n",
                                "VAPI_SetSrcUdp: Device not up\r\n"};
    VapiStatus st = 0;
    SChnl* c = call_front(kT, id, &st);
    if (c) st = submit(c, id, SIpUdpData{0, 0, src_udp, 0}, VCORE_SetSrcDestConIpUdp, r);
    return exit_trace(kT.call, st);
}

VapiStatus VAPI_SetConnIpParams(ConnId id, const SConnIpParams* p, SRequest* r) {
    static const CallText kT = {"VAPI_SetConnIpParams", nullptr, "VAPI_SetConnIpParams:Invalid connection id:%d\r\n",
                                "VAPI_SetConnIpParams: Device not up\r\n"};
    VapiStatus st = 0;
    SChnl* c = call_front(kT, id, &st);
    // The connection is checked first, so a bad id is reported as such even when the parameter
    // pointer is null as well.
    if (c && p == nullptr) {
        UT_ErrorLog(VAPI, "VAPI_SetConnIpParams: Invalid IP params passed\r\n");
        st = VAPI_ERR_INVALID_PARAM;
    } else if (c) {
        st = submit(c, id, SConnIpData{p->uiDestIpAddr, p->usDestUdpPort, p->usSrcUdpPort, p->uiSrcIpAddr},
                    VCORE_SetConnIPParams, r);
    }
    return exit_trace(kT.call, st);
}

VapiStatus VAPI_SetCodecType(ConnId id, uint8_t codec, SRequest* r) {
    static const CallText kT = {"VAPI_SetCodecType", nullptr, "VAPI_SetCodecType:Invalid connection id\r\n",
                                "VAPI_SetCodecType: Device not up\r\n"};
    VapiStatus st = 0;
    SChnl* c = call_front(kT, id, &st);
    if (c == nullptr) return exit_trace(kT.call, st);
    const SVoIPParams* v = voip(c);
    if (codec >= VAPI_CODEC_COUNT) {
        UT_ErrorLog(VAPI, "VAPI_SetCodecType: Invalid codec vlue\r\n");
        st = VAPI_ERR_INVALID_PARAM;
    } else if (supported(kT.call, c, codec) == nullptr) {
        // 0xFF in the table marks a codec without a payload type. A connection that is not VoIP
        // has no table and passes this test; the machine then ends its request with
        // VAPI_ERR_UNSUPP.
        st = VAPI_ERR_INVALID_PARAM;
    } else if (v && v->astPayloadType[codec].ucPT == 0xFF) {
        // Voice would go out with no payload type.
        UT_ErrorLog(VAPI, "VAPI_SetCodecType: Codec %u has no payload type\r\n", codec);
        st = VAPI_ERR_INVALID_PARAM;
    } else {
        st = submit(c, id, codec, VCORE_SetCodecType, r);
    }
    return exit_trace(kT.call, st);
}

VapiStatus VAPI_SetPacketInterval(ConnId id, uint8_t interval, SRequest* r) {
    static const CallText kT = {"VAPI_SetPacketInterval", nullptr, "VAPI_SetPacketInterval:Invalid connection id %u\r\n",
                                "VAPI_SetPacketInterval: Device %u not up\r\n"};
    VapiStatus st = 0;
    SChnl* c = call_front(kT, id, &st);
    if (c == nullptr) return exit_trace(kT.call, st);
    const SVoIPParams* v = voip(c);
    const SCodecEntry* row = v ? codec_row(c->pstDev, v->ucCodec) : nullptr;
    // The interval is measured against the codec stored on the connection at the time of the call.
    // A missing row or a row without ranges sets no limit here; a missing device configuration is
    // caught separately below.
    bool in_range = row == nullptr || row->ucRanges == 0;
    // Reads two ranges at most, whatever count the row gives; lying inside one of them, bounds
    // included, is enough.
    for (uint8_t i = 0; row && i < row->ucRanges && i < 2; i++)
        if (row->astRange[i].ucMin <= interval && interval <= row->astRange[i].ucMax) in_range = true;
    // The DSP takes 5 to 200 ms.
    const bool form_ok = interval == 5 || (interval % 10 == 0 && interval >= 10 && interval <= 200);
    if (!form_ok) {
        UT_ErrorLog(VAPI, "VAPI_SetPacketInterval: Conn %u - Invalid Pkt. interval: %u\r\n", id, interval);
        st = VAPI_ERR_INVALID_PARAM;
    } else if (DMGR_GetVAPIDeviceConfig(c->pstDev->ucDevType) == nullptr) {
        UT_ErrorLog(VAPI, "VAPI_SetPacketInterval:Device type for this conn. id is invalid \r\n");
        st = VAPI_ERR_INVALID_CONNID;
    } else if (!in_range) {
        UT_ErrorLog(VAPI, "VAPI_SetPacketInterval: Conn %u - Invalid Pkt. interval: %u\r\n", id, interval);
        st = VAPI_ERR_INVALID_PARAM;
    } else {
        st = submit(c, id, interval, VCORE_SetPacketInterval, r);
    }
    return exit_trace(kT.call, st);
}

VapiStatus VAPI_SetPayloadType(ConnId id, uint8_t codec, uint8_t pt, uint8_t dir, SRequest* r) {
    static const CallText kT = {"VAPI_SetPayloadType", nullptr, "VAPI_SetPayloadType:Invalid connection id\r\n",
                                "VAPI_SetPayloadType: Device not up\r\n"};
    VapiStatus st = 0;
    SChnl* c = call_front(kT, id, &st);
    if (c == nullptr) return exit_trace(kT.call, st);
    const SCodecEntry* row = nullptr;
    if (codec >= VAPI_CODEC_COUNT) {
        UT_ErrorLog(VAPI, "VAPI_SetPayloadType: Invalid Codec type,Codec = %d\r\n", codec);
        st = VAPI_ERR_INVALID_PARAM;
    } else if (dir > 2) {
        UT_ErrorLog(VAPI, "VAPI_SetPayloadType: Invalid Dir,eDir = %d\r\n", dir);
        st = VAPI_ERR_INVALID_PARAM;
    } else if ((row = supported(kT.call, c, codec)) == nullptr) {
        st = VAPI_ERR_INVALID_PARAM;
    } else {
        st = submit(c, id, SPayloadData{codec, row->usDspCode, pt, dir}, VCORE_SetPayloadType, r);
    }
    return exit_trace(kT.call, st);
}

VapiStatus VAPI_EchoCancellorReset(ConnId id, SRequest* r) {
    static const CallText kT = {"VAPI_EchoCancellorReset", nullptr, "VAPI_EchoCancellorReset:Invalid connection id\r\n",
                                "VAPI_EchoCancellorReset: Device not up\r\n"};
    VapiStatus st = 0;
    SChnl* c = call_front(kT, id, &st);
    if (c) {
        // Allocates the request without a data block, which submit() cannot do; kEchoReset does
        // not ask for data.
        SVapiReq* req = VCORE_AllocReq();
        if (req == nullptr) {
            UT_ErrorLog(VAPI, "No memory avilable\r\n");
            st = VAPI_ERR_NOMEM;
        } else {
            st = VCORE_SubmitNewReq(c, req, id, 0, nullptr, VCORE_EchoCancellorReset, r);
        }
    }
    return exit_trace(kT.call, st);
}

VapiStatus VAPI_SendNteEvent(ConnId id, uint32_t event, uint16_t selector, uint16_t second, uint32_t third,
                             uint16_t fourth, SRequest* r) {
    static const CallText kT = {"VAPI_SendNteEvent", nullptr, "VAPI_SendNteEvent:Invalid connection id\r\n",
                                "VAPI_SendNteEvent: Device not up\r\n"};
    VapiStatus st = 0;
    SChnl* c = call_front(kT, id, &st);
    if (c) st = submit(c, id, SNteData{event, selector, second, third, fourth}, VCORE_SendNte, r);
    return exit_trace(kT.call, st);
}

VapiStatus VAPI_SetRtpSsrcHeader(ConnId id, uint32_t ssrc, SRequest* r) {
    static const CallText kT = {"VAPI_SetRtpSsrcHeader", nullptr, "VAPI_SetRtpSsrcHeader:Invalid connection id\r\n",
                                "VAPI_SetRtpSsrcHeader: Device not up\r\n"};
    VapiStatus st = 0;
    SChnl* c = call_front(kT, id, &st);
    if (c) st = submit(c, id, ssrc, VCORE_SetRtpSsrcHeader, r);
    return exit_trace(kT.call, st);
}

// Hold states 0 and 1 ignore src_id; state 2 also needs a source participant. The request is
// queued on the supervisor channel of the participant's device, but under the participant's own
// connection id.
VapiStatus VAPI_PutParticipantOnHold(ConnId id, uint8_t hold, ConnId src_id, SRequest* r) {
    static const char kCall[] = "VAPI_PutParticipantOnHold";
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit(kCall);
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered %s\r\n", kCall);
    SChnl* p = DMGR_GetConnection(id);
    SChnl* src = nullptr;
    VapiStatus st = 0;
    if (p == nullptr) {
        UT_ErrorLog(VAPI, "VAPI_PutParticipantOnHold: Invalid connection id\r\n");
        st = VAPI_ERR_INVALID_CONNID;
    } else if (hold > 2) {
        UT_ErrorLog(VAPI, "VAPI_PutParticipantOnHold:Invalid Hold State\r\n");
        st = VAPI_ERR_INVALID_PARAM;
    } else if (hold == 2 && (src = DMGR_GetConnection(src_id)) == nullptr) {
        UT_ErrorLog(VAPI, "Invalid source participant id\r\n");
        st = VAPI_ERR_INVALID_CONNID;
    } else if (hold == 2 && (src->ucPartKind == 2 || src == p || p->pstConf == nullptr)) {
        UT_ErrorLog(VAPI, "VAPI_PutParticipantOnHold:Invalid source participant id\r\n");
        if (id == src_id)
            UT_ErrorLog(VAPI, "VAPI_PutParticipantOnHold:ParticipantId to be hold is same as Src Part id \r\n");
        st = VAPI_ERR_INVALID_CONNID;
    } else if (p->ucPartKind == 2 || p->pstConf == nullptr) {
        UT_ErrorLog(VAPI, "Invalid participant id: Not a Participant\r\n");
        st = VAPI_ERR_INVALID_CONNID;
    } else if (!VAPI_DevUp(p->pstDev)) {
        UT_ErrorLog(VAPI, "VAPI_PutParticipantOnHold: Device is not up\r\n");
        st = VAPI_ERR_DEV_NOT_UP;
    } else {
        const SHoldData d{hold, p->usChnlId, p->pstConf->usConfNo, hold == 2 ? src->usChnlId : 0u};
        st = submit(&p->pstDev->stSupvChnl, id, d, VCORE_PutParticipantOnHold, r);
    }
    return exit_trace(kCall, st);
}

// Follows the same path as VAPI_PutParticipantOnHold without a source: the participant's channel
// and conference numbers are copied into the request, which then waits on the device's supervisor
// channel.
VapiStatus VAPI_MuteParticipant(ConnId id, uint8_t mute, SRequest* r) {
    static const char kCall[] = "VAPI_MuteParticipant";
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit(kCall);
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered %s\r\n", kCall);
    SChnl* p = DMGR_GetConnection(id);
    VapiStatus st = 0;
    if (p == nullptr) {
        UT_ErrorLog(VAPI, "VAPI_MuteParticipant: Invalid connection id\r\n");
        st = VAPI_ERR_INVALID_CONNID;
    } else if (p->ucPartKind == 2 || p->pstConf == nullptr) {
        UT_ErrorLog(VAPI, "Invalid participant id: Not a Participant\r\n");
        st = VAPI_ERR_INVALID_CONNID;
    } else if (!VAPI_DevUp(p->pstDev)) {
        UT_ErrorLog(VAPI, "VAPI_MuteParticipant: Device is not up\r\n");
        st = VAPI_ERR_DEV_NOT_UP;
    } else {
        st = submit(&p->pstDev->stSupvChnl, id, SMuteData{p->usChnlId, p->pstConf->usConfNo, mute},
                    VCORE_MutePartId, r);
    }
    return exit_trace(kCall, st);
}
