// The grammars the number, time and date sentences share, each a table of
// (nation, input) and the prompts it puts in a channel's list: the count
// grammar of each nation, the Russian count grammar with its word forms, the
// time phrase and the date phrase; and the list's capacity under them.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "voicemail/ppt_number.h"
#include "voicemail/ppt_time.h"
#include "voicemail/vsf_chan.h"

namespace {

// Calls the grammar functions directly and compares the prompt numbers they write with tables of
// expected lists. Each row goes through built(), which hands the grammar a start position, takes
// back the position after its last prompt and reads the entries between; that returned position is
// what lets one grammar's words follow another's in a list. The tests share the one channel below,
// so its list is marked afresh for each row. The last test works without built(), because it
// starts at the end of the list, where the grammars return PPT_LIST_OVER.
constexpr uint8_t kCh = 3;
using List = std::vector<int>;

// Nation ids of the sets' grammars.
enum : uint8_t {
    US = 1,
    CN = 13,
    DK = 19,
    FR = 26,
    IT = 43,
    KR = 47,
    MA = 56,
    NO = 60,
    PL = 68,
    ES = 76,
    SE = 79,
    TR = 83,
    RU = 89,
    DO = 90,
    // An id that none of the names above uses: its count and date rows pin the default, which for
    // 1234 gives the same words as US.
    NONE = 255
};

// The prompts a grammar puts from position `at` on: the list from there to
// the position it returns, which must follow the last prompt it wrote.
List built(const std::function<int(int)>& grammar, int at = 0) {
    init_channel(kCh);
    // The mark is no prompt number of these tables (the highest is 353), so an entry the grammar
    // left alone can be told from one it wrote. A position returned too far shows up as 0xEEEE in
    // the result.
    for (int i = 0; i < PPT_LIST_MAX; i++) vsf_chan[kCh].ppt_list.entry[i] = 0xEEEE;
    int end = grammar(at);
    // ASSERT cannot be used in a function that returns a value, so a bad position does not stop
    // here; the loop and the check after it therefore keep their own bounds.
    EXPECT_GE(end, at);
    EXPECT_LE(end, PPT_LIST_MAX);
    List out;
    for (int i = at; i < end && i < PPT_LIST_MAX; i++) out.push_back(vsf_chan[kCh].ppt_list.entry[i]);
    // A list filled to its last entry has no entry after it to look at.
    if (end < PPT_LIST_MAX) {
        EXPECT_EQ(vsf_chan[kCh].ppt_list.entry[end], 0xEEEE) << "written past its end";
    }
    return out;
}

// Most words sit in runs and can be checked by hand: 84 + n for 1 to 19, 102 + n / 10 for the
// round tens, 112 for hundred and 113 for thousand. US 1234 is the opening 19, then 85 113, 86
// 112, 105 and 88. In the US rows a zero digit adds no word, so a count of 0 leaves 19 alone.
TEST(PromptGrammars, CountOfEachNation) {
    struct Case {
        // Chooses the order and the forms. KR puts 19 last and has tens and units of its own, so
        // 15 is 160 99 19; DK says the unit before the ten, 25 being 191 104; MA builds 71 as
        // sixty and eleven, 108 256 95. The SE and TR rows hold no 19, so a caller that wants it
        // must add it.
        uint8_t nation;
        uint16_t n;
        // CN fills a skipped place with 83: 1005 is 113 229 83 89, while 1234 has no gap and no
        // 83. IT has one prompt for a ten with 1 or 8, rising by two for each ten from 177 and
        // 178, so 98 is 178 + 2 * 7 = 192. A lone one in IT is 225, but the one that ends 101 is
        // 85.
        List want;
    } cases[] = {
        {US, 0, {19}},
        {US, 5, {19, 89}},
        {US, 10, {19, 94}},
        {US, 11, {19, 95}},
        {US, 19, {19, 103}},
        {US, 20, {19, 104}},
        {US, 21, {19, 104, 85}},
        {US, 99, {19, 111, 93}},
        {US, 100, {19, 85, 112}},
        {US, 101, {19, 85, 112, 85}},
        {US, 110, {19, 85, 112, 94}},
        {US, 1000, {19, 85, 113}},
        {US, 1234, {19, 85, 113, 86, 112, 105, 88}},
        {NONE, 1234, {19, 85, 113, 86, 112, 105, 88}},
        {US, 9999, {19, 93, 113, 93, 112, 111, 93}},
        {US, 12000, {19, 96, 113}},
        // Thousands of 21 and more are said as a two-digit number.
        {US, 65535, {19, 108, 89, 113, 89, 112, 105, 89}},
        {KR, 0, {19}},
        {KR, 1, {95, 19}},
        {KR, 10, {160, 19}},
        {KR, 15, {160, 99, 19}},
        {KR, 30, {162, 19}},
        {KR, 100, {112, 19}},
        {KR, 200, {86, 112, 19}},
        {KR, 1000, {113, 19}},
        {KR, 1234, {113, 86, 112, 162, 98, 19}},
        {KR, 11000, {160, 95, 113, 19}},
        {CN, 1, {19, 85}},
        {CN, 100, {19, 112, 230}},
        {CN, 110, {19, 112, 230, 94}},
        {CN, 1005, {19, 113, 229, 83, 89}},
        {CN, 1010, {19, 113, 229, 83, 94}},
        {CN, 1234, {19, 113, 229, 86, 230, 105, 88}},
        {CN, 2000, {19, 86, 229}},
        {DK, 1, {19, 126}},
        {DK, 101, {19, 85, 112, 85}},
        {DK, 21, {19, 187, 104}},
        {DK, 25, {19, 191, 104}},
        {DK, 30, {19, 105}},
        {IT, 1, {19, 225}},
        {IT, 101, {19, 85, 112, 85}},
        {IT, 21, {19, 177}},
        {IT, 22, {19, 104, 86}},
        {IT, 28, {19, 178}},
        {IT, 98, {19, 192}},
        {PL, 2, {19, 330}},
        {PL, 12, {19, 96}},
        {PL, 22, {19, 104, 330}},
        {PL, 2002, {19, 86, 113, 330}},
        {PL, 22002, {19, 104, 86, 113, 330}},  // the thousands' two is the plain one
        {MA, 0, {19}},
        {MA, 21, {19, 104, 256, 85}},
        {MA, 71, {19, 108, 256, 95}},
        {MA, 77, {19, 108, 101}},
        {MA, 80, {19, 110}},
        {MA, 85, {19, 110, 89}},
        {MA, 91, {19, 110, 95}},
        {MA, 170, {19, 85, 112, 109}},
        {SE, 5, {89}},
        {TR, 5, {89}},
        {RU, 5, {19, 89}},
    };
    for (const Case& c : cases) {
        // The rows start at 0; the check after the loop starts at 7 and wants the same words, so a
        // grammar must write from `at` and not from the head of the list.
        EXPECT_EQ(built([&](int at) { return vsf_count_message(kCh, c.n, at, c.nation); }), c.want)
            << "nation " << int(c.nation) << " count " << c.n;
    }
    // From a position inside a list.
    EXPECT_EQ(built([&](int at) { return vsf_count_message(kCh, 21, at, US); }, 7), (List{19, 104, 85}));
}

// The closing word follows the Russian rule for numerals: 129 after a final one, 130 after a final
// two to four, 254 otherwise. The teens do not go by their last digit, so 22 closes with 130 but
// 12 and 112 with 254. No 19 opens these lists, and a count of 0 has no number word but keeps its
// closing form.
TEST(PromptGrammars, RussianCountWithTheWordFormsOfItsKind) {
    struct Case {
        uint16_t n;
        // Chooses the word between number and closing form: 2 for kind 0, 1 for kind 1, 277 for
        // the rest. After a final one kind 1 changes to 136, and the one itself is 253 instead of
        // 85, so 21 is 104 253 136 129.
        int kind;
        List want;
    } cases[] = {
        {0, 0, {2, 254}},
        {1, 1, {253, 136, 129}},
        {2, 0, {86, 2, 130}},
        {3, 2, {87, 277, 130}},
        {4, 1, {88, 1, 130}},
        {5, 1, {89, 1, 254}},
        {11, 0, {95, 2, 254}},
        {12, 1, {96, 1, 254}},
        {19, 1, {103, 1, 254}},
        {20, 1, {104, 1, 254}},
        {21, 1, {104, 253, 136, 129}},
        {22, 0, {104, 86, 2, 130}},
        {25, 2, {104, 89, 277, 254}},
        {100, 1, {244, 1, 254}},
        {112, 1, {244, 96, 1, 254}},
        {1001, 1, {85, 113, 253, 136, 129}},
        {1, 7, {253, 277, 129}},  // any other kind is the third
    };
    for (const Case& c : cases) {
        EXPECT_EQ(built([&](int at) { return vsf_cis_count_message(kCh, c.n, at, c.kind); }), c.want)
            << "count " << c.n << " kind " << c.kind;
    }
}

// US and KR speak a twelve-hour clock, with 126 before noon and 127 from noon on. US puts that
// word last and KR first: 14:35 is 86 105 89 127 in US and 127 149 105 89 170 in KR, whose hours
// are 147 + hour.
TEST(PromptGrammars, TimeOfEachNation) {
    struct Case {
        uint8_t nation;
        // Mode 0 ignores the hour and minute, as the US row with 14:35 shows; 1 speaks the hour, 2
        // the hour and the minute, and 3 gives US the same words as 2.
        int mode, hour, minute;
        // A minute below ten gets a zero in front in US (84) and in PL, TR and CN (83), but none
        // in SE and IT. PL hours are single prompts, 330 + hour, with 83 for 0 and 24, and a
        // minute of 0 is two 83s; 0:01 is thus 83 for the hour and 83 85 for the minute.
        List want;
    } cases[] = {
        // No time given.
        {US, 0, 14, 35, {96, 126}},
        {PL, 0, 0, 0, {83, 83, 83}},
        {MA, 0, 0, 0, {83, 257, 83}},
        {IT, 0, 0, 0, {104, 88}},
        {SE, 0, 0, 0, {104, 88}},
        {TR, 0, 0, 0, {104, 88}},
        {DK, 0, 0, 0, {190, 104}},
        {KR, 0, 0, 0, {126, 159}},
        {RU, 0, 0, 0, {83, 200}},
        {CN, 0, 0, 0, {83, 225}},
        // The hour only.
        {US, 1, 14, 0, {86, 127}},
        {US, 1, 11, 0, {95, 126}},
        {PL, 1, 14, 0, {344, 83, 83}},
        {MA, 1, 14, 0, {98, 257, 83}},
        {IT, 1, 24, 0, {104, 88}},
        {IT, 1, 21, 0, {177}},
        {DK, 1, 22, 0, {188, 104}},
        {KR, 1, 12, 0, {127, 159}},
        {KR, 1, 13, 0, {127, 148}},
        {RU, 1, 24, 0, {202}},
        {CN, 1, 24, 0, {84, 225}},
        // Hour and minute.
        {US, 2, 14, 35, {86, 105, 89, 127}},
        {US, 2, 10, 5, {94, 84, 89, 126}},
        {US, 2, 0, 0, {84, 126}},
        {US, 2, 12, 0, {96, 127}},
        {US, 2, 12, 59, {96, 107, 93, 127}},
        {US, 2, 13, 10, {85, 94, 127}},
        {US, 2, 24, 0, {96, 127}},
        {US, 2, 1, 60, {85, 108, 126}},
        {US, 2, 25, 61, {84, 126}},  // out of range: 0
        {US, 3, 14, 35, {86, 105, 89, 127}},
        {KR, 2, 14, 35, {127, 149, 105, 89, 170}},
        {KR, 2, 0, 0, {126, 159}},
        {KR, 2, 12, 10, {127, 159, 94, 170}},
        {KR, 2, 10, 15, {126, 157, 94, 89, 170}},
        {KR, 2, 23, 40, {127, 158, 106, 170}},
        {RU, 2, 14, 35, {98, 200, 105, 89, 203}},
        {RU, 2, 10, 21, {94, 200, 104, 198, 204}},
        {RU, 2, 10, 22, {94, 200, 104, 199, 205}},
        {RU, 2, 10, 0, {94, 200}},
        {RU, 2, 1, 1, {85, 201, 198, 204}},
        {RU, 2, 21, 32, {104, 85, 201, 105, 199, 205}},
        {RU, 2, 0, 59, {83, 200, 107, 93, 203}},
        {RU, 2, 24, 5, {202, 89, 203}},
        {RU, 2, 3, 60, {87, 202}},
        {CN, 2, 14, 35, {98, 225, 105, 89, 226}},
        {CN, 2, 24, 5, {84, 225, 83, 89, 226}},
        {CN, 2, 10, 10, {94, 225, 94, 226}},
        {TR, 2, 10, 5, {94, 83, 89}},
        {TR, 2, 21, 45, {104, 85, 106, 89}},
        {SE, 2, 14, 5, {98, 89}},
        {SE, 2, 14, 35, {98, 105, 89}},
        {IT, 2, 10, 5, {94, 126, 89}},
        {IT, 2, 24, 0, {84, 126}},
        {IT, 2, 21, 0, {177, 126}},
        {IT, 2, 10, 28, {94, 126, 178}},
        {IT, 2, 10, 60, {94, 126, 108}},
        {DK, 2, 21, 0, {187, 104}},
        {DK, 2, 10, 25, {94, 191, 104}},
        {DK, 2, 10, 30, {94, 105}},
        {PL, 2, 10, 5, {340, 83, 89}},
        {PL, 2, 0, 1, {83, 83, 85}},
        {PL, 2, 12, 2, {342, 83, 330}},
        {PL, 2, 12, 15, {342, 99}},
        {PL, 2, 12, 21, {342, 104, 85}},
        {PL, 2, 12, 22, {342, 104, 330}},
        {PL, 2, 12, 30, {342, 105}},
        {PL, 2, 23, 59, {353, 107, 93}},
        {PL, 2, 24, 0, {83, 83, 83}},
        {PL, 2, 1, 60, {331, 83, 83}},
        {MA, 2, 21, 0, {104, 256, 85, 257, 84}},
        {MA, 2, 1, 1, {258, 257, 258}},
        {MA, 2, 24, 60, {84, 257, 84}},
        {MA, 2, 14, 35, {98, 257, 105, 89}},
        {MA, 2, 14, 71, {98, 257, 84}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(built([&](int at) {
                      // The minute is passed whole and again as its two digits. The check after
                      // the loop passes 21 with the digits 7 and 9 and still wants 104 85, so the
                      // words must come from the whole minute.
                      return ppt_Time_play_for_all_country(kCh, c.mode, at, c.hour, c.minute, c.minute / 10,
                                                           c.minute % 10, c.nation);
                  }),
                  c.want)
            << "nation " << int(c.nation) << " mode " << c.mode << " " << c.hour << ":" << c.minute;
    }
    // The minute's digits are its own.
    EXPECT_EQ(built([&](int at) { return ppt_Time_play_for_all_country(kCh, 2, at, 10, 21, 7, 9, PL); }),
              (List{340, 104, 85}));
}

// The month is 113 + month in each row. US days are ordinals, 147 + day up to 20 and 168 for 30;
// the days between are a plain ten and an ordinal unit, so 21 is 104 148 and 31 is 105 148.
TEST(PromptGrammars, DateOfEachNation) {
    struct Case {
        // Also decides which part comes first: the day in SE, NO, IT, RU, DK, TR and MA, the month
        // in the others.
        uint8_t nation;
        int month, day;
        // PL makes the ten ordinal as well, 31 being 168 148. DK has single prompts for days such
        // as 21 and 31. IT says 148 for the first day only and plain numbers after it, so the
        // second is 86. CN closes with 224.
        List want;
    } cases[] = {
        {US, 1, 1, {114, 148}},
        {US, 5, 21, {118, 104, 148}},
        {US, 4, 30, {117, 168}},
        {US, 12, 31, {125, 105, 148}},
        {US, 0, 0, {113, 147}},
        {US, 5, 32, {118}},  // a day above 31 has no words
        {NONE, 5, 20, {118, 167}},
        {SE, 1, 1, {148, 114}},
        {NO, 12, 31, {105, 148, 125}},
        {IT, 1, 1, {148, 114}},
        {IT, 5, 2, {86, 118}},
        {IT, 5, 21, {177, 118}},
        {IT, 5, 28, {178, 118}},
        {IT, 12, 31, {179, 125}},
        {IT, 5, 22, {104, 86, 118}},
        {KR, 1, 1, {114, 85}},
        {KR, 1, 10, {114, 94}},
        {KR, 1, 15, {114, 94, 89}},
        {KR, 1, 20, {114, 104}},
        {KR, 12, 31, {125, 105, 85}},
        {KR, 20, 5, {133, 89}},  // the month as given
        {CN, 1, 1, {114, 85, 224}},
        {CN, 12, 31, {125, 105, 85, 224}},
        {RU, 1, 1, {223, 114}},
        {RU, 5, 25, {104, 227, 118}},
        {RU, 4, 30, {243, 117}},
        {RU, 12, 31, {105, 223, 125}},
        {DK, 5, 21, {177, 118}},
        {DK, 5, 25, {181, 118}},
        {DK, 4, 30, {168, 117}},
        {DK, 12, 31, {186, 125}},
        {PL, 5, 21, {118, 167, 148}},
        {PL, 4, 30, {117, 168}},
        {PL, 12, 31, {125, 168, 148}},
        {TR, 12, 31, {105, 85, 125}},
        {TR, 5, 21, {104, 85, 118}},
        {ES, 12, 31, {125, 105, 85}},
        {DO, 5, 30, {118, 105}},
        {MA, 5, 1, {148, 118}},
        {MA, 5, 21, {104, 256, 85, 118}},
        {MA, 12, 31, {105, 256, 85, 125}},
        {FR, 5, 21, {118, 104, 148}},
    };
    for (const Case& c : cases) {
        // The call takes the month before the day, while the failure text prints the day first.
        EXPECT_EQ(built([&](int at) { return ppt_Date_play_for_all_country(kCh, at, c.month, c.day, c.nation); }),
                  c.want)
            << "nation " << int(c.nation) << " date " << c.day << "." << c.month;
    }
}

TEST(PromptGrammars, AGrammarAtTheEndOfTheListStopsAtItsCapacity) {
    // Three words from the last entry: the first fills it, the others are
    // dropped, and the position stays past the list (no wrap to entry 0).
    init_channel(kCh);
    // A mark in the first entry, which a position that wrapped round would overwrite.
    vsf_chan[kCh].ppt_list.entry[0] = 7;
    // 21 is 19 104 85, so only the 19 finds room.
    EXPECT_EQ(vsf_count_message(kCh, 21, PPT_LIST_MAX - 1, US), PPT_LIST_OVER);
    EXPECT_EQ(vsf_chan[kCh].ppt_list.entry[PPT_LIST_MAX - 1], 19);
    EXPECT_EQ(vsf_chan[kCh].ppt_list.entry[0], 7);
    // A sentence hands each grammar the position the one before returned, so PPT_LIST_OVER must be
    // accepted as a start and come back unchanged.
    EXPECT_EQ(ppt_Time_play_for_all_country(kCh, 2, PPT_LIST_OVER, 14, 35, 3, 5, US), PPT_LIST_OVER);
    EXPECT_EQ(ppt_Date_play_for_all_country(kCh, PPT_LIST_MAX, 5, 21, RU), PPT_LIST_OVER);
    // Four words, 104 253 136 129, for the two entries left: the list runs out in the middle of
    // the phrase.
    EXPECT_EQ(vsf_cis_count_message(kCh, 21, PPT_LIST_MAX - 2, 1), PPT_LIST_OVER);
    EXPECT_EQ(vsf_chan[kCh].ppt_list.entry[0], 7);
    // The list was written outside built(), so the channel is reset here.
    init_channel(kCh);
}

}  // namespace
