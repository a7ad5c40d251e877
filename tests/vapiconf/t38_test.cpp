// Fax options and the switch-over of a voice connection to fax on the
// simulated DSP: what is kept or sent per connection type, the switch-over
// sequence with voice open and closed, its failures and what each leaves,
// and the switch-over started by a detected fax tone.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/vapiconf/conf_support.h"

namespace {

constexpr SFaxOpt kFax = {{1, 0, 1, 2, 3, 0, 1, 0, 0}};
constexpr uint16_t kFaxWord = 0x4A19;  // kFax as the fax-options command carries it

ST38Options opts(uint8_t keep, SFaxOpt f, uint8_t level, uint8_t sw = 0, uint16_t events = 0) {
    return ST38Options{keep, f, level, sw, events};
}

bool same(const SFaxOpt& a, const SFaxOpt& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class T38 : public ConfLib {
protected:
    void SetUp() override {
        ConfLib::SetUp();
        chnl = make_conn(1, 9);
    }
    SVoIPParams* voip() { return static_cast<SVoIPParams*>(DMGR_GetConnection(1)->pvConnParams); }
    SFoIPParams* foip(ConnId id) { return static_cast<SFoIPParams*>(DMGR_GetConnection(id)->pvConnParams); }
    VapiStatus voice_off(ConnId id) {
        PtMsg m;
        pt_build(&m, 0, CMD_CLASS_CONN, CMD_TYPE_CMD, 0x8000, {0});
        return VAPI_PassThru(id, 0, &m.msg, nullptr, nullptr, nullptr);
    }
    uint16_t chnl = 0;
};

}  // namespace

TEST_F(T38, VoiceConnectionKeepsOptionsWithoutCommand) {
    const size_t base = mark();
    ST38Options o = opts(0, kFax, 9, 1, eLOCAL_CNG | eREM_ANS);
    ASSERT_EQ(VAPI_ConfigureT38Options(1, &o, nullptr), 0);
    EXPECT_TRUE(same(voip()->stFaxOpt, kFax));
    EXPECT_EQ(voip()->ucFaxLevel, 9);
    EXPECT_EQ(voip()->ucFaxSwitch, 1);
    EXPECT_EQ(voip()->ucFaxSwitchEvents, eLOCAL_CNG | eREM_ANS);
    // Keep-stored: the options and level stay, switch flag and events change;
    // options out of range are then not looked at.
    ST38Options k = opts(1, SFaxOpt{{9, 9, 9, 9, 9, 9, 9, 9, 9}}, 99, 0, eREM_CNG);
    SRequest r{3, rec_completion};
    ASSERT_EQ(VAPI_ConfigureT38Options(1, &k, &r), 0);  // done in the call: no callback follows
    EXPECT_EQ(g_rec.done_count(), 0u);
    EXPECT_TRUE(same(voip()->stFaxOpt, kFax));
    EXPECT_EQ(voip()->ucFaxLevel, 9);
    EXPECT_EQ(voip()->ucFaxSwitch, 0);
    EXPECT_EQ(voip()->ucFaxSwitchEvents, eREM_CNG);
    EXPECT_EQ(mark(), base);
}

TEST_F(T38, RefusedOptionsChangeNothing) {
    ST38Options good = opts(0, kFax, 9);
    ASSERT_EQ(VAPI_ConfigureT38Options(1, &good, nullptr), 0);
    StdoutCapture out;
    out.start();
    EXPECT_EQ(VAPI_ConfigureT38Options(1, nullptr, nullptr), VAPI_ERR_NULL_POINTER);
    EXPECT_EQ(VAPI_ConfigureT38Options(7, &good, nullptr), VAPI_ERR_INVALID_CONNID);
    ST38Options bad = opts(0, SFaxOpt{{4, 0, 0, 0, 0, 0, 0, 0, 0}}, 1, 1, 1);
    EXPECT_EQ(VAPI_ConfigureT38Options(1, &bad, nullptr), VAPI_ERR_INVALID_PARAM);
    bad = opts(0, kFax, 16, 1, 1);
    EXPECT_EQ(VAPI_ConfigureT38Options(1, &bad, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_SwitchToT38(1, &bad, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_SwitchToT38(7, nullptr, nullptr), VAPI_ERR_INVALID_CONNID);
    const std::string text = out.stop();
    EXPECT_NE(text.find("Invalid parameter"), std::string::npos);
    EXPECT_NE(text.find("Connection 7 does not exist"), std::string::npos);
    EXPECT_EQ(voip()->ucFaxLevel, 9);
    EXPECT_EQ(voip()->ucFaxSwitch, 0);
    EXPECT_EQ(DMGR_GetConnection(1)->usConnType, VAPI_CONN_VOIP);
}

TEST_F(T38, FaxConnectionSendsWhatDiffers) {
    const uint16_t fc = make_conn(2, 4, VAPI_CONN_FOIP);
    const SFaxOpt dflt = foip(2)->stFaxOpt;
    struct Step {
        ST38Options o;
        std::vector<uint16_t> sent;
    };
    const Step steps[] = {
        {opts(0, dflt, 10), {}},                // both as stored
        {opts(0, dflt, 5), {0x8026}},           // the level only
        {opts(0, kFax, 7), {0x8003, 0x8026}},   // both
        {opts(1, dflt, 3), {}},                 // keep-stored
    };
    for (const Step& s : steps) {
        const size_t base = mark();
        ASSERT_EQ(VAPI_ConfigureT38Options(2, &s.o, nullptr), 0);
        std::vector<Got> g = since(base);
        EXPECT_EQ(fcodes(g), s.sent);
        for (const Got& x : g) EXPECT_EQ(x.chnl, fc);
    }
    EXPECT_TRUE(same(foip(2)->stFaxOpt, kFax));
    EXPECT_EQ(foip(2)->ucFaxLevel, 7);
    std::vector<Got> last = since(mark() - 2);
    EXPECT_EQ(last[0].at(1), kFaxWord);
    EXPECT_EQ(last[1].at(1), 7);
    // Kept only once the DSP took them.
    sim.set_status(0x8003, 2);
    ST38Options o = opts(0, dflt, 1);
    size_t base = mark();
    EXPECT_EQ(VAPI_ConfigureT38Options(2, &o, nullptr), -2);
    EXPECT_EQ(fcodes(since(base)), (std::vector<uint16_t>{0x8003}));
    EXPECT_TRUE(same(foip(2)->stFaxOpt, kFax));
    EXPECT_EQ(foip(2)->ucFaxLevel, 7);
    sim.set_status(0x8003, 0);
    sim.set_status(0x8026, 2);
    o = opts(0, kFax, 1);
    EXPECT_EQ(VAPI_ConfigureT38Options(2, &o, nullptr), -2);
    EXPECT_EQ(foip(2)->ucFaxLevel, 7);
}

TEST_F(T38, SwitchOverSequences) {
    for (bool open : {true, false}) {
        SCOPED_TRACE(open ? "voice open" : "voice closed");
        ConnId id = open ? 1 : 3;
        const uint16_t old = open ? chnl : make_conn(3, 11);
        const uint16_t ts = open ? 9 : 11;
        ST38Options o = opts(0, kFax, 6);
        ASSERT_EQ(VAPI_ConfigureT38Options(id, &o, nullptr), 0);
        if (!open) {
            ASSERT_EQ(voice_off(id), 0);
        }
        // With voice open the DSP gives the destroyed channel's id again,
        // with voice closed another one.
        if (!open) sim.set_create_from(20);
        const size_t base = mark();
        ASSERT_EQ(VAPI_SwitchToT38(id, nullptr, nullptr), 0);
        SChnl* c = DMGR_GetConnection(id);
        ASSERT_NE(c, nullptr);
        const uint16_t now = c->usChnlId;
        std::vector<Got> g = since(base);
        std::vector<uint16_t> want = {0x0011, 0x0010, 0x8003, 0x8026};
        if (open) want.insert(want.begin(), 0x8000);
        ASSERT_EQ(fcodes(g), want);
        size_t k = 0;
        if (open) {
            EXPECT_EQ(g[0].chnl, old);
            EXPECT_EQ(g[0].at(1), 0);
            k = 1;
        }
        EXPECT_EQ(g[k].chnl, SUPV_CHANNEL);
        EXPECT_EQ(g[k].at(1), old);
        EXPECT_EQ(g[k + 1].chnl, SUPV_CHANNEL);
        EXPECT_EQ(g[k + 1].at(1), VAPI_CONN_FOIP);
        EXPECT_EQ(g[k + 1].at(2), ts);
        // The new channel: its own index from 1, the options kept before.
        EXPECT_EQ(g[k + 2].chnl, now);
        EXPECT_EQ(g[k + 2].index, 1);
        EXPECT_EQ(g[k + 2].at(1), kFaxWord);
        EXPECT_EQ(g[k + 3].chnl, now);
        EXPECT_EQ(g[k + 3].index, 2);
        EXPECT_EQ(g[k + 3].at(1), 6);
        EXPECT_EQ(now == old, open);
        EXPECT_EQ(c->usConnType, VAPI_CONN_FOIP);
        EXPECT_EQ(DMGR_GetChannel(0, now), c);
        if (!open) {
            EXPECT_EQ(DMGR_GetChannel(0, old), nullptr);
            EXPECT_FALSE(sim.channel(old).exists);
        }
        EXPECT_EQ(sim.channel(now).type, VAPI_CONN_FOIP);
        // It answers under its new channel and cannot switch again.
        EXPECT_EQ(VAPI_StopTone(id, 1, nullptr), 0);
        EXPECT_EQ(VAPI_SwitchToT38(id, nullptr, nullptr), VAPI_ERR_FAX_SWITCH);
    }
}

TEST_F(T38, OptionsOfTheCall) {
    // Options given to the switch-over are used unless they keep the stored ones.
    ST38Options stored = opts(0, kFax, 6);
    ASSERT_EQ(VAPI_ConfigureT38Options(1, &stored, nullptr), 0);
    make_conn(2, 5);
    ASSERT_EQ(VAPI_ConfigureT38Options(2, &stored, nullptr), 0);
    ST38Options mine = opts(0, SFaxOpt{{0, 1, 0, 0, 0, 0, 0, 0, 0}}, 12);
    size_t base = mark();
    ASSERT_EQ(VAPI_SwitchToT38(1, &mine, nullptr), 0);
    std::vector<Got> g = since(base);
    EXPECT_EQ(g[g.size() - 2].at(1), 0x2000);
    EXPECT_EQ(g.back().at(1), 12);
    mine.ucKeepStored = 1;
    base = mark();
    ASSERT_EQ(VAPI_SwitchToT38(2, &mine, nullptr), 0);
    g = since(base);
    EXPECT_EQ(g[g.size() - 2].at(1), kFaxWord);
    EXPECT_EQ(g.back().at(1), 6);
}

namespace {
struct SwitchFault {
    const char* name;
    uint16_t fcode;     // answered with status 0x21 (0: none)
    uint16_t new_id;    // channel id the create answer names (0: the real one)
    VapiStatus expect;
    bool foip;          // the connection is a fax connection afterwards
    bool no_defaults;   // the library has no fax defaults
};
const SwitchFault kSwitchFaults[] = {
    {"VoiceOffRefused", 0x8000, 0, -0x21, false, false},
    {"DestroyRefused", 0x0011, 0, -0x21, false, false},
    {"CreateRefused", 0x0010, 0, -0x21, false, false},
    {"CreateNamesChannelPastTable", 0, 60000, -1, false, false},
    {"FaxOptionsRefused", 0x8003, 0, -0x21, true, false},
    {"FaxLevelRefused", 0x8026, 0, -0x21, true, false},
    {"NoFaxDefaults", 0, 0, VAPI_ERR_ALREADY_INIT, false, true},
};
void PrintTo(const SwitchFault& f, std::ostream* os) { *os << f.name; }
class T38Fault : public T38, public ::testing::WithParamInterface<SwitchFault> {};
}  // namespace

TEST_P(T38Fault, LeavesConnectionAsStated) {
    const SwitchFault& f = GetParam();
    if (f.fcode) sim.set_status(f.fcode, 0x21);
    if (f.new_id) sim.set_next_id(0x0010, f.new_id);
    if (f.no_defaults) stVAPIConfig_g.pstFoipDefaults = nullptr;
    EXPECT_EQ(VAPI_SwitchToT38(1, nullptr, nullptr), f.expect);
    stVAPIConfig_g.pstFoipDefaults = &stFoipDefaultParams_g;
    SChnl* c = DMGR_GetConnection(1);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->usConnType, f.foip ? VAPI_CONN_FOIP : VAPI_CONN_VOIP);
    if (!f.foip) {
        // Still its voice block under its old channel id.
        EXPECT_EQ(static_cast<SVoIPParams*>(c->pvConnParams)->ucFaxLevel, stVoipDefaultParams_g.ucFaxLevel);
        EXPECT_EQ(DMGR_GetChannel(0, chnl), c);
    }
    if (f.fcode) sim.set_status(f.fcode, 0);
    // The supervisor channel takes its next request (a channel id that the
    // library does not hold yet: the simulated DSP frees a channel whose
    // destroy it refused).
    sim.set_create_from(30);
    EXPECT_NE(make_conn(2, 6), 0xFFFF);
}

INSTANTIATE_TEST_SUITE_P(Steps, T38Fault, ::testing::ValuesIn(kSwitchFaults),
                         [](const ::testing::TestParamInfo<SwitchFault>& i) { return std::string(i.param.name); });

TEST_F(T38, RefusedSwitchOverReportedOnce) {
    make_conn(2, 4, VAPI_CONN_FOIP);
    const SConfParams none{};
    ASSERT_EQ(VAPI_CreateConference(0, 50, &none, 0, nullptr, nullptr), 0);
    ASSERT_EQ(VAPI_CreateTdmSideParticipant(50, 3, 2, 0, nullptr, nullptr), 0);
    EXPECT_EQ(VAPI_SwitchToT38(2, nullptr, nullptr), VAPI_ERR_FAX_SWITCH);
    EXPECT_EQ(VAPI_SwitchToT38(3, nullptr, nullptr), VAPI_ERR_FAX_SWITCH);
    // With a callback: the call returns the refusal and the callback hears
    // it once.
    SRequest r{4, rec_completion};
    EXPECT_EQ(VAPI_SwitchToT38(2, nullptr, &r), VAPI_ERR_FAX_SWITCH);
    ASSERT_EQ(g_rec.done_count(), 1u);
    std::lock_guard<std::mutex> l(g_rec.m);
    EXPECT_EQ(g_rec.done[0].result, VAPI_ERR_FAX_SWITCH);
    EXPECT_EQ(g_rec.done[0].req_id, 4u);
}

TEST_F(T38, FaxToneStartsSwitchOver) {
    ASSERT_EQ(VAPI_RegisterEventCallback(1, 0, rec_event), 0);
    // Without the switch flag a fax tone is an ordinary tone event.
    ASSERT_TRUE(sim.send_tone_detect(chnl, 0x20));
    ASSERT_TRUE(wait_until([] { return g_rec.event_count() == 1; }));
    ST38Options o = opts(0, kFax, 9, 1, eLOCAL_CNG);
    ASSERT_EQ(VAPI_ConfigureT38Options(1, &o, nullptr), 0);
    const size_t base = mark();
    ASSERT_TRUE(sim.send_tone_detect(chnl, 0x20));
    ASSERT_TRUE(wait_until([] { return g_rec.event_count() == 2; }));
    {
        std::lock_guard<std::mutex> l(g_rec.m);
        EXPECT_EQ(g_rec.events[0].code, eVAPI_EV_TONE_DETECT);
        const EventSeen& e = g_rec.events[1];
        ASSERT_EQ(e.code, eVAPI_EV_FAX_SWITCH);
        EXPECT_EQ(e.info.stFaxSwitch.uiConnId, 1u);
        EXPECT_EQ(e.info.stFaxSwitch.iResult, 0);
        EXPECT_EQ(e.info.stFaxSwitch.ucFaxEvent, eLOCAL_CNG);
    }
    std::vector<Got> g = since(base);
    ASSERT_EQ(fcodes(g), (std::vector<uint16_t>{0x8000, 0x0011, 0x0010, 0x8003, 0x8026}));
    EXPECT_EQ(g[3].at(1), kFaxWord);
    EXPECT_EQ(g[4].at(1), 9);
    EXPECT_EQ(DMGR_GetConnection(1)->usConnType, VAPI_CONN_FOIP);
}
