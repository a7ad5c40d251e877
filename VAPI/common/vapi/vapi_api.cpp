// Library and device calls of the DSP library: start and stop of the
// layers, device open and close, event callbacks, statistics, debug level
// and version.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/gtl/gtl.h"
#include "VAPI/common/vapi/vcore.h"

// Starts and stops the library's layers in a fixed order and opens and closes devices on top of
// them. VAPI_Init brings up UT, GTL, DMGR and VCORE and only then sets bVapiInitialized_g; the
// device, callback and debug level calls refuse to run while it is 0. An open builds the device in
// a local record and hands it to the DMGR registry as its last step. VAPI_CloseDevice and
// VAPI_Close both tear a device down through APPITF_CloseDevice.
uint8_t bVapiInitialized_g = 0;
const char gstrCurrentVer[] = "VAPI Library Release 2.3.2, API Version 3.1";

namespace {

// Writes straight to stdout, because it is called when UT, and with it UT_ErrorLog, may not be
// running.
void print_not_init(const char* text) {
    std::printf("%s\r\n", text);
    std::fflush(stdout);
}

// Clearing the pointer makes a second call harmless and lets the next VAPI_InitStatisticsCounters
// create a fresh lock.
void destroy_stat_lock(void) {
    if (vapi_stat.lock) UT_SemDestroy(vapi_stat.lock);
    vapi_stat.lock = nullptr;
}

// A state machine still running on the channel (on the receive or timer
// thread) ends before the channel goes; the lock goes with the channel.
void wait_handler(SChnl* c) {
    // The lock is taken and not posted, so the caller must close the channel next. A null channel,
    // or one without a lock, returns at once.
    if (c && c->pstHandlerLock) UT_SemWait(c->pstHandlerLock, UT_WAIT_FOREVER);
}

}  // namespace

// A repeated call keeps the existing lock and only zeroes the counters.
void VAPI_InitStatisticsCounters(void) {
    if (vapi_stat.lock == nullptr) vapi_stat.lock = UT_SemInit(1);
    vapi_stat.api_frames_received = 0;
    vapi_stat.api_error_frames_received = 0;
    vapi_stat.vapi_frames_completed = 0;
    vapi_stat.api_frames_sent = 0;
    vapi_stat.vapi_frames_queued = 0;
}

// Holds the lock over all the prints. Before VAPI_Init or after VAPI_Close there is no lock, and
// the counters are printed without it.
void VAPI_PrintStatistics(void) {
    if (vapi_stat.lock) UT_SemWait(vapi_stat.lock, UT_WAIT_FOREVER);
    std::printf("vapi_frames_completed=%u\r\n", vapi_stat.vapi_frames_completed);
    std::printf("vapi_frames_queued=%u\r\n", vapi_stat.vapi_frames_queued);
    std::printf("api_frames_received=%u\r\n", vapi_stat.api_frames_received);
    std::printf("api_error_frames_received=%u\r\n", vapi_stat.api_error_frames_received);
    std::printf("api_frames_sent=%u\r\n", vapi_stat.api_frames_sent);
    std::fflush(stdout);
    if (vapi_stat.lock) UT_SemPost(vapi_stat.lock);
}

// Each failure path undoes just the layers started before it, and the status of the layer that
// failed is returned.
VapiStatus VAPI_Init(void) {
    if (bVapiInitialized_g) {
        print_not_init("VAPI_Init: VAPI library already initialized.");
        return VAPI_ERR_ALREADY_INIT;
    }
    VAPI_InitStatisticsCounters();
    VapiStatus st = UT_Init();
    // UT is not up here, so the message goes to stdout, and the statistics lock is the one thing
    // to release.
    if (st != 0) {
        print_not_init("UT_Init Module Failed to initialize");
        destroy_stat_lock();
        return st;
    }
    st = GTL_Init(VCORE_GTLReadCallback);
    if (st != 0) {
        UT_ErrorLog(VAPI, "Failed to initialize GTL Layer\r\n");
        // The layers started so far are stopped again, in reverse order, so
        // that a later start can succeed.
        destroy_stat_lock();
        UT_Close();
        return st;
    }
    st = DMGR_Init();
    if (st != 0) {
        UT_ErrorLog(VAPI, "Failed to initilize DMGR Module\r\n");
        GTL_Shutdown();
        destroy_stat_lock();
        UT_Close();
        return st;
    }
    st = VCORE_Init();
    if (st != 0) {
        UT_ErrorLog(VAPI, "Failed to initilize VCORE Module\r\n");
        DMGR_Close();
        GTL_Shutdown();
        destroy_stat_lock();
        UT_Close();
        return st;
    }
    const char* stars = "*************************************************************";
    std::printf("\r\n%s\r\n%s\r\n%s\r\n\r\n", stars, gstrCurrentVer, stars);
    std::fflush(stdout);
    // Set after the last layer is up: a failed start leaves it 0, so VAPI_Init may be called
    // again.
    bVapiInitialized_g = 1;
    UT_Log(VAPI, 1, "VAPI Initilized sucessfully\r\n");
    return 0;
}

// A GTL_Shutdown failure does not stop the teardown: the remaining layers are closed, the flag is
// cleared, and that status is returned at the end.
VapiStatus VAPI_Close(void) {
    if (!bVapiInitialized_g) {
        print_not_init("VAPI_Close: VAPI_Close: VAPI library not initialized.");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_Close\r\n");
    UT_Log(VAPI, 2, "Closing DMGR...\r\n");
    UT_Log(VAPI, 1, "\nVAPI_Close: before DMGR_GetNextDevice \r\n");
    uint32_t cursor = DMGR_CURSOR_START;
    while (SVapiDevice* d = DMGR_GetNextDevice(&cursor)) {
        UT_Log(VAPI, 1, "\nVAPI_Close: before APPITF_CloseDevice \r\n");
        // Mode 0 is always accepted: every device leaves the registry.
        APPITF_CloseDevice(d, 0);
        UT_Log(VAPI, 1, "\nVAPI_Close: after APPITF_CloseDevice \r\n");
        // The device just closed has left the registry, so the search starts afresh instead of
        // going on from its position. The loop ends because each pass removes one device.
        cursor = DMGR_CURSOR_START;
    }
    UT_Log(VAPI, 1, "\nVAPI_Close: After While loop\r\n");
    // The transport (and its receive thread) stops before the registry and
    // the engine it calls into go.
    UT_Log(VAPI, 1, "Closing GTL...\r\n");
    VapiStatus st = GTL_Shutdown();
    if (st != 0) UT_ErrorLog(VAPI, "Failed to shutdown GTL Layer\r\n");
    DMGR_Close();
    UT_Log(VAPI, 1, "Closing VCORE...\r\n");
    VCORE_Close();
    // Destroyed only once GTL and VCORE have stopped, and while UT is still up.
    destroy_stat_lock();
    UT_Log(VAPI, 1, "Closing UT...\r\n");
    UT_Close();
    bVapiInitialized_g = 0;
    return st;
}

// Every failure after GTL_Open releases what exists by then, so a failed open leaves nothing
// behind and can be tried again.
VapiStatus VAPI_OpenDevice(DevId id, PFNEventCallback cb) {
    if (!bVapiInitialized_g) {
        print_not_init("VAPI_OpenDevice: VAPI library not initialized.");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_OpenDevice %d,0x%x\r\n", id,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(cb)));
    SVapiDevice work;
    // Later code relies on the zeros: ucState starts at 0, and empty apstConf slots are skipped by
    // APPITF_CloseDevice.
    std::memset(&work, 0, sizeof work);
    if (DMGR_GetDevice(id) != nullptr) {
        UT_ErrorLog(VAPI, "Device is already Open\r\n");
        return VAPI_ERR_DEV_OPEN;
    }
    // Boot-loader traffic goes to the DSP's own link only.
    VapiStatus st = VCORE_CheckBootLink(id);
    if (st != 0) return st;
    st = GTL_Open(id);
    // Only a negative result is a failure here. GTL's own "already open" gives the same code as
    // the registry check above, and GTL_Close is not called because this call opened nothing.
    if (st < 0) {
        UT_ErrorLog(VAPI, "GTL Open device Failed\r\n");
        return st == GTL_ERR_ALREADY_OPEN ? VAPI_ERR_DEV_OPEN : st;
    }
    // From here on a failure closes the device in the transport again and
    // releases what was allocated for it.
    work.uiDevId = id;
    work.pfnEventCallback = cb;
    work.stSupvChnl.pfnEventCallback = cb;
    work.stSupvChnl.uiConnId = id;
    work.stSupvChnl.usChnlId = SUPV_CHANNEL;
    // The interface type is known only after GTL_QueryInterface, which needs the block beforehand,
    // so it is sized for the larger of the two structures.
    SCsmeItfData* itf = static_cast<SCsmeItfData*>(UT_calloc(1, sizeof(SCsmeItfData) > sizeof(SPciItfData)
                                                                    ? sizeof(SCsmeItfData)
                                                                    : sizeof(SPciItfData)));
    if (itf == nullptr) {
        UT_ErrorLog(VAPI, "No memory avilable\r\n");
        GTL_Close(id);
        return VAPI_ERR_NOMEM;
    }
    SGtlItfInfo info;
    std::memset(&info, 0, sizeof info);
    info.itf_data = itf;
    st = GTL_QueryInterface(id, &info);
    if (st != 0) {
        UT_ErrorLog(VAPI, "VAPI_OpenDevice: GTL_QueryInterface Failed %d\r\n", st);
        std::free(itf);
        GTL_Close(id);
        return st;
    }
    work.pvItfData = itf;
    work.ucItfType = info.itf_type;
    work.ucBootFlag = info.boot_flag;
    work.ucDevType = info.dev_type;
    work.usMaxChnls = info.max_channels;
    const SDeviceConfig* cfg = DMGR_GetVAPIDeviceConfig(info.dev_type);
    if (cfg == nullptr) {
        std::free(itf);
        GTL_Close(id);
        return VAPI_ERR_INVALID_DEVID;
    }
    // The region table is copied into the device; VAPI_GetCoreDump checks its index and offset
    // against this copy.
    work.uiRegionCount = cfg->uiRegionCount;
    std::memcpy(work.auiRegionBase, cfg->auiRegionBase, sizeof work.auiRegionBase);
    std::memcpy(work.auiRegionSize, cfg->auiRegionSize, sizeof work.auiRegionSize);
    // At least one slot is requested, because an allocation of zero bytes may return null and
    // would look like a lack of memory.
    work.papstChannels = static_cast<SChnl**>(UT_calloc(work.usMaxChnls ? work.usMaxChnls : 1, sizeof(SChnl*)));
    if (work.papstChannels == nullptr) {
        UT_ErrorLog(VAPI, "No memory avilable\r\n");
        std::free(itf);
        GTL_Close(id);
        return VAPI_ERR_NOMEM;
    }
    // The boot cuts image areas into chunks of at most this length: 3000 bytes on CSME go as 1360,
    // 1360 and 280. All three limits are even, so only an area's last chunk can be odd, and with
    // its pad byte its length still fits 16 bits.
    work.uiMaxFifoLen = work.ucItfType == GTL_ITF_CSME ? 1360 : work.ucItfType == 2 ? 500 : 65520;
    // State 3 is what a successful boot sets, so a device that needs no boot counts as booted from
    // the start. The others stay at 0, from which VAPI_AssignBootMAC can move a CSME device to 5,
    // the state its boot requires.
    if (work.ucBootFlag == 0) work.ucState = 3;
    UT_Log(VCORE, 1, "VAPI_OpenDevice: DevId = %d, ItfType = %d\r\n", id, work.ucItfType);
    if (VCORE_InitChannel(&work, SUPV_CHANNEL, nullptr) == nullptr) {
        std::free(work.papstChannels);
        std::free(itf);
        GTL_Close(id);
        return VAPI_ERR_NOMEM;
    }
    // Once this succeeds, papstChannels and pvItfData belong to the registered device and are
    // freed in APPITF_CloseDevice. On failure they are still this call's to free, after the
    // supervisor channel is closed.
    st = DMGR_AddDevice(&work);
    if (st != 0) {
        UT_ErrorLog(VAPI, "DMGR failed to add device\r\n");
        VCORE_CloseChnl(&work.stSupvChnl);
        std::free(work.papstChannels);
        std::free(itf);
        GTL_Close(id);
        return st;
    }
    // The registry's copy owns the supervisor channel: its timer argument
    // and device pointer name the copy.
    UT_Log(VAPI, 1, "Exiting VAPI_OpenDevice: Status %d\r\n", 0);
    return 0;
}

// A mode other than 0 is refused before anything changes. Past that point the close runs to its
// end and returns 0, even if GTL_Close fails, which is only logged. The caller must not use dev
// afterwards.
VapiStatus APPITF_CloseDevice(SVapiDevice* dev, uint8_t mode) {
    UT_Log(VAPI, 1, "\nAPPITF_CloseDevice:Entry\r\n");
    if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
    if (mode != 0) {
        UT_ErrorLog(VAPI, "APPITF_CloseDevice: Unsupported mode\r\n");
        return VAPI_ERR_UNSUPP;
    }
    // No message of the device is handled while it goes.
    VCORE_DispatchLock();
    // VAPI_AssignBootMAC and VAPI_GetCoreDump refuse a device in state 4, so neither queues new
    // work on it.
    dev->ucState = 4;
    UT_Log(VAPI, 1, "Removing Device from GTL\r\n");
    VapiStatus st = GTL_Close(dev->uiDevId);
    if (st != 0) UT_ErrorLog(VAPI, "GTL_Close Failed %d\r\n", st);
    if (dev->papstChannels) {
        for (uint16_t i = 0; i < dev->usMaxChnls; i++) {
            if (dev->papstChannels[i] == nullptr) continue;
            UT_Log(VCORE, 1, "VAPI_CloseDevice(%u) Closing channel at index %u\r\n", dev->uiDevId, i);
            wait_handler(dev->papstChannels[i]);
            VCORE_CloseChnl(dev->papstChannels[i]);
            dev->papstChannels[i] = nullptr;
        }
    }
    std::free(dev->papstChannels);
    dev->papstChannels = nullptr;
    // Conferences of the device go with it (their participants' channels
    // are gone already).
    for (uint16_t i = 0; i < VAPI_CONF_SLOTS; i++) {
        SConf* cf = dev->apstConf[i];
        if (cf == nullptr) continue;
        std::free(cf->pstParams);
        std::free(cf->pstDts);
        // Cleared because the record itself still goes to DMGR_RemoveConf, which must not find
        // dangling pointers in it.
        cf->pstParams = nullptr;
        cf->pstDts = nullptr;
        DMGR_RemoveConf(dev, i);
    }
    UT_Log(VAPI, 1, "Removing Device from DMGR\r\n");
    std::free(dev->pvItfData);
    dev->pvItfData = nullptr;
    // The supervisor channel lies inside dev, so it has to be closed before DMGR_RemoveDevice
    // takes the device away.
    wait_handler(&dev->stSupvChnl);
    VCORE_CloseChnl(&dev->stSupvChnl);
    DMGR_RemoveDevice(dev->uiDevId);
    VCORE_DispatchUnlock();
    UT_Log(VAPI, 1, "\nAPPITF_CloseDevice:Exit\r\n");
    return 0;
}

// VAPI_GetCoreDump also uses this on a device in state 3: it closes and reopens it, which brings
// it back to state 0 without an event callback.
VapiStatus VAPI_CloseDevice(DevId id, uint8_t mode) {
    if (!bVapiInitialized_g) {
        print_not_init("VAPI_CloseDevice: VAPI library not initialized.");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_CloseDevice for dev = %u\r\n", id);
    SVapiDevice* d = DMGR_GetDevice(id);
    if (d == nullptr || d->uiDevId != id) {
        UT_ErrorLog(VAPI, "Invalid device id\r\n");
        return VAPI_ERR_INVALID_DEVID;
    }
    VapiStatus st = APPITF_CloseDevice(d, mode);
    UT_Log(VAPI, 1, "Exiting VAPI_CloseDevice\r\n");
    return st;
}

// Neither id nor level is checked here; the status of VCORE_RegisterEventCallback is passed back
// unchanged.
VapiStatus VAPI_RegisterEventCallback(uint32_t id, uint8_t level, PFNEventCallback cb) {
    if (!bVapiInitialized_g) {
        print_not_init("VAPI_RegisterEventCallback: VAPI library not initialized.");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_RegisterEventCallback %d,%d,%x\r\n", id, level,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(cb)));
    VapiStatus st = VCORE_RegisterEventCallback(id, level, cb);
    UT_Log(VAPI, 1, "Exiting VAPI_RegisterEventCallback Status %d\r\n", st);
    return st;
}

// Returns 0 for any module and level once the library is initialized, since neither value is
// checked here.
VapiStatus VAPI_SetDebugLevel(uint8_t module, uint8_t level) {
    if (!bVapiInitialized_g) {
        print_not_init("VAPI_SetDebugLevel: VAPI library not initialized.");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_SetDebugLevel\r\n");
    UT_SetDebugLevel(module, level);
    UT_Log(VAPI, 1, "Exiting VAPI_SetDebugLevel Status = SUCCESS\r\n");
    return 0;
}

// Works before VAPI_Init too. The string is static, so the caller must not free it.
const char* VAPI_GetVersion(void) { return gstrCurrentVer; }
