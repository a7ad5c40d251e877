// Tones and caller ID on the simulated DSP: the commands as the DSP gets
// them (the country tables, the caller-ID elements and messages, the
// detection modes), the calls' refusals, and the wait for the caller-ID
// generation end.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "tests/vapiconf/conf_support.h"

namespace {

// Fixture with one connection, id 1. The calls under test name the connection by that id, while
// captured commands and simulated events carry its DSP channel, which make_conn returns and chnl
// keeps for comparison.
class Tone : public ConfLib {
protected:
    void SetUp() override {
        ConfLib::SetUp();
        chnl = make_conn(1);
    }
    uint16_t chnl = 0;
};

// Both ends are included, so words(g, 9, 16) gives eight words; from above to gives an empty
// vector. Index 1 is a command's first parameter word.
std::vector<uint16_t> words(const Got& g, size_t from, size_t to) {
    std::vector<uint16_t> out;
    for (size_t k = from; k <= to; k++) out.push_back(g.at(k));
    return out;
}

}  // namespace

// Starts tones through the public call and compares the command the simulator received. A length
// counts 8 bytes of header plus two per word: 40 is 16 words, that is w1 to w8 and one step of
// eight; 72 is 32 words, so three steps; 24 leaves w1 to w8 with no step at all, which is why the
// last case has an empty step0.
TEST_F(Tone, ToneCommandsFromTheCountryTables) {
    struct Case {
        uint8_t dir, tone, country;
        uint8_t length;
        uint16_t w1;
        std::vector<uint16_t> step0;  // w9 to w16
    };
    const Case cases[] = {
        {0, 1, 0, 40, 0xFF00, {480, 232, 620, 232, 500, 500, 0, 0}},
        {0, 3, 0, 72, 0xFF00, {620, 232, 0, 0, 200, 200, 0, 0}},
        {1, 49, 0, 40, 0xFF01, {697, 220, 1209, 200, 100, 0, 0, 0}},
        {0, 38, 0, 40, 0x0008, {440, 212, 0, 0, 300, 300, 0, 0}},
        {0, 81, 0, 40, 0x0000, {941, 100, 1336, 100, 100, 0, 0, 0}},
        {0, 10, 1, 24, 0x0000, {}},
    };
    for (const Case& c : cases) {
        const size_t base = mark();
        ASSERT_EQ(VAPI_StartTone(1, c.dir, c.tone, c.country, nullptr), 0) << int(c.tone);
        // A call with a null request returns after its answer, so the command is already recorded
        // here and no wait is needed.
        std::vector<Got> g = since(base);
        ASSERT_EQ(g.size(), 1u);
        EXPECT_EQ(g[0].chnl, chnl);
        EXPECT_EQ(g[0].fcode, 0x8009);
        EXPECT_EQ(g[0].length, c.length) << int(c.tone);
        EXPECT_EQ(g[0].at(1), c.w1) << int(c.tone);
        EXPECT_EQ(words(g[0], 2, 8), std::vector<uint16_t>(7, 0));
        if (!c.step0.empty()) {
            EXPECT_EQ(words(g[0], 9, 16), c.step0) << int(c.tone);
        }
    }
    // The third step of tone 3 ends in its long pause.
    const size_t base = mark();
    ASSERT_EQ(VAPI_StartTone(1, 0, 3, 0, nullptr), 0);
    // Steps are eight words long from w9, so the third begins at 9 + 2 * 8 = 25.
    EXPECT_EQ(words(since(base)[0], 25, 30), (std::vector<uint16_t>{620, 232, 0, 0, 200, 700}));
    // Stopping passes the caller's value.
    ASSERT_EQ(VAPI_StopTone(1, 0x1234, nullptr), 0);
    // base + 1 skips the tone start sent just above, leaving the stop command alone.
    std::vector<Got> g = since(base + 1);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].fcode, 0x8014);
    EXPECT_EQ(g[0].length, 10);
    EXPECT_EQ(g[0].at(1), 0x1234);
}

// Gives each refusal its own status, checks the printed reasons and, at the end, that the count of
// received commands has not moved.
TEST_F(Tone, RefusedCallsSendNothing) {
    const size_t base = mark();
    StdoutCapture out;
    out.start();
    // 82 is refused, while the table test above starts tone 81 in the same direction and country.
    EXPECT_EQ(VAPI_StartTone(1, 0, 82, 0, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_StartTone(1, 5, 90, 0, nullptr), VAPI_ERR_INVALID_PARAM);  // the tone id is tested first
    EXPECT_EQ(VAPI_StartTone(1, 2, 1, 0, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_StartTone(1, 0, 1, 2, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_StartTone(9, 0, 1, 0, nullptr), VAPI_ERR_INVALID_CONNID);
    EXPECT_EQ(VAPI_StopTone(9, 0, nullptr), VAPI_ERR_INVALID_CONNID);
    EXPECT_EQ(VAPI_StartCallerId(1, nullptr, 0, 0, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_StartCallerId(1, "12", 0, 2, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_StopCallerId(9, nullptr), VAPI_ERR_INVALID_CONNID);
    EXPECT_EQ(VAPI_EnableCIDDetection(1, 2, 0, nullptr), VAPI_ERR_INVALID_PARAM);
    dev->ucFeatures = 2;  // the feature command was refused
    EXPECT_EQ(VAPI_EnableCIDDetection(1, 0, 0, nullptr), VAPI_ERR_FEATURE_OFF);
    dev->ucFeatures = 1;
    dev->ucState = 0;
    // Direction, tone and country are valid here, so the refusal comes from the device state
    // alone.
    EXPECT_EQ(VAPI_StartTone(1, 0, 1, 0, nullptr), VAPI_ERR_DEV_NOT_UP);
    EXPECT_EQ(VAPI_StartCallerId(1, "1", 0, 0, nullptr), VAPI_ERR_DEV_NOT_UP);
    dev->ucState = 3;
    const std::string text = out.stop();
    EXPECT_NE(text.find("Invalid Tone ID 82"), std::string::npos);
    EXPECT_NE(text.find("Invalid Tone ID 90"), std::string::npos);
    EXPECT_NE(text.find("Invalid Direction"), std::string::npos);
    EXPECT_NE(text.find("Invalid Country Code"), std::string::npos);
    EXPECT_NE(text.find("VAPI_EnableCIDDetection: SPU Feature not Enabled"), std::string::npos);
    EXPECT_EQ(mark(), base);
}

// A caller-ID start sends two commands: the set-up 0x803A, then the message, 0x8039 for form 1 or
// 0x803B for form 0. The test checks the words of both, the text length limits and the stop
// command.
TEST_F(Tone, CallerIdSetUpAndMessages) {
    // The simulator has to report the generation end itself; otherwise these blocking calls would
    // end in VAPI_ERR_TIMEOUT, as the next test shows.
    sim.set_cid_end(true);
    struct Case {
        const char* text;
        uint8_t form;
        uint16_t fcode;
        uint8_t length;
        std::vector<uint16_t> w;  // from w1
    };
    // Text bytes fill words low half first, and the length counts bytes, so it can be odd. "12" in
    // form 0 is 0x31, 0x32, giving 0x3231 and length 8 + 2 = 10. Form 1 puts a byte 0x01 in front:
    // 0x3101, 0x0032 and length 11.
    const Case cases[] = {
        {"12", 1, 0x8039, 11, {0x3101, 0x0032}},
        {"12", 0, 0x803B, 10, {0x3231}},
        {"1", 0, 0x803B, 9, {0x0031}},
    };
    for (const Case& c : cases) {
        const size_t base = mark();
        ASSERT_EQ(VAPI_StartCallerId(1, c.text, c.form, 0, nullptr), 0) << c.text;
        std::vector<Got> g = since(base);
        ASSERT_EQ(fcodes(g), (std::vector<uint16_t>{0x803A, c.fcode}));
        // The default set-up: elements 1 to 4 from the country's record.
        EXPECT_EQ(g[0].length, 50);
        // An element starts with a word holding its byte count in the high half and its number in
        // the low half. 0x0801 is element 1 with 8 bytes, so four words follow and 0x0602 opens
        // element 2. The four take 5 + 4 + 6 + 6 = 21 words, and 8 + 42 gives the length 50.
        EXPECT_EQ(words(g[0], 1, 21),
                  (std::vector<uint16_t>{0x0801, 0x00B6, 0x0101, 0x002C, 0xB400, 0x0602, 0x00D4, 0x0001, 0x0064,
                                         0x0A03, 0x5208, 0xBE0A, 0x0050, 0x00D4, 0x00D4, 0x0A04, 0x6461, 0x0028,
                                         0x00C8, 0x0101, 0x002C}));
        EXPECT_EQ(g[1].length, c.length);
        EXPECT_EQ(words(g[1], 1, c.w.size()), c.w);
    }
    // The longest texts the one-byte command length carries; one more is
    // refused at the call.
    const size_t base = mark();
    // The limit is 255 bytes with the 8-byte header. Form 1 adds its prefix: 8 + 1 + 246 = 255,
    // and 247 characters would make 256. Form 0 has no prefix, so 247 characters still fit and 248
    // do not.
    const std::string t246(246, 'x'), t247(247, 'y'), t248(248, 'z');
    EXPECT_EQ(VAPI_StartCallerId(1, t247.c_str(), 1, 0, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_StartCallerId(1, t248.c_str(), 0, 0, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(mark(), base);
    ASSERT_EQ(VAPI_StartCallerId(1, t246.c_str(), 1, 0, nullptr), 0);
    ASSERT_EQ(VAPI_StartCallerId(1, t247.c_str(), 0, 0, nullptr), 0);
    std::vector<Got> g = since(base);
    // Two accepted calls with two commands each: the set-ups are at 0 and 2, the messages at 1 and
    // 3.
    ASSERT_EQ(g.size(), 4u);
    EXPECT_EQ(g[1].length, 255);
    EXPECT_EQ(g[1].at(1), 0x7801);  // prefix byte, then the text
    EXPECT_EQ(g[3].length, 255);
    // 247 bytes fill 123 words and leave one byte for w124.
    EXPECT_EQ(g[3].at(124), 0x0079);  // the odd last byte in the low half
    // Values the set-up command refuses end the request before anything goes out.
    const size_t b2 = mark();
    EXPECT_EQ(VAPI_StartCallerId(1, "", 0, 0, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_StartCallerId(1, "12", 2, 0, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(mark(), b2);
    // Stopping is one command without words.
    ASSERT_EQ(VAPI_StopCallerId(1, nullptr), 0);
    g = since(b2);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].fcode, 0x803C);
    EXPECT_EQ(g[0].length, 8);
}

// The start call blocks past the answers to its commands until the DSP reports the end of
// generation. It therefore runs on its own thread here, and the test thread sends that report by
// hand.
TEST_F(Tone, CallerIdWaitsForItsGenerationEnd) {
    ASSERT_EQ(VAPI_RegisterEventCallback(1, 0, rec_event), 0);
    // Atomic because the caller thread writes them while this thread reads. The result starts at 1
    // so that an unset value cannot pass for success.
    std::atomic<bool> back{false};
    std::atomic<VapiStatus> result{1};
    const size_t base = mark();
    std::thread caller([&] {
        result = VAPI_StartCallerId(1, "5551234", 0, 0, nullptr);
        back = true;
    });
    // Two commands, the set-up and the message, must have arrived before the caller can be waiting
    // for the end.
    ASSERT_TRUE(sim.wait_received(base + 2, kTestWaitMs));
    // The message command was answered; the caller still waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(back.load());
    ASSERT_TRUE(sim.send_cid_end(chnl));
    caller.join();
    EXPECT_EQ(result.load(), 0);
    // The same report that releases the caller also reaches the registered callback; the count is
    // polled because the callback need not have run by the time the call returns.
    ASSERT_TRUE(wait_until([] { return g_rec.event_count() == 1; }));
    {
        std::lock_guard<std::mutex> l(g_rec.m);
        EXPECT_EQ(g_rec.events[0].code, eVAPI_EV_CID_GEN_END);
    }
    // No end comes: the wait is timed like any answer.
    EXPECT_EQ(VAPI_StartCallerId(1, "5551234", 0, 0, nullptr), VAPI_ERR_TIMEOUT);
    // A generation end while another request runs is only an event.
    sim.set_delay_ms(300);
    // With a request record the call returns VAPI_ERR_PENDING at once and the result comes through
    // rec_completion under id 7. The delayed answer keeps the tone request open while the
    // generation end arrives.
    SRequest r{7, rec_completion};
    EXPECT_EQ(VAPI_StartTone(1, 0, 1, 0, &r), VAPI_ERR_PENDING);
    ASSERT_TRUE(sim.send_cid_end(chnl));
    ASSERT_TRUE(wait_until([] { return g_rec.done_count() == 1; }));
    std::lock_guard<std::mutex> l(g_rec.m);
    // Success shows that the generation end neither completed nor failed the tone request.
    EXPECT_EQ(g_rec.done[0].result, 0);
    EXPECT_EQ(g_rec.done[0].req_id, 7u);
    // One event from the first call and one from the report during the tone; the call that timed
    // out added none.
    EXPECT_EQ(g_rec.events.size(), 2u);
}

// A DSP status n comes back from the call as -n. set_status holds for a function code until it is
// set to 0 again, whereas script_next affects one command, so the final call succeeds without any
// clean-up.
TEST_F(Tone, CallerIdFailuresOfEachStep) {
    sim.set_cid_end(true);
    sim.set_status(0x803A, 5);
    size_t base = mark();
    EXPECT_EQ(VAPI_StartCallerId(1, "12", 1, 0, nullptr), -5);
    // A refused set-up ends the request, so the message command never goes out.
    EXPECT_EQ(fcodes(since(base)), (std::vector<uint16_t>{0x803A}));
    sim.set_status(0x803A, 0);
    sim.set_status(0x8039, 6);
    EXPECT_EQ(VAPI_StartCallerId(1, "12", 1, 0, nullptr), -6);
    sim.set_status(0x8039, 0);
    sim.script_next(DspSimScript{DspSimScript::WrongFcode, 0, -1});
    EXPECT_EQ(VAPI_StartCallerId(1, "12", 1, 0, nullptr), VAPI_ERR_UNEXPECTED_RESP);
    // The connection goes on with its next request.
    EXPECT_EQ(VAPI_StartCallerId(1, "12", 1, 0, nullptr), 0);
}

// Detection is switched by one or two control commands 0x80B1, followed by the set-up 0x80AE.
// Modes 2 and 7 send both control words, 1 and then 3; modes 0 and 1 send a single one.
TEST_F(Tone, DetectionModes) {
    struct Case {
        uint8_t mode;
        std::vector<uint16_t> ctrl;  // w1 of each control command before the set-up
    };
    const Case cases[] = {{0, {1}}, {1, {3}}, {7, {1, 3}}, {2, {1, 3}}};
    for (const Case& c : cases) {
        const size_t base = mark();
        ASSERT_EQ(VAPI_EnableCIDDetection(1, 0, c.mode, nullptr), 0) << int(c.mode);
        std::vector<Got> g = since(base);
        ASSERT_EQ(g.size(), c.ctrl.size() + 1) << int(c.mode);
        for (size_t i = 0; i < c.ctrl.size(); i++) {
            EXPECT_EQ(g[i].fcode, 0x80B1);
            EXPECT_EQ(g[i].length, 10);
            EXPECT_EQ(g[i].at(1), c.ctrl[i]) << int(c.mode);
        }
        const Got& s = g.back();
        EXPECT_EQ(s.fcode, 0x80AE);
        EXPECT_EQ(s.length, 42);
        // Same element layout as the caller-ID set-up: 0x0602 is element 2 with 6 bytes, so three
        // words follow. Six elements make 17 words, and 8 + 34 is the length 42.
        EXPECT_EQ(words(s, 1, 17), (std::vector<uint16_t>{0x0201, 0, 0x0602, 0x0002, 0, 0, 0x0403, 0xC000, 0x6000,
                                                          0x0204, 0x1800, 0x0605, 0x140D, 0x003C, 0x0070, 0x0206, 0}));
    }
    // A refused control command ends the request there.
    sim.set_status(0x80B1, 3);
    const size_t base = mark();
    // Mode 7 would send two control commands; the refusal of the first stops the second and the
    // set-up as well.
    EXPECT_EQ(VAPI_EnableCIDDetection(1, 1, 7, nullptr), -3);
    EXPECT_EQ(fcodes(since(base)), (std::vector<uint16_t>{0x80B1}));
}

// Calls the command builders directly with altered copies of table records, to reach values the
// public calls take from the country tables. Each bad value is put right before the next one, so a
// refusal has one cause.
TEST_F(Tone, RangesRefusedBeforeSending) {
    SChnl* c = DMGR_GetConnection(1);
    SToneDef t = astCountryInfoList_g[0].astTones[1];
    const size_t base = mark();
    EXPECT_EQ(VCORE_StartTonGen(c, &t), 0);  // waits for no answer here: no request runs
    // The builder returns before the command is known to have arrived, so the test waits for it;
    // otherwise the later count could miss it.
    ASSERT_TRUE(sim.wait_received(base + 1, kTestWaitMs));
    t.ucSteps = 5;
    EXPECT_EQ(VCORE_StartTonGen(c, &t), VAPI_ERR_INVALID_PARAM);
    t.ucSteps = 1;
    t.astStep[0].usFreq2 = 4001;
    EXPECT_EQ(VCORE_StartTonGen(c, &t), VAPI_ERR_INVALID_PARAM);
    // Replacing the whole step also removes the 4001 set above, leaving the level 693 as the sole
    // reason for refusal.
    t.astStep[0] = {0, 693, 0, 0, 0, 0};
    EXPECT_EQ(VCORE_StartTonGen(c, &t), VAPI_ERR_INVALID_PARAM);
    t.astStep[0] = {0, 692, 0, 692, 0, 0};  // the highest level is sent
    EXPECT_EQ(VCORE_StartTonGen(c, &t), 0);
    ASSERT_TRUE(sim.wait_received(base + 2, kTestWaitMs));
    SCidGenParams g = astCountryInfoList_g[0].stCidGen;
    g.ucAlertTone = 1;  // the flag needs an alert tone
    EXPECT_EQ(VCORE_CNDSetp(c, &g), VAPI_ERR_INVALID_PARAM);
    g.ucAlertTone = 0;
    g.C22 = 631;
    EXPECT_EQ(VCORE_CNDSetp(c, &g), VAPI_ERR_INVALID_PARAM);
    // The two accepted tones are the only commands; the five refusals sent nothing.
    EXPECT_EQ(mark(), base + 2);
}

TEST_F(Tone, AlertToneElement) {
    // With the country's alert-tone flag the set-up carries its tone 25.
    astCountryInfoList_g[0].stCidGen.ucAlertTone = 1;
    sim.set_cid_end(true);
    const size_t base = mark();
    ASSERT_EQ(VAPI_StartCallerId(1, "1", 0, 0, nullptr), 0);
    std::vector<Got> g = since(base);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].length, 86);
    // The alert tone follows the 21 default words as element 5: 0x2205 means 34 bytes, so 17 words
    // come after it. The 18 added words take the length from 50 to 50 + 36 = 86.
    EXPECT_EQ(words(g[0], 22, 39), (std::vector<uint16_t>{0x2205, 0, 0, 0, 0, 0, 0, 0, 0, 1000, 232, 1020, 232,
                                                          400, 2000, 0, 0, 40}));
    // The table is global to the process; left set, the flag would lengthen the set-up that other
    // tests expect at 50 bytes.
    astCountryInfoList_g[0].stCidGen.ucAlertTone = 0;
}
