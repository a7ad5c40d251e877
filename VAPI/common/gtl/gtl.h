// Generic transport layer: device enumeration, device list and the routing
// of open, close, reset and write to the adapter of each interface type.
#pragma once
#include <cstdint>

#include "VAPI/common/ut/ut.h"
#include "VAPI/common/vapi/vapi_types.h"

constexpr uint8_t GTL_ITF_CSME = 0;
constexpr uint8_t GTL_ITF_PCI = 1;
constexpr uint32_t GTL_NO_ITF = 0xFFFFFFFFu;
constexpr int GTL_ITF_NAME_MAX = 16;
constexpr int GTL_ENUM_ROWS = 10;

struct SCsmeItfData {
    uint8_t dsp_mac[6];
    uint8_t host_mac[6];
    uint32_t ack_required;
    uint16_t max_channels;
    char* itf_name;  // private copy, at most 16 characters
};

struct SPciItfData {
    char* name;
    uint16_t max_channels;
};

struct SGtlDevice {
    uint32_t dev_id;
    uint8_t itf_type;
    uint32_t itf_index;  // row of astItfList, GTL_NO_ITF when none
    uint8_t boot_flag;
    uint8_t open_flag;
    uint16_t max_channels;
    uint8_t dev_type;
    void* itf_data;  // SCsmeItfData or SPciItfData, shared by both copies
    void* adapter_handle;
};

struct SGtlItfInfo {
    uint8_t itf_type;
    uint8_t boot_flag;
    void* itf_data;  // caller's SCsmeItfData or SPciItfData
    uint8_t dev_type;
    uint16_t max_channels;
};

struct SCsmeUserData {
    SCsmeUserData* next;
    uint32_t itf_type;
    DevId dev_id;
    uint32_t unused;
    uint8_t boot_flag;
    uint8_t dev_type;
    uint8_t default_channels;
    uint16_t max_channels;
    uint8_t dsp_mac[6];
    uint8_t host_mac[6];
    const char* itf_name;
    uint8_t ack_required;
};

typedef void (*PFNGtlReadCallback)(uint32_t dev_id, SGtlMsg* msg);

struct SGtlAdapterFuncs {
    int (*open)(uint32_t dev_id, void* itf_data, void** handle, uint8_t boot_flag);
    int (*close)(void* handle);
    int (*reset)(void* handle);
    int (*write)(void* handle, SGtlMsg* msg);
    int (*shutdown)(void);
};

typedef int (*PFNGtlAdapterInit)(PFNGtlReadCallback cb, SGtlAdapterFuncs* funcs, SGtlDevice* devs,
                                 uint32_t count);

struct SGtlItfRow {
    uint8_t itf_type;
    PFNGtlAdapterInit init;
    SGtlAdapterFuncs* funcs;
};

// The adapter table (ends with a row whose init is null) and the enumeration.
extern SGtlItfRow astItfList[];
extern SCsmeUserData astCSMEUserData[GTL_ENUM_ROWS];
extern SCsmeUserData* pstUsrDeviceList_g;

VapiStatus GTL_Init(PFNGtlReadCallback cb);
VapiStatus GTL_Open(uint32_t dev_id);
VapiStatus GTL_Close(uint32_t dev_id);
VapiStatus GTL_QueryInterface(uint32_t dev_id, SGtlItfInfo* info);
VapiStatus GTL_Reset(uint32_t dev_id);
VapiStatus GTL_Write(uint32_t dev_id, SGtlMsg* msg);
VapiStatus GTL_Shutdown(void);

SCsmeUserData* USR_QueryDeviceEnumerate(void);
int GetHostMac(const char* name, uint8_t* mac);
uint16_t GetDefaultMaxChnls(uint8_t dev_type);
void printMessage(const SGtlMsg* msg);
