// Device set-up on the simulated DSP: TDM buses, the Ethernet header of the
// DSP's packets (MACs and VLAN tag) at device and connection level, and the
// DSP's IP addresses.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/vapi/conn_support.h"

namespace {

const uint8_t kSrc[6] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
const uint8_t kDst[6] = {0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB};

STdmBusParams bus(uint8_t id) {
    STdmBusParams b{};
    b.ucBusId = id;
    b.B1 = 1;
    b.usNumTimeslots = 32;
    return b;
}

SIpAddrInfo addrs(uint8_t mode, std::vector<uint32_t> list) {
    SIpAddrInfo a{};
    a.ucMode = mode;
    a.ucAddrCount = static_cast<uint8_t>(list.size());
    for (size_t i = 0; i < list.size() && i < 10; i++) a.auiIpAddr[i] = list[i];
    a.ucIpServiceFlag = 1;
    return a;
}

class DevCfg : public VapiLib {
protected:
    void TearDown() override {
        g_wVlanTag = 0xFFFF;
        g_oPriorityTag = 0;
        VapiLib::TearDown();
    }
};

}  // namespace

TEST_F(DevCfg, TdmBusSequences) {
    STdmParams p{};
    p.usMode = 4;
    p.ucBusCount = 1;
    p.astBus[0] = bus(0);
    size_t base = sim.received().size();
    ASSERT_EQ(VAPI_SetTDMParams(0, &p, nullptr), 0);
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{"ffff:0417", "ffff:0405", "ffff:0407"}));
    EXPECT_EQ(sim_frame(sim, 1).params.at(1), 1);  // one bus enabled
    for (uint8_t i = 0; i < 4; i++) p.astBus[i] = bus(i);
    p.ucBusCount = 4;
    base = sim.received().size();
    ASSERT_EQ(VAPI_SetTDMParams(0, &p, nullptr), 0);
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{"ffff:0417", "ffff:0405", "ffff:0407", "ffff:0407",
                                                                "ffff:0407", "ffff:0407"}));
    EXPECT_EQ(sim_frame(sim, 0).params.at(4) >> 2, 3);  // bus id of the last record
    // A failure at bus 2 is the result; bus 1 stays set up, nothing more is sent.
    sim.script_next({});
    sim.script_next({});
    sim.script_next({});
    sim.script_next({DspSimScript::Normal, 0, 8});
    base = sim.received().size();
    EXPECT_EQ(VAPI_SetTDMParams(0, &p, nullptr), -8);
    EXPECT_EQ(sim.received().size() - base, 4u);
}

TEST_F(DevCfg, TdmRefusals) {
    STdmParams p{};
    p.usMode = 1;
    p.ucBusCount = 0;
    const size_t base = sim.received().size();
    EXPECT_EQ(VAPI_SetTDMParams(0, &p, nullptr), VAPI_ERR_INVALID_PARAM);
    p.ucBusCount = 5;
    EXPECT_EQ(VAPI_SetTDMParams(0, &p, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_SetTDMParams(0, nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
    p.ucBusCount = 1;
    p.astBus[0] = bus(0);
    EXPECT_EQ(VAPI_SetTDMParams(3, &p, nullptr), VAPI_ERR_INVALID_DEVID);
    dev->ucState = 0;
    EXPECT_EQ(VAPI_SetTDMParams(0, &p, nullptr), VAPI_ERR_DEV_STATE);
    dev->ucState = 3;
    EXPECT_EQ(sim.received().size(), base);
    // A block the builder refuses (bus id beyond the mode) is the launch's result.
    p.astBus[0].ucBusId = 2;
    EXPECT_EQ(VAPI_SetTDMParams(0, &p, nullptr), VAPI_ERR_INVALID_PARAM);
}

TEST_F(DevCfg, DeviceMacThenAddress) {
    SIpAddrInfo one = addrs(0, {0x0A00A8C0});
    // The address needs the Ethernet header first.
    EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &one, nullptr), VAPI_ERR_PREREQ);
    size_t base = sim.received().size();
    ASSERT_EQ(VAPI_SetEthMac(0, 1, kSrc, kDst, nullptr), 0);
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{"ffff:0100"}));
    EXPECT_EQ(dev->ucEthHdrSet, 1);
    // Header in network order after w0 and w1: destination, source, type.
    DspSimFrame f = sim_frame(sim, 0);
    ASSERT_GE(f.params.size(), 9u);
    EXPECT_EQ(f.params[2], 0x7766);
    EXPECT_EQ(f.params[5], 0x1100);
    EXPECT_EQ(f.params[8], 0x0008);
    base = sim.received().size();
    ASSERT_EQ(VAPI_SetDeviceIPAddr(0, &one, nullptr), 0);
    // The board's DSP needs no boot: no ARP or ICMP enable follows.
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{"ffff:0302", "ffff:0303"}));
    EXPECT_EQ(sim_frame(sim, 0).params.at(1), 0xA8C0);
    EXPECT_EQ(sim_frame(sim, 0).params.at(2), 0x0A00);
    EXPECT_EQ(dev->uiIpAddr, 0x0A00A8C0u);
    EXPECT_EQ(dev->ucIpAddrMode, 2);
    EXPECT_EQ(dev->ucIpServiceMode, 1);
    // Again: the service is configured already.
    base = sim.received().size();
    ASSERT_EQ(VAPI_SetDeviceIPAddr(0, &one, nullptr), 0);
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{"ffff:0303"}));
    // The list mode after the single mode is refused without DSP traffic.
    SIpAddrInfo list = addrs(1, {1, 2});
    EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &list, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(sim.received().size(), base + 1);
}

TEST_F(DevCfg, AddressListAndBootedDevice) {
    ASSERT_EQ(VAPI_SetEthMac(0, 1, kSrc, kDst, nullptr), 0);
    dev->ucBootFlag = 1;  // a device that was booted also gets ARP and ICMP
    SIpAddrInfo list = addrs(1, {0x01010101, 0x02020202, 0x03030303});
    const size_t base = sim.received().size();
    ASSERT_EQ(VAPI_SetDeviceIPAddr(0, &list, nullptr), 0);
    EXPECT_EQ(sim_lines(sim, base),
              (std::vector<std::string>{"ffff:0302", "ffff:010f", "ffff:0105", "ffff:0304"}));
    EXPECT_EQ(sim_frame(sim, 2).params.size() >= 7, true);
    EXPECT_EQ(sim_frame(sim, 2).params.at(5), 0x0303);
    EXPECT_EQ(dev->ucIpAddrMode, 1);
    EXPECT_EQ(dev->uiIpAddr, 0x01010101u);
    SIpAddrInfo one = addrs(0, {5});
    EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &one, nullptr), VAPI_ERR_INVALID_PARAM);
}

TEST_F(DevCfg, AddressBlockRefusals) {
    ASSERT_EQ(VAPI_SetEthMac(0, 1, kSrc, kDst, nullptr), 0);
    const size_t base = sim.received().size();
    SIpAddrInfo bad = addrs(1, {1, 0, 3});
    EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &bad, nullptr), VAPI_ERR_INVALID_PARAM);
    bad = addrs(0, {});
    EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &bad, nullptr), VAPI_ERR_INVALID_PARAM);
    bad = addrs(1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    bad.ucAddrCount = 11;
    EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &bad, nullptr), VAPI_ERR_INVALID_PARAM);
    bad = addrs(2, {1});
    EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &bad, nullptr), VAPI_ERR_INVALID_PARAM);
    bad = addrs(0, {0});
    EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &bad, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_SetDeviceIPAddr(0, nullptr, nullptr), VAPI_ERR_NULL_POINTER);
    EXPECT_EQ(VAPI_SetDeviceIPAddr(4, &bad, nullptr), VAPI_ERR_INVALID_DEVID);
    EXPECT_EQ(sim.received().size(), base);
    // A refused service configuration is the result and is not recorded.
    sim.set_status(0x0302, 2);
    SIpAddrInfo ok = addrs(0, {7});
    EXPECT_EQ(VAPI_SetDeviceIPAddr(0, &ok, nullptr), -2);
    EXPECT_EQ(dev->ucIpServiceMode, 0);
    EXPECT_EQ(dev->ucIpAddrMode, 0);
}

TEST_F(DevCfg, MacRefusalsAndVlanWord) {
    EXPECT_EQ(VAPI_SetEthMac(0, 2, kSrc, kDst, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_SetEthMac(0, 1, nullptr, kDst, nullptr), VAPI_ERR_NULL_POINTER);
    EXPECT_EQ(VAPI_SetEthMac(7, 1, kSrc, kDst, nullptr), VAPI_ERR_INVALID_DEVID);
    EXPECT_EQ(VAPI_SetEthMac(7, 0, kSrc, kDst, nullptr), VAPI_ERR_INVALID_CONNID);
    sim.set_status(0x0100, 1);
    EXPECT_EQ(VAPI_SetEthMac(0, 1, kSrc, kDst, nullptr), -1);
    EXPECT_EQ(dev->ucEthHdrSet, 0);
    sim.set_status(0x0100, 0);
    // Priority and VLAN id keep to their bits of the tag word.
    g_wVlanTag = 0xF123;
    g_oPriorityTag = 0xD;  // priority 5
    ASSERT_EQ(VAPI_SetEthMac(0, 1, kSrc, kDst, nullptr), 0);
    DspSimFrame f = sim_frame(sim, 0);
    ASSERT_GE(f.params.size(), 10u);
    EXPECT_EQ(f.params[8], 0x0081);
    const uint16_t tci = static_cast<uint16_t>(f.params[9] << 8 | f.params[9] >> 8);
    EXPECT_EQ(tci, (5u << 13) | 0x123u);
}

TEST_F(DevCfg, ConnectionMacClosesAndReopensVoice) {
    SRequest r{0, nullptr};
    ASSERT_EQ(VAPI_CreateConnection(0, 3, VAPI_CONN_VOIP, 4, 0, &r, nullptr), 0);
    SChnl* c = DMGR_GetConnection(3);
    const uint16_t ch = c->usChnlId;
    // Created disabled; enabled in the alternative IP mode.
    EXPECT_EQ(static_cast<SVoIPParams*>(c->pvConnParams)->stVceopt.V4, 1);
    {
        // A disabled connection's voice path is left open.
        const size_t b = sim.received().size();
        ASSERT_EQ(VAPI_SetEthMac(3, 0, kSrc, kDst, nullptr), 0);
        ASSERT_EQ(sim.received().size(), b + 1);
    }
    dev->ucIpServiceMode = 2;
    ASSERT_EQ(VAPI_EnableConnection(3, nullptr), 0);
    char vop[16], mac[16];
    std::snprintf(vop, sizeof vop, "%04x:8000", ch);
    std::snprintf(mac, sizeof mac, "%04x:9010", ch);
    size_t base = sim.received().size();
    ASSERT_EQ(VAPI_SetEthMac(3, 0, kSrc, kDst, nullptr), 0);
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{vop, mac, vop}));
    EXPECT_EQ(sim_frame(sim, 2).params.at(1), 0);  // off
    EXPECT_EQ(sim_frame(sim, 0).params.at(1), 1);  // on again
    EXPECT_TRUE(sim.channel(ch).voice_on);
    EXPECT_EQ(dev->ucEthHdrSet, 0);  // a connection's header is no device header
    // Refused header: the voice path stays closed.
    sim.set_status(0x9010, 3);
    base = sim.received().size();
    EXPECT_EQ(VAPI_SetEthMac(3, 0, kSrc, kDst, nullptr), -3);
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{vop, mac}));
    EXPECT_EQ(static_cast<SVoIPParams*>(c->pvConnParams)->stVopena.uVoiceOperation, 0u);
    // Voice closed already: only the header.
    sim.set_status(0x9010, 0);
    base = sim.received().size();
    ASSERT_EQ(VAPI_SetEthMac(3, 0, kSrc, kDst, nullptr), 0);
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{mac}));
}
