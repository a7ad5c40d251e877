// Device boot, core dump and boot MAC assignment. A device whose row asks
// for a boot comes up in its boot loader: on CSME it first gets its boot
// MAC (a broadcast mass assign), then the boot sets up its clocks and
// memory, downloads the firmware image's code, data and FAT areas in
// FIFO-sized chunks, has the image's checksum checked, starts the program
// and waits for the supervisor's ready message. A core dump puts a device
// back into its boot loader and reads one memory region in chunks.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/gtl/gtl.h"
#include "VAPI/common/vapi/mspcmds_boot.h"
#include "VAPI/common/vapi/vcore.h"

namespace {

constexpr uint32_t kAifHeader = 128;
constexpr uint32_t kFatHeader = 44;
constexpr uint32_t kMacWordAddr = 0x100DE344;
constexpr uint16_t kMacWordValue = 0x0010;
constexpr uint16_t kSupvReady = 0xFFFF;

// Steps of a boot (a dump's preparation runs the first six). The step of
// a progress record is the one whose command awaits its answer.
enum BootStep : uint8_t {
    kPrepare = 1,
    kClock,
    kClockMode,
    kSdram,
    kSdram2,
    kCs,
    kCode,
    kData,
    kFat,
    kZeroInit,
    kChecksum,
    kStart,
    kReady,
};

// Data of a boot request: the record and the image copy in one block (the
// request's data), so that whoever releases the request releases both.
struct SBootData {
    uint32_t uiImageSize;
    uint8_t* pucImage;  // in the same block, after the record; zero-padded by 2 bytes
};

// Progress of a boot or a dump's preparation (the request's temporary
// message). Image positions are offsets into the image copy.
struct SBootProgress {
    int32_t iCodeBytesToLoad;
    uint32_t uiCodeLoadAddr;
    uint32_t uiCodeImageOffset;
    int32_t iDataBytesToLoad;
    uint32_t uiDataLoadAddr;
    uint32_t uiDataImageOffset;
    int32_t iFatBytesToLoad;
    uint32_t uiFatLoadAddr;
    uint32_t uiFatImageOffset;
    uint32_t uiImageEnd;
    uint32_t uiFatOffset;
    uint32_t uiChecksum;
    uint32_t uiZeroInitAddr;
    uint32_t uiZeroInitSize;
    uint8_t ucHaveChecksum;
    uint8_t ucStep;
    uint8_t ucZeroFilled;  // PCI: the current area was zero-filled
    uint8_t ucDump;        // a dump's preparation
};

// Data of a memory read.
struct SDumpData {
    uint8_t* pucBuf;
    uint32_t uiBufLen;
    uint32_t* puiBytesRead;
    uint32_t uiBase;
    uint32_t uiSize;
    uint32_t uiOffset;
    uint8_t* pucEnd;
};

VapiStatus bad_image(const char* what) {
    UT_ErrorLog(VCORE, "VCORE_BootDevice: invalid image (%s)\r\n", what);
    return VAPI_ERR_INVALID_IMAGE;
}

bool is_checksum_entry(const uint8_t* image, uint32_t entry) {
    return std::memcmp(image + entry + 12, "CHECKSUM", 9) == 0;
}

void set_fat_fields(SBootProgress* p, const uint8_t* image, uint32_t entry) {
    const int32_t count = static_cast<int32_t>(aif_word(image, entry + 8));
    p->uiFatOffset = entry;
    p->iFatBytesToLoad = count > 0 ? count : 0;
    p->uiFatLoadAddr = aif_word(image, entry + 4);
    p->uiFatImageOffset = entry + kFatHeader;
}

void trace_fat(const SBootProgress* p) {
    UT_Log(VCORE, 1, "VCORE_Boot: Initializing Exec data FAT area\r\n");
    UT_Log(VCORE, 1, "iFatBytesToLoad = %d\r\n", p->iFatBytesToLoad);
    UT_Log(VCORE, 1, "uiFatLoadAddr = %d\r\n", p->uiFatLoadAddr);
    UT_Log(VCORE, 1, "uiFatImageOffset = %d\r\n", p->uiFatImageOffset);
    UT_Log(VCORE, 1, "uiFatOffset = %d\r\n", p->uiFatOffset);
}

// Checks the image's layout and fills the progress record. Everything the
// boot will read lies within the image: the header, the code and data
// areas, every FAT entry with its data and the CHECKSUM word; the chain
// moves forward; on PCI each area's zero fill word count fits its field.
VapiStatus boot_layout(const uint8_t* image, uint32_t size, uint8_t itf, SBootProgress* p) {
    if (image == nullptr || size < kAifHeader) return bad_image("shorter than its header");
    const uint64_t end = size;
    const uint32_t code = aif_word(image, 0x14);
    const uint32_t data = aif_word(image, 0x18);
    const uint32_t base = aif_word(image, 0x28);
    if (code > INT32_MAX || kAifHeader + static_cast<uint64_t>(code) > end) return bad_image("code area");
    if (data > INT32_MAX || kAifHeader + static_cast<uint64_t>(code) + data > end) return bad_image("data area");
    if (itf == VAPI_ITF_PCI && ((code + 1ull) / 2 > 0xFFFF || (data + 1ull) / 2 > 0xFFFF))
        return bad_image("area too large for its zero fill");
    p->uiImageEnd = size;
    p->iCodeBytesToLoad = static_cast<int32_t>(code);
    p->uiCodeLoadAddr = base;
    p->uiCodeImageOffset = kAifHeader;
    p->iDataBytesToLoad = static_cast<int32_t>(data);
    p->uiDataLoadAddr = base + code;
    p->uiDataImageOffset = kAifHeader + code;
    p->uiZeroInitAddr = base + code + data;
    p->uiZeroInitSize = aif_word(image, 0x20);

    uint32_t entry = aif_word(image, 0x38);
    bool first = true;
    for (;;) {
        if (entry < kAifHeader || static_cast<uint64_t>(entry) + kFatHeader > end) return bad_image("FAT entry");
        const int32_t count = static_cast<int32_t>(aif_word(image, entry + 8));
        if (count > 0 && static_cast<uint64_t>(entry) + kFatHeader + static_cast<uint32_t>(count) > end)
            return bad_image("FAT entry data");
        if (is_checksum_entry(image, entry)) {
            if (static_cast<uint64_t>(entry) + kFatHeader + 4 > end) return bad_image("CHECKSUM word");
            p->uiChecksum = aif_word(image, entry + kFatHeader);
            p->ucHaveChecksum = 1;
            if (first)
                UT_Log(VCORE, 1, "Check Sum Address = %X , Actual = %X size = %d\r\n", p->uiChecksum,
                       aif_word(image, entry + 4), count);
            else
                UT_Log(VCORE, 1, "Check Sum Address = %X\r\n", p->uiChecksum);
        }
        if (first) set_fat_fields(p, image, entry);
        first = false;
        const uint32_t next = aif_word(image, entry);
        if (next == 0) break;
        if (next <= entry) return bad_image("FAT chain does not move forward");
        entry = next;
    }
    return 0;
}

void trace_layout(const SBootProgress* p) {
    UT_Log(VCORE, 1, "VCORE_Boot: Initializing Exec data Code area\r\n");
    UT_Log(VCORE, 1, "uiImageEnd = %d\r\n", p->uiImageEnd);
    UT_Log(VCORE, 1, "iCodeBytesToLoad = %d\r\n", p->iCodeBytesToLoad);
    UT_Log(VCORE, 1, "uiCodeLoadAddr = %d\r\n", p->uiCodeLoadAddr);
    UT_Log(VCORE, 1, "uiCodeImageOffset = %d\r\n", p->uiCodeImageOffset);
    UT_Log(VCORE, 1, "VCORE_Boot: Initializing Exec data Data area\r\n");
    UT_Log(VCORE, 1, "iDataBytesToLoad = %d\r\n", p->iDataBytesToLoad);
    UT_Log(VCORE, 1, "uiDataLoadAddr = %d\r\n", p->uiDataLoadAddr);
    UT_Log(VCORE, 1, "uiDataImageOffset = %d\r\n", p->uiDataImageOffset);
    trace_fat(p);
}

// Sends one chunk of image bytes to `addr`. On CSME and PCI an odd chunk
// (only ever an area's last) goes with a zero pad byte, so that its last
// byte is carried.
VapiStatus send_chunk(SChnl* ch, const uint8_t* bytes, uint32_t count, uint32_t addr) {
    if (ch->pstDev->ucItfType == VAPI_ITF_POS) return VCORE_POSDownload(ch, bytes, count, addr);
    if (count % 2 == 0) return VCORE_CsmDownload(ch, bytes, static_cast<uint16_t>(count), addr);
    std::unique_ptr<uint8_t[]> padded(new (std::nothrow) uint8_t[count + 1]);
    if (!padded) return VAPI_ERR_NOMEM;
    std::memcpy(padded.get(), bytes, count);
    padded[count] = 0;
    return VCORE_CsmDownload(ch, padded.get(), static_cast<uint16_t>(count + 1), addr);
}

// Sends the next piece of an area: on PCI first its zero fill, then chunks
// of at most the device's FIFO length. *sent is false once it is all down.
VapiStatus area_piece(SChnl* ch, SBootProgress* p, const uint8_t* image, int32_t* left, uint32_t* addr,
                      uint32_t* offset, bool* sent) {
    *sent = false;
    if (*left <= 0) return 0;
    *sent = true;
    const SVapiDevice* dev = ch->pstDev;
    if (dev->ucItfType == VAPI_ITF_PCI && !p->ucZeroFilled) {
        p->ucZeroFilled = 1;
        const uint32_t words = (static_cast<uint32_t>(*left) + 1) / 2;  // fits: see boot_layout
        return VCORE_SendBRMZeroFill(ch, static_cast<uint16_t>(words), *addr);
    }
    uint32_t chunk = static_cast<uint32_t>(*left);
    if (chunk > dev->uiMaxFifoLen) chunk = dev->uiMaxFifoLen;
    const uint32_t at = *addr;
    const uint32_t from = *offset;
    // Advanced before the send: its answer may be handled at once.
    *addr += chunk;
    *offset += chunk;
    *left -= static_cast<int32_t>(chunk);
    return send_chunk(ch, image + from, chunk, at);
}

// The FAT step: chunks of the current entry's data, then the next entries
// of the chain. *sent is false once the chain is done.
VapiStatus fat_piece(SChnl* ch, SBootProgress* p, const uint8_t* image, bool* sent) {
    for (;;) {
        VapiStatus st = area_piece(ch, p, image, &p->iFatBytesToLoad, &p->uiFatLoadAddr, &p->uiFatImageOffset, sent);
        if (*sent) return st;
        const uint32_t next = aif_word(image, p->uiFatOffset);
        if (next == 0) return 0;
        set_fat_fields(p, image, next);  // within the image: see boot_layout
        trace_fat(p);
    }
}

// Starts step p->ucStep: sends its first command, or sets *skipped.
VapiStatus begin_step(SChnl* ch, SBootProgress* p, const uint8_t* image, bool* skipped) {
    const SVapiDevice* dev = ch->pstDev;
    const uint8_t itf = dev->ucItfType;
    *skipped = false;
    switch (p->ucStep) {
    case kClock:
        return itf == VAPI_ITF_POS ? VCORE_POSSetPLL(ch) : VCORE_BRMSetClock(ch);
    case kClockMode:
        if (itf == VAPI_ITF_POS) break;
        return VCORE_BRMArmSetClkMode(ch);
    case kSdram:
        return itf == VAPI_ITF_POS ? VCORE_POSSetSDRAM(ch) : VCORE_BRMSetSdramParam(ch);
    case kSdram2:
        if (itf != VAPI_ITF_PCI) break;
        return VCORE_BRMSetSdramParam2(ch);
    case kCs:
        if (itf == VAPI_ITF_POS) break;
        return VCORE_BRMSetCSParam(ch);
    case kCode:
    case kData:
    case kFat:
        p->ucZeroFilled = p->ucStep == kFat;  // PCI zero-fills the code and data areas only
        break;  // its pieces follow
    case kZeroInit:
        if (itf != VAPI_ITF_POS) break;
        return VCORE_POSMemFill(ch, p->uiZeroInitAddr, p->uiZeroInitSize, 0);
    case kChecksum:
        if (itf == VAPI_ITF_POS) return VCORE_POSChksum(ch, p->uiChecksum);
        // Downloaded code is checked whenever the image carries a checksum.
        if (itf == VAPI_ITF_CSME && !p->ucHaveChecksum && dev->ucDevType != 1) break;
        return VCORE_RunCheckSum(ch, p->uiChecksum);
    case kStart:
        if (itf == VAPI_ITF_POS) return VCORE_POSProgStart(ch, image);
        // PCI: no answer comes to the start; the ready message is awaited.
        if (itf == VAPI_ITF_PCI) p->ucStep = kReady;
        return VCORE_RunMsp(ch, image);
    default:
        break;
    }
    *skipped = true;
    return 0;
}

// Sends the next command of the boot (or the dump's preparation) from the
// current step on; *finished when nothing is left before the ready message
// (a boot) or after the chip-select step (a dump).
VapiStatus boot_next(SChnl* ch, SBootProgress* p, const uint8_t* image, bool* finished) {
    *finished = false;
    for (;;) {
        bool sent = false;
        VapiStatus st = 0;
        if (p->ucStep == kCode)
            st = area_piece(ch, p, image, &p->iCodeBytesToLoad, &p->uiCodeLoadAddr, &p->uiCodeImageOffset, &sent);
        else if (p->ucStep == kData)
            st = area_piece(ch, p, image, &p->iDataBytesToLoad, &p->uiDataLoadAddr, &p->uiDataImageOffset, &sent);
        else if (p->ucStep == kFat)
            st = fat_piece(ch, p, image, &sent);
        if (sent) return st;
        if ((p->ucDump && p->ucStep == kCs) || p->ucStep >= kStart) {
            *finished = true;
            return 0;
        }
        p->ucStep++;
        bool skipped = false;
        st = begin_step(ch, p, image, &skipped);
        if (!skipped) return st;
    }
}

bool on_csme(const SVapiDevice* dev) { return dev->ucItfType == VAPI_ITF_CSME; }

// The boot loader's answer check (channel 0, function code 0).
VapiStatus check_loader(const SVapiDevice* dev, const SGtlMsg* msg) {
    return on_csme(dev) ? VCORE_CheckStatus(msg, 0, BOOT_CMD_CLASS, BOOT_ANSWER_TYPE, 0)
                        : VCORE_CheckStatus(msg, 0, BOOT_ANSWER_TYPE, BOOT_CMD_CLASS, 0);
}

// Checks the answer to the current step's command; 0 or the step's code.
VapiStatus step_answer(const SVapiDevice* dev, const SBootProgress* p, const SGtlMsg* msg) {
    if (p->ucStep == kReady) {
        if (VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_EVENT, 0xD4, 0) != 0) return VAPI_ERR_SUPV_READY;
        uint16_t word = 0;
        if (!VCORE_FifoWord(msg, 8, &word)) return VAPI_ERR_SUPV_READY;
        if (word != kSupvReady) {
            UT_ErrorLog(VCORE, "Supervisor Ready returned an error %d\r\n", word);
            return VAPI_ERR_SUPV_READY;
        }
        return 0;
    }
    if (p->ucStep == kZeroInit) return 0;  // its answer goes without a test
    const VapiStatus st = check_loader(dev, msg);
    switch (p->ucStep) {
    case kPrepare:
        if (st != 0 && dev->ucItfType == VAPI_ITF_POS) return VAPI_ERR_PHY_ID;
        return st;
    case kChecksum: {
        uint16_t word = 0;
        bool ok = st == 0;
        if (dev->ucItfType == VAPI_ITF_CSME) ok = ok && VCORE_FifoWord(msg, 8, &word) && word != 0;
        else if (dev->ucItfType == VAPI_ITF_PCI) ok = ok && VCORE_FifoWord(msg, 6, &word) && word != 0;
        if (ok) return 0;
        UT_ErrorLog(VCORE, "VCORE_BootDevice: FRM Checksum Failed Status -> %d\r\n", st);
        return VAPI_ERR_CHECKSUM;
    }
    case kStart:
        return st != 0 ? VAPI_ERR_BOOT_STEP : 0;
    default:
        return st;
    }
}

VapiStatus boot_done(SChnl* chnl, SVapiReq* req, VapiStatus st) {
    SVapiDevice* dev = chnl->pstDev;
    const SBootProgress* p = static_cast<const SBootProgress*>(req->pvTempMsg);
    const bool dump = p != nullptr ? p->ucDump != 0 : req->pfnReqHdlr == VCORE_SetDeviceForDump;
    dev->ucState = st == 0 ? (dump ? 1 : 3) : 0;
    if (dump) {
        UT_Log(VCORE, 2, "VCORE_SetDeviceForDump Completing req (state=%d status=%d conn=%u)\r\n", req->usReqState,
               st, chnl->uiConnId);
        UT_Log(VCORE, 1, "\r\nVCORE_SetDeviceForDump exiting: Status = %d, Reg = %d\r\n", st, req->usReqState);
    } else {
        UT_Log(VCORE, 2, "VCORE_BootDevice Completing req (state=%d status=%d conn=%u)\r\n", req->usReqState, st,
               chnl->uiConnId);
    }
    return VCORE_CompleteReq(chnl, req, st);
}

// Sends what comes next and completes the request when nothing does or a
// send failed.
VapiStatus boot_go_on(SChnl* chnl, SVapiReq* req, SBootProgress* p, const uint8_t* image) {
    bool finished = false;
    VapiStatus st = boot_next(chnl, p, image, &finished);
    if (st != 0 || finished) return boot_done(chnl, req, st);
    return 0;
}

// The common head of the boot and dump machines: the head request with its
// state advanced, or null (the status to return in *st).
SVapiReq* machine_head(SChnl* chnl, const SGtlMsg* msg, const char* name, VapiStatus* st) {
    *st = VAPI_ERR_INVALID_PARAM;
    if (chnl == nullptr || chnl->pstDev == nullptr) {
        UT_ErrorLog(VCORE, "Invalid ChnlId Passed to %s\r\n", name);
        return nullptr;
    }
    if (VCORE_GetHeadReq(chnl) == nullptr) {
        UT_ErrorLog(VCORE, "%s: Request list empty\r\n", name);
        *st = VAPI_ERR_ALREADY_INIT;
        return nullptr;
    }
    if (VCORE_IsNoAnswer(msg)) return nullptr;
    return VCORE_GetHeadAndAdvance(chnl);
}

// Handles an answer of a boot or a dump's preparation.
VapiStatus boot_answer(SChnl* chnl, SVapiReq* req, const SGtlMsg* msg, const uint8_t* image) {
    SBootProgress* p = static_cast<SBootProgress*>(req->pvTempMsg);
    if (p == nullptr) return boot_done(chnl, req, VAPI_ERR_INVALID_PARAM);
    VapiStatus st = step_answer(chnl->pstDev, p, msg);
    if (st != 0) return boot_done(chnl, req, st);
    if (p->ucStep == kReady) return boot_done(chnl, req, 0);
    if (p->ucStep == kStart) {
        // The program runs: its supervisor's ready message is awaited for a
        // whole response time-out.
        p->ucStep = kReady;
        UT_SemWait(chnl->pstSendLock, UT_WAIT_FOREVER);
        UT_StopTimer(chnl->pstRespTimer);
        UT_StartTimer(chnl->pstRespTimer, stVAPIConfig_g.uiRespTimeout, VCORE_RespTimeoutHdlr, chnl);
        UT_SemPost(chnl->pstSendLock);
        return 0;
    }
    return boot_go_on(chnl, req, p, image);
}

SBootProgress* new_progress(SVapiReq* req) {
    SBootProgress* p = static_cast<SBootProgress*>(UT_calloc(1, sizeof(SBootProgress)));
    if (p == nullptr) {
        UT_ErrorLog(VCORE, "No memory avilable\r\n");
        return nullptr;
    }
    std::free(req->pvTempMsg);
    req->pvTempMsg = p;  // released at completion
    return p;
}

}  // namespace

// ---------------------------------------------------------------- the DSP link

VapiStatus VCORE_CheckBootLink(DevId dev_id) {
    SCsmeItfData itf{};
    SGtlItfInfo info{};
    info.itf_data = &itf;
    if (GTL_QueryInterface(dev_id, &info) != 0) return 0;  // the open itself reports it
    if (info.itf_type != GTL_ITF_CSME || info.boot_flag == 0) return 0;
    if (itf.itf_name != nullptr && std::strcmp(itf.itf_name, VAPI_BOOT_LINK) == 0) return 0;
    UT_ErrorLog(VAPI, "VAPI_OpenDevice: device %u needs a boot and is not on the DSP link %s\r\n", dev_id,
                VAPI_BOOT_LINK);
    return VAPI_ERR_INVALID_PARAM;
}

// ---------------------------------------------------------------- boot

VapiStatus VAPI_BootDevice(DevId dev_id, const uint8_t* image, uint32_t size, SRequest* r) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit("VAPI_BootDevice");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_BootDevice (Image Size = %u)\r\n", size);
    if (image == nullptr || size == 0) {
        UT_ErrorLog(VAPI, "MSP image buffer is NULL\r\n");
        return VAPI_ERR_NULL_POINTER;
    }
    SVapiDevice* dev = DMGR_GetDevice(dev_id);
    if (dev == nullptr) {
        UT_ErrorLog(VAPI, "Invalid device id\r\n");
        return VAPI_ERR_INVALID_DEVID;
    }
    if (dev->ucState == VAPI_DEV_CLOSING) {
        UT_ErrorLog(VAPI, "VAPI_BootDevice: Device is not up\r\n");
        return VAPI_ERR_DEV_NOT_UP;
    }
    if (dev->ucState == VAPI_DEV_UP) {
        UT_ErrorLog(VAPI, "VAPI_BootDevice: Device already booted\r\n");
        return VAPI_ERR_DEV_STATE;
    }
    if (dev->ucItfType == VAPI_ITF_CSME && dev->ucState != 5) {
        UT_ErrorLog(VAPI, "VAPI_BootDevice: MAAS assign not done\r\n");
        return VAPI_ERR_MAC_STATE;
    }
    // The record and the image copy are one block, the request's data.
    void* block = nullptr;
    SVapiReq* req = VCORE_AllocReqData(sizeof(SBootData) + static_cast<size_t>(size) + 2, &block,
                                       "No memory avilable\r\n");
    if (req == nullptr) return VAPI_ERR_NOMEM;
    SBootData* d = static_cast<SBootData*>(block);
    req->pvData = d;
    d->uiImageSize = size;
    d->pucImage = reinterpret_cast<uint8_t*>(d + 1);
    std::memcpy(d->pucImage, image, size);
    // A bad layout is refused before anything is queued or sent.
    SBootProgress check{};
    VapiStatus st = boot_layout(d->pucImage, size, dev->ucItfType, &check);
    if (st != 0) {
        VCORE_FreeReq(req);
        UT_Log(VAPI, 1, "Exiting VAPI_BootDevice Status = %d\r\n", st);
        return st;
    }
    req->ucLevel = 1;
    req->uiID = dev_id;
    req->pfnReqHdlr = VCORE_BootDevice;
    st = VCORE_SubmitApiReq(&dev->stSupvChnl, req, r);
    UT_Log(VAPI, 1, "Exiting VAPI_BootDevice Status = %d\r\n", st);
    return st;
}

VapiStatus VCORE_BootDevice(SChnl* chnl, SGtlMsg* msg) {
    VapiStatus st;
    SVapiReq* req = machine_head(chnl, msg, "VCORE_BootDevice", &st);
    if (req == nullptr) return st;
    SVapiDevice* dev = chnl->pstDev;
    const SBootData* d = static_cast<const SBootData*>(req->pvData);
    if (msg != nullptr) return boot_answer(chnl, req, msg, d ? d->pucImage : nullptr);

    // Launch: the image's layout, the device booting, the first command.
    if (d == nullptr) return boot_done(chnl, req, VAPI_ERR_INVALID_PARAM);
    SBootProgress* p = new_progress(req);
    if (p == nullptr) return boot_done(chnl, req, VAPI_ERR_NOMEM);
    dev->ucState = 2;
    st = boot_layout(d->pucImage, d->uiImageSize, dev->ucItfType, p);
    if (st != 0) return boot_done(chnl, req, st);
    trace_layout(p);
    p->ucStep = kPrepare;
    if (dev->ucItfType != VAPI_ITF_CSME) {
        st = GTL_Reset(dev->uiDevId);
        if (st != 0) return boot_done(chnl, req, st);
    }
    if (dev->ucItfType == VAPI_ITF_POS) {
        UT_Log(VCORE, 1, "VCORE_Boot: Sending PHYID assign\r\n");
        st = VCORE_POSPhyIdAssign(chnl);
        if (st != 0) return boot_done(chnl, req, st);
        return 0;
    }
    return boot_go_on(chnl, req, p, d->pucImage);
}

// ---------------------------------------------------------------- core dump

VapiStatus VCORE_SetDeviceForDump(SChnl* chnl, SGtlMsg* msg) {
    VapiStatus st;
    SVapiReq* req = machine_head(chnl, msg, "VCORE_SetDeviceForDump", &st);
    if (req == nullptr) return st;
    if (msg != nullptr) return boot_answer(chnl, req, msg, nullptr);
    SBootProgress* p = new_progress(req);
    if (p == nullptr) return boot_done(chnl, req, VAPI_ERR_NOMEM);
    p->ucDump = 1;
    p->ucStep = kPrepare;
    switch (chnl->pstDev->ucItfType) {
    case VAPI_ITF_CSME:
        UT_Log(VCORE, 1, "VCORE_SetDeviceForDump: Sending MASS assign\r\n");
        st = VCORE_MassAssign(chnl);
        break;
    case VAPI_ITF_POS:
        UT_Log(VCORE, 1, "VCORE_SetDeviceForDump: Sending PHYID assign\r\n");
        st = VCORE_POSPhyIdAssign(chnl);
        break;
    default:
        return boot_go_on(chnl, req, p, nullptr);
    }
    if (st != 0) return boot_done(chnl, req, st);
    return 0;
}

namespace {

VapiStatus read_done(SChnl* chnl, SVapiReq* req, VapiStatus st) {
    UT_Log(VCORE, 2, "VCORE_ReadDeviceMemory Completing req (state=%d status=%d conn=%u)\r\n", req->usReqState, st,
           chnl->uiConnId);
    return VCORE_CompleteReq(chnl, req, st);
}

uint32_t read_chunk_max(const SVapiDevice* dev) { return on_csme(dev) ? 1400 : 256; }

// Asks for the next chunk of the region; completes when there is no room.
VapiStatus read_next(SChnl* chnl, SVapiReq* req, SDumpData* d) {
    const uint32_t left = d->uiSize - d->uiOffset;
    const uint32_t room = d->uiBufLen - *d->puiBytesRead;
    uint32_t want = left < room ? left : room;
    if (want > read_chunk_max(chnl->pstDev)) want = read_chunk_max(chnl->pstDev);
    if (want > 1 && want % 2) want--;
    if (want == 0) return read_done(chnl, req, 0);
    *static_cast<uint32_t*>(req->pvTempMsg) = want;
    const uint32_t at = d->uiBase + d->uiOffset;
    d->uiOffset += want;  // before the send: its answer may be handled at once
    VapiStatus st = chnl->pstDev->ucItfType == VAPI_ITF_POS
                        ? VCORE_POSMemRead(chnl, at, static_cast<uint16_t>(want))
                        : VCORE_BRMFifoRead(chnl, at, static_cast<uint16_t>(want));
    if (st != 0) return read_done(chnl, req, st);
    return 0;
}

}  // namespace

VapiStatus VCORE_ReadDeviceMemory(SChnl* chnl, SGtlMsg* msg) {
    VapiStatus st;
    SVapiReq* req = machine_head(chnl, msg, "VCORE_ReadDeviceMemory", &st);
    if (req == nullptr) return st;
    SDumpData* d = static_cast<SDumpData*>(req->pvData);
    if (d == nullptr) return read_done(chnl, req, VAPI_ERR_INVALID_PARAM);
    if (msg == nullptr) {
        uint32_t* chunk = static_cast<uint32_t*>(UT_calloc(1, sizeof(uint32_t)));
        if (chunk == nullptr) {
            UT_ErrorLog(VCORE, "No memory avilable\r\n");
            return read_done(chnl, req, VAPI_ERR_NOMEM);
        }
        std::free(req->pvTempMsg);
        req->pvTempMsg = chunk;
        *d->puiBytesRead = 0;
        *d->pucEnd = 0;
        return read_next(chnl, req, d);
    }
    st = check_loader(chnl->pstDev, msg);
    if (st != 0) return read_done(chnl, req, st);
    const uint32_t want = req->pvTempMsg ? *static_cast<uint32_t*>(req->pvTempMsg) : 0;
    // Only what the answer holds is copied; on CSME each word's bytes are
    // exchanged.
    const uint32_t held = msg->fifo_size > 6 ? msg->fifo_size - 6 : 0;
    const bool swap = on_csme(chnl->pstDev);
    uint8_t* out = d->pucBuf + *d->puiBytesRead;
    uint32_t n = 0;
    for (; n < want; n++) {
        const uint32_t src = swap ? (n ^ 1u) : n;
        if (src >= held) break;
        out[n] = msg->fifo[6 + src];
    }
    *d->puiBytesRead += n;
    if (n < want) {
        UT_ErrorLog(VCORE, "VCORE_ReadDeviceMemory: answer holds %u of %u bytes\r\n", n, want);
        return read_done(chnl, req, VAPI_ERR_UNEXPECTED_RESP);
    }
    if (d->uiOffset >= d->uiSize) {
        *d->pucEnd = 1;
        return read_done(chnl, req, 0);
    }
    const uint32_t room = d->uiBufLen - *d->puiBytesRead;
    if (room < read_chunk_max(chnl->pstDev) && room < d->uiSize - d->uiOffset) return read_done(chnl, req, 0);
    return read_next(chnl, req, d);
}

VapiStatus VAPI_GetCoreDump(DevId dev_id, uint8_t index, uint8_t* buf, uint32_t len, uint32_t* read,
                            uint32_t offset, uint8_t* end) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit("VAPI_GetCoreDump");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_GetCoreDump\r\n");
    if (buf == nullptr || read == nullptr || end == nullptr) {
        UT_ErrorLog(VAPI, "NULL pointer passed\r\n");
        return VAPI_ERR_NULL_POINTER;
    }
    SVapiDevice* dev = DMGR_GetDevice(dev_id);
    if (dev == nullptr) {
        UT_ErrorLog(VAPI, "Invalid device id\r\n");
        return VAPI_ERR_INVALID_DEVID;
    }
    // Only a device the library booted is dumped (the dump closes it), and
    // only from the states that lead to its boot loader.
    const uint8_t state = dev->ucState;
    if (dev->ucBootFlag == 0 || (state != 0 && state != 1 && state != 3)) {
        UT_ErrorLog(VAPI, "VAPI_GetCoreDump: Invalid device state\r\n");
        return VAPI_ERR_COREDUMP_STATE;
    }
    const uint32_t regions = dev->uiRegionCount < VAPI_MAX_REGIONS ? dev->uiRegionCount : VAPI_MAX_REGIONS;
    if (index >= regions) {
        UT_ErrorLog(VAPI, "VAPI_GetCoreDump: Memory index(%d) out of range(0-%d)\r\n", index,
                    static_cast<int>(regions) - 1);
        return VAPI_ERR_MEM_INDEX;
    }
    if (offset >= dev->auiRegionSize[index]) {
        UT_ErrorLog(VAPI, "VAPI_GetCoreDump: Invalid offset in memory\r\noffset = 0x%x, memory indx = %d\r\n",
                    offset, index);
        return VAPI_ERR_MEM_OFFSET;
    }
    VapiStatus st = 0;
    if (state == 3) {
        VAPI_CloseDevice(dev_id, 0);
        st = VAPI_OpenDevice(dev_id, nullptr);
        if (st != 0) {
            UT_Log(VAPI, 1, "Exiting VAPI_GetCoreDump Status = %d\r\n", st);
            return st;
        }
        if (GTL_Reset(dev_id) != 0) {
            UT_ErrorLog(VAPI, "VAPI_GetCoreDump: Unable to reset device\r\n");
            return VAPI_ERR_ALREADY_INIT;
        }
        dev = DMGR_GetDevice(dev_id);
        if (dev == nullptr) return VAPI_ERR_INVALID_DEVID;
    }
    if (dev->ucState == 0) {
        SVapiReq* req = VCORE_AllocReq();
        if (req == nullptr) {
            UT_ErrorLog(VAPI, "No memory avilable\r\n");
            return VAPI_ERR_NOMEM;
        }
        req->ucLevel = 0;
        req->uiID = dev_id;
        req->pfnReqHdlr = VCORE_SetDeviceForDump;
        st = VCORE_SubmitApiReq(&dev->stSupvChnl, req, nullptr);
    }
    if (dev->ucState == 1) {
        SDumpData* d = nullptr;
        SVapiReq* req = VCORE_AllocReqWith(&d, "No memory avilable\r\n");
        if (req == nullptr) return VAPI_ERR_NOMEM;
        d->pucBuf = buf;
        d->uiBufLen = len;
        d->puiBytesRead = read;
        d->uiBase = dev->auiRegionBase[index];
        d->uiSize = dev->auiRegionSize[index];
        d->uiOffset = offset;
        d->pucEnd = end;
        req->pvData = d;
        req->ucLevel = 0;
        req->uiID = dev_id;
        req->pfnReqHdlr = VCORE_ReadDeviceMemory;
        st = VCORE_SubmitApiReq(&dev->stSupvChnl, req, nullptr);  // the caller's buffer and counters stay
    }
    UT_Log(VAPI, 1, "Exiting VAPI_GetCoreDump Status = %d\r\n", st);
    return st;
}

// ---------------------------------------------------------------- boot MAC

VapiStatus VAPI_AssignBootMAC(DevId dev_id, SRequest* r) {
    if (!bVapiInitialized_g) {
        VCORE_PrintNotInit("VAPI_AssignBootMAC");
        return VAPI_ERR_NOT_INIT;
    }
    UT_Log(VAPI, 1, "Entered VAPI_AssignBootMAC \r\n");
    SVapiDevice* dev = DMGR_GetDevice(dev_id);
    if (dev == nullptr) {
        UT_ErrorLog(VAPI, "Invalid device id\r\n");
        return VAPI_ERR_INVALID_DEVID;
    }
    if (dev->ucItfType != VAPI_ITF_CSME) {
        UT_ErrorLog(VAPI, "VAPI_AssignMAC: Interface in not CSME\r\n");
        return VAPI_ERR_NOT_CSME;
    }
    switch (dev->ucState) {
    case 4:
        UT_ErrorLog(VAPI, "VAPI_AssignMAC: Device is not up\r\n");
        return VAPI_ERR_DEV_NOT_UP;
    case 5:
        UT_ErrorLog(VAPI, "VAPI_AssignMAC: MAAS already done \r\n");
        return VAPI_ERR_MAC_STATE;
    case 3:
        UT_ErrorLog(VAPI, "VAPI_AssignMAC: Device already booted\r\n");
        return VAPI_ERR_DEV_STATE;
    case 2:
        UT_ErrorLog(VAPI, "VAPI_AssignMAC: Device is booting\r\n");
        return VAPI_ERR_DEV_STATE;
    default:
        break;
    }
    SVapiReq* req = VCORE_AllocReq();
    if (req == nullptr) {
        UT_ErrorLog(VAPI, "No memory avilable\r\n");
        return VAPI_ERR_NOMEM;
    }
    req->ucLevel = 1;
    req->uiID = dev_id;
    req->pfnReqHdlr = VCORE_AssignBootMAC;
    VapiStatus st = VCORE_SubmitApiReq(&dev->stSupvChnl, req, r);
    UT_Log(VAPI, 1, "Exiting VAPI_AssignBootMAC Status = %d\r\n", st);
    return st;
}

namespace {

VapiStatus mac_done(SChnl* chnl, SVapiReq* req, VapiStatus st) {
    chnl->pstDev->ucState = st == 0 ? 5 : 0;
    UT_Log(VCORE, 2, "VCORE_AssignBootMAC Completing req (state=%d status=%d conn=%u)\r\n", req->usReqState, st,
           chnl->uiConnId);
    return VCORE_CompleteReq(chnl, req, st);
}

}  // namespace

VapiStatus VCORE_AssignBootMAC(SChnl* chnl, SGtlMsg* msg) {
    VapiStatus st;
    SVapiReq* req = machine_head(chnl, msg, "VCORE_AssignBootMAC", &st);
    if (req == nullptr) return st;
    const SVapiDevice* dev = chnl->pstDev;
    switch (req->usReqState) {
    case 1:
        st = GTL_Reset(dev->uiDevId);
        if (st != 0) return mac_done(chnl, req, st);
        UT_Log(VCORE, 1, "VCORE_Boot: Sending MASS assign\r\n");
        st = VCORE_MassAssign(chnl);
        break;
    case 2:
        if (check_loader(dev, msg) != 0) return mac_done(chnl, req, VAPI_ERR_MAC_ASSIGN);
        st = VCORE_WordWrite(chnl, kMacWordAddr, kMacWordValue);
        break;
    case 3:
        if (check_loader(dev, msg) != 0) return mac_done(chnl, req, VAPI_ERR_MAC_ASSIGN);
        st = VCORE_WordRead(chnl, kMacWordAddr);
        break;
    default:
        return mac_done(chnl, req, check_loader(dev, msg));
    }
    if (st != 0) return mac_done(chnl, req, st);
    return 0;
}
