// Least voice-mail services until the voice-mail application is built:
// start-up steps that do nothing (no DSP, no threads) and report success.
#include <csignal>

#include "core/standin_calls.h"
#include "voicemail/vm_services.h"
#include "voicemail/vsf_handlers.h"


int SpBackupFtpClientStart(void) { return 0; }

// Flags of the USB backup and the FTP transfer client, until they are built
// (weak, so that their own definitions take the place of these).
__attribute__((weak)) uint8_t g_usb_flag = 0;
__attribute__((weak)) uint8_t g_bSpBackupFtpClientRunning = 0;
