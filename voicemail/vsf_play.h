// Playback engine: plays greetings, user messages (after their preamble),
// prompt sentences, greeting sequences and music on hold to a channel's DSP
// connection, one speech frame per pass of the channel's playback thread.
#pragma once
#include <pthread.h>

#include <cstdint>

#include "voicemail/vm_services.h"
#include "voicemail/vsf_chan.h"

constexpr int VSF_FRAME_MAX = 240;         // largest frame the engine sends (30 ms)
constexpr int VSF_SYNC_VOICE_MAX = 232;    // voice bytes one command carries
constexpr int VSF_PLAY_START_PASSES = 15;  // passes of 10 ms before the first frame
constexpr uint32_t VSF_BYTES_PER_SECOND = 8000;

// One speech frame per channel, as the step builds it.
struct HostSpeechFrame {
    uint32_t timestamp;  // frame counter times frame length, in samples
    uint16_t one;        // fixed 1
    uint16_t length;     // frame length in bytes
    uint8_t voice[720];
    uint8_t frag_pending;  // the frame's last bytes still to be sent
};
extern HostSpeechFrame gHostSpeechFrame[VSF_CHANNELS];
extern pthread_t fcdTXThread_g[VSF_CHANNELS];

// Start of a play (main loop): 0 when the play runs, -1 when it could not
// start (the channel is then reset and the control board told).
int set_channel_flag_to_play(uint8_t channel, uint8_t type, uint8_t set, uint16_t num);
// Its first part: opens the play's file and reads the first block (state 1,
// play LED on); a file that does not open resets the channel and sends
// event 0xA6. 0 or -1.
int vsf_play_open(uint8_t channel, uint8_t type, uint8_t set, uint16_t num);

// The channel's playback thread: started by the play starter, one per channel.
uint8_t mm_fcdTX_Init1(uint8_t channel);
uint8_t mm_fcdTX_Init2(uint8_t channel);
uint8_t mm_fcdTX_Init3(uint8_t channel);
uint8_t mm_fcdTX_Init4(uint8_t channel);
uint8_t mm_fcdTX_Init5(uint8_t channel);
uint8_t mm_fcdTX_Init6(uint8_t channel);
uint8_t mm_fcdTX_Init7(uint8_t channel);
uint8_t mm_fcdTX_Init8(uint8_t channel);
// Init of channel 0-7 (the table of the eight above); 255 for a bad channel.
uint8_t mm_fcdTX_Init(uint8_t channel);

// The thread bodies of channels 0-7 (1 for channel 0); each runs its
// channel's step below. The argument carries the channel number in its low
// byte (and the play's generation above it).
void* mm_fcdTX_tf1(void* arg);
void* mm_fcdTX_tf2(void* arg);
void* mm_fcdTX_tf3(void* arg);
void* mm_fcdTX_tf4(void* arg);
void* mm_fcdTX_tf5(void* arg);
void* mm_fcdTX_tf6(void* arg);
void* mm_fcdTX_tf7(void* arg);
void* mm_fcdTX_tf8(void* arg);

// One playback step of a channel: non-zero to go on, 0 when the play is over.
uint8_t mm_fcdTX1(uint8_t channel);
uint8_t mm_fcdTX2(uint8_t channel);
uint8_t mm_fcdTX3(uint8_t channel);
uint8_t mm_fcdTX4(uint8_t channel);
uint8_t mm_fcdTX5(uint8_t channel);
uint8_t mm_fcdTX6(uint8_t channel);
uint8_t mm_fcdTX7(uint8_t channel);
uint8_t mm_fcdTX8(uint8_t channel);

// Senders of the frame in gHostSpeechFrame (the channel's lock held).
int send_synceof_data(uint8_t channel, uint16_t length);
int send_synceof_frag_data(uint8_t channel, uint16_t length);

// Next file of a play, on the playback thread (the channel's lock held):
// 1 when the next file is open, 0 when it did not open (the play ends).
int vsf_get_usr_msg(uint8_t channel);
int vsf_get_next_ppt_link(uint8_t channel);
int vsf_get_next_sg_link(uint8_t channel);
int vsf_rewind_moh_msg(uint8_t channel);
int vsf_get_preamble_link(uint8_t channel);

// Ends the channel's playback thread (it leaves at its next pass); 1.
int mm_fcdTX_reset(uint8_t channel);
// The main loop's sweep, check_fcdTxRx_reset: voicemail/vm_services.h.
// Waits until the channel's playback thread, if any, has left.
void vsf_play_wait_thread(uint8_t channel);

// The hooks of the DSP library's receive thread (mm_fcdHandleAck,
// mm_fcdMemFull) and the control board's pause, rewind and forward
// (vsf_kvr_play_*): voicemail/vm_services.h.

uint8_t search_play_ch(void);
