// Conferences and participants: a conference made on the DSP and
// registered under the caller's id, TDM-side and IP-side participants
// (connections whose DSP channel belongs to a conference), and the
// destruction of a conference with all its participants. Conference
// commands go to the device's supervisor channel; steps that must run on a
// participant's channel go there as a hand-over copy of the request.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/vapi/mspcmds.h"
#include "VAPI/common/vapi/vcore.h"

namespace {

// State of a creation whose object on the DSP is being destroyed again
// (the DSP named an id the library cannot take); its answer ends the
// request with the failure kept.
constexpr uint16_t kRollback = 20;

// Data of a conference creation: the conference as the caller gave it, its
// parameter and DTS blocks in the same allocation (the registered
// conference gets copies of its own).
struct SConfCreateData {
    // Its pstParams points at stParams below, and its pstDts at stDts or stays null. Both pointers
    // hold only as long as this request data does, which is why VCORE_InitConference copies the
    // blocks instead of keeping the pointers.
    SConf stConf;
    SConfParams stParams;
    SConfDtsParams stDts;
    // The failure that started a rollback. The answer to the destroy command advances the request
    // to kRollback + 1, where this status is reported whatever that answer says.
    VapiStatus iSaved;
};

// Data of a participant creation: the connection as it will be, its
// parameter block (copied for the new channel), its conference by id.
struct SPartCreateData {
    // Handed to VCORE_InitChannel as the pattern of the new channel. Its pvConnParams is set only
    // around that call, to a separately allocated copy of stParams.
    SChnl stTmpl;
    SVoIPParams stParams;
    // An id and not a pointer, since the conference may be destroyed between two steps. Each
    // supervisor step that needs the conference looks it up again and checks its device.
    uint32_t uiConfId;
    // The conference's number on the DSP, noted in state 1. A rollback in state 2 can then name
    // the conference to the DSP even when the lookup by id finds nothing any more.
    uint16_t usConfNo;
    VapiStatus iSaved;
};

// Data of a conference destruction.
struct SConfDestroyData {
    // Looked up again at each step of the machine, so a conference that has gone in the meantime
    // ends the request with an error instead of being reached through an old pointer.
    uint32_t uiConfId;
    uint16_t usPartChnl;  // the participant whose destroy command was sent
};

// ---------------------------------------------------------------- helpers

SChnl* first_participant(const SConf* conf) {
    for (SChnl* p : conf->apstParticipants)
        if (p) return p;
    return nullptr;
}

// Chooses between the two ways to destroy a participant: an open voice must first be switched off
// on the participant's own channel, a closed one lets the destroy command go out at once. A
// channel without a parameter block counts as closed.
bool voice_open(const SChnl* p) {
    const SVoIPParams* v = static_cast<const SVoIPParams*>(p->pvConnParams);
    return v && v->stVopena.uVoiceOperation != 0;
}

// Adds 1 to a request's state under its channel's list lock.
void bump_state(SChnl* chnl, SVapiReq* req) {
    UT_SemWait(chnl->pstListLock, UT_WAIT_FOREVER);
    req->usReqState++;
    UT_SemPost(chnl->pstListLock);
}

// Closes a participant channel of the conference (not any other channel).
void close_participant(SVapiDevice* dev, uint16_t chnl_id, const SConf* conf) {
    // The lock covers both the lookup and the close, so the channel that was checked is the one
    // that gets closed.
    VCORE_DispatchLock();
    SChnl* p = DMGR_GetChannel(dev->uiDevId, chnl_id);
    // The id may by now belong to nothing or to some other channel. Only a TDM-side or IP-side
    // participant (kind 0 or 1) that still points at this very conference is closed, and the
    // supervisor channel is ruled out explicitly.
    if (p && p != &dev->stSupvChnl && p->pstConf == conf && p->ucPartKind < 2) VCORE_CloseChnl(p);
    VCORE_DispatchUnlock();
}

// Reads the number the DSP gave the new object. Conference creation and participant creation share
// it; an answer too short to hold the word counts as an unexpected response.
VapiStatus conf_no_word(const SGtlMsg* msg, uint16_t* out) {
    return VCORE_FifoWord(msg, 10, out) ? 0 : VAPI_ERR_UNEXPECTED_RESP;
}

// The front of the two creation machines: entry trace, channel, head
// request advanced by one; null when the machine returns *ret.
SVapiReq* create_front(const char* name, SChnl* chnl, SGtlMsg* msg, VapiStatus* ret) {
    UT_Log(VCORE, 1, "Entered %s\r\n", name);
    if (chnl == nullptr) {
        UT_ErrorLog(VCORE, "Exiting..Invalid Chnl Pointer passed\r\n");
        *ret = VAPI_ERR_INVALID_PARAM;
        return nullptr;
    }
    // The state seen by the machines is the one after this advance. A case label therefore names
    // the step being entered: 1 is the launch, 2 the answer to the first command.
    SVapiReq* req = VCORE_MachineHead(name, chnl, msg, ret);
    if (req) UT_Log(VCORE, 2, "%s: Req state = %d, Conn = %d\r\n", name, req->usReqState, req->uiID);
    return req;
}

// Each way out of the two creation machines after the head request was found comes through here.
// The request must not be touched afterwards, because completing it may release it.
VapiStatus create_done(const char* name, SChnl* chnl, SVapiReq* req, VapiStatus st) {
    UT_Log(VCORE, 2, "%s: Completing Req (State = %d) Status = %d Conn %d\r\n", name, req->usReqState, st,
           req->uiID);
    VapiStatus ret = VCORE_CompleteReq(chnl, req, st);
    UT_Log(VCORE, 2, "%s: Exiting with status %d\r\n", name, ret);
    return ret;
}

// Destroys again what the DSP made for a creation that cannot go on; the
// request ends with `st` when the DSP answered.
VapiStatus roll_back(SChnl* supv, SVapiReq* req, VapiStatus* saved, VapiStatus st, bool part, uint16_t id,
                     uint16_t conf_no) {
    UT_ErrorLog(VCORE, "%s %u refused (%d): destroyed again on the DSP\r\n", part ? "Participant" : "Conference",
                id, st);
    *saved = st;
    // Set before the command goes out, so that the answer finds 20 and advances it to 21, the
    // kRollback + 1 case of both creation machines.
    VCORE_SetReqState(supv, req, kRollback);
    if (part)
        VCORE_DestroyPart(supv, id, conf_no);
    else
        VCORE_DestroyConf(supv, conf_no);  // a lost send ends in the time-out
    return 0;
}

// ---------------------------------------------------------------- destruction

VapiStatus conf_destroy_done(SChnl* supv, SVapiReq* req, VapiStatus st) {
    // Ends a conference destruction on success and on failure alike. The data may be missing and
    // the conference may be unknown or on another device; then nothing is unregistered and the
    // request just completes with st.
    const SConfDestroyData* d = static_cast<const SConfDestroyData*>(req->pvData);
    SConf* conf = d ? DMGR_GetConfById(d->uiConfId) : nullptr;
    if (conf && conf->pstDev == supv->pstDev) {
        // Decided by the participant slots and not by st: an empty conference is unregistered even
        // when the DSP refused the destroy command.
        if (first_participant(conf) == nullptr) {
            std::free(conf->pstParams);
            std::free(conf->pstDts);
            // Both blocks belong to the conference and are released before DMGR_RemoveConf; the
            // pointers are cleared so that the record does not reach it with stale addresses.
            conf->pstParams = nullptr;
            conf->pstDts = nullptr;
            DMGR_RemoveConf(conf->pstDev, conf->usConfNo);
        } else {
            // Its participants still point at it: it stays until they are gone.
            UT_ErrorLog(VCORE, "VCORE_DestroyConference: conference %u kept, participants remain\r\n",
                        d->uiConfId);
        }
    }
    UT_Log(VCORE, 2, "VCORE_DestroyConference Completing req (state=%d status=%d conn=%u)\r\n", req->usReqState, st,
           req->uiID);
    return VCORE_CompleteReq(supv, req, st);
}

// Closes the participant's channel whatever st says, then completes the request. An id that names
// no channel, or a channel outside any conference, leaves the channels as they are.
VapiStatus part_destroy_done(SChnl* supv, SVapiReq* req, VapiStatus st) {
    const uint16_t* id = static_cast<const uint16_t*>(req->pvData);
    if (id) {
        SChnl* p = DMGR_GetChannel(supv->pstDev->uiDevId, *id);
        if (p && p->pstConf) close_participant(supv->pstDev, *id, p->pstConf);
    }
    UT_Log(VCORE, 2, "VCORE_DestroyParticipant Completing req (state=%d status=%d conn=%u)\r\n", req->usReqState,
           st, req->uiID);
    return VCORE_CompleteReq(supv, req, st);
}

// The hand-over copy serves both destroy machines, so a failure on the participant's side has to
// find the matching ending. The handler stored in the main request tells which one it is.
VapiStatus main_fail(SChnl* supv, SVapiReq* main, VapiStatus st) {
    if (main->pfnReqHdlr == VCORE_DestroyConference) return conf_destroy_done(supv, main, st);
    return part_destroy_done(supv, main, st);
}

// Submits a hand-over copy of the supervisor's request to the participant's
// channel, where it switches the participant's voice off. The request may
// be gone when this returns 0.
VapiStatus submit_copy(SChnl* supv, SVapiReq* req, SChnl* part) {
    SVapiReq* copy = VCORE_AllocReq();
    if (copy == nullptr) {
        UT_ErrorLog(VCORE, "No memory avilable\r\n");
        return main_fail(supv, req, VAPI_ERR_NOMEM);
    }
    copy->uiID = req->uiID;
    // The copy starts with the main request's state, which is 1 in both callers. The advance on
    // the participant's channel makes it 2, the value part_copy takes as its launch.
    copy->usReqState = req->usReqState;
    copy->pvTempMsg = supv;  // the copy's channel of origin; never released with it
    copy->uiReqId = req->uiReqId;
    // The same handler is called for the participant's channel; destroy_front sees that it is not
    // the supervisor's and passes the call to part_copy.
    copy->pfnReqHdlr = req->pfnReqHdlr;
    copy->ucLevel = req->ucLevel;
    const VapiStatus st = VCORE_ProcessRequest(part, copy);
    // Pending is no failure here: the participant's channel has accepted the copy. In both
    // accepted cases the main request stays at the head of the supervisor's list and is moved on
    // by part_copy.
    if (st != 0 && st != VAPI_ERR_PENDING) {
        // Refused by the participant's channel (a copy without callback is
        // never released there).
        copy->pvTempMsg = nullptr;
        VCORE_FreeReq(copy);
        return main_fail(supv, req, st);
    }
    return 0;
}

// The copy is done: off the participant's list, released, and the
// participant's next request runs.
void end_copy(SChnl* part, SVapiReq* copy) {
    UT_SemWait(part->pstListLock, UT_WAIT_FOREVER);
    UT_RemoveNode(part->pstReqList, copy);
    // Read under the same lock as the removal, so it describes the list exactly as the copy left
    // it. The next request is started only after the lock is released.
    const bool more = !UT_IsListEmpty(part->pstReqList);
    UT_SemPost(part->pstListLock);
    // pvTempMsg holds the supervisor channel here and not a message. Clearing it keeps
    // VCORE_FreeReq from releasing a channel that is still in use.
    copy->pvTempMsg = nullptr;
    copy->pvData = nullptr;
    VCORE_FreeReq(copy);
    if (more) VCORE_ProcessRequest(part, nullptr);
}

// The hand-over copy on a participant's channel: voice off (its launch),
// then on its answer the participant destroy command on the supervisor
// channel. It never completes on its own; the main request hears of it.
VapiStatus part_copy(SChnl* part, SGtlMsg* msg) {
    if (VCORE_GetHeadReq(part) == nullptr) return VAPI_ERR_ALREADY_INIT;
    if (VCORE_IsNoAnswer(msg)) return VAPI_ERR_INVALID_PARAM;
    SVapiReq* copy = VCORE_GetHeadAndAdvance(part);
    SChnl* supv = static_cast<SChnl*>(copy->pvTempMsg);
    // The main request is found as the head of the supervisor's list, so it has to stay there
    // while the copy runs. Taking it off early would make the copy advance some other request.
    SVapiReq* main = supv ? VCORE_GetHeadReq(supv) : nullptr;
    // With no main request left, or with the participant out of its conference, there is nothing
    // to report to and no conference number to send, so the copy is just dropped.
    if (main == nullptr || part->pstConf == nullptr) {
        end_copy(part, copy);
        return 0;
    }
    if (copy->usReqState == 2) {
        // Keeps the main request in step with the copy: it goes from 1 to 2 here and from 2 to 3
        // on the answer. The answer to the participant destroy command then brings it to 4, the
        // same state the path without open voice reaches from 3.
        bump_state(supv, main);
        SVoIPParams* v = static_cast<SVoIPParams*>(part->pvConnParams);
        VapiStatus st = VAPI_ERR_INVALID_PARAM;
        if (v) {
            // Written into the channel's own parameter block, so voice_open reports this
            // participant as closed from now on.
            v->stVopena.uVoiceOperation = 0;
            st = VCORE_VoipVopena(part, &v->stVopena, nullptr);
        }
        if (st != 0) {
            // The copy has to leave the list before main_fail runs, since ending a participant
            // destruction closes this very channel.
            end_copy(part, copy);
            main_fail(supv, main, st);
        }
        return 0;  // whatever happened is reported to the main request
    }
    if (msg == nullptr) return VAPI_ERR_INVALID_PARAM;
    bump_state(supv, main);
    const VapiStatus st = VCORE_CheckStatus(msg, part->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8000);
    // Saved before end_copy, which can start the participant's next request, and used afterwards
    // without going back to the channel.
    const uint16_t id = part->usChnlId;
    const uint16_t conf_no = part->pstConf->usConfNo;
    end_copy(part, copy);
    if (st != 0) {
        main_fail(supv, main, st);
        return 0;
    }
    VCORE_DestroyPart(supv, id, conf_no);
    return 0;
}

// The front of the two destroy machines: entry trace, channel, the
// hand-over copy when called on a participant's channel, head request
// advanced by one; null when the machine returns *ret.
SVapiReq* destroy_front(const char* name, SChnl* chnl, SGtlMsg* msg, VapiStatus* ret) {
    UT_Log(VCORE, 1, "Entered %s\r\n", name);
    if (chnl == nullptr) {
        UT_ErrorLog(VCORE, "Invalid ChnlId Passed to %s\r\n", name);
        *ret = VAPI_ERR_INVALID_PARAM;
        return nullptr;
    }
    // The destroy handlers run on two kinds of channel. On the supervisor's they drive the main
    // request; on a participant's they can only be serving a hand-over copy, and the caller
    // returns what part_copy returned.
    if (chnl->usChnlId != SUPV_CHANNEL) {
        *ret = part_copy(chnl, msg);
        return nullptr;
    }
    SVapiReq* req = VCORE_MachineHead(name, chnl, msg, ret);
    if (req) UT_Log(VCORE, 2, "%s: Conn %u Req state = %d\r\n", name, chnl->uiConnId, req->usReqState);
    return req;
}

// The next participant of a conference destruction (or the conference
// itself when none is left); `kept` is the status of the participant
// destroyed before.
VapiStatus next_part(SChnl* supv, SVapiReq* req, SConfDestroyData* d, SConf* conf, VapiStatus kept) {
    // The slots are searched from the start each time. This works as a loop over the answers
    // because the participant just destroyed has been closed before the next search.
    SChnl* p = first_participant(conf);
    if (p == nullptr) {
        if (kept != 0) return conf_destroy_done(supv, req, kept);
        // The answer advances 4 to 5, where the status of the conference destroy command is
        // checked.
        VCORE_SetReqState(supv, req, 4);
        VCORE_DestroyConf(supv, conf->usConfNo);
        return 0;
    }
    // Noted before either path starts, because case 4 of VCORE_DestroyConference closes the
    // channel recorded here.
    d->usPartChnl = p->usChnlId;
    if (!voice_open(p)) {
        // Skips the two steps of switching the voice off. The destroy command's answer advances 3
        // to 4, as it does after a hand-over copy.
        VCORE_SetReqState(supv, req, 3);
        VCORE_DestroyPart(supv, p->usChnlId, conf->usConfNo);
        return 0;
    }
    // Restarts the count for each participant with open voice: the copy takes over the 1, and the
    // two advances in part_copy bring the main request back to 3.
    VCORE_SetReqState(supv, req, 1);
    return submit_copy(supv, req, p);
}

}  // namespace

// ---------------------------------------------------------------- builders

VapiStatus VCORE_CreateConf(SChnl* ch, const SConfParams* p) {
    if (ch == nullptr || p == nullptr) return VAPI_ERR_INVALID_PARAM;
    // P0 goes into bit 0 and P1 into bit 1, so P0 = 1 and P1 = 1 give 3. In all the builders here
    // the number before the word array is 6 plus twice the word count: 10 for 2 words, 14 for 4,
    // 22 for 8, 32 for 13. Change both together.
    const uint16_t w[2] = {0, static_cast<uint16_t>(p->P0 | p->P1 << 1)};
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_SUPV, 0x9310, 10, w, 2);
}

VapiStatus VCORE_ConfSetDTS(SChnl* ch, uint16_t conf_no, const SConfDtsParams* d) {
    if (ch == nullptr || d == nullptr) return VAPI_ERR_INVALID_PARAM;
    // Three leading words and the ten values of T fill the 13 words exactly; T[0] lands in w[3]
    // and T[9] in w[12].
    uint16_t w[13] = {0, conf_no, d->ucDtsOn};
    for (int i = 0; i < 10; i++) w[3 + i] = static_cast<uint16_t>(d->T[i]);
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_SUPV, 0x9316, 32, w, 13);
}

// The side must be 0 (TDM) or 1 (IP), the values ucPartKind has for participants. The command goes
// to the supervisor channel because the participant has no channel of its own yet.
VapiStatus VCORE_CreatePart(SChnl* ch, uint8_t side, uint16_t timeslot, uint16_t conf_no) {
    if (ch == nullptr || side > 1) return VAPI_ERR_INVALID_PARAM;
    const uint16_t w[4] = {0, side, timeslot, conf_no};
    return VCORE_SendWords(ch, SUPV_CHANNEL, CMD_CLASS_SUPV, 0x9312, 14, w, 4);
}

VapiStatus VCORE_PartAGCSET(SChnl* ch, const SPartAgcParams* p) {
    if (ch == nullptr || p == nullptr) return VAPI_ERR_INVALID_PARAM;
    // The limits on A0 to A3 keep each value inside its bits in the packed word below; a larger
    // one would spill into its neighbour.
    if (p->A0 > 1 || p->A1 > 1 || p->A2 > 2 || p->A3 > 2 || p->A[0] % 8 != 0 || p->A[1] % 8 != 0 ||
        p->A[2] > 120 || p->A[4] > 120)
        return VAPI_ERR_INVALID_PARAM;
    // A0 takes bit 0, A1 bit 1, A2 bits 2 and 3, A3 bits 4 and 5. With A0 = 1, A1 = 1, A2 = 2 and
    // A3 = 1 the word is 1 + 2 + 8 + 16 = 27.
    uint16_t w[8] = {0, static_cast<uint16_t>(p->A0 | p->A1 << 1 | p->A2 << 2 | p->A3 << 4)};
    for (int i = 0; i < 6; i++) w[2 + i] = static_cast<uint16_t>(p->A[i]);
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_CONN, 0x80D1, 22, w, 8);
}

VapiStatus VCORE_ConfSetPartDgain(SChnl* ch, uint8_t gain) {
    if (ch == nullptr || gain > 5) return VAPI_ERR_INVALID_PARAM;
    const uint16_t w[2] = {0, gain};
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_SUPV, 0x9319, 10, w, 2);
}

// Returns 0 even when the send failed, so callers keep the request waiting and set its state
// before the call. A null channel is a programming error, caught by the assertion only.
VapiStatus VCORE_DestroyConf(SChnl* ch, uint16_t conf_no) {
    UT_ASSERT(ch != nullptr);
    const uint16_t w[2] = {0, conf_no};
    // A failed send ends in the response time-out of the request.
    (void)VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_SUPV, 0x9311, 10, w, 2);
    return 0;
}

// Registers a conference with parameter blocks of its own. Null means that nothing was registered
// and nothing is left allocated; the one caller reports each such failure as lack of memory.
SConf* VCORE_InitConference(SVapiDevice* dev, uint16_t conf_no, const SConf* rec) {
    if (dev == nullptr || rec == nullptr || rec->pstParams == nullptr) return nullptr;
    SConfParams* params = static_cast<SConfParams*>(UT_calloc(1, sizeof(SConfParams)));
    SConfDtsParams* dts = static_cast<SConfDtsParams*>(UT_calloc(1, sizeof(SConfDtsParams)));
    const SConfDefaults* defaults = DMGR_GetConfDefaults();
    // The defaults are needed only when the caller gave no DTS block. Checking this before
    // DMGR_AddConf means a registered conference never has to be taken back here.
    if (params == nullptr || dts == nullptr || (rec->pstDts == nullptr && defaults == nullptr)) {
        std::free(params);
        std::free(dts);
        return nullptr;
    }
    SConf* c = DMGR_AddConf(dev, conf_no, rec->uiConfId);
    if (c == nullptr) {
        std::free(params);
        std::free(dts);
        return nullptr;
    }
    *params = *rec->pstParams;
    *dts = rec->pstDts ? *rec->pstDts : defaults->stDts;
    // The flag wins over the block: DTS is switched on even if the block has it off. With the flag
    // at 0 the setting of the block or the defaults stands, so defaults with DTS on still lead to
    // the DTS command.
    if (rec->ucDtsFlag) dts->ucDtsOn = 1;
    c->uiConfId = rec->uiConfId;
    c->usConfNo = conf_no;
    c->pstDev = dev;
    c->pstParams = params;
    c->ucDtsFlag = rec->ucDtsFlag;
    c->pstDts = dts;
    return c;
}

// ---------------------------------------------------------------- state machines

VapiStatus VCORE_CreateConference(SChnl* chnl, SGtlMsg* msg) {
    static const char kName[] = "VCORE_CreateConference";
    VapiStatus st = 0;
    SVapiReq* req = create_front(kName, chnl, msg, &st);
    if (req == nullptr) return st;
    SConfCreateData* d = static_cast<SConfCreateData*>(req->pvData);
    if (d == nullptr) return create_done(kName, chnl, req, VAPI_ERR_INVALID_PARAM);
    SVapiDevice* dev = chnl->pstDev;
    switch (req->usReqState) {
    case 1:
        st = VCORE_CreateConf(chnl, &d->stParams);
        return st == 0 ? 0 : create_done(kName, chnl, req, st);
    case 2: {
        st = VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x9310);
        uint16_t no = 0;
        if (st == 0) st = conf_no_word(msg, &no);
        // The DSP made nothing that could be named, so there is nothing to roll back.
        if (st != 0) return create_done(kName, chnl, req, st);
        // The number indexes the device's conference table.
        if (no >= VAPI_CONF_SLOTS) return roll_back(chnl, req, &d->iSaved, VAPI_ERR_INVALID_PARAM, false, no, no);
        // A number the DSP already gave another conference names that one.
        if (dev->apstConf[no] != nullptr) {
            UT_ErrorLog(VCORE, "%s: DSP conference %u is registered already\r\n", kName, no);
            // No rollback here: a destroy command with this number would hit the conference that
            // is already registered under it.
            return create_done(kName, chnl, req, VAPI_ERR_INVALID_PARAM);
        }
        // VAPI_CreateConference made this check too, but another creation with the same id may
        // have been queued ahead and finished since then.
        if (DMGR_GetConfById(d->stConf.uiConfId) != nullptr)
            return roll_back(chnl, req, &d->iSaved, VAPI_ERR_INVALID_CONFID, false, no, no);
        SConf* conf = VCORE_InitConference(dev, no, &d->stConf);
        if (conf == nullptr) return roll_back(chnl, req, &d->iSaved, VAPI_ERR_NOMEM, false, no, no);
        UT_Log(VCORE, 1, "Created MSP Conference %d on Dev %d ConfId %d\r\n", no, dev->uiDevId, conf->uiConfId);
        // Without DTS the conference is complete after one command. Otherwise the DTS command
        // follows and its answer arrives in state 3; the conference is registered by then and
        // stays so whatever that answer is.
        if (conf->pstDts->ucDtsOn == 0) return create_done(kName, chnl, req, 0);
        st = VCORE_ConfSetDTS(chnl, no, conf->pstDts);
        return st == 0 ? 0 : create_done(kName, chnl, req, st);
    }
    case 3:
        return create_done(kName, chnl, req,
                           VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x9316));
    case kRollback + 1:
        return create_done(kName, chnl, req, d->iSaved);
    default:
        return create_done(kName, chnl, req, VAPI_ERR_ALREADY_INIT);
    }
}

VapiStatus VCORE_CreateParticipant(SChnl* chnl, SGtlMsg* msg) {
    static const char kName[] = "VCORE_CreateParticipant";
    VapiStatus st = 0;
    SVapiReq* req = create_front(kName, chnl, msg, &st);
    if (req == nullptr) return st;
    SPartCreateData* d = static_cast<SPartCreateData*>(req->pvData);
    const SConfDefaults* defaults = DMGR_GetConfDefaults();
    if (d == nullptr || defaults == nullptr) return create_done(kName, chnl, req, VAPI_ERR_INVALID_PARAM);
    SVapiDevice* dev = chnl->pstDev;
    SChnl* t = &d->stTmpl;
    switch (req->usReqState) {
    case 1: {
        const SConf* conf = DMGR_GetConfById(d->uiConfId);
        // The conference existed when the call was made, but a destruction queued earlier may have
        // removed it before this request got its turn.
        if (conf == nullptr || conf->pstDev != dev) return create_done(kName, chnl, req, VAPI_ERR_INVALID_PARAM);
        d->usConfNo = conf->usConfNo;
        st = VCORE_CreatePart(chnl, t->ucPartKind, t->usTimeslot, conf->usConfNo);
        return st == 0 ? 0 : create_done(kName, chnl, req, st);
    }
    case 2: {
        st = VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x9312);
        uint16_t id = 0;
        if (st == 0) st = conf_no_word(msg, &id);
        if (st != 0) return create_done(kName, chnl, req, st);
        SConf* conf = DMGR_GetConfById(d->uiConfId);
        // The channel id indexes the conference's participant slots.
        if (conf == nullptr || conf->pstDev != dev || id >= VAPI_CONF_PARTICIPANTS)
            return roll_back(chnl, req, &d->iSaved, VAPI_ERR_INVALID_PARAM, true, id, d->usConfNo);
        // An id the DSP already gave another channel names that one.
        if (DMGR_GetChannel(dev->uiDevId, id) != nullptr) {
            UT_ErrorLog(VCORE, "%s: DSP channel %u is registered already\r\n", kName, id);
            // As with conferences, a rollback would destroy the channel that already owns this id,
            // so the request just fails.
            return create_done(kName, chnl, req, VAPI_ERR_INVALID_PARAM);
        }
        void* block = UT_calloc(1, sizeof(SVoIPParams));
        SChnl* nc = nullptr;
        if (block) {
            std::memcpy(block, &d->stParams, sizeof(SVoIPParams));
            // The new channel gets a block from the heap, since the request data is released with
            // the request. The template's pointer is cleared right after the call so that the
            // block has a single owner, and the block is freed here if no channel was made.
            t->pvConnParams = block;
            nc = VCORE_InitChannel(dev, id, t);
            t->pvConnParams = nullptr;
            if (nc == nullptr) std::free(block);
        }
        if (nc == nullptr) return roll_back(chnl, req, &d->iSaved, VAPI_ERR_NOMEM, true, id, d->usConfNo);
        nc->ucPartKind = t->ucPartKind;
        // Slot and back pointer are set as a pair: the destruction finds participants through the
        // slot, and close_participant checks the back pointer.
        conf->apstParticipants[id] = nc;
        nc->pstConf = conf;
        UT_Log(VCORE, 1, "Created MSP Participant %d on Dev %d Participant Id %d\r\n", id, dev->uiDevId, t->uiConnId);
        // The request goes on on the participant's channel; the supervisor
        // takes its next request.
        UT_SemWait(chnl->pstListLock, UT_WAIT_FOREVER);
        // The request leaves one list before it enters the other, and the two list locks are taken
        // one after the other, never nested. From here on the request has to be completed on nc,
        // not on chnl.
        UT_RemoveNode(chnl->pstReqList, req);
        const bool more = !UT_IsListEmpty(chnl->pstReqList);
        UT_SemPost(chnl->pstListLock);
        UT_SemWait(nc->pstListLock, UT_WAIT_FOREVER);
        req->ucLaunched = 1;
        UT_AddToTail(nc->pstReqList, req);
        UT_SemPost(nc->pstListLock);
        if (more) VCORE_ProcessRequest(chnl, nullptr);
        // The request is in state 2 here. With A0 or A1 set, the answer to the gain command brings
        // it to 3; otherwise that step is skipped by setting 3 by hand, so that the answer to the
        // next command arrives in 4.
        if (defaults->stAgc.A0 != 0 || defaults->stAgc.A1 != 0) {
            st = VCORE_PartAGCSET(nc, &defaults->stAgc);
            return st == 0 ? 0 : create_done(kName, nc, req, st);
        }
        VCORE_SetReqState(nc, req, 3);
        SVoIPParams* p = static_cast<SVoIPParams*>(nc->pvConnParams);
        st = VCORE_VoipVceopt(nc, &p->stVceopt, nullptr);
        return st == 0 ? 0 : create_done(kName, nc, req, st);
    }
    case 3:
    case 4: {
        // chnl is the participant's own channel from state 3 on. State 3 checks answer 0x80D1 and
        // sends the next command, state 4 checks 0x8001 and opens the voice, and state 5 checks
        // 0x8000 and ends the request.
        SVoIPParams* p = static_cast<SVoIPParams*>(chnl->pvConnParams);
        st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP,
                               req->usReqState == 3 ? 0x80D1 : 0x8001);
        if (st == 0 && p == nullptr) st = VAPI_ERR_INVALID_PARAM;
        if (st == 0)
            st = req->usReqState == 3 ? VCORE_VoipVceopt(chnl, &p->stVceopt, nullptr)
                                      : VCORE_VoipVopena(chnl, &p->stVopena, nullptr);
        return st == 0 ? 0 : create_done(kName, chnl, req, st);
    }
    case 5:
        return create_done(kName, chnl, req,
                           VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8000));
    case kRollback + 1:
        return create_done(kName, chnl, req, d->iSaved);
    default:
        return create_done(kName, chnl, req, VAPI_ERR_ALREADY_INIT);
    }
}

VapiStatus VCORE_DestroyConference(SChnl* chnl, SGtlMsg* msg) {
    static const char kName[] = "VCORE_DestroyConference";
    VapiStatus st = 0;
    SVapiReq* req = destroy_front(kName, chnl, msg, &st);
    if (req == nullptr) return st;
    SConfDestroyData* d = static_cast<SConfDestroyData*>(req->pvData);
    if (d == nullptr) return conf_destroy_done(chnl, req, VAPI_ERR_INVALID_PARAM);
    SConf* conf = DMGR_GetConfById(d->uiConfId);
    if (conf == nullptr || conf->pstDev != chnl->pstDev) {
        UT_ErrorLog(VCORE, "%s: Invalid conference id confId:%d\r\n", kName, d->uiConfId);
        return conf_destroy_done(chnl, req, VAPI_ERR_INVALID_PARAM);
    }
    switch (req->usReqState) {
    case 1:
        return next_part(chnl, req, d, conf, 0);
    case 4:
        st = VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x9313);
        // The participant whose destroy command went out is closed, not the
        // one the answer names.
        close_participant(chnl->pstDev, d->usPartChnl, conf);
        // The participant is closed even if the DSP reported a failure, so the loop moves on to
        // the next one. The status counts only when this was the last participant.
        return next_part(chnl, req, d, conf, st);
    case 5:
        return conf_destroy_done(chnl, req,
                                 VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x9311));
    default:
        return conf_destroy_done(chnl, req, VAPI_ERR_ALREADY_INIT);
    }
}

VapiStatus VCORE_DestroyParticipant(SChnl* chnl, SGtlMsg* msg) {
    static const char kName[] = "VCORE_DestroyParticipant";
    VapiStatus st = 0;
    SVapiReq* req = destroy_front(kName, chnl, msg, &st);
    if (req == nullptr) return st;
    const uint16_t* id = static_cast<const uint16_t*>(req->pvData);
    if (id == nullptr) return part_destroy_done(chnl, req, VAPI_ERR_INVALID_PARAM);
    SChnl* p = DMGR_GetChannel(chnl->pstDev->uiDevId, *id);
    // Rejects the supervisor channel, connections that are no participants (kind 2) and
    // participants without a conference, whose number the destroy command needs.
    if (p == nullptr || p == chnl || p->ucPartKind > 1 || p->pstConf == nullptr)
        return part_destroy_done(chnl, req, VAPI_ERR_INVALID_CONNID);
    switch (req->usReqState) {
    case 1:
        UT_Log(VCORE, 2, "%s: ConnState = %d\r\n", kName, p->ucState);
        // The copy's two steps advance this request from 1 to 3, and the destroy command's answer
        // makes it 4. Without open voice the state is set to 3 directly, so both paths end in case
        // 4.
        if (voice_open(p)) return submit_copy(chnl, req, p);
        VCORE_SetReqState(chnl, req, 3);
        VCORE_DestroyPart(chnl, *id, p->pstConf->usConfNo);
        return 0;
    case 4:
        return part_destroy_done(chnl, req,
                                 VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x9313));
    default:
        return part_destroy_done(chnl, req, VAPI_ERR_ALREADY_INIT);
    }
}

// ---------------------------------------------------------------- API calls

VapiStatus VAPI_CreateConference(DevId dev_id, uint32_t conf_id, const SConfParams* params, uint8_t dts_flag,
                                 const SConfDtsParams* dts, SRequest* r) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit("VAPI_CreateConference");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_CreateConference ConfId:%d\r\n", conf_id);
    VapiStatus st = 0;
    SVapiDevice* dev = nullptr;
    SConfCreateData* d = nullptr;
    SVapiReq* req = nullptr;
    // The checks run in order and the first failure decides the status. The allocation comes last,
    // so none of the earlier branches has anything to release.
    if (params == nullptr) {
        UT_ErrorLog(VAPI, "Conference parameters not provided\r\n");
        st = VAPI_ERR_INVALID_PARAM;
    } else if ((dev = DMGR_GetDevice(dev_id)) == nullptr) {
        UT_ErrorLog(VAPI, "Invalid device id\r\n");
        st = VAPI_ERR_INVALID_DEVID;
    } else if (!VAPI_DevUp(dev)) {
        UT_ErrorLog(VAPI, "VAPI_CreateConference: Device is not up.\r\n");
        st = VAPI_ERR_DEV_STATE;
    } else if (DMGR_GetConfById(conf_id) != nullptr) {
        UT_ErrorLog(VAPI, "Conference already exists.\r\n");
        st = VAPI_ERR_INVALID_CONFID;
    } else if ((req = VCORE_AllocReqWith(&d, "No memory avilable\r\n")) == nullptr) {
        st = VAPI_ERR_NOMEM;
    } else {
        d->stConf.uiConfId = conf_id;
        d->stConf.ucDtsFlag = dts_flag;
        d->stParams = *params;
        d->stConf.pstParams = &d->stParams;
        // A block given without the flag is ignored, and the flag without a block leaves pstDts
        // null; VCORE_InitConference then falls back on the defaults.
        if (dts_flag != 0 && dts != nullptr) {
            d->stDts = *dts;
            d->stConf.pstDts = &d->stDts;
        }
        st = VCORE_SubmitNewReq(&dev->stSupvChnl, req, conf_id, 2, d, VCORE_CreateConference, r);
    }
    UT_Log(VAPI, 1, "Exiting VAPI_CreateConference Status = %d\r\n", st);
    return st;
}

VapiStatus APPITF_CreateParticipant(uint32_t conf_id, ConnId id, uint16_t timeslot, uint8_t ucAU_Law, uint8_t side,
                                    SRequest* r, PFNEventCallback cb) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit("APPITF_CreateParticipant");
        return VAPI_ERR_NOT_INIT;
    }
    VapiStatus st = 0;
    SConf* conf = nullptr;
    SPartCreateData* d = nullptr;
    SVapiReq* req = nullptr;
    const SVoIPParams* defaults = nullptr;
    // Participants share the id space of all connections, so an id in use by an ordinary
    // connection is refused as well.
    if (DMGR_GetConnection(id) != nullptr) {
        UT_ErrorLog(VAPI, "Connection %u already exists\r\n", id);
        st = VAPI_ERR_INVALID_CONNID;
    } else if ((conf = DMGR_GetConfById(conf_id)) == nullptr) {
        UT_ErrorLog(VAPI, "Invalid Conference id :%d\r\n", conf_id);
        st = VAPI_ERR_INVALID_CONFID;
    } else if (!VAPI_DevUp(conf->pstDev)) {
        UT_ErrorLog(VAPI, "APPITF_CreateParticipant: Device is not up\r\n");
        st = VAPI_ERR_DEV_NOT_UP;
    } else if (ucAU_Law > 1) {
        UT_ErrorLog(VAPI, "APPITF_CreateParticipant: Invalid ucAU_Law. \r\n");
        st = VAPI_ERR_INVALID_PARAM;
    } else if ((req = VCORE_AllocReqWith(&d, "No memory avilable\r\n")) == nullptr) {
        st = VAPI_ERR_NOMEM;
    } else if ((defaults = static_cast<const SVoIPParams*>(DMGR_GetChnlDefaults(VAPI_CONN_VOIP))) == nullptr) {
        UT_ErrorLog(VAPI, "No defaults are avilable\r\n");
        // The request has not been submitted yet, so its data and the request itself are still
        // owned here and must both be freed.
        std::free(d);
        std::free(req);
        st = VAPI_ERR_ALREADY_INIT;
    } else {
        SChnl* t = &d->stTmpl;
        t->uiConnId = id;
        t->pstDev = conf->pstDev;
        t->pfnEventCallback = cb;
        t->usConnType = VAPI_CONN_VOIP;
        t->usTimeslot = timeslot;
        t->ucPartKind = side;
        // Starts from the library's VoIP defaults; the caller's choices are then laid over this
        // private copy, and the defaults stay unchanged.
        d->stParams = *defaults;
        // Only a TDM-side participant gets voice operation 10 and the caller's ucAU_Law; an
        // IP-side one keeps the defaults for both. Being nonzero, the 10 also makes voice_open
        // true, so destroying the participant later goes through the hand-over copy.
        if (side == 0) {
            d->stParams.stVopena.uVoiceOperation = 10;
            d->stParams.stVceopt.V7 = ucAU_Law;
        }
        d->uiConfId = conf_id;
        st = VCORE_SubmitNewReq(&conf->pstDev->stSupvChnl, req, id, 0, d, VCORE_CreateParticipant, r);
    }
    UT_Log(VAPI, 1, "Exiting APPITF_CreateParticipant, Conn Id = %u, Status = %d\r\n", id, st);
    return st;
}

VapiStatus VAPI_CreateTdmSideParticipant(uint32_t conf_id, ConnId id, uint16_t timeslot, uint8_t ucAU_Law,
                                         SRequest* r, PFNEventCallback cb) {
    UT_Log(VAPI, 1, "Entered VAPI_CreateTdmSideParticipant\r\n");
    VapiStatus st = APPITF_CreateParticipant(conf_id, id, timeslot, ucAU_Law, 0, r, cb);
    UT_Log(VAPI, 1, "Exiting VAPI_CreateTdmSideParticipant Status = %d\r\n", st);
    return st;
}

VapiStatus VAPI_CreateIpSideParticipant(uint32_t conf_id, ConnId id, SRequest* r, PFNEventCallback cb) {
    UT_Log(VAPI, 1, "Entered VAPI_CreateIpSideParticipant\r\n");
    // An IP-side participant has no timeslot or ucAU_Law of its own. The zeros pass the range
    // check and the second one is not used for side 1.
    VapiStatus st = APPITF_CreateParticipant(conf_id, id, 0, 0, 1, r, cb);
    UT_Log(VAPI, 1, "Exiting VAPI_CreateIpSideParticipant Status = %d\r\n", st);
    return st;
}

VapiStatus VAPI_DestroyConference(uint32_t conf_id, SRequest* r) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit("VAPI_DestroyConference");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_DestroyConference ConfId:%d\r\n", conf_id);
    VapiStatus st = 0;
    SConf* conf = DMGR_GetConfById(conf_id);
    SConfDestroyData* d = nullptr;
    SVapiReq* req = nullptr;
    if (conf == nullptr) {
        UT_ErrorLog(VAPI, "Invalid conference id\r\n");
        st = VAPI_ERR_INVALID_CONNID;
    } else if (!VAPI_DevUp(conf->pstDev)) {
        UT_ErrorLog(VAPI, "VAPI_DestroyConference: Device is not up\r\n");
        st = VAPI_ERR_DEV_NOT_UP;
    } else if ((req = VCORE_AllocReqWith(&d, "No memory avilable\r\n")) == nullptr) {
        st = VAPI_ERR_NOMEM;
    } else {
        // Only the id is stored. The participants are looked up when the request runs, so those
        // added by requests ahead of it in the queue are destroyed too.
        d->uiConfId = conf_id;
        st = VCORE_SubmitNewReq(&conf->pstDev->stSupvChnl, req, conf_id, 2, d, VCORE_DestroyConference, r);
    }
    UT_Log(VAPI, 1, "Exiting VAPI_DestroyConference, ConfId = %u\r\n", conf_id);
    return st;
}

VapiStatus VAPI_DestroyParticipant(ConnId id, SRequest* r) {
    UT_Log(VAPI, 1, "Entered VAPI_DestroyParticipant");
    // A participant is registered as a connection, so the general connection call takes its id.
    // This wrapper adds trace lines and passes the status through, as do the enable and disable
    // calls below.
    VapiStatus st = VAPI_DestroyConnection(id, r);
    UT_Log(VAPI, 1, "Exiting VAPI_DestroyParticipant");
    return st;
}

VapiStatus VAPI_EnableParticipant(ConnId id, SRequest* r) {
    UT_Log(VAPI, 1, "Entering VAPI_EnableParticipant");
    VapiStatus st = VAPI_EnableConnection(id, r);
    UT_Log(VAPI, 1, "Exiting VAPI_EnableParticipant");
    return st;
}

VapiStatus VAPI_DisableParticipant(ConnId id, SRequest* r) {
    UT_Log(VAPI, 1, "Entering VAPI_DisableParticipant");
    VapiStatus st = VAPI_DisableConnection(id, r);
    UT_Log(VAPI, 1, "Exiting VAPI_DisableParticipant");
    return st;
}
