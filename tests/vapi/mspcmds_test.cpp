// DSP command builders: golden bytes of each command, range checks,
// multi-command messages, commands as the DSP receives them, and the
// decoding of pass-through commands back into the parameter block.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/vapi/engine_support.h"

namespace {

// A bare channel (no device): enough for multi mode, which sends nothing.
SChnl bare_chnl(uint16_t id, uint8_t index = 1) {
    SChnl c{};
    c.usChnlId = id;
    // The index ends up in byte 1 of a built command, which is why the golden lists have a 1
    // there.
    c.ucSeqIndex = index;
    return c;
}

// bytes is a copy and stays valid, but msg.fifo still points into the static buffer of
// build_multi, which the next build overwrites. Use only the sizes and ids of msg.
struct Built {
    VapiStatus st;
    std::vector<uint8_t> bytes;  // param1 bytes of the FIFO
    SGtlMsg msg;
};

// Runs a builder in multi mode: passing a message makes it append the command there instead of
// sending it. The FIFO is cleared first, so that bytes of an earlier build cannot show up in the
// padding being compared.
Built build_multi(const std::function<VapiStatus(SChnl*, SGtlMsg*)>& b, uint16_t chnl = 3) {
    static uint8_t fifo[256];
    std::memset(fifo, 0, sizeof fifo);
    SChnl c = bare_chnl(chnl);
    SGtlMsg m{};
    m.fifo = fifo;
    // Braced initialisers are evaluated from left to right, so the builder has already filled m
    // when m is copied into the last member. With the members of Built in another order the copy
    // would be taken too early.
    Built r{b(&c, &m), {}, m};
    r.bytes.assign(fifo, fifo + m.param1);
    return r;
}

struct Golden {
    const char* name;
    std::function<VapiStatus(SChnl*, SGtlMsg*)> build;
    std::vector<uint8_t> bytes;
};

SVceOpt vce_sample() {
    SVceOpt v{};
    // V20 has two different bytes, so a swapped byte order would show: 0x1234 is stored as 0x34,
    // 0x12. V23 and V22 follow as 0x0C, 0xAB.
    v.V0 = 20, v.V1 = 2, v.V2 = 1, v.V4 = 1, v.V6 = 1, v.V7 = 1, v.V8 = 1, v.V10 = 1, v.V11 = 5, v.V13 = 1,
    v.V14 = 1, v.V16 = 3, v.V18 = 2, v.V19 = 1, v.V20 = 0x1234, v.V22 = 0xAB, v.V23 = 0x0C;
    return v;
}

SVoPena vopena_sample() {
    SVoPena v{};
    // The RTP header starts at FIFO byte 10. Version 2 and two CSRC entries give (2 << 6) + 2 =
    // 0x82, and payload type 18 is 0x12. Unlike the command's other words, SSRC and CSRC go out
    // with the high byte first.
    v.uVoiceOperation = 1, v.uRtpHeaderV = 2, v.uRtpHeaderCC = 2, v.uRtpHeaderPT = 18, v.uSSRC = 0x11223344;
    v.auCSRC[0] = 0xAABBCCDD, v.auCSRC[1] = 0x01020304;
    return v;
}

}  // namespace

// Each list starts with the length, the sequence index, type and class, then the function code low
// byte first and a zero word; the values begin at byte 8. A command takes up a multiple of four
// bytes in the FIFO, but its length byte leaves out the filling: fax level has length 10 and
// occupies 12.
TEST(Mspcmds, GoldenLayouts) {
    const SVceOpt vce = vce_sample();
    const SVoPena vop = vopena_sample();
    const SEchoCan ec{{1, 0, 1, 0, 1, 0, 1, 0, 1, 1, 7}};
    // Gains are stored as signed 16-bit words: -6 becomes 0xFFFA, thus 0xFA, 0xFF, and 60 becomes
    // 0x3C, 0x00.
    const SDgain dg{{-6, 60}};
    const SJbOpt jb{{10, 20, 200, 1000, 1, 500}};
    const SDtmfOpt dt{{1, 1, 0, 1, 0, 1}};
    // The first word packs seven of these: 3 + (6 << 3) = 0x33 in the low byte, then (5 << 8) + (2
    // << 11) = 0x1500, and the three flags add 0xE000, giving 0xF533. The last two values form 7 +
    // (2 << 3) = 0x17.
    const SFaxOpt fx{{3, 1, 2, 5, 6, 1, 1, 2, 7}};
    const SToneCtrl tc{{1, 0, 1, 0, 0, 0, 0, 1}};
    const SToneRelay tr{{1, 1, 0}};
    // The lambdas capture by reference, so the sample blocks above have to live as long as this
    // table.
    const Golden cases[] = {
        {"Vceopt", [&](SChnl* c, SGtlMsg* m) { return VCORE_VoipVceopt(c, &vce, m); },
         {14, 1, 0, 2, 0x01, 0x80, 0, 0, 0xAB, 0x14, 0xB9, 0xB5, 0x34, 0x12, 0x0C, 0xAB}},
        {"VopenaRtpTwoCsrc", [&](SChnl* c, SGtlMsg* m) { return VCORE_VoipVopena(c, &vop, m); },
         {30, 1, 0, 2, 0x00, 0x80, 0, 0, 1, 0, 0x82, 0x12, 0, 0, 0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44,
          0xAA, 0xBB, 0xCC, 0xDD, 0x01, 0x02, 0x03, 0x04, 0, 0}},
        {"VopenaOff", [&](SChnl* c, SGtlMsg* m) { SVoPena off{}; return VCORE_VoipVopena(c, &off, m); },
         {10, 1, 0, 2, 0x00, 0x80, 0, 0, 0, 0, 0, 0}},
        {"EchoCancel", [&](SChnl* c, SGtlMsg* m) { return VCORE_VoipEchoCancel(c, &ec, m); },
         {10, 1, 0, 2, 0x06, 0x80, 0, 0, 0x57, 0x95, 0, 0}},
        {"Dgain", [&](SChnl* c, SGtlMsg* m) { return VCORE_VoipDgain(c, &dg, m); },
         {12, 1, 0, 2, 0x05, 0x80, 0, 0, 0xFA, 0xFF, 0x3C, 0x00}},
        {"Jbopt", [&](SChnl* c, SGtlMsg* m) { return VCORE_VoipJbopt(c, &jb, m); },
         {20, 1, 0, 2, 0x90, 0x80, 0, 0, 10, 0, 20, 0, 200, 0, 0xE8, 0x03, 1, 0, 0xF4, 0x01}},
        {"DtmfOpt", [&](SChnl* c, SGtlMsg* m) { return VCORE_VoipDtmfOpt(c, &dt, m); },
         {10, 1, 0, 2, 0x02, 0x80, 0, 0, 0x35, 0x00, 0, 0}},
        {"FaxOptions", [&](SChnl* c, SGtlMsg* m) { return VCORE_SetFaxOptions(c, &fx, m); },
         {14, 1, 0, 2, 0x03, 0x80, 0, 0, 0x33, 0xF5, 0xFF, 0x00, 0x17, 0x00, 0, 0}},
        {"FaxLevel", [&](SChnl* c, SGtlMsg* m) { return VCORE_SetFaxLvl(c, 15, m); },
         {10, 1, 0, 2, 0x26, 0x80, 0, 0, 15, 0, 0, 0}},
        {"ToneCtrl", [&](SChnl* c, SGtlMsg* m) { return VCORE_SetToneCtrlOptions(c, &tc, m); },
         {10, 1, 0, 2, 0x5B, 0x80, 0, 0, 0xA1, 0x00, 0, 0}},
        {"ToneRelay", [&](SChnl* c, SGtlMsg* m) { return VCORE_SetToneRelayOptions(c, &tr, m); },
         {10, 1, 0, 2, 0x92, 0x80, 0, 0, 0x10, 0x01, 0, 0}},
    };
    for (const Golden& g : cases) {
        Built b = build_multi(g.build);
        EXPECT_EQ(b.st, 0) << g.name;
        EXPECT_EQ(b.bytes, g.bytes) << g.name;
        EXPECT_EQ(b.msg.msg_id, 3) << g.name;
        EXPECT_EQ(b.msg.param2, 3) << g.name;
        // Both sizes must grow together, filling included.
        EXPECT_EQ(b.msg.fifo_size, b.msg.param1) << g.name;
    }
}

TEST(Mspcmds, RangeChecks) {
    struct Case {
        const char* name;
        std::function<VapiStatus(SChnl*, SGtlMsg*)> build;
        VapiStatus expect;
    };
    // These helpers set only the field under test and leave the rest at accepted values, so that a
    // refusal can be put down to that field.
    auto vce = [](uint8_t v0) { SVceOpt v = vce_sample(); v.V0 = v0; return v; };
    auto vop = [](uint32_t op, uint32_t ver) { SVoPena v = vopena_sample(); v.uVoiceOperation = op; v.uRtpHeaderV = ver; return v; };
    auto jb = [](uint16_t j3) { return SJbOpt{{0, 0, 0, j3, 0, 0}}; };
    auto dg = [](int32_t g) { return SDgain{{g, 0}}; };
    auto ec = [](uint8_t e10) { SEchoCan e{}; e.E[10] = e10; return e; };
    // Most limits are tested on both sides: the interval runs from 5 to 200 and gains from -140 to
    // 60, ends included, and J3 starts at 1000. The RTP version is checked for operation 1, but
    // operations 2 and 10 accept 7 there.
    const Case cases[] = {
        {"interval 4", [&](SChnl* c, SGtlMsg* m) { SVceOpt v = vce(4); return VCORE_VoipVceopt(c, &v, m); }, -68004},
        {"interval 5", [&](SChnl* c, SGtlMsg* m) { SVceOpt v = vce(5); return VCORE_VoipVceopt(c, &v, m); }, 0},
        {"interval 200", [&](SChnl* c, SGtlMsg* m) { SVceOpt v = vce(200); return VCORE_VoipVceopt(c, &v, m); }, 0},
        {"interval 201", [&](SChnl* c, SGtlMsg* m) { SVceOpt v = vce(201); return VCORE_VoipVceopt(c, &v, m); }, -68004},
        {"operation 11", [&](SChnl* c, SGtlMsg* m) { SVoPena v = vop(11, 2); return VCORE_VoipVopena(c, &v, m); }, -68004},
        {"operation 2 version 7", [&](SChnl* c, SGtlMsg* m) { SVoPena v = vop(2, 7); return VCORE_VoipVopena(c, &v, m); }, 0},
        {"operation 10 version 7", [&](SChnl* c, SGtlMsg* m) { SVoPena v = vop(10, 7); return VCORE_VoipVopena(c, &v, m); }, 0},
        {"operation 1 version 4", [&](SChnl* c, SGtlMsg* m) { SVoPena v = vop(1, 4); return VCORE_VoipVopena(c, &v, m); }, -68004},
        {"J3 999", [&](SChnl* c, SGtlMsg* m) { SJbOpt j = jb(999); return VCORE_VoipJbopt(c, &j, m); }, -68004},
        {"J3 1000", [&](SChnl* c, SGtlMsg* m) { SJbOpt j = jb(1000); return VCORE_VoipJbopt(c, &j, m); }, 0},
        {"gain -141", [&](SChnl* c, SGtlMsg* m) { SDgain g = dg(-141); return VCORE_VoipDgain(c, &g, m); }, -68004},
        {"gain -140", [&](SChnl* c, SGtlMsg* m) { SDgain g = dg(-140); return VCORE_VoipDgain(c, &g, m); }, 0},
        {"gain 61", [&](SChnl* c, SGtlMsg* m) { SDgain g = dg(61); return VCORE_VoipDgain(c, &g, m); }, -68004},
        {"E10 2", [&](SChnl* c, SGtlMsg* m) { SEchoCan e = ec(2); return VCORE_VoipEchoCancel(c, &e, m); }, -68004},
        {"E10 15", [&](SChnl* c, SGtlMsg* m) { SEchoCan e = ec(15); return VCORE_VoipEchoCancel(c, &e, m); }, 0},
        {"fax level 16", [&](SChnl* c, SGtlMsg* m) { return VCORE_SetFaxLvl(c, 16, m); }, -68004},
        {"fax F4 7", [&](SChnl* c, SGtlMsg* m) { SFaxOpt f{{0, 0, 0, 0, 7}}; return VCORE_SetFaxOptions(c, &f, m); }, -68004},
        {"tone T 2", [&](SChnl* c, SGtlMsg* m) { SToneCtrl t{{2}}; return VCORE_SetToneCtrlOptions(c, &t, m); }, -68004},
        {"fax without channel", [&](SChnl*, SGtlMsg* m) { return VCORE_SetFaxLvl(nullptr, 1, m); }, -68004},
    };
    for (const Case& c : cases) {
        Built b = build_multi(c.build);
        EXPECT_EQ(b.st, c.expect) << c.name;
        if (c.expect != 0) {
            // A refused command must leave the message as it was, or a group being built would
            // carry half a command.
            EXPECT_EQ(b.msg.param1, 0) << c.name << ": nothing built";
        }
    }
    // TDM blocks: refused before anything is sent (no device behind the channel).
    SChnl ch = bare_chnl(SUPV_CHANNEL);
    // One block serves all the TDM cases and is changed step by step, so each case depends on the
    // assignments before it.
    STdmParams t{};
    t.usMode = 3;
    EXPECT_EQ(VCORE_SelectTdm(&ch, &t), -68004);
    t.usMode = 2;
    t.ucBusCount = 3;
    EXPECT_EQ(VCORE_SelectTdm(&ch, &t), -68004);
    t.ucBusCount = 1;
    for (uint16_t ts : {2, 1024}) {
        t.astBus[0].usNumTimeslots = ts;
        EXPECT_EQ(VCORE_SelectTdm(&ch, &t), -68004) << ts;
    }
    EXPECT_EQ(VCORE_CreateChannel(nullptr, 2, 1), -68004);
    EXPECT_EQ(VCORE_SPUFeatureControl(nullptr), -68004);
}

TEST(Mspcmds, MultiModeAppendsAndStampsIndex) {
    static uint8_t fifo[256];
    std::memset(fifo, 0, sizeof fifo);
    SChnl c = bare_chnl(3, 42);
    SGtlMsg m{};
    m.fifo = fifo;
    const SDgain dg{{0, 0}};
    const SVceOpt vce = vce_sample();
    const SVoPena vop = vopena_sample();
    // The sizes noted here place the commands at offsets 0, 12 and 28, where the checks below look
    // for them, and add up to 60.
    ASSERT_EQ(VCORE_VoipDgain(&c, &dg, &m), 0);      // 12
    ASSERT_EQ(VCORE_VoipVceopt(&c, &vce, &m), 0);    // 16
    ASSERT_EQ(VCORE_VoipVopena(&c, &vop, &m), 0);    // 32
    EXPECT_EQ(m.param1, 12 + 16 + 32);
    EXPECT_EQ(m.fifo_size, m.param1);
    EXPECT_EQ(fifo[1], 42);  // the channel's sequence index in the first command
    EXPECT_EQ(fifo[12], 14);
    EXPECT_EQ(fifo_get16(fifo + 12 + 4), 0x8001);
    EXPECT_EQ(fifo[28], 30);
    EXPECT_EQ(fifo_get16(fifo + 28 + 4), 0x8000);
    // Decoding the group back gives the same parameters.
    SVoIPParams p{};
    // The walk works on a copy, so m keeps describing the built group.
    SGtlMsg v = m;
    // Four bytes more than were built, still zero from the memset. The walk has to end after the
    // third command even so.
    v.fifo_size = m.param1 + 4;
    v.param1 = static_cast<uint16_t>(m.param1 + 4);
    SGtlMsg* cur = &v;
    int n = 0;
    // The commands are decoded one after another into the same block, each filling its own part.
    // No channel is passed, as this group has no IP header command, whose decoding sets a flag on
    // the channel.
    for (; cur; cur = VCORE_GetNextMsg(cur), n++) VCORE_ExtractVoIPParams(nullptr, &p, cur);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(p.stDgain.G[0], 0);
    // The comparison covers the whole block, including fields the sample leaves at zero, so stray
    // writes show up too.
    EXPECT_EQ(std::memcmp(&p.stVopena, &vop, sizeof vop), 0);
    SVceOpt want = vce;
    want.V20 = 0, want.V22 = 0, want.V23 = 0;  // not carried back by the decode
    EXPECT_EQ(std::memcmp(&p.stVceopt, &want, sizeof want), 0);
}

TEST(Mspcmds, DecodeOfPassThroughCommands) {
    static uint8_t fifo[256];
    SChnl c = bare_chnl(3);
    // Builds one command and returns its message by value, but the message points into the shared
    // FIFO. It has to be decoded before the next call clears that buffer.
    auto one = [&](const std::function<VapiStatus(SChnl*, SGtlMsg*)>& b) {
        std::memset(fifo, 0, sizeof fifo);
        SGtlMsg m{};
        m.fifo = fifo;
        EXPECT_EQ(b(&c, &m), 0);
        return m;
    };
    SVoIPParams p{};
    const SDgain dg{{-6, 60}};
    SGtlMsg m = one([&](SChnl* ch, SGtlMsg* mm) { return VCORE_VoipDgain(ch, &dg, mm); });
    EXPECT_EQ(fifo_get16(fifo + 8), 0xFFFA);
    VCORE_ExtractVoIPParams(&c, &p, &m);
    // The word 0xFFFA has to be sign-extended on the way back; read as unsigned it would give
    // 65530.
    EXPECT_EQ(p.stDgain.G[0], -6);
    EXPECT_EQ(p.stDgain.G[1], 60);

    const SEchoCan ec{{1, 1, 0, 1, 0, 1, 0, 1, 1, 0, 5}};
    m = one([&](SChnl* ch, SGtlMsg* mm) { return VCORE_VoipEchoCancel(ch, &ec, mm); });
    VCORE_ExtractVoIPParams(&c, &p, &m);
    EXPECT_EQ(std::memcmp(p.stEchoCan.E, ec.E, sizeof ec.E), 0);

    const SJbOpt jb{{1, 2, 3, 4000, 1, 5}};
    m = one([&](SChnl* ch, SGtlMsg* mm) { return VCORE_VoipJbopt(ch, &jb, mm); });
    VCORE_ExtractVoIPParams(&c, &p, &m);
    EXPECT_EQ(std::memcmp(p.stJbopt.J, jb.J, sizeof jb.J), 0);

    const SDtmfOpt dt{{1, 0, 1, 1, 0, 1}};
    m = one([&](SChnl* ch, SGtlMsg* mm) { return VCORE_VoipDtmfOpt(ch, &dt, mm); });
    VCORE_ExtractVoIPParams(&c, &p, &m);
    EXPECT_EQ(std::memcmp(p.stDtmfOpt.D, dt.D, sizeof dt.D), 0);

    // Operation 2 changes nothing.
    const SVoIPParams before = p;
    SVoPena fax{};
    fax.uVoiceOperation = 2;
    m = one([&](SChnl* ch, SGtlMsg* mm) { return VCORE_VoipVopena(ch, &fax, mm); });
    VCORE_ExtractVoIPParams(&c, &p, &m);
    EXPECT_EQ(std::memcmp(&p, &before, sizeof p), 0);

    // The IP header command marks the connection's header as given.
    uint8_t ip[40] = {38, 1, 0, 2, 0x00, 0x90, 0, 0, 0x05, 0x01, 0x45, 0xB8, 0x34, 0x12, 0x78, 0x56,
                      0x00, 0x40, 0x40, 0x11, 0xCD, 0xAB};
    // These land at bytes 34 and 36. The second ends at 38, exactly the length in byte 0, so both
    // are just within the command.
    fifo_put16(ip + 6 + 28, 0x00C8);
    fifo_put16(ip + 6 + 30, 0xBEEF);
    SGtlMsg im{3, 40, 3, 0, 40, ip};
    VCORE_ExtractVoIPParams(&c, &p, &im);
    // The mark is set on the channel, while the header's values go to the parameter block.
    EXPECT_EQ(c.ucIpHdrSet, 1);
    EXPECT_EQ(p.stIpHdr.ucOptFlag, 1);
    EXPECT_EQ(p.stIpHdr.ucOpt, 5);
    // Version and header length share byte 10: 0x45 splits into 4 and 5.
    EXPECT_EQ(p.stIpHdr.ucVersion, 4);
    EXPECT_EQ(p.stIpHdr.ucHdrLen, 5);
    EXPECT_EQ(p.stIpHdr.ucTos, 0xB8);
    EXPECT_EQ(p.stIpHdr.usTotLen, 0x1234);
    EXPECT_EQ(p.stIpHdr.ucProto, 0x11);
    EXPECT_EQ(p.stIpHdr.ucTtl, 0x40);
    // Multi-byte header fields are read low byte first: 0xCD, 0xAB gives 0xABCD.
    EXPECT_EQ(p.stIpHdr.usHdrChksum, 0xABCD);
    EXPECT_EQ(p.stIpHdr.usUdpLen, 0x00C8);
    EXPECT_EQ(p.stIpHdr.usUdpChksum, 0xBEEF);
    // A command shorter than its fields: only the words within it are taken.
    SVoIPParams q{};
    // The command now ends after byte 11. The type of service in that byte is still taken, but the
    // total length at bytes 12 and 13 is not, although the FIFO still holds it. q starts out empty
    // because p already has the values of the full header.
    ip[0] = 12;
    SGtlMsg shortm{3, 12, 3, 0, 40, ip};
    VCORE_ExtractVoIPParams(&c, &q, &shortm);
    EXPECT_EQ(q.stIpHdr.ucTos, 0xB8);
    EXPECT_EQ(q.stIpHdr.usTotLen, 0);
}

// Single-mode builders as the DSP receives them.
using MspcmdsSent = VapiLib;

TEST_F(MspcmdsSent, SingleCommandsReachTheDsp) {
    SChnl* conn = add_conn(3, 103);
    ASSERT_NE(conn, nullptr);
    const uint8_t src[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const uint8_t dst[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
    // Both tags are globals read while the command is built, so they are saved here and put back
    // once the two address commands are out.
    const uint16_t vlan = g_wVlanTag;
    const uint8_t prio = g_oPriorityTag;
    // 0xFFFF means no VLAN tag: the header then goes from the addresses straight to the type 0x08,
    // 0x00.
    g_wVlanTag = 0xFFFF;
    ASSERT_EQ(VCORE_SendEthMacAddr(conn, src, dst), 0);
    g_wVlanTag = 100;
    g_oPriorityTag = 5;
    ASSERT_EQ(VCORE_SendEthMacAddr(supv, src, dst), 0);
    g_wVlanTag = vlan;
    g_oPriorityTag = prio;
    ASSERT_EQ(VCORE_CreateChannel(supv, 2, 7), 0);
    STdmBusParams bus{2, 1, 0, 1, 0, 1, 0, 1, 0, 511, 1, 0, 0xC05, 0x123};
    ASSERT_EQ(VCORE_SetupTdmParam(supv, &bus), 0);
    ASSERT_EQ(VCORE_DestroyChannel(supv, 9), 0);
    // All five have to arrive before the list is copied, and their order is the order of the calls
    // above.
    ASSERT_TRUE(sim.wait_received(5, kTestWaitMs));
    auto got = sim.received();
    ASSERT_EQ(got.size(), 5u);
    // Splits the words low byte first, as they lie in the FIFO, so addresses can be compared in
    // wire order.
    auto bytes_of = [](const DspSimFrame& f) {
        std::vector<uint8_t> b;
        for (uint16_t w : f.params) {
            b.push_back(static_cast<uint8_t>(w));
            b.push_back(static_cast<uint8_t>(w >> 8));
        }
        return b;
    };
    const DspSimFrame& e1 = got[0].frames[0];
    EXPECT_EQ(got[0].addr.channel, 3);
    EXPECT_EQ(e1.cmdclass, 2);
    EXPECT_EQ(e1.fcode, 0x9010);
    // The length counts six header bytes plus 18 bytes of parameters. The destination address
    // comes first in the frame, although it is the last argument of the call.
    EXPECT_EQ(e1.length, 24);
    EXPECT_EQ(bytes_of(e1), (std::vector<uint8_t>{0, 0, 1, 0, 0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x02, 0x11,
                                                   0x22, 0x33, 0x44, 0x55, 0x08, 0x00}));
    const DspSimFrame& e2 = got[1].frames[0];
    EXPECT_EQ(got[1].addr.channel, SUPV_CHANNEL);
    // The same call takes class 6 and function code 0x0100 on the supervisor channel, but class 2
    // and 0x9010 on a connection.
    EXPECT_EQ(e2.cmdclass, 6);
    EXPECT_EQ(e2.fcode, 0x0100);
    EXPECT_EQ(e2.length, 28);
    std::vector<uint8_t> b2 = bytes_of(e2);
    ASSERT_EQ(b2.size(), 22u);
    // The tag adds four bytes between the addresses and the type: 0x8100, then (5 << 13) + 100 =
    // 0xA064.
    EXPECT_EQ(std::vector<uint8_t>(b2.begin() + 16, b2.end()), (std::vector<uint8_t>{0x81, 0x00, 0xA0, 0x64, 0x08, 0x00}));
    const DspSimFrame& cc = got[2].frames[0];
    EXPECT_EQ(got[2].addr.channel, SUPV_CHANNEL);
    EXPECT_EQ(cc.fcode, 0x0010);
    EXPECT_EQ(cc.length, 12);
    // The two arguments follow the leading zero word in call order: the channel type 2, then the
    // timeslot 7.
    EXPECT_EQ(cc.params, (std::vector<uint16_t>{0, 2, 7}));
    const DspSimFrame& td = got[3].frames[0];
    EXPECT_EQ(td.fcode, 0x0407);
    EXPECT_EQ(td.length, 16);
    EXPECT_EQ(td.params, (std::vector<uint16_t>{0, 0xAAFF, 0xC805, 0x0123, 0x0009}));
    const DspSimFrame& dc = got[4].frames[0];
    EXPECT_EQ(dc.fcode, 0x0011);
    EXPECT_EQ(dc.params, (std::vector<uint16_t>{0, 9, 0}));
}
