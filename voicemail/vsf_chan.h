// Per-channel voice-mail context: one for each of the board's 8 channels.
//
// The contexts are shared by the main loop's handlers, the DSP library's
// receive thread (record sink), the record thread and the playback threads.
// The handshake flags are atomic (`VsfAtomic`); the open file and the record buffer of a
// channel are guarded by its lock (`vsf_chan_lock`), so that the sink's block
// writes and a stop path's last write and close never overlap.
//
// Lock order: one channel's vsf_chan_lock at a time, taken before the
// playback threads' g_thread_lock (vsf_play.cpp), which is a leaf. A
// channel's playback thread takes its channel's lock at every step: never
// join that thread (a play start or stop reaping it) while holding it.
#pragma once
#include <cstdint>
#include <mutex>
#include <type_traits>

#include "voicemail/vm_services.h"

constexpr int VSF_CHANNELS = 8;
constexpr int VSF_BUFFER_LEN = 16320;
constexpr int PPT_LIST_MAX = 256;
constexpr int VSF_RECORD_BLOCK = 2048;  // voice written to the file in blocks of this size

// A handshake value read and written atomically by the threads that share a
// context. It stays a plain trivially copyable field, so a whole context can
// still be cleared or copied as bytes.
template <typename T>
struct VsfAtomic {
    T v;
    operator T() const { return __atomic_load_n(&v, __ATOMIC_SEQ_CST); }
    T load() const { return __atomic_load_n(&v, __ATOMIC_SEQ_CST); }
    VsfAtomic& operator=(T x) {
        __atomic_store_n(&v, x, __ATOMIC_SEQ_CST);
        return *this;
    }
    T exchange(T x) { return __atomic_exchange_n(&v, x, __ATOMIC_SEQ_CST); }
};
static_assert(sizeof(VsfAtomic<uint8_t>) == 1, "a flag is one byte");

// Prompt numbers a channel plays in order (or greeting sets of a sequence).
struct PromptList {
    uint16_t index;
    uint16_t count;
    uint16_t entry[PPT_LIST_MAX];
};

struct VsfChan {
    uint16_t pack;          // packet time in ms once the connection is made
    uint8_t mtype;          // 0 system greeting, 1 user message, 17 prompt
    uint8_t ncode;          // greeting or prompt set 1-3
    uint16_t num;           // current message/greeting/prompt; 0 while free
    char fname[40];         // path of the current file
    int32_t fd;             // open current file, -1 when none
    int32_t flen;           // voice bytes of the file being played
    uint8_t partition;      // 1, 21, 22, 31, 32
    char callee[6];
    char caller[6];
    char cli[24];
    char preamble[40];      // "empty" when none
    uint8_t reserved[40];   // 0xFF
    uint8_t rec_date[7];    // day, month, year, weekday, hour, minute, second
    uint8_t msg_flag;
    uint16_t info_num;      // message whose header a change command rewrites
    uint32_t callee_logical;
    uint32_t caller_logical;
    uint8_t preamble_flag;
    uint8_t moh_loop;
    PromptList ppt_list;
    VsfAtomic<uint8_t> record_flag;  // 1 while the DSP connection records for the channel
    VsfAtomic<uint8_t> play_flag;    // 1 while the playback thread is to run
    VsfAtomic<uint8_t> state;        // 0 idle, 1 play, 2 record
    uint16_t frame_len;
    uint16_t frame_count;
    VsfAtomic<uint8_t> stop_request;  // record sink: the partition is full
    VsfAtomic<uint8_t> thread_alive;  // the playback thread exists
    VsfAtomic<uint16_t> last_fcode;   // function code of the last recorded-voice event
    uint8_t sg_seq_flag;
    uint8_t buffer[VSF_BUFFER_LEN];
    int32_t buf_fill;
    int32_t buf_pos;
    VsfAtomic<uint8_t> pause_flag;
    VsfAtomic<uint8_t> rew_request;
    VsfAtomic<uint8_t> fwd_request;
    uint8_t skip_seconds;
    uint32_t file_pos;
};

static_assert(std::is_trivially_copyable<VsfChan>::value, "a context is plain bytes");

extern VsfChan vsf_chan[VSF_CHANNELS];
// Guards a channel's `fd`, `buffer` and `buf_pos` between the record sink
// and the paths that end a recording.
extern std::mutex vsf_chan_lock[VSF_CHANNELS];

// init_channel, the start-up reset: voicemail/vm_services.h.
// Reset after every play, record or failure: keeps the connection id,
// `thread_alive`, `last_fcode` and the connection's `frame_len` and `pack`.
// Does not close `fd`: callers close the file first.
void init_channel_flags(int channel);
// Values of the channel's voice connection (`frame_len`, `pack`): cleared
// when the connection is released.
void vsf_clear_connection_values(int channel);
