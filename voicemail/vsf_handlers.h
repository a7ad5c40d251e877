// Channel command handlers of the voice-mail application and the channel
// state helpers (play/record LEDs, busy and idle states, greeting presence).
#pragma once
#include <cstdint>

#include "voicemail/voice_conn.h"  // DSP modes of a channel's connection
#include "voicemail/vsf_chan.h"

// Events about voice files.
enum VmEventCode : uint8_t {
    VM_EV_CHANNEL_STATE = 0x02,
    VM_EV_GREETING_PRESENCE = 0x21,
    VM_EV_MSG_EXIST = 0x22,
    VM_EV_RECORD_END = 0xA2,
    VM_EV_PLAY_END = 0xA4,
    VM_EV_DELETED = 0xA5,
    VM_EV_MISSING = 0xA6,
    VM_EV_RECORD_FULL = 0xA7,
};

// Full codes of VM_EV_RECORD_FULL. A start the channel cannot take (no DSP
// connection, or a play running) is refused with code 0.
enum VmFullCode : uint8_t {
    VM_FULL_REFUSED = 0,
    VM_FULL_GREETING = 1,
    VM_FULL_PARTITION = 2,
    VM_FULL_MESSAGE_AREA = 3,
};

// A channel command as the dispatcher hands it (cmd at the type byte): its
// body, read only within the body length; missing bytes read as 0.
struct VmChannelCmd {
    const uint8_t* body;
    uint16_t len;
    uint8_t at(int i) const { return i >= 0 && i < len ? body[i] : 0; }
};
VmChannelCmd vm_channel_cmd(const uint8_t* cmd);

// Type (body byte 0), set (byte 3; 0 for a user message) and number (bytes 1-2).
uint16_t get_msg_type_lang(const VmChannelCmd& c, uint8_t* type, uint8_t* set);
// Takes the header elements 1, 2, 3, 11, 12, 16 of a list into the context;
// elements not in the list leave the context as it is.
void vsf_take_info_elements(int channel, const uint8_t* list, uint16_t len);
// Event of three bytes: type, number high byte, number low byte.
void vsf_send_file_event(uint8_t channel, uint8_t ev, uint8_t type, uint16_t num);
// 0xA7 (type, number, code) then 0xA2 (type, number).
void vsf_send_record_refused(uint8_t channel, uint8_t type, uint16_t num, uint8_t code);

void turnoff_play_led(void);
void turnoff_record_led(void);
void turnon_play_led(void);
void turnon_record_led(void);
void qorm_end_play(int channel);
int check_all_ppt_exist(int channel, int set);
int web_check_system_greeting(int set);
// Greeting 1-100 of set 1-3: remove_file's result, -1 for a bad set or number.
int web_delete_sg(int set, int greeting);
int vsf_check_all_ch_idle(void);
void vsf_set_channel_busy(int channel, int kind);
void vsf_set_channel_idle(int channel, int kind);
void vsf_display_channel_state(void);
int check_preamble_msg(const char* path);
void send_null_data_twise(void);
void init_vsf_chan_state(int channel);
// Ends what a busy channel does as its stop command would (a recording's
// collected voice written, its file closed, 0xA2; a play stopped, its file
// closed, 0xA4, each with the channel's type and number); an idle channel is
// left as it is.
void vsf_end_busy_channel(int channel);
// The channel other than `except` that records the file: greeting `num` of
// `set` (type 0), or user message `num` (another type; preamble 0 the
// message only, 1 its preamble only, -1 either). -1 when none.
int vsf_recording_of(int except, uint8_t type, uint8_t set, uint16_t num, int preamble);
void vsf_remove_play_lock_state(int channel);
void vsf_remove_record_lock_state(int channel);

// Bit per channel: a console test play, whose end releases the connection.
extern uint8_t test_flag_play;


// Playback engine (set_channel_flag_to_play, mm_fcdTX_reset, ...).
#include "voicemail/vsf_play.h"

// Recording (vsf_record.cpp).
int set_channel_record_info(uint8_t channel, uint8_t* cmd);
int msg_delete_before_record(uint8_t type, uint8_t set, uint16_t num);
int preamble_msg_delete_before_record(uint16_t num);
int set_channel_flag_to_record(uint8_t channel, uint8_t type, uint8_t set, uint16_t num);
int mm_set_channel_record(uint8_t channel);
struct SGtlMsg;
int write_msg_buf(int channel, uint32_t conn_id, const SGtlMsg* msg);
int rx_stop_record(int channel);
// Ends a recording in the record_stop order: flag, DSP to voice and idle,
// collected voice written, file synced and closed. 1 when one was running.
int vsf_end_recording(int channel);
