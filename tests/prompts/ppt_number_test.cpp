// Sentences that speak numbers, as the DSP plays them: message counts, digit
// strings, queue positions, class of service, IPv4 and hardware addresses
// and the number of a queued call, each in the grammar of the nation of the
// command's set; the sentences that do not play, and parameter bytes that
// the command does not carry.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/prompts/ppt_play_fixture.h"

using namespace pptt;

namespace {

// Sends prompt commands through the dispatcher and compares the prompts whose voice the simulated
// DSP received with the sentence expected for the nation. The tables go through play_all(), which
// rewrites the version file of set 1 before each row, since the nation read from it picks the
// grammar, and waits for the play end before the next row uses the channel. Other tests take
// sentences that stay silent, where the events are the result, and the last one calls the builders
// directly.
TEST_F(SentencePlay, MessageCounts) {
    // Counts are byte pairs, high byte first: 0x04 0xD2 is 1234. In the KQ rows each count above 0
    // gives 19, its number, its own word (136, 137 or 277) and 129 for one or 130 for more; a
    // count of 0 is left out, and 135 is said when none remains.
    play_all({
        {"KQ", 19, {0, 1, 0, 5}, {19, 85, 136, 129, 19, 89, 137, 130}},
        {"KQ", 19, {0, 2, 0, 1}, {19, 86, 136, 130, 19, 85, 137, 129}},
        {"KQ", 19, {0, 0, 0, 0}, {19, 135}},
        {"KR", 19, {0, 0, 0, 0}, {135}},
        {"IT", 19, {0, 0, 0, 0, 0, 0}, {135}},
        {"KQ", 19, {0xFF, 0xFF, 0, 3}, {19, 87, 137, 130}},  // 0xFFFF is no message
        {"KQ", 19, {0, 0, 0, 0, 0, 4}, {19, 88, 277, 130}},  // a third count only in six bytes
        {"KQ", 19, {0, 0, 0, 0, 4}, {19, 135}},
        {"KQ", 19, {0, 0, 0, 0, 0, 4, 0}, {19, 135}},
        {"KQ", 19, {0x04, 0xD2, 0, 0, 0, 1}, {19, 85, 113, 86, 112, 105, 88, 136, 130, 19, 85, 277, 129}},
        {"CS", 19, {0, 1, 0, 2, 0, 3}, {19, 253, 136, 129, 45, 86, 2, 130, 45, 87, 277, 130}},
        {"CS", 19, {0, 0, 0, 21}, {19, 104, 253, 137, 129}},
        {"KR", 19, {0, 1, 0, 2}, {95, 19, 136, 96, 19, 137}},
        {"SW", 19, {0, 1, 0, 2}, {136, 85, 137, 86}},
        {"TK", 19, {0, 1, 0, 2}, {85, 136, 129, 19, 86, 137, 129, 19}},
        {"CN", 19, {0, 1, 0, 2}, {19, 85, 232, 136, 129, 19, 86, 232, 137, 129}},
        {"IT", 19, {0, 1, 0, 2, 0, 1}, {19, 225, 136, 129, 19, 86, 130, 224, 19, 225, 277, 129}},
        {"IT", 19, {0, 2, 0, 1, 0, 2}, {19, 86, 223, 130, 19, 225, 129, 137, 19, 86, 277, 130}},
        {"PL", 19, {0, 22, 0, 0}, {19, 104, 330, 136, 130}},
    });
}

// Each half byte is one digit, the high half first. 0xA is the spoken zero, while a half byte of 0
// adds nothing, so 0x12 0x3A is 1 2 3 0 and 0xBC 0xA0 ends after its third digit. KR closes
// prompts 29 and 30 with the sentence prompt, where KQ opens with it.
TEST_F(SentencePlay, DigitStrings) {
    play_all({
        {"KQ", 133, {0x12, 0x3A}, {128, 85, 86, 87, 84}},
        {"KR", 133, {0x12, 0x3A}, {128, 85, 86, 87, 83}},
        {"CS", 133, {0xBC, 0xA0}, {128, 53, 56, 83}},
        {"KR", 133, {0xBC}, {128, 238, 239}},
        {"KQ", 29, {0x12}, {29, 85, 86}},
        {"KR", 29, {0x12}, {85, 86, 29}},
        {"KQ", 30, {}, {30, 83}},
        {"KR", 30, {}, {50, 83, 30}},
        {"KQ", 30, {0xD1}, {3}},
        {"KQ", 30, {0x1B}, {30, 85, 53}},
        {"KR", 30, {0x1A}, {50, 85, 83, 29}},
    });
}

// KQ spells the queue position digit by digit, 105 being 85 84 89, while KR and CS say it as a
// number. Both prompts have a highest value, 200 for the position and 64 for the class; one more
// gives prompt 3 in place of the number. CS says the class as an ordinal, so 15 is 147 + 15 = 162.
TEST_F(SentencePlay, QueuePositionAndClassOfService) {
    play_all({
        {"KQ", 31, {0, 105}, {31, 85, 84, 89}},
        {"KQ", 31, {0, 0}, {31}},
        {"KQ", 31, {9, 10}, {31, 85, 84}},  // the first byte is not the position
        {"KQ", 31, {0, 200}, {31, 86, 84, 84}},
        {"KQ", 31, {0, 201}, {31, 3}},
        {"KR", 31, {0, 105}, {31, 112, 89, 51, 173}},
        {"KR", 31, {0, 15}, {31, 94, 89, 51, 173}},
        {"KR", 31, {0, 200}, {31, 86, 112, 51, 173}},
        {"KR", 31, {0, 201}, {31, 3, 51, 173}},
        {"CS", 31, {0, 30}, {31, 105}},
        {"CS", 31, {0, 0}, {31, 83}},
        {"CS", 31, {0, 121}, {31, 244, 104, 85}},
        {"CS", 31, {0, 100}, {31, 244}},
        {"IT", 33, {21}, {33, 177}},
        {"DM", 33, {25}, {33, 191, 104}},
        {"KR", 33, {0}, {33, 83, 173}},
        {"KR", 33, {15}, {33, 94, 89, 173}},
        {"KR", 33, {65}, {33, 3, 173}},
        {"CS", 33, {15}, {33, 162}},
        {"CS", 33, {21}, {33, 104, 148}},
        {"CS", 33, {0}, {33, 83}},
        {"KQ", 33, {0}, {33, 84}},
        {"KQ", 33, {10}, {33, 94}},
        {"KQ", 33, {64}, {33, 108, 88}},
        {"KQ", 33, {65}, {33, 3}},
        {"MR", 33, {0}, {33}},
        {"MR", 33, {21}, {33, 104, 256, 85}},
        {"PL", 33, {22}, {33, 104, 86}},
    });
}

// 138 separates the parts of an IPv4 address. KQ spells each part without leading zeros, and CS
// says it as a number, 255 being 245 107 89. Hardware addresses keep both half bytes, zeros
// included, with 139 to 144 for A to F, so 0x1A is 85 139 in KQ; CS also puts 45 between the
// bytes.
TEST_F(SentencePlay, Addresses) {
    play_all({
        {"KQ", 62, {10, 1, 100, 255}, {62, 85, 84, 138, 85, 138, 85, 84, 84, 138, 86, 89, 89}},
        {"CS", 62, {10, 1, 100, 255}, {62, 94, 138, 85, 138, 244, 138, 245, 107, 89}},
        {"CN", 62, {192, 168, 1, 11}, {62, 231, 93, 86, 138, 231, 90, 92, 138, 231, 138, 231, 231}},
        {"KQ", 62, {0, 0, 0, 0}, {62, 84, 138, 84, 138, 84, 138, 84}},
        {"CS", 62, {0, 20, 21, 200}, {62, 83, 138, 104, 138, 104, 85, 138, 245}},
        {"KQ", 63, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
         {63, 84, 84, 85, 139, 86, 140, 87, 141, 88, 142, 89, 143}},
        {"CS", 63, {0x00, 0xFF, 0x01, 0x02, 0x03, 0x10},
         {63, 83, 83, 45, 144, 144, 45, 83, 85, 45, 83, 86, 45, 83, 87, 45, 85, 83}},
        {"CN", 63, {0x11, 0x00, 0x00, 0x00, 0x00, 0x01}, {63, 231, 231, 84, 84, 84, 84, 84, 84, 84, 84, 84, 231}},
    });
}

// The number stands between 196 and 197, except that KR drops the 196 once a number is spoken. CS,
// PL and TK say an ordinal, in which TK changes only the last word: 25 is 104 152 and 130 is 85
// 112 168. KQ, DM, CN and MR use their plain numbers.
TEST_F(SentencePlay, NumberOfAQueuedCall) {
    play_all({
        {"KQ", 177, {21}, {196, 104, 85, 197}},
        {"KQ", 177, {0}, {196, 197}},
        {"KQ", 177, {255}, {196, 86, 112, 107, 89, 197}},
        {"UK", 177, {10}, {196, 94, 197}},
        {"KR", 177, {21}, {161, 95, 197}},
        {"KR", 177, {1}, {196, 197}},
        {"KR", 177, {100}, {112, 197}},
        {"KR", 177, {210}, {86, 112, 160, 197}},
        {"CS", 177, {21}, {196, 104, 148, 197}},
        {"CS", 177, {250}, {196, 245, 107, 147, 197}},
        {"CS", 177, {0}, {196, 134, 197}},
        {"CS", 177, {112}, {196, 244, 159, 197}},
        {"PL", 177, {21}, {196, 167, 148, 197}},
        {"PL", 177, {5}, {196, 152, 197}},
        {"PL", 177, {12}, {196, 159, 197}},
        {"PL", 177, {30}, {196, 168, 197}},
        {"TK", 177, {10}, {196, 157, 197}},
        {"TK", 177, {25}, {196, 104, 152, 197}},
        {"TK", 177, {130}, {196, 85, 112, 168, 197}},
        {"DM", 177, {21}, {196, 187, 104, 197}},
        {"DM", 177, {1}, {196, 126, 197}},
        {"DM", 177, {101}, {196, 85, 112, 85, 197}},
        {"CN", 177, {5}, {196, 89, 197}},
        {"CN", 177, {105}, {196, 112, 230, 83, 89, 197}},
        {"CN", 177, {250}, {196, 86, 230, 107, 197}},
        {"MR", 177, {71}, {196, 108, 256, 95, 197}},
        {"MR", 177, {100}, {196, 85, 112, 197}},
        {"IT", 177, {21}, {177}},  // Italian sets say the prompt alone
    });
}

TEST_F(PromptPlay, ACallNumberInASetWithoutItsSentenceEndsWithThePlayEndAlone) {
    // Only the play end 0xA4 is expected, without the 0xA6 that a missing prompt file gives before
    // it.
    for (const char* nation : {"FR", "SA", "PN"}) expect_silent(nation, 177, {5}, {{0xA4, {17, 0, 177}}});
    // The nations that have it.
    for (const char* nation : {"AS", "IS", "NZ", "NW", "SP", "SW", "DR"}) {
        SCOPED_TRACE(nation);
        set_nation(1, nation);
        EXPECT_EQ(play(177, {5}), (List{196, 89, 197}));
    }
}

TEST_F(PromptPlay, ANumberWhosePromptFileIsMissingIsReportedAndNothingPlays) {
    // Each file removed is a word inside a sentence, not its first prompt, so the tests below show
    // that the earlier prompts are held back too.
    for (const char* gone : {"/113.ppt", "/253.ppt", "/89.ppt"})  // thousand, the Russian one, five
        std::filesystem::remove(set_dir(1) + gone);
    // 0x04D2 is 1234, which needs the thousand; the CS count of 21 after it needs 253.
    expect_silent("KQ", 19, {0x04, 0xD2, 0, 0}, missing_events(19));
    expect_silent("CS", 19, {0, 21, 0, 0}, missing_events(19));
    expect_silent("KQ", 62, {10, 1, 1, 255}, missing_events(62));
    // Digit strings without digits or with an invalid one.
    expect_silent("KQ", 133, {}, missing_events(133));
    // The 1 is a good digit, but the F beside it stops the whole string.
    expect_silent("KQ", 133, {0x1F}, missing_events(133));
    expect_silent("KQ", 29, {}, missing_events(29));
    expect_silent("KR", 29, {0xE0}, missing_events(29));
    // A count without the missing words plays.
    set_nation(1, "KQ");
    // The same prompt as above, now with a count of 2 whose words all have files: the failures
    // before it must leave the channel able to play.
    EXPECT_EQ(play(19, {0, 2, 0, 0}), (List{19, 86, 136, 130}));
}

// Calls the builders without the dispatcher. play_direct() passes a length one above the parameter
// count, for the set byte, and the builder must work out from it which bytes exist.
TEST_F(PromptPlay, ParameterBytesTheCommandDoesNotCarryAreNeverRead) {
    // The sentences read from a buffer of exactly the bytes given (past its
    // end the sanitizer would stop them); missing bytes are 0.
    play_direct_all({
        {ppt_YOU_HAVE, 19, {0}, {19, 135}},
        {ppt_YOU_HAVE, 19, {0, 3, 0}, {19, 87, 136, 130}},
        {ppt_QUEUED_CO, 31, {5}, {31}},
        {ppt_CLASS_OF_SERVICE, 33, {}, {33, 84}},
        {ppt_IP_ADDRESS, 62, {10}, {62, 85, 84, 138, 84, 138, 84, 138, 84}},
        {ppt_MAC_ADDRESS, 63, {0xAB}, {63, 139, 140, 84, 84, 84, 84, 84, 84, 84, 84, 84, 84}},
        {ppt_YOUR_CALL_IS_NUMBER, 177, {}, {196, 197}},
    });
}

}  // namespace
