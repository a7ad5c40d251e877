// Spoken numbers: number words, count grammars and the sentences that speak
// a number, each in the grammar of the nation of the command's prompt set.
#include "voicemail/ppt_number.h"

#include <array>
#include <mutex>

#include "voicemail/ppt_store.h"
#include "voicemail/vsf_chan.h"
#include "voicemail/vsf_handlers.h"

namespace {

// Valid for t 2 to 9. Ten and the teens come from 94 + d instead, so the code here branches on t
// == 1 before it adds to this base.
constexpr uint16_t PPT_TENS_BASE = 102;     // 102 + t is the tens t (104 twenty)
constexpr uint16_t PPT_KR_TENS_BASE = 159;  // Korean tens: 159 + t
// One hundred is 244 and nine hundred 252, so in Russian sets a hundreds digit needs one prompt,
// with no separate word for hundred after it.
constexpr uint16_t PPT_CIS_HUNDREDS = 243;  // Russian hundreds: 243 + h
constexpr uint16_t PPT_ORDINAL_BASE = 147;  // ordinal forms: 147 + n
constexpr uint16_t PPT_PL_TWO = 330;        // Polish two, the form of counted messages
constexpr uint16_t PPT_YOU_HAVE = 19;
constexpr uint16_t PPT_NO_MESSAGES = 135;
constexpr uint16_t PPT_SECTION[3] = {136, 137, 277};  // the words of the three counts
constexpr uint16_t PPT_ONE_FORM = 129, PPT_MANY_FORM = 130;
constexpr uint16_t PPT_CIS_AND = 45;
constexpr uint16_t PPT_KR_END = 173;
constexpr uint16_t PPT_IP_DOT = 138;
// The nibble itself is added, not the nibble less 10: 10 gives 139 and 15 gives 144.
constexpr uint16_t PPT_HEX_BASE = 129;  // 129 + nibble for the nibbles 10-15
constexpr uint16_t PPT_CN_ONE = 231;    // Chinese digit one in addresses
constexpr uint16_t PPT_CALL_LEAD = 196, PPT_CALL_TRAILER = 197;

// Sums with a digit are int, and a braced uint16_t list rejects a narrowing conversion, so
// computed prompts pass through this cast.
uint16_t u(int v) { return static_cast<uint16_t>(v); }

// ---- French number words

struct FrWords {
    // How many entries of prompt are in use. The rest are filler zeros and must not be put in a
    // list.
    uint32_t count;
    uint32_t prompt[3];
};

// Builds 71-79 on sixty and 91-99 on eighty, with a teen as the second part: 75 is 108, 99 and 95
// is 110, 99. A final 1 gets the extra prompt 256 from 21 to 71 (71 is 108, 256, 95) but not in 81
// and 91 (81 is 110, 85). Meant for n 0 to 99.
constexpr FrWords fr_words(int n) {
    int t = n / 10, d = n % 10;
    if (n <= 20) return {1, {uint32_t(84 + n), 0, 0}};
    // Must come before the branches below, which would turn 80 into 110, 84, that is eighty
    // followed by zero.
    if (d == 0) return {1, {uint32_t(102 + t), 0, 0}};  // 70, 80, 90 are 109, 110, 111
    if (t <= 6)
        return d == 1 ? FrWords{3, {uint32_t(102 + t), 256, 85}}
                      : FrWords{2, {uint32_t(102 + t), uint32_t(84 + d), 0}};
    if (t == 7) return d == 1 ? FrWords{3, {108, 256, 95}} : FrWords{2, {108, uint32_t(94 + d), 0}};
    return {2, {110, uint32_t((t == 8 ? 84 : 94) + d), 0}};
}

// Both tables are filled at compile time from fr_words, so the length and the prompts of an entry
// cannot disagree. A change of the grammar belongs in fr_words alone.
template <int N>
constexpr std::array<uint32_t, N> fr_count_table() {
    std::array<uint32_t, N> a{};
    for (int n = 0; n < N; n++) a[n] = fr_words(n).count;
    return a;
}
template <int N>
constexpr std::array<std::array<uint32_t, 3>, N> fr_play_table() {
    std::array<std::array<uint32_t, 3>, N> a{};
    for (int n = 0; n < N; n++)
        for (int i = 0; i < 3; i++) a[n][i] = fr_words(n).prompt[i];
    return a;
}

// Number of prompts of each French number word 0-99, and the prompts.
constexpr std::array<uint32_t, 100> FR_NUM_CNT_TBL = fr_count_table<100>();
constexpr std::array<std::array<uint32_t, 3>, 100> FR_NUM_PLAY_TBL = fr_play_table<100>();
// These checks stop the build when a change to fr_words moves the round tens or the teens built on
// eighty.
static_assert(FR_NUM_CNT_TBL[70] == 1 && FR_NUM_PLAY_TBL[70][0] == 109, "seventy");
static_assert(FR_NUM_PLAY_TBL[80][0] == 110 && FR_NUM_PLAY_TBL[90][0] == 111, "eighty, ninety");
static_assert(FR_NUM_CNT_TBL[91] == 2 && FR_NUM_PLAY_TBL[91][1] == 95, "ninety-one");

// ---- the last two digits of a number

// The tens t and units d of a number in a nation's count grammar; `higher`
// when thousands or hundreds were spoken before, n the whole number.
int put_tens_units(uint8_t channel, int pos, uint8_t nation, int t, int d, bool higher, int n) {
    // Puts nothing for a round hundred or thousand, and nothing for 0 itself, so a caller that
    // wants a spoken zero has to put it.
    if (t == 0 && d == 0) return pos;
    if (nation == PPT_NATION_MOROCCO) return ppt_put_french(channel, pos, 10 * t + d);
    if (nation == PPT_NATION_KOREAN) {
        // Korean counts take their units from 94 + d, not 84 + d: 3 is 97 and 23 is 161, 97.
        if (t == 0) return ppt_put(channel, pos, u(PPT_NUM_TEN + d));
        pos = ppt_put(channel, pos, u(PPT_KR_TENS_BASE + t));
        return d == 0 ? pos : ppt_put(channel, pos, u(PPT_NUM_TEN + d));
    }
    uint16_t unit = u(PPT_NUM_ZERO + d);
    // Applies to 2, 22, 32 and so on; 12 leaves by the teens branch below with its usual prompt.
    // Callers that need the plain 86 pass PPT_NO_NATION as the nation.
    if (nation == PPT_NATION_POLAND && d == 2) unit = PPT_PL_TWO;
    if (t == 0) {
        // The skipped tens place is spoken as a zero once something higher was said: the last two
        // digits of 105 are 83, 89.
        if (nation == PPT_NATION_CHINESE && higher)
            return ppt_put_list(channel, pos, {PPT_NUM_ZERO_2ND, unit});
        // The special one is for a number that is just 1; in 101 `higher` is set and the plain 85
        // is used.
        if (nation == PPT_NATION_DANISH && d == 1 && !higher) return ppt_put(channel, pos, 126);
        // Tests the whole number, not the last digits, so 101 still ends with 85.
        if (nation == PPT_NATION_ITALIAN && n == 1) return ppt_put(channel, pos, 225);
        return ppt_put(channel, pos, unit);
    }
    if (d == 0) return ppt_put(channel, pos, t == 1 ? PPT_NUM_TEN : u(PPT_TENS_BASE + t));
    if (t == 1) return ppt_put(channel, pos, u(PPT_NUM_TEN + d));
    // Danish says the units first, with prompts of their own: 25 is 191, 104.
    if (nation == PPT_NATION_DANISH) return ppt_put_list(channel, pos, {u(186 + d), u(PPT_TENS_BASE + t)});
    if (nation == PPT_NATION_ITALIAN) {
        // 21 is the single prompt 177. A result of 0 means no contraction, and 25 goes on to the
        // ordinary 104, 89.
        uint16_t c = ppt_italian_contraction(10 * t + d);
        if (c != 0) return ppt_put(channel, pos, c);
    }
    return ppt_put_list(channel, pos, {u(PPT_TENS_BASE + t), unit});
}

// The thousands k of a count: the one prompt 84 + k below 10; a k of 10 and
// more is said as a two-digit number of the nation (the Polish form of
// counted messages aside).
int put_thousands_number(uint8_t channel, int pos, uint8_t nation, int k) {
    // Below 10 the forms of put_tens_units are bypassed: one thousand starts with 85 in Danish
    // sets, not 126.
    if (k < 10) return ppt_put(channel, pos, u(PPT_NUM_ZERO + k));
    // Without this swap 22 thousand would end with 330, the two of counted messages, where 104, 86
    // is wanted.
    uint8_t words = nation == PPT_NATION_POLAND ? PPT_NO_NATION : nation;
    return put_tens_units(channel, pos, words, k / 10, k % 10, false, k);
}

// Reset of a channel whose command does not play (its file is not open).
void reset_channel(uint8_t channel) {
    // The channel indexes the lock array, so the caller must have checked it against VSF_CHANNELS.
    // The caller must not hold this lock already, because std::mutex is not recursive.
    std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
    init_channel_flags(channel);
}

// Zero, star and hash of the digit strings of the extension grammar.
struct DigitCodes {
    uint16_t zero, star, hash;
};
DigitCodes digit_codes(uint8_t nation) {
    bool kr = nation == PPT_NATION_KOREAN;
    // Korean sets get 83, 238, 239, Russian ones 83, 53, 56 and the others 84, 53, 56.
    return {kr || nation == PPT_NATION_RUSSIAN ? PPT_NUM_ZERO_2ND : PPT_NUM_ZERO, u(kr ? 238 : 53),
            u(kr ? 239 : 56)};
}

// The digit prompt of an address: 84 + digit, the Russian zero 83, the
// Chinese one 231.
uint16_t address_digit(uint8_t nation, int d) {
    if (d == 0 && nation == PPT_NATION_RUSSIAN) return PPT_NUM_ZERO_2ND;
    if (d == 1 && nation == PPT_NATION_CHINESE) return PPT_CN_ONE;
    return u(PPT_NUM_ZERO + d);
}

// Russian hundreds of a number (243 + h) and its rest r 1-99 as words.
int put_cis_number(uint8_t channel, int pos, int n) {
    // Examples: 121 is 244, 104, 85 and 200 is 245 alone. For 0 nothing is put, so callers handle
    // zero first.
    int h = n / 100, r = n % 100;
    if (h != 0) pos = ppt_put(channel, pos, u(PPT_CIS_HUNDREDS + h));
    if (r >= 1 && r <= 20) return ppt_put(channel, pos, u(PPT_NUM_ZERO + r));
    if (r > 20) return ppt_put_word(channel, pos, r);
    return pos;
}

// Nations whose sets speak the number of a queued call.
bool call_number_spoken(uint8_t nation) {
    // A nation missing here, such as the Italian 43, makes ppt_YOUR_CALL_IS_NUMBER end the play
    // without a sentence.
    static constexpr uint8_t kSpoken[] = {1, 3, 13, 19, 42, 47, 56, 58, 60, 68, 76, 79, 83, 85, 89, 90};
    for (uint8_t n : kSpoken)
        if (n == nation) return true;
    return false;
}

// A digit-string sentence: `fail` without digits or with an invalid one,
// else `build` puts the digits.
template <typename Build>
int digit_sentence(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt,
                   Build build) {
    int nb = ppt_param_bytes(count);
    // Checked before anything is put in the list, and null before the digits are read. The failure
    // still goes through ppt_list_start, which does the reset and the reporting.
    if (nb == 0 || param == nullptr || !ppt_digits_valid(param, nb))
        return ppt_list_start(channel, 0, set, prompt, true);
    uint8_t nation = get_nation_id(set);
    DigitCodes dc = digit_codes(nation);
    int pos = build(
        nation, [&](int at) { return ppt_put_digits(channel, at, param, nb, dc.zero, dc.star, dc.hash); });
    return ppt_list_start(channel, pos, set, prompt, false);
}

}  // namespace

// ---- number words

int ppt_put_list(uint8_t channel, int pos, std::initializer_list<uint16_t> prompts) {
    // No check for a full list is needed between prompts, since PPT_LIST_OVER stays as it is when
    // passed on and ppt_list_start tests it at the end.
    for (uint16_t p : prompts) pos = ppt_put(channel, pos, p);
    return pos;
}

// Values outside 0-99 leave the list unchanged. The two ranges join without a gap, as 84 + 20 and
// 102 + 2 are both 104; 47 is 106, 91.
int ppt_put_word(uint8_t channel, int pos, int n) {
    if (n < 0 || n > 99) return pos;
    if (n <= 20) return ppt_put(channel, pos, u(PPT_NUM_ZERO + n));
    pos = ppt_put(channel, pos, u(PPT_TENS_BASE + n / 10));
    return n % 10 == 0 ? pos : ppt_put(channel, pos, u(PPT_NUM_ZERO + n % 10));
}

int ppt_put_french(uint8_t channel, int pos, int n) {
    // Keeps the index inside both tables, which have the same 100 entries.
    if (n < 0 || n >= static_cast<int>(FR_NUM_CNT_TBL.size())) return pos;
    for (uint32_t i = 0; i < FR_NUM_CNT_TBL[n]; i++) pos = ppt_put(channel, pos, u(FR_NUM_PLAY_TBL[n][i]));
    return pos;
}

uint16_t ppt_italian_contraction(int n) {
    int t = n / 10, d = n % 10;
    // The lower bound keeps out 1, 8, 11 and 18, which end in the right digit but have no
    // contraction.
    if (n < 21 || n > 99 || (d != 1 && d != 8)) return 0;
    // Two prompts for each ten, the one ending in 1 first: 21 is 177, 28 is 178, 31 is 179 and 98
    // is 177 + 14 + 1 = 192.
    return u(177 + 2 * (t - 2) + (d == 8 ? 1 : 0));
}

// ---- count grammars

int vsf_count_message(uint8_t channel, uint16_t n, int position, uint8_t nation) {
    // In the common grammar 2345 becomes 19, 86, 113, 87, 112, 106, 89. The thousands k go up to
    // 65, so they may need two digits; h, t and d are single digits.
    int k = n / 1000, h = n % 1000 / 100, t = n % 100 / 10, d = n % 10;
    bool kr = nation == PPT_NATION_KOREAN, cn = nation == PPT_NATION_CHINESE;
    int pos = position;
    // The three exceptions place this prompt elsewhere or drop it: Korean sets get it at the end
    // of this function, Turkish ones from ppt_YOU_HAVE after the section word, and Swedish counts
    // go without it.
    if (nation != PPT_NATION_SWEDISH && !kr && nation != PPT_NATION_TURKISH)
        pos = ppt_put(channel, pos, PPT_YOU_HAVE);
    if (k != 0) {
        // In Chinese sets 113 stands in for the digit 1 and 229 follows: 1000 is 113, 229 while
        // 2000 is 86, 229. Korean drops the leading one, so 1000 is 113 alone.
        if (cn && k == 1)
            pos = ppt_put(channel, pos, PPT_NUM_THOUSAND);
        else if (!(kr && k == 1))
            pos = put_thousands_number(channel, pos, nation, k);
        pos = ppt_put(channel, pos, cn ? 229 : PPT_NUM_THOUSAND);
    }
    if (h != 0) {
        // The same pattern as for thousands: 100 is 112, 230 in Chinese and 112 alone in Korean.
        if (cn && h == 1)
            pos = ppt_put(channel, pos, PPT_NUM_HUNDRED);
        else if (!(kr && h == 1))
            pos = ppt_put(channel, pos, u(PPT_NUM_ZERO + h));
        pos = ppt_put(channel, pos, cn ? 230 : PPT_NUM_HUNDRED);
    } else if (cn && k != 0 && t != 0) {
        // Covers an empty hundreds place before a tens digit: 1020 is 113, 229, 83, 104. When the
        // tens are 0 too, put_tens_units adds the zero, so 1005 has a single 83 as well.
        pos = ppt_put(channel, pos, PPT_NUM_ZERO_2ND);
    }
    pos = put_tens_units(channel, pos, nation, t, d, k != 0 || h != 0, n);
    if (kr) pos = ppt_put(channel, pos, PPT_YOU_HAVE);
    return pos;
}

int vsf_cis_count_message(uint8_t channel, uint16_t n, int position, int kind) {
    // The section word changes with the number: the first section uses 136 after a final 1 and
    // prompt 1 otherwise, the second 137 and prompt 2. The third has 277 for both.
    uint16_t plural = kind == 1 ? 1 : kind == 0 ? 2 : 277;
    uint16_t single = kind == 1 ? 136 : kind == 0 ? 137 : 277;
    int k = n / 1000, h = n % 1000 / 100, r = n % 100;
    int pos = position;
    if (k != 0) {
        pos = k <= 20 ? ppt_put(channel, pos, u(PPT_NUM_ZERO + k)) : ppt_put_word(channel, pos, k);
        pos = ppt_put(channel, pos, PPT_NUM_THOUSAND);
    }
    if (h != 0) pos = ppt_put(channel, pos, u(PPT_CIS_HUNDREDS + h));
    // From 20 on the tens are said first, then the units by the rule of 0-9.
    int last = r;
    // Below 20 the value stays whole in `last`, so 11 does not match the rule for 1, nor 12-14 the
    // rule for 2-4. 21 does split, into 104 and a last digit of 1.
    if (r >= 20) {
        pos = ppt_put(channel, pos, u(PPT_TENS_BASE + r / 10));
        last = r % 10;
    }
    // 253 takes the place of the digit prompt 85: 21 of kind 1 ends as 104, 253, 136, 129.
    if (last == 1) return ppt_put_list(channel, pos, {253, single, PPT_ONE_FORM});
    if (last != 0) pos = ppt_put(channel, pos, u(PPT_NUM_ZERO + last));
    // 22 of kind 1 is 104, 86, 1, 130 and 25 is 104, 89, 1, 254. A last digit of 0, as in 20 or
    // 100, also takes 254, with no unit spoken.
    return ppt_put_list(channel, pos, {plural, u(last >= 2 && last <= 4 ? PPT_MANY_FORM : 254)});
}

// ---- sentences

int ppt_YOU_HAVE(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    uint8_t nation = get_nation_id(set);
    uint16_t counts[3];
    // The counts are 16-bit values, high byte first: the bytes 1, 2 give 258. Bytes past the end
    // of the command read as 0, so a short command simply has fewer sections.
    for (int i = 0; i < 3; i++) {
        uint16_t c =
            static_cast<uint16_t>(ppt_param(param, count, 2 * i) << 8 | ppt_param(param, count, 2 * i + 1));
        // 0xFFFF counts as no messages, and its section is left out like one with 0.
        counts[i] = c == 0xFFFF ? 0 : c;
    }
    if (ppt_param_bytes(count) != 6) counts[2] = 0;  // a third count only in six bytes
    int pos = 0;
    if (counts[0] == 0 && counts[1] == 0 && counts[2] == 0) {
        // These nations say the no-messages prompt by itself; the others put 19 before it.
        bool alone = nation == PPT_NATION_ITALIAN || nation == PPT_NATION_KOREAN ||
                     nation == PPT_NATION_CHINESE || nation == PPT_NATION_TURKISH;
        if (!alone) pos = ppt_put(channel, pos, PPT_YOU_HAVE);
        pos = ppt_put(channel, pos, PPT_NO_MESSAGES);
        return ppt_list_start(channel, pos, set, prompt, false);
    }
    // Only the Russian case reads this. Later sections there begin with 45 instead of 19, which
    // vsf_cis_count_message does not put itself.
    bool first = true;
    for (int i = 0; i < 3; i++) {
        uint16_t m = counts[i];
        if (m == 0) continue;
        uint16_t word = PPT_SECTION[i];
        // The common grammar repeats the whole phrase for each section: counts of 2 and 1 give 19,
        // 86, 136, 130, 19, 85, 137, 129.
        uint16_t form = m == 1 ? PPT_ONE_FORM : PPT_MANY_FORM;
        switch (nation) {
        case PPT_NATION_RUSSIAN:
            pos = ppt_put(channel, pos, first ? PPT_YOU_HAVE : PPT_CIS_AND);
            // Sections 0, 1 and 2 map to kinds 1, 0 and 2, so the index cannot be passed as the
            // kind.
            pos = vsf_cis_count_message(channel, m, pos, i == 0 ? 1 : i == 1 ? 0 : 2);
            break;
        case PPT_NATION_SWEDISH:
            // Swedish puts the section word ahead of the count and adds no singular or plural
            // form.
            pos = ppt_put(channel, pos, word);
            pos = vsf_count_message(channel, m, pos, nation);
            break;
        case PPT_NATION_KOREAN:
            pos = vsf_count_message(channel, m, pos, nation);
            pos = ppt_put(channel, pos, word);
            break;
        case PPT_NATION_ITALIAN:
            pos = vsf_count_message(channel, m, pos, nation);
            // The first section says its word and then the form, the second the form and then the
            // word. Both words have plurals of their own, 223 and 224, in place of 136 and 137.
            if (i == 0)
                pos =
                    m == 1 ? ppt_put_list(channel, pos, {136, 129}) : ppt_put_list(channel, pos, {223, 130});
            else if (i == 1)
                pos =
                    m == 1 ? ppt_put_list(channel, pos, {129, 137}) : ppt_put_list(channel, pos, {130, 224});
            else
                pos = ppt_put_list(channel, pos, {277, form});
            break;
        case PPT_NATION_TURKISH:
            pos = vsf_count_message(channel, m, pos, nation);
            // The same form 129 serves every count here, and the 19 that vsf_count_message left
            // out closes the section.
            pos = ppt_put_list(channel, pos, {word, PPT_ONE_FORM, PPT_YOU_HAVE});
            break;
        case PPT_NATION_CHINESE:
            pos = vsf_count_message(channel, m, pos, nation);
            pos = ppt_put_list(channel, pos, {232, word, PPT_ONE_FORM});
            break;
        default:
            pos = vsf_count_message(channel, m, pos, nation);
            pos = ppt_put_list(channel, pos, {word, form});
            break;
        }
        first = false;
    }
    return ppt_list_start(channel, pos, set, prompt, false);
}

int ppt_EXTENSION_IS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    return digit_sentence(channel, count, param, set, prompt,
                          [&](uint8_t, auto digits) { return digits(ppt_put(channel, 0, 128)); });
}

int ppt_FWD_STN(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    return digit_sentence(channel, count, param, set, prompt, [&](uint8_t nation, auto digits) {
        // Korean word order: the digits start at position 0 and the sentence's own prompt follows
        // them.
        if (nation == PPT_NATION_KOREAN) return ppt_put(channel, digits(0), 29);
        return digits(ppt_put(channel, 0, 29));
    });
}

int ppt_FWD_SPEED(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    int nb = ppt_param_bytes(count);
    uint8_t nation = get_nation_id(set);
    bool kr = nation == PPT_NATION_KOREAN;
    // Digits may be absent here, unlike in digit_sentence: the sentence is then spoken with 83 in
    // their place, and Korean sets end it with 30 instead of 29.
    if (nb == 0 || param == nullptr) {
        int pos = kr ? ppt_put_list(channel, 0, {50, PPT_NUM_ZERO_2ND, 30})
                     : ppt_put_list(channel, 0, {30, PPT_NUM_ZERO_2ND});
        return ppt_list_start(channel, pos, set, prompt, false);
    }
    // Invalid digits are not a failure either. Prompt 3 is played alone, without the words of the
    // sentence.
    if (!ppt_digits_valid(param, nb))
        return ppt_list_start(channel, ppt_put(channel, 0, PPT_NUM_NOT_SAID), set, prompt, false);
    DigitCodes dc = digit_codes(nation);
    int pos = ppt_put(channel, 0, kr ? 50 : 30);
    pos = ppt_put_digits(channel, pos, param, nb, dc.zero, dc.star, dc.hash);
    if (kr) pos = ppt_put(channel, pos, 29);
    return ppt_list_start(channel, pos, set, prompt, false);
}

int ppt_QUEUED_CO(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    uint8_t nation = get_nation_id(set);
    // The number is the second parameter byte, and reads as 0 when the command has only one.
    int n = ppt_param(param, count, 1);
    int h = n / 100, t = n % 100 / 10, d = n % 10;
    int pos = ppt_put(channel, 0, 31);
    if (n > 200) {
        pos = ppt_put(channel, pos, PPT_NUM_NOT_SAID);
    } else if (nation == PPT_NATION_RUSSIAN) {
        pos = n == 0 ? ppt_put(channel, pos, PPT_NUM_ZERO_2ND) : put_cis_number(channel, pos, n);
    } else if (nation == PPT_NATION_KOREAN) {
        // The Korean queue position uses the common tens and units, not the 159 + t and 94 + d of
        // the counts: 123 is 112, 104, 87.
        if (h != 0) {
            if (h != 1) pos = ppt_put(channel, pos, u(PPT_NUM_ZERO + h));
            pos = ppt_put(channel, pos, PPT_NUM_HUNDRED);
        }
        if (t == 1)
            pos = ppt_put(channel, pos, PPT_NUM_TEN);
        else if (t >= 2)
            pos = ppt_put(channel, pos, u(PPT_TENS_BASE + t));
        if (d != 0) pos = ppt_put(channel, pos, u(PPT_NUM_ZERO + d));
    } else {
        // The digits without leading zeros.
        if (h != 0) pos = ppt_put(channel, pos, u(PPT_NUM_ZERO + h));
        // A zero in the middle is spoken once there is a hundreds digit: 105 is 85, 84, 89 and 40
        // is 88, 84.
        if (h != 0 || t != 0) pos = ppt_put(channel, pos, u(PPT_NUM_ZERO + t));
        if (n != 0) pos = ppt_put(channel, pos, u(PPT_NUM_ZERO + d));
    }
    if (nation == PPT_NATION_KOREAN) pos = ppt_put_list(channel, pos, {51, PPT_KR_END});
    return ppt_list_start(channel, pos, set, prompt, false);
}

int ppt_CLASS_OF_SERVICE(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                         uint16_t prompt) {
    uint8_t nation = get_nation_id(set);
    int n = ppt_param(param, count, 0);
    int t = n / 10, d = n % 10;
    int pos = ppt_put(channel, 0, 33);
    // Only classes 0 to 64 are spoken; a higher value is replaced by prompt 3.
    if (n > 64) {
        pos = ppt_put(channel, pos, PPT_NUM_NOT_SAID);
    } else if (nation == PPT_NATION_RUSSIAN) {
        // Class 0 has no ordinal form: the Russian zero.
        if (n == 0)
            pos = ppt_put(channel, pos, PPT_NUM_ZERO_2ND);
        else if (n <= 20)
            pos = ppt_put(channel, pos, u(PPT_ORDINAL_BASE + n));
        else
            pos = ppt_put_list(channel, pos, {u(PPT_TENS_BASE + t), u(PPT_ORDINAL_BASE + d)});
    } else if (nation == PPT_NATION_KOREAN && n == 0) {
        pos = ppt_put(channel, pos, PPT_NUM_ZERO_2ND);
    } else if (nation == PPT_NATION_KOREAN && t == 1 && d != 0) {
        // Korean teens are put together from ten and a unit, so 15 is 94, 89 and not the single
        // prompt 99.
        pos = ppt_put_list(channel, pos, {PPT_NUM_TEN, u(PPT_NUM_ZERO + d)});
    } else if (t == 0 && nation != PPT_NATION_MOROCCO) {
        // Single digits skip put_tens_units and with it the special ones and twos of the counts:
        // class 1 is 85 in Danish and Italian sets too.
        pos = ppt_put(channel, pos, u(PPT_NUM_ZERO + d));
    } else {
        // The two digits as a count's (Moroccan sets say nothing for 0).
        uint8_t words = nation == PPT_NATION_POLAND || nation == PPT_NATION_KOREAN ? PPT_NO_NATION : nation;
        // For Polish and Korean sets `words` selects the common forms, so class 22 is 104, 86 in
        // both.
        pos = put_tens_units(channel, pos, words, t, d, false, n);
    }
    if (nation == PPT_NATION_KOREAN) pos = ppt_put(channel, pos, PPT_KR_END);
    return ppt_list_start(channel, pos, set, prompt, false);
}

int ppt_IP_ADDRESS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    uint8_t nation = get_nation_id(set);
    int pos = ppt_put(channel, 0, 62);
    for (int i = 0; i < 4; i++) {
        // A missing byte reads as 0, so four numbers are spoken whatever the length of the
        // command.
        int o = ppt_param(param, count, i);
        int h = o / 100, t = o % 100 / 10, d = o % 10;
        if (nation == PPT_NATION_RUSSIAN) {
            // Russian says each part as a whole number, 192 as 244, 111, 86. Zero is handled here
            // because put_cis_number would leave it silent.
            pos = o == 0 ? ppt_put(channel, pos, PPT_NUM_ZERO_2ND) : put_cis_number(channel, pos, o);
        } else if (o == 0) {
            pos = ppt_put(channel, pos, PPT_NUM_ZERO);
        } else {
            // Other nations say the digits one by one without leading zeros: 105 is 85, 84, 89.
            // The middle digit must be said when it is 0 after a hundreds digit, or 105 would
            // sound like 15.
            if (h != 0) pos = ppt_put(channel, pos, address_digit(nation, h));
            if (h != 0 || t != 0) pos = ppt_put(channel, pos, address_digit(nation, t));
            pos = ppt_put(channel, pos, address_digit(nation, d));
        }
        if (i < 3) pos = ppt_put(channel, pos, PPT_IP_DOT);
    }
    return ppt_list_start(channel, pos, set, prompt, false);
}

int ppt_MAC_ADDRESS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    uint8_t nation = get_nation_id(set);
    int pos = ppt_put(channel, 0, 63);
    for (int i = 0; i < 6; i++) {
        uint8_t b = ppt_param(param, count, i);
        // High nibble first, and leading zeros are kept: 0xA5 is 139, 89 and 0x05 is 84, 89 in the
        // common sets.
        for (int nib : {b >> 4, b & 0x0F})
            pos = ppt_put(channel, pos, nib >= 10 ? u(PPT_HEX_BASE + nib) : address_digit(nation, nib));
        if (nation == PPT_NATION_RUSSIAN && i < 5) pos = ppt_put(channel, pos, PPT_CIS_AND);
    }
    return ppt_list_start(channel, pos, set, prompt, false);
}

int ppt_YOUR_CALL_IS_NUMBER(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                            uint16_t prompt) {
    uint8_t nation = get_nation_id(set);
    if (!call_number_spoken(nation)) {
        // No such sentence in the set's language: the play ends at once.
        if (channel >= VSF_CHANNELS) return PPT_FAILED;
        // The channel check above must come first, as reset_channel indexes by channel. The lock
        // is released again on return, before the event is sent.
        reset_channel(channel);
        vsf_send_file_event(channel, VM_EV_PLAY_END, PPT_MSG_TYPE, prompt);
        return PPT_FAILED;
    }
    int n = ppt_param(param, count, 0);
    int h = n / 100, r = n % 100, t = r / 10, d = r % 10;
    bool kr = nation == PPT_NATION_KOREAN, cn = nation == PPT_NATION_CHINESE;
    int pos = 0;
    // Korean sentences start with the number; this prompt serves there only as the word for 1,
    // further down.
    if (!kr) pos = ppt_put(channel, pos, PPT_CALL_LEAD);
    if (nation == PPT_NATION_RUSSIAN) {
        // Only the last part is an ordinal, with the hundreds and tens before it as plain numbers:
        // 121 is 196, 244, 104, 148, 197.
        if (h != 0) pos = ppt_put(channel, pos, u(PPT_CIS_HUNDREDS + h));
        if (n == 0)
            pos = ppt_put(channel, pos, 134);
        else if (r >= 1 && r <= 20)
            pos = ppt_put(channel, pos, u(PPT_ORDINAL_BASE + r));
        else if (r > 20)
            pos = ppt_put_list(channel, pos, {u(PPT_TENS_BASE + t), u(PPT_ORDINAL_BASE + d)});
        return ppt_list_start(channel, ppt_put(channel, pos, PPT_CALL_TRAILER), set, prompt, false);
    }
    if (h != 0) {
        if (cn && h == 1)
            pos = ppt_put(channel, pos, PPT_NUM_HUNDRED);
        else if (!(kr && h == 1))
            pos = ppt_put(channel, pos, u(PPT_NUM_ZERO + h));
        pos = ppt_put(channel, pos, cn ? 230 : PPT_NUM_HUNDRED);
    }
    bool ordinal = nation == PPT_NATION_TURKISH || nation == PPT_NATION_POLAND;
    // 125 ends with 167, 152 in Polish and 104, 152 in Turkish, after 85, 112 for the hundred. For
    // 100 or 200 r is 0 and the last branch runs, where put_tens_units adds nothing.
    if (ordinal && r != 0) {
        // Ordinal words: 147 + units, 157 + units for 11-19, tens 165 + t
        // (157 for ten), the Turkish tens as cardinals.
        if (t == 0)
            pos = ppt_put(channel, pos, u(PPT_ORDINAL_BASE + d));
        else if (t == 1)
            pos = ppt_put(channel, pos, u(157 + d));
        else if (d == 0)
            pos = ppt_put(channel, pos, u(165 + t));
        else if (nation == PPT_NATION_TURKISH)
            pos = ppt_put_list(channel, pos, {u(PPT_TENS_BASE + t), u(PPT_ORDINAL_BASE + d)});
        else
            pos = ppt_put_list(channel, pos, {u(165 + t), u(PPT_ORDINAL_BASE + d)});
    } else if (kr && n == 1) {
        pos = ppt_put(channel, pos, PPT_CALL_LEAD);
    } else {
        // `higher` is set by the hundreds so that Chinese sets say the zero in 105: 196, 112, 230,
        // 83, 89, 197.
        pos = put_tens_units(channel, pos, nation, t, d, h != 0, n);
    }
    pos = ppt_put(channel, pos, PPT_CALL_TRAILER);
    return ppt_list_start(channel, pos, set, prompt, false);
}
