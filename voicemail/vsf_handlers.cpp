// Channel command handlers: channel states, message existence, deletion,
// greeting presence, change of message information, play and stop, and the
// channel state helpers the other voice-mail parts share.
#include "voicemail/vsf_handlers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "core/board.h"
#include "core/callid_set.h"
#include "core/dispatch.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"

// Decodes channel commands, acts on the voice files and the shared context in vsf_chan, and
// answers with events to tarn. Plays are handed to the playback engine and recordings to the
// recorder; what is kept here is the start checks and the ways a channel gets back to idle. The
// paths that end a play drop play_flag and switch the DSP to idle, then close the file and reset
// the context under the channel's lock, and after that update the LED. The lock is not recursive,
// so these helpers must be entered without it. A type or number needed for an event has to be
// taken before the reset, which wipes the context.
__attribute__((weak)) uint8_t test_flag_play = 0;

namespace {

constexpr uint8_t LED_PLAY = 8;
constexpr uint8_t LED_RECORD = 4;

bool valid_channel(int ch) { return ch >= 0 && ch < VSF_CHANNELS; }

// Numbers in commands come high byte first: 0x01 0x2C gives 300.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t* p) {
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 would overflow
    // a signed int.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Reads the atomic states without taking a lock, so the answer is a snapshot that another thread
// may change at once.
bool any_in_state(uint8_t st) {
    for (auto& c : vsf_chan)
        if (c.state == st) return true;
    return false;
}

// Closes a channel's open file (synced), under the channel's lock.
void close_file_locked(VsfChan& c) {
    if (c.fd >= 0) {
        // The sync needs the descriptor, so it precedes the close. Setting fd to -1 afterwards
        // turns a second call into a no-op, which lets several stop paths run on one channel.
        fsync(c.fd);
        VmFileClose(c.fd);
        c.fd = -1;
    }
}

// A file counts as present when it opens for reading; one that exists but cannot be opened is
// taken as absent.
bool file_opens(const char* path) {
    int fd = VmFileOpen(path, O_RDONLY);
    if (fd < 0) return false;
    VmFileClose(fd);
    return true;
}

// Removes the first file of the message (or its preamble) found in the
// order 21, 22, 31, 32: 1 when one was removed.
int remove_first_message_file(uint16_t num, bool preamble) {
    // The open serves only to learn which partition holds the file. The descriptor is closed again
    // and the path rebuilt from p for the removal.
    int p = 0;
    int fd = vs_open_message(num, O_RDONLY, &p, preamble);
    if (fd < 0) return 0;
    VmFileClose(fd);
    char path[40];
    if ((preamble ? vs_preamble_path(path, p, num) : vs_message_path(path, p, num)) != 0) return 0;
    return remove_file(path);
}


}  // namespace

// The layout is a type byte, a length of two bytes (high byte first), then the body. A null
// command becomes an empty body, whose bytes all read as 0 through at().
VmChannelCmd vm_channel_cmd(const uint8_t* cmd) {
    if (cmd == nullptr) return VmChannelCmd{nullptr, 0};
    return VmChannelCmd{cmd + 3, be16(cmd + 1)};
}

// Body 01 01 2C 02 gives type 1, number 300 and set 0, since a user message has no set; with type
// 0 the same body gives set 2. Either output pointer may be null.
uint16_t get_msg_type_lang(const VmChannelCmd& c, uint8_t* type, uint8_t* set) {
    uint8_t t = c.at(0);
    if (type) *type = t;
    if (set) *set = t == 1 ? 0 : c.at(3);
    return static_cast<uint16_t>((c.at(1) << 8) | c.at(2));
}

void vsf_take_info_elements(int channel, const uint8_t* list, uint16_t len) {
    if (!valid_channel(channel) || list == nullptr) return;
    VsfChan& c = vsf_chan[channel];
    const uint8_t* e;
    // In an element, e[1] is the data length and the data starts at e + 2. The length is tested
    // before the fixed-size reads, so an element that is too short is ignored like an absent one.
    if ((e = search_ie(list, 1, len)) != nullptr && e[1] >= 6) {
        change_physical_to_string(be16(e + 2), c.callee);
        c.callee_logical = be32(e + 4);
    }
    if ((e = search_ie(list, 2, len)) != nullptr && e[1] >= 6) {
        change_physical_to_string(be16(e + 2), c.caller);
        c.caller_logical = be32(e + 4);
    }
    if ((e = search_ie(list, 3, len)) != nullptr) {
        // Copies up to the first zero byte, the element's end or 23 characters, whichever comes
        // first. As the field is cleared before the copy, the text stays zero-terminated and an
        // empty element erases the old one.
        int n = 0;
        while (n < e[1] && n < static_cast<int>(sizeof c.cli) - 1 && e[2 + n] != 0) n++;
        std::memset(c.cli, 0, sizeof c.cli);
        std::memcpy(c.cli, e + 2, static_cast<size_t>(n));
    }
    // Element 11 fills day, month, year and weekday, element 12 hour, minute and second. With just
    // one of them in the list, the other half of the date keeps its value.
    if ((e = search_ie(list, 11, len)) != nullptr && e[1] >= 4) std::memcpy(c.rec_date, e + 2, 4);
    if ((e = search_ie(list, 12, len)) != nullptr && e[1] >= 3) std::memcpy(c.rec_date + 4, e + 2, 3);
    if ((e = search_ie(list, 16, len)) != nullptr && e[1] >= 1) c.msg_flag = e[2];
}

void vsf_send_file_event(uint8_t channel, uint8_t ev, uint8_t type, uint16_t num) {
    const uint8_t body[3] = {type, static_cast<uint8_t>(num >> 8), static_cast<uint8_t>(num)};
    send_event_to_tarn(channel, ev, 3, body);
}

void vsf_send_record_refused(uint8_t channel, uint8_t type, uint16_t num, uint8_t code) {
    const uint8_t body[4] = {type, static_cast<uint8_t>(num >> 8), static_cast<uint8_t>(num), code};
    send_event_to_tarn(channel, VM_EV_RECORD_FULL, 4, body);
    vsf_send_file_event(channel, VM_EV_RECORD_END, type, num);
}

// ---- LEDs and channel states ----

void turnoff_play_led(void) {
    // One LED serves the eight channels, so it goes dark only when none plays. A caller must have
    // taken its own channel out of state 1 first, or the LED stays lit.
    if (!any_in_state(1)) WriteLED(LED_PLAY, 0);
}
void turnoff_record_led(void) {
    if (!any_in_state(2)) WriteLED(LED_RECORD, 0);
}
void turnon_play_led(void) { WriteLED(LED_PLAY, 1); }
void turnon_record_led(void) { WriteLED(LED_RECORD, 1); }

// Returns 0 when every channel is idle and 1 as soon as one is not.
int vsf_check_all_ch_idle(void) {
    for (auto& c : vsf_chan)
        if (c.state != 0) return 1;
    return 0;
}

// Changes the state and LED alone; no play or record is started. A kind other than 1 or 2 has no
// effect.
void vsf_set_channel_busy(int channel, int kind) {
    if (!valid_channel(channel)) return;
    if (kind == 1) {
        vsf_chan[channel].state = 1;
        turnon_play_led();
        mt_printf(" - set channel[%d] to be [PLAY] state -\r\n\r\n", channel);
    } else if (kind == 2) {
        vsf_chan[channel].state = 2;
        turnon_record_led();
        mt_printf(" - set channel[%d] to be [RECORD] state -\r\n\r\n", channel);
    }
}

void vsf_set_channel_idle(int channel, int kind) {
    if (!valid_channel(channel)) return;
    // The state is cleared before the LED calls because they look for channels still in that
    // state. Files, flags and threads are not touched here.
    vsf_chan[channel].state = 0;
    if (kind == 1) turnoff_play_led();
    if (kind == 2) turnoff_record_led();
    mt_printf(" - set channel[%d] to be [IDLE] state -\r\n\r\n", channel);
}

// Logs channels as 1 to 8, whereas the busy and idle messages above log them as 0 to 7.
void vsf_display_channel_state(void) {
    for (int i = 0; i < VSF_CHANNELS; i++) {
        uint8_t st = vsf_chan[i].state;
        if (st == 2)
            mt_printf(" - channel[%d] state -> record state\r\n\r\n", i + 1);
        else if (st == 1)
            mt_printf(" - channel[%d] state -> play state\r\n\r\n", i + 1);
        else
            mt_printf(" - channel[%d] state -> idle state\r\n\r\n", i + 1);
    }
}

int check_preamble_msg(const char* path) { return path && file_opens(path) ? 1 : 0; }

// Only blocks the caller for 200 ms; no data is sent from here.
void send_null_data_twise(void) { msleep(200); }

int check_all_ppt_exist(int channel, int set) {
    if (!valid_channel(channel)) return 0;
    const PromptList& l = vsf_chan[channel].ppt_list;
    // The count is capped at the array size so that the loop stays inside entry. An empty list
    // gives 1.
    int n = l.count < PPT_LIST_MAX ? l.count : PPT_LIST_MAX;
    for (int i = 0; i < n; i++) {
        char path[40];
        if (vs_prompt_path(path, set, l.entry[i]) != 0 || !file_opens(path)) return 0;
    }
    return 1;
}

// ---- forced idle ----

void vsf_remove_play_lock_state(int channel) {
    if (!valid_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    // Dropping the flag first tells the playback thread to leave. The wait is made without the
    // lock because each step of that thread needs it; 60 ms spans several of its 10 ms passes.
    // Unlike stop_play, this path sends no play-end event.
    c.play_flag = 0;
    set_channel_mode_vop(static_cast<uint8_t>(channel));
    set_channel_to_idle_mode(static_cast<uint8_t>(channel));
    msleep(60);  // the playback thread sees the flag between frames
    {
        std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
        close_file_locked(c);
        init_channel_flags(channel);
    }
    turnoff_play_led();
}

void vsf_remove_record_lock_state(int channel) {
    if (!valid_channel(channel)) return;
    // The recording has to end before the reset, since init_channel_flags does not close the file
    // and would drop the descriptor.
    vsf_end_recording(channel);
    {
        std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
        init_channel_flags(channel);
    }
    turnoff_record_led();
}

void init_vsf_chan_state(int channel) {
    if (!valid_channel(channel)) return;
    // The state is read once so that both tests see the same value. An idle channel is left
    // untouched.
    uint8_t st = vsf_chan[channel].state;
    if (st == 1) vsf_remove_play_lock_state(channel);
    else if (st == 2) vsf_remove_record_lock_state(channel);
}

// ---- busy channels ----

namespace {
// Either mark is enough, so a channel on which only one of the two is set still counts as
// recording.
bool records(const VsfChan& c) { return c.state == 2 || c.record_flag == 1; }
}  // namespace

// Returns the lowest matching channel. Greeting 5 of set 2 matches only a channel recording that
// same set, while for the other types the set is ignored and the preamble argument narrows the
// match.
int vsf_recording_of(int except, uint8_t type, uint8_t set, uint16_t num, int preamble) {
    for (int i = 0; i < VSF_CHANNELS; i++) {
        const VsfChan& c = vsf_chan[i];
        if (i == except || !records(c) || c.num != num) continue;
        if (type == 0) {
            if (c.mtype == 0 && c.ncode == set) return i;
        } else if (c.mtype != 0 && (preamble < 0 || (c.preamble_flag != 0) == (preamble != 0))) {
            return i;
        }
    }
    return -1;
}

namespace {

// Stops a play as the stop command does and reports it with the type and
// number given.
void stop_play(uint8_t channel, uint8_t type, uint16_t num) {
    VsfChan& c = vsf_chan[channel];
    // The playback thread ends its play with the same exchange, so only one side finds the 1 and
    // idles the DSP for it. The steps below run in either case, and the event goes out even if
    // nothing was playing.
    if (c.play_flag.exchange(0) == 1) {
        set_channel_mode_vop(channel);
        set_channel_to_idle_mode(channel);
    }
    {
        std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
        close_file_locked(c);
        init_channel_flags(channel);
    }
    turnoff_play_led();
    // Retires the thread by moving the channel to a new generation. It does not join, so the
    // handler need not wait for the thread to leave.
    mm_fcdTX_reset(channel);
    vsf_send_file_event(channel, VM_EV_PLAY_END, type, num);
}

}  // namespace

void vsf_end_busy_channel(int channel) {
    if (!valid_channel(channel)) return;
    const VsfChan& c = vsf_chan[channel];
    // Recording is tested first. In the play branch the type and number are passed by value, so
    // they survive the context reset inside stop_play.
    if (records(c)) record_stop(static_cast<uint8_t>(channel), nullptr);  // voice written, file closed, 0xA2
    else if (c.state == 1 || c.play_flag == 1) stop_play(static_cast<uint8_t>(channel), c.mtype, c.num);
}

// ---- handlers ----

int process_channel_state(uint16_t len, uint8_t* body) {
    // The answer has eight bytes whatever the request's length; channels not asked about stay 0.
    // With channel 0 playing, 1 idle and 2 recording, the request 1, 0, 2 forces channel 0 idle
    // and answers 1, 1, 2, 0, 0, 0, 0, 0.
    uint8_t ans[VSF_CHANNELS] = {0};
    int n = len < VSF_CHANNELS ? len : VSF_CHANNELS;
    if (body == nullptr) n = 0;
    for (int i = 0; i < n; i++) {
        bool idle_here = vsf_chan[i].state == 0;
        if (body[i] == 1) {
            if (!idle_here) init_vsf_chan_state(i);
            ans[i] = 1;
        } else {
            ans[i] = idle_here ? 1 : body[i];
        }
    }
    send_event_to_tarn(0, VM_EV_CHANNEL_STATE, sizeof ans, ans);
    return 0;
}

int web_check_system_greeting(int set) {
    // Byte 0 is the set, followed by sixteen 16-bit words, high byte first, with one bit per
    // greeting number.
    uint8_t body[33] = {0};
    body[0] = static_cast<uint8_t>(set);
    for (int g = 1; g <= 100; g++) {
        char path[40];
        if (vs_greeting_path(path, set, g) != 0 || !file_opens(path)) continue;
        // Greeting 1 is word 0, bit 1, so body[2] gets 0x02. Greeting 72 is word 4, bit 8, which
        // falls in the high byte: body[9] gets 0x01.
        int word = g / 16, bit = g % 16;
        if (bit >= 8)
            body[1 + 2 * word] |= static_cast<uint8_t>(1u << (bit - 8));
        else
            body[2 + 2 * word] |= static_cast<uint8_t>(1u << bit);
    }
    send_event_to_tarn(0, VM_EV_GREETING_PRESENCE, sizeof body, body);
    return 0;
}

int check_system_greeting(uint8_t /*channel*/) {
    for (int set = 1; set <= 3; set++) web_check_system_greeting(set);
    return 0;
}

int web_delete_sg(int set, int greeting) {
    char path[40];
    if (vs_greeting_path(path, set, greeting) != 0) return -1;
    return remove_file(path);
}

int check_message_exist(uint8_t channel, uint8_t* cmd) {
    if (!valid_channel(channel)) return 0;
    uint8_t type, set;
    uint16_t num = get_msg_type_lang(vm_channel_cmd(cmd), &type, &set);
    bool found = false;
    char path[40];
    if (type == 17) {
        found = vs_prompt_path(path, set, num) == 0 && file_opens(path);
    } else if (type == 0) {
        found = vs_greeting_path(path, set, num) == 0 && file_opens(path);
    } else if (type == 1 && g_oboard_type == 1) {
        int fd = vs_open_message(num, O_RDONLY, nullptr, false);
        if (fd >= 0) {
            VmFileClose(fd);
            found = true;
        }
    }
    // The type goes in the high four bits and the result in the lowest: a user message that exists
    // answers 0x11, a missing greeting 0x00.
    const uint8_t ans = static_cast<uint8_t>((type << 4) + (found ? 1 : 0));
    send_event_to_tarn(channel, VM_EV_MSG_EXIST, 1, &ans);
    return 0;
}

int delete_msg(uint8_t channel, uint8_t* cmd) {
    if (!valid_channel(channel)) return 0;
    uint8_t type, set;
    uint16_t num = get_msg_type_lang(vm_channel_cmd(cmd), &type, &set);
    // The own channel is left out because its activity is ended just below. The -1 makes a
    // recording of either the message or its preamble block the deletion.
    int other = vsf_recording_of(channel, type, set, num, -1);
    if (other >= 0) {
        // Deleting it would lose the recording in progress.
        mt_printf("F> ch[%d] delete of %d refused: channel %d records it\r\n", channel, num, other);
        vsf_send_file_event(channel, VM_EV_MISSING, type, num);
        return 0;
    }
    // Ends the channel's own play or recording before the removal, so its file is closed by then.
    // The end event of that activity therefore precedes the deleted or missing event.
    vsf_end_busy_channel(channel);
    bool deleted = false;
    if (type == 0) {
        char path[40];
        deleted = vs_greeting_path(path, set, num) == 0 && remove_file(path) == 1;
    } else if (g_oboard_type == 1) {
        // A message need not have a preamble, so this result is ignored and success depends on the
        // message file alone.
        remove_first_message_file(num, true);
        deleted = remove_first_message_file(num, false) == 1;
    }
    {
        std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
        init_channel_flags(channel);
    }
    if (deleted) {
        vsf_send_file_event(channel, VM_EV_DELETED, type, num);
        if (mem_full_check_after_delete(channel) == 0) turnoff_memfull_led();
    } else {
        vsf_send_file_event(channel, VM_EV_MISSING, type, num);
    }
    return 0;
}

int qorm_change_msg_info(uint8_t channel, uint8_t* cmd) {
    if (!valid_channel(channel)) return 0;
    VmChannelCmd c = vm_channel_cmd(cmd);
    VsfChan& ch = vsf_chan[channel];
    ch.info_num = static_cast<uint16_t>((c.at(1) << 8) | c.at(2));
    // Start from the stored header, so that only the elements given change.
    int fd = vs_open_message(ch.info_num, O_RDONLY, nullptr, false);
    if (fd < 0) return 0;
    UsrFileInfo h;
    // A file shorter than the header is left alone: the handler returns before any header field of
    // the context is changed.
    bool whole = VmFileRead(fd, sizeof h, &h) == static_cast<ssize_t>(sizeof h);
    VmFileClose(fd);
    if (!whole) return 0;
    std::memcpy(ch.callee, h.callee, sizeof ch.callee);
    std::memcpy(ch.caller, h.caller, sizeof ch.caller);
    std::memcpy(ch.cli, h.cli, sizeof ch.cli);
    uint8_t lg[4];
    std::memcpy(lg, &h.callee_logical, 4);
    // The stored bytes are low byte first, so 2C 01 00 00 gives 300, unlike the command elements,
    // which carry the high byte first.
    ch.callee_logical = lg[0] | (lg[1] << 8) | (lg[2] << 16) | (static_cast<uint32_t>(lg[3]) << 24);
    std::memcpy(lg, &h.caller_logical, 4);
    ch.caller_logical = lg[0] | (lg[1] << 8) | (lg[2] << 16) | (static_cast<uint32_t>(lg[3]) << 24);
    const uint8_t date[7] = {h.day, h.month, h.year, h.weekday, h.hour, h.minute, h.second};
    std::memcpy(ch.rec_date, date, 7);
    ch.msg_flag = h.flag;
    // The elements follow the type and the two number bytes. They are applied after the stored
    // values so that they override them.
    if (c.len > 3) vsf_take_info_elements(channel, c.body + 3, static_cast<uint16_t>(c.len - 3));
    write_changed_msg_info(channel);
    return 0;
}

int play_start(uint8_t channel, uint8_t* cmd) {
    if (!valid_channel(channel)) return 0;
    VsfChan& c = vsf_chan[channel];
    if (g_uiConId[channel] < 0) {
        mt_printf("F> dsp[%d] is not ready to play voice message\r\n", channel);
        return 0;
    }
    // A nonzero num marks the channel as taken, and the start is dropped without an event. The
    // reset at the end of a play brings it back to 0.
    if (c.num != 0) {
        mt_printf("System Greeting is now working \r\n");
        return 0;
    }
    VmChannelCmd vc = vm_channel_cmd(cmd);
    uint8_t type = vc.at(0), set = vc.at(3);
    uint16_t num = get_msg_type_lang(vc, nullptr, nullptr);
    // Bit 7 of the set asks for a sequence and bits 0 to 2 pick sets 1 to 3. A set of 0x85 gives
    // entries 1 and 3: the engine opens entry 0 first and moves to the next when a file is over.
    if (type == 0 && (num == 22 || num == 72) && (set & 0x80)) {
        c.sg_seq_flag = 1;
        c.ppt_list.count = 0;
        c.ppt_list.index = 0;
        for (int b = 0; b < 3; b++)
            if (set & (1u << b)) c.ppt_list.entry[c.ppt_list.count++] = static_cast<uint16_t>(b + 1);
    }
    // Must be set before the start: the engine reads num again to open the same greeting in the
    // next set of a sequence.
    c.num = num;
    set_channel_flag_to_play(channel, type, set, num);
    return 0;
}

int moh_play_start(uint8_t channel, uint8_t* cmd) {
    if (!valid_channel(channel)) return 0;
    VsfChan& c = vsf_chan[channel];
    if (g_uiConId[channel] < 0) {
        mt_printf("F> dsp[%d] is not ready to play moh\r\n", channel);
        return 0;
    }
    VmChannelCmd vc = vm_channel_cmd(cmd);
    uint8_t type = vc.at(0), set = vc.at(3);
    uint16_t num = get_msg_type_lang(vc, nullptr, nullptr);
    // In contrast to play_start, a busy channel is not refused; what it does is ended first.
    vsf_end_busy_channel(channel);
    if (num < 1 || num > 100) {
        {
            std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
            init_channel_flags(channel);
        }
        vsf_send_file_event(channel, VM_EV_MISSING, type, num);
        return 0;
    }
    // Set after the channel was ended, since the reset made there would clear it. With the flag
    // on, the engine rewinds at the end of the file instead of stopping.
    c.moh_loop = 1;
    c.num = num;
    set_channel_flag_to_play(channel, type, set, num);
    return 0;
}

int play_stop(uint8_t channel, uint8_t* cmd) {
    if (!valid_channel(channel)) return 0;
    uint8_t type;
    // The play-end event carries the type and number of the command, not those of the file that
    // was playing.
    uint16_t num = get_msg_type_lang(vm_channel_cmd(cmd), &type, nullptr);
    stop_play(channel, type, num);
    return 0;
}

void qorm_end_play(int channel) {
    if (!valid_channel(channel)) return;
    VsfChan& c = vsf_chan[channel];
    // Copied now because the reset below clears them before the event is sent. The playback thread
    // itself calls this function when its play is over, so it must not join that thread.
    uint8_t type = c.mtype;
    uint16_t num = c.num;
    set_channel_mode_vop(static_cast<uint8_t>(channel));
    set_channel_to_idle_mode(static_cast<uint8_t>(channel));
    c.play_flag = 0;
    {
        std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
        close_file_locked(c);
        init_channel_flags(channel);
    }
    turnoff_play_led();
    vsf_send_file_event(static_cast<uint8_t>(channel), VM_EV_PLAY_END, type, num);
    // For channel 2 the mask is 4. The bit is cleared before the disconnect, so a later end of
    // play on this channel does not release the connection again.
    if (test_flag_play & (1u << channel)) {
        test_flag_play = static_cast<uint8_t>(test_flag_play & ~(1u << channel));
        mt_printf("play stopped. test_flag_play(%d) = %d \r\n", channel, test_flag_play);
        qx_disconnect_voice(static_cast<uint8_t>(channel));
        mt_printf("play stopped. qx_disconnect_voice(%d) \r\n", channel);
    }
}
