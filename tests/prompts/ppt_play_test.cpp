// Prompt sentences as the control board hears them: prompt commands through
// the dispatcher on a channel with its DSP connection, and the prompt files
// whose voice the channel plays, in order, for the nation of the named set.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/prompts/ppt_play_fixture.h"

using namespace pptt;

namespace {

TEST_F(PromptPlay, SentencesOfTheSetsNation) {
    struct Case {
        const char* nation;
        uint16_t prompt;
        std::vector<uint8_t> param;
        List want;
    } cases[] = {
        {"KQ", 100, {}, {100}},
        {"KQ", 263, {0x12}, {263}},  // nothing builds its digits
        {"KQ", 264, {5}, {264, 89}},
        {"KQ", 264, {10}, {264, 3}},
        {"KQ", 209, {0x12, 0x3A}, {209, 85, 86, 87, 84}},
        {"KR", 209, {0x12, 0x3A}, {224, 225, 85, 86, 87, 83, 209}},
        {"CS", 209, {0x12, 0x3A}, {209, 85, 86, 87, 83}},
        {"KQ", 209, {0x1B, 0xC0}, {209, 85, 53, 56}},
        {"KR", 209, {0x1B, 0xC0}, {224, 225, 85, 238, 239, 209}},
        {"KR", 241, {0x12, 0x3A}, {85, 86, 87, 83, 241}},
        {"CS", 241, {0x12, 0x3A}, {241}},
        {"KR", 242, {0xBC}, {238, 239, 242}},
        {"CS", 242, {}, {242}},
        {"KQ", 211, {0x12}, {211, 85, 86}},
        {"KQ", 211, {}, {3}},
        {"KQ", 218, {0xE1}, {3}},
        {"KR", 211, {0x12}, {224, 228, 85, 86, 211}},
        {"KR", 218, {0x12}, {223, 226, 231, 85, 86, 218}},
        {"KR", 219, {0x12, 0xA0}, {223, 226, 231, 128, 85, 86, 83, 218}},
        {"KQ", 309, {5, 12, 18, 19}, {309, 84, 89, 250, 85, 86, 250, 85, 92, 250}},
        {"CS", 309, {5, 12, 18, 19}, {309, 83, 89, 45, 85, 86, 45, 85, 92, 45}},
        {"KQ", 255, {}, {10}},
        {"SW", 255, {}, {255}},
        {"CN", 212, {}, {36, 212}},
        {"KQ", 212, {}, {212}},
        {"KR", 212, {}, {223, 226, 227, 212}},
        {"KR", 210, {}, {224, 225, 210}},
        {"KR", 217, {}, {223, 227, 217, 230}},
        {"KR", 221, {}, {223, 225, 221}},
        {"CN", 9, {}, {9, 233}},
        {"KQ", 9, {}, {9}},
        {"CN", 44, {}, {36, 44}},
        {"KQ", 269, {}, {269}},
        {"KQ", 269, {0x1A}, {269, 85, 84}},
        {"CS", 292, {0x1A, 0xB0}, {292, 85, 83, 53}},
        {"KQ", 271, {0x1F}, {3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.nation) + " prompt " + std::to_string(c.prompt));
        set_nation(1, c.nation);
        EXPECT_EQ(play(c.prompt, c.param), c.want);
    }
    // The command's set chooses the grammar and the files.
    set_nation(1, "KQ");
    std::filesystem::remove(set_dir(1) + "/223.ppt");
    make_set(2, "KR", 200, 240);
    EXPECT_EQ(play(212, {}, 2), (List{223, 226, 227, 212}));
}

TEST_F(PromptPlay, PlayAllPlaysTheFirstSetsPromptsInOrderAsManyAsTheListHolds) {
    make_set(1, "KQ", 300, 314);
    List want;
    for (int n = 300; n <= 314; n++) want.push_back(n);
    EXPECT_EQ(play(241, {}, -1), want);
    make_set(1, "KQ");
    want.clear();
    for (int n = 1; n <= PPT_LIST_MAX; n++) want.push_back(n);
    EXPECT_EQ(play(241, {}, -1), want);
    // A first set without prompts starts with prompt 0, which does not open.
    make_set(1, "KQ", 1, 0);
    std::vector<Event> ev;
    EXPECT_TRUE(play(241, {}, -1, &ev).empty());
    EXPECT_EQ(ev, (std::vector<Event>{{0xA6, {17, 0, 0}}}));
}

TEST_F(PromptPlay, ASentenceOfExactlyTheListsCapacityPlays) {
    // 209, 254 digits and the zero: 256 prompts.
    std::vector<uint8_t> digits(127, 0x11);
    digits.push_back(0xA0);
    List want = {209};
    for (int i = 0; i < 254; i++) want.push_back(85);
    want.push_back(84);
    EXPECT_EQ(play(209, digits), want);
}

TEST_F(PromptPlay, PromptStartBitIsSetWhileTheSentencePlays) {
    // The channel starts paused, so that the sentence cannot end before the
    // bit is looked at; it plays silence until resumed.
    vsf_chan[kCh].pause_flag = 1;
    dispatch(kCh, prompt_cmd(209, {0x12}, 1));
    EXPECT_EQ(mute_bits & (1u << kCh), 1u << kCh);
    EXPECT_TRUE(wait_until([&] { return !sim.played(dsp_chnl_).empty(); }));
    vsf_chan[kCh].pause_flag = 0;
    std::vector<Event> ev;
    EXPECT_TRUE(wait_until([&] {
        for (auto& e : drain_events()) ev.push_back(e);
        return !ev.empty();
    }));
    vsf_play_wait_thread(kCh);
    EXPECT_EQ(ev, (std::vector<Event>{{0xA4, {17, 0, 209}}}));
    EXPECT_EQ(mute_bits & (1u << kCh), 0u);
    List voice;
    for (const auto& p : sim.played(dsp_chnl_)) {
        if (p.size() < static_cast<size_t>(kFileLen)) continue;
        int n = prompt_of_voice(p.data() + p.size() - kFileLen, kFileLen);
        if (n >= 0) voice.push_back(n);  // not the silence of the pause
    }
    EXPECT_EQ(voice, (List{209, 85, 86}));
}

}  // namespace
