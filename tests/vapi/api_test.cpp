// Library and device calls end to end through the hosted CSME socket:
// start and stop, device open and close, callbacks, texts, statistics.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "VAPI/common/gtl/gtl.h"
#include "tests/vapi/engine_support.h"

// Runs the library's public calls against a simulated DSP and checks return codes, printed texts
// and the device state left behind. The plain tests start and stop the library themselves; the
// VapiDevice tests work on the fixture's open device 0 through `dev` and `supv`. The library's
// state is global to the process, so a test that closes or restarts it must not leave changed
// tables for the next one.
TEST(VapiApi, CallsRefusedBeforeInit) {
    struct Case {
        std::function<VapiStatus()> call;
        const char* text;
    };
    const Case cases[] = {
        {[] { return VAPI_Close(); }, "VAPI_Close: VAPI_Close: VAPI library not initialized.\r\n"},
        {[] { return VAPI_OpenDevice(0, nullptr); }, "VAPI_OpenDevice: VAPI library not initialized.\r\n"},
        {[] { return VAPI_CloseDevice(0, 0); }, "VAPI_CloseDevice: VAPI library not initialized.\r\n"},
        {[] { return VAPI_RegisterEventCallback(0, 2, nullptr); },
         "VAPI_RegisterEventCallback: VAPI library not initialized.\r\n"},
        {[] { return VAPI_SetDebugLevel(0, 7); }, "VAPI_SetDebugLevel: VAPI library not initialized.\r\n"},
    };
    // Each text is compared whole, prefix and \r\n included, so an extra message from the refused
    // call would fail the case as well.
    for (const Case& c : cases) {
        StdoutCapture cap;
        cap.start();
        VapiStatus st = c.call();
        EXPECT_EQ(cap.stop(), c.text);
        EXPECT_EQ(st, VAPI_ERR_NOT_INIT) << c.text;
    }
    // The version text needs no initialised library: the calls above were just refused.
    EXPECT_STREQ(VAPI_GetVersion(), "VAPI Library Release 2.3.2, API Version 3.1");
}

TEST(VapiApi, FailedInitUndoesItsLayers) {
    std::string err;
    ASSERT_TRUE(vapi_ensure_eth1(&err)) << err;
    // No DSP behind the CSME socket: the transport cannot start.
    VapiStatus st = VAPI_Init();
    // The failure code itself is left open. What counts is that the initialised flag stays 0,
    // since a VAPI_Init on a started library is refused with VAPI_ERR_ALREADY_INIT.
    EXPECT_NE(st, 0);
    EXPECT_EQ(bVapiInitialized_g, 0);
    DspSim sim;
    ASSERT_TRUE(sim.start(&err)) << err;
    StdoutCapture cap;
    cap.start();
    // The same call succeeds once the simulator runs, so the failed attempt left no layer half
    // started.
    EXPECT_EQ(VAPI_Init(), 0);
    std::string out = cap.stop();
    const std::string stars(61, '*');
    // The banner is searched for, not compared with the whole output, so other start messages may
    // surround it.
    EXPECT_NE(out.find("\r\n" + stars + "\r\nVAPI Library Release 2.3.2, API Version 3.1\r\n" + stars + "\r\n\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(VAPI_OpenDevice(0, nullptr), 0);
    // Device 0 is still open and VAPI_Close accepts that. The simulator stops only afterwards, so
    // the DSP is still there during the close.
    EXPECT_EQ(VAPI_Close(), 0);
    sim.stop();
}

using VapiDevice = VapiLib;

TEST_F(VapiDevice, SecondInitRefusedWithoutBanner) {
    StdoutCapture cap;
    cap.start();
    EXPECT_EQ(VAPI_Init(), VAPI_ERR_ALREADY_INIT);
    // Equality with this one line is what rules the banner out.
    EXPECT_EQ(cap.stop(), "VAPI_Init: VAPI library already initialized.\r\n");
}

TEST_F(VapiDevice, OpenedBoardDspIsUp) {
    EXPECT_EQ(dev->uiDevId, 0u);
    EXPECT_EQ(dev->ucState, 3);
    EXPECT_EQ(dev->uiMaxFifoLen, 1360u);
    EXPECT_EQ(dev->ucItfType, 0);
    EXPECT_EQ(dev->usMaxChnls, 400);
    ASSERT_NE(dev->papstChannels, nullptr);
    // ASSERT stops at the first used slot instead of reporting up to 400 failures.
    for (int i = 0; i < dev->usMaxChnls; i++) ASSERT_EQ(dev->papstChannels[i], nullptr) << i;
    ASSERT_NE(dev->pvItfData, nullptr);
    EXPECT_STREQ(static_cast<SCsmeItfData*>(dev->pvItfData)->itf_name, "eth1");
    EXPECT_EQ(supv->usChnlId, SUPV_CHANNEL);
    EXPECT_EQ(supv->uiConnId, 0u);
    EXPECT_EQ(supv->pstDev, dev);
    EXPECT_EQ(supv->ucSeqIndex, 1);
    // Two different refusals: device 0 exists but is already open, while 42 names no device at
    // all.
    EXPECT_EQ(VAPI_OpenDevice(0, nullptr), VAPI_ERR_DEV_OPEN);
    EXPECT_EQ(VAPI_OpenDevice(42, nullptr), GTL_ERR_DEV_NOT_FOUND);
}

TEST_F(VapiDevice, CloseAndCallbackArguments) {
    EXPECT_EQ(VAPI_CloseDevice(0, 1), VAPI_ERR_UNSUPP);
    EXPECT_EQ(dev->ucState, 3);  // a refused mode leaves the device as it was
    EXPECT_EQ(VAPI_CloseDevice(5, 0), VAPI_ERR_INVALID_DEVID);
    // Level 5 returns 0 but registers nothing, as the two null callbacks below show.
    EXPECT_EQ(VAPI_RegisterEventCallback(0, 5, rec_event), 0);
    EXPECT_EQ(pfnEventCallback_g, nullptr);
    EXPECT_EQ(dev->pfnEventCallback, nullptr);
    // The second argument decides what the first one names: with 0 the id 77 is looked up as a
    // connection, with 1 the id 5 as a device.
    EXPECT_EQ(VAPI_RegisterEventCallback(77, 0, rec_event), VAPI_ERR_INVALID_CONNID);
    EXPECT_EQ(VAPI_RegisterEventCallback(5, 1, rec_event), VAPI_ERR_INVALID_DEVID);
    EXPECT_EQ(VAPI_RegisterEventCallback(0, 1, rec_event), 0);
    EXPECT_EQ(supv->pfnEventCallback, rec_event);
    EXPECT_EQ(VAPI_SetDebugLevel(0, 7), 0);
    // A closed device can be opened again.
    ASSERT_NE(add_conn(3, 103), nullptr);
    EXPECT_EQ(VAPI_CloseDevice(0, 0), 0);
    EXPECT_EQ(DMGR_GetDevice(0), nullptr);
    EXPECT_EQ(DMGR_GetConnection(103), nullptr);
    EXPECT_EQ(VAPI_OpenDevice(0, rec_event), 0);
    // `dev` and `supv` date from before the close, so the rest of the test uses the pointer looked
    // up afresh.
    SVapiDevice* again = DMGR_GetDevice(0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->stSupvChnl.pfnEventCallback, rec_event);
    // A real command shows that the reopened device reaches the DSP, beyond having its fields set.
    TestCmd* d = test_cmd_new();
    test_put(d, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_CMD, 0x0105, {1});
    EXPECT_EQ(run_sync(&again->stSupvChnl, d), 0);
}

TEST_F(VapiDevice, CloseWithTwoOpenDevices) {
    // The enumeration keeps the host MACs it read: they are put back after.
    uint8_t saved[GTL_ENUM_ROWS][6];
    for (int i = 0; i < GTL_ENUM_ROWS; i++) std::memcpy(saved[i], astCSMEUserData[i].host_mac, 6);
    // Device 1 needs a boot: it is opened only on the DSP's link. Start
    // again with its row there.
    const char* saved_name = astCSMEUserData[1].itf_name;
    astCSMEUserData[1].itf_name = "eth1";
    ASSERT_EQ(VAPI_Close(), 0);
    ASSERT_EQ(VAPI_Init(), 0);
    ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
    ASSERT_EQ(VAPI_OpenDevice(1, nullptr), 0);
    EXPECT_EQ(DMGR_GetDevice(1)->ucState, 0);  // a device that must still be booted
    EXPECT_EQ(VAPI_Close(), 0);
    // Both were closed in the transport: a new start opens both again.
    ASSERT_EQ(VAPI_Init(), 0);
    EXPECT_EQ(VAPI_OpenDevice(0, nullptr), 0);
    EXPECT_EQ(VAPI_OpenDevice(1, nullptr), 0);
    EXPECT_EQ(VAPI_Close(), 0);
    // Restored only after the last close, when the library no longer runs on the changed row.
    astCSMEUserData[1].itf_name = saved_name;
    for (int i = 0; i < GTL_ENUM_ROWS; i++) std::memcpy(astCSMEUserData[i].host_mac, saved[i], 6);
}

TEST_F(VapiDevice, StatisticsCountRequestsAndFrames) {
    TestCmd* d = test_cmd_new();
    test_put(d, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_CMD, 0x0105, {1});
    ASSERT_EQ(run_sync(supv, d), 0);
    StdoutCapture cap;
    cap.start();
    VAPI_PrintStatistics();
    // One request gives one frame sent, one received and one completed. The exact counts also show
    // that the fixture's start and open add nothing to them.
    EXPECT_EQ(cap.stop(),
              "vapi_frames_completed=1\r\nvapi_frames_queued=0\r\napi_frames_received=1\r\n"
              "api_error_frames_received=0\r\napi_frames_sent=1\r\n");
}
