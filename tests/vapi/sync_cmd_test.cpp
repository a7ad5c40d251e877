// Synchronous DSP commands on the transport layer: a command written and its
// answer taken by the transport's read callback, against the simulated DSP;
// the answer helpers, the version texts and the waits.
#include <gtest/gtest.h>

#include <semaphore.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VAPI/common/gtl/gtl.h"
#include "VAPI/common/ut/ut.h"
#include "core/li_lines.h"
#include "core/mainapp.h"
#include "voicemail/vm_dsp_track.h"
#include "hosted/dspsim/dspsim.h"
#include "tests/vapi/vapi_support.h"
#include "voicemail/dsp_sync.h"

namespace {

class SyncCmd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string err;
        ASSERT_TRUE(vapi_ensure_eth1(&err)) << err;
    }
    void SetUp() override {
        ASSERT_EQ(UT_Init(), 0);
        std::string err;
        ASSERT_TRUE(sim.start(&err)) << err;
        ASSERT_EQ(GTL_Init(vp_gtlReadCB), 0);
        ASSERT_TRUE(wait_until([&] { return sim.connected(); }));
        ASSERT_EQ(GTL_Open(0), 0);
        ASSERT_TRUE(wait_until([&] { return !sim.targets().empty(); }));
    }
    void TearDown() override {
        GTL_Close(0);
        GTL_Shutdown();
        sim.stop();
        UT_Close();
    }
    DspSim sim;
};

// An answer command: length, index, type, class, function code, word 3 and
// the parameters from 0.
std::vector<uint8_t> answer(uint8_t index, uint8_t type, uint8_t cls, uint16_t fcode,
                            const std::vector<uint16_t>& params) {
    std::vector<uint8_t> c(8 + 2 * params.size(), 0);
    // The length byte counts the 8 header bytes and the parameters but not the padding added
    // below: two parameters give 12.
    c[0] = static_cast<uint8_t>(c.size());
    c[1] = index;
    c[2] = type;
    c[3] = cls;
    c[4] = static_cast<uint8_t>(fcode);
    c[5] = static_cast<uint8_t>(fcode >> 8);
    for (size_t i = 0; i < params.size(); i++) {
        c[8 + 2 * i] = static_cast<uint8_t>(params[i]);
        c[9 + 2 * i] = static_cast<uint8_t>(params[i] >> 8);
    }
    // Pads to a multiple of four and adds four zero bytes: one parameter makes 10 bytes, padded to
    // 12, then 16 in all.
    c.resize((c.size() + 3) / 4 * 4 + 4, 0);
    return c;
}

// Packs the status and then the text, two characters to a word with the first in the low byte. The
// closing zero is part of the text, and a second one fills an odd size: "X" becomes the single
// word 0x0058 after the status.
std::vector<uint16_t> text_words(uint16_t status, const std::string& t) {
    std::vector<uint16_t> w = {status};
    std::string s = t + '\0';
    if (s.size() % 2) s += '\0';
    for (size_t k = 0; k < s.size(); k += 2)
        w.push_back(static_cast<uint16_t>(static_cast<uint8_t>(s[k]) | static_cast<uint8_t>(s[k + 1]) << 8));
    return w;
}

// Takes the bytes by value, so the buffer behind the message lives only until the callback
// returns.
void deliver(std::vector<uint8_t> fifo) {
    SGtlMsg m{};
    m.msg_id = 3;
    m.param1 = static_cast<uint16_t>(fifo.size());
    m.fifo_size = static_cast<uint32_t>(fifo.size());
    m.fifo = fifo.data();
    vp_gtlReadCB(0, &m);
}

TEST_F(SyncCmd, ACommandWaitsForItsAnswer) {
    // Create a channel (class 6, type 0, 0x0010) at timeslot 7: the answer's
    // parameter 1 is the new channel.
    const uint16_t p[2] = {2, 7};
    // Starts at a value no channel has, so the 0 checked below must have come from the answer.
    int32_t id = -9;
    ASSERT_EQ(vapi_sendPassThruData(0, 6, 0, 0xFFFF, 0x0010, p, 2, 0, &id, sizeof id), 0);
    EXPECT_EQ(id, 0);
    EXPECT_TRUE(sim.channel(0).exists);
    EXPECT_EQ(sim.channel(0).timeslot, 7);
    DspSimFrame f = sim.received().back().frames.at(0);
    EXPECT_EQ(f.cmdclass, 6);
    EXPECT_EQ(f.cmdtype, 0);
    EXPECT_EQ(f.fcode, 0x0010);
    ASSERT_GE(f.params.size(), 3u);
    // A zero word goes out ahead of the caller's parameters, so p[0] and p[1] arrive at positions
    // 1 and 2.
    EXPECT_EQ(f.params[0], 0);
    EXPECT_EQ(f.params[1], 2);
    EXPECT_EQ(f.params[2], 7);
    // The next command has the next index; the firmware version answer
    // fills the version texts.
    const uint8_t first = f.index;
    ASSERT_EQ(vapi_sendPassThruData(0, 6, 1, 0xFFFF, 0x0025, nullptr, 0, 0, nullptr, 0), 0);
    // The cast lets the check hold when the one-byte index wraps from 255 to 0.
    EXPECT_EQ(sim.received().back().frames.at(0).index, static_cast<uint8_t>(first + 1));
    EXPECT_STREQ(g_ascMSPCode, "ZDSP 2.07.1");
}

TEST_F(SyncCmd, WithoutItsAnswerTheWaitEnds) {
    for (auto kind : {DspSimScript::NoAnswer, DspSimScript::WrongClass, DspSimScript::WrongFcode}) {
        SCOPED_TRACE(kind);
        sim.script_next({kind, 0, -1});
        const uint16_t p[1] = {0};
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(vapi_sendPassThruData(0, 6, 0, 0xFFFF, 0x0011, p, 1, 0, nullptr, 0), -1);
        // The lower bound shows that a wrong answer is passed over and the wait goes on, instead
        // of ending the call early. The 50 ms are slack for timing.
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(VAPI_SYNC_WAIT_MS - 50));
    }
    // A device that is not open takes no command.
    EXPECT_EQ(vapi_sendPassThruData(3, 6, 0, 0xFFFF, 0x0011, nullptr, 0, 0, nullptr, 0), -3);
    // One parameter too many is refused with -1, the same value as a wait that ran out. The
    // pointer is null, so the count has to be checked before any parameter is read.
    EXPECT_EQ(vapi_sendPassThruData(0, 6, 0, 0xFFFF, 0x0011, nullptr, VAPI_SYNC_PARAMS + 1, 0, nullptr, 0), -1);
}

TEST_F(SyncCmd, SpuCodeVersionIsAcceptedWhenItsFieldsAreNumbers) {
    struct Case {
        std::string text;
        // The length of an accepted text, 11 for "3_12_7_beta", or 0 when refused. A zero field is
        // refused just as a letter is, and two fields are too few.
        int want;
    } cases[] = {{"3_12_7_beta", 11}, {"3_0_7", 0}, {"3_x_7", 0}, {"3_12", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        sim.script_next({DspSimScript::NoAnswer, 0, -1});  // the test answers
        // Taken before the thread starts and the command goes out; otherwise the command could
        // already be counted and the answerer would wait in vain.
        size_t before = sim.received().size();
        // The version call blocks until its answer is in, so the answer has to come from another
        // thread.
        std::thread answerer([&] {
            ASSERT_TRUE(wait_until([&] { return sim.received().size() > before; }));
            DspSimFrame q = sim.received().back().frames.at(0);
            EXPECT_EQ(q.cmdclass, 6);
            EXPECT_EQ(q.cmdtype, 1);
            EXPECT_EQ(q.fcode, 0x0022);
            // The index of the received command is sent back, as it differs from one command to
            // the next.
            deliver(answer(q.index, 4, 6, 0x0022, text_words(0, c.text)));
        });
        char out[64] = "untouched";
        EXPECT_EQ(va_veryfySpuCodeVersion(out, sizeof out), c.want);
        // The thread refers to locals of this pass and must end before they do.
        answerer.join();
        if (c.want) {
            EXPECT_EQ(std::string(out), c.text);
        }
    }
}

TEST(SyncCmdParts, ReadCallbackTakesVersionLinesAndSkipsStrangers) {
    std::string t = "MSP 1.2\rSPU 3.4\r" + std::string(40, 'T') + "\rrest";
    std::vector<uint8_t> f = answer(9, 4, 6, 0x0025, text_words(0, t));
    // An unknown answer and a report before it are walked over.
    std::vector<uint8_t> all = answer(200, 2, 6, 0x0011, {0, 0});
    // Takes off the four closing bytes so that the next command follows directly: 12 bytes remain,
    // as the length byte says.
    all.resize(all.size() - 4);
    std::vector<uint8_t> rep = answer(201, 5, 2, 0x9402, {0});
    // This report has length 10 but takes up 12 bytes, so the walk must round up to the next
    // multiple of four to find the version answer.
    all.insert(all.end(), rep.begin(), rep.end() - 4);
    all.insert(all.end(), f.begin(), f.end());
    deliver(all);
    EXPECT_STREQ(g_ascMSPCode, "MSP 1.2");
    EXPECT_STREQ(g_ascSPUCode, "SPU 3.4");
    EXPECT_EQ(std::string(g_ascT38Code), std::string(31, 'T')) << "a line is cut to its text";
    // A command that claims more than the message holds ends the walk.
    std::vector<uint8_t> bad = answer(1, 4, 6, 0x0025, text_words(0, "X"));
    // The message is only 16 bytes long, so the claim of 200 runs past its end and the "X" is not
    // stored.
    bad[0] = 200;
    deliver(bad);
    EXPECT_STREQ(g_ascMSPCode, "MSP 1.2");
    SGtlMsg none{};
    // A message without data and a null message must simply return; there is no result to compare.
    vp_gtlReadCB(0, &none);
    vp_gtlReadCB(0, nullptr);
}

TEST(SyncCmdParts, AnswerParametersDelimitersAndIntervals) {
    // The length byte is 12, so parameter 1 fills bytes 10 and 11. Parameter 2 would start at byte
    // 12, which exists as padding but lies outside the command.
    std::vector<uint8_t> a = answer(1, 2, 6, 0x0010, {0, 0x1234});
    uint16_t v = 0;
    EXPECT_EQ(vapi_getRespondedPara(a.data(), 0, &v), 0);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(vapi_getRespondedPara(a.data(), 1, &v), 0);
    EXPECT_EQ(v, 0x1234);
    EXPECT_EQ(vapi_getRespondedPara(a.data(), 2, &v), -1) << "past the length byte";
    EXPECT_EQ(vapi_getRespondedPara(a.data(), -1, &v), -1);

    uint32_t fields[3] = {};
    EXPECT_EQ(vapi_btVersionDelimiter("4_10_2", fields, 3), 3);
    EXPECT_EQ(fields[1], 10u);
    // An empty field ends the count, so only the 4 before it is reported.
    EXPECT_EQ(vapi_btVersionDelimiter("4__2", fields, 3), 1);
    EXPECT_EQ(vapi_btVersionDelimiter("", fields, 3), 0);
    EXPECT_EQ(vapi_btVersionDelimiter(nullptr, fields, 3), 0);

    // A start later than the end means the counter wrapped at 1000: 100 left up to the wrap plus
    // 100 after it gives 200.
    EXPECT_EQ(RTC_GetInterval(900, 100, 1000), 200u);
    EXPECT_EQ(RTC_GetInterval(100, 350, 1000), 250u);
    EXPECT_LT(RTC_RetrieveMS(), 1000u);

    sem_t s;
    sem_init(&s, 0, 0);
    EXPECT_EQ(vapi_semWaitMS(&s, 20), -1);
    sem_post(&s);
    EXPECT_EQ(vapi_semWaitMS(&s, 20), 0);
    sem_post(&s);
    // Posted beforehand, so the endless wait returns at once.
    EXPECT_EQ(vapi_semWaitMS(&s, VAPI_WAIT_FOREVER), 0);
    sem_destroy(&s);
}

}  // namespace

namespace {

std::string drain_print_line0() {
    std::string out;
    uint8_t buf[LI_TEXT_MAX];
    for (int n; (n = LI_GetStringPrn(0, buf)) > 0;) out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
    return out;
}

TEST(DspGlueEvents, CallbacksAndEventInfoLogTheirLines) {
    LI_PrnInitialize(0);
    // An earlier test in the same process may have left the line open, so it is opened only when
    // needed.
    if (LI_GetPrintLine(0) < 0) {
        ASSERT_EQ(LI_OpenPrint(0, 0, 16384, 0), 0);
    }
    drain_print_line0();
    UT_InitLog();
    UT_SetDebugLevel(0, 1);
    SVapiEventInfo ev{};
    ev.stRaw.ucLevel = 1;
    ev.stRaw.uiId = 3;
    ev.stRaw.ucIndex = 4;
    ev.stRaw.ucClass = 6;
    ev.stRaw.ucType = 1;
    ev.stRaw.usFcode = 0x25;
    ConnEventCallback_0(0, &ev);
    ConnEventCallback_1(0, &ev);
    DevEventCallback(0, &ev);
    GenericEventCallback(0, &ev);
    PrintEventInfo(&ev);
    ev.stRaw.ucLevel = 0;
    PrintEventInfo(&ev);
    // A null event prints nothing: the expected text ends with the "Channel" block.
    PrintEventInfo(nullptr);
    UT_SetDebugLevel(0, 7);
    UT_CloseLog();
    const std::string info = "************************************\nEventReceived for %s=3\nIndex for Event=4\n"
                             "Command Class=6\nCommand Type=1\nFunction Code=37\n";
    // Puts the level's name in place of the %s in a copy of the text, Device for level 1 and
    // Channel for level 0.
    auto with = [&](const char* who) {
        std::string s = info;
        s.replace(s.find("%s"), 2, who);
        return s;
    };
    // The whole text is compared, so the four callbacks may log just their own line and no event
    // details. Function code 0x25 is printed in decimal, as 37.
    EXPECT_EQ(drain_print_line0(),
              "Inside Conn Level Event Callback ConnEventCallback_0\n"
              "Inside Conn Level Event Callback ConnEventCallback_1\n"
              "Inside Device Level Event Callback\nInside Generic Event Callback\n" +
                  with("Device") + with("Channel"));
}

}  // namespace
