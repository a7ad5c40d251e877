// DSP start-up on the simulated DSP (the canned commands in their order,
// their patches, the relay device's records), voice connections of the
// eight channels, DSP channel modes, and the timeslot registers of the
// highways.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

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
#include "plat/plat_dev.h"
#include "plat/plat_netc.h"
#include "tests/vapi/vapi_support.h"
#include "voicemail/dsp_setup.h"
#include "voicemail/vm_dsp_track.h"
#include "voicemail/rtp_relay.h"
#include "voicemail/voice_conn.h"
#include "voicemail/vsf_chan.h"

namespace {

constexpr uint32_t kOwnIp = 0x1401A8C0;  // 192.168.1.20 in network order

// One line per command: "<channel hex>:<fcode hex>", with the parameters
// after p0 for the commands whose parameters the board patches.
std::vector<std::string> lines(DspSim& sim, size_t from = 0) {
    // A message may carry several frames; each becomes a line of its own with the channel of its
    // message. Parameters are printed from index 1, without p0 and without leading zeros, so
    // 0x0114 appears as "114".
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

// Compares only the start of each line, so "ffff:0706" counts that command whatever its parameters
// are.
size_t count_of(const std::vector<std::string>& v, const std::string& prefix) {
    size_t n = 0;
    for (const auto& s : v) n += s.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// The network interface and the drivers are set up once for the suite, the globals and the
// simulator for each test. The simulated DSP has to run before start_dsp brings up the board's
// side, so SetUp ends by starting it.
class DspSetup : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string err;
        ASSERT_TRUE(vapi_ensure_eth1(&err)) << err;
        ASSERT_EQ(plat_dev_start(), 0);
        tdm_Init_Highway_Control_Register();
    }
    void SetUp() override {
        // These globals go into the patched commands, so they are set again before each test; some
        // tests change the nation.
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
        // The connection numbers are dropped before the interface is closed. VAPI_Close runs only
        // if the start got that far, and the simulator stops after it so that the close still has
        // its other end.
        for (int ch = 0; ch < 8; ch++) g_uiConId[ch] = -1;
        if (bVapiInitialized_g) VAPI_Close();
        sim.stop();
        CleanUp(nullptr, 1, 0);  // the request tree and its nodes
        if (g_fdIpFilter >= 0) plat_netc_close(g_fdIpFilter);
        g_fdIpFilter = -1;
        plat_netc_set_missing(false);
        g_nation = 0x0052;
    }
    void start_dsp() {
        Vapi_Init_Dev();
        ASSERT_TRUE(wait_until([&] { return sim.connected(); }));
        // Marks the end of the start-up traffic, so that later searches in the received messages
        // see only what the test itself caused.
        base = sim.received().size();
    }
    DspSim sim;
    size_t base = 0;
};

}  // namespace

TEST_F(DspSetup, StartUpSendsTheCannedCommandsInOrder) {
    start_dsp();
    // The complete list is compared, so a command that is missing, added or out of place fails the
    // test.
    std::vector<std::string> want = {"ffff:0025",  // firmware version query
                                     "ffff:0417", "ffff:0405", "ffff:0407",  // TDM parameters
                                     "ffff:0425"};
    // One command for each of the 32 timeslots; the last one reads "ffff:0424 1f 1".
    for (int ts = 0; ts < 32; ts++) {
        char b[32];
        std::snprintf(b, sizeof b, "ffff:0424 %x 1", ts);
        want.push_back(b);
    }
    // Ports appear in hex: ea60 to fa5f is 60000 to 64095, and 1f42 to 231e is 8002 to 8990. c0a8
    // 114 is 192.168.1.20. The 0701 before a rule selects the interface the rule is for.
    const std::vector<std::string> tail = {
        "ffff:0100",              // Ethernet header of the DSP's packets
        "ffff:0302", "ffff:0303",  // the DSP's address
        "ffff:0701 1 0 0 0",
        "ffff:0706 901 1 2 0 ffff 0 1770 0 9c40 1 5 1 0 0",
        // RTP port range 60000-64095 on interface 0
        "ffff:0701 1 0 0 0",
        "ffff:0706 901 1 2 0 ffff 0 ea60 0 fa5f 1 5 1 0 0",
        // packet rule towards 192.168.1.20, UDP 8002-8990, on interface 4
        "ffff:0701 11 0 0 0",
        "ffff:0706 301 1 10 ffff ffff c0a8 114 c0a8 114 2 900 0 0 0",
        "ffff:0706 901 1 2 0 ffff 0 1f42 0 231e 1 5 1 0 0",
        // default destinations on interface 2, then interface 0 again
        "ffff:0701 5 1 0 0", "ffff:0702 10 0 0 0", "ffff:0703 3 10 0 0", "ffff:0701 1 0 0 0",
        "ffff:9332"};
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(lines(sim), want);
    EXPECT_STREQ(g_acDspFwVersion, "ZDSP 2.07.1");
    EXPECT_STREQ(g_acDspFwBuild, "build 0417");
    // The shared table keeps its stored values.
    EXPECT_EQ(pt_param(g_stPassThruCmds[PT_PKT_RULE], 7), 0x1770);
    // The patches must go into copies: rules for other port ranges and interfaces were sent above,
    // yet the table still has 0x1770 as p7 and interface 1 as p1. A changed table would spoil the
    // next send.
    EXPECT_EQ(pt_param(g_stPassThruCmds[PT_NIF], 1), 1);
}

TEST_F(DspSetup, RelayDeviceGetsThePortRangesAndSixtyFourSockets) {
    start_dsp();
    ASSERT_GE(g_fdIpFilter, 0);
    std::vector<PlatNetcCall> calls = plat_netc_calls();
    // One call sets the port ranges, then eight channels register eight sockets each.
    ASSERT_EQ(calls.size(), 1u + 64u);
    ASSERT_EQ(calls[0].cmd, 0u);
    ASSERT_EQ(calls[0].data.size(), sizeof(RelayPortRanges));
    RelayPortRanges r;
    std::memcpy(&r, calls[0].data.data(), sizeof r);
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.dsp_addr, 0x10000001u);
    // Four ports for each of the eight channels make 32, so the range ends at 50000 + 31; the
    // remote side runs from 8002 to 8033 in the same way.
    EXPECT_EQ(r.dsp_first, 50000);
    EXPECT_EQ(r.dsp_last, 50031);
    // The same address as kOwnIp, here in host order.
    EXPECT_EQ(r.own_addr, 0xC0A80114u);
    EXPECT_EQ(r.remote_first, 8002);
    EXPECT_EQ(r.remote_last, 8033);
    // Per channel: DSP side RTP 1, RTCP 1, RTP 2, RTCP 2, then the remote side.
    for (int c = 0; c < 8; c++) {
        SCOPED_TRACE(c);
        for (int k = 0; k < 8; k++) {
            const PlatNetcCall& call = calls[static_cast<size_t>(1 + 8 * c + k)];
            ASSERT_EQ(call.cmd, 1u);
            ASSERT_EQ(call.data.size(), sizeof(RelaySocketReg));
            RelaySocketReg s;
            std::memcpy(&s, call.data.data(), sizeof s);
            // k 0 to 3 are the DSP side and 4 to 7 the remote side; odd numbers are RTCP, and each
            // leg takes two. Channel 2 with k = 7 is remote, RTCP, leg 1, so its port is 8002 + 8
            // + 2 + 1 = 8013.
            bool remote = k >= 4, rtcp = k % 2 == 1;
            int leg = (k % 4) / 2;
            EXPECT_EQ(s.kind, rtcp ? 16u : 0u);
            EXPECT_EQ(s.addr, remote ? 0xC0A80114u : 0x10000001u);
            EXPECT_EQ(s.port, (remote ? 8002 : 50000) + 4 * c + 2 * leg + (rtcp ? 1 : 0));
            EXPECT_EQ(s.mac_len, 6);
            EXPECT_EQ(s.mac[5], 1);
            EXPECT_GE(s.fd, 0);
        }
        EXPECT_EQ(g_stRelayMC[c].fd, -1);
        EXPECT_EQ(va_getDspInfo(c)->sides, 4);
    }
    // Channels run from 0 to 7; the first number past them gets a null pointer.
    EXPECT_EQ(va_getDspInfo(8), nullptr);
}

TEST_F(DspSetup, WithoutTheRelayDeviceThePacketPathIsStillSet) {
    plat_netc_set_missing(true);
    start_dsp();
    EXPECT_LT(g_fdIpFilter, 0);
    EXPECT_TRUE(plat_netc_calls().empty());
    std::vector<std::string> got = lines(sim);
    // The four rules of the full start-up and its last command still arrive, so the missing device
    // does not cut the sequence short.
    EXPECT_EQ(count_of(got, "ffff:0706"), 4u);
    EXPECT_EQ(got.back(), "ffff:9332");
}

namespace {

// Starts the DSP for each test, so base already separates the start-up commands from the channel's
// own.
class Channels : public DspSetup {
protected:
    void SetUp() override {
        DspSetup::SetUp();
        start_dsp();
    }
    // The parameters (from p1) of the last command with that fcode on a channel.
    std::vector<uint16_t> last_params(uint16_t chnl, uint16_t fcode) {
        std::vector<DspSimMsg> all = sim.received();
        // Goes from the newest message back to base. The comparison comes before the decrement, so
        // base itself is still looked at and the unsigned index can't wrap. Frames with p0 alone
        // are passed over. With no match the result is empty, and the at() in the callers throws,
        // which fails the test.
        for (size_t i = all.size(); i-- > base;)
            for (const DspSimFrame& f : all[i].frames)
                if (all[i].addr.channel == chnl && f.fcode == fcode && f.params.size() > 1)
                    return std::vector<uint16_t>(f.params.begin() + 1, f.params.end());
        return {};
    }
};

}  // namespace

TEST_F(Channels, ConnectAndDisconnectEightChannels) {
    for (uint8_t ch = 0; ch < 8; ch++) EXPECT_EQ(qx_connect_voice(ch), 1);
    std::vector<uint16_t> dsp_ch;
    for (uint8_t ch = 0; ch < 8; ch++) {
        SCOPED_TRACE(ch);
        EXPECT_EQ(g_uiConId[ch], ch);
        EXPECT_EQ(vsf_chan[ch].frame_len, 160);
        EXPECT_EQ(vsf_chan[ch].pack, 20);
        EXPECT_EQ(g_CurrentTxGain[ch], -110);
    }
    // Each connection on its own DSP channel at the timeslot of its number;
    // the voice open and the gains go to that channel.
    std::vector<uint16_t> seen_ts;
    // The test does not assume that the DSP numbers its channels like the board: it looks at all
    // 32 and collects the timeslots of those that exist.
    for (uint16_t id = 0; id < 32; id++) {
        DspSimChannel c = sim.channel(id);
        if (!c.exists) continue;
        seen_ts.push_back(c.timeslot);
        EXPECT_TRUE(c.voice_on);
        std::vector<uint16_t> gain = last_params(id, 0x8005);
        ASSERT_GE(gain.size(), 2u);
        // The parameters are unsigned 16-bit words, so -140 arrives as 0xFF74 and has to be cast
        // back.
        EXPECT_EQ(static_cast<int16_t>(gain[0]), -140);
        EXPECT_EQ(static_cast<int16_t>(gain[1]), 60);
        // The list begins at p1, so at(1) is p2, which depends on the nation.
        EXPECT_EQ(last_params(id, 0x8000).at(1), 0x0880);
    }
    EXPECT_EQ(seen_ts, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));

    // A second connect is ignored.
    size_t before = sim.received().size();
    // Here 1 means a new connection and 0 that there was nothing to do; the message count shows
    // that the DSP was not asked either.
    EXPECT_EQ(qx_connect_voice(3), 0);
    EXPECT_EQ(sim.received().size(), before);

    for (uint8_t ch = 0; ch < 8; ch++) EXPECT_EQ(qx_disconnect_voice(ch), 1);
    for (uint8_t ch = 0; ch < 8; ch++) EXPECT_EQ(g_uiConId[ch], -1);
    for (uint16_t id = 0; id < 32; id++) EXPECT_FALSE(sim.channel(id).exists) << id;
    // A channel without a connection sends nothing.
    before = sim.received().size();
    EXPECT_NE(Set_PassThru_Cmd(2, PT_VOICE_IDLE), 0);
    EXPECT_NE(set_channel_mode_to_record(2), 0);
    EXPECT_EQ(sim.received().size(), before);
}

TEST_F(Channels, VoiceOpenFollowsTheNationOfEachSend) {
    g_nation = NATION_ULAW;
    ASSERT_EQ(qx_connect_voice(0), 1);
    EXPECT_EQ(last_params(0, 0x8000).at(1), 0x0080);
    g_nation = 0x0052;
    // Mind the return values: record_connect_voice reports success as 0, qx_connect_voice as 1.
    ASSERT_EQ(record_connect_voice(0), 0);
    // The nation is read at each send, so the change counts at once: p2 goes from 0x0080 to 0x0880
    // with no restart.
    EXPECT_EQ(last_params(0, 0x8000).at(1), 0x0880);
    EXPECT_EQ(pt_param(g_stPassThruCmds[PT_VOPENA], 2), 0x0880);
}

// One row gives the call, the nation to set before it, the command and parameters p1 and p2
// expected on the wire, and the state the simulated channel must then be in.
struct ModeCase {
    const char* name;
    int (*op)(uint8_t);
    uint16_t nation;
    uint16_t fcode;
    uint16_t p1, p2;
    bool recording, playing;
};

class ChannelModes : public Channels, public ::testing::WithParamInterface<ModeCase> {};

// In the 0x9400 rows p1 has 0x04 for u-law and 0x05 otherwise in its upper byte, and 0, 1 or 2 for
// voice, record or play in its lower one. Going idle uses the voice command 0x8000 with p1 at 0.
const ModeCase kModes[] = {
    {"VoiceOther", set_channel_mode_vop, 0x0052, 0x9400, 0x0500, 0x0510, false, false},
    {"VoiceUlaw", set_channel_mode_vop, NATION_ULAW, 0x9400, 0x0400, 0x0410, false, false},
    {"RecordOther", set_channel_mode_to_record, 0x0052, 0x9400, 0x0501, 0x0501, true, false},
    {"RecordUlaw", set_channel_mode_to_record, NATION_ULAW, 0x9400, 0x0401, 0x0401, true, false},
    {"PlayOther", set_channel_mode_to_play, 0x0052, 0x9400, 0x0502, 0x0510, false, true},
    {"PlayUlaw", set_channel_mode_to_play, NATION_ULAW, 0x9400, 0x0402, 0x0410, false, true},
    {"Idle", set_channel_to_idle_mode, 0x0052, 0x8000, 0, 0, false, false},
    {"FlowOn", set_flow_control_enable, 0x0052, 0x9404, 1, 0, false, false},
    {"FlowOff", set_flow_control_disable, 0x0052, 0x9404, 0, 0, false, false},
};

TEST_P(ChannelModes, ModeCommandOnTheChannelsConnection) {
    const ModeCase& m = GetParam();
    ASSERT_EQ(qx_connect_voice(5), 1);
    // Set after the connect, so that only the mode command is sent under this nation.
    g_nation = m.nation;
    // The test has a single connection, so the first DSP channel that exists belongs to board
    // channel 5.
    uint16_t id = 0;
    while (id < 32 && !sim.channel(id).exists) id++;
    ASSERT_EQ(m.op(5), 0);
    std::vector<DspSimMsg> all = sim.received();
    ASSERT_FALSE(all.empty());
    const DspSimFrame& f = all.back().frames.at(0);
    EXPECT_EQ(all.back().addr.channel, id);
    EXPECT_EQ(f.fcode, m.fcode);
    ASSERT_GE(f.params.size(), 3u);
    EXPECT_EQ(f.params[1], m.p1);
    // For the voice command only p1 is compared; the 0 in the table's p2 column is no expectation.
    if (m.fcode != 0x8000) {
        EXPECT_EQ(f.params[2], m.p2);
    }
    EXPECT_EQ(sim.channel(id).recording, m.recording);
    EXPECT_EQ(sim.channel(id).playing, m.playing);
    if (m.fcode == 0x8000) {
        EXPECT_FALSE(sim.channel(id).voice_on);
    }
}

// GoogleTest allows only letters, digits and underscores in these names and wants them unique,
// which the name column of the table has to keep to.
INSTANTIATE_TEST_SUITE_P(Modes, ChannelModes, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.name); });

TEST_F(Channels, FailedModeSwitchIsReported) {
    ASSERT_EQ(qx_connect_voice(1), 1);
    // Makes the simulator answer this command with an error status, which the call has to pass on
    // as a result other than 0.
    sim.set_status(0x9400, 0x0010);
    EXPECT_NE(set_channel_mode_to_record(1), 0);
}

namespace {

// A channel in the middle of a recording: open file, collected voice.
void fake_recording(int ch, const char* path, int collected) {
    VsfChan& c = vsf_chan[ch];
    // The channel owns this descriptor from here on: disconnect and clean-up are expected to set
    // it back to -1. Nothing is written to the file yet, so its later size counts only the bytes
    // flushed from the buffer.
    c.fd = open(path, O_CREAT | O_TRUNC | O_RDWR, 0644);
    std::memset(c.buffer, 0x5A, static_cast<size_t>(collected));
    c.buf_pos = collected;
    c.record_flag = 1;
    c.state = 2;
}

// Gives -1 for a missing file, which keeps it apart from an empty one.
off_t file_size(const char* path) {
    struct stat st {};
    return stat(path, &st) == 0 ? st.st_size : -1;
}

}  // namespace

TEST_F(Channels, DisconnectOfARecordingWritesTheCollectedVoice) {
    ASSERT_EQ(qx_connect_voice(2), 1);
    fake_recording(2, "/tmp/rec2.vm", 700);
    ASSERT_EQ(qx_disconnect_voice(2), 1);
    // The 700 bytes existed only in the channel's buffer, so the disconnect must have written them
    // before it closed the file.
    EXPECT_EQ(file_size("/tmp/rec2.vm"), 700);
    EXPECT_EQ(vsf_chan[2].fd, -1);
    EXPECT_EQ(vsf_chan[2].record_flag, 0);
    EXPECT_EQ(g_uiConId[2], -1);
}

TEST_F(Channels, StatusCleanUpOfEightConnectedChannelsDoesNotPause) {
    for (uint8_t ch = 0; ch < 8; ch++) ASSERT_EQ(qx_connect_voice(ch), 1) << int(ch);
    // The steady clock is used because a change of the system time must not alter the measured
    // span.
    auto t0 = std::chrono::steady_clock::now();
    for (int ch = 0; ch < 8; ch++) EXPECT_EQ(vsf_release_channel(ch), 1) << ch;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // The restart clean-up's 200 ms a channel would be 1.6 s here.
    EXPECT_LT(ms, 800);
    for (int ch = 0; ch < 8; ch++) EXPECT_EQ(g_uiConId[ch], -1) << ch;
    // The restart paths keep their pause.
    ASSERT_EQ(qx_connect_voice(3), 1);
    t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(check_dsp_channels(3), 1);
    // Only the lower limit is checked, so a slow machine can't fail this part.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}

TEST_F(Channels, RestartCleanUpWritesTheCollectedVoiceAndReleases) {
    EXPECT_EQ(check_dsp_channels(4), 0);  // no connection
    ASSERT_EQ(qx_connect_voice(4), 1);
    fake_recording(4, "/tmp/rec4.vm", 321);
    EXPECT_EQ(check_dsp_channels(4), 1);
    EXPECT_EQ(file_size("/tmp/rec4.vm"), 321);
    EXPECT_EQ(vsf_chan[4].fd, -1);
    EXPECT_EQ(g_uiConId[4], -1);
    // The only connection of this test got DSP channel 0, whatever the board's channel number.
    EXPECT_FALSE(sim.channel(0).exists);
}

TEST_F(Channels, TimeslotSubCommandsConnectAndRelease) {
    // Byte 2 is the length of what follows, 4 here and the same as the last argument. Byte 3 is
    // the sub-command: 1 assigns a timeslot, 2 connects, 3 releases. The channel comes from the
    // first argument, 6, not from the 9 in the body.
    uint8_t connect[] = {97, 0, 4, 2, 0, 0, 9};
    uint8_t release[] = {97, 0, 4, 3, 0, 0, 9};
    EXPECT_EQ(FXS_Cmd_Ptt_Attrubute_process(6, connect, 4), 1);
    EXPECT_EQ(g_uiConId[6], 6);
    EXPECT_EQ(FXS_Cmd_Ptt_Attrubute_process(6, release, 4), 1);
    EXPECT_EQ(g_uiConId[6], -1);
    // A sub-command that is not known is accepted with 1.
    uint8_t other[] = {97, 0, 4, 7, 0, 0, 9};
    EXPECT_EQ(FXS_Cmd_Ptt_Attrubute_process(6, other, 4), 1);
}

// ---- timeslot registers of the highways

namespace {

struct Assign {
    int slot;
    int rc;
    const char* log;  // expected new driver line, or "" for none
};
// ports is the number of valid assignments that make up the window: the first one writes its start
// and the last one its end.
struct TsCase {
    const char* name;
    uint8_t ports;
    std::vector<Assign> steps;
};

// Sends sub-command 1 with the slot in the last byte of the body.
int assign(int slot) {
    uint8_t m[] = {97, 0, 4, 1, 0, 0, static_cast<uint8_t>(slot)};
    return FXS_Cmd_Ptt_Attrubute_process(0, m, 4);
}

class Timeslots : public ::testing::TestWithParam<TsCase> {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(plat_dev_start(), 0);
        tdm_Init_Highway_Control_Register();
    }
};

// Each highway has 48 slots: 50 is 48 + 2, so bus 1 slot 2, and 100 is 96 + 4, so bus 2 slot 4.
// 144 is 3 * 48, the first number past the three highways. With eight ports the eighth assignment,
// 57, writes the end, and the ninth writes nothing.
const TsCase kTs[] = {
    {"EightPorts",
     8,
     {{50, 1, "[REGISTER] Set BUS 1, TimeSlot(2) , Start"},
      {51, 1, ""}, {52, 1, ""}, {53, 1, ""}, {54, 1, ""}, {55, 1, ""}, {56, 1, ""},
      {57, 1, "[REGISTER] Set BUS 0, TimeSlot(9) , END"},
      {58, 1, ""}}},
    {"OnePortHighway2", 1, {{100, 1, "[REGISTER] Set BUS 2, TimeSlot(4) , Start"}}},
    {"InvalidSlotNotCounted", 2, {{144, -1, ""}, {10, 1, "[REGISTER] Set BUS 0, TimeSlot(10) , Start"},
                                  {200, -1, ""}, {11, 1, "[REGISTER] Set BUS 0, TimeSlot(11) , END"}}},
};

}  // namespace

TEST_P(Timeslots, WindowRegisters) {
    const TsCase& c = GetParam();
    // The counter lives on between cases, so it is set back for the first step to count as the
    // first assignment.
    g_maxTdmAssgin = 0;
    g_NumOfPort = c.ports;
    for (const Assign& a : c.steps) {
        SCOPED_TRACE(a.slot);
        // The log keeps growing, so only the text added by this step is searched; a line from an
        // earlier step would otherwise match.
        size_t before = hk_log().size();
        EXPECT_EQ(assign(a.slot), a.rc);
        std::string added = hk_log().substr(before);
        if (*a.log) {
            EXPECT_NE(added.find(a.log), std::string::npos) << added;
        } else {
            EXPECT_EQ(added.find("[REGISTER]"), std::string::npos) << added;
        }
    }
    // With a single port the first assignment is also the last, so one step writes both the start
    // and the end.
    if (std::string(c.name) == "OnePortHighway2") {
        // START of highway 2 and the END function both got entry 4.
        EXPECT_EQ(hk_reg_value(HK_PLD_HWY_SEL), 3u);
        EXPECT_NE(hk_log().find("[REGISTER] Set BUS 0, TimeSlot(4) , END"), std::string::npos);
    }
    // Set back so that the port number does not carry over into later tests.
    g_NumOfPort = 0;
}

INSTANTIATE_TEST_SUITE_P(Assignments, Timeslots, ::testing::ValuesIn(kTs),
                         [](const ::testing::TestParamInfo<TsCase>& i) { return std::string(i.param.name); });

TEST(TimeslotCommand, ShortBodyIsRefused) {
    // The slot would be at index 6, beyond this body, so the command must be refused before it is
    // counted as an assignment.
    uint8_t m[] = {97, 0, 2, 1, 0};
    uint32_t before = g_maxTdmAssgin;
    EXPECT_EQ(FXS_Cmd_Ptt_Attrubute_process(0, m, 2), -1);
    EXPECT_EQ(g_maxTdmAssgin, before);
}

TEST(Gains, TableAndTraceSwitches) {
    // The gain is flat at -140 up to index 20, then rises by 10 a step: 21 gives -130, 34 gives
    // -140 + 14 * 10 = 0 and 40 gives 60, where it stays.
    EXPECT_EQ(g_GainLevel[0], -140);
    EXPECT_EQ(g_GainLevel[20], -140);
    EXPECT_EQ(g_GainLevel[21], -130);
    EXPECT_EQ(g_GainLevel[34], 0);
    EXPECT_EQ(g_GainLevel[40], 60);
    EXPECT_EQ(g_GainLevel[46], 60);
    EXPECT_EQ(std::memcmp(g_GainLevel, g_GainTxLevel, sizeof g_GainLevel), 0);
    uint8_t saved[8];
    std::memcpy(saved, g_udtrace, 8);
    // Port 9 is out of range and changes nothing, while 8 switches all eight flags at once.
    ud_set_trace_port(9, 1);
    EXPECT_EQ(std::memcmp(saved, g_udtrace, 8), 0);
    ud_set_trace_port(8, 1);
    for (uint8_t t : g_udtrace) EXPECT_EQ(t, 1);
    ud_set_trace_port(8, 0);
    for (uint8_t t : g_udtrace) EXPECT_EQ(t, 0);
}

TEST_F(Channels, EndPointsOfTheirOwnCountersAndDeviceCommands) {
    // Connections numbered by their counters, each at the timeslot of its id;
    // the next ones go on where the last left off.
    int pots = CreatePOTSEndPoint(g_uiDevID, 0, 2);
    // The start value is not fixed, because the counter may have been moved by connections made
    // earlier; only the range and the step to the next number are checked.
    ASSERT_GE(pots, 0);
    EXPECT_LT(pots, 32);
    EXPECT_TRUE(sim.channel(static_cast<uint16_t>(pots)).exists);
    EXPECT_EQ(sim.channel(static_cast<uint16_t>(pots)).timeslot, pots);
    int pots2 = CreatePOTSEndPoint(g_uiDevID, 0, 2);
    // The number wraps at 32, so 0 follows 31.
    EXPECT_EQ(pots2, (pots + 1) % 32);
    // The T1 counter is its own: its ids may meet the POTS ones.
    for (int id : {pots, pots2}) EXPECT_EQ(VAPI_DestroyConnection(static_cast<ConnId>(id), nullptr), 0);
    // Runs after the POTS connections are destroyed, because the number it gets could be one of
    // theirs.
    int t1 = CreateT1EndPoint(g_uiDevID, 0);
    ASSERT_GE(t1, 0);
    EXPECT_LT(t1, 288);
    EXPECT_TRUE(sim.channel(static_cast<uint16_t>(t1)).exists);
    EXPECT_EQ(sim.channel(static_cast<uint16_t>(t1)).timeslot, t1);
    EXPECT_EQ(CreateT1EndPoint(g_uiDevID, 0), t1 + 1);
    // The multicast group's interface and MAC filter entry, as the canned
    // entry of 239.20.19.41 holds it.
    size_t from = sim.received().size();
    EXPECT_EQ(vapi_addMcIpAddr(1, inet_addr("239.20.19.41")), 0);
    // The call may return before both commands have arrived, so the test waits for them before it
    // reads the messages.
    ASSERT_TRUE(wait_until([&] { return sim.received().size() >= from + 2; }));
    std::vector<DspSimMsg> all = sim.received();
    DspSimFrame nif = all[from].frames.at(0), mac = all[from + 1].frames.at(0);
    EXPECT_EQ(nif.fcode, 0x0701);
    EXPECT_EQ(nif.cmdclass, 6);
    EXPECT_EQ(nif.params, (std::vector<uint16_t>{2, 0, 0}));
    EXPECT_EQ(mac.fcode, 0x0111);
    mac.params.resize(4);  // and the fill word
    // The last two words hold their bytes low byte first, 5E 14 and 13 29; 14, 13 and 29 in hex
    // are the 20.19.41 of the group address.
    EXPECT_EQ(mac.params, (std::vector<uint16_t>{0, 0x0100, 0x145E, 0x2913}));
    EXPECT_EQ(all[from].addr.channel, 0xFFFF) << "device level";
    EXPECT_NE(nif.index, mac.index) << "each command its own index";
    EXPECT_EQ(vapi_sendPassThru(6, 0, 0x0011, nullptr, 65), -1);
}
