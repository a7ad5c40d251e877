// Spoken times and dates: the time and date phrases of each nation and the
// sentences that speak the time, the date, a wake-up time and the time a
// message was received.
#include "voicemail/ppt_time.h"

#include <array>

#include "voicemail/ppt_store.h"

namespace {

// Turns times and dates into lists of prompt numbers, in the order they are to be spoken. A
// sentence function decodes its parameter bytes, gets the nation of the set and writes its prompt,
// the phrases and any closing words. Each step takes the next free list position and returns the
// one after its last entry, so that value must be handed on from call to call. ppt_list_start gets
// the final position and starts the list. Word order and number forms differ by nation and are
// chosen in the switches of the phrase functions.
constexpr uint16_t PPT_AM = 126, PPT_PM = 127;  // the half-day prompts
constexpr uint16_t PPT_MONTH_BASE = 113;        // 113 + month (114 January)
// Added to a day of 1-20: 148 is the first, 167 the twentieth. Korean hours are counted from the
// same number.
constexpr uint16_t PPT_ORDINAL_BASE = 147;
// Korean sentences close with these; after a date 172 comes before 173.
constexpr uint16_t PPT_KR_END = 173, PPT_KR_DATE_END = 172;
constexpr uint16_t PPT_KR_MINUTES = 170;
constexpr uint16_t PPT_CN_HOURS = 225, PPT_CN_MINUTES = 226, PPT_CN_DAY = 224;
// PPT_MR_ONE replaces the French number for one, in hours and in minutes.
constexpr uint16_t PPT_MR_HOURS = 257, PPT_MR_ONE = 258;
// Hour 24 and minute 60 are accepted, so the phrases below have to cope with both.
constexpr int PPT_HOUR_MAX = 24, PPT_MINUTE_MAX = 60, PPT_MONTH_MAX = 12, PPT_DAY_MAX = 31;

// Sums of prompt numbers are int in C++, and a braced list of 16-bit numbers refuses to narrow
// them silently.
uint16_t u(int v) { return static_cast<uint16_t>(v); }

// Hour 0 is 83 and hour h is 330 + h, so 1 is 331 and 23 is 353. Being constexpr, the table can be
// checked by the static_assert below.
constexpr std::array<uint16_t, 24> poland_hours() {
    std::array<uint16_t, 24> a{};
    a[0] = 83;
    for (int h = 1; h < 24; h++) a[h] = static_cast<uint16_t>(330 + h);
    return a;
}
// Polish hours 0-23 (24 is said as 0), minute tens 0-5 and minute units 0-9.
constexpr std::array<uint16_t, 24> PPT_POLAND_HOUR_TBL = poland_hours();
// Indexed by the tens digit, so minute 45 takes entry 4, which is 106.
constexpr std::array<uint16_t, 6> PPT_POLAND_MIN_DEC_TBL = {83, 94, 104, 105, 106, 107};
// The run 85-93 is broken at 2, which takes 330, the number just below the hours.
constexpr std::array<uint16_t, 10> PPT_POLAND_MIN_UNIT_TBL = {83, 85, 330, 87, 88, 89, 90, 91, 92, 93};
static_assert(PPT_POLAND_HOUR_TBL[23] == 353, "the last hour");

// Hours 0-11 give 126 and 12-24 give 127, so hour 24 counts as afternoon here.
uint16_t half_day(int hour) { return hour < 12 ? PPT_AM : PPT_PM; }

// The inputs of a time phrase in their ranges, the minute's digits its own.
struct TimeIn {
    int mode, hour, minute, tens, units;
};
// The mode is clamped to the nearest limit, but a bad hour or minute becomes 0: hour 25 turns into
// 0, not 24. The phrases index tables with these values and rely on the ranges.
TimeIn time_in(int mode, int hour, int minute, int tens, int units) {
    TimeIn t{mode, hour, minute, tens, units};
    if (t.mode < PPT_TIME_NONE) t.mode = PPT_TIME_NONE;
    if (t.mode > PPT_TIME_HOUR_MIN) t.mode = PPT_TIME_HOUR_MIN;
    if (t.hour < 0 || t.hour > PPT_HOUR_MAX) t.hour = 0;
    if (t.minute < 0 || t.minute > PPT_MINUTE_MAX) t.minute = 0;
    // Callers without digits pass -1 for both and get them worked out here. This must follow the
    // minute's range check: minute 75 becomes 0, and its digits 0 and 0.
    if (t.tens != t.minute / 10 || t.units != t.minute % 10) {
        t.tens = t.minute / 10;
        t.units = t.minute % 10;
    }
    return t;
}

// The day's ordinal O(d) and cardinal K(d), d 0-31.
int put_day_ordinal(uint8_t channel, int pos, int d) {
    // From 21 to 29 only the last word is an ordinal: day 25 is 104 and 152, twenty and fifth. Day
    // 31 is 105 and 148.
    if (d <= 20) return ppt_put(channel, pos, u(PPT_ORDINAL_BASE + d));
    if (d <= 29) return ppt_put_list(channel, pos, {104, u(PPT_ORDINAL_BASE + d - 20)});
    if (d == 30) return ppt_put(channel, pos, 168);
    return ppt_put_list(channel, pos, {105, 148});
}
// Same split with plain numbers in both places: day 25 is 104 and PPT_NUM_ZERO + 5, day 31 is 105
// and 85.
int put_day_cardinal(uint8_t channel, int pos, int d) {
    if (d <= 20) return ppt_put(channel, pos, u(PPT_NUM_ZERO + d));
    if (d <= 29) return ppt_put_list(channel, pos, {104, u(PPT_NUM_ZERO + d - 20)});
    if (d == 30) return ppt_put(channel, pos, 105);
    return ppt_put_list(channel, pos, {105, 85});
}

// The day words of a nation's date phrase (no words for a day above 31).
int put_day(uint8_t channel, int pos, int d, uint8_t nation) {
    // Since larger days end here, the cases below can take whatever is left after 30 as 31.
    if (d < 0 || d > PPT_DAY_MAX) return pos;
    switch (nation) {
    // Both words are ordinals in Polish: day 25 is 167 and 152, twentieth and fifth, and day 31 is
    // 168 and 148.
    case PPT_NATION_POLAND:
        if (d <= 20) return ppt_put(channel, pos, u(PPT_ORDINAL_BASE + d));
        if (d <= 29) return ppt_put_list(channel, pos, {167, u(PPT_ORDINAL_BASE + d - 20)});
        return d == 30 ? ppt_put(channel, pos, 168) : ppt_put_list(channel, pos, {168, 148});
    // Days 21-29 are one prompt each, 177-185, so nothing is joined; day 31 follows them as 186.
    case PPT_NATION_DANISH:
        if (d <= 20) return ppt_put(channel, pos, u(PPT_ORDINAL_BASE + d));
        if (d <= 29) return ppt_put(channel, pos, u(156 + d));
        return ppt_put(channel, pos, d == 30 ? 168 : 186);
    case PPT_NATION_TURKISH:
    case PPT_NATION_CHINESE:
    case PPT_NATION_SPANISH:
    case PPT_NATION_DOM_SPANISH: return put_day_cardinal(channel, pos, d);
    // The first is an ordinal, and 21, 28 and 31 have prompts of their own; the other days are
    // plain numbers.
    case PPT_NATION_ITALIAN:
        if (d == 1) return ppt_put(channel, pos, 148);
        if (d == 21 || d == 28 || d == 31)
            return ppt_put(channel, pos, u(d == 21 ? 177 : d == 28 ? 178 : 179));
        return put_day_cardinal(channel, pos, d);
    // Days 11-19 are built from ten and a unit: 15 is PPT_NUM_TEN, then PPT_NUM_ZERO + 5. From 20
    // on the plain split applies.
    case PPT_NATION_KOREAN:
        if (d <= 10) return ppt_put(channel, pos, u(PPT_NUM_ZERO + d));
        if (d <= 19) return ppt_put_list(channel, pos, {PPT_NUM_TEN, u(PPT_NUM_ZERO + d - 10)});
        return put_day_cardinal(channel, pos, d);
    // Russian day words start at 223 for the first and reach 242 for the twentieth. Day 25 is 104
    // and 227, day 31 is 105 and 223.
    case PPT_NATION_RUSSIAN:
        if (d <= 20) return ppt_put(channel, pos, u(222 + d));
        if (d <= 29) return ppt_put_list(channel, pos, {104, u(222 + d - 20)});
        return d == 30 ? ppt_put(channel, pos, 243) : ppt_put_list(channel, pos, {105, 223});
    default: return put_day_ordinal(channel, pos, d);
    }
}

// The hour part of a time phrase (modes 1 and 2) in the common grammar and
// the grammars of their own but the Polish and Moroccan ones.
int put_hour(uint8_t channel, int pos, const TimeIn& t, uint8_t nation) {
    // Works on a copy of the hour; the caller still needs t.hour unchanged for the closing
    // half-day prompt.
    int h = t.hour;
    switch (nation) {
    case PPT_NATION_ITALIAN:
        // Hour 24 is said as 0 only when minutes follow; alone it stays 24.
        if (t.mode == PPT_TIME_HOUR_MIN && h == 24) h = 0;
        pos = h == 21 ? ppt_put(channel, pos, 177) : ppt_put_word(channel, pos, h);
        // Number 126 is put between hour and minutes whatever the time of day, so in Italian it
        // does not mark the half of the day.
        return t.mode == PPT_TIME_HOUR_MIN ? ppt_put(channel, pos, PPT_AM) : pos;
    // The unit comes before the twenty: hour 23 is 189 and 104. Hour 24 gives 190 and 104, the
    // pair also used when no time is given.
    case PPT_NATION_DANISH:
        if (h <= 20) return ppt_put(channel, pos, u(PPT_NUM_ZERO + h));
        return ppt_put_list(channel, pos, {u(186 + h - 20), 104});
    case PPT_NATION_SWEDISH:
    case PPT_NATION_TURKISH: return ppt_put_word(channel, pos, h);
    // The half-day prompt comes first, then an hour on the 12-hour clock: 15 gives 127 and 150 in
    // both modes. With minutes, hours 0, 12 and 24 are all said as 159.
    case PPT_NATION_KOREAN:
        pos = ppt_put(channel, pos, half_day(h));
        if (t.mode == PPT_TIME_HOUR_MIN) return ppt_put(channel, pos, u(h % 12 == 0 ? 159 : 147 + h % 12));
        return ppt_put(channel, pos, u(h <= 12 ? 147 + h : 135 + h));
    case PPT_NATION_RUSSIAN:
        if (h == 0)
            pos = ppt_put(channel, pos, PPT_NUM_ZERO_2ND);
        else if (h <= 20)
            pos = ppt_put(channel, pos, u(PPT_NUM_ZERO + h));
        else if (h <= 23)
            pos = ppt_put_list(channel, pos, {104, u(PPT_NUM_ZERO + h - 20)});
        // The word for hours changes with the number before it: 201 after 1 and 21, 202 after 2-4,
        // 22 and 23, and 200 after the others, so 11 takes 200 although it ends in 1.
        if (h == 1 || h == 21) return ppt_put(channel, pos, 201);
        if ((h >= 2 && h <= 4) || h >= 22) return ppt_put(channel, pos, 202);
        return ppt_put(channel, pos, 200);
    case PPT_NATION_CHINESE:
        return ppt_put(channel, ppt_put_word(channel, pos, h == 24 ? 0 : h), PPT_CN_HOURS);
    // Folds the afternoon onto the 12-hour clock: 13 gives 85, the prompt for one, and 24 gives
    // 96. The half-day prompt at the end of the phrase tells them apart.
    default: return ppt_put(channel, pos, u(h <= 12 ? PPT_NUM_ZERO + h : 72 + h));
    }
}

// The minute part of a time phrase (mode 2), as put_hour.
int put_minute(uint8_t channel, int pos, const TimeIn& t, uint8_t nation) {
    // Korean, Russian and Chinese finish inside the switch. The other nations leave it and share
    // the steps below, with small exceptions tested by nation.
    int m = t.minute, tn = t.tens, un = t.units;
    switch (nation) {
    case PPT_NATION_KOREAN:
        if (m == 0) return pos;
        if (m <= 9)
            pos = ppt_put(channel, pos, u(PPT_NUM_ZERO + m));
        else if (m <= 19)
            pos = m == 10 ? ppt_put(channel, pos, PPT_NUM_TEN)
                          : ppt_put_list(channel, pos, {PPT_NUM_TEN, u(PPT_NUM_ZERO + un)});
        else {
            // Tens prompts are 102 plus the digit, 104 for twenty up to 107 for fifty. Minute 45
            // gives 106, PPT_NUM_ZERO + 5 and then 170.
            pos = ppt_put(channel, pos, u(102 + tn));
            if (un != 0) pos = ppt_put(channel, pos, u(PPT_NUM_ZERO + un));
        }
        return ppt_put(channel, pos, PPT_KR_MINUTES);
    case PPT_NATION_RUSSIAN: {
        if (m == 0 || m == 60) return pos;
        int last = m;  // the word whose form the minutes take
        // Up to 20 the minute is one word and is itself the number that decides the forms; above
        // 20 only the unit does.
        if (m > 20) {
            pos = ppt_put(channel, pos, u(102 + tn));
            last = un;
        }
        // One and two take forms of their own before the word for minutes. A round ten leaves last
        // at 0 and adds no unit.
        if (last == 1)
            pos = ppt_put(channel, pos, 198);
        else if (last == 2)
            pos = ppt_put(channel, pos, 199);
        else if (last != 0)
            pos = ppt_put(channel, pos, u(PPT_NUM_ZERO + last));
        // Traced: 21 gives 104, 198, 204; 42 gives 106, 199, 205; 30 gives 105, 203. Minute 11 was
        // not split, so it takes 203 and not the form for one.
        return ppt_put(channel, pos, u(last == 1 ? 204 : last >= 2 && last <= 4 ? 205 : 203));
    }
    case PPT_NATION_CHINESE:
        if (m == 0) return pos;
        // A single digit gets a zero in front: minute 5 is the zero, five and then 226.
        if (tn == 0) pos = ppt_put(channel, pos, PPT_NUM_ZERO_2ND);
        return ppt_put(channel, ppt_put_word(channel, pos, m), PPT_CN_MINUTES);
    default: break;
    }
    // On the full hour nothing is said for the minutes.
    if (m == 0) return pos;
    if (m <= 9) {
        // Turkish puts its own zero before a single digit; Italian, Danish and Swedish say the
        // digit alone.
        if (nation == PPT_NATION_TURKISH)
            pos = ppt_put(channel, pos, PPT_NUM_ZERO_2ND);
        else if (nation != PPT_NATION_ITALIAN && nation != PPT_NATION_DANISH && nation != PPT_NATION_SWEDISH)
            pos = ppt_put(channel, pos, PPT_NUM_ZERO);  // "oh five"
        return ppt_put(channel, pos, u(PPT_NUM_ZERO + m));
    }
    if (m <= 19) return ppt_put(channel, pos, u(PPT_NUM_TEN + un));
    // Unit before tens, as in the Danish hours: 45 gives 191 and 106, while 40 is 106 alone.
    if (nation == PPT_NATION_DANISH) {
        if (un != 0) pos = ppt_put(channel, pos, u(186 + un));
        return ppt_put(channel, pos, u(102 + tn));
    }
    // A result other than 0 is one prompt for the whole number and replaces the usual tens and
    // unit.
    if (nation == PPT_NATION_ITALIAN && ppt_italian_contraction(m) != 0)
        return ppt_put(channel, pos, ppt_italian_contraction(m));
    return ppt_put_word(channel, pos, m);
}

}  // namespace

// ---- phrases

int ppt_Time_play_for_all_country(uint8_t channel, int mode, int position, int hour, int minute, int tens,
                                  int units, uint8_t nation) {
    // These two grammars get the inputs as they came and bring them into range themselves.
    if (nation == PPT_NATION_POLAND)
        return POLAND_SVC_TIME_PLAY(channel, mode, position, hour, minute, tens, units, nation);
    if (nation == PPT_NATION_MOROCCO)
        return MOROCCO_SVC_TIME_PLAY(channel, mode, position, hour, minute, tens, units, nation);
    TimeIn t = time_in(mode, hour, minute, tens, units);
    int pos = position;
    // Without a time a fixed phrase is put. It is complete in itself, so the half-day step below
    // must not run after it.
    if (t.mode == PPT_TIME_NONE) {
        switch (nation) {
        case PPT_NATION_ITALIAN:
        case PPT_NATION_SWEDISH:
        case PPT_NATION_TURKISH: return ppt_put_list(channel, pos, {104, 88});
        case PPT_NATION_DANISH: return ppt_put_list(channel, pos, {190, 104});
        case PPT_NATION_KOREAN: return ppt_put_list(channel, pos, {126, 159});
        case PPT_NATION_RUSSIAN: return ppt_put_list(channel, pos, {83, 200});
        case PPT_NATION_CHINESE: return ppt_put_list(channel, pos, {83, 225});
        default: return ppt_put_list(channel, pos, {96, 126});
        }
    }
    // Only the common grammar closes the phrase with the half-day prompt.
    bool common = nation != PPT_NATION_ITALIAN && nation != PPT_NATION_DANISH &&
                  nation != PPT_NATION_SWEDISH && nation != PPT_NATION_TURKISH &&
                  nation != PPT_NATION_KOREAN && nation != PPT_NATION_RUSSIAN && nation != PPT_NATION_CHINESE;
    pos = put_hour(channel, pos, t, nation);
    if (t.mode == PPT_TIME_HOUR_MIN) pos = put_minute(channel, pos, t, nation);
    // Decided by the 24-hour value, as the hour was already folded. Example: 15:05 in the common
    // grammar is 87, PPT_NUM_ZERO, PPT_NUM_ZERO + 5, 127.
    return common ? ppt_put(channel, pos, half_day(t.hour)) : pos;
}

// Says the hour from its table and then the minutes: 14:45 is 344, 106, 89 and 14:05 is 344, 83,
// 89. An hour without minutes is filled up with 83 twice.
int POLAND_SVC_TIME_PLAY(uint8_t channel, int mode, int position, int hour, int minute, int tens, int units,
                         uint8_t) {
    TimeIn t = time_in(mode, hour, minute, tens, units);
    int pos = position;
    if (t.mode == PPT_TIME_NONE) return ppt_put_list(channel, pos, {83, 83, 83});
    // The remainder turns hour 24 into 0, which also keeps the index inside the 24 entries.
    pos = ppt_put(channel, pos, PPT_POLAND_HOUR_TBL[t.hour % 24]);
    if (t.mode == PPT_TIME_HOUR) return ppt_put_list(channel, pos, {83, 83});
    int m = t.minute;
    // Minute 60 must leave here: its tens digit 6 would lie past the end of the six-entry tens
    // table.
    if (m == 0 || m == 60) return ppt_put_list(channel, pos, {83, 83});
    if (m <= 9) return ppt_put_list(channel, pos, {83, PPT_POLAND_MIN_UNIT_TBL[m]});
    if (m <= 20) return ppt_put(channel, pos, u(PPT_NUM_ZERO + m));
    pos = ppt_put(channel, pos, PPT_POLAND_MIN_DEC_TBL[t.tens]);
    return t.units == 0 ? pos : ppt_put(channel, pos, PPT_POLAND_MIN_UNIT_TBL[t.units]);
}

// The word for hours, 257, stands between the two numbers: 14:30 is fourteen, 257, thirty. Hours 0
// and 24 are both said as zero.
int MOROCCO_SVC_TIME_PLAY(uint8_t channel, int mode, int position, int hour, int minute, int tens, int units,
                          uint8_t) {
    TimeIn t = time_in(mode, hour, minute, tens, units);
    int pos = position;
    if (t.mode == PPT_TIME_NONE) return ppt_put_list(channel, pos, {83, PPT_MR_HOURS, 83});
    int h = t.hour;
    if (h == 0 || h == 24)
        pos = ppt_put(channel, pos, PPT_NUM_ZERO);
    else if (h == 1)
        pos = ppt_put(channel, pos, PPT_MR_ONE);
    else
        pos = ppt_put_french(channel, pos, h);
    pos = ppt_put(channel, pos, PPT_MR_HOURS);
    // An hour without minutes closes with 83, while a given minute of 0 or 60 takes PPT_NUM_ZERO
    // below.
    if (t.mode == PPT_TIME_HOUR) return ppt_put(channel, pos, 83);
    int m = t.minute;
    if (m == 0 || m == 60) return ppt_put(channel, pos, PPT_NUM_ZERO);
    if (m == 1) return ppt_put(channel, pos, PPT_MR_ONE);
    return ppt_put_french(channel, pos, m);
}

int ppt_Date_play_for_all_country(uint8_t channel, int position, int month, int day, uint8_t nation) {
    if (nation == PPT_NATION_MOROCCO) return MOROCCO_SVC_DATE_PLAY(channel, position, month, day, nation);
    // The month is used as given; keeping it within 1-12 is up to the caller.
    uint16_t mp = u(PPT_MONTH_BASE + month);
    int pos = position;
    // The nested calls run from the inside out, so the innermost one is spoken first. For 3 May
    // the common order gives 118, 150; Russian gives 225, 118.
    switch (nation) {
    case PPT_NATION_SWEDISH:
    case PPT_NATION_NORWEGIAN:
    case PPT_NATION_DANISH:
    case PPT_NATION_TURKISH:
    case PPT_NATION_ITALIAN:
    case PPT_NATION_RUSSIAN:
        // The day before the month.
        return ppt_put(channel, put_day(channel, pos, day, nation), mp);
    // Month, day, then the word for day, 224.
    case PPT_NATION_CHINESE:
        return ppt_put(channel, put_day(channel, ppt_put(channel, pos, mp), day, nation), PPT_CN_DAY);
    default: return put_day(channel, ppt_put(channel, pos, mp), day, nation);
    }
}

// Day before month. The first is an ordinal, the others are plain French numbers, and a day
// outside 0-31 leaves just the month.
int MOROCCO_SVC_DATE_PLAY(uint8_t channel, int position, int month, int day, uint8_t) {
    int pos = position;
    if (day == 1)
        pos = ppt_put(channel, pos, 148);
    else if (day >= 0 && day <= PPT_DAY_MAX)
        pos = ppt_put_french(channel, pos, day);
    return ppt_put(channel, pos, u(PPT_MONTH_BASE + month));
}

// ---- sentences

namespace {

// Hour and minute of the time sentences: the mode is the number of parameter
// bytes; the minute is read only from exactly two.
TimeIn time_param(uint16_t count, const uint8_t* param) {
    int nb = ppt_param_bytes(count);
    int hour = nb >= 1 ? ppt_param(param, count, 0) : 0;
    // Three bytes or more still end up as mode 2 after clamping, with the minute taken as 0.
    int minute = nb == 2 ? ppt_param(param, count, 1) : 0;
    return time_in(nb, hour, minute, -1, -1);
}

int put_time(uint8_t channel, int pos, const TimeIn& t, uint8_t nation) {
    return ppt_Time_play_for_all_country(channel, t.mode, pos, t.hour, t.minute, t.tens, t.units, nation);
}

// Month and day of the date sentences from two bytes (out of range: 1).
void date_param(uint16_t count, const uint8_t* param, int first, int* month, int* day) {
    *month = ppt_param(param, count, first);
    *day = ppt_param(param, count, first + 1);
    // A value above its limit becomes 1 rather than the limit itself, so month 13 is spoken as
    // January.
    if (*month > PPT_MONTH_MAX) *month = 1;
    if (*day > PPT_DAY_MAX) *day = 1;
}

// The time sentences that name their prompt first: the prompt (not in
// Russian sets when `ru_without`), the time, Korean 173.
int time_sentence(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt,
                  bool ru_without) {
    // Korean example for 9:00 with two bytes: the prompt, 126, 156, 173.
    uint8_t nation = get_nation_id(set);
    int pos = 0;
    // Where the prompt is left out, the time starts at position 0; ppt_list_start is still told
    // the prompt number.
    if (!(ru_without && nation == PPT_NATION_RUSSIAN)) pos = ppt_put(channel, pos, prompt);
    pos = put_time(channel, pos, time_param(count, param), nation);
    if (nation == PPT_NATION_KOREAN) pos = ppt_put(channel, pos, PPT_KR_END);
    return ppt_list_start(channel, pos, set, prompt, false);
}

}  // namespace

// Russian sets speak the time without the leading prompt.
int ppt_TIME_IS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    return time_sentence(channel, count, param, set, prompt, true);
}

// Differs from ppt_TIME_IS only in that Russian sets keep the prompt, which tells a wake-up time
// from the current one.
int ppt_WAKEUP_TIME(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    return time_sentence(channel, count, param, set, prompt, false);
}

int ppt_DATE_IS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    uint8_t nation = get_nation_id(set);
    int month, day;
    date_param(count, param, 0, &month, &day);
    // Russian sets start with the date itself, so the list begins at 0 instead of behind the
    // prompt.
    int pos = nation == PPT_NATION_RUSSIAN ? 0 : ppt_put(channel, 0, prompt);
    pos = ppt_Date_play_for_all_country(channel, pos, month, day, nation);
    if (nation == PPT_NATION_KOREAN) pos = ppt_put_list(channel, pos, {PPT_KR_DATE_END, PPT_KR_END});
    return ppt_list_start(channel, pos, set, prompt, false);
}

int ppt_PPT_PRESELECTED_02_04_09(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                                 uint16_t prompt) {
    uint8_t nation = get_nation_id(set);
    TimeIn t = time_param(count, param);
    int pos = 0;
    // Korean turns the sentence round: 223 and the time come first and the prompt ends it. The
    // other nations say the prompt before the time.
    if (nation == PPT_NATION_KOREAN) {
        pos = put_time(channel, ppt_put(channel, pos, 223), t, nation);
        pos = ppt_put(channel, pos, 229);
        // Prompt 215 needs 227 in front of it; the other prompts follow 229 directly.
        if (prompt == 215) pos = ppt_put(channel, pos, 227);
        pos = ppt_put(channel, pos, prompt);
    } else {
        if (nation == PPT_NATION_CHINESE) pos = ppt_put(channel, pos, 36);
        pos = put_time(channel, ppt_put(channel, pos, prompt), t, nation);
    }
    return ppt_list_start(channel, pos, set, prompt, false);
}

int ppt_PPT_PRESELECTED_03_05(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                              uint16_t prompt) {
    uint8_t nation = get_nation_id(set);
    int month, day;
    date_param(count, param, 0, &month, &day);
    int pos = 0;
    // Same turned order as in the time sentence above, but 227 is put for every prompt here.
    if (nation == PPT_NATION_KOREAN) {
        pos = ppt_Date_play_for_all_country(channel, ppt_put(channel, pos, 223), month, day, nation);
        // The Korean sentence of 216 ends in the prompt before it.
        pos = ppt_put_list(channel, pos, {PPT_KR_DATE_END, 229, 227, u(prompt == 216 ? 215 : prompt)});
    } else {
        if (nation == PPT_NATION_CHINESE) pos = ppt_put(channel, pos, 36);
        pos = ppt_Date_play_for_all_country(channel, ppt_put(channel, pos, prompt), month, day, nation);
    }
    return ppt_list_start(channel, pos, set, prompt, false);
}

int ppt_VERTICAL_NEW_297(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                         uint16_t prompt) {
    uint8_t nation = get_nation_id(set);
    // The byte count cannot serve as the mode here, because month and day follow the time in the
    // same parameters. Only an empty parameter drops the minutes.
    int mode = ppt_param_bytes(count) == 0 ? PPT_TIME_HOUR : PPT_TIME_HOUR_MIN;
    TimeIn t = time_in(mode, ppt_param(param, count, 0), ppt_param(param, count, 1), -1, -1);
    int month, day;
    // Bytes 0 and 1 are the time, so the date starts at byte 2.
    date_param(count, param, 2, &month, &day);
    int pos = put_time(channel, ppt_put(channel, 0, prompt), t, nation);
    pos = ppt_Date_play_for_all_country(channel, pos, month, day, nation);
    return ppt_list_start(channel, pos, set, prompt, false);
}

int ppt_RECEIVED_TIME_IS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                         uint16_t prompt) {
    uint8_t nation = get_nation_id(set);
    // Russian sets say the prompt alone; only Korean sets say the time.
    if (nation == PPT_NATION_RUSSIAN)
        return ppt_list_start(channel, ppt_put(channel, 0, prompt), set, prompt, false);
    // Nothing is written for these nations: the list is started at position 0 with the last
    // argument true, unlike the other sentences here.
    if (nation != PPT_NATION_KOREAN) return ppt_list_start(channel, 0, set, prompt, true);
    // Month and day as sent (a day above 31 has no words), hour and minute.
    int pos = ppt_put(channel, 0, prompt);
    // The date comes first in these parameters, the reverse of ppt_VERTICAL_NEW_297: month, day,
    // hour, minute. The values skip date_param, so a large day is dropped instead of becoming 1.
    pos = ppt_Date_play_for_all_country(channel, pos, ppt_param(param, count, 0), ppt_param(param, count, 1),
                                        nation);
    pos = ppt_put(channel, pos, PPT_KR_DATE_END);
    // The mode is fixed, so hour and minute are spoken whatever the byte count says.
    TimeIn t = time_in(PPT_TIME_HOUR_MIN, ppt_param(param, count, 2), ppt_param(param, count, 3), -1, -1);
    pos = put_time(channel, pos, t, nation);
    pos = ppt_put(channel, pos, PPT_KR_END);
    return ppt_list_start(channel, pos, set, prompt, false);
}
