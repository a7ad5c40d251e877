// Least voice-mail services until the voice-mail application is built:
// start-up steps that do nothing (no DSP, no threads) and report success.
#include <csignal>

#include "voicemail/vm_services.h"


void tdm_Init_Highway_Control_Register(void) {}
int Vapi_Init_Dev(void) { return 0; }
int RecordThreadStart(void) { return 0; }
int SpBackupFtpClientStart(void) { return 0; }
void check_fcdTxRx_reset(void) {}

// Least stand-ins of the hooks the DSP library calls until the record sink
// and the playback engine are built: they take the call and do nothing
// (weak, so that the real hooks take their place once linked in).
__attribute__((weak)) int mm_fcdRxHandle(uint32_t, SGtlMsg*) { return 0; }
__attribute__((weak)) void mm_fcdHandleAck(uint32_t, uint8_t) {}
__attribute__((weak)) void mm_fcdMemFull(void) {}

// No channel has a DSP connection until the channel engine is built.
__attribute__((weak)) int check_dsp_channels(int) { return 0; }
