/*
 * Holds the state and lock of each voice channel and puts channels into their idle state. A static
 * object initialises them all before main and registers the handlers that the DSP library calls.
 * init_channel resets everything, including the connection id, while init_channel_flags keeps
 * frame length, pack and the last function code. None of the resets takes the lock.
 */
#include "voicemail/vsf_chan.h"

#include <cstring>

#include "VAPI/common/vapi/vcore.h"
#include "core/board.h"
#include "core/callid_set.h"
#include "voicemail/vm_services.h"
#include "voicemail/vsf_play.h"

VsfChan vsf_chan[VSF_CHANNELS];
std::mutex vsf_chan_lock[VSF_CHANNELS];

namespace {

void reset_fields(VsfChan& c) {
    c.mtype = 0;
    c.ncode = 0;
    c.num = 0;
    std::memset(c.fname, 0, sizeof c.fname);
    // Overwritten without a close, so callers close an open file first or its descriptor is lost.
    c.fd = -1;
    c.flen = 0;
    c.partition = 0;
    std::memset(c.callee, 0, sizeof c.callee);
    std::memset(c.caller, 0, sizeof c.caller);
    std::memset(c.cli, 0, sizeof c.cli);
    std::memset(c.preamble, 0, sizeof c.preamble);
    std::strcpy(c.preamble, "empty");
    std::memset(c.reserved, 0xFF, sizeof c.reserved);
    std::memset(c.rec_date, 0, sizeof c.rec_date);
    c.msg_flag = 0;
    c.info_num = 0;
    c.callee_logical = 0;
    c.caller_logical = 0;
    c.preamble_flag = 0;
    c.moh_loop = 0;
    std::memset(&c.ppt_list, 0, sizeof c.ppt_list);
    c.record_flag = 0;
    c.play_flag = 0;
    c.state = 0;
    c.frame_count = 0;
    c.stop_request = 0;
    c.sg_seq_flag = 0;
    c.buf_fill = 0;
    c.buf_pos = 0;
    c.pause_flag = 0;
    c.rew_request = 0;
    c.fwd_request = 0;
    c.skip_seconds = 0;
    c.file_pos = 0;
}

// Every channel starts idle with no file open, before anything can use it,
// and what the DSP library's receive thread hands the application (recorded
// voice, play answers, memory full, link state) reaches its handlers.
struct ChannelsAtStart {
    ChannelsAtStart() {
        for (int ch = 0; ch < VSF_CHANNELS; ch++) init_channel(ch);
        VCORE_RegisterHooks({mm_fcdRxHandle, mm_fcdHandleAck, mm_fcdMemFull, check_link_status});
    }
};

}  // namespace

void init_channel(int channel) {
    if (channel < 0 || channel >= VSF_CHANNELS) return;
    VsfChan& c = vsf_chan[channel];
    reset_fields(c);
    c.pack = 0;
    c.frame_len = 0;
    c.thread_alive = 0;
    // Not part of reset_fields, so the last code received survives a disconnect.
    c.last_fcode = 0x9403;
    std::memset(c.buffer, 0, sizeof c.buffer);
    // The playback frame starts as silence of the board's law.
    HostSpeechFrame& f = gHostSpeechFrame[channel];
    std::memset(&f, 0, sizeof f);
    std::memset(f.voice, NULL_DATA, sizeof f.voice);
    g_uiConId[channel] = -1;
}

void vsf_clear_connection_values(int channel) {
    if (channel < 0 || channel >= VSF_CHANNELS) return;
    vsf_chan[channel].frame_len = 0;
    vsf_chan[channel].pack = 0;
}

void init_channel_flags(int channel) {
    if (channel < 0 || channel >= VSF_CHANNELS) return;
    reset_fields(vsf_chan[channel]);
}

namespace {
// Defined after vsf_chan in the same file, so the channels are constructed before its constructor
// fills them.
ChannelsAtStart g_channels_at_start;
}
