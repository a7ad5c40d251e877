// DSP set-up of the voice-mail application: the table of canned DSP
// commands, its companion records (sync, gain, trace redirection), the
// senders that hand records to the DSP library at device or connection
// level, the start-up sequence of the DSP and the trace switches.
//
// Every sender patches a copy of its record; the shared tables are never
// written by a send, so threads do not race on them and a changed nation is
// seen by the next send.
#pragma once
#include <array>
#include <cstdint>

#include "VAPI/common/vapi/vapi.h"
#include "voicemail/vm_services.h"

// One canned DSP message: the head handed to the library as an SGtlMsg
// head, followed by the command (16-bit little-endian words: length and
// index, type and class, function code, parameters p0, p1, ...).
struct PassThruRecord {
    uint16_t msg_id;   // 3 (0xB for the trace-point records)
    uint16_t length;   // command length padded up to a multiple of 4
    uint16_t channel;  // 0xFFFF device level, 0 connection level
    uint16_t zero;
    uint32_t size;     // command bytes handed to the library
    uint8_t cmd[1500];
};
static_assert(sizeof(PassThruRecord) == 1512, "canned record layout");

constexpr int PT_RECORDS = 68;
constexpr int PT_CHANNELS = 8;
constexpr int PT_GAIN_LEVELS = 47;

// Record numbers the board's paths send.
enum : int {
    PT_TDM_REDIR_A_ON = 0, PT_TDM_REDIR_A_OFF = 1, PT_TDM_REDIR_B_ON = 2, PT_TDM_REDIR_B_OFF = 3,
    PT_VOPENA = 6, PT_VOICE_IDLE = 7, PT_VCEOPT = 8, PT_RECORD_MODE = 14, PT_IND_RESP = 15,
    PT_NIF_1 = 31, PT_PKT_RULE = 33, PT_TS_MODE = 38, PT_DEV_SETTING = 39, PT_PACKET_MODE = 40,
    PT_FLOW_CONTROL = 41, PT_SYNCEOF = 42, PT_SYNCDAT = 43, PT_LAST_SETTING = 45,
    PT_DEFAULT_DEST = 48, PT_DEFAULT_PKT_DEST = 49, PT_NIF = 50, PT_VERSION = 52,
    PT_SPU_REDIR_A_ON = 55, PT_SPU_REDIR_A_OFF = 56, PT_SPU_REDIR_B_ON = 57, PT_SPU_REDIR_B_OFF = 58,
    PT_SPU_POINT_1 = 59, PT_SPU_POINT_2 = 60, PT_SPU_POINT_3 = 61, PT_TRACE_ON = 62, PT_TRACE_OFF = 63,
    PT_TRACE_POINT_ON = 64, PT_TRACE_POINT_OFF = 65,
};

extern const std::array<PassThruRecord, PT_RECORDS> g_stPassThruCmds;
extern PassThruRecord g_stSyncEofPassThruCmds[PT_CHANNELS];
extern PassThruRecord g_stSyncDatPassThruCmds[PT_CHANNELS];
extern const PassThruRecord g_stConDevGainCmd;
extern const PassThruRecord g_stConDevECGainCmd;
extern PassThruRecord Redirect_Cmd[3];

extern const int16_t g_GainLevel[PT_GAIN_LEVELS];
extern const int16_t g_GainTxLevel[PT_GAIN_LEVELS];
extern uint16_t g_usRxGain;  // sent as receive gain when a voice connection is made
extern uint16_t g_usTxGain;  // sent as transmit gain
extern int16_t g_CurrentRxGain[PT_CHANNELS];
extern int16_t g_CurrentTxGain[PT_CHANNELS];
extern uint8_t g_oCurrentGain[PT_CHANNELS];

extern const uint8_t astTdmSetupParams_g[48];
extern uint32_t g_uiDevID;
extern uint8_t aucSrcMacAddr1_g[6];
extern uint8_t aucDesMacAddr1_g[6];
extern int g_fdIpFilter;  // the packet relay and filter device, -1 when not open

extern uint8_t g_udtrace[PT_CHANNELS];
extern uint8_t g_udSPU[PT_CHANNELS];
extern uint8_t g_udsetch[PT_CHANNELS];
extern uint8_t g_ud_dir;

// The DSP firmware's version texts, filled from the answer to the version
// query at start-up (empty while unknown).
extern char g_acDspFwVersion[64];
extern char g_acDspFwBuild[64];

// Parameter word pN of a record (p0 is command word 3).
uint16_t pt_param(const PassThruRecord& r, int n);
void pt_set_param(PassThruRecord* r, int n, uint16_t value);
uint16_t pt_fcode(const PassThruRecord& r);

// Senders: 0 when sent and answered, else the library's error (or -1 when
// the channel has no connection / the arguments are bad).
int Set_PassThru_Cmd_Device(int type);
int Set_PassThru_Cmd(int channel, int type);
int Set_PassThru_Cmd_ind(int channel, int type);
int Set_PassThru_Cmd_ConID(int con_id, int type);
int Set_PassThru_CmdSynEof(int channel, int type);
int Set_PassThru_CmdSynDat(int channel, int type);
int Set_PassThru_TSMode(int type);
int Set_PassThru_Redirect(int direction);
int Set_PassThru_TxGain(int channel, int index, int mode);
int Set_PassThru_Gain(int channel, int index);
// Sends a patched copy of a record: at device level (`channel` < 0) or on
// the channel's connection.
int pt_send_copy(int channel, int type, const PassThruRecord& copy);

// Vapi_Init_Dev: voicemail/vm_services.h.
void set_command_for_ud_trace(uint32_t dest_ip, const uint8_t* dest_mac);
void ud_set_trace_port(int port, int on);
void ud_set_spu_trace_port(int port, int value);
void set_dbgmode(int module, int level);
void SetUserDebugLevel(int module, int level);
int set_tsmode(int value);
int vapi_select_mch(int n);
// One device-level command (class, type, function code, parameters from p0)
// with the next command index, its expected result tracked, sent with a
// request block; 0, or the library's result. Nothing in the program calls it.
int vapi_sendPassThru(uint8_t cls, uint8_t type, uint16_t fcode, const uint16_t* params, int count);
// Network interface (0x0701, p0 2 when mode is non-zero, else 1) and the
// multicast MAC filter entry (0x0111) of an IPv4 group (network order).
int vapi_addMcIpAddr(int mode, uint32_t addr);
