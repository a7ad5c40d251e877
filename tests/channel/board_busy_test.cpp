// Commands that reset a busy channel, on a whole hosted board driven by the
// control-board peer: a delete on a recording channel ends the recording
// first (all its voice written, its file closed, the record end naming its
// message); a delete on a playing channel ends the play first, so that the
// board's open descriptors do not grow and the deleted file's space comes
// back; a recording in progress is not destroyed from another channel.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/hosted_peer.h"
#include "tests/peer/tarn_peer.h"
#include "tests/support/board.h"

namespace {

// Call ids of channels 0 and 1 as words in memory: the bytes 10 20 30 40
// and 10 20 30 41 on the wire.
constexpr uint32_t kCh0 = 0x40302010;
constexpr uint32_t kCh1 = 0x41302010;

using Bytes = std::vector<uint8_t>;

bool send(tarnpeer::Peer* peer, uint32_t call_id, uint8_t type, const Bytes& body) {
    return tarnpeer::send_board_msg(peer, call_id, type, body);
}

// The next event of one of the types; its call id, type and body.
struct Ev {
    uint32_t call_id = 0;
    uint8_t type = 0;
    Bytes body;
};
bool next_event(tarnpeer::Peer* peer, std::initializer_list<uint8_t> types, Ev* ev) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (std::chrono::steady_clock::now() < end) {
        tarnpeer::Received r;
        if (!peer->recv(&r, 200) || !r.valid || r.pkt.payload.size() < 9) continue;
        const Bytes& m = r.pkt.payload;
        for (uint8_t t : types) {
            if (m[6] != t) continue;
            ev->call_id = static_cast<uint32_t>(m[0]) | m[1] << 8 | m[2] << 16 | static_cast<uint32_t>(m[3]) << 24;
            ev->type = t;
            ev->body.assign(m.begin() + 9, m.end());
            return true;
        }
    }
    return false;
}

int open_fds(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    int n = 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') n++;
    closedir(d);
    return n;
}

// Free blocks of the message partitions as the board sees them.
long long free_blocks(pid_t pid) {
    long long sum = 0;
    for (const char* p : {"21", "22", "31", "32"}) {
        struct statfs sf;
        std::string dir = "/proc/" + std::to_string(pid) + "/root/mnt/nand" + p;
        if (statfs(dir.c_str(), &sf) == 0) sum += static_cast<long long>(sf.f_bfree) * sf.f_bsize;
    }
    return sum;
}

template <typename F>
bool wait_until(F f) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (!f()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class BusyChannel : public ::testing::Test {
protected:
    void start(size_t voice) {
        b_.options().tick_ms = 1;
        b_.options().env.push_back("ZELK_DSPSIM_RECORD_BYTES=" + std::to_string(voice));
        std::string err;
        ASSERT_TRUE(b_.start(&err)) << err;
        peer_ = tarnpeer::hosted_peer(b_.hb(), &err);
        ASSERT_TRUE(peer_) << err;
        ASSERT_TRUE(tarnpeer::register_hosted_board(peer_.get(), kTestWaitMs));
        // The call ids of channels 0 and 1 (IE 3 of a second call-id set,
        // which names the same control board in IE 36); the status answer
        // shows it was taken.
        Bytes ids = {36, 4, 10, 1, 1, 1, 3, 10, 0, 0x10, 0x20, 0x30, 0x40, 1, 0x10, 0x20, 0x30, 0x41};
        ASSERT_TRUE(send(peer_.get(), 0xFEFEFEFE, 31, ids));
        Bytes m;
        ASSERT_TRUE(tarnpeer::next_board_msg(peer_.get(), 0, &m, kTestWaitMs));
        ASSERT_TRUE(send(peer_.get(), kCh0, 66, {}));  // connect the voice
        ASSERT_TRUE(send(peer_.get(), kCh1, 66, {}));
        pid_ = b_.zelk_pid();
        ASSERT_GT(pid_, 0);
    }
    void TearDown() override {
        peer_.reset();
        b_.stop();
    }
    TestBoard b_;
    std::unique_ptr<tarnpeer::Peer> peer_;
    pid_t pid_ = -1;
};

// Record start of user message `num` (callee 201).
Bytes record_cmd(uint16_t num) {
    return {1, static_cast<uint8_t>(num >> 8), static_cast<uint8_t>(num), 1, 6, 0x00, 0xC9, 0, 0, 0, 7};
}

TEST_F(BusyChannel, DeleteOnARecordingChannelEndsTheRecordingWhole) {
    constexpr size_t kVoice = 24000;  // 11 whole blocks and 1472 bytes collected
    start(kVoice);
    ASSERT_TRUE(send(peer_.get(), kCh0, 161, record_cmd(0x155)));
    ASSERT_TRUE(wait_until([&] { return b_.message_file(0x155).size() >= 132 + 11 * 2048; })) << b_.console();
    // The last pieces follow the blocks at once; give them time to arrive.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(send(peer_.get(), kCh0, 165, {1, 0x03, 0xE7, 0}));  // delete message 999
    Ev ev;
    ASSERT_TRUE(next_event(peer_.get(), {0xA2, 0xA5, 0xA6}, &ev));
    EXPECT_EQ(ev.type, 0xA2) << "the recording ends first";
    EXPECT_EQ(ev.body, (Bytes{1, 0x01, 0x55})) << "naming its message";
    ASSERT_TRUE(next_event(peer_.get(), {0xA5, 0xA6}, &ev));
    EXPECT_EQ(ev.type, 0xA6);
    EXPECT_EQ(ev.body, (Bytes{1, 0x03, 0xE7}));
    EXPECT_EQ(b_.message_file(0x155).size(), 132 + kVoice) << "all its voice is written";
}

TEST_F(BusyChannel, DeleteOnAPlayingChannelClosesThePlayedFile) {
    constexpr size_t kVoice = 40000;  // five seconds of play
    start(kVoice);
    // Counted after a first round: threads and sockets that the board opens
    // late (slowly, under a sanitizer) are then there already.
    int base_fds = 0;
    long long base_free = 0;
    for (int round = 0; round < 4; round++) {
        SCOPED_TRACE(round);
        if (round == 1) {
            base_fds = open_fds(pid_);
            base_free = free_blocks(pid_);
        }
        ASSERT_TRUE(send(peer_.get(), kCh0, 161, record_cmd(12)));
        ASSERT_TRUE(wait_until([&] { return b_.message_file(12).size() >= 132 + 19 * 2048; }));
        ASSERT_TRUE(send(peer_.get(), kCh0, 162, {}));
        Ev ev;
        ASSERT_TRUE(next_event(peer_.get(), {0xA2}, &ev));
        ASSERT_TRUE(send(peer_.get(), kCh0, 163, {1, 0, 12, 0}));  // play message 12
        ASSERT_TRUE(send(peer_.get(), kCh0, 165, {1, 0, 12, 0}));  // and delete it while it plays
        ASSERT_TRUE(next_event(peer_.get(), {0xA4, 0xA5, 0xA6}, &ev));
        EXPECT_EQ(ev.type, 0xA4) << "the play ends first";
        EXPECT_EQ(ev.body, (Bytes{1, 0, 12}));
        ASSERT_TRUE(next_event(peer_.get(), {0xA5, 0xA6}, &ev));
        EXPECT_EQ(ev.type, 0xA5);
    }
    EXPECT_TRUE(wait_until([&] { return open_fds(pid_) <= base_fds; }))
        << open_fds(pid_) << " open descriptors, " << base_fds << " before";
    EXPECT_TRUE(wait_until([&] { return free_blocks(pid_) >= base_free; }))
        << "free space " << free_blocks(pid_) << ", " << base_free << " before";
}

TEST_F(BusyChannel, ARecordingIsNotDestroyedFromAnotherChannel) {
    constexpr size_t kVoice = 4096;
    start(kVoice);
    ASSERT_TRUE(send(peer_.get(), kCh0, 161, record_cmd(7)));
    ASSERT_TRUE(wait_until([&] { return b_.message_file(7).size() >= 132 + kVoice; }));
    ASSERT_TRUE(send(peer_.get(), kCh1, 161, record_cmd(7)));  // the same message on channel 1
    Ev ev;
    ASSERT_TRUE(next_event(peer_.get(), {0xA7}, &ev));
    EXPECT_EQ(ev.call_id, kCh1);
    EXPECT_EQ(ev.body, (Bytes{1, 0, 7, 0}));
    ASSERT_TRUE(next_event(peer_.get(), {0xA2}, &ev));
    EXPECT_EQ(ev.call_id, kCh1);
    ASSERT_TRUE(send(peer_.get(), kCh1, 165, {1, 0, 7, 0}));  // delete it on channel 1
    ASSERT_TRUE(next_event(peer_.get(), {0xA5, 0xA6}, &ev));
    EXPECT_EQ(ev.type, 0xA6);
    EXPECT_EQ(ev.call_id, kCh1);
    ASSERT_TRUE(send(peer_.get(), kCh0, 162, {}));
    ASSERT_TRUE(next_event(peer_.get(), {0xA2}, &ev));
    EXPECT_EQ(ev.call_id, kCh0);
    EXPECT_EQ(ev.body, (Bytes{1, 0, 7}));
    EXPECT_EQ(b_.message_file(7).size(), 132 + kVoice) << "channel 0's recording is whole";
}

TEST_F(BusyChannel, MessageNumbersUpTo2000RecordAndAboveAreRefusedAsSuch) {
    constexpr size_t kVoice = 4096;
    start(kVoice);
    ASSERT_TRUE(send(peer_.get(), kCh0, 161, record_cmd(2000)));
    ASSERT_TRUE(wait_until([&] { return b_.message_file(2000).size() >= 132 + kVoice; })) << b_.console();
    ASSERT_TRUE(send(peer_.get(), kCh0, 162, {}));
    Ev ev;
    ASSERT_TRUE(next_event(peer_.get(), {0xA2, 0xA7}, &ev));
    EXPECT_EQ(ev.type, 0xA2);
    EXPECT_EQ(ev.body, (Bytes{1, 0x07, 0xD0}));
    EXPECT_EQ(b_.message_file(2000).size(), 132 + kVoice);
    ASSERT_TRUE(send(peer_.get(), kCh0, 161, record_cmd(2001)));
    ASSERT_TRUE(next_event(peer_.get(), {0xA7}, &ev));
    EXPECT_EQ(ev.body, (Bytes{1, 0x07, 0xD1, 0})) << "refused, not memory full";
}

// The station deletes (177 by range, 171 by station) take a station's
// messages but not the one a channel is recording: that recording ends
// whole, with its record end. 171 without a station reports the memory.
TEST_F(BusyChannel, StationDeletesLeaveTheMessageAChannelRecords) {
    constexpr size_t kVoice = 4096;
    start(kVoice);
    ASSERT_TRUE(send(peer_.get(), kCh1, 161, record_cmd(8)));  // a finished message of station 201
    ASSERT_TRUE(wait_until([&] { return b_.message_file(8).size() >= 132 + kVoice; }));
    ASSERT_TRUE(send(peer_.get(), kCh1, 162, {}));
    Ev ev;
    ASSERT_TRUE(next_event(peer_.get(), {0xA2}, &ev));
    ASSERT_TRUE(send(peer_.get(), kCh0, 161, record_cmd(7)));  // one being recorded
    ASSERT_TRUE(wait_until([&] { return b_.message_file(7).size() >= 132 + kVoice; }));

    ASSERT_TRUE(send(peer_.get(), kCh1, 177, {21, 2, 0, 201, 22, 2, 0, 201}));
    ASSERT_TRUE(next_event(peer_.get(), {0x28}, &ev));
    EXPECT_TRUE(b_.message_file(8).empty()) << "the finished one is deleted";
    ASSERT_TRUE(send(peer_.get(), kCh1, 171, {1, 2, 0, 201}));
    ASSERT_TRUE(next_event(peer_.get(), {0x28}, &ev));
    ASSERT_TRUE(send(peer_.get(), kCh1, 171, {}));
    ASSERT_TRUE(next_event(peer_.get(), {0x28}, &ev)) << "a refused 171 still reports the memory";

    ASSERT_TRUE(send(peer_.get(), kCh0, 162, {}));
    ASSERT_TRUE(next_event(peer_.get(), {0xA2}, &ev));
    EXPECT_EQ(ev.call_id, kCh0);
    EXPECT_EQ(ev.body, (Bytes{1, 0, 7}));
    EXPECT_EQ(b_.message_file(7).size(), 132 + kVoice) << "the recorded message is kept whole";
}

}  // namespace
