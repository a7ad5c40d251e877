// Recording: record start and stop commands, the record sink that the DSP
// library's receive thread feeds with recorded voice, and the record thread
// that ends recordings whose partition filled up.
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "VAPI/common/vapi/vapi_types.h"
#include "core/board.h"
#include "core/brd_thread.h"
#include "core/callid_set.h"
#include "core/dispatch.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_handlers.h"

std::atomic<uint8_t> gbRecordMsg{1};

namespace {

constexpr uint8_t LED_RECORD = 4;
constexpr int kVoiceOffset = 20;  // voice bytes in a recorded-voice event
constexpr int kHeaderLen = static_cast<int>(sizeof(UsrFileInfo));

bool valid_channel(int ch) { return ch >= 0 && ch < VSF_CHANNELS; }

void reset_channel(int channel) {
    std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
    init_channel_flags(channel);
}

// Failure at the start: the channel is reset and the pair 0xA7, 0xA2 goes out.
void refuse(uint8_t channel, uint8_t type, uint16_t num, uint8_t code) {
    reset_channel(channel);
    if (type == 1 && code != VM_FULL_REFUSED) memory_led_control(1);
    vsf_send_record_refused(channel, type, num, code);
}

// Writes the collected voice, syncs and closes the file (lock held).
void flush_and_close_locked(int channel) {
    VsfChan& c = vsf_chan[channel];
    if (c.fd < 0) return;
    if (c.buf_pos > 0) {
        int n = std::min<int>(c.buf_pos, VSF_RECORD_BLOCK);
        ssize_t w = VmFileWrite(c.fd, static_cast<size_t>(n), c.buffer);
        if (w != n) mt_printf("ch : %d, wlen : %d, lencnt : %d \r\n", channel, static_cast<int>(w), 0);
    }
    c.buf_pos = 0;
    fsync(c.fd);
    VmFileClose(c.fd);
    c.fd = -1;
}

// Takes the DSP out of record mode once the flag was cleared by the caller.
void dsp_leave_record(int channel) {
    set_channel_mode_vop(static_cast<uint8_t>(channel));
    set_channel_to_idle_mode(static_cast<uint8_t>(channel));
}

// A start the channel cannot take: a number out of range, no DSP
// connection, a play running, or the same file recording on another channel
// (one of the two would be lost).
bool start_refused(uint8_t channel, uint8_t type, uint8_t set, uint16_t num, bool preamble) {
    const char* why = nullptr;
    char path[40];
    // A number the store has no file for is refused as such, not as a full
    // memory.
    if ((type == 0 && vs_greeting_path(path, set, num) != 0) || (type == 1 && num > VS_MAX_MESSAGE))
        why = "no such message number";
    else if (g_uiConId[channel] < 0) why = "no DSP connection";
    else if (vsf_chan[channel].state == 1 || vsf_chan[channel].play_flag) why = "channel plays";
    else if (vsf_recording_of(channel, type, set, num, preamble ? 1 : -1) >= 0) why = "another channel records it";
    if (why == nullptr) return false;
    mt_printf("F> dsp[%d] cannot record (%s)\r\n", channel, why);
    vsf_send_record_refused(channel, type, num, VM_FULL_REFUSED);
    return true;
}

// A recording still running on the channel ends in the record_stop order
// (no event) and the channel is reset before the next one.
void end_running(uint8_t channel) {
    if (vsf_chan[channel].state != 2 && !vsf_chan[channel].record_flag) return;
    mt_printf("set_channel_mode_vop\n");
    mt_printf("set_channel_to_idle_mode\n");
    vsf_end_recording(channel);
    reset_channel(channel);
}

// A recording begun wakes the record thread; while no channel records it
// sleeps on the gate. Never destroyed: the detached thread may still wait on
// it while the program exits.
BrdWakeGate& g_recordGate = *new BrdWakeGate;

void* record_thread(void*) {
    setthreadname("_RecordMsgThread");
    while (gbRecordMsg) {
        const uint64_t seen = brd_wake_seen(&g_recordGate);
        bool recording = false;
        for (int ch = 0; ch < VSF_CHANNELS; ch++) {
            if (vsf_chan[ch].record_flag != 1) continue;
            recording = true;
            if (vsf_chan[ch].stop_request == 1) rx_stop_record(ch);
        }
        if (recording) msleep(10);
        else brd_wake_wait(&g_recordGate, seen, 1000);
    }
    return nullptr;
}

}  // namespace

int vsf_end_recording(int channel) {
    if (!valid_channel(channel)) return 0;
    bool was = vsf_chan[channel].record_flag.exchange(0) == 1;
    if (was) dsp_leave_record(channel);
    std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
    flush_and_close_locked(channel);
    return was ? 1 : 0;
}

int set_channel_record_info(uint8_t channel, uint8_t* cmd) {
    if (!valid_channel(channel)) return 0;
    VmChannelCmd c = vm_channel_cmd(cmd);
    if (c.len > 3) vsf_take_info_elements(channel, c.body + 3, static_cast<uint16_t>(c.len - 3));
    return 1;
}

int msg_delete_before_record(uint8_t type, uint8_t set, uint16_t num) {
    char path[40];
    if (type == 0) {
        if (vs_greeting_path(path, set, num) == 0) remove_file(path);
    } else if (type == 1 && g_oboard_type == 1) {
        for (bool pre : {true, false}) {
            int p = 0;
            int fd = vs_open_message(num, O_RDONLY, &p, pre);
            if (fd < 0) continue;
            VmFileClose(fd);
            if ((pre ? vs_preamble_path(path, p, num) : vs_message_path(path, p, num)) == 0) remove_file(path);
        }
    }
    return 0;
}

int preamble_msg_delete_before_record(uint16_t) { return 0; }

int mm_set_channel_record(uint8_t channel) {
    if (!valid_channel(channel)) return 0;
    record_connect_voice(channel);
    vsf_chan[channel].frame_count = 0;
    set_flow_control_disable(channel);
    set_channel_mode_to_record(channel);
    return 1;
}

int set_channel_flag_to_record(uint8_t channel, uint8_t type, uint8_t set, uint16_t num) {
    if (!valid_channel(channel)) return 0;
    VsfChan& c = vsf_chan[channel];
    int fd = -1;
    {
        std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
        c.ncode = set;
        c.fd = -1;
        c.num = num;
        c.mtype = type;
    }
    if (type == 0) {
        if (vs_greeting_path(c.fname, set, num) == 0) fd = VmFileOpen(c.fname, VM_OPEN_CREATE);
        c.partition = 1;
    } else if (!c.preamble_flag) {
        if (write_usr_file_info(channel) != 1) {
            refuse(channel, type, num, VM_FULL_MESSAGE_AREA);
            return 0;
        }
        fd = VmFileOpen(c.fname, O_RDWR);
        if (fd >= 0 && VmFileSeek(fd, kHeaderLen, SEEK_SET) != kHeaderLen) {
            VmFileClose(fd);
            fd = -1;
        }
    } else {
        int p = find_highestfreenand();
        if (p != 0 && vs_preamble_path(c.preamble, p, num) == 0) {
            fd = VmFileOpen(c.preamble, VM_OPEN_CREATE);
            c.partition = static_cast<uint8_t>(p);
            if (fd >= 0) write_pream_file_name(channel);
        }
    }
    if (fd < 0) {
        refuse(channel, type, num, VM_FULL_MESSAGE_AREA);
        return 0;
    }
    {
        std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
        c.fd = fd;
        c.buf_pos = 0;
        c.stop_request = 0;  // a stale flag must not end this recording at once
        c.mtype = type;
        c.state = 2;
        c.record_flag = 1;
    }
    brd_wake_kick(&g_recordGate);
    WriteLED(LED_RECORD, 1);
    mm_set_channel_record(channel);
    return 1;
}

int record_start(uint8_t channel, uint8_t* cmd) {
    if (!valid_channel(channel)) return 0;
    uint8_t type, set;
    uint16_t num = get_msg_type_lang(vm_channel_cmd(cmd), &type, &set);
    if (start_refused(channel, type, set, num, false)) return 0;
    end_running(channel);
    uint8_t code = 0;
    if (memory_check(channel, &code, type)) {
        refuse(channel, type, num, code);
        return 0;
    }
    msg_delete_before_record(type, set, num);
    if (type == 1) {
        set_channel_record_info(channel, cmd);
        mt_printf("set_channel_flag_to_record ch(%d), ncode(%d), num(%d)\r\n", channel, set, num);
    } else if (type == 0) {
        mt_printf("set_channel_flag_to_record ncode(%d), num(%d)\r\n", set, num);
    } else {
        return 0;
    }
    set_channel_flag_to_record(channel, type, set, num);
    return 0;
}

int record_stop(uint8_t channel, uint8_t* /*cmd*/) {
    if (!valid_channel(channel)) return 0;
    VsfChan& c = vsf_chan[channel];
    mt_printf("record_stop :: %d,  fd(%d), rx_flag(%d)\r\n", channel, c.fd, c.record_flag.load());
    vsf_end_recording(channel);
    uint8_t type;
    uint16_t num;
    {
        std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
        type = c.mtype;
        num = c.num;
        init_channel_flags(channel);
    }
    vsf_send_file_event(channel, VM_EV_RECORD_END, type, num);
    turnoff_record_led();
    return 0;
}

int preamble_record_start(uint8_t channel, uint8_t* cmd) {
    if (!valid_channel(channel)) return 0;
    uint8_t type, set;
    uint16_t num = get_msg_type_lang(vm_channel_cmd(cmd), &type, &set);
    if (start_refused(channel, type, set, num, true)) return 0;
    end_running(channel);
    uint8_t code = 0;
    if (memory_check(channel, &code, type)) {
        refuse(channel, type, num, code);
        return 0;
    }
    vsf_chan[channel].preamble_flag = 1;
    preamble_msg_delete_before_record(num);
    set_channel_flag_to_record(channel, type, set, num);
    return 0;
}

int preamble_record_stop(uint8_t channel, uint8_t* cmd) {
    if (!valid_channel(channel)) return 0;
    uint8_t type;
    uint16_t num = get_msg_type_lang(vm_channel_cmd(cmd), &type, nullptr);
    vsf_end_recording(channel);
    reset_channel(channel);
    vsf_send_file_event(channel, VM_EV_RECORD_END, type, num);
    turnoff_record_led();
    return 0;
}

// ---- record sink (DSP library's receive thread) ----

int write_msg_buf(int channel, uint32_t conn_id, const SGtlMsg* msg) {
    if (!valid_channel(channel) || g_uiConId[channel] < 0 ||
        static_cast<uint32_t>(g_uiConId[channel]) != conn_id)
        return 0;
    if (msg == nullptr || msg->fifo == nullptr || msg->fifo_size < static_cast<uint32_t>(kVoiceOffset))
        return 0;
    VsfChan& c = vsf_chan[channel];
    // A channel that does not record is not waited for: its lock may be held
    // by its playback thread, which waits for this thread to deliver the
    // DSP's answer.
    if (!c.record_flag) return 0;
    std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
    if (!c.record_flag || c.fd < 0) return 0;  // not recording (any more): dropped
    if (drv_memory_check(c.partition)) {
        c.stop_request = 1;
        return 0;
    }
    const uint8_t* f = msg->fifo;
    c.last_fcode = fifo_get16(f + 4);
    uint32_t n = fifo_get16(f + 18);
    n = std::min<uint32_t>(n, msg->fifo_size - kVoiceOffset);
    const uint8_t* voice = f + kVoiceOffset;
    uint32_t done = 0;
    while (done < n) {
        uint32_t room = static_cast<uint32_t>(VSF_RECORD_BLOCK - c.buf_pos);
        uint32_t take = std::min(room, n - done);
        std::memcpy(c.buffer + c.buf_pos, voice + done, take);
        c.buf_pos += static_cast<int32_t>(take);
        done += take;
        if (c.buf_pos == VSF_RECORD_BLOCK) {
            ssize_t w = VmFileWrite(c.fd, VSF_RECORD_BLOCK, c.buffer);
            c.buf_pos = 0;
            if (w != VSF_RECORD_BLOCK)
                mt_printf("ch : %d, wlen : %d, lencnt : %d \r\n", channel, static_cast<int>(w),
                          static_cast<int>(n - done));
        }
    }
    return static_cast<int>(n);
}

int mm_fcdRxHandle(uint32_t conn_id, SGtlMsg* msg) {
    int r = 0;
    for (int ch = 0; ch < VSF_CHANNELS; ch++)
        if (g_uiConId[ch] >= 0 && static_cast<uint32_t>(g_uiConId[ch]) == conn_id)
            r = write_msg_buf(ch, conn_id, msg);
    return r;
}

// ---- record thread ----

int rx_stop_record(int channel) {
    if (!valid_channel(channel)) return 0;
    VsfChan& c = vsf_chan[channel];
    c.stop_request = 0;
    if (c.record_flag.exchange(0) != 1) return 0;  // a stop got there first
    uint8_t code;
    if (c.partition == 1) {
        code = VM_FULL_GREETING;
    } else {
        bool all = drv_memory_check(21) && drv_memory_check(22);
        if (nand31_exist) all = all && drv_memory_check(31) && drv_memory_check(32);
        code = all ? VM_FULL_MESSAGE_AREA : VM_FULL_PARTITION;
        if (all) memory_led_control(1);
    }
    dsp_leave_record(channel);
    uint8_t type;
    uint16_t num;
    {
        std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
        flush_and_close_locked(channel);
        type = c.mtype;
        num = c.num;
        init_channel_flags(channel);
    }
    vsf_send_record_refused(static_cast<uint8_t>(channel), type, num, code);
    turnoff_record_led();
    return 1;
}

int RecordThreadStart(void) {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        // Cleared before the thread runs, so that a full partition seen
        // meanwhile is not forgotten.
        for (auto& c : vsf_chan) c.stop_request = 0;
        pthread_t t;
        result = brd_thread_create(&t, "_RecordMsgThread", 0, 64 * 1024, true, record_thread, nullptr);
        if (result != 0) mt_printf("RecordThreadStart: thread not created (%d)\r\n", result);
    });
    return result == 0 ? 0 : -1;
}
