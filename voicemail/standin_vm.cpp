// Least voice-mail services until the voice-mail application is built:
// start-up steps that do nothing (no DSP, no threads) and report success.
#include <csignal>

#include "core/standin_calls.h"
#include "voicemail/vm_services.h"
#include "voicemail/vsf_handlers.h"


int SpBackupFtpClientStart(void) { return 0; }
void check_fcdTxRx_reset(void) {}

// Least stand-ins of the hooks the DSP library calls until the playback
// engine is built: they take the call and do nothing
// (weak, so that the real hooks take their place once linked in).
__attribute__((weak)) void mm_fcdHandleAck(uint32_t, uint8_t) {}
__attribute__((weak)) void mm_fcdMemFull(void) {}

// Least stand-ins of the playback engine's start and end until it is built:
// the start notes its call (core/standin_calls.h); no file is opened and no
// playback thread starts. With no playback thread there is none to end.
__attribute__((weak)) int set_channel_flag_to_play(uint8_t channel, uint8_t type, uint8_t set,
                                                   uint16_t num) {
    standin_note("set_channel_flag_to_play", channel, nullptr, type, (set << 16) | num);
    return 0;
}
__attribute__((weak)) void mm_fcdTX_reset(uint8_t) {}
