// Interface, route and VLAN settings, in the test's own network namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "core/brd_netcfg.h"
#include "plat/plat.h"
#include "plat/plat_eth.h"

namespace {

// Applies network settings through the board's calls and reads the outcome back from the driver's
// records, /proc or the route list. Addresses travel in host byte order: ip(10, 9, 8, 7) is
// 0x0A090807, and sa() brings a route's address into the same form for comparing. The fixture
// creates the veth pair that serves as eth0, so its tests need the right to change interfaces.
// Each of those tests first sets its own address with ifconfig().
constexpr uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

// The bytes are copied instead of casting the reference, which avoids reading one struct type
// through another.
uint32_t sa(const sockaddr& s) {
    sockaddr_in in;
    std::memcpy(&in, &s, sizeof in);
    return ntohl(in.sin_addr.s_addr);
}

// Adds the null pointer that ends the argument list; callers must not pass it themselves.
int run(std::initializer_list<const char*> args) {
    std::vector<const char*> v(args);
    v.push_back(nullptr);
    return plat_run(v.data());
}

// Reads the first line without its newline, so a /proc value compares as plain text. A file that
// cannot be opened gives an empty string.
std::string read_file(const char* p) {
    std::ifstream f(p);
    std::string s;
    std::getline(f, s);
    return s;
}

// The interface eth0 (one end of a veth pair) in the test's namespace.
class NetCfg : public testing::Test {
protected:
    // The results are not checked, so a failed command shows up only in the tests that use eth0.
    static void SetUpTestSuite() {
        run({"/sbin/ip", "link", "add", "eth0", "type", "veth", "peer", "name", "vpeer0"});
        run({"/sbin/ip", "link", "set", "vpeer0", "up"});
    }
};

TEST(NetCfgPure, BroadcastAddresses) {
    struct Case {
        uint32_t addr, mask, bcast;
    } cases[] = {
        {ip(192, 168, 1, 10), ip(255, 255, 255, 0), ip(192, 168, 1, 255)},
        {ip(192, 168, 1, 10), 0, 0xFFFFFFFFu},
        {ip(10, 1, 2, 3), ip(255, 255, 0, 0), ip(10, 1, 255, 255)},
        {ip(10, 1, 2, 3), ip(255, 255, 255, 252), ip(10, 1, 2, 3)},
        {ip(10, 1, 2, 3), ip(255, 0, 255, 0), ip(10, 0, 2, 255)},  // not contiguous
    };
    for (auto& c : cases) EXPECT_EQ(getbcastaddress(c.addr, c.mask), c.bcast) << std::hex << c.addr << "/" << c.mask;
}

TEST(NetCfgPure, VlanTagReachesTheDriver) {
    plat_eth_clear_records();
    EXPECT_EQ(setvlantag(0, 5, 100), 0);
    EXPECT_EQ(setvlantag(1, 9, 0x1234), 0);
    EXPECT_EQ(resetvlantag(0), 0);
    EXPECT_EQ(setvlantag(2, 1, 1), -1) << "eth1 has no VLAN";
    auto r = plat_eth_records();
    // Four calls leave three records, because the refused one for interface 2 does not reach the
    // driver.
    ASSERT_EQ(r.size(), 3u);
    uint32_t v;
    std::memcpy(&v, r[0].data, 4);
    EXPECT_EQ(r[0].cmd, 0x89F1u);
    EXPECT_EQ(r[0].ifname, "eth0");
    // The priority starts at bit 13 and the id fills the low 12 bits: 5 << 13 is 0xA000, plus 100
    // (0x64). Below, priority 9 keeps its low three bits, 1, and 0x1234 becomes 0x234.
    EXPECT_EQ(v, 0xA064u);
    std::memcpy(&v, r[1].data, 4);
    EXPECT_EQ(r[1].ifname, "wan0");
    EXPECT_EQ(v, (1u << 13) | 0x234u) << "priority and id cut to their widths";
    std::memcpy(&v, r[2].data, 4);
    EXPECT_EQ(r[2].cmd, 0x89F2u);
    EXPECT_EQ(v, 0u);
}

TEST(NetCfgPure, TimeToLiveAndIgmpVersion) {
    EXPECT_EQ(setipoptions(26 * 4, 0x140), 0);
    EXPECT_EQ(read_file("/proc/sys/net/ipv4/ip_default_ttl"), "64") << "TTL & 0xFF";
    EXPECT_EQ(setipoptions(0, 128), 0);
    EXPECT_EQ(read_file("/proc/sys/net/ipv4/ip_default_ttl"), "128");
    EXPECT_EQ(setipoptions(0, 0), -2) << "refused by the system";
    EXPECT_EQ(setigmpversion(0, 2), 0);
    EXPECT_EQ(read_file("/proc/sys/net/ipv4/conf/all/force_igmp_version"), "2");
    setigmpversion(0, 0);
}

TEST_F(NetCfg, InterfaceAddressAndRoutes) {
    ASSERT_EQ(ifconfig(0, ip(10, 9, 8, 7), ip(255, 255, 255, 0), ip(10, 9, 8, 1), nullptr), 0);
    // Index -1 asks for the number of routes and needs no record.
    int n = get_route(-1, nullptr);
    ASSERT_EQ(n, 2) << "network route and default route";
    char dev[IFNAMSIZ];
    rtentry rt{};
    // rt_dev is only a pointer, so the caller supplies the buffer that receives the interface
    // name.
    rt.rt_dev = dev;
    bool net = false, def = false;
    for (int i = 0; i < n; i++) {
        ASSERT_EQ(get_route(i, &rt), i);
        EXPECT_STREQ(dev, "eth0");
        if (sa(rt.rt_dst) == ip(10, 9, 8, 0) && sa(rt.rt_genmask) == ip(255, 255, 255, 0)) net = true;
        if (sa(rt.rt_dst) == 0 && sa(rt.rt_gateway) == ip(10, 9, 8, 1) && (rt.rt_flags & RTF_GATEWAY)) def = true;
    }
    EXPECT_TRUE(net && def);
    rtentry keep{};
    keep.rt_metric = 77;
    EXPECT_EQ(get_route(n, &keep), n) << "index at the count";
    EXPECT_EQ(keep.rt_metric, 77) << "record left alone";

    EXPECT_EQ(route(0, ip(10, 1, 2, 3), ip(255, 255, 0, 0)), 0);
    EXPECT_EQ(get_route(-1, nullptr), n + 1);
    bool found = false;
    for (int i = 0; i <= n; i++) {
        get_route(i, &rt);
        if (sa(rt.rt_dst) == ip(10, 1, 0, 0) && sa(rt.rt_genmask) == ip(255, 255, 0, 0)) found = true;
    }
    EXPECT_TRUE(found) << "10.1.0.0/16";
    EXPECT_EQ(routedelete(0, ip(10, 1, 2, 3), ip(255, 255, 0, 0)), 0);
    EXPECT_EQ(get_route(-1, nullptr), n);
    EXPECT_EQ(routedelete(0, ip(10, 1, 2, 3), ip(255, 255, 0, 0)), -1) << "none left";
    EXPECT_EQ(route(5, 0, 0), -1);

    // A new address replaces the interface's routes.
    ASSERT_EQ(ifconfig(0, ip(10, 9, 7, 7), ip(255, 255, 255, 0), ip(10, 9, 7, 1), nullptr), 0);
    EXPECT_EQ(get_route(-1, nullptr), 2);
    // The order of the two routes is not fixed, so either one may come first.
    get_route(0, &rt);
    EXPECT_TRUE(sa(rt.rt_dst) == ip(10, 9, 7, 0) || sa(rt.rt_gateway) == ip(10, 9, 7, 1));

    // Address 0 takes it down.
    EXPECT_EQ(ifconfig(0, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(ifconfig(1, 0, 0, 0, nullptr), -5) << "wan0 is not there";
    EXPECT_EQ(ifconfig(7, 1, 0, 0, nullptr), -1);
}

TEST_F(NetCfg, ArpEntry) {
    ASSERT_EQ(ifconfig(0, ip(10, 9, 6, 7), ip(255, 255, 255, 0), 0, nullptr), 0);
    run({"/sbin/ip", "neigh", "replace", "10.9.6.9", "lladdr", "02:00:00:00:00:09", "dev", "eth0"});
    uint8_t mac[6];
    EXPECT_EQ(getarpentry(0, ip(10, 9, 6, 9), mac), 0);
    const uint8_t want[6] = {2, 0, 0, 0, 0, 9};
    EXPECT_EQ(std::memcmp(mac, want, 6), 0);
    // This neighbour is in the same subnet but has no entry.
    EXPECT_EQ(getarpentry(0, ip(10, 9, 6, 10), mac), -4);
    EXPECT_EQ(getarpentry(0, ip(10, 9, 6, 9), nullptr), -2);
}

}  // namespace
