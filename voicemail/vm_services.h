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
void Initialize_SpBackup_FtpCli(void);  // every FTP transfer slot free
int ftp_clisock_state(int slot);         // control state of transfer slot 0-3, 0 idle
int create_thread_for_vmsg_q(void* arg);
void register_signal_for_broken_pipe(void);
void check_NAND_exist(void);
// The main loop's sweep: threads of channels that no longer play are ended
// and the ended ones reaped.
void check_fcdTxRx_reset(void);
// Start-up reset of a channel's voice-mail context (channel 0-7), also its
// DSP connection id and speech frame.
void init_channel(int channel);
// Per channel: DSP trace and redirection switches, frame counts.
extern uint8_t g_udtrace[8];
extern uint8_t g_udSPU[8];
extern uint32_t g_total_fnum[8];
// Voice-mail flags cleared at start-up: the USB backup and the FTP transfer
// client running, direct sending to the control board's MAC.
extern uint8_t g_usb_flag;
extern uint8_t g_bSpBackupFtpClientRunning;
extern uint8_t g_use_direct_send;
// Channel 0-7: a channel with a DSP connection leaves play or record, writes
// and closes its file, loses its connection and is reset: 1, or 0 when it
// had no connection. check_dsp_channels also gives the DSP 200 ms, for the
// restart paths.
int vsf_release_channel(int channel);
int check_dsp_channels(int channel);

// Hooks called by the DSP library's receive thread.
struct SGtlMsg;
int mm_fcdRxHandle(uint32_t conn_id, SGtlMsg* msg);  // recorded voice
void mm_fcdHandleAck(uint32_t conn_id, uint8_t ok);  // answer to a played frame
void mm_fcdMemFull(void);                            // DSP memory full

// Handlers of control-board messages, called by the dispatcher on the main
// loop (cmd points at the message's type byte, followed by the big-endian
// body length and the body). Their results are not used.
int process_channel_state(uint16_t len, uint8_t* body);
int check_2277_compatibility(uint8_t* cmd);
int delete_all_usr_msg(void);
int qorm_qx_specific(uint8_t* body, uint16_t len);
int qorm_usb_backup(void);  // starts a backup run on a detached thread (none while one runs); 1
int check_system_greeting(uint8_t channel);
int mem_full_check(uint8_t channel);
int check_current_memory(uint8_t channel);
int qx_connect_voice(uint8_t channel);
int qx_disconnect_voice(uint8_t channel);
int qorm_delete_all_sg(uint8_t channel);
int check_message_exist(uint8_t channel, uint8_t* cmd);
// Command 160 (body: prompt number, parameter bytes, set): PPT_STARTED (0)
// when the prompt plays, PPT_FAILED (-1) when it does not, PPT_BUSY (1)
// when a play already runs (voicemail/ppt_dispatch.h).
int process_ppt_msg(uint8_t channel, uint8_t* cmd);
int record_start(uint8_t channel, uint8_t* cmd);
int record_stop(uint8_t channel, uint8_t* cmd);
int play_start(uint8_t channel, uint8_t* cmd);
int play_stop(uint8_t channel, uint8_t* cmd);
int delete_msg(uint8_t channel, uint8_t* cmd);
int moh_play_start(uint8_t channel, uint8_t* cmd);
int preamble_record_start(uint8_t channel, uint8_t* cmd);
int preamble_record_stop(uint8_t channel, uint8_t* cmd);
int qorm_send_msg_to_vp(uint8_t channel, uint8_t* cmd);
int qorm_change_msg_info(uint8_t channel, uint8_t* cmd);
int qorm_ums_send_msg(uint8_t channel, uint8_t* cmd);
int qorm_ums_change_sender_addr(uint8_t channel, uint8_t* cmd);
int qorm_delete_all_usr(uint8_t channel, uint8_t* cmd);
int del_msg_of_station(uint8_t channel, uint8_t* cmd);
int vsf_kvr_play_pause(uint8_t channel, uint8_t* cmd);
int vsf_kvr_play_msg_rew(uint8_t channel, uint8_t* cmd);
int vsf_kvr_play_msg_fwd(uint8_t channel, uint8_t* cmd);
int cmd_dev_rtp_band(uint8_t channel, uint8_t* cmd, uint16_t len);
int FXS_Cmd_Ptt_Attrubute_process(uint8_t channel, uint8_t* cmd, uint16_t len);
int qorm_delete_vp_msg(uint8_t channel, uint8_t* cmd, uint16_t len);
