// Playback engine.
//
// Each playing channel has one playback thread. After 15 passes of 10 ms
// it sends one speech frame per pass to the channel's DSP connection: the
// frame is taken from a read-ahead block of the file, padded with the
// board's silence byte, converted to µ-law for prompts in the µ-law nation
// and sent as a SYNCEOF command (frames over 232 bytes as a SYNCDAT and, one
// pass later, a SYNCEOF with the rest). At the end of a file the play goes on
// with the next file (message after its preamble, next prompt or greeting
// set of the list, the same file for music on hold) or ends.
//
// Threads: the main loop starts and stops plays and serves pause, rewind and
// forward; the playback thread runs the steps; the DSP library's receive
// thread calls the two hooks. A step runs under the channel's lock, so the
// stop paths (which reset the context under the same lock) never meet a
// step half done. Threads are stopped cooperatively: every start takes a new
// generation number and a thread leaves as soon as its generation is no
// longer the channel's or the play flag drops; ended threads are joined by
// the sweep or by the next start of the channel, never cancelled.
#include "voicemail/vsf_play.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "VAPI/common/ut/ut.h"
#include "core/board.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "voicemail/dsp_setup.h"
#include "voicemail/g711.h"
#include "voicemail/vm_dsp_track.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"
#include "voicemail/voice_conn.h"
#include "voicemail/vsf_handlers.h"

HostSpeechFrame gHostSpeechFrame[VSF_CHANNELS];
pthread_t fcdTXThread_g[VSF_CHANNELS];

namespace {

constexpr int kHeaderLen = static_cast<int>(sizeof(UsrFileInfo));
constexpr int kPreambleOffset = 44;
constexpr uint16_t kUlawNation = 0x1FFF;
constexpr int kModule = 3;

std::atomic<uint32_t> g_gen[VSF_CHANNELS];        // generation of the channel's current thread
std::atomic<uint8_t> g_memfull[VSF_CHANNELS];     // the DSP reported its memory full during the play
std::atomic<uint8_t> g_thread_done[VSF_CHANNELS]; // the channel's last thread has left
std::atomic<bool> g_joinable[VSF_CHANNELS];       // a thread handle is held (written under g_thread_lock)
std::mutex g_thread_lock;

// Engine-private per-channel values (the channel's lock held).
int32_t g_voice_start[VSF_CHANNELS];  // file offset of the current file's first voice byte
int32_t g_taken[VSF_CHANNELS];        // voice bytes of the file in the frame being sent

bool valid(int ch) { return ch >= 0 && ch < VSF_CHANNELS; }

// Frame length the channel plays with: the connection's, 20 ms when none
// was given, never more than the engine's largest frame.
uint16_t frame_len(const VsfChan& c) {
    if (c.frame_len == 0) return 160;
    return c.frame_len > VSF_FRAME_MAX ? VSF_FRAME_MAX : c.frame_len;
}

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    put16(p, static_cast<uint16_t>(v));
    put16(p + 2, static_cast<uint16_t>(v >> 16));
}

int32_t file_size(int fd) {
    off_t end = VmFileSeek(fd, 0, SEEK_END);
    return end < 0 ? 0 : static_cast<int32_t>(end);
}

void close_play_file(VsfChan& c) {
    if (c.fd >= 0) VmFileClose(c.fd);
    c.fd = -1;
}

// Opens a file to play from `start`; the play's length is what follows.
bool open_at(int ch, const char* path, int32_t start) {
    VsfChan& c = vsf_chan[ch];
    int fd = VmFileOpen(path, O_RDONLY);
    if (fd < 0) return false;
    int32_t size = file_size(fd);
    if (size < start) size = start;  // a message shorter than its header holds no voice
    VmFileSeek(fd, start, SEEK_SET);
    c.fd = fd;
    c.flen = size - start;
    g_voice_start[ch] = start;
    c.file_pos = static_cast<uint32_t>(start);  // positions are measured in the file being played
    return true;
}

int32_t read_block(VsfChan& c) {
    if (c.fd < 0) return 0;
    ssize_t n = VmFileRead(c.fd, sizeof c.buffer, c.buffer);
    return n > 0 ? static_cast<int32_t>(n) : 0;
}

bool ulaw_prompt(const VsfChan& c) { return c.mtype == 17 && g_nation == kUlawNation; }

// Opens the user message (and its preamble, when it names one that exists).
bool open_user_message(int ch, uint16_t num) {
    VsfChan& c = vsf_chan[ch];
    int part = 0;
    int fd = vs_open_message(num, O_RDONLY, &part, false);
    if (fd < 0) return false;
    vs_message_path(c.fname, part, num);
    char pre[40] = {};
    if (VmFileSeek(fd, kPreambleOffset, SEEK_SET) != kPreambleOffset ||
        VmFileRead(fd, sizeof pre, pre) != static_cast<ssize_t>(sizeof pre))
        std::memset(pre, 0, sizeof pre);
    VmFileClose(fd);
    pre[sizeof pre - 1] = 0;
    std::memcpy(c.preamble, pre, sizeof c.preamble);
    if (std::memcmp(c.preamble, "empty", 6) != 0) {
        c.preamble_flag = 1;
        if (open_at(ch, c.preamble, 0)) return true;
        c.preamble_flag = 0;
    }
    return open_at(ch, c.fname, kHeaderLen);
}

// Copies the next voice of the block into the frame and sends it.
int fill_and_send(uint8_t ch, uint16_t len) {
    VsfChan& c = vsf_chan[ch];
    HostSpeechFrame& f = gHostSpeechFrame[ch];
    int32_t left = c.buf_fill - c.buf_pos;
    if (left < 0) left = 0;
    int32_t n = left < len ? left : len;
    if (n > 0) std::memcpy(f.voice, c.buffer + c.buf_pos, static_cast<size_t>(n));
    std::memset(f.voice + n, NULL_DATA, static_cast<size_t>(len - n));
    if (ulaw_prompt(c)) ConvertAtoUlawBuf(f.voice, static_cast<size_t>(n));
    c.buf_pos += n;
    g_taken[ch] = n;
    return send_synceof_data(ch, len);
}

void set_frame_header(uint8_t ch, uint16_t len) {
    HostSpeechFrame& f = gHostSpeechFrame[ch];
    f.timestamp = static_cast<uint32_t>(vsf_chan[ch].frame_count) * len;
    f.one = 1;
    f.length = len;
}

// One step of a channel (its lock held).
uint8_t step_locked(uint8_t ch) {
    VsfChan& c = vsf_chan[ch];
    HostSpeechFrame& f = gHostSpeechFrame[ch];
    const uint16_t len = frame_len(c);
    set_frame_header(ch, len);
    if (f.frag_pending) return static_cast<uint8_t>(send_synceof_frag_data(ch, len - VSF_SYNC_VOICE_MAX));
    c.frame_count = static_cast<uint16_t>(c.frame_count + 1);
    g_taken[ch] = 0;
    if (c.pause_flag) {
        std::memset(f.voice, NULL_DATA, len);
        return static_cast<uint8_t>(send_synceof_data(ch, len));
    }
    if (c.buf_pos < c.buf_fill) return static_cast<uint8_t>(fill_and_send(ch, len));
    c.buf_pos = 0;
    c.buf_fill = read_block(c);
    if (c.buf_fill > 0) return static_cast<uint8_t>(fill_and_send(ch, len));

    // The file is over: its next one, or the end of the play.
    bool next_of_list = false;
    int opened;
    uint16_t count = c.ppt_list.count > PPT_LIST_MAX ? PPT_LIST_MAX : c.ppt_list.count;
    if (c.preamble_flag == 1) {
        close_play_file(c);
        c.preamble_flag = 0;
        opened = vsf_get_usr_msg(ch);
    } else if (c.moh_loop == 1) {
        opened = vsf_rewind_moh_msg(ch);
    } else if (count >= 2 && count > c.ppt_list.index + 1) {
        close_play_file(c);
        next_of_list = true;
        opened = c.sg_seq_flag == 1 ? vsf_get_next_sg_link(ch) : vsf_get_next_ppt_link(ch);
    } else {
        return 0;
    }
    if (!opened) return 0;
    set_frame_header(ch, len);
    c.frame_count = static_cast<uint16_t>(c.frame_count + 1);
    c.buf_pos = 0;
    c.buf_fill = read_block(c);
    if (next_of_list && c.buf_fill == 0) return 0;
    return static_cast<uint8_t>(fill_and_send(ch, len));
}

// Generation of the play a playback thread serves (0 on other threads): a
// thread whose play was replaced never steps the new one.
thread_local uint32_t t_play_gen = 0;

uint8_t step_of(uint8_t ch) {
    if (!valid(ch)) return 0;
    std::lock_guard<std::mutex> l(vsf_chan_lock[ch]);
    if (vsf_chan[ch].play_flag == 0) return 1;  // ended meanwhile: the thread leaves at its check
    if (t_play_gen != 0 && g_gen[ch].load() != t_play_gen) return 1;
    return step_locked(ch);
}

// The thread body of every channel: `step` is the channel's own step.
void* run_thread_body(void* arg, uint8_t (*step)(uint8_t)) {
    const uintptr_t v = reinterpret_cast<uintptr_t>(arg);
    const uint8_t ch = static_cast<uint8_t>(v & 0xFF);
    const uint32_t gen = static_cast<uint32_t>(v >> 8);
    t_play_gen = gen;
    VsfChan& c = vsf_chan[ch];
    auto current = [&] { return g_gen[ch].load() == gen && c.play_flag == 1; };
    for (int pass = 0; current(); pass++) {
        if (g_memfull[ch].exchange(0) == 1) {
            if (c.play_flag.exchange(0) == 1) qorm_end_play(ch);
            break;
        }
        if (pass >= VSF_PLAY_START_PASSES) {
            uint8_t r = current() ? step(ch) : 1;
            if (r == 0) {
                if (g_gen[ch].load() == gen && c.play_flag.exchange(0) == 1) qorm_end_play(ch);
                break;
            }
        }
        msleep(10);
    }
    g_thread_done[ch] = 1;
    return nullptr;
}

// Joins the channel's last thread when it has left (or, with `wait`, once it
// leaves). Never the calling thread itself.
void reap(uint8_t ch, bool wait) {
    pthread_t t;
    if (!wait && !g_joinable[ch].load()) return;  // the sweep's usual case, without the lock
    {
        std::lock_guard<std::mutex> l(g_thread_lock);
        if (!g_joinable[ch]) return;
        if (pthread_equal(fcdTXThread_g[ch], pthread_self())) return;
        if (!wait && g_thread_done[ch] == 0) return;
        t = fcdTXThread_g[ch];
        g_joinable[ch] = false;
    }
    pthread_join(t, nullptr);
}

uint8_t init_thread(uint8_t ch, const char* fail_text) {
    VsfChan& c = vsf_chan[ch];
    c.thread_alive = 0;
    // A channel never has two playback threads: the last one is told to
    // leave and waited for.
    g_gen[ch].fetch_add(1);
    reap(ch, true);
    pthread_attr_t attr;
    bool have_attr = initPthrAttr(&attr, 3) == 0;
    if (have_attr) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    static constexpr void* (*kBody[VSF_CHANNELS])(void*) = {
        mm_fcdTX_tf1, mm_fcdTX_tf2, mm_fcdTX_tf3, mm_fcdTX_tf4,
        mm_fcdTX_tf5, mm_fcdTX_tf6, mm_fcdTX_tf7, mm_fcdTX_tf8};
    void* (*const thread_body)(void*) = kBody[ch];
    const uint32_t gen = g_gen[ch].fetch_add(1) + 1;
    void* arg = reinterpret_cast<void*>((static_cast<uintptr_t>(gen) << 8) | ch);
    std::lock_guard<std::mutex> l(g_thread_lock);
    g_thread_done[ch] = 0;
    int rc;
    if (have_attr) {
        rc = tc_pthread_create(&fcdTXThread_g[ch], &attr, thread_body, arg);
        pthread_attr_destroy(&attr);
    } else {
        rc = pthread_create(&fcdTXThread_g[ch], nullptr, thread_body, arg);
    }
    if (rc != 0) {
        UT_ErrorLog(kModule, "%s", fail_text);
        c.thread_alive = 0;
        return 255;
    }
    g_joinable[ch] = true;
    c.thread_alive = 1;
    return 0;
}

constexpr const char* kFail0 = "Playback Thread creation failed";
constexpr const char* kFailN = "Thread creation failed";

// Pause, rewind and forward: the channel they act on (85: the playing one).
uint8_t command_channel(uint8_t ch) {
    if (ch != 85) return ch;
    return search_play_ch();
}

}  // namespace

// ---- start of a play ----

int vsf_play_open(uint8_t channel, uint8_t type, uint8_t set, uint16_t num) {
    if (!valid(channel)) return -1;
    VsfChan& c = vsf_chan[channel];
    bool opened = false;
    {
        std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
        c.ncode = set;
        c.mtype = type;
        close_play_file(c);
        if (type == 17) {
            opened = vs_prompt_path(c.fname, set, num) == 0 && open_at(channel, c.fname, 0);
        } else if (type == 0) {
            uint8_t s = c.sg_seq_flag == 1 ? static_cast<uint8_t>(c.ppt_list.entry[0] & 0xFF) : set;
            opened = vs_greeting_path(c.fname, s, num) == 0 && open_at(channel, c.fname, 0);
        } else {
            opened = open_user_message(channel, num);
        }
        if (!opened) {
            close_play_file(c);
            init_channel_flags(channel);
        } else {
            c.buf_fill = read_block(c);
            c.buf_pos = 0;
            gHostSpeechFrame[channel].frag_pending = 0;
            c.state = 1;
        }
    }
    if (!opened) {
        vsf_send_file_event(channel, VM_EV_MISSING, type, num);
        return -1;
    }
    turnon_play_led();
    return 0;
}

int set_channel_flag_to_play(uint8_t channel, uint8_t type, uint8_t set, uint16_t num) {
    if (!valid(channel)) return -1;
    VsfChan& c = vsf_chan[channel];
    g_gen[channel].fetch_add(1);
    reap(channel, true);  // the last play's thread has left before this play is set up
    if (vsf_play_open(channel, type, set, num) != 0) return -1;
    g_memfull[channel] = 0;
    c.play_flag = 1;  // before the thread exists, so the sweep leaves it alone
    if (set_channel_playback(channel) != 0) {
        // No thread to play: the play ends at once.
        if (c.play_flag.exchange(0) == 1) qorm_end_play(channel);
        return -1;
    }
    return 0;
}

// ---- threads ----

uint8_t mm_fcdTX_Init1(uint8_t ch) { return init_thread(ch, kFail0); }
uint8_t mm_fcdTX_Init2(uint8_t ch) { return init_thread(ch, kFailN); }
uint8_t mm_fcdTX_Init3(uint8_t ch) { return init_thread(ch, kFailN); }
uint8_t mm_fcdTX_Init4(uint8_t ch) { return init_thread(ch, kFailN); }
uint8_t mm_fcdTX_Init5(uint8_t ch) { return init_thread(ch, kFailN); }
uint8_t mm_fcdTX_Init6(uint8_t ch) { return init_thread(ch, kFailN); }
uint8_t mm_fcdTX_Init7(uint8_t ch) { return init_thread(ch, kFailN); }
uint8_t mm_fcdTX_Init8(uint8_t ch) { return init_thread(ch, kFailN); }

uint8_t mm_fcdTX_Init(uint8_t channel) {
    static constexpr uint8_t (*kInit[VSF_CHANNELS])(uint8_t) = {
        mm_fcdTX_Init1, mm_fcdTX_Init2, mm_fcdTX_Init3, mm_fcdTX_Init4,
        mm_fcdTX_Init5, mm_fcdTX_Init6, mm_fcdTX_Init7, mm_fcdTX_Init8};
    return valid(channel) ? kInit[channel](channel) : 255;
}

uint8_t mm_fcdTX1(uint8_t ch) { return step_of(ch); }
uint8_t mm_fcdTX2(uint8_t ch) { return step_of(ch); }
uint8_t mm_fcdTX3(uint8_t ch) { return step_of(ch); }
uint8_t mm_fcdTX4(uint8_t ch) { return step_of(ch); }
uint8_t mm_fcdTX5(uint8_t ch) { return step_of(ch); }
uint8_t mm_fcdTX6(uint8_t ch) { return step_of(ch); }
uint8_t mm_fcdTX7(uint8_t ch) { return step_of(ch); }
uint8_t mm_fcdTX8(uint8_t ch) { return step_of(ch); }

void* mm_fcdTX_tf1(void* arg) { return run_thread_body(arg, mm_fcdTX1); }
void* mm_fcdTX_tf2(void* arg) { return run_thread_body(arg, mm_fcdTX2); }
void* mm_fcdTX_tf3(void* arg) { return run_thread_body(arg, mm_fcdTX3); }
void* mm_fcdTX_tf4(void* arg) { return run_thread_body(arg, mm_fcdTX4); }
void* mm_fcdTX_tf5(void* arg) { return run_thread_body(arg, mm_fcdTX5); }
void* mm_fcdTX_tf6(void* arg) { return run_thread_body(arg, mm_fcdTX6); }
void* mm_fcdTX_tf7(void* arg) { return run_thread_body(arg, mm_fcdTX7); }
void* mm_fcdTX_tf8(void* arg) { return run_thread_body(arg, mm_fcdTX8); }

int mm_fcdTX_reset(uint8_t channel) {
    if (!valid(channel)) return 1;
    if (vsf_chan[channel].thread_alive.load() == 1 && vsf_chan[channel].thread_alive.exchange(0) == 1)
        g_gen[channel].fetch_add(1);
    return 1;
}

void check_fcdTxRx_reset(void) {
    for (uint8_t ch = 0; ch < VSF_CHANNELS; ch++) {
        if (vsf_chan[ch].play_flag == 0) mm_fcdTX_reset(ch);
        reap(ch, false);
    }
}

void vsf_play_wait_thread(uint8_t channel) {
    if (valid(channel)) reap(channel, true);
}

// ---- sending ----

int send_synceof_data(uint8_t channel, uint16_t length) {
    if (!valid(channel)) return 1;
    VsfChan& c = vsf_chan[channel];
    HostSpeechFrame& f = gHostSpeechFrame[channel];
    if (length > VSF_FRAME_MAX) length = VSF_FRAME_MAX;
    if (length <= VSF_SYNC_VOICE_MAX) {
        PassThruRecord& r = g_stSyncEofPassThruCmds[channel];
        std::memset(r.cmd + 6, 0, 6);
        put32(r.cmd + 12, f.timestamp);
        put16(r.cmd + 16, f.one);
        put16(r.cmd + 18, length);
        std::memcpy(r.cmd + 20, f.voice, length);
        uint16_t total = static_cast<uint16_t>(length + 20);
        if (length % 4 == 2) {
            r.cmd[20 + length] = 0;
            r.cmd[21 + length] = 0;
            total = static_cast<uint16_t>(length + 22);
        }
        r.cmd[0] = static_cast<uint8_t>(length + 20);
        r.length = total;
        r.size = total;
        Set_PassThru_CmdSynEof(channel, 0);
    } else {
        PassThruRecord& r = g_stSyncDatPassThruCmds[channel];
        std::memset(r.cmd + 6, 0, 6);
        put32(r.cmd + 12, f.timestamp);
        put16(r.cmd + 16, f.one);
        put16(r.cmd + 18, length);
        std::memcpy(r.cmd + 20, f.voice, VSF_SYNC_VOICE_MAX);
        r.cmd[0] = 252;
        r.length = 252;
        r.size = 252;
        f.frag_pending = 1;
        Set_PassThru_CmdSynDat(channel, 0);
    }
    // Position: the file offset of the next voice byte to be sent.
    if (c.pause_flag == 0) c.file_pos += static_cast<uint32_t>(g_taken[channel]);
    g_taken[channel] = 0;
    const uint32_t d = static_cast<uint32_t>(c.skip_seconds) * VSF_BYTES_PER_SECOND;
    const uint32_t start = static_cast<uint32_t>(g_voice_start[channel]);
    const uint32_t end = start + static_cast<uint32_t>(c.flen > 0 ? c.flen : 0);
    if (c.rew_request.exchange(0) == 1) {
        c.file_pos = c.file_pos > d ? c.file_pos - d : 0;
        if (c.file_pos < start) c.file_pos = start;
        if (c.fd >= 0) VmFileSeek(c.fd, static_cast<off_t>(c.file_pos), SEEK_SET);
        c.buf_pos = c.buf_fill;
    }
    if (c.fwd_request.exchange(0) == 1) {
        c.file_pos += d;
        if (c.file_pos >= end) c.file_pos = end;
        if (c.fd >= 0) VmFileSeek(c.fd, static_cast<off_t>(c.file_pos), SEEK_SET);
        c.buf_pos = c.buf_fill;
    }
    return 1;
}

int send_synceof_frag_data(uint8_t channel, uint16_t length) {
    if (!valid(channel)) return 1;
    HostSpeechFrame& f = gHostSpeechFrame[channel];
    if (length > VSF_FRAME_MAX - VSF_SYNC_VOICE_MAX) length = VSF_FRAME_MAX - VSF_SYNC_VOICE_MAX;
    PassThruRecord& r = g_stSyncEofPassThruCmds[channel];
    std::memcpy(r.cmd + 8, f.voice + VSF_SYNC_VOICE_MAX, length);
    const uint16_t total = static_cast<uint16_t>(8 + length);
    r.cmd[0] = static_cast<uint8_t>(total);
    r.length = static_cast<uint16_t>((total + 3) / 4 * 4);
    r.size = r.length;
    Set_PassThru_CmdSynEof(channel, 0);
    f.frag_pending = 0;
    return 1;
}

// ---- next files ----

int vsf_get_usr_msg(uint8_t channel) {
    if (!valid(channel)) return 0;
    return open_at(channel, vsf_chan[channel].fname, kHeaderLen) ? 1 : 0;
}

int vsf_get_next_ppt_link(uint8_t channel) {
    if (!valid(channel)) return 0;
    VsfChan& c = vsf_chan[channel];
    if (c.ppt_list.index + 1 >= PPT_LIST_MAX) return 0;
    c.ppt_list.index = static_cast<uint16_t>(c.ppt_list.index + 1);
    return vs_prompt_path(c.fname, c.ncode, c.ppt_list.entry[c.ppt_list.index]) == 0 &&
                   open_at(channel, c.fname, 0)
               ? 1
               : 0;
}

int vsf_get_next_sg_link(uint8_t channel) {
    if (!valid(channel)) return 0;
    VsfChan& c = vsf_chan[channel];
    if (c.ppt_list.index + 1 >= PPT_LIST_MAX) return 0;
    c.ppt_list.index = static_cast<uint16_t>(c.ppt_list.index + 1);
    int set = c.ppt_list.entry[c.ppt_list.index] & 0xFF;
    return vs_greeting_path(c.fname, set, c.num) == 0 && open_at(channel, c.fname, 0) ? 1 : 0;
}

int vsf_rewind_moh_msg(uint8_t channel) {
    if (!valid(channel)) return 0;
    VsfChan& c = vsf_chan[channel];
    if (c.fd < 0) return 0;
    // From the first voice byte again (a message's header is no voice).
    VmFileSeek(c.fd, g_voice_start[channel], SEEK_SET);
    c.file_pos = static_cast<uint32_t>(g_voice_start[channel]);
    return 1;
}

int vsf_get_preamble_link(uint8_t channel) {
    if (!valid(channel) || g_oboard_type != 1) return 0;
    VsfChan& c = vsf_chan[channel];
    for (int p : VS_MSG_PARTITIONS) {
        char path[40];
        if (vs_preamble_path(path, p, c.num) != 0) return 0;
        if (open_at(channel, path, 0)) return 1;
    }
    return 0;
}

// ---- hooks of the DSP library ----

void mm_fcdHandleAck(uint32_t, uint8_t ok) {
    if (ok) return;
    mt_printf("mm_fcdHandleAck: Fail \r\n");
    msleep(100);
}

void mm_fcdMemFull(void) {
    // Marks only: this runs on the thread that delivers the DSP's answers,
    // so the plays are ended by their own threads.
    for (int ch = 0; ch < VSF_CHANNELS; ch++)
        if (vsf_chan[ch].play_flag == 1) g_memfull[ch] = 1;
}

// ---- pause, rewind, forward ----

uint8_t search_play_ch(void) {
    for (uint8_t ch = 0; ch < VSF_CHANNELS; ch++) {
        if (vsf_chan[ch].state == 1) {
            mt_printf("--> playing ch(%d) found\r\n", ch);
            return ch;
        }
    }
    mt_printf("--> playing ch not found\r\n");
    return 0;
}

int vsf_kvr_play_pause(uint8_t channel, uint8_t* cmd) {
    uint8_t ch = command_channel(channel);
    if (!valid(ch)) return 0;
    if (vsf_chan[ch].state != 1) {
        mt_printf("--> pause cmd ignored, channel is not in Play mode\r\n");
        return 0;
    }
    vsf_chan[ch].pause_flag = vm_channel_cmd(cmd).at(0);
    return 0;
}

int vsf_kvr_play_msg_rew(uint8_t channel, uint8_t* cmd) {
    uint8_t ch = command_channel(channel);
    if (!valid(ch)) return 0;
    if (vsf_chan[ch].state != 1) {
        mt_printf("--> rewind cmd ignored, channel is not in Play mode\r\n");
        return 0;
    }
    uint8_t secs = vm_channel_cmd(cmd).at(0);
    if (secs == 0) {
        mt_printf("--> rewind cmd ignored, time is 0\r\n");
        return 0;
    }
    std::lock_guard<std::mutex> l(vsf_chan_lock[ch]);
    vsf_chan[ch].skip_seconds = secs;
    vsf_chan[ch].rew_request = 1;
    return 0;
}

int vsf_kvr_play_msg_fwd(uint8_t channel, uint8_t* cmd) {
    uint8_t ch = command_channel(channel);
    if (!valid(ch)) return 0;
    if (vsf_chan[ch].state != 1) {
        mt_printf("--> fast forward cmd ignored, channel is not in Play mode\r\n");
        return 0;
    }
    uint8_t secs = vm_channel_cmd(cmd).at(0);
    if (secs == 0) {
        mt_printf("--> fast forward cmd ignored, time is 0\r\n");
        return 0;
    }
    std::lock_guard<std::mutex> l(vsf_chan_lock[ch]);
    vsf_chan[ch].skip_seconds = secs;
    vsf_chan[ch].fwd_request = 1;
    return 0;
}
