// Board I/O: board type and name, LEDs and their patterns, watchdog
// strobe, prompt-start bits, as the hosted board's registers show them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/brd_bootenv.h"
#include "core/brd_io.h"
#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/ptmsgq.h"
#include "hosted/kernel/hk_host.h"
#include "plat/plat.h"
#include "plat/plat_dev.h"
#include "link/pt_addrinfo.h"

namespace {

constexpr uint32_t kWatchdogBit = 0x004;

std::string board_name() {
    char n[EVM_TEXT_SIZE] = "board_name", v[EVM_TEXT_SIZE] = "";
    getbootenv(n, v, -1);
    return v;
}

uint32_t leds() { return hk_reg_value(HK_PLD_LED) & 0x0F; }

class BoardIo : public testing::Test {
protected:
    // An attendant board (type 0) whose boot environment calls it "zelk".
    static void SetUpTestSuite() {
        ASSERT_EQ(plat_dev_start(), 0);
        hk_reg_preset(HK_PLD_BOARD_TYPE, 0);
        ASSERT_EQ(setbootenv("board_name", "zelk"), 0);
        _InitGpio();
        ptMsgQInitialize();
        rx_ = ptMsgQOpen(PROT_TX, MSGQ_READ_NOWAIT, 0);
        g_main_msgq_id[PROT_TX] = ptMsgQOpen(PROT_TX, MSGQ_WRITE, 0);
    }
    // The board keeps its device files for its life; the test gives them back.
    static void TearDownTestSuite() {
        for (int* fd : {&fd_led, &fd_wdog, &fd_svcsw, &fd_mute, &fd_brdtype, &g_fdBootEnv, &g_fdEnvMan}) {
            if (*fd >= 0) plat_dev_close(*fd);
            *fd = -1;
        }
    }
    void SetUp() override {
        g_bset_callid = 0;
        g_bset_cadence = 0;
        req_led_flash = 0;
        led_once_flag = 0;
        led_flash_cnt = reg_flash_count = s1_flash_count = stop_reg_flash = 0;
        g_led_function = 0;
        g_watchdog = 1;
    }
    static ptMsgQHandle rx_;
};
ptMsgQHandle BoardIo::rx_ = -1;

TEST_F(BoardIo, AttendantBoardIsNamedAndTheLedTestEndsOnLedFour) {
    EXPECT_EQ(g_oboard_type, 0);
    EXPECT_STREQ(g_ascUtilName, "WODA");
    EXPECT_EQ(board_name(), "woda");
    EXPECT_GE(fd_led, 0);
    EXPECT_GE(fd_wdog, 0);
    EXPECT_GE(fd_svcsw, 0);
    // The test sequence leaves only LED 0x08 lit (a set bit darkens).
    EXPECT_EQ(leds(), 0x07u);
}

TEST_F(BoardIo, RegistrationPatternIsARunningLight) {
    all_led_off();
    // Lit LED at each tick of one period: 25 ticks each of 0x01, 0x02,
    // 0x08, 0x04, then an idle tick.
    for (int tick = 1; tick <= 101; tick++) {
        s1_led_control();
        uint8_t lit = tick <= 25 ? 0x01 : tick <= 50 ? 0x02 : tick <= 75 ? 0x08 : 0x04;
        ASSERT_EQ(leds(), static_cast<uint32_t>(0x0F & ~lit)) << "tick " << tick;
    }
    EXPECT_EQ(reg_flash_count, 0) << "reset after the period";
}

TEST_F(BoardIo, RegisteredBlinksLedOneAndAFlashRequestBlinksAll) {
    g_bset_callid = 1;
    g_bset_cadence = 1;
    for (int pass = 1; pass <= 102; pass++) {
        s1_led_control();
        int in = (pass - 1) % 51 + 1;  // 25 lit, 25 dark, one idle tick
        uint32_t want = in <= 25 ? 0x0E : 0x0F;
        ASSERT_EQ(leds(), want) << "pass " << pass;
    }
    EXPECT_EQ(stop_reg_flash, 1);

    req_led_flash = 1;
    uint8_t before = s1_flash_count;
    for (int pass = 1; pass <= 51; pass++) {
        timed_service();
        s1_led_control();
        ASSERT_EQ(leds(), pass <= 25 ? 0x00u : 0x0Fu) << "pass " << pass;
    }
    EXPECT_EQ(s1_flash_count, before) << "the registered pattern waits during a flash";
    timed_service();
    ASSERT_EQ(leds(), 0x00u);
    req_led_flash = 0;
    led_once_flag = 1;
    timed_service();
    EXPECT_EQ(leds(), 0x0Fu) << "all dark once when the flash ends";
    EXPECT_EQ(led_once_flag, 0);
    EXPECT_EQ(led_flash_cnt, 0);
}

TEST_F(BoardIo, WatchdogPulsesOnlyWhileSet) {
    hk_reg_clear_history();
    watchdog_pulse(0);
    auto h = hk_reg_history(HK_GPIO_OUT);
    ASSERT_EQ(h.size(), 2u);
    EXPECT_TRUE(h[0] & kWatchdogBit) << "strobe high";
    EXPECT_FALSE(h[1] & kWatchdogBit) << "then low";

    watchdog_disable();
    EXPECT_EQ(g_watchdog, 0);
    EXPECT_TRUE(hk_reg_value(HK_GPIO_OUT) & kWatchdogBit) << "disable leaves the line high";
    hk_reg_clear_history();
    watchdog_pulse(0);
    uart_watchdog_low();
    EXPECT_TRUE(hk_reg_history(HK_GPIO_OUT).empty()) << "no pulse while off";
    watchdog_enable();
    EXPECT_EQ(g_watchdog, 1);
    EXPECT_TRUE(hk_reg_value(HK_GPIO_OUT) & kWatchdogBit);
}

TEST_F(BoardIo, PromptStartBitsPerChannel) {
    hk_reg_clear_history();
    write_prompt_start(3, 1);
    write_prompt_start(5, 1);
    write_prompt_start(3, 0);
    write_prompt_start(5, 0);
    EXPECT_EQ(hk_reg_history(HK_PLD_PROMPT), (std::vector<uint32_t>{0x08, 0x28, 0x20, 0x00}));
}

TEST_F(BoardIo, LinkUpAnswersAPollAtOnce) {
    uint8_t buf[PTMSGQ_MAX_MSG];
    while (ptMsgQReceive(rx_, buf, sizeof buf) > 0) {
    }
    std::strcpy(str_tarv_ipaddr, "10.1.1.1");
    g_call_id[0] = 0x01020304;
    check_link_status(0);
    EXPECT_LE(ptMsgQReceive(rx_, buf, sizeof buf), 0);
    check_link_status(1);
    ASSERT_GT(ptMsgQReceive(rx_, buf, sizeof buf), 0);
    const uint8_t* m = buf + 16 + ADDRINFO_LEN;
    EXPECT_EQ(m[6], TARN_POLLING);
    EXPECT_EQ(m[7] << 8 | m[8], 0);
}

// This board (type 1) still named "woda" takes its own name and restarts;
// when the name cannot be stored it goes on starting instead of
// restarting for ever.
TEST_F(BoardIo, OwnBoardRenamedThenRestartedOnlyWhenStored) {
    GTEST_FLAG_SET(death_test_style, "fast");
    hk_reg_preset(HK_PLD_BOARD_TYPE, 1);
    ASSERT_EQ(setbootenv("board_name", "woda"), 0);
    EXPECT_EXIT(
        {
            _InitGpio();
            _exit(0);
        },
        testing::ExitedWithCode(PLAT_EXIT_RESTART), "");
    ASSERT_EQ(setbootenv("board_name", "woda"), 0);
    EXPECT_EXIT(
        {
            hk_flash_stop_after(0);
            _InitGpio();
            _exit(g_oboard_type == 1 ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
    hk_reg_preset(HK_PLD_BOARD_TYPE, 0);
}

}  // namespace
