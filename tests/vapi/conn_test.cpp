// Connections on the simulated DSP: the creation, change and destruction
// sequences as the DSP receives them, the DSP's channel ids kept per
// connection, failures of each step and what the connection is left as,
// and eight connections driven end to end.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/vapi/conn_support.h"

namespace {

// Drives the connection calls through the library and compares what the simulated DSP received, as
// text lines, with the expected sequences. Tests that look at traffic first store the number of
// received messages as `base`, so that earlier commands do not count. The DSP's view is then set
// against the library's own: the registered connection, its channel id and its parameter block.
// Failures are produced by scripting the simulator, either with a status for one command or with
// an answer that never comes. Asynchronous calls are followed through the recorder `g_rec`, whose
// entries are read under its mutex.
const std::vector<std::string> kVoipOptions = {"8001", "8000", "8006", "8090", "8005", "805b", "8002", "8092"};

// The option commands travel together in one message and so make one line: channel 0x0002 gives
// "0002:8001,8000,8006,8090,8005,805b,8002,8092".
std::string options_line(uint16_t chnl) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04x:", chnl);
    std::string s = buf;
    for (size_t i = 0; i < kVoipOptions.size(); i++) s += (i ? "," : "") + kVoipOptions[i];
    return s;
}

// Null for an id that is not registered. The tests dereference the result at once, so they call it
// only while the connection exists.
SVoIPParams* voip(ConnId id) {
    SChnl* c = DMGR_GetConnection(id);
    return c ? static_cast<SVoIPParams*>(c->pvConnParams) : nullptr;
}

class Conn : public VapiLib {
protected:
    VapiStatus create(ConnId id, uint16_t timeslot = 4, uint8_t law = 0) {
        // Without a completion callback the call waits and returns the final status. With one it
        // would return VAPI_ERR_PENDING, as the asynchronous tests show.
        SRequest r{0, nullptr};
        return VAPI_CreateConnection(0, id, VAPI_CONN_VOIP, timeslot, law, &r, nullptr);
    }
    // Sends the voice-operation command through a connection-level
    // pass-through (the library keeps its parameter block in step).
    VapiStatus voice(ConnId id, uint16_t op) {
        PtMsg m;
        // Channel 0 is only a filler: the connection id given to VAPI_PassThru decides the channel
        // the DSP sees. The eight-connection test confirms this with its "<channel>:8090" lines.
        pt_build(&m, 0, CMD_CLASS_CONN, CMD_TYPE_CMD, 0x8000, {op});
        return VAPI_PassThru(id, 0, &m.msg, nullptr, nullptr, nullptr);
    }
};

}  // namespace

TEST_F(Conn, CreationSequencesAndChannelIds) {
    const size_t base = sim.received().size();
    // Timeslot and law differ between the two connections, so that values mixed up between them
    // would show.
    ASSERT_EQ(create(10, 7, 1), 0);
    SChnl* c = DMGR_GetConnection(10);
    ASSERT_NE(c, nullptr);
    const uint16_t first = c->usChnlId;
    // The first creation enables multi-command mode and asks for the feature
    // set; the later ones go straight to the channel creation.
    ASSERT_EQ(create(11, 8), 0);
    const uint16_t second = DMGR_GetConnection(11)->usChnlId;
    EXPECT_NE(first, second);
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{"ffff:010a", "ffff:0013", "ffff:0010",
                                                                options_line(first), "ffff:0010",
                                                                options_line(second)}));
    EXPECT_EQ(dev->ucMultiCmd, 1);
    EXPECT_EQ(dev->ucFeatures, 1);
    // The DSP's channel kept per connection, with its type and timeslot.
    DspSimChannel s = sim.channel(first);
    EXPECT_TRUE(s.exists);
    EXPECT_EQ(s.type, VAPI_CONN_VOIP);
    EXPECT_EQ(s.timeslot, 7);
    EXPECT_TRUE(s.voice_on);
    EXPECT_EQ(sim.channel(second).timeslot, 8);
    // The law is the companding bit of the voice options.
    std::vector<DspSimMsg> all = sim.received();
    // Counted from `base`, message 3 is the first connection's option group and message 5 the
    // second's. Frame 0 is command 8001, and its parameter 0 is the reserved word, so the options
    // start at index 1.
    EXPECT_EQ(all[base + 3].frames[0].params.at(1) & 1, 1);
    EXPECT_EQ(all[base + 5].frames[0].params.at(1) & 1, 0);
    EXPECT_EQ(voip(10)->stVopena.uVoiceOperation, 1u);
    EXPECT_EQ(voip(10)->stVceopt.V7, 1);
}

TEST_F(Conn, CreationRefusalsSendNothing) {
    ASSERT_EQ(create(1), 0);
    const size_t base = sim.received().size();
    // The id is already in use by the connection created above.
    EXPECT_EQ(create(1), VAPI_ERR_INVALID_CONNID);
    // Law 2 is out of range; the other tests create with 0 and 1.
    EXPECT_EQ(VAPI_CreateConnection(0, 2, VAPI_CONN_VOIP, 4, 2, nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_CreateConnection(9, 2, VAPI_CONN_VOIP, 4, 0, nullptr, nullptr), VAPI_ERR_INVALID_DEVID);
    // The state is written by hand to imitate a device that is not up, then put back to 3 for the
    // rest of the test and the fixture.
    dev->ucState = 0;
    EXPECT_EQ(create(2), VAPI_ERR_DEV_NOT_UP);
    dev->ucState = 3;
    // An unchanged count proves that each refusal came before any message was sent.
    EXPECT_EQ(sim.received().size(), base);
    EXPECT_EQ(DMGR_GetConnection(2), nullptr);
}

TEST_F(Conn, FeatureQueryRefusedStillCreates) {
    sim.set_status(0x0013, 3);
    ASSERT_EQ(create(1), 0);
    // A refused query is remembered as 2, an answered one as 1 (see the creation test), and the
    // creation goes on either way.
    EXPECT_EQ(dev->ucFeatures, 2);
    EXPECT_NE(DMGR_GetConnection(1), nullptr);
}

namespace {
struct CreateFailCase {
    const char* name;
    std::vector<DspSimScript> scripts;  // groups: multi enable, feature, channel, options
    // Command that the DSP refuses with status 5; 0 when the case works by scripts alone.
    uint16_t status_fcode;
    // A DSP status comes back negated, so status 5 is expected as -5.
    VapiStatus expect;
    bool registered;  // the connection exists afterwards
};

// Stands for a normal answer and fills the steps before the one under test: {kOk, kOk, kLost}
// answers the multi-command enable and the feature query and loses the channel creation.
const DspSimScript kOk{};
const DspSimScript kLost{DspSimScript::NoAnswer, 0, -1};

// The dividing line is the channel creation. A failure up to there leaves no connection; a failure
// in the options comes when the DSP channel already exists, so the connection stays registered and
// can be destroyed.
const CreateFailCase kCreateFails[] = {
    {"ChannelRefused", {}, 0x0010, -5, false},
    {"ChannelTimeout", {kOk, kOk, kLost}, 0, VAPI_ERR_TIMEOUT, false},
    {"MultiEnableTimeout", {kLost}, 0, VAPI_ERR_TIMEOUT, false},
    {"OptionRefused", {}, 0x8090, -5, true},
    {"OptionsTimeout", {kOk, kOk, kOk, kLost}, 0, VAPI_ERR_TIMEOUT, true},
};

class ConnCreateFail : public Conn, public ::testing::WithParamInterface<CreateFailCase> {};
}  // namespace

TEST_P(ConnCreateFail, LeavesConnectionAsStated) {
    const CreateFailCase& c = GetParam();
    for (const DspSimScript& s : c.scripts) sim.script_next(s);
    if (c.status_fcode) sim.set_status(c.status_fcode, 5);
    EXPECT_EQ(create(3), c.expect);
    SChnl* ch = DMGR_GetConnection(3);
    EXPECT_EQ(ch != nullptr, c.registered);
    // The status stays set until it is cleared. Left in place, it would also refuse the creation
    // of connection 4 below.
    if (c.status_fcode) sim.set_status(c.status_fcode, 0);
    if (ch) {
        // Registered with its DSP channel: destroying it releases both.
        const uint16_t id = ch->usChnlId;
        // The channel id was copied out beforehand, because `ch` must not be used once the
        // connection is destroyed.
        EXPECT_EQ(VAPI_DestroyConnection(3, nullptr), 0);
        EXPECT_EQ(DMGR_GetConnection(3), nullptr);
        EXPECT_FALSE(sim.channel(id).exists);
    }
    // The supervisor channel goes on with the next creation.
    EXPECT_EQ(create(4), 0);
    EXPECT_NE(DMGR_GetConnection(4), nullptr);
}

// The case name becomes part of the test name, so names must be unique and consist of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Steps, ConnCreateFail, ::testing::ValuesIn(kCreateFails),
                         [](const ::testing::TestParamInfo<CreateFailCase>& i) { return std::string(i.param.name); });

TEST_F(Conn, AsynchronousCreationCompletesByCallback) {
    SRequest r{77, rec_completion};
    // VAPI_ERR_PENDING only says that the request was accepted; the outcome arrives through
    // rec_completion.
    EXPECT_EQ(VAPI_CreateConnection(0, 5, VAPI_CONN_VOIP, 4, 0, &r, nullptr), VAPI_ERR_PENDING);
    ASSERT_TRUE(wait_until([] { return g_rec.done_count() == 1; }));
    {
        // The lock lives in its own block so that it is released before the test waits for the
        // next completion.
        std::lock_guard<std::mutex> l(g_rec.m);
        EXPECT_EQ(g_rec.done[0].id, 5u);
        EXPECT_EQ(g_rec.done[0].result, 0);
        EXPECT_EQ(g_rec.done[0].req_id, 77u);
    }
    EXPECT_NE(DMGR_GetConnection(5), nullptr);
    // A failing one reports its failure there and leaves nothing behind.
    sim.set_status(0x0010, 6);
    EXPECT_EQ(VAPI_CreateConnection(0, 6, VAPI_CONN_VOIP, 4, 0, &r, nullptr), VAPI_ERR_PENDING);
    ASSERT_TRUE(wait_until([] { return g_rec.done_count() == 2; }));
    std::lock_guard<std::mutex> l(g_rec.m);
    // Status 6 from the DSP reaches the callback as -6, the same negation as in a synchronous
    // call.
    EXPECT_EQ(g_rec.done[1].result, -6);
    EXPECT_EQ(DMGR_GetConnection(6), nullptr);
}

TEST_F(Conn, DestructionSequences) {
    ASSERT_EQ(create(1), 0);
    ASSERT_EQ(create(2), 0);
    // Both ids are read now, since the lookup returns null after the destruction.
    const uint16_t c1 = DMGR_GetConnection(1)->usChnlId;
    const uint16_t c2 = DMGR_GetConnection(2)->usChnlId;
    // Voice on: voice off on the connection's channel, then the channel
    // removed on the supervisor channel.
    size_t base = sim.received().size();
    ASSERT_EQ(VAPI_DestroyConnection(1, nullptr), 0);
    char l1[16];
    std::snprintf(l1, sizeof l1, "%04x:8000", c1);
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{l1, "ffff:0011"}));
    // Counting from the end, message 0 is the removal, which names the channel in its parameter,
    // and message 1 is the voice command with operation 0.
    EXPECT_EQ(sim_frame(sim, 0).params.at(1), c1);
    EXPECT_EQ(sim_frame(sim, 1).params.at(1), 0);
    EXPECT_EQ(DMGR_GetConnection(1), nullptr);
    EXPECT_FALSE(sim.channel(c1).exists);
    // Voice closed before: no voice-off command.
    ASSERT_EQ(voice(2, 0), 0);
    // The pass-through has also updated the library's own parameter block, which now shows the
    // voice path as closed.
    EXPECT_EQ(voip(2)->stVopena.uVoiceOperation, 0u);
    base = sim.received().size();
    ASSERT_EQ(VAPI_DestroyConnection(2, nullptr), 0);
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{"ffff:0011"}));
    EXPECT_FALSE(sim.channel(c2).exists);
    EXPECT_EQ(VAPI_DestroyConnection(2, nullptr), VAPI_ERR_INVALID_CONNID);
}

namespace {
struct DestroyFailCase {
    const char* name;
    std::vector<DspSimScript> scripts;  // groups: voice off, channel removal
    uint16_t status_fcode;
    VapiStatus expect;
    // False when the voice-off step fails: the sequence ends there and the DSP keeps its channel.
    bool removal_sent;
};
// Creation leaves voice on, so a destruction has two steps here. Status 4 is expected as -4, and a
// lost answer as a timeout.
const DestroyFailCase kDestroyFails[] = {
    {"VoiceOffRefused", {}, 0x8000, -4, false},
    {"VoiceOffTimeout", {kLost}, 0, VAPI_ERR_TIMEOUT, false},
    {"RemovalRefused", {}, 0x0011, -4, true},
    {"RemovalTimeout", {kOk, kLost}, 0, VAPI_ERR_TIMEOUT, true},
};
class ConnDestroyFail : public Conn, public ::testing::WithParamInterface<DestroyFailCase> {};
}  // namespace

TEST_P(ConnDestroyFail, ConnectionStaysUsable) {
    const DestroyFailCase& c = GetParam();
    ASSERT_EQ(create(1), 0);
    const uint16_t id = DMGR_GetConnection(1)->usChnlId;
    // Scripts are queued only after the creation, so the first one meets the voice-off command and
    // not a creation step.
    for (const DspSimScript& s : c.scripts) sim.script_next(s);
    if (c.status_fcode) sim.set_status(c.status_fcode, 4);
    EXPECT_EQ(VAPI_DestroyConnection(1, nullptr), c.expect);
    SChnl* ch = DMGR_GetConnection(1);
    ASSERT_NE(ch, nullptr);
    // State 0 means that the failed destruction no longer holds the connection; while one is
    // pending, requests get VAPI_ERR_CONN_DESTROYING.
    EXPECT_EQ(ch->ucState, 0);
    // Checked only when no removal went out. Once it was sent, the test makes no claim about the
    // DSP's channel until the second destruction.
    if (!c.removal_sent) {
        EXPECT_TRUE(sim.channel(id).exists);
    }
    if (c.status_fcode) sim.set_status(c.status_fcode, 0);
    // It takes requests again, and a second destruction succeeds.
    EXPECT_EQ(VAPI_DisableConnection(1, nullptr), 0);
    EXPECT_EQ(VAPI_DestroyConnection(1, nullptr), 0);
    EXPECT_EQ(DMGR_GetConnection(1), nullptr);
    EXPECT_FALSE(sim.channel(id).exists);
}

INSTANTIATE_TEST_SUITE_P(Steps, ConnDestroyFail, ::testing::ValuesIn(kDestroyFails),
                         [](const ::testing::TestParamInfo<DestroyFailCase>& i) { return std::string(i.param.name); });

TEST_F(Conn, AsynchronousDestructionAndRequestsAroundIt) {
    ASSERT_EQ(create(1), 0);
    ASSERT_EQ(create(2), 0);
    // A request running on the connection: the destruction queues behind it,
    // anything submitted after the destruction is refused.
    sim.set_delay_ms(30);
    SRequest pt{1, rec_completion};
    PtMsg m;
    pt_build(&m, 0, CMD_CLASS_CONN, CMD_TYPE_CMD, 0x8090, {10, 20, 30, 1000, 0, 40});
    EXPECT_EQ(VAPI_PassThru(1, 0, &m.msg, &pt, nullptr, nullptr), VAPI_ERR_PENDING);
    SRequest rd{2, rec_completion};
    // The delayed answer keeps the pass-through running at this point, so the destruction really
    // has to queue.
    EXPECT_EQ(VAPI_DestroyConnection(1, &rd), VAPI_ERR_PENDING);
    // These calls are refused at once, although the destruction itself has not started on the DSP
    // yet.
    EXPECT_EQ(VAPI_DisableConnection(1, nullptr), VAPI_ERR_CONN_DESTROYING);
    EXPECT_EQ(VAPI_PassThru(1, 0, &m.msg, nullptr, nullptr, nullptr), VAPI_ERR_CONN_DESTROYING);
    ASSERT_TRUE(wait_until([] { return g_rec.done_count() == 2; }));
    {
        std::lock_guard<std::mutex> l(g_rec.m);
        // Completions arrive in the order of submission: request 1 is the pass-through, request 2
        // the destruction.
        EXPECT_EQ(g_rec.done[0].req_id, 1u);
        EXPECT_EQ(g_rec.done[0].result, 0);
        EXPECT_EQ(g_rec.done[1].req_id, 2u);
        EXPECT_EQ(g_rec.done[1].id, 1u);
        EXPECT_EQ(g_rec.done[1].result, 0);
    }
    EXPECT_EQ(DMGR_GetConnection(1), nullptr);
    // An asynchronous destruction that the DSP refuses reports it by callback.
    sim.set_delay_ms(0);
    sim.set_status(0x0011, 9);
    // The request can be reused because its earlier completion has already been seen; the new id
    // tells the two apart.
    rd.uiReqId = 3;
    EXPECT_EQ(VAPI_DestroyConnection(2, &rd), VAPI_ERR_PENDING);
    ASSERT_TRUE(wait_until([] { return g_rec.done_count() == 3; }));
    {
        std::lock_guard<std::mutex> l(g_rec.m);
        EXPECT_EQ(g_rec.done[2].req_id, 3u);
        EXPECT_EQ(g_rec.done[2].result, -9);
    }
    // As in the synchronous case, a refused destruction leaves the connection registered and back
    // in state 0.
    ASSERT_NE(DMGR_GetConnection(2), nullptr);
    EXPECT_EQ(DMGR_GetConnection(2)->ucState, 0);
}

TEST_F(Conn, ParticipantDestructionSendsParticipantCommand) {
    ASSERT_EQ(create(1), 0);
    // With voice closed first, the removal is the only message to expect.
    ASSERT_EQ(voice(1, 0), 0);
    SChnl* c = DMGR_GetConnection(1);
    const uint16_t part = c->usChnlId;
    // The conference is put together by hand in the library's tables; no conference command goes
    // to the DSP.
    SConf* conf = DMGR_AddConf(dev, 12, 500);
    ASSERT_NE(conf, nullptr);
    conf->usConfNo = 12;
    conf->pstDev = dev;
    c->ucPartKind = 0;
    c->pstConf = conf;
    // The link must exist in both directions, and the participant table is indexed by the DSP
    // channel id, not by the connection id.
    conf->apstParticipants[c->usChnlId] = c;
    const size_t base = sim.received().size();
    ASSERT_EQ(VAPI_DestroyConnection(1, nullptr), 0);
    // A participant is removed with 9313 in place of the 0011 used for a plain connection.
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{"ffff:9313"}));
    DspSimFrame f = sim_frame(sim, 0);
    EXPECT_EQ(f.params.at(1), part);
    // The second parameter names the conference, the number set in usConfNo above.
    EXPECT_EQ(f.params.at(2), 12);
    EXPECT_EQ(DMGR_GetConnection(1), nullptr);
    // The slot must be cleared, or the conference would keep a pointer to a destroyed connection.
    // The conference itself survives and is removed by the test.
    EXPECT_EQ(conf->apstParticipants[part], nullptr);
    DMGR_RemoveConf(dev, 12);
}

TEST_F(Conn, EnableAndDisableSequences) {
    ASSERT_EQ(create(1), 0);
    const uint16_t ch = DMGR_GetConnection(1)->usChnlId;
    char opt[16], vop[16];
    std::snprintf(opt, sizeof opt, "%04x:8001", ch);
    std::snprintf(vop, sizeof vop, "%04x:8000", ch);
    // Voice open: disabling changes only the voice options (V4 set).
    size_t base = sim.received().size();
    ASSERT_EQ(VAPI_DisableConnection(1, nullptr), 0);
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{opt}));
    // V4 is bit 3 of the first option word: a word of 0x08 gives (0x08 >> 3) & 1 = 1.
    EXPECT_EQ((sim_frame(sim, 0).params.at(1) >> 3) & 1, 1);
    // Voice closed: disabling opens the voice path again.
    ASSERT_EQ(voice(1, 0), 0);
    base = sim.received().size();
    ASSERT_EQ(VAPI_DisableConnection(1, nullptr), 0);
    // Two lines mean two separate messages, with the options sent before the voice path is opened.
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{opt, vop}));
    EXPECT_EQ(sim_frame(sim, 0).params.at(1), 1);
    EXPECT_EQ(voip(1)->stVopena.uVoiceOperation, 1u);
    // Enabling needs the device's IP service mode: none yet.
    base = sim.received().size();
    EXPECT_EQ(VAPI_EnableConnection(1, nullptr), VAPI_ERR_NO_IP_MODE);
    // IP mode set by a device-level pass-through: the connection's IP header
    // is still missing.
    PtMsg m;
    pt_build(&m, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_CMD, 0x0302, {1});
    ASSERT_EQ(VAPI_PassThru(0, 1, &m.msg, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(dev->ucIpServiceMode, 1);
    EXPECT_EQ(VAPI_EnableConnection(1, nullptr), VAPI_ERR_NO_IP_MODE);
    // `base` was taken before the first refused enable, so this single line also proves that
    // neither refusal sent anything.
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{"ffff:0302"}));
    // Set directly, in place of a real IP header set-up, to satisfy the last condition for
    // enabling.
    DMGR_GetConnection(1)->ucIpHdrSet = 1;
    base = sim.received().size();
    ASSERT_EQ(VAPI_EnableConnection(1, nullptr), 0);
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{opt}));
    // Enabling sends the same option command as disabling, this time with V4 cleared.
    EXPECT_EQ((sim_frame(sim, 0).params.at(1) >> 3) & 1, 0);
    // A refused option command is the call's result.
    sim.set_status(0x8001, 2);
    EXPECT_EQ(VAPI_DisableConnection(1, nullptr), -2);
    EXPECT_EQ(VAPI_EnableConnection(99, nullptr), VAPI_ERR_INVALID_CONNID);
}

TEST_F(Conn, EightConnectionsEndToEnd) {
    const size_t base = sim.received().size();
    // The two set-up commands are expected once only, before the first connection. The list then
    // grows in step with the calls.
    std::vector<std::string> expect = {"ffff:010a", "ffff:0013"};
    uint16_t chnl[8];
    for (ConnId i = 0; i < 8; i++) {
        ASSERT_EQ(create(i, static_cast<uint16_t>(i * 2)), 0) << i;
        chnl[i] = DMGR_GetConnection(i)->usChnlId;
        expect.push_back("ffff:0010");
        expect.push_back(options_line(chnl[i]));
    }
    char buf[32];
    for (ConnId i = 0; i < 8; i++) {
        // A jitter-buffer command and its answer on each connection.
        PtMsg m;
        // The connection's number is the first jitter-buffer word, so the J[0] check below would
        // reveal a block updated for the wrong connection.
        pt_build(&m, 0, CMD_CLASS_CONN, CMD_TYPE_CMD, 0x8090, {static_cast<uint16_t>(i), 20, 30, 1000, 0, 40});
        uint8_t ans[64];
        // Goes in as the size of the buffer and comes back as the length of the answer.
        uint32_t len = sizeof ans;
        ASSERT_EQ(VAPI_PassThru(i, 0, &m.msg, nullptr, ans, &len), 0) << i;
        ASSERT_GE(len, 10u);
        // The command code is the 16-bit word at offset 4 of the answer; the length check above
        // makes sure it was filled.
        EXPECT_EQ(fifo_get16(ans + 4), 0x8090);
        EXPECT_EQ(voip(i)->stJbopt.J[0], i);
        std::snprintf(buf, sizeof buf, "%04x:8090", chnl[i]);
        expect.push_back(buf);
    }
    for (ConnId i = 0; i < 8; i++) {
        ASSERT_EQ(VAPI_DestroyConnection(i, nullptr), 0) << i;
        // Voice is still on from the creation, so each destruction takes two messages.
        std::snprintf(buf, sizeof buf, "%04x:8000", chnl[i]);
        expect.push_back(buf);
        expect.push_back("ffff:0011");
    }
    // One comparison covers the order of the whole run: 2 set-up lines, 16 for creation, 8 for the
    // jitter buffer and 16 for destruction, 42 in total.
    EXPECT_EQ(sim_lines(sim, base), expect);
    for (ConnId i = 0; i < 8; i++) {
        EXPECT_EQ(DMGR_GetConnection(i), nullptr);
        EXPECT_FALSE(sim.channel(chnl[i]).exists);
    }
    // No request may be left in the queue after all this traffic.
    EXPECT_EQ(vapi_stat.vapi_frames_queued, 0u);
}

TEST_F(Conn, DeviceClosedDuringDestruction) {
    ASSERT_EQ(create(1), 0);
    ASSERT_EQ(create(2), 0);
    // The removal goes unanswered: the hand-over copy waits on the
    // supervisor channel when the device is closed.
    sim.script_next(kOk);
    sim.script_next(kLost);
    const size_t base = sim.received().size();
    SRequest r{5, rec_completion};
    ASSERT_EQ(VAPI_DestroyConnection(1, &r), VAPI_ERR_PENDING);
    // Both the voice-off and the removal must have reached the DSP, so that the close falls in the
    // wait for the lost answer.
    ASSERT_TRUE(sim.wait_received(base + 2, kTestWaitMs));
    EXPECT_EQ(VAPI_CloseDevice(0, 0), 0);
    EXPECT_EQ(DMGR_GetConnection(1), nullptr);
    // The close takes away the idle connection as well as the one being destroyed.
    EXPECT_EQ(DMGR_GetConnection(2), nullptr);
    EXPECT_EQ(DMGR_GetDevice(0), nullptr);
}
