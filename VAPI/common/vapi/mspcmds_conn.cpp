// DSP command builders of a connection's IP/UDP header, payload types,
// named telephone events, participant hold and mute, and of the speech
// data path (flow control, media host, channel mode, voice pieces and
// their acknowledgements).
#include <cstdlib>
#include <cstring>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/vapi/mspcmds.h"
#include "VAPI/common/vapi/vcore.h"
#include "core/board.h"

namespace {

// Builds commands for a live connection and for conference participants, and cuts speech frames
// into pieces the DSP can take. Most builders fill an array of 16-bit words whose first entry is 0
// and pass it to VCORE_SendWords with a length of 6 header bytes plus two per word. VCORE_SendData
// instead builds its own buffer and keeps its place in the caller's SPieceCtx, so one frame is
// sent by repeated calls on the same context. VCORE_SendDataInd sends a bare indication.
constexpr uint32_t kFirstHead = 12;    // header, w0, w1, w2
constexpr uint32_t kLaterHead = 8;     // header, w0
// With their heads both kinds of piece reach at most 252 bytes (12 + 240 and 8 + 244), which fits
// the one-byte length given to VCORE_SetupCmdMsg.
constexpr uint32_t kFirstRoom = 240;   // frame bytes in a first piece
constexpr uint32_t kLaterRoom = 244;   // frame bytes in a later piece

uint16_t lo16(uint32_t v) { return static_cast<uint16_t>(v); }
uint16_t hi16(uint32_t v) { return static_cast<uint16_t>(v >> 16); }

}  // namespace

VapiStatus VCORE_SetIpHdrChnl(SChnl* ch, const SConnIpData* rec) {
    UT_ASSERT(ch != nullptr);
    SIpHdr* h = nullptr;
    if (ch->usConnType == VAPI_CONN_VOIP && ch->pvConnParams) {
        h = &static_cast<SVoIPParams*>(ch->pvConnParams)->stIpHdr;
        // The board's DiffServ code point: six bits, the TOS byte's upper ones.
        h->ucTos = static_cast<uint8_t>((g_ucDSCP & 0x3F) << 2);
    } else if (ch->usConnType == VAPI_CONN_FOIP && ch->pvConnParams) {
        h = &static_cast<SFoIPParams*>(ch->pvConnParams)->stIpHdr;
    }
    // Any other connection type, or one without a parameter block, ends here.
    if (h == nullptr || ch->pstDev == nullptr) return VAPI_ERR_INVALID_PARAM;
    // Without a record the source address is the device's own and the rest comes from the channel.
    // The record is only read; the channel's stored addresses and ports are not updated.
    const uint32_t src_ip = rec ? rec->uiSrcIp : ch->pstDev->uiIpAddr;
    const uint32_t dst_ip = rec ? rec->uiDestIp : ch->uiDestIp;
    uint16_t w[17] = {};
    w[1] = static_cast<uint16_t>(h->ucOptFlag << 8 | h->ucOpt);
    w[2] = static_cast<uint16_t>((h->ucHdrLen & 0xF) | (h->ucVersion & 0xF) << 4 | h->ucTos << 8);
    // Header length 5, version 4 and TOS 0xB8 give 0xB845.
    w[3] = h->usTotLen;
    w[4] = h->usId;
    w[5] = h->usFlagsFrag;
    w[6] = static_cast<uint16_t>(h->ucProto << 8 | h->ucTtl);
    w[7] = h->usHdrChksum;
    // Addresses go as stored: their four bytes in memory order.
    std::memcpy(&w[8], &src_ip, 4);
    std::memcpy(&w[10], &dst_ip, 4);
    w[12] = rec ? rec->usSrcUdp : ch->usSrcUdp;
    w[13] = rec ? rec->usDestUdp : ch->usDestUdp;
    w[14] = h->usUdpLen;
    w[15] = h->usUdpChksum;
    const bool supv = ch->usChnlId == SUPV_CHANNEL;
    return VCORE_SendWords(ch, ch->usChnlId, supv ? CMD_CLASS_SUPV : CMD_CLASS_CONN, supv ? 0x0300 : 0x9000, 38, w,
                           16);
}

VapiStatus VCORE_PlTypSet(SChnl* ch, uint16_t coding, uint8_t pt, uint8_t dir) {
    UT_ASSERT(ch != nullptr);
    const uint16_t w[2] = {0, static_cast<uint16_t>((coding & 0xFF) << 8 | pt)};
    // Only dir 1 selects 0x802D; every other value gives 0x802B, so setting both directions takes
    // two calls.
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_CONN, dir == 1 ? 0x802D : 0x802B, 10, w, 2);
}

VapiStatus VCORE_SendNteCmd(SChnl* ch, uint32_t event, uint32_t third, uint16_t selector, uint16_t fourth,
                            uint16_t second) {
    UT_ASSERT(ch != nullptr);
    const uint16_t w[8] = {0, hi16(event), lo16(event), selector, second, hi16(third), lo16(third), fourth};
    // Three words end the command right after the event, so `second`, `third` and `fourth` are
    // ignored when the selector is 0.
    if (selector == 0) return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_CONN, 0x801E, 12, w, 3);
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_CONN, 0x801E, 22, w, 8);
}

VapiStatus VCORE_HoldParticipant(SChnl* ch, uint8_t hold, uint16_t src_chnl, uint16_t conf_no, uint16_t part_chnl) {
    UT_ASSERT(ch != nullptr);
    const uint16_t w[5] = {0, part_chnl, conf_no, hold, src_chnl};
    return VCORE_SendWords(ch, SUPV_CHANNEL, CMD_CLASS_SUPV, 0x9315, 16, w, 5);
}

VapiStatus VCORE_MuteParticipant(SChnl* ch, uint16_t mute, uint16_t conf_no, uint16_t part_chnl) {
    UT_ASSERT(ch != nullptr);
    if (ch->pstDev == nullptr) return VAPI_ERR_INVALID_PARAM;
    const uint16_t w[4] = {0, part_chnl, conf_no, mute};
    // Goes out on the device's own supervisor channel, whichever channel was passed in; the
    // participant is named only by part_chnl in the words.
    return VCORE_SendWords(&ch->pstDev->stSupvChnl, SUPV_CHANNEL, CMD_CLASS_SUPV, 0x9314, 14, w, 4);
}

VapiStatus VCORE_SetFlowControl(SChnl* ch) {
    UT_ASSERT(ch != nullptr);
    const uint16_t w[3] = {0, 1, 0};
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_CONN, 0x9404, 12, w, 3);
}

VapiStatus VCORE_SetMediaHost(SChnl* ch, uint8_t media_host) {
    UT_ASSERT(ch != nullptr);
    const uint16_t w[2] = {0, media_host};
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_CONN, 0x9401, 10, w, 2);
}

VapiStatus VCORE_SetChnlMode(SChnl* ch, uint8_t mode, const SRecPlayData* d) {
    UT_ASSERT(ch != nullptr);
    if (d == nullptr) return VAPI_ERR_INVALID_PARAM;
    // The second word holds the record source in bits 0 to 3, the play destination in bits 4 to 7
    // and the output coding in the high byte: source 1, destination 2 and coding 8 give 0x0821.
    const uint16_t w[3] = {0, static_cast<uint16_t>(mode | d->ucInCoding << 8),
                           static_cast<uint16_t>((d->ucRecSource & 0xF) | (d->ucPlayDest & 0xF) << 4 |
                                                 d->ucOutCoding << 8)};
    return VCORE_SendWords(ch, ch->usChnlId, CMD_CLASS_CONN, 0x9400, 12, w, 3);
}

VapiStatus VCORE_SendData(SChnl* ch, SPieceCtx* ctx, uint16_t fcode) {
    UT_ASSERT(ch != nullptr);
    if (ctx == nullptr || ctx->pucPos == nullptr) return VAPI_ERR_INVALID_PARAM;
    const uint32_t head = ctx->ucFirst ? kFirstHead : kLaterHead;
    const uint32_t room = ctx->ucFirst ? kFirstRoom : kLaterRoom;
    // Code 0x9403 sends whatever is left of the frame; any other code sends a full piece. A
    // 600-byte frame goes as 240, then 244, then 116 bytes with 0x9403.
    const uint32_t n = fcode == 0x9403 ? ctx->uiFrameLeft : room;
    // Refuses a remainder too big for one piece, and a full piece when fewer bytes are left. The
    // context is still unchanged here, as it is when the allocation fails.
    if (n > room || n > ctx->uiFrameLeft) return VAPI_ERR_INVALID_PARAM;
    const uint32_t len = head + n;
    // Zero-filled: the piece, its fill and the 4-byte trailer.
    uint8_t* buf = static_cast<uint8_t*>(UT_calloc(1, len + 8));
    if (buf == nullptr) return VAPI_ERR_NOMEM;
    std::memcpy(buf + head, ctx->pucPos, n);
    // The context moves on before the send: the answer may come at once.
    ctx->usLastFcode = fcode;
    ctx->uiFrameLeft -= n;
    // A null position marks the frame as used up, and the check at the top then refuses further
    // calls until the caller sets a new one. A failed send does not move the context back.
    ctx->pucPos = ctx->uiFrameLeft == 0 ? nullptr : ctx->pucPos + n;
    ctx->ucFirst = 0;
    SGtlMsg m{};
    m.fifo = buf;
    VCORE_SetupCmdMsg(&m, ch->usChnlId, CMD_CLASS_CONN, CMD_TYPE_CMD, fcode, static_cast<uint8_t>(len));
    const VapiStatus st = VCORE_SendMSPReq(ch, &m);
    // The buffer is released as soon as the send returns, so nothing may hold on to it after that.
    std::free(buf);
    return st;
}

VapiStatus VCORE_SendDataInd(SChnl* ch, uint16_t fcode) {
    UT_ASSERT(ch != nullptr);
    // Room for the 12-byte indication and its 4-byte trailer, exactly 16 bytes.
    uint8_t buf[16] = {};
    SGtlMsg m{};
    m.fifo = buf;
    VCORE_SetupCmdMsg(&m, ch->usChnlId, CMD_CLASS_CONN, CMD_TYPE_IND, fcode, 12);
    m.param1 = static_cast<uint16_t>(m.param1 + 4);  // the trailer
    m.fifo_size = m.param1;
    return VCORE_SendIndToMsp(ch, &m);
}
