// Per-channel voice-mail context: one for each of the board's 8 channels.
#pragma once
#include <cstdint>

constexpr int VSF_CHANNELS = 8;
constexpr int VSF_BUFFER_LEN = 16320;
constexpr int PPT_LIST_MAX = 256;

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
    uint8_t record_flag;
    uint8_t play_flag;
    uint8_t state;          // 0 idle, 1 play, 2 record
    uint16_t frame_len;
    uint16_t frame_count;
    uint8_t stop_request;
    uint8_t thread_alive;
    uint16_t last_fcode;
    uint8_t sg_seq_flag;
    uint8_t buffer[VSF_BUFFER_LEN];
    int32_t buf_fill;
    int32_t buf_pos;
    uint8_t pause_flag;
    uint8_t rew_request;
    uint8_t fwd_request;
    uint8_t skip_seconds;
    uint32_t file_pos;
};

extern VsfChan vsf_chan[VSF_CHANNELS];
