// Board commands: restart with network settings, LED flash, board
// attributes, upgrade trigger, control-board information.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/board_cmds.h"
#include "core/brd_bootenv.h"
#include "core/brd_io.h"
#include "core/callid_set.h"
#include "core/configparam.h"
#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/netident.h"
#include "core/registration.h"
#include "tests/support/standin_calls.h"
#include "plat/plat.h"
#include "plat/plat_dev.h"
#include "tests/callid/ie_bytes.h"
#include "tests/support/config_fill.h"
#include "tests/support/board.h"
#include "voicemail/vsf_chan.h"
#include "web/download.h"
#include "web/web_services.h"

namespace {


std::string stored(const char* k) {
    _ConfigLoadFile();
    char v[CONFIG_MAX_TEXT + 1] = "";
    if (ConfigGetParam(k, v, sizeof v) != CONFIG_OK) return "<none>";
    return v;
}

// Port 69 of the TFTP upgrade thread's server (the tests' 127.0.0.1): the
// thread's read request, answered with "file not found"; the file name, or
// empty when none came within the time.
int g_tftpFd = -1;
std::string tftp_request(int timeout_ms) {
    pollfd p{g_tftpFd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "";
    char buf[600];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ssize_t n = recvfrom(g_tftpFd, buf, sizeof buf - 1, 0, reinterpret_cast<sockaddr*>(&from), &fl);
    // A TFTP packet starts with a two-byte opcode, high byte first, and 1 is a read request.
    // Anything shorter than 4 bytes or of another kind counts as no request.
    if (n < 4 || buf[1] != 1) return "";
    buf[n] = 0;
    // Opcode 5 (error), code 1 (file not found), then the text; sizeof includes the terminator
    // that the protocol wants after it.
    static const char kNotFound[] = "\0\5\0\1none";
    sendto(g_tftpFd, kNotFound, sizeof kNotFound, 0, reinterpret_cast<sockaddr*>(&from), fl);
    // The file name follows the opcode and ends at its own null, so the transfer mode behind it is
    // not part of the result.
    return buf + 2;
}

// Joins the names in call order, so one comparison checks which calls came, how many and in what
// sequence.
std::string names(const std::vector<StandinCall>& calls) {
    std::string s;
    for (auto& c : calls) s += (s.empty() ? "" : ",") + c.name;
    return s;
}

class BoardCmds : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(plat_dev_start(), 0);
        // The socket is bound before any case runs, so a request that comes early waits in its
        // queue until tftp_request() reads it. Port 69 is below 1024, which on Linux normally
        // takes extra rights to bind.
        g_tftpFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(69);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(bind(g_tftpFd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // A refused TFTP attempt waits here for its retry: the thread stays
        // out of the later cases.
        g_pfDownloadSecSleep = [] {
            // pause() returns after a handled signal, hence the loop.
            for (;;) pause();
        };
    }
    static void TearDownTestSuite() {
        if (g_fdEnvMan >= 0) plat_dev_close(g_fdEnvMan);
        g_fdEnvMan = -1;
    }
    void SetUp() override {
        // Both files go before the reload; otherwise keys stored by an earlier case would be read
        // back in.
        std::remove("/home/config1");
        std::remove("/home/config2");
        _ConfigLoadFile();
        std::strcpy(str_tarv_ipaddr, "10.1.1.1");
        g_tarn_ipaddr = inet_addr("10.1.1.1");
        str_tarv_macaddr[0] = 0;
        g_local_ip = inet_addr("192.168.1.20");
        g_router_ip = inet_addr("192.168.1.1");
        g_netmask = inet_addr("255.255.255.0");
        g_bdhcp_mode = 0;
        g_IPtable = 0;
        g_watchdog = 1;
        std::memset(FTP_ROM_FILENAME, 0, sizeof FTP_ROM_FILENAME);
        for (auto& c : vsf_chan) c.state = 0;
        // Taking the notes also empties the list, so calls from an earlier case are not counted in
        // this one.
        standin_take_calls();
    }
    static void restart(const Bytes& body) {
        // The "fast" style only forks, so the child starts with the globals and hooks the case has
        // set up.
        GTEST_FLAG_SET(death_test_style, "fast");
        Bytes b = body;
        EXPECT_EXIT(cmd_restart(0, b.data(), static_cast<uint16_t>(b.size())),
                    testing::ExitedWithCode(PLAT_EXIT_RESTART), "");
    }
    // Runs the upgrade command; the download starts it noted (a thread's
    // note may come a little later), or, for the TFTP upgrade thread, as
    // "_RomDownFromTarv(<name it requested>)".
    static std::string upgrade(const Bytes& body, int* rc = nullptr) {
        Bytes b = body;
        int r = config_upgrade(b.data(), static_cast<uint16_t>(b.size()), 0);
        if (rc) *rc = r;
        std::vector<StandinCall> calls = standin_take_calls();
        // Success with nothing noted and the watchdog off means that a thread is at work. It is
        // first given the chance to be the TFTP one, which leaves no note but sends a request.
        if (r == 0 && names(calls).empty() && g_watchdog.load() == 0) {
            std::string name = tftp_request(kTestWaitMs);
            if (!name.empty()) {
                // Its attempt ends on the answer; the next case's may start then.
                for (int i = 0; i < kTestWaitMs / 10 && g_bDownloading.load() != 0; i++) usleep(10000);
                return "_RomDownFromTarv(" + name + ")";
            }
            // No TFTP request came, so a download thread's note is awaited in steps of 10 ms, up
            // to kTestWaitMs in all.
            for (int i = 0; i < kTestWaitMs / 10 && calls.empty(); i++) {
                usleep(10000);
                calls = standin_take_calls();
            }
        }
        return names(calls);
    }
};

TEST_F(BoardCmds, RestartStoresItsSettingsAndRestarts) {
    restart(cat({ie(2, {192, 168, 1, 50}), ie(127, cat({ie(79, {0x1F, 0x90}), ie(1, {9}), ie(55, {1})}))}));
    // The port is kept as hex text: the bytes 0x1F 0x90 are port 8080 and read back as "1f90".
    EXPECT_EQ(stored("WEBSERVERPORT"), "1f90");
    EXPECT_EQ(stored("IF0IPADDRESS"), "192.168.1.50");
    EXPECT_EQ(stored("RESETCAUSE"), "11");
    EXPECT_EQ(stored("IF0DHCP"), "<none>") << "no DHCP sub-IE keeps the mode";

    // Fixed to DHCP and back.
    restart(ie(127, ie(29, {1})));
    EXPECT_EQ(stored("IF0DHCP"), "DHCP");
    // Whatever the first restart changed in memory went with its child, so the DHCP mode is set
    // here by hand before asking for a fixed address.
    g_bdhcp_mode = 1;
    restart(ie(127, ie(29, {0})));
    EXPECT_EQ(stored("IF0DHCP"), "FIXED");
}

TEST_F(BoardCmds, RestartSwitchesTheAddressPlanOnlyWhenItChanges) {
    g_IPtable = 1;
    (void)ConfigSetParam("TARVIPADDRESS", "172.31.1.1");
    (void)ConfigCommit();
    // Sub-IE 78 carries the plan. Asking for 1 while g_IPtable is 1 rewrites nothing; asking for 0
    // is a change and stores 10.1.1.1. In this process g_IPtable stays 1 through both restarts.
    restart(ie(127, ie(78, {1})));
    EXPECT_EQ(stored("TARVIPADDRESS"), "172.31.1.1") << "plan B already held";
    restart(ie(127, ie(78, {0})));
    EXPECT_EQ(stored("TARVIPADDRESS"), "10.1.1.1");
}

TEST_F(BoardCmds, LedFlashRefusedWhileAChannelIsBusy) {
    req_led_flash = 0;
    led_once_flag = 0;
    process_led_flash(1);
    EXPECT_EQ(req_led_flash.load(), 1);
    EXPECT_EQ(led_once_flag.load(), 1);
    process_led_flash(0);
    EXPECT_EQ(req_led_flash.load(), 0);
    EXPECT_EQ(led_once_flag.load(), 1) << "all LEDs go dark once";
    for (uint8_t state : {1, 2}) {
        vsf_chan[4].state = state;
        // Set beforehand, so that the 0 afterwards shows a running flash being stopped, not just a
        // request being ignored. One busy channel is enough.
        req_led_flash = 1;
        process_led_flash(1);
        EXPECT_EQ(req_led_flash.load(), 0) << "state " << int(state);
    }
    vsf_chan[4].state = 0;
}

TEST_F(BoardCmds, BoardAttributes) {
    sysupstring[0] = 0;
    g_CabinetCheck = 0;
    Bytes b = cat({ie(27, {1}), ie(18, {0x00, 0x52}), ie(29, {5, 1, 12, 0, 9, 8, 7}),
                   ie(127, cat({ie(6, {1}), ie(8, {0, 3})}))});
    set_board_attributes(b.data(), static_cast<uint16_t>(b.size()));
    EXPECT_EQ(g_nation, 0x0052);
    EXPECT_EQ(g_TDMCodec, 0);
    // 0xD5 is the silence byte of A-law and 0xFF that of mu-law, so the filler has to change
    // together with the codec.
    EXPECT_EQ(NULL_DATA, 0xD5);
    // The seven bytes are day, month, year from 2000, weekday, hour, minute and second. The
    // weekday is taken from its byte, 0 being Mon, and not worked out from the date: 5 January
    // 2012 was a Thursday.
    EXPECT_STREQ(sysupstring, "09:08:07, Jan 5(Mon) 2012");
    EXPECT_EQ(g_CabinetCheck, 1);
    Bytes mu = ie(18, {0x1F, 0xFF});
    set_board_attributes(mu.data(), static_cast<uint16_t>(mu.size()));
    EXPECT_EQ(g_TDMCodec, 1);
    EXPECT_EQ(NULL_DATA, 0xFF);
    // A time IE of the wrong length is not read.
    sysupstring[0] = 0;
    Bytes shortt = ie(29, {5, 1, 12});
    set_board_attributes(shortt.data(), static_cast<uint16_t>(shortt.size()));
    EXPECT_STREQ(sysupstring, "");
}

TEST_F(BoardCmds, UpgradeStoresTheRequestAndStartsItsDownload) {
    // IE 4 selects the method, 1 for TFTP and 2 for FTP, and IE 2 carries the file name. IE 3 with
    // value 1 is stored as FIXED for TFTP but as PASV for FTP. rom is the start of
    // FTP_ROM_FILENAME, empty where no image code is set.
    struct Case {
        const char* what;
        Bytes body;
        const char* started;
        const char* method;
        const char* mode;
        const char* rom;
    } cases[] = {
        {"TFTP fixed", cat({ie(1, {127, 0, 0, 1}), ie(2, {'z', '.', 'b', 'i', 'n'}), ie(4, {1}), ie(3, {1})}),
         "_RomDownFromTarv(z.bin)", "TFTP", "FIXED", ""},
        // No image code yet: the name the command gave, from the control board.
        {"no method", ie(2, {'z'}), "_RomDownFromTarv(z)", "<none>", "<none>", ""},
        {"FTP board archive", cat({ie(4, {2}), ie(3, {1})}), "FTPClientStart", "FTP", "PASV", "47Q"},
        {"FTP prompt bundle", cat({ie(4, {2}), ie(6, {1}), ie(7, {3})}), "FTPClientPromptStart", "FTP", "", "38E"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove("/home/config1");
        std::remove("/home/config2");
        _ConfigLoadFile();
        (void)ConfigSetParam("TARVIPADDRESS", "127.0.0.1");
        std::memset(FTP_ROM_FILENAME, 0, sizeof FTP_ROM_FILENAME);
        EXPECT_EQ(upgrade(c.body), c.started);
        EXPECT_EQ(g_watchdog.load(), 0) << "the download switches it on again";
        EXPECT_EQ(stored("UPGRADE"), "YES");
        EXPECT_EQ(stored("RESETCOUNT"), "0000");
        EXPECT_EQ(stored("UPGR_METHOD"), c.method);
        std::string mode = stored("UPGR_MODE");
        EXPECT_EQ(mode == "<none>" && *c.mode == 0 ? "" : mode, c.mode) << "an empty text reads as none";
        // strnlen() stops at four characters, so the check does not depend on a terminator within
        // them.
        EXPECT_EQ(std::string(FTP_ROM_FILENAME, strnlen(FTP_ROM_FILENAME, 4)), c.rom);
        g_watchdog = 1;
    }
    // The files still hold the last case, the prompt bundle, whose IE 6 was 1 and IE 7 was 3.
    EXPECT_EQ(stored("UPGR_PROMPT"), "1");
    EXPECT_EQ(stored("UPGR_PTNUM"), "3");
}

TEST_F(BoardCmds, UpgradeThatStartsNothingLeavesTheBoardAsItWas) {
    const Bytes tooLong(32, 'a');
    struct Case {
        const char* what;
        Bytes body;
        bool stored_keys;  // the request itself was stored
    } cases[] = {
        {"method 0", ie(4, {0}), false},
        {"method 3", ie(4, {3}), false},
        {"parent directory", cat({ie(4, {1}), ie(2, {'.', '.', 'x'})}), false},
        {"path", cat({ie(4, {1}), ie(2, {'a', '/', 'b'})}), false},
        {"control character", cat({ie(4, {1}), ie(2, {'a', '\n'})}), false},
        {"over the field", cat({ie(4, {1}), ie(2, tooLong)}), false},
        {"FTP option 4", cat({ie(4, {2}), ie(6, {4})}), true},
        {"FTP option 9", cat({ie(4, {2}), ie(6, {9})}), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove("/home/config1");
        std::remove("/home/config2");
        _ConfigLoadFile();
        g_watchdog = 1;
        EXPECT_EQ(upgrade(c.body), "");
        EXPECT_EQ(g_watchdog.load(), 1) << "pulsing back on";
        EXPECT_EQ(stored("UPGRADE"), "NO");
        // Bad methods and bad names are refused before anything of the request is stored. The two
        // FTP options are refused later, when UPGR_METHOD is already written.
        EXPECT_EQ(stored("UPGR_METHOD") != "<none>", c.stored_keys);
    }
    // Single dots are allowed; the refused name above has two in a row. 13 is the length of the
    // text without its terminator.
    EXPECT_TRUE(upgrade_name_ok(reinterpret_cast<const uint8_t*>("prompt.v2.tar"), 13));
}

// The boot environment's own address as the restarting board left it: the
// restart runs in a child, which notes it on its way out.
const char kEnvAtRestart[] = "/tmp/env-at-restart";
uint32_t env_ip() {
    ENV_ADDR a{};
    EXPECT_EQ(plat_dev_ioctl(env_getEnvFd(), IOCTL_GET_IP, &a), 0);
    return a.u.iprmii.addr.ipaddr;
}
// Runs as the reboot hook inside the child. The value goes to a file because the parent cannot see
// the child's memory, in the same %08x form as the text it is compared with.
void note_env_ip(int) {
    if (FILE* f = std::fopen(kEnvAtRestart, "w")) {
        std::fprintf(f, "%08x", env_ip());
        std::fclose(f);
    }
}
// Removes the note after reading, so a later check cannot pick up an old one. Without a note the
// result is empty and matches no address.
std::string env_at_restart() {
    char t[16] = "";
    if (FILE* f = std::fopen(kEnvAtRestart, "r")) {
        if (std::fgets(t, sizeof t, f) == nullptr) t[0] = 0;
        std::fclose(f);
    }
    std::remove(kEnvAtRestart);
    return t;
}

TEST_F(BoardCmds, SettingsTheStoreRefusesAreNotTakenUp) {
    // Gives the boot environment a known address first, so that "unchanged" can be checked against
    // a definite value.
    ASSERT_EQ(SetLocalNetwork(g_local_ip, g_netmask, g_router_ip), 0);
    char held[16];
    std::snprintf(held, sizeof held, "%08x", env_ip());
    plat_set_reboot_hook(note_env_ip);
    const Bytes body = cat({ie(2, {192, 168, 1, 50}), ie(127, cat({ie(78, {1}), ie(79, {0x1F, 0x90})}))});
    const Bytes ftp = ie(4, {2});
    // Store full: the refused address stays out of the boot environment;
    // neither plan nor port is switched.
    config_fill();
    restart(body);
    EXPECT_EQ(env_at_restart(), held);
    EXPECT_EQ(stored("IF0IPADDRESS"), "<none>");
    EXPECT_EQ(stored("TARVIPADDRESS"), "<none>");
    EXPECT_EQ(stored("WEBSERVERPORT"), "<none>");
    // Filled again because stored() has reloaded the configuration in between.
    config_fill();
    int rc = 0;
    EXPECT_EQ(upgrade(ftp, &rc), "") << "no download of a request that is not stored";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(g_watchdog.load(), 1);

    // Nothing goes to flash: the boot environment is left alone as well.
    _ConfigLoadFile();
    // Here the store has room and only the commit fails, so the commands must check the commit as
    // well as the setting of each key. The reload comes first to drop the filling.
    config_block_commits();
    restart(body);
    EXPECT_EQ(env_at_restart(), held);
    EXPECT_EQ(upgrade(ftp, &rc), "");
    EXPECT_EQ(rc, -1);
    config_unblock_commits();
    plat_set_reboot_hook(nullptr);
    EXPECT_EQ(stored("IF0IPADDRESS"), "<none>");
    EXPECT_EQ(stored("UPGRADE"), "<none>");
}

TEST_F(BoardCmds, ControlBoardInformation) {
    Bytes b = cat({ie(35, {0, 0x11, 0x22, 0x33, 0x44, 0x55}), ie(111, {2, 0, 0, 0, 0, 9}), ie(36, {10, 1, 1, 1}),
                   ie(37, {0x15, 0xD4}), ie(38, {255, 255, 255, 0}), ie(39, {10, 1, 1, 254})});
    (void)ConfigSetParam("TARVIPADDRESS", "untouched");
    EXPECT_EQ(parse_tarn_info(static_cast<uint16_t>(b.size()), b.data()), 0);
    EXPECT_STREQ(str_tarv_macaddr, "001122334455");
    const uint8_t direct[6] = {2, 0, 0, 0, 0, 9};
    EXPECT_EQ(std::memcmp(g_oTARVMacAddr, direct, 6), 0);
    (void)ConfigCommit();
    // The commit before this is needed: stored() reloads the file and would not see keys that were
    // set only in memory.
    EXPECT_EQ(stored("TARVMACADDRESS"), "001122334455");
    EXPECT_EQ(stored("TARVDIRECTSENDMAC"), "020000000009");
    EXPECT_EQ(stored("TARVIPADDRESS"), "untouched") << "the same address changes no key";
    EXPECT_EQ(stored("TARVIPNETMASK"), "255.255.255.0");

    // The address is new, the MAC is the one already held, and IE 111 is absent.
    Bytes moved = cat({ie(36, {10, 1, 1, 5}), ie(35, {0, 0x11, 0x22, 0x33, 0x44, 0x55})});
    parse_tarn_info(static_cast<uint16_t>(moved.size()), moved.data());
    EXPECT_STREQ(str_tarv_ipaddr, "10.1.1.5");
    EXPECT_EQ(g_tarn_ipaddr, inet_addr("10.1.1.5"));
    EXPECT_EQ(std::memcmp(g_oTARVMacAddr, direct, 6), 0) << "the held MAC again: nothing replaces the direct one";
    (void)ConfigCommit();
    // Without IE 111 the stored direct MAC goes to zeros, although the array in memory still holds
    // the earlier one.
    EXPECT_EQ(stored("TARVDIRECTSENDMAC"), "000000000000");
}

}  // namespace
