// Control-board messages: building and queueing outgoing messages, mapping
// an incoming message to its channel, the trace lines and the dispatch table.
#include "core/dispatch.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/addr_text.h"
#include "core/board.h"
#include "core/brd_rawpkt.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "core/ptmsgq.h"
#include "core/tarn_handlers.h"
#include "link/pt_addrinfo.h"
#include "voicemail/vm_services.h"
#include "web/web_services.h"

// Events sent by send_event_to_tarn carry the sending channel's entry, and process_vurez_msg
// searches the same array to turn an incoming call id back into a channel, so the words are kept
// exactly as received, with no byte swapping.
std::atomic<uint32_t> g_call_id[TARN_CHANNELS] = {};
std::atomic<uint8_t> g_oslot{0};
std::atomic<uint16_t> g_wslot{0};
std::atomic<uint32_t> g_callid_send{0};
// The text and g_tarn_ipaddr describe one address in two forms. Sending uses the text while source
// checking uses the number, so a change has to reach both under the same lock.
char str_tarv_ipaddr[20] = "";
uint32_t g_tarn_ipaddr = 0;
namespace {
std::mutex g_tarn_addr_lock;  // str_tarv_ipaddr and g_tarn_ipaddr; a leaf lock
}  // namespace
uint8_t g_bDirectSend = 0;
uint8_t g_oTARVMacAddr[6] = {0, 0, 0, 0, 0, 0};
std::atomic<uint8_t> tr_bt_Flag{1};

namespace {

// Both codes are below 128, so each of these elements needs a length byte after its code.
constexpr uint8_t kIeSlot = 72;
constexpr uint8_t kIeCallId = 96;
constexpr int kArpWaitMs = 1000;

// Bytes 0x01 0x2C give 1 << 8 | 0x2C = 300. Reading byte by byte also works at odd addresses such
// as msg + 7.
uint16_t rd16be(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// IEs whose value never appears in a trace: message type, where its IE list
// starts in the body, IE code.
struct SecretIe {
    // All three fields must agree with the layout of the message type: a wrong ie_offset makes the
    // walk in mark_secrets take value bytes for codes and miss the secret.
    uint8_t type;
    uint8_t ie_offset;
    uint8_t code;
};
constexpr std::array<SecretIe, 1> kSecretIes = {{
    {TARN_UMS_SEND, 3, 19},  // SMTP account password
}};

// Marks the message bytes that hold a secret IE value.
void mark_secrets(const uint8_t* msg, int total, std::array<bool, 1024>& masked) {
    // Clearing comes before the length check, so a message too short for a header still leaves a
    // defined array. The caller limits total to 1024, the size of the array.
    masked.fill(false);
    if (total < TARN_HDR_LEN) return;
    uint8_t type = msg[6];
    for (const SecretIe& s : kSecretIes) {
        if (s.type != type) continue;
        // For TARN_UMS_SEND the walk starts at 9 + 3 = 12. If the bytes there are 19, 3 and three
        // value bytes, indexes 14 to 16 are marked, while the code and the length stay readable in
        // the trace.
        int o = TARN_HDR_LEN + s.ie_offset;
        while (o < total) {
            uint8_t code = msg[o];
            if (code > 127) {
                o += 1;
                continue;
            }
            if (o + 1 >= total) break;
            int vlen = msg[o + 1];
            int vend = o + 2 + vlen;
            // A value whose length byte points past the message is still marked up to the last
            // byte present, so a cut-off secret stays hidden too. The walk goes on after a match
            // and marks repeated elements as well.
            if (code == s.code)
                for (int i = o + 2; i < vend && i < total; i++) masked[i] = true;
            o = vend;
        }
    }
}

}  // namespace

std::string tarn_format_trace(const char* tag, const uint8_t* msg, int total, int wrap, bool mask) {
    // The limit keeps every index inside the 1024-entry mask; longer messages are traced only up
    // to there, and a negative total prints just the tag line.
    total = total < 0 ? 0 : (total > 1024 ? 1024 : total);
    std::array<bool, 1024> masked;
    if (mask) mark_secrets(msg, total, masked);
    else masked.fill(false);
    std::string s;
    char b[40];
    std::snprintf(b, sizeof b, "\r\n%06ld %s ", static_cast<long>(vm_timer_ticks.load()), tag);
    s += b;
    // For a masked byte the format is applied to 0 and everything but spaces becomes a star. The
    // columns therefore line up with an unmasked trace, and the real value never reaches the
    // buffer.
    auto hex = [&](int i, const char* fmt) {
        if (i < static_cast<int>(masked.size()) && masked[i]) {
            std::snprintf(b, sizeof b, fmt, 0);
            for (char* c = b; *c; c++)
                if (*c != ' ') *c = '*';
        } else {
            std::snprintf(b, sizeof b, fmt, msg[i]);
        }
        s += b;
    };
    // The header prints in groups: call id, slot and the constant byte run together, then the type
    // between spaces, then the two length bytes as one number. Each index is checked, so a
    // truncated header prints as far as it goes.
    for (int i = 0; i < 6 && i < total; i++) hex(i, "%02x");
    if (total > 6) hex(6, " %02x ");
    if (total > 7) hex(7, "%02x");
    if (total > 8) hex(8, "%02x ");
    for (int i = TARN_HDR_LEN; i < total; i++) {
        // The index counts from the start of the header, so with wrap 40 the breaks come before
        // bytes 40, 80 and so on, and the first line holds fewer body bytes. wrap must not be 0,
        // as it is a divisor.
        if (i % wrap == 0) s += "\r\n";
        hex(i, "%02x");
    }
    s += "\r\n";
    return s;
}

namespace {

void trace_msg(const char* tag, const uint8_t* msg, int total, int wrap, bool mask) {
    std::string s = tarn_format_trace(tag, msg, total, wrap, mask);
    // mt_printf takes at most 2048 bytes a call.
    for (size_t o = 0; o < s.size(); o += 1024) mt_printf("%s", s.substr(o, 1024).c_str());
}

// Host-order IPv4 address of an AddrInfo list, or false.
bool addrinfo_ipv4(const uint8_t* a, uint16_t len, uint32_t* out) {
    // Walks type, length, value entries. The loop condition guarantees that the type and length
    // bytes exist, and a null list skips the loop and gives false.
    for (int o = 0; a != nullptr && o + 2 <= len;) {
        uint8_t type = a[o], l = a[o + 1];
        // An entry that claims more bytes than the list holds ends the search before its value is
        // read.
        if (o + 2 + l > len) return false;
        if (type == ADDRINFO_IPV4 && l == 4) {
            std::memcpy(out, a + o + 2, 4);
            return true;
        }
        o += 2 + l;
    }
    return false;
}

using RowFn = void (*)(uint8_t ch, uint8_t* msg, uint16_t len);

// One row ties a message type to its handler. The lambdas capture nothing, so they convert to
// plain function pointers and bring handlers with different parameters to the one RowFn signature.
struct DispatchRow {
    uint8_t type;
    RowFn fn;
    bool watchdog_off;  // hardware watchdog off around the handler
    bool prompt_start;  // prompt-start bit set after the handler
};

// msg: the TarnMsg; "body" is msg + 9, "command" msg + 6.
#define BODY (msg + TARN_HDR_LEN)
// A handler given CMD sees the type at cmd[0], the body length at cmd[1] and cmd[2], and the body
// from cmd + 3. Handlers given BODY start at the first body byte, so the two pointers are not
// interchangeable.
#define CMD (msg + 6)
constexpr DispatchRow kDispatch[] = {
    {0, [](uint8_t, uint8_t*, uint16_t) { send_vstatus_msg(); }, false, false},
    {1, [](uint8_t ch, uint8_t* msg, uint16_t len) { cmd_restart(ch, BODY, len); }, false, false},
    {2, [](uint8_t, uint8_t* msg, uint16_t len) { process_channel_state(len, BODY); }, false, false},
    {4, [](uint8_t, uint8_t* msg, uint16_t len) {
         // The handler's argument is the second body byte, so a body shorter than two bytes is
         // ignored.
         if (len >= 2) process_led_flash(BODY[1]);
     }, false, false},
    {7, [](uint8_t, uint8_t* msg, uint16_t len) { set_board_attributes(BODY, len); }, false, false},
    {8, [](uint8_t, uint8_t* msg, uint16_t len) { config_upgrade(BODY, len, 0); }, false, false},
    {10, [](uint8_t, uint8_t* msg, uint16_t len) { parse_tarn_info(len, BODY); }, false, false},
    {29, [](uint8_t ch, uint8_t* msg, uint16_t len) { Cmd_Polling(ch, BODY, len); }, false, false},
    {30, [](uint8_t ch, uint8_t* msg, uint16_t len) { tarn_restart(ch, BODY, len); }, false, false},
    {31, [](uint8_t ch, uint8_t* msg, uint16_t len) { callid_set_ack(ch, msg[4], BODY, len); },
     false, false},
    {33, [](uint8_t ch, uint8_t* msg, uint16_t) {
         check_2277_compatibility(CMD);
         check_system_greeting(ch);
         mem_full_check(ch);
         end_of_recv_cmd();
     }, false, false},
    {34, [](uint8_t ch, uint8_t* msg, uint16_t) { check_message_exist(ch, CMD); }, false, false},
    {36, [](uint8_t, uint8_t*, uint16_t) { delete_all_usr_msg(); }, false, false},
    {39, [](uint8_t ch, uint8_t*, uint16_t) { check_current_memory(ch); }, false, false},
    {46, [](uint8_t, uint8_t* msg, uint16_t len) { qorm_qx_specific(BODY, len); }, false, false},
    {48, [](uint8_t, uint8_t*, uint16_t) { qorm_usb_backup(); }, true, false},
    {66, [](uint8_t ch, uint8_t*, uint16_t) { qx_connect_voice(ch); }, false, false},
    {67, [](uint8_t ch, uint8_t*, uint16_t) { qx_disconnect_voice(ch); }, false, false},
    {73, [](uint8_t ch, uint8_t* msg, uint16_t len) { cmd_dev_rtp_band(ch, CMD, len); }, false, false},
    {97, [](uint8_t ch, uint8_t* msg, uint16_t len) { FXS_Cmd_Ptt_Attrubute_process(ch, CMD, len); },
     false, false},
    // Prompt start: the bit is set for a prompt that plays and cleared for one
    // that does not (failed, or dropped); a prompt dropped because a play
    // already runs leaves it as that play set it.
    {160, [](uint8_t ch, uint8_t* msg, uint16_t) {
         int r = process_ppt_msg(ch, CMD);
         if (r == 0) write_prompt_start(ch, 1);
         else if (r < 0) write_prompt_start(ch, 0);
     }, false, false},
    {161, [](uint8_t ch, uint8_t* msg, uint16_t) { record_start(ch, CMD); }, false, false},
    {162, [](uint8_t ch, uint8_t* msg, uint16_t) { record_stop(ch, CMD); }, false, false},
    {163, [](uint8_t ch, uint8_t* msg, uint16_t) { play_start(ch, CMD); }, false, true},
    {164, [](uint8_t ch, uint8_t* msg, uint16_t) { play_stop(ch, CMD); }, false, false},
    {165, [](uint8_t ch, uint8_t* msg, uint16_t) { delete_msg(ch, CMD); }, false, false},
    {167, [](uint8_t ch, uint8_t* msg, uint16_t) { moh_play_start(ch, CMD); }, false, true},
    {168, [](uint8_t ch, uint8_t* msg, uint16_t) { preamble_record_start(ch, CMD); }, false, false},
    {169, [](uint8_t ch, uint8_t* msg, uint16_t) { preamble_record_stop(ch, CMD); }, false, false},
    {170, [](uint8_t ch, uint8_t* msg, uint16_t) { qorm_send_msg_to_vp(ch, CMD); }, true, false},
    {171, [](uint8_t ch, uint8_t* msg, uint16_t len) { qorm_delete_vp_msg(ch, CMD, len); }, false,
     false},
    {172, [](uint8_t ch, uint8_t* msg, uint16_t) { qorm_change_msg_info(ch, CMD); }, false, false},
    {173, [](uint8_t ch, uint8_t* msg, uint16_t) { qorm_ums_send_msg(ch, CMD); }, false, false},
    {174, [](uint8_t ch, uint8_t* msg, uint16_t) { qorm_ums_change_sender_addr(ch, CMD); }, false,
     false},
    {175, [](uint8_t ch, uint8_t*, uint16_t) { qorm_delete_all_sg(ch); }, true, false},
    {176, [](uint8_t ch, uint8_t* msg, uint16_t) { qorm_delete_all_usr(ch, CMD); }, true, false},
    {177, [](uint8_t ch, uint8_t* msg, uint16_t) { del_msg_of_station(ch, CMD); }, true, false},
    {179, [](uint8_t ch, uint8_t* msg, uint16_t) { vsf_kvr_play_pause(ch, CMD); }, false, false},
    {180, [](uint8_t ch, uint8_t* msg, uint16_t) { vsf_kvr_play_msg_rew(ch, CMD); }, false, false},
    {181, [](uint8_t ch, uint8_t* msg, uint16_t) { vsf_kvr_play_msg_fwd(ch, CMD); }, false, false},
};
#undef BODY
#undef CMD

}  // namespace

int MakeAddInfo_M(uint8_t* buf, const char* ip, uint16_t port) {
    in_addr a;
    // inet_pton accepts only a complete dotted address, so an empty text, as stored while the
    // control board is unknown, gives -1. The result is in network order and is swapped because
    // the AddrInfo builder takes host order.
    if (buf == nullptr || ip == nullptr || inet_pton(AF_INET, ip, &a) != 1) return -1;
    return ptPktCmnMakeAddrInfo(buf, ntohl(a.s_addr), port);
}

int send_vurez_msg(uint32_t callid, uint8_t type, uint16_t len, const uint8_t* body, const char* dst) {
    if (len > 0 && body == nullptr) return -1;
    if (dst == nullptr && type != TARN_REGISTRATION) return -1;
    // Slot and call id settings are read once into locals. Another thread may change the atomics
    // meanwhile, and the length computed here must match the elements written below.
    uint16_t wslot = g_wslot.load();
    bool ie96 = g_callid_send.load() != 0;
    int total = len + (wslot ? 4 : 0) + (ie96 ? 6 : 0);
    // With TARN_MSG_MAX at 998 the body may take 989 bytes, or 979 from the caller when both extra
    // elements are added. The check also keeps all the copies below inside the 1024-byte buffer.
    if (TARN_HDR_LEN + total > TARN_MSG_MAX) return -1;

    std::array<uint8_t, 1024> m{};
    std::memcpy(&m[0], &callid, 4);
    m[4] = g_oslot.load();
    m[5] = 2;
    m[6] = type;
    // The length covers the added elements, not just the caller's body: 10 bytes plus both
    // elements give 10 + 4 + 6 = 20, stored as 0 and 20, and o ends at 29.
    m[7] = static_cast<uint8_t>(total >> 8);
    m[8] = static_cast<uint8_t>(total);
    int o = TARN_HDR_LEN;
    // The slot element goes before the caller's body and the call id element after it; receivers
    // walking the list meet them in that order.
    if (wslot) {
        m[o++] = kIeSlot;
        m[o++] = 2;
        std::memcpy(&m[o], &wslot, 2);
        o += 2;
    }
    if (len > 0) {
        std::memcpy(&m[o], body, len);
        o += len;
    }
    if (ie96) {
        m[o++] = kIeCallId;
        m[o++] = 4;
        std::memcpy(&m[o], &callid, 4);
        o += 4;
    }

    int rc;
    ptMsgQHandle h = g_main_msgq_id[PROT_TX];
    bool multicast = dst == nullptr;
    // The check at the top lets a null destination through only for a registration, which is sent
    // before the control board's address is known.
    if (multicast) {
        rc = ptMsgQSendMPPPEvtMC(h, APP_MAIN, m.data(), static_cast<uint16_t>(o));
    } else {
        uint8_t addr[ADDRINFO_LEN];
        if (MakeAddInfo_M(addr, dst, TARN_UDP_PORT) != ADDRINFO_LEN) return -1;
        rc = ptMsgQSendType3Msg(h, APP_MAIN, MPPPEvt, 1, addr, ADDRINFO_LEN, m.data(),
                                static_cast<uint16_t>(o));
    }
    // The trace is written whatever the queue answered, so a traced message was built but not
    // necessarily queued.
    if (tr_bt_Flag.load()) trace_msg(multicast ? "E]" : "E>", m.data(), o, 40, false);
    return rc == 0 ? 0 : -1;
}

// Gives a copy instead of a pointer into the shared buffer, so callers can use the address after
// the lock is released while another thread replaces it.
TarnAddr tarn_addr(void) {
    TarnAddr t;
    std::lock_guard<std::mutex> g(g_tarn_addr_lock);
    std::memcpy(t.text, str_tarv_ipaddr, sizeof t.text);
    t.text[sizeof t.text - 1] = 0;
    t.addr = g_tarn_ipaddr;
    return t;
}

void tarn_addr_set(const char* text, uint32_t addr) {
    std::lock_guard<std::mutex> g(g_tarn_addr_lock);
    std::snprintf(str_tarv_ipaddr, sizeof str_tarv_ipaddr, "%s", text);
    g_tarn_ipaddr = addr;
}

int send_event_to_tarn(uint8_t channel, uint8_t type, uint16_t len, const uint8_t* body) {
    if (channel >= TARN_CHANNELS) return -1;
    // The prompt-start bit is cleared before the stop event is queued and stays cleared even if
    // sending then fails.
    if (type == 164) write_prompt_start(channel, 0);
    // While the address is unknown the text is empty, so send_vurez_msg finds no IPv4 address in
    // it and the event ends with -1.
    return send_vurez_msg(g_call_id[channel].load(), type, len, body, tarn_addr().text);
}

bool tarn_source_accepted(uint8_t type, const uint8_t* addr, uint16_t addr_len) {
    const uint32_t tarn = tarn_addr().addr;
    if (tarn == 0)  // control board not known yet: what registration needs
        return type == TARN_REGISTRATION || type == TARN_RESTARTED;
    uint32_t src;
    // The address from the list is in host order and the stored one in network order, hence the
    // swap. A list without an IPv4 entry is refused.
    return addrinfo_ipv4(addr, addr_len, &src) && htonl(src) == tarn;
}

void process_vurez_msg(uint8_t* qmsg) {
    const uint8_t *d1 = nullptr, *d2 = nullptr;
    uint16_t l1 = 0, l2 = 0;
    if (ptMsgQGetParamType3(qmsg, nullptr, &d1, &l1, &d2, &l2) != 0) return;
    // The whole 9-byte header must be present before the type and length are read from it.
    if (l2 == 0 || l2 < TARN_HDR_LEN) return;
    // The same address as d2, but reached through qmsg to get a writable pointer, since the
    // handlers take the message as non-const. The handlers thus work in the queue message itself.
    uint8_t* msg = qmsg + (d2 - qmsg);
    uint8_t type = msg[6];
    uint16_t len = rd16be(msg + 7);
    // A length field of 20 needs at least 29 bytes received. Extra bytes beyond the stated body
    // are tolerated and not passed on.
    if (TARN_HDR_LEN + len > l2) return;  // body runs past what arrived
    if (!tarn_source_accepted(type, d1, l1)) return;

    uint8_t ch = 0;
    // These three types skip the call id lookup and run on channel 0. For the others, an id that
    // matches no channel drops the message.
    if (type != TARN_RESTART_CMD && type != TARN_RESTARTED && type != TARN_REGISTRATION) {
        uint32_t callid;
        std::memcpy(&callid, msg, 4);
        if (callid != TARN_CALLID_CH0) {
            int found = -1;
            for (int i = 0; i < TARN_CHANNELS && found < 0; i++)
                if (g_call_id[i].load() == callid) found = i;
            if (found < 0) return;
            ch = static_cast<uint8_t>(found);
        }
    }
    if (tr_bt_Flag.load() && type != TARN_RESTARTED)
        trace_msg("C>", msg, TARN_HDR_LEN + len, 80, true);
    process_qorm_cmdevt(ch, msg, len);
}

void process_qorm_cmdevt(uint8_t channel, uint8_t* msg, uint16_t len) {
    uint8_t type = msg[6];
    // While a download runs only polling is answered; other commands are dropped without a reply
    // from here.
    if (g_bDownloading.load() == 1 && type != TARN_POLLING) return;
    // The first row with the type wins and the rest are not looked at, so a second row for one
    // type would never run. A type without a row is ignored.
    for (const DispatchRow& r : kDispatch) {
        if (r.type != type) continue;
        if (r.watchdog_off) watchdog_pause();
        r.fn(channel, msg, len);
        if (r.watchdog_off) watchdog_resume();
        // The handler's result is not known here, so the bit is set however the handler ended.
        // Type 160 needs the result and therefore sets the bit in its own row.
        if (r.prompt_start) write_prompt_start(channel, 1);
        return;
    }
}

// Example: in {200, 72, 2, 1, 2, 96, 4, ...} a search for 96 steps over the lone code 200 to index
// 1, then over 72 with its two values to 1 + 2 + 2 = 5, and matches there if the list has at least
// 5 + 2 + 4 = 11 bytes.
const uint8_t* search_ie(const uint8_t* list, uint8_t code, uint16_t len) {
    if (list == nullptr || len == 0) return nullptr;
    int o = 0;
    while (list[o] != code) {
        // If the length byte itself lies outside the list, next becomes len and the search ends,
        // so no byte past the list is read.
        int next = list[o] > 127 ? o + 1 : (o + 1 < len ? o + 2 + list[o + 1] : len);
        if (next >= len) return nullptr;
        o = next;
    }
    // A match that does not fit ends the search with null; it is the last element that could start
    // inside the list.
    if (code <= 127 && (o + 2 > len || o + 2 + list[o + 1] > len)) return nullptr;
    return list + o;
}

int search_ie_len(const uint8_t* list, uint8_t code, uint16_t len) {
    const uint8_t* p = search_ie(list, code, len);
    if (p == nullptr) return 0;
    // For an element at index 5 with four value bytes this gives 5 + 2 + 4 = 11, the index where a
    // caller can continue searching for a repeat of the code.
    return static_cast<int>(p - list) + (code > 127 ? 1 : 2 + p[1]);
}

int MacStrtoHex(uint8_t* out, const char* text) {
    if (out == nullptr || text == nullptr) return -1;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    uint8_t mac[6];
    for (int i = 0; i < 6; i++) {
        int hi = nib(text[2 * i]);
        // The second digit is read only when the first was valid, so a short text stops at its
        // terminator and is not read beyond it.
        int lo = hi < 0 ? -1 : nib(text[2 * i + 1]);
        if (lo < 0) return -1;
        mac[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    // Copied only once all six bytes are converted, so out keeps its old content on failure.
    std::memcpy(out, mac, 6);
    return 0;
}

// cmd points at the type byte, so cmd + 4 is the second and third byte of the body. A null command
// gives 0.
uint16_t find_msg_num(const uint8_t* cmd) { return cmd == nullptr ? 0 : rd16be(cmd + 4); }

int GetTarn_MacSearch(const uint32_t* addr, uint8_t* mac) {
    if (!g_bDirectSend || addr == nullptr || mac == nullptr) return 0;
    const TarnAddr t = tarn_addr();
    in_addr a;
    // The text is converted and compared in host order, the order of *addr. An unknown control
    // board has an empty text and never matches.
    if (inet_pton(AF_INET, t.text, &a) != 1 || ntohl(a.s_addr) != *addr) return 0;
    std::memcpy(mac, g_oTARVMacAddr, 6);
    return 1;
}

int check_netmask_with_dstip(uint32_t dst, uint8_t* mac) {
    if (mac == nullptr) return 0;
    // XOR leaves the bits in which the two addresses differ, and the mask keeps those of the
    // network part. A local destination returns 1 with mac untouched, so the caller must not take
    // 1 as proof that mac was filled.
    if (((dst ^ g_local_ip) & g_netmask) == 0) return 1;
    sockaddr_in gw{};
    gw.sin_family = AF_INET;
    gw.sin_addr.s_addr = g_router_ip;
    uint8_t hw[6];
    // Resolves into a local buffer, so mac changes only after success.
    if (gethwaddress(0, &gw, hw, XARP_MODE_SEND | XARP_MODE_WAIT, kArpWaitMs) != 0) {
        mt_printf("fail to get hw address\r\n");
        return 0;
    }
    std::memcpy(mac, hw, 6);
    char ip[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &gw.sin_addr, ip, sizeof ip);
    mt_printf("gateway ip : %s\r\n", ip);
    mt_printf("gateway mac : %s\r\n", mac_text(mac).c_str());
    return 1;
}
