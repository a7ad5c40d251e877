// Voice connections, DSP channel modes and TDM timeslots (see voice_conn.h).
#include "voicemail/voice_conn.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>

#include "VAPI/common/ut/ut.h"
#include "core/board.h"
#include "core/brd_io.h"
#include "core/callid_set.h"
#include "core/dispatch.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "core/tarn_handlers.h"
#include "plat/plat_dev.h"
#include "voicemail/dsp_setup.h"
#include "voicemail/email_queue.h"
#include "voicemail/vm_dsp_track.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_chan.h"
#include "voicemail/vsf_handlers.h"

// An entry of -1 means the channel has no connection, and create, disconnect and release all test
// for that. A live entry equals its channel number, because CreatePOTSEndPointPort passes the
// channel as the connection id.
int g_uiConId[VM_CONID_COUNT] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                 -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
// Indexed by channel; the value is the timeslot given to VAPI_CreateConnection. Entries 0 to 31
// map to themselves and the last one goes back to 0.
uint8_t TimeSlot_tarv[33] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 0};
uint16_t g_wPacket_Mode_Fifo4[VC_CHANNELS] = {};
uint16_t g_wPacket_Mode_Fifo5[VC_CHANNELS] = {};
// Each stays -1 until tdm_Init_Highway_Control_Register opens it; write_slot skips a negative
// descriptor.
int fd_highway0_Start = -1, fd_highway0_End = -1, fd_highway1_Start = -1, fd_highway1_End = -1;
int fd_highway2_Start = -1, fd_highway2_End = -1;  // fd_mute, fd_brdtype: core/brd_io
uint32_t g_maxTdmAssgin = 0;
uint8_t g_ucFlag = 0;

namespace {

constexpr int kLog = 4;
// Create and destroy accept this status as success along with 0.
constexpr VapiStatus kPending = -68012;

bool valid(int ch) { return ch >= 0 && ch < VC_CHANNELS; }
bool ulaw_nation() { return g_nation == NATION_ULAW; }

// The caller holds vsf_chan_lock of the channel. The data is synced before the close, and setting
// fd to -1 makes a second call do nothing, which qx_disconnect_voice relies on when it closes
// again after a play or record end.
void close_file_locked(VsfChan& c) {
    if (c.fd >= 0) {
        fsync(c.fd);
        VmFileClose(c.fd);
        c.fd = -1;
    }
}

// Voice mode and then idle, the order every play and record end uses.
void back_to_idle(uint8_t ch) {
    set_channel_mode_vop(ch);
    set_channel_to_idle_mode(ch);
}

// Patches a copy of the command record, so the shared table keeps its prepared values for the next
// channel that sends the same type.
int send_patched(uint8_t ch, int type, int param, uint16_t value) {
    PassThruRecord r = g_stPassThruCmds[static_cast<size_t>(type)];
    pt_set_param(&r, param, value);
    return pt_send_copy(ch, type, r);
}

void write_slot(int fd, int slot) {
    uint8_t b = static_cast<uint8_t>(slot);
    if (fd >= 0) (void)plat_dev_write(fd, &b, 1);
}

}  // namespace

// Opens the same device once for each function and ties each descriptor to its function number by
// ioctl. Calling it again is harmless for descriptors already open, and one whose open failed is
// still negative, so the next call tries it again.
void tdm_Init_Highway_Control_Register(void) {
    struct Fn {
        int* fd;
        unsigned long function;
        const char* fail;
    };
    const Fn fns[] = {
        {&fd_highway0_Start, 4, "[HOLTA][TDM] Highway0 START control FD open fail"},
        {&fd_highway0_End, 5, "[HOLTA][TDM] Highway0 END control FD open fail"},
        {&fd_highway1_Start, 6, "[HOLTA][TDM] Highway1 START control FD open fail"},
        {&fd_highway1_End, 7, "[HOLTA][TDM] Highway1 END control FD open fail"},
        {&fd_highway2_Start, 8, "[HOLTA][TDM] Highway2 START control FD open fail"},
        {&fd_highway2_End, 9, "[HOLTA][TDM] Highway2 END control FD open fail"},
        {&fd_mute, 10, "[HOLTA][TDM] fd_mute control FD open fail"},
    };
    for (const Fn& f : fns) {
        if (*f.fd >= 0) continue;  // kept open from an earlier call
        *f.fd = plat_dev_open("/dev/zelkmisc", O_RDWR | O_NONBLOCK);
        if (*f.fd < 0) {
            std::printf("%s", f.fail);
            std::fflush(stdout);
            continue;
        }
        plat_dev_ioctl(*f.fd, f.function, nullptr);
    }
    if (fd_brdtype < 0) {
        fd_brdtype = plat_dev_open("/dev/zelkmisc", O_RDONLY | O_NONBLOCK);
        if (fd_brdtype < 0) {
            mt_printf("[ERROR] fd_brdtype open failed\n\r");
        } else {
            plat_dev_ioctl(fd_brdtype, 11, nullptr);
            mt_printf("[DEBUG] fd_brdtype open SUCCESS\n\r");
        }
    }
}

// Registers the expected result, asks for the connection, then either completes or withdraws the
// registration. A pending status counts as created, so an id returned in asynchronous mode may
// belong to a connection whose result is still to come.
int vm_create_endpoint(uint32_t id, uint32_t device, uint8_t async, uint16_t type, uint16_t timeslot,
                       uint8_t codec, const char* fail_text) {
    SRequest req{};
    InitRequestStruct(&req, async == 1 ? CheckResult_PEP : nullptr, async);
    SResultNode* node = nullptr;
    // The node goes in before the request, since an asynchronous result could arrive before
    // VAPI_CreateConnection returns and must find its entry by request id.
    AddResNode(&node, id, 0, req.uiReqId, nullptr);
    UT_Log(kLog, 1, "**********ENABLE_REG_EVT_CBK\n");
    VapiStatus st = VAPI_CreateConnection(device, static_cast<ConnId>(id), type, timeslot, codec, &req, nullptr);
    // Without asynchronous mode the request carries no callback, so the result is handed to
    // CheckResult_PEP here by hand.
    if (st == 0 && async != 1) CheckResult_PEP(id, 0, st, nullptr, 0, req.uiReqId);
    if (st == 0 || st == kPending) return static_cast<int>(id);
    UT_Log(kLog, 7, "%s", fail_text);
    // No result will come for a refused request, so its node is taken out again.
    CleanUp(node, 0, 0);
    return -1;
}

// The channel number serves as connection id and also picks the timeslot: channel 3 asks for id 3
// on TimeSlot_tarv[3], which is 3.
int CreatePOTSEndPointPort(int channel, uint32_t device, uint8_t async, uint16_t type) {
    if (!valid(channel)) return -1;
    UT_Log(kLog, 1, "Creating uiConId=%u on uiDevId=%u, TimeSlot_tarv[%d]\n", static_cast<unsigned>(channel),
           device, TimeSlot_tarv[channel]);
    int id = vm_create_endpoint(static_cast<uint32_t>(channel), device, async, type, TimeSlot_tarv[channel],
                                g_TDMCodec, "CreatePOTSEndPoint : Unable to create connection\n");
    if (id >= 0) UT_Log(kLog, 1, "CreatePOTSEndPointPort :EXIT with SUCCESS\n");
    else UT_Log(kLog, 7, "CreatePOTSEndPoint :EXIT with FAILURE\n");
    return id;
}

int Vapi_Create_Channel(int channel) {
    if (!valid(channel)) return -1;
    int id = CreatePOTSEndPointPort(channel, g_uiDevID, g_ucFlag, 2);
    // Stored before the commands below, and also on failure, where -1 leaves the channel marked as
    // unconnected.
    g_uiConId[channel] = id;
    if (id >= 0) {
        UT_Log(kLog, 1, "Create Connection[%d]=%d\n", channel, id);
        UT_Log(kLog, 1, "VAPI_RegisterEventCallback >>> ###########\n");
        VAPI_RegisterEventCallback(static_cast<uint32_t>(id), 0, nullptr);
    } else {
        UT_Log(kLog, 7, "%%%%%%%%%%%%%%%%%%%%%%%%%%Unable to Create Connection\n");
    }
    UT_Log(kLog, 1, "Channels Created[%d]=%d $$$$$$$$$$$$$$$$$$$$$$$$$$\n", channel, id);
    if (id < 0) return -1;

    // Diagnostic redirection for channels with tracing switched on. The channel is put to idle
    // first and voice is opened again at the end, after the redirects and trace points are set.
    if (g_udtrace[channel]) {
        Set_PassThru_Cmd(channel, PT_VOICE_IDLE);
        Set_PassThru_Redirect(g_ud_dir);
        Set_PassThru_Cmd(channel, PT_TDM_REDIR_A_ON);
        Set_PassThru_Cmd(channel, PT_TDM_REDIR_B_ON);
        UT_Log(kLog, 1, "UD_TDM_REDIRECT_CSMENCAPS >>> \r\n");
        // The low four bits request the packet redirect and bit 0x80 records that it was switched
        // on. A value of 0x01 becomes 0x81 here, and Vapi_Destroy_Channel masks it back to 0x01,
        // so the request outlives the connection.
        if (g_udSPU[channel] & 0x0F) {
            Set_PassThru_Cmd(channel, PT_SPU_REDIR_A_ON);
            Set_PassThru_Cmd(channel, PT_SPU_REDIR_B_ON);
            UT_Log(kLog, 1, "UD_PACKET_REDIRECT_CSMENCAPS >>> \r\n");
            for (int t : {PT_SPU_POINT_1, PT_SPU_POINT_2, PT_SPU_POINT_3})
                send_patched(static_cast<uint8_t>(channel), t, 1, 1);
            g_udSPU[channel] |= 0x80;
        }
        Set_PassThru_Cmd(channel, PT_TRACE_POINT_ON);
        Set_PassThru_Cmd(channel, PT_TRACE_ON);
        Set_PassThru_Cmd(channel, PT_VOPENA);
        // Remembers that tracing was set up, so that Vapi_Destroy_Channel undoes it even if
        // g_udtrace has been cleared in the meantime.
        g_udsetch[channel] = 1;
    }
    return 0;
}

// Undoes the trace redirects while the connection still exists, then disables and destroys it.
// Returns 0 on success or pending, -1 for a bad or unconnected channel, else the library's status.
int Vapi_Destroy_Channel(int channel) {
    if (!valid(channel) || g_uiConId[channel] < 0) return -1;
    if (g_udtrace[channel] || g_udsetch[channel] == 1) {
        g_udsetch[channel] = 0;
        Set_PassThru_Cmd(channel, PT_TDM_REDIR_A_OFF);
        Set_PassThru_Cmd(channel, PT_TDM_REDIR_B_OFF);
        UT_Log(kLog, 1, "UD_TDM_REDIRECT >>> DISABLE\r\n");
        if (g_udSPU[channel]) {
            Set_PassThru_Cmd(channel, PT_SPU_REDIR_A_OFF);
            Set_PassThru_Cmd(channel, PT_SPU_REDIR_B_OFF);
            UT_Log(kLog, 1, "UD_PACKET_REDIRECT >>> DISABLE\r\n");
            for (int t : {PT_SPU_POINT_1, PT_SPU_POINT_2, PT_SPU_POINT_3})
                send_patched(static_cast<uint8_t>(channel), t, 1, 0);
            g_udSPU[channel] &= 0x0F;
        }
        Set_PassThru_Cmd(channel, PT_TRACE_POINT_OFF);
        Set_PassThru_Cmd(channel, PT_TRACE_OFF);
    }
    ConnId id = static_cast<ConnId>(g_uiConId[channel]);
    VAPI_DisableConnection(id, nullptr);
    VapiStatus st = VAPI_DestroyConnection(id, nullptr);
    int rc = 0;
    if (st == 0 || st == kPending) {
        UT_Log(kLog, 1, "############################ Port=%d, Connection %d Destroyed \n", channel,
               static_cast<int>(id));
    } else {
        UT_Log(kLog, 7, "Unable to destroy connection\n");
        if (tr1_Flag) mt_printf("Unable to destroy connection\n");
        rc = st;
    }
    // The id is dropped even when the destroy failed, so qx_connect_voice will not refuse the
    // channel as already connected.
    g_uiConId[channel] = -1;
    return rc;
}

// Returns 1 only when the connection was created and the voice open was sent; a channel that is
// already connected gives 0 and is left as it is.
int qx_connect_voice(uint8_t channel) {
    if (!valid(channel)) return 0;
    if (g_uiConId[channel] >= 0) {
        UT_Log(kLog, 1, "Process_VUREZ_Msg : Vapi_Create_Channel(%d) aleady ??? \r\n", channel);
        return 0;
    }
    int rc = Vapi_Create_Channel(channel);
    if (tr_bt_Flag) mt_printf("%06ld qx_connect_voice : ch(%d), conid(%d)\r\n",
                              static_cast<long>(vm_timer_ticks.load()), channel, g_uiConId[channel]);
    if (rc != 0) return 0;
    // reset_fields does not touch these two, so they survive the init_channel_flags calls made
    // while the channel stays connected.
    vsf_chan[channel].frame_len = 160;
    vsf_chan[channel].pack = 20;
    Set_PassThru_TxGain(channel, 23, 23);
    // Voice options stay prepared by nation in each send of record 8; the
    // connect itself sends the voice open only.
    return Set_PassThru_Cmd(channel, PT_VOPENA) == 0 ? 1 : 0;
}

// Ends a running play, then a running recording, closes any file left, resets the channel and
// destroys the connection last, because the mode commands before it still need the connection.
// Returns 1 even when the channel had no connection.
int qx_disconnect_voice(uint8_t channel) {
    if (!valid(channel)) return 0;
    VsfChan& c = vsf_chan[channel];
    // The atomic exchange clears the flag and tests it in one step, so of two threads ending the
    // same play only one does the work below.
    if (c.play_flag.exchange(0) == 1) {
        back_to_idle(channel);
        mt_printf("\r\n tx_flag == TRUE \r\n");
        {
            // std::mutex is not recursive, so it is held just for the close and released before
            // the other helpers run.
            std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
            close_file_locked(c);
        }
        mm_fcdTX_reset(channel);
        c.state = 0;
        turnoff_play_led();
    }
    // Only read here, not exchanged, because vsf_end_recording clears the flag itself.
    if (c.record_flag == 1) {
        mt_printf("\r\n rx_flag == TRUE \r\n");
        vsf_end_recording(channel);  // flag, voice and idle, rest of the buffer, sync, close
        c.state = 0;
        turnoff_record_led();
    }
    {
        // Catches a file left open with neither flag set. It has to come before
        // init_channel_flags, which overwrites fd with -1 without closing it.
        std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
        close_file_locked(c);
    }
    init_channel_flags(channel);
    mt_printf("qx_disconnect : g_uiConId(%d)\r\n", g_uiConId[channel]);
    if (g_uiConId[channel] >= 0) {
        Vapi_Destroy_Channel(channel);
        mt_printf("Vapi_Destroy_Channel(%d)\r\n", channel);
    }
    g_uiConId[channel] = -1;
    return 1;
}

// Weak, like check_dsp_channels: tests of the board core put a recorder in
// its place.
__attribute__((weak)) int vsf_release_channel(int channel) {
    // An unconnected channel is left entirely alone, unlike in qx_disconnect_voice, which still
    // closes the file and resets the flags.
    if (!valid(channel) || g_uiConId[channel] < 0) return 0;
    VsfChan& c = vsf_chan[channel];
    uint8_t ch = static_cast<uint8_t>(channel);
    if (tr_bt_Flag) mt_printf("check dsp channels for tx and destroy channel[%d]!!\r\n", channel);
    c.thread_alive = 0;
    // Both flags are taken before any mode command is sent; the saved rec value later decides
    // whether the buffer is written out.
    bool rec = c.record_flag.exchange(0) == 1;
    bool play = c.play_flag.exchange(0) == 1;
    if (rec) back_to_idle(ch);
    if (play) back_to_idle(ch);
    {
        // The collected voice of a recording is written before the close.
        std::lock_guard<std::mutex> l(vsf_chan_lock[channel]);
        if (rec && c.fd >= 0 && c.buf_pos > 0) {
            VmFileWrite(c.fd, static_cast<size_t>(c.buf_pos), c.buffer);
            c.buf_pos = 0;
        }
        close_file_locked(c);
    }
    Vapi_Destroy_Channel(channel);
    init_channel_flags(channel);
    return 1;
}

// Weak: tests of the board core's restart paths put a recorder in its place.
__attribute__((weak)) int check_dsp_channels(int channel) {
    // The wait is spent only when a channel was really released; an idle one returns at once.
    if (vsf_release_channel(channel) != 1) return 0;
    // A restart follows: the DSP gets its time to let the channel go.
    msleep(200);
    return 1;
}

int set_channel_to_idle_mode(uint8_t ch) { return Set_PassThru_Cmd(ch, PT_VOICE_IDLE); }

// In the mode words the high byte follows the nation, 0x04 for mu-law and 0x05 otherwise, and the
// low byte follows the mode. They must be set before the command is sent. Of the three mode
// setters, only this one also calls write_prompt_start.
int set_channel_mode_vop(uint8_t ch) {
    if (!valid(ch)) return -1;
    write_prompt_start(ch, 0);
    g_wPacket_Mode_Fifo4[ch] = ulaw_nation() ? 0x0400 : 0x0500;
    g_wPacket_Mode_Fifo5[ch] = ulaw_nation() ? 0x0410 : 0x0510;
    return Set_PassThru_Cmd(ch, PT_PACKET_MODE);
}

// Recording uses the same value in both words, and its own command instead of PT_PACKET_MODE.
int set_channel_mode_to_record(uint8_t ch) {
    if (!valid(ch)) return -1;
    g_wPacket_Mode_Fifo4[ch] = ulaw_nation() ? 0x0401 : 0x0501;
    g_wPacket_Mode_Fifo5[ch] = ulaw_nation() ? 0x0401 : 0x0501;
    return Set_PassThru_Cmd(ch, PT_RECORD_MODE);
}

// Differs from voice mode only in the first word, for example 0x0402 against 0x0400 for mu-law;
// the command is the same.
int set_channel_mode_to_play(uint8_t ch) {
    if (!valid(ch)) return -1;
    g_wPacket_Mode_Fifo4[ch] = ulaw_nation() ? 0x0402 : 0x0502;
    g_wPacket_Mode_Fifo5[ch] = ulaw_nation() ? 0x0410 : 0x0510;
    return Set_PassThru_Cmd(ch, PT_PACKET_MODE);
}

// The counter, the sync records and the play mode are all prepared before mm_fcdTX_Init starts the
// thread, so playback begins from fresh values.
int set_channel_playback(uint8_t ch) {
    if (!valid(ch)) return 255;
    vsf_chan[ch].frame_count = 0;
    // The two words after the command header of both sync records start at 0.
    for (PassThruRecord* r : {&g_stSyncDatPassThruCmds[ch], &g_stSyncEofPassThruCmds[ch]})
        std::memset(r->cmd + 8, 0, 4);
    set_channel_mode_to_play(ch);
    return mm_fcdTX_Init(ch);
}

int set_flow_control_enable(uint8_t ch) { return valid(ch) ? send_patched(ch, PT_FLOW_CONTROL, 1, 1) : -1; }
int set_flow_control_disable(uint8_t ch) { return valid(ch) ? send_patched(ch, PT_FLOW_CONTROL, 1, 0) : -1; }
int record_connect_voice(uint8_t ch) { return Set_PassThru_Cmd(ch, PT_VOPENA); }

// Puts the channel's last function code, low byte first, into a copy of the response record:
// 0x9403 gives 0x03 in byte 4 and 0x94 in byte 5.
int send_indication_response_data(uint8_t ch) {
    if (!valid(ch)) return -1;
    PassThruRecord r = g_stPassThruCmds[PT_IND_RESP];
    uint16_t f = vsf_chan[ch].last_fcode;
    r.cmd[4] = static_cast<uint8_t>(f);
    r.cmd[5] = static_cast<uint8_t>(f >> 8);
    if (g_uiConId[ch] < 0) return Set_PassThru_Cmd_ind(ch, PT_IND_RESP);  // logs, sends nothing
    return pt_send_copy(ch, PT_IND_RESP, r);
}

// Handles timeslot assignment (1), voice connect (2) and voice release (3), chosen by the first
// body byte. Returns -1 for a null, empty, short or out-of-range command and 1 otherwise, also for
// unknown kinds and whatever the connect itself returned.
int FXS_Cmd_Ptt_Attrubute_process(uint8_t channel, uint8_t* cmd, uint16_t len) {
    if (cmd == nullptr) return -1;
    // The length is big-endian, so bytes 0x00 0x04 give 4; the smaller of it and len is used.
    uint16_t blen = static_cast<uint16_t>((cmd[1] << 8) | cmd[2]);
    if (len < blen) blen = len;
    if (blen < 1) return -1;
    const uint8_t* body = cmd + 3;
    switch (body[0]) {
        // Leaves the switch and goes on to the assignment code below; the other cases return
        // directly.
        case 1:
            break;
        case 2:
            qx_connect_voice(channel);
            return 1;
        case 3:
            if (tr_bt_Flag)
                mt_printf("[TDM] FXS > Release TimeSlot for VOICE, Port(%d), TS(%d)\r\n", channel,
                          blen >= 4 ? body[3] : 0);
            qx_disconnect_voice(channel);
            return 1;
        default:
            return 1;
    }
    // The timeslot is body[3], so at least four body bytes are needed.
    if (blen < 4) {
        if (tr_bt_Flag) mt_printf("[TDM] FXS >> timeslot assignment too short (%d bytes)\n", blen);
        return -1;
    }
    int ts = body[3];
    // Three highways of 48 slots give 0 to 143. This limit also keeps hwy within the three entries
    // of start: slot 100 gives highway 2, relative slot 4.
    if (ts >= 144) {
        if (tr_bt_Flag) mt_printf("[TDM] FXS >> INVALID TDM Time Slot Number , TS(%d) \n", ts);
        return -1;
    }
    int hwy = ts / 48, rel = ts % 48;
    // Only the first accepted assignment writes a start slot, to the highway it falls on. Rejected
    // commands return earlier and are not counted.
    if (g_maxTdmAssgin == 0) {
        const int start[3] = {fd_highway0_Start, fd_highway1_Start, fd_highway2_Start};
        write_slot(start[hwy], rel);
    }
    g_maxTdmAssgin++;
    // A port count of 0 is taken as 8, so the eighth accepted assignment is then the last one.
    uint32_t ports = g_NumOfPort ? g_NumOfPort : 8;
    if (g_maxTdmAssgin == ports) {
        if (tr_bt_Flag) mt_printf("[REGISTER][APP] Timeslot END : Changed TS(%d), TS(%d)\r\n", rel, ts);
        write_slot(fd_highway0_End, rel);
    }
    if (tr_bt_Flag)
        mt_printf("[TDM] FXS > TDM TS Assing, Init Drive mode, TS(%d),Total Init(%d)(%d)\r\n", ts,
                  static_cast<int>(g_maxTdmAssgin), 8);
    return 1;
}

int cmd_dev_rtp_band(uint8_t, uint8_t* cmd, uint16_t len) {
    if (cmd == nullptr) return 0;
    uint16_t blen = static_cast<uint16_t>((cmd[1] << 8) | cmd[2]);
    if (len < blen) blen = len;
    // Elements 26, 44 and 27 are looked up; nothing changes.
    (void)search_ie(cmd + 3, 26, blen);
    (void)search_ie(cmd + 3, 44, blen);
    (void)search_ie(cmd + 3, 27, blen);
    return 0;
}

// Lists channels by open file, not by g_uiConId, so a connected channel that neither plays nor
// records does not show up.
void display_vsfchaninfo(void) {
    bool any = false;
    for (int ch = 0; ch < VC_CHANNELS; ch++) {
        const VsfChan& c = vsf_chan[ch];
        if (c.fd == -1) continue;
        any = true;
        mt_printf("Channel ==>  %d\n", ch);
        mt_printf("     ConId = %d\n", g_uiConId[ch]);
        mt_printf("     pack  : %d\n", c.pack);
        mt_printf("     mtype : %d\n", c.mtype);
        mt_printf("     ncode : %d\n", c.ncode);
        mt_printf("     num   : %d\n", c.num);
        mt_printf("     fname : %s\n", c.fname);
        mt_printf("     fd    : %d\n", c.fd);
        mt_printf("     flen  : %d\n", c.flen);
        mt_printf("     state : %d\n", c.state.load());
        mt_printf("\n");
    }
    if (!any) mt_printf("there is no active connection !!\n");
}

void display_vsfchanstat(void) {
    static const char ch_state_str[3][10] = {"idle", "play", "record"};
    for (int ch = 0; ch < VC_CHANNELS; ch++) {
        // The atomic state is copied once, so the range check and the index use the same value;
        // anything above 2 is shown as idle.
        uint8_t st = vsf_chan[ch].state;
        mt_printf("Ch %d : %8s (msg_no : %4d), g_uiConId(%d) \n", ch, ch_state_str[st < 3 ? st : 0],
                  vsf_chan[ch].num, g_uiConId[ch]);
    }
}

// Maps each run of six slots into a group of eight, skipping the group's first two: 0 to 5 become
// 2 to 7, and 6 to 11 become 10 to 15. The result wraps at 256, so 191 gives 255 and 192 gives 2.
int Convert_MpTs_to_DspTs(int slot) { return (slot + 2 * (slot / 6) + 2) % 256; }
