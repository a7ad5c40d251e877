// Prompt command of the control board: dispatcher, shared list steps and the
// sentences that speak no number, time or date.
#include "voicemail/ppt_dispatch.h"

#include <fcntl.h>

#include <initializer_list>
#include <mutex>

#include "core/callid_set.h"
#include "core/dispatch.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "voicemail/ppt_store.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_handlers.h"

namespace {

constexpr uint16_t PPT_INVALID = 3;     // spoken in place of a value that cannot be said
constexpr uint16_t PPT_DIGIT_BASE = 84;  // 84 + d is the digit d (84 zero)
// Spoken for a zero in Korean and Russian extension digits instead of 84. The choice belongs to
// each builder: ppt_VERTICAL_NEW_269 takes it for Russian sets alone, and ppt_PRESS_X says 84 in
// every nation.
constexpr uint16_t PPT_ZERO_2ND = 83;
constexpr uint16_t PPT_STAR = 53, PPT_HASH = 56;
constexpr uint16_t PPT_STAR_KR = 238, PPT_HASH_KR = 239;
constexpr uint16_t PPT_PLAY_ALL_PROMPT = 241;

bool valid_channel(int ch) { return ch >= 0 && ch < VSF_CHANNELS; }
// Multi-byte numbers of a command arrive high byte first: 0x01 0x08 gives 264.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Parameter bytes of a builder's count (the count includes the set byte).
int param_bytes(uint16_t count) { return count > 0 ? count - 1 : 0; }

// Zero, star and hash of the digit strings that follow the extension grammar.
struct DigitCodes {
    uint16_t zero, star, hash;
};
// Korean sets get 83, 238 and 239, Russian sets 83, 53 and 56, and the rest 84, 53 and 56. The
// digits 1 to 9 do not depend on the nation, so ppt_put_digits adds them to PPT_DIGIT_BASE itself.
DigitCodes extension_codes(uint8_t nation) {
    bool kr = nation == PPT_NATION_KOREAN;
    return {kr || nation == PPT_NATION_RUSSIAN ? PPT_ZERO_2ND : PPT_DIGIT_BASE, kr ? PPT_STAR_KR : PPT_STAR,
            kr ? PPT_HASH_KR : PPT_HASH};
}

// Appends from pos and hands back the next free position. An overflow is not tested here: ppt_put
// refuses an out-of-range position, so the result can be passed on unchecked until ppt_list_start
// looks at it.
int put_list(uint8_t channel, int pos, std::initializer_list<uint16_t> prompts) {
    for (uint16_t p : prompts) pos = ppt_put(channel, pos, p);
    return pos;
}

// Reset of a channel whose command does not play (its file is not open).
void reset_channel(uint8_t channel) {
    // The channel number is not checked here; ppt_list_start has done that before it calls.
    std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
    init_channel_flags(channel);
}

// Sentences of one prompt: the prompt framed by others.
int one_list(uint8_t channel, uint8_t set, uint16_t prompt, std::initializer_list<uint16_t> prompts) {
    // Two roles are kept apart: prompt is the commanded number, stored as the channel's num and
    // reported in events, while prompts is what is spoken. Prompt 255, for example, may speak
    // prompt 10.
    return ppt_list_start(channel, put_list(channel, 0, prompts), set, prompt, false);
}

// Call from / call to: Korean sets say the digits, Russian sets the prompt
// alone; others have no such sentence.
int call_xxxx(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt,
              uint16_t said) {
    uint8_t nation = get_nation_id(set);
    int nb = param_bytes(count);
    if (nation == PPT_NATION_RUSSIAN) return one_list(channel, set, prompt, {said});
    // A Korean command without digits, or with a nibble above 12, fails like an unsupported
    // nation: the empty list goes in with fail set, so the board still gets the missing and
    // play-end events.
    if (nation != PPT_NATION_KOREAN || nb == 0 || !ppt_digits_valid(param, nb))
        return ppt_list_start(channel, 0, set, prompt, true);
    // The digits come before the phrase. Parameter bytes 0x12 0xA0 with said 241 give 85, 86, 83,
    // 241; the last nibble is 0 and adds nothing.
    int pos = ppt_put_digits(channel, 0, param, nb, PPT_ZERO_2ND, PPT_STAR_KR, PPT_HASH_KR);
    pos = ppt_put(channel, pos, said);
    return ppt_list_start(channel, pos, set, prompt, false);
}

// Rows of the dispatch: first match wins; a prompt number without a matching
// row takes the common sentence, the prompt alone.
constexpr PptDispatchRow kRows[] = {
    {9, PPT_NATION_IS, PPT_NATION_CHINESE, ppt_CHINA_PRESELECTED_9_233, 0},
    {14, PPT_NATION_IS, PPT_NATION_CHINESE, ppt_CHINA_SORRY_ADDED, 0},
    {15, PPT_NATION_IS, PPT_NATION_CHINESE, ppt_CHINA_SORRY_ADDED, 0},
    {35, PPT_NATION_IS, PPT_NATION_CHINESE, ppt_CHINA_SORRY_ADDED, 0},
    {44, PPT_NATION_IS, PPT_NATION_CHINESE, ppt_CHINA_SORRY_ADDED, 0},
    {46, PPT_NATION_IS, PPT_NATION_CHINESE, ppt_CHINA_SORRY_ADDED, 0},
    {147, PPT_NATION_IS, PPT_NATION_CHINESE, ppt_CHINA_SORRY_ADDED, 0},
    {175, PPT_NATION_IS, PPT_NATION_CHINESE, ppt_CHINA_SORRY_ADDED, 0},
    {19, PPT_ANY, 0, ppt_YOU_HAVE, 4},  // two counts (a third with six bytes)
    {27, PPT_ANY, 0, ppt_WAKEUP_TIME, 0},
    {29, PPT_ANY, 0, ppt_FWD_STN, 0},
    {30, PPT_ANY, 0, ppt_FWD_SPEED, 0},
    {31, PPT_ANY, 0, ppt_QUEUED_CO, 2},
    {33, PPT_ANY, 0, ppt_CLASS_OF_SERVICE, 1},
    {62, PPT_ANY, 0, ppt_IP_ADDRESS, 4},
    {63, PPT_ANY, 0, ppt_MAC_ADDRESS, 6},
    {131, PPT_ANY, 0, ppt_TIME_IS, 0},
    {132, PPT_ANY, 0, ppt_DATE_IS, 2},
    {133, PPT_ANY, 0, ppt_EXTENSION_IS, 0},
    {177, PPT_NATION_NOT, PPT_NATION_ITALIAN, ppt_YOUR_CALL_IS_NUMBER, 1},
    {209, PPT_ANY, 0, ppt_EXTEND_FWD, 0},
    {210, PPT_NATION_IS, PPT_NATION_KOREAN, ppt_FWD_TO_ICR, 0},
    {211, PPT_ANY, 0, ppt_PPT_PRESELECTED_07_08_211, 0},
    {218, PPT_ANY, 0, ppt_PPT_PRESELECTED_07_08_211, 0},
    {219, PPT_ANY, 0, ppt_PPT_PRESELECTED_07_08_211, 0},
    {212, PPT_NATION_IS, PPT_NATION_KOREAN, ppt_USER_ISNOT_AVAILABLE, 0},
    {212, PPT_NATION_IS, PPT_NATION_CHINESE, ppt_CHINA_SORRY_ADDED, 0},
    {217, PPT_NATION_IS, PPT_NATION_CHINESE, ppt_CHINA_SORRY_ADDED, 0},
    {221, PPT_NATION_IS, PPT_NATION_CHINESE, ppt_CHINA_SORRY_ADDED, 0},
    {222, PPT_NATION_IS, PPT_NATION_CHINESE, ppt_CHINA_SORRY_ADDED, 0},
    {213, PPT_ANY, 0, ppt_PPT_PRESELECTED_02_04_09, 0},
    {215, PPT_ANY, 0, ppt_PPT_PRESELECTED_02_04_09, 0},
    {220, PPT_ANY, 0, ppt_PPT_PRESELECTED_02_04_09, 0},
    {214, PPT_ANY, 0, ppt_PPT_PRESELECTED_03_05, 2},
    {216, PPT_ANY, 0, ppt_PPT_PRESELECTED_03_05, 2},
    {217, PPT_NATION_IS, PPT_NATION_KOREAN, ppt_USER_OOF_AT_HOME_BRANCH, 0},
    {221, PPT_NATION_IS, PPT_NATION_KOREAN, ppt_USER_OOF_AT_HOME_BRANCH, 0},
    {222, PPT_NATION_IS, PPT_NATION_KOREAN, ppt_USER_OOF_AT_HOME_BRANCH, 0},
    // Only the Korean sentence reads the received time; the Russian one is
    // the prompt alone and the others fail.
    {236, PPT_NATION_IS, PPT_NATION_KOREAN, ppt_RECEIVED_TIME_IS, 4},
    {236, PPT_ANY, 0, ppt_RECEIVED_TIME_IS, 0},
    {241, PPT_ANY, 0, ppt_CALL_FROM_XXXX, 0},
    {242, PPT_ANY, 0, ppt_CALL_TO_XXXX, 0},
    {255, PPT_ANY, 0, ppt_PLAY_ENTER_PWD, 0},
    {264, PPT_ANY, 0, ppt_PRESS_X, 1},
    {269, PPT_ANY, 0, ppt_VERTICAL_NEW_269, 0},
    {271, PPT_ANY, 0, ppt_VERTICAL_NEW_269, 0},
    {292, PPT_ANY, 0, ppt_VERTICAL_NEW_269, 0},
    {297, PPT_ANY, 0, ppt_VERTICAL_NEW_297, 4},  // hour, minute, month, day
    {309, PPT_ANY, 0, ppt_VERTICAL_NEW_309, 0},
};

}  // namespace

// ---- shared steps

int ppt_put(uint8_t channel, int pos, uint16_t prompt) {
    // Position PPT_LIST_MAX - 1 is the last that is accepted, and filling it returns PPT_LIST_MAX,
    // which ppt_list_start takes as a full but valid list. PPT_LIST_OVER therefore has to lie
    // below 0 or above PPT_LIST_MAX, or a cut-off sentence would be played as if complete.
    if (!valid_channel(channel) || pos < 0 || pos >= PPT_LIST_MAX) return PPT_LIST_OVER;
    vsf_chan[channel].ppt_list.entry[pos] = prompt;
    return pos + 1;
}

// Both nibbles of each byte must be 0 to 12. Zero bytes count as valid, so a builder that needs at
// least one digit tests the byte count separately.
bool ppt_digits_valid(const uint8_t* param, int nbytes) {
    for (int i = 0; i < nbytes; i++)
        if ((param[i] >> 4) > 12 || (param[i] & 0x0F) > 12) return false;
    return true;
}

// Each byte holds two codes, high nibble first: 1 to 9 are digits, 10 is zero, 11 star and 12
// hash. Code 0 is filler and adds no prompt, which lets an odd number of digits fit in whole
// bytes: 0x1A 0xB0 gives 85, zero, star. Codes 13 to 15 are skipped too, so a caller that wants
// them refused runs ppt_digits_valid first.
int ppt_put_digits(uint8_t channel, int pos, const uint8_t* param, int nbytes, uint16_t zero,
                   uint16_t star, uint16_t hash) {
    for (int i = 0; i < nbytes; i++) {
        for (int code : {param[i] >> 4, param[i] & 0x0F}) {
            if (code >= 1 && code <= 9)
                pos = ppt_put(channel, pos, static_cast<uint16_t>(PPT_DIGIT_BASE + code));
            else if (code == 10) pos = ppt_put(channel, pos, zero);
            else if (code == 11) pos = ppt_put(channel, pos, star);
            else if (code == 12) pos = ppt_put(channel, pos, hash);
        }
    }
    return pos;
}

// Common end of the sentence builders: it stores the length, checks the list and either starts
// play or reports failure. pos is the value returned by the last ppt_put; fail forces the failure
// path for a sentence the builder could not form.
int ppt_list_start(uint8_t channel, int pos, uint8_t set, uint16_t prompt, bool fail) {
    if (!valid_channel(channel)) return PPT_FAILED;
    VsfChan& c = vsf_chan[channel];
    bool over = pos > PPT_LIST_MAX || pos < 0;
    // The count is stored before check_all_ppt_exist, which receives just the channel and set and
    // so has to find the list in the channel. An overflowing list is stored as empty rather than
    // cut short.
    c.ppt_list.count = static_cast<uint16_t>(over ? 0 : pos);
    if (over) mt_printf("process_ppt_msg: prompt %d does not fit the prompt list\r\n", prompt);
    // The order matters: with fail or over set, the existence check is not made at all. One absent
    // prompt rejects the whole sentence, so no part of it is spoken.
    if (fail || over || check_all_ppt_exist(channel, set) == 0) {
        reset_channel(channel);
        // Missing is followed by play end, both carrying the commanded prompt number, so a
        // listener waiting for the end of play is released although nothing was played.
        vsf_send_file_event(channel, VM_EV_MISSING, PPT_MSG_TYPE, prompt);
        vsf_send_file_event(channel, VM_EV_PLAY_END, PPT_MSG_TYPE, prompt);
        return PPT_FAILED;
    }
    // A non-zero num marks the channel as occupied: process_ppt_msg answers PPT_BUSY while it
    // stands. It is set after the checks, so a rejected sentence does not claim the channel here.
    c.num = prompt;
    return set_channel_flag_to_play(channel, PPT_MSG_TYPE, set, c.ppt_list.entry[0]) < 0 ? PPT_FAILED
                                                                                    : PPT_STARTED;
}

// ---- dispatcher

const PptDispatchRow* ppt_find_row(uint16_t prompt, uint8_t nation) {
    // Table order decides. Prompt 236 has a Korean row asking for 4 parameter bytes ahead of its
    // PPT_ANY row; swapped, the general row would win for Korean sets and that minimum would not
    // be enforced. A PPT_ANY row passes both nation tests below.
    for (const PptDispatchRow& r : kRows) {
        if (r.prompt != prompt) continue;
        if (r.cond == PPT_NATION_IS && nation != r.nation) continue;
        if (r.cond == PPT_NATION_NOT && nation == r.nation) continue;
        return &r;
    }
    // Also reached when the prompt is listed but its nation condition fails: prompt 177 with an
    // Italian set, or 9 with a set that is not Chinese, is then spoken alone.
    return nullptr;
}

// Layout of cmd: byte 0 is not read here, bytes 1 and 2 give the body length, and the body is the
// prompt number, the parameters and a final set byte. cmd must hold 3 + length bytes. With length
// 5 and body 0x00 0xD1 0x12 0x3A 0x02, prompt 209 gets count 3, parameters 0x12 0x3A and set 2.
int process_ppt_msg(uint8_t channel, uint8_t* cmd) {
    if (!valid_channel(channel) || cmd == nullptr) return PPT_FAILED;
    if (g_uiConId[channel] < 0) {
        mt_printf("F> dsp[%d] is not ready to play prompt message\r\n", channel);
        return PPT_FAILED;
    }
    if (vsf_chan[channel].num != 0) {
        mt_printf("process_ppt_msg is now working \r\n");
        return PPT_BUSY;
    }
    uint16_t len = be16(cmd + 1);
    const uint8_t* body = cmd + 3;
    // Besides needing a prompt number, the code below relies on this for body[len - 1] and for len
    // - 2, which would wrap round as an unsigned count.
    if (len < 2) {
        mt_printf("process_ppt_msg: ch(%d) command without a prompt number dropped\r\n", channel);
        return PPT_FAILED;
    }
    uint16_t prompt = be16(body);
    // With a length of 2 this is the low byte of the prompt number, not a set. For play-all,
    // prompt 241, it is 241, which ppt_PLAY_ALL rejects as a set and replaces with 1.
    uint8_t set = body[len - 1];
    if (tr_bt_Flag.load()) mt_printf("process_ppt_msg ( ch(%d), ppt_num(%d))\r\n", channel, prompt);
    uint16_t count = static_cast<uint16_t>(len - 2);
    const uint8_t* param = body + 2;
    // Prompt 241 has two meanings told apart by length: without a set byte it plays all prompts,
    // with one it goes through the table to ppt_CALL_FROM_XXXX.
    if (len == 2) {
        // No set byte: only the play-all request is made so.
        if (prompt == PPT_PLAY_ALL_PROMPT) return ppt_PLAY_ALL(channel, count, param, set, prompt);
        mt_printf("process_ppt_msg: ch(%d) prompt %d without a prompt set dropped\r\n", channel, prompt);
        return PPT_FAILED;
    }
    const PptDispatchRow* r = ppt_find_row(prompt, get_nation_id(set));
    if (r == nullptr) return ppt_play_start(channel, count, param, set, prompt);
    // Checked centrally so that builders with a fixed layout can rely on their bytes being there.
    // A command dropped here is logged and returns PPT_FAILED, without the missing and play-end
    // events of ppt_list_start.
    if (param_bytes(count) < r->min_params) {
        mt_printf("process_ppt_msg: ch(%d) prompt %d needs %d parameter bytes, %d given: dropped\r\n",
                  channel, prompt, r->min_params, param_bytes(count));
        return PPT_FAILED;
    }
    return r->builder(channel, count, param, set, prompt);
}

// ---- builders

int ppt_play_start(uint8_t channel, uint16_t, const uint8_t*, uint8_t set, uint16_t prompt) {
    return one_list(channel, set, prompt, {prompt});
}

// Does not go through ppt_list_start: the list is built from files that were just opened, so the
// existence check would repeat the work, and an empty list is left to the play start.
int ppt_PLAY_ALL(uint8_t channel, uint16_t, const uint8_t*, uint8_t set, uint16_t prompt) {
    if (!valid_channel(channel)) return PPT_FAILED;
    // A play-all request carries no set byte: the first set is played, or the
    // set the request's last byte names.
    uint8_t play_set = set >= 1 && set <= 3 ? set : 1;
    VsfChan& c = vsf_chan[channel];
    int pos = 0;
    // The prompts that exist in ascending order, as many as the list holds.
    for (uint16_t n = 1; n <= PPT_PLAY_ALL_LAST && pos < PPT_LIST_MAX; n++) {
        char path[40];
        if (vs_prompt_path(path, play_set, n) != 0) continue;
        // Opening and closing the file is the existence test; a number whose file does not open is
        // left out instead of failing the request.
        int fd = VmFileOpen(path, O_RDONLY);
        if (fd < 0) continue;
        VmFileClose(fd);
        pos = ppt_put(channel, pos, n);
    }
    // The entry may still hold a prompt from an earlier sentence, which would otherwise be passed
    // to the play start below.
    if (pos == 0) c.ppt_list.entry[0] = 0;
    c.ppt_list.count = static_cast<uint16_t>(pos);
    c.num = prompt;
    // An empty set starts with prompt 0, which the play start reports missing.
    return set_channel_flag_to_play(channel, PPT_MSG_TYPE, play_set, c.ppt_list.entry[0]) < 0
               ? PPT_FAILED
               : PPT_STARTED;
}

// The spoken prompt is 255 for Swedish sets and 10 for others, while events and num keep the
// commanded number.
int ppt_PLAY_ENTER_PWD(uint8_t channel, uint16_t, const uint8_t*, uint8_t set, uint16_t prompt) {
    uint16_t said = get_nation_id(set) == PPT_NATION_SWEDISH ? 255 : 10;
    return one_list(channel, set, prompt, {said});
}

int ppt_PRESS_X(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    // The parameter is a plain number here, not two nibble codes: 5 gives 89, 0 gives 84, and 12
    // is out of range and speaks prompt 3 after 264.
    uint16_t x = param_bytes(count) >= 1 && param[0] <= 9 ? static_cast<uint16_t>(PPT_DIGIT_BASE + param[0])
                                                           : PPT_INVALID;
    return one_list(channel, set, prompt, {264, x});
}

int ppt_CHINA_SORRY_ADDED(uint8_t channel, uint16_t, const uint8_t*, uint8_t set, uint16_t prompt) {
    return one_list(channel, set, prompt, {36, prompt});
}

int ppt_CHINA_PRESELECTED_9_233(uint8_t channel, uint16_t, const uint8_t*, uint8_t set, uint16_t prompt) {
    return one_list(channel, set, prompt, {prompt, 233});
}

int ppt_FWD_TO_ICR(uint8_t channel, uint16_t, const uint8_t*, uint8_t set, uint16_t prompt) {
    return one_list(channel, set, prompt, {224, 225, 210});
}

int ppt_USER_ISNOT_AVAILABLE(uint8_t channel, uint16_t, const uint8_t*, uint8_t set, uint16_t prompt) {
    return one_list(channel, set, prompt, {223, 226, 227, 212});
}

int ppt_USER_OOF_AT_HOME_BRANCH(uint8_t channel, uint16_t, const uint8_t*, uint8_t set, uint16_t prompt) {
    // 217 has its own framing with a closing 230. The other numbers routed here share one form:
    // 221 becomes 223, 225, 221.
    if (prompt == 217) return one_list(channel, set, prompt, {223, 227, 217, 230});
    return one_list(channel, set, prompt, {223, 225, prompt});
}

int ppt_EXTEND_FWD(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    int nb = param_bytes(count);
    // Missing or malformed digits fail the command outright, whereas ppt_PPT_PRESELECTED_07_08_211
    // speaks PPT_INVALID in the same case.
    if (nb == 0 || !ppt_digits_valid(param, nb)) return ppt_list_start(channel, 0, set, prompt, true);
    uint8_t nation = get_nation_id(set);
    DigitCodes d = extension_codes(nation);
    int pos = 0;
    // Korean puts the phrase after the number, the others before it. Parameters 0x12 0x3A give
    // 224, 225, 85, 86, 87, 83, 209 in Korean, 209, 85, 86, 87, 83 in Russian and 209, 85, 86, 87,
    // 84 elsewhere.
    if (nation == PPT_NATION_KOREAN) {
        pos = put_list(channel, pos, {224, 225});
        pos = ppt_put_digits(channel, pos, param, nb, d.zero, d.star, d.hash);
        pos = ppt_put(channel, pos, 209);
    } else {
        pos = ppt_put(channel, pos, 209);
        pos = ppt_put_digits(channel, pos, param, nb, d.zero, d.star, d.hash);
    }
    return ppt_list_start(channel, pos, set, prompt, false);
}

int ppt_CALL_FROM_XXXX(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    return call_xxxx(channel, count, param, set, prompt, 241);
}

int ppt_CALL_TO_XXXX(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    return call_xxxx(channel, count, param, set, prompt, 242);
}

int ppt_PPT_PRESELECTED_07_08_211(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                                  uint16_t prompt) {
    int nb = param_bytes(count);
    if (nb == 0 || !ppt_digits_valid(param, nb)) return one_list(channel, set, prompt, {PPT_INVALID});
    uint8_t nation = get_nation_id(set);
    DigitCodes d = extension_codes(nation);
    int pos = 0;
    if (nation == PPT_NATION_KOREAN) {
        if (prompt == 218) pos = put_list(channel, pos, {223, 226, 231});
        else if (prompt == 219) pos = put_list(channel, pos, {223, 226, 231, 128});
        else pos = put_list(channel, pos, {224, 228});
        pos = ppt_put_digits(channel, pos, param, nb, d.zero, d.star, d.hash);
        // 219 has no closing prompt of its own in Korean: it differs from 218 by the extra 128
        // before the digits and ends with 218 as well. In other nations 219 is spoken under its
        // own number.
        pos = ppt_put(channel, pos, prompt == 219 ? uint16_t{218} : prompt);
    } else {
        pos = ppt_put(channel, pos, prompt);
        pos = ppt_put_digits(channel, pos, param, nb, d.zero, d.star, d.hash);
    }
    return ppt_list_start(channel, pos, set, prompt, false);
}

int ppt_VERTICAL_NEW_269(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                         uint16_t prompt) {
    int nb = param_bytes(count);
    // No parameters is a valid form here and speaks the prompt alone; this must come before the
    // digit check, which accepts zero bytes.
    if (nb == 0) return one_list(channel, set, prompt, {prompt});
    if (!ppt_digits_valid(param, nb)) return one_list(channel, set, prompt, {PPT_INVALID});
    // Not taken from extension_codes, because Korean sets keep 84, 53 and 56 in these sentences.
    uint16_t zero = get_nation_id(set) == PPT_NATION_RUSSIAN ? PPT_ZERO_2ND : PPT_DIGIT_BASE;
    int pos = ppt_put(channel, 0, prompt);
    pos = ppt_put_digits(channel, pos, param, nb, zero, PPT_STAR, PPT_HASH);
    return ppt_list_start(channel, pos, set, prompt, false);
}

// Each parameter byte is a plain number spoken as two digits and a separator, the last one
// included. Bytes 7 and 12 give 309, 84, 91, 250, 85, 86, 250; for a Russian set, 7 alone gives
// 309, 83, 91, 45.
int ppt_VERTICAL_NEW_309(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                         uint16_t prompt) {
    bool ru = get_nation_id(set) == PPT_NATION_RUSSIAN;
    auto digit = [ru](int d) {
        return static_cast<uint16_t>(d == 0 && ru ? PPT_ZERO_2ND : PPT_DIGIT_BASE + d);
    };
    int pos = ppt_put(channel, 0, prompt);
    for (int i = 0; i < param_bytes(count); i++) {
        // Numbers from 19 up are left out together with their separator, and the rest of the
        // sentence is still spoken.
        if (param[i] >= 19) continue;
        uint16_t separator = ru ? 45 : 250;
        pos = put_list(channel, pos, {digit(param[i] / 10), digit(param[i] % 10), separator});
    }
    return ppt_list_start(channel, pos, set, prompt, false);
}

// The digits are not validated first, so nibbles 13 to 15 are silently passed over instead of
// turning the sentence into PPT_INVALID. Zero is 84 whatever the nation, and without parameters
// the prompt is spoken alone.
int ppt_VERTICAL_NEW_263(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                         uint16_t prompt) {
    int pos = ppt_put(channel, 0, prompt);
    pos = ppt_put_digits(channel, pos, param, param_bytes(count), PPT_DIGIT_BASE, PPT_STAR, PPT_HASH);
    return ppt_list_start(channel, pos, set, prompt, false);
}
