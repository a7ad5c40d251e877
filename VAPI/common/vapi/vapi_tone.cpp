// Tones and caller ID: a connection's DSP channel generates a tone cadence
// or a caller-ID message, stops them, and switches caller-ID detection, with
// the tone definitions and caller-ID parameters of the country tables.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/vapi/mspcmds.h"
#include "VAPI/common/vapi/vcore.h"

namespace {

// At most four cadence steps go into one tone command. Each step adds 8 words to the 9 fixed ones,
// so the longest tone command has 9 + 4 * 8 = 41 words and a length byte of 24 + 16 * 4 = 88.
constexpr uint8_t kToneMaxSteps = 4;
constexpr uint16_t kToneMaxFreq = 4000;
constexpr uint16_t kToneMaxLevel = 692;
constexpr uint8_t kAlertTone = 25;        // the country's tone that alerts before a caller-ID message
// The length byte counts 8 bytes ahead of the text, which leaves 255 - 8 = 247, and the prefix
// byte of form 1 takes one more. A change here must stay in step with the length test in
// VCORE_CNDOnOffGen.
constexpr size_t kCidMaxText1 = 246;      // longest text of a form-1 message (prefix byte first)
constexpr size_t kCidMaxText0 = 247;      // longest text of a form-0 message
// The largest user is the caller-ID message: 247 bytes fill 124 words, 125 with w0. The builders
// index this array without a bounds test, so a longer command needs a larger value here.
constexpr size_t kMaxWords = 140;         // w0 and the words of the longest command

using Words = std::array<uint16_t, kMaxWords>;

// One field of a caller-ID element: its value and width in bytes (1 or 2).
struct Field {
    uint16_t v;
    uint8_t width;
};
// Only the low byte of a one-byte field reaches the command, because put_elem drops the upper
// half.
constexpr Field b8(uint16_t v) { return {v, 1}; }
constexpr Field b16(uint16_t v) { return {v, 2}; }

// Lays element `no` into the words from `at`: a header word (number low,
// body length high), then the body bytes (16-bit fields most significant
// byte first, padded to an even length) two to a word, the earlier byte in
// the low half. Returns the word after the element.
size_t put_elem(Words& w, size_t at, uint8_t no, std::initializer_list<Field> fields) {
    // The longest field list used here is 9 bytes, 10 after padding. The buffer is not
    // bounds-checked, so a longer list must still fit in 24 bytes.
    uint8_t bytes[24] = {};
    size_t n = 0;
    for (const Field& f : fields) {
        if (f.width == 2) bytes[n++] = static_cast<uint8_t>(f.v >> 8);
        bytes[n++] = static_cast<uint8_t>(f.v);
    }
    if (n % 2) bytes[n++] = 0;
    // The length in the header includes the padding byte. Element 2 with one 8-bit and two 16-bit
    // fields has 5 bytes, padded to 6, so its header is 0x0602 and the element takes 4 words in
    // all.
    w[at++] = static_cast<uint16_t>(no | n << 8);
    for (size_t i = 0; i < n; i += 2) w[at++] = static_cast<uint16_t>(bytes[i] | bytes[i + 1] << 8);
    return at;
}

// Packs the control word: direction in bit 0, mode in bits 1 and 2, the control flag in bit 3, the
// repeat count in the high byte. Direction 1, mode 2, flag 1 and repeat 3 give 0x030D. The fields
// are not masked, so tone_head_ok must have passed first or they would run into each other.
uint16_t tone_ctrl(const SToneDef* t) {
    return static_cast<uint16_t>(t->ucDirection | t->ucMode << 1 | t->ucCtrlFlag << 3 | t->ucRepeat << 8);
}

// Limits each field to the bits tone_ctrl gives it, and the step count to what the loop and the
// one-byte length of VCORE_StartTonGen can carry. The repeat count needs no test because it has
// the whole high byte.
bool tone_head_ok(const SToneDef* t) {
    return t->ucDirection <= 1 && t->ucMode <= 3 && t->ucCtrlFlag <= 1 && t->ucSteps <= kToneMaxSteps;
}

// ---------------------------------------------------------------- state machines

// The common front of the machines: entry trace, channel, head request
// advanced by one. Null when the machine ends here with *ret.
SVapiReq* machine_front(const char* name, const char* entry, SChnl* chnl, SGtlMsg* msg, VapiStatus* ret) {
    UT_Log(VCORE, 1, "Entered %s\r\n", entry);
    if (chnl == nullptr) {
        UT_ErrorLog(VCORE, "Invalid ChnlId Passed to %s\r\n", name);
        *ret = VAPI_ERR_INVALID_PARAM;
        return nullptr;
    }
    // The first run of a machine therefore sees state 1, and each later message finds the request
    // one state further on.
    SVapiReq* req = VCORE_MachineHead(name, chnl, msg, ret);
    if (req) UT_Log(VCORE, 2, "%s: Conn %u Req state = %d\r\n", name, chnl->uiConnId, req->usReqState);
    return req;
}

// Ends a machine. The request is traced before VCORE_CompleteReq gets it and is not touched
// afterwards; the caller receives the result of the completion, which need not equal st.
VapiStatus machine_done(const char* name, SChnl* chnl, SVapiReq* req, VapiStatus st) {
    UT_Log(VCORE, 2, "%s Completing req (state=%d status=%d conn=%u)\r\n", name, req->usReqState, st,
           chnl->uiConnId);
    VapiStatus ret = VCORE_CompleteReq(chnl, req, st);
    UT_Log(VCORE, 1, "Exiting %s: Status = %d\r\n", name, ret);
    return ret;
}

// A send in the middle of a machine: the request waits, or completes with
// the failure.
VapiStatus machine_sent(const char* name, SChnl* chnl, SVapiReq* req, VapiStatus st) {
    if (st != 0) return machine_done(name, chnl, req, st);
    UT_Log(VCORE, 1, "Exiting %s: Status = %d\r\n", name, 0);
    return 0;
}

// Machines of one command and its response.
struct OneCmd {
    const char* name;
    // Function code expected in the response; it must be the same code that the builder behind
    // `send` puts into its command.
    uint16_t fcode;
    // True where `send` dereferences the request data; one_cmd then refuses a request without data
    // before calling it.
    bool needs_data;
    VapiStatus (*send)(SChnl* chnl, const void* data);
};

// Runs a whole exchange in two calls: state 1 sends the command, and any later state takes msg as
// the answer and completes the request with its status. A failed send completes the request at
// once, so no answer is waited for.
VapiStatus one_cmd(const OneCmd& m, SChnl* chnl, SGtlMsg* msg) {
    VapiStatus ret = 0;
    SVapiReq* req = machine_front(m.name, m.name, chnl, msg, &ret);
    if (req == nullptr) return ret;
    if (m.needs_data && req->pvData == nullptr) return machine_done(m.name, chnl, req, VAPI_ERR_INVALID_PARAM);
    if (req->usReqState == 1) return machine_sent(m.name, chnl, req, m.send(chnl, req->pvData));
    return machine_done(m.name, chnl, req, VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, m.fcode));
}

const OneCmd kStartTone = {"VCORE_StartTone", 0x8009, true, [](SChnl* c, const void* d) {
                               return VCORE_StartTonGen(c, static_cast<const SToneDef*>(d));
                           }};
const OneCmd kStopTone = {"VCORE_StopTone", 0x8014, true, [](SChnl* c, const void* d) {
                              return VCORE_ToneOff(c, *static_cast<const uint16_t*>(d));
                          }};
// VAPI_StopCallerId submits its request with null data, so this entry must not ask for any.
const OneCmd kStopCid = {"VCORE_StopCallerId", 0x803C, false,
                         [](SChnl* c, const void*) { return VCORE_CNDStop(c); }};

// The request data of a caller-ID generation: the parameters and, in the
// same block, the alert tone they point at (released with them).
struct SCidGenData {
    // Must stay the first member: VCORE_StartCallerId casts the request's data pointer, which is
    // the address of this whole block, straight to SCidGenParams.
    SCidGenParams stGen;
    // Filled only when the country's parameters ask for an alert tone. Since stGen then points
    // into its own block, copying the block elsewhere would leave that pointer aimed at the old
    // one.
    SToneDef stAlert;
};

// ---------------------------------------------------------------- API front

// The front of a call with the usual texts.
SChnl* call_front(const char* call, ConnId id, VapiStatus* st) {
    return VCORE_CallFront({call, nullptr, nullptr, nullptr}, id, st);
}

VapiStatus exit_trace(const char* call, VapiStatus st) { return VCORE_ExitTrace(call, st); }

// A request with a data block of its own and the record of the country;
// null with the call's code (and nothing kept) when either is missing.
template <typename T>
SVapiReq* alloc_for_country(T** data, uint8_t country, const SCountryInfo** ci, VapiStatus* st) {
    SVapiReq* req = VCORE_AllocReqWith(data, "No memory avilable\r\n");
    if (req == nullptr) {
        *st = VAPI_ERR_NOMEM;
        return nullptr;
    }
    *ci = DMGR_GetCountryDefaults(country);
    if (*ci == nullptr) {
        UT_ErrorLog(VAPI, "Invalid Country Code \r\n");
        // The data block and the request are separate allocations and nothing has been submitted
        // yet, so both are released here.
        std::free(*data);
        std::free(req);
        *st = VAPI_ERR_INVALID_PARAM;
        return nullptr;
    }
    return req;
}

}  // namespace

// ---------------------------------------------------------------- builders

VapiStatus VCORE_StartTonGen(SChnl* ch, const SToneDef* t) {
    // Builds and sends the tone command: the control word, four words of the definition, three
    // words left zero, then 8 words per step. The step values are tested while the words are laid,
    // but nothing is sent until all of them have passed, so a bad later step leaves the DSP
    // untouched.
    if (ch == nullptr || t == nullptr || !tone_head_ok(t)) return VAPI_ERR_INVALID_PARAM;
    Words w{};
    w[1] = tone_ctrl(t);
    w[2] = t->E1;
    w[3] = t->E2;
    w[4] = t->E3;
    w[5] = t->E4;
    // Words 6 to 8 keep the zero from the initialisation; the steps start behind them.
    size_t at = 9;
    for (uint8_t i = 0; i < t->ucSteps; i++) {
        const SToneStep& s = t->astStep[i];
        if (s.usFreq1 > kToneMaxFreq || s.usFreq2 > kToneMaxFreq || s.usLevel1 > kToneMaxLevel ||
            s.usLevel2 > kToneMaxLevel)
            return VAPI_ERR_INVALID_PARAM;
        // The two zeros fill the step up to its fixed 8 words, so the next step starts at the
        // right place.
        for (uint16_t v : {s.usFreq1, s.usLevel1, s.usFreq2, s.usLevel2, s.usOnTime, s.usOffTime, uint16_t{0},
                           uint16_t{0}})
            w[at++] = v;
    }
    // The length is 6 bytes plus two for each word, w0 included. Two steps give 25 words and 24 +
    // 32 = 56 bytes; a tone without steps is still sent, with 9 words and 24 bytes.
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_CONN, 0x8009, static_cast<uint8_t>(24 + 16 * t->ucSteps),
                           w.data(), at);
}

VapiStatus VCORE_ToneOff(SChnl* ch, uint16_t value) {
    if (ch == nullptr) return VAPI_ERR_INVALID_PARAM;
    const uint16_t w[2] = {0, value};
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_CONN, 0x8014, 10, w, 2);
}

// Sends the caller-ID parameters as four elements, and a fifth when an alert tone is wanted. It is
// the first of the two commands VCORE_StartCallerId sends from the same data.
VapiStatus VCORE_CNDSetp(SChnl* ch, const SCidGenParams* g) {
    if (ch == nullptr || g == nullptr) return VAPI_ERR_INVALID_PARAM;
    // Form, prefix and message length are not part of this command. VCORE_CNDOnOffGen uses them
    // without these tests, so refusing them here stops a bad message before anything is sent. An
    // empty text passes VAPI_StartCallerId and is refused here through its zero length.
    if (g->ucForm > 1 || g->ucPrefix > 1 || g->ucMsgLen == 0 || g->C2 > 1 || g->C3 > 2 || g->C5 > 1 ||
        g->C8 > 1 || g->C9 > 3 || g->C18 > 40 || g->C19 > 4000 || g->C21 > 1 || g->C22 > 630)
        return VAPI_ERR_INVALID_PARAM;
    const SToneDef* alert = g->pstAlertTone;
    // The alert tone is looked at only when its flag is set; otherwise the pointer may be null.
    if (g->ucAlertTone && (alert == nullptr || !tone_head_ok(alert))) return VAPI_ERR_INVALID_PARAM;
    Words w{};
    size_t at = 1;
    at = put_elem(w, at, 1, {b8(g->C1), b8(g->C2), b8(g->C3), b16(g->C4), b8(g->C5), b16(g->C6)});
    at = put_elem(w, at, 2, {b8(g->C7), b8(g->C8), b8(g->C9), b16(g->C10)});
    at = put_elem(w, at, 3, {b16(g->C11), b16(g->C12), b8(g->C13), b16(g->C14), b16(g->C15)});
    at = put_elem(w, at, 4,
                  {b8(g->C16), b8(g->C17), b8(g->C18), b16(g->C19), b8(g->C20), b8(g->C21), b16(g->C22)});
    if (g->ucAlertTone) {
        // Element 5: 17 plain words of the alert tone and C23.
        w[at++] = 0x2205;
        // The body repeats the layout of VCORE_StartTonGen from its control word through one step,
        // 16 words, and then adds C23. These 17 words are 34 bytes, 0x22, which is the high half
        // of the header. They are laid as whole words, not through put_elem, which would swap the
        // bytes of 16-bit values.
        w[at++] = tone_ctrl(alert);
        for (uint16_t v : {uint16_t{alert->E1}, alert->E2, uint16_t{alert->E3}, alert->E4}) w[at++] = v;
        // Leaves three zero words, as in the tone command.
        at += 3;
        // Just the first step is sent, whatever step count the alert tone has.
        const SToneStep& s = alert->astStep[0];
        for (uint16_t v : {s.usFreq1, s.usLevel1, s.usFreq2, s.usLevel2, s.usOnTime, s.usOffTime}) w[at++] = v;
        at += 2;
        w[at++] = g->C23;
    }
    // The four fixed elements end at word 22, giving a length of 6 + 44 = 50; with the 18 words of
    // element 5 it is 6 + 80 = 86.
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_CONN, 0x803A, static_cast<uint8_t>(6 + 2 * at), w.data(), at);
}

// Sends the message text, in form 1 behind the prefix byte. The form also picks the function code,
// and state 3 of VCORE_StartCallerId must make the same choice when it checks the answer.
VapiStatus VCORE_CNDOnOffGen(SChnl* ch, const SCidGenParams* g) {
    if (ch == nullptr || g == nullptr) return VAPI_ERR_INVALID_PARAM;
    uint8_t bytes[1 + sizeof g->aucMsg] = {};
    size_t n = 0;
    if (g->ucForm == 1) bytes[n++] = g->ucPrefix;
    std::memcpy(bytes + n, g->aucMsg, g->ucMsgLen);
    n += g->ucMsgLen;
    // The command's length is one byte.
    if (8 + n > 255) return VAPI_ERR_INVALID_PARAM;
    Words w{};
    // Two bytes go into a word, the earlier one in the low half. The bytes 0x41, 0x42, 0x43 become
    // 0x4241 and 0x0043. The length byte then says 8 + 3 = 11, leaving out the padding, while the
    // word count of 3 includes the half-filled last word.
    for (size_t i = 0; i < n; i++) w[1 + i / 2] = static_cast<uint16_t>(w[1 + i / 2] | bytes[i] << (8 * (i % 2)));
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_CONN, g->ucForm == 1 ? 0x8039 : 0x803B,
                           static_cast<uint8_t>(8 + n), w.data(), 1 + (n + 1) / 2);
}

VapiStatus VCORE_CNDStop(SChnl* ch) {
    if (ch == nullptr) return VAPI_ERR_INVALID_PARAM;
    const uint16_t w0 = 0;
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_CONN, 0x803C, 8, &w0, 1);
}

// Sends the detection parameters as six elements. They take 17 words after w0, so the command has
// 18 words and a length of 6 + 36 = 42.
VapiStatus VCORE_CIDDetectionSetp(SChnl* ch, const SCidDetParams* d) {
    if (ch == nullptr || d == nullptr) return VAPI_ERR_INVALID_PARAM;
    Words w{};
    size_t at = 1;
    at = put_elem(w, at, 1, {b8(d->D1), b8(d->D2)});
    at = put_elem(w, at, 2, {b8(d->D3), b16(d->D4), b16(d->D5)});
    at = put_elem(w, at, 3, {b16(d->D6), b16(d->D7)});
    at = put_elem(w, at, 4, {b16(d->D8)});
    at = put_elem(w, at, 5, {b8(d->D9), b8(d->D10), b8(d->D11), b16(d->D12)});
    at = put_elem(w, at, 6, {b8(d->D13)});
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_CONN, 0x80AE, static_cast<uint8_t>(6 + 2 * at), w.data(), at);
}

// Switches detection with one control word: any non-zero `on` sends 3, zero sends 1.
VapiStatus VCORE_CNDDETCtrlSend(SChnl* ch, uint8_t on) {
    if (ch == nullptr) return VAPI_ERR_INVALID_PARAM;
    const uint16_t w[2] = {0, static_cast<uint16_t>(on ? 3 : 1)};
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_CONN, 0x80B1, 10, w, 2);
}

// ---------------------------------------------------------------- state machines

VapiStatus VCORE_StartTone(SChnl* chnl, SGtlMsg* msg) { return one_cmd(kStartTone, chnl, msg); }
VapiStatus VCORE_StopTone(SChnl* chnl, SGtlMsg* msg) { return one_cmd(kStopTone, chnl, msg); }
VapiStatus VCORE_StopCallerId(SChnl* chnl, SGtlMsg* msg) { return one_cmd(kStopCid, chnl, msg); }

// Generates a caller-ID message in four runs: send the parameters, send the text once they are
// accepted, check the answer to the text, then wait for the event that generation has ended. The
// request stays at the head of the list until that event, and any failure on the way completes it
// early.
VapiStatus VCORE_StartCallerId(SChnl* chnl, SGtlMsg* msg) {
    static const char kName[] = "VCORE_StartCallerId";
    VapiStatus ret = 0;
    SVapiReq* req = machine_front(kName, kName, chnl, msg, &ret);
    if (req == nullptr) return ret;
    const SCidGenParams* g = static_cast<const SCidGenParams*>(req->pvData);
    if (g == nullptr) return machine_done(kName, chnl, req, VAPI_ERR_INVALID_PARAM);
    VapiStatus st = 0;
    switch (req->usReqState) {
    case 1:
        return machine_sent(kName, chnl, req, VCORE_CNDSetp(chnl, g));
    case 2:
        st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x803A);
        if (st != 0) return machine_done(kName, chnl, req, st);
        return machine_sent(kName, chnl, req, VCORE_CNDOnOffGen(chnl, g));
    case 3:
        // This answer only accepts the text, so success does not complete the request. No command
        // is sent in this state, which is why the timer is armed by hand.
        st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP,
                               g->ucForm == 1 ? 0x8039 : 0x803B);
        if (st != 0) return machine_done(kName, chnl, req, st);
        // The generation-end event is waited for like any answer.
        VCORE_ArmRespTimer(chnl);
        return 0;
    default:
        // The end arrives as an event, not as a response, so the message type checked differs from
        // the earlier states. The timer armed in state 3 is stopped whatever the status is, so
        // that it does not outlive the request.
        st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_EVENT, 0x803D);
        UT_StopTimer(chnl->pstRespTimer);
        return machine_done(kName, chnl, req, st);
    }
}

// Tells whether the request at the head of the list is a caller-ID generation whose text was
// accepted and whose end event is still due. A channel without a list or a lock gives false.
bool VCORE_CidEndAwaited(SChnl* chnl) {
    if (chnl == nullptr || chnl->pstReqList == nullptr || chnl->pstListLock == nullptr) return false;
    // The lock covers both finding the head and reading its fields, since the request could
    // otherwise be completed and released in between. The answer is a snapshot and may be out of
    // date once the lock is posted.
    UT_SemWait(chnl->pstListLock, UT_WAIT_FOREVER);
    const SVapiReq* head = static_cast<const SVapiReq*>(UT_GetFrontNode(chnl->pstReqList));
    // The state is advanced when a message is handled, so a stored 3 means the text's answer is
    // in; the end event will raise it to 4.
    const bool waiting = head && head->pfnReqHdlr == VCORE_StartCallerId && head->usReqState == 3;
    UT_SemPost(chnl->pstListLock);
    return waiting;
}

VapiStatus VCORE_EnableCIDDetection(SChnl* chnl, SGtlMsg* msg) {
    static const char kName[] = "VCORE_EnableCIDDetection";
    VapiStatus ret = 0;
    SVapiReq* req = machine_front(kName, "VCORE_EnableCIDDection", chnl, msg, &ret);
    if (req == nullptr) return ret;
    SCidDetParams* d = static_cast<SCidDetParams*>(req->pvData);
    if (d == nullptr) return machine_done(kName, chnl, req, VAPI_ERR_INVALID_PARAM);
    // Mode 0 or 1: control, set-up. Any other: off, on, set-up.
    const bool plain = d->ucMode <= 1;
    VapiStatus st = 0;
    switch (req->usReqState) {
    case 1:
        // The mode itself serves as the switch: 0 sends the off word and 1 the on word.
        if (plain) return machine_sent(kName, chnl, req, VCORE_CNDDETCtrlSend(chnl, d->ucMode));
        // Any mode above 1 becomes 2, which still counts as not plain, so the later runs keep to
        // the longer path.
        d->ucMode = 2;
        return machine_sent(kName, chnl, req, VCORE_CNDDETCtrlSend(chnl, 0));
    case 2:
        // Both paths sent the control command in state 1, so one check serves them; the paths part
        // with the next send.
        st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x80B1);
        if (st != 0) return machine_done(kName, chnl, req, st);
        return machine_sent(kName, chnl, req, plain ? VCORE_CIDDetectionSetp(chnl, d) : VCORE_CNDDETCtrlSend(chnl, 1));
    case 3:
        // On the plain path this is the answer to the set-up and ends the request. On the other it
        // answers the switch-on, and the set-up still has to go out, leaving its answer for state
        // 4.
        st = VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, plain ? 0x80AE : 0x80B1);
        if (st != 0 || plain) return machine_done(kName, chnl, req, st);
        return machine_sent(kName, chnl, req, VCORE_CIDDetectionSetp(chnl, d));
    default:
        return machine_done(kName, chnl, req,
                            VCORE_CheckStatus(msg, chnl->usChnlId, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x80AE));
    }
}

// ---------------------------------------------------------------- API calls

VapiStatus VAPI_StartTone(ConnId id, uint8_t direction, uint8_t tone_id, uint8_t country, SRequest* r) {
    static const char kCall[] = "VAPI_StartTone";
    VapiStatus st = 0;
    SChnl* c = call_front(kCall, id, &st);
    // An uninitialised library returns without the exit trace; the other failures of the front are
    // traced on the way out.
    if (c == nullptr) return st == VAPI_ERR_NOT_INIT ? st : exit_trace(kCall, st);
    if (tone_id >= VAPI_TONE_COUNT) {
        UT_ErrorLog(VAPI, "Invalid Tone ID %d\r\n", tone_id);
        return exit_trace(kCall, VAPI_ERR_INVALID_PARAM);
    }
    // The direction has a single bit in the tone's control word.
    if (direction >= 2) {
        UT_ErrorLog(VAPI, "Invalid Direction \r\n");
        return exit_trace(kCall, VAPI_ERR_INVALID_PARAM);
    }
    SToneDef* tone = nullptr;
    const SCountryInfo* ci = nullptr;
    SVapiReq* req = alloc_for_country(&tone, country, &ci, &st);
    if (req == nullptr) return exit_trace(kCall, st);
    *tone = ci->astTones[tone_id];
    // Set in the request's own copy, so the country table keeps its value for other calls.
    tone->ucDirection = direction;
    return exit_trace(kCall, VCORE_SubmitNewReq(c, req, id, 0, tone, VCORE_StartTone, r));
}

VapiStatus VAPI_StopTone(ConnId id, uint16_t tone_off, SRequest* r) {
    static const char kCall[] = "VAPI_StopTone";
    VapiStatus st = 0;
    SChnl* c = call_front(kCall, id, &st);
    if (c == nullptr) return st == VAPI_ERR_NOT_INIT ? st : exit_trace(kCall, st);
    // The value goes into a block of its own because the machine reads it through the request
    // data, possibly after this call's argument is gone.
    uint16_t* value = nullptr;
    SVapiReq* req = VCORE_AllocReqWith(&value, "No memory avilable\r\n");
    if (req == nullptr) return exit_trace(kCall, VAPI_ERR_NOMEM);
    *value = tone_off;
    return exit_trace(kCall, VCORE_SubmitNewReq(c, req, id, 0, value, VCORE_StopTone, r));
}

// Gathers everything the generation needs into one block before submitting: the country's
// parameters, the caller's form and text, and the alert tone if there is one.
VapiStatus VAPI_StartCallerId(ConnId id, const char* text, uint8_t form, uint8_t country, SRequest* r) {
    static const char kCall[] = "VAPI_StartCallerId";
    VapiStatus st = 0;
    SChnl* c = call_front(kCall, id, &st);
    if (c == nullptr) return st == VAPI_ERR_NOT_INIT ? st : exit_trace(kCall, st);
    if (text == nullptr) {
        UT_ErrorLog(VAPI, "Invalid Caller Id Message String \r\n");
        return exit_trace(kCall, VAPI_ERR_INVALID_PARAM);
    }
    // The message must fit the command, whose length is one byte.
    const size_t limit = form == 1 ? kCidMaxText1 : kCidMaxText0;
    // Reading at most one byte past the limit is enough to tell a text that is too long, without
    // walking the rest of it. With form 0, a count of 248 means refused. A form above 1 gets the
    // form-0 limit here and is refused later by VCORE_CNDSetp.
    const size_t len = strnlen(text, limit + 1);
    if (len > limit) {
        UT_ErrorLog(VAPI, "Invalid Caller Id Message String (longer than %u)\r\n", static_cast<unsigned>(limit));
        return exit_trace(kCall, VAPI_ERR_INVALID_PARAM);
    }
    SCidGenData* d = nullptr;
    const SCountryInfo* ci = nullptr;
    SVapiReq* req = alloc_for_country(&d, country, &ci, &st);
    if (req == nullptr) return exit_trace(kCall, st);
    // The country's record supplies all the parameters, prefix included; the form, length, text
    // and alert pointer are then replaced.
    d->stGen = ci->stCidGen;
    d->stGen.ucForm = form;
    // The limit test keeps len at 247 or less, so the cast loses nothing.
    d->stGen.ucMsgLen = static_cast<uint8_t>(len);
    std::memset(d->stGen.aucMsg, 0, sizeof d->stGen.aucMsg);
    std::memcpy(d->stGen.aucMsg, text, len);
    // Whatever pointer came with the country's record is dropped; it is set again only to the copy
    // inside this block, which lasts as long as the request data.
    d->stGen.pstAlertTone = nullptr;
    if (d->stGen.ucAlertTone) {
        d->stAlert = ci->astTones[kAlertTone];
        d->stGen.pstAlertTone = &d->stAlert;
    }
    return exit_trace(kCall, VCORE_SubmitNewReq(c, req, id, 0, d, VCORE_StartCallerId, r));
}

VapiStatus VAPI_StopCallerId(ConnId id, SRequest* r) {
    static const char kCall[] = "VAPI_StopCallerId";
    VapiStatus st = 0;
    SChnl* c = call_front(kCall, id, &st);
    if (c == nullptr) return st == VAPI_ERR_NOT_INIT ? st : exit_trace(kCall, st);
    SVapiReq* req = VCORE_AllocReq();
    if (req == nullptr) {
        UT_ErrorLog(VAPI, "No memory avilable\r\n");
        return exit_trace(kCall, VAPI_ERR_NOMEM);
    }
    return exit_trace(kCall, VCORE_SubmitNewReq(c, req, id, 0, nullptr, VCORE_StopCallerId, r));
}

VapiStatus VAPI_EnableCIDDetection(ConnId id, uint8_t country, uint8_t mode, SRequest* r) {
    static const char kCall[] = "VAPI_EnableCIDDetection";
    VapiStatus st = 0;
    SChnl* c = call_front(kCall, id, &st);
    if (c == nullptr) return st == VAPI_ERR_NOT_INIT ? st : exit_trace(kCall, st);
    // Tested before anything is allocated, so this exit has nothing to release.
    if (c->pstDev->ucFeatures != 1) {
        UT_ErrorLog(VAPI, "%s: SPU Feature not Enabled\r\n", kCall);
        return exit_trace(kCall, VAPI_ERR_FEATURE_OFF);
    }
    SCidDetParams* d = nullptr;
    const SCountryInfo* ci = nullptr;
    SVapiReq* req = alloc_for_country(&d, country, &ci, &st);
    if (req == nullptr) return exit_trace(kCall, st);
    *d = ci->stCidDet;
    // The mode is not tested here, because the machine accepts every value; it may also rewrite
    // it, which touches this copy alone.
    d->ucMode = mode;
    return exit_trace(kCall, VCORE_SubmitNewReq(c, req, id, 0, d, VCORE_EnableCIDDetection, r));
}
