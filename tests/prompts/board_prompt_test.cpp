// Prompt sentences on a whole hosted board: the board starts with prompt
// sets of its own in its first flash; the control-board peer registers it,
// connects channel 0's voice and asks for prompts. The simulated DSP
// receives the voice of the sentence's prompt files in the sentence's order
// (numbers, times and dates in the grammar of each set's nation), and the
// peer the play end; a missing prompt is reported and plays nothing.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/hosted_peer.h"
#include "tests/peer/tarn_peer.h"
#include "tests/prompts/ppt_board.h"
#include "tests/support/board.h"

namespace {

constexpr uint32_t kCh0 = 0xDDCCBBAA;  // call id of channel 0

bool next_msg(tarnpeer::Peer* peer, uint8_t type, std::vector<uint8_t>* msg) {
    return tarnpeer::next_board_msg(peer, type, msg, kTestWaitMs);
}

bool send(tarnpeer::Peer* peer, uint8_t type, const std::vector<uint8_t>& body) {
    return tarnpeer::send_board_msg(peer, kCh0, type, body);
}

// A board on a state of its own (its prompt sets written before the start),
// registered by the control-board peer; the simulated DSP logs what it plays.
class BoardPrompt : public ::testing::Test {
protected:
    void SetUp() override {
        char dir[] = "/tmp/board-prompt-XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        state_ = std::string(dir) + "/state";
        log_path_ = std::string(dir) + "/played";
    }
    void start_board() {
        b_.options().tick_ms = 1;
        b_.options().state_dir = state_;
        b_.options().env.push_back("ZELK_DSPSIM_PLAY_LOG=" + log_path_);
        std::string err;
        ASSERT_TRUE(b_.start(&err)) << err;
        peer_ = tarnpeer::hosted_peer(b_.hb(), &err);
        ASSERT_TRUE(peer_) << err;
        ASSERT_TRUE(b_.wait_console_open()) << b_.console();  // the tests wait for its prints
        ASSERT_TRUE(tarnpeer::register_hosted_board(peer_.get(), kTestWaitMs));
    }
    void TearDown() override { b_.stop(); }
    // The prompts played so far, once the DSP has logged at least `n` of
    // them: the play end can reach the peer before the DSP has taken the
    // sentence's last frame.
    std::vector<int> played(size_t n) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
        std::vector<int> got = pptt::played_prompts(pptt::slurp(log_path_));
        while (got.size() < n && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            got = pptt::played_prompts(pptt::slurp(log_path_));
        }
        return got;
    }

    std::string state_, log_path_;
    TestBoard b_;
    std::unique_ptr<tarnpeer::Peer> peer_;
};

TEST_F(BoardPrompt, TheDspReceivesTheSentencesPromptFilesInOrder) {
    pptt::write_board_set(state_, 1, "KR", 314, {100});  // a prompt the set lacks
    ASSERT_NO_FATAL_FAILURE(start_board());
    tarnpeer::Peer* peer = peer_.get();
    std::vector<uint8_t> m;
    ASSERT_TRUE(send(peer, 66, {}));  // connect the voice

    // Forward to extension 123*0 in the Korean grammar.
    ASSERT_TRUE(send(peer, 160, {0, 209, 0x12, 0x3B, 0xA0, 1}));
    ASSERT_TRUE(next_msg(peer, 0xA4, &m)) << b_.console();
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()), (std::vector<uint8_t>{17, 0, 209}));
    EXPECT_EQ(played(8), (std::vector<int>{224, 225, 85, 86, 87, 238, 83, 209}));

    // A missing prompt: reported, nothing more played.
    ASSERT_TRUE(send(peer, 160, {0, 100, 1}));
    ASSERT_TRUE(next_msg(peer, 0xA6, &m)) << b_.console();
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()), (std::vector<uint8_t>{17, 0, 100}));
    ASSERT_TRUE(next_msg(peer, 0xA4, &m));
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()), (std::vector<uint8_t>{17, 0, 100}));

    // The channel is free again: the next sentence plays.
    ASSERT_TRUE(send(peer, 160, {0x01, 0x08, 7, 1}));  // press 7
    ASSERT_TRUE(next_msg(peer, 0xA4, &m)) << b_.console();
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()), (std::vector<uint8_t>{17, 1, 8}));
    EXPECT_EQ(played(10), (std::vector<int>{224, 225, 85, 86, 87, 238, 83, 209, 264, 91}));
}

TEST_F(BoardPrompt, NumbersTimesAndDatesInTheGrammarOfEachSetsNation) {
    pptt::write_board_set(state_, 1, "CS", 314, {113});  // Russian, without the thousand
    pptt::write_board_set(state_, 2, "PL", pptt::kLastNumberPrompt);
    pptt::write_board_set(state_, 3, "KR");
    ASSERT_NO_FATAL_FAILURE(start_board());
    tarnpeer::Peer* peer = peer_.get();
    // An A-law nation: the prompts are played as stored (in µ-law some of
    // them would sound alike, 106 and 107 among them).
    ASSERT_TRUE(send(peer, 7, {18, 2, 0x00, 0x52}));
    ASSERT_TRUE(b_.wait_console("nation : 0052")) << b_.console();
    ASSERT_TRUE(send(peer, 66, {}));  // connect the voice

    struct Sentence {
        const char* what;
        std::vector<uint8_t> body;  // prompt number, parameter bytes, set
        std::vector<int> played;
    } sentences[] = {
        {"three message counts, Russian", {0, 19, 0, 1, 0, 2, 0, 3, 1},
         {19, 253, 136, 129, 45, 86, 2, 130, 45, 87, 277, 130}},
        {"the time 10:05, Polish", {0, 131, 10, 5, 2}, {131, 340, 83, 89}},
        {"a received time, Korean", {0, 236, 1, 5, 14, 35, 3}, {236, 114, 89, 172, 127, 149, 105, 89, 170, 173}},
        {"the date 21 May, Polish", {0, 132, 5, 21, 2}, {132, 118, 167, 148}},
        {"an address, Russian", {0, 62, 10, 1, 100, 255, 1}, {62, 94, 138, 85, 138, 244, 138, 245, 107, 89}},
        {"a call number, Korean", {0, 177, 21, 3}, {161, 95, 197}},
    };
    std::vector<int> log;
    std::vector<uint8_t> m;
    for (const Sentence& s : sentences) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(send(peer, 160, s.body));
        ASSERT_TRUE(next_msg(peer, 0xA4, &m)) << b_.console();
        EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()), (std::vector<uint8_t>{17, s.body[0], s.body[1]}));
        log.insert(log.end(), s.played.begin(), s.played.end());
        EXPECT_EQ(played(log.size()), log);
    }

    // A count of 1234 in the set without the thousand: reported, nothing played.
    ASSERT_TRUE(send(peer, 160, {0, 19, 0x04, 0xD2, 0, 0, 1}));
    ASSERT_TRUE(next_msg(peer, 0xA6, &m)) << b_.console();
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()), (std::vector<uint8_t>{17, 0, 19}));
    ASSERT_TRUE(next_msg(peer, 0xA4, &m));
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()), (std::vector<uint8_t>{17, 0, 19}));
    // The channel is free again, and nothing of the count was played.
    ASSERT_TRUE(send(peer, 160, {0, 33, 15, 1}));  // class of service 15, Russian
    ASSERT_TRUE(next_msg(peer, 0xA4, &m)) << b_.console();
    log.insert(log.end(), {33, 162});
    EXPECT_EQ(played(log.size()), log);
}

}  // namespace
