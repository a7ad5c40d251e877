// Least voice-mail services until the voice-mail application is built:
// start-up steps that do nothing (no DSP, no threads) and report success.
#include <csignal>

#include "voicemail/vm_services.h"


void tdm_Init_Highway_Control_Register(void) {}
int Vapi_Init_Dev(void) { return 0; }
int RecordThreadStart(void) { return 0; }
int SpBackupFtpClientStart(void) { return 0; }
void check_fcdTxRx_reset(void) {}
