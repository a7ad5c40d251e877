// DSP command builders and the decoding of pass-through commands into a
// VoIP connection's parameter block.
#include "VAPI/common/vapi/mspcmds.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Rounds up to a multiple of four: 10 becomes 12, while 12 stays 12.
constexpr uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

// Largest command any builder lays out: 48 bytes (ten addresses).
constexpr uint32_t kMaxCmd = 64;

// The words of one command after its 6-byte header: w0 (reserved, 0),
// w1, ... up to the pad word of the rounded span.
struct CmdWords {
    // Room for 29 words, all zero at the start, so a builder sets only the words it needs and the
    // reserved and pad words go out as 0.
    std::array<uint16_t, (kMaxCmd - 6) / 2> w{};
};

// Lays out the command and sends it (single mode) or appends it to `multi`.
VapiStatus put_cmd(SChnl* ch, uint16_t chnl_id, uint8_t cmdclass, uint16_t fcode, uint8_t length,
                   const uint8_t* params, SGtlMsg* multi) {
    // The length counts the 6-byte header and the words but not the padding; the span is what the
    // command occupies. For length 10 that is the header, w0 and w1, with w2 as padding up to 12.
    // The params must therefore offer span - 6 readable bytes.
    const uint32_t span = round4(length);
    if (multi == nullptr) {
        // Zero-filled: the rounded command and the 4-byte trailer.
        uint8_t* buf = static_cast<uint8_t*>(UT_calloc(1, span + 4));
        if (buf == nullptr) return VAPI_ERR_NOMEM;
        std::memcpy(buf + 6, params, span - 6);
        SGtlMsg m{};
        m.fifo = buf;
        VCORE_SetupCmdMsg(&m, chnl_id, cmdclass, CMD_TYPE_CMD, fcode, length);
        VapiStatus st = VCORE_SendMSPReq(ch, &m);
        // The buffer lives only for this call, so VCORE_SendMSPReq has to be finished with it when
        // it returns.
        std::free(buf);
        return st;
    }
    // In multi mode param1 counts the bytes already filled, so it must be 0 before the first
    // command. With 12 bytes used, a command of length 14 lands at offset 12, spans 16 and leaves
    // param1 at 28. The space is not checked here: the caller must provide a FIFO large enough for
    // everything it appends.
    const uint16_t prev = multi->param1;
    SGtlMsg m{};
    m.fifo = multi->fifo + prev;
    std::memcpy(m.fifo + 6, params, span - 6);
    VCORE_SetupCmdMsg(&m, chnl_id, cmdclass, CMD_TYPE_CMD, fcode, length);
    // The message takes its id and channel from the command appended last, so the commands
    // gathered in one message should be for the same channel.
    multi->msg_id = m.msg_id;
    multi->param1 = static_cast<uint16_t>(m.param1 + prev);
    multi->param2 = m.param2;
    multi->param3 = m.param3;
    multi->fifo_size = multi->param1;
    SUtSem* lock = ch ? ch->pstSendLock : nullptr;
    if (lock) UT_SemWait(lock, UT_WAIT_FOREVER);
    // The sequence index goes into the header of the first command in the FIFO, not of the one
    // just appended. It is read under the send lock and written again on every append, so the last
    // append decides its value.
    multi->fifo[(multi->msg_id & GTL_MSG_WORD_LAYOUT) ? 1 : 0] = ch ? ch->ucSeqIndex : 0;
    if (lock) UT_SemPost(lock);
    return 0;
}

// Words laid out in host order (the board and the host are little-endian).
VapiStatus put_words(SChnl* ch, uint16_t chnl_id, uint8_t cmdclass, uint16_t fcode, uint8_t length,
                     const CmdWords& w, SGtlMsg* multi) {
    // The whole word array is converted, which covers the span of the longest command; put_cmd
    // then copies only the part that the length calls for.
    uint8_t bytes[sizeof w.w];
    for (size_t i = 0; i < w.w.size(); i++) fifo_put16(bytes + 2 * i, w.w[i]);
    return put_cmd(ch, chnl_id, cmdclass, fcode, length, bytes, multi);
}

// Sends w1 as the only data word after the reserved w0, hence length 10. The command goes to the
// channel of ch unless fixed_chnl is set, in which case chnl_id is used, even if it is 0. ch is
// dereferenced in the default case, so callers check it first.
VapiStatus one_word(SChnl* ch, uint8_t cmdclass, uint16_t fcode, uint16_t w1, SGtlMsg* multi = nullptr,
                    uint16_t chnl_id = 0, bool fixed_chnl = false) {
    CmdWords w;
    w.w[1] = w1;
    return put_words(ch, fixed_chnl ? chnl_id : ch->usChnlId, cmdclass, fcode, 10, w, multi);
}

bool le(uint32_t v, uint32_t max) { return v <= max; }

}  // namespace

// Writes the 6-byte header into msg->fifo, which must already point at the command's place. Byte 0
// keeps the exact length, while param1 and fifo_size get the rounded one: length 14 gives 14 in
// the header and 16 in the message. Byte 1 is cleared here, and put_cmd fills it with the sequence
// index in multi mode.
void VCORE_SetupCmdMsg(SGtlMsg* msg, uint16_t chnl_id, uint8_t cmdclass, uint8_t cmdtype, uint16_t fcode,
                       uint8_t length) {
    msg->msg_id = GTL_MSG_VALID | GTL_MSG_WORD_LAYOUT;
    msg->param1 = static_cast<uint16_t>(round4(length));
    msg->fifo_size = msg->param1;
    msg->param2 = chnl_id;
    msg->param3 = 0;
    msg->fifo[0] = length;
    msg->fifo[1] = 0;
    msg->fifo[2] = cmdtype;
    msg->fifo[3] = cmdclass;
    fifo_put16(msg->fifo + 4, fcode);
}

VapiStatus VCORE_CreateChannel(SChnl* ch, uint16_t type, uint16_t timeslot) {
    if (ch == nullptr) return VAPI_ERR_INVALID_PARAM;
    CmdWords w;
    w.w[1] = type;
    w.w[2] = timeslot;
    // Addressed to SUPV_CHANNEL whatever channel ch itself holds; the type and timeslot travel as
    // data words.
    return put_words(ch, SUPV_CHANNEL, CMD_CLASS_SUPV, 0x0010, 12, w, nullptr);
}

// chnl_id is the data word that names the channel to destroy; the command itself is addressed to
// the channel of ch. The result is 0 whatever the send returned.
VapiStatus VCORE_DestroyChannel(SChnl* ch, uint16_t chnl_id) {
    UT_ASSERT(ch != nullptr);
    UT_Log(VCORE, 2, "VCORE_DestroyChannel->Dev-%u,Ch-%u\r\n", ch->pstDev ? ch->pstDev->uiDevId : 0, chnl_id);
    // A failed send ends in the response time-out.
    one_word(ch, CMD_CLASS_SUPV, 0x0011, chnl_id);
    return 0;
}

VapiStatus VCORE_VoipVceopt(SChnl* ch, const SVceOpt* p, SGtlMsg* multi) {
    UT_ASSERT(ch != nullptr);
    UT_ASSERT(p != nullptr);
    // Fields are checked before anything is laid out, so a refused call leaves a multi message as
    // it was. V4, V8, V9 and V13 are not tested here; the packing below keeps only their lowest
    // bit.
    if (p->V0 < 5 || p->V0 > 200 || !le(p->V1, 3) || !le(p->V16, 3) || !le(p->V18, 3) || !le(p->V19, 3) ||
        !le(p->V11, 7))
        return VAPI_ERR_INVALID_PARAM;
    for (uint8_t b : {p->V2, p->V3, p->V5, p->V6, p->V7, p->V10, p->V12, p->V14, p->V15})
        if (b > 1) return VAPI_ERR_INVALID_PARAM;
    CmdWords w;
    // V0 fills the high byte and the rest share the low one. With V0 = 20, V1 = 1 and the others 0
    // the word is 0x1400 | 0x40 = 0x1440. VCORE_ExtractVoIPParams unpacks the same positions, so
    // both must change together.
    w.w[1] = static_cast<uint16_t>(p->V0 << 8 | p->V1 << 6 | p->V2 << 5 | p->V3 << 4 | (p->V4 & 1) << 3 |
                                   p->V5 << 2 | p->V6 << 1 | p->V7);
    w.w[2] = static_cast<uint16_t>((p->V8 & 1) << 15 | (p->V9 & 1) << 14 | p->V10 << 13 | p->V11 << 10 |
                                   p->V12 << 9 | (p->V13 & 1) << 8 | p->V14 << 7 | p->V15 << 6 | p->V16 << 4 |
                                   p->V18 << 2 | p->V19);
    w.w[3] = p->V20;
    w.w[4] = static_cast<uint16_t>(p->V22 << 8 | p->V23);
    // Length 14 ends after w3, so w4 with V22 and V23 travels in the two bytes that rounding up to
    // 16 adds.
    return put_words(ch, ch->usChnlId, CMD_CLASS_CONN, 0x8001, 14, w, multi);
}

VapiStatus VCORE_VoipVopena(SChnl* ch, const SVoPena* p, SGtlMsg* multi) {
    UT_ASSERT(ch != nullptr);
    UT_ASSERT(p != nullptr);
    const uint32_t op = p->uVoiceOperation;
    if (op > 10) return VAPI_ERR_INVALID_PARAM;
    // The header fields are tested for every operation except 0, 2 and 10, although only operation
    // 1 sends them. A caller using operation 3, for instance, still needs valid values there.
    if (op != 0 && op != 2 && op != 10 &&
        (p->uRtpHeaderV > 3 || p->uRtpHeaderP > 1 || p->uRtpHeaderX > 1 || p->uRtpHeaderCC > 2 ||
         p->uRtpHeaderPT > 127))
        return VAPI_ERR_INVALID_PARAM;
    CmdWords w;
    w.w[1] = static_cast<uint16_t>(op);
    uint8_t length = 10;
    if (op == 1) {
        uint8_t o[20] = {};
        // Builds the start of an RTP header in network byte order. Version 2 with one CSRC and no
        // other flag gives 0x80 | 1 = 0x81. Octets 2 to 7, the sequence number and timestamp, stay
        // 0.
        o[0] = static_cast<uint8_t>(p->uRtpHeaderV << 6 | p->uRtpHeaderP << 5 | p->uRtpHeaderX << 4 | p->uRtpHeaderCC);
        o[1] = static_cast<uint8_t>(p->uRtpHeaderPT & 0x7F);
        auto be32 = [&](int at, uint32_t v) {
            o[at] = static_cast<uint8_t>(v >> 24);
            o[at + 1] = static_cast<uint8_t>(v >> 16);
            o[at + 2] = static_cast<uint8_t>(v >> 8);
            o[at + 3] = static_cast<uint8_t>(v);
        };
        be32(8, p->uSSRC);
        if (p->uRtpHeaderCC >= 1) be32(12, p->auCSRC[0]);
        if (p->uRtpHeaderCC == 2) be32(16, p->auCSRC[1]);
        // The fixed RTP header has 12 octets and each CSRC adds 4, so the command length is 22, 26
        // or 30 for a count of 0, 1 or 2.
        const int octets = 12 + 4 * static_cast<int>(p->uRtpHeaderCC);
        // Each pair is packed with its first octet in the low byte. As words are stored low byte
        // first, the octets reach the FIFO in their original order.
        for (int i = 0; i < octets / 2; i++) w.w[2 + i] = static_cast<uint16_t>(o[2 * i] | o[2 * i + 1] << 8);
        length = static_cast<uint8_t>(10 + octets);
    }
    return put_words(ch, ch->usChnlId, CMD_CLASS_CONN, 0x8000, length, w, multi);
}

VapiStatus VCORE_VoipEchoCancel(SChnl* ch, const SEchoCan* p, SGtlMsg* multi) {
    UT_ASSERT(ch != nullptr);
    UT_ASSERT(p != nullptr);
    for (int i = 0; i < 10; i++)
        if (p->E[i] > 1) return VAPI_ERR_INVALID_PARAM;
    // Only these six values are accepted, so 2 or 4 is refused even though it would fit the four
    // bits.
    const uint8_t e10 = p->E[10];
    if (e10 != 0 && e10 != 1 && e10 != 3 && e10 != 5 && e10 != 7 && e10 != 15) return VAPI_ERR_INVALID_PARAM;
    const uint8_t* E = p->E;
    CmdWords w;
    // The positions do not follow the index: E[9] sits at bit 6 above E[8] at bit 4, and bits 13
    // and 5 stay 0. E[0] = 1 and E[10] = 7 with the rest 0 give 0x8007.
    w.w[1] = static_cast<uint16_t>(E[0] << 15 | E[1] << 14 | E[2] << 12 | E[3] << 11 | E[4] << 10 | E[5] << 9 |
                                   E[6] << 8 | E[7] << 7 | E[9] << 6 | E[8] << 4 | (e10 & 0xF));
    return put_words(ch, ch->usChnlId, CMD_CLASS_CONN, 0x8006, 10, w, multi);
}

VapiStatus VCORE_VoipRPPH(SChnl* ch, const SRpphParams* p) {
    UT_ASSERT(ch != nullptr);
    UT_ASSERT(p != nullptr);
    if (p->ausWord[0] > 63) return VAPI_ERR_INVALID_PARAM;
    CmdWords w;
    // Bytes are paired with the first one in the high half, so 0x12 and 0x34 become the word
    // 0x1234. Of all the fields only ausWord[0] has a range check.
    w.w[1] = static_cast<uint16_t>(p->aucByte[0] << 8 | p->aucByte[1]);
    w.w[2] = static_cast<uint16_t>(p->aucByte[2] << 8 | p->aucByte[3]);
    for (int i = 0; i < 5; i++) w.w[3 + i] = p->ausWord[i];
    return put_words(ch, ch->usChnlId, CMD_CLASS_CONN, 0x8007, 22, w, nullptr);
}

VapiStatus VCORE_VoipJbopt(SChnl* ch, const SJbOpt* p, SGtlMsg* multi) {
    UT_ASSERT(ch != nullptr);
    UT_ASSERT(p != nullptr);
    const uint16_t* J = p->J;
    // J[3] has a lower limit of 1000 and no upper one, so a zeroed structure is refused; the other
    // five have only upper limits.
    if (J[0] > 200 || J[1] > 200 || J[2] > 200 || J[3] < 1000 || J[4] > 1 || J[5] > 500)
        return VAPI_ERR_INVALID_PARAM;
    CmdWords w;
    for (int i = 0; i < 6; i++) w.w[1 + i] = J[i];
    return put_words(ch, ch->usChnlId, CMD_CLASS_CONN, 0x8090, 20, w, multi);
}

VapiStatus VCORE_VoipDgain(SChnl* ch, const SDgain* p, SGtlMsg* multi) {
    UT_ASSERT(ch != nullptr);
    UT_ASSERT(p != nullptr);
    for (int32_t g : p->G)
        if (g < -140 || g > 60) return VAPI_ERR_INVALID_PARAM;
    CmdWords w;
    // Negative gains are sent as 16-bit two's complement: -20 becomes 0xFFEC. The decoder gets the
    // sign back by casting the word to int16_t.
    w.w[1] = static_cast<uint16_t>(p->G[0] & 0xFFFF);
    w.w[2] = static_cast<uint16_t>(p->G[1] & 0xFFFF);
    return put_words(ch, ch->usChnlId, CMD_CLASS_CONN, 0x8005, 12, w, multi);
}

VapiStatus VCORE_VoipDtmfOpt(SChnl* ch, const SDtmfOpt* p, SGtlMsg* multi) {
    UT_ASSERT(ch != nullptr);
    UT_ASSERT(p != nullptr);
    const uint8_t* D = p->D;
    for (int i = 2; i < 6; i++)
        if (D[i] > 1) return VAPI_ERR_INVALID_PARAM;
    CmdWords w;
    // D[0] lands on bit 5 and D[5] on bit 0, so D[0] = D[5] = 1 with the rest 0 gives 0x21.
    w.w[1] = static_cast<uint16_t>(D[0] << 5 | D[1] << 4 | D[2] << 3 | D[3] << 2 | D[4] << 1 | D[5]);
    return put_words(ch, ch->usChnlId, CMD_CLASS_CONN, 0x8002, 10, w, multi);
}

VapiStatus VCORE_SendEthMacAddr(SChnl* ch, const uint8_t* src_mac, const uint8_t* dst_mac) {
    UT_ASSERT(ch != nullptr);
    UT_ASSERT(src_mac != nullptr);
    UT_ASSERT(dst_mac != nullptr);
    const bool supv = ch->usChnlId == SUPV_CHANNEL;
    uint8_t b[kMaxCmd] = {};
    // w0 0, w1 1, then the Ethernet header in network byte order.
    fifo_put16(b + 2, 1);
    // The frame header starts after w0 and w1, which is byte 10 of the command. Without a tag the
    // length is 6 + 4 + 14 = 24; the VLAN tag adds 4 more.
    uint8_t* e = b + 4;
    std::memcpy(e, dst_mac, 6);
    std::memcpy(e + 6, src_mac, 6);
    uint8_t length = 24;
    // Read once into a local, so the test for a tag and the tag itself use the same value. 0xFFFF
    // means untagged.
    const uint16_t vlan = g_wVlanTag;
    if (vlan == 0xFFFF) {
        e[12] = 0x08;
        e[13] = 0x00;
    } else {
        // The priority takes the top three bits and the VLAN id the low twelve: priority 5 and
        // VLAN 100 give 0xA000 | 0x64 = 0xA064.
        const uint16_t tci = static_cast<uint16_t>((g_oPriorityTag & 7) << 13 | (vlan & 0xFFF));
        e[12] = 0x81;
        e[13] = 0x00;
        e[14] = static_cast<uint8_t>(tci >> 8);
        e[15] = static_cast<uint8_t>(tci);
        e[16] = 0x08;
        e[17] = 0x00;
        length = 28;
    }
    return put_cmd(ch, ch->usChnlId, supv ? CMD_CLASS_SUPV : CMD_CLASS_CONN, supv ? 0x0100 : 0x9010, length, b,
                   nullptr);
}

VapiStatus VCORE_IpServiceConfig(SChnl* ch, uint8_t flag, uint8_t option) {
    UT_ASSERT(ch != nullptr);
    // Values are masked, not refused. Flag 1 with option 2 gives 0x0201, and an option of 5 would
    // be sent as 1.
    return one_word(ch, CMD_CLASS_SUPV, 0x0302, static_cast<uint16_t>((flag & 1) | (option & 3) << 8));
}

VapiStatus VCORE_SetIpAddr(SChnl* ch, uint32_t addr) {
    UT_ASSERT(ch != nullptr);
    CmdWords w;
    // The low half goes first, so 0x11223344 is sent as 0x3344 and 0x1122 and its bytes lie in the
    // FIFO as 44 33 22 11.
    w.w[1] = static_cast<uint16_t>(addr & 0xFFFF);
    w.w[2] = static_cast<uint16_t>(addr >> 16);
    return put_words(ch, ch->usChnlId, CMD_CLASS_SUPV, 0x0303, 12, w, nullptr);
}

VapiStatus VCORE_SetIpAddrList(SChnl* ch, const uint32_t* addrs, uint8_t count) {
    UT_ASSERT(ch != nullptr);
    // The command holds at most ten addresses.
    if (count > 10 || (count > 0 && addrs == nullptr)) return VAPI_ERR_INVALID_PARAM;
    CmdWords w;
    for (int i = 0; i < count; i++) {
        w.w[1 + 2 * i] = static_cast<uint16_t>(addrs[i] & 0xFFFF);
        w.w[2 + 2 * i] = static_cast<uint16_t>(addrs[i] >> 16);
    }
    // The 8 fixed bytes are the header and w0. Three addresses give length 20 and ten give 48; a
    // count of 0 is allowed and sends no address at all.
    return put_words(ch, ch->usChnlId, CMD_CLASS_SUPV, 0x010F, static_cast<uint8_t>(8 + 4 * count), w, nullptr);
}

VapiStatus VCORE_EnableARP(SChnl* ch) {
    UT_ASSERT(ch != nullptr);
    return one_word(ch, CMD_CLASS_SUPV, 0x0105, 1);
}

VapiStatus VCORE_EnableICMP(SChnl* ch) {
    UT_ASSERT(ch != nullptr);
    return one_word(ch, CMD_CLASS_SUPV, 0x0304, 0xFF01);
}

VapiStatus VCORE_SelectTdm(SChnl* ch, const STdmParams* p) {
    UT_ASSERT(ch != nullptr);
    UT_ASSERT(p != nullptr);
    if (p->usMode != 1 && p->usMode != 2 && p->usMode != 4) return VAPI_ERR_INVALID_PARAM;
    // The mode doubles as the number of buses available: in mode 2 at most two buses may be
    // described, with ids 0 and 1.
    if (p->ucBusCount > p->usMode) return VAPI_ERR_INVALID_PARAM;
    for (int i = 0; i < p->ucBusCount; i++) {
        const STdmBusParams& b = p->astBus[i];
        if (b.ucBusId >= p->usMode) return VAPI_ERR_INVALID_PARAM;
        for (uint8_t f : {b.B1, b.B2, b.B3, b.B4, b.B5, b.B6, b.B7, b.B8, b.B12, b.B13})
            if (f > 1) return VAPI_ERR_INVALID_PARAM;
        if (b.usNumTimeslots < 3 || b.usNumTimeslots > 1023 || b.W14 >= 4096 || b.W16 >= 4096)
            return VAPI_ERR_INVALID_PARAM;
    }
    // Only the mode is sent. The bus descriptions are just checked here; VCORE_SetupTdmParam sends
    // them one bus at a time.
    return one_word(ch, CMD_CLASS_SUPV, 0x0417, p->usMode);
}

VapiStatus VCORE_TdmEnableBus(SChnl* ch, uint8_t count) {
    UT_ASSERT(ch != nullptr);
    return one_word(ch, CMD_CLASS_SUPV, 0x0405, count);
}

// Does no range checks of its own, so the values should already meet the limits VCORE_SelectTdm
// applies; a flag above 1 would spill into its neighbour's bit.
VapiStatus VCORE_SetupTdmParam(SChnl* ch, const STdmBusParams* p) {
    UT_ASSERT(ch != nullptr);
    UT_ASSERT(p != nullptr);
    CmdWords w;
    // The timeslot count is split: its low byte goes here and the bits above it into w4, below the
    // bus id. For 300 timeslots (0x12C) on bus 2, this word ends in 0x2C and w4 is 1 | 8 = 9.
    w.w[1] = static_cast<uint16_t>(p->B1 << 15 | p->B2 << 14 | p->B3 << 13 | p->B4 << 12 | p->B5 << 11 |
                                   p->B6 << 10 | p->B7 << 9 | p->B8 << 8 | (p->usNumTimeslots & 0xFF));
    // W14 has twelve bits, but bits 10 and 11 of this word belong to B13 and B12, so its top two
    // bits move to 14 and 15. W14 = 0xC05 gives 0xC005 when both flags are 0.
    w.w[2] = static_cast<uint16_t>(p->B12 << 11 | p->B13 << 10 | ((p->W14 >> 10) & 3) << 14 | (p->W14 & 0x3FF));
    w.w[3] = p->W16;
    w.w[4] = static_cast<uint16_t>((p->usNumTimeslots >> 8) | p->ucBusId << 2);
    return put_words(ch, ch->usChnlId, CMD_CLASS_SUPV, 0x0407, 16, w, nullptr);
}

VapiStatus VCORE_SPUFeatureControl(SChnl* ch) {
    if (ch == nullptr) return VAPI_ERR_INVALID_PARAM;
    // The trailing true makes one_word use SUPV_CHANNEL instead of the channel of ch.
    return one_word(ch, CMD_CLASS_SUPV, 0x0013, 4, nullptr, SUPV_CHANNEL, true);
}

VapiStatus VCORE_SetFaxOptions(SChnl* ch, const SFaxOpt* p, SGtlMsg* multi) {
    if (ch == nullptr || p == nullptr) return VAPI_ERR_INVALID_PARAM;
    const uint8_t* F = p->F;
    if (F[0] > 3 || F[1] > 1 || F[2] > 3 || F[3] > 7 || F[4] > 6 || F[5] > 1 || F[6] > 1)
        return VAPI_ERR_INVALID_PARAM;
    CmdWords w;
    // Bits 2, 6 and 7 are left 0. F[0] = 1, F[2] = 1, F[3] = 2 and F[5] = 1 with the rest 0 give
    // 0x4000 | 0x0800 | 0x0200 | 0x0002 = 0x4A02.
    w.w[1] = static_cast<uint16_t>((F[0] & 3) << 14 | (F[1] & 1) << 13 | (F[2] & 3) << 11 | (F[3] & 7) << 8 |
                                   (F[4] & 7) << 3 | (F[5] & 1) << 1 | (F[6] & 1));
    w.w[2] = 0x00FF;
    // F[7] and F[8] are not part of the range check above; they are cut to two and three bits
    // here.
    w.w[3] = static_cast<uint16_t>((F[7] & 3) << 3 | (F[8] & 7));
    return put_words(ch, ch->usChnlId, CMD_CLASS_CONN, 0x8003, 14, w, multi);
}

VapiStatus VCORE_SetFaxLvl(SChnl* ch, uint8_t level, SGtlMsg* multi) {
    if (ch == nullptr || level > 15) return VAPI_ERR_INVALID_PARAM;
    return one_word(ch, CMD_CLASS_CONN, 0x8026, level, multi);
}

VapiStatus VCORE_SetToneCtrlOptions(SChnl* ch, const SToneCtrl* p, SGtlMsg* multi) {
    if (ch == nullptr || p == nullptr) return VAPI_ERR_INVALID_PARAM;
    uint16_t v = 0;
    for (int i = 0; i < 8; i++) {
        if (p->T[i] > 1) return VAPI_ERR_INVALID_PARAM;
        // T[0] is the highest bit: T[0] and T[7] set give 0x80 | 0x01 = 0x81.
        v = static_cast<uint16_t>(v | (p->T[i] & 1) << (7 - i));
    }
    return one_word(ch, CMD_CLASS_CONN, 0x805B, v, multi);
}

VapiStatus VCORE_SetToneRelayOptions(SChnl* ch, const SToneRelay* p, SGtlMsg* multi) {
    if (ch == nullptr || p == nullptr) return VAPI_ERR_INVALID_PARAM;
    for (uint8_t r : p->R)
        if (r > 1) return VAPI_ERR_INVALID_PARAM;
    // The three flags lie four bits apart, so all of them set give 0x0111.
    return one_word(ch, CMD_CLASS_CONN, 0x8092,
                    static_cast<uint16_t>((p->R[0] & 1) << 8 | (p->R[1] & 1) << 4 | (p->R[2] & 1)), multi);
}

VapiStatus VCORE_EnableMultiCmds(SChnl* ch, uint8_t on) {
    UT_ASSERT(ch != nullptr);
    return one_word(ch, CMD_CLASS_SUPV, 0x010A, on ? 1 : 0);
}

// ---------------------------------------------------------------- decoding

void VCORE_ExtractVoIPParams(SChnl* ch, SVoIPParams* p, const SGtlMsg* cmd) {
    if (p == nullptr || cmd == nullptr || cmd->fifo == nullptr || cmd->fifo_size < 6) return;
    const uint8_t* c = cmd->fifo;
    uint32_t len = c[0];
    // The length byte comes from the command itself, so it is capped by the real FIFO size before
    // the bounds checks below rely on it.
    if (len > cmd->fifo_size) len = cmd->fifo_size;  // never past the FIFO
    const uint16_t fcode = fifo_get16(c + 4);
    // Word k after the header (w0 at byte 6) when it lies within the command.
    auto has = [&](int k) { return 6u + 2u * static_cast<uint32_t>(k) + 2u <= len; };
    // Does no check itself, so has(k) must be true first. With length 10, has(1) tests 10 <= 10
    // and passes, while has(2) needs 12 and fails.
    auto wd = [&](int k) { return fifo_get16(c + 6 + 2 * k); };
    auto be32 = [&](uint32_t at, uint32_t* out) {
        // A value that does not fit completely leaves the target untouched.
        if (at + 4 > len) return;
        *out = static_cast<uint32_t>(c[at]) << 24 | static_cast<uint32_t>(c[at + 1]) << 16 |
               static_cast<uint32_t>(c[at + 2]) << 8 | c[at + 3];
    };
    switch (fcode) {
    case 0x8000: {
        SVoPena& v = p->stVopena;
        if (has(1) && wd(1) == 0) {
            v.uVoiceOperation = 0;
        } else if (has(1) && wd(1) == 1) {
            v.uVoiceOperation = 1;
            if (10 < len) {
                const uint8_t o0 = c[10];
                v.uRtpHeaderV = o0 >> 6;
                v.uRtpHeaderP = (o0 >> 5) & 1;
                v.uRtpHeaderX = (o0 >> 4) & 1;
                v.uRtpHeaderCC = o0 & 0xF;
            }
            if (11 < len) v.uRtpHeaderPT = c[11];
            // The RTP header starts at byte 10, so its SSRC at octet 8 is at byte 18 and the CSRCs
            // follow at 22 and 26, matching what VCORE_VoipVopena lays out.
            be32(18, &v.uSSRC);
            if (v.uRtpHeaderCC != 0) be32(22, &v.auCSRC[0]);
            if (v.uRtpHeaderCC == 2) be32(26, &v.auCSRC[1]);
        }
        UT_Log(VCORE, 1, "VCORE_ExtractVoIPParams: stVopena.uVoiceOperation = %d\r\n", v.uVoiceOperation);
        UT_Log(VCORE, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderV = %d\r\n", v.uRtpHeaderV);
        UT_Log(VCORE, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderP  = %d\r\n", v.uRtpHeaderP);
        UT_Log(VCORE, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderX = %d\r\n", v.uRtpHeaderX);
        UT_Log(VCORE, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderCC = %d\r\n", v.uRtpHeaderCC);
        UT_Log(VCORE, 1, "VCORE_ExtractVoIPParams: stVopena.uRtpHeaderPT = %d\r\n", v.uRtpHeaderPT);
        UT_Log(VCORE, 1, "VCORE_ExtractVoIPParams: stVopena.uSSRC = %d\r\n", v.uSSRC);
        break;
    }
    case 0x8001: {
        SVceOpt& v = p->stVceopt;
        if (has(1)) {
            const uint16_t a = wd(1);
            v.V0 = static_cast<uint8_t>(a >> 8);
            v.V1 = (a >> 6) & 3;
            v.V2 = (a >> 5) & 1;
            v.V3 = (a >> 4) & 1;
            v.V4 = (a >> 3) & 1;
            v.V5 = (a >> 2) & 1;
            v.V6 = (a >> 1) & 1;
            v.V7 = a & 1;
        }
        if (has(2)) {
            const uint16_t b = wd(2);
            v.V8 = (b >> 15) & 1;
            v.V9 = (b >> 14) & 1;
            v.V10 = (b >> 13) & 1;
            v.V11 = (b >> 10) & 7;
            v.V12 = (b >> 9) & 1;
            v.V13 = (b >> 8) & 1;
            v.V14 = (b >> 7) & 1;
            v.V15 = (b >> 6) & 1;
            v.V16 = (b >> 4) & 3;
            v.V18 = (b >> 2) & 3;
            v.V19 = b & 3;
        }
        break;
    }
    case 0x8002:
        if (has(1))
            for (int i = 0; i < 6; i++) p->stDtmfOpt.D[i] = (wd(1) >> (5 - i)) & 1;
        break;
    case 0x8005:
        // The cast to int16_t restores the sign, so 0xFFEC is stored as -20 and not as 65516.
        if (has(1)) p->stDgain.G[0] = static_cast<int16_t>(wd(1));
        if (has(2)) p->stDgain.G[1] = static_cast<int16_t>(wd(2));
        break;
    case 0x8006:
        if (has(1)) {
            const uint16_t a = wd(1);
            uint8_t* E = p->stEchoCan.E;
            E[0] = (a >> 15) & 1;
            E[1] = (a >> 14) & 1;
            E[2] = (a >> 12) & 1;
            E[3] = (a >> 11) & 1;
            E[4] = (a >> 10) & 1;
            E[5] = (a >> 9) & 1;
            E[6] = (a >> 8) & 1;
            E[7] = (a >> 7) & 1;
            E[9] = (a >> 6) & 1;
            E[8] = (a >> 4) & 1;
            E[10] = a & 0xF;
        }
        break;
    case 0x8090:
        for (int i = 0; i < 6; i++)
            if (has(1 + i)) p->stJbopt.J[i] = wd(1 + i);
        break;
    case 0x9000: {
        SIpHdr& h = p->stIpHdr;
        if (has(1)) {
            h.ucOptFlag = (wd(1) >> 8) & 1;
            h.ucOpt = static_cast<uint8_t>(wd(1));
        }
        if (has(2)) {
            // From w2 on the words hold an IP header whose first octet is in the low byte. 0x0045
            // therefore means version 4, header length 5 and a TOS of 0.
            h.ucVersion = (wd(2) >> 4) & 0xF;
            h.ucHdrLen = wd(2) & 0xF;
            h.ucTos = static_cast<uint8_t>(wd(2) >> 8);
            std::printf("IP Tos : %02x\r\n", h.ucTos);
        }
        if (has(3)) h.usTotLen = wd(3);
        if (has(4)) h.usId = wd(4);
        if (has(5)) h.usFlagsFrag = wd(5);
        if (has(6)) {
            // The same order applies here: 0x1140 is a TTL of 64 in the low byte and protocol 17
            // in the high one.
            h.ucProto = static_cast<uint8_t>(wd(6) >> 8);
            h.ucTtl = static_cast<uint8_t>(wd(6));
        }
        if (has(7)) h.usHdrChksum = wd(7);
        if (has(14)) h.usUdpLen = wd(14);
        if (has(15)) h.usUdpChksum = wd(15);
        // ch is used only for this mark and may be null, in which case just the parameter block is
        // filled.
        if (ch) ch->ucIpHdrSet = 1;
        break;
    }
    default:
        break;
    }
}
