// Least voice-mail services until the voice-mail application is built:
// start-up steps that do nothing (no DSP, no threads) and report success.
#include <csignal>

#include "core/standin_calls.h"
#include "voicemail/vm_services.h"
#include "voicemail/vsf_handlers.h"


