// Registry of the DSP library: device table and index, channel and
// conference tables of each device, connection and conference trees.
#include "VAPI/common/dmgr/dmgr.h"

#include <cstdlib>
#include <cstring>

// Keeps the process-wide registry of devices, channels and conferences in file-level tables that
// DMGR_Init builds and DMGR_Close tears down. A device lives in a fixed slot array and is found by
// id through a sorted index whose values point into that array. A channel or conference sits in
// its device's table by number and in a global AVL tree by id, so the add and remove functions
// must change both places together. The semaphore guards adding and removing devices; the lookups
// and the channel and conference functions do not take it.
static SVapiDevice* pastDevices_g = nullptr;
// One byte per slot of pastDevices_g, nonzero while the slot is in use. Slot contents stay behind
// after a removal, so this flag alone tells whether a slot is live.
static uint8_t* pabIsDevNodeAllocated_g = nullptr;
static SSortedArray* pstDeviceArr_g = nullptr;
static SUtSem* pstSemDevArr_g = nullptr;
static SAvlTree* pstConnTree_g = nullptr;
static SAvlTree* pstConfTree_g = nullptr;
// Length of both slot arrays, taken once from the configuration. Later changes to uiDevCount
// therefore do not move the loop bounds.
static uint32_t uiDevSlots_g = 0;

// The trees take signed keys. The cast maps distinct ids to distinct keys, for example 0xFFFFFFFF
// to -1, so inserts, searches and removals agree as long as all of them go through here.
static inline int32_t tree_key(uint32_t id) { return static_cast<int32_t>(id); }

// Builds in dependency order: trees and semaphore, then the configuration, then the slot arrays
// sized from it. A failure on the way calls DMGR_Close, which copes with a half-built registry.
VapiStatus DMGR_Init(void) {
    pstConnTree_g = UT_CreateAVLTree();
    pstConfTree_g = UT_CreateAVLTree();
    pstSemDevArr_g = UT_SemInit(1);
    if (pstConnTree_g == nullptr || pstConfTree_g == nullptr || pstSemDevArr_g == nullptr) {
        DMGR_Close();
        return VAPI_ERR_CREATE;
    }
    DMGR_SetVAPIDefaults(&stVAPIConfig_g);
    std::memset(astDeviceConfig_g, 0, sizeof astDeviceConfig_g);
    DMGR_SetVAPIDeviceConfig(&astDeviceConfig_g[0], &astDeviceConfig_g[1], &astDeviceConfig_g[2]);
    // Must follow DMGR_SetVAPIDefaults, which sets the count to 20; before that call the static
    // configuration holds zero.
    uiDevSlots_g = stVAPIConfig_g.uiDevCount;
    pabIsDevNodeAllocated_g = static_cast<uint8_t*>(UT_calloc(uiDevSlots_g, 1));
    pastDevices_g = static_cast<SVapiDevice*>(UT_calloc(uiDevSlots_g, sizeof(SVapiDevice)));
    if (pabIsDevNodeAllocated_g == nullptr || pastDevices_g == nullptr) {
        DMGR_Close();
        return VAPI_ERR_NOMEM;
    }
    pstDeviceArr_g = UT_CreateSortedArray(uiDevSlots_g);
    if (pstDeviceArr_g == nullptr) {
        DMGR_Close();
        return VAPI_ERR_CREATE;
    }
    return 0;
}

// Each pointer is cleared once released, so a second call or one after a failed DMGR_Init does
// nothing harmful. The result is that of destroying the semaphore, or 0 if there was none.
int DMGR_Close(void) {
    std::free(pastDevices_g);
    pastDevices_g = nullptr;
    std::free(pabIsDevNodeAllocated_g);
    pabIsDevNodeAllocated_g = nullptr;
    uiDevSlots_g = 0;
    if (pstDeviceArr_g) UT_DeleteSortedArray(pstDeviceArr_g);
    pstDeviceArr_g = nullptr;
    if (pstConnTree_g) UT_DeleteAVLTree(pstConnTree_g);
    pstConnTree_g = nullptr;
    if (pstConfTree_g) UT_DeleteAVLTree(pstConfTree_g);
    pstConfTree_g = nullptr;
    int r = 0;
    if (pstSemDevArr_g) r = UT_SemDestroy(pstSemDevArr_g);
    pstSemDevArr_g = nullptr;
    return r;
}

// Copies the caller's record into the first free slot, so the caller keeps its own. Fails with
// VAPI_ERR_DEV_EXISTS for an id already held and VAPI_ERR_NOMEM for a null record, a full table or
// a refused index entry.
VapiStatus DMGR_AddDevice(const SVapiDevice* work) {
    if (work == nullptr || pastDevices_g == nullptr) return VAPI_ERR_NOMEM;
    UT_SemWait(pstSemDevArr_g, UT_WAIT_FOREVER);
    // Every slot in use is checked for the id, not only those before the
    // first free one.
    uint32_t slot = uiDevSlots_g;
    for (uint32_t i = 0; i < uiDevSlots_g; i++) {
        if (pabIsDevNodeAllocated_g[i]) {
            if (pastDevices_g[i].uiDevId == work->uiDevId) {
                UT_SemPost(pstSemDevArr_g);
                return VAPI_ERR_DEV_EXISTS;
            }
        } else if (slot == uiDevSlots_g) {
            slot = i;
        }
    }
    // The slot count serves as the "none found" value, since valid slots end one below it.
    if (slot == uiDevSlots_g) {
        UT_SemPost(pstSemDevArr_g);
        return VAPI_ERR_NOMEM;
    }
    SVapiDevice* d = &pastDevices_g[slot];
    *d = *work;
    pabIsDevNodeAllocated_g[slot] = 1;
    d->uiSlot = slot;
    // The struct copy brought over the pointer from the caller's record; it has to name the
    // registry's own entry instead.
    d->stSupvChnl.pstDev = d;
    SSortedElem e{d->uiDevId, d};
    int r = UT_AddElement(pstDeviceArr_g, &e);
    // Undoes the claim when the index refuses the device. The stale contents do not matter, as the
    // next add overwrites the whole slot.
    if (r != 0) pabIsDevNodeAllocated_g[slot] = 0;
    UT_SemPost(pstSemDevArr_g);
    return r == 0 ? 0 : VAPI_ERR_NOMEM;
}

int DMGR_RemoveDevice(DevId id) {
    SSortedElem* e = UT_SearchElement(id, pstDeviceArr_g);
    if (e == nullptr) {
        UT_ErrorLog(VCORE, "DMGR_RemoveDevice: Dev does not exist\r\n");
        return -1;
    }
    SVapiDevice* d = static_cast<SVapiDevice*>(e->value);
    UT_SemWait(pstSemDevArr_g, UT_WAIT_FOREVER);
    // Uses the slot number stored by DMGR_AddDevice, which saves a search through the array.
    pabIsDevNodeAllocated_g[d->uiSlot] = 0;
    SSortedElem key{id, nullptr};
    int r = UT_RemElement(pstDeviceArr_g, &key);
    UT_SemPost(pstSemDevArr_g);
    return r;
}

SVapiDevice* DMGR_GetDevice(DevId id) {
    SSortedElem* e = UT_SearchElement(id, pstDeviceArr_g);
    return e ? static_cast<SVapiDevice*>(e->value) : nullptr;
}

// Walks the slots in array order, not by id. The search includes the slot the cursor names and
// leaves the cursor on the slot found, so a caller adds one before asking for the next device.
// With slots 0 and 3 in use, a cursor of 1 yields slot 3. At the end it returns null and leaves
// the cursor as it was.
SVapiDevice* DMGR_GetNextDevice(uint32_t* cursor) {
    UT_Log(VCORE, 1, "\nDMGR_GetNextDevice:Entry\r\n");
    SVapiDevice* found = nullptr;
    if (cursor && pastDevices_g) {
        uint32_t start = *cursor == DMGR_CURSOR_START ? 0 : *cursor;
        for (uint32_t i = start; i < uiDevSlots_g; i++)
            if (pabIsDevNodeAllocated_g[i]) {
                UT_Log(VCORE, 1, "\nDMGR_GetNextDevice:Inside for\r\n");
                *cursor = i;
                found = &pastDevices_g[i];
                break;
            }
    }
    UT_Log(VCORE, 1, "\nDMGR_GetNextDevice:Exit\r\n");
    return found;
}

SChnl* DMGR_GetChannel(DevId id, uint16_t chnl) {
    SVapiDevice* d = DMGR_GetDevice(id);
    if (d == nullptr) return nullptr;
    // Tested ahead of the range check because this channel is embedded in the device and has no
    // entry in papstChannels.
    if (chnl == SUPV_CHANNEL) return &d->stSupvChnl;
    if (chnl >= d->usMaxChnls || d->papstChannels == nullptr) return nullptr;
    return d->papstChannels[chnl];
}

SChnl* DMGR_GetConnection(ConnId id) {
    return static_cast<SChnl*>(UT_SearchInAVLTree(pstConnTree_g, tree_key(id)));
}

// Creates a zeroed channel and enters it in the device table and the connection tree. Null means
// that neither holds it.
SChnl* DMGR_AddChnl(SVapiDevice* dev, uint16_t chnl, ConnId id) {
    if (dev == nullptr) return nullptr;
    if (chnl >= dev->usMaxChnls || dev->papstChannels == nullptr) {
        UT_ErrorLog(VCORE, "DMGR_AddChnl: Could not add, Invalid channel id\r\n");
        return nullptr;
    }
    SChnl* c = static_cast<SChnl*>(UT_calloc(1, sizeof(SChnl)));
    if (c == nullptr) {
        UT_ErrorLog(VCORE, "DMGR_AddChnl: Insufficient memory \r\n");
        return nullptr;
    }
    // The new block exists already at this point, so a taken number has to free it before leaving.
    if (dev->papstChannels[chnl] != nullptr) {
        UT_ErrorLog(VCORE, "Channel %u already exists on dev. %u\r\n", chnl, dev->uiDevId);
        std::free(c);
        return nullptr;
    }
    dev->papstChannels[chnl] = c;
    c->uiConnId = id;
    // If the tree refuses the id, the table entry is cleared before the block is freed, leaving no
    // dangling pointer.
    if (UT_AddToAVLTree(pstConnTree_g, tree_key(id), c) != 0) {
        dev->papstChannels[chnl] = nullptr;
        std::free(c);
        UT_ErrorLog(VCORE, "Could not add channel, Invalid ConnId");
        return nullptr;
    }
    return c;
}

void DMGR_RemoveChnl(SVapiDevice* dev, uint16_t chnl) {
    if (dev == nullptr || chnl >= dev->usMaxChnls || dev->papstChannels == nullptr) return;
    SChnl* c = dev->papstChannels[chnl];
    if (c == nullptr) return;
    // The key is read from the channel itself, so the tree entry must go before the memory does.
    UT_RemFromAVLTree(pstConnTree_g, tree_key(c->uiConnId));
    std::free(c);
    dev->papstChannels[chnl] = nullptr;
}

// Renumbers a channel within its device. The tree refers to the SChnl and not to its number, so
// connection lookups go on working without an update.
int DMGR_MoveChnl(SVapiDevice* dev, uint16_t from, uint16_t to) {
    if (dev == nullptr) return -1;
    if (from >= dev->usMaxChnls || to >= dev->usMaxChnls || dev->papstChannels == nullptr) {
        UT_ErrorLog(VCORE, "DMGR_MoveChnl: Could not move, Invalid channel id\r\n");
        return -1;
    }
    // Without this early return the occupied test below would reject a move onto itself.
    if (from == to) return 0;
    if (dev->papstChannels[from] == nullptr) {
        UT_ErrorLog(VCORE, "Channel %u does not exist on dev. %u\r\n", from, dev->uiDevId);
        return -1;
    }
    if (dev->papstChannels[to] != nullptr) {
        UT_ErrorLog(VCORE, "Channel %u  already exists on dev. %u\r\n", to, dev->uiDevId);
        return -1;
    }
    dev->papstChannels[to] = dev->papstChannels[from];
    dev->papstChannels[from] = nullptr;
    return 0;
}

// Returns the shared default block itself, so a write through the pointer changes the defaults.
// The caller casts by connection type; types other than the two handled give null.
void* DMGR_GetChnlDefaults(uint16_t conn_type) {
    if (conn_type == VAPI_CONN_VOIP) return stVAPIConfig_g.pstVoipDefaults;
    if (conn_type == VAPI_CONN_FOIP) return stVAPIConfig_g.pstFoipDefaults;
    return nullptr;
}

SConf* DMGR_GetConfById(uint32_t id) {
    return static_cast<SConf*>(UT_SearchInAVLTree(pstConfTree_g, tree_key(id)));
}

SConf* DMGR_GetConfByNo(DevId id, uint16_t no) {
    if (no >= VAPI_CONF_SLOTS) return nullptr;
    SVapiDevice* d = DMGR_GetDevice(id);
    return d ? d->apstConf[no] : nullptr;
}

// Follows the same pattern as DMGR_AddChnl, with VAPI_CONF_SLOTS as the fixed limit in place of a
// per-device one.
SConf* DMGR_AddConf(SVapiDevice* dev, uint16_t no, uint32_t id) {
    if (dev == nullptr) return nullptr;
    if (no >= VAPI_CONF_SLOTS) {
        UT_ErrorLog(VCORE, "DMGR_AddConf: Could not add, Invalid conference id\r\n");
        return nullptr;
    }
    SConf* c = static_cast<SConf*>(UT_calloc(1, sizeof(SConf)));
    if (c == nullptr) {
        UT_ErrorLog(VCORE, "DMGR_AddConf: Insufficient memory \r\n");
        return nullptr;
    }
    if (dev->apstConf[no] != nullptr) {
        UT_ErrorLog(VCORE, "Conference %u already exists on dev. %u\r\n", no, dev->uiDevId);
        std::free(c);
        return nullptr;
    }
    dev->apstConf[no] = c;
    c->uiConfId = id;
    if (UT_AddToAVLTree(pstConfTree_g, tree_key(id), c) != 0) {
        dev->apstConf[no] = nullptr;
        std::free(c);
        UT_ErrorLog(VCORE, "Could not add conference, Invalid ConfId");
        return nullptr;
    }
    return c;
}

// An empty or out-of-range number is ignored, so the call can be repeated.
void DMGR_RemoveConf(SVapiDevice* dev, uint16_t no) {
    if (dev == nullptr || no >= VAPI_CONF_SLOTS) return;
    SConf* c = dev->apstConf[no];
    if (c == nullptr) return;
    UT_RemFromAVLTree(pstConfTree_g, tree_key(c->uiConfId));
    std::free(c);
    dev->apstConf[no] = nullptr;
}
