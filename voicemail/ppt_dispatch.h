// Prompt command of the control board (command 160): the dispatcher that
// chooses a sentence builder by prompt number and the nation of the prompt
// set, the builders of the sentences, and the steps they share (building a
// channel's prompt list within its capacity, expanding digit strings, and
// the list start: check the files, start play or report the prompt missing).
#pragma once
#include <cstdint>

#include "voicemail/vm_services.h"
#include "voicemail/vsf_chan.h"

// Results of process_ppt_msg and of every builder.
constexpr int PPT_STARTED = 0;   // a play of the sentence was started
constexpr int PPT_FAILED = -1;   // nothing plays (reported, or the command dropped)
constexpr int PPT_BUSY = 1;      // dropped: a play runs on the channel already

constexpr uint8_t PPT_MSG_TYPE = 17;       // message type of a prompt in events
constexpr uint16_t PPT_PLAY_ALL_LAST = 314;
// A list position past the capacity: the list no longer fits (sticky).
constexpr int PPT_LIST_OVER = PPT_LIST_MAX + 1;

// Nations with sentence forms of their own.
constexpr uint8_t PPT_NATION_CHINESE = 13;
constexpr uint8_t PPT_NATION_ITALIAN = 43;
constexpr uint8_t PPT_NATION_KOREAN = 47;
constexpr uint8_t PPT_NATION_SWEDISH = 79;
constexpr uint8_t PPT_NATION_RUSSIAN = 89;

// The handler of command 160, process_ppt_msg: voicemail/vm_services.h.

// A sentence builder: channel 0-7, parameter count (parameter bytes + 1),
// first parameter byte, the command's prompt set byte and prompt number.
// Reads at most count - 1 parameter bytes. PPT_STARTED or PPT_FAILED.
typedef int (*PptBuilder)(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                          uint16_t prompt);

// ---- steps the builders share

// Writes a prompt at a position of the channel's list; the next position,
// PPT_LIST_OVER once the list is full (it stays so).
int ppt_put(uint8_t channel, int pos, uint16_t prompt);
// Digit prompts of a digit string (high nibble first): 0 nothing, 1-9 the
// digit (84 + d), 10 `zero`, 11 `star`, 12 `hash`, 13-15 nothing.
int ppt_put_digits(uint8_t channel, int pos, const uint8_t* param, int nbytes, uint16_t zero,
                   uint16_t star, uint16_t hash);
// A digit string is valid when no nibble is above 12.
bool ppt_digits_valid(const uint8_t* param, int nbytes);
// The end of every builder: count := pos; on `fail`, a list past its
// capacity or a prompt file missing, the channel is reset and events 0xA6 and
// 0xA4 {17, prompt} are sent; else the play starts with entry 0.
int ppt_list_start(uint8_t channel, int pos, uint8_t set, uint16_t prompt, bool fail);

// ---- builders of the sentences without numbers, times or dates
int ppt_play_start(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_PLAY_ALL(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_PLAY_ENTER_PWD(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_PRESS_X(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_EXTEND_FWD(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_CALL_FROM_XXXX(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_CALL_TO_XXXX(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_FWD_TO_ICR(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_USER_ISNOT_AVAILABLE(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                             uint16_t prompt);
int ppt_USER_OOF_AT_HOME_BRANCH(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                                uint16_t prompt);
int ppt_CHINA_SORRY_ADDED(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                          uint16_t prompt);
int ppt_CHINA_PRESELECTED_9_233(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                                uint16_t prompt);
int ppt_PPT_PRESELECTED_07_08_211(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                                  uint16_t prompt);
int ppt_VERTICAL_NEW_269(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                         uint16_t prompt);
int ppt_VERTICAL_NEW_309(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                         uint16_t prompt);
int ppt_VERTICAL_NEW_263(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                         uint16_t prompt);

// ---- builders of the sentences that speak numbers
int ppt_YOU_HAVE(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_EXTENSION_IS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_FWD_STN(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_FWD_SPEED(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_QUEUED_CO(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_CLASS_OF_SERVICE(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                         uint16_t prompt);
int ppt_IP_ADDRESS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_MAC_ADDRESS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_YOUR_CALL_IS_NUMBER(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                            uint16_t prompt);

// ---- builders of the sentences that speak times and dates
int ppt_TIME_IS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_WAKEUP_TIME(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_DATE_IS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt);
int ppt_RECEIVED_TIME_IS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                         uint16_t prompt);
int ppt_PPT_PRESELECTED_02_04_09(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                                 uint16_t prompt);
int ppt_PPT_PRESELECTED_03_05(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                              uint16_t prompt);
int ppt_VERTICAL_NEW_297(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                         uint16_t prompt);

// ---- the dispatch table, for inspection
enum PptCond : uint8_t {
    PPT_ANY,         // every command
    PPT_NATION_IS,   // the set's nation id is `nation`
    PPT_NATION_NOT,  // the set's nation id is not `nation`
};
struct PptDispatchRow {
    uint16_t prompt;
    PptCond cond;
    uint8_t nation;
    PptBuilder builder;
    uint8_t min_params;  // parameter bytes the sentence reads; fewer: the command is dropped
};
// The row that serves a prompt number in a set of a nation; null for the
// common sentence (ppt_play_start). Prompt 241 with no parameter and no set
// byte is the play-all request and not in the table.
const PptDispatchRow* ppt_find_row(uint16_t prompt, uint8_t nation);
