// Request engine and inbound dispatch of the DSP library: requests queued
// per channel, their state machines, sending with sequence index and
// response timer, response intake and checks, completion, events.
#pragma once
#include <cstddef>
#include <cstdint>

#include "VAPI/common/vapi/vapi.h"

struct SChnl;
typedef VapiStatus (*PFNReqHandler)(SChnl* chnl, SGtlMsg* msg);

// One request on a channel's list.
struct SVapiReq {
    SVapiReq* next;  // list link
    uint32_t uiID;
    uint16_t usReqState;
    void* pvTempMsg;  // SGtlMsg kept by the state machine; the channel of a hand-over copy
    void* pvData;
    void* pvRetData;
    uint32_t uiRetLen;
    VapiStatus iResult;
    SUtSem* pstCompSem;  // synchronous requests only
    PFNReqCompletionCallback pfnReqCompletionCallback;
    uint32_t uiReqId;
    PFNReqHandler pfnReqHdlr;
    uint8_t ucLaunched;
    uint8_t ucLevel;  // 0 connection, 1 device, 2 conference
    uint8_t ucSubmitterLaunch;
};

// Data of a record, play or conversion request: the terminator of a record
// or play request stops its own timer.
struct SRecPlayData {
    uint8_t ucMediaHost;
    uint8_t ucInCoding;
    uint8_t ucPlayDest;
    uint8_t ucRecSource;
    SUtTimer* pstTimer;  // the request's own one-second timer
    uint32_t uiTimeLimit;  // seconds
    uint8_t ucOutCoding;
    uint8_t* pucBuf;
    uint32_t uiBufLen;
    uint8_t* pucOutBuf;
    uint32_t uiOutLen;
    PFNReqCompletionCallback pfnFrameHandler;
};

constexpr uint16_t VCORE_TIMEOUT_MSG_ID = 0xFFFF;
constexpr uint16_t VCORE_RECPLAY_MSG_ID = 0xFFEE;
constexpr VapiStatus VCORE_RECPLAY_END = 0xEEEE;  // record/play end marker of VCORE_CheckStatus

// Hooks of the application that the receive thread calls (a null hook is
// not called). The application registers its own at its start-up; a test
// may point them elsewhere, and VCORE_ResetHooks puts the registered ones
// back.
struct SVcoreAppHooks {
    int (*rx_handle)(uint32_t conn, SGtlMsg* msg);   // recorded voice
    void (*handle_ack)(uint32_t conn, uint8_t ok);   // answer to a played frame
    void (*mem_full)(void);                          // DSP memory full
    void (*link_status)(uint8_t up);                 // DSP network link state
};
extern SVcoreAppHooks stVcoreHooks_g;
void VCORE_RegisterHooks(const SVcoreAppHooks& hooks);
void VCORE_ResetHooks(void);

extern PFNEventCallback pfnEventCallback_g;

VapiStatus VCORE_Init(void);
void VCORE_Close(void);
VapiStatus VCORE_RegisterEventCallback(uint32_t id, uint8_t level, PFNEventCallback cb);
SChnl* VCORE_InitChannel(SVapiDevice* dev, uint16_t chnl_id, const SChnl* conn);
void VCORE_CloseChnl(SChnl* chnl);
// Submits `req` on the channel's list (null: launches the head again).
// Ownership: a synchronous request (no completion callback) stays the
// caller's, who reads its result and releases it (VCORE_FreeReq) whatever
// the return. An asynchronous request (with a callback) is the engine's
// from this call on, whatever it returns: it is released after its
// callback, after a failed launch (which gets no callback) or when it is
// refused; the caller never touches it again.
// Returns: synchronous 0 (result in the request) or a failure; asynchronous
// VAPI_ERR_PENDING, 0 when it completed with success during its launch, or
// the failure of its launch.
VapiStatus VCORE_ProcessRequest(SChnl* chnl, SVapiReq* req);
void VCORE_ProcessResponse(DevId dev_id, SGtlMsg* msg);
VapiStatus VCORE_SendMSPReq(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_SendIndToMsp(SChnl* chnl, SGtlMsg* msg);
void VCORE_RespTimeoutHdlr(void* chnl);
void VCORE_RecPlayTerminator(void* chnl);
bool VCORE_IsTimeoutMessage(const SGtlMsg* msg);
// A message handed to a state machine that is neither an answer nor the
// time-out (the launch call).
bool VCORE_IsNoAnswer(const SGtlMsg* msg);
// Sets a request's state under its channel's list lock.
void VCORE_SetReqState(SChnl* chnl, SVapiReq* req, uint16_t state);
// "<call>: VAPI library not initialized." on standard output.
void VCORE_PrintNotInit(const char* call);
// Texts of a call's front: its name; the name in the not-initialised line
// (null: the call's); the text of a bad connection id, a format that may
// show the id (null: "<call>: Invalid connection id"); the text of a device
// that is not up, a format that may show the device id (null: "<call>:
// Device is not up").
struct SVapiCallText {
    const char* call;
    const char* not_init;
    const char* bad_id;
    const char* not_up;
};
// The front of a call on a connection: library initialised, entry trace,
// the connection and its device up. The connection, or null with the call's
// status.
SChnl* VCORE_CallFront(const SVapiCallText& t, ConnId id, VapiStatus* st);
// Exit trace of a call; returns st.
VapiStatus VCORE_ExitTrace(const char* call, VapiStatus st);
bool VCORE_IsRecPlayTerminatorMsg(const SGtlMsg* msg);
VapiStatus VCORE_CheckStatus(const SGtlMsg* msg, uint16_t chnl_id, uint8_t cmdclass, uint8_t cmdtype,
                             uint16_t fcode);
VapiStatus VCORE_CheckStatusMulti(SChnl* chnl, const SGtlMsg* sent, const SGtlMsg* resp);
SGtlMsg* VCORE_GetNextMsg(SGtlMsg* view);
void VCORE_DoReqCompletion(SChnl* chnl, SVapiReq* req, uint8_t launch_next);
void VCORE_DumpGTLMsg(const SGtlMsg* msg, uint8_t tx);

// ---- helpers every state machine uses
// Head request of the channel with its state advanced by one, or null.
SVapiReq* VCORE_GetHeadAndAdvance(SChnl* chnl);
SVapiReq* VCORE_GetHeadReq(SChnl* chnl);
// Stores the result and completes the request (launching the next one).
// Returns what the state machine returns: VAPI_REQ_COMPLETED when an
// asynchronous request that its submitter launched completed with 0 in
// its launch, else the status. The request is gone afterwards.
VapiStatus VCORE_CompleteReq(SChnl* chnl, SVapiReq* req, VapiStatus status);
// A zeroed request record (null when there is no memory).
SVapiReq* VCORE_AllocReq(void);
// A zeroed request record and a zeroed data block of `size` bytes for it
// (not yet its pvData); when memory is short neither is kept, the text is
// logged and null is returned.
SVapiReq* VCORE_AllocReqData(size_t size, void** data, const char* fail_text);
template <typename T>
SVapiReq* VCORE_AllocReqWith(T** data, const char* fail_text) {
    void* d = nullptr;
    SVapiReq* req = VCORE_AllocReqData(sizeof(T), &d, fail_text);
    *data = static_cast<T*>(d);
    return req;
}
// Releases a request record with its data, returned data, temporary
// message and semaphore.
void VCORE_FreeReq(SVapiReq* req);

// Header fields of the first command of a FIFO, by the message's layout;
// false when the FIFO is too short to hold them.
struct SVcoreCmdView {
    uint8_t length, index, cmdclass, cmdtype;
    uint16_t fcode;
};
bool VCORE_ReadCmdHdr(const SGtlMsg* msg, SVcoreCmdView* out);
// The 16-bit word at byte `off` of the FIFO; false when it lies beyond it.
bool VCORE_FifoWord(const SGtlMsg* msg, uint32_t off, uint16_t* out);

// ---- inbound
// Held while the receive thread handles a message and while the timer thread
// handles a time-out, and by the closing of a device: a device never goes
// while one of its messages is being handled. Recursive.
void VCORE_DispatchLock(void);
void VCORE_DispatchUnlock(void);
// True when the channel record still belongs to an open device.
bool VCORE_ChnlAlive(const SChnl* chnl);
void VCORE_GTLReadCallback(uint32_t dev_id, SGtlMsg* msg);
void VCORE_ProcessEvent(DevId dev_id, SGtlMsg* msg);
void VCORE_SendProcessFaxEvent(SChnl* chnl, uint16_t flag);
void VCORE_NotifyT38Switchover(uint32_t id, uint8_t level, VapiStatus result, void* data, uint32_t length,
                               uint32_t req_id);

struct SFrameAccum {
    uint32_t uiStored;
    uint8_t ucHdrKind;  // 1: the next frame carries a 12-byte header, else 8
    uint8_t* pucBuf;
    uint32_t uiBufLen;  // size of pucBuf
};
int VCORE_HandleFrame(const SGtlMsg* msg, SFrameAccum* acc);
void VCORE_ProcessAifHeader(uint32_t* header);

// ---- fax switch-over
VapiStatus VCORE_SwitchToT38(SChnl* chnl, SGtlMsg* msg);

// ---- connections, pass-through commands, device set-up
VapiStatus VCORE_CreateConnection(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_DestroyConnection(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_ChngConnState(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_PassThru(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_SetTDMParams(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_SetEthMac(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_SetDeviceIPAddr(SChnl* chnl, SGtlMsg* msg);
// Participant destroy command (supervisor channel): participant's ChnlId
// and the DSP's conference number.
VapiStatus VCORE_DestroyPart(SChnl* ch, uint16_t part_chnl, uint16_t conf_no);

// ---- shared by the API calls and builders of tones, conferences and fax
// Copies the caller's request id and callback into `req`, submits it on the
// channel and returns the call's result: a synchronous request is released
// here (after its result was read), an asynchronous one is the engine's.
VapiStatus VCORE_SubmitApiReq(SChnl* chnl, SVapiReq* req, const SRequest* r);
// The same for a new request: its id, command level, data and handler set first.
VapiStatus VCORE_SubmitNewReq(SChnl* chnl, SVapiReq* req, uint32_t id, uint8_t level, void* data,
                              PFNReqHandler hdlr, const SRequest* r);
// The front of a state machine after its channel check: the head request
// with its state advanced by one, or null when the machine returns *ret at
// once (no request: "<name>: Request list empty"; a message without answer;
// a state past the launch without a message).
SVapiReq* VCORE_MachineHead(const char* name, SChnl* chnl, SGtlMsg* msg, VapiStatus* ret);
// Sends one command of class `cmdclass` on channel id `chnl_id`: the
// `count` words from w0 on (w0 the reserved word) after the 6-byte header,
// `length` bytes in all; the send status.
VapiStatus VCORE_SendWords(SChnl* ch, uint16_t chnl_id, uint8_t cmdclass, uint16_t fcode, uint8_t length,
                           const uint16_t* words, size_t count);
// Starts the channel's response timer for an answer that comes as an
// event (no command goes out for it).
void VCORE_ArmRespTimer(SChnl* chnl);

// ---- tones and caller ID
VapiStatus VCORE_StartTonGen(SChnl* ch, const SToneDef* t);
VapiStatus VCORE_ToneOff(SChnl* ch, uint16_t value);
VapiStatus VCORE_CNDSetp(SChnl* ch, const SCidGenParams* g);
VapiStatus VCORE_CNDOnOffGen(SChnl* ch, const SCidGenParams* g);
VapiStatus VCORE_CNDStop(SChnl* ch);
VapiStatus VCORE_CIDDetectionSetp(SChnl* ch, const SCidDetParams* d);
VapiStatus VCORE_CNDDETCtrlSend(SChnl* ch, uint8_t on);
VapiStatus VCORE_StartTone(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_StopTone(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_StartCallerId(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_StopCallerId(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_EnableCIDDetection(SChnl* chnl, SGtlMsg* msg);
// True when the channel's head request is a caller-ID generation waiting
// for its generation-end event.
bool VCORE_CidEndAwaited(SChnl* chnl);

// ---- conferences and participants
VapiStatus VCORE_CreateConf(SChnl* ch, const SConfParams* p);
VapiStatus VCORE_ConfSetDTS(SChnl* ch, uint16_t conf_no, const SConfDtsParams* d);
VapiStatus VCORE_CreatePart(SChnl* ch, uint8_t side, uint16_t timeslot, uint16_t conf_no);
VapiStatus VCORE_PartAGCSET(SChnl* ch, const SPartAgcParams* p);
VapiStatus VCORE_ConfSetPartDgain(SChnl* ch, uint8_t gain);
VapiStatus VCORE_DestroyConf(SChnl* ch, uint16_t conf_no);
// Registers the conference the DSP created as `conf_no` with the data of
// the creation request `rec` (its own copies of the parameter and DTS
// blocks); null when it cannot.
SConf* VCORE_InitConference(SVapiDevice* dev, uint16_t conf_no, const SConf* rec);
VapiStatus VCORE_CreateConference(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_CreateParticipant(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_DestroyConference(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_DestroyParticipant(SChnl* chnl, SGtlMsg* msg);

// ---- fax options
VapiStatus VCORE_SetT38Options(SChnl* chnl, SGtlMsg* msg);
// True when the fax options and level lie in the ranges of their commands.
bool VCORE_T38OptionsValid(const ST38Options* o);
// ---- device boot, core dump, boot MAC, loopback
// The one link that carries boot-loader traffic: the DSP's own.
constexpr const char VAPI_BOOT_LINK[] = "eth1";
// 0, or VAPI_ERR_INVALID_PARAM for a device that needs a boot and whose
// enumeration row names another link.
VapiStatus VCORE_CheckBootLink(DevId dev_id);
VapiStatus VCORE_BootDevice(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_SetDeviceForDump(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_ReadDeviceMemory(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_AssignBootMAC(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_Loopback(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_VoIPLoopback(SChnl* ch, uint16_t other_chnl, uint8_t type);
VapiStatus VCORE_ThcModeEnable(SChnl* ch);
VapiStatus VCORE_ThcRedirectRx(SChnl* ch, uint16_t timeslot);

// ---- connection IP, UDP and RTP parameters
// Data of an IP header given whole by the caller.
struct SConnIpData {
    uint32_t uiDestIp;
    uint16_t usDestUdp;
    uint16_t usSrcUdp;
    uint32_t uiSrcIp;
};
// The IP/UDP header command of a channel: class 6, 0x0300 on a supervisor
// channel, else class 2, 0x9000; addresses and ports from `rec`, or (null)
// the device's address and the channel's destination and ports.
VapiStatus VCORE_SetIpHdrChnl(SChnl* ch, const SConnIpData* rec);
// Payload type of a coding: 0x802D (dir 1, the DSP's receive side) or 0x802B.
VapiStatus VCORE_PlTypSet(SChnl* ch, uint16_t coding, uint8_t pt, uint8_t dir);
VapiStatus VCORE_SendNteCmd(SChnl* ch, uint32_t event, uint32_t third, uint16_t selector, uint16_t fourth,
                            uint16_t second);
VapiStatus VCORE_HoldParticipant(SChnl* ch, uint8_t hold, uint16_t src_chnl, uint16_t conf_no, uint16_t part_chnl);
// Sent on the supervisor channel of ch's device.
VapiStatus VCORE_MuteParticipant(SChnl* ch, uint16_t mute, uint16_t conf_no, uint16_t part_chnl);
VapiStatus VCORE_SetSrcDestConIpUdp(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_SetConnIPParams(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_SetCodecType(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_SetPacketInterval(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_SetPayloadType(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_EchoCancellorReset(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_SendNte(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_SetRtpSsrcHeader(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_PutParticipantOnHold(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_MutePartId(SChnl* chnl, SGtlMsg* msg);

// ---- recording, playing and host speech data
// Where a playing or conversion stands in its buffer of speech frames.
struct SPieceCtx {
    uint32_t uiFrameLeft;   // bytes of the current frame still to send
    uint32_t uiBufLeft;     // bytes of the buffer not yet taken
    uint8_t ucFirst;        // the next piece is the frame's first
    const uint8_t* pucPos;  // next byte to send; null between frames
    uint16_t usLastFcode;   // function code of the last piece sent
};
VapiStatus VCORE_SetFlowControl(SChnl* ch);
VapiStatus VCORE_SetMediaHost(SChnl* ch, uint8_t media_host);
VapiStatus VCORE_SetChnlMode(SChnl* ch, uint8_t mode, const SRecPlayData* d);
// Sends the next piece of the current frame as `fcode` and moves the
// context past it.
VapiStatus VCORE_SendData(SChnl* ch, SPieceCtx* ctx, uint16_t fcode);
VapiStatus VCORE_SendDataInd(SChnl* ch, uint16_t fcode);
VapiStatus VCORE_StartRecording(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_StartPlaying(SChnl* chnl, SGtlMsg* msg);
VapiStatus VCORE_ConvertHostSpeechData(SChnl* chnl, SGtlMsg* msg);
// A voice event of a channel whose running request records or converts
// goes to that request (true); any other stays with the application.
bool VCORE_VoiceToRequest(DevId dev_id, SChnl* chnl, SGtlMsg* msg);
// Releases what a record, play or conversion request holds besides its
// data (its timer, a frame being gathered); any other request is left.
void VCORE_RecPlayRelease(SVapiReq* req);
