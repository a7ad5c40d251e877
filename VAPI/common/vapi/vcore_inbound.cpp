// Inbound dispatch of the DSP library: the transport's read callback sorts
// what the DSP sends into responses (to the request engine) and events
// (decoded for the event callbacks, or handed to the application's hooks:
// recorded voice, play-frame answers, memory full, link state); fax tones
// start a connection's switch-over to fax.
#include <pthread.h>

#include <cstdlib>
#include <cstring>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/vapi/vcore.h"
#include "core/lines.h"

// Takes each message from the transport under one recursive lock, drops malformed ones and passes
// the rest to the request engine or to VCORE_ProcessEvent. Events are decoded from fixed FIFO
// offsets into a temporary record, which goes to the callback of the channel, else of the device,
// else of the library. Some events take another path: enabled fax tones become an internal
// request, whose completion is reported as an event of its own, and voice data goes to a waiting
// request or a hook. VCORE_HandleFrame separately joins voice messages into one buffer.
SVcoreAppHooks stVcoreHooks_g = {};
// Keeps the hooks as they were registered. The live copy above can be changed for a while and then
// restored from this one by VCORE_ResetHooks.
static SVcoreAppHooks stRegisteredHooks_g = {};

// Recursive because callbacks run with the lock held and may open or close channels, which takes
// it again on the same thread. A plain mutex would block there.
static pthread_mutex_t stDispatchLock_g = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

void VCORE_DispatchLock(void) { pthread_mutex_lock(&stDispatchLock_g); }
void VCORE_DispatchUnlock(void) { pthread_mutex_unlock(&stDispatchLock_g); }

// Compares addresses only and never reads through chnl, so a pointer to a channel already released
// may be passed in. The caller must hold the dispatch lock, or the tables could change during the
// search.
bool VCORE_ChnlAlive(const SChnl* chnl) {
    if (chnl == nullptr) return false;
    uint32_t cursor = DMGR_CURSOR_START;
    while (SVapiDevice* d = DMGR_GetNextDevice(&cursor)) {
        if (chnl == &d->stSupvChnl) return true;
        for (uint16_t i = 0; d->papstChannels && i < d->usMaxChnls; i++)
            if (d->papstChannels[i] == chnl) return true;
        // Moves past the device just searched, so that the next call continues behind it.
        cursor++;
    }
    return false;
}

void VCORE_RegisterHooks(const SVcoreAppHooks& hooks) {
    stRegisteredHooks_g = hooks;
    stVcoreHooks_g = hooks;
}

void VCORE_ResetHooks(void) { stVcoreHooks_g = stRegisteredHooks_g; }

namespace {

// Works without a lock as long as none has been set, like the counting in the request engine.
void count(uint32_t SVapiStat::*counter) {
    if (vapi_stat.lock) UT_SemWait(vapi_stat.lock, UT_WAIT_FOREVER);
    vapi_stat.*counter += 1;
    if (vapi_stat.lock) UT_SemPost(vapi_stat.lock);
}

// The most specific callback wins and null falls through to the next level. The acquire loads pair
// with the release stores made at registration, so a callback can be replaced while events arrive.
PFNEventCallback choose_cb(const SChnl* c) {
    PFNEventCallback cb = nullptr;
    if (c) cb = __atomic_load_n(&c->pfnEventCallback, __ATOMIC_ACQUIRE);
    if (cb == nullptr && c && c->pstDev) cb = __atomic_load_n(&c->pstDev->pfnEventCallback, __ATOMIC_ACQUIRE);
    if (cb == nullptr) cb = __atomic_load_n(&pfnEventCallback_g, __ATOMIC_ACQUIRE);
    return cb;
}

// Joins two FIFO words, low half first: w32(0x1234, 0x0001) gives 0x00011234.
uint32_t w32(uint16_t lo, uint16_t hi) { return static_cast<uint32_t>(lo) | static_cast<uint32_t>(hi) << 16; }

// Bytes of the FIFO that the record of each function code reads.
uint32_t needed_bytes(uint16_t fcode) {
    // Each value is the highest byte that VCORE_ProcessEvent reads for that code, plus one: code
    // 0x8020 reads the word at 18 and so needs 20. A new decoder case that reads further than the
    // header needs an entry here, since its reads aren't checked one by one.
    switch (fcode) {
    case 0x0000: return 28;
    case 0x9305: return 12;
    case 0x800D: return 16;
    case 0x8010: case 0x800F: case 0x803D: case 0x8017: case 0x9333: return 10;
    case 0x800E: case 0x8027: case 0x80AD: case 0x805C: return 12;
    case 0x8020: return 20;
    default: return 6;
    }
}

// Fax and modem tones that start a switch-over: the flag, or 0.
uint16_t fax_flag(const SChnl* c, uint16_t fcode, const SGtlMsg* msg) {
    // The type is tested before the cast, because pvConnParams is read as SVoIPParams only for a
    // VoIP connection.
    if (c->usConnType != VAPI_CONN_VOIP || c->pvConnParams == nullptr) return 0;
    const SVoIPParams* v = static_cast<const SVoIPParams*>(c->pvConnParams);
    if (v->ucFaxSwitch == 0) return 0;
    const uint16_t mask = v->ucFaxSwitchEvents;
    uint16_t P;
    if (!VCORE_FifoWord(msg, 8, &P)) return 0;
    // A tone counts only if its bit is set in the mask. Value 0x20 with eLOCAL_CNG set starts the
    // switch-over; with the bit clear the result is 0 and the tone is reported as an ordinary
    // detection event.
    if (fcode == 0x800D && mask != 0) {
        if (P == 0x20 && (mask & eLOCAL_CNG)) {
            UT_Log(VCORE, 1, " VCORE_ProcessEvent: Got eLOCAL_CNG Flags event\r\n");
            return eLOCAL_CNG;
        }
        if (P == 0x22 && (mask & eLOCAL_V21)) {
            UT_Log(VCORE, 1, " VCORE_ProcessEvent: Got eLOCAL_V21 Flags event\r\n");
            return eLOCAL_V21;
        }
        if (P == 0x10 && (mask & eLOCAL_ANS)) {
            UT_Log(VCORE, 1, " VCORE_ProcessEvent: Got eLOCAL_ANS EVENT\r\n");
            return eLOCAL_ANS;
        }
    } else if (fcode == 0x805C) {
        if (mask & eREM_CNG) {
            if (P == 0x2403) {
                UT_Log(VCORE, 1, " VCORE_ProcessEvent: GOT eREM_CNG event\r\n");
                return eREM_CNG;
            }
        } else if (mask & eREM_ANS) {
            if (P == 0x2003) {
                UT_Log(VCORE, 1, " VCORE_ProcessEvent: GOT eREM_ANS event\r\n");
                return eREM_ANS;
            }
        } else if (mask & eREM_UDPTL) {
            if (P == 5) {
                UT_Log(VCORE, 1, " VCORE_ProcessEvent:GOT eREM_UDPTL event\r\n");
                return eREM_UDPTL;
            }
        }
    }
    return 0;
}

}  // namespace

static void read_callback(uint32_t dev_id, SGtlMsg* msg);

void VCORE_GTLReadCallback(uint32_t dev_id, SGtlMsg* msg) {
    // Held until the message is fully handled, including callbacks and hooks. These must not make
    // a blocking request: its answer would need this lock to get in, and the wait would not end.
    VCORE_DispatchLock();
    read_callback(dev_id, msg);
    VCORE_DispatchUnlock();
}

static void read_callback(uint32_t dev_id, SGtlMsg* msg) {
    UT_Log(VCORE, 1, "Enetred VCORE_GTLReadCallback DevId = %u pstMsg = 0x%x\r\n", dev_id,
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(msg)));
    if (msg == nullptr || msg->fifo == nullptr) {
        UT_ErrorLog(VCORE, "Exit VCORE_GTLReadCallback pstMsg is NULL\r\n");
        return;
    }
    VCORE_DumpGTLMsg(msg, 0);
    // Four bytes are the minimum for the marker test and the class and type bytes below. A message
    // without a function code can still pass and is dealt with further on.
    if (!(msg->msg_id & GTL_MSG_VALID) || msg->fifo_size < 4) {
        UT_ErrorLog(VCORE, "Invalid Message from GTL -> msg_id = 0x%X\r\n", msg->msg_id);
        count(&SVapiStat::api_error_frames_received);
        UT_Log(VCORE, 1, "Exit VCORE_GTLReadCallback\r\n");
        return;
    }
    // Tested before the header is interpreted. Such a message is counted neither as received nor
    // as an error.
    if (fifo_get16(msg->fifo + 2) == 0xC175) {
        mt_printf("\r\n Error *(((U16*)pstMsg->fifo)+1) == 0xC175 \r\n");
        if (stVcoreHooks_g.mem_full) stVcoreHooks_g.mem_full();
        return;
    }
    count(&SVapiStat::api_frames_received);
    const SVapiDevice* dev = DMGR_GetDevice(dev_id);
    if (dev && dev->ucState == VAPI_DEV_CLOSING) return;  // a closing device hears nothing more
    // Class and type swap places with the layout, as in VCORE_ReadCmdHdr. That function isn't used
    // here because it refuses messages shorter than 6 bytes.
    uint8_t cls, type;
    if (msg->msg_id & GTL_MSG_WORD_LAYOUT) {
        type = msg->fifo[2];
        cls = msg->fifo[3];
    } else {
        cls = msg->fifo[2];
        type = msg->fifo[3];
    }
    // The class can overrule the type: messages of these two classes go to the request engine even
    // if their type says event.
    if (cls != CMD_CLASS_BYTE_RESP && cls != CMD_CLASS_EVENT && (type == CMD_TYPE_EVENT || type == CMD_TYPE_EVENT2))
        VCORE_ProcessEvent(dev_id, msg);
    else
        VCORE_ProcessResponse(dev_id, msg);
    UT_Log(VCORE, 1, "Exit VCORE_GTLReadCallback\r\n");
}

void VCORE_ProcessEvent(DevId dev_id, SGtlMsg* msg) {
    UT_Log(VCORE, 1, "VCORE_ProcessEvent Entry Dev = %u\r\n", dev_id);
    if (msg == nullptr || msg->fifo == nullptr) return;
    const bool have_fcode = msg->fifo_size >= 6;
    // A message too short for a function code gets 0xFFFF and ends up as a raw event.
    const uint16_t fcode = have_fcode ? fifo_get16(msg->fifo + 4) : 0xFFFF;
    SVapiDevice* dev = DMGR_GetDevice(dev_id);
    if (dev == nullptr) return;
    SChnl* chnl = nullptr;
    bool device_wide = false;
    uint16_t w12 = 0;
    // For code 0 the channel number comes from the word at byte 12 and not from param2. The value
    // 0xFFFE there means the whole device, which is represented by its supervisory channel.
    if (fcode == 0) {
        if (!VCORE_FifoWord(msg, 12, &w12)) {
            UT_ErrorLog(VCORE, "VCORE_ProcessEvent: short event (%u bytes)\r\n", msg->fifo_size);
            return;
        }
        if (w12 == 0xFFFE) {
            chnl = &dev->stSupvChnl;
            device_wide = true;
        } else {
            chnl = DMGR_GetChannel(dev_id, w12);
        }
    } else {
        chnl = DMGR_GetChannel(dev_id, msg->param2);
    }
    if (chnl == nullptr) return;

    if (have_fcode) {
        // Checked before decoding, so a tone that starts a switch-over is not reported as a tone
        // as well. The application hears of it through VCORE_NotifyT38Switchover.
        uint16_t flag = fax_flag(chnl, fcode, msg);
        if (flag) {
            VCORE_SendProcessFaxEvent(chnl, flag);
            return;
        }
    }
    if (have_fcode && msg->fifo_size < needed_bytes(fcode)) {
        // Fields at fixed places are read only from within the FIFO.
        UT_ErrorLog(VCORE, "VCORE_ProcessEvent: short event 0x%04X (%u bytes)\r\n", fcode, msg->fifo_size);
        return;
    }
    SVapiEventInfo* ev = static_cast<SVapiEventInfo*>(UT_calloc(1, sizeof(SVapiEventInfo)));
    if (ev == nullptr) {
        UT_ErrorLog(VCORE, "VCORE_ProcessEvent: Allocation of pvData Failed\r\n");
        return;
    }
    const uint8_t* f = msg->fifo;
    // Reads without a bounds check and relies on the needed_bytes test above.
    auto W = [&](uint32_t off) { return fifo_get16(f + off); };
    const uint32_t conn = chnl->uiConnId;
    uint32_t code = eVAPI_EV_RAW;
    switch (have_fcode ? fcode : 0xFFFF) {
    case 0x9305:
        code = eVAPI_EV_DEVICE;
        ev->stDevice = {dev_id, w32(W(8), W(10))};
        break;
    case 0x800D:
        code = eVAPI_EV_TONE_DETECT;
        ev->stToneDetect = {conn, W(8), W(14), w32(W(10), W(12))};
        break;
    case 0x8010:
        code = eVAPI_EV_TONE_GEN_END;
        ev->stWord = {conn, W(8)};
        break;
    case 0x800F:
        code = eVAPI_EV_PT_CHANGE;
        ev->stLong = {conn, W(8)};
        break;
    case 0x800E:
        code = eVAPI_EV_SSRC_CHANGE;
        ev->stLong = {conn, w32(W(8), W(10))};
        break;
    case 0x8027:
        code = eVAPI_EV_SSRC_COLLISION;
        ev->stLong = {conn, w32(W(8), W(10))};
        break;
    case 0x801F:
        code = eVAPI_EV_NTE_END;
        ev->stConn = {conn};
        break;
    case 0x8020:
        code = eVAPI_EV_NTE_RECEIVED;
        // Here the high half comes first, unlike in the other records: 0x0001 at byte 8 and 0x2345
        // at byte 10 give 0x00012345.
        ev->stNte = {conn, w32(W(10), W(8)), W(12), w32(W(18), W(16)), W(14)};
        break;
    case 0x803D:
        // The generation end goes to a caller-ID request waiting for it only.
        if (chnl->pstSendLock && VCORE_CidEndAwaited(chnl)) {
            // The event takes on the channel's current index, so the engine cannot mistake it for
            // a stale answer. The lock is released before the call because VCORE_ProcessResponse
            // takes it too; the event is still reported to the application afterwards.
            UT_SemWait(chnl->pstSendLock, UT_WAIT_FOREVER);
            msg->fifo[1] = chnl->ucSeqIndex;
            UT_SemPost(chnl->pstSendLock);
            VCORE_ProcessResponse(dev_id, msg);
        }
        code = eVAPI_EV_CID_GEN_END;
        ev->stWord = {conn, W(8)};
        break;
    case 0x8017: {
        // The value decides which of two events is reported. Any other value is passed on as a raw
        // event, so it still reaches the callback.
        const uint16_t v = W(8);
        if (v == 0x40 || v == 0x44 || v == 0x45) {
            code = eVAPI_EV_STATUS_A;
            ev->stWord = {conn, v};
        } else if (v == 0x46 || v == 0x47 || v == 0x48) {
            code = eVAPI_EV_STATUS_B;
            ev->stWord = {conn, v};
        } else {
            code = eVAPI_EV_RAW;
        }
        break;
    }
    case 0x80AD:
        UT_Log(VCORE, 1, "Caller Id Detection Event (CNDRXMSG)\r\n");
        code = eVAPI_EV_CID_DETECT;
        // The last field points into the message's FIFO, so it is valid only while the callback
        // runs.
        ev->stCidDetect = {conn, W(8), f[11], f + 10};
        break;
    case 0x805C:
        UT_Log(VCORE, 1, "Remote Detection Event (REMDET)\r\n");
        code = eVAPI_EV_REMOTE_DETECT;
        // The word at byte 8 is split into its two halves: 0x2403 gives 0x24 and 0x03.
        ev->stRemoteDetect = {conn, static_cast<uint8_t>(W(8) >> 8), static_cast<uint8_t>(W(8)), W(10)};
        break;
    case 0x0000:
        code = eVAPI_EV_ALERT;
        // The second field is the device id for a device-wide alert and otherwise the channel
        // number from the message, not the connection id.
        ev->stAlert = {static_cast<uint8_t>(device_wide ? 1 : 0), device_wide ? dev_id : w12, W(8), f[10], W(14),
                       w32(W(24), W(26))};
        break;
    case 0x9402:
    case 0x9403:
        // A request that takes the voice data comes first; the hook gets only what no request
        // took. The event callback is not called in either case.
        if (VCORE_VoiceToRequest(dev_id, chnl, msg)) {
            std::free(ev);
            return;
        }
        if (stVcoreHooks_g.rx_handle) stVcoreHooks_g.rx_handle(conn, msg);
        std::free(ev);
        return;
    case 0x9333:
        if (stVcoreHooks_g.link_status) stVcoreHooks_g.link_status(W(8) != 0 ? 1 : 0);
        std::free(ev);
        return;
    default:
        code = eVAPI_EV_RAW;
        break;
    }
    if (code == eVAPI_EV_RAW) {
        // Raw events of the supervisory channel are reported at device level with the device id,
        // all others with the connection id.
        const bool supv = chnl->usChnlId == SUPV_CHANNEL;
        SEvRaw& r = ev->stRaw;
        r.ucLevel = supv ? 1 : 0;
        r.uiId = supv ? dev_id : conn;
        r.ucIndex = msg->fifo_size > 1 ? f[1] : 0;
        r.ucClass = msg->fifo_size > 3 ? f[3] : 0;
        r.ucType = msg->fifo_size > 2 ? f[2] : 0;
        r.usFcode = have_fcode ? fcode : 0;
        // Parameters are the whole words after the 6-byte header: 16 bytes give 5. The size test
        // keeps the subtraction from wrapping, and the limit keeps the copy within ausParams.
        uint32_t n = msg->fifo_size < 6 ? 0 : (msg->fifo_size - 6) / 2;
        if (n > VAPI_EVENT_MAX_PARAMS) n = VAPI_EVENT_MAX_PARAMS;
        r.usCount = static_cast<uint16_t>(n);
        for (uint32_t i = 0; i < n; i++) r.ausParams[i] = W(6 + 2 * i);
    }
    PFNEventCallback cb = choose_cb(chnl);
    if (cb) {
        UT_Log(VCORE, 1, "VCORE_ProcessEvent Calling event CB Code = %u\r\n", code);
        cb(code, ev);
    }
    // The record is released as soon as the callback returns, so a callback must copy what it
    // wants to keep.
    std::free(ev);
    UT_Log(VCORE, 1, "VCORE_ProcessEvent Exit\r\n");
}

// The request has a completion callback and is therefore asynchronous. A blocking one would stop
// the receive path that has to deliver its answers.
void VCORE_SendProcessFaxEvent(SChnl* chnl, uint16_t flag) {
    SVapiReq* r = VCORE_AllocReq();
    if (r == nullptr) {
        UT_ErrorLog(VCORE, "No memory avilable\r\n");
        return;
    }
    r->pfnReqCompletionCallback = VCORE_NotifyT38Switchover;
    // The request id carries the tone flag through the engine and comes back as req_id in the
    // completion callback.
    r->uiReqId = flag;
    r->pfnReqHdlr = VCORE_SwitchToT38;
    r->uiID = chnl->uiConnId;
    r->ucLevel = 0;
    r->usReqState = 0;
    // Asynchronous: the engine owns the request from here on.
    VCORE_ProcessRequest(chnl, r);
}

void VCORE_NotifyT38Switchover(uint32_t id, uint8_t, VapiStatus result, void*, uint32_t, uint32_t req_id) {
    UT_Log(VCORE, 1, "VCORE_NotifyT38Switchover Entry Conn = %u\r\n", id);
    // Looked up again by id, because the connection may have been closed while the request was
    // running.
    SChnl* c = DMGR_GetConnection(id);
    if (c == nullptr) {
        UT_ErrorLog(VCORE, "Errors while notifying swithover to user\r\n");
        return;
    }
    SVapiEventInfo ev;
    std::memset(&ev, 0, sizeof ev);
    ev.stFaxSwitch = {id, result, static_cast<uint8_t>(req_id)};
    PFNEventCallback cb = choose_cb(c);
    if (cb) {
        UT_Log(VCORE, 1, "VCORE_NotifyT38Switchover Calling event CB Code = %u\r\n", 13u);
        cb(eVAPI_EV_FAX_SWITCH, &ev);
    }
    UT_Log(VCORE, 1, "VCORE_NotifyT38Switchover Exit\r\n");
}

// Adds one voice message to the accumulator. Returns 0 while more is to come and -1 after the
// closing 0x9402 message; bad input or lack of memory gives an error code. The buffer belongs to
// the accumulator and is not freed here.
int VCORE_HandleFrame(const SGtlMsg* msg, SFrameAccum* acc) {
    if (msg == nullptr || acc == nullptr || msg->fifo == nullptr || msg->fifo_size < 6) return VAPI_ERR_INVALID_PARAM;
    const uint8_t* f = msg->fifo;
    uint16_t total = 0;
    // The total length at byte 18 is needed only to size the buffer with the first message. Later
    // messages may be too short to contain it.
    if (!VCORE_FifoWord(msg, 18, &total) && acc->pucBuf == nullptr) return VAPI_ERR_INVALID_PARAM;
    UT_Log(VCORE, 1, "VCORE_HandleFrame: Entry\r\n");
    UT_Log(VCORE, 1, "fifo size = %d Frame len = %d frame bufflen = %d pstMsg->fifo[0] = %d\r\n", msg->fifo_size,
           acc->uiStored, total, f[0]);
    if (acc->pucBuf == nullptr) {
        acc->pucBuf = static_cast<uint8_t*>(UT_calloc(1, static_cast<size_t>(total) + 8));
        if (acc->pucBuf == nullptr) {
            UT_ErrorLog(VCORE, "VCORE_HandleFrame: No Memeory available\r\n");
            return VAPI_ERR_NOMEM;
        }
        acc->uiBufLen = static_cast<uint32_t>(total) + 8;
    }
    // The kind was stored by the previous call: after a 0x9403 message the data starts at byte 12,
    // otherwise at byte 8.
    const uint32_t hdr = acc->ucHdrKind == 1 ? 12 : 8;
    // The length byte is limited to what the FIFO holds. With a length of 200, a FIFO of 160 bytes
    // and a 12-byte header, 148 bytes are copied.
    uint32_t end = f[0];
    if (end > msg->fifo_size) end = msg->fifo_size;
    if (end > hdr) {
        uint32_t n = end - hdr;
        // The append stays within the buffer the first frame announced.
        if (acc->uiStored >= acc->uiBufLen) n = 0;
        else if (n > acc->uiBufLen - acc->uiStored) n = acc->uiBufLen - acc->uiStored;
        std::memcpy(acc->pucBuf + acc->uiStored, f + hdr, n);
        acc->uiStored += n;
    }
    const uint16_t fcode = fifo_get16(f + 4);
    int r = 0;
    if (fcode == 0x9402) {
        acc->ucHdrKind = 0;
        r = -1;
    } else if (fcode == 0x9403) {
        acc->ucHdrKind = 1;
    }
    UT_Log(VCORE, 1, "VCORE_HandleFrame: Exit\r\n");
    return r;
}

// Converts the 17 little-endian header words in place on a big-endian host, so the caller must
// provide at least 68 bytes. Call it once per header: a second run there would swap the words
// back.
void VCORE_ProcessAifHeader(uint32_t* header) {
    if (header == nullptr || UT_IsLittleEndian()) return;
    UT_Log(VCORE, 1, "Swaping AXF Header\r\n");
    for (int i = 0; i < 17; i++) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&header[i]);
        // Built from single bytes, so 78 56 34 12 in memory becomes 0x12345678. The right side is
        // fully computed before the store overwrites those bytes.
        header[i] = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
                    static_cast<uint32_t>(b[3]) << 24;
    }
}
