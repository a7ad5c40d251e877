// The relay operations offered beside the start-up registration: relay paths
// per leg and side, multicast relays, security associations and cipher
// requests, as the (hosted) relay device receives them.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cstring>
#include <vector>

#include "core/board.h"
#include "core/netident.h"
#include "core/tarn_handlers.h"
#include "plat/plat_netc.h"
#include "voicemail/dsp_setup.h"
#include "voicemail/rtp_relay.h"

namespace {

// On a little-endian host this value lies in memory as C0 A8 01 14, which reads 192.168.1.20.
// kOwnHost is the same address in host order, the form the device records are compared with.
constexpr uint32_t kOwnIp = 0x1401A8C0;  // 192.168.1.20 in network order
constexpr uint32_t kOwnHost = 0xC0A80114;
const uint8_t kPeerMac[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kBoardMac[6] = {0x02, 0x5a, 0x4b, 0, 0, 1};

// Picks the recorded device calls with this command, in the order they were made, and copies each
// payload into a T. A payload of the wrong size is a non-fatal failure: the copy is bounded by the
// smaller size, and a short payload leaves the rest of the record zero. Since other commands are
// filtered out, the result says nothing about the order between two commands.
template <typename T>
std::vector<T> records(unsigned cmd) {
    std::vector<T> out;
    for (const PlatNetcCall& c : plat_netc_calls()) {
        if (c.cmd != cmd) continue;
        EXPECT_EQ(c.data.size(), sizeof(T));
        T r{};
        std::memcpy(&r, c.data.data(), std::min(sizeof r, c.data.size()));
        out.push_back(r);
    }
    return out;
}

class RelayOps : public ::testing::Test {
protected:
    void SetUp() override {
        g_local_ip = kOwnIp;
        std::memcpy(g_macaddr, kBoardMac, 6);
        g_ucDSCP = 46;
        g_fdIpFilter = plat_netc_open("/dev/devNetc", O_RDWR | O_NONBLOCK);
        ASSERT_GE(g_fdIpFilter, 0);
        csp_initRelay(8);
        // The association tables are globals, so an SPI left by an earlier test would make the
        // next set-up find something to remove.
        for (auto& s : g_dwIPSecSPI_Rx) s = IpsecSpi{};
        for (auto& s : g_dwIPSecSPI_Tx) s = IpsecSpi{};
        // Comes last so that calls made while opening the device and setting up the relays don't
        // count in a test's records.
        plat_netc_clear();
    }
    void TearDown() override {
        // Clears a refusal a test armed but didn't use up, which would otherwise hit the next
        // test.
        plat_netc_refuse(0, 0);
        plat_netc_close(g_fdIpFilter);
        g_fdIpFilter = -1;
    }
};

TEST_F(RelayOps, PathsOfALegAndSideAreAddedReplacedAndRemoved) {
    DspInfo* e = va_getDspInfo(3);
    // Puts the id in a state the update has to replace; it becomes the channel number, 3.
    e->dsp_id = 0xFFFFFFFFu;
    // DSP side of leg 2: from the board's DSP port to the remote end.
    ASSERT_EQ(va_updateRelay(3, 0x0A000005, 4000, kPeerMac, 2, 2, 1), 0);
    EXPECT_EQ(e->dsp_id, 3u) << "the DSP id is assigned at the first update";
    auto add = records<RelayPathAdd>(5);
    ASSERT_EQ(add.size(), 2u);
    for (int rtcp = 0; rtcp < 2; rtcp++) {
        SCOPED_TRACE(rtcp);
        const RelayPathAdd& r = add[static_cast<size_t>(rtcp)];
        // For leg 2 the RTP socket is entry 1 and the RTCP socket entry 3.
        EXPECT_EQ(r.fd, e->dsp_sock[rtcp ? 3 : 1].fd);
        EXPECT_EQ(r.rtcp, static_cast<uint32_t>(rtcp));
        EXPECT_EQ(r.src_addr, kOwnHost);
        EXPECT_EQ(r.src_port, 60014 + rtcp);
        EXPECT_EQ(std::memcmp(r.src_mac, kBoardMac, 6), 0);
        EXPECT_EQ(r.dst_addr, 0x0A000005u);
        EXPECT_EQ(r.dst_port, 4000 + rtcp);
        EXPECT_EQ(std::memcmp(r.dst_mac, kPeerMac, 6), 0);
        // The DSCP fills the upper six bits of the TOS byte, so 46 becomes 46 * 4 = 184.
        EXPECT_EQ(r.tos, 46 * 4);
        EXPECT_EQ(r.marker, 0x80);
        EXPECT_EQ(r.direction, 1);
    }
    EXPECT_EQ(e->sides & 2, 2);
    EXPECT_EQ(e->rtp[1].side_flags, 2u);
    // Remote side of the same leg: from the relay's DSP-side end to the board.
    plat_netc_clear();
    // Takes the same remote address as before, yet the resulting paths run between RELAY_DSP_ADDR
    // and the board's own DSP port, so that address must not turn up in them.
    ASSERT_EQ(va_updateRelay(3, 0x0A000005, 4000, kPeerMac, 2, 1, 1), 0);
    add = records<RelayPathAdd>(5);
    ASSERT_EQ(add.size(), 2u);
    EXPECT_EQ(add[0].fd, e->rtp[1].remote_fd);
    EXPECT_EQ(add[0].src_addr, RELAY_DSP_ADDR);
    EXPECT_EQ(add[0].src_port, csp_getRelayPort(3, 0, 2));
    EXPECT_EQ(add[0].dst_addr, kOwnHost);
    EXPECT_EQ(add[0].dst_port, 60014);
    EXPECT_EQ(add[0].direction, 2);
    EXPECT_EQ(add[1].fd, e->rtcp[1].remote_fd);
    EXPECT_EQ(e->sides & 3, 3);
    // Enabling an active side replaces its paths; disabling removes them.
    plat_netc_clear();
    // The two deletions carry the old end, 0x0A000005 with ports 4000 and 4001, so the update has
    // to work from the stored destination and not from its new arguments.
    ASSERT_EQ(va_updateRelay(3, 0x0A000006, 4100, kPeerMac, 2, 2, 1), 0);
    auto del = records<RelayPathDel>(6);
    ASSERT_EQ(del.size(), 2u);
    EXPECT_EQ(del[0].addr, 0x0A000005u);
    EXPECT_EQ(del[0].port, 4000);
    EXPECT_EQ(del[1].port, 4001);
    EXPECT_EQ(records<RelayPathAdd>(5).size(), 2u);
    plat_netc_clear();
    // Disabling needs no address, port or MAC; zeros and a null pointer are accepted here, unlike
    // when enabling.
    ASSERT_EQ(va_updateRelay(3, 0, 0, nullptr, 2, 2, 0), 0);
    EXPECT_EQ(records<RelayPathDel>(6).size(), 2u);
    EXPECT_TRUE(records<RelayPathAdd>(5).empty());
    EXPECT_EQ(e->sides & 2, 0);
    EXPECT_EQ(e->rtp[1].side_flags, 1u) << "the remote side stays";
}

TEST_F(RelayOps, PathsWithoutDestinationAndBadArgumentsAreRefused) {
    // A zero address or a zero port is turned down before the device is called, which the empty
    // call list proves.
    EXPECT_EQ(va_updateRelay(2, 0, 4000, kPeerMac, 1, 2, 1), -1);
    EXPECT_EQ(va_updateRelay(2, 0x0A000005, 0, kPeerMac, 1, 2, 1), -1);
    EXPECT_TRUE(plat_netc_calls().empty());
    EXPECT_EQ(va_getDspInfo(2)->sides & 2, 0);
    // The fixture set up 8 relays, so channel 8 is the first one out of range; the next two calls
    // try leg 3 and side 3.
    EXPECT_EQ(va_updateRelay(8, 0x0A000005, 4000, kPeerMac, 1, 2, 1), -1);
    EXPECT_EQ(va_updateRelay(2, 0x0A000005, 4000, kPeerMac, 3, 2, 1), -1);
    EXPECT_EQ(va_updateRelay(2, 0x0A000005, 4000, kPeerMac, 1, 3, 1), -1);
    // A path the device refuses leaves the side off.
    plat_netc_refuse(5, 1);
    EXPECT_EQ(va_updateRelay(2, 0x0A000005, 4000, kPeerMac, 1, 2, 1), -1);
    EXPECT_EQ(va_getDspInfo(2)->sides & 2, 0);
}

TEST_F(RelayOps, MulticastRelaysShareTheirSocketAndCarryRtpOnly) {
    const uint32_t group = 0x3213EFEF;  // caller's form
    ASSERT_EQ(csp_allocRelay_MC(1, group, 0x1027, kPeerMac, 2, 1), 0);
    ASSERT_EQ(csp_allocRelay_MC(2, group, 0x1027, kPeerMac, 1, 1), 0);
    auto join = records<RelayMcJoin>(3);
    ASSERT_EQ(join.size(), 2u);
    EXPECT_EQ(join[0].fd, g_stRelayMC[1].fd);
    EXPECT_EQ(join[1].fd, join[0].fd) << "the same group and port share a socket";
    EXPECT_EQ(join[0].group, 0xEFEF1332u);
    EXPECT_EQ(join[0].port, 0x2710);
    EXPECT_EQ(join[0].own_addr, kOwnHost);
    EXPECT_EQ(join[0].own_port, csp_getRelayPort_Remote(1, 0, 1));
    EXPECT_EQ(join[1].own_addr, 0u) << "mode 1 names no own end";
    // A channel with a multicast socket relays its RTP through it.
    plat_netc_clear();
    ASSERT_EQ(va_updateRelay(1, 0x0A000005, 4000, kPeerMac, 1, 2, 1), 0);
    auto add = records<RelayPathAdd>(5);
    // One path where a channel without a multicast socket gets two: no RTCP path is added.
    ASSERT_EQ(add.size(), 1u);
    EXPECT_EQ(add[0].fd, g_stRelayMC[1].fd);
    // A shared socket is given up without the device; the last one leaves.
    plat_netc_clear();
    // Channel 2 goes first while channel 1 still holds the shared descriptor, so only its own
    // entry is reset to -1.
    EXPECT_EQ(csp_freeRelay_MC(2), 0);
    EXPECT_TRUE(records<RelayMcLeave>(4).empty());
    EXPECT_EQ(g_stRelayMC[2].fd, -1);
    // Saved beforehand because freeing resets the entry to -1, and the leave request must still
    // name the old descriptor.
    int fd = g_stRelayMC[1].fd;
    EXPECT_EQ(csp_freeRelay_MC(1), 0);
    auto leave = records<RelayMcLeave>(4);
    ASSERT_EQ(leave.size(), 1u);
    EXPECT_EQ(leave[0].fd, fd);
    EXPECT_EQ(leave[0].own_port, csp_getRelayPort_Remote(1, 0, 1));
    EXPECT_EQ(g_stRelayMC[1].fd, -1);
    // The first relay of a channel can be its multicast socket.
    RelaySock s{-1, 0};
    // The descriptor is handed back in s and also stored as the channel's multicast socket, so
    // both must agree.
    EXPECT_EQ(csp_allocFirstRelay(5, &s, 0, 1), 0);
    EXPECT_GE(s.fd, 0);
    EXPECT_EQ(g_stRelayMC[5].fd, s.fd);
}

TEST_F(RelayOps, SecurityAssociationsPerDirection) {
    uint8_t key[24];
    // Distinct bytes 1 to 24 make a shortened or shifted key show up in the comparison.
    for (int i = 0; i < 24; i++) key[i] = static_cast<uint8_t>(i + 1);
    // Direction 3 covers both directions, and each takes the given port and the one above it,
    // hence four records: 5000 and 5001 for direction 1, then the same for direction 2.
    ASSERT_EQ(va_SetupIpsec(4, 3, 0x0A000009, 5000, 2, 0x100, key, 8), 0);
    auto sa = records<IpsecSa>(101);
    ASSERT_EQ(sa.size(), 4u);
    const uint32_t dirs[4] = {1, 1, 2, 2};
    const uint16_t ports[4] = {5000, 5001, 5000, 5001};
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(sa[i].direction, dirs[i]);
        EXPECT_EQ(sa[i].port, ports[i]);
        EXPECT_EQ(sa[i].flags, 2u);
        EXPECT_EQ(sa[i].key_len, 24u);
        EXPECT_EQ(sa[i].algorithm, 0x10002u);
        EXPECT_EQ(sa[i].spi, 0x100u);
        EXPECT_EQ(std::memcmp(sa[i].key, key, 24), 0);
    }
    EXPECT_EQ(g_dwIPSecSPI_Rx[4].spi, 0x100u);
    EXPECT_EQ(g_dwIPSecSPI_Tx[4].port, 5000);
    // A refused add removes the association in force and tries again.
    plat_netc_clear();
    plat_netc_refuse(101, 1);
    // The refused add isn't among the records. What remains is two removals with key length 0 and
    // the old SPI 0x100, then two adds with SPI 0x200 on ports 6000 and 6001. Direction 1 changes
    // the Rx entry only, so Tx keeps 0x100 for the removal below.
    ASSERT_EQ(va_SetupIpsec(4, 1, 0, 6000, 1, 0x200, key, 0), 0);
    sa = records<IpsecSa>(101);
    ASSERT_EQ(sa.size(), 4u);
    EXPECT_EQ(sa[0].key_len, 0u) << "removal of the old one";
    EXPECT_EQ(sa[0].spi, 0x100u);
    EXPECT_EQ(sa[1].key_len, 0u);
    EXPECT_EQ(sa[1].port, 5001);
    EXPECT_EQ(sa[2].spi, 0x200u);
    EXPECT_EQ(sa[2].key_len, 8u);
    EXPECT_EQ(sa[2].algorithm, 0x8002u);
    EXPECT_EQ(sa[2].flags, 4u) << "no peer address";
    EXPECT_EQ(sa[3].port, 6001);
    EXPECT_EQ(g_dwIPSecSPI_Rx[4].spi, 0x200u);
    // SPI 0 removes what is stored; with nothing stored nothing happens.
    plat_netc_clear();
    // Both directions still hold an association, 0x200 for Rx and 0x100 for Tx, so two ports each
    // give four removals. The repeat below finds both SPIs at 0 and must not call the device.
    ASSERT_EQ(va_SetupIpsec(4, 3, 0, 0, 0, 0, nullptr, 0), 0);
    EXPECT_EQ(records<IpsecSa>(101).size(), 4u);
    EXPECT_EQ(g_dwIPSecSPI_Rx[4].spi, 0u);
    EXPECT_EQ(g_dwIPSecSPI_Tx[4].spi, 0u);
    plat_netc_clear();
    ASSERT_EQ(va_SetupIpsec(4, 3, 0, 0, 0, 0, nullptr, 0), 0);
    EXPECT_TRUE(plat_netc_calls().empty());
}

TEST_F(RelayOps, CipherRequests) {
    uint8_t key[32] = {9}, iv[8] = {7}, in[16], out[16] = {};
    for (int i = 0; i < 16; i++) in[i] = static_cast<uint8_t>(0xA0 + i);
    // Algorithms 0 and 6 and a length one above VPN_DATA_MAX are rejected before any request is
    // made.
    EXPECT_EQ(vm_VpnMakeKey(in, out, 16, key, iv, 0, 1), -1);
    EXPECT_EQ(vm_VpnMakeKey(in, out, 16, key, iv, 6, 1), -1);
    EXPECT_EQ(vm_VpnMakeKey(in, out, VPN_DATA_MAX + 1, key, iv, 1, 1), -1);
    EXPECT_TRUE(plat_netc_calls().empty());
    // A flag of 1 selects operation 17 and 0 selects 18. Algorithms 3 and 5 share one algorithm
    // word, so only the key length, 16 or 32, tells them apart.
    struct Case {
        int alg, flag;
        uint32_t op, word, key_len;
    } cases[] = {{1, 1, 17, 0x8002, 8}, {2, 0, 18, 0x10002, 24}, {3, 1, 17, 0x100002, 16},
                 {5, 0, 18, 0x100002, 32}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alg);
        // Cleared per case so that exactly one request is expected each time.
        plat_netc_clear();
        ASSERT_EQ(vm_VpnMakeKey(in, out, 16, key, iv, c.alg, c.flag), 0);
        auto r = records<VpnCipher>(100);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].operation, c.op);
        EXPECT_EQ(r[0].algorithm, c.word);
        EXPECT_EQ(r[0].key_len, c.key_len);
        EXPECT_EQ(r[0].data_len, 16u);
        EXPECT_EQ(std::memcmp(r[0].data, in, 16), 0);
        EXPECT_EQ(r[0].iv[0], 7);
    }
    // The hosted device ciphers nothing: the result is the data it was given.
    EXPECT_EQ(std::memcmp(out, in, 16), 0);
    plat_netc_refuse(100, 1);
    EXPECT_LT(vm_VpnMakeKey(in, out, 16, key, iv, 1, 1), 0);
}

}  // namespace
