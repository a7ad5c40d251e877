// Recording on a whole hosted board: the control-board peer registers the
// board, connects channel 0's voice and records a message; the simulated DSP
// streams a known A-law pattern into the recording; the message file holds
// the 132-byte header and exactly the bytes streamed, and the peer receives
// the record end.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
constexpr size_t kVoice = 2 * 2048;     // whole blocks: all of it reaches the file during the recording

bool next_msg(tarnpeer::Peer* peer, uint8_t type, std::vector<uint8_t>* msg) {
    return tarnpeer::next_board_msg(peer, type, msg, kTestWaitMs);
}

bool send(tarnpeer::Peer* peer, uint8_t type, const std::vector<uint8_t>& body) {
    return tarnpeer::send_board_msg(peer, kCh0, type, body);
}

}  // namespace

TEST(BoardRecording, PeerRecordsAMessageOfTheStreamedVoice) {
    TestBoard b;
    b.options().tick_ms = 1;
    b.options().env.push_back("ZELK_DSPSIM_RECORD_BYTES=" + std::to_string(kVoice));
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    std::unique_ptr<tarnpeer::Peer> peer = tarnpeer::hosted_peer(b.hb(), &err);
    ASSERT_TRUE(peer) << err;

    std::vector<uint8_t> m;
    ASSERT_TRUE(tarnpeer::register_hosted_board(peer.get(), kTestWaitMs));

    ASSERT_TRUE(send(peer.get(), 66, {}));                     // connect the voice
    ASSERT_TRUE(send(peer.get(), 161, {1, 0, 12, 1, 6, 0x00, 0xC9, 0, 0, 0, 7}));  // record message 12
    // The file as the board's partition holds it (the freest one).
    auto read_msg = [&] { return b.message_file(12); };
    std::vector<uint8_t> got;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while (std::chrono::steady_clock::now() < end) {
        got = read_msg();
        if (got.size() >= 132 + kVoice) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(got.size(), 132 + kVoice) << b.output() << "\n---console---\n" << b.console();
    ASSERT_TRUE(send(peer.get(), 162, {}));  // record stop
    ASSERT_TRUE(next_msg(peer.get(), 0xA2, &m));
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()), (std::vector<uint8_t>{1, 0, 12}));
    got = read_msg();
    ASSERT_EQ(got.size(), 132 + kVoice);
    EXPECT_STREQ(reinterpret_cast<const char*>(&got[0]), "201");
    for (size_t i = 0; i < kVoice; i++)
        ASSERT_EQ(got[132 + i], static_cast<uint8_t>(0xD5 ^ ((i * 7) & 0xFF))) << i;
    b.stop();
}
