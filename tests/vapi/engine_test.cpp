// Request engine against the simulated DSP: results by the DSP's answer,
// synchronous and asynchronous completion, order per channel, sequence
// index, launch failures and indications, checks of responses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/vapi/engine_support.h"

namespace {

// A group of connection commands (three) or supervisor commands (two).
TestCmd* conn_group(uint16_t chnl, int count) {
    // Holds at most three commands. Each carries its own position as parameter, and the group
    // always starts with 0x8005, so setting a status for 0x8002 fails the second command and
    // leaves the first alone.
    TestCmd* d = test_cmd_new();
    const uint16_t fcodes[] = {0x8005, 0x8002, 0x8006};
    for (int i = 0; i < count; i++) test_put(d, chnl, CMD_CLASS_CONN, CMD_TYPE_CMD, fcodes[i], {static_cast<uint16_t>(i)});
    return d;
}

// At most two commands, 0x0105 and then 0x0304.
TestCmd* supv_group(int count) {
    TestCmd* d = test_cmd_new();
    const uint16_t fcodes[] = {0x0105, 0x0304};
    for (int i = 0; i < count; i++) test_put(d, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_CMD, fcodes[i], {1});
    return d;
}

// A case disturbs the DSP in one of two ways: `script` shapes the next answer as a whole, while
// failing_fcode makes one command of a group fail.
struct AnswerCase {
    const char* name;
    bool supervisor;
    int commands;
    DspSimScript script;
    uint16_t failing_fcode;  // answered with status 9 when not 0
    VapiStatus expect;
};

// A DSP status comes back negated, so 7 becomes -7. A stale answer is dropped, not reported, and
// the request then ends by time-out. In the partial case one of three commands is answered, which
// must not pass as success. For a supervisor group only the first response counts, so status 9 on
// 0x0304 still gives 0.
const AnswerCase kAnswerCases[] = {
    {"Success", false, 1, {}, 0, 0},
    {"GroupSuccess", false, 3, {}, 0, 0},
    {"DspStatus", false, 1, {DspSimScript::Normal, 0, 7}, 0, -7},
    {"NoAnswerTimesOut", false, 1, {DspSimScript::NoAnswer, 0, -1}, 0, VAPI_ERR_TIMEOUT},
    {"WrongClass", false, 1, {DspSimScript::WrongClass, 0, -1}, 0, VAPI_ERR_UNEXPECTED_RESP},
    {"WrongFcode", true, 1, {DspSimScript::WrongFcode, 0, -1}, 0, VAPI_ERR_UNEXPECTED_RESP},
    {"StaleIndexDroppedThenTimeout", false, 1, {DspSimScript::StaleIndex, 0, -1}, 0, VAPI_ERR_TIMEOUT},
    {"PartialGroupIsNoSuccess", false, 3, {DspSimScript::Partial, 1, -1}, 0, VAPI_ERR_UNEXPECTED_RESP},
    {"SecondCommandFails", false, 3, {}, 0x8002, -9},
    {"SupervisorChecksFirstOnly", true, 2, {}, 0x0304, 0},
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in failure messages,
// so it has to stay in the namespace of AnswerCase.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class EngineAnswer : public VapiLib, public ::testing::WithParamInterface<AnswerCase> {};

}  // namespace

// Runs each case twice over: first the disturbed request, then a plain one on the same channel,
// which shows that no failure leaves the channel busy or its sequence index out of step.
TEST_P(EngineAnswer, SynchronousResult) {
    const AnswerCase& c = GetParam();
    SChnl* ch = c.supervisor ? supv : add_conn(3, 103);
    ASSERT_NE(ch, nullptr);
    sim.script_next(c.script);
    if (c.failing_fcode) sim.set_status(c.failing_fcode, 9);
    TestCmd* d = c.supervisor ? supv_group(c.commands) : conn_group(3, c.commands);
    EXPECT_EQ(run_sync(ch, d), c.expect);
    // The channel takes the next request normally afterwards.
    sim.set_status(c.failing_fcode ? c.failing_fcode : 1, 0);
    EXPECT_EQ(run_sync(ch, c.supervisor ? supv_group(1) : conn_group(3, 1)), 0);
}

// The same table must give the same results through the callback. Submission itself reports
// VAPI_ERR_PENDING even when the request is going to fail.
TEST_P(EngineAnswer, AsynchronousResult) {
    const AnswerCase& c = GetParam();
    SChnl* ch = c.supervisor ? supv : add_conn(3, 103);
    ASSERT_NE(ch, nullptr);
    sim.script_next(c.script);
    if (c.failing_fcode) sim.set_status(c.failing_fcode, 9);
    TestCmd* d = c.supervisor ? supv_group(c.commands) : conn_group(3, c.commands);
    EXPECT_EQ(VCORE_ProcessRequest(ch, test_req(d, rec_completion, 5, 103)), VAPI_ERR_PENDING);
    ASSERT_TRUE(wait_until([] { return g_rec.done_count() == 1; }));
    std::lock_guard<std::mutex> l(g_rec.m);
    EXPECT_EQ(g_rec.done[0].result, c.expect);
    EXPECT_EQ(g_rec.done[0].req_id, 5u);
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Answers, EngineAnswer, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.name); });

using Engine = VapiLib;

TEST_F(Engine, AsynchronousCompletionsInOrderOnReceiveThread) {
    SChnl* ch = add_conn(3, 103);
    ASSERT_NE(ch, nullptr);
    sim.set_delay_ms(20);  // the second request finds the first still running
    sim.set_status(0x8002, 4);
    EXPECT_EQ(VCORE_ProcessRequest(ch, test_req(conn_group(3, 1), rec_completion, 1, 103)), VAPI_ERR_PENDING);
    // Built by hand because conn_group would put 0x8005 first; this request has to consist of the
    // failing 0x8002 alone.
    TestCmd* second = test_cmd_new();
    test_put(second, 3, CMD_CLASS_CONN, CMD_TYPE_CMD, 0x8002, {0});
    EXPECT_EQ(VCORE_ProcessRequest(ch, test_req(second, rec_completion, 2, 103)), VAPI_ERR_PENDING);
    // A synchronous request queued behind both waits for them.
    EXPECT_EQ(run_sync(ch, conn_group(3, 1)), 0);
    // Two completions are expected, not three, as the synchronous request has no callback.
    ASSERT_TRUE(wait_until([] { return g_rec.done_count() == 2; }));
    std::lock_guard<std::mutex> l(g_rec.m);
    EXPECT_EQ(g_rec.done[0].req_id, 1u);
    EXPECT_EQ(g_rec.done[0].result, 0);
    EXPECT_EQ(g_rec.done[0].id, 103u);
    EXPECT_EQ(g_rec.done[1].req_id, 2u);
    EXPECT_EQ(g_rec.done[1].result, -4);
    // The callback runs on a thread other than the submitter's, so callback code must lock
    // whatever it shares with the caller.
    EXPECT_NE(g_rec.done[0].thread, std::this_thread::get_id());
}

// The fixture's one-second response time-out applies here, and it must come through the callback,
// since the submission has returned long before.
TEST_F(Engine, AsynchronousTimeoutReachesCallback) {
    sim.script_next({DspSimScript::NoAnswer, 0, -1});
    EXPECT_EQ(VCORE_ProcessRequest(supv, test_req(supv_group(1), rec_completion, 7, 0)), VAPI_ERR_PENDING);
    ASSERT_TRUE(wait_until([] { return g_rec.done_count() == 1; }));
    std::lock_guard<std::mutex> l(g_rec.m);
    EXPECT_EQ(g_rec.done[0].result, VAPI_ERR_TIMEOUT);
    EXPECT_EQ(g_rec.done[0].req_id, 7u);
}

// After 255 the index goes to 1 and skips 0. The first command is sent with 255 and the second
// with 1, leaving 2 for the next one.
TEST_F(Engine, SequenceIndexWrapsAndStampsEveryCommand) {
    supv->ucSeqIndex = 255;
    EXPECT_EQ(run_sync(supv, supv_group(1)), 0);
    EXPECT_EQ(supv->ucSeqIndex, 1);
    EXPECT_EQ(run_sync(supv, supv_group(1)), 0);
    auto got = sim.received();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2].frames[0].index, 255);
    EXPECT_EQ(got.back().frames[0].index, 1);
    EXPECT_EQ(supv->ucSeqIndex, 2);
}

// Answers fed straight into the read callback while the DSP stays silent.
TEST_F(Engine, IndexZeroAcceptedPreviousIndexDropped) {
    stVAPIConfig_g.uiRespTimeout = 30;  // no time-out in this test
    sim.script_next({DspSimScript::NoAnswer, 0, -1});
    EXPECT_EQ(VCORE_ProcessRequest(supv, test_req(supv_group(1), rec_completion, 1, 0)), VAPI_ERR_PENDING);
    // The request must be on its way before answers are injected, otherwise there would be nothing
    // for them to match.
    ASSERT_TRUE(sim.wait_received(1, kTestWaitMs));
    uint8_t fifo[12] = {10, 0, CMD_TYPE_RESP, CMD_CLASS_SUPV, 0x05, 0x01, 0, 0, 0, 0, 0, 0};
    SGtlMsg m{GTL_MSG_VALID | GTL_MSG_WORD_LAYOUT, 12, SUPV_CHANNEL, 0, 12, fifo};
    // Because the count skips 0, the predecessor of 1 is 255. Such a late answer must neither
    // complete the request nor move the index.
    fifo[1] = 0xFF;  // the index before the current one (1)
    VCORE_GTLReadCallback(0, &m);
    EXPECT_EQ(g_rec.done_count(), 0u);
    EXPECT_EQ(supv->ucSeqIndex, 1);
    // An answer with index 0 is accepted whatever the current index is, here 1. The read callback
    // completes the request on this thread, so the count can be checked without waiting.
    fifo[1] = 0;
    VCORE_GTLReadCallback(0, &m);
    ASSERT_EQ(g_rec.done_count(), 1u);
    EXPECT_EQ(g_rec.done[0].result, 0);
    EXPECT_EQ(supv->ucSeqIndex, 2);
}

TEST_F(Engine, SubmissionRefusals) {
    SChnl* ch = add_conn(3, 103);
    ASSERT_NE(ch, nullptr);
    EXPECT_EQ(VCORE_ProcessRequest(ch, nullptr), VAPI_ERR_INVALID_PARAM);  // idle list, nothing to relaunch
    EXPECT_EQ(VCORE_ProcessRequest(nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
    ch->ucState = 3;  // being destroyed
    // Asynchronous: the engine releases the refused request.
    EXPECT_EQ(VCORE_ProcessRequest(ch, test_req(conn_group(3, 1), rec_completion, 1, 103)), VAPI_ERR_CONN_DESTROYING);
    EXPECT_EQ(run_sync(ch, conn_group(3, 1)), VAPI_ERR_CONN_DESTROYING);
    // A refusal is reported by the return value alone: no callback runs and nothing reaches the
    // DSP.
    EXPECT_EQ(g_rec.done_count(), 0u);
    EXPECT_TRUE(sim.received().empty());
}

// TestMachine completes an indication during its launch, so submission returns 0 and not
// VAPI_ERR_PENDING. A caller must therefore not wait for the callback after a 0. The request still
// counts as completed in the statistics.
TEST_F(Engine, IndicationWithCallbackCompletesAtOnceWithoutCallback) {
    TestCmd* d = test_cmd_new();
    test_put(d, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_IND, 0x0105, {1});
    d->indication = 1;
    EXPECT_EQ(VCORE_ProcessRequest(supv, test_req(d, rec_completion, 1, 0)), 0);
    ASSERT_TRUE(sim.wait_received(1, kTestWaitMs));
    EXPECT_EQ(g_rec.done_count(), 0u);
    EXPECT_EQ(vapi_stat.vapi_frames_queued, 0u);
    EXPECT_EQ(vapi_stat.vapi_frames_completed, 1u);
}

TEST_F(Engine, FailedAsynchronousLaunchReturnsFailureWithoutCallback) {
    TestCmd* d = test_cmd_new();  // an empty FIFO: the transport refuses it
    // test_put would normally fill in these two fields. They are set by hand so that the zero FIFO
    // size is what makes the send fail.
    d->msg.msg_id = GTL_MSG_VALID | GTL_MSG_WORD_LAYOUT;
    d->msg.param2 = SUPV_CHANNEL;
    EXPECT_EQ(VCORE_ProcessRequest(supv, test_req(d, rec_completion, 1, 0)), GTL_ERR_ADAPTER);
    EXPECT_EQ(g_rec.done_count(), 0u);
    // The channel is free again for the next request.
    EXPECT_EQ(run_sync(supv, supv_group(1)), 0);
}

TEST_F(Engine, ClosingDeviceReleasesBlockedCaller) {
    // With 30 seconds to go, the blocked caller can only be released in good time by the close,
    // not by the response time-out.
    stVAPIConfig_g.uiRespTimeout = 30;
    SChnl* ch = add_conn(3, 103);
    ASSERT_NE(ch, nullptr);
    sim.script_next({DspSimScript::NoAnswer, 0, -1});
    // Starts at 1, which is neither success nor the expected error, so a thread that never stored
    // a result would be noticed.
    VapiStatus result = 1;
    std::thread t([&] {
        SVapiReq* r = test_req(conn_group(3, 1));
        VapiStatus st = VCORE_ProcessRequest(ch, r);
        result = st == 0 ? r->iResult : st;
        VCORE_FreeReq(r);
    });
    // Closing before the command has been sent would test a refused submission instead of a
    // blocked caller.
    ASSERT_TRUE(sim.wait_received(1, kTestWaitMs));
    EXPECT_EQ(VAPI_CloseDevice(0, 0), 0);
    // The join makes `result` readable without a lock and ensures the request has been freed
    // before the fixture is torn down.
    t.join();
    EXPECT_EQ(result, VAPI_ERR_CONN_DESTROYING);
}

TEST(EngineChecks, CheckStatusReadsOnlyWithinTheFifo) {
    // The status word sits at byte 8, so 3 there gives -3. The sizes used below cut the same
    // buffer short: 8 ends just before the status and 4 just before the function code.
    uint8_t f[12] = {10, 1, CMD_TYPE_RESP, CMD_CLASS_CONN, 0x05, 0x80, 0, 0, 3, 0, 0, 0};
    SGtlMsg m{GTL_MSG_VALID | GTL_MSG_WORD_LAYOUT, 12, 4, 0, 12, f};
    EXPECT_EQ(VCORE_CheckStatus(&m, 4, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8005), -3);
    EXPECT_EQ(VCORE_CheckStatus(&m, 5, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8005), VAPI_ERR_UNEXPECTED_RESP);
    m.fifo_size = 8;  // no status word
    EXPECT_EQ(VCORE_CheckStatus(&m, 4, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8005), VAPI_ERR_UNEXPECTED_RESP);
    m.fifo_size = 4;  // no function code
    EXPECT_EQ(VCORE_CheckStatus(&m, 4, CMD_CLASS_CONN, CMD_TYPE_RESP, 0x8005), VAPI_ERR_UNEXPECTED_RESP);
    EXPECT_EQ(VCORE_CheckStatus(nullptr, 4, 2, 2, 0), -1);
    // The engine's own messages have a null FIFO, so they must be recognised by msg_id before any
    // byte is read.
    SGtlMsg to{VCORE_TIMEOUT_MSG_ID, 0xFFFF, 4, 0xFFFF, 0, nullptr};
    EXPECT_EQ(VCORE_CheckStatus(&to, 4, 2, 2, 0), VAPI_ERR_TIMEOUT);
    SGtlMsg rp{VCORE_RECPLAY_MSG_ID, 0xFFFF, 4, 0xFFEE, 0, nullptr};
    EXPECT_EQ(VCORE_CheckStatus(&rp, 4, 2, 2, 0), VCORE_RECPLAY_END);
}

TEST(EngineChecks, MultiCheckOfUncheckedClassesAndNextCommand) {
    // Two commands of a class that is not checked: the group passes.
    uint8_t f[20] = {8, 1, 0, 3, 0x01, 0x00, 0, 0, 8, 0, 0, 3, 0x02, 0x00, 0, 0, 0, 0, 0, 0};
    SGtlMsg sent{GTL_MSG_VALID | GTL_MSG_WORD_LAYOUT, 20, 4, 0, 20, f};
    SChnl ch{};
    ch.usChnlId = 4;
    EXPECT_EQ(VCORE_CheckStatusMulti(&ch, &sent, &sent), 0);
    // The view walks to the second command and stops before the trailer.
    SGtlMsg v = sent;
    ASSERT_EQ(VCORE_GetNextMsg(&v), &v);
    EXPECT_EQ(v.fifo, f + 8);
    EXPECT_EQ(VCORE_GetNextMsg(&v), nullptr);
    // A zero length ends the walk instead of standing still.
    uint8_t z[12] = {};
    SGtlMsg zm{3, 12, 4, 0, 12, z};
    EXPECT_EQ(VCORE_GetNextMsg(&zm), nullptr);
}

namespace {
// A record-like request: state 1 sends a command, every later message is
// checked; the record/play end completes it with success.
VapiStatus RecMachine(SChnl* chnl, SGtlMsg* msg) {
    SVapiReq* r = VCORE_GetHeadAndAdvance(chnl);
    if (r == nullptr) return VAPI_ERR_ALREADY_INIT;
    if (r->usReqState == 1) {
        // The command goes into pvTempMsg because pvData already holds the record/play data with
        // its timer.
        TestCmd* d = test_cmd_new();
        test_put(d, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_CMD, 0x0105, {1});
        r->pvTempMsg = d;  // released by the engine at completion
        VapiStatus st = VCORE_SendMSPReq(chnl, &d->msg);
        return st ? VCORE_CompleteReq(chnl, r, st) : 0;
    }
    // This state takes either a DSP response or the terminator's message; the latter shows as
    // VCORE_RECPLAY_END and is turned into success below.
    VapiStatus st = VCORE_CheckStatus(msg, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_RESP, 0x0105);
    // The timer goes before the request is completed, while r and its data are certainly still
    // there, so it cannot fire for a finished request.
    UT_DeleteTimer(static_cast<SRecPlayData*>(r->pvData)->pstTimer);
    return VCORE_CompleteReq(chnl, r, st == VCORE_RECPLAY_END ? 0 : st);
}
}  // namespace

TEST_F(Engine, RecordPlayEndCompletesTheHeadRequest) {
    stVAPIConfig_g.uiRespTimeout = 30;
    sim.script_next({DspSimScript::NoAnswer, 0, -1});
    SVapiReq* r = VCORE_AllocReq();
    auto* data = static_cast<SRecPlayData*>(std::calloc(1, sizeof(SRecPlayData)));
    data->pstTimer = UT_CreateTimer();
    // Neither this timer nor the response time-out, both 30 seconds, should fire during the test;
    // the direct call to the terminator ends the request.
    UT_StartTimer(data->pstTimer, 30, VCORE_RecPlayTerminator, supv);
    r->pvData = data;
    r->pfnReqHdlr = RecMachine;
    r->pfnReqCompletionCallback = rec_completion;
    EXPECT_EQ(VCORE_ProcessRequest(supv, r), VAPI_ERR_PENDING);
    ASSERT_TRUE(sim.wait_received(1, kTestWaitMs));
    // Ending a recording counts as a completion like an answered command, so the sequence index
    // must move on by one.
    const uint8_t before = supv->ucSeqIndex;
    VCORE_RecPlayTerminator(supv);  // as its timer would
    ASSERT_EQ(g_rec.done_count(), 1u);
    EXPECT_EQ(g_rec.done[0].result, 0);
    EXPECT_EQ(supv->ucSeqIndex, before + 1);
    // With no request left the terminator does nothing.
    VCORE_RecPlayTerminator(supv);
    EXPECT_EQ(g_rec.done_count(), 1u);
}
