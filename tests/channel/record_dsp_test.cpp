// Recording through the DSP library: the control board's record start and
// stop go through the dispatcher, the simulated DSP streams a known G.711
// signal as recorded-voice events that the library's receive thread hands to
// the record sink, and the message file ends up with its header and exactly
// the voice streamed.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "VAPI/common/vapi/vapi.h"
#include "core/board.h"
#include "core/callid_set.h"
#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/ptmsgq.h"
#include "tests/vapi/engine_support.h"
#include "voicemail/g711.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_chan.h"
#include "tests/channel/tx_events.h"
#include "voicemail/vsf_handlers.h"

namespace {

constexpr uint32_t kCallBase = 0x33330000;
constexpr uint8_t kCh = 3;
constexpr uint16_t kTimeslot = 3;

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// A 1 kHz tone sampled at 8 kHz in the board's A-law (a known signal).
std::vector<uint8_t> g711_tone(size_t n) {
    static const int kPcm[8] = {0, 5792, 8191, 5792, 0, -5792, -8191, -5792};
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        int s = kPcm[i % 8];
        // Segment coding of a 13-bit sample into A-law.
        int sign = s >= 0 ? 0x80 : 0;
        int mag = s >= 0 ? s : -s;
        int seg = 0;
        while (seg < 7 && mag >= (32 << seg)) seg++;
        int mant = seg == 0 ? (mag >> 1) & 0x0F : (mag >> seg) & 0x0F;
        v[i] = static_cast<uint8_t>((sign | (seg << 4) | mant) ^ 0x55);
    }
    return v;
}

class RecordThroughDsp : public VapiLib {
protected:
    void SetUp() override {
        VapiLib::SetUp();
        VCORE_ResetHooks();  // the application's own hooks: the record sink
        for (const char* d : {"/mnt/nand21", "/mnt/nand22", "/mnt/nand31", "/mnt/nand32"}) {
            remove_all_messages((std::string(d) + "/").c_str());
            ASSERT_EQ(mount(nullptr, d, nullptr, MS_REMOUNT, "size=98304k"), 0);
        }
        nand31_exist = 0;
        g_oboard_type = 1;
        channel_tx_reader();
        std::strcpy(str_tarv_ipaddr, "10.1.1.1");
        for (int ch = 0; ch < VSF_CHANNELS; ch++) {
            g_call_id[ch] = kCallBase + static_cast<uint32_t>(ch);
            init_channel(ch);
        }
        drain();
        // The channel's voice connection on its timeslot.
        SRequest r{0, nullptr};
        ASSERT_EQ(VAPI_CreateConnection(0, kCh, VAPI_CONN_VOIP, kTimeslot, 0, &r, nullptr), 0);
        g_uiConId[kCh] = kCh;
        vsf_chan[kCh].frame_len = 160;
        vsf_chan[kCh].pack = 20;
    }
    void TearDown() override {
        vsf_end_recording(kCh);
        init_channel(kCh);
        VapiLib::TearDown();
    }
    // A control-board command as it arrives, through the dispatcher.
    void command(uint8_t type, const std::vector<uint8_t>& body) { post_channel_cmd(kCh, kCallBase + kCh, type, body); }
    std::vector<std::pair<uint8_t, std::vector<uint8_t>>> drain() {
        std::vector<std::pair<uint8_t, std::vector<uint8_t>>> out;
        for (TxEvent& e : take_tx_events()) out.push_back({e.type, e.body});
        return out;
    }
    // Voice taken by the sink so far: written to the file and collected.
    size_t voice_taken(const std::string& path) {
        std::lock_guard<std::mutex> l(vsf_chan_lock[kCh]);
        size_t in_file = slurp(path).size();
        return (in_file > 132 ? in_file - 132 : 0) + static_cast<size_t>(vsf_chan[kCh].buf_pos);
    }
};

TEST_F(RecordThroughDsp, MessageFileHoldsHeaderAndExactlyTheVoiceStreamed) {
    // Record start of message 12 for callee 201 (logical 7), flag 1.
    command(161, {1, 0, 12, 1, 6, 0x00, 0xC9, 0, 0, 0, 7, 16, 1, 1});
    ASSERT_EQ(vsf_chan[kCh].state, 2);
    const std::string path = vsf_chan[kCh].fname;
    ASSERT_EQ(path, "/mnt/nand21/12.usr");
    const uint16_t dsp_chnl = DMGR_GetConnection(kCh)->usChnlId;
    sim.set_recording(dsp_chnl, true);
    const std::vector<uint8_t> voice = g711_tone(27 * 160 + 77);
    ASSERT_EQ(sim.inject_voice(kTimeslot, voice), 28);
    ASSERT_TRUE(wait_until([&] { return voice_taken(path) == voice.size(); })) << voice_taken(path);
    EXPECT_EQ(slurp(path).size(), 132u + 2 * 2048);  // whole blocks while recording
    command(162, {});
    sim.set_recording(dsp_chnl, false);
    auto ev = drain();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].first, 0xA2);
    EXPECT_EQ(ev[0].second, (std::vector<uint8_t>{1, 0, 12}));
    auto b = slurp(path);
    ASSERT_EQ(b.size(), 132u + voice.size());
    EXPECT_STREQ(reinterpret_cast<char*>(&b[0]), "201");
    EXPECT_EQ(b[6], 7);
    EXPECT_EQ(b[131], 1);
    EXPECT_TRUE(std::equal(voice.begin(), voice.end(), b.begin() + 132));
    EXPECT_EQ(vsf_chan[kCh].last_fcode, 0x9403);
    // Voice that still arrives after the stop is dropped.
    sim.set_recording(dsp_chnl, true);
    ASSERT_EQ(sim.inject_voice(kTimeslot, std::vector<uint8_t>(160, 0xD5)), 1);
    // Ordered behind it on the same connection: a second recording's voice.
    command(161, {1, 0, 13});
    const std::string p2 = vsf_chan[kCh].fname;
    ASSERT_EQ(sim.inject_voice(kTimeslot, voice), 28);
    ASSERT_TRUE(wait_until([&] { return voice_taken(p2) >= voice.size(); }));
    command(162, {});
    EXPECT_EQ(slurp(path).size(), 132u + voice.size());
    EXPECT_LE(slurp(p2).size(), 132u + voice.size() + 160);
    EXPECT_GE(slurp(p2).size(), 132u + voice.size());
}

// In real time the DSP streams a recording's voice at its pace; a stop
// ends that stream, so that the next recording on the channel gets only
// its own voice, from its first byte.
TEST_F(RecordThroughDsp, ARealTimeStreamEndsAtTheStop) {
    std::vector<uint8_t> voice(16000);  // 2 s
    for (size_t i = 0; i < voice.size(); i++) voice[i] = static_cast<uint8_t>(0xD5 ^ ((i * 7) & 0xFF));
    sim.set_record_stream(voice);
    sim.set_realtime(true);
    auto is_prefix = [&](const std::string& path) {
        std::vector<uint8_t> f = slurp(path);
        return f.size() >= 132 && f.size() - 132 <= voice.size() &&
               std::equal(f.begin() + 132, f.end(), voice.begin());
    };
    command(161, {1, 0, 12});
    const std::string p1 = vsf_chan[kCh].fname;
    ASSERT_TRUE(wait_until([&] { return voice_taken(p1) >= 2048; }));
    command(162, {});
    command(161, {1, 0, 13});
    const std::string p2 = vsf_chan[kCh].fname;
    ASSERT_TRUE(wait_until([&] { return voice_taken(p2) >= 3 * 2048; }));
    command(162, {});
    sim.set_realtime(false);
    sim.set_record_stream({});
    EXPECT_TRUE(is_prefix(p1));
    EXPECT_TRUE(is_prefix(p2)) << "the second recording holds its own voice only";
}

}  // namespace
