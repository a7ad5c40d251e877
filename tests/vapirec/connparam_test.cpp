// Connection parameters on the simulated DSP: the IP/UDP header command as
// the packets' header, the codec change and its fall-backs, packet
// interval, payload types, NTE, SSRC, echo reset, and participant hold and
// mute.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/ip.h>
#include <netinet/udp.h>

#include <cstring>

#include "tests/vapirec/rec_support.h"

namespace {

// Fixture for parameter changes on connection 1. Tests compare three things: the call's status,
// the commands recorded since a mark, and the library's stored state, read through conn and v.
class ConnParam : public RecLib {
protected:
    // Sets the two device fields the header calls check first. A null dev_ip stores address 0,
    // which those calls treat as no device address.
    void ip_service(uint8_t flag, const char* dev_ip) {
        dev->ucIpServiceMode = flag;
        dev->uiIpAddr = dev_ip ? inet_addr(dev_ip) : 0;
    }
    // The PT of a voice-on command (its RTP header's second byte).
    static uint16_t pt_of(const Got& g) { return (g.at(2) >> 8) & 0x7F; }
};

}  // namespace

// The header needs a destination and a source port, which arrive in separate calls. Whichever call
// completes the set sends command 0x9000; its 38 bytes are 8 of header, one option word and the
// 28-byte IP/UDP header.
TEST_F(ConnParam, IpUdpHeaderIsThePacketsHeader) {
    ip_service(1, "10.1.1.20");
    g_ucDSCP = 26;
    const size_t base = mark();
    // The source half alone is kept; the destination is still missing.
    EXPECT_EQ(VAPI_SetConnSrcUdp(1, htons(5004), 0, nullptr), VAPI_ERR_NO_DEST);
    EXPECT_TRUE(since(base).empty());
    // The port 5004 kept by the refused call goes out with this destination, and the device
    // address serves as source. Addresses and ports are passed in network byte order.
    ASSERT_EQ(VAPI_SetConnDestIpUdp(1, inet_addr("10.1.1.50"), htons(6000), nullptr), 0);
    std::vector<Got> g = since(base);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].fcode, 0x9000);
    EXPECT_EQ(g[0].chnl, chnl);
    EXPECT_EQ(g[0].length, 38);
    EXPECT_EQ(g[0].at(1), 0x0100);  // option flag set, option 0
    EXPECT_EQ(conn->ucIpHdrSet, 1);

    // 0x68 is code point 26 shifted left by two, 0x4000 is the don't-fragment flag, 0x80 a time to
    // live of 128 and 0x11 UDP. 0x138C is port 5004 and 0x1770 is 6000. Both length fields and
    // both checksums are zero in the template.
    const std::vector<uint8_t> golden = {0x45, 0x68, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x80, 0x11,
                                         0x00, 0x00, 10,   1,    1,    20,   10,   1,    1,    50,
                                         0x13, 0x8C, 0x17, 0x70, 0x00, 0x00, 0x00, 0x00};
    const std::vector<uint8_t> hdr = sim.ip_header(chnl);
    ASSERT_EQ(hdr, golden);
    // The same bytes are read again through the system's own header structures, which checks the
    // field offsets independently of the table. Copying avoids any alignment demand on the byte
    // vector.
    struct iphdr ip;
    struct udphdr udp;
    std::memcpy(&ip, hdr.data(), sizeof ip);
    std::memcpy(&udp, hdr.data() + sizeof ip, sizeof udp);
    EXPECT_EQ(ip.version, 4u);
    EXPECT_EQ(ip.ihl, 5u);
    // The code point is the upper six bits of this byte.
    EXPECT_EQ(ip.tos >> 2, 26);
    EXPECT_TRUE(ntohs(ip.frag_off) & IP_DF);
    EXPECT_EQ(ip.ttl, 128);
    EXPECT_EQ(ip.protocol, IPPROTO_UDP);
    EXPECT_EQ(ip.saddr, inet_addr("10.1.1.20"));
    EXPECT_EQ(ip.daddr, inet_addr("10.1.1.50"));
    EXPECT_EQ(ntohs(udp.source), 5004);
    EXPECT_EQ(ntohs(udp.dest), 6000);

    // A user-defined code point (flagged 0x40) gives its six bits; the
    // caller's all-zero record goes as it is.
    g_ucDSCP = 0x40 | 50;
    SConnIpParams zero{};
    ASSERT_EQ(VAPI_SetConnIpParams(1, &zero, nullptr), 0);
    std::vector<uint8_t> want(28, 0);
    want[0] = 0x45;
    // 0x40 | 50 is 0x72; the flag bit is dropped and 50 << 2 gives 0xC8.
    want[1] = 50 << 2;
    want[6] = 0x40;
    want[8] = 0x80;
    want[9] = 0x11;
    // Addresses and ports stay zero: this call does not fill them from the device address or the
    // stored halves.
    EXPECT_EQ(sim.ip_header(chnl), want);
    // The stored halves did not change.
    EXPECT_EQ(conn->uiDestIp, inet_addr("10.1.1.50"));
    EXPECT_EQ(conn->usSrcUdp, htons(5004));
}

// Walks through the prerequisites in the order the call tests them: IP service, device address,
// then source port. The first failure stores nothing, while the later ones keep the destination
// for a following call.
TEST_F(ConnParam, IpUdpPrerequisites) {
    const size_t base = mark();
    // No IP service: nothing is stored.
    ip_service(0, "10.1.1.20");
    EXPECT_EQ(VAPI_SetConnDestIpUdp(1, inet_addr("10.1.1.50"), 7000, nullptr), VAPI_ERR_PREREQ);
    // Zero shows that the refusal came before the destination was stored.
    EXPECT_EQ(conn->uiDestIp, 0u);
    SConnIpParams p{1, 2, 3, 4};
    EXPECT_EQ(VAPI_SetConnIpParams(1, &p, nullptr), VAPI_ERR_PREREQ);
    // No device address: the half is kept.
    ip_service(1, nullptr);
    EXPECT_EQ(VAPI_SetConnDestIpUdp(1, inet_addr("10.1.1.50"), 7000, nullptr), VAPI_ERR_NO_DEV_IP);
    EXPECT_EQ(conn->uiDestIp, inet_addr("10.1.1.50"));
    EXPECT_EQ(conn->usDestUdp, 7000);
    ip_service(1, "10.1.1.20");
    // With the device address back, the source port is the one part still missing.
    EXPECT_EQ(VAPI_SetConnDestIpUdp(1, inet_addr("10.1.1.50"), 7000, nullptr), VAPI_ERR_NO_SRC_UDP);
    EXPECT_EQ(VAPI_SetConnSrcUdp(9, 1, 0, nullptr), VAPI_ERR_INVALID_CONNID);
    EXPECT_EQ(VAPI_SetConnIpParams(1, nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_TRUE(since(base).empty());
    EXPECT_EQ(conn->ucIpHdrSet, 0);
    // A refused header leaves the flag as it was.
    sim.set_status(0x9000, 3);
    // This port completes the set, so the header is really sent; DSP status 3 comes back as -3.
    EXPECT_EQ(VAPI_SetConnSrcUdp(1, 5000, 0, nullptr), -3);
    EXPECT_EQ(conn->ucIpHdrSet, 0);
}

// With voice on, a codec change is voice off, then voice on with the new payload type; if that is
// refused, voice on with the old one. The stored codec, payload type and voice flag must match
// what the DSP last accepted.
TEST_F(ConnParam, CodecChangeAndItsFallBacks) {
    // Codec 0 on a connection whose voice is on; statuses of the three
    // voice-operation commands (off, on with the new PT, on with the old).
    struct Case {
        // One entry per voice command in order; -1 leaves the command its normal answer and
        // another value is the status the DSP gives.
        std::vector<int> status;
        VapiStatus result;
        size_t commands;
        uint8_t codec;
        uint32_t voice_op;
    };
    // In the last case off succeeds, on with type 0 gets 7 and on with type 8 gets 9. The call
    // returns -7, the first failure, not the one from the fall-back, and the voice flag ends at 0.
    const Case cases[] = {
        {{}, 0, 2, 0, 1},
        {{5}, -5, 1, 8, 1},        // voice off refused: voice stays on
        {{-1, 7}, -7, 3, 8, 1},    // new PT refused: voice back with the old one
        {{-1, 7, 9}, -7, 3, 8, 0}, // and that refused too: voice stays off
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.commands);
        // Each case starts from codec 8 with voice on, since the one before may have changed the
        // codec or left voice off.
        v->ucCodec = 8;
        v->stVopena.uVoiceOperation = 1;
        v->stVopena.uRtpHeaderPT = 8;
        // No case queues more entries than the commands it causes, so nothing is left over to
        // disturb the next case.
        for (int s : c.status) sim.script_next({DspSimScript::Normal, 0, s});
        const size_t base = mark();
        EXPECT_EQ(VAPI_SetCodecType(1, 0, nullptr), c.result);
        std::vector<Got> g = of(base, 0x8000);
        ASSERT_EQ(g.size(), c.commands);
        EXPECT_EQ(g[0].at(1), 0);  // voice off first
        if (c.commands >= 2) {
            EXPECT_EQ(g[1].at(1), 1);
            EXPECT_EQ(pt_of(g[1]), 0);
        }
        if (c.commands == 3) {
            EXPECT_EQ(pt_of(g[2]), 8);
        }
        EXPECT_EQ(v->ucCodec, c.codec);
        EXPECT_EQ(v->stVopena.uRtpHeaderPT, c.codec == 0 ? 0u : 8u);
        EXPECT_EQ(v->stVopena.uVoiceOperation, c.voice_op);
    }
    // Voice off: no command; the next voice-on carries the new PT.
    v->stVopena.uVoiceOperation = 0;
    const size_t base = mark();
    ASSERT_EQ(VAPI_SetCodecType(1, 2, nullptr), 0);
    EXPECT_TRUE(since(base).empty());
    EXPECT_EQ(v->ucCodec, 2);
    // Set by hand, without a command, so that the SSRC call below finds voice on and sends a
    // voice-on with the stored payload type.
    v->stVopena.uVoiceOperation = 1;
    ASSERT_EQ(VAPI_SetRtpSsrcHeader(1, 0x11223344, nullptr), 0);
    std::vector<Got> g = since(base);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(pt_of(g[0]), 2);
    // The bytes 11 22 33 44 fill words low half first, hence 0x2211 and then 0x4433.
    EXPECT_EQ(g[0].at(6), 0x2211);  // the SSRC, most significant byte first
    EXPECT_EQ(g[0].at(7), 0x4433);
    EXPECT_EQ(v->stVopena.uSSRC, 0x11223344u);
}

// Looks in the device's codec table for one codec that is not supported and one that is supported
// but has no payload type (0xFF), then expects both to be refused without a command or a change of
// codec.
TEST_F(ConnParam, CodecRefusals) {
    const SDeviceConfig* t = DMGR_GetVAPIDeviceConfig(dev->ucDevType);
    ASSERT_NE(t, nullptr);
    int unsupported = -1, no_pt = -1;
    for (int c = 0; c < VAPI_CODEC_COUNT; c++) {
        if (t->astCodec[c].ucSupported != 1 && unsupported < 0) unsupported = c;
        if (t->astCodec[c].ucSupported == 1 && v->astPayloadType[c].ucPT == 0xFF && no_pt < 0) no_pt = c;
    }
    // Stops the test if the table offers no such codec; otherwise -1 would be cast to 255 and the
    // refusal would prove something else.
    ASSERT_GE(unsupported, 0);
    ASSERT_GE(no_pt, 0);
    const size_t base = mark();
    EXPECT_EQ(VAPI_SetCodecType(1, 32, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_SetCodecType(1, static_cast<uint8_t>(unsupported), nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_SetCodecType(1, static_cast<uint8_t>(no_pt), nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_SetCodecType(77, 0, nullptr), VAPI_ERR_INVALID_CONNID);
    conn->ucPartKind = 0;  // a TDM-side participant
    // Codec 0 is accepted in the test above, so the participant kind is what causes this refusal.
    EXPECT_EQ(VAPI_SetCodecType(1, 0, nullptr), VAPI_ERR_PREREQ);
    conn->ucPartKind = 2;
    EXPECT_TRUE(since(base).empty());
    EXPECT_EQ(v->ucCodec, 8);
}

// The permitted intervals depend on the codec's entry in the device table. The test covers
// accepted and refused values with voice off, then the command order with voice on.
TEST_F(ConnParam, PacketInterval) {
    struct Case {
        uint8_t codec;
        uint8_t ms;
        VapiStatus result;
    };
    // Codec 8: 20 to 30 ms on the device types with ranges; 4: 30 or 60;
    // 1: any interval the DSP takes.
    const Case cases[] = {
        {8, 25, VAPI_ERR_INVALID_PARAM}, {8, 5, VAPI_ERR_INVALID_PARAM},  {8, 30, 0},
        {4, 30, 0},                      {4, 60, 0},                      {4, 40, VAPI_ERR_INVALID_PARAM},
        {1, 40, 0},                      {1, 200, 0},                     {1, 210, VAPI_ERR_INVALID_PARAM},
        {1, 0, VAPI_ERR_INVALID_PARAM},
    };
    const SDeviceConfig* t = DMGR_GetVAPIDeviceConfig(dev->ucDevType);
    ASSERT_NE(t, nullptr);
    // Codec 1 must have no ranges of its own, or the cases of 40, 200 and 210 ms would not test
    // the general limit.
    ASSERT_EQ(t->astCodec[1].ucRanges, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.ms));
        // Written directly, which sends no command and keeps the capture to the interval call.
        v->ucCodec = c.codec;
        const size_t base = mark();
        EXPECT_EQ(VAPI_SetPacketInterval(1, c.ms, nullptr), c.result);
        std::vector<Got> g = since(base);
        if (c.result != 0) {
            EXPECT_TRUE(g.empty());
            continue;
        }
        ASSERT_EQ(g.size(), 1u);  // voice is off: the voice options alone
        EXPECT_EQ(g[0].fcode, 0x8001);
        // The interval is the high byte of the first word: 30 ms gives 0x1E there.
        EXPECT_EQ(g[0].at(1) >> 8, c.ms);
        EXPECT_EQ(v->stVceopt.V0, c.ms);
    }
    // Voice on through the packet path: off, options, on again.
    v->ucCodec = 8;
    v->stVopena.uVoiceOperation = 1;
    v->stVceopt.V4 = 0;
    size_t base = mark();
    ASSERT_EQ(VAPI_SetPacketInterval(1, 20, nullptr), 0);
    EXPECT_EQ(fcodes(since(base)), (std::vector<uint16_t>{0x8000, 0x8001, 0x8000}));
    EXPECT_EQ(v->stVopena.uVoiceOperation, 1u);
    // The options refused: voice stays off, as the DSP has it.
    sim.set_status(0x8001, 4);
    base = mark();
    EXPECT_EQ(VAPI_SetPacketInterval(1, 30, nullptr), -4);
    EXPECT_EQ(fcodes(since(base)), (std::vector<uint16_t>{0x8000, 0x8001}));
    // The voice-off was accepted before the options failed and no voice-on follows, so the stored
    // flag must read 0.
    EXPECT_EQ(v->stVopena.uVoiceOperation, 0u);
}

// Direction 0 sends 0x802B, direction 1 sends 0x802D and direction 2 sends both in that order. The
// stored entry changes for directions 0 and 2 but not for 1, which is tried first so that the
// entry still holds its initial 0.
TEST_F(ConnParam, PayloadTypeDirections) {
    const SDeviceConfig* t = DMGR_GetVAPIDeviceConfig(dev->ucDevType);
    ASSERT_NE(t, nullptr);
    const uint16_t code = t->astCodec[0].usDspCode & 0xFF;
    struct Case {
        uint8_t dir;
        std::vector<uint16_t> fcodes;
        uint8_t entry;
    };
    const Case cases[] = {{1, {0x802D}, 0}, {0, {0x802B}, 100}, {2, {0x802B, 0x802D}, 102}};
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.dir));
        // Gives each direction its own value, 100 to 102, so an entry left from another case would
        // show.
        const uint8_t pt = static_cast<uint8_t>(100 + c.dir);
        const size_t base = mark();
        ASSERT_EQ(VAPI_SetPayloadType(1, 0, pt, c.dir, nullptr), 0);
        std::vector<Got> g = since(base);
        EXPECT_EQ(fcodes(g), c.fcodes);
        // The word has the codec's DSP code in its high byte and the payload type in its low byte.
        for (const Got& x : g) EXPECT_EQ(x.at(1), code << 8 | pt);
        EXPECT_EQ(v->astPayloadType[0].ucPT, c.entry);
    }
    // The second direction refused: the entry stays.
    sim.set_status(0x802D, 2);
    EXPECT_EQ(VAPI_SetPayloadType(1, 0, 7, 2, nullptr), -2);
    // 0x802B had already been accepted with 7, yet the entry remains 102: it is stored after both
    // commands succeed.
    EXPECT_EQ(v->astPayloadType[0].ucPT, 102);
    EXPECT_EQ(VAPI_SetPayloadType(1, 0, 7, 3, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_SetPayloadType(1, 32, 7, 0, nullptr), VAPI_ERR_INVALID_PARAM);
}

// The third argument is the selector. With 0 the command carries the 32-bit event in two words,
// length 8 + 4 = 12, and the remaining arguments are left out. Otherwise all follow, seven words
// and length 22.
TEST_F(ConnParam, NteEventWithAndWithoutSelector) {
    size_t base = mark();
    ASSERT_EQ(VAPI_SendNteEvent(1, 0xAABBCCDD, 0, 5, 6, 7, nullptr), 0);
    std::vector<Got> g = since(base);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].fcode, 0x801E);
    EXPECT_EQ(g[0].length, 12);
    EXPECT_EQ(g[0].at(1), 0xAABB);
    EXPECT_EQ(g[0].at(2), 0xCCDD);
    base = mark();
    ASSERT_EQ(VAPI_SendNteEvent(1, 0x00010002, 3, 0x44, 0x55667788, 0x99, nullptr), 0);
    g = since(base);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].length, 22);
    // Skips w0 and takes w1 to w7. 32-bit values go high half first: 0x55667788 becomes 0x5566,
    // 0x7788.
    EXPECT_EQ(std::vector<uint16_t>(g[0].w.begin() + 1, g[0].w.begin() + 8),
              (std::vector<uint16_t>{0x0001, 0x0002, 3, 0x44, 0x5566, 0x7788, 0x99}));
}

// Echo reset and the SSRC change are refused on a connection made as VAPI_CONN_FOIP, and the
// refusal must not leave its channel busy.
TEST_F(ConnParam, EchoResetNeedsVoip) {
    size_t base = mark();
    ASSERT_EQ(VAPI_EchoCancellorReset(1, nullptr), 0);
    EXPECT_EQ(fcodes(since(base)), (std::vector<uint16_t>{0x8006}));
    const uint16_t fax = make_conn(2, 6, VAPI_CONN_FOIP);
    base = mark();
    EXPECT_EQ(VAPI_EchoCancellorReset(2, nullptr), VAPI_ERR_UNSUPP);
    EXPECT_EQ(VAPI_SetRtpSsrcHeader(2, 1, nullptr), VAPI_ERR_UNSUPP);
    // The channel takes its next request as usual.
    ASSERT_EQ(VAPI_SetPayloadType(2, 0, 9, 0, nullptr), 0);
    std::vector<Got> g = since(base);
    // A single command since the mark also proves that the two refused calls sent nothing.
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].chnl, fax);
}

// Hold and mute go to the supervisor channel and name the participant by DSP channel and
// conference number, not by the ids the caller uses. The test reads those numbers from the
// connection records to build the expected words.
TEST_F(ConnParam, HoldAndMuteParticipants) {
    SConfParams cp{0, 0, {0, 0}};
    ASSERT_EQ(VAPI_CreateConference(0, 300, &cp, 0, nullptr, nullptr), 0);
    ASSERT_EQ(VAPI_CreateIpSideParticipant(300, 10, nullptr, nullptr), 0);
    ASSERT_EQ(VAPI_CreateIpSideParticipant(300, 11, nullptr, nullptr), 0);
    SChnl* p10 = DMGR_GetConnection(10);
    SChnl* p11 = DMGR_GetConnection(11);
    ASSERT_NE(p10, nullptr);
    ASSERT_NE(p11, nullptr);
    const uint16_t conf_no = p10->pstConf->usConfNo;
    size_t base = mark();
    ASSERT_EQ(VAPI_PutParticipantOnHold(10, 2, 11, nullptr), 0);
    ASSERT_EQ(VAPI_PutParticipantOnHold(11, 1, 999, nullptr), 0);  // the source counts for state 2 only
    ASSERT_EQ(VAPI_MuteParticipant(11, 1, nullptr), 0);
    std::vector<Got> g = since(base);
    ASSERT_EQ(g.size(), 3u);
    for (const Got& x : g) EXPECT_EQ(x.chnl, SUPV_CHANNEL);
    EXPECT_EQ(g[0].fcode, 0x9315);
    // Four words: participant, conference, hold state and source participant, so 8 + 8 = 16 bytes.
    EXPECT_EQ(g[0].length, 16);
    EXPECT_EQ(std::vector<uint16_t>(g[0].w.begin() + 1, g[0].w.begin() + 5),
              (std::vector<uint16_t>{p10->usChnlId, conf_no, 2, p11->usChnlId}));
    // The source word is 0 for state 1; the unknown id 999 is neither looked up nor sent.
    EXPECT_EQ(g[1].at(4), 0);
    EXPECT_EQ(g[2].fcode, 0x9314);
    EXPECT_EQ(g[2].length, 14);
    EXPECT_EQ(std::vector<uint16_t>(g[2].w.begin() + 1, g[2].w.begin() + 4),
              (std::vector<uint16_t>{p11->usChnlId, conf_no, 1}));

    base = mark();
    StdoutCapture out;
    out.start();
    // Participant 10 is valid, but it cannot be its own source.
    EXPECT_EQ(VAPI_PutParticipantOnHold(10, 2, 10, nullptr), VAPI_ERR_INVALID_CONNID);
    EXPECT_EQ(VAPI_PutParticipantOnHold(10, 3, 11, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_PutParticipantOnHold(10, 2, 1, nullptr), VAPI_ERR_INVALID_CONNID);  // an ordinary source
    // Connection 1 exists but belongs to no conference, so hold and mute refuse it as they would
    // an unknown id.
    EXPECT_EQ(VAPI_PutParticipantOnHold(1, 0, 0, nullptr), VAPI_ERR_INVALID_CONNID);
    EXPECT_EQ(VAPI_MuteParticipant(1, 1, nullptr), VAPI_ERR_INVALID_CONNID);
    const std::string text = out.stop();
    EXPECT_NE(text.find("VAPI_PutParticipantOnHold:Invalid source participant id"), std::string::npos);
    EXPECT_NE(text.find("ParticipantId to be hold is same as Src Part id"), std::string::npos);
    EXPECT_NE(text.find("Invalid participant id: Not a Participant"), std::string::npos);
    EXPECT_TRUE(since(base).empty());
}
