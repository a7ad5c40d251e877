// Call-id set and board settings.
#include "core/callid_set.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/addr_text.h"
#include "core/board_cmds.h"
#include "core/brd_netcfg.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "core/netident.h"
#include "core/registration.h"
#include "plat/plat.h"
#include "link/pt_front.h"
#include "link/pt_pkt_tx.h"
#include "voicemail/email_queue.h"
#include "voicemail/vm_services.h"

uint16_t g_nation = NATION_ULAW;
uint8_t g_TDMCodec = 0;
uint8_t NULL_DATA = 0xD5;
// 0xFFFF stands for no VLAN tag: parse_callid_set then calls resetvlantag in place of setvlantag.
uint16_t g_wVlanTag = 0xFFFF;
uint8_t g_oPriorityTag = 0;
uint8_t g_ucDSCP = 0;
uint8_t g_ucRtpDSCPParam = 0;
uint8_t g_blRtpDiffServEnabled = 0;
uint32_t g_priv_netmask = 0;
uint32_t g_priv_ipaddr = 0;
uint8_t g_NumOfPort = 0;
uint32_t g_dw2ndPrivateIpAddr = 0;
uint32_t g_dw2ndPrivateNetMaskAddr = 0;

// Least definitions until the voice-mail application's are linked in: no
// channel has a connection, no FTP transfer runs.
__attribute__((weak)) int g_uiConId[VM_CONID_COUNT] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
__attribute__((weak)) int ftp_clisock_state(int) { return 0; }

namespace {

// Codes of the information elements in a set. Each element is a code byte, a length byte and that
// many value bytes, so the value starts at offset 2.
constexpr uint8_t IE_WAN_MAC = 1, IE_IPADDR = 2, IE_CALLIDS = 3, IE_PRIV_MASK = 4, IE_PRIV_IP = 5,
                  IE_PORTS = 8, IE_NATION = 18, IE_TARN_MAC = 35, IE_TARN_IP = 36, IE_RESETCNT = 43,
                  IE_GATEWAY = 56, IE_NETMASK = 62, IE_SLOT = 72, IE_VLAN = 88, IE_DSCP = 89,
                  IE_PRIO = 90, IE_CALLID_SEND = 96, IE_2ND_IP = 99, IE_2ND_MASK = 100,
                  IE_DIRECT_MAC = 111, IE_SENDER = 117;
// Size of one call-id entry: a leading byte, which the parser skips, then the four-byte id.
constexpr int kCallIdEntry = 5;

// Copies rather than casts because element values may sit at odd addresses. The bytes keep their
// order, so an address in network order stays in network order.
uint32_t rd32(const uint8_t* v) {
    uint32_t x;
    std::memcpy(&x, v, 4);
    return x;
}

// A missing key reads as an empty text here; use have_key where the two must be told apart.
std::string get_key(const char* key) {
    char v[CONFIG_MAX_TEXT + 1] = "";
    if (ConfigGetParam(key, v, sizeof v) != CONFIG_OK) return {};
    return v;
}

// Leaves *out as it was on failure, so callers test the result before they look at the text.
bool have_key(const char* key, std::string* out) {
    char v[CONFIG_MAX_TEXT + 1] = "";
    if (ConfigGetParam(key, v, sizeof v) != CONFIG_OK) return false;
    *out = v;
    return true;
}

// Writes the low six bits, highest first: 46 gives "101110". tos_of_digits reads this form back
// when the stored settings are loaded.
std::string six_digits(uint8_t d) {
    std::string s;
    for (int bit = 5; bit >= 0; bit--) s += (d >> bit & 1) ? '1' : '0';
    return s;
}

// Type of service from 6 binary digits (bit 7 down to bit 2); -1 when the
// text is not 6 digits "0" or "1".
int tos_of_digits(const std::string& s) {
    if (s.size() != 6) return -1;
    int tos = 0;
    for (int i = 0; i < 6; i++) {
        if (s[i] != '0' && s[i] != '1') return -1;
        // The first digit lands in bit 7 and the last in bit 2: "101110" sets 128 + 32 + 16 + 8 =
        // 184, which is code point 46 times 4.
        if (s[i] == '1') tos |= 1 << (7 - i);
    }
    return tos;
}

// Takes the sender address from its element, or falls back to ums_default_sender when the element
// is absent, empty, without '@' or refused by callid_sender_ok. Address and domain are replaced
// together on each path, so they stay a pair.
void set_sender(const uint8_t* ie) {
    const bool trace = tr1_Flag.load() != 0;
    if (ie != nullptr && ie[1] > 0) {
        const char* v = reinterpret_cast<const char*>(ie + 2);
        // The text may be shorter than the element; it ends at the first NUL or at the element's
        // length, whichever comes first.
        size_t n = 0;
        while (n < ie[1] && v[n] != 0) n++;
        if (std::memchr(v, '@', n) != nullptr) {
            if (callid_sender_ok(v, n)) {
                // callid_sender_ok has limited n to CALLID_SENDER_MAX, and the terminator goes
                // right behind the copied bytes.
                std::memcpy(g_sndemail, v, n);
                g_sndemail[n] = 0;
                std::snprintf(g_domain_name, sizeof g_domain_name, "%s", std::strchr(g_sndemail, '@') + 1);
                if (trace)
                    mt_printf("set : sender e-mail addr[%s], domain_name[%s]\r\n", g_sndemail, g_domain_name);
                return;
            }
            ums_default_sender(g_sndemail, sizeof g_sndemail, g_domain_name, sizeof g_domain_name);
            if (trace)
                mt_printf("sender e-mail addr refused (%u bytes), default : sender e-mail addr[%s], domain_name[%s]\r\n",
                          static_cast<unsigned>(n), g_sndemail, g_domain_name);
            return;
        }
    }
    ums_default_sender(g_sndemail, sizeof g_sndemail, g_domain_name, sizeof g_domain_name);
    if (trace)
        mt_printf("%s : sender e-mail addr[%s], domain_name[%s]\r\n", ie ? "set" : "default", g_sndemail,
                  g_domain_name);
}

}  // namespace

bool callid_sender_ok(const char* text, size_t len) {
    if (text == nullptr || len == 0 || len > CALLID_SENDER_MAX) return false;
    // len serves as "no '@' found yet", since no index in the loop can reach it.
    size_t at = len;
    for (size_t i = 0; i < len; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c >= 0x7F || c == '<' || c == '>') return false;
        if (c == '@' && at == len) at = i;
    }
    if (at == len || at == 0) return false;
    size_t domain = len - at - 1;
    return domain > 0 && domain <= CALLID_DOMAIN_MAX;
}

// g_TDMCodec and NULL_DATA must change together. Any nation but NATION_ULAW gets the pair the
// globals start with, 0 and 0xD5.
void callid_apply_nation(uint16_t nation) {
    g_nation = nation;
    if (nation == NATION_ULAW) {
        g_TDMCodec = 1;
        NULL_DATA = 0xFF;
        mt_printf("nation : America \r\n");
    } else {
        g_TDMCodec = 0;
        NULL_DATA = 0xD5;
        mt_printf("nation : %04x \r\n", nation);
    }
}

// Returns 1 at the first busy voice channel or FTP slot, else 0. Connection id 0 is a live
// connection; only negative ids are idle.
int check_all_msp_ch_state(void) {
    for (int ch = 0; ch < TARN_CHANNELS; ch++) {
        if (g_uiConId[ch] >= 0) {
            mt_printf("%d] channel state(%d)\r\n", ch, g_uiConId[ch]);
            return 1;
        }
    }
    for (int s = 0; s < VM_FTP_SLOTS; s++) {
        int st = ftp_clisock_state(s);
        if (st != 0) {
            mt_printf("%d] ftp clisock state(%d)\r\n", s, st);
            return 1;
        }
    }
    return 0;
}

// Handles a set in a fixed order: check whom it is for, check for running work, take over slot and
// sender, then let parse_callid_set apply the rest. An ignored set returns 0, the same as a set
// applied in full.
int callid_set_ack(uint8_t channel, uint8_t slot, uint8_t* body, uint16_t len) {
    if (body == nullptr) len = 0;
    // A set for another board, or (once answered) from another control
    // board, is ignored before anything else: it neither restarts the board
    // nor changes any setting.
    const uint8_t* mac = search_ie(body, IE_WAN_MAC, len);
    // A set without this element passes; one whose MAC has the wrong length or differs from the
    // board's is dropped.
    if (mac != nullptr && (mac[1] != 6 || std::memcmp(mac + 2, g_o2ndMacAddress, 6) != 0)) return 0;
    if (g_bset_callid.load()) {
        const uint8_t* ip = search_ie(body, IE_TARN_IP, len);
        // The first accepted set may name any control board. Later ones must carry the address
        // held by then, compared as dotted text.
        const TarnAddr held = tarn_addr();
        if (ip == nullptr || ip[1] != 4 || dotted(rd32(ip + 2)) != held.text) return 0;
    }
    // Tested before any setting is touched, as a set that arrives while calls or transfers run
    // leads to a restart.
    if (check_all_msp_ch_state()) {
        for (int ch = 0; ch < TARN_CHANNELS; ch++) check_dsp_channels(ch);
        mt_printf("QORM restarted!!\r\n");
        reset_gw();
    }
    // Stays 0 when the slot element is absent or not two bytes long.
    uint16_t word = 0;
    const uint8_t* s = search_ie(body, IE_SLOT, len);
    if (s != nullptr && s[1] == 2) std::memcpy(&word, s + 2, 2);
    set_sender(search_ie(body, IE_SENDER, len));
    g_reset_cause = 99;

    retry_interval += 12000;
    g_oslot = slot;
    g_bset_callid = 1;
    g_wslot = word;
    return parse_callid_set(channel, len, body);
}

// Walks the elements once and applies most of them on the spot; restart, call-id sending and VLAN
// tagging wait until the walk is over. The channel argument is not used.
int parse_callid_set(uint8_t, uint16_t len, uint8_t* body) {
    if (body == nullptr) len = 0;
    // Collects address, gateway and netmask changes, so that a set carrying all three causes one
    // restart and not three.
    bool changed = false, callid_send = false;
    uint8_t prio = 0;
    int o = 0;
    // Two bytes must remain for code and length before either is read.
    while (o + 2 <= len) {
        const uint8_t code = body[o];
        const uint8_t l = body[o + 1];
        if (o + 2 + l > len) break;  // an IE that runs past the body ends the walk
        const uint8_t* v = body + o + 2;
        // Each case checks the length it needs. An element of another length, or with an unknown
        // code, is stepped over without ending the walk.
        switch (code) {
        case IE_IPADDR:
            // Ignored under DHCP, which owns the address then. The comparison with the current
            // value matters: without it every repeated set would restart the board.
            if (l == 4 && !g_bdhcp_mode && rd32(v) != 0 && rd32(v) != g_local_ip) {
                g_local_ip = rd32(v);
                ConfigSetLogged("IF0IPADDRESS", dotted(g_local_ip).c_str());
                mt_printf("IPS_IE_IP_ADDR : g_local_ip[%lx]\r\n", static_cast<unsigned long>(g_local_ip));
                changed = true;
            }
            break;
        case IE_CALLIDS:
            // Takes whole entries only. With l = 12, entries 0 and 1 fit (5 and 10 bytes) and a
            // third would need 15, so two ids are stored and the others keep their values.
            for (int k = 0; k < TARN_CHANNELS && (k + 1) * kCallIdEntry <= l; k++)
                g_call_id[k] = rd32(v + k * kCallIdEntry + 1);
            break;
        case IE_PRIV_MASK:
            if (l == 4) g_priv_netmask = rd32(v);
            break;
        case IE_PRIV_IP:
            if (l == 4) g_priv_ipaddr = rd32(v);
            break;
        case IE_PORTS:
            if (l >= 1) g_NumOfPort = v[0];
            break;
        case IE_NATION:
            if (l == 2) callid_apply_nation(static_cast<uint16_t>(v[0] << 8 | v[1]));
            break;
        case IE_TARN_MAC:
            if (l == 6) {
                std::string t = mac_text(v);
                // A different control board starts with a cleared stored count; a reset count
                // element later in the same body overwrites it.
                if (t != str_tarv_macaddr) {
                    ConfigSetLogged("RESETCOUNT", "0000");
                    std::snprintf(str_tarv_macaddr, sizeof str_tarv_macaddr, "%s", t.c_str());
                    ConfigSetLogged("TARVMACADDRESS", t.c_str());
                    std::memcpy(g_oTARVMacAddr, v, 6);
                }
                // Searched in the whole body, so the direct MAC may stand before or after this
                // element. When present it replaces the address used in g_oTARVMacAddr, while
                // str_tarv_macaddr keeps the one from this element.
                const uint8_t* d = search_ie(body, IE_DIRECT_MAC, len);
                if (d != nullptr && d[1] == 6) {
                    std::memcpy(g_oTARVMacAddr, d + 2, 6);
                    ConfigSetLogged("TARVDIRECTSENDMAC", mac_text(d + 2).c_str());
                } else {
                    ConfigSetLogged("TARVDIRECTSENDMAC", "000000000000");
                }
            }
            break;
        case IE_TARN_IP:
            if (l == 4) {
                std::string t = dotted(rd32(v));
                // Sets text and number in one call: callid_set_ack compares later sets with the
                // text, and the link stack gets the number after the walk.
                tarn_addr_set(t.c_str(), rd32(v));
                ConfigSetLogged("TARVIPADDRESS", t.c_str());
            }
            break;
        case IE_RESETCNT:
            if (l == 2) {
                char t[8];
                // Stored as four hex digits: bytes 0x01 0x2A give "012a" and a g_reset_cnt of 298.
                std::snprintf(t, sizeof t, "%02x%02x", v[0], v[1]);
                g_reset_cnt = static_cast<uint16_t>(v[0] << 8 | v[1]);
                ConfigSetLogged("RESETCOUNT", t);
                mt_printf("parse_callid_set : g_reset_cnt : %s\r\n", t);
            }
            break;
        case IE_GATEWAY:
            if (l == 4 && !g_bdhcp_mode && rd32(v) != g_router_ip) {
                g_router_ip = rd32(v);
                ConfigSetLogged("IF0IPGATEWAY", dotted(g_router_ip).c_str());
                mt_printf("IPS_IE_ROUTERIP_ADDR : g_router_ip[%lx]\r\n", static_cast<unsigned long>(g_router_ip));
                changed = true;
            }
            break;
        case IE_NETMASK:
            if (l == 4 && !g_bdhcp_mode && rd32(v) != g_netmask) {
                g_netmask = rd32(v);
                ConfigSetLogged("IF0IPNETMASK", dotted(g_netmask).c_str());
                mt_printf("IPS_IE_NETMASK_ADDR : g_netmask[%lx]\r\n", static_cast<unsigned long>(g_netmask));
                changed = true;
            }
            break;
        case IE_VLAN:
            if (l == 2) {
                std::memcpy(&g_wVlanTag, v, 2);
                mt_printf("vlanid : %04x \r\n", g_wVlanTag);
            }
            break;
        case IE_DSCP:
            if (l >= 1) {
                const uint8_t d = v[0];
                // 255 means switched off: the current code point stays in g_ucDSCP, and
                // SetDiffServCodePointAll stores DISABLED.
                if (d < 255) g_ucDSCP = d;
                // The code point fills the upper six bits of the type of service byte, hence the
                // factor 4: 46 becomes 184.
                int err = setipoptions(static_cast<uint8_t>(g_ucDSCP * 4), 128);
                if (err != 0) mt_printf("Error!!! DIFFSERV Setting : err = %d, DSCP = 0x%02x\n", err, g_ucDSCP);
                ptPktTxSetIPToSValue(g_ucDSCP * 4);
                SetDiffServCodePointAll(d);
                mt_printf("DIFF_SERV_PRETAG >>> DSCP = %02x\n", d);
            }
            break;
        case IE_PRIO:
            if (l >= 1) g_oPriorityTag = prio = v[0];
            break;
        case IE_CALLID_SEND:
            // The presence of the element is the request; its value is not read.
            callid_send = true;
            break;
        case IE_2ND_IP:
            if (l == 4) g_dw2ndPrivateIpAddr = rd32(v);
            break;
        case IE_2ND_MASK:
            if (l == 4) g_dw2ndPrivateNetMaskAddr = rd32(v);
            break;
        default:
            break;
        }
        o += 2 + l;
    }

    // The commit comes before reset_gw so that the restarted board finds the new addresses in its
    // stored configuration.
    if (changed) {
        SetLocalNetwork(g_local_ip, g_netmask, g_router_ip);
        mt_printf("reboot: parse_callid_set\r\n");
        ConfigCommitLogged();
        msleep(800);
        reset_gw();
    }
    if (callid_send) g_callid_send = 1;
    // From here on the link stack takes control-board messages from the
    // control board that answered.
    ptKTSProtSetTARNAddr(ntohl(tarn_addr().addr), 0xFFFFFF00u);
    ConfigCommitLogged();
    send_vstatus_msg();
    mt_printf("reset count -> %s\r\n", get_key("RESETCOUNT").c_str());
    // The tag outlives a set: one without a VLAN element applies the tag received earlier again.
    if (g_wVlanTag == 0xFFFF)
        resetvlantag(0);
    else
        setvlantag(0, prio, g_wVlanTag);
    return 0;
}

// Turns the keys written by SetDiffServCodePointAll back into a type of service. Disabled, unknown
// or unreadable settings leave tos at -1 and lead to the default.
void _InitializeDiffServParam(void) {
    g_ucDSCP = 0;
    int tos = -1;
    std::string v;
    if (get_key("DIFFSERV_RTP") == "ENABLED") {
        std::string cls;
        // Enabled without a stored class ends here: no IP options are set and only g_ucDSCP has
        // been changed, to 0.
        if (!have_key("PHBCLASS_RTP", &cls)) return;
        if (cls == "PHB_DE")
            tos = 0;
        else if (cls == "PHB_EF")
            tos = 184;
        else if (cls == "PHB_AF" && have_key("PHBAF_RTP", &v))
            tos = tos_of_digits(v);
        else if (cls == "PHB_UD" && have_key("DSCPUD_RTP", &v))
            tos = tos_of_digits(v);
    }
    // 0 is a valid result (PHB_DE), so only negative values select the default.
    if (tos >= 0) {
        g_blRtpDiffServEnabled = 1;
        g_ucRtpDSCPParam = static_cast<uint8_t>(tos);
        g_ucDSCP = static_cast<uint8_t>(tos / 4);
        int err = setipoptions(static_cast<uint8_t>(tos), 128);
        if (err != 0) mt_printf("Error!!! DIFFSERV Setting : err = %d, DSCP = 0x%02x\r\n", err, g_ucDSCP);
    } else {
        g_blRtpDiffServEnabled = 0;
        // The default type of service 16 is code point 4, as 16 / 4 = 4.
        int err = setipoptions(16, 128);
        g_ucDSCP = 4;
        g_ucRtpDSCPParam = 16;
        if (err != 0) mt_printf("Error!!! DIFFSERV Setting : err = %d, DSCP = 0x%02x\r\n", err, g_ucDSCP);
    }
}

int SetDiffServCodePointAll(uint8_t dscp) {
    // The first refusal is the result; every one is logged.
    int rc = CONFIG_OK;
    auto set = [&rc](const char* key, const char* value) {
        const int r = ConfigSetLogged(key, value);
        if (rc == CONFIG_OK) rc = r;
    };
    auto commit = [&rc] {
        // Commits even after a refused key, so the accepted ones are kept; an earlier error still
        // wins over the commit's result.
        const int r = ConfigCommitLogged();
        return rc != CONFIG_OK ? rc : r;
    };
    // Only the two switches are written; the stored class and digits stay for a later look.
    if (dscp == 255) {
        set("IF0DIFFSERV", "DISABLED");
        set("DIFFSERV_RTP", "DISABLED");
        return commit();
    }
    set("IF0DIFFSERV", "ENABLED");
    set("DIFFSERV_RTP", "ENABLED");
    // Only six bits count: 74 (0x4A) is treated as 10 and stored as PHB_AF with "001010".
    const uint8_t d = dscp & 0x3F;
    // The assured forwarding code points, 8 * class + 2 * drop precedence for classes 1 to 4 and
    // precedences 1 to 3; AF31 is 24 + 2 = 26.
    static constexpr uint8_t kAf[] = {10, 12, 14, 18, 20, 22, 26, 28, 30, 34, 36, 38};
    const char* cls = "PHB_UD";
    if (d == 0) {
        cls = "PHB_DE";
    } else if (d == 46) {
        cls = "PHB_EF";
    } else {
        bool af = false;
        for (uint8_t a : kAf) af = af || a == d;
        if (af) {
            cls = "PHB_AF";
            set("IF0PHBAF", six_digits(d).c_str());
            set("PHBAF_RTP", six_digits(d).c_str());
        } else {
            set("IF0DSCPUD", six_digits(d).c_str());
            set("DSCPUD_RTP", six_digits(d).c_str());
        }
    }
    set("IF0PHBCLASS", cls);
    set("PHBCLASS_RTP", cls);
    return commit();
}

// Expects seven bytes: day, month, year, weekday, hour, minute, second. The weekday is not read,
// because mktime works it out from the date.
int setSystemTime(const uint8_t* t) {
    if (t == nullptr) return -1;
    std::tm tm{};
    tm.tm_sec = t[6];
    tm.tm_min = t[5];
    tm.tm_hour = t[4];
    tm.tm_mday = t[0];
    tm.tm_mon = t[1] - 1;
    // tm_year counts from 1900: 24 becomes 124 for 2024, while 95 stays 95 for 1995.
    tm.tm_year = t[2] < 90 ? t[2] + 100 : t[2];
    tm.tm_isdst = 0;
    std::time_t when = std::mktime(&tm);
    // mktime reads the fields as local time and carries excess over, so 32 January becomes 1
    // February and is no failure.
    if (when == static_cast<std::time_t>(-1) || plat_set_clock(static_cast<long>(when)) != 0) {
        mt_printf("time setting failed\r\n");
        return -1;
    }
    char text[32];
    std::tm now{};
    localtime_r(&when, &now);
    std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &now);
    mt_printf("current time is %s\r\n", text);
    return 0;
}

void set_systemUptime(const uint8_t* t) {
    static constexpr const char* kMonth[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    static constexpr const char* kDay[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    // The text is written once: after the first successful call, later times leave it alone.
    if (t == nullptr || sysupstring[0] != 0) return;
    // Names come from tables: out-of-range bytes leave the text unset.
    if (t[1] < 1 || t[1] > 12 || t[3] > 6) return;
    char year[8];
    std::snprintf(year, sizeof year, "%s%02d", t[2] < 90 ? "20" : "19", t[2] % 100);
    std::snprintf(sysupstring, sizeof sysupstring, "%02d:%02d:%02d, %s %d(%s) %s", t[4], t[5], t[6],
                  kMonth[t[1] - 1], t[0], kDay[t[3]], year);
}

// Loads the stored settings into the globals and writes back defaults for what is missing. The
// local address, mask and gateway must be known before the call, since they are copied from the
// globals to the store.
int vurez_setparams(void) {
    retry_interval = g_bremote_mode ? 10 : 20;
    std::string v;
    if (!have_key("RESETCOUNT", &v)) ConfigSetLogged("RESETCOUNT", "0000");
    if (have_key("SETDIRECTSENDING", &v) && v == "NO") g_use_direct_send = 0;
    // parse_callid_set relies on this flag to leave address, gateway and netmask alone under DHCP.
    g_bdhcp_mode = have_key("IF0DHCP", &v) && v == "DHCP" ? 1 : 0;
    in_addr a{};
    // A stored text that is no IPv4 address counts as missing.
    if (!have_key("TARVIPADDRESS", &v) || inet_pton(AF_INET, v.c_str(), &a) != 1) {
        v = "10.10.10.2";
        inet_pton(AF_INET, v.c_str(), &a);
        ConfigSetLogged("TARVIPADDRESS", v.c_str());
    }
    tarn_addr_set(v.c_str(), a.s_addr);
    mt_printf("VUREZ_SetParam >>> TARN IP addr : %s\r\n", tarn_addr().text);
    uint8_t mac[6];
    str_tarv_macaddr[0] = 0;
    // The conversion serves as a check that the 12 characters are hex digits; only the text is
    // kept. Otherwise the text stays empty and the next control board MAC counts as new.
    if (have_key("TARVMACADDRESS", &v) && v.size() == 12 && MacStrtoHex(mac, v.c_str()) == 0)
        std::snprintf(str_tarv_macaddr, sizeof str_tarv_macaddr, "%s", v.c_str());
    mt_printf("VUREZ_SetParam >>> TARN MAC addr : %s\r\n", str_tarv_macaddr);
    if (have_key("TARVIPNETMASK", &v) && inet_pton(AF_INET, v.c_str(), &a) == 1) g_tarn_netmask = a.s_addr;
    const struct {
        const char* key;
        uint32_t value;
    } own[] = {{"IF0IPADDRESS", g_local_ip}, {"IF0IPGATEWAY", g_router_ip}, {"IF0IPNETMASK", g_netmask}};
    for (const auto& k : own) {
        std::string now = dotted(k.value);
        // Writes a key only when it is missing or differs from the running value, so an unchanged
        // start does not rewrite it.
        if (!have_key(k.key, &v) || v != now) ConfigSetLogged(k.key, now.c_str());
    }
    return ConfigCommitLogged();
}
