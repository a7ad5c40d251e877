// Network identity and start-up configuration.
#include "core/netident.h"

#include "core/callid_set.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/addr_text.h"
#include "core/board.h"
#include "core/brd_bootenv.h"
#include "core/brd_io.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "core/registration.h"
#include "driver/nvstore_ioctl.h"
#include "plat/plat_dev.h"
#include "plat/plat_eth.h"
#include "link/pt_front.h"
#include "voicemail/ftp_backup.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"
#include "web/web_services.h"

// These three stay in network order on both paths: GetLocalNetInfo converts the host-order record
// with htonl, and the DHCP branch of _InitVal copies bytes that are in that order already.
uint32_t g_local_ip = 0;
uint32_t g_router_ip = 0;
uint32_t g_netmask = 0;
uint32_t g_dw2ndLocalIpAddr = 0;
uint8_t g_macaddr[6] = {};
uint8_t g_o2ndMacAddress[6] = {};
uint8_t g_IPtable = 0;
char str_tarv_macaddr[13] = "";
uint8_t g_bdhcp_mode = 0;

namespace {

// Cleared at the start of each GetLocalNetInfo and set only when set 1 holds an address. A return
// of 0 there does not prove that addresses were taken, so _InitVal tests both.
bool s_taken = false;
// It is filled even when set 1 is empty and the globals are left alone, so the configuration keys
// can still be compared with the stored values. Host order.
ip4_addr s_env0{};  // set 0 as the boot environment holds it

// A negative result means that no device is open, and the callers test for it before any ioctl.
// They leave the descriptor open, since it may be the shared g_fdBootEnv.
int env_fd(void) { return g_fdBootEnv >= 0 ? g_fdBootEnv : env_getEnvFd(); }

// On failure *out keeps its old text. Callers that reuse one string must look at the result before
// the value.
bool get_key(const char* key, std::string* out) {
    char b[CONFIG_MAX_TEXT + 1] = "";
    if (ConfigGetParam(key, b, sizeof b) != CONFIG_OK) return false;
    *out = b;
    return true;
}

// An interface request on eth0; the address field, network order.
int eth0_query(unsigned long cmd, const char* fn, uint8_t* out) {
    // The socket sends nothing; interface ioctls just need one as their handle. The result is 1 on
    // success and -1 on failure, so callers compare with 1 and not with 0.
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int r = -1;
    ifreq ifr{};
    if (s >= 0) {
        std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
        r = plat_eth_ioctl(s, cmd, &ifr);
        close(s);
    }
    // r is still -1 when the socket could not be opened, so this one test covers both failures.
    if (r != 0) {
        mt_printf("%s : ioctl Error %d\r\n", fn, r);
        return -1;
    }
    sockaddr_in sa;
    // The address and netmask members of ifreq share a union, so reading ifr_addr serves both
    // requests.
    std::memcpy(&sa, &ifr.ifr_addr, sizeof sa);
    if (out) std::memcpy(out, &sa.sin_addr.s_addr, 4);
    return 1;
}

}  // namespace

bool netident_taken(void) { return s_taken; }

// Publishes the board's identity from the boot environment. With set 1 empty it still returns 0
// and refreshes the first MAC and s_env0, but the addresses and the WAN MAC keep their earlier
// values.
int GetLocalNetInfo(void) {
    s_taken = false;
    int fd = env_fd();
    ENV_ADDR ip{}, mac{};
    // Both records are read before anything is stored, so a refusal of either leaves the published
    // addresses and MACs as they were.
    if (fd < 0 || plat_dev_ioctl(fd, IOCTL_GET_IP, &ip) != 0 ||
        plat_dev_ioctl(fd, IOCTL_GET_MAC, &mac) != 0) {
        mt_printf("IOCTL_GET_IP fail!\r\n");
        return -1;
    }
    const ip4_addr& s0 = ip.u.iprmii.addr;
    const ip4_addr& s1 = ip.u.iprmii.addr1;
    s_env0 = s0;
    std::memcpy(g_macaddr, mac.u.macrmii.addr.ethaddr, 6);
    std::printf("QORM_InitVal >>> Local  IP Addr : %08x\n", s0.ipaddr);
    if (s1.ipaddr != 0) {
        g_local_ip = htonl(s0.ipaddr);
        g_router_ip = htonl(s0.gateway);
        g_netmask = htonl(s0.netmask);
        uint32_t second = s1.ipaddr;
        std::string plan;
        // The plan key decides the network part of the second address; the record supplies the
        // host byte. Without the key, the address is used as stored and g_IPtable does not change.
        if (get_key("TARVIPADDRESS", &plan)) {
            if (plan == "172.31.1.1") {
                g_IPtable = 1;
                second = (NET_PLAN_B & 0xFFFFFF00u) | (second & 0xFF);
            } else {
                g_IPtable = 0;
                second = (NET_PLAN_A & 0xFFFFFF00u) | (second & 0xFF);
            }
            if (plan == "10.1.1.1" || plan == "172.31.1.1") {
                std::printf("--- TARN IP : %s , myIP : %s \r\n", plan.c_str(), dotted_host(second).c_str());
            } else {
                // Any other plan text has already been handled as plan A above. Rewriting and
                // committing the key brings the stored text into line with the address chosen
                // here.
                std::printf("--- TARN IP : %s --> changed to 10.1.1.1, myIP : %s \r\n", plan.c_str(),
                            dotted_host(second).c_str());
                tarn_addr_set("10.1.1.1", htonl(NET_PLAN_A));
                ConfigSetLogged("TARVIPADDRESS", "10.1.1.1");
                ConfigCommitLogged();
            }
        }
        g_dw2ndLocalIpAddr = htonl(second);
        std::memcpy(g_o2ndMacAddress, mac.u.macrmii.addr1.ethaddr, 6);
        const uint8_t* m = g_macaddr;
        const uint8_t* w = g_o2ndMacAddress;
        std::printf("Local MAC Addr : %02x %02x %02x %02x %02x %02x \n", m[0], m[1], m[2], m[3], m[4], m[5]);
        std::printf("Wan  MAC Addr : %02x %02x %02x %02x %02x %02x \n", w[0], w[1], w[2], w[3], w[4], w[5]);
        s_taken = true;
    }
    std::printf("g_local_ip : %s\n", dotted(g_local_ip).c_str());
    std::fflush(stdout);
    return 0;
}

// Needs GetLocalNetInfo to have run first: it uses g_IPtable, s_env0, the three addresses and
// g_macaddr. It also settles g_bdhcp_mode, on which the rest of _InitVal branches.
void _InitializeMiscConfigParams(void) {
    retry_interval = 10;
    std::string v;
    // Only a value that starts with a digit counts, so "3" gives 3. With "NO", an empty value or
    // no key, g_reset_cause stays as _InitVal set it.
    if (get_key("RESETCAUSE", &v) && v != "NO" && !v.empty() &&
        std::isdigit(static_cast<unsigned char>(v[0])))
        g_reset_cause = static_cast<uint8_t>(v[0] - '0');
    // The cause is used up once read, so the next read of the key does not find the same one
    // again.
    ConfigSetLogged("RESETCAUSE", "NO");

    bool fresh = false;
    if (get_key("BTENABLE", &v)) {
        tr_bt_Flag = v == "YES" ? 1 : 0;
    } else {
        ConfigSetLogged("BTENABLE", "NO");
        tr_bt_Flag = 0;
        fresh = true;
    }
    if (!get_key("IF0DHCP", &v)) {
        ConfigSetLogged("IF0DHCP", "FIXED");
        v = "FIXED";
    }
    // Only the exact text FIXED selects the stored address; any other value means DHCP. A missing
    // key was turned into FIXED above.
    g_bdhcp_mode = v == "FIXED" ? 0 : 1;
    ConfigSetLogged("IF0DHCP_A", g_bdhcp_mode ? "Dynamic" : "Static");

    const char* tarn = g_IPtable == 1 ? "172.31.1.1" : "10.1.1.1";
    tarn_addr_set(tarn, htonl(g_IPtable == 1 ? NET_PLAN_B : NET_PLAN_A));
    if (ConfigSetLogged("TARVIPADDRESS", tarn) == CONFIG_OK) {
        std::printf("Set config tarn info to %s", tarn);
        std::fflush(stdout);
    }

    str_tarv_macaddr[0] = 0;
    std::memset(g_oTARVMacAddr, 0, 6);
    // The length test makes the text fit: 12 digits and the terminator fill the 13 bytes of
    // str_tarv_macaddr. Text and binary MAC are either both set or both blank.
    if (get_key("TARVMACADDRESS", &v) && v.size() == 12 && MacStrtoHex(g_oTARVMacAddr, v.c_str()) == 0) {
        std::snprintf(str_tarv_macaddr, sizeof str_tarv_macaddr, "%s", v.c_str());
    } else {
        // Wipes whatever a failed conversion may have left in the array.
        std::memset(g_oTARVMacAddr, 0, 6);
    }

    struct KeyVal {
        const char* key;
        const char* mirror;
        uint32_t env;  // host order
        uint32_t used; // network order
    } keys[] = {
        {"IF0IPADDRESS", "IF0IPADDRESS_A", s_env0.ipaddr, g_local_ip},
        {"IF0IPGATEWAY", "IF0IPGATEWAY_A", s_env0.gateway, g_router_ip},
        {"IF0IPNETMASK", "IF0IPNETMASK_A", s_env0.netmask, g_netmask},
    };
    for (const KeyVal& k : keys) {
        std::string env = dotted(htonl(k.env));
        bool have = get_key(k.key, &v);
        // In fixed mode the boot environment wins and a differing key is overwritten. In DHCP mode
        // a key is written only when it is absent, so an existing setting survives.
        if (!have || (!g_bdhcp_mode && v != env)) ConfigSetLogged(k.key, env.c_str());
        // The _A keys show the addresses in use. In DHCP mode they are provisional here, as
        // _InitVal writes them again once eth0 has answered.
        ConfigSetLogged(k.mirror, dotted(k.used).c_str());
    }
    ConfigSetLogged("IF0MAC", mac_colons(g_macaddr).c_str());
    if (!get_key("$PWVAL", &v)) fresh = true;
    // A missing BTENABLE or $PWVAL is what raises fresh and leads to the commit.
    if (fresh) ConfigCommitLogged();
}

int _InitVal(void) {
    g_watchdog = 1;
    g_bremote_mode = 1;
    g_bunicast = 1;
    g_bset_callid = 0;
    g_bset_cadence = 0;
    g_bdhcp_mode = 0;
    retry_cnt = 0;
    g_reset_cause = 0;
    g_oslot = 0;
    g_wslot = 0;
    g_bDownloading = 0;
    g_usb_flag = 0;
    g_mem_full = 0;
    g_bSpBackupFtpClientRunning = 0;
    g_use_direct_send = 0;

    setbootenv("format", "stop");
    // The result is not tested yet because the mode is still unknown, and in DHCP mode an empty
    // set 1 is no obstacle. The fixed branch below calls again and does test it.
    GetLocalNetInfo();
    Initialize_SpBackup_FtpCli();
    _InitializeMiscConfigParams();
    _InitializeDiffServParam();

    led_flash_cnt = 0;
    reg_flash_count = 0;
    s1_flash_count = 0;
    stop_reg_flash = 0;
    part_initchannel();
    SpBackup_MarkSlotsIdle();

    if (!g_bdhcp_mode) {
        // A start that takes no address would come up on 0.0.0.0.
        if (GetLocalNetInfo() == -1 || !s_taken) {
            mt_printf("GetLocalNetInfo fail\r\n");
            return -1;
        }
    } else {
        uint8_t a[4], n[4], g[4];
        // The answers go into local buffers first, so a failure of one request does not leave the
        // globals half changed.
        if (get_my_ip_addr(a) != 1 || get_my_netmask_addr(n) != 1 || get_my_gateway_addr(g) != 1) {
            mt_printf("\n\n\n\nDHCP failed\r\n");
            return -1;
        }
        // Plain byte copies: eth0_query delivers network order, and an htonl here would reverse
        // the address on a little-endian machine.
        std::memcpy(&g_local_ip, a, 4);
        std::memcpy(&g_netmask, n, 4);
        std::memcpy(&g_router_ip, g, 4);
        ENV_ADDR mac{};
        int fd = env_fd();
        // DHCP supplies only the addresses; the MAC still comes from the boot environment.
        if (fd < 0 || plat_dev_ioctl(fd, IOCTL_GET_MAC, &mac) != 0) {
            std::printf("IOCTL_GET_IP fail!");
            std::fflush(stdout);
            return -1;
        }
        std::memcpy(g_macaddr, mac.u.macrmii.addr.ethaddr, 6);
        ConfigSetLogged("IF0IPADDRESS_A", dotted(g_local_ip).c_str());
        ConfigSetLogged("IF0IPGATEWAY_A", dotted(g_router_ip).c_str());
        ConfigSetLogged("IF0IPNETMASK_A", dotted(g_netmask).c_str());
        ConfigSetLogged("IF0MAC", mac_colons(g_macaddr).c_str());
        ConfigCommitLogged();
    }
    mt_printf("ip address : %s\r\n", dotted(g_local_ip).c_str());
    mt_printf("router ip  : %s\r\n", dotted(g_router_ip).c_str());
    mt_printf("netmask    : %s\r\n", dotted(g_netmask).c_str());
    const uint8_t* m = g_macaddr;
    mt_printf("mac        : %02X:%02X:%02X:%02X:%02X:%02X\r\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    return 0;
}

void part_initchannel(void) {
    for (int ch = 0; ch < 8; ch++) {
        g_udtrace[ch] = 0;
        g_udSPU[ch] = 0;
        g_total_fnum[ch] = 0;
        init_channel(ch);
    }
}

int get_my_ip_addr(uint8_t* out) { return eth0_query(SIOCGIFADDR, "get_my_ip_addr", out); }
int get_my_netmask_addr(uint8_t* out) { return eth0_query(SIOCGIFNETMASK, "get_my_netmask_addr", out); }
int get_my_gateway_addr(uint8_t* out) { return eth0_query(SIOC_GATEWAY, "get_my_gateway_addr", out); }

// Changes only the stored record. The globals follow when GetLocalNetInfo next runs. Returns -1 if
// the record cannot be read first, otherwise the result of the write.
int SetLocalNetwork(uint32_t addr, uint32_t netmask, uint32_t gateway) {
    int fd = env_fd();
    if (fd < 0) return -1;
    ENV_ADDR ip{};
    // The second set is kept as it is: a zeroed one would leave the board
    // without its address at the next start.
    if (plat_dev_ioctl(fd, IOCTL_GET_IP, &ip) != 0) return -1;
    ip.u.iprmii.addr.ipaddr = ntohl(addr);
    ip.u.iprmii.addr.gateway = ntohl(gateway);
    ip.u.iprmii.addr.netmask = ntohl(netmask);
    return plat_dev_ioctl(fd, IOCTL_SET_IP, &ip);
}

int SetLocalServerIP(uint32_t addr) {
    int fd = env_fd();
    if (fd < 0) return -1;
    uint32_t h = ntohl(addr);
    return plat_dev_ioctl(fd, IOCTL_SET_SERVERIP, &h);
}

// *addr is written only on success. A missing device or null pointer gives -1, and a failed
// request gives the ioctl's own result.
int GetLocalServerIP(uint32_t* addr) {
    int fd = env_fd();
    if (fd < 0 || addr == nullptr) return -1;
    uint32_t h = 0;
    int r = plat_dev_ioctl(fd, IOCTL_GET_SERVERIP, &h);
    if (r != 0) return r;
    std::printf("GetLocalServerIP : %x\r\n", h);
    *addr = htonl(h);
    return 0;
}

int SetLocalMacAddress(const uint8_t* mac) {
    int fd = env_fd();
    if (fd < 0 || mac == nullptr) return -1;
    ENV_ADDR m{};
    if (plat_dev_ioctl(fd, IOCTL_GET_MAC, &m) != 0) return -1;  // keeps the WAN MAC
    std::memcpy(m.u.macrmii.addr.ethaddr, mac, 6);
    return plat_dev_ioctl(fd, IOCTL_SET_MAC, &m);
}

void change_mac(void) {}

int GetTarnIPAddrInfo(uint8_t* out) {
    FILE* f = std::fopen("/etc/rc", "r");
    if (f == nullptr) return -1;
    char line[512];
    int r = -1;
    while (r != 0 && std::fgets(line, sizeof line, f)) {
        char first[8] = "";
        // The first word must be "#" alone, so a line that begins "#tarnip" is passed over.
        if (std::sscanf(line, "%7s", first) != 1 || std::strcmp(first, "#") != 0) continue;
        const char* t = std::strstr(line, "tarn");
        const char* ip = t ? std::strstr(t, "tarnip") : nullptr;
        // The word "tarnip" is six characters and one separator follows, so the value starts at
        // offset 7. The length test keeps that offset inside the string.
        if (ip == nullptr || std::strlen(ip) < 7) continue;
        char word[32] = "";
        if (std::sscanf(ip + 7, "%31s", word) != 1) continue;
        in_addr a;
        if (inet_pton(AF_INET, word, &a) != 1) continue;
        if (out) std::memcpy(out, &a.s_addr, 4);
        r = 0;
    }
    std::fclose(f);
    return r;
}

// The link stack's view of the board: the second address and the WAN MAC.
int ptKTSProtGetLocalIdentity(uint32_t* addr, uint8_t mac[6]) {
    *addr = ntohl(g_dw2ndLocalIpAddr);
    std::memcpy(mac, g_o2ndMacAddress, 6);
    // A second address of zero means there is no identity to offer. Both outputs have been written
    // even then, so callers must go by the result.
    return g_dw2ndLocalIpAddr != 0 ? 0 : -1;
}
