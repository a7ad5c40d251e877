// OS wrappers, one-second timers and per-module logging of the DSP library.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "VAPI/common/ut/ut.h"
#include "tests/vapi/vapi_support.h"

// Checks the wrappers by their return codes, by captured standard output and by the order in which
// timer callbacks run. The timer tests share one global record: on_timer appends the integer its
// argument points at, and the tests poll fired_count until enough entries have arrived. The
// UtTimer fixture empties that record before UT_Init and ends with UT_Close, so leftovers of one
// test do not count in the next.
TEST(UtLog, ErrorLinesLongerThan150AreDropped) {
    StdoutCapture cap;
    cap.start();
    UT_ErrorLog(UT, "%s|", std::string(149, 'a').c_str());  // 150 characters
    UT_ErrorLog(UT, "%s|", std::string(150, 'b').c_str());  // 151
    UT_ErrorLog(UT, "%s", std::string(1000, 'c').c_str());
    UT_ErrorLog(UT, "short %d\r\n", 5);
    std::string out = cap.stop();
    // Nothing of the b or c lines may show, not even a cut-off start, and the short line shows
    // that logging goes on after a drop.
    EXPECT_EQ(out, std::string(149, 'a') + "|" + "short 5\r\n");
}

TEST(UtLog, SetDebugLevelSetsEveryModule) {
    UT_InitLog();
    for (auto& s : aucSeverity_g) EXPECT_EQ(s.load(), 7);
    // The module argument does not narrow the call: naming GTL still sets every entry to 1.
    UT_SetDebugLevel(GTL, 1);
    for (auto& s : aucSeverity_g) EXPECT_EQ(s.load(), 1);
    // Levels outlive UT_CloseLog, so without this reset later tests in the process would run with
    // level 1.
    UT_SetDebugLevel(0, 7);
    UT_CloseLog();
    for (auto& s : aucSeverity_g) EXPECT_EQ(s.load(), 7);  // kept across close
}

TEST(UtOsw, NullHandlesAndSemaphores) {
    StdoutCapture cap;
    cap.start();
    EXPECT_EQ(UT_SemPost(nullptr), -1);
    EXPECT_EQ(UT_SemWait(nullptr, UT_WAIT_FOREVER), -1);
    std::string out = cap.stop();
    EXPECT_NE(out.find("UT_SemPost:SSem pointer is NULL\r\n"), std::string::npos);
    EXPECT_NE(out.find("UT_SemWait:SSem pointer is NULL\r\n"), std::string::npos);
    EXPECT_EQ(UT_ThreadJoin(nullptr), -1);
    EXPECT_EQ(UT_MutexLock(nullptr), -1);
    EXPECT_EQ(UT_MutexUnLock(nullptr), -1);

    // The count starts at 1: the first wait takes it to 0, the zero wait fails, the post brings it
    // back to 1 and the last wait takes that one.
    SUtSem* s = UT_SemInit(1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(UT_SemWait(s, UT_WAIT_FOREVER), 0);
    EXPECT_EQ(UT_SemWait(s, 0), -1);  // a wait that runs out does not take it
    EXPECT_EQ(UT_SemPost(s), 0);
    EXPECT_EQ(UT_SemWait(s, 10), 0);
    UT_SemDestroy(s);
}

TEST(UtOsw, ThreadRunsAndJoins) {
    std::atomic<int> ran{0};
    SUtThread* t = UT_ThreadCreate(
        [](void* a) -> void* {
            static_cast<std::atomic<int>*>(a)->store(1);
            return nullptr;
        },
        &ran);
    ASSERT_NE(t, nullptr);
    // The join comes before ran is read and before it goes out of scope, as the thread writes
    // through its address.
    EXPECT_EQ(UT_ThreadJoin(t), 0);
    EXPECT_EQ(ran.load(), 1);
    // The join leaves the handle's memory to the caller.
    std::free(t);
}

namespace {
struct Fired {
    std::mutex m;
    std::vector<int> order;
};
Fired g_fired;
// Static storage keeps the callback arguments valid for as long as a timer may hold a pointer to
// them, even past the end of a test.
int g_ids[4] = {0, 1, 2, 3};
void on_timer(void* a) {
    std::lock_guard<std::mutex> l(g_fired.m);
    g_fired.order.push_back(*static_cast<int*>(a));
}
size_t fired_count() {
    std::lock_guard<std::mutex> l(g_fired.m);
    return g_fired.order.size();
}
}  // namespace

class UtTimer : public ::testing::Test {
protected:
    void SetUp() override {
        {
            // The inner scope gives the lock back before UT_Init, because on_timer takes the same
            // lock.
            std::lock_guard<std::mutex> l(g_fired.m);
            g_fired.order.clear();
        }
        ASSERT_EQ(UT_Init(), 0);
    }
    void TearDown() override { UT_Close(); }
};

TEST_F(UtTimer, ZeroSecondTimerFiresOnce) {
    SUtTimer* t = UT_CreateTimer();
    ASSERT_NE(t, nullptr);
    UT_StartTimer(t, 0, on_timer, &g_ids[1]);
    ASSERT_TRUE(wait_until([] { return fired_count() == 1; }));
    UT_StopTimer(t);  // already fired: nothing to do
    UT_StopTimer(t);
    UT_DeleteTimer(t);
    EXPECT_EQ(fired_count(), 1u);
}

TEST_F(UtTimer, SameExpiryLaterStartedFiresFirst) {
    // Started in the same second (almost always), both get one expiry and
    // the later one goes in front of the head.
    SUtTimer* a = UT_CreateTimer();
    SUtTimer* b = UT_CreateTimer();
    UT_StartTimer(a, 1, on_timer, &g_ids[1]);
    UT_StartTimer(b, 1, on_timer, &g_ids[2]);
    // If the clock's second changes between the two starts, the expiries differ and the order is
    // not checked, only that both fire.
    bool same = a->expiry == b->expiry;
    ASSERT_TRUE(wait_until([] { return fired_count() == 2; }));
    std::lock_guard<std::mutex> l(g_fired.m);
    if (same) {
        EXPECT_EQ(g_fired.order, (std::vector<int>{2, 1}));
    }
    UT_DeleteTimer(a);
    UT_DeleteTimer(b);
}

TEST_F(UtTimer, RestartWhileListedKeepsOneEntryAndStopCancels) {
    SUtTimer* t = UT_CreateTimer();
    SUtTimer* s = UT_CreateTimer();
    UT_StartTimer(s, 1, on_timer, &g_ids[3]);
    UT_StopTimer(s);  // stopped before it is due: never fires
    UT_StartTimer(t, 1, on_timer, &g_ids[1]);
    UT_StartTimer(t, 1, on_timer, &g_ids[2]);  // restarted while listed
    ASSERT_TRUE(wait_until([] { return fired_count() >= 1; }));
    // A second entry would be due in the same pass as the first.
    SUtTimer* marker = UT_CreateTimer();
    UT_StartTimer(marker, 1, on_timer, &g_ids[0]);
    ASSERT_TRUE(wait_until([] { return fired_count() >= 2; }));
    {
        std::lock_guard<std::mutex> l(g_fired.m);
        // The 2 is the argument of the second start, so a restart replaces the first one. A
        // leftover entry would add a 1 or a second 2, and a failed stop would add a 3.
        EXPECT_EQ(g_fired.order, (std::vector<int>{2, 0}));
    }
    UT_DeleteTimer(t);
    UT_DeleteTimer(s);
    UT_DeleteTimer(marker);
}

TEST_F(UtTimer, NullArgumentListsNothingAndPendingTimersFreedAtClose) {
    SUtTimer* t = UT_CreateTimer();
    StdoutCapture cap;
    cap.start();
    // The refusal shows only as a log line, since the result of the start is not looked at here.
    // The timer is not listed, so the test still owns it and deletes it.
    UT_StartTimer(t, 0, on_timer, nullptr);
    std::string out = cap.stop();
    EXPECT_NE(out.find("Timer Data passed is NULL"), std::string::npos);
    UT_DeleteTimer(t);
    // Left pending: the service frees it at close (leak check under ASan).
    SUtTimer* pending = UT_CreateTimer();
    UT_StartTimer(pending, 3600, on_timer, &g_ids[1]);
}
