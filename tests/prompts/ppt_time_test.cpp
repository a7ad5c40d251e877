// Sentences that speak times and dates, as the DSP plays them: the time, a
// wake-up time, the date, the preselected prompts followed by a time or a
// date, time and date together, and the time a message was received, each in
// the grammar of the nation of the command's set.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/prompts/ppt_play_fixture.h"

using namespace pptt;

namespace {

TEST_F(SentencePlay, TimeAndWakeUpTime) {
    play_all({
        {"KQ", 131, {14, 35}, {131, 86, 105, 89, 127}},
        {"KR", 131, {14, 35}, {131, 127, 149, 105, 89, 170, 173}},
        {"CS", 131, {14, 35}, {98, 200, 105, 89, 203}},
        {"CN", 131, {14, 35}, {131, 98, 225, 105, 89, 226}},
        {"KQ", 131, {10, 5}, {131, 94, 84, 89, 126}},
        {"TK", 131, {10, 5}, {131, 94, 83, 89}},
        {"IT", 131, {10, 5}, {131, 94, 126, 89}},
        {"PL", 131, {10, 5}, {131, 340, 83, 89}},
        {"CS", 131, {10, 21}, {94, 200, 104, 198, 204}},
        {"KQ", 131, {0, 0}, {131, 84, 126}},
        {"KR", 131, {0, 0}, {131, 126, 159, 173}},
        {"IT", 131, {24, 0}, {131, 84, 126}},
        {"KQ", 131, {12, 59}, {131, 96, 107, 93, 127}},
        {"KQ", 131, {24, 0}, {131, 96, 127}},
        {"KQ", 131, {25, 61}, {131, 84, 126}},  // out of range: 0
        {"KQ", 131, {1, 60}, {131, 85, 108, 126}},
        {"CS", 131, {1, 60}, {85, 201}},
        {"PL", 131, {1, 60}, {131, 331, 83, 83}},
        {"DM", 131, {21, 0}, {131, 187, 104}},
        {"MR", 131, {21, 0}, {131, 104, 256, 85, 257, 84}},
        // The hour only, no time, and more bytes than hour and minute.
        {"KQ", 131, {14}, {131, 86, 127}},
        {"PL", 131, {14}, {131, 344, 83, 83}},
        {"MR", 131, {14}, {131, 98, 257, 83}},
        {"KR", 131, {14}, {131, 127, 149, 173}},
        {"KQ", 131, {}, {131, 96, 126}},
        {"DM", 131, {}, {131, 190, 104}},
        {"KQ", 131, {14, 35, 9}, {131, 86, 127}},  // the minute is read from two bytes only
        {"KQ", 27, {14, 35}, {27, 86, 105, 89, 127}},
        {"KR", 27, {14, 35}, {27, 127, 149, 105, 89, 170, 173}},
        {"CS", 27, {14, 35}, {27, 98, 200, 105, 89, 203}},
        {"SW", 27, {}, {27, 104, 88}},
    });
}

TEST_F(SentencePlay, Dates) {
    play_all({
        {"KQ", 132, {1, 1}, {132, 114, 148}},
        {"SW", 132, {1, 1}, {132, 148, 114}},
        {"IT", 132, {1, 1}, {132, 148, 114}},
        {"KR", 132, {1, 1}, {132, 114, 85, 172, 173}},
        {"CN", 132, {1, 1}, {132, 114, 85, 224}},
        {"CS", 132, {1, 1}, {223, 114}},
        {"KQ", 132, {5, 21}, {132, 118, 104, 148}},
        {"DM", 132, {5, 21}, {132, 177, 118}},
        {"PL", 132, {5, 21}, {132, 118, 167, 148}},
        {"MR", 132, {5, 21}, {132, 104, 256, 85, 118}},
        {"KQ", 132, {12, 31}, {132, 125, 105, 148}},
        {"NW", 132, {12, 31}, {132, 105, 148, 125}},
        {"SP", 132, {12, 31}, {132, 125, 105, 85}},
        {"DR", 132, {12, 30}, {132, 125, 105}},
        {"TK", 132, {12, 31}, {132, 105, 85, 125}},
        {"KQ", 132, {13, 32}, {132, 114, 148}},  // out of range: 1
        {"KQ", 132, {0, 5}, {132, 113, 152}},
    });
}

TEST_F(SentencePlay, PreselectedPromptsWithATimeOrADate) {
    play_all({
        {"KR", 215, {14, 35}, {223, 127, 149, 105, 89, 170, 229, 227, 215}},
        {"KR", 213, {14, 35}, {223, 127, 149, 105, 89, 170, 229, 213}},
        {"CN", 220, {14, 35}, {36, 220, 98, 225, 105, 89, 226}},
        {"KQ", 213, {14, 35}, {213, 86, 105, 89, 127}},
        {"KQ", 220, {}, {220, 96, 126}},
        {"KR", 214, {5, 21}, {223, 118, 104, 85, 172, 229, 227, 214}},
        {"KR", 216, {5, 21}, {223, 118, 104, 85, 172, 229, 227, 215}},
        {"CN", 214, {5, 21}, {36, 214, 118, 104, 85, 224}},
        {"KQ", 216, {5, 21}, {216, 118, 104, 148}},
        {"CS", 216, {5, 21}, {216, 104, 223, 118}},
        {"KQ", 297, {14, 35, 5, 21}, {297, 86, 105, 89, 127, 118, 104, 148}},
        {"KQ", 297, {25, 61, 13, 32}, {297, 84, 126, 114, 148}},
        {"PL", 297, {14, 35, 5, 21}, {297, 344, 105, 89, 118, 167, 148}},
        {"KR", 297, {14, 35, 5, 21}, {297, 127, 149, 105, 89, 170, 118, 104, 85}},
    });
}

TEST_F(SentencePlay, ReceivedTime) {
    play_all({
        {"KR", 236, {1, 5, 14, 35}, {236, 114, 89, 172, 127, 149, 105, 89, 170, 173}},
        {"KR", 236, {12, 31, 0, 0}, {236, 125, 105, 85, 172, 126, 159, 173}},
        // The day as sent: above 31 it has no words.
        {"KR", 236, {1, 40, 14, 35}, {236, 114, 172, 127, 149, 105, 89, 170, 173}},
        {"CS", 236, {}, {236}},
        {"CS", 236, {1, 5, 14, 35}, {236}},
    });
    // The other nations have no such sentence.
    for (const char* nation : {"KQ", "IT", "CN"}) expect_silent(nation, 236, {1, 5, 14, 35}, missing_events(236));
}

TEST_F(PromptPlay, ATimeOrDateWhosePromptFileIsMissingIsReportedAndNothingPlays) {
    for (const char* gone : {"/127.ppt", "/118.ppt", "/200.ppt"})  // afternoon, May, the Russian hours
        std::filesystem::remove(set_dir(1) + gone);
    expect_silent("KQ", 131, {14, 35}, missing_events(131));
    expect_silent("CS", 27, {10, 0}, missing_events(27));
    expect_silent("KQ", 132, {5, 1}, missing_events(132));
    expect_silent("KR", 214, {5, 21}, missing_events(214));
    expect_silent("KQ", 297, {1, 0, 5, 21}, missing_events(297));
    expect_silent("KR", 236, {1, 5, 14, 35}, missing_events(236));
    set_nation(1, "KQ");
    EXPECT_EQ(play(131, {10, 5}), (List{131, 94, 84, 89, 126}));
}

TEST_F(PromptPlay, TimeAndDateBytesTheCommandDoesNotCarryAreNeverRead) {
    // Read from a buffer of exactly the bytes given; missing bytes are 0.
    play_direct_all({
        {ppt_DATE_IS, 132, {5}, {132, 118, 147}},
        {ppt_PPT_PRESELECTED_03_05, 214, {}, {214, 113, 147}},
        {ppt_VERTICAL_NEW_297, 297, {14}, {297, 86, 127, 113, 147}},
        {ppt_VERTICAL_NEW_297, 297, {}, {297, 84, 126, 113, 147}},  // the hour only
    });
    // The received time of a Korean set.
    set_nation(1, "KR");
    play_direct_all({{ppt_RECEIVED_TIME_IS, 236, {1, 5}, {236, 114, 89, 172, 126, 159, 173}}});
}

}  // namespace
