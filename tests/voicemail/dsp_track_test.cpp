// Tracking of DSP requests: ids, expected results and the completion check.
#include <gtest/gtest.h>

#include <cstring>

#include "core/tarn_handlers.h"
#include "voicemail/vm_dsp_track.h"

namespace {

// Runs request tracking without a DSP. Each fixture test starts from GlobalInit and a fresh AVL
// tree, where AddResNode files a node for a sent command under its request id. CheckResult_PEP
// then looks up that id, compares the outcome with the node, clears ucTestStatus_g on a mismatch
// and removes the node. The tree, status and command counter are globals shared with the code
// under test. The thread test at the end uses none of them.
class DspTrack : public ::testing::Test {
protected:
    void SetUp() override {
        GlobalInit();
        pstTree_g = UT_CreateAVLTree();
        ASSERT_NE(pstTree_g, nullptr);
    }
    void TearDown() override {
        // A test may delete the tree itself and null the pointer, as the trace test does; the
        // check keeps the tree from being deleted twice.
        if (pstTree_g) UT_DeleteAVLTree(pstTree_g);
        pstTree_g = nullptr;
    }
    // Fills only bytes 0 to 5 of the caller's buffer, which must hold 12 bytes and outlive the
    // message built on it. The function code goes low byte first: 0x8001 becomes 0x01, 0x80.
    static SGtlMsg command(uint8_t index, uint8_t type, uint8_t cls, uint16_t fcode, uint8_t* buf) {
        buf[0] = 10;
        buf[1] = index;
        buf[2] = type;
        buf[3] = cls;
        buf[4] = static_cast<uint8_t>(fcode);
        buf[5] = static_cast<uint8_t>(fcode >> 8);
        return SGtlMsg{3, 12, 0, 0, 12, buf};
    }
};

TEST(DspTrackInit, TheDspTakesTheBoardsAddress) {
    // Must be set before GlobalInit, which is expected to take the address over with no byte swap.
    g_local_ip = 0x1401A8C0;
    GlobalInit();
    EXPECT_EQ(stIPAddrInfo1_g.ucAddrCount, 1);
    EXPECT_EQ(stIPAddrInfo1_g.ucMode, 0);
    EXPECT_EQ(stIPAddrInfo1_g.auiIpAddr[0], 0x1401A8C0u);
}

TEST_F(DspTrack, RequestIdsAndBlocks) {
    EXPECT_EQ(GenerateReqId(), 1u);
    EXPECT_EQ(GenerateReqId(), 2u);
    SRequest r{77, nullptr};
    InitRequestStruct(&r, CheckResult_PEP, 0);  // synchronous: left as it is
    EXPECT_EQ(r.uiReqId, 77u);
    // With 1 as the last argument the block is filled: id 3, after the two drawn above, replaces
    // 77.
    InitRequestStruct(&r, CheckResult_PEP, 1);
    EXPECT_EQ(r.uiReqId, 3u);
    EXPECT_EQ(r.pfnReqCompletionCallback, &CheckResult_PEP);
    EXPECT_NE(mutex_g, nullptr);
    EXPECT_NE(mainSemId, nullptr);
}

TEST_F(DspTrack, CompletionCheckComparesWithTheExpectation) {
    struct Case {
        uint32_t con;
        uint8_t level;
        VapiStatus result;
        bool with_answer;
        uint16_t status;  // first parameter of the answer
        uint8_t ok;       // test status afterwards
    } cases[] = {
        {5, 0, 0, false, 0, 1},  {5, 1, 0, false, 0, 0},    {6, 0, 0, false, 0, 0},
        {5, 0, -68003, false, 0, 0}, {5, 0, 0, true, 0, 1}, {5, 0, 0, true, 0x12, 0},
    };
    for (const auto& c : cases) {
        // Set again in each round, since a failing case leaves 0 behind and would spoil the next
        // one.
        ucTestStatus_g = 1;
        uint8_t buf[12] = {};
        SGtlMsg m = command(9, 0, 2, 0x8001, buf);
        SResultNode* n = nullptr;
        uint32_t id = GenerateReqId();
        // The node is filed for connection 5 and level 0, so connection 6 or level 1 in a case
        // must clear the status.
        ASSERT_EQ(AddResNode(&n, 5, 0, id, &m), 0);
        uint32_t before = uiCmdRecvd_g;
        // Carries the command's index 9 and function code, but type 2 instead of 0. The status
        // sits at byte 8, where 0x12 counts as a refusal.
        uint8_t ans[12] = {10, 9, 2, 2, 0x01, 0x80, 0, 0, static_cast<uint8_t>(c.status), 0, 0, 0};
        CheckResult_PEP(c.con, c.level, c.result, c.with_answer ? ans : nullptr, c.with_answer ? 12 : 0, id);
        EXPECT_EQ(ucTestStatus_g, c.ok) << c.con << "/" << int(c.level) << "/" << c.result << "/" << c.status;
        EXPECT_EQ(uiCmdRecvd_g, before + 1);
        EXPECT_EQ(UT_SearchInAVLTree(pstTree_g, static_cast<int32_t>(id)), nullptr);  // removed
    }
    ucTestStatus_g = 1;
    CheckResult_PEP(5, 0, 0, nullptr, 0, 999);  // unknown request
    EXPECT_EQ(ucTestStatus_g, 0);
}

TEST_F(DspTrack, TraceCommandsExpectTheirOwnAnswerTypeAndNoTreeTracksNothing) {
    uint8_t buf[12] = {};
    SGtlMsg m = command(1, 0x74, 0xC2, 0x0042, buf);
    SResultNode* n = nullptr;
    ASSERT_EQ(AddResNode(&n, 0xFFFF, 1, 40, &m), 0);
    EXPECT_EQ(n->ucRespType, 0x79);
    EXPECT_EQ(n->usFcode, 0x0042);
    CleanUp(n, 0, 0);  // a failed request leaves no node behind
    EXPECT_EQ(UT_SearchInAVLTree(pstTree_g, 40), nullptr);
    UT_DeleteAVLTree(pstTree_g);
    pstTree_g = nullptr;
    // Without a tree the call must fail and also null the caller's pointer, so no stale node stays
    // in n.
    EXPECT_EQ(AddResNode(&n, 1, 0, 41, nullptr), -1);
    EXPECT_EQ(n, nullptr);
}

TEST(DspTrackThreads, AttributesAndWrappers) {
    EXPECT_EQ(initPthrAttr(nullptr, 3), -1);
    pthread_attr_t a;
    ASSERT_EQ(initPthrAttr(&a, 3), 0);
    int policy = 0, detached = 0;
    pthread_attr_getschedpolicy(&a, &policy);
    pthread_attr_getdetachstate(&a, &detached);
    EXPECT_EQ(policy, SCHED_FIFO);
    EXPECT_EQ(detached, PTHREAD_CREATE_DETACHED);
    // Runs even where real-time priority is refused.
    static sem_t done;
    sem_init(&done, 0, 0);
    pthread_t t;
    // The lambda captures nothing, as a thread start function requires, and reaches the semaphore
    // because that is static. Waiting on it replaces a join, which a detached thread does not
    // allow.
    ASSERT_EQ(tc_pthread_create(&t, &a, [](void*) -> void* {
        sem_post(&done);
        return nullptr;
    }, nullptr), 0);
    sem_wait(&done);
    pthread_attr_destroy(&a);
    EXPECT_EQ(tc_pthread_detach(t), 0);
}

}  // namespace
