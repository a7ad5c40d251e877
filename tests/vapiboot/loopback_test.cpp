// Loopback of connections on the simulated DSP: each type's commands in
// order per channel, the refusals, and failures of each connection's step.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "tests/vapi/conn_support.h"
#include "tests/vapiboot/boot_support.h"

namespace {

// Connection ids, DSP channels and time slots all differ, so a command that carried the wrong kind
// of number would show in the expected texts.
constexpr ConnId kA = 21, kB = 22;
constexpr uint16_t kChA = 3, kChB = 4;
constexpr uint16_t kSlotA = 9, kSlotB = 11;

// "<channel>:<fcode> <length> w1[ w2]" for each command the DSP took.
std::vector<std::string> loop_cmds(DspSim& sim, size_t from) {
    std::vector<std::string> out;
    std::vector<DspSimMsg> all = sim.received();
    for (size_t i = from; i < all.size(); i++)
        for (const DspSimFrame& f : all[i].frames) {
            char b[64];
            // Gives 0 for a word the frame does not have, so a frame whose length promises more
            // than it holds is still printed without reading past its parameters.
            auto w = [&](size_t k) { return k < f.params.size() ? f.params[k] : 0; };
            // The length decides how many words are shown: 12 gives two, 10 gives one and 8 none.
            // Counting starts at index 1, so the word at index 0 is never shown.
            if (f.length >= 12)
                std::snprintf(b, sizeof b, "%04x:%04x %u %u %u", all[i].addr.channel, f.fcode, f.length, w(1), w(2));
            else if (f.length >= 10)
                std::snprintf(b, sizeof b, "%04x:%04x %u %u", all[i].addr.channel, f.fcode, f.length, w(1));
            else
                std::snprintf(b, sizeof b, "%04x:%04x %u", all[i].addr.channel, f.fcode, f.length);
            out.push_back(b);
        }
    return out;
}

// Adds two VoIP connections on device 0 to the opened library and gives both the parameters that
// every loopback type accepts. Tests then change a single parameter to provoke a refusal.
class Loop : public BootLib {
protected:
    void SetUp() override {
        BootLib::SetUp();
        // A fatal assertion in the base set-up only returns from that function. Without this check
        // the connections would be added to a device that may not be open.
        if (HasFatalFailure()) return;
        a = add_conn(kChA, kA, kSlotA);
        b = add_conn(kChB, kB, kSlotB);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        for (SChnl* c : {a, b}) {
            SVoIPParams* v = static_cast<SVoIPParams*>(c->pvConnParams);
            v->stVopena.uVoiceOperation = 1;
            v->stVopena.uRtpHeaderPT = 8;
            v->stVceopt.V7 = 1;
        }
    }
    SVoIPParams* voip(SChnl* c) { return static_cast<SVoIPParams*>(c->pvConnParams); }
    // True once neither connection has a request queued, which every loopback must reach whether
    // it succeeds or fails.
    bool idle() { return UT_IsListEmpty(a->pstReqList) && UT_IsListEmpty(b->pstReqList); }

    SChnl* a = nullptr;
    SChnl* b = nullptr;
};

}  // namespace

TEST_F(Loop, EachTypeSendsItsCommandsInOrder) {
    struct Case {
        uint8_t type;
        std::vector<std::string> cmds;
    };
    // The order of the rows matters, since all run on the same two connections: type 11 switches
    // voice off and type 7 needs it on, so 11 comes last. For types 5 and 6 each channel is told
    // the other's number, 4 for channel 3 and 3 for channel 4. Type 7 ends with a command to the
    // first channel that carries kSlotB, 11.
    const std::vector<Case> cases = {
        {3, {"0003:8012 10 3"}},
        {8, {"0003:8012 10 0"}},
        {5, {"0003:8012 12 5 4", "0004:8012 12 5 3"}},
        {6, {"0003:8012 12 6 4", "0004:8012 12 6 3"}},
        {9, {"0003:8012 10 0"}},
        {10, {"0003:8012 10 0"}},
        {7, {"0003:9201 8", "0004:9201 8", "0003:9200 10 11"}},
        {11, {"0003:8000 10 0", "0004:8000 10 0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        const size_t base = sim.received().size();
        EXPECT_EQ(VAPI_Loopback(kA, kB, c.type, nullptr), 0);
        EXPECT_EQ(loop_cmds(sim, base), c.cmds);
        EXPECT_TRUE(idle());
    }
    // Voice off is kept in both connections' parameters.
    EXPECT_EQ(voip(a)->stVopena.uVoiceOperation, 0u);
    EXPECT_EQ(voip(b)->stVopena.uVoiceOperation, 0u);
}

TEST_F(Loop, Refusals) {
    // A third connection of the wrong kind on the running device; the next one is of the right
    // kind but on a device that has not booted.
    SChnl t{};
    t.uiConnId = 30;
    t.usConnType = VAPI_CONN_FOIP;
    t.pvConnParams = std::calloc(1, sizeof(SFoIPParams));
    ASSERT_NE(VCORE_InitChannel(dev, 5, &t), nullptr);
    SChnl u{};
    u.uiConnId = 31;
    u.usConnType = VAPI_CONN_VOIP;
    u.pvConnParams = std::calloc(1, sizeof(SVoIPParams));
    ASSERT_NE(VCORE_InitChannel(bdev(), 6, &u), nullptr);  // on the boot device, not up

    struct Case {
        const char* what;
        ConnId first, second;
        uint8_t type;
        VapiStatus result;
    };
    // The same connection fails differently by position: 31 in first place reports its device as
    // not up, but in second place it is just an invalid id, because it is on another device. Type
    // 10 needs a valid second connection although its command goes to the first channel only.
    const Case cases[] = {
        {"no first connection", 99, kB, 3, VAPI_ERR_INVALID_CONNID},
        {"first not VoIP", 30, kB, 3, VAPI_ERR_PREREQ},
        {"first on a device not up", 31, kA, 3, VAPI_ERR_DEV_NOT_UP},
        {"pair without a second", kA, 99, 5, VAPI_ERR_INVALID_CONNID},
        {"pair across devices", kA, 31, 5, VAPI_ERR_INVALID_CONNID},
        {"pair with FoIP", kA, 30, 5, VAPI_ERR_PREREQ},
        {"pair with itself", kA, kA, 6, VAPI_ERR_INVALID_CONNID},
        {"value-0 pair without a second", kA, 99, 10, VAPI_ERR_INVALID_CONNID},
    };
    const size_t base = sim.received().size();
    for (const Case& c : cases) EXPECT_EQ(VAPI_Loopback(c.first, c.second, c.type, nullptr), c.result) << c.what;
    // A single type does not look at the second id.
    EXPECT_EQ(sim.received().size(), base);
    // Id 99 does not exist, yet type 3 succeeds with it.
    EXPECT_EQ(VAPI_Loopback(kA, 99, 3, nullptr), 0);
}

TEST_F(Loop, ThcNeedsVoiceOnOneLawAndG711) {
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    // Each case breaks one condition and leaves the others met. In RTP, payload types 0 and 8 are
    // the two G.711 laws and 18 is G.729.
    const std::vector<Case> cases = {
        {"payload type 18", [&] { voip(b)->stVopena.uRtpHeaderPT = 18; }},
        {"voice off", [&] { voip(a)->stVopena.uVoiceOperation = 0; }},
        {"laws differ", [&] { voip(b)->stVceopt.V7 = 0; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The change made by the case before would otherwise remain, and this case could be
        // refused for the wrong reason.
        for (SChnl* ch : {a, b}) {
            voip(ch)->stVopena.uVoiceOperation = 1;
            voip(ch)->stVopena.uRtpHeaderPT = 0;
            voip(ch)->stVceopt.V7 = 1;
        }
        c.spoil();
        const size_t base = sim.received().size();
        EXPECT_EQ(VAPI_Loopback(kA, kB, 7, nullptr), VAPI_ERR_PREREQ);
        EXPECT_EQ(sim.received().size(), base);
        // A refusal must not leave a request queued on either connection, or later calls would
        // wait behind it.
        EXPECT_TRUE(idle());
    }
}

TEST_F(Loop, AFailedStepOnEitherConnectionEndsTheRequest) {
    struct Case {
        const char* what;
        uint8_t type;
        std::vector<DspSimScript> scripts;
        VapiStatus result;
        size_t commands;
    };
    const DspSimScript ok{};
    // The scripts answer the coming commands in order, and ok lets one through. An error code from
    // the DSP comes back negated: 4 gives -4. The last column shows that the failed command is the
    // last one sent, so a refusal of the first connection never reaches the second.
    const std::vector<Case> cases = {
        {"first refused", 6, {{DspSimScript::Normal, 0, 4}}, -4, 1},
        {"second refused", 6, {ok, {DspSimScript::Normal, 0, 7}}, -7, 2},
        {"second lost", 5, {ok, {DspSimScript::NoAnswer}}, VAPI_ERR_TIMEOUT, 2},
        {"redirect refused", 7, {ok, ok, {DspSimScript::Normal, 0, 3}}, -3, 3},
        {"second voice off wrong", 11, {ok, {DspSimScript::WrongFcode}}, VAPI_ERR_UNEXPECTED_RESP, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const DspSimScript& s : c.scripts) sim.script_next(s);
        const size_t base = sim.received().size();
        EXPECT_EQ(VAPI_Loopback(kA, kB, c.type, nullptr), c.result);
        EXPECT_EQ(loop_cmds(sim, base).size(), c.commands);
        EXPECT_TRUE(idle());
        // Type 11 clears voice in the parameters and type 7 refuses without it, so voice is
        // switched on again after each case.
        voip(a)->stVopena.uVoiceOperation = 1;
        voip(b)->stVopena.uVoiceOperation = 1;
    }
    // Both channels take requests again.
    EXPECT_EQ(VAPI_Loopback(kA, kB, 6, nullptr), 0);
}

TEST_F(Loop, AsynchronousPairCompletesOnce) {
    SRequest r{5, rec_completion};
    EXPECT_EQ(VAPI_Loopback(kA, kB, 7, &r), VAPI_ERR_PENDING);
    ASSERT_TRUE(wait_until([] { return g_rec.done_count() == 1; }));
    // The callback can be seen before the request has left both lists, so this is waited for
    // separately.
    ASSERT_TRUE(wait_until([&] { return idle(); }));
    // A pair refused before any command reports only by its return.
    voip(b)->stVopena.uRtpHeaderPT = 18;
    EXPECT_EQ(VAPI_Loopback(kA, kB, 7, &r), VAPI_ERR_PREREQ);
    std::lock_guard<std::mutex> l(g_rec.m);
    // Still one record: the first pair reported once, under the first connection's id, though it
    // sent commands on both channels, and the refused call added none.
    ASSERT_EQ(g_rec.done.size(), 1u);
    EXPECT_EQ(g_rec.done[0].result, 0);
    EXPECT_EQ(g_rec.done[0].id, kA);
    EXPECT_EQ(g_rec.done[0].req_id, 5u);
}
