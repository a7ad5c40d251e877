// Generic transport layer: device list, adapter start and stop, routing of
// device operations to the adapter of the device's interface.
#include "VAPI/common/gtl/gtl.h"

#include <cstdlib>
#include <cstring>

#include "VAPI/csme/teth.h"

// Routes operations on a device id to the adapter that serves the device's interface. GTL_Init
// turns the enumerated user data into device records, builds a sorted list of copies for lookup,
// then starts one adapter per row of this table; a row with a null init ends it. Open, close,
// reset and write look up the copy, pick the adapter through its itf_index and call the matching
// function pointer. GTL_Shutdown undoes this, adapters first.
SGtlItfRow astItfList[] = {
    {GTL_ITF_CSME, TETH_Init, nullptr},
    {0, nullptr, nullptr},
};

// Set only after each step of GTL_Init has succeeded; the device operations refuse to run while it
// is false.
static bool bGtlInit = false;
static uint32_t uiMaxInterfaces_g = 0;
static SCsmeUserData* pstDeviceHeader_g = nullptr;
// Owns the itf_data blocks and is the array handed to the adapters. Its open_flag and
// adapter_handle are not updated by GTL_Open.
static SGtlDevice* pastDevList = nullptr;
static uint32_t stGtlConfigData = 0;  // number of device records
// Maps a device id to a separate heap copy of its record. The open state lives in that copy, which
// shares itf_data with the record in pastDevList.
static SSortedArray* pstDeviceList = nullptr;

// Returns a heap copy that the caller must free, or null if the name is null or memory runs out.
static char* copy_name(const char* name) {
    if (name == nullptr) return nullptr;
    // The extra zeroed byte keeps a name cut at GTL_ITF_NAME_MAX terminated, which strncpy alone
    // would not do.
    char* c = static_cast<char*>(UT_calloc(1, GTL_ITF_NAME_MAX + 1));
    if (c) std::strncpy(c, name, GTL_ITF_NAME_MAX);
    return c;
}

// The interface type decides which struct itf_data points to, and so which name pointer must be
// freed before the struct. Clearing the pointer makes a second call harmless.
static void free_itf_data(SGtlDevice* d) {
    if (d->itf_data == nullptr) return;
    if (d->itf_type == GTL_ITF_CSME)
        std::free(static_cast<SCsmeItfData*>(d->itf_data)->itf_name);
    else if (d->itf_type == GTL_ITF_PCI)
        std::free(static_cast<SPciItfData*>(d->itf_data)->name);
    std::free(d->itf_data);
    d->itf_data = nullptr;
}

// Frees the device list and the device records (used by a failed start and
// by the stop).
static void free_devices(void) {
    // The count is set before the records are filled, so after an early failure this also visits
    // untouched records. They are zeroed and have no itf_data to free.
    for (uint32_t i = 0; i < stGtlConfigData && pastDevList; i++) {
        if (pstDeviceList) {
            // A record can lack a list entry, either because the list was not built yet or because
            // no adapter served its type; that case is only logged.
            SSortedElem* e = UT_SearchElement(pastDevList[i].dev_id, pstDeviceList);
            if (e) {
                // Fetched before the removal, since the element may no longer be valid afterwards.
                void* copy = e->value;
                SSortedElem key{pastDevList[i].dev_id, nullptr};
                UT_RemElement(pstDeviceList, &key);
                std::free(copy);
            } else {
                UT_Log(GTL, 1, "GTL_Shutdown: Device %d does not exist\r\n", pastDevList[i].dev_id);
            }
        }
        // The interface data is freed through the record alone. Freeing it through the copy as
        // well would release it twice.
        free_itf_data(&pastDevList[i]);
    }
    std::free(pastDevList);
    pastDevList = nullptr;
    stGtlConfigData = 0;
    if (pstDeviceList) UT_DeleteSortedArray(pstDeviceList);
    pstDeviceList = nullptr;
}

// Stops the first rows of the table, up to but not including the given number, which lets a failed
// start undo just the adapters already running. Rows without a function table are skipped.
static void stop_adapters(uint32_t rows) {
    for (uint32_t i = 0; i < rows; i++) {
        if (astItfList[i].funcs == nullptr) continue;
        // Must come before the free, because the pointer being called is stored in the table that
        // is freed.
        if (astItfList[i].funcs->shutdown) astItfList[i].funcs->shutdown();
        std::free(astItfList[i].funcs);
        astItfList[i].funcs = nullptr;
    }
}

// Starts the layer in stages: check state and callback, read the devices, build the lookup list,
// start the adapters. Adapters come last so that device errors need no adapter to be stopped. A
// failing stage releases what the earlier ones allocated and leaves bGtlInit false, so the call
// can be tried again.
VapiStatus GTL_Init(PFNGtlReadCallback cb) {
    UT_Log(GTL, 1, "GTL_Init: ENTRY\r\n");
    // Counts rows up to the one with a null init; with the table above the result is 1.
    uiMaxInterfaces_g = 0;
    while (astItfList[uiMaxInterfaces_g].init != nullptr) uiMaxInterfaces_g++;
    UT_Log(GTL, 1, "GTL_Init: Number of Interfaces = %d\r\n", uiMaxInterfaces_g);

    VapiStatus result = 0;
    if (bGtlInit) {
        UT_ErrorLog(GTL, "GTL already initialized\r\n");
        result = GTL_ERR_ALREADY_INIT;
    } else if (cb == nullptr) {
        UT_ErrorLog(GTL, " GTL Call back is NULL\r\n");
        result = GTL_ERR_NULL;
    }
    if (result != 0) {
        UT_Log(GTL, 1, "GTL_Init: EXIT\r\n");
        return result;
    }

    pstDeviceHeader_g = USR_QueryDeviceEnumerate();
    if (pstDeviceHeader_g == nullptr) {
        UT_ErrorLog(GTL, "Error while getting Device Configuration\r\n");
        return GTL_ERR_NO_ENUM;
    }
    // The source is a linked list, so it is counted first to allow one contiguous array of
    // records.
    uint32_t count = 0;
    for (SCsmeUserData* r = pstDeviceHeader_g; r; r = r->next) count++;
    pastDevList = static_cast<SGtlDevice*>(UT_calloc(count, sizeof(SGtlDevice)));
    if (pastDevList == nullptr) {
        UT_ErrorLog(GTL, " GTL_Init : Memory Alloc error while creating device list\r\n");
        return GTL_ERR_NOMEM;
    }
    // Set before the fill loop so that free_devices covers the whole array if the loop stops
    // halfway.
    stGtlConfigData = count;

    uint32_t i = 0;
    for (SCsmeUserData* r = pstDeviceHeader_g; r; r = r->next, i++) {
        SGtlDevice* d = &pastDevList[i];
        d->dev_id = r->dev_id;
        d->itf_type = static_cast<uint8_t>(r->itf_type);
        d->boot_flag = r->boot_flag;
        d->dev_type = r->dev_type;
        d->itf_index = 0;
        d->open_flag = 0;
        // A nonzero default_channels makes the device type decide the channel limit; the
        // configured max_channels is then ignored.
        d->max_channels = r->default_channels ? GetDefaultMaxChnls(r->dev_type) : r->max_channels;
        if (r->itf_type == GTL_ITF_CSME) {
            UT_Log(GTL, 1, "Adding a CSME device %d\r\n", r->dev_id);
            SCsmeItfData* c = static_cast<SCsmeItfData*>(UT_calloc(1, sizeof(SCsmeItfData)));
            if (c == nullptr) {
                UT_ErrorLog(GTL, " GTL_Init : Memory Alloc error\r\n");
                free_devices();
                return GTL_ERR_NOMEM;
            }
            std::memcpy(c->dsp_mac, r->dsp_mac, 6);
            std::memcpy(c->host_mac, r->host_mac, 6);
            c->ack_required = r->ack_required;
            c->max_channels = d->max_channels;
            c->itf_name = copy_name(r->itf_name);
            d->itf_data = c;
        } else if (r->itf_type == GTL_ITF_PCI) {
            UT_Log(GTL, 1, "Adding a PCI device %d\r\n", r->dev_id);
            SPciItfData* p = static_cast<SPciItfData*>(UT_calloc(1, sizeof(SPciItfData)));
            if (p == nullptr) {
                UT_ErrorLog(GTL, " GTL_Init : Memory Alloc error\r\n");
                free_devices();
                return GTL_ERR_NOMEM;
            }
            p->name = copy_name(r->itf_name);
            p->max_channels = d->max_channels;
            d->itf_data = p;
        } else {
            // One device with an unknown interface type fails the whole start, unlike a known type
            // without an adapter, which is dropped further down.
            free_devices();
            return GTL_ERR_BAD_ITF;
        }
    }

    pstDeviceList = UT_CreateSortedArray(count);
    if (pstDeviceList == nullptr) {
        UT_ErrorLog(GTL, " GTL_Init : Memory Alloc error while creating device list\r\n");
        result = GTL_ERR_NOMEM;
    }
    // Goes on after a failed device and keeps the error in result; the check after the loop then
    // discards the whole list.
    for (i = 0; i < count && pstDeviceList; i++) {
        SGtlDevice* copy = static_cast<SGtlDevice*>(UT_calloc(1, sizeof(SGtlDevice)));
        if (copy == nullptr) {
            UT_ErrorLog(GTL, " GTL_Init : Memory Alloc error while adding device\r\n");
            result = GTL_ERR_NOMEM;
            continue;
        }
        *copy = pastDevList[i];
        UT_Log(GTL, 1, "GTL_Init: Adding Device(DevId %u,Itftype %d) to devlist\r\n", copy->dev_id,
               copy->itf_type);
        // Starts as "no adapter", and the search replaces it with the matching table row. The
        // table has no PCI row, so a PCI device keeps this value, is left out of the list without
        // an error, and later calls report it as not found.
        copy->itf_index = GTL_NO_ITF;
        for (uint32_t k = 0; k < uiMaxInterfaces_g; k++)
            if (astItfList[k].itf_type == copy->itf_type) {
                copy->itf_index = k;
                break;
            }
        if (copy->itf_index == GTL_NO_ITF) {
            std::free(copy);  // no adapter serves the type
            continue;
        }
        SSortedElem e{copy->dev_id, copy};
        if (UT_AddElement(pstDeviceList, &e) != 0) {
            UT_ErrorLog(GTL, " GTL_Init : ERROR while adding device\r\n");
            std::free(copy);
            result = GTL_ERR_ADAPTER;
        }
    }
    if (result != 0) {
        // No adapter is started for a layer that stays uninitialised.
        free_devices();
        UT_Log(GTL, 1, "GTL_Init: EXIT\r\n");
        return result;
    }

    // The function table is zeroed before init receives it, so an operation the adapter does not
    // supply stays null. The device calls test for that before using a pointer.
    for (i = 0; i < uiMaxInterfaces_g; i++) {
        SGtlAdapterFuncs* f = static_cast<SGtlAdapterFuncs*>(UT_calloc(1, sizeof(SGtlAdapterFuncs)));
        if (f == nullptr) {
            UT_ErrorLog(GTL, " GTL_Init : Memory Alloc error while creating device list\r\n");
            stop_adapters(i);
            free_devices();
            return GTL_ERR_NOMEM;
        }
        astItfList[i].funcs = f;
        if (astItfList[i].init) {
            int r = astItfList[i].init(cb, f, pastDevList, count);
            // Only negative results count as failure. The failing row is freed here without its
            // shutdown, then rows 0 to i - 1 are stopped: a failure in row 1 would shut down row 0
            // only.
            if (r < 0) {
                std::free(f);
                astItfList[i].funcs = nullptr;
                UT_ErrorLog(GTL, "Failed to initialize GTL Adapter\r\n");
                stop_adapters(i);
                free_devices();
                return r;
            }
        }
    }
    bGtlInit = true;
    UT_Log(GTL, 1, "GTL_Init: EXIT\r\n");
    return 0;
}

// The device list's copy of a device, or null.
static SGtlDevice* find_device(uint32_t dev_id) {
    SSortedElem* e = UT_SearchElement(dev_id, pstDeviceList);
    return e ? static_cast<SGtlDevice*>(e->value) : nullptr;
}

// The range check also catches GTL_NO_ITF, so callers have just one null case to handle.
static SGtlAdapterFuncs* adapter_of(const SGtlDevice* d) {
    if (d->itf_index >= uiMaxInterfaces_g) return nullptr;
    return astItfList[d->itf_index].funcs;
}

// Opens a device once; a second open is refused until GTL_Close succeeds.
VapiStatus GTL_Open(uint32_t dev_id) {
    UT_Log(GTL, 1, "GTL_Open: ENTRY\r\n");
    if (!bGtlInit) {
        UT_ErrorLog(GTL, "GTL_Open : GTL not initialized\r\n");
        return GTL_ERR_NOT_INIT;
    }
    SGtlDevice* d = find_device(dev_id);
    if (d == nullptr) {
        UT_ErrorLog(GTL, "GTL_Open: Device %d does not exist\r\n", dev_id);
        return GTL_ERR_DEV_NOT_FOUND;
    }
    if (d->open_flag) {
        UT_ErrorLog(GTL, "GTL_Open: Device %d is already open\r\n", dev_id);
        return GTL_ERR_ALREADY_OPEN;
    }
    SGtlAdapterFuncs* f = adapter_of(d);
    // The order of the tests matters, as each guards the next. The adapter stores its handle
    // straight into the list's copy, and a nonzero result of any kind is reported as
    // GTL_ERR_ADAPTER.
    if (f == nullptr || f->open == nullptr || f->open(dev_id, d->itf_data, &d->adapter_handle, d->boot_flag) != 0) {
        UT_ErrorLog(GTL, "GTL_Open: Error opening Device %d\r\n", dev_id);
        return GTL_ERR_ADAPTER;
    }
    // Set only after the adapter succeeded, because GTL_Write and GTL_Close rely on it to mean
    // that the handle is usable.
    d->open_flag = 1;
    UT_Log(GTL, 1, "GTL_Open: Opened Device %d successfully\r\n", dev_id);
    UT_Log(GTL, 1, "GTL_Open: EXIT\r\n");
    return 0;
}

VapiStatus GTL_Close(uint32_t dev_id) {
    UT_Log(GTL, 1, "GTL_Close: ENTRY\r\n");
    if (!bGtlInit) {
        UT_ErrorLog(GTL, "GTL_Close : GTL not initialized\r\n");
        return GTL_ERR_NOT_INIT;
    }
    SGtlDevice* d = find_device(dev_id);
    if (d == nullptr) {
        UT_ErrorLog(GTL, "GTL_Close: Device %d does not exist\r\n", dev_id);
        return GTL_ERR_DEV_NOT_FOUND;
    }
    if (!d->open_flag) {
        UT_ErrorLog(GTL, "GTL_Close: Device %d is already closed\r\n", dev_id);
        return GTL_ERR_NOT_OPEN;
    }
    SGtlAdapterFuncs* f = adapter_of(d);
    // A failed close leaves the handle and the open flag alone, so the caller can try again.
    if (f == nullptr || f->close == nullptr || f->close(d->adapter_handle) != 0) {
        UT_ErrorLog(GTL, "GTL_Close: Error closing Device %d\r\n", dev_id);
        return GTL_ERR_ADAPTER;
    }
    d->adapter_handle = nullptr;
    d->open_flag = 0;
    UT_Log(GTL, 1, "GTL_Close: Closed Device %d successfully\r\n", dev_id);
    UT_Log(GTL, 1, "GTL_Close: EXIT\r\n");
    return 0;
}

// Works on closed devices too. The caller supplies info->itf_data, which must be large enough for
// the SCsmeItfData or SPciItfData of that device.
VapiStatus GTL_QueryInterface(uint32_t dev_id, SGtlItfInfo* info) {
    UT_Log(GTL, 1, "GTL_QueryInterface: ENTRY\r\n");
    if (!bGtlInit) {
        UT_ErrorLog(GTL, "GTL_QueryInterface : GTL not initialized\r\n");
        return GTL_ERR_NOT_INIT;
    }
    if (info == nullptr || info->itf_data == nullptr) {
        UT_ErrorLog(GTL, " GTL_QueryInterface : The interface pointer is NULL \r\n");
        return GTL_ERR_NULL;
    }
    SGtlDevice* d = find_device(dev_id);
    if (d == nullptr) {
        UT_ErrorLog(GTL, "GTL_QueryInterface : Device %d does not exist\r\n", dev_id);
        return GTL_ERR_DEV_NOT_FOUND;
    }
    info->itf_type = d->itf_type;
    info->boot_flag = d->boot_flag;
    info->dev_type = d->dev_type;
    info->max_channels = d->max_channels;
    // The copy is shallow: the name pointer inside still belongs to this layer, so the caller must
    // not free it or use it after GTL_Shutdown.
    if (d->itf_type == GTL_ITF_CSME)
        std::memcpy(info->itf_data, d->itf_data, sizeof(SCsmeItfData));
    else if (d->itf_type == GTL_ITF_PCI)
        std::memcpy(info->itf_data, d->itf_data, sizeof(SPciItfData));
    UT_Log(GTL, 1, "GTL_QueryInterface : EXIT DevId %d,ItfType %d\r\n", dev_id, d->itf_type);
    return 0;
}

// Passes the request on with the stored handle; the open flag and the handle stay as they were.
VapiStatus GTL_Reset(uint32_t dev_id) {
    UT_Log(GTL, 1, "GTL_Reset: ENTRY\r\n");
    if (!bGtlInit) {
        UT_ErrorLog(GTL, "GTL_Reset : GTL not initialized\r\n");
        return GTL_ERR_NOT_INIT;
    }
    SGtlDevice* d = find_device(dev_id);
    if (d == nullptr) {
        UT_ErrorLog(GTL, "GTL_Reset: Device %d does not exist\r\n", dev_id);
        return GTL_ERR_DEV_NOT_FOUND;
    }
    SGtlAdapterFuncs* f = adapter_of(d);
    if (f == nullptr || f->reset == nullptr || f->reset(d->adapter_handle) != 0) {
        UT_ErrorLog(GTL, "GTL_Reset: Error resetting Device %d\r\n", dev_id);
        return GTL_ERR_ADAPTER;
    }
    UT_Log(GTL, 1, "GTL_Reset : EXIT\r\n");
    return 0;
}

// Checks the layer, the message, the device and its open state in that order, so the first problem
// met decides the error code. The message reaches the adapter as the caller's own pointer, without
// a copy.
VapiStatus GTL_Write(uint32_t dev_id, SGtlMsg* msg) {
    UT_Log(GTL, 1, "GTL_Write : ENTRY\r\n");
    if (!bGtlInit) {
        UT_ErrorLog(GTL, "GTL_Write : GTL not initialized\r\n");
        return GTL_ERR_NOT_INIT;
    }
    if (msg == nullptr) {
        UT_ErrorLog(GTL, " GTL_Write : The message pointer is NULL \r\n");
        return GTL_ERR_NULL;
    }
    SGtlDevice* d = find_device(dev_id);
    if (d == nullptr) {
        UT_ErrorLog(GTL, "GTL_Write: Device %d does not exist\r\n", dev_id);
        return GTL_ERR_DEV_NOT_FOUND;
    }
    if (!d->open_flag) {
        UT_ErrorLog(GTL, "GTL_Write: Device %d is not open\r\n", dev_id);
        return GTL_ERR_NOT_OPEN;
    }
    SGtlAdapterFuncs* f = adapter_of(d);
    if (f == nullptr || f->write == nullptr || f->write(d->adapter_handle, msg) != 0) {
        UT_ErrorLog(GTL, "GTL_Write: Error writing to device %d\r\n", dev_id);
        return GTL_ERR_ADAPTER;
    }
    UT_Log(GTL, 1, "GTL_Write : EXIT\r\n");
    return 0;
}

// A call without a successful GTL_Init returns GTL_ERR_NOT_INIT and frees nothing.
VapiStatus GTL_Shutdown(void) {
    VapiStatus result = 0;
    if (!bGtlInit) {
        UT_ErrorLog(GTL, "GTL_Shutdown : GTL not initialized\r\n");
        result = GTL_ERR_NOT_INIT;
    } else {
        // Adapters go first, since their init received pastDevList and they may still use it until
        // their shutdown has run.
        stop_adapters(uiMaxInterfaces_g);
        free_devices();
    }
    bGtlInit = false;
    UT_Log(GTL, 1, "GTL_Shutdown: EXIT\r\n");
    return result;
}
