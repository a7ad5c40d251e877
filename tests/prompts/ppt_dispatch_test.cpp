// Prompt command: the sentence each prompt number and nation is served by,
// prompts that are reported missing (channel reset, events 0xA6 and 0xA4,
// nothing played), commands that are dropped (no event), and the channel's
// prompt-start bit after the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/brd_io.h"
#include "tests/support/standin_calls.h"
#include "tests/prompts/ppt_support.h"
#include "voicemail/vsf_handlers.h"

using namespace pptt;

namespace {

// The channel of the fixture tests. Being above 0, it gives the prompt-start check a bit of its
// own, 1u << 2 = 4.
constexpr uint8_t kCh = 2;

// Board with three prompt sets and one connected channel for driving the prompt command. A test
// may delete prompt files, change a set's nation or fake a running play, because SetUp rebuilds
// the sets and TearDown resets the channel.
class PromptCommand : public ::testing::Test {
protected:
    void SetUp() override {
        reset_board();
        // Files that an earlier test removed, or a nation it changed, must not carry over: the
        // cases below depend on exactly which prompts a set has.
        std::filesystem::remove_all("/mnt/nand1/msg");
        make_set(1, "KQ");
        make_set(2, "KR");
        make_set(3, "CS");
        // The tests disconnect the channel by writing -1 here; without a connection every command
        // would be dropped before its sentence is looked at.
        g_uiConId[kCh] = kCh;  // a connected channel; nothing here gets to play
        standin_take_calls();
    }
    void TearDown() override { init_channel(kCh); }
    // Plays nothing: no play started (no play state, flag, thread or open
    // file), the channel reset.
    void expect_nothing_played() {
        // Valid only while no play is faked on the channel, since num must be 0. The first list
        // entry is checked besides the count, so a sentence built halfway and then abandoned shows
        // up too.
        const VsfChan& c = vsf_chan[kCh];
        EXPECT_EQ(c.num, 0);
        EXPECT_EQ(c.state, 0);
        EXPECT_EQ(c.play_flag, 0);
        EXPECT_EQ(c.thread_alive, 0);
        EXPECT_EQ(c.fd, -1);
        EXPECT_EQ(c.ppt_list.count, 0);
        EXPECT_EQ(c.ppt_list.entry[0], 0);
    }
};

TEST(PromptGrammar, SentenceOfEachPromptNumberByTheNationOfItsSet) {
    const PptBuilder common = nullptr;
    // The same prompt can have different builders by nation: 212 goes to one for 13, another for
    // 47 and the common sentence for 255. Prompt 177 shows the reverse, where 43 falls back to the
    // common sentence while 255 has a builder.
    struct Case {
        uint16_t prompt;
        uint8_t nation;
        PptBuilder want;
    } cases[] = {
        {9, 13, ppt_CHINA_PRESELECTED_9_233}, {9, 1, common},
        {14, 13, ppt_CHINA_SORRY_ADDED}, {175, 13, ppt_CHINA_SORRY_ADDED}, {175, 47, common},
        {212, 13, ppt_CHINA_SORRY_ADDED}, {212, 47, ppt_USER_ISNOT_AVAILABLE}, {212, 255, common},
        {217, 13, ppt_CHINA_SORRY_ADDED}, {217, 47, ppt_USER_OOF_AT_HOME_BRANCH}, {217, 1, common},
        {222, 47, ppt_USER_OOF_AT_HOME_BRANCH}, {210, 47, ppt_FWD_TO_ICR}, {210, 13, common},
        {177, 43, common}, {177, 255, ppt_YOUR_CALL_IS_NUMBER},
        {19, 255, ppt_YOU_HAVE}, {27, 1, ppt_WAKEUP_TIME}, {29, 1, ppt_FWD_STN}, {30, 1, ppt_FWD_SPEED},
        {31, 1, ppt_QUEUED_CO}, {33, 1, ppt_CLASS_OF_SERVICE}, {62, 1, ppt_IP_ADDRESS},
        {63, 1, ppt_MAC_ADDRESS}, {131, 1, ppt_TIME_IS}, {132, 1, ppt_DATE_IS}, {133, 1, ppt_EXTENSION_IS},
        {209, 1, ppt_EXTEND_FWD}, {211, 1, ppt_PPT_PRESELECTED_07_08_211},
        {219, 47, ppt_PPT_PRESELECTED_07_08_211}, {213, 1, ppt_PPT_PRESELECTED_02_04_09},
        {220, 13, ppt_PPT_PRESELECTED_02_04_09}, {216, 1, ppt_PPT_PRESELECTED_03_05},
        {236, 47, ppt_RECEIVED_TIME_IS}, {236, 89, ppt_RECEIVED_TIME_IS}, {241, 1, ppt_CALL_FROM_XXXX},
        {242, 1, ppt_CALL_TO_XXXX}, {255, 79, ppt_PLAY_ENTER_PWD}, {264, 1, ppt_PRESS_X},
        {269, 1, ppt_VERTICAL_NEW_269}, {271, 1, ppt_VERTICAL_NEW_269}, {292, 1, ppt_VERTICAL_NEW_269},
        {297, 1, ppt_VERTICAL_NEW_297}, {309, 1, ppt_VERTICAL_NEW_309},
        {263, 1, common}, {100, 1, common}, {8, 13, common}, {310, 1, common}, {0, 1, common},
    };
    for (const Case& c : cases) {
        // No row at all and a row with a null builder both mean the common sentence, so the two
        // are compared as one.
        const PptDispatchRow* r = ppt_find_row(c.prompt, c.nation);
        EXPECT_EQ(r ? r->builder : common, c.want) << "prompt " << c.prompt << " nation " << int(c.nation);
    }
}

TEST(PromptGrammar, ListPositionsStopAtTheCapacity) {
    init_channel(0);
    // ppt_put returns the next free position, so filling the last entry gives PPT_LIST_MAX, which
    // is still a valid end of a full list. Only a further put gives PPT_LIST_OVER, and that value
    // passed back in stays PPT_LIST_OVER, so a chain of puts can be checked once at its end.
    EXPECT_EQ(ppt_put(0, PPT_LIST_MAX - 1, 7), PPT_LIST_MAX);
    EXPECT_EQ(vsf_chan[0].ppt_list.entry[PPT_LIST_MAX - 1], 7);
    EXPECT_EQ(ppt_put(0, PPT_LIST_MAX, 8), PPT_LIST_OVER);
    EXPECT_EQ(ppt_put(0, PPT_LIST_OVER, 8), PPT_LIST_OVER);
    EXPECT_EQ(ppt_put(8, 0, 8), PPT_LIST_OVER);  // no such channel
    // The refused puts wrote nothing at the start of the list either.
    EXPECT_EQ(vsf_chan[0].ppt_list.entry[0], 0);
    std::vector<uint8_t> ones(128, 0x11);
    // From position 0 the digits fill the list exactly; from position 1 the same digits are one
    // too many.
    EXPECT_EQ(ppt_put_digits(0, 0, ones.data(), 128, 84, 53, 56), PPT_LIST_MAX);
    EXPECT_EQ(ppt_put_digits(0, 1, ones.data(), 128, 84, 53, 56), PPT_LIST_OVER);
    init_channel(0);
}

TEST_F(PromptCommand, MissingPromptsAndRejectedInputAreReportedAndNothingPlays) {
    std::filesystem::remove(set_dir(1) + "/100.ppt");
    // Prompt 83 is the spoken zero in the Korean grammar. Digits are packed two to a byte with A
    // standing for 0, so 0x12 0x3A reads 1, 2, 3, 0 and needs this file for its last digit.
    std::filesystem::remove(set_dir(2) + "/83.ppt");
    // Each case fails for one reason: a missing file, an unknown set (only 1 to 3 exist), bad
    // digits such as D, E or F, or too long a list. Prompts 241 and 242 are refused in set 1
    // although their digits are valid.
    struct Case {
        const char* what;
        uint16_t prompt;
        std::vector<uint8_t> param;
        int set;
    } cases[] = {
        {"the prompt's file missing", 100, {}, 1},
        {"a file inside the sentence missing", 209, {0x12, 0x3A}, 2},
        {"no such prompt set", 5, {}, 7},
        {"extension without digits", 209, {}, 1},
        {"extension with an invalid digit", 209, {0x12, 0xD1}, 1},
        {"extension, Korean, invalid digit", 209, {0x1E}, 2},
        {"call from, common grammar", 241, {0x12, 0x3A}, 1},
        {"call from, Korean, no digits", 241, {}, 2},
        {"call from, Korean, invalid digit", 241, {0xF0}, 2},
        {"call to, common grammar", 242, {0x12}, 1},
        {"digits past the list's capacity", 209, std::vector<uint8_t>(128, 0x11), 1},
        {"separated numbers past the capacity", 309, std::vector<uint8_t>(86, 5), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Keeps a stale entry from one failed case out of the next case's check.
        vsf_chan[kCh].ppt_list.entry[0] = 0;
        auto cmd = prompt_cmd(c.prompt, c.param, c.set);
        EXPECT_EQ(process_ppt_msg(kCh, cmd.data()), PPT_FAILED);
        EXPECT_EQ(drain_events(), missing_events(c.prompt));
        expect_nothing_played();
    }
}

TEST_F(PromptCommand, CommandsTheChannelCannotTakeOrTooShortForTheirSentenceAreDropped) {
    // Most parameters stop just short of what the sentence reads: three bytes of an address, five
    // of a hardware address, a month without its day, a received time without its minutes. The
    // first two commands are written out raw because their length bytes, 1 and 2, leave no room
    // for a whole prompt number or for the set.
    struct Case {
        const char* what;
        std::vector<uint8_t> cmd;
    } cases[] = {
        {"no prompt number", {160, 0, 1, 0}},
        {"no set byte", {160, 0, 2, 0, 100}},
        {"press x without its digit", prompt_cmd(264, {}, 1)},
        {"message counts", prompt_cmd(19, {0, 1, 0}, 1)},
        {"queue position", prompt_cmd(31, {0}, 1)},
        {"class of service", prompt_cmd(33, {}, 1)},
        {"address", prompt_cmd(62, {10, 1, 1}, 1)},
        {"hardware address", prompt_cmd(63, {0, 1, 2, 3, 4}, 1)},
        {"date", prompt_cmd(132, {5}, 1)},
        {"preselected date", prompt_cmd(216, {5}, 1)},
        {"time and date", prompt_cmd(297, {14, 35, 5}, 1)},
        {"received time, Korean", prompt_cmd(236, {1, 5, 14}, 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> cmd = c.cmd;
        EXPECT_EQ(process_ppt_msg(kCh, cmd.data()), PPT_FAILED);
        // A missing prompt returns PPT_FAILED as well, so the absence of events is what tells a
        // dropped command from a reported one.
        EXPECT_TRUE(drain_events().empty());
        expect_nothing_played();
    }
    // Short commands whose sentence reads no parameter here are served: the
    // Russian received time and an Italian call number (the prompt alone);
    // their files are missing, which they report.
    std::filesystem::remove(set_dir(3) + "/236.ppt");
    auto ru = prompt_cmd(236, {}, 3);
    EXPECT_EQ(process_ppt_msg(kCh, ru.data()), PPT_FAILED);
    EXPECT_EQ(drain_events(), missing_events(236));
    // Under its first nation, set 1 would need a parameter for 177; the change of nation is what
    // lets the empty command through.
    set_nation(1, "IT");
    std::filesystem::remove(set_dir(1) + "/177.ppt");
    auto it = prompt_cmd(177, {}, 1);
    EXPECT_EQ(process_ppt_msg(kCh, it.data()), PPT_FAILED);
    EXPECT_EQ(drain_events(), missing_events(177));

    // No DSP connection, or a play running: dropped, no event, the running
    // play's list untouched.
    auto ok = prompt_cmd(100, {}, 1);
    g_uiConId[kCh] = -1;
    EXPECT_EQ(process_ppt_msg(kCh, ok.data()), PPT_FAILED);
    g_uiConId[kCh] = kCh;
    // A nonzero num alone marks the channel as playing. State, flag, thread and file stay at their
    // idle values, so a play started by mistake would show in the checks below.
    vsf_chan[kCh].num = 55;
    vsf_chan[kCh].ppt_list.count = 1;
    vsf_chan[kCh].ppt_list.entry[0] = 55;
    // Busy has its own result, unlike the other refusals, and must leave the channel as it is
    // instead of resetting it.
    EXPECT_EQ(process_ppt_msg(kCh, ok.data()), PPT_BUSY);
    EXPECT_TRUE(drain_events().empty());
    EXPECT_EQ(vsf_chan[kCh].num, 55);
    EXPECT_EQ(vsf_chan[kCh].ppt_list.entry[0], 55);
    // No play was started over the running one.
    EXPECT_EQ(vsf_chan[kCh].state, 0);
    EXPECT_EQ(vsf_chan[kCh].play_flag, 0);
    EXPECT_EQ(vsf_chan[kCh].thread_alive, 0);
    EXPECT_EQ(vsf_chan[kCh].fd, -1);
}

TEST_F(PromptCommand, PromptStartBitIsNotLeftSetByAPromptThatDoesNotPlay) {
    // The bits are shared by the channels and outlive a test, so start from a known value.
    mute_bits = 0;
    write_prompt_start(kCh, 1);
    // The bit is set before the dispatcher runs, as at the start of a prompt; a refused sentence
    // must clear it again, or it would stay set with no play to end it.
    dispatch(kCh, prompt_cmd(209, {}, 1));  // reported missing
    EXPECT_EQ(drain_events(), missing_events(209));
    EXPECT_EQ(mute_bits & (1u << kCh), 0u);
    write_prompt_start(kCh, 1);
    g_uiConId[kCh] = -1;
    dispatch(kCh, prompt_cmd(100, {}, 1));  // dropped
    EXPECT_EQ(mute_bits & (1u << kCh), 0u);
    // A running play keeps the bit it set.
    g_uiConId[kCh] = kCh;
    write_prompt_start(kCh, 1);
    // With a play running, the dispatched command is refused as busy, and the bit now belongs to
    // that play. Clearing it as in the two cases above would take it from a prompt still playing.
    vsf_chan[kCh].num = 55;
    dispatch(kCh, prompt_cmd(100, {}, 1));
    EXPECT_EQ(mute_bits & (1u << kCh), 1u << kCh);
    write_prompt_start(kCh, 0);
    // Covers both the dropped and the busy command, as the events of the missing prompt were
    // drained earlier.
    EXPECT_TRUE(drain_events().empty());
}

}  // namespace
