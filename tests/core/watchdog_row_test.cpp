// A "watchdog off" row of the dispatch table keeps the watchdog off for its
// whole handler, also when the handler (or another thread meanwhile)
// commits the configuration or switches the watchdog on.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/mainapp.h"
#include "hosted/kernel/hk_host.h"
#include "plat/plat_dev.h"
#include "web/web_services.h"

namespace {

constexpr uint8_t kRowType = 175;  // qorm_delete_all_sg, a "watchdog off" row

std::function<void()> g_inRow;  // what the row's handler does
struct Seen {
    int calls = 0;
    int pulses_before = -1, pulses_after = -1;  // g_watchdog
    uint32_t timer_after = 99;                  // the hardware switch
} g_seen;

uint32_t timer_on() { return hk_reg_value(HK_WDOG_SWITCH); }

}  // namespace

extern "C" int __wrap__Z18qorm_delete_all_sgh(uint8_t) {
    g_seen.calls++;
    g_seen.pulses_before = g_watchdog.load();
    if (g_inRow) g_inRow();
    g_seen.pulses_after = g_watchdog.load();
    g_seen.timer_after = timer_on();
    return 0;
}

namespace {

void on_other_thread(const std::function<void()>& f) { std::thread(f).join(); }

TEST(WatchdogRow, StaysOffUntilTheRowEndsWhatTheHandlerRuns) {
    ASSERT_EQ(plat_dev_start(), 0);
    auto commit = [] {
        ASSERT_EQ(ConfigSetParam("WDOG_ROW", "1"), CONFIG_OK);
        ASSERT_EQ(ConfigCommit(), CONFIG_OK);
        ASSERT_EQ(ConfigSetCommit("WDOG_ROW", "2"), CONFIG_OK);
    };
    struct Case {
        const char* what;
        std::function<void()> in_row;
    } cases[] = {
        {"the handler commits", commit},
        {"another thread commits", [&] { on_other_thread(commit); }},
        {"a download ends on another thread", [] { on_other_thread(watchdog_enable); }},
        {"a nested pause", [] { WatchdogPause inner; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        watchdog_enable();
        g_bDownloading = 0;
        g_seen = Seen{};
        g_inRow = c.in_row;
        std::vector<uint8_t> msg = {0, 0, 0, 0, 0, 2, kRowType, 0, 0};
        process_qorm_cmdevt(3, msg.data(), 0);
        ASSERT_EQ(g_seen.calls, 1);
        EXPECT_EQ(g_seen.pulses_before, 0);
        EXPECT_EQ(g_seen.pulses_after, 0) << "still off at the handler's end";
        EXPECT_EQ(g_seen.timer_after, 0u);
        EXPECT_EQ(g_watchdog.load(), 1) << "on again at the row's end";
        EXPECT_EQ(timer_on(), 1u);
    }
    g_inRow = nullptr;
}

TEST(WatchdogRow, PlainSwitchesAndTheRestartKeepTheirMeaning) {
    ASSERT_EQ(plat_dev_start(), 0);
    // An off that no pause opened ends at the next commit, as before.
    watchdog_disable();
    ASSERT_EQ(ConfigCommit(), CONFIG_OK);
    EXPECT_EQ(g_watchdog.load(), 1);
    EXPECT_EQ(timer_on(), 1u);
    // The restart path arms the timer under an open pause too.
    {
        WatchdogPause p;
        watchdog_force_on();
        g_watchdog = 0;  // starving, as the restart leaves it
        EXPECT_EQ(timer_on(), 1u);
    }
}

}  // namespace
