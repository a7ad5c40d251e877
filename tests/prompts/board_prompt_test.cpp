// Prompt sentences on a whole hosted board: the board starts with a Korean
// prompt set of its own in its first flash; the control-board peer registers
// it, connects channel 0's voice and asks for prompts. The simulated DSP
// receives the voice of the sentence's prompt files in the sentence's order,
// and the peer the play end; a missing prompt is reported and plays nothing.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/peer/hosted_peer.h"
#include "tests/peer/tarn_peer.h"
#include "tests/prompts/ppt_support.h"
#include "tests/support/board.h"
#include "voicemail/g711.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCh0 = 0xDDCCBBAA;  // call id of channel 0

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

// Prompts whose voice the simulated DSP's play log holds, in order: records
// of channel, function code, length (16 bits each) and the piece's
// parameter bytes, whose last 160 bytes are a prompt file's voice. Voice in
// the board's law: the files are A-law, converted when the board is µ-law.
std::vector<int> played_prompts(const std::vector<uint8_t>& log) {
    std::vector<int> out;
    size_t i = 0;
    while (i + 6 <= log.size()) {
        size_t n = log[i + 4] | (log[i + 5] << 8);
        if (i + 6 + n > log.size()) break;
        if (n >= static_cast<size_t>(pptt::kFileLen)) {
            std::vector<uint8_t> v(log.begin() + static_cast<long>(i + 6 + n - pptt::kFileLen),
                                   log.begin() + static_cast<long>(i + 6 + n));
            int p = pptt::prompt_of_voice(v.data(), v.size());
            if (p < 0) {
                for (auto& b : v) b = ConvertUtoAlaw(b);
                p = pptt::prompt_of_voice(v.data(), v.size());
            }
            out.push_back(p);
        }
        i += 6 + n;
    }
    return out;
}

TEST(BoardPrompt, TheDspReceivesTheSentencesPromptFilesInOrder) {
    char dir[] = "/tmp/board-prompt-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string state = std::string(dir) + "/state";
    const std::string set1 = state + "/nand/mnt/nand1/msg/1";
    fs::create_directories(set1);
    for (uint16_t n = 1; n <= 314; n++) {
        if (n == 100) continue;  // a prompt the set lacks
        std::ofstream f(set1 + "/" + std::to_string(n) + ".ppt", std::ios::binary);
        auto v = pptt::prompt_voice(n);
        f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
    }
    std::ofstream(set1 + "/prompt.ver") << "KR000-0001";
    const std::string log_path = std::string(dir) + "/played";

    TestBoard b;
    b.options().tick_ms = 1;
    b.options().state_dir = state;
    b.options().env.push_back("ZELK_DSPSIM_PLAY_LOG=" + log_path);
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    std::unique_ptr<tarnpeer::Peer> peer = tarnpeer::hosted_peer(b.hb(), &err);
    ASSERT_TRUE(peer) << err;
    std::vector<uint8_t> m;
    ASSERT_TRUE(tarnpeer::register_hosted_board(peer.get(), kTestWaitMs));
    ASSERT_TRUE(send(peer.get(), 66, {}));  // connect the voice

    // Forward to extension 123*0 in the Korean grammar.
    ASSERT_TRUE(send(peer.get(), 160, {0, 209, 0x12, 0x3B, 0xA0, 1}));
    ASSERT_TRUE(next_msg(peer.get(), 0xA4, &m)) << b.console();
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()), (std::vector<uint8_t>{17, 0, 209}));
    EXPECT_EQ(played_prompts(slurp(log_path)), (std::vector<int>{224, 225, 85, 86, 87, 238, 83, 209}));

    // A missing prompt: reported, nothing more played.
    ASSERT_TRUE(send(peer.get(), 160, {0, 100, 1}));
    ASSERT_TRUE(next_msg(peer.get(), 0xA6, &m)) << b.console();
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()), (std::vector<uint8_t>{17, 0, 100}));
    ASSERT_TRUE(next_msg(peer.get(), 0xA4, &m));
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()), (std::vector<uint8_t>{17, 0, 100}));

    // The channel is free again: the next sentence plays.
    ASSERT_TRUE(send(peer.get(), 160, {0x01, 0x08, 7, 1}));  // press 7
    ASSERT_TRUE(next_msg(peer.get(), 0xA4, &m)) << b.console();
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()), (std::vector<uint8_t>{17, 1, 8}));
    EXPECT_EQ(played_prompts(slurp(log_path)),
              (std::vector<int>{224, 225, 85, 86, 87, 238, 83, 209, 264, 91}));
    b.stop();
}

}  // namespace
