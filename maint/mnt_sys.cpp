// Console commands that look after the board as a whole: versions, the
// board's network settings and the control board's address plan, trace
// switches and log levels, the fault log, restarts, shell commands, ping
// and the DSP's user-data trace.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/brd_bootenv.h"
#include "core/brd_rawpkt.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/li_lines.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "core/netident.h"
#include "core/registration.h"
#include "plat/plat.h"
#include "plat/plat_fault.h"
#include "plat/plat_netc.h"
#include "maint/maint_services.h"
#include "voicemail/dsp_setup.h"
#include "voicemail/email_queue.h"
#include "web/http_server.h"  // tr3_Flag, g_bAuthenticationOn
#include "voicemail/store_admin.h"
#include "web/web_services.h"

// Handlers for maintenance console commands. Most take the split command line as a ParArgs, with
// arguments from argv[1] on, check the words, act, and answer through mt_printf. Where a handler
// both stores a setting and changes live state, store() goes first and a refusal ends the command,
// so the running board does not move away from its stored configuration. External programs are
// started through run_argv or plat_run, and run_argv waits for the child to end. The small helpers
// at the top do the parsing and formatting that the handlers share.
extern char** environ;

// Trace switches of modules that are built later; theirs take the place of
// these once they are.
__attribute__((weak)) std::atomic<uint8_t> tr2_Flag{0};
__attribute__((weak)) std::atomic<uint8_t> g_MultiCmd{0};

namespace {
const char kWrongAddr[] = "<-- wrong address input !! \r\n";
const char kWrongInput[] = "<-- wrong input !! \r\n";
const char kWrongParam[] = "<-- wrong parameter !! \r\n";

// Stores and commits one setting; a refusal is printed and the caller then
// changes nothing.
bool store(const char* key, const char* value) {
    const int rc = ConfigSetCommit(key, value);
    if (rc != CONFIG_OK) mt_printf("<-- setting not stored (%s) !! \r\n", ConfigResultText(rc));
    return rc == CONFIG_OK;
}
// Size of the whole trace request: two 4-byte words, then up to kTraceText bytes of text. 8 +
// 12288 is 12296, so four bytes are left over at the end.
constexpr uint32_t kTraceBlock = 12300;
constexpr uint32_t kTraceText = 12288;
constexpr unsigned kNetcTraceDump = 17;

// Splits the time into seconds and nanoseconds: 1500000 us becomes 1 s and 500000000 ns. When a
// signal interrupts nanosleep it writes the remaining time back into ts, so the loop sleeps only
// what is left.
void sleep_us(long us) {
    timespec ts{us / 1000000L, (us % 1000000L) * 1000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Reads one setting as text. On failure `out` keeps its old content, so callers must test the
// result before using it.
bool get_key(const char* key, std::string* out) {
    char v[CONFIG_MAX_TEXT + 1] = "";
    if (ConfigGetParam(key, v, sizeof v) != CONFIG_OK) return false;
    *out = v;
    return true;
}

// Strict dotted IPv4 address (network order).
bool parse_ipv4(const char* text, uint32_t* out) {
    in_addr a{};
    // inet_pton returns 1 only for a complete dotted address; null or malformed text is refused
    // here and leaves `out` untouched.
    if (text == nullptr || inet_pton(AF_INET, text, &a) != 1) return false;
    *out = a.s_addr;
    return true;
}

// A netmask (host order): ones from the top, then only zeros.
bool contiguous_mask(uint32_t m) { return (~m & (~m + 1)) == 0; }

// Gives a stored address in network order, or 0 when the setting is missing or does not parse.
// Callers cannot tell those cases from a stored 0.0.0.0.
uint32_t key_addr(const char* key) {
    std::string v;
    uint32_t a = 0;
    if (!get_key(key, &v) || !parse_ipv4(v.c_str(), &a)) return 0;
    return a;
}

bool yes(int key) { return key == 'y' || key == 'Y'; }

// Runs a program; its standard output appended to a file when `out` is set.
int run_argv(const std::vector<const char*>& argv, const char* out) {
    // posix_spawn wants a null-terminated array of non-const pointers, hence the copy and the
    // cast. The strings stay owned by the caller and must live until this returns.
    std::vector<char*> v;
    for (const char* s : argv) v.push_back(const_cast<char*>(s));
    v.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 is opened in the child only, so this process keeps its own standard output.
    // O_APPEND adds to a file that already exists instead of replacing it.
    if (out) posix_spawn_file_actions_addopen(&fa, 1, out, O_WRONLY | O_CREAT | O_APPEND, 0644);
    pid_t pid;
    // posix_spawn does not search PATH, so the first word must be the program's path, as in
    // "/bin/sh".
    int rc = posix_spawn(&pid, v[0], &fa, nullptr, v.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int st = 0;
    // A signal can interrupt the wait; without the retry the child would be left unreaped and its
    // status lost.
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    // Only a normal exit yields a status. A child ended by a signal gives -1, the same value as a
    // failed start or wait.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// ---- the deliberate fault of "treset" ----
// Each function of the chain stays a frame of its own.
#if defined(__clang__)
#define MNT_OWN_FRAME __attribute__((noinline, optnone))
#else
#define MNT_OWN_FRAME __attribute__((noinline, noipa))
#endif
// Volatile, as is the depth counter, so that the compiler has to perform the faulting store and
// the counting as written.
volatile uint32_t* g_faultTarget = nullptr;
volatile int g_faultDepth = 0;
void fault_testA(void);

// Decides when the chain ends. A, B and C each add one, so the first pass arrives here with depth
// 3 and calls fault_testA again; the second arrives with 6 and writes through g_faultTarget. The
// fault therefore happens six frames deep, which gives a stack dump something to show.
MNT_OWN_FRAME void fault_testC(void) {
    if (++g_faultDepth >= 6)
        *g_faultTarget = 0xDEADu;  // memory-access violation
    else
        fault_testA();
    // Work left after the call keeps the call from becoming a plain jump, which would drop this
    // function's frame. The same line in A and B serves the same end.
    g_faultDepth = g_faultDepth - 1;
}
MNT_OWN_FRAME void fault_testB(void) {
    ++g_faultDepth;
    fault_testC();
    g_faultDepth = g_faultDepth - 1;
}
MNT_OWN_FRAME void fault_testA(void) {
    ++g_faultDepth;
    fault_testB();
    g_faultDepth = g_faultDepth - 1;
}

// The address is in network order, so its bytes in memory are already the four octets from left to
// right, whatever the byte order of the processor. Zero means no address and prints `na` instead.
void print_octets(const char* fmt, const char* na, uint32_t net) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&net);
    if (net == 0)
        mt_printf("%s", na);
    else
        mt_printf(fmt, b[0], b[1], b[2], b[3]);
}

// Under DHCP the live address is shown, otherwise the stored text. The two formats differ because
// one takes four numbers and the other a string.
void print_item(bool dhcp, const char* key, const char* fixed_fmt, const char* dhcp_fmt, const char* na,
                uint32_t live) {
    std::string v;
    if (dhcp)
        print_octets(dhcp_fmt, na, live);
    else if (get_key(key, &v))
        mt_printf(fixed_fmt, v.c_str());
    else
        mt_printf("%s", na);
}

// Turns exactly twelve hex digits into six bytes, two digits each: "00a0c9123456" gives 00 a0 c9
// 12 34 56. On a bad digit the bytes before it have already been written, so `mac` may be used
// only after a true result.
bool hex12(const char* s, uint8_t* mac) {
    if (std::strlen(s) != 12) return false;
    for (int i = 0; i < 6; i++) {
        uint16_t h = deximalToHex(s[2 * i]), l = deximalToHex(s[2 * i + 1]);
        if (h == 0xFFFF || l == 0xFFFF) return false;
        mac[i] = static_cast<uint8_t>(h << 4 | l);
    }
    return true;
}

// A port word of "ud": one character 0 to 8.
int ud_port(const char* s) { return (s[0] >= '0' && s[0] <= '8' && s[1] == 0) ? s[0] - '0' : -1; }

// mnt_ud_trace picks single lines by position: 1 for en, 2 for dis, 3 for spu. Keep the order when
// adding a line.
const char* const kUdUsage[] = {
    "   ud set [0|1] dst_mac dst_ip : 0(ip)|1(mac), dst_mac(00a0c9123456), dst_ip(192.168.1.100)\r\n",
    "   ud en  [0-8] : 0~7, 8 for all\r\n",
    "   ud dis [0-8] : 0~7, 8 for all\r\n",
    "   ud spu [0-8] [0|1] : 0~7, 8 for all, 0(dis):1(en)\r\n",
};

// Seconds typed as a decimal fraction, 0 to one hour.
bool parse_seconds(const char* s, double* out) {
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s, &end);
    // strtod alone is too lenient: it stops at the first odd character and accepts words such as
    // "inf" and "nan". The tests demand that the whole word is a finite number within the range.
    if (end == s || *end != 0 || errno != 0 || !std::isfinite(v) || v < 0 || v > 3600) return false;
    *out = v;
    return true;
}

void ping_usage(void) {
    mt_printf(" usage : ping |options| ip-address\n\r");
    mt_printf("      option(-n) : no proxy arp\n\r");
    mt_printf("      option(-cCount) : try count\n\r");
    mt_printf("      option(-iInterval-in-second) : wait interval seconds between sending each packet\n\r");
    mt_printf("      option(-wWait-in-second) : wait seconds for reply\n\r");
}

void log_usage(const char* eol) {
    mt_printf("\r\nsystem log management tool%s", eol);
    mt_printf("usage : log view|clear [dump last]%s", eol);
    mt_printf("        view   - view reset history%s", eol);
    mt_printf("        clear  - clears reset history%s", eol);
    mt_printf("        dump   - view reset history with stack dump%s", eol);
    mt_printf("        last   - view a latest%s", eol);
}

// Runs a command line through the board's shell with the watchdog paused.
void shell_line(const char* line) {
    mt_printf("\n\r");
    msleep(50);
    watchdog_disable();
    // No output file is given, so the command writes to this process's own standard output and not
    // through mt_printf. The call lasts as long as the command does, and the watchdog stays paused
    // all that time.
    run_argv({"/bin/sh", "-c", line}, nullptr);
    watchdog_enable();
}
}  // namespace

// Prints a long text in pieces of at most 160 characters with a short sleep after each; 400
// characters go out as 160, 160 and 80. The block needs no terminator, since each piece gets its
// own, but a zero byte inside a piece cuts that piece short. A length of zero or less prints
// nothing.
void mnt_DumpPrint(const char* block, int len) {
    char piece[161];
    for (int at = 0; at < len; at += 160) {
        int n = len - at > 160 ? 160 : len - at;
        std::memcpy(piece, block + at, static_cast<size_t>(n));
        piece[n] = 0;
        mt_printf("%s", piece);
        sleep_us(1);
    }
}

int uart_check_ipaddr(const char* text) {
    uint32_t a;
    return (parse_ipv4(text, &a) && a != 0xFFFFFFFFu) ? 1 : 0;
}

// Returns a pointer into the first argument that contains `text`, at the place of the match, or
// null. The match may lie anywhere in the word, not just at its start. mnt_Ping adds 2 to the
// result to step over the option: "-c5" leads to "5".
const char* mnt_getargline(const ParArgs* a, const char* text) {
    for (int i = 1; i < a->argc; i++)
        if (const char* p = std::strstr(a->argv[i], text)) return p;
    return nullptr;
}

void uart_Print_Version(ParArgs*) {
    char name[256] = "board_version", value[256] = "";
    if (getbootenv(name, value, -1) == 0 && value[0] != 0)
        mt_printf("\r\n\r\n ArmBoot version : %s\r\n", value);
    else
        mt_printf("\r\n\r\n ArmBoot version : N/A\r\n");
    mt_printf(" MSP version : %s\r\n", g_ascMSPCode);
    utsname u{};
    if (uname(&u) == 0) {
        const char* v = u.version;
        // Drops the first word of the kernel's version text, so "#12 Mon Jan 1" prints as "Mon Jan
        // 1". The blank is looked for in the first 20 characters only; without one there, those
        // characters are skipped, or the whole text if it is shorter.
        const char* blank = static_cast<const char*>(std::memchr(v, ' ', strnlen(v, 20)));
        const char* rest = blank ? blank + 1 : v + strnlen(v, 20);
        mt_printf(" Kernel version : %s, %.64s\r\n\r\n", u.release, rest);
    } else {
        mt_printf(" Kernel version : N/A\r\n\r\n");
    }
    qorm_show_prompt_ver();
    mt_printf(" Current Application version : %s, last updated time & date - %s, %s\r\n", g_ascVersion,
              g_ascLastUpdateTime, g_ascLastUpdateDate);
    mt_printf(" PLD version : 0x%2x\r\n", g_PLD_version);
    mt_printf("\r\n\r\n");
}

void uart_NSSetting(ParArgs* a) {
    mt_printf("\r\n");
    if (a->argc < 3) {
        mt_printf("%s", kWrongAddr);
        return;
    }
    // All three values are loaded although one changes, because SetLocalNetwork takes the complete
    // set. `item` then points at the one to replace.
    uint32_t addr = key_addr("IF0IPADDRESS"), gw = key_addr("IF0IPGATEWAY"), mask = key_addr("IF0IPNETMASK");
    const char* key;
    const char* msg;
    uint32_t* item;
    if (std::strcmp(a->argv[1], "hi") == 0) {
        key = "IF0IPADDRESS";
        msg = "IP address was changed to %s \r\n";
        item = &addr;
    } else if (std::strcmp(a->argv[1], "hg") == 0) {
        key = "IF0IPGATEWAY";
        msg = "Gateway address was changed to %s \r\n";
        item = &gw;
    } else if (std::strcmp(a->argv[1], "hm") == 0) {
        key = "IF0IPNETMASK";
        msg = "Netmask address was changed to %s \r\n";
        item = &mask;
    } else {
        mt_printf("%s", kWrongInput);
        return;
    }
    // No address at all, and a mask only of leading ones: anything else
    // leaves the LAN port without a network after the next start.
    uint32_t v = 0;
    if (!uart_check_ipaddr(a->argv[2]) || !parse_ipv4(a->argv[2], &v) || v == 0 ||
        (item == &mask && !contiguous_mask(ntohl(v)))) {
        mt_printf("%s", kWrongAddr);
        return;
    }
    parse_ipv4(a->argv[2], item);
    // SetLocalNetwork is reached only when the new value has been stored, so a refused setting
    // leaves the running network as it was.
    if (!store(key, a->argv[2])) return;
    mt_printf(msg, a->argv[2]);
    // The second address set stays as the boot environment holds it.
    SetLocalNetwork(addr, mask, gw);
}

void uart_NRDisplay(ParArgs*) {
    mt_printf("\r\n\r\n");
    bool dhcp = false;
    std::string v;
    // Any stored value other than "FIXED" counts as DHCP. Without the setting no mode line is
    // printed and the stored addresses are shown.
    if (get_key("IF0DHCP", &v)) {
        if (v == "FIXED") {
            mt_printf(" IP Mode              : Fixed Mode\r\n");
        } else {
            mt_printf(" IP Mode              : DHCP Mode\r\n");
            dhcp = true;
        }
    }
    print_item(dhcp, "IF0IPADDRESS", " IP Address           : %s\r\n", " IP Address           : %d.%d.%d.%d\r\n",
               " IP Address           : N/A\r\n", g_local_ip);
    mt_printf(" Web Server Port No.  : %d (0x%04x)\r\n", g_usWebServerPortNo, g_usWebServerPortNo);
    print_item(dhcp, "IF0IPGATEWAY", " Gateway IP Address   : %s\r\n",
               " Gateway IP Address   : %d.%d.%d.%d\r\n", " Gateway IP Address   : N/A\r\n", g_router_ip);
    print_item(dhcp, "IF0IPNETMASK", " Subnet Mask          : %s\r\n", " Subnet Mask          : %d.%d.%d.%d\r\n",
               " Subnet Mask          : N/A\r\n", g_netmask);
    if (get_key("IF0MAC", &v))
        mt_printf(" mac address          : %s\r\n", v.c_str());
    else
        mt_printf(" mac address has not been set.\r\n");
}

void mnt_TraceSettingEx(ParArgs* a) {
    struct Switch {
        const char* word;
        std::atomic<uint8_t>* flag;
        const char* on;
        const char* off;
    };
    const Switch kSwitches[] = {
        {"ums", &tr1_Flag, "\r\n ums trace enabled\r\n", "\r\n ums trace disabled\r\n"},
        {"backup", &tr2_Flag, "\r\n backup message trace enabled\r\n", "\r\n backup message trace disabled\r\n"},
        {"http", &tr3_Flag, "\r\n http trace enabled\r\n", "\r\n http trace disabled\r\n"},
        {"mt", &g_MultiCmd, "\r\n mt trace enabled -\r\n", "\r\n mt trace disabled -\r\n"},
    };
    const char* w = a->argv[1];
    if (std::strcmp(w, "on") == 0 || std::strcmp(w, "off") == 0) {
        const bool on = w[1] == 'n';
        // The cmd/evt switch is the one that is also stored; the switches in the table change only
        // a flag in memory.
        if (!store("BTENABLE", on ? "YES" : "NO")) return;
        tr_bt_Flag = on ? 1 : 0;
        mt_printf(on ? "\r\n cmd/evt trace enabled\r\n" : "\r\n cmd/evt trace disabled\r\n");
        return;
    }
    const char* s = a->argv[2];
    for (const Switch& sw : kSwitches) {
        if (std::strcmp(w, sw.word) != 0) continue;
        if (std::strcmp(s, "on") == 0) {
            *sw.flag = 1;
            mt_printf("%s", sw.on);
            return;
        }
        if (std::strcmp(s, "off") == 0) {
            *sw.flag = 0;
            mt_printf("%s", sw.off);
            return;
        }
        // A known word with something other than on or off ends here and gets the same message as
        // an unknown word.
        break;
    }
    mt_printf("%s", kWrongAddr);
}

void set_dbg_level(ParArgs* a) {
    static const char* const kNames[] = {"INFO", "DEBUG", "PACKET", "WARN", "ALWYS", "USERDBG", "NODBG"};
    const char* w = a->argv[1];
    int level;
    if (a->argc < 2) {
        level = 6;
        mt_printf("\r\n vapi log blocked\r\n");
    } else if (w[0] >= '1' && w[0] <= '7' && w[1] == 0) {
        level = w[0] - '0';
        // Levels typed by the user start at 1 and the names at 0, so "4" shows WARN.
        mt_printf("\r\n set dbg level to [%s]\r\n", kNames[level - 1]);
    } else {
        // Other input changes nothing and prints nothing.
        return;
    }
    set_dbgmode(0, level);
    mt_printf("\r\n");
}

void uart_SetNullPackets(ParArgs* a) {
    uint32_t v = 0;
    // Zero is refused separately, since the limit given to mnt_number bounds only the top. The
    // text is stored as typed.
    if (a->argc < 2 || !mnt_number(a->argv[1], 0xFFFF, &v) || v == 0) return;
    store("NULLPACKET", a->argv[1]);
}

void mnt_ClearWebPw(ParArgs*) {
    mt_printf("Are you sure to clear Web Password? (y/n) : ");
    int k = mnt_getkey();
    if (k == -4) return;  // the console has moved: the session is over
    // Other negative results have no character to show; they echo as a blank and then count as a
    // no.
    mt_printf("%c\n\r", k < 0 ? ' ' : k);
    if (!yes(k)) {
        mt_printf("Operation is cancelled\n\r");
        return;
    }
    // Authentication goes off only once no password is stored.
    if (!store("$PWVAL", "")) return;
    g_bAuthenticationOn = 0;
    mt_printf("Web password cleared successfully\n\r");
}

// Handles the sub-commands set, en, dis and spu; anything else prints the whole usage. In the
// short error lines the ^ stands before the argument that was refused.
void mnt_ud_trace(ParArgs* a) {
    const char* w = a->argv[1];
    // "ud en 3" has argc 3, which leaves one argument.
    const int nargs = a->argc - 2;  // arguments after the sub-command
    if (std::strcmp(w, "set") == 0) {
        const char* kind = a->argv[2];
        if (!((kind[0] == '0' || kind[0] == '1') && kind[1] == 0)) {
            mt_printf("   ud set ^[0|1] dst_mac dst_ip\r\n");
            return;
        }
        g_ud_dir = static_cast<uint8_t>(kind[0] - '0');
        uint8_t mac[6];
        if (!hex12(a->argv[3], mac)) {
            mt_printf("   ud set [0|1] ^dst_mac dst_ip\r\n");
            return;
        }
        mt_printf("destmac %02x%02x%02x%02x%02x%02x\r\n", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
        // Kind 1 addresses the target by MAC alone, so the address passed is 0 and a fourth
        // argument is not looked at.
        if (g_ud_dir == 1) {
            set_command_for_ud_trace(0, mac);
            return;
        }
        uint32_t ip = 0;
        if (!parse_ipv4(a->argv[4], &ip) || ip == 0 || ip == 0xFFFFFFFFu) {
            mt_printf("   ud set [0|1] dst_mac ^dst_ip\r\n");
            return;
        }
        // The two calls want different byte orders: the netmask check gets the address in network
        // order, the trace command in host order. Nothing is set when the check refuses the
        // address.
        if (check_netmask_with_dstip(ip, mac)) set_command_for_ud_trace(ntohl(ip), mac);
        return;
    }
    if (std::strcmp(w, "en") == 0 || std::strcmp(w, "dis") == 0) {
        const bool en = w[0] == 'e';
        if (nargs != 1) {
            mt_printf("%s", en ? kUdUsage[1] : kUdUsage[2]);
            return;
        }
        int port = ud_port(a->argv[2]);
        if (port < 0) {
            mt_printf(en ? "   ud en ^[0-8]\r\n" : "   ud dis ^[0-8]\r\n");
            return;
        }
        // Port 8, meaning all ports, is handed on as it is, unlike in spu below.
        ud_set_trace_port(port, en ? 1 : 0);
        return;
    }
    if (std::strcmp(w, "spu") == 0) {
        if (nargs != 2) {
            mt_printf("%s", kUdUsage[3]);
            return;
        }
        int port = ud_port(a->argv[2]);
        if (port < 0) {
            mt_printf("   ud spu ^[0-8] [0|1]\r\n");
            return;
        }
        const char* s = a->argv[3];
        if (!((s[0] == '0' || s[0] == '1') && s[1] == 0)) {
            mt_printf("   ud spu [0-8] ^[0|1]\r\n");
            return;
        }
        // The SPU call is made per port, so 8 is spread over 0 to 7 here; 3 runs the loop once,
        // for port 3.
        for (int p = port == 8 ? 0 : port; p <= (port == 8 ? 7 : port); p++) ud_set_spu_trace_port(p, s[0] - '0');
        return;
    }
    for (const char* u : kUdUsage) mt_printf("%s", u);
}

void mnt_DisplayThreads(void) {
    mt_printf("\r\n*** Thread Information ***\n\r");
    char name[TN_NAME_MAX];
    for (int n = 0;; n++) {
        // Both variables are set anew in each round because getthreadname gets their addresses:
        // pid carries the index in and is printed as the thread's id afterwards. The first
        // non-zero result ends the list.
        int pid = n, len = sizeof name;
        if (getthreadname(&pid, name, &len) != 0) break;
        mt_printf("[%02u] pid=%d, entry=%s\n\r", static_cast<unsigned>(n), pid, name);
    }
}

void mnt_ProcTrace(ParArgs* a) {
    if (a->argc < 2) {
        mnt_DisplayThreads();
        return;
    }
    mt_printf("\r\n");
    uint32_t sel = 0;
    if (!mnt_number(a->argv[1], 0xFFFFFFFFu, &sel)) return;
    // The request and the answer share this block. Going in, the first word is the selector and
    // the second the room for text; coming back, the second word is read as the text length and
    // the text starts at byte 8.
    std::unique_ptr<uint8_t[]> block(new uint8_t[kTraceBlock]());
    std::memcpy(block.get(), &sel, 4);
    std::memcpy(block.get() + 4, &kTraceText, 4);
    if (plat_netc_ioctl(g_fdIpFilter, kNetcTraceDump, block.get(), kTraceBlock) < 0) {
        mt_printf("error=%d\n\r", -errno);
        return;
    }
    uint32_t len = 0;
    std::memcpy(&len, block.get() + 4, 4);
    // Limits the length to the text area, so that a larger value in the answer cannot make the
    // print run past the block.
    if (len > kTraceText) len = kTraceText;
    mnt_DumpPrint(reinterpret_cast<const char*>(block.get() + 8), static_cast<int>(len));
}

void mnt_Ping(ParArgs* a) {
    mt_printf("\r\n");
    if (a->argc < 2) {
        ping_usage();
        return;
    }
    const char* addr_text = nullptr;
    for (int i = 1; i < a->argc && addr_text == nullptr; i++)
        if (a->argv[i][0] != '-') addr_text = a->argv[i];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (addr_text == nullptr || !parse_ipv4(addr_text, &to.sin_addr.s_addr)) {
        mt_printf(" no or invalid ip-address!\n\r");
        return;
    }
    long count = 3;
    double interval = 1.0, wait = 0.5;
    int noproxy = mnt_getargline(a, "-n") ? 1 : 0;
    if (const char* p = mnt_getargline(a, "-c")) {
        char* end = nullptr;
        errno = 0;
        count = std::strtol(p + 2, &end, 10);
        // -1 is allowed and means ping until stopped; 0 sends nothing. An option without digits,
        // or with trailing characters, is an error.
        if (end == p + 2 || *end != 0 || errno != 0 || count > 0x7FFFFFFFL || count < -1) {
            ping_usage();
            return;
        }
    }
    if (const char* p = mnt_getargline(a, "-i")) {
        if (!parse_seconds(p + 2, &interval)) {
            ping_usage();
            return;
        }
    }
    if (const char* p = mnt_getargline(a, "-w")) {
        if (!parse_seconds(p + 2, &wait)) {
            ping_usage();
            return;
        }
    }
    // parse_seconds has limited the values, so the default wait of 0.5 becomes 500 ms; the default
    // interval of 1.0 becomes 1000000 us.
    const int wait_ms = static_cast<int>(wait * 1000);
    const long interval_us = static_cast<long>(interval * 1000000);
    for (long i = 0; count < 0 || i < count; i++) {
        int r = ping(0, &to, wait_ms, noproxy);
        if (r != 0)
            mt_printf(" ping, failure(%d)\n\r", r);
        else
            mt_printf(" ping, reply from %s\n\r", addr_text);
        uint8_t c;
        // The keyboard is looked at once per round, after the ping. Ctrl-C (character 3) or a
        // moved console ends the run, which is the normal way out of an endless one.
        const int k = mnt_getchar(&c);
        if (k == -4 || (k == 0 && c == 3)) break;
        sleep_us(interval_us);
    }
}

void uart_LogHandle(ParArgs* a) {
    if (a->argc < 2) {
        log_usage("\n\r");
        return;
    }
    const char* w = a->argv[1];
    if (std::strcmp(w, "help") == 0) {
        log_usage("\r\n");
        return;
    }
    if (std::strcmp(w, "clear") == 0) {
        mt_printf("\n\r");
        // Negative indexes select an operation instead of a record: -3 clears the log, -1 asks for
        // the number of records and -2 for the buffer size that reading one needs.
        getfaultlog(-3, 0, nullptr, 0, 0);
        mt_printf("\n\r");
        return;
    }
    if (std::strcmp(w, "view") != 0) return;
    bool dump = false, last = false;
    for (int i = 2; i < a->argc; i++) {
        if (std::strcmp(a->argv[i], "dump") == 0) dump = true;
        if (std::strcmp(a->argv[i], "last") == 0) last = true;
    }
    int count = getfaultlog(-1, 0, nullptr, 0, 0);
    if (count < 0) count = 0;
    mt_printf("\r\nTotal Fault Count = %d\n\r", count);
    if (count == 0) return;
    int size = getfaultlog(-2, 0, nullptr, 0, 0);
    if (size <= 0) return;
    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(size)]);
    // Records count from 0 but are shown from 1. With `last` and five records, the loop starts at
    // 4 and prints only index(5).
    for (int i = last ? count - 1 : 0; i < count; i++) {
        int n = getfaultlog(i, 1, buf.get(), size, dump ? 1 : 0);
        mt_printf("index(%d)\n\r", i + 1);
        mt_printf("************************************************************\n\r");
        if (n > 0) mnt_DumpPrint(buf.get(), n);
    }
}

void uart_FaultTest(ParArgs*) {
    mt_printf("\r\n *** testing memory accessing violation ***\r\n");
    mt_printf("      system should be restarted by watch-dog timer!\r\n\r\n");
    mt_printf("      Do you want to continue this job? (y/n) : ");
    int k = mnt_getkey();
    if (k == -4) return;
    mt_printf("%c\r\n", k < 0 ? ' ' : k);
    if (!yes(k)) {
        mt_printf("Operation is cancelled\r\n");
        return;
    }
    mt_printf("After a few time, system will be restarted...\r\n");
    // Twenty waits of 100 ms, two seconds in all, before the fault is raised.
    for (int i = 0; i < 20; i++) msleep(100);
    // The watchdog restarts the board once the fault has stopped the program.
    watchdog_force_on();
    // Writes cached file data out first, since the coming restart would lose it.
    sync();
    // A page with no access rights is certain to fault on a write, which a guessed address would
    // not be.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return;
    g_faultTarget = static_cast<volatile uint32_t*>(page);
    plat_fault_arm();
    // The chain compares against a fixed depth, so the count has to start from zero.
    g_faultDepth = 0;
    fault_testA();
}

void mnt_ResetFunc(ParArgs*) { reset_gw(); }

void mnt_ShellProc(ParArgs* a) {
    if (a->argc < 2) {
        mt_printf(" usage : sys shell-command\n\r");
        return;
    }
    std::string line;
    if (std::strcmp(a->argv[1], "ping") == 0) {
        line = std::string("ping -c 3 ") + a->argv[a->argc - 1];
    } else {
        // The words are joined again with single blanks, and the shell reads the result, so pipes
        // and redirections work.
        for (int i = 1; i < a->argc; i++) {
            if (i > 1) line += ' ';
            line += a->argv[i];
        }
    }
    shell_line(line.c_str());
}

void mnt_ShellProcDF(ParArgs*) {
    static const char kDfFile[] = "/home/df.txt";
    mt_printf("\n\r");
    msleep(50);
    watchdog_disable();
    // The listing goes to a file first so that it can be read back and printed through mt_printf.
    run_argv({"/bin/df", "-k"}, kDfFile);
    FILE* f = std::fopen(kDfFile, "r");
    if (f == nullptr) {
        mt_printf("df command fail - file open error \r\n");
    } else {
        // Printed in pieces of up to 1024 bytes, line feeds as CR LF.
        char buf[1024];
        size_t n = 0;
        int c;
        while ((c = std::fgetc(f)) != EOF) {
            // One character can add two bytes, CR and LF, and the terminator needs a third. At n =
            // 1021 all three still fit into 1024; from 1022 on the buffer is printed first.
            if (n + 3 > sizeof buf) {
                buf[n] = 0;
                mt_printf("%s", buf);
                n = 0;
            }
            if (c == '\n') buf[n++] = '\r';
            buf[n++] = static_cast<char>(c);
        }
        std::fclose(f);
        buf[n] = 0;
        mt_printf("%s", buf);
        mt_printf("\r\n");
        // run_argv appends, so a file left behind would show up again ahead of the next listing.
        std::remove(kDfFile);
    }
    watchdog_enable();
}

void mnt_iptable(ParArgs* a) {
    const char* w = a->argv[1];
    if (!((w[0] == 'a' || w[0] == 'b') && w[1] == 0)) {
        mt_printf("%s", kWrongParam);
        return;
    }
    const uint8_t want_b = w[0] == 'b' ? 1 : 0;
    // Choosing the plan already in use ends here, before the setting is written or wan0 is
    // touched.
    if (g_IPtable == want_b) {
        mt_printf("GW IP table not changed \r\n");
        return;
    }
    const char* tarn = want_b ? "172.31.1.1" : "10.1.1.1";
    // The plan is stored first: one that cannot be kept is not switched to.
    if (!store("TARVIPADDRESS", tarn)) return;
    mt_printf(want_b ? "GW IP table changed : A --> B \r\n" : "GW IP table changed : B --> A \r\n");
    g_IPtable = want_b;
    const uint32_t plan = want_b ? NET_PLAN_B : NET_PLAN_A;
    // wan0 joins the new network with the board's own host number; the
    // control board's address is the plan's .1.
    const uint32_t own = (plan & 0xFFFFFF00u) | (ntohl(g_dw2ndLocalIpAddr) & 0xFFu);
    char ip[20], bc[20];
    std::snprintf(ip, sizeof ip, "%u.%u.%u.%u", own >> 24, (own >> 16) & 0xFF, (own >> 8) & 0xFF, own & 0xFF);
    std::snprintf(bc, sizeof bc, "%u.%u.%u.255", own >> 24, (own >> 16) & 0xFF, (own >> 8) & 0xFF);
    std::printf("command : /sbin/ifconfig wan0 %s netmask 255.255.255.0 broadcast %s up\n", ip, bc);
    std::fflush(stdout);
    const char* argv[] = {"/sbin/ifconfig", "wan0", ip, "netmask", "255.255.255.0", "broadcast", bc, "up", nullptr};
    plat_run(argv);
    // Both addresses are kept in network order, hence htonl. They are updated after ifconfig has
    // run, as the host number above was taken from the old value.
    g_dw2ndLocalIpAddr = htonl(own);
    tarn_addr_set(tarn, htonl(plan));
}

void mnt_led_function_change_test(ParArgs* a) {
    const char* w = a->argv[1];
    // Requires exactly one argument, a single 0 or 1. The choice is kept in memory only and is not
    // stored.
    if (a->argc != 2 || !((w[0] == '0' || w[0] == '1') && w[1] == 0)) {
        mt_printf("%s", kWrongParam);
        mt_printf("usage : ledf <0:normal, 1:test>\r\n");
        return;
    }
    g_led_function = static_cast<uint8_t>(w[0] - '0');
    mt_printf(g_led_function ? "LED function changed to test\r\n" : "LED function changed to normal\r\n");
}
