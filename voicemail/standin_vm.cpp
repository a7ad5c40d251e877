// Least voice-mail services until the voice-mail application is built:
// start-up steps that do nothing (no DSP, no threads) and report success.
#include <csignal>

#include "core/standin_calls.h"
#include "voicemail/vm_services.h"
#include "voicemail/vsf_handlers.h"


// The USB backup's flag, until it is built (weak, so that its own definition
// takes the place of this one).
__attribute__((weak)) uint8_t g_usb_flag = 0;
