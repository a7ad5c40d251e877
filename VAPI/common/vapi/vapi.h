// The DSP library's interface to the application: start and stop, devices,
// event callbacks, request blocks and event records, statistics.
#pragma once
#include <cstdint>

#include "VAPI/common/vapi/vapi_chnl.h"
#include "VAPI/common/vapi/vapi_types.h"

// Completion of an asynchronous request: (id addressed, command level,
// result, returned data, returned length, request id). Runs on the library's
// receive or timer thread; the returned data is released after it returns.
typedef void (*PFNReqCompletionCallback)(uint32_t id, uint8_t level, VapiStatus result, void* data,
                                         uint32_t length, uint32_t req_id);

// The caller's request block: a null block or a null callback makes a call
// synchronous.
struct SRequest {
    uint32_t uiReqId;
    PFNReqCompletionCallback pfnReqCompletionCallback;
};

enum EEventCode : uint32_t {
    eVAPI_EV_DEVICE = 0,          // 0x9305
    eVAPI_EV_TONE_DETECT = 1,     // 0x800D
    eVAPI_EV_TONE_GEN_END = 2,    // 0x8010
    eVAPI_EV_PT_CHANGE = 3,       // 0x800F
    eVAPI_EV_SSRC_CHANGE = 4,     // 0x800E
    eVAPI_EV_SSRC_COLLISION = 5,  // 0x8027
    eVAPI_EV_NTE_END = 6,         // 0x801F
    eVAPI_EV_NTE_RECEIVED = 7,    // 0x8020
    eVAPI_EV_CID_GEN_END = 8,     // 0x803D
    eVAPI_EV_STATUS_A = 9,        // 0x8017, 0x40 / 0x44 / 0x45
    eVAPI_EV_STATUS_B = 10,       // 0x8017, 0x46 / 0x47 / 0x48
    eVAPI_EV_CID_DETECT = 11,     // 0x80AD
    eVAPI_EV_REMOTE_DETECT = 12,  // 0x805C
    eVAPI_EV_FAX_SWITCH = 13,     // end of a fax switch-over
    eVAPI_EV_ALERT = 14,          // function code 0
    eVAPI_EV_RAW = 15,            // any other
};

constexpr int VAPI_EVENT_MAX_PARAMS = 128;

// Fax event flags of the detection mask.
enum : uint16_t {
    eLOCAL_CNG = 0x01,
    eREM_CNG = 0x02,
    eLOCAL_ANS = 0x04,
    eREM_ANS = 0x08,
    eLOCAL_V21 = 0x10,
    eREM_UDPTL = 0x20,
};

struct SEvDevice { uint32_t uiDevId; uint32_t uiValue; };
struct SEvToneDetect { uint32_t uiConnId; uint16_t usTone; uint16_t usW14; uint32_t uiValue; };
struct SEvWord { uint32_t uiConnId; uint16_t usValue; };        // codes 2, 8, 9, 10
struct SEvLong { uint32_t uiConnId; uint32_t uiValue; };        // codes 3, 4, 5
struct SEvConn { uint32_t uiConnId; };                          // code 6
struct SEvNte {                                                 // code 7
    uint32_t uiConnId;
    uint32_t uiValue1;
    uint16_t usW12;
    uint32_t uiValue2;
    uint16_t usW14;
};
struct SEvCidDetect { uint32_t uiConnId; uint16_t usStatus; uint8_t ucLen; const uint8_t* pucData; };
struct SEvRemoteDetect { uint32_t uiConnId; uint8_t ucHigh; uint8_t ucLow; uint16_t usW10; };
struct SEvFaxSwitch { uint32_t uiConnId; VapiStatus iResult; uint8_t ucFaxEvent; };
struct SEvAlert {
    uint8_t ucLevel;  // 1 device-wide
    uint32_t uiId;
    uint16_t usW8;
    uint8_t ucB10;
    uint16_t usW14;
    uint32_t uiValue;
};
struct SEvRaw {
    uint8_t ucLevel;  // 1 supervisor channel
    uint32_t uiId;
    uint8_t ucIndex, ucClass, ucType;
    uint16_t usFcode;
    uint16_t usCount;
    uint16_t ausParams[VAPI_EVENT_MAX_PARAMS];
};

struct SVapiEventInfo {
    union {
        SEvDevice stDevice;
        SEvToneDetect stToneDetect;
        SEvWord stWord;
        SEvLong stLong;
        SEvConn stConn;
        SEvNte stNte;
        SEvCidDetect stCidDetect;
        SEvRemoteDetect stRemoteDetect;
        SEvFaxSwitch stFaxSwitch;
        SEvAlert stAlert;
        SEvRaw stRaw;
    };
};

// Library statistics.
struct SVapiStat {
    uint32_t api_frames_received;
    uint32_t api_error_frames_received;
    uint32_t vapi_frames_completed;
    uint32_t api_frames_sent;
    uint32_t vapi_frames_queued;
    SUtSem* lock;
};
extern SVapiStat vapi_stat;

extern uint8_t bVapiInitialized_g;
extern const char gstrCurrentVer[];

VapiStatus VAPI_Init(void);
VapiStatus VAPI_Close(void);
VapiStatus VAPI_OpenDevice(DevId id, PFNEventCallback cb);
VapiStatus VAPI_CloseDevice(DevId id, uint8_t mode);
VapiStatus VAPI_RegisterEventCallback(uint32_t id, uint8_t level, PFNEventCallback cb);
VapiStatus VAPI_SetDebugLevel(uint8_t module, uint8_t level);
const char* VAPI_GetVersion(void);
void VAPI_InitStatisticsCounters(void);
void VAPI_PrintStatistics(void);
VapiStatus APPITF_CloseDevice(SVapiDevice* dev, uint8_t mode);

// ---- connections, pass-through commands, device set-up
constexpr int VAPI_MAX_IP_ADDR = 10;

// The DSP's own IP addresses: one (mode 0) or a list (mode 1), and the
// arguments of the IP service configuration command.
struct SIpAddrInfo {
    uint8_t ucAddrCount;
    uint8_t ucMode;  // 0 single address, 1 address list
    uint32_t auiIpAddr[VAPI_MAX_IP_ADDR];
    uint8_t ucIpServiceFlag;
    uint8_t ucIpServiceOpt;
};

VapiStatus VAPI_CreateConnection(DevId dev_id, ConnId id, uint16_t type, uint16_t timeslot, uint8_t ucAU_Law,
                                 SRequest* r, PFNEventCallback cb);
VapiStatus VAPI_DestroyConnection(ConnId id, SRequest* r);
VapiStatus VAPI_EnableConnection(ConnId id, SRequest* r);
VapiStatus VAPI_DisableConnection(ConnId id, SRequest* r);
// ucLevel 0 connection, 1 device, 2 conference. The answer is copied into
// pvResp when it fits *puiRespLen; *puiRespLen then holds its length.
VapiStatus VAPI_PassThru(uint32_t uiID, uint8_t ucLevel, SGtlMsg* pstMsg, SRequest* r, void* pvResp,
                         uint32_t* puiRespLen);
VapiStatus VAPI_SetTDMParams(DevId dev_id, const STdmParams* pstTdm, SRequest* r);
// ucLevel 0 connection, 1 device.
VapiStatus VAPI_SetEthMac(uint32_t id, uint8_t ucLevel, const uint8_t* src_mac, const uint8_t* dst_mac,
                          SRequest* r);
VapiStatus VAPI_SetDeviceIPAddr(DevId dev_id, const SIpAddrInfo* info, SRequest* r);

// ---- tones and caller ID
// direction 0 or 1, tone id below 82, country below the table's count.
VapiStatus VAPI_StartTone(ConnId id, uint8_t direction, uint8_t tone_id, uint8_t country, SRequest* r);
VapiStatus VAPI_StopTone(ConnId id, uint16_t tone_off, SRequest* r);
// form 0: the text alone; form 1: the prefix byte and the text. A text of
// more than 246 (form 1) or 247 (form 0) characters does not fit the command.
VapiStatus VAPI_StartCallerId(ConnId id, const char* text, uint8_t form, uint8_t country, SRequest* r);
VapiStatus VAPI_StopCallerId(ConnId id, SRequest* r);
// mode 0 off, 1 on, any other restarts detection.
VapiStatus VAPI_EnableCIDDetection(ConnId id, uint8_t country, uint8_t mode, SRequest* r);

// ---- conferences and participants
VapiStatus VAPI_CreateConference(DevId dev_id, uint32_t conf_id, const SConfParams* params, uint8_t dts_flag,
                                 const SConfDtsParams* dts, SRequest* r);
VapiStatus VAPI_CreateTdmSideParticipant(uint32_t conf_id, ConnId id, uint16_t timeslot, uint8_t ucAU_Law,
                                         SRequest* r, PFNEventCallback cb);
VapiStatus VAPI_CreateIpSideParticipant(uint32_t conf_id, ConnId id, SRequest* r, PFNEventCallback cb);
// side 0 TDM, 1 IP.
VapiStatus APPITF_CreateParticipant(uint32_t conf_id, ConnId id, uint16_t timeslot, uint8_t ucAU_Law, uint8_t side,
                                    SRequest* r, PFNEventCallback cb);
VapiStatus VAPI_DestroyConference(uint32_t conf_id, SRequest* r);
VapiStatus VAPI_DestroyParticipant(ConnId id, SRequest* r);
VapiStatus VAPI_EnableParticipant(ConnId id, SRequest* r);
VapiStatus VAPI_DisableParticipant(ConnId id, SRequest* r);

// ---- fax switch-over
// Fax options of a connection: with ucKeepStored 0 the fax options and
// level are used, else the connection's stored ones stay; the switch flag
// and event word let fax tones start the switch-over of a voice connection.
struct ST38Options {
    uint8_t ucKeepStored;
    SFaxOpt stFaxOpt;
    uint8_t ucFaxLevel;  // 0 to 15
    uint8_t ucFaxSwitch;
    uint16_t usFaxSwitchEvents;
};
VapiStatus VAPI_ConfigureT38Options(ConnId id, const ST38Options* opts, SRequest* r);
VapiStatus VAPI_SwitchToT38(ConnId id, const ST38Options* opts, SRequest* r);
// ---- device boot, core dump, boot MAC, loopback
// Boots a device that came up in its boot loader with a firmware image (an
// ARM Image Format image; the library keeps its own copy).
VapiStatus VAPI_BootDevice(DevId dev_id, const uint8_t* image, uint32_t size, SRequest* r);
// Reads memory region `index` of a device booted by the library from
// `offset` into `buf`: *read bytes were read, *end is 1 once the region's
// end was reached. Always synchronous; the device is left in its boot loader.
VapiStatus VAPI_GetCoreDump(DevId dev_id, uint8_t index, uint8_t* buf, uint32_t len, uint32_t* read,
                            uint32_t offset, uint8_t* end);
// Gives a CSME device's boot loader its MAC address (and the host's).
VapiStatus VAPI_AssignBootMAC(DevId dev_id, SRequest* r);
// Loopback types: 5, 6 VoIP loopback of a pair, 7 THC connection of a pair,
// 9, 10 pair loopback off, 11 voice off on both, 8 and any other one
// connection (8 off).
VapiStatus VAPI_Loopback(ConnId id1, ConnId id2, uint8_t type, SRequest* r);

// ---- connection IP, UDP and RTP parameters
// Addresses and ports as the caller stores them (sent without byte-order change).
struct SConnIpParams {
    uint32_t uiDestIpAddr;
    uint16_t usDestUdpPort;
    uint32_t uiSrcIpAddr;
    uint16_t usSrcUdpPort;
};
VapiStatus VAPI_SetConnDestIpUdp(ConnId id, uint32_t dest_ip, uint16_t dest_udp, SRequest* r);
VapiStatus VAPI_SetConnSrcUdp(ConnId id, uint16_t src_udp, uint32_t unused, SRequest* r);
VapiStatus VAPI_SetConnIpParams(ConnId id, const SConnIpParams* p, SRequest* r);
// codec 0 to 31, supported by the device type and with a payload type.
VapiStatus VAPI_SetCodecType(ConnId id, uint8_t codec, SRequest* r);
// 5 or a multiple of 10 up to 200 ms, within the ranges of the codec.
VapiStatus VAPI_SetPacketInterval(ConnId id, uint8_t interval, SRequest* r);
// dir 0 the DSP's send side (0x802B), 1 its receive side (0x802D), 2 both.
VapiStatus VAPI_SetPayloadType(ConnId id, uint8_t codec, uint8_t pt, uint8_t dir, SRequest* r);
VapiStatus VAPI_EchoCancellorReset(ConnId id, SRequest* r);
// A selector of 0 sends the event word alone.
VapiStatus VAPI_SendNteEvent(ConnId id, uint32_t event, uint16_t selector, uint16_t second, uint32_t third,
                             uint16_t fourth, SRequest* r);
VapiStatus VAPI_SetRtpSsrcHeader(ConnId id, uint32_t ssrc, SRequest* r);
// hold 0 to 2; 2 names the participant `src_id` that the held one hears.
VapiStatus VAPI_PutParticipantOnHold(ConnId id, uint8_t hold, ConnId src_id, SRequest* r);
VapiStatus VAPI_MuteParticipant(ConnId id, uint8_t mute, SRequest* r);

// ---- recording, playing and host speech data
// Buffers hold speech frames back to back: a u32 and a u16 carried
// unchanged, the payload length (u16), the payload. Recording stops at a
// full buffer, the time limit (seconds) or VAPI_StopRecording; with a frame
// handler every frame goes to it (length = the frame's) and no buffer is
// filled. The recording buffer stays the caller's until completion.
VapiStatus VAPI_StartRecording(ConnId id, uint8_t media_host, uint8_t coding, uint8_t source, uint32_t limit,
                               uint8_t* buf, uint32_t len, PFNReqCompletionCallback frame_handler, SRequest* r);
VapiStatus VAPI_StopRecording(ConnId id);
// The library plays its own copy of the buffer.
VapiStatus VAPI_StartPlaying(ConnId id, uint8_t media_host, uint8_t coding, uint8_t source, uint32_t limit,
                             const uint8_t* buf, uint32_t len, SRequest* r);
VapiStatus VAPI_StopPlaying(ConnId id);
// Passes the input frames through the DSP (codings are DSP coding codes)
// into `out`: *out_len gives its size and, at completion, receives the
// bytes converted (also the length of the completion callback). `out` and
// `out_len` stay the caller's until completion.
VapiStatus VAPI_ConvertHostSpeechData(ConnId id, const uint8_t* in, uint32_t in_len, uint8_t in_coding,
                                      uint8_t* out, uint32_t* out_len, uint8_t out_coding, SRequest* r);
