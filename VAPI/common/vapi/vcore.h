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

// Hooks of the application that the receive thread calls. They point at the
// application's functions; a test may point them elsewhere.
struct SVcoreAppHooks {
    int (*rx_handle)(uint32_t conn, SGtlMsg* msg);   // recorded voice
    void (*handle_ack)(uint32_t conn, uint8_t ok);   // answer to a played frame
    void (*mem_full)(void);                          // DSP memory full
    void (*link_status)(uint8_t up);                 // DSP network link state
};
extern SVcoreAppHooks stVcoreHooks_g;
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
struct ST38Options {
    uint8_t ucKeepStored;
    SFaxOpt stFaxOpt;
    uint8_t ucFaxLevel;
    uint8_t ucFaxSwitch;
    uint16_t usFaxSwitchEvents;
};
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

// ---- device boot, core dump, boot MAC, loopback
// Submits the request of an API call with the caller's request block (null
// or without a callback: synchronous). Returns a synchronous request's
// result, the request released; for an asynchronous one (the engine's from
// here on) what VCORE_ProcessRequest returns.
VapiStatus VCORE_SubmitApiReq(SChnl* chnl, SVapiReq* req, const SRequest* r);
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
