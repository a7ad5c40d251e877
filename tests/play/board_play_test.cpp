// Playback on a whole hosted board: the control-board peer registers the
// board, connects channel 0's voice, records a message of a known voice
// streamed by the simulated DSP and plays it back; the DSP receives exactly
// the recorded voice, frame by frame, and the peer the play end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/hosted_peer.h"
#include "tests/peer/tarn_peer.h"
#include "tests/support/board.h"

namespace {

constexpr uint32_t kCh0 = 0xDDCCBBAA;  // call id of channel 0
constexpr size_t kVoice = 2 * 2048;

bool next_msg(tarnpeer::Peer* peer, uint8_t type, std::vector<uint8_t>* msg) {
    return tarnpeer::next_board_msg(peer, type, msg, kTestWaitMs);
}

bool send(tarnpeer::Peer* peer, uint8_t type, const std::vector<uint8_t>& body) {
    return tarnpeer::send_board_msg(peer, kCh0, type, body);
}

std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Voice of the simulated DSP's play log: records of channel, function
// code, length (16 bits each) and the piece's parameter bytes.
std::vector<uint8_t> played_voice(const std::vector<uint8_t>& log, size_t* frames) {
    std::vector<uint8_t> v;
    *frames = 0;
    size_t i = 0;
    while (i + 6 <= log.size()) {
        size_t n = log[i + 4] | (log[i + 5] << 8);
        if (i + 6 + n > log.size()) break;
        const uint8_t* p = &log[i + 6];
        if (n >= 14) {
            size_t len = p[12] | (p[13] << 8);
            v.insert(v.end(), p + 14, p + 14 + std::min(len, n - 14));
            (*frames)++;
        }
        i += 6 + n;
    }
    return v;
}

TEST(BoardPlayback, APlayedMessageReachesTheDspAsRecorded) {
    char dir[] = "/tmp/board-play-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string log_path = std::string(dir) + "/played";
    TestBoard b;
    b.options().tick_ms = 1;
    b.options().state_dir = std::string(dir) + "/state";
    b.options().env.push_back("ZELK_DSPSIM_RECORD_BYTES=" + std::to_string(kVoice));
    b.options().env.push_back("ZELK_DSPSIM_PLAY_LOG=" + log_path);
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    std::unique_ptr<tarnpeer::Peer> peer = tarnpeer::hosted_peer(b.hb(), &err);
    ASSERT_TRUE(peer) << err;

    std::vector<uint8_t> m;
    ASSERT_TRUE(tarnpeer::register_hosted_board(peer.get(), kTestWaitMs));

    ASSERT_TRUE(send(peer.get(), 66, {}));  // connect the voice
    ASSERT_TRUE(send(peer.get(), 161, {1, 0, 12, 1, 6, 0x00, 0xC9, 0, 0, 0, 7}));  // record message 12
    // The whole streamed voice is in the message file (seen through the
    // board program's own root) before the recording stops.
    auto recorded = [&] { return b.message_file(12).size(); };
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (recorded() < 132 + kVoice && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(recorded(), 132 + kVoice);
    ASSERT_TRUE(send(peer.get(), 162, {}));  // record stop
    ASSERT_TRUE(next_msg(peer.get(), 0xA2, &m));

    ASSERT_TRUE(send(peer.get(), 163, {1, 0, 12, 0}));  // play message 12
    ASSERT_TRUE(next_msg(peer.get(), 0xA4, &m)) << b.console();
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()), (std::vector<uint8_t>{1, 0, 12}));
    size_t frames = 0;
    std::vector<uint8_t> v = played_voice(slurp(log_path), &frames);
    ASSERT_EQ(frames, (kVoice + 159) / 160);
    ASSERT_EQ(v.size(), frames * 160);
    for (size_t i = 0; i < kVoice; i++)
        ASSERT_EQ(v[i], static_cast<uint8_t>(0xD5 ^ ((i * 7) & 0xFF))) << i;
    for (size_t i = kVoice; i < v.size(); i++) ASSERT_EQ(v[i], 0xD5) << i;  // silence of the board's law
    b.stop();
}

}  // namespace
