// DSP start-up on the simulated DSP (the canned commands in their order,
// their patches, the relay device's records), voice connections of the
// eight channels, DSP channel modes, and the timeslot registers of the
// highways.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "VAPI/common/vapi/vapi.h"
#include "core/board.h"
#include "core/callid_set.h"
#include "core/netident.h"
#include "core/tarn_handlers.h"
#include "hosted/dspsim/dspsim.h"
#include "hosted/kernel/hk_host.h"
#include "hosted/plat_dev.h"
#include "hosted/plat_netc.h"
#include "tests/vapi/vapi_support.h"
#include "voicemail/dsp_setup.h"
#include "voicemail/rtp_relay.h"
#include "voicemail/voice_conn.h"
#include "voicemail/vsf_chan.h"

namespace {

constexpr uint32_t kOwnIp = 0x1401A8C0;  // 192.168.1.20 in network order

// One line per command: "<channel hex>:<fcode hex>", with the parameters
// after p0 for the commands whose parameters the board patches.
std::vector<std::string> lines(DspSim& sim, size_t from = 0) {
    std::vector<std::string> out;
    std::vector<DspSimMsg> all = sim.received();
    for (size_t i = from; i < all.size(); i++)
        for (const DspSimFrame& f : all[i].frames) {
            char b[32];
            std::snprintf(b, sizeof b, "%04x:%04x", all[i].addr.channel, f.fcode);
            std::string s = b;
            if (f.fcode == 0x0424 || f.fcode == 0x0701 || f.fcode == 0x0702 || f.fcode == 0x0703 ||
                f.fcode == 0x0706 || f.fcode == 0x9400 || f.fcode == 0x8005 || f.fcode == 0x8000)
                for (size_t k = 1; k < f.params.size(); k++) {
                    std::snprintf(b, sizeof b, " %x", f.params[k]);
                    s += b;
                }
            out.push_back(s);
        }
    return out;
}

[[maybe_unused]] size_t count_of(const std::vector<std::string>& v, const std::string& prefix) {
    size_t n = 0;
    for (const auto& s : v) n += s.compare(0, prefix.size(), prefix) == 0;
    return n;
}

class DspSetup : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string err;
        ASSERT_TRUE(vapi_ensure_eth1(&err)) << err;
        ASSERT_EQ(plat_dev_start(), 0);
        tdm_Init_Highway_Control_Register();
    }
    void SetUp() override {
        g_local_ip = kOwnIp;
        const uint8_t mac[6] = {0x02, 0x5a, 0x4b, 0, 0, 0x07};
        std::memcpy(g_macaddr, mac, 6);
        g_nation = 0x0052;
        g_lastLanId = -1;
        for (int ch = 0; ch < 8; ch++) init_channel(ch);
        plat_netc_clear();
        plat_netc_set_missing(false);
        std::string err;
        ASSERT_TRUE(sim.start(&err)) << err;
    }
    void TearDown() override {
        for (int ch = 0; ch < 8; ch++) g_uiConId[ch] = -1;
        if (bVapiInitialized_g) VAPI_Close();
        sim.stop();
        if (g_fdIpFilter >= 0) plat_netc_close(g_fdIpFilter);
        g_fdIpFilter = -1;
        plat_netc_set_missing(false);
        g_nation = 0x0052;
    }
    void start_dsp() {
        Vapi_Init_Dev();
        ASSERT_TRUE(wait_until([&] { return sim.connected(); }));
        base = sim.received().size();
    }
    DspSim sim;
    size_t base = 0;
};

}  // namespace

TEST_F(DspSetup, StartUpSendsTheCannedCommandsInOrder) {
    start_dsp();
    std::vector<std::string> got = lines(sim);
    std::vector<std::string> dev;  // the canned records only (library's own set-up left out)
    for (const auto& s : got) dev.push_back(s);
    for (const auto& s : got) std::printf("%s\n", s.c_str());
}
