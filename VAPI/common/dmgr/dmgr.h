// Registry of the DSP library: devices, their channels and conferences, the
// connection and conference tables, the library configuration and the
// built-in defaults.
#pragma once
#include <cstdint>

#include "VAPI/common/vapi/vapi_chnl.h"

// Declares the data that the registry and the defaults code share, and the functions that work on
// it. DMGR_Init has to come first: it fills the configuration and the per-type device tables and
// creates the lookup structures the other calls search. Lookups return pointers into registry
// storage, which stay the registry's property.
struct SCodecRange {
    uint8_t ucMax;  // largest packet interval, ms
    uint8_t ucMin;  // smallest packet interval, ms
};
struct SCodecEntry {
    uint8_t ucSupported;
    uint16_t usDspCode;
    // Tells how many entries of astRange count; with 1, the second entry is zero and must be
    // ignored.
    uint8_t ucRanges;  // 0 = any interval
    SCodecRange astRange[2];
};
struct SDeviceConfig {
    SCodecEntry astCodec[VAPI_CODEC_COUNT];
    // Base and size arrays are paired by index, and entries from this count on are zero.
    uint32_t uiRegionCount;
    uint32_t auiRegionBase[VAPI_MAX_REGIONS];
    uint32_t auiRegionSize[VAPI_MAX_REGIONS];
};
constexpr int VAPI_DEVICE_TYPES = 3;

// The pointers refer to static objects once DMGR_SetVAPIDefaults has run, so they must not be
// freed.
struct SVapiConfig {
    uint32_t uiRespTimeout;  // seconds
    uint32_t uiDevCount;
    uint32_t uiCountryCount;
    SCountryInfo* pstCountries;
    SConfDefaults* pstConfDefaults;
    SVoIPParams* pstVoipDefaults;
    SFoIPParams* pstFoipDefaults;
};

constexpr uint16_t VAPI_CONN_VOIP = 2;
constexpr uint16_t VAPI_CONN_FOIP = 7;
// Lets DMGR_GetNextDevice start at slot 0; it cannot clash with a real slot number.
constexpr uint32_t DMGR_CURSOR_START = 0xFFFFFFFFu;

extern SVapiConfig stVAPIConfig_g;
extern SVoIPParams stVoipDefaultParams_g;
extern SFoIPParams stFoipDefaultParams_g;
extern SDeviceConfig astDeviceConfig_g[VAPI_DEVICE_TYPES];
extern SConfDefaults stConfParams_g;
extern SCountryInfo astCountryInfoList_g[2];

VapiStatus DMGR_Init(void);
int DMGR_Close(void);
VapiStatus DMGR_AddDevice(const SVapiDevice* work);
int DMGR_RemoveDevice(DevId id);
SVapiDevice* DMGR_GetDevice(DevId id);
SVapiDevice* DMGR_GetNextDevice(uint32_t* cursor);
SChnl* DMGR_GetChannel(DevId id, uint16_t chnl);
SChnl* DMGR_GetConnection(ConnId id);
SChnl* DMGR_AddChnl(SVapiDevice* dev, uint16_t chnl, ConnId id);
void DMGR_RemoveChnl(SVapiDevice* dev, uint16_t chnl);
int DMGR_MoveChnl(SVapiDevice* dev, uint16_t from, uint16_t to);
void* DMGR_GetChnlDefaults(uint16_t conn_type);
SConf* DMGR_GetConfById(uint32_t id);
SConf* DMGR_GetConfByNo(DevId id, uint16_t no);
SConf* DMGR_AddConf(SVapiDevice* dev, uint16_t no, uint32_t id);
void DMGR_RemoveConf(SVapiDevice* dev, uint16_t no);
SConfDefaults* DMGR_GetConfDefaults(void);
SCountryInfo* DMGR_GetCountryDefaults(uint8_t country);
SDeviceConfig* DMGR_GetVAPIDeviceConfig(uint8_t dev_type);
void DMGR_SetVAPIDefaults(SVapiConfig* cfg);
void DMGR_SetVAPIDeviceConfig(SDeviceConfig* t0, SDeviceConfig* t1, SDeviceConfig* t2);
void DMGR_SetVoIPDefaults(SVoIPParams* p);
void DMGR_SetFoIPDefaults(SFoIPParams* p);
