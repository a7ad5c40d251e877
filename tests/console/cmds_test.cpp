// The system, network and trace commands in a console session: the texts
// they print and what they change (settings read back, the boot
// environment through its driver, trace switches, the fault log).
#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

#include "core/brd_bootenv.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/netident.h"
#include "plat/plat_dev.h"
#include "maint/maint_services.h"
#include "tests/console/console_fixture.h"
#include "tests/support/config_fill.h"
#include "voicemail/dsp_setup.h"
#include "voicemail/email_queue.h"
#include "web/http_server.h"
#include "VAPI/common/ut/ut.h"

namespace {
std::string key(const char* k) {
    char v[CONFIG_MAX_TEXT + 1] = "";
    return ConfigGetParam(k, v, sizeof v) == CONFIG_OK ? v : "<none>";
}

// A setting as the committed configuration files hold it.
std::string committed(const char* k) {
    // The reload replaces the settings in memory with those on file, so a value that was set but
    // not committed fails the comparison. It also drops uncommitted settings for the cases that
    // follow; use key() where the value in memory is the point of the check.
    _ConfigLoadFile();
    return key(k);
}

// One typed line and its expected results. The texts must appear in the order given, and check may
// be nullptr when the printed output is all there is to compare.
struct Case {
    const char* line;
    std::vector<std::string> texts;        // printed, in this order
    std::vector<std::string> absent;       // not printed
    std::function<void()> check;           // effect
};

// The tests share one console, logged in once for the suite, as well as the process's globals and
// settings. Nothing is reset between them, so a test sets the values it depends on before it types
// a command.
class ConsoleCmds : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The boot environment is read and written through a device descriptor, so the devices are
        // started before a command can need one.
        ASSERT_EQ(plat_dev_start(), 0);
        ASSERT_TRUE(TestConsole::get().login());
    }
    static void TearDownTestSuite() {
        // The descriptor is closed only if one was opened; -1 then marks it as closed, so the old
        // number is not used again.
        if (g_fdEnvMan >= 0) plat_dev_close(g_fdEnvMan);
        g_fdEnvMan = -1;
    }
    // Runs the cases in order in the same session. The effects of one case remain for the next,
    // and several tables rely on that, so reordering or removing a case can break later ones.
    void run_cases(const std::vector<Case>& cases) {
        TestConsole& c = TestConsole::get();
        for (const Case& k : cases) {
            std::string got = c.run(k.line);
            size_t at = 0;
            // The search for a text starts behind the previous match, which enforces the order and
            // lets a repeated text count twice. A missing text leaves the position where it was,
            // so the remaining texts are still checked.
            for (const std::string& t : k.texts) {
                size_t p = got.find(t, at);
                EXPECT_NE(p, std::string::npos) << k.line << ": missing " << testing::PrintToString(t)
                                                << " in " << testing::PrintToString(got);
                if (p != std::string::npos) at = p + t.size();
            }
            // Unwanted texts are searched for in the whole output, not just behind the last match.
            for (const std::string& t : k.absent)
                EXPECT_EQ(got.find(t), std::string::npos) << k.line << ": " << testing::PrintToString(t);
            // A nullptr check is an empty std::function, and calling that would throw.
            if (k.check) k.check();
        }
    }
};
const char kWrongAddr[] = "<-- wrong address input !! \r\n";
}  // namespace

TEST_F(ConsoleCmds, TraceSwitchesAndLogLevels) {
    // Rejected arguments are checked against the state left by earlier cases: "tr http maybe" must
    // leave the 1 set by "tr http on", "dbg 9" the 2 set by "dbg 2", and "ledf 7" the 1 set by
    // "ledf 1". A plain "dbg" is no error: it blocks the log by setting level 6.
    run_cases({
        {"tr", {kWrongAddr}, {}, nullptr},
        {"tr ums", {kWrongAddr}, {}, nullptr},
        {"tr on", {"\r\n cmd/evt trace enabled\r\n"}, {},
         [] {
             EXPECT_EQ(tr_bt_Flag, 1);
             EXPECT_EQ(committed("BTENABLE"), "YES");
         }},
        {"TRACE off", {"\r\n cmd/evt trace disabled\r\n"}, {},
         [] {
             EXPECT_EQ(tr_bt_Flag, 0);
             EXPECT_EQ(committed("BTENABLE"), "NO");
         }},
        {"tr ums on", {"\r\n ums trace enabled\r\n"}, {}, [] { EXPECT_EQ(tr1_Flag, 1); }},
        {"tr backup on", {"\r\n backup message trace enabled\r\n"}, {}, [] { EXPECT_EQ(tr2_Flag, 1); }},
        {"tr http on", {"\r\n http trace enabled\r\n"}, {}, [] { EXPECT_EQ(tr3_Flag, 1); }},
        {"tr mt on", {"\r\n mt trace enabled -\r\n"}, {}, [] { EXPECT_EQ(g_MultiCmd, 1); }},
        {"tr mt off", {"\r\n mt trace disabled -\r\n"}, {}, [] { EXPECT_EQ(g_MultiCmd, 0); }},
        {"tr ums off", {"\r\n ums trace disabled\r\n"}, {},
         [] {
             EXPECT_EQ(tr1_Flag, 0);
             EXPECT_EQ(committed("BTENABLE"), "NO") << "only the command trace is kept";
         }},
        {"tr http maybe", {kWrongAddr}, {}, [] { EXPECT_EQ(tr3_Flag, 1); }},
        {"dbg 2", {"\r\n set dbg level to [DEBUG]\r\n\r\n"}, {}, [] { EXPECT_EQ(aucSeverity_g[1], 2); }},
        {"dbg 9", {}, {"dbg level", "vapi"}, [] { EXPECT_EQ(aucSeverity_g[1], 2); }},
        {"dbg", {"\r\n vapi log blocked\r\n\r\n"}, {}, [] { EXPECT_EQ(aucSeverity_g[1], 6); }},
        {"ledf 1", {"LED function changed to test\r\n"}, {}, [] { EXPECT_EQ(g_led_function, 1); }},
        {"ledf 7", {"<-- wrong parameter !! \r\n", "usage : ledf <0:normal, 1:test>\r\n"}, {},
         [] { EXPECT_EQ(g_led_function, 1); }},
        {"ledf 0", {"LED function changed to normal\r\n"}, {}, [] { EXPECT_EQ(g_led_function, 0); }},
    });
}

// An address setting lives in two places, the configuration and the boot environment. The test
// follows a change into both, and then compares what "nr" shows in fixed and in DHCP mode.
TEST_F(ConsoleCmds, NetworkSettingsReachTheBootEnvironment) {
    (void)ConfigSetParam("IF0DHCP", "FIXED");
    (void)ConfigSetParam("IF0IPADDRESS", "192.168.1.20");
    (void)ConfigSetParam("IF0IPGATEWAY", "192.168.1.1");
    (void)ConfigSetParam("IF0IPNETMASK", "255.255.255.0");
    (void)ConfigSetParam("IF0MAC", "02:5a:4b:00:00:01");
    // EXPECT is used because ASSERT cannot return from a lambda that yields a value. The structure
    // starts zeroed, so a failed read does not compare uninitialised memory.
    auto env = [] {
        ENV_ADDR a{};
        EXPECT_EQ(plat_dev_ioctl(env_getEnvFd(), IOCTL_GET_IP, &a), 0);
        return a;
    };
    // Taken before the first command, as the reference for the second address set, which the "ns"
    // commands must not overwrite.
    const ENV_ADDR before = env();
    // The refused inputs come first, while the starting addresses still hold. The accepted changes
    // then build on each other: the gateway case expects the new host address to be kept, and "nr"
    // shows the address, gateway and mask left by all three.
    run_cases({
        {"ns", {"\r\n", kWrongAddr}, {}, nullptr},
        {"ns hi", {kWrongAddr}, {}, nullptr},
        {"ns hx 192.168.1.30", {"<-- wrong input !! \r\n"}, {}, nullptr},
        {"ns hi 300.1.1.1", {kWrongAddr}, {}, [] { EXPECT_EQ(key("IF0IPADDRESS"), "192.168.1.20"); }},
        // No address, the broadcast address, and masks that are no masks.
        {"ns hi 0.0.0.0", {kWrongAddr}, {"changed"}, [] { EXPECT_EQ(key("IF0IPADDRESS"), "192.168.1.20"); }},
        {"ns hi 255.255.255.255", {kWrongAddr}, {"changed"}, [] { EXPECT_EQ(key("IF0IPADDRESS"), "192.168.1.20"); }},
        {"ns hg 0.0.0.0", {kWrongAddr}, {"changed"}, [] { EXPECT_EQ(key("IF0IPGATEWAY"), "192.168.1.1"); }},
        {"ns hm 255.0.255.0", {kWrongAddr}, {"changed"}, [] { EXPECT_EQ(key("IF0IPNETMASK"), "255.255.255.0"); }},
        {"ns hm 0.0.0.0", {kWrongAddr}, {"changed"}, [] { EXPECT_EQ(key("IF0IPNETMASK"), "255.255.255.0"); }},
        {"ns hm 255.255.255.1", {kWrongAddr}, {"changed"}, [] { EXPECT_EQ(key("IF0IPNETMASK"), "255.255.255.0"); }},
        {"ns hi 192.168.1.30", {"IP address was changed to 192.168.1.30 \r\n"}, {},
         [&] {
             EXPECT_EQ(committed("IF0IPADDRESS"), "192.168.1.30");
             ENV_ADDR a = env();
             // The environment holds addresses as numbers with the first octet on top: C0.A8.01.1E
             // is 192.168.1.30.
             EXPECT_EQ(a.u.iprmii.addr.ipaddr, 0xC0A8011Eu);
             EXPECT_EQ(a.u.iprmii.addr.gateway, 0xC0A80101u);
             EXPECT_EQ(a.u.iprmii.addr.netmask, 0xFFFFFF00u);
             EXPECT_EQ(a.u.iprmii.addr1.ipaddr, before.u.iprmii.addr1.ipaddr) << "the second set stays";
             EXPECT_EQ(a.u.iprmii.addr1.gateway, before.u.iprmii.addr1.gateway);
         }},
        {"ns hg 192.168.1.254", {"Gateway address was changed to 192.168.1.254 \r\n"}, {},
         [&] {
             // FE is 254. The next line makes sure that writing the gateway did not bring back the
             // old host address.
             EXPECT_EQ(env().u.iprmii.addr.gateway, 0xC0A801FEu);
             EXPECT_EQ(env().u.iprmii.addr.ipaddr, 0xC0A8011Eu);
         }},
        {"ns hm 255.255.0.0", {"Netmask address was changed to 255.255.0.0 \r\n"}, {},
         [&] { EXPECT_EQ(env().u.iprmii.addr.netmask, 0xFFFF0000u); }},
        {"nr",
         {"\r\n\r\n IP Mode              : Fixed Mode\r\n", " IP Address           : 192.168.1.30\r\n",
          " Web Server Port No.  : 80 (0x0050)\r\n", " Gateway IP Address   : 192.168.1.254\r\n",
          " Subnet Mask          : 255.255.0.0\r\n", " mac address          : 02:5a:4b:00:00:01\r\n"},
         {},
         nullptr},
    });
    // DHCP mode shows the live addresses.
    (void)ConfigSetParam("IF0DHCP", "DHCP");
    (void)ConfigSetParam("IF0MAC", "");
    g_local_ip = htonl(0x0A000005);
    // A zero address is shown as "N/A", not as 0.0.0.0.
    g_router_ip = 0;
    g_netmask = htonl(0xFF000000);
    run_cases({{"nr",
                {" IP Mode              : DHCP Mode\r\n", " IP Address           : 10.0.0.5\r\n",
                 " Gateway IP Address   : N/A\r\n", " Subnet Mask          : 255.0.0.0\r\n",
                 " mac address has not been set.\r\n"},
                {},
                nullptr}});
}

TEST_F(ConsoleCmds, AddressPlanNullPacketsAndWebPassword) {
    // 0 is plan A and 1 is plan B. Starting on A makes the first "iptable a" a request for the
    // current plan, which must report no change.
    g_IPtable = 0;
    g_dw2ndLocalIpAddr = htonl(0x0A010114);  // 10.1.1.20
    (void)ConfigSetParam("$PWVAL", "1234");
    (void)ConfigSetParam("NULLPACKET", "");
    TestConsole& c = TestConsole::get();
    // "null 0" is accepted without an error text but leaves no setting, while 65537 and "12a" are
    // refused as numbers. The web port is typed in hexadecimal and stored as typed: 1f90 is 4096 +
    // 3840 + 144 = 8080.
    run_cases({
        {"iptable", {"<-- wrong parameter !! \r\n"}, {}, nullptr},
        {"iptable c", {"<-- wrong parameter !! \r\n"}, {}, nullptr},
        {"iptable a", {"GW IP table not changed \r\n"}, {}, [] { EXPECT_EQ(g_IPtable, 0); }},
        {"iptable b", {"GW IP table changed : A --> B \r\n"}, {},
         [] {
             EXPECT_EQ(g_IPtable, 1);
             EXPECT_STREQ(str_tarv_ipaddr, "172.31.1.1");
             // The control board's address is kept both as text and as a network-order number; a
             // switch has to change the two together. AC.1F.01.01 is 172.31.1.1.
             EXPECT_EQ(g_tarn_ipaddr, htonl(0xAC1F0101u));
             EXPECT_EQ(g_dw2ndLocalIpAddr, htonl(0xAC1F0114u)) << "the board keeps its own host number";
             EXPECT_EQ(committed("TARVIPADDRESS"), "172.31.1.1");
         }},
        {"iptable a", {"GW IP table changed : B --> A \r\n"}, {},
         [] { EXPECT_EQ(committed("TARVIPADDRESS"), "10.1.1.1"); }},
        {"null 0", {}, {}, [] { EXPECT_EQ(key("NULLPACKET"), "<none>"); }},
        {"null 65537", {" invalid message number\r\n\r\n"}, {}, [] { EXPECT_EQ(key("NULLPACKET"), "<none>"); }},
        {"null 12a", {" invalid message number\r\n\r\n"}, {}, [] { EXPECT_EQ(key("NULLPACKET"), "<none>"); }},
        {"null 40", {}, {}, [] { EXPECT_EQ(committed("NULLPACKET"), "40"); }},
        {"web 1f90", {"--> Entered web server port No = 0x1f90(8080)\r\n", "Web server port changed : 0x1f90(8080) "},
         {"(8080) \r\n"}, [] { EXPECT_EQ(committed("WEBSERVERPORT"), "1f90"); }},
    });
    // The command stops at a question before the next prompt, so it is typed step by step instead
    // of through run_cases. The mark is taken before typing so that no output is missed.
    size_t at = c.mark();
    c.type("clearpw\r");
    ASSERT_TRUE(c.wait("Are you sure to clear Web Password? (y/n) : ", at));
    // A single key answers the question; no carriage return follows.
    c.type("n");
    // Waiting up to the prompt makes sure the cancelled command has ended before the next one is
    // typed.
    ASSERT_TRUE(c.wait("n\n\rOperation is cancelled\n\r\n\rmain> ", at));
    EXPECT_EQ(key("$PWVAL"), "1234");
    // A new mark is needed here: from the old one, the first question would satisfy the wait and
    // the "Y" could be typed too early.
    at = c.mark();
    c.type("clearpw\r");
    ASSERT_TRUE(c.wait("(y/n) : ", at));
    c.type("Y");
    ASSERT_TRUE(c.wait("Web password cleared successfully\n\r", at));
    // The capital letter counts as yes and is echoed as typed.
    EXPECT_NE(c.out().find("(y/n) : Y\n\r", at), std::string::npos);
    EXPECT_EQ(committed("$PWVAL"), "<none>");
}

// Two ways of failing to store are tried, a full store and a failing commit. In both, the console
// must report it, and the globals, the settings and the boot environment must stay as they were.
TEST_F(ConsoleCmds, SettingThatCannotBeStoredChangesNothing) {
    (void)ConfigSetParam("IF0DHCP", "FIXED");
    (void)ConfigSetParam("IF0IPADDRESS", "");
    (void)ConfigSetParam("IF0IPGATEWAY", "192.168.1.1");
    (void)ConfigSetParam("TARVIPADDRESS", "");
    (void)ConfigSetParam("BTENABLE", "");
    (void)ConfigSetParam("NULLPACKET", "");
    (void)ConfigSetParam("$PWVAL", "1234");
    // Puts the starting values on file, because the reloads further down would otherwise bring
    // back what earlier tests committed.
    ASSERT_EQ(ConfigCommit(), 0);
    // The globals are set to known plan A values, with the trace off and authentication on, so
    // that a command which changes them before its setting is stored is noticed.
    g_IPtable = 0;
    g_dw2ndLocalIpAddr = htonl(0x0A010114);
    std::strcpy(str_tarv_ipaddr, "10.1.1.1");
    tr_bt_Flag = 0;
    g_bAuthenticationOn = 1;
    auto env = [] {
        ENV_ADDR a{};
        EXPECT_EQ(plat_dev_ioctl(env_getEnvFd(), IOCTL_GET_IP, &a), 0);
        return a.u.iprmii.addr;
    };
    const auto before = env();
    // Compares the first address set with its state before the failures; it is used after the full
    // store and again after the failed commit.
    auto env_kept = [&] {
        EXPECT_EQ(env().ipaddr, before.ipaddr);
        EXPECT_EQ(env().gateway, before.gateway);
    };
    const std::string full = "<-- setting not stored (store full) !! \r\n";
    // The filling comes after the settings were emptied. The cases below therefore have to add a
    // value to a store with no room, rather than replace one already there.
    config_fill();
    run_cases({
        {"iptable b", {full}, {"GW IP table changed"},
         [] {
             // The plan number, the address text, the board's own address and the setting are all
             // checked, since a switch that stopped halfway would leave them disagreeing.
             EXPECT_EQ(g_IPtable, 0);
             EXPECT_STREQ(str_tarv_ipaddr, "10.1.1.1");
             EXPECT_EQ(g_dw2ndLocalIpAddr, htonl(0x0A010114)) << "wan0 stays on plan A";
             EXPECT_EQ(key("TARVIPADDRESS"), "<none>");
         }},
        {"ns hi 192.168.1.40", {full}, {"changed"},
         [&] {
             EXPECT_EQ(key("IF0IPADDRESS"), "<none>");
             env_kept();
         }},
        {"tr on", {full}, {"enabled"}, [] { EXPECT_EQ(tr_bt_Flag, 0); }},
        {"null 40", {full}, {}, [] { EXPECT_EQ(key("NULLPACKET"), "<none>"); }},
    });
    // With room in the store again, the next failures come from the commit and not from the full
    // store.
    _ConfigLoadFile();  // the filling was never committed

    // A commit that fails: the console says so, and the setting is not
    // written by a later commit either.
    config_block_commits();
    const std::string failed = "<-- setting not stored (flash write failed) !! \r\n";
    run_cases({{"ns hg 192.168.1.254", {failed}, {"changed"},
                [&] {
                    // Read with key() on purpose: a reload would hide a new gateway left in memory
                    // by the failed commit.
                    EXPECT_EQ(key("IF0IPGATEWAY"), "192.168.1.1");
                    env_kept();
                }}});
    TestConsole& c = TestConsole::get();
    size_t at = c.mark();
    c.type("clearpw\r");
    ASSERT_TRUE(c.wait("(y/n) : ", at));
    c.type("y");
    ASSERT_TRUE(c.wait(failed, at));
    EXPECT_EQ(c.out().find("cleared successfully", at), std::string::npos);
    // The password and the authentication switch belong together: a clear that could not be stored
    // must leave both in place.
    EXPECT_EQ(g_bAuthenticationOn.load(), 1) << "authentication stays on";
    EXPECT_EQ(key("$PWVAL"), "1234");
    config_unblock_commits();
    ASSERT_EQ(ConfigCommit(), 0);
    EXPECT_EQ(committed("IF0IPGATEWAY"), "192.168.1.1");
    EXPECT_EQ(committed("$PWVAL"), "1234");
}

TEST_F(ConsoleCmds, UserDataTraceArguments) {
    // Starts at 1 so that both results are visible: the refused kind 2 leaves it at 1, and the
    // later "ud set 0" turns it to 0 even though its MAC is wrong.
    g_ud_dir = 1;
    const std::string usage =
        std::string("   ud set [0|1] dst_mac dst_ip : 0(ip)|1(mac), dst_mac(00a0c9123456), dst_ip(192.168.1.100)\r\n") +
        "   ud en  [0-8] : 0~7, 8 for all\r\n   ud dis [0-8] : 0~7, 8 for all\r\n"
        "   ud spu [0-8] [0|1] : 0~7, 8 for all, 0(dis):1(en)\r\n";
    // A wrong number of arguments brings the plain usage line; a bad value brings the line with ^
    // before the argument at fault. Port 8 stands for ports 0 to 7, so "ud spu 8 1" is checked by
    // its first and last port lines. Kind 1 needs no IP address, and the MAC is printed in lower
    // case.
    run_cases({
        {"ud", {usage}, {}, nullptr},
        {"ud what", {usage}, {}, nullptr},
        {"ud en 9", {"   ud en ^[0-8]\r\n"}, {}, nullptr},
        {"ud en", {"   ud en  [0-8] : 0~7, 8 for all\r\n"}, {}, nullptr},
        {"ud dis 1 2", {"   ud dis [0-8] : 0~7, 8 for all\r\n"}, {}, nullptr},
        {"ud en 3", {"enable ud trace for port 3\r\n"}, {}, nullptr},
        {"ud dis 8", {"disable ud trace for all port\r\n"}, {}, nullptr},
        {"ud spu 2", {"   ud spu [0-8] [0|1] : 0~7, 8 for all, 0(dis):1(en)\r\n"}, {}, nullptr},
        {"ud spu 9 1", {"   ud spu ^[0-8] [0|1]\r\n"}, {}, nullptr},
        {"ud spu 2 3", {"   ud spu [0-8] ^[0|1]\r\n"}, {}, nullptr},
        {"ud spu 8 1", {" enable - spu trace for port[0]\r\n", " enable - spu trace for port[7]\r\n"}, {}, nullptr},
        {"ud set 2 00a0c9123456", {"   ud set ^[0|1] dst_mac dst_ip\r\n"}, {}, [] { EXPECT_EQ(g_ud_dir, 1); }},
        {"ud set 0 00a0c912345g 1.2.3.4", {"   ud set [0|1] ^dst_mac dst_ip\r\n"}, {},
         [] { EXPECT_EQ(g_ud_dir, 0) << "a valid kind is kept"; }},
        {"ud set 0 00A0c9123456 nowhere", {"destmac 00a0c9123456\r\n", "   ud set [0|1] dst_mac ^dst_ip\r\n"}, {},
         nullptr},
        {"ud set 0 00a0c9123456 0.0.0.0", {"   ud set [0|1] dst_mac ^dst_ip\r\n"}, {}, nullptr},
        {"ud set 1 00a0c9123456", {"destmac 00a0c9123456\r\n"}, {"^"}, [] { EXPECT_EQ(g_ud_dir, 1); }},
    });
}

TEST_F(ConsoleCmds, FaultLogThreadsVersionsAndShell) {
    {
        // Starts a new log, removing older records so that the count is exactly 5. The surrounding
        // block closes the stream, which puts the records in the file before the console reads
        // them.
        std::ofstream f("/fault_log.txt", std::ios::trunc);
        // The record's number appears in its time, PC and dump, so the output shows which record
        // and which part of it was printed.
        for (int i = 1; i <= 5; i++)
            f << "\n=== Fault Time : rec" << i << " ===\n\rPC is at 0000100" << i << "\n\rSP-dump Start:\n\rdump" << i
              << "\n\rSP-dump End:\n\r";
    }
    // The log is viewed before "log clear" removes the file, and a missing file then counts as 0
    // faults. "last" shows record 5 without its dump, whereas "dump" includes the dumps. For the
    // bad ping options and a count of 0, the absent "ping, " shows that no ping was reported.
    run_cases({
        {"log", {"\r\nsystem log management tool\n\r", "usage : log view|clear [dump last]\n\r",
                 "        last   - view a latest\n\r"}, {}, nullptr},
        {"log help", {"\r\nsystem log management tool\r\n", "        view   - view reset history\r\n",
                      "        last   - view a latest\r\n"}, {}, nullptr},
        {"log view last", {"\r\nTotal Fault Count = 5\n\r", "index(5)\n\r", std::string(60, '*') + "\n\r",
                           "=== Fault Time : rec5 ===\n\rPC is at 00001005\n\r"},
         {"index(4)", "dump5"}, nullptr},
        {"log view dump", {"index(1)\n\r", "rec1", "dump1", "index(5)\n\r", "dump5"}, {}, nullptr},
        {"log clear", {"\n\r\n\r"}, {}, [] { EXPECT_NE(access("/fault_log.txt", F_OK), 0); }},
        {"log view", {"\r\nTotal Fault Count = 0\n\r"}, {"index("}, nullptr},
        {"ts", {"\r\n*** Thread Information ***\n\r", "] pid=", ", entry=Maint_Task\n\r"}, {}, nullptr},
        {"ts 5", {"error=-"}, {}, nullptr},
        {"ver", {"\r\n\r\n ArmBoot version : 1.0\r\n", " MSP version : ", " Kernel version : ",
                 "\r\n\r\n 1st Prompt Version : ", "\r\n 2nd Prompt Version : ", "\r\n 3rd Prompt Version : ",
                 "\r\n\r\n Current Application version : 1.0Jd, last updated time & date - ", " PLD version : 0x",
                 "\r\n\r\n"}, {}, nullptr},
        {"sys", {" usage : sys shell-command\n\r"}, {}, nullptr},
        {"sys touch /tmp/sys-ran", {"\n\r"}, {}, [] { EXPECT_EQ(access("/tmp/sys-ran", F_OK), 0); }},
        {"df", {"\n\r", "Filesystem", "\r\n", "\r\n\r\n"}, {},
         [] { EXPECT_NE(access("/home/df.txt", F_OK), 0) << "the listing is removed"; }},
        {"ping", {" usage : ping |options| ip-address\n\r", "      option(-wWait-in-second) : wait seconds for reply\n\r"},
         {}, nullptr},
        {"ping -c2", {" no or invalid ip-address!\n\r"}, {}, nullptr},
        {"ping -c2 1.2.3", {" no or invalid ip-address!\n\r"}, {}, nullptr},
        {"ping -cx 1.2.3.4", {" usage : ping |options| ip-address\n\r"}, {"ping, "}, nullptr},
        {"ping -c1 -wnan 1.2.3.4", {" usage : ping |options| ip-address\n\r"}, {"ping, "}, nullptr},
        {"ping -c0 127.0.0.1", {}, {"ping, "}, nullptr},
    });
}
