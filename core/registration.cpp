// Registration and link supervision.
#include "core/registration.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>

#include "core/addr_text.h"
#include "core/brd_io.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "core/netident.h"
#include "plat/plat.h"
#include "plat/plat_dev.h"
#include "link/pt_front.h"
#include "link/pt_pkt_tx.h"
#include "voicemail/ppt_store.h"
#include "voicemail/vm_services.h"

// Registers the board with the control side (TARN) and then supervises the link.
// process_registration counts its calls down and sends a registration; end_of_recv_cmd marks the
// end of the exchange and lets process_polling start the board's own polls. Polls arriving through
// Cmd_Polling feed the counters that process_polling checks, and too long a silence restarts the
// board. tarn_restart puts the shared counters and flags back so that registration begins again.
// The body builders write code, length, value elements into buffers sized by their callers.
int32_t retry_interval = 10;
int32_t retry_cnt = 0;
uint8_t g_bunicast = 1;
uint8_t g_reset_cause = 0;
uint8_t g_bremote_mode = 1;
// 0 until a poll from the control side arrives; Cmd_Polling sets it to 1 and process_polling
// counts it up.
uint16_t g_wtarv_polling = 0;
// Calls of process_polling since the last answer to the board's own poll.
uint16_t g_wEventPolling = 0;
uint8_t g_CabinetCheck = 0;
uint8_t g_PLD_version = 0;
uint16_t g_reset_cnt = 0;
const char g_ascVersion[] = "1.0Jd";
const char g_ascRevDate[] = "30 OCT 2012";
// While either this or g_bset_cadence is set, tarn_restart ignores a restart whose count is
// already stored.
std::atomic<uint8_t> g_bset_callid{0};
std::atomic<uint8_t> g_bset_cadence{0};

namespace {

constexpr uint8_t kKindThis = 6, kKindAttendant = 1;
// Index 1, the dot, is skipped: "1.0Jd" is sent as 1, 0, J, d.
constexpr uint8_t kVersionIdx[4] = {0, 2, 3, 4};  // characters 1, 3, 4, 5
constexpr int kPptTextIdx[6] = {0, 1, 6, 7, 8, 9};

// Prompt-version globals are filled by check_ppt_versions from the main
// loop and from the web and upgrade threads.
std::mutex g_pptLock;

// Appends elements to p, with n as the running length. There is no bounds check, so the buffer
// must fit the sum of value lengths plus 2 for each element.
struct Body {
    uint8_t* p;
    int n = 0;
    void ie(uint8_t code, const void* v, uint8_t len) {
        p[n++] = code;
        p[n++] = len;
        std::memcpy(p + n, v, len);
        n += len;
    }
    void ie1(uint8_t code, uint8_t v) { ie(code, &v, 1); }
};

uint8_t board_kind(void) { return g_oboard_type == 0 ? kKindAttendant : kKindThis; }

void version_chars(uint8_t* out) {
    for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(g_ascVersion[kVersionIdx[i]]);
}

// Packs one prompt version into 8 bytes: six chosen characters, then ncode high byte first.
// Positions past the end of the text become 0, so "AB" gives A, B and four zeros.
void ppt_record(uint8_t* out, const char* text, uint16_t ncode) {
    for (int i = 0; i < 6; i++) {
        int k = kPptTextIdx[i];
        out[i] = static_cast<uint8_t>(std::strlen(text) > static_cast<size_t>(k) ? text[k] : 0);
    }
    out[6] = static_cast<uint8_t>(ncode >> 8);
    out[7] = static_cast<uint8_t>(ncode);
}

// Reads the prompt versions and writes the three records (24 bytes).
void ppt_records(uint8_t* out) {
    check_ppt_versions();
    ppt_record(out, g_str_ppt1, g_ppt_ncode1);
    ppt_record(out + 8, g_str_ppt2, g_ppt_ncode2);
    ppt_record(out + 16, g_str_ppt3, g_ppt_ncode3);
}

std::string tarn_dst(void) {
    return tarn_addr().text;
}

// Registration starts again after a control-board restart.
void restart_registration(uint8_t channel) {
    if (channel < TARN_CHANNELS) g_call_id[channel] = TARN_CALLID_REG;
    g_bunicast = 1;
    // The wait depends on the last MAC byte, which spreads boards restarted together over 100 to
    // 500 calls. A byte of 23 gives 23 % 5 = 3, so 400.
    retry_interval = 100 + (g_macaddr[5] % 5) * 100;
    g_reset_cause = 2;
    retry_cnt = 0;
    g_bset_callid = 0;
    g_bset_cadence = 0;
}

// Stores the reset cause and commits it before reset_gw, so that it is on record when the board
// comes up again.
[[noreturn]] void supervision_restart(const char* why) {
    mt_printf("%s", why);
    ConfigSetLogged("RESETCAUSE", "33");
    ConfigCommitLogged();
    reset_gw();
}

}  // namespace

// Fills out with the registration elements and returns their length; out needs REG_BODY_LEN bytes.
int build_regmsg_body(uint8_t* out, uint8_t reset_cause) {
    Body b{out};
    b.ie(1, g_o2ndMacAddress, 6);
    b.ie(2, &g_local_ip, 4);
    b.ie1(6, board_kind());
    const uint8_t port[2] = {static_cast<uint8_t>(TARN_UDP_PORT >> 8), static_cast<uint8_t>(TARN_UDP_PORT)};
    b.ie(7, port, 2);
    b.ie1(8, 8);
    b.ie1(27, 0);
    const uint8_t ie44[4] = {1, 20, 2, 20};
    b.ie(44, ie44, 4);
    b.ie1(50, reset_cause);
    b.ie1(67, 8);
    uint8_t ver[4];
    version_chars(ver);
    b.ie(12, ver, 4);
    b.ie1(63, 2);
    b.ie1(86, 25);
    // Already in network byte order, so its bytes are copied as they lie in memory.
    const uint32_t tarn = tarn_addr().addr;
    b.ie(36, &tarn, 4);
    b.ie(56, &g_router_ip, 4);
    // Code 127 wraps an inner element: inner code 29, inner length 1, value.
    const uint8_t c29[3] = {29, 1, static_cast<uint8_t>(g_bdhcp_mode ? 1 : 0)};
    b.ie(127, c29, 3);
    // The high half of the PLD version decides: 0xA3 gives 2, 0x1A gives 1. send_vurez_regmsg
    // reads the version before it builds the body.
    const uint8_t c30[3] = {30, 1, static_cast<uint8_t>((g_PLD_version >> 4) == 0xA ? 2 : 1)};
    b.ie(127, c30, 3);
    return b.n;
}
// One term for each element in the order written, 2 bytes plus its value. An element added above
// needs a term here and a larger REG_BODY_LEN.
static_assert(REG_BODY_LEN == 8 + 6 + 3 + 4 + 3 + 3 + 6 + 3 + 3 + 6 + 3 + 3 + 6 + 6 + 5 + 5, "73 bytes");

// Builds the status elements, 72 bytes in all, and returns that length.
int build_vstatus_body(uint8_t* out) {
    Body b{out};
    b.ie1(6, board_kind());
    b.ie(1, g_o2ndMacAddress, 6);
    b.ie(2, &g_local_ip, 4);
    const uint8_t port[2] = {static_cast<uint8_t>(TARN_UDP_PORT >> 8), static_cast<uint8_t>(TARN_UDP_PORT)};
    b.ie(7, port, 2);
    b.ie1(8, 8);
    uint8_t ver[4];
    version_chars(ver);
    b.ie(12, ver, 4);
    // 11 characters, without the terminating zero; the count must follow the text.
    b.ie(55, g_ascRevDate, 11);
    b.ie1(67, 8);
    uint8_t rec[24];
    {
        // Held over reading and packing, so all three records come from the same check.
        std::lock_guard<std::mutex> g(g_pptLock);
        ppt_records(rec);
    }
    b.ie(15, rec, 24);
    return b.n;
}

// Sets the second address on wan0, starts the link stack and opens the two queues the main code
// uses. Without the APP_MAIN queue the board resets.
int init_ipktsprot(void) {
    const uint32_t h = ntohl(g_dw2ndLocalIpAddr);
    const std::string ip = dotted_host(h), bc = dotted_host(h | 0xFF);
    char cmd[160];
    // This text is for the log only; the program is run from argv below.
    std::snprintf(cmd, sizeof cmd, "/sbin/ifconfig wan0 %s netmask 255.255.255.0 broadcast %s up", ip.c_str(),
                  bc.c_str());
    std::printf("command : %s\n", cmd);
    std::fflush(stdout);
    const char* argv[] = {"/sbin/ifconfig", "wan0", ip.c_str(), "netmask", "255.255.255.0", "broadcast",
                          bc.c_str(), "up", nullptr};
    // Without a second address (identity not learnt) wan0 keeps what it has.
    if (g_dw2ndLocalIpAddr != 0) plat_run(argv);

    if (ptKTSProtInitialize(0) != 0) mt_printf("ptKTSProtInitialize Fail\r\n");
    g_main_msgq_id[APP_MAIN] = ptMsgQOpen(APP_MAIN, MSGQ_READ_NOWAIT, 0);
    if (g_main_msgq_id[APP_MAIN] < 0) {
        mt_printf("init_ipktsprot()\r\n");
        ConfigCommitLogged();
        reset_gw();
    }
    g_main_msgq_id[PROT_TX] = ptMsgQOpen(PROT_TX, MSGQ_WRITE, 0);
    std::memset(g_main_msgq_recvbuf, 0, sizeof g_main_msgq_recvbuf);
    // DSCP fills the upper six bits of the IP TOS byte, hence the factor 4: 46 becomes 184.
    ptPktTxSetIPToSValue(g_ucDSCP * 4);
    mt_printf("\r\n==============================\r\n");
    mt_printf("MsgQ_id[APP_MAIN] : %d\r\n", g_main_msgq_id[APP_MAIN]);
    mt_printf("MsgQ_id[PROT_TX]  : %d\r\n", g_main_msgq_id[PROT_TX]);
    mt_printf("==============================\r\n\r\n");
    std::lock_guard<std::mutex> g(g_pptLock);
    check_ppt_versions();
    return 0;
}

void process_registration(void) {
    // Sends on the call that brings the count to 0: the starting value 10 sends on the tenth call,
    // later rounds after REG_RETRY_TICKS calls.
    if (--retry_interval > 0) return;
    retry_interval = REG_RETRY_TICKS;
    g_oslot = 0;
    g_wslot = 0;
    g_bunicast = 1;
    retry_cnt++;
    if (tr_bt_Flag) mt_printf("\r\nretry_cnt[%d], g_bunicast[%d]\r\n", retry_cnt, g_bunicast);
    send_vurez_regmsg(g_bunicast, g_reset_cause);
    g_bset_callid = 0;
    g_bset_cadence = 0;
}

int send_vurez_regmsg(uint8_t unicast, uint8_t reset_cause) {
    g_bremote_mode = 1;
    // Opened once and kept; a failed open is tried again at the next registration.
    if (fd_brdtype < 0) fd_brdtype = brd_open_mode(MISC_MODE_PLD_BOARD_TYPE, O_RDWR | O_NONBLOCK);
    uint8_t v = 0;
    // When the read fails, the version from an earlier read stays in use.
    if (fd_brdtype >= 0 && plat_dev_read(fd_brdtype, &v, 1) == 1) g_PLD_version = v;
    mt_printf("PLD version : 0x%2x\r\n", g_PLD_version);
    uint8_t body[REG_BODY_LEN];
    int n = build_regmsg_body(body, reset_cause);
    const TarnAddr tarn = tarn_addr();
    // The link stack takes a control-board restart before registration only
    // from the address a unicast registration went to.
    if (unicast) ptKTSProtSetRegTARNAddr(ntohl(tarn.addr));
    return send_vurez_msg(TARN_CALLID_REG, TARN_REGISTRATION, static_cast<uint16_t>(n), body,
                          unicast ? tarn.text : nullptr);
}

// Switches on the board's own polling and clears the silence counter, which starts again with the
// next poll received.
void end_of_recv_cmd(void) {
    g_bset_cadence = 1;
    g_wtarv_polling = 0;
}

// Handles a restart notice, identified by IP address or by MAC address. It returns 0 whether the
// notice is acted on or ignored.
int tarn_restart(uint8_t channel, uint8_t* body, uint16_t len) {
    const uint8_t* range = search_ie(body, 73, len);
    // Element 73 limits the notice to a range of last MAC bytes: with 0x10 to 0x1F, a board ending
    // in 0x20 ignores it. Without the element every board goes on.
    if (range && range[1] >= 2 && (g_macaddr[5] < range[2] || g_macaddr[5] > range[3])) return 0;
    const uint8_t* by = search_ie(body, 45, len);
    if (by && by[1] >= 1 && by[2] == 2) {
        const uint8_t* ip = search_ie(body, 36, len);
        if (ip == nullptr || ip[1] < 4) return 0;
        const std::string named = dotted_host(uint32_t(ip[2]) << 24 | ip[3] << 16 | ip[4] << 8 | ip[5]);
        std::string known = tarn_dst();
        // A notice naming another address than the known one is ignored; with none known yet, the
        // address is learnt from the notice.
        if (!known.empty() && known != named) return 0;
        if (known.empty()) parse_tarn_info(len, body);
        restart_registration(channel);
        mt_printf("tarn_restart(IP) - start registration\r\n");
        return 0;
    }
    const uint8_t* mac = search_ie(body, 35, len);
    if (mac == nullptr || mac[1] < 6) return 0;
    const std::string named = mac_text(mac + 2);
    // An empty stored MAC accepts any sender.
    if (str_tarv_macaddr[0] != 0 && strcasecmp(str_tarv_macaddr, named.c_str()) != 0) return 0;
    const uint8_t* cnt = search_ie(body, 43, len);
    if (cnt == nullptr || cnt[1] < 2) return 0;
    char count[5];
    // Two bytes become four hex digits, 01 2C giving "012c", the form in which RESETCOUNT is
    // stored and compared.
    std::snprintf(count, sizeof count, "%02x%02x", cnt[2], cnt[3]);
    char stored[CONFIG_MAX_TEXT + 1] = "";
    if (ConfigGetParam("RESETCOUNT", stored, sizeof stored) != CONFIG_OK) return 0;
    // A repeat of a count already handled is dropped while the board is registered or registering.
    // restart_registration clears both flags, so afterwards the same count is accepted again.
    if ((g_bset_cadence || g_bset_callid) && std::strcmp(count, stored) == 0) return 0;
    mt_printf("tarn_restart(mac) - r[%s], c[%s]\r\n", count, stored);
    parse_tarn_info(len, body);
    g_reset_cnt = static_cast<uint16_t>(cnt[2] << 8 | cnt[3]);
    ConfigSetLogged("RESETCOUNT", count);
    // Pulsed before and after the commit, so the time it takes starts from a fresh watchdog
    // period.
    watchdog_pulse(0);
    ConfigCommitLogged();
    watchdog_pulse(0);
    restart_registration(channel);
    mt_printf("tarn_restart(MAC) - start registration\r\n");
    return 0;
}

int Cmd_Polling(uint8_t channel, uint8_t* body, uint16_t len) {
    // 0xAA is the first byte Polling_Event sends, so this is the answer to the board's own poll:
    // it resets that counter and is not acknowledged.
    if (len >= 1 && body != nullptr && body[0] == 0xAA) {
        g_wEventPolling = 0;
        return 0;
    }
    int r = polling_ack(channel);
    // Restarts the silence count at 1, which also turns supervision on.
    g_wtarv_polling = 1;
    return r;
}

int polling_ack(uint8_t channel) {
    if (channel >= TARN_CHANNELS) return -1;
    std::string dst = tarn_dst();
    return send_vurez_msg(g_call_id[channel].load(), TARN_POLLING, 0, nullptr, dst.c_str());
}

int Polling_Event(void) {
    static constexpr uint8_t body[3] = {0xAA, 0x01, 0x01};
    std::string dst = tarn_dst();
    return send_vurez_msg(g_call_id[0].load(), TARN_POLLING, sizeof body, body, dst.c_str());
}

// Supervises in one of two ways: by silence once the control side has polled, otherwise by
// unanswered polls of the board's own.
void process_polling(void) {
    if (g_wtarv_polling != 0) {
        g_wtarv_polling++;
        // Counting starts at 1, so the restart comes on call number POLL_TARN_SILENCE after the
        // last poll.
        if (g_wtarv_polling > POLL_TARN_SILENCE) supervision_restart("process_polling(1)\r\n");
        g_wEventPolling = 0;
        return;
    }
    if (!g_bremote_mode || !g_bset_cadence) return;
    g_wEventPolling++;
    // Both the limit check and the next poll happen on multiples of POLL_BOARD_PERIOD only.
    if (g_wEventPolling % POLL_BOARD_PERIOD != 0) return;
    if (g_wEventPolling > POLL_BOARD_LIMIT) supervision_restart("process_polling(2)\r\n");
    Polling_Event();
}

// Sends the status first and then releases the channels; the result is that of the send.
int send_vstatus_msg(void) {
    uint8_t body[STATUS_BODY_LEN];
    int n = build_vstatus_body(body);
    std::string dst = tarn_dst();
    int r = send_vurez_msg(g_call_id[0].load(), TARN_STATUS, static_cast<uint16_t>(n), body, dst.c_str());
    // Each channel with a DSP connection leaves play or record, closes its
    // file and loses its connection; no restart follows, so the main loop
    // goes on at once.
    for (int ch = 0; ch < TARN_CHANNELS; ch++) vsf_release_channel(ch);
    return r;
}

// Sends element 15 alone, with the 24 record bytes behind its two leading bytes. The lock is
// dropped before the message goes out.
int send_prompt_version_event(void) {
    uint8_t body[PPT_EVENT_BODY_LEN];
    body[0] = 15;
    body[1] = 24;
    {
        std::lock_guard<std::mutex> g(g_pptLock);
        copy_ppt314_to_ppt250();
        ppt_records(body + 2);
    }
    std::string dst = tarn_dst();
    return send_vurez_msg(g_call_id[0].load(), TARN_RESTART_CMD, sizeof body, body, dst.c_str());
}

// Wraps data as inner element 7 of code 127. Returns 0 when the check is off, -1 for bad input,
// and 1 once the send was tried, whatever its result.
int Send_CabinetCheck_Msg(uint32_t len, const uint8_t* data) {
    if (!g_CabinetCheck) return 0;
    // With 250 bytes the outer length is 252, which fits its byte, and the body takes 254 of the
    // 256 bytes.
    if (len > 250 || (len > 0 && data == nullptr) || len + 4 > TARN_MSG_MAX - TARN_HDR_LEN) return -1;
    uint8_t body[256];
    body[0] = 127;
    body[1] = static_cast<uint8_t>(len + 2);
    body[2] = 7;
    body[3] = static_cast<uint8_t>(len);
    if (len) std::memcpy(body + 4, data, len);
    std::string dst = tarn_dst();
    send_vurez_msg(g_call_id[0].load(), TARN_RESTART_CMD, static_cast<uint16_t>(len + 4), body, dst.c_str());
    return 1;
}

void init_flashing_control(int) {}
