// Pass-through commands on the simulated DSP: levels, sizes of the FIFO and
// of the caller's answer buffer, indications, asynchronous answers, and the
// device flags and connection parameters kept in step with what was sent.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/vapi/conn_support.h"

namespace {

using PassThru = VapiLib;

// Answer bytes seen by an asynchronous completion.
std::vector<uint8_t> g_async_answer;
void rec_answer(uint32_t id, uint8_t level, VapiStatus result, void* data, uint32_t len, uint32_t req_id) {
    {
        std::lock_guard<std::mutex> l(g_rec.m);
        const uint8_t* p = static_cast<const uint8_t*>(data);
        g_async_answer.assign(p, p + (p ? len : 0));
    }
    rec_completion(id, level, result, data, len, req_id);
}

struct SizeCase {
    const char* name;
    uint32_t fifo_size;     // of the caller's message
    uint32_t buf_len;       // the caller's answer buffer, 0: no length given
    VapiStatus expect;
    bool sent;
    bool copied;
};

// A device command; the answer of the simulated DSP is 12 bytes long.
const SizeCase kSizes[] = {
    {"ShortFifoRefused", 7, 64, VAPI_ERR_INVALID_PARAM, false, false},
    // 8 bytes pass the library; this command does not fit them, and the
    // transport refuses the message.
    {"EightBytesReachTransport", 8, 64, GTL_ERR_ADAPTER, false, false},
    {"SmallestCommand", 12, 64, 0, true, true},
    {"LongFifoWarnedAndSent", 256, 64, 0, true, true},
    {"AnswerFitsExactly", 16, 12, 0, true, true},
    {"AnswerTooLongReported", 16, 11, VAPI_ERR_INVALID_PARAM, true, false},
    {"NoLengthNoCopy", 16, 0, 0, true, false},
};

class PassThruSize : public VapiLib, public ::testing::WithParamInterface<SizeCase> {};

}  // namespace

TEST_P(PassThruSize, FifoAndAnswerSizes) {
    const SizeCase& c = GetParam();
    PtMsg m;
    if (c.fifo_size == 12)
        pt_build(&m, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_CMD, 0x0105, {});
    else
        pt_build(&m, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_CMD, 0x0105, {1});
    m.msg.fifo_size = c.fifo_size;
    uint8_t ans[64];
    std::memset(ans, 0xEE, sizeof ans);
    uint32_t len = c.buf_len;
    const size_t base = sim.received().size();
    EXPECT_EQ(VAPI_PassThru(0, 1, &m.msg, nullptr, ans, c.buf_len ? &len : nullptr), c.expect);
    EXPECT_EQ(sim.received().size() - base, c.sent ? 1u : 0u);
    if (c.copied) {
        EXPECT_EQ(len, 12u);
        EXPECT_EQ(fifo_get16(ans + 4), 0x0105);
        EXPECT_EQ(fifo_get16(ans + 8), 0);  // status
    } else {
        EXPECT_EQ(ans[0], 0xEE);  // the buffer is untouched
        if (c.sent && c.buf_len && c.expect != 0) {
            EXPECT_EQ(len, 12u);  // the length the answer needs
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, PassThruSize, ::testing::ValuesIn(kSizes),
                         [](const ::testing::TestParamInfo<SizeCase>& i) { return std::string(i.param.name); });

TEST_F(PassThru, LevelsAndLookUps) {
    PtMsg m;
    pt_build(&m, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_CMD, 0x0105, {1});
    const size_t base = sim.received().size();
    EXPECT_EQ(VAPI_PassThru(0, 3, &m.msg, nullptr, nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_PassThru(5, 1, &m.msg, nullptr, nullptr, nullptr), VAPI_ERR_INVALID_DEVID);
    EXPECT_EQ(VAPI_PassThru(5, 0, &m.msg, nullptr, nullptr, nullptr), VAPI_ERR_INVALID_CONNID);
    EXPECT_EQ(VAPI_PassThru(5, 2, &m.msg, nullptr, nullptr, nullptr), VAPI_ERR_INVALID_CONFID);
    EXPECT_EQ(VAPI_PassThru(0, 1, nullptr, nullptr, nullptr, nullptr), VAPI_ERR_NULL_POINTER);
    dev->ucState = 0;
    EXPECT_EQ(VAPI_PassThru(0, 1, &m.msg, nullptr, nullptr, nullptr), VAPI_ERR_DEV_NOT_UP);
    dev->ucState = 3;
    // Conference level: only the command 0x9316, with the conference's
    // number written in, on the supervisor channel.
    SConf* conf = DMGR_AddConf(dev, 9, 300);
    ASSERT_NE(conf, nullptr);
    conf->usConfNo = 9;
    conf->pstDev = dev;
    PtMsg cm;
    pt_build(&cm, 5, CMD_CLASS_SUPV, CMD_TYPE_CMD, 0x9317, {0, 0});
    EXPECT_EQ(VAPI_PassThru(300, 2, &cm.msg, nullptr, nullptr, nullptr), VAPI_ERR_UNSUPP);
    EXPECT_EQ(sim.received().size(), base);
    pt_build(&cm, 5, CMD_CLASS_SUPV, CMD_TYPE_CMD, 0x9316, {0, 1});
    EXPECT_EQ(VAPI_PassThru(300, 2, &cm.msg, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(cm.msg.param2, SUPV_CHANNEL);
    EXPECT_EQ(sim_lines(sim, base), (std::vector<std::string>{"ffff:9316"}));
    EXPECT_EQ(sim_frame(sim, 0).params.at(1), 9);
    DMGR_RemoveConf(dev, 9);
    // A connection-level command goes out on the connection's DSP channel.
    SChnl* c = add_conn(6, 106);
    ASSERT_NE(c, nullptr);
    PtMsg vm;
    pt_build(&vm, 0, CMD_CLASS_CONN, CMD_TYPE_CMD, 0x8005, {3, 4});
    EXPECT_EQ(VAPI_PassThru(106, 0, &vm.msg, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(sim_lines(sim, base).back(), "0006:8005");
    // A DSP failure is the call's result; the parameter block stays as it was.
    const int32_t g0 = static_cast<SVoIPParams*>(c->pvConnParams)->stDgain.G[0];
    sim.set_status(0x8005, 7);
    pt_build(&vm, 0, CMD_CLASS_CONN, CMD_TYPE_CMD, 0x8005, {9, 9});
    EXPECT_EQ(VAPI_PassThru(106, 0, &vm.msg, nullptr, nullptr, nullptr), -7);
    EXPECT_EQ(static_cast<SVoIPParams*>(c->pvConnParams)->stDgain.G[0], g0);
    EXPECT_EQ(static_cast<SVoIPParams*>(c->pvConnParams)->stDgain.G[1], 4);
}

TEST_F(PassThru, IndicationsAreSentWithoutWaiting) {
    SChnl* c = add_conn(6, 106);
    ASSERT_NE(c, nullptr);
    sim.set_delay_ms(5000);  // an awaited answer would come far too late
    for (int level : {0, 1}) {
        PtMsg m;
        pt_build(&m, 0, level ? CMD_CLASS_SUPV : CMD_CLASS_CONN, CMD_TYPE_IND, 0x9020, {0x1234, 5});
        m.fifo[6] = 0xAA;
        m.fifo[7] = 0xBB;
        const size_t base = sim.received().size();
        SRequest r{4, rec_completion};
        // Asynchronous: done in its launch, so 0 and no callback.
        EXPECT_EQ(VAPI_PassThru(level ? 0 : 106, static_cast<uint8_t>(level), &m.msg, level ? &r : nullptr,
                                nullptr, nullptr),
                  0);
        ASSERT_TRUE(sim.wait_received(base + 1, kTestWaitMs));
        DspSimFrame f = sim_frame(sim, 0);
        EXPECT_EQ(f.fcode, 0x9020);
        EXPECT_EQ(f.params.at(0), 0);  // bytes 6 and 7 cleared
        EXPECT_EQ(f.params.at(1), 0x1234);
        EXPECT_EQ(sim.received().back().addr.channel, level ? SUPV_CHANNEL : 6);
    }
    EXPECT_EQ(g_rec.done_count(), 0u);
}

TEST_F(PassThru, AsynchronousAnswerReachesCallback) {
    PtMsg m;
    pt_build(&m, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_CMD, 0x0105, {1});
    SRequest r{8, rec_answer};
    EXPECT_EQ(VAPI_PassThru(0, 1, &m.msg, &r, nullptr, nullptr), VAPI_ERR_PENDING);
    ASSERT_TRUE(wait_until([] { return g_rec.done_count() == 1; }));
    std::lock_guard<std::mutex> l(g_rec.m);
    EXPECT_EQ(g_rec.done[0].result, 0);
    EXPECT_EQ(g_rec.done[0].level, 1);
    EXPECT_EQ(g_rec.done[0].req_id, 8u);
    ASSERT_EQ(g_async_answer.size(), 12u);
    EXPECT_EQ(fifo_get16(g_async_answer.data() + 4), 0x0105);
}

namespace {
struct FlagCase {
    uint16_t fcode;
    uint8_t SVapiDevice::*flag;
    uint8_t value;
};
const FlagCase kFlags[] = {
    {0x0302, &SVapiDevice::ucIpServiceMode, 1}, {0x0500, &SVapiDevice::ucIpServiceMode, 2},
    {0x0303, &SVapiDevice::ucIpAddrMode, 2},    {0x010F, &SVapiDevice::ucIpAddrMode, 1},
    {0x0100, &SVapiDevice::ucEthHdrSet, 1},     {0x0013, &SVapiDevice::ucFeatures, 1},
};
}  // namespace

TEST_F(PassThru, DeviceFlagsFollowAcceptedCommands) {
    for (const FlagCase& c : kFlags) {
        PtMsg m;
        pt_build(&m, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_CMD, c.fcode, {0x0A0B, 0x0C0D});
        dev->*c.flag = 0;
        // Refused by the DSP: nothing changes.
        sim.set_status(c.fcode, 3);
        EXPECT_EQ(VAPI_PassThru(0, 1, &m.msg, nullptr, nullptr, nullptr), -3) << c.fcode;
        EXPECT_EQ(dev->*c.flag, 0) << c.fcode;
        sim.set_status(c.fcode, 0);
        EXPECT_EQ(VAPI_PassThru(0, 1, &m.msg, nullptr, nullptr, nullptr), 0) << c.fcode;
        EXPECT_EQ(dev->*c.flag, c.value) << c.fcode;
    }
    // The address command also gives the device its address: FIFO bytes 8-11.
    uint8_t want[4] = {0x0B, 0x0A, 0x0D, 0x0C};
    uint32_t addr;
    std::memcpy(&addr, want, 4);
    EXPECT_EQ(dev->uiIpAddr, addr);
}
