// DSP set-up: canned command table, senders, start-up sequence, trace
// switches (see dsp_setup.h).
#include "voicemail/dsp_setup.h"

#include <fcntl.h>

#include <atomic>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "VAPI/common/ut/ut.h"
#include "core/board.h"
#include "core/callid_set.h"
#include "core/lines.h"
#include "core/netident.h"
#include "core/tarn_handlers.h"
#include "plat/plat.h"
#include "plat/plat_netc.h"
#include "voicemail/rtp_relay.h"
#include "voicemail/vm_dsp_track.h"
#include "voicemail/voice_conn.h"
#include "voicemail/vsf_chan.h"

namespace {

constexpr int kLog = 4;  // module of the voice-mail DSP glue
constexpr VapiStatus kPending = -68012;
constexpr uint16_t kDevChannel = 0xFFFF;

bool ok(VapiStatus st) { return st == 0 || st == kPending; }

// What make_rec needs for one canned command. The -1 defaults mean "derive it from the parameter
// count"; a record gives its own len or size only where the derived value would differ from the
// one wanted.
struct RecSpec {
    bool device;
    uint8_t cls, type;
    uint16_t fcode;
    std::initializer_list<uint16_t> params;
    int len = -1;   // command length byte when it differs from 6 + 2n
    int size = -1;  // command size and length word when not the padded length
    uint16_t id = 3;
};

// Six header bytes come first, then two bytes for each parameter. Two parameters give len 6 + 4 =
// 10 and size (10 + 3) / 4 * 4 = 12; three give 12 and 12. The length byte in cmd[0] counts the
// bytes in use, while size also covers the padding.
PassThruRecord make_rec(const RecSpec& s) {
    PassThruRecord r{};
    int n = static_cast<int>(s.params.size());
    int len = s.len >= 0 ? s.len : 6 + 2 * n;
    int size = s.size >= 0 ? s.size : (len + 3) / 4 * 4;
    r.msg_id = s.id;
    // Class 0xC2 records with len and size 10 still announce 12 in the length word, as records 0
    // to 5 do. Record 28 has the same sizes but class 6, so it keeps 10.
    r.length = static_cast<uint16_t>(size == 10 && len == 10 && s.cls == 0xC2 ? 12 : size);
    r.channel = s.device ? kDevChannel : 0;
    r.size = static_cast<uint32_t>(size);
    r.cmd[0] = static_cast<uint8_t>(len);
    r.cmd[1] = 0;
    r.cmd[2] = s.type;
    r.cmd[3] = s.cls;
    // Function code and parameters are stored low byte first whatever the host's byte order:
    // 0x8001 becomes 01 80. pt_fcode and pt_param read them back the same way.
    r.cmd[4] = static_cast<uint8_t>(s.fcode);
    r.cmd[5] = static_cast<uint8_t>(s.fcode >> 8);
    int k = 0;
    for (uint16_t v : s.params) {
        r.cmd[6 + 2 * k] = static_cast<uint8_t>(v);
        r.cmd[7 + 2 * k] = static_cast<uint8_t>(v >> 8);
        k++;
    }
    return r;
}

constexpr bool DEV = true, CH = false;

std::array<PassThruRecord, PT_RECORDS> build_table() {
    std::array<PassThruRecord, PT_RECORDS> t{};
    // The first number is the record's index, which is also the type that callers pass to the
    // Set_PassThru functions. Moving or renumbering an entry therefore changes what they send.
    auto set = [&](int i, const RecSpec& s) { t[static_cast<size_t>(i)] = make_rec(s); };
    // TDM user-data trace redirection: length 10, size 10, length word 12.
    set(0, {CH, 0xC2, 0x74, 0x0E01, {0, 1}, 10, 10});
    set(1, {CH, 0xC2, 0x74, 0x0E01, {0, 0}, 10, 10});
    set(2, {CH, 0xC2, 0x74, 0x0E00, {0, 1}, 10, 10});
    set(3, {CH, 0xC2, 0x74, 0x0E00, {0, 0}, 10, 10});
    set(4, {CH, 0xC2, 0x74, 0x00FB, {0, 1}, 10, 10});
    set(5, {CH, 0xC2, 0x74, 0x00FB, {0, 0}, 10, 10});
    set(6, {CH, 2, 0, 0x8000, {0, 1, 0x0880, 0, 0, 0, 0x3412, 0x7856}});
    set(7, {CH, 2, 0, 0x8000, {0, 0}});
    set(8, {CH, 2, 0, 0x8001, {0, 0x1430, 0x3C00, 4, 0}});
    set(9, {CH, 2, 0, 0x8001, {0, 0x1438, 0, 4, 0x0404}});
    set(10, {CH, 2, 0, 0x8001, {0, 0x1432, 0x8000, 4, 0x0404}});
    set(11, {CH, 2, 0, 0x8092, {0, 0}});
    set(12, {CH, 2, 0, 0x8092, {0, 0x0101}});
    set(13, {CH, 2, 0, 0x8000, {0, 0x0010}});
    set(14, {CH, 2, 0, 0x9400, {0, 0x0501, 0x0502}, 12, 16});
    set(15, {CH, 2, 5, 0x9402, {0, 0, 0}});
    set(16, {DEV, 6, 0, 0x0011, {0, 0}});
    set(17, {CH, 2, 0, 0x8002, {0, 0x0030, 0}});
    set(18, {DEV, 6, 0, 0x9310, {0}});
    set(19, {DEV, 6, 0, 0x9312, {0, 0, 0, 2, 0}});
    set(20, {DEV, 6, 0, 0x9312, {0, 0, 0, 3, 0}});
    set(21, {DEV, 6, 0, 0x0111, {0, 0, 0x0100, 0x145E, 0x3213}});  // 01:00:5E:14:13:32
    set(22, {DEV, 5, 0, 0x0000, {0}, 8, 10});
    set(23, {DEV, 6, 0, 0x0111, {0, 0, 0x0100, 0x145E, 0x2913}});  // 01:00:5E:14:13:29
    set(24, {CH, 2, 0, 0x9002, {0, 0, 0xE000, 0x0100}});
    // Packet Ethernet header template (test set-up addresses).
    set(25, {CH, 2, 0, 0x9010, {0, 0x0100, 0x0000, 0x0100, 0x0100, 0x0000, 0x0200, 0x0008, 0},
             24, 26});
    // Packet IPv4/UDP header template: 10.0.0.2 to 10.0.0.1, port 8000.
    set(26, {CH, 2, 0, 0x9000,
             {0, 0x0045, 0x1C00, 0, 0x0040, 0x1180, 0, 0x000A, 0x0200, 0x000A, 0x0100, 0x401F,
              0x401F, 0x0800, 0}});
    set(27, {DEV, 6, 1, 0x0702, {0}, 8, 10});
    set(28, {DEV, 6, 1, 0x0703, {0, 9}, 10, 10});
    set(29, {DEV, 6, 1, 0x0706, {0, 9}, 10, 10});
    set(30, {DEV, 6, 0, 0x0701, {0, 5, 1, 0}});
    set(31, {DEV, 6, 0, 0x0701, {0, 1, 0, 0}});
    set(32, {DEV, 6, 0, 0x0701, {0, 0x10, 0, 0}});
    set(33, {DEV, 6, 0, 0x0706,
             {0, 0x0901, 1, 2, 0, 0xFFFF, 0, 0x1770, 0, 0x9C40, 1, 5, 1, 0}});
    set(34, {CH, 2, 0, 0x8006, {0, 0x9007}});
    set(35, {CH, 2, 0, 0x8006, {0, 0}});
    set(36, {CH, 2, 0, 0x8002, {0, 0x30}});
    set(37, {CH, 2, 0, 0x8002, {0, 0x33}});
    set(38, {DEV, 6, 0, 0x0424, {0, 0x01FF, 1}});
    set(39, {DEV, 6, 0, 0x0425, {0, 1}});
    set(40, {CH, 2, 0, 0x9400, {0, 0x0502, 0x0510, 0x0014}});
    set(41, {CH, 2, 0, 0x9404, {0, 1, 0}});
    set(42, {CH, 2, 0, 0x9403, {0}});
    set(43, {CH, 2, 0, 0x9402, {0}});
    // Never sent: fixed key-like blocks.
    set(44, {CH, 2, 0, 0x8200, {0, 0x0123, 0x4567, 0x89AB, 0xCDEF, 0x0123, 0x4567, 0x89AB, 0xCDEF}});
    set(45, {DEV, 6, 0, 0x9332, {0, 1, 0x011F, 4, 0x001C, 0x0014, 0x001C, 8, 0x001C, 0x0018, 0x001C}});
    set(46, {DEV, 6, 0, 0x9331, {0, 0, 1, 1}});
    set(47, {DEV, 6, 0, 0x9330, {0, 0, 1, 0x1F, 0}});
    set(48, {DEV, 6, 0, 0x0702, {0, 0, 0, 0}});
    set(49, {DEV, 6, 0, 0x0703, {0, 9, 0, 0, 0}});
    set(50, {DEV, 6, 0, 0x0701, {0, 1, 0, 0}});
    set(51, {DEV, 6, 0, 0x0706, {0, 9}, 10, 10});
    set(52, {DEV, 6, 1, 0x0025, {0}, 8, 10});
    set(53, {CH, 2, 0, 0x8200, {0, 0xFEDC, 0xBA98, 0x7654, 0x3210, 0xFEDC, 0xBA98, 0x7654, 0x3210}});
    set(54, {CH, 2, 0, 0x8201, {0, 0x1357, 0x9BDF, 0x2468, 0xACE0}});
    set(55, {CH, 0xC2, 0x74, 0x0803, {0, 1}});
    set(56, {CH, 0xC2, 0x74, 0x0803, {0, 0}});
    set(57, {CH, 0xC2, 0x74, 0x0802, {0, 1}});
    set(58, {CH, 0xC2, 0x74, 0x0802, {0, 0}});
    set(59, {CH, 0xC2, 0x74, 0x1010, {0, 1}});
    set(60, {CH, 0xC2, 0x74, 0x1011, {0, 1}});
    set(61, {CH, 0xC2, 0x74, 0x1012, {0, 1}});
    set(62, {CH, 0xC2, 0x74, 0x00FB, {0, 1}});
    set(63, {CH, 0xC2, 0x74, 0x00FB, {0, 0}});
    set(64, {CH, 0xC2, 0x74, 0x1013, {0, 1}, -1, -1, 0xB});
    set(65, {CH, 0xC2, 0x74, 0x1013, {0, 0}, -1, -1, 0xB});
    set(66, {DEV, 6, 0, 0x0425, {0, 0, 0}});
    set(67, {CH, 2, 0, 0x8002, {0, 1, 0}});
    return t;
}

// The single zero parameter gives a length and size of 8.
PassThruRecord bare_sync(uint16_t fcode) { return make_rec({CH, 2, 0, fcode, {0}}); }

// The parameter positions here are relied on elsewhere: 2 to 4 hold the destination MAC, 5 to 7
// the source MAC, and in the first record 15 to 18 the two IP addresses and 19 and 20 the ports.
// set_command_for_ud_trace overwrites them by number, so inserting a value means changing the
// numbers there as well.
std::array<PassThruRecord, 3> build_redirect() {
    std::array<PassThruRecord, 3> r{};
    // Ethernet (destination, source, type IPv4), IPv4 (version 4, length 5,
    // DF, TTL 128, UDP; 10.0.0.2 to 10.0.0.1) and UDP ports 8000.
    r[0] = make_rec({DEV, 0xC2, 0x78, 0x0004,
                     {0, 0, 0x0000, 0x0000, 0x0001, 0, 0, 0, 0x0800, 0x4500, 0, 0, 0x4000, 0x8011, 0,
                      0x0A00, 0x0002, 0x0A00, 0x0001, 8000, 8000}});
    r[1] = make_rec({DEV, 0xC2, 0x78, 0x0001, {0, 0, 0x0000, 0x0000, 0x0001, 0, 0, 0, 0x889B}});
    r[2] = make_rec({DEV, 0xC2, 0x74, 0x00FB, {0, 1}});
    return r;
}

std::array<int16_t, PT_GAIN_LEVELS> build_gains() {
    std::array<int16_t, PT_GAIN_LEVELS> g{};
    for (int i = 0; i < PT_GAIN_LEVELS; i++)
        g[static_cast<size_t>(i)] =
            static_cast<int16_t>(i <= 20 ? -140 : i <= 40 ? -130 + 10 * (i - 21) : 60);
    return g;
}
const std::array<int16_t, PT_GAIN_LEVELS> kGains = build_gains();

bool valid_ch(int c) { return c >= 0 && c < PT_CHANNELS; }

// Hands one record to the library; the library copies it.
VapiStatus send_rec(uint32_t id, uint8_t level, const PassThruRecord& r) {
    // The message needs a writable buffer and the records may be const, so it points into this
    // copy, which lives until the call returns. Callers pair level 0 with a connection id and
    // level 1 with the device id.
    PassThruRecord copy = r;
    SGtlMsg m{};
    m.msg_id = copy.msg_id;
    m.param1 = copy.length;
    m.param2 = copy.channel;
    m.param3 = copy.zero;
    m.fifo_size = copy.size;
    m.fifo = copy.cmd;
    // The answer is dropped. A caller that needs it, like the version query in Vapi_Init_Dev, has
    // to call VAPI_PassThru itself.
    uint8_t resp[256];
    uint32_t resp_len = sizeof resp;
    return VAPI_PassThru(id, level, &m, nullptr, resp, &resp_len);
}

// A channel out of range and a channel without a connection both come out negative, so callers
// need one test before they index per-channel arrays.
int conn_of(int channel) { return valid_ch(channel) ? g_uiConId[channel] : -1; }

// The record as a channel's send patches it.
PassThruRecord patched(int channel, int type) {
    // Works on a copy, so the shared table keeps its values. The channel must be valid already,
    // because the mode arrays below are indexed without a check; Set_PassThru_Cmd makes sure of
    // that.
    PassThruRecord r = g_stPassThruCmds[static_cast<size_t>(type)];
    if (type == PT_VOPENA && g_nation == NATION_ULAW) pt_set_param(&r, 2, 0x0080);
    if (type == PT_VCEOPT && g_nation == NATION_ULAW) {
        pt_set_param(&r, 1, 0x1431);
        pt_set_param(&r, 2, 4);
    }
    if (type == PT_RECORD_MODE || type == PT_PACKET_MODE) {
        // Parameter 1 sits at cmd bytes 8 and 9, which is 16-bit word 4 of the command, and
        // parameter 2 is word 5. That is where the two arrays get their numbers.
        pt_set_param(&r, 1, g_wPacket_Mode_Fifo4[channel]);
        pt_set_param(&r, 2, g_wPacket_Mode_Fifo5[channel]);
    }
    return r;
}

// Returns -1 without a connection, 0 when the library took the command or reports it pending, and
// otherwise the library's status. The type is used for the log lines; the bytes sent come from r.
int send_conn(int channel, int type, const PassThruRecord& r) {
    int con = conn_of(channel);
    if (con < 0) {
        mt_printf("%d Set_PassThru_Cmd Fail : %d, type : %d \r\n", channel, con, type);
        return -1;
    }
    UT_Log(kLog, 1, "Set_PassThru_Cmd : port:%d, type:%d **************@@@@@@@@@@@@@@@@@@@@@@@@@@\n",
           channel, type);
    VapiStatus st = send_rec(static_cast<uint32_t>(con), 0, r);
    if (!ok(st)) {
        UT_Log(kLog, 7, "Set_PassThru_Cmd : FAIL = %d !!!!!!\n", st);
        std::printf("Type : %02d : Set_PassThru_Cmd : FAIL = %d!!!!!!\n", type, st);
        return st;
    }
    UT_Log(kLog, 1, "Set_PassThru_Cmd : SUCCESS !!!!!!\n");
    return 0;
}

// Takes the version texts out of the answer to the version query: two
// NUL-ended texts after the status word.
void take_versions(const uint8_t* ans, uint32_t len) {
    // Both texts are cleared first, so a short or empty answer leaves them empty instead of
    // keeping those of an earlier start.
    g_acDspFwVersion[0] = g_acDspFwBuild[0] = '\0';
    if (len <= 10) return;
    uint32_t n = ans[0];  // the answer command's own length
    // The length byte comes from the answer itself, so it is cut to what was received before it
    // bounds the reads.
    if (n > len) n = len;
    // Texts start after six header bytes and four more. With ans[0] = 15 and the bytes "AB", NUL,
    // "C", NUL from 10 on, the results are "AB" and "C". If the first text has no NUL, p ends past
    // n and the second stays empty.
    uint32_t p = 10;
    char* out[2] = {g_acDspFwVersion, g_acDspFwBuild};
    for (char* o : out) {
        size_t k = 0;
        while (p < n && ans[p] != 0) {
            // A text too long for its buffer is cut at 63 characters, but p still moves on to the
            // NUL, so the second text starts at the right place.
            if (k + 1 < sizeof g_acDspFwVersion) o[k++] = static_cast<char>(ans[p]);
            p++;
        }
        o[k] = '\0';
        p++;
    }
}

}  // namespace

// Const on purpose: a sender that needs other values patches its own copy, so one channel's
// settings cannot leak into another's command.
const std::array<PassThruRecord, PT_RECORDS> g_stPassThruCmds = build_table();
// One writable record per channel, so changing one leaves the other channels' commands as they
// were. The initialisers cover eight channels; with a larger PT_CHANNELS the extra records would
// be empty.
PassThruRecord g_stSyncEofPassThruCmds[PT_CHANNELS] = {
    bare_sync(0x9403), bare_sync(0x9403), bare_sync(0x9403), bare_sync(0x9403),
    bare_sync(0x9403), bare_sync(0x9403), bare_sync(0x9403), bare_sync(0x9403)};
PassThruRecord g_stSyncDatPassThruCmds[PT_CHANNELS] = {
    bare_sync(0x9402), bare_sync(0x9402), bare_sync(0x9402), bare_sync(0x9402),
    bare_sync(0x9402), bare_sync(0x9402), bare_sync(0x9402), bare_sync(0x9402)};
// Parameter 1 carries the receive gain and parameter 2 the transmit gain. Both are filled into a
// copy for each send, so the zeros here do not go out.
const PassThruRecord g_stConDevGainCmd = make_rec({DEV, 2, 0, 0x8005, {0, 0, 0}});
const PassThruRecord g_stConDevECGainCmd = make_rec({DEV, 2, 0, 0x8008, {0, 0, 0}});
// Not const, unlike the main table: addresses are patched in place and stay there, so what
// set_command_for_ud_trace writes is still present when Set_PassThru_Redirect sends the record.
PassThruRecord Redirect_Cmd[3] = {build_redirect()[0], build_redirect()[1], build_redirect()[2]};

// Indexes up to 20 give -140, then each step adds 10 until index 40 reaches 60, and the rest stay
// at 60. Index 34 is gain 0. Index 0 has an entry, but the gain setters do not use it as a level.
const int16_t g_GainLevel[PT_GAIN_LEVELS] = {
    -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140,
    -140, -140, -140, -140, -140, -130, -120, -110, -100, -90,  -80,  -70,  -60,  -50,  -40,  -30,
    -20,  -10,  0,    10,   20,   30,   40,   50,   60,   60,   60,   60,   60,   60,   60};
const int16_t g_GainTxLevel[PT_GAIN_LEVELS] = {
    -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140, -140,
    -140, -140, -140, -140, -140, -130, -120, -110, -100, -90,  -80,  -70,  -60,  -50,  -40,  -30,
    -20,  -10,  0,    10,   20,   30,   40,   50,   60,   60,   60,   60,   60,   60,   60};
// Gains travel as signed 16-bit words: 0xFF74 is -140 and 0x003C is 60, the two ends of the gain
// tables.
uint16_t g_usRxGain = 0xFF74;
uint16_t g_usTxGain = 0x003C;
// This and the transmit array hold gain values, whereas g_oCurrentGain holds a table index. The
// -50 here is the value at index 29.
int16_t g_CurrentRxGain[PT_CHANNELS] = {-50, -50, -50, -50, -50, -50, -50, -50};
int16_t g_CurrentTxGain[PT_CHANNELS] = {};
uint8_t g_oCurrentGain[PT_CHANNELS] = {34, 34, 34, 34, 34, 34, 34, 34};

const uint8_t astTdmSetupParams_g[48] = {
    0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x20, 0x00,
    0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00,
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
uint32_t g_uiDevID = 0;
uint8_t aucSrcMacAddr1_g[6] = {};
uint8_t aucDesMacAddr1_g[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
int g_fdIpFilter = -1;

uint8_t g_udtrace[PT_CHANNELS] = {};
uint8_t g_udSPU[PT_CHANNELS] = {};
uint32_t g_total_fnum[PT_CHANNELS] = {};
uint8_t g_use_direct_send = 0;
uint8_t g_udsetch[PT_CHANNELS] = {};
// Chooses which of the three Redirect_Cmd records set_command_for_ud_trace fills, so the useful
// values are 0 to 2.
uint8_t g_ud_dir = 1;

// Keep both buffers the same size: take_versions limits either text by the size of this first one.
char g_acDspFwVersion[64] = "";
char g_acDspFwBuild[64] = "";

uint16_t pt_param(const PassThruRecord& r, int n) {
    int o = 6 + 2 * n;
    // Out of range reads as 0, which a caller cannot tell from a stored 0.
    if (n < 0 || o + 1 >= static_cast<int>(sizeof r.cmd)) return 0;
    return static_cast<uint16_t>(r.cmd[o] | (r.cmd[o + 1] << 8));
}
// Writes parameter n at bytes 6 + 2n and 7 + 2n, low byte first, and ignores an n that does not
// fit. The length in cmd[0] is left alone, so a parameter past the record's own count is stored
// but lies outside the command's stated length.
void pt_set_param(PassThruRecord* r, int n, uint16_t v) {
    int o = 6 + 2 * n;
    if (n < 0 || o + 1 >= static_cast<int>(sizeof r->cmd)) return;
    r->cmd[o] = static_cast<uint8_t>(v);
    r->cmd[o + 1] = static_cast<uint8_t>(v >> 8);
}
uint16_t pt_fcode(const PassThruRecord& r) { return static_cast<uint16_t>(r.cmd[4] | (r.cmd[5] << 8)); }

int pt_send_copy(int channel, int type, const PassThruRecord& copy) {
    // Any negative channel means the device itself, sent at level 1 under g_uiDevID. A channel of
    // 0 or more goes through send_conn, which refuses one without a connection.
    if (channel >= 0) return send_conn(channel, type, copy);
    UT_Log(kLog, 1, "Set_PassThru_Cmd_Device : type:%d **************\n", type);
    VapiStatus st = send_rec(g_uiDevID, 1, copy);
    if (!ok(st)) {
        UT_Log(kLog, 7, "Set_PassThru_Cmd_Device Failed: type:%d **************\n", type);
        return st;
    }
    UT_Log(kLog, 1, "Set_PassThru_Cmd_Device SUCCESS: type:%d **************\n", type);
    return 0;
}

int Set_PassThru_Cmd_Device(int type) {
    if (type < 0 || type >= PT_RECORDS) return -1;
    return pt_send_copy(-1, type, g_stPassThruCmds[static_cast<size_t>(type)]);
}

int Set_PassThru_Cmd(int channel, int type) {
    if (type < 0 || type >= PT_RECORDS) return -1;
    // This test has to come before patched, which would index the mode arrays with a bad channel.
    // Record 0 merely fills the argument.
    if (conn_of(channel) < 0) return send_conn(channel, type, g_stPassThruCmds[0]);  // logs, sends nothing
    return send_conn(channel, type, patched(channel, type));
}

int Set_PassThru_Cmd_ind(int channel, int type) {
    if (type < 0 || type >= PT_RECORDS) return -1;
    // Sends the table entry as it stands. Unlike Set_PassThru_Cmd it applies neither the mu-law
    // changes nor the channel's mode values.
    return send_conn(channel, type, g_stPassThruCmds[static_cast<size_t>(type)]);
}

// For callers that hold a connection id instead of a channel: there is no channel lookup and no
// patching.
int Set_PassThru_Cmd_ConID(int con_id, int type) {
    if (type < 0 || type >= PT_RECORDS || con_id < 0) return -1;
    UT_Log(kLog, 1, "Set_PassThru_Cmd_ConID : conid:%d, type:%d @@@@@@@\n", con_id, type);
    VapiStatus st = send_rec(static_cast<uint32_t>(con_id), 0, g_stPassThruCmds[static_cast<size_t>(type)]);
    if (!ok(st)) {
        UT_Log(kLog, 7, "Set_PassThru_Cmd_ConID : FAIL = %d !!!!!!\n", st);
        return st;
    }
    UT_Log(kLog, 1, "Set_PassThru_Cmd_ConID : SUCCESS !!!!!!\n");
    return 0;
}

int Set_PassThru_CmdSynEof(int channel, int type) {
    int con = conn_of(channel);
    // The connection test comes first because it also rejects a bad channel, which keeps the
    // vsf_chan index in range. The channel's fd must be open as well.
    if (con < 0 || vsf_chan[channel].fd < 0) {
        UT_Log(kLog, 7, "%02d Set_PassThru_CmdSynEof Fail : %d, type : %d \r\n", channel, con, type);
        return -1;
    }
    // The bytes come from the channel's own record; type does no more than appear in the log.
    VapiStatus st = send_rec(static_cast<uint32_t>(con), 0, g_stSyncEofPassThruCmds[channel]);
    if (!ok(st)) {
        UT_Log(kLog, 7, "%02d Set_PassThru_CmdSynEof : FAIL = %d !!!!!!\n", channel, st);
        return st;
    }
    return 0;
}

int Set_PassThru_CmdSynDat(int channel, int) {
    int con = conn_of(channel);
    // Gives up without a log line, unlike the function above, and does not look at the channel's
    // fd.
    if (con < 0) return -1;
    VapiStatus st = send_rec(static_cast<uint32_t>(con), 0, g_stSyncDatPassThruCmds[channel]);
    if (!ok(st)) {
        UT_Log(kLog, 7, "Set_PassThru_Cmd : FAIL = %d !!!!!!\n", st);
        return st;
    }
    return 0;
}

// Sends the same record 32 times with parameter 1 running over the time slots 0 to 31. A failed
// slot does not stop the others; the first error is kept and returned, so a non-zero result may
// still mean that most slots were set.
int Set_PassThru_TSMode(int type) {
    if (type < 0 || type >= PT_RECORDS) return -1;
    UT_Log(kLog, 1, "Set_PassThru_TimeSlot_Mode : type:%d **************\n", type);
    int first_err = 0;
    for (uint16_t ts = 0; ts < 32; ts++) {
        PassThruRecord r = g_stPassThruCmds[static_cast<size_t>(type)];
        pt_set_param(&r, 1, ts);
        VapiStatus st = send_rec(g_uiDevID, 1, r);
        if (ok(st)) {
            UT_Log(kLog, 1, "Set_PassThru_TSMode SUCCESS\n");
        } else {
            UT_Log(kLog, 7, "Set_PassThru_TSMode Failed\n");
            if (first_err == 0) first_err = st;
        }
    }
    return first_err;
}

int Set_PassThru_Redirect(int direction) {
    if (direction < 0 || direction > 2) return -1;
    UT_Log(kLog, 1, "Set_PassThru_Redirect : type:%d **************\r\n", direction);
    // Refreshes the source MAC from g_macaddr before each send. MAC bytes 00 11 become the word
    // 0x0011. The record for direction 2 has just two parameters and a size of 12, so for it these
    // bytes lie behind the part that is sent.
    for (int k = 0; k < 3; k++)
        pt_set_param(&Redirect_Cmd[direction], 5 + k,
                     static_cast<uint16_t>((g_macaddr[2 * k] << 8) | g_macaddr[2 * k + 1]));
    VapiStatus st = send_rec(g_uiDevID, 1, Redirect_Cmd[direction]);
    return ok(st) ? 0 : st;
}

int Set_PassThru_TxGain(int channel, int index, int mode) {
    if (!valid_ch(channel) || index < 0 || index >= PT_GAIN_LEVELS) return -1;
    PassThruRecord r = g_stConDevGainCmd;
    pt_set_param(&r, 1, static_cast<uint16_t>(g_CurrentRxGain[channel]));
    // Index 0 means "keep the channel's stored gain". Another index is remembered when mode is not
    // 0, and Set_PassThru_Gain then sends that stored value as its transmit gain.
    int16_t tx = index == 0 ? g_CurrentTxGain[channel] : g_GainTxLevel[index];
    if (index != 0 && mode != 0) g_CurrentTxGain[channel] = tx;
    pt_set_param(&r, 2, static_cast<uint16_t>(tx));
    pt_set_param(&r, 1, g_usRxGain);
    pt_set_param(&r, 2, mode == 23 ? g_usTxGain : static_cast<uint16_t>(0xFF74));
    UT_Log(kLog, 1, "passthrough - tx_gain ch[%d], gain[%d]\r\n", channel, tx);
    int con = conn_of(channel);
    // Without a connection -1 stands in for the status; ok() rejects it, so this takes the same
    // failure path as a refused send.
    VapiStatus st = con < 0 ? -1 : send_rec(static_cast<uint32_t>(con), 0, r);
    if (ok(st)) {
        UT_Log(kLog, 1, "Set_PassThru_TxGain SUCCESS\r\n");
        return 0;
    }
    UT_Log(kLog, 7, "Set_PassThru_TxGain Failed\r\n");
    return st;
}

int Set_PassThru_Gain(int channel, int index) {
    if (!valid_ch(channel) || index < 0 || index >= PT_GAIN_LEVELS) return -1;
    // Index 0 means no change: nothing is sent and the call still reports success.
    if (index == 0) return 0;
    PassThruRecord r = g_stConDevGainCmd;
    int16_t rx = g_GainLevel[index];
    // The index is updated only when the level differs. Going from index 40 to 45 keeps 40, since
    // both stand for 60.
    if (g_CurrentRxGain[channel] != rx) g_oCurrentGain[channel] = static_cast<uint8_t>(index);
    // Stored before the send, so the value is kept even when the channel has no connection.
    g_CurrentRxGain[channel] = rx;
    pt_set_param(&r, 1, static_cast<uint16_t>(rx));
    pt_set_param(&r, 2, static_cast<uint16_t>(g_CurrentTxGain[channel]));
    UT_Log(kLog, 1, "passthrough - rx_gain ch[%d], gain[%d]\r\n", channel, rx);
    int con = conn_of(channel);
    VapiStatus st = con < 0 ? -1 : send_rec(static_cast<uint32_t>(con), 0, r);
    return ok(st) ? 0 : st;
}

// Brings up the library and the device, then sends the device-wide settings in a fixed order. A
// failed step is logged and the sequence goes on; the return value is 0 either way, so the log is
// the place to see how a start went. g_macaddr and stIPAddrInfo1_g must be filled in before the
// call, as they are copied or passed on here.
int Vapi_Init_Dev(void) {
    if (pstTree_g != nullptr) {  // a request tree of an earlier start
        UT_DeleteAVLTree(pstTree_g);
        pstTree_g = nullptr;
    }
    GlobalInit();
    pstTree_g = UT_CreateAVLTree();
    if (pstTree_g == nullptr) UT_Log(kLog, 7, "TEST Pots2Pots : Cannot Create AVL Tree\n");

    // An argument list for plat_run, ended by nullptr. The all-ones mask limits the interface's
    // network to this one address.
    const char* const ifc[] = {"/sbin/ifconfig", "eth1", "0.0.0.1", "netmask", "255.255.255.255", nullptr};
    plat_run(ifc);

    if (VAPI_Init() != 0) {
        UT_Log(kLog, 7, "VAPI_Init Failed\n");
        CleanUp(nullptr, 1, 0);
    } else {
        UT_Log(kLog, 1, "VAPI_Init SUCCESS\n");
        if (VAPI_OpenDevice(g_uiDevID, nullptr) != 0) {
            UT_Log(kLog, 7, "VAPI_OpenDevice Failed\n");
            CleanUp(nullptr, 1, 1);
        } else {
            UT_Log(kLog, 1, "VAPI_OpenDevice SUCCESS\n");
        }
    }

    // Firmware version query; its answer carries the version texts.
    {
        PassThruRecord r = g_stPassThruCmds[PT_VERSION];
        SGtlMsg m{};
        m.msg_id = r.msg_id;
        m.param1 = r.length;
        m.param2 = r.channel;
        m.fifo_size = r.size;
        m.fifo = r.cmd;
        // Zeroed so that a pending status with nothing written is harmless: the length byte is
        // then 0, take_versions reads no text, and both versions stay empty.
        uint8_t ans[256] = {};
        uint32_t len = sizeof ans;
        UT_Log(kLog, 1, "Set_PassThru_Cmd_Device : type:%d **************\n", PT_VERSION);
        VapiStatus st = VAPI_PassThru(g_uiDevID, 1, &m, nullptr, ans, &len);
        if (ok(st)) {
            UT_Log(kLog, 1, "Set_PassThru_Cmd_Device SUCCESS: type:%d **************\n", PT_VERSION);
            take_versions(ans, len);
        } else {
            UT_Log(kLog, 7, "Set_PassThru_Cmd_Device Failed: type:%d **************\n", PT_VERSION);
        }
    }

    g_fdIpFilter = plat_netc_open("/dev/devNetc", O_RDWR | O_NONBLOCK);
    if (g_fdIpFilter < 0)
        mt_printf("VAINIT : dev(ipfilter) open fail!\r\n");
    else
        csp_initRelay(8);

    g_wVlanTag = 0xFFFF;

    STdmParams tdm{};
    // Guards the raw copy below: the 48 bytes must not run past the structure. Whatever they do
    // not cover stays zero from the initialiser.
    static_assert(sizeof tdm >= sizeof astTdmSetupParams_g, "TDM block fits its record");
    std::memcpy(&tdm, astTdmSetupParams_g, sizeof astTdmSetupParams_g);
    if (ok(VAPI_SetTDMParams(g_uiDevID, &tdm, nullptr)))
        UT_Log(kLog, 1, "VAPI_SetTdmParams SUCCESS\n");
    else
        UT_Log(kLog, 7, "VAPI_SetTdmParams Failed\n");

    Set_PassThru_Cmd_Device(PT_DEV_SETTING);
    Set_PassThru_TSMode(PT_TS_MODE);

    std::memcpy(aucSrcMacAddr1_g, g_macaddr, 6);
    if (ok(VAPI_SetEthMac(g_uiDevID, 1, aucSrcMacAddr1_g, aucDesMacAddr1_g, nullptr)))
        UT_Log(kLog, 1, "Command Successful thru VAPI_SetEthmac  for Device\n");
    else
        UT_Log(kLog, 7, "Error in sending Commands thru VAPI_SetEthMac for Device\n");

    UT_Log(kLog, 1, "VAPI_SetDeviceIPAddr ===== ip[%08x]\n", stIPAddrInfo1_g.auiIpAddr[0]);
    VapiStatus st = VAPI_SetDeviceIPAddr(g_uiDevID, &stIPAddrInfo1_g, nullptr);
    if (ok(st))
        UT_Log(kLog, 1, "Command Successful thru  VAPI_SetDeviceIPAddr for Device\n");
    else
        UT_Log(kLog, 7, "Error in sending Commands thru VAPI_SetDeviceIPAddr[%08x], %d;\n",
               stIPAddrInfo1_g.auiIpAddr[0], st);

    Set_PassThru_Cmd_Device(PT_NIF_1);
    Set_PassThru_Cmd_Device(PT_PKT_RULE);

    vapi_setupRtpPortRange(0, 60000, 64095);
    vapi_pktRuleConfigDestIpUdpPort(4, RdPsysHostIpAddr(), 8002, 8990);
    vapi_setDefaultDest(2, 16);
    vapi_setDefaultPktDest(2, 3, 16);
    vapi_selectNIF(0);

    Set_PassThru_Cmd_Device(PT_LAST_SETTING);
    return 0;
}

// Only fills in the record chosen by g_ud_dir; Set_PassThru_Redirect sends it. A null MAC or a
// direction above 2 leaves the records untouched.
void set_command_for_ud_trace(uint32_t dest_ip, const uint8_t* dest_mac) {
    if (dest_mac == nullptr || g_ud_dir > 2) return;
    PassThruRecord& r = Redirect_Cmd[g_ud_dir];
    for (int k = 0; k < 3; k++) {
        pt_set_param(&r, 2 + k, static_cast<uint16_t>((dest_mac[2 * k] << 8) | dest_mac[2 * k + 1]));
        pt_set_param(&r, 5 + k, static_cast<uint16_t>((g_macaddr[2 * k] << 8) | g_macaddr[2 * k + 1]));
    }
    // The record for direction 0 is the one that carries IPv4 and UDP headers. Record 1 ends with
    // the Ethernet type at parameter 8, so these positions do not exist in it.
    if (g_ud_dir == 0) {
        uint32_t own = RdPsysHostIpAddr();
        // The high half of the address goes first: 0x0A000002 becomes 0x0A00 and 0x0002, the
        // layout build_redirect uses. Both addresses must therefore have their first octet in the
        // top byte.
        pt_set_param(&r, 15, static_cast<uint16_t>(own >> 16));
        pt_set_param(&r, 16, static_cast<uint16_t>(own));
        pt_set_param(&r, 17, static_cast<uint16_t>(dest_ip >> 16));
        pt_set_param(&r, 18, static_cast<uint16_t>(dest_ip));
        pt_set_param(&r, 19, 8000);
        pt_set_param(&r, 20, 8000);
    }
}

void ud_set_trace_port(int port, int on) {
    if (port >= 0 && port < PT_CHANNELS) {
        // Just the value 1 switches the trace on; any other value switches it off. Port 8, one
        // past the last single port, stands for all of them, and other numbers are ignored.
        g_udtrace[port] = on == 1 ? 1 : 0;
        mt_printf(on == 1 ? "enable ud trace for port %d\r\n" : "disable ud trace for port %d\r\n", port);
    } else if (port == 8) {
        for (auto& t : g_udtrace) t = on == 1 ? 1 : 0;
        mt_printf(on == 1 ? "enable ud trace for all port\r\n" : "disable ud trace for all port\r\n");
    }
}

void ud_set_spu_trace_port(int port, int value) {
    if (port < 0 || port >= PT_CHANNELS) return;
    // Replaces the low four bits and keeps the upper four: 0xA0 with value 3 becomes 0xA3.
    g_udSPU[port] = static_cast<uint8_t>((g_udSPU[port] & 0xF0) | (value & 0x0F));
    mt_printf(" %s - spu trace for port[%d]\r\n", value ? "enable" : "disable", port);
}

void set_dbgmode(int module, int level) { UT_SetDebugLevel(module, level); }
void SetUserDebugLevel(int module, int level) { UT_SetDebugLevel(module, level); }
int set_tsmode(int value) { return value; }
int vapi_select_mch(int n) { return n == 0 ? 2 : n == 1 ? 3 : 255; }

int vapi_sendPassThru(uint8_t cls, uint8_t type, uint16_t fcode, const uint16_t* params, int count) {
    // Numbers the commands built here, starting with 1 and wrapping from 255 to 0. Atomic, so two
    // threads sending at once do not take the same number.
    static std::atomic<uint8_t> index{0};
    // The limit of 64 keeps the length in one byte and the command inside the buffer: 6 + 128 =
    // 134 bytes, padded to 136 of the 140 available.
    if (count < 0 || count > 64 || (count > 0 && params == nullptr)) return -1;
    uint8_t cmd[8 + 2 * 64 + 4] = {};
    const int len = 6 + 2 * count;
    cmd[0] = static_cast<uint8_t>(len);
    cmd[1] = static_cast<uint8_t>(index.fetch_add(1) + 1);
    cmd[2] = type;
    cmd[3] = cls;
    cmd[4] = static_cast<uint8_t>(fcode);
    cmd[5] = static_cast<uint8_t>(fcode >> 8);
    for (int i = 0; i < count; i++) {
        cmd[6 + 2 * i] = static_cast<uint8_t>(params[i]);
        cmd[7 + 2 * i] = static_cast<uint8_t>(params[i] >> 8);
    }
    const uint32_t size = static_cast<uint32_t>((len + 3) / 4 * 4);
    SGtlMsg m{};
    m.msg_id = 3;
    m.param1 = static_cast<uint16_t>(size);
    m.param2 = 0xFFFF;
    m.fifo_size = size;
    m.fifo = cmd;
    SRequest req{};
    InitRequestStruct(&req, CheckResult_PEP, 1);
    SResultNode* node = nullptr;
    // The result node is registered under the request id before the send, so it is already in
    // place when an answer comes. If the send fails, the node goes to CleanUp below.
    AddResNode(&node, g_uiDevID, 1, req.uiReqId, &m);
    uint8_t resp[256];
    uint32_t resp_len = sizeof resp;
    VapiStatus st = VAPI_PassThru(g_uiDevID, 1, &m, &req, resp, &resp_len);
    if (ok(st)) {
        UT_Log(kLog, 1, "vapi_sendPassThru Completed\n");
        return 0;
    }
    UT_Log(kLog, 7, "vapi_sendPassThru Failed\n");
    CleanUp(node, 0, 0);
    return st;
}

// Sends two device commands, first the one selecting by mode and then the filter entry for the
// group's MAC. The second goes out even if the first failed, and the first error is the one
// returned.
int vapi_addMcIpAddr(int mode, uint32_t addr) {
    uint8_t b[4];
    std::memcpy(b, &addr, 4);  // network order: first octet first
    const uint16_t nif[3] = {static_cast<uint16_t>(mode ? 2 : 1), 0, 0};
    int r = vapi_sendPassThru(6, 0, 0x0701, nif, 3);
    // The group's MAC 01:00:5E and the address's last three bytes, packed
    // as the canned multicast filter entries hold them.
    const uint16_t mac[4] = {0, 0x0100, static_cast<uint16_t>(b[1] << 8 | 0x5E), static_cast<uint16_t>(b[3] << 8 | b[2])};
    int r2 = vapi_sendPassThru(6, 0, 0x0111, mac, 4);
    return r != 0 ? r : r2;
}
