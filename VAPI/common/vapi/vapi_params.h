// Parameter blocks of the DSP library: connection parameters (VoIP, FoIP),
// TDM parameters, conference parameters and their defaults, and the
// per-country tone and caller-ID records.
#pragma once
#include <cstdint>

// Plain data blocks that API calls, state machines and the device picture share, with no code of
// their own. A connection's channel holds its block behind an untyped pointer, and usConnType
// tells whether to cast it to SVoIPParams or SFoIPParams. The two order their sub-blocks
// differently, so a cast to the wrong one reads other fields.
struct SVoPena {
    uint32_t uVoiceOperation;
    uint32_t uRtpHeaderV;
    uint32_t uRtpHeaderP;
    uint32_t uRtpHeaderX;
    uint32_t uRtpHeaderCC;
    uint32_t uRtpHeaderPT;
    uint32_t uSSRC;
    uint32_t auCSRC[2];
};

struct SJbOpt {
    uint16_t J[6];
};
struct SDtmfOpt {
    uint8_t D[6];
};
struct SDgain {
    int32_t G[2];
};
struct SEchoCan {
    uint8_t E[11];
};

// Voice options; V0 is the packet interval (ms), V7 the companding law.
struct SVceOpt {
    // The speech-data calls turn V7 into a row of the device's coding table: zero gives row 8,
    // anything else row 0.
    uint8_t V0, V1, V2, V3, V4, V5, V6, V7, V8, V9;
    uint8_t V10, V11, V12, V13, V14, V15, V16, V17, V18, V19;
    uint16_t V20;
    uint8_t V22, V23;
};

struct SPayloadType {
    uint8_t ucPT;  // RTP payload type of the codec, 0xFF none
    uint8_t ucOpt;
};

struct SToneCtrl {
    uint8_t T[8];
};
struct SToneRelay {
    uint8_t R[3];
};

struct SIpHdr {
    uint8_t ucOptFlag;
    uint8_t ucOpt;
    uint8_t ucVersion;
    uint8_t ucHdrLen;  // 32-bit words
    uint8_t ucTos;
    uint16_t usTotLen;
    uint16_t usId;
    uint16_t usFlagsFrag;
    uint8_t ucProto;
    uint8_t ucTtl;
    uint16_t usHdrChksum;
    uint16_t usUdpLen;
    uint16_t usUdpChksum;
};

struct SFaxOpt {
    uint8_t F[9];
};

// Also the bound checked before the device's coding table is indexed, so that table needs at least
// this many rows.
constexpr int VAPI_CODEC_COUNT = 32;

struct SVoIPParams {
    SVoPena stVopena;
    SJbOpt stJbopt;
    SDtmfOpt stDtmfOpt;
    SDgain stDgain;
    SEchoCan stEchoCan;
    SVceOpt stVceopt;
    SPayloadType astPayloadType[VAPI_CODEC_COUNT];
    // A row index into the device's coding table, not the DSP's own code; source_coding looks the
    // code up and yields 0 for 32 and above.
    uint8_t ucCodec;
    SToneCtrl stToneCtrl;
    SToneRelay stToneRelay;
    SIpHdr stIpHdr;
    SFaxOpt stFaxOpt;
    uint8_t ucFaxLevel;
    uint8_t ucFaxSwitch;
    // Two bytes wide despite its prefix.
    uint16_t ucFaxSwitchEvents;
};

struct SFoIPParams {
    SVoPena stVopena;
    SVceOpt stVceopt;
    SFaxOpt stFaxOpt;
    SIpHdr stIpHdr;
    uint8_t ucFaxLevel;
};

// TDM parameter block.
struct STdmBusParams {
    uint8_t ucBusId;
    uint8_t B1, B2, B3, B4, B5, B6, B7, B8;
    uint16_t usNumTimeslots;
    uint8_t B12, B13;
    uint16_t W14, W16;
};
struct STdmParams {
    uint16_t usMode;  // 1, 2 or 4
    uint8_t ucBusCount;
    STdmBusParams astBus[4];
};

// Conferences.
struct SConfParams {
    uint8_t P0;
    uint8_t P1;
    uint8_t aucUnused[2];
};
struct SConfDtsParams {
    uint8_t ucDtsOn;
    uint8_t ucUnused;
    int16_t T[10];  // T1 to T10
    int16_t sUnused;
};
struct SPartAgcParams {
    uint8_t A0, A1, A2, A3;
    // An sits at A[n - 4]: A4 at index 0, A9 at index 5.
    int16_t A[6];  // A4 to A9
};
struct SConfDefaults {
    uint32_t uiUnused;
    SConfDtsParams stDts;
    SPartAgcParams stAgc;
};

// Per-country tones and caller-ID parameters.
struct SToneStep {
    uint16_t usFreq1, usLevel1, usFreq2, usLevel2, usOnTime, usOffTime;
};
struct SToneDef {
    uint8_t ucDirection;
    uint8_t E1;
    uint16_t E2;
    uint8_t E3;
    uint16_t E4;
    uint8_t ucMode;
    uint8_t ucCtrlFlag;
    uint8_t ucRepeat;
    uint8_t ucSteps;
    // Room for four steps, so ucSteps must stay within 0 to 4 wherever it bounds a loop.
    SToneStep astStep[4];
};
constexpr int VAPI_TONE_COUNT = 82;

struct SCidGenParams {
    uint8_t ucForm;
    uint8_t ucPrefix;
    uint8_t ucMsgLen;
    // Longer than the 255 that ucMsgLen can express, so that length cannot run past the end.
    uint8_t aucMsg[257];
    uint8_t C1, C2, C3;
    uint16_t C4;
    uint8_t C5;
    uint16_t C6;
    uint8_t C7, C8, C9;
    uint16_t C10, C11, C12;
    uint8_t C13;
    uint16_t C14, C15;
    uint8_t C16, C17, C18;
    uint16_t C19;
    uint8_t C20, C21;
    uint16_t C22;
    uint8_t ucAlertTone;
    uint8_t C23;
    // Copying the record copies only this pointer, so both copies then refer to the same tone.
    SToneDef* pstAlertTone;
};

struct SCidDetParams {
    uint8_t D1, D2, D3;
    uint16_t D4, D5, D6, D7, D8;
    uint8_t D9, D10, D11;
    uint16_t D12;
    uint8_t D13;
    uint8_t ucMode;
};

struct SCountryInfo {
    SToneDef astTones[VAPI_TONE_COUNT];
    SCidGenParams stCidGen;
    SCidDetParams stCidDet;
};
