// Voice between the host and a connection's DSP channel: recording into a
// host buffer or a frame handler, playing a host buffer of speech frames,
// and passing speech frames through the DSP to convert their coding. Each
// start call queues one long-running request; the stop calls count a stop
// that the running request acts on at its next step.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/vapi/mspcmds.h"
#include "VAPI/common/vapi/vcore.h"

namespace {

constexpr uint16_t kSyncDat = 0x9402;
constexpr uint16_t kSyncEof = 0x9403;
constexpr uint16_t kChnlMode = 0x9400;
constexpr uint32_t kFrameHead = 8;     // u32, u16, payload length
constexpr uint32_t kFirstRoom = 240;   // frame bytes in a first piece
constexpr uint32_t kLaterRoom = 244;   // in a later one
constexpr uint8_t kModeStop = 0, kModeRecord = 1, kModePlay = 2;

// Counters of a channel (auiRecPlayCount).
constexpr int kStopsRec = 0, kStopsPlay = 1, kStartsRec = 2, kStartsPlay = 3;

// The data of a start call. The buffer copy of a playing or conversion
// follows the record in the same block.
struct SRpReq {
    SRecPlayData stRp;       // first: the terminator reads the timer there
    uint32_t* puiConverted;  // conversion: receives the bytes converted
};

// Frames coming from the DSP on their way into a buffer.
struct SFrameSink {
    SFrameAccum stAcc;
    uint32_t uiSpaceLeft;
    uint32_t uiFilled;   // bytes the stored frames take
    uint8_t ucOversize;  // the frame being gathered outgrew its announced size
};

struct SConvCtx {
    SPieceCtx stPiece;
    SFrameSink stSink;
};

bool is_voice(const SGtlMsg* msg, SVcoreCmdView* h) {
    return VCORE_ReadCmdHdr(msg, h) && h->cmdtype == CMD_TYPE_EVENT && (h->fcode == kSyncDat || h->fcode == kSyncEof);
}

bool is_piece_answer(const SGtlMsg* msg, SVcoreCmdView* h) {
    return VCORE_ReadCmdHdr(msg, h) && h->cmdtype == CMD_TYPE_RESP && (h->fcode == kSyncDat || h->fcode == kSyncEof);
}

VapiStatus chk(const SGtlMsg* msg, const SChnl* c, uint8_t cmdtype, uint16_t fcode) {
    return VCORE_CheckStatus(msg, c->usChnlId, CMD_CLASS_CONN, cmdtype, fcode);
}

void lock_counts(SChnl* c) { UT_SemWait(c->pstCountLock, UT_WAIT_FOREVER); }
void unlock_counts(SChnl* c) { UT_SemPost(c->pstCountLock); }

void set_flag(SChnl* c, uint8_t v) {
    lock_counts(c);
    c->ucRecPlayFlags = v;
    unlock_counts(c);
}

// A stop was called while the DSP is in the mode `flag` (1 record, 2 play).
bool stop_pending(SChnl* c, int stops, uint8_t flag) {
    lock_counts(c);
    const bool on = c->auiRecPlayCount[stops] != 0 && c->ucRecPlayFlags == flag;
    unlock_counts(c);
    return on;
}

// One start of the kind is over: its count and a stop of it go, and no
// stop outlives the starts left.
void lower_counts(SChnl* c, int stops, int starts) {
    lock_counts(c);
    uint32_t* n = c->auiRecPlayCount;
    if (n[starts]) n[starts]--;
    if (n[stops]) n[stops]--;
    if (n[stops] > n[starts]) n[stops] = n[starts];
    unlock_counts(c);
}

void reset_accum(SFrameAccum* a) {
    std::free(a->pucBuf);
    *a = SFrameAccum{0, 1, nullptr, 0};
}

void stay(SChnl* c, SVapiReq* req) { VCORE_SetReqState(c, req, static_cast<uint16_t>(req->usReqState - 1)); }

// ---------------------------------------------------------------- frames

// Takes the next frame of the buffer into the piece context; false when it
// does not fit. *total is its length.
bool take_frame(SPieceCtx* p, const uint8_t* buf, uint32_t len, uint32_t* total) {
    if (p->uiBufLeft < kFrameHead || p->uiBufLeft > len) return false;
    const uint8_t* f = buf + (len - p->uiBufLeft);
    const uint32_t t = fifo_get16(f + 6) + kFrameHead;
    if (t > p->uiBufLeft) return false;
    *total = t;
    p->uiBufLeft -= t;
    p->ucFirst = 1;
    p->pucPos = f;
    p->uiFrameLeft = t;
    return true;
}

VapiStatus send_piece(SChnl* c, SPieceCtx* p) {
    const uint32_t room = p->ucFirst ? kFirstRoom : kLaterRoom;
    return VCORE_SendData(c, p, p->uiFrameLeft <= room ? kSyncEof : kSyncDat);
}

// Adds one voice event to the frame being gathered: -1 not complete, 0
// complete (in the accumulator), 1 a frame dropped (it outgrew the size it
// announced), VAPI_ERR_NOMEM.
int gather(SFrameSink* s, const SGtlMsg* msg, uint16_t fcode) {
    SFrameAccum* a = &s->stAcc;
    const uint32_t head = a->ucHdrKind == 1 ? 12 : 8;
    uint32_t end = msg->fifo[0];
    if (end > msg->fifo_size) end = msg->fifo_size;
    const uint32_t n = end > head ? end - head : 0;
    if (!s->ucOversize) {
        uint16_t announced = 0;
        uint32_t room = a->uiBufLen - a->uiStored;
        if (a->pucBuf == nullptr) room = VCORE_FifoWord(msg, 18, &announced) ? announced + kFrameHead : 0;
        if (n > room) {
            UT_ErrorLog(VCORE, "Speech frame longer than announced on Ch %u: dropped\r\n", msg->param2);
            s->ucOversize = 1;
        }
    }
    if (s->ucOversize) {
        a->ucHdrKind = fcode == kSyncDat ? 0 : 1;
        if (fcode == kSyncDat) return -1;
        reset_accum(a);
        s->ucOversize = 0;
        return 1;
    }
    return VCORE_HandleFrame(msg, a);
}

// Stores the gathered frame at the end of what the buffer holds, its
// length rounded up to 4 (the payload-length field made to match). Returns
// true when the buffer was full already.
bool store_frame(SFrameSink* s, uint8_t* buf, uint32_t buf_len) {
    SFrameAccum* a = &s->stAcc;
    bool full = false;
    const uint32_t n = a->uiStored;
    const uint32_t rounded = (n + 3u) & ~3u;
    if (s->uiSpaceLeft == 0 || s->uiSpaceLeft > buf_len) {
        full = true;
        s->uiSpaceLeft = 0;
    } else if (n < kFrameHead || rounded - kFrameHead > 0xFFFF) {
        UT_ErrorLog(VCORE, "Invalid speech frame of %u bytes dropped\r\n", n);
    } else if (s->uiSpaceLeft <= rounded) {
        s->uiSpaceLeft = 0;  // does not fit: dropped, the buffer counts as full
    } else {
        fifo_put16(a->pucBuf + 6, static_cast<uint16_t>(rounded - kFrameHead));
        std::memcpy(buf + (buf_len - s->uiSpaceLeft), a->pucBuf, n);
        s->uiSpaceLeft -= rounded;
        s->uiFilled += rounded;
    }
    reset_accum(a);
    return full;
}

// ---------------------------------------------------------------- machines

SRpReq* rp_data(SVapiReq* req) { return static_cast<SRpReq*>(req->pvData); }

const uint8_t* copy_of(SRpReq* d) { return reinterpret_cast<const uint8_t*>(d + 1); }

// The front of the three machines: entry trace, channel, head request
// advanced by one; null when the machine returns *ret at once.
SVapiReq* rp_front(const char* name, SChnl* chnl, SGtlMsg* msg, VapiStatus* ret) {
    UT_Log(VCORE, 1, "Entered %s\r\n", name);
    if (chnl == nullptr) {
        UT_ErrorLog(VCORE, "%s: Invalid Chnl Pointer passed\r\n", name);
        *ret = VAPI_ERR_INVALID_PARAM;
        return nullptr;
    }
    if (VCORE_GetHeadReq(chnl) == nullptr) {
        UT_ErrorLog(VCORE, "%s: Request list empty\r\n", name);
        *ret = VAPI_ERR_ALREADY_INIT;
        return nullptr;
    }
    // Besides answers and events only the two pseudo-messages reach these machines.
    if (msg && msg->fifo == nullptr && !VCORE_IsTimeoutMessage(msg) && !VCORE_IsRecPlayTerminatorMsg(msg)) {
        *ret = VAPI_ERR_INVALID_PARAM;
        return nullptr;
    }
    SVapiReq* req = VCORE_GetHeadAndAdvance(chnl);
    if (req->usReqState > 1 && msg == nullptr) {
        stay(chnl, req);
        *ret = VAPI_ERR_INVALID_PARAM;
        return nullptr;
    }
    UT_Log(VCORE, 2, "%s: Conn %u Req state = %d\r\n", name, chnl->uiConnId, req->usReqState);
    return req;
}

VapiStatus rp_done(const char* name, SChnl* chnl, SVapiReq* req, VapiStatus st) {
    SRpReq* d = rp_data(req);
    if (req->pfnReqHdlr == VCORE_StartRecording) lower_counts(chnl, kStopsRec, kStartsRec);
    if (req->pfnReqHdlr == VCORE_StartPlaying) lower_counts(chnl, kStopsPlay, kStartsPlay);
    if (req->pfnReqHdlr == VCORE_ConvertHostSpeechData && d) {
        const SConvCtx* x = static_cast<const SConvCtx*>(req->pvTempMsg);
        req->uiRetLen = x ? x->stSink.uiFilled : 0;
        if (d->puiConverted) *d->puiConverted = req->uiRetLen;
    }
    UT_Log(VCORE, 2, "%s: Completing req (state=%d status=%d conn=%u)\r\n", name, req->usReqState, st,
           chnl->uiConnId);
    // The timer and the gathered frame go before the request does.
    VCORE_RecPlayRelease(req);
    const VapiStatus ret = VCORE_CompleteReq(chnl, req, st);
    UT_Log(VCORE, 1, "Exiting %s: Status = %d\r\n", name, ret);
    return ret;
}

VapiStatus rp_sent(const char* name, SChnl* chnl, SVapiReq* req, VapiStatus st) {
    return st == 0 ? 0 : rp_done(name, chnl, req, st);
}

// rp_front, and the request's data: null when the machine returns *ret
// (a request without data completes).
SVapiReq* rp_machine(const char* name, SChnl* chnl, SGtlMsg* msg, SRpReq** d, VapiStatus* ret) {
    SVapiReq* req = rp_front(name, chnl, msg, ret);
    if (req == nullptr) return nullptr;
    *d = rp_data(req);
    if (*d != nullptr) return req;
    *ret = rp_done(name, chnl, req, VAPI_ERR_INVALID_PARAM);
    return nullptr;
}

// The channel-mode command with mode 0, the next message running `next`.
VapiStatus mode_stop(const char* name, SChnl* chnl, SVapiReq* req, uint16_t next) {
    VCORE_SetReqState(chnl, req, static_cast<uint16_t>(next - 1));
    return rp_sent(name, chnl, req, VCORE_SetChnlMode(chnl, kModeStop, &rp_data(req)->stRp));
}

// The mode-0 command once more, the request staying where it is.
VapiStatus mode_again(const char* name, SChnl* chnl, SVapiReq* req) {
    stay(chnl, req);
    return rp_sent(name, chnl, req, VCORE_SetChnlMode(chnl, kModeStop, &rp_data(req)->stRp));
}

// The answer to the mode-0 command ends the request (the flag cleared when
// the DSP took it); the record/play end leaves it waiting.
VapiStatus mode_answer(const char* name, SChnl* chnl, SVapiReq* req, SGtlMsg* msg) {
    const VapiStatus st = chk(msg, chnl, CMD_TYPE_RESP, kChnlMode);
    if (st == VCORE_RECPLAY_END) {
        stay(chnl, req);
        return 0;
    }
    if (st == 0) set_flag(chnl, 0);
    return rp_done(name, chnl, req, st);
}

// The end of a recording or conversion: after the mode-0 command, its answer.
// `keep` (conversion) stores converted frames still coming in.
VapiStatus end_state(const char* name, SChnl* chnl, SVapiReq* req, SGtlMsg* msg, SFrameSink* keep) {
    SRpReq* d = rp_data(req);
    SVcoreCmdView h;
    if (is_voice(msg, &h)) {
        VapiStatus st = chk(msg, chnl, CMD_TYPE_EVENT, h.fcode);
        if (st != 0) return rp_done(name, chnl, req, st);
        if (keep == nullptr) return mode_again(name, chnl, req);
        stay(chnl, req);
        const int r = gather(keep, msg, h.fcode);
        if (r == VAPI_ERR_NOMEM) return rp_done(name, chnl, req, r);
        if (r == 0) store_frame(keep, d->stRp.pucOutBuf, d->stRp.uiOutLen);
        return 0;
    }
    // The mode command crossed the answer of a piece: it goes once more.
    if (keep && is_piece_answer(msg, &h)) return mode_again(name, chnl, req);
    return mode_answer(name, chnl, req, msg);
}

// State 4 of a recording: one voice event, or the end of the time limit.
VapiStatus rec_voice(SChnl* chnl, SVapiReq* req, SGtlMsg* msg) {
    static const char kName[] = "VCORE_StartRecording";
    SRpReq* d = rp_data(req);
    if (msg->fifo == nullptr) {
        const VapiStatus st = VCORE_CheckStatus(msg, 0, 0, CMD_TYPE_CMD, 0);
        if (st == VCORE_RECPLAY_END) return mode_stop(kName, chnl, req, 6);
        return rp_done(kName, chnl, req, st);
    }
    SVcoreCmdView h;
    if (!is_voice(msg, &h)) {
        // Only voice comes now; anything else is no part of a frame.
        return rp_done(kName, chnl, req, chk(msg, chnl, CMD_TYPE_EVENT, kSyncEof));
    }
    const uint16_t f = h.fcode == kSyncDat ? kSyncDat : kSyncEof;
    const VapiStatus st = chk(msg, chnl, CMD_TYPE_EVENT, f);
    if (st == 0) VCORE_SendDataInd(chnl, f);
    SFrameSink* s = static_cast<SFrameSink*>(req->pvTempMsg);
    if (s == nullptr && h.length <= 16) {
        UT_ErrorLog(VCORE, "Invalid SYNCDAT/SYNCEOF packet recieved\r\n");
        if (st != 0) return rp_done(kName, chnl, req, st);
        stay(chnl, req);
        return 0;
    }
    if (s == nullptr) {
        s = static_cast<SFrameSink*>(UT_calloc(1, sizeof(SFrameSink)));
        if (s == nullptr) return rp_done(kName, chnl, req, VAPI_ERR_NOMEM);
        s->stAcc.ucHdrKind = 1;
        s->uiSpaceLeft = d->stRp.uiBufLen;
        req->pvTempMsg = s;
    }
    const int r = gather(s, msg, f);
    if (r == VAPI_ERR_NOMEM) return rp_done(kName, chnl, req, r);
    if (r != 0) {
        stay(chnl, req);
        return 0;
    }
    if (d->stRp.pfnFrameHandler) {
        d->stRp.pfnFrameHandler(req->uiID, req->ucLevel, 0, s->stAcc.pucBuf, s->stAcc.uiStored, req->uiReqId);
        reset_accum(&s->stAcc);
        stay(chnl, req);
        return 0;
    }
    if (store_frame(s, d->stRp.pucBuf, d->stRp.uiBufLen)) {
        // Full: the next message switches record mode off.
        UT_StopTimer(d->stRp.pstTimer);
        return 0;
    }
    stay(chnl, req);
    return 0;
}

// The coding of a source: the connection's companding law (1, the TDM
// side) or its codec (2, 3).
uint8_t source_coding(const SChnl* c, uint8_t source) {
    const SVceOpt* vce = nullptr;
    uint8_t codec = 8;
    if (c->usConnType == VAPI_CONN_VOIP && c->pvConnParams) {
        const SVoIPParams* v = static_cast<const SVoIPParams*>(c->pvConnParams);
        vce = &v->stVceopt;
        codec = v->ucCodec;
    } else if (c->usConnType == VAPI_CONN_FOIP && c->pvConnParams) {
        vce = &static_cast<const SFoIPParams*>(c->pvConnParams)->stVceopt;
    }
    if (source == 1) codec = vce && vce->V7 != 0 ? 0 : 8;
    const SDeviceConfig* t = c->pstDev ? DMGR_GetVAPIDeviceConfig(c->pstDev->ucDevType) : nullptr;
    return t && codec < VAPI_CODEC_COUNT ? static_cast<uint8_t>(t->astCodec[codec].usDspCode) : 0;
}

}  // namespace

// ---------------------------------------------------------------- shared with the engine

void VCORE_RecPlayRelease(SVapiReq* req) {
    if (req == nullptr) return;
    const bool rec = req->pfnReqHdlr == VCORE_StartRecording;
    const bool conv = req->pfnReqHdlr == VCORE_ConvertHostSpeechData;
    if (!rec && !conv && req->pfnReqHdlr != VCORE_StartPlaying) return;
    if (SRpReq* d = rp_data(req)) {
        UT_DeleteTimer(d->stRp.pstTimer);
        d->stRp.pstTimer = nullptr;
    }
    if (req->pvTempMsg && rec) reset_accum(&static_cast<SFrameSink*>(req->pvTempMsg)->stAcc);
    if (req->pvTempMsg && conv) reset_accum(&static_cast<SConvCtx*>(req->pvTempMsg)->stSink.stAcc);
}

bool VCORE_VoiceToRequest(DevId dev_id, SChnl* chnl, SGtlMsg* msg) {
    if (chnl == nullptr || chnl->pstListLock == nullptr || chnl->pstReqList == nullptr) return false;
    UT_SemWait(chnl->pstListLock, UT_WAIT_FOREVER);
    const SVapiReq* head = static_cast<const SVapiReq*>(UT_GetFrontNode(chnl->pstReqList));
    const bool ours = head && head->ucLaunched &&
                      (head->pfnReqHdlr == VCORE_StartRecording || head->pfnReqHdlr == VCORE_ConvertHostSpeechData);
    UT_SemPost(chnl->pstListLock);
    if (ours) VCORE_ProcessResponse(dev_id, msg);
    return ours;
}

// ---------------------------------------------------------------- state machines

VapiStatus VCORE_StartRecording(SChnl* chnl, SGtlMsg* msg) {
    static const char kName[] = "VCORE_StartRecording";
    VapiStatus st = 0;
    SRpReq* d = nullptr;
    SVapiReq* req = rp_machine(kName, chnl, msg, &d, &st);
    if (req == nullptr) return st;
    if (stop_pending(chnl, kStopsRec, 1)) {
        UT_StopTimer(d->stRp.pstTimer);
        // The stop: record mode off, then its answer.
        if (req->usReqState < 5) return mode_stop(kName, chnl, req, 6);
    }
    switch (req->usReqState) {
    case 1:
        return rp_sent(kName, chnl, req, VCORE_SetFlowControl(chnl));
    case 2:
        st = chk(msg, chnl, CMD_TYPE_RESP, 0x9404);
        if (st != 0) return rp_done(kName, chnl, req, st);
        return rp_sent(kName, chnl, req, VCORE_SetChnlMode(chnl, kModeRecord, &d->stRp));
    case 3:
        st = chk(msg, chnl, CMD_TYPE_RESP, kChnlMode);
        if (st != 0) return rp_done(kName, chnl, req, st);
        set_flag(chnl, 1);
        UT_StartTimer(d->stRp.pstTimer, d->stRp.uiTimeLimit, VCORE_RecPlayTerminator, chnl);
        return 0;
    case 4:
        return rec_voice(chnl, req, msg);
    case 5:
        return rp_sent(kName, chnl, req, VCORE_SetChnlMode(chnl, kModeStop, &d->stRp));
    case 6:
        return end_state(kName, chnl, req, msg, nullptr);
    default:
        return rp_done(kName, chnl, req, VAPI_ERR_ALREADY_INIT);
    }
}

VapiStatus VCORE_StartPlaying(SChnl* chnl, SGtlMsg* msg) {
    static const char kName[] = "VCORE_StartPlaying";
    VapiStatus st = 0;
    SRpReq* d = nullptr;
    SVapiReq* req = rp_machine(kName, chnl, msg, &d, &st);
    if (req == nullptr) return st;
    if (stop_pending(chnl, kStopsPlay, 2)) {
        UT_StopTimer(d->stRp.pstTimer);
        VCORE_SetReqState(chnl, req, 5);
    }
    SPieceCtx* p = static_cast<SPieceCtx*>(req->pvTempMsg);
    const uint8_t* buf = copy_of(d);
    uint32_t total = 0;
    switch (req->usReqState) {
    case 1:
        return rp_sent(kName, chnl, req, VCORE_SetChnlMode(chnl, kModePlay, &d->stRp));
    case 2:
        st = chk(msg, chnl, CMD_TYPE_RESP, kChnlMode);
        if (st != 0) return rp_done(kName, chnl, req, st);
        set_flag(chnl, 2);
        UT_StartTimer(d->stRp.pstTimer, d->stRp.uiTimeLimit, VCORE_RecPlayTerminator, chnl);
        p = static_cast<SPieceCtx*>(UT_calloc(1, sizeof(SPieceCtx)));
        if (p == nullptr) return rp_done(kName, chnl, req, VAPI_ERR_NOMEM);
        req->pvTempMsg = p;
        p->uiBufLeft = d->stRp.uiBufLen;
        p->ucFirst = 1;
        p->pucPos = buf;
        if (!take_frame(p, buf, d->stRp.uiBufLen, &total)) {
            p->uiBufLeft = 0;
            UT_StopTimer(d->stRp.pstTimer);
            return mode_stop(kName, chnl, req, 5);
        }
        return rp_sent(kName, chnl, req, send_piece(chnl, p));
    case 3:
        if (p == nullptr) return rp_done(kName, chnl, req, VAPI_ERR_NOMEM);
        // A failed or timed-out piece does not stop the playing.
        if (chk(msg, chnl, CMD_TYPE_RESP, p->usLastFcode) == VCORE_RECPLAY_END) {
            UT_Log(VCORE, 1, "StartPlaying:VAPI_IND_STOP_REC_PLAY\r\n");
            return mode_stop(kName, chnl, req, 4);
        }
        if (p->pucPos == nullptr &&
            (!take_frame(p, buf, d->stRp.uiBufLen, &total) || total == kFrameHead)) {
            p->uiBufLeft = 0;
            UT_StopTimer(d->stRp.pstTimer);
            return mode_stop(kName, chnl, req, 5);
        }
        stay(chnl, req);
        return rp_sent(kName, chnl, req, send_piece(chnl, p));
    case 4:
        return rp_sent(kName, chnl, req, VCORE_SetChnlMode(chnl, kModeStop, &d->stRp));
    case 5: {
        SVcoreCmdView h;
        if (is_piece_answer(msg, &h)) {
            st = chk(msg, chnl, CMD_TYPE_RESP, h.fcode);
            return st != 0 ? rp_done(kName, chnl, req, st) : mode_again(kName, chnl, req);
        }
        return mode_answer(kName, chnl, req, msg);
    }
    default:
        return rp_done(kName, chnl, req, VAPI_ERR_ALREADY_INIT);
    }
}

VapiStatus VCORE_ConvertHostSpeechData(SChnl* chnl, SGtlMsg* msg) {
    static const char kName[] = "VCORE_ConvertHostSpeechData";
    VapiStatus st = 0;
    SRpReq* d = nullptr;
    SVapiReq* req = rp_machine(kName, chnl, msg, &d, &st);
    if (req == nullptr) return st;
    SConvCtx* x = static_cast<SConvCtx*>(req->pvTempMsg);
    const uint8_t* in = copy_of(d);
    uint32_t total = 0;
    if (req->usReqState > 2 && x == nullptr) return rp_done(kName, chnl, req, VAPI_ERR_NOMEM);
    switch (req->usReqState) {
    case 1:
        return rp_sent(kName, chnl, req, VCORE_SetChnlMode(chnl, kModePlay, &d->stRp));
    case 2:
        st = chk(msg, chnl, CMD_TYPE_RESP, kChnlMode);
        if (st != 0) return rp_done(kName, chnl, req, st);
        x = static_cast<SConvCtx*>(UT_calloc(1, sizeof(SConvCtx)));
        if (x == nullptr) return rp_done(kName, chnl, req, VAPI_ERR_NOMEM);
        req->pvTempMsg = x;
        x->stPiece.uiBufLeft = d->stRp.uiBufLen;
        x->stPiece.ucFirst = 1;
        x->stPiece.pucPos = in;
        x->stSink.stAcc.ucHdrKind = 1;
        x->stSink.uiSpaceLeft = d->stRp.uiOutLen;
        if (!take_frame(&x->stPiece, in, d->stRp.uiBufLen, &total)) {
            x->stPiece.uiBufLeft = 0;
            return mode_stop(kName, chnl, req, 5);
        }
        return rp_sent(kName, chnl, req, send_piece(chnl, &x->stPiece));
    case 3: {
        SVcoreCmdView h;
        if (VCORE_ReadCmdHdr(msg, &h) && h.cmdtype == CMD_TYPE_EVENT) {
            const uint16_t f = h.fcode == kSyncDat ? kSyncDat : kSyncEof;
            st = chk(msg, chnl, CMD_TYPE_EVENT, f);
            if (x->stSink.stAcc.pucBuf == nullptr && h.length <= 16) {
                UT_ErrorLog(VCORE, "Invalid SYNCDAT/SYNCEOF packet recieved\r\n");
                return st != 0 ? rp_done(kName, chnl, req, st) : 0;  // then states 4 and 5
            }
            const int r = gather(&x->stSink, msg, f);
            if (r == VAPI_ERR_NOMEM) return rp_done(kName, chnl, req, r);
            if (r != 0 || !store_frame(&x->stSink, d->stRp.pucOutBuf, d->stRp.uiOutLen)) stay(chnl, req);
            return 0;
        }
        // The answer to a piece; a failed one does not stop the conversion.
        (void)chk(msg, chnl, CMD_TYPE_RESP, x->stPiece.usLastFcode);
        if (x->stPiece.pucPos == nullptr &&
            (!take_frame(&x->stPiece, in, d->stRp.uiBufLen, &total) || total == kFrameHead)) {
            x->stPiece.uiBufLeft = 0;
            // The input is done: the channel leaves the mode, converted frames
            // still on their way are kept until its answer.
            return mode_stop(kName, chnl, req, 6);
        }
        stay(chnl, req);
        return rp_sent(kName, chnl, req, send_piece(chnl, &x->stPiece));
    }
    case 4:
        return 0;
    case 5:
        return rp_sent(kName, chnl, req, VCORE_SetChnlMode(chnl, kModeStop, &d->stRp));
    case 6:
        return end_state(kName, chnl, req, msg, &x->stSink);
    default:
        return rp_done(kName, chnl, req, VAPI_ERR_ALREADY_INIT);
    }
}

// ---------------------------------------------------------------- API calls

namespace {

// The checks the two start calls share, after their buffer check: the
// connection, or null with the call's code.
SChnl* start_front(const char* call, ConnId id, uint8_t media_host, uint8_t coding, uint8_t source,
                   const SCodecEntry** row, VapiStatus* st) {
    SChnl* c = nullptr;
    *st = VAPI_ERR_INVALID_PARAM;
    if (media_host > 1) {
        UT_ErrorLog(VAPI, "%s:Invalid MediaHost %d\r\n", call, media_host);
    } else if (source < 1 || source > 3) {
        UT_ErrorLog(VAPI, "%s:Invalid Source type %d\r\n", call, source);
    } else if ((c = DMGR_GetConnection(id)) == nullptr) {
        UT_ErrorLog(VAPI, "%s:Invalid connection id\r\n", call);
        *st = VAPI_ERR_INVALID_CONNID;
    } else if (!VAPI_DevUp(c->pstDev)) {
        UT_ErrorLog(VAPI, "%s: Device is not up\r\n", call);
        *st = VAPI_ERR_DEV_NOT_UP;
        c = nullptr;
    } else if (coding >= VAPI_CODEC_COUNT) {
        UT_ErrorLog(VAPI, "%s:Invalid coding scheme %d\r\n", call, coding);
        c = nullptr;
    } else {
        const SDeviceConfig* t = DMGR_GetVAPIDeviceConfig(c->pstDev->ucDevType);
        *row = t ? &t->astCodec[coding] : nullptr;
        if (*row == nullptr || (*row)->ucSupported != 1) {
            UT_ErrorLog(VAPI, "%s:Invalid coding type for device\r\n", call);
            c = nullptr;
        } else if (c->ucState == VAPI_CONN_DESTROYING) {
            UT_ErrorLog(VAPI, "%s: Connection is being destroyed\r\n", call);
            *st = VAPI_ERR_CONN_DESTROYING;
            c = nullptr;
        } else {
            *st = 0;
        }
    }
    return c;
}

// A request and its data (with `copy` bytes after it); null when memory is short.
SVapiReq* alloc_rp(const char* call, uint32_t copy, bool timer, SRpReq** d) {
    SVapiReq* req = VCORE_AllocReq();
    if (req == nullptr) {
        UT_ErrorLog(VAPI, "%s:No memory avilable\r\n", call);
        return nullptr;
    }
    size_t total = 0;
    *d = __builtin_add_overflow(sizeof(SRpReq), size_t{copy}, &total) ? nullptr
                                                                       : static_cast<SRpReq*>(UT_calloc(1, total));
    SUtTimer* t = timer && *d ? UT_CreateTimer() : nullptr;
    if (*d == nullptr || (timer && t == nullptr)) {
        UT_ErrorLog(VAPI, "No memory avilable\r\n");
        std::free(*d);
        std::free(req);
        return nullptr;
    }
    (*d)->stRp.pstTimer = t;
    return req;
}

VapiStatus not_init(const char* call) {
    VCORE_PrintNotInit(call);
    return VAPI_ERR_NOT_INIT;
}

void count_start(SChnl* c, int starts, int delta) {
    lock_counts(c);
    c->auiRecPlayCount[starts] = static_cast<uint32_t>(c->auiRecPlayCount[starts] + delta);
    unlock_counts(c);
}

// The stop calls: the connection, its device, a start to stop.
VapiStatus stop_call(const char* call, ConnId id, int stops, int starts, VapiStatus none, const char* none_text) {
    if (!bVapiInitialized_g) return not_init(call);
    UT_Log(VAPI, 1, "Entered %s\r\n", call);
    SChnl* c = DMGR_GetConnection(id);
    VapiStatus st = 0;
    if (c == nullptr) {
        UT_ErrorLog(VAPI, "%s:Invalid connection id\r\n", call);
        st = VAPI_ERR_INVALID_CONNID;
    } else if (!VAPI_DevUp(c->pstDev)) {
        UT_ErrorLog(VAPI, "%s: Device is not up\r\n", call);
        st = VAPI_ERR_DEV_NOT_UP;
    } else {
        lock_counts(c);
        if (c->auiRecPlayCount[stops] >= c->auiRecPlayCount[starts])
            st = none;
        else
            c->auiRecPlayCount[stops]++;
        unlock_counts(c);
        if (st != 0) UT_ErrorLog(VAPI, "%s\r\n", none_text);
    }
    UT_Log(VAPI, 1, "Exiting %s Status = %d\r\n", call, st);
    return st;
}

}  // namespace

VapiStatus VAPI_StartRecording(ConnId id, uint8_t media_host, uint8_t coding, uint8_t source, uint32_t limit,
                               uint8_t* buf, uint32_t len, PFNReqCompletionCallback frame_handler, SRequest* r) {
    static const char kCall[] = "VAPI_StartRecording";
    if (!bVapiInitialized_g) return not_init(kCall);
    UT_Log(VAPI, 1, "Entered %s\r\n", kCall);
    VapiStatus st = VAPI_ERR_INVALID_PARAM;
    const SCodecEntry* row = nullptr;
    SChnl* c = nullptr;
    if (buf == nullptr && frame_handler == nullptr)
        UT_ErrorLog(VAPI, "VAPI_StartRecording:Pointer to buffer and frame handler function both are NULL\r\n");
    else
        c = start_front(kCall, id, media_host, coding, source, &row, &st);
    if (c != nullptr) {
        count_start(c, kStartsRec, 1);
        SRpReq* d = nullptr;
        SVapiReq* req = alloc_rp(kCall, 0, true, &d);
        if (req == nullptr) {
            count_start(c, kStartsRec, -1);
            st = VAPI_ERR_NOMEM;
        } else {
            SRecPlayData& p = d->stRp;
            p.ucMediaHost = media_host;
            p.ucInCoding = source_coding(c, source);
            p.ucRecSource = source;
            p.uiTimeLimit = limit;
            p.ucOutCoding = static_cast<uint8_t>(row->usDspCode);
            p.pucBuf = frame_handler ? nullptr : buf;
            p.uiBufLen = frame_handler ? 0 : len;
            p.pfnFrameHandler = frame_handler;
            st = VCORE_SubmitNewReq(c, req, id, 0, d, VCORE_StartRecording, r);
        }
    }
    UT_Log(VAPI, 1, "Exiting %s Status = %d\r\n", kCall, st);
    return st;
}

VapiStatus VAPI_StopRecording(ConnId id) {
    return stop_call("VAPI_StopRecording", id, kStopsRec, kStartsRec, VAPI_ERR_NO_REC_START,
                     "VAPI_StopRecording: No start recording called w.r.t. to stop recording");
}

VapiStatus VAPI_StartPlaying(ConnId id, uint8_t media_host, uint8_t coding, uint8_t source, uint32_t limit,
                             const uint8_t* buf, uint32_t len, SRequest* r) {
    static const char kCall[] = "VAPI_StartPlaying";
    if (!bVapiInitialized_g) return not_init(kCall);
    UT_Log(VAPI, 1, "Entered %s\r\n", kCall);
    VapiStatus st = VAPI_ERR_INVALID_PARAM;
    const SCodecEntry* row = nullptr;
    SChnl* c = nullptr;
    if (buf == nullptr)
        UT_ErrorLog(VAPI, "VAPI_StartPlaying:Pointer to buffer and frame handler function both are NULL\r\n");
    else
        c = start_front(kCall, id, media_host, coding, source, &row, &st);
    if (c != nullptr) {
        count_start(c, kStartsPlay, 1);
        SRpReq* d = nullptr;
        SVapiReq* req = alloc_rp(kCall, len, true, &d);
        if (req == nullptr) {
            count_start(c, kStartsPlay, -1);
            st = VAPI_ERR_NOMEM;
        } else {
            SRecPlayData& p = d->stRp;
            p.ucMediaHost = media_host;
            p.ucInCoding = static_cast<uint8_t>(row->usDspCode);
            p.ucPlayDest = source;
            p.uiTimeLimit = limit;
            p.ucOutCoding = source_coding(c, source);
            std::memcpy(d + 1, buf, len);
            p.pucBuf = reinterpret_cast<uint8_t*>(d + 1);
            p.uiBufLen = len;
            st = VCORE_SubmitNewReq(c, req, id, 0, d, VCORE_StartPlaying, r);
        }
    }
    UT_Log(VAPI, 1, "Exiting %s Status = %d\r\n", kCall, st);
    return st;
}

VapiStatus VAPI_StopPlaying(ConnId id) {
    return stop_call("VAPI_StopPlaying", id, kStopsPlay, kStartsPlay, VAPI_ERR_NO_PLAY_START,
                     "VAPI_StopPlaying: No Start_Playing called w.r.t. to stop playing");
}

VapiStatus VAPI_ConvertHostSpeechData(ConnId id, const uint8_t* in, uint32_t in_len, uint8_t in_coding,
                                      uint8_t* out, uint32_t* out_len, uint8_t out_coding, SRequest* r) {
    static const char kCall[] = "VAPI_ConvertHostSpeechData";
    if (!bVapiInitialized_g) return not_init(kCall);
    UT_Log(VAPI, 1, "Entered %s\r\n", kCall);
    VapiStatus st = 0;
    SChnl* c = DMGR_GetConnection(id);
    SRpReq* d = nullptr;
    SVapiReq* req = nullptr;
    if (c == nullptr) {
        UT_ErrorLog(VAPI, "VAPI_ConvertHostSpeechData:Invalid connection id\r\n");
        st = VAPI_ERR_INVALID_CONNID;
    } else if (!VAPI_DevUp(c->pstDev)) {
        UT_ErrorLog(VAPI, "VAPI_ConvertHostSpeechData: Device is not up\r\n");
        st = VAPI_ERR_DEV_NOT_UP;
    } else if ((in == nullptr && in_len != 0) || out == nullptr || out_len == nullptr) {
        UT_ErrorLog(VAPI, "VAPI_ConvertHostSpeechData: Invalid buffer\r\n");
        st = VAPI_ERR_INVALID_PARAM;
    } else if ((req = alloc_rp(kCall, in_len, false, &d)) == nullptr) {
        st = VAPI_ERR_NOMEM;
    } else {
        SRecPlayData& p = d->stRp;
        p.ucMediaHost = 1;
        p.ucInCoding = in_coding;
        p.ucOutCoding = out_coding;
        if (in_len) std::memcpy(d + 1, in, in_len);
        p.pucBuf = reinterpret_cast<uint8_t*>(d + 1);
        p.uiBufLen = in_len;
        p.pucOutBuf = out;
        p.uiOutLen = *out_len;
        d->puiConverted = out_len;
        st = VCORE_SubmitNewReq(c, req, id, 0, d, VCORE_ConvertHostSpeechData, r);
    }
    UT_Log(VAPI, 1, "Exiting %s Status = %d\r\n", kCall, st);
    return st;
}
