// Device, channel and conference records of the DSP library.
#pragma once
#include <cstdint>

#include "VAPI/common/ut/ut.h"
#include "VAPI/common/vapi/vapi_params.h"
#include "VAPI/common/vapi/vapi_types.h"

struct SVapiEventInfo;
typedef void (*PFNEventCallback)(uint32_t event_code, SVapiEventInfo* info);

struct SVapiDevice;
struct SConf;

// SChnl::ucState of a connection being destroyed: only its destruction is
// accepted.
constexpr uint8_t VAPI_CONN_DESTROYING = 3;

// One DSP channel: a connection's, or a device's supervisor channel.
struct SChnl {
    ConnId uiConnId;               // connection id (device id for a supervisor channel)
    SVapiDevice* pstDev;
    PFNEventCallback pfnEventCallback;
    uint16_t usConnType;          // 2 VoIP, 7 FoIP
    uint8_t ucState;              // 0 set up, VAPI_CONN_DESTROYING
    uint16_t usChnlId;            // DSP channel id, 0xFFFF supervisor
    uint16_t usTimeslot;
    void* pvConnParams;           // SVoIPParams or SFoIPParams
    SUtList* pstReqList;
    SUtSem* pstSendLock;          // sequence index
    SUtSem* pstListLock;          // request list and states
    SUtTimer* pstRespTimer;
    uint8_t ucSeqIndex;
    uint32_t uiDestIp;
    uint16_t usDestUdp;
    uint16_t usSrcUdp;
    uint8_t ucIpHdrSet;
    uint8_t ucPartKind;           // 0 TDM side, 1 IP side, 2 none
    SConf* pstConf;
    uint8_t ucRecPlayFlags;
    uint32_t auiRecPlayCount[4];  // stops of recording, stops of playing, starts of both
    SUtSem* pstCountLock;
    SUtSem* pstHandlerLock;
};

constexpr int VAPI_MAX_REGIONS = 4;
constexpr int VAPI_CONF_SLOTS = 64;
constexpr int VAPI_CONF_PARTICIPANTS = 128;

struct SVapiDevice {
    DevId uiDevId;
    uint8_t ucItfType;  // 0 CSME, 1 PCI, 2 POS
    void* pvItfData;    // the device's SCsmeItfData copy
    PFNEventCallback pfnEventCallback;
    uint8_t ucState;    // 3 up, 4 closing; 0, 1, 2, 5 while booting
    uint8_t ucBootFlag;
    uint32_t uiRegionCount;
    uint32_t auiRegionBase[VAPI_MAX_REGIONS];
    uint32_t auiRegionSize[VAPI_MAX_REGIONS];
    uint32_t uiSlot;
    uint32_t uiMaxFifoLen;
    uint16_t usMaxChnls;
    SChnl** papstChannels;  // usMaxChnls entries, null = free
    SChnl stSupvChnl;
    uint32_t uiIpAddr;
    SConf* apstConf[VAPI_CONF_SLOTS];
    uint8_t ucFeatures;
    uint8_t ucDevType;
    uint8_t ucMultiCmd;
    uint8_t ucIpServiceMode;
    uint8_t ucIpAddrMode;
    uint8_t ucEthHdrSet;
};

// Device states (SVapiDevice::ucState) that the calls look at.
constexpr uint8_t VAPI_DEV_UP = 3;       // booted: takes requests
constexpr uint8_t VAPI_DEV_CLOSING = 4;  // being closed: hears nothing more
// Whether the device takes requests; a null device does not.
inline bool VAPI_DevUp(const SVapiDevice* dev) { return dev != nullptr && dev->ucState == VAPI_DEV_UP; }

struct SConf {
    uint32_t uiConfId;
    uint16_t usConfNo;
    SVapiDevice* pstDev;
    SChnl* apstParticipants[VAPI_CONF_PARTICIPANTS];
    SConfParams* pstParams;
    uint8_t ucDtsFlag;
    SConfDtsParams* pstDts;
};
