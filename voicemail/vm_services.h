// Services of the voice-mail application used by the board core.
#pragma once
#include <cstdint>

extern uint8_t nand31_exist;

void tdm_Init_Highway_Control_Register(void);
int Vapi_Init_Dev(void);
int check_pptdir(void);
int check_pptdir_2nd(void);
int copy_ppt314_to_ppt250(void);
int RecordThreadStart(void);
int SpBackupFtpClientStart(void);
int create_thread_for_vmsg_q(void* arg);
void register_signal_for_broken_pipe(void);
void check_NAND_exist(void);
void check_fcdTxRx_reset(void);
