// Registry of the DSP library: devices, channels, conferences, defaults.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "VAPI/common/dmgr/dmgr.h"
#include "tests/vapi/vapi_support.h"

namespace {

// Builds the descriptor a caller hands to DMGR_AddDevice. It is zeroed first, so the channel table
// pointer stays null unless the fixture's add() fills it in.
SVapiDevice work_device(DevId id, uint16_t max_chnls = 8) {
    SVapiDevice d{};
    d.uiDevId = id;
    d.usMaxChnls = max_chnls;
    d.ucState = 3;
    return d;
}

}  // namespace

// The fixture owns the channel tables. Each one made by add() is remembered in `tables` and freed
// in TearDown, so a test may remove a device without dealing with its table.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(DMGR_Init(), 0); }
    void TearDown() override {
        for (SChnl** t : tables) std::free(t);
        DMGR_Close();
    }
    // Registers a device with a channel table of its own.
    SVapiDevice* add(DevId id, uint16_t max_chnls = 8) {
        // The descriptor is a local that ends with this call, so tests must work on the pointer
        // that DMGR_GetDevice returns, which is the registry's own entry.
        SVapiDevice w = work_device(id, max_chnls);
        w.papstChannels = static_cast<SChnl**>(std::calloc(max_chnls, sizeof(SChnl*)));
        tables.push_back(w.papstChannels);
        EXPECT_EQ(DMGR_AddDevice(&w), 0);
        return DMGR_GetDevice(id);
    }
    std::vector<SChnl**> tables;
};

// Devices 10, 11 and 12 take slots 0, 1 and 2 in the order they are added. Removing 11 then leaves
// a hole in the middle, which the duplicate check, the iteration and the next registration each
// have to handle.
TEST_F(Registry, DeviceSlotsDuplicatesAndIteration) {
    SVapiDevice* d0 = add(10);
    add(11);
    SVapiDevice* d2 = add(12);
    ASSERT_NE(d0, nullptr);
    EXPECT_EQ(d0->uiSlot, 0u);
    EXPECT_EQ(d0->stSupvChnl.pstDev, d0);
    EXPECT_EQ(DMGR_GetChannel(10, SUPV_CHANNEL), &d0->stSupvChnl);
    // Slot 1 freed: a duplicate of a device in a later slot is still found.
    ASSERT_EQ(DMGR_RemoveDevice(11), 0);
    // The search for a duplicate may not stop at the first free slot: 12 sits in slot 2, behind
    // the empty slot 1, and must still be refused.
    SVapiDevice dup = work_device(12);
    EXPECT_EQ(DMGR_AddDevice(&dup), VAPI_ERR_DEV_EXISTS);
    EXPECT_EQ(DMGR_GetDevice(11), nullptr);
    EXPECT_NE(DMGR_RemoveDevice(11), 0);

    // The cursor is read as the slot to start from and written back as the slot found. Starting at
    // 1 skips the hole and yields slot 2. The call does not step past its find, so a caller must
    // add one to go on, as the step to 3 does here.
    uint32_t cursor = DMGR_CURSOR_START;
    EXPECT_EQ(DMGR_GetNextDevice(&cursor), d0);
    EXPECT_EQ(cursor, 0u);
    cursor = 1;
    EXPECT_EQ(DMGR_GetNextDevice(&cursor), d2);
    EXPECT_EQ(cursor, 2u);
    EXPECT_EQ(DMGR_GetNextDevice(&cursor), d2);  // same cursor, same device
    cursor = 3;
    EXPECT_EQ(DMGR_GetNextDevice(&cursor), nullptr);

    // The free slot is reused; the table holds 20 devices.
    SVapiDevice* re = add(11);
    EXPECT_EQ(re->uiSlot, 1u);
    // Ids 13 to 29 are 17 devices, which with 10, 11 and 12 make 20. The next registration finds
    // no slot and gets VAPI_ERR_NOMEM.
    for (DevId id = 13; id < 30; id++) add(id);
    SVapiDevice extra = work_device(99);
    EXPECT_EQ(DMGR_AddDevice(&extra), VAPI_ERR_NOMEM);
}

// One channel is reachable by two keys, its channel id on the device and its connection id.
// Adding, moving and removing must keep both lookups in step.
TEST_F(Registry, ChannelsAndConnections) {
    SVapiDevice* d = add(1, 8);
    SChnl* c = DMGR_AddChnl(d, 3, 500);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->uiConnId, 500u);
    EXPECT_EQ(DMGR_GetChannel(1, 3), c);
    EXPECT_EQ(DMGR_GetConnection(500), c);
    // The device has 8 channels, so 7 is the last valid id and 8 the first refused.
    EXPECT_EQ(DMGR_GetChannel(1, 8), nullptr);   // beyond the device's channels
    EXPECT_EQ(DMGR_GetChannel(2, 3), nullptr);   // device not registered
    // The three refusals return the same null pointer, so only the printed text tells which check
    // fired. The capture ends before the texts are examined.
    StdoutCapture cap;
    cap.start();
    EXPECT_EQ(DMGR_AddChnl(d, 3, 501), nullptr);  // slot taken
    EXPECT_EQ(DMGR_AddChnl(d, 4, 500), nullptr);  // connection id taken
    EXPECT_EQ(DMGR_AddChnl(d, 8, 502), nullptr);  // invalid channel id
    std::string out = cap.stop();
    EXPECT_NE(out.find("Channel 3 already exists on dev. 1\r\n"), std::string::npos);
    EXPECT_NE(out.find("Could not add channel, Invalid ConnId"), std::string::npos);
    EXPECT_NE(out.find("DMGR_AddChnl: Could not add, Invalid channel id\r\n"), std::string::npos);
    // Channel 4 was free when connection id 500 was refused, so a slot filled before that check
    // would show up here.
    EXPECT_EQ(d->papstChannels[4], nullptr);  // failed addition left nothing
    EXPECT_EQ(DMGR_GetConnection(501), nullptr);

    // Moving a channel onto itself succeeds even though slot 5 is empty, whereas the next call
    // fails on the same empty source because its destination differs.
    EXPECT_EQ(DMGR_MoveChnl(d, 5, 5), 0);
    EXPECT_EQ(DMGR_MoveChnl(d, 5, 6), -1);  // nothing at the source
    EXPECT_EQ(DMGR_MoveChnl(d, 3, 9), -1);
    // A move changes only the table position. The object stays the same, so pointers held by
    // callers remain usable, and slot 3 is free for a new channel.
    ASSERT_EQ(DMGR_MoveChnl(d, 3, 6), 0);
    EXPECT_EQ(DMGR_GetChannel(1, 3), nullptr);
    EXPECT_EQ(DMGR_GetChannel(1, 6), c);
    SChnl* c2 = DMGR_AddChnl(d, 3, 600);
    EXPECT_EQ(DMGR_MoveChnl(d, 3, 6), -1);  // destination taken
    EXPECT_EQ(DMGR_MoveChnl(nullptr, 3, 6), -1);

    // Removal goes by the present slot, 6, and must also drop connection id 500, which was given
    // when the channel was in slot 3.
    DMGR_RemoveChnl(d, 6);
    EXPECT_EQ(DMGR_GetConnection(500), nullptr);
    EXPECT_EQ(DMGR_GetChannel(1, 6), nullptr);
    DMGR_RemoveChnl(d, 6);  // free entry: nothing
    DMGR_RemoveChnl(d, 3);
    EXPECT_EQ(DMGR_GetConnection(600), nullptr);
    (void)c2;
}

TEST_F(Registry, Conferences) {
    SVapiDevice* d = add(1);
    // Number 63 is the highest a device accepts, and the id has its top bit set, so a lookup that
    // treated ids as signed or narrowed them would fail.
    SConf* c = DMGR_AddConf(d, 63, 0x80000001u);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->uiConfId, 0x80000001u);
    EXPECT_EQ(DMGR_GetConfById(0x80000001u), c);
    EXPECT_EQ(DMGR_GetConfByNo(1, 63), c);
    EXPECT_EQ(DMGR_GetConfByNo(1, 64), nullptr);
    EXPECT_EQ(DMGR_GetConfByNo(2, 63), nullptr);
    StdoutCapture cap;
    cap.start();
    // The refusals cover a number out of range, a number in use, and a free number with an id in
    // use. The last must leave slot 2 empty.
    EXPECT_EQ(DMGR_AddConf(d, 64, 7), nullptr);
    EXPECT_EQ(DMGR_AddConf(d, 63, 7), nullptr);
    EXPECT_EQ(DMGR_AddConf(d, 2, 0x80000001u), nullptr);
    std::string out = cap.stop();
    EXPECT_NE(out.find("DMGR_AddConf: Could not add, Invalid conference id\r\n"), std::string::npos);
    EXPECT_NE(out.find("Conference 63 already exists on dev. 1\r\n"), std::string::npos);
    EXPECT_NE(out.find("Could not add conference, Invalid ConfId"), std::string::npos);
    EXPECT_EQ(d->apstConf[2], nullptr);
    DMGR_RemoveConf(d, 63);
    EXPECT_EQ(DMGR_GetConfById(0x80000001u), nullptr);
    EXPECT_EQ(DMGR_GetConfByNo(1, 63), nullptr);
}

// Samples single entries of the default tables, so a shifted row or a changed field order shows up
// without repeating whole tables here.
TEST_F(Registry, DefaultsAndConfiguration) {
    EXPECT_EQ(stVAPIConfig_g.uiRespTimeout, 30u);
    EXPECT_EQ(stVAPIConfig_g.uiDevCount, 20u);
    EXPECT_EQ(stVAPIConfig_g.uiCountryCount, 2u);

    // Device configurations exist for types 0 to 2, and 3 is the first index answered with null.
    EXPECT_EQ(DMGR_GetVAPIDeviceConfig(3), nullptr);
    SDeviceConfig* t0 = DMGR_GetVAPIDeviceConfig(0);
    ASSERT_NE(t0, nullptr);
    // An unsupported codec still carries its DSP code, so callers have to test ucSupported and not
    // the code.
    EXPECT_EQ(t0->astCodec[3].ucSupported, 0);
    EXPECT_EQ(t0->astCodec[3].usDspCode, 19);
    EXPECT_EQ(t0->astCodec[18].ucSupported, 1);
    EXPECT_EQ(t0->astCodec[18].ucRanges, 1);
    EXPECT_EQ(t0->astCodec[18].astRange[0].ucMin, 10);
    EXPECT_EQ(t0->astCodec[18].astRange[0].ucMax, 80);
    EXPECT_EQ(t0->astCodec[4].ucRanges, 2);
    EXPECT_EQ(t0->astCodec[4].astRange[1].ucMin, 60);
    EXPECT_EQ(t0->uiRegionCount, 3u);
    SDeviceConfig* t1 = DMGR_GetVAPIDeviceConfig(1);
    EXPECT_EQ(t1->astCodec[24].usDspCode, 26);
    EXPECT_EQ(t1->astCodec[22].ucSupported, 0);
    EXPECT_EQ(t1->uiRegionCount, 4u);
    EXPECT_EQ(t1->auiRegionSize[1], 0x22000u);
    EXPECT_EQ(DMGR_GetVAPIDeviceConfig(2)->astCodec[27].usDspCode, 11);

    auto* voip = static_cast<SVoIPParams*>(DMGR_GetChnlDefaults(VAPI_CONN_VOIP));
    // The getter hands out the global itself, not a copy. Code that wants to change values for one
    // connection must copy the structure first, or it alters the defaults for later users.
    ASSERT_EQ(voip, &stVoipDefaultParams_g);
    EXPECT_EQ(voip->ucCodec, 8);
    EXPECT_EQ(voip->stVceopt.V0, 20);
    EXPECT_EQ(voip->stVceopt.V11, 7);
    EXPECT_EQ(voip->stVceopt.V20, 4);
    EXPECT_EQ(voip->stVopena.uRtpHeaderV, 2u);
    EXPECT_EQ(voip->stVopena.uRtpHeaderPT, 8u);
    EXPECT_EQ(voip->stJbopt.J[3], 10000);
    EXPECT_EQ(voip->stEchoCan.E[10], 7);
    EXPECT_EQ(voip->astPayloadType[1].ucPT, 19);
    EXPECT_EQ(voip->astPayloadType[27].ucPT, 3);
    EXPECT_EQ(voip->astPayloadType[3].ucPT, 0xFF);
    EXPECT_EQ(voip->stIpHdr.ucTtl, 128);
    EXPECT_EQ(voip->stIpHdr.usFlagsFrag, 64);
    EXPECT_EQ(voip->stFaxOpt.F[3], 3);
    EXPECT_EQ(voip->ucFaxSwitchEvents, 3);
    auto* foip = static_cast<SFoIPParams*>(DMGR_GetChnlDefaults(VAPI_CONN_FOIP));
    ASSERT_EQ(foip, &stFoipDefaultParams_g);
    EXPECT_EQ(foip->stVopena.uRtpHeaderV, 0u);
    EXPECT_EQ(foip->stVceopt.V0, 20);
    EXPECT_EQ(foip->ucFaxLevel, 10);
    EXPECT_EQ(DMGR_GetChnlDefaults(3), nullptr);

    // With uiCountryCount at 2 the valid indices are 0 and 1.
    EXPECT_EQ(DMGR_GetCountryDefaults(2), nullptr);
    SCountryInfo* c1 = DMGR_GetCountryDefaults(1);
    ASSERT_EQ(c1, &astCountryInfoList_g[1]);
    EXPECT_EQ(c1->astTones[2].ucSteps, 2);
    EXPECT_EQ(c1->astTones[2].astStep[1].usOnTime, 500);
    SCountryInfo* c0 = DMGR_GetCountryDefaults(0);
    EXPECT_EQ(c0->astTones[58].astStep[0].usFreq1, 941);  // DTMF 0
    EXPECT_EQ(c0->astTones[58].astStep[0].usFreq2, 1336);
    EXPECT_EQ(c0->stCidGen.C11, 2130);
    EXPECT_EQ(c0->stCidDet.ucMode, 2);
    // These levels are negative, so the fields must remain signed.
    EXPECT_EQ(DMGR_GetConfDefaults()->stDts.T[1], -440);
    EXPECT_EQ(DMGR_GetConfDefaults()->stAgc.A[3], -80);
}
