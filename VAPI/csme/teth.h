// CSME Ethernet adapter of the transport layer: DSP commands in CSME frames
// over the CSME socket, and the receive thread that hands every received
// message to the transport's read callback.
#pragma once
#include <atomic>
#include <cstdint>

#include "VAPI/common/gtl/gtl.h"
#include "VAPI/csme/csme_wire.h"

constexpr int TETH_MAC_BUCKETS = 1024;

struct SEthDevEntry {
    uint8_t mac[6];
    uint32_t dev_id;
    // Entries are published whole: the receive thread reads the chains
    // without a lock while a device is being opened.
    std::atomic<SEthDevEntry*> next;
};

int TETH_Init(PFNGtlReadCallback cb, SGtlAdapterFuncs* funcs, SGtlDevice* devs, uint32_t count);
int TETH_Open(uint32_t dev_id, void* itf_data, void** handle, uint8_t boot_flag);
int TETH_Close(void* handle);
int TETH_Reset(void* handle);
int TETH_Write(void* handle, SGtlMsg* msg);
int TETH_Shutdown(void);
void* TETH_RcvThread(void*);
void TETH_RcvHandler(int sock);

int add_eth_deviceId(const SCsmeItfData* itf, uint32_t dev_id);
int eth_deviceId_lookup(const uint8_t* mac, uint32_t* dev_id);
void rem_all_devices(void);
uint32_t TETH_MacBucket(const uint8_t* mac);
int TETH_GetInterfaceMac(const char* name, uint8_t* mac);
void TETH_PrintCsmeMsg(const SCsmeFrame* f);
void print_devinfo(const SCsmeItfData* itf);
