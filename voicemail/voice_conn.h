// Voice connections of the channels (one DSP connection per connected
// channel), the DSP channel modes (idle, voice, record, play) and the TDM
// timeslots of the three highways, written through the board I/O device.
#pragma once
#include <cstdint>

#include "voicemail/vm_services.h"

constexpr int VC_CHANNELS = 8;

extern uint8_t TimeSlot_tarv[33];
extern uint16_t g_wPacket_Mode_Fifo4[VC_CHANNELS];
extern uint16_t g_wPacket_Mode_Fifo5[VC_CHANNELS];
extern int fd_highway0_Start, fd_highway0_End, fd_highway1_Start, fd_highway1_End;
extern int fd_highway2_Start, fd_highway2_End;  // fd_mute and fd_brdtype: core/brd_io.h
extern uint32_t g_maxTdmAssgin;
extern uint8_t g_ucFlag;  // 1: connections are created asynchronously

// tdm_Init_Highway_Control_Register, the control board's commands
// (qx_connect_voice, qx_disconnect_voice, FXS_Cmd_Ptt_Attrubute_process,
// cmd_dev_rtp_band) and the channel releases (vsf_release_channel,
// check_dsp_channels): voicemail/vm_services.h.
int CreatePOTSEndPointPort(int channel, uint32_t device, uint8_t async, uint16_t type);
// One connection `id` of the device at the timeslot with the codec (1
// mu-law, 0 A-law), its expected result tracked; the id, or -1 after logging
// the failure text.
int vm_create_endpoint(uint32_t id, uint32_t device, uint8_t async, uint16_t type, uint16_t timeslot,
                       uint8_t codec, const char* fail_text);
// 0 when the channel got its connection, else -1.
int Vapi_Create_Channel(int channel);
int Vapi_Destroy_Channel(int channel);

// Mode operations: 0 when the DSP took the mode, else the sender's error.
int set_channel_to_idle_mode(uint8_t channel);
int set_channel_mode_vop(uint8_t channel);
int set_channel_mode_to_record(uint8_t channel);
int set_channel_mode_to_play(uint8_t channel);
// Play mode and the start of the channel's playback thread: 0 when it runs,
// 255 when the thread could not be created.
int set_channel_playback(uint8_t channel);
int set_flow_control_enable(uint8_t channel);
int set_flow_control_disable(uint8_t channel);
int record_connect_voice(uint8_t channel);
int send_indication_response_data(uint8_t channel);

void display_vsfchaninfo(void);
void display_vsfchanstat(void);
int Convert_MpTs_to_DspTs(int slot);
