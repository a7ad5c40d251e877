// Network identity and start-up configuration: the addresses and MACs of
// the boot environment, the configuration keys set at start, the control
// board's address plan.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "core/brd_bootenv.h"
#include "core/configparam.h"
#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/netident.h"
#include "core/registration.h"
#include "plat/plat_dev.h"
#include "link/pt_front.h"
#include "core/board.h"
#include "core/callid_set.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_play.h"

namespace {

constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

std::string key(const char* k) {
    char v[CONFIG_MAX_TEXT + 1] = "";
    if (ConfigGetParam(k, v, sizeof v) != CONFIG_OK) return "<none>";
    return v;
}

// Expects network order. inet_ntoa returns a static buffer, which is copied into the string here,
// so a later call can't change an earlier result.
std::string dotted(uint32_t net) {
    in_addr a{net};
    return inet_ntoa(a);
}

ENV_ADDR read_ip() {
    ENV_ADDR a{};
    EXPECT_EQ(plat_dev_ioctl(env_getEnvFd(), IOCTL_GET_IP, &a), 0);
    return a;
}

void write_ip(uint32_t second) {
    ENV_ADDR a{};
    a.u.iprmii.addr = {ip(192, 168, 1, 20), ip(192, 168, 1, 1), ip(255, 255, 255, 0)};
    a.u.iprmii.addr1 = {second, second ? ip(10, 1, 1, 1) : 0, second ? ip(255, 255, 255, 0) : 0};
    ASSERT_EQ(plat_dev_ioctl(env_getEnvFd(), IOCTL_SET_IP, &a), 0);
}

// The device layer is started once for the suite, while store, addresses and three globals are put
// back before each test. Other globals carry over, so a test that changes more must restore it
// itself.
class NetIdent : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(plat_dev_start(), 0); }
    static void TearDownTestSuite() {
        if (g_fdEnvMan >= 0) plat_dev_close(g_fdEnvMan);
        g_fdEnvMan = -1;
    }
    // A fresh configuration store and the boot environment's own addresses.
    void SetUp() override {
        std::remove("/home/config1");
        std::remove("/home/config2");
        _ConfigLoadFile();
        write_ip(ip(10, 1, 1, 20));
        // Zeroed so that a value left by an earlier test can't satisfy a check. The failing start
        // below relies on it when it expects g_local_ip to be 0.
        g_IPtable = 0;
        g_dw2ndLocalIpAddr = 0;
        g_local_ip = 0;
    }
    // The reload makes this a check of the commit: a key that was set but not written to the files
    // doesn't pass.
    static std::string stored(const char* k) {
        _ConfigLoadFile();
        return key(k);
    }
};

TEST_F(NetIdent, FreshStoreTakesTheBootEnvironment) {
    ASSERT_EQ(_InitVal(), 0);
    EXPECT_EQ(retry_interval, 10);
    EXPECT_EQ(g_reset_cause, 0);
    EXPECT_EQ(g_watchdog, 1);
    EXPECT_EQ(dotted(g_local_ip), "192.168.1.20");
    EXPECT_EQ(dotted(g_router_ip), "192.168.1.1");
    EXPECT_EQ(dotted(g_netmask), "255.255.255.0");
    EXPECT_EQ(dotted(g_dw2ndLocalIpAddr), "10.1.1.20");
    EXPECT_STREQ(str_tarv_ipaddr, "10.1.1.1");
    EXPECT_EQ(dotted(g_tarn_ipaddr), "10.1.1.1");
    const uint8_t mac[6] = {0x02, 0x5a, 0x4b, 0, 0, 1}, wan[6] = {0x02, 0x5a, 0x4b, 0, 0, 2};
    EXPECT_EQ(std::memcmp(g_macaddr, mac, 6), 0);
    EXPECT_EQ(std::memcmp(g_o2ndMacAddress, wan, 6), 0);
    // Committed, as a new store is.
    EXPECT_EQ(stored("IF0DHCP"), "FIXED");
    EXPECT_EQ(stored("IF0DHCP_A"), "Static");
    EXPECT_EQ(stored("BTENABLE"), "NO");
    EXPECT_EQ(tr_bt_Flag, 0);
    EXPECT_EQ(stored("RESETCAUSE"), "NO");
    EXPECT_EQ(stored("TARVIPADDRESS"), "10.1.1.1");
    EXPECT_EQ(stored("IF0IPADDRESS"), "192.168.1.20");
    EXPECT_EQ(stored("IF0IPGATEWAY"), "192.168.1.1");
    EXPECT_EQ(stored("IF0IPNETMASK_A"), "255.255.255.0");
    EXPECT_EQ(stored("IF0MAC"), "02:5a:4b:00:00:01");
    // The buffer starts with a text other than "stop", so the check holds only if the call wrote
    // to it.
    char v[EVM_TEXT_SIZE] = "format", n[EVM_TEXT_SIZE];
    std::strcpy(n, "format");
    getbootenv(n, v, -1);
    EXPECT_STREQ(v, "stop");
    // The link stack binds to the second address with the WAN MAC.
    uint32_t a;
    uint8_t m[6];
    EXPECT_EQ(ptKTSProtGetLocalIdentity(&a, m), 0);
    // The link stack's address comes in the order of ip(), whereas g_dw2ndLocalIpAddr above is in
    // network order.
    EXPECT_EQ(a, ip(10, 1, 1, 20));
    EXPECT_EQ(std::memcmp(m, wan, 6), 0);
}

TEST_F(NetIdent, StartResetsTheVoiceMailFlagsAndEveryChannel) {
    // Everything is first set to a value that differs from the expected one, so a reset that is
    // left out shows up. Even g_uiConId[0], set to 0 here, differs from the -1 expected
    // afterwards.
    g_usb_flag = 1;
    g_mem_full = 1;
    g_bSpBackupFtpClientRunning = 1;
    g_use_direct_send = 1;
    for (int ch = 0; ch < 8; ch++) {
        g_udtrace[ch] = 1;
        g_udSPU[ch] = 0x81;
        g_total_fnum[ch] = 77;
        vsf_chan[ch].state = 2;
        vsf_chan[ch].num = 9;
        g_uiConId[ch] = ch;
        gHostSpeechFrame[ch].voice[5] = 0x11;
    }
    ASSERT_EQ(_InitVal(), 0);
    EXPECT_EQ(g_usb_flag, 0);
    EXPECT_EQ(g_mem_full, 0);
    EXPECT_EQ(g_bSpBackupFtpClientRunning, 0);
    EXPECT_EQ(g_use_direct_send, 0);
    for (int ch = 0; ch < 8; ch++) {
        SCOPED_TRACE(ch);
        EXPECT_EQ(g_udtrace[ch], 0);
        EXPECT_EQ(g_udSPU[ch], 0);
        EXPECT_EQ(g_total_fnum[ch], 0u);
        EXPECT_EQ(vsf_chan[ch].state, 0);
        EXPECT_EQ(vsf_chan[ch].num, 0);
        // The idle value is -1 because 0 is a valid file descriptor.
        EXPECT_EQ(vsf_chan[ch].fd, -1);
        EXPECT_EQ(g_uiConId[ch], -1);
        EXPECT_EQ(gHostSpeechFrame[ch].voice[5], NULL_DATA);
    }
}

TEST_F(NetIdent, AddressPlans) {
    struct Case {
        const char* tarv;     // stored control-board address
        const char* tarn;     // control board afterwards
        const char* wan;      // second address afterwards
        const char* key;      // TARVIPADDRESS afterwards
        uint8_t plan;
    } cases[] = {
        {"172.31.1.1", "172.31.1.1", "172.31.1.77", "172.31.1.1", 1},
        {"10.1.1.1", "10.1.1.1", "10.1.1.77", "10.1.1.1", 0},
        {"10.0.0.9", "10.1.1.1", "10.1.1.77", "10.1.1.1", 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.tarv);
        // The framework runs SetUp() once per test, so each further case calls it by hand for a
        // fresh store. write_ip() has to follow, as SetUp() writes 10.1.1.20.
        SetUp();
        write_ip(ip(192, 168, 1, 77));
        (void)ConfigSetParam("TARVIPADDRESS", c.tarv);
        (void)ConfigSetParam("BTENABLE", "YES");
        (void)ConfigSetParam("$PWVAL", "x");
        (void)ConfigCommit();
        ASSERT_EQ(_InitVal(), 0);
        EXPECT_EQ(g_IPtable, c.plan);
        EXPECT_STREQ(str_tarv_ipaddr, c.tarn);
        EXPECT_EQ(dotted(g_dw2ndLocalIpAddr), c.wan);
        EXPECT_EQ(stored("TARVIPADDRESS"), c.key) << "a foreign address is rewritten and committed";
        EXPECT_EQ(tr_bt_Flag, 1);
    }
}

TEST_F(NetIdent, ResetCauseAndFixedOrDhcpKeys) {
    (void)ConfigSetParam("RESETCAUSE", "33");
    (void)ConfigSetParam("IF0IPADDRESS", "192.168.9.9");
    (void)ConfigSetParam("TARVMACADDRESS", "0a0B0c0D0e0F");
    (void)ConfigCommit();
    ASSERT_EQ(_InitVal(), 0);
    EXPECT_EQ(g_reset_cause, 3) << "first digit of RESETCAUSE";
    EXPECT_EQ(key("RESETCAUSE"), "NO");
    EXPECT_EQ(key("IF0IPADDRESS"), "192.168.1.20") << "fixed mode takes the boot environment's";
    EXPECT_STREQ(str_tarv_macaddr, "0a0B0c0D0e0F");
    // Each pair of hex digits gives one byte, in upper or lower case: "0a0B" becomes 0x0a, 0x0b.
    const uint8_t tm[6] = {0xa, 0xb, 0xc, 0xd, 0xe, 0xf};
    EXPECT_EQ(std::memcmp(g_oTARVMacAddr, tm, 6), 0);

    // DHCP mode leaves the stored address; with no DHCP address on eth0 the
    // identity cannot be learnt.
    (void)ConfigSetParam("IF0DHCP", "DHCP");
    (void)ConfigSetParam("IF0IPADDRESS", "192.168.9.9");
    // The start fails only after the mode has been taken over: the DHCP flag and IF0DHCP_A are set
    // in spite of the -1.
    EXPECT_EQ(_InitVal(), -1);
    EXPECT_EQ(g_bdhcp_mode, 1);
    EXPECT_EQ(key("IF0IPADDRESS"), "192.168.9.9");
    EXPECT_EQ(key("IF0DHCP_A"), "Dynamic");
}

TEST_F(NetIdent, FixedStartWithoutSecondAddressFails) {
    write_ip(0);
    // The return value is 0 even without a second address, so a caller must ask netident_taken()
    // whether the identity was really learnt.
    EXPECT_EQ(GetLocalNetInfo(), 0);
    EXPECT_FALSE(netident_taken());
    EXPECT_EQ(_InitVal(), -1) << "the board would come up on 0.0.0.0";
    EXPECT_EQ(g_local_ip, 0u);
}

TEST_F(NetIdent, WritingAddressesKeepsTheSecondSet) {
    // The arguments are in network order and run address, netmask, gateway; the device holds them
    // in the order of ip(), so the checks below also cover the conversion.
    ASSERT_EQ(SetLocalNetwork(inet_addr("192.168.5.5"), inet_addr("255.255.0.0"), inet_addr("192.168.0.1")), 0);
    ENV_ADDR a = read_ip();
    EXPECT_EQ(a.u.iprmii.addr.ipaddr, ip(192, 168, 5, 5));
    EXPECT_EQ(a.u.iprmii.addr.netmask, ip(255, 255, 0, 0));
    EXPECT_EQ(a.u.iprmii.addr.gateway, ip(192, 168, 0, 1));
    EXPECT_EQ(a.u.iprmii.addr1.ipaddr, ip(10, 1, 1, 20)) << "second set kept";
    EXPECT_EQ(a.u.iprmii.addr1.gateway, ip(10, 1, 1, 1));

    const uint8_t mac[6] = {2, 1, 1, 1, 1, 1};
    ASSERT_EQ(SetLocalMacAddress(mac), 0);
    ENV_ADDR m{};
    ASSERT_EQ(plat_dev_ioctl(env_getEnvFd(), IOCTL_GET_MAC, &m), 0);
    EXPECT_EQ(std::memcmp(m.u.macrmii.addr.ethaddr, mac, 6), 0);
    const uint8_t wan[6] = {0x02, 0x5a, 0x4b, 0, 0, 2};
    EXPECT_EQ(std::memcmp(m.u.macrmii.addr1.ethaddr, wan, 6), 0) << "WAN MAC kept";
    // SetUp() restores the addresses but not the MACs, so the first MAC is put back here for the
    // tests that expect it to end in 01.
    const uint8_t orig[6] = {0x02, 0x5a, 0x4b, 0, 0, 1};
    SetLocalMacAddress(orig);

    ASSERT_EQ(SetLocalServerIP(inet_addr("10.1.1.3")), 0);
    uint32_t s = 0;
    ASSERT_EQ(GetLocalServerIP(&s), 0);
    EXPECT_EQ(dotted(s), "10.1.1.3");
}

}  // namespace
