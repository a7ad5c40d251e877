// Conferences and participants on the simulated DSP: the commands of
// creation and destruction, the participants' slots and channels, step
// failures and ids the DSP should not have named, and what each leaves.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/vapiconf/conf_support.h"

namespace {

class Conf : public ConfLib {
protected:
    void SetUp() override {
        ConfLib::SetUp();
        saved_agc = stConfParams_g.stAgc;
    }
    void TearDown() override {
        stConfParams_g.stAgc = saved_agc;
        ConfLib::TearDown();
    }
    VapiStatus create(uint32_t id, uint8_t dts_flag = 0, const SConfDtsParams* dts = nullptr, uint8_t p0 = 0,
                      uint8_t p1 = 0) {
        SConfParams p{p0, p1, {0, 0}};
        return VAPI_CreateConference(0, id, &p, dts_flag, dts, nullptr);
    }
    VapiStatus tdm(uint32_t conf, ConnId id, uint16_t ts = 5, uint8_t law = 0) {
        return VAPI_CreateTdmSideParticipant(conf, id, ts, law, nullptr, nullptr);
    }
    SPartAgcParams saved_agc{};
};

}  // namespace

TEST_F(Conf, CreationCommands) {
    size_t base = mark();
    ASSERT_EQ(create(100, 0, nullptr, 1, 1), 0);
    std::vector<Got> g = since(base);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].chnl, SUPV_CHANNEL);
    EXPECT_EQ(g[0].fcode, 0x9310);
    EXPECT_EQ(g[0].length, 10);
    EXPECT_EQ(g[0].at(1), 3);
    SConf* c = DMGR_GetConfById(100);
    // The parameter word is P0 | P1 << 1 as given, neither value cut.
    base = mark();
    ASSERT_EQ(create(110, 0, nullptr, 3, 0), 0);
    g = since(base);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].at(1), 3);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(sim.conference(c->usConfNo));
    EXPECT_EQ(DMGR_GetConfByNo(0, c->usConfNo), c);
    // A DTS block without the flag is not used: the default one, off.
    SConfDtsParams mine{0, 0, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0};
    base = mark();
    ASSERT_EQ(create(101, 0, &mine), 0);
    EXPECT_EQ(fcodes(since(base)), (std::vector<uint16_t>{0x9310}));
    SConf* c2 = DMGR_GetConfById(101);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(c2->pstDts->ucDtsOn, 0);
    EXPECT_EQ(c2->pstDts->T[0], 60);
    EXPECT_NE(c2->usConfNo, c->usConfNo);
    // The flag without a block: the default block, switched on.
    base = mark();
    ASSERT_EQ(create(102, 1), 0);
    g = since(base);
    ASSERT_EQ(fcodes(g), (std::vector<uint16_t>{0x9310, 0x9316}));
    EXPECT_EQ(g[1].length, 32);
    EXPECT_EQ(g[1].at(1), DMGR_GetConfById(102)->usConfNo);
    EXPECT_EQ(std::vector<uint16_t>(g[1].w.begin() + 2, g[1].w.begin() + 13),
              (std::vector<uint16_t>{1, 0x003C, 0xFE48, 0xFEC0, 0x03E8, 2, 0, 2, 100, 2, 200}));
    // The flag with the caller's block: that one, switched on.
    base = mark();
    ASSERT_EQ(create(103, 1, &mine), 0);
    g = since(base);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[1].at(2), 1);
    EXPECT_EQ(g[1].at(3), 1);
    EXPECT_EQ(g[1].at(12), 10);
    // Refusals before anything is sent.
    base = mark();
    EXPECT_EQ(VAPI_CreateConference(0, 104, nullptr, 0, nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(create(100), VAPI_ERR_INVALID_CONFID);
    SConfParams p{};
    EXPECT_EQ(VAPI_CreateConference(7, 104, &p, 0, nullptr, nullptr), VAPI_ERR_INVALID_DEVID);
    dev->ucState = 0;
    EXPECT_EQ(create(104), VAPI_ERR_DEV_STATE);
    dev->ucState = 3;
    EXPECT_EQ(mark(), base);
}

TEST_F(Conf, TdmAndIpParticipants) {
    sim.set_next_id(0x9310, 2);
    ASSERT_EQ(create(200), 0);
    ASSERT_EQ(DMGR_GetConfById(200)->usConfNo, 2);
    size_t base = mark();
    ASSERT_EQ(tdm(200, 1, 5, 1), 0);
    std::vector<Got> g = since(base);
    SChnl* p = DMGR_GetConnection(1);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(fcodes(g), (std::vector<uint16_t>{0x9312, 0x8001, 0x8000}));
    EXPECT_EQ(g[0].chnl, SUPV_CHANNEL);
    EXPECT_EQ(g[0].length, 14);
    EXPECT_EQ(std::vector<uint16_t>(g[0].w.begin() + 1, g[0].w.begin() + 4), (std::vector<uint16_t>{0, 5, 2}));
    // The request went on on the participant's own channel.
    EXPECT_EQ(g[1].chnl, p->usChnlId);
    EXPECT_EQ(g[1].at(1) & 1, 1);  // the law
    EXPECT_EQ(g[2].chnl, p->usChnlId);
    EXPECT_EQ(g[2].at(1), 10);
    EXPECT_EQ(p->ucPartKind, 0);
    SConf* c = DMGR_GetConfById(200);
    EXPECT_EQ(p->pstConf, c);
    EXPECT_EQ(c->apstParticipants[p->usChnlId], p);
    EXPECT_EQ(sim.channel(p->usChnlId).timeslot, 5);
    // An IP-side participant keeps the voice defaults: voice closed.
    base = mark();
    ASSERT_EQ(VAPI_CreateIpSideParticipant(200, 2, nullptr, nullptr), 0);
    g = since(base);
    SChnl* ip = DMGR_GetConnection(2);
    ASSERT_NE(ip, nullptr);
    EXPECT_EQ(ip->ucPartKind, 1);
    EXPECT_EQ(g[0].at(1), 1);
    EXPECT_EQ(g[2].at(1), 0);
    // Refusals of the call.
    EXPECT_EQ(tdm(200, 1), VAPI_ERR_INVALID_CONNID);
    EXPECT_EQ(tdm(999, 3), VAPI_ERR_INVALID_CONFID);
    EXPECT_EQ(tdm(200, 3, 5, 2), VAPI_ERR_INVALID_PARAM);
    // Side 2 passes the call and is refused by the create command.
    base = mark();
    EXPECT_EQ(APPITF_CreateParticipant(200, 3, 0, 0, 2, nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(mark(), base);
    EXPECT_EQ(DMGR_GetConnection(3), nullptr);
    // A participant is a connection: disabled (which opens its voice path)
    // and destroyed like one, with the participant destroy command.
    EXPECT_EQ(VAPI_DisableParticipant(2, nullptr), 0);
    EXPECT_EQ(static_cast<SVoIPParams*>(ip->pvConnParams)->stVopena.uVoiceOperation, 1u);
    const uint16_t ipc = ip->usChnlId;
    base = mark();
    EXPECT_EQ(VAPI_DestroyParticipant(2, nullptr), 0);
    EXPECT_EQ(fcodes(since(base)), (std::vector<uint16_t>{0x8000, 0x9313}));
    EXPECT_EQ(c->apstParticipants[ipc], nullptr);
    EXPECT_FALSE(sim.channel(ipc).exists);
}

TEST_F(Conf, AgcCommandWithChangedDefaults) {
    ASSERT_EQ(create(300), 0);
    stConfParams_g.stAgc.A0 = 1;
    size_t base = mark();
    ASSERT_EQ(tdm(300, 1), 0);
    std::vector<Got> g = since(base);
    ASSERT_EQ(fcodes(g), (std::vector<uint16_t>{0x9312, 0x80D1, 0x8001, 0x8000}));
    EXPECT_EQ(g[1].length, 22);
    EXPECT_EQ(std::vector<uint16_t>(g[1].w.begin() + 1, g[1].w.begin() + 8),
              (std::vector<uint16_t>{0x0029, 176, 176, 80, 0xFFB0, 80, 0xFFB0}));
    // A value the command refuses ends the creation; the participant the
    // DSP made stays registered.
    stConfParams_g.stAgc.A[0] = 100;
    base = mark();
    EXPECT_EQ(tdm(300, 2), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(fcodes(since(base)), (std::vector<uint16_t>{0x9312}));
    EXPECT_NE(DMGR_GetConnection(2), nullptr);
    // A1 alone asks for the command too.
    stConfParams_g.stAgc = saved_agc;
    stConfParams_g.stAgc.A1 = 1;
    base = mark();
    ASSERT_EQ(tdm(300, 3), 0);
    g = since(base);
    ASSERT_EQ(fcodes(g), (std::vector<uint16_t>{0x9312, 0x80D1, 0x8001, 0x8000}));
    EXPECT_EQ(g[1].at(1), 0x002A);
}

TEST_F(Conf, DestructionSequences) {
    // Without participants: the conference destroy command alone.
    ASSERT_EQ(create(400), 0);
    const uint16_t no = DMGR_GetConfById(400)->usConfNo;
    size_t base = mark();
    ASSERT_EQ(VAPI_DestroyConference(400, nullptr), 0);
    std::vector<Got> g = since(base);
    ASSERT_EQ(fcodes(g), (std::vector<uint16_t>{0x9311}));
    EXPECT_EQ(g[0].at(1), no);
    EXPECT_EQ(DMGR_GetConfById(400), nullptr);
    EXPECT_FALSE(sim.conference(no));
    EXPECT_EQ(VAPI_DestroyConference(400, nullptr), VAPI_ERR_INVALID_CONNID);
    // Two participants with voice closed, one with voice open (first slot).
    ASSERT_EQ(create(401), 0);
    ASSERT_EQ(tdm(401, 1), 0);
    ASSERT_EQ(VAPI_CreateIpSideParticipant(401, 2, nullptr, nullptr), 0);
    ASSERT_EQ(VAPI_CreateIpSideParticipant(401, 3, nullptr, nullptr), 0);
    const uint16_t c1 = DMGR_GetConnection(1)->usChnlId, c2 = DMGR_GetConnection(2)->usChnlId,
                   c3 = DMGR_GetConnection(3)->usChnlId;
    ASSERT_LT(c1, c2);
    base = mark();
    ASSERT_EQ(VAPI_DestroyConference(401, nullptr), 0);
    g = since(base);
    ASSERT_EQ(fcodes(g), (std::vector<uint16_t>{0x8000, 0x9313, 0x9313, 0x9313, 0x9311}));
    EXPECT_EQ(g[0].chnl, c1);
    EXPECT_EQ(g[0].at(1), 0);
    EXPECT_EQ(g[1].at(1), c1);
    EXPECT_EQ(g[2].at(1), c2);
    EXPECT_EQ(g[3].at(1), c3);
    for (ConnId id : {1u, 2u, 3u}) EXPECT_EQ(DMGR_GetConnection(id), nullptr);
    EXPECT_EQ(DMGR_GetConfById(401), nullptr);
    for (uint16_t c : {c1, c2, c3}) EXPECT_FALSE(sim.channel(c).exists);
}

namespace {
// A step that fails or an answer that names an id the library cannot take.
struct CreateFault {
    const char* name;
    uint16_t fcode;   // step answered with status 9 (0: none)
    uint16_t id_fcode;  // answer naming `id`
    uint16_t id;
    bool participant;
    VapiStatus expect;
    uint16_t rollback;  // command that destroys the DSP's object again (0: none)
    bool registered;
};
const CreateFault kCreateFaults[] = {
    {"ConfRefused", 0x9310, 0, 0, false, -9, 0, false},
    {"ConfNumberPastTable", 0, 0x9310, 64, false, VAPI_ERR_INVALID_PARAM, 0x9311, false},
    {"ConfNumberHuge", 0, 0x9310, 0xFFFF, false, VAPI_ERR_INVALID_PARAM, 0x9311, false},
    {"DtsRefused", 0x9316, 0, 0, false, -9, 0, true},
    {"PartRefused", 0x9312, 0, 0, true, -9, 0, false},
    {"PartChannelPastSlots", 0, 0x9312, 128, true, VAPI_ERR_INVALID_PARAM, 0x9313, false},
    {"PartChannelHuge", 0, 0x9312, 0xFFFE, true, VAPI_ERR_INVALID_PARAM, 0x9313, false},
    {"PartOptionsRefused", 0x8001, 0, 0, true, -9, 0, true},
};
void PrintTo(const CreateFault& f, std::ostream* os) { *os << f.name; }
class ConfCreateFault : public Conf, public ::testing::WithParamInterface<CreateFault> {};
}  // namespace

TEST_P(ConfCreateFault, LeavesWhatItSays) {
    const CreateFault& f = GetParam();
    if (f.participant) {
        ASSERT_EQ(create(500), 0);
    }
    if (f.fcode) sim.set_status(f.fcode, 9);
    if (f.id_fcode) sim.set_next_id(f.id_fcode, f.id);
    const size_t base = mark();
    const VapiStatus st = f.participant ? tdm(500, 1) : create(501, 1);
    EXPECT_EQ(st, f.expect);
    std::vector<Got> g = since(base);
    if (f.rollback) {
        ASSERT_FALSE(g.empty());
        EXPECT_EQ(g.back().fcode, f.rollback);
        EXPECT_EQ(g.back().at(1), f.id);  // the object the DSP named
    }
    const bool there = f.participant ? DMGR_GetConnection(1) != nullptr : DMGR_GetConfById(501) != nullptr;
    EXPECT_EQ(there, f.registered);
    if (f.fcode) sim.set_status(f.fcode, 0);
    // The supervisor channel goes on with the next creation.
    EXPECT_EQ(create(502), 0);
    EXPECT_EQ(f.participant ? tdm(500, 2) : 0, 0);
}

INSTANTIATE_TEST_SUITE_P(Steps, ConfCreateFault, ::testing::ValuesIn(kCreateFaults),
                         [](const ::testing::TestParamInfo<CreateFault>& i) { return std::string(i.param.name); });

TEST_F(Conf, IdsAlreadyTakenAreNotDestroyed) {
    ASSERT_EQ(create(600), 0);
    const uint16_t no = DMGR_GetConfById(600)->usConfNo;
    const uint16_t other = make_conn(9);
    // A number or channel id that already names another object: refused,
    // and the other object stays on the DSP and in the library.
    sim.set_next_id(0x9310, no);
    size_t base = mark();
    EXPECT_EQ(create(601), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(fcodes(since(base)), (std::vector<uint16_t>{0x9310}));
    EXPECT_EQ(DMGR_GetConfByNo(0, no), DMGR_GetConfById(600));
    sim.set_next_id(0x9312, other);
    base = mark();
    EXPECT_EQ(tdm(600, 1), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(fcodes(since(base)), (std::vector<uint16_t>{0x9312}));
    EXPECT_EQ(DMGR_GetConnection(1), nullptr);
    EXPECT_EQ(DMGR_GetChannel(0, other), DMGR_GetConnection(9));
}

TEST_F(Conf, DestroyClosesTheChannelItNamed) {
    ASSERT_EQ(create(700), 0);
    ASSERT_EQ(VAPI_CreateIpSideParticipant(700, 1, nullptr, nullptr), 0);
    ASSERT_EQ(VAPI_CreateIpSideParticipant(700, 2, nullptr, nullptr), 0);
    const uint16_t c1 = DMGR_GetConnection(1)->usChnlId, c2 = DMGR_GetConnection(2)->usChnlId;
    // The first destroy answer names the second participant: the first is
    // closed all the same, and the second is destroyed in its turn.
    sim.set_next_id(0x9313, c2);
    const size_t base = mark();
    ASSERT_EQ(VAPI_DestroyConference(700, nullptr), 0);
    std::vector<Got> g = since(base);
    ASSERT_EQ(fcodes(g), (std::vector<uint16_t>{0x9313, 0x9313, 0x9311}));
    EXPECT_EQ(g[0].at(1), c1);
    EXPECT_EQ(g[1].at(1), c2);
    EXPECT_EQ(DMGR_GetConfById(700), nullptr);
}

TEST_F(Conf, FailedDestructionKeepsConferenceWhileParticipantsRemain) {
    ASSERT_EQ(create(800), 0);
    ASSERT_EQ(tdm(800, 1), 0);  // voice open
    ASSERT_EQ(VAPI_CreateIpSideParticipant(800, 2, nullptr, nullptr), 0);
    SConf* c = DMGR_GetConfById(800);
    // The voice-off of the first participant is refused: nothing is
    // destroyed, the conference stays for its participants.
    sim.set_status(0x8000, 4);
    size_t base = mark();
    EXPECT_EQ(VAPI_DestroyConference(800, nullptr), -4);
    EXPECT_EQ(fcodes(since(base)), (std::vector<uint16_t>{0x8000}));
    EXPECT_EQ(DMGR_GetConfById(800), c);
    EXPECT_EQ(DMGR_GetConnection(1)->pstConf, c);
    ASSERT_NE(c->pstParams, nullptr);
    sim.set_status(0x8000, 0);
    // The failed destroy answer of the last participant counts: the
    // conference destroy is not sent, and with no participant left the
    // conference goes.
    ASSERT_EQ(VAPI_DestroyParticipant(1, nullptr), 0);
    sim.set_status(0x9313, 3);
    base = mark();
    EXPECT_EQ(VAPI_DestroyConference(800, nullptr), -3);
    EXPECT_EQ(fcodes(since(base)), (std::vector<uint16_t>{0x9313}));
    EXPECT_EQ(DMGR_GetConnection(2), nullptr);
    EXPECT_EQ(DMGR_GetConfById(800), nullptr);
}

TEST_F(Conf, AsynchronousCreateAndDestroy) {
    SRequest r{11, rec_completion};
    const SConfParams none{};
    EXPECT_EQ(VAPI_CreateConference(0, 900, &none, 1, nullptr, &r), VAPI_ERR_PENDING);
    ASSERT_TRUE(wait_until([] { return g_rec.done_count() == 1; }));
    r.uiReqId = 12;
    EXPECT_EQ(VAPI_CreateTdmSideParticipant(900, 1, 3, 0, &r, nullptr), VAPI_ERR_PENDING);
    ASSERT_TRUE(wait_until([] { return g_rec.done_count() == 2; }));
    r.uiReqId = 13;
    EXPECT_EQ(VAPI_DestroyConference(900, &r), VAPI_ERR_PENDING);
    ASSERT_TRUE(wait_until([] { return g_rec.done_count() == 3; }));
    {
        std::lock_guard<std::mutex> l(g_rec.m);
        const std::pair<uint32_t, uint8_t> want[] = {{900, 2}, {1, 0}, {900, 2}};
        for (int i = 0; i < 3; i++) {
            EXPECT_EQ(g_rec.done[i].result, 0) << i;
            EXPECT_EQ(g_rec.done[i].req_id, 11u + i);
            EXPECT_EQ(g_rec.done[i].id, want[i].first);
            EXPECT_EQ(g_rec.done[i].level, want[i].second);
        }
    }
    EXPECT_EQ(DMGR_GetConfById(900), nullptr);
    EXPECT_EQ(DMGR_GetConnection(1), nullptr);
    EXPECT_EQ(vapi_stat.vapi_frames_queued, 0u);
}

TEST_F(Conf, ParticipantDestroyRequest) {
    // The library's own participant destroy: voice off on the participant
    // through a hand-over copy, then the destroy command.
    ASSERT_EQ(create(950), 0);
    ASSERT_EQ(tdm(950, 1), 0);
    SChnl* p = DMGR_GetConnection(1);
    const uint16_t id = p->usChnlId;
    uint16_t* data = nullptr;
    SVapiReq* req = VCORE_AllocReqWith(&data, "No memory avilable\r\n");
    ASSERT_NE(req, nullptr);
    *data = id;
    req->pvData = data;
    req->pfnReqHdlr = VCORE_DestroyParticipant;
    const size_t base = mark();
    ASSERT_EQ(VCORE_ProcessRequest(supv, req), 0);
    EXPECT_EQ(req->iResult, 0);
    VCORE_FreeReq(req);
    std::vector<Got> g = since(base);
    ASSERT_EQ(fcodes(g), (std::vector<uint16_t>{0x8000, 0x9313}));
    EXPECT_EQ(g[0].chnl, id);
    EXPECT_EQ(g[1].at(1), id);
    EXPECT_EQ(DMGR_GetConnection(1), nullptr);
    EXPECT_EQ(DMGR_GetConfById(950)->apstParticipants[id], nullptr);
}

TEST_F(Conf, BuilderRanges) {
    ASSERT_EQ(create(960), 0);
    ASSERT_EQ(tdm(960, 1), 0);
    SChnl* p = DMGR_GetConnection(1);
    const size_t base = mark();
    SPartAgcParams a = stConfParams_g.stAgc;
    a.A[2] = 121;
    EXPECT_EQ(VCORE_PartAGCSET(p, &a), VAPI_ERR_INVALID_PARAM);
    a = stConfParams_g.stAgc;
    a.A2 = 3;
    EXPECT_EQ(VCORE_PartAGCSET(p, &a), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VCORE_ConfSetPartDgain(supv, 6), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VCORE_CreatePart(supv, 2, 0, 0), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(mark(), base);
}
