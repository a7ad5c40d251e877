// Board commands of the control board.
#include "core/board_cmds.h"

#include <arpa/inet.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/addr_text.h"
#include "core/brd_io.h"
#include "core/callid_set.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "core/netident.h"
#include "core/registration.h"
#include "plat/plat.h"
#include "link/pt_front.h"
#include "voicemail/vm_services.h"
#include "voicemail/vsf_chan.h"
#include "web/web_services.h"

// In network byte order, as parse_tarn_info() copies it from the message.
uint32_t g_tarn_netmask = 0;

namespace {

constexpr uint8_t IE_IPADDR = 2, IE_GATEWAY = 56, IE_NETMASK = 62, IE_SUB = 127;
constexpr uint8_t SUB_DHCP = 29, SUB_PLAN = 78, SUB_WEBPORT = 79, SUB_CABCHECK = 6, SUB_CABINET = 8;

// Copies four bytes that may lie unaligned in a message. The order is left alone, so an address
// comes out in network byte order.
uint32_t rd32(const uint8_t* v) {
    uint32_t x;
    std::memcpy(&x, v, 4);
    return x;
}

// Calls f(code, length, value) for each IE (code, length, value) of the
// list; an IE that runs past the list ends the walk.
template <typename F>
void walk(const uint8_t* p, int len, F f) {
    int o = 0;
    while (p != nullptr && o + 2 <= len) {
        const uint8_t l = p[o + 1];
        // Only IEs that lie wholly inside the list reach f. With len 6, an IE at offset 0 of
        // length 2 is passed on, and one at offset 4 claiming a length of 1 ends the walk. A
        // length of 0 is passed on too, so f must check it before reading the value.
        if (o + 2 + l > len) return;
        f(p[o], l, p + o + 2);
        o += 2 + l;
    }
}

// Address key as network-order value; 0 when missing or no address.
uint32_t key_addr(const char* key) {
    char v[CONFIG_MAX_TEXT + 1] = "";
    in_addr a{};
    if (ConfigGetParam(key, v, sizeof v) != CONFIG_OK || inet_pton(AF_INET, v, &a) != 1) return 0;
    return a.s_addr;
}

// Moves the link to the control board to plan A (0) or B (1). The address is committed first, then
// the interface is set, and last the control board address in use is replaced. Asking for the plan
// already in use changes nothing.
void set_plan(uint8_t want_b) {
    if (g_IPtable == want_b) {
        mt_printf("GW IP table not changed.\r\n");
        return;
    }
    const char* tarn = want_b ? "172.31.1.1" : "10.1.1.1";
    // A plan that cannot be kept is not switched to.
    if (ConfigLogResult("TARVIPADDRESS", ConfigSetCommit("TARVIPADDRESS", tarn)) != CONFIG_OK) return;
    mt_printf(want_b ? "GW IP table changed : A --> B \r\n" : "GW IP table changed : B --> A \r\n");
    g_IPtable = want_b;
    const char* bc = want_b ? "172.31.1.255" : "10.1.1.255";
    mt_printf("command : /sbin/ifconfig wan0 %s netmask 255.255.255.0 broadcast %s up\n", tarn, bc);
    const char* argv[] = {"/sbin/ifconfig", "wan0", tarn, "netmask", "255.255.255.0", "broadcast", bc, "up",
                          nullptr};
    plat_run(argv);
    // The text and the binary form must name the same address; the constant is in host order,
    // hence the htonl.
    tarn_addr_set(tarn, htonl(want_b ? NET_PLAN_B : NET_PLAN_A));
}

// An upgrade that starts nothing leaves the board as it was.
void upgrade_started_nothing(void) {
    // config_upgrade() switches the watchdog off at its start, so each of its paths that starts no
    // download must come through here to switch it on again.
    ConfigSetLogged("UPGRADE", "NO");
    ConfigCommitLogged();
    watchdog_enable();
}

}  // namespace

// Takes over the addresses, mode, plan and port that the command carries, stores them, copies the
// network settings to the boot environment and restarts the board. The restart follows even when
// storing failed.
int cmd_restart(uint8_t, uint8_t* body, uint16_t len) {
    // The address set starts from the current values: a field the command
    // does not carry keeps what the board has.
    uint32_t addr = g_local_ip, mask = g_netmask, gw = g_router_ip;
    // -1 means that no DHCP sub-IE came; otherwise 1 for DHCP and 0 for fixed.
    int dhcp = -1;
    walk(body, len, [&](uint8_t code, uint8_t l, const uint8_t* v) {
        if ((code == IE_IPADDR || code == IE_GATEWAY || code == IE_NETMASK) && l == 4) {
            std::string t = dotted(rd32(v));
            // A field the store refuses keeps what the board has, in the
            // boot environment too.
            if (code == IE_IPADDR) {
                // The return leaves only the lambda: this field is skipped, and the walk goes on
                // with the next one.
                if (ConfigSetLogged("IF0IPADDRESS", t.c_str()) != CONFIG_OK) return;
                addr = rd32(v);
                mt_printf("IP Address was changed to %s \r\n", t.c_str());
            } else if (code == IE_GATEWAY) {
                if (ConfigSetLogged("IF0IPGATEWAY", t.c_str()) != CONFIG_OK) return;
                gw = rd32(v);
                mt_printf("Gateway Address was changed to %s \r\n", t.c_str());
            } else {
                if (ConfigSetLogged("IF0IPNETMASK", t.c_str()) != CONFIG_OK) return;
                mask = rd32(v);
                mt_printf("Netmask Address was changed to %s \r\n", t.c_str());
            }
        } else if (code == IE_SUB) {
            // The value of this IE is itself a list of the same layout, bounded by its own length.
            walk(v, l, [&](uint8_t sub, uint8_t sl, const uint8_t* sv) {
                // Passed over without the "Sub IE" message; set_board_attributes() handles 6 and
                // 8.
                if (sub == 1 || sub == 6 || sub == 8) return;
                if (sub == SUB_DHCP && sl >= 1) {
                    dhcp = sv[0] ? 1 : 0;
                    mt_printf("DHCP Mode : %d \r\n", sv[0]);
                } else if (sub == SUB_PLAN && sl >= 1) {
                    mt_printf("IP_TABLE cmd : %d \r\n", sv[0]);
                    set_plan(sv[0] ? 1 : 0);
                } else if (sub == SUB_WEBPORT && sl == 2) {
                    char t[8];
                    // The store keeps the port as four hex digits: the bytes 1F 90 become "1f90",
                    // which is port 8080.
                    std::snprintf(t, sizeof t, "%02x%02x", sv[0], sv[1]);
                    if (ConfigLogResult("WEBSERVERPORT", ConfigSetCommit("WEBSERVERPORT", t)) != CONFIG_OK) return;
                    g_usWebServerPortNo = static_cast<uint16_t>(sv[0] << 8 | sv[1]);
                    mt_printf("Web server port changed : 0x%x(%d) \r\n", g_usWebServerPortNo, g_usWebServerPortNo);
                } else {
                    mt_printf("Sub IE : %d \r\n", sub);
                }
            });
        }
    });
    // One commit covers the reset cause and the address fields set during the walk. Only the plan
    // and the port were committed on their own.
    ConfigSetLogged("RESETCAUSE", "11");
    const bool stored = ConfigCommitLogged() == CONFIG_OK;

    // No DHCP sub-IE keeps the mode. Settings that are not on flash leave
    // the boot environment as it is (the restart drops them from memory).
    const int mode = g_bdhcp_mode ? 1 : 0;
    // With no sub-IE or the mode already in use, only the addresses can change. For dhcp = 1 on a
    // fixed board this is false, and the new mode has to be stored as well.
    const bool same_mode = dhcp < 0 || dhcp == mode;
    // The order matters: the new mode is written only after the other settings are stored, and the
    // boot environment is touched only if both succeeded.
    if (!stored ||
        (!same_mode && ConfigLogResult("IF0DHCP", ConfigSetCommit("IF0DHCP", dhcp ? "DHCP" : "FIXED")) != CONFIG_OK)) {
        mt_printf("cmd_restart - boot environment not changed\r\n");
    } else if (same_mode) {
        SetLocalNetwork(addr, mask, gw);
        if (!mode) SetLocalServerIP(htonl(UPGR_SERVER_FIXED));
    } else if (dhcp == 0) {
        // The values the board runs with may stem from DHCP, so a change to fixed addresses reads
        // them from the store, which by now includes those of this command. Each missing or
        // unreadable one gets its default.
        uint32_t a = key_addr("IF0IPADDRESS"), g = key_addr("IF0IPGATEWAY"), m = key_addr("IF0IPNETMASK");
        if (a == 0) a = htonl(0x0A0A0AF6u);  // 10.10.10.246
        if (g == 0) g = htonl(0x0A0A0A01u);  // 10.10.10.1
        if (m == 0) m = htonl(0xFFFFFF00u);  // 255.255.255.0
        SetLocalNetwork(a, m, g);
        SetLocalServerIP(htonl(UPGR_SERVER_FIXED));
    } else {
        SetLocalNetwork(0, 0, 0);
        SetLocalServerIP(0);
    }
    // Reached from all the branches above, so the channels are checked before the restart
    // whichever settings were taken.
    if (g_bset_cadence.load() && check_all_msp_ch_state()) {
        for (int ch = 0; ch < TARN_CHANNELS; ch++) check_dsp_channels(ch);
        mt_printf("cmd_restart - RESET IP 2\r\n");
    }
    reset_gw();
}

// A single channel in state 1 or 2 cancels the flashing, even if flag asks for it. Otherwise flag
// switches the request on or off.
int process_led_flash(uint8_t flag) {
    for (int ch = 0; ch < VSF_CHANNELS; ch++) {
        if (vsf_chan[ch].state == 1 || vsf_chan[ch].state == 2) {
            req_led_flash = 0;
            return 0;
        }
    }
    if (flag) {
        req_led_flash = 1;
        led_once_flag = 1;
    } else {
        req_led_flash = 0;
    }
    return 0;
}

// Applies the nation, the time and the cabinet check, each only if its IE is present with the
// expected length. search_ie() gives a pointer to the IE itself: code in [0], length in [1], value
// from [2].
int set_board_attributes(uint8_t* body, uint16_t len) {
    if (body == nullptr) return 0;
    const uint8_t* n = search_ie(body, 18, len);
    // High byte first: 1F FF gives 0x1FFF.
    if (n != nullptr && n[1] == 2) callid_apply_nation(static_cast<uint16_t>(n[2] << 8 | n[3]));
    const uint8_t* t = search_ie(body, 29, len);
    if (t != nullptr && t[1] == 7) {
        setSystemTime(t + 2);
        set_systemUptime(t + 2);
    }
    const uint8_t* s = search_ie(body, IE_SUB, len);
    if (s != nullptr) {
        walk(s + 2, s[1], [](uint8_t sub, uint8_t l, const uint8_t* v) {
            if (sub == SUB_CABCHECK && l >= 1) {
                g_CabinetCheck = v[0];
                mt_printf("check cabinet : %d \r\n", g_CabinetCheck);
            } else if (sub == SUB_CABINET && l == 2) {
                mt_printf("cabinet # : %d \r\n", v[0] << 8 | v[1]);
            }
        });
    }
    return 0;
}

// Accepts 1 to UPGR_FILENAME_MAX printable ASCII characters without '/' or two dots in a row.
// "a.b.rom" passes and "a..rom" does not.
bool upgrade_name_ok(const uint8_t* name, int len) {
    if (name == nullptr || len < 1 || len > UPGR_FILENAME_MAX) return false;
    for (int i = 0; i < len; i++)
        if (name[i] < 0x20 || name[i] >= 0x7F || name[i] == '/') return false;
    for (int i = 0; i + 1 < len; i++)
        if (name[i] == '.' && name[i + 1] == '.') return false;
    return true;
}

// Checks an upgrade request, stores it and starts the download that reads it back. -1 means that
// it was refused, could not be stored or got no thread. When a download starts, the function
// returns with the watchdog switched off.
int config_upgrade(uint8_t* body, uint16_t len, int commit) {
    if (body == nullptr) len = 0;
    mt_printf("config_upgrade_disable1\r\n");
    watchdog_disable();

    const uint8_t* serv = search_ie(body, 1, len);
    const uint8_t* name = search_ie(body, 2, len);
    const uint8_t* meth = search_ie(body, 4, len);
    const uint8_t* mode = search_ie(body, 3, len);
    const uint8_t* prompt = search_ie(body, 6, len);
    const uint8_t* ptnum = search_ie(body, 7, len);
    // Checked before anything is stored: the name becomes a local path of
    // the download, the method chooses the client. A method given must be
    // TFTP (1) or FTP (2), 0 included; without one the download is TFTP.
    int method = 0;  // 0 none given
    // An IE without a value becomes -1, so that it is refused below and not taken for a missing
    // one.
    if (meth != nullptr) method = meth[1] >= 1 ? meth[2] : -1;
    if (meth != nullptr && method != 1 && method != 2) {
        mt_printf("Upgrade Method Fail \r\n");
        upgrade_started_nothing();
        return -1;
    }
    std::string fname;
    if (name != nullptr && name[1] > 0) {
        if (!upgrade_name_ok(name + 2, name[1])) {
            mt_printf("Upgrade File Name Fail \r\n");
            upgrade_started_nothing();
            return -1;
        }
        fname.assign(reinterpret_cast<const char*>(name + 2), name[1]);
    }

    // The download reads the request from the store: one that is not
    // stored whole starts nothing.
    int rc = CONFIG_OK;
    // After the first failure the remaining calls do nothing, and rc keeps that first error for
    // the check below.
    auto set = [&rc](const char* key, const char* value) {
        if (rc == CONFIG_OK) rc = ConfigSetLogged(key, value);
    };
    set("UPGR_SERV", serv != nullptr && serv[1] == 4 ? dotted(rd32(serv + 2)).c_str() : "");
    set("UPGR_FILENAME", fname.c_str());
    // Without a method the UPGR_METHOD and UPGR_MODE already in the store are left as they are.
    if (method != 0) {
        set("UPGR_METHOD", method == 1 ? "TFTP" : "FTP");
        // Mode 1 depends on the method: FIXED for TFTP, PASV for FTP.
        const bool one = mode != nullptr && mode[1] >= 1 && mode[2] == 1;
        set("UPGR_MODE", one ? (method == 1 ? "FIXED" : "PASV") : "");
    }
    // Used only by the FTP branch; a missing or empty IE counts as option 0.
    const int option = prompt != nullptr && prompt[1] >= 1 ? prompt[2] : 0;
    char t[8];
    if (prompt != nullptr && prompt[1] >= 1) {
        std::snprintf(t, sizeof t, "%d", prompt[2]);
        set("UPGR_PROMPT", t);
    }
    if (ptnum != nullptr && ptnum[1] >= 1) {
        std::snprintf(t, sizeof t, "%d", ptnum[2]);
        set("UPGR_PTNUM", t);
    }
    // With commit set, the request is committed once before UPGRADE is set to YES; the commit
    // below happens either way.
    if (commit && rc == CONFIG_OK) rc = ConfigCommitLogged();
    set("UPGRADE", "YES");
    set("RESETCOUNT", "0000");
    if (rc == CONFIG_OK) rc = ConfigCommitLogged();
    if (rc != CONFIG_OK) {
        mt_printf("Upgrade Config Fail \r\n");
        upgrade_started_nothing();
        return -1;
    }
    mt_printf("config_upgrade_disable2\r\n");
    // The end of a watchdog pause switches the watchdog on even after a watchdog_disable, so it is
    // switched off once more after the store work and before the download.
    watchdog_disable();

    if (method == 2) {
        if (option == 0) {
            // Replaces just the first three characters and writes no terminator; the rest of the
            // name stays.
            std::memcpy(FTP_ROM_FILENAME, "47Q", 3);
            FTPClientStart();
        } else if (option == 1) {
            std::memcpy(FTP_ROM_FILENAME, "38E", 3);
            FTPClientPromptStart();
        } else {
            // Options from 2 up start no client, and those above 6 are also reported. The caller
            // gets 0 in both cases.
            if (option > 6) mt_printf("Upgrade Option Fail \r\n");
            upgrade_started_nothing();
        }
        return 0;
    }
    // TFTP, or no method given: the download runs on a thread of its own so that the command
    // returns at once. It is detached because nobody joins it.
    pthread_t th;
    if (pthread_create(&th, nullptr, _RomDownFromTarv, nullptr) != 0) {
        mt_printf("Upgrade Thread Fail \r\n");
        upgrade_started_nothing();
        return -1;
    }
    pthread_detach(th);
    return 0;
}

// Learns the MAC, address and netmask of the control board from the registration. Each IE is
// optional and is ignored unless its length fits; the port and router address are only printed.
// The function itself commits nothing.
int parse_tarn_info(uint16_t len, uint8_t* body) {
    if (body == nullptr) return 0;
    // The board follows its control board even where the store cannot keep
    // a value (logged); it is learnt again at the next registration.
    const uint8_t* mac = search_ie(body, 35, len);
    if (mac != nullptr && mac[1] == 6) {
        std::string t = mac_text(mac + 2);
        mt_printf("macaddr[%s], str_tarv_macaddr[%s]\r\n", t.c_str(), str_tarv_macaddr);
        // Compared as text, so an unchanged MAC is not written to the store again.
        if (t != str_tarv_macaddr) {
            std::snprintf(str_tarv_macaddr, sizeof str_tarv_macaddr, "%s", t.c_str());
            ConfigSetLogged("TARVMACADDRESS", t.c_str());
            std::memcpy(g_oTARVMacAddr, mac + 2, 6);
        }
        // Looked for only when IE 35 was valid. Its MAC then takes the place of the one from IE 35
        // as the address in g_oTARVMacAddr, while str_tarv_macaddr keeps the latter.
        const uint8_t* d = search_ie(body, 111, len);
        if (d != nullptr && d[1] == 6) {
            std::memcpy(g_oTARVMacAddr, d + 2, 6);
            ConfigSetLogged("TARVDIRECTSENDMAC", mac_text(d + 2).c_str());
        } else {
            ConfigSetLogged("TARVDIRECTSENDMAC", "000000000000");
        }
    }
    const uint8_t* ip = search_ie(body, 36, len);
    if (ip != nullptr && ip[1] == 4) {
        const uint32_t a = rd32(ip + 2);
        const uint32_t held = tarn_addr().addr;
        mt_printf("ipaddr[%lx], g_tarn_ipaddr[%lx]\r\n", static_cast<unsigned long>(a),
                  static_cast<unsigned long>(held));
        // Both values are in network byte order, so they compare directly.
        if (a != held) {
            tarn_addr_set(dotted(a).c_str(), a);
            ConfigSetLogged("TARVIPADDRESS", dotted(a).c_str());
            if (g_bset_callid.load()) ptKTSProtSetTARNAddr(ntohl(a), 0xFFFFFF00u);
        }
    }
    const uint8_t* port = search_ie(body, 37, len);
    if (port != nullptr && port[1] == 2) mt_printf("tarv_port[%d]\r\n", port[2] << 8 | port[3]);
    const uint8_t* mask = search_ie(body, 38, len);
    if (mask != nullptr && mask[1] == 4) {
        g_tarn_netmask = rd32(mask + 2);
        ConfigSetLogged("TARVIPNETMASK", dotted(g_tarn_netmask).c_str());
        mt_printf("tarv_netmask[%lx]\r\n", static_cast<unsigned long>(g_tarn_netmask));
    }
    const uint8_t* rt = search_ie(body, 39, len);
    if (rt != nullptr && rt[1] == 4) mt_printf("tarv_routerip[%lx]\r\n", static_cast<unsigned long>(rd32(rt + 2)));
    return 0;
}
