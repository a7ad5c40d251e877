// Playback: the play position under pause, rewind and forward (steps driven
// one by one), and whole plays through the DSP library to the simulated DSP:
// the voice the DSP receives, its framing and timestamps, the end events,
// stop, music on hold ended by a full DSP memory, and a second play on the
// same connection.
#include <gtest/gtest.h>

#include <chrono>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "VAPI/common/vapi/vapi.h"
#include "core/board.h"
#include "core/callid_set.h"
#include "core/dispatch.h"
#include "core/ptmsgq.h"
#include "tests/channel/tx_events.h"
#include "tests/vapi/engine_support.h"
#include "voicemail/g711.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_chan.h"
#include "voicemail/vsf_handlers.h"
#include "voicemail/vsf_play.h"

namespace {

// Checks playback at two levels. PlayPositions opens a message itself and draws frames one at a
// time, so that pause, rewind and forward can be compared with exact file offsets. PlayThroughDsp
// posts channel commands instead, waits for the end event and compares the voice logged by the
// simulated DSP with the files it wrote. Both fixtures work on global channel state and on files
// under /mnt, which they set up anew for each test. Call ids are this base plus the channel
// number, which lets drain turn an event back into its channel.
constexpr uint32_t kCallBase = 0x44440000;

// The directory must exist already, which clear_store sees to; an older file of the same name is
// replaced.
void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Voice whose bytes tell their place: byte i of the pattern with seed s.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) {
        // The product wraps at 32 bits on purpose. The byte is taken from bits 13 to 20, so the
        // sequence repeats only after 2^21 bytes, far beyond the longest voice used here, and the
        // seed keeps two files apart.
        uint32_t h = static_cast<uint32_t>(i + 1) * 2654435761u + seed * 40503u;
        v[i] = static_cast<uint8_t>(h >> 13);
    }
    return v;
}

// A user message: header naming its preamble (or "empty"), then the voice.
void write_message(int partition, int num, const std::vector<uint8_t>& voice,
                   const std::string& preamble = "empty") {
    // The header is 132 zero bytes with the preamble's name at byte 44, copied with its
    // terminating zero. The voice therefore starts at file offset 132, the base of all positions
    // expected below.
    std::vector<uint8_t> b(132, 0);
    std::memcpy(&b[44], preamble.c_str(), preamble.size() + 1);
    b.insert(b.end(), voice.begin(), voice.end());
    char path[40];
    vs_message_path(path, partition, num);
    write_file(path, b);
}

void set_law(bool ulaw) {
    // Nation and silence byte have to change together: the nation decides whether prompts are
    // expected in mu-law, and NULL_DATA is what the expected voice is padded with.
    g_nation = ulaw ? 0x1FFF : 82;
    NULL_DATA = ulaw ? 0xFF : 0xD5;
}

void clear_store() {
    // Only the four message directories are emptied. Greetings and prompts under nand1 stay until
    // a test unlinks or overwrites them. The mkdir results are ignored because the directories may
    // be there from an earlier test.
    for (const char* d : {"/mnt/nand21", "/mnt/nand22", "/mnt/nand31", "/mnt/nand32"})
        remove_all_messages((std::string(d) + "/").c_str());
    mkdir("/mnt/nand1/stg", 0755);
    mkdir("/mnt/nand1/msg", 0755);
    for (const char* d : {"/mnt/nand1/msg/1", "/mnt/nand1/msg/2", "/mnt/nand1/msg/3"}) mkdir(d, 0755);
}

// ---------------------------------------------------------------------------
// Positions: a 10 s message played frame by frame by the test itself (no
// thread, no connection: the frames are built and counted as sent).

constexpr uint8_t kPosCh = 2;
// Ten seconds at 8000 bytes a second, or 500 frames of 160 bytes.
constexpr int kMsgVoice = 80000;

struct Op {
    char op;   // 'f' frames, 'p' pause byte, 'r' rewind seconds, 'w' forward seconds
    int arg;
};
// A next_voice of -2 marks a case that ends while still paused: the next frame must be silence and
// must not move the position.
struct PosCase {
    const char* name;
    std::vector<Op> ops;
    long pos;         // file offset of the next voice byte afterwards
    long next_voice;  // file offset the next frame's voice starts at; -1: the file is over
};

class PlayPositions : public ::testing::Test {
protected:
    // Brings the channel to the point where a play would start sending, with the message open and
    // the position just behind its header. The position test calls this again for each case, so it
    // has to work repeatedly within one test.
    void SetUp() override {
        clear_store();
        set_law(false);
        g_oboard_type = 1;
        channel_tx_reader();
        std::strcpy(str_tarv_ipaddr, "10.1.1.1");
        g_call_id[kPosCh] = kCallBase + kPosCh;
        init_channel(kPosCh);
        vsf_chan[kPosCh].frame_len = 160;
        file_ = pattern(kMsgVoice, 11);
        write_message(21, 40, file_);
        vsf_chan[kPosCh].num = 40;
        ASSERT_EQ(vsf_play_open(kPosCh, 1, 0, 40), 0);
        vsf_chan[kPosCh].play_flag = 1;
        ASSERT_EQ(vsf_chan[kPosCh].file_pos, 132u);
    }
    void TearDown() override {
        // The file is closed and the channel reset under the channel's lock, which is a plain
        // mutex: init_channel runs here with it already held.
        std::lock_guard<std::mutex> l(vsf_chan_lock[kPosCh]);
        if (vsf_chan[kPosCh].fd >= 0) close(vsf_chan[kPosCh].fd);
        init_channel(kPosCh);
    }
    // Type byte, a length of 1 in two bytes, and the argument. The tests call the handlers
    // directly, so the same type byte serves pause, rewind and forward.
    static std::vector<uint8_t> cmd(uint8_t b) { return {179, 0, 1, b}; }
    // The tests rely on 1 for a frame that was built, silence included, and 0 once the file is
    // over.
    uint8_t frame() { return mm_fcdTX3(kPosCh); }
    // Voice of the last frame as the file's offset of its first byte, or -1.
    long frame_offset() {
        // The search tries every byte offset, not just frame starts, so a wrong step size shows up
        // as the place actually reached. Adding 132 makes the result comparable with file_pos. A
        // frame of silence or one padded at the end of the file matches nowhere and gives -1.
        const uint8_t* v = gHostSpeechFrame[kPosCh].voice;
        for (long o = 0; o + 160 <= kMsgVoice; o++)
            if (std::memcmp(&file_[static_cast<size_t>(o)], v, 160) == 0) return o + 132;
        return -1;
    }
    std::vector<uint8_t> file_;
};

TEST_F(PlayPositions, PauseRewindAndForwardMoveByTheirSteps) {
    // A rewind or forward takes effect after the next frame, which still carries the old voice.
    // Ten frames reach 132 + 1600 = 1732, the next one 1892, and only then do two seconds forward
    // add 16000. A paused frame uses up no voice, so the paused case subtracts from 32132 instead
    // of 32292. Both directions share one field for the seconds: a rewind by 3 and a forward by 1
    // move back 8000 and forward 8000.
    const std::vector<PosCase> cases = {
        {"rewind past the start stops at the voice", {{'f', 10}, {'r', 1}, {'f', 1}}, 132, 132},
        {"forward by two seconds", {{'f', 10}, {'w', 2}, {'f', 1}}, 1892 + 16000, 1892 + 16000},
        {"forward past the end ends the file", {{'f', 10}, {'w', 20}, {'f', 1}}, 132 + kMsgVoice, -1},
        {"two rewinds: the second's seconds", {{'f', 200}, {'r', 1}, {'r', 3}, {'f', 1}}, 32292 - 24000,
         32292 - 24000},
        {"rewind while paused: after the next silence frame", {{'f', 200}, {'p', 1}, {'r', 1}, {'f', 1}},
         32132 - 8000, -2},
        {"pause keeps the place, resume goes on there", {{'f', 5}, {'p', 1}, {'f', 3}, {'p', 0}}, 932, 932},
        {"rewind then forward: both, with the last seconds", {{'f', 200}, {'r', 3}, {'w', 1}, {'f', 1}},
         32292 - 8000 + 8000, 32292},
    };
    for (const PosCase& k : cases) {
        SCOPED_TRACE(k.name);
        // Each case needs a fresh channel and position. The first round takes down what the
        // framework's own SetUp call made.
        TearDown();
        SetUp();
        for (const Op& o : k.ops) {
            std::vector<uint8_t> c = cmd(static_cast<uint8_t>(o.arg));
            if (o.op == 'f') {
                for (int i = 0; i < o.arg; i++) ASSERT_EQ(frame(), 1);
            }
            if (o.op == 'p') vsf_kvr_play_pause(kPosCh, c.data());
            if (o.op == 'r') vsf_kvr_play_msg_rew(kPosCh, c.data());
            if (o.op == 'w') vsf_kvr_play_msg_fwd(kPosCh, c.data());
        }
        EXPECT_EQ(static_cast<long>(vsf_chan[kPosCh].file_pos), k.pos);
        // This has to be tested before the check for negative values below, which would take -2
        // for the end of the file.
        if (k.next_voice == -2) {
            // Still paused: silence.
            ASSERT_EQ(frame(), 1);
            EXPECT_EQ(gHostSpeechFrame[kPosCh].voice[0], 0xD5);
            EXPECT_EQ(static_cast<long>(vsf_chan[kPosCh].file_pos), k.pos);
            continue;
        }
        if (k.next_voice < 0) {
            EXPECT_EQ(frame(), 0);
            continue;
        }
        ASSERT_EQ(frame(), 1);
        EXPECT_EQ(frame_offset(), k.next_voice);
    }
}

TEST_F(PlayPositions, PausedFramesAreSilenceWithAdvancingTimestamps) {
    for (int i = 0; i < 4; i++) ASSERT_EQ(frame(), 1);
    std::vector<uint8_t> c = cmd(1);
    vsf_kvr_play_pause(kPosCh, c.data());
    // Four frames have been sent, so the paused ones carry timestamps 640, 800 and 960, while the
    // position stays behind the 640 bytes already read.
    for (int i = 4; i < 7; i++) {
        ASSERT_EQ(frame(), 1);
        EXPECT_EQ(gHostSpeechFrame[kPosCh].timestamp, static_cast<uint32_t>(i * 160));
        EXPECT_EQ(std::vector<uint8_t>(gHostSpeechFrame[kPosCh].voice, gHostSpeechFrame[kPosCh].voice + 160),
                  std::vector<uint8_t>(160, 0xD5));
    }
    EXPECT_EQ(vsf_chan[kPosCh].file_pos, 132u + 640);
}

TEST_F(PlayPositions, CommandsOnAChannelThatDoesNotPlayAreIgnored) {
    std::vector<uint8_t> c = cmd(4);
    vsf_chan[kPosCh].state = 0;
    vsf_kvr_play_pause(kPosCh, c.data());
    vsf_kvr_play_msg_rew(kPosCh, c.data());
    vsf_kvr_play_msg_fwd(kPosCh, c.data());
    EXPECT_EQ(vsf_chan[kPosCh].pause_flag, 0);
    EXPECT_EQ(vsf_chan[kPosCh].rew_request, 0);
    EXPECT_EQ(vsf_chan[kPosCh].fwd_request, 0);
    // The channel counts as playing again, so the zero seconds are the only reason left for
    // ignoring the next two commands.
    vsf_chan[kPosCh].state = 1;
    std::vector<uint8_t> zero = cmd(0);
    vsf_kvr_play_msg_rew(kPosCh, zero.data());
    vsf_kvr_play_msg_fwd(kPosCh, zero.data());
    EXPECT_EQ(vsf_chan[kPosCh].rew_request, 0);
    EXPECT_EQ(vsf_chan[kPosCh].fwd_request, 0);
    // Channel 85 is the playing channel (the first with a play running).
    vsf_kvr_play_msg_fwd(85, c.data());
    EXPECT_EQ(vsf_chan[kPosCh].fwd_request, 1);
    EXPECT_EQ(vsf_chan[kPosCh].skip_seconds, 4);
}

TEST(PlayFrame, AChannelStartsWithAFrameOfSilenceOfTheBoardsLaw) {
    for (uint8_t law : {uint8_t{0xFF}, uint8_t{0xD5}}) {
        const uint8_t before = NULL_DATA;
        NULL_DATA = law;
        HostSpeechFrame& f = gHostSpeechFrame[6];
        // The frame is filled with a foreign value first; a field that init_channel did not set
        // would keep 0x11 and fail below.
        std::memset(&f, 0x11, sizeof f);
        init_channel(6);
        // The global is restored before the checks, because a failing ASSERT leaves the test at
        // once and would pass the wrong law on to later tests.
        NULL_DATA = before;
        EXPECT_EQ(f.timestamp, 0u);
        EXPECT_EQ(f.length, 0);
        EXPECT_EQ(f.frag_pending, 0);
        for (uint8_t v : f.voice) ASSERT_EQ(v, law);
    }
}

TEST_F(PlayPositions, MissingFilesAreReportedAndResetTheChannel) {
    struct Case {
        uint8_t type, set;
        uint16_t num;
    } cases[] = {{0, 1, 7}, {17, 2, 300}, {1, 0, 41}, {0, 9, 7}};
    // Earlier events are thrown away, so that each case below can demand exactly one.
    take_tx_events();
    for (const Case& k : cases) {
        // The number is set beforehand to make its reset to 0 visible. In the event it is sent
        // high byte first: 300 becomes 1, 44.
        vsf_chan[kPosCh].num = k.num;
        EXPECT_EQ(set_channel_flag_to_play(kPosCh, k.type, k.set, k.num), -1);
        EXPECT_EQ(vsf_chan[kPosCh].state, 0);
        EXPECT_EQ(vsf_chan[kPosCh].num, 0);
        EXPECT_EQ(vsf_chan[kPosCh].play_flag, 0);
        std::vector<TxEvent> ev = take_tx_events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].type, 0xA6);
        EXPECT_EQ(ev[0].body,
                  (std::vector<uint8_t>{k.type, static_cast<uint8_t>(k.num >> 8), static_cast<uint8_t>(k.num)}));
    }
}

// ---------------------------------------------------------------------------
// Whole plays through the DSP library.

constexpr uint8_t kCh = 4;
constexpr uint8_t kCh2 = 5;

struct Piece {
    // Set for second parts only; it stays 0 for other pieces.
    uint16_t fcode;
    uint32_t timestamp;  // whole frames and first parts
    std::vector<uint8_t> voice;
    bool fragment;
};

// Turns the DSP's raw records into pieces, one for one, so an index means the same in both lists.
// A record of some other short length becomes an empty piece rather than being dropped.
std::vector<Piece> pieces_of(const std::vector<std::vector<uint8_t>>& raw) {
    std::vector<Piece> out;
    for (const auto& p : raw) {
        Piece x{};
        if (p.size() == 10) {  // second part: a word, then the last voice bytes
            x.fcode = 0x9403;
            x.fragment = true;
            x.voice.assign(p.begin() + 2, p.end());
        } else if (p.size() >= 14) {
            x.timestamp = p[6] | (p[7] << 8) | (p[8] << 16) | (static_cast<uint32_t>(p[9]) << 24);
            // The length field gives the whole frame even when the record holds just its first
            // part. A 30 ms frame says 240 but brings 232 bytes behind the 14 header bytes; the
            // missing 8 come in the 10-byte record that follows.
            size_t len = p[12] | (p[13] << 8);
            size_t n = std::min(len, p.size() - 14);
            n = std::min<size_t>(n, 232);
            x.voice.assign(p.begin() + 14, p.begin() + 14 + static_cast<long>(n));
        }
        out.push_back(x);
    }
    return out;
}

std::vector<uint8_t> voice_of(const std::vector<Piece>& ps) {
    std::vector<uint8_t> v;
    for (const Piece& p : ps) v.insert(v.end(), p.voice.begin(), p.voice.end());
    return v;
}

// What the DSP must receive for a file: the voice, converted when asked,
// then silence up to whole frames.
std::vector<uint8_t> framed(std::vector<uint8_t> v, size_t frame, uint8_t silence, bool to_ulaw) {
    // Conversion comes before padding, because the silence byte is already in the board's law. A
    // voice of 837 bytes grows by 123 to 960, six frames; an empty one stays empty.
    if (to_ulaw)
        for (auto& b : v) b = ConvertAtoUlaw(b);
    while (v.size() % frame) v.push_back(silence);
    return v;
}

class PlayThroughDsp : public VapiLib {
protected:
    void SetUp() override {
        VapiLib::SetUp();
        VCORE_ResetHooks();
        clear_store();
        set_law(false);
        g_oboard_type = 1;
        nand31_exist = 0;
        channel_tx_reader();
        std::strcpy(str_tarv_ipaddr, "10.1.1.1");
        for (int ch = 0; ch < VSF_CHANNELS; ch++) {
            g_call_id[ch] = kCallBase + static_cast<uint32_t>(ch);
            init_channel(ch);
        }
        // Events raised so far are dropped, so that a test sees those of its own plays.
        drain();
        for (uint8_t ch : {kCh, kCh2}) {
            SRequest r{0, nullptr};
            ASSERT_EQ(VAPI_CreateConnection(0, ch, VAPI_CONN_VOIP, ch, 0, &r, nullptr), 0);
            // Connection id and channel number are the same here, which is why dsp_chnl can look
            // up a connection by channel.
            g_uiConId[ch] = ch;
            vsf_chan[ch].frame_len = 160;
            vsf_chan[ch].pack = 20;
        }
    }
    void TearDown() override {
        for (uint8_t ch : {kCh, kCh2}) {
            // The stop is posted first, then the play thread is waited for, and only then is the
            // channel reset, so the thread does not run on a channel that is being cleared. The
            // library goes down last because the plays use its connections.
            command(ch, 164, {0, 0, 0});
            check_fcdTxRx_reset();
            vsf_play_wait_thread(ch);
            init_channel(ch);
        }
        VapiLib::TearDown();
    }
    void command(uint8_t ch, uint8_t type, const std::vector<uint8_t>& body) {
        post_channel_cmd(ch, kCallBase + ch, type, body);
    }
    struct Ev {
        uint8_t ch, type;
        std::vector<uint8_t> body;
    };
    // Taking the events removes them, so whoever calls this must keep what it may need later.
    std::vector<Ev> drain() {
        std::vector<Ev> out;
        for (TxEvent& e : take_tx_events()) out.push_back({static_cast<uint8_t>(e.call_id - kCallBase), e.type, e.body});
        return out;
    }
    // Waits for the play end of a channel, collecting the events meanwhile.
    bool wait_end(uint8_t ch, std::vector<Ev>* seen) {
        // The whole list is searched, not just the new events. Two channels can therefore be
        // awaited one after the other with the same list, even if the second ended first. An old
        // end in the list also counts, so it must be cleared before the next play on a channel.
        return wait_until([&] {
            for (Ev& e : drain()) seen->push_back(e);
            for (const Ev& e : *seen)
                if (e.ch == ch && e.type == 0xA4) return true;
            return false;
        });
    }
    static int count(const std::vector<Ev>& ev, uint8_t ch, uint8_t type) {
        int n = 0;
        for (const Ev& e : ev) n += e.ch == ch && e.type == type;
        return n;
    }
    // The simulator files its logs under the DSP's own channel number, which need not equal the
    // board's.
    uint16_t dsp_chnl(uint8_t ch) { return DMGR_GetConnection(ch)->usChnlId; }
    std::vector<Piece> played(uint8_t ch) { return pieces_of(sim.played(dsp_chnl(ch))); }
};

TEST_F(PlayThroughDsp, TheDspReceivesEachPlaysVoiceFramed) {
    struct Case {
        const char* name;
        bool ulaw;
        std::vector<uint8_t> play;  // command 163 body: type, number, set
        std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
        std::vector<std::pair<size_t, bool>> expect;  // file index (voice after the header), convert
    };
    // The first voice makes five frames and 37 bytes, so it needs padding; the second makes
    // exactly three frames and needs none.
    const std::vector<uint8_t> a = pattern(5 * 160 + 37, 1), b = pattern(3 * 160, 90);
    std::vector<uint8_t> msg(132, 0);
    std::memcpy(&msg[44], "/mnt/nand22/30.pre", 19);
    msg.insert(msg.end(), b.begin(), b.end());
    std::vector<uint8_t> lone(132, 0);
    std::memcpy(&lone[44], "/mnt/nand22/31.pre", 19);  // names a preamble that is gone
    lone.insert(lone.end(), b.begin(), b.end());
    const std::vector<Case> cases = {
        {"greeting, as stored", false, {0, 0, 5, 1}, {{"/mnt/nand1/stg/1_5.sys", a}}, {{0, false}}},
        {"greeting in the mu-law nation, as stored", true, {0, 0, 5, 1}, {{"/mnt/nand1/stg/1_5.sys", a}},
         {{0, false}}},
        {"prompt in the mu-law nation, converted", true, {17, 0, 100, 2}, {{"/mnt/nand1/msg/2/100.ppt", a}},
         {{0, true}}},
        {"prompt elsewhere, as stored", false, {17, 0, 100, 2}, {{"/mnt/nand1/msg/2/100.ppt", a}}, {{0, false}}},
        {"message after its preamble", false, {1, 0, 30, 0},
         {{"/mnt/nand22/30.pre", a}, {"/mnt/nand21/30.usr", msg}}, {{0, false}, {1, false}}},
        {"greeting sequence: the sets of the list in turn", false, {0, 0, 72, 0x85},
         {{"/mnt/nand1/stg/1_72.sys", a}, {"/mnt/nand1/stg/3_72.sys", b}}, {{0, false}, {1, false}}},
        {"message whose preamble is gone", false, {1, 0, 31, 0}, {{"/mnt/nand21/31.usr", lone}}, {{0, false}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        set_law(k.ulaw);
        for (const auto& f : k.files) write_file(f.first, f.second);
        // The log keeps growing over all cases, so the pieces of this play are those behind the
        // present size.
        const size_t before = sim.played(dsp_chnl(kCh)).size();
        command(kCh, 163, k.play);
        std::vector<Ev> ev;
        ASSERT_TRUE(wait_end(kCh, &ev));
        EXPECT_EQ(count(ev, kCh, 0xA4), 1);
        for (const Ev& e : ev) {
            if (e.ch == kCh && e.type == 0xA4) {
                EXPECT_EQ(e.body, (std::vector<uint8_t>{k.play[0], k.play[1], k.play[2]}));
            }
        }
        std::vector<Piece> all = played(kCh);
        std::vector<Piece> ps(all.begin() + static_cast<long>(before), all.end());
        std::vector<uint8_t> want;
        for (const auto& e : k.expect) {
            std::vector<uint8_t> v = k.files[e.first].second;
            // Only user messages have the 132-byte header; greetings, prompts and preambles are
            // voice from the first byte.
            if (k.files[e.first].first.find(".usr") != std::string::npos) v.erase(v.begin(), v.begin() + 132);
            // Each file is padded by itself, so silence also stands between two files of one play
            // and not just at the end.
            std::vector<uint8_t> w = framed(v, 160, NULL_DATA, e.second);
            want.insert(want.end(), w.begin(), w.end());
        }
        EXPECT_EQ(voice_of(ps), want);
        // Timestamps: 160 samples a frame, one frame skipped at a file change.
        uint32_t t = 0;
        for (size_t i = 0; i < ps.size(); i++) {
            // The first voice fills six frames, so piece 6 opens the second file: the timestamp
            // goes from 800 to 1120 instead of 960.
            if (i == 6 && k.expect.size() == 2) t += 160;
            EXPECT_EQ(ps[i].timestamp, t) << i;
            t += 160;
        }
        // The files go away so that a later case cannot play what an earlier one left behind.
        for (const auto& f : k.files) unlink(f.first.c_str());
        EXPECT_EQ(vsf_chan[kCh].state, 0);
        EXPECT_EQ(vsf_chan[kCh].num, 0);
    }
}

TEST_F(PlayThroughDsp, ThirtyMillisecondFramesGoInTwoParts) {
    // Three frames of 240 bytes without a remainder, so six records are due, alternating between
    // first and second parts.
    const std::vector<uint8_t> a = pattern(3 * 240, 5);
    write_file("/mnt/nand1/stg/2_8.sys", a);
    vsf_chan[kCh].frame_len = 240;
    command(kCh, 163, {0, 0, 8, 2});
    std::vector<Ev> ev;
    ASSERT_TRUE(wait_end(kCh, &ev));
    std::vector<std::vector<uint8_t>> raw = sim.played(dsp_chnl(kCh));
    std::vector<Piece> ps = pieces_of(raw);
    ASSERT_EQ(ps.size(), 6u);
    std::vector<DspSimMsg> rx = sim.received();
    for (size_t i = 0; i < ps.size(); i++) {
        EXPECT_EQ(raw[i].size(), i % 2 ? 10u : 246u) << i;
        EXPECT_EQ(ps[i].fragment, i % 2 == 1) << i;
        if (i % 2 == 0) {
            // Both parts belong to one frame, so the time advances by 240 for every two records:
            // 0, 240, 480.
            EXPECT_EQ(ps[i].timestamp, i / 2 * 240) << i;
            EXPECT_EQ(raw[i][12] | (raw[i][13] << 8), 240) << i;
        }
    }
    EXPECT_EQ(voice_of(ps), a);
    int dat = 0, eof = 0;
    for (const DspSimMsg& m : rx)
        for (const DspSimFrame& f : m.frames) {
            dat += f.fcode == 0x9402;
            eof += f.fcode == 0x9403 && f.cmdclass == 2;
        }
    EXPECT_EQ(dat, 3);
    EXPECT_EQ(eof, 3);
}

TEST_F(PlayThroughDsp, ARealTimeDspTakesTheFramesAtThePaceOfTheirDuration) {
    // Fifty 20 ms frames on each of two channels, side by side: one second
    // of voice each, which the play passes of 10 ms would send in half that.
    // The DSP holds one frame behind the one it plays.
    const std::vector<uint8_t> a = pattern(50 * 160, 3);
    write_file("/mnt/nand1/stg/1_9.sys", a);
    sim.set_realtime(true);
    // The counters are compared as differences from this snapshot, not as absolute values.
    const DspSimStats s0 = sim.stats();
    const auto t0 = std::chrono::steady_clock::now();
    command(kCh, 163, {0, 0, 9, 1});
    // The two plays overlap, so the lower limit on the time is that of one play, 49 * 20 ms = 980
    // ms, and not the sum of both.
    command(kCh2, 163, {0, 0, 9, 1});
    std::vector<Ev> ev;
    ASSERT_TRUE(wait_end(kCh, &ev));
    ASSERT_TRUE(wait_end(kCh2, &ev));
    const auto took = std::chrono::steady_clock::now() - t0;
    sim.set_realtime(false);
    // A frame is taken once the one before it has played out: the last one
    // no sooner than 49 frames after the first.
    EXPECT_GE(took, std::chrono::milliseconds(980));
    // The counters of the real-time mode: every frame taken, none of the
    // two first frames counted late, no late frame without its gap.
    const DspSimStats s1 = sim.stats();
    EXPECT_EQ(s1.play_frames - s0.play_frames, 100u);
    EXPECT_LE(s1.play_late - s0.play_late, 98u);
    EXPECT_EQ(s1.play_late == s0.play_late, s1.play_gap_us == s0.play_gap_us);
    EXPECT_EQ(voice_of(played(kCh)), a);
    EXPECT_EQ(voice_of(played(kCh2)), a);
    unlink("/mnt/nand1/stg/1_9.sys");
}

TEST_F(PlayThroughDsp, StopEndsThePlayOnceAndASecondPlayRunsToItsEnd) {
    const std::vector<uint8_t> a = pattern(400 * 160, 3);  // 8 s: still playing at the stop
    write_file("/mnt/nand1/stg/1_9.sys", a);
    command(kCh, 163, {0, 0, 9, 1});
    // Waiting for three frames makes sure that the stop meets a running play and not one about to
    // start.
    ASSERT_TRUE(wait_until([&] { return sim.played(dsp_chnl(kCh)).size() >= 3; }));
    command(kCh, 164, {0, 0, 9});
    std::vector<Ev> ev;
    ASSERT_TRUE(wait_end(kCh, &ev));
    check_fcdTxRx_reset();
    vsf_play_wait_thread(kCh);  // the thread has left
    // Counted only after the thread has left; a frame still under way would otherwise be taken for
    // part of the second play.
    const size_t after_stop = sim.played(dsp_chnl(kCh)).size();
    EXPECT_EQ(count(ev, kCh, 0xA4), 1);
    EXPECT_EQ(vsf_chan[kCh].thread_alive, 0);
    EXPECT_FALSE(sim.channel(dsp_chnl(kCh)).playing) << "the stop takes the DSP channel out of play mode";

    const std::vector<uint8_t> b = pattern(4 * 160, 60);
    write_file("/mnt/nand1/stg/1_10.sys", b);
    command(kCh, 163, {0, 0, 10, 1});
    ev.clear();
    ASSERT_TRUE(wait_end(kCh, &ev));
    EXPECT_EQ(count(ev, kCh, 0xA4), 1);
    std::vector<Piece> all = played(kCh);
    ASSERT_GE(all.size(), after_stop);
    std::vector<Piece> second(all.begin() + static_cast<long>(after_stop), all.end());
    EXPECT_EQ(voice_of(second), b);
    // A new play on the same connection starts its timestamps again at 0.
    EXPECT_EQ(second.front().timestamp, 0u);
}

TEST_F(PlayThroughDsp, FullDspMemoryEndsEveryPlayingChannel) {
    // 370 bytes make three frames with 110 bytes of silence at the end. Seven records thus prove
    // two full rounds and the start of a third.
    write_file("/mnt/nand1/stg/1_3.sys", pattern(160 * 2 + 50, 9));
    command(kCh, 167, {0, 0, 3, 1});   // music on hold: loops until ended
    command(kCh2, 167, {0, 0, 3, 1});
    // It loops: more frames than the file holds reach the DSP.
    ASSERT_TRUE(wait_until([&] {
        return sim.played(dsp_chnl(kCh)).size() >= 7 && sim.played(dsp_chnl(kCh2)).size() >= 7;
    }));
    std::vector<uint8_t> v = voice_of(played(kCh));
    std::vector<uint8_t> once = framed(pattern(160 * 2 + 50, 9), 160, NULL_DATA, false);
    ASSERT_GE(v.size(), 2 * once.size());
    // The second round must equal the first, its padding included, so the loop starts again at a
    // frame boundary.
    EXPECT_TRUE(std::equal(once.begin(), once.end(), v.begin() + static_cast<long>(once.size())));
    // A single report from the DSP has to end both channels.
    ASSERT_TRUE(sim.send_memory_full());
    std::vector<Ev> ev;
    ASSERT_TRUE(wait_end(kCh, &ev));
    ASSERT_TRUE(wait_end(kCh2, &ev));
    EXPECT_EQ(count(ev, kCh, 0xA4), 1);
    EXPECT_EQ(count(ev, kCh2, 0xA4), 1);
    EXPECT_EQ(vsf_chan[kCh].play_flag, 0);
    EXPECT_EQ(vsf_chan[kCh2].play_flag, 0);
}

TEST_F(PlayThroughDsp, AnEmptyFileEndsThePlayOnce) {
    write_file("/mnt/nand1/stg/3_1.sys", {});
    command(kCh, 163, {0, 0, 1, 3});
    std::vector<Ev> ev;
    ASSERT_TRUE(wait_end(kCh, &ev));
    check_fcdTxRx_reset();
    // Once the thread has gone, a second end event would already be waiting, so the drain below
    // can rely on finding it.
    vsf_play_wait_thread(kCh);
    ev.clear();
    for (Ev& e : drain()) ev.push_back(e);
    EXPECT_EQ(count(ev, kCh, 0xA4), 0);  // no second end
    EXPECT_TRUE(sim.played(dsp_chnl(kCh)).empty());
}

}  // namespace
