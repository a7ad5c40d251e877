// Least stand-ins of the sentences that speak numbers, times and dates: they
// stand in until spoken numbers and spoken times and dates are built, and
// play the command's prompt alone, as the common sentence does.
#include "voicemail/ppt_dispatch.h"

// Each ppt_ sentence here passes its five arguments unread and in order to ppt_play_start, and
// returns that call's result unchanged. The functions differ in name alone, so a caller hears the
// prompt it names whichever sentence it picks. Nothing is stored between calls and none of the
// functions calls another, so they have no order of use among themselves. Any rule on channel, set
// or prompt is therefore the one ppt_play_start applies.
int ppt_YOU_HAVE(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    return ppt_play_start(channel, count, param, set, prompt);
}
int ppt_EXTENSION_IS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    // The digits in param are not turned into speech; count and param still go along, so the call
    // keeps the full shape of the command.
    return ppt_play_start(channel, count, param, set, prompt);
}
int ppt_FWD_STN(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    return ppt_play_start(channel, count, param, set, prompt);
}
int ppt_FWD_SPEED(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    return ppt_play_start(channel, count, param, set, prompt);
}
int ppt_QUEUED_CO(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    return ppt_play_start(channel, count, param, set, prompt);
}
int ppt_CLASS_OF_SERVICE(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                         uint16_t prompt) {
    // param is not dereferenced here, so what the pointer and count must satisfy is decided by
    // ppt_play_start alone.
    return ppt_play_start(channel, count, param, set, prompt);
}
int ppt_IP_ADDRESS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    return ppt_play_start(channel, count, param, set, prompt);
}
int ppt_MAC_ADDRESS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    return ppt_play_start(channel, count, param, set, prompt);
}
int ppt_YOUR_CALL_IS_NUMBER(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                            uint16_t prompt) {
    return ppt_play_start(channel, count, param, set, prompt);
}

int ppt_TIME_IS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    // No clock is read and no time is taken out of param; the listener gets the fixed prompt.
    return ppt_play_start(channel, count, param, set, prompt);
}
int ppt_WAKEUP_TIME(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    return ppt_play_start(channel, count, param, set, prompt);
}
int ppt_DATE_IS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set, uint16_t prompt) {
    return ppt_play_start(channel, count, param, set, prompt);
}
int ppt_RECEIVED_TIME_IS(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                         uint16_t prompt) {
    return ppt_play_start(channel, count, param, set, prompt);
}
int ppt_PPT_PRESELECTED_02_04_09(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                                 uint16_t prompt) {
    // The numbers in the function's name play no part: set and prompt come from the arguments.
    return ppt_play_start(channel, count, param, set, prompt);
}
int ppt_PPT_PRESELECTED_03_05(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                              uint16_t prompt) {
    return ppt_play_start(channel, count, param, set, prompt);
}
int ppt_VERTICAL_NEW_297(uint8_t channel, uint16_t count, const uint8_t* param, uint8_t set,
                         uint16_t prompt) {
    return ppt_play_start(channel, count, param, set, prompt);
}
