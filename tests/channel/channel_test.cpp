// Voice channels: the control board's channel commands and the events they
// answer with; recording through the record sink, the stop paths and the
// record thread, on the board's size-limited partitions.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "VAPI/common/vapi/vapi_types.h"
#include "core/board.h"
#include "core/callid_set.h"
#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/ptmsgq.h"
#include "tests/support/standin_calls.h"
#include "tests/support/board.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_chan.h"
#include "tests/channel/tx_events.h"
#include "voicemail/vsf_handlers.h"

namespace {

// Call id of channel 0. SetUp gives channel n the id kCallBase + n, and drain() subtracts the base
// again, so an event sent with 0x22220004 shows up as channel 4.
constexpr uint32_t kCallBase = 0x22220000;

// Remounts the directory in place with a new size limit in KB, which needs mount rights. The
// ASSERT leaves only this helper when it fails, so the calling test records the failure but runs
// on.
void set_size(const char* dir, long kb) {
    std::string o = "size=" + std::to_string(kb) + "k";
    ASSERT_EQ(mount(nullptr, dir, nullptr, MS_REMOUNT, o.c_str()), 0) << dir;
}
// Sets the limit so that kb KB stay free whatever is stored now: the used blocks are converted to
// KB and kb is added. With 2100 KB in use and kb = 51200 the limit becomes 53300 KB. Files written
// later eat into that free space, so it has to be called right before the step that depends on it.
void set_free(const char* dir, long kb) {
    struct statfs sf;
    ASSERT_EQ(statfs(dir, &sf), 0);
    long used = static_cast<long>((sf.f_blocks - sf.f_bfree) * (sf.f_bsize / 1024));
    set_size(dir, used + kb);
}

// A file that cannot be opened gives an empty vector, so a missing file and an empty one look the
// same here; use exists() to tell them apart.
std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
void put(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
// Creates the directory if needed and unlinks the regular files in it; subdirectories and their
// contents stay. The mkdir result is ignored because the directory usually exists already. One
// level is created at a time, so a parent must be made first, as SetUp does with msg before msg/1.
void empty_dir(const char* dir) {
    mkdir(dir, 0755);
    if (DIR* d = opendir(dir)) {
        while (dirent* e = readdir(d))
            if (e->d_type == DT_REG) unlink((std::string(dir) + "/" + e->d_name).c_str());
        closedir(d);
    }
}

// A channel command as the dispatcher hands it: type byte, body length, body.
std::vector<uint8_t> cmd(uint8_t type, const std::vector<uint8_t>& body) {
    // The eight extra zero bytes let a handler read optional fields behind a short body. {1, 0, 5}
    // becomes 14 bytes: type, length 0 and 3, the body, then zeros. The length field counts the
    // body alone.
    std::vector<uint8_t> m(3 + body.size() + 8, 0);  // and the rest of the receive buffer
    m[0] = type;
    m[1] = static_cast<uint8_t>(body.size() >> 8);
    m[2] = static_cast<uint8_t>(body.size());
    for (size_t i = 0; i < body.size(); i++) m[3 + i] = body[i];
    return m;
}

// A recorded-voice event of the DSP as the library hands it to the sink.
struct VoiceEvent {
    std::vector<uint8_t> fifo;
    SGtlMsg msg{};
    // Lays out a 20-byte head with the function code at offset 4 and the voice count at offset 18,
    // then n voice bytes. count is what the event claims and n what it really carries, so a test
    // can make them differ. msg.fifo points into this object's own vector: keep the object alive
    // while the sink uses msg, and don't pass a copy of it around.
    VoiceEvent(const uint8_t* voice, size_t n, uint16_t count, uint16_t fcode = 0x9403) {
        fifo.assign(20 + n, 0);
        fifo_put16(&fifo[4], fcode);
        fifo_put16(&fifo[18], count);
        std::memcpy(&fifo[20], voice, n);
        msg.msg_id = 3;
        msg.param1 = static_cast<uint16_t>(fifo.size());
        msg.fifo_size = static_cast<uint32_t>(fifo.size());
        msg.fifo = fifo.data();
    }
};

struct Event {
    int channel;
    uint8_t type;
    std::vector<uint8_t> body;
};

class Channels : public ::testing::Test {
protected:
    // Puts files, partition limits, globals and channels back to a known state. Tests shrink
    // partitions and change g_oboard_type without undoing it, so the next test depends on this
    // reset. Each channel's connection id equals its channel number, which is why the tests pass a
    // channel number where stream() and mm_fcdRxHandle() take a connection.
    void SetUp() override {
        for (const char* d : {"/mnt/nand21/", "/mnt/nand22/", "/mnt/nand31/", "/mnt/nand32/"}) {
            remove_all_messages(d);
            set_size(d, 98304);
        }
        set_size("/mnt/nand1", 8192);
        empty_dir("/mnt/nand1/stg");
        mkdir("/mnt/nand1/msg", 0755);
        empty_dir("/mnt/nand1/msg/1");
        nand31_exist = 0;
        g_oboard_type = 1;
        g_mem_full = 0;
        channel_tx_reader();
        std::strcpy(str_tarv_ipaddr, "10.1.1.1");
        for (int ch = 0; ch < VSF_CHANNELS; ch++) {
            g_call_id[ch] = kCallBase + static_cast<uint32_t>(ch);
            init_channel(ch);
            g_uiConId[ch] = ch;  // every channel has its voice connection
        }
        drain();
        standin_take_calls();
    }
    // Some tests finish with recordings still running, such as the greetings on channels 1 and 5
    // in the test of recordings destroyed from another channel. They are ended before the channel
    // state is reset.
    void TearDown() override {
        for (int ch = 0; ch < VSF_CHANNELS; ch++) {
            vsf_end_recording(ch);
            init_channel(ch);
        }
    }
    // Takes the queued events out, so each call returns only what arrived since the one before.
    // The subtraction turns the call id back into a channel; an id outside this fixture's range
    // appears as an odd channel number and fails the text comparison.
    std::vector<Event> drain() {
        std::vector<Event> out;
        for (TxEvent& e : take_tx_events()) out.push_back({static_cast<int>(e.call_id - kCallBase), e.type, e.body});
        return out;
    }
    // Waits (bounded) until `n` events are queued.
    std::vector<Event> wait_events(size_t n) {
        // Events may come in several batches, so they are gathered across polls 5 ms apart. On
        // timeout the result is simply shorter than n, and a batch can carry it past n; the caller
        // has to compare the contents.
        std::vector<Event> all;
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
        while (all.size() < n && std::chrono::steady_clock::now() < end) {
            auto more = drain();
            all.insert(all.end(), more.begin(), more.end());
            if (all.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return all;
    }
};

// Turns events into one line of text, so that order, channel, type and body are checked with a
// single comparison and a failure is readable. Channel 4, type 0xA2, body {1, 0, 5} gives
// "ch4:A2[01 00 05] ". Each event ends in a space, and expected strings need it too.
std::string show(const std::vector<Event>& ev) {
    std::string s;
    char b[8];
    for (auto& e : ev) {
        s += "ch" + std::to_string(e.channel) + ":";
        std::snprintf(b, sizeof b, "%02X", e.type);
        s += b;
        s += "[";
        for (size_t i = 0; i < e.body.size(); i++) {
            std::snprintf(b, sizeof b, "%s%02X", i ? " " : "", e.body[i]);
            s += b;
        }
        s += "] ";
    }
    return s;
}

// A channel command, the channel it is given on and the events it answers.
struct CmdCase {
    // The label goes to SCOPED_TRACE so a failure names its case; want is in the format of show(),
    // trailing space included.
    const char* what;
    uint8_t type;
    int ch;
    std::vector<uint8_t> body;
    std::string want;
};

// Hands a command of the control board to its handler.
void handle(int channel, uint8_t type, uint8_t* m) {
    uint8_t ch = static_cast<uint8_t>(channel);
    switch (type) {
    case 34: check_message_exist(ch, m); break;
    case 161: record_start(ch, m); break;
    case 164: play_stop(ch, m); break;
    case 165: delete_msg(ch, m); break;
    case 167: moh_play_start(ch, m); break;
    default: ADD_FAILURE() << "no handler for " << int(type);
    }
}

// ---- channel commands ----

TEST_F(Channels, CommandsAnswerWithTheirEvents) {
    // The file names mirror the command bodies. Body {0, 0, 7, 2} is type 0, number 7, set 2 and
    // maps to stg/2_7.sys; {17, 0, 40, 1} maps to msg/1/40.ppt. Message 5 and its preamble lie on
    // different partitions, so a delete has to look beyond the partition that holds the .usr file.
    // Message 6 must survive it.
    put("/mnt/nand1/stg/2_7.sys", {1, 2, 3});
    put("/mnt/nand1/msg/1/40.ppt", {1});
    put("/mnt/nand31/5.usr", std::vector<uint8_t>(132, 0));
    put("/mnt/nand22/5.pre", {9});
    put("/mnt/nand22/6.usr", std::vector<uint8_t>(132, 0));
    // The cases share the files and run in order: "delete again" expects 0xA6 because the case
    // before it removed message 5. In the answers of command 34 the upper half byte follows the
    // low four bits of the type and the lowest bit tells presence: type 5 gives 50, and type 17
    // (0x11) gives 11, the same as a present message of type 1.
    const CmdCase cases[] = {
        {"greeting present", 34, 3, {0, 0, 7, 2}, "ch3:22[01] "},
        {"greeting of another set", 34, 3, {0, 0, 7, 1}, "ch3:22[00] "},
        {"message on 31", 34, 4, {1, 0, 5}, "ch4:22[11] "},
        {"message missing", 34, 4, {1, 0, 8}, "ch4:22[10] "},
        {"prompt present", 34, 1, {17, 0, 40, 1}, "ch1:22[11] "},
        {"other type", 34, 1, {5, 0, 40, 1}, "ch1:22[50] "},
        {"delete message and its preamble", 165, 2, {1, 0, 5}, "ch2:A5[01 00 05] "},
        {"delete again", 165, 2, {1, 0, 5}, "ch2:A6[01 00 05] "},
        {"delete greeting", 165, 6, {0, 0, 7, 2}, "ch6:A5[00 00 07] "},
        {"music on hold 0", 167, 5, {0, 0, 0, 1}, "ch5:A6[00 00 00] "},
        {"music on hold 101", 167, 5, {0, 0, 101, 1}, "ch5:A6[00 00 65] "},
        {"play stop", 164, 7, {1, 1, 2}, "ch7:A4[01 01 02] "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = cmd(c.type, c.body);
        handle(c.ch, c.type, m.data());
        auto ev = drain();
        // A delete also reports the memory state (0x28) after its 0xA5.
        if (c.type == 165 && ev.size() > 1 && ev[1].type == 0x28) ev.resize(1);
        EXPECT_EQ(show(ev), c.want);
    }
    EXPECT_FALSE(exists("/mnt/nand31/5.usr"));
    EXPECT_FALSE(exists("/mnt/nand22/5.pre"));
    EXPECT_TRUE(exists("/mnt/nand22/6.usr"));
    EXPECT_FALSE(exists("/mnt/nand1/stg/2_7.sys"));
    // The attendant board keeps no messages: nothing is found or deleted.
    g_oboard_type = 0;
    // Message 6 is still on the partition, so the 0xA6 comes from the board type and not from a
    // missing file.
    auto m = cmd(165, {1, 0, 6});
    delete_msg(2, m.data());
    EXPECT_EQ(show(drain()), "ch2:A6[01 00 06] ");
    EXPECT_TRUE(exists("/mnt/nand22/6.usr"));
}

// The answer is one event on channel 0 with eight state bytes. Channels the command does not
// mention stay 0, as in the first case, and of the ten bytes in the second case only eight are
// answered. In that case channel 0 is given as 2 while idle here, and 1 goes back; channel 1 is
// given as 3 while in state 2 here, and 3 is confirmed.
TEST_F(Channels, ChannelStatesAreSynchronised) {
    struct Case {
        std::vector<uint8_t> body;
        std::vector<uint8_t> states;  // this board's channel states before
        std::string want;
    } cases[] = {
        {{1, 1, 1}, {}, "ch0:02[01 01 01 00 00 00 00 00] "},
        {{2, 3, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 2}, "ch0:02[01 03 01 01 01 01 01 01] "},
        {{1, 1}, {1, 2}, "ch0:02[01 01 00 00 00 00 00 00] "},
    };
    for (auto& c : cases) {
        for (size_t i = 0; i < c.states.size(); i++) vsf_chan[i].state = c.states[i];
        auto b = c.body;
        process_channel_state(static_cast<uint16_t>(b.size()), b.data());
        EXPECT_EQ(show(drain()), c.want);
        // A channel the control board holds idle is idle here afterwards.
        for (size_t i = 0; i < c.body.size() && i < 8; i++)
            if (c.body[i] == 1) {
                EXPECT_EQ(vsf_chan[i].state, 0) << i;
            }
        // The states set for one case must not reach the next, whose list may be shorter or empty.
        for (int i = 0; i < VSF_CHANNELS; i++) init_channel_flags(i);
    }
}

TEST_F(Channels, GreetingPresenceWordsPerSet) {
    put("/mnt/nand1/stg/1_16.sys", {1});
    put("/mnt/nand1/stg/2_1.sys", {1});
    put("/mnt/nand1/stg/3_100.sys", {1});
    put("/mnt/nand1/stg/3_9.sys", {1});
    check_system_greeting(4);
    auto ev = drain();
    ASSERT_EQ(ev.size(), 3u) << show(ev);
    std::vector<uint8_t> want[3] = {std::vector<uint8_t>(33, 0), std::vector<uint8_t>(33, 0),
                                    std::vector<uint8_t>(33, 0)};
    // The body is the set number followed by 16 words of two bytes, high byte first, so word w
    // lies at bytes 1 + 2w and 2 + 2w. Greeting 100 is 6 * 16 + 4: word 6, bytes 13 and 14, bit 4,
    // hence 0x10 in byte 14. Greeting 9 is bit 9 of word 0, which falls in the high byte as bit 1,
    // hence 2 in byte 1.
    want[0][0] = 1, want[0][4] = 1;                    // greeting 16: word 1, bit 0
    want[1][0] = 2, want[1][2] = 2;                    // greeting 1: word 0, bit 1
    want[2][0] = 3, want[2][14] = 0x10, want[2][1] = 2;  // 100: word 6 bit 4; 9: word 0 bit 9
    for (int s = 0; s < 3; s++) {
        EXPECT_EQ(ev[s].channel, 0);
        EXPECT_EQ(ev[s].type, 0x21);
        EXPECT_EQ(ev[s].body, want[s]) << "set " << s + 1;
    }
    // The web's greeting removal takes the number, never text.
    EXPECT_EQ(web_delete_sg(3, 9), 1);
    // The same greeting a second time gives 0 because its file is gone. Number 0 and set 4 give
    // -1, which keeps a refused argument apart from a file that is not there.
    EXPECT_EQ(web_delete_sg(3, 9), 0);
    EXPECT_EQ(web_delete_sg(3, 0), -1);
    EXPECT_EQ(web_delete_sg(4, 9), -1);
    EXPECT_TRUE(exists("/mnt/nand1/stg/3_100.sys"));
}

TEST_F(Channels, PlayNeedsAConnectionAndAFreeChannel) {
    // No greeting files here: a play that is taken up reports the missing
    // file (0xA6) and frees the channel again.
    auto m = cmd(163, {0, 0, 72, 0x85});
    // Without a voice connection the command is dropped with no event at all, and the same goes
    // for a busy channel below. Only the third attempt is taken up and answers.
    g_uiConId[2] = -1;
    play_start(2, m.data());
    EXPECT_TRUE(drain().empty());
    g_uiConId[2] = 2;
    vsf_chan[2].num = 9;  // busy: ignored
    play_start(2, m.data());
    EXPECT_TRUE(drain().empty());
    vsf_chan[2].num = 0;
    play_start(2, m.data());
    EXPECT_EQ(show(drain()), "ch2:A6[00 00 48] ");
    EXPECT_EQ(vsf_chan[2].num, 0);
    EXPECT_EQ(vsf_chan[2].sg_seq_flag, 0);
    // Nothing is playing any more, yet the stop is answered with 0xA4, carrying the type and
    // number from the command itself.
    auto stop = cmd(164, {0, 0, 72, 0x85});
    play_stop(2, stop.data());
    EXPECT_EQ(show(drain()), "ch2:A4[00 00 48] ");
    g_uiConId[3] = 3;
    // 100 is taken up and fails on the missing file, while 101 is refused as out of range. Both
    // answer 0xA6, and the loop flag must not stay set after the failure.
    auto moh = cmd(167, {0, 0, 100, 1});
    moh_play_start(3, moh.data());
    EXPECT_EQ(show(drain()), "ch3:A6[00 00 64] ");
    EXPECT_EQ(vsf_chan[3].moh_loop, 0);
    auto bad = cmd(167, {0, 0, 101, 1});
    moh_play_start(3, bad.data());
    EXPECT_EQ(show(drain()), "ch3:A6[00 00 65] ");
    g_uiConId[3] = -1;
}

TEST_F(Channels, ChangeOfMessageInformationKeepsWhatIsNotGiven) {
    VsfChan& c = vsf_chan[1];
    c.num = 77;
    std::strcpy(c.callee, "201");
    std::strcpy(c.caller, "300");
    std::strcpy(c.cli, "5551234");
    c.callee_logical = 0x01020304;
    const uint8_t date[7] = {21, 12, 26, 1, 20, 30, 59};
    std::memcpy(c.rec_date, date, 7);
    c.msg_flag = 4;
    ASSERT_EQ(write_usr_file_info(1), 1);
    // The path is copied before the flags are reset, since the later checks read the file through
    // it.
    std::string path = c.fname;
    init_channel_flags(1);
    // Channel 6 changes message 77: a new caller (302, logical 0x0A0B0C0D)
    // and a caller-line identity whose element holds no NUL.
    auto m = cmd(172, {1, 0, 77, 2, 6, 0x01, 0x2E, 0x0A, 0x0B, 0x0C, 0x0D, 3, 3, '7', '8', '9'});
    // The new identity is shorter than the stored "5551234". It must be written with its own end,
    // or the field would read "7891234". Callee, date and flag are not in the command and keep
    // their values. The logical number is stored low byte first, so 0x0A0B0C0D has 0x0D at offset
    // 16 and 0x0A at 19.
    qorm_change_msg_info(6, m.data());
    EXPECT_TRUE(drain().empty());
    auto b = slurp(path);
    ASSERT_EQ(b.size(), 132u);
    EXPECT_STREQ(reinterpret_cast<char*>(&b[0]), "201");
    EXPECT_EQ(b[6], 0x04);
    EXPECT_STREQ(reinterpret_cast<char*>(&b[10]), "302");
    EXPECT_EQ(b[16], 0x0D);
    EXPECT_EQ(b[19], 0x0A);
    EXPECT_STREQ(reinterpret_cast<char*>(&b[20]), "789");
    EXPECT_EQ(std::memcmp(&b[124], date, 7), 0);
    EXPECT_EQ(b[131], 4);
    // A flag and a date change only those.
    auto m2 = cmd(172, {1, 0, 77, 16, 1, 9, 12, 3, 8, 9, 10});
    // Elements are id, length, value. Element 16 sets the flag to 9; element 12 brings three
    // bytes, which replace the last three of the seven date bytes, so 20, 30, 59 become 8, 9, 10
    // and the first four stay.
    qorm_change_msg_info(6, m2.data());
    b = slurp(path);
    EXPECT_STREQ(reinterpret_cast<char*>(&b[10]), "302");
    const uint8_t date2[7] = {21, 12, 26, 1, 8, 9, 10};
    EXPECT_EQ(std::memcmp(&b[124], date2, 7), 0);
    EXPECT_EQ(b[131], 9);
}

// ---- recording ----

std::vector<uint8_t> tone(size_t n) {
    std::vector<uint8_t> v(n);
    // Seven is odd, so the pattern runs through all 256 byte values before it repeats. Voice that
    // is shifted, lost or doubled by less than 256 bytes therefore shows in a comparison.
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(0xD5 ^ (i * 7));
    return v;
}

// Streams `bytes` to the sink in 160-byte events from another thread, as the
// DSP library's receive thread does.
void stream(uint32_t conn, const std::vector<uint8_t>& bytes, size_t from = 0, size_t to = SIZE_MAX) {
    std::thread t([&] {
        size_t end = std::min(to, bytes.size());
        for (size_t off = from; off < end; off += 160) {
            size_t k = std::min<size_t>(160, end - off);
            VoiceEvent e(&bytes[off], k, static_cast<uint16_t>(k));
            mm_fcdRxHandle(conn, &e.msg);
        }
    });
    // The join means every piece has passed through the sink before the caller looks at the file
    // or the channel. It also keeps the captured references valid while the thread runs.
    t.join();
}

const std::vector<uint8_t> kCallee = {1, 6, 0x00, 0xC9, 0, 0, 0, 7};  // 201, logical 7

TEST_F(Channels, RecordingWritesWholeBlocksAndTheRestAtTheStop) {
    auto start = cmd(161, std::vector<uint8_t>{1, 0, 5, 1, 6, 0x00, 0xC9, 0, 0, 0, 7, 16, 1, 3});
    record_start(4, start.data());
    ASSERT_EQ(vsf_chan[4].state, 2);
    ASSERT_EQ(vsf_chan[4].record_flag, 1);
    std::string path = vsf_chan[4].fname;
    EXPECT_EQ(path, "/mnt/nand21/5.usr");
    // 2130 bytes, chosen around the 2048-byte block. After 12 events 1920 bytes are collected and
    // the file holds only its header. The 13th makes 2080: one block is written and 32 bytes
    // remain. The last 50 bring that to 82, which only the stop writes.
    auto voice = tone(13 * 160 + 50);
    stream(4, voice, 0, 12 * 160);
    EXPECT_EQ(slurp(path).size(), 132u);  // 1920 bytes still collected
    stream(4, voice, 12 * 160, 13 * 160);
    EXPECT_EQ(slurp(path).size(), 132u + 2048);
    EXPECT_EQ(vsf_chan[4].buf_pos, 32);
    stream(5, voice, 13 * 160);  // another channel's connection: not ours
    stream(4, voice, 13 * 160);
    auto stop = cmd(162, {});
    record_stop(4, stop.data());
    EXPECT_EQ(show(drain()), "ch4:A2[01 00 05] ");
    auto b = slurp(path);
    ASSERT_EQ(b.size(), 132u + voice.size());
    EXPECT_STREQ(reinterpret_cast<char*>(&b[0]), "201");
    EXPECT_EQ(b[6], 7);
    EXPECT_STREQ(reinterpret_cast<char*>(&b[44]), "empty");
    EXPECT_EQ(b[131], 3);
    EXPECT_TRUE(std::equal(voice.begin(), voice.end(), b.begin() + 132));
    EXPECT_EQ(vsf_chan[4].state, 0);
    EXPECT_EQ(vsf_chan[4].fd, -1);
    // Voice after the stop is dropped and raises nothing.
    stream(4, voice, 0, 160);
    EXPECT_EQ(vsf_chan[4].stop_request, 0);
    EXPECT_EQ(slurp(path).size(), 132u + voice.size());
}

TEST_F(Channels, VoiceCountIsBoundedByTheFrame) {
    auto start = cmd(161, {0, 0, 9, 2});  // greeting 9 of set 2
    record_start(1, start.data());
    std::string path = vsf_chan[1].fname;
    EXPECT_EQ(path, "/mnt/nand1/stg/2_9.sys");
    auto voice = tone(5000);
    std::thread t([&] {
        // The claimed 65535 has to be cut to the 4100 bytes carried, or the sink would read past
        // the buffer. Two blocks make 4096 bytes in the file, and the remaining 4 follow at the
        // stop. Greeting files have no header, so the sizes here are pure voice.
        VoiceEvent big(voice.data(), 4100, 0xFFFF);  // claims more than it carries
        EXPECT_EQ(mm_fcdRxHandle(1, &big.msg), 4100);
        VoiceEvent tiny(voice.data(), 0, 0);
        tiny.msg.fifo_size = 10;  // shorter than a voice event
        EXPECT_EQ(mm_fcdRxHandle(1, &tiny.msg), 0);
    });
    t.join();
    EXPECT_EQ(slurp(path).size(), 4096u);
    EXPECT_EQ(vsf_chan[1].last_fcode, 0x9403);
    auto stop = cmd(162, {});
    record_stop(1, stop.data());
    auto b = slurp(path);
    ASSERT_EQ(b.size(), 4100u);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), voice.begin()));
    EXPECT_EQ(show(drain()), "ch1:A2[00 00 09] ");
}

TEST_F(Channels, StartsTheChannelCannotTakeAreRefused) {
    put("/mnt/nand22/5.usr", std::vector<uint8_t>(400, 1));
    auto start = cmd(161, {1, 0, 5});
    g_uiConId[3] = -1;
    // A refused start answers twice: 0xA7 with a reason byte, then the record end 0xA2, although
    // nothing was recorded. The reason is 0 for a channel that cannot record and 3, further down,
    // for lack of space.
    record_start(3, start.data());
    EXPECT_EQ(show(drain()), "ch3:A7[01 00 05 00] ch3:A2[01 00 05] ");
    g_uiConId[3] = 3;
    vsf_chan[3].state = 1;  // playing
    record_start(3, start.data());
    preamble_record_start(3, start.data());
    EXPECT_EQ(show(drain()), "ch3:A7[01 00 05 00] ch3:A2[01 00 05] ch3:A7[01 00 05 00] ch3:A2[01 00 05] ");
    EXPECT_EQ(slurp("/mnt/nand22/5.usr").size(), 400u);  // the old message stays
    vsf_chan[3].state = 0;
    // A prompt type passes the space test and does nothing.
    auto prompt = cmd(161, {17, 0, 5, 1});
    record_start(3, prompt.data());
    EXPECT_TRUE(drain().empty());
    EXPECT_EQ(vsf_chan[3].state, 0);
    // No space: the message area at its limit.
    set_size("/mnt/nand21", 51200);
    set_size("/mnt/nand22", 51200);
    record_start(3, start.data());
    EXPECT_EQ(show(drain()), "ch3:A7[01 00 05 03] ch3:A2[01 00 05] ");
    EXPECT_EQ(vsf_chan[3].fd, -1);
}

TEST_F(Channels, CommandsThatResetARecordingChannelEndItsRecordingFirst) {
    auto voice = tone(13 * 160 + 50);  // one whole block and 82 bytes still collected
    const CmdCase cases[] = {  // events after the record end of message 5
        {"delete of another message", 165, 4, {1, 3, 0xE7, 0}, "ch4:A6[01 03 E7] "},
        {"music on hold out of range", 167, 4, {0, 0, 101, 1}, "ch4:A6[00 00 65] "},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto start = cmd(161, std::vector<uint8_t>{1, 0, 5, 1, 6, 0x00, 0xC9, 0, 0, 0, 7});
        record_start(4, start.data());
        std::string path = vsf_chan[4].fname;
        stream(4, voice);
        ASSERT_EQ(slurp(path).size(), 132u + 2048);
        auto m = cmd(c.type, c.body);
        handle(c.ch, c.type, m.data());
        auto ev = drain();
        if (!ev.empty() && ev.back().type == 0x28) ev.pop_back();
        EXPECT_EQ(show(ev), "ch4:A2[01 00 05] " + c.want);
        auto b = slurp(path);
        ASSERT_EQ(b.size(), 132u + voice.size()) << "the collected voice is written";
        EXPECT_TRUE(std::equal(voice.begin(), voice.end(), b.begin() + 132));
        EXPECT_EQ(vsf_chan[4].fd, -1);
        EXPECT_EQ(vsf_chan[4].record_flag, 0);
        EXPECT_EQ(vsf_chan[4].state, 0);
        // The next round records message 5 again and should start without the file of this one.
        unlink(path.c_str());
    }
}

TEST_F(Channels, ARecordingInProgressIsNotDestroyedFromAnotherChannel) {
    auto voice = tone(3 * 160);
    auto msg5 = cmd(161, {1, 0, 5});
    // Channel 2 records message 5 and channel 1 greeting 9 of set 2. The refused commands come
    // from channels 3, 5 and 6, which must be idle afterwards while both recordings go on.
    record_start(2, msg5.data());
    std::string path = vsf_chan[2].fname;
    stream(2, voice);
    auto greet = cmd(161, {0, 0, 9, 2});
    record_start(1, greet.data());
    drain();
    const CmdCase refused[] = {
        {"the same message", 161, 3, {1, 0, 5}, "ch3:A7[01 00 05 00] ch3:A2[01 00 05] "},
        {"the same greeting", 161, 5, {0, 0, 9, 2}, "ch5:A7[00 00 09 00] ch5:A2[00 00 09] "},
        {"delete of the message", 165, 6, {1, 0, 5}, "ch6:A6[01 00 05] "},
        {"delete of the greeting", 165, 6, {0, 0, 9, 2}, "ch6:A6[00 00 09] "},
    };
    for (auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto m = cmd(c.type, c.body);
        handle(c.ch, c.type, m.data());
        EXPECT_EQ(show(drain()), c.want);
        EXPECT_EQ(vsf_chan[c.ch].state, 0);
        EXPECT_EQ(vsf_chan[2].record_flag, 1);
        EXPECT_EQ(vsf_chan[1].record_flag, 1);
    }
    // Another set's greeting of that number is another file.
    auto other = cmd(161, {0, 0, 9, 3});
    record_start(5, other.data());
    EXPECT_EQ(vsf_chan[5].record_flag, 1);
    EXPECT_TRUE(drain().empty());
    stream(2, voice);
    auto stop = cmd(162, {});
    record_stop(2, stop.data());
    EXPECT_EQ(show(drain()), "ch2:A2[01 00 05] ");
    // Two streams of 480 bytes stay below one block, so all 960 bytes are still in the collecting
    // buffer until the stop writes them. A refused command that disturbed the buffer would show
    // here.
    auto b = slurp(path);
    ASSERT_EQ(b.size(), 132u + 2 * voice.size()) << "the recording kept all its voice";
}

TEST_F(Channels, RestartKeepsTheVoiceOfTheRunningRecording) {
    auto first = cmd(161, {1, 0, 5});
    record_start(2, first.data());
    std::string p1 = vsf_chan[2].fname;
    auto voice = tone(100);
    stream(2, voice);
    // A stop request left from earlier must not carry over to the new recording, so the start has
    // to clear it.
    vsf_chan[2].stop_request = 1;  // stale
    auto second = cmd(161, {1, 0, 6});
    record_start(2, second.data());
    EXPECT_EQ(vsf_chan[2].stop_request, 0);
    EXPECT_EQ(vsf_chan[2].num, 6);
    // Unlike a delete on a recording channel, a new start ends the running recording without a
    // record end. Its 100 collected bytes are still written: 132 + 100 = 232.
    EXPECT_TRUE(drain().empty());
    auto b = slurp(p1);
    ASSERT_EQ(b.size(), 232u);
    EXPECT_TRUE(std::equal(voice.begin(), voice.end(), b.begin() + 132));
}

TEST_F(Channels, PreambleLandsOnTheFreestPartitionAndIsNamedInTheHeader) {
    put("/mnt/nand22/5.usr", std::vector<uint8_t>(132, 0));
    // With nand22 cut to 60000 KB, nand21 has more room and takes the preamble, although the
    // message itself lies on nand22. The header's field at offset 44 then has to name the full
    // path, in place of the "empty" of a message without preamble.
    set_size("/mnt/nand22", 60000);
    auto start = cmd(168, {1, 0, 5});
    preamble_record_start(0, start.data());
    ASSERT_EQ(vsf_chan[0].state, 2);
    auto voice = tone(300);
    stream(0, voice);
    auto stop = cmd(169, {1, 0, 5});
    preamble_record_stop(0, stop.data());
    EXPECT_EQ(show(drain()), "ch0:A2[01 00 05] ");
    EXPECT_EQ(slurp("/mnt/nand21/5.pre"), voice);
    auto h = slurp("/mnt/nand22/5.usr");
    ASSERT_EQ(h.size(), 132u);
    EXPECT_STREQ(reinterpret_cast<char*>(&h[44]), "/mnt/nand21/5.pre");
    EXPECT_EQ(vsf_chan[0].preamble_flag, 0);
}

TEST_F(Channels, FullPartitionEndsTheRecording) {
    ASSERT_EQ(RecordThreadStart(), 0);
    struct Case {
        long free22;
        uint8_t code;
    } cases[] = {{90000, 2}, {51200, 3}};
    for (auto& k : cases) {
        SCOPED_TRACE(k.code);
        for (const char* d : {"/mnt/nand21/", "/mnt/nand22/"}) {
            remove_all_messages(d);
            set_size(d, 98304);
        }
        auto start = cmd(161, {1, 0, 7});
        record_start(6, start.data());
        ASSERT_STREQ(vsf_chan[6].fname, "/mnt/nand21/7.usr");
        auto voice = tone(2100);
        stream(6, voice, 0, 1600);
        // The space shrinks while 1600 bytes are collected and none of them is in the file yet.
        // The expected end is exactly those 1600 bytes: they are still written, and the 500 that
        // arrive afterwards are not.
        set_free("/mnt/nand21", 51200);
        set_free("/mnt/nand22", k.free22);
        stream(6, voice, 1600);
        // The recording is ended by the record thread and not within stream(), so the events have
        // to be waited for. The channel is read under its lock below for the same reason.
        auto ev = wait_events(2);
        char want[64];
        std::snprintf(want, sizeof want, "ch6:A7[01 00 07 %02X] ch6:A2[01 00 07] ", k.code);
        EXPECT_EQ(show(ev), want);
        auto b = slurp("/mnt/nand21/7.usr");
        ASSERT_EQ(b.size(), 132u + 1600);
        EXPECT_TRUE(std::equal(voice.begin(), voice.begin() + 1600, b.begin() + 132));
        std::lock_guard<std::mutex> l(vsf_chan_lock[6]);
        EXPECT_EQ(vsf_chan[6].fd, -1);
        EXPECT_EQ(vsf_chan[6].record_flag, 0);
    }
}

TEST_F(Channels, BoardKilledDuringRecordingKeepsHeaderAndWholeBlocks) {
    auto voice = tone(5000);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child has its own copy of the channel state, so the parent's channel 3 never starts
    // recording. Only the forking thread exists in the child, and it feeds the sink directly.
    if (pid == 0) {
        auto start = cmd(161, std::vector<uint8_t>{1, 0, 8, 1, 6, 0x00, 0xC9, 0, 0, 0, 7});
        record_start(3, start.data());
        for (size_t off = 0; off < voice.size(); off += 160) {
            size_t k = std::min<size_t>(160, voice.size() - off);
            VoiceEvent e(&voice[off], k, static_cast<uint16_t>(k));
            mm_fcdRxHandle(3, &e.msg);
        }
        // SIGKILL cannot be caught, so no stop path or exit handler runs and only what was already
        // written to the file remains. Of 5000 bytes that is two blocks, 4096; the other 904 were
        // still being collected. If the _exit were reached, the WIFSIGNALED check would fail.
        kill(getpid(), SIGKILL);
        _exit(1);
    }
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(st));
    auto b = slurp("/mnt/nand21/8.usr");
    ASSERT_EQ(b.size(), 132u + 4096);  // the last partial block is lost
    EXPECT_STREQ(reinterpret_cast<char*>(&b[0]), "201");
    EXPECT_STREQ(reinterpret_cast<char*>(&b[44]), "empty");
    EXPECT_TRUE(std::equal(voice.begin(), voice.begin() + 4096, b.begin() + 132));
    drain();
}

}  // namespace
