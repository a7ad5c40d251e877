// Board I/O: board type and name, LEDs, prompt start, watchdog.
#include "core/brd_io.h"

#include <fcntl.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "core/board.h"
#include "core/brd_bootenv.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "core/registration.h"
#include "core/tarn_handlers.h"
#include "driver/nvstore_ioctl.h"
#include "plat/plat_dev.h"
#include "voicemail/smtp_client.h"
#include "voicemail/vm_store.h"

// Drives the board's LEDs, prompt-start bits and watchdog strobe by writing single bytes to
// descriptors opened on one control device, each set to its own mode. LED and prompt-start changes
// update a shared bit mask under a lock and write its low byte, so a write carries the state of
// the other lines too. _InitGpio settles the board type and stored name, then opens the LED and
// watchdog descriptors; before that, writes to them are dropped. The timed LED functions step
// their blink patterns by counting their own calls.
uint8_t g_oboard_type = 1;
int fd_config = -1;
int fd_led = -1;
int fd_wdog = -1;
int fd_svcsw = -1;
int fd_mute = -1;
int fd_brdtype = -1;
int g_fdBootEnv = -1;

char g_ascUtilName[8] = "ZELK";
uint32_t led_bits = 0;
uint32_t mute_bits = 0;
// While non-zero, timed_led_service blinks all LEDs and s1_led_control leaves LED_1 alone.
std::atomic<uint8_t> req_led_flash{0};
std::atomic<uint8_t> led_once_flag{0};
uint8_t led_flash_cnt = 0;
uint8_t reg_flash_count = 0;
uint8_t s1_flash_count = 0;
uint8_t stop_reg_flash = 0;

namespace {
// LEDs and prompt-start bits are changed from the main loop and from the
// voice-mail threads: each read-modify-write and its device write is one step.
std::mutex g_ledLock;
std::mutex g_muteLock;

void write_byte(int fd, uint8_t v) {
    if (fd >= 0) plat_dev_write(fd, &v, 1);
}
}  // namespace

// The mode number itself is the ioctl request. If it is refused the descriptor is closed here;
// otherwise the caller owns it.
int brd_open_mode(int mode, int flags) {
    int fd = plat_dev_open(BOARDCTL_DEV_PATH, flags);
    if (fd < 0) return -1;
    if (plat_dev_ioctl(fd, static_cast<unsigned long>(mode), nullptr) != 0) {
        plat_dev_close(fd);
        return -1;
    }
    return fd;
}

// The lines are active low: a set bit means off. With led_bits at 0x0F, switching on mask 0x02
// writes 0x0D.
void WriteLED(uint8_t mask, uint8_t on) {
    std::lock_guard<std::mutex> g(g_ledLock);
    if (on)
        led_bits &= ~static_cast<uint32_t>(mask);
    else
        led_bits |= mask;
    write_byte(fd_led, static_cast<uint8_t>(led_bits));
}

void all_led_off(void) { WriteLED(LED_ALL, 0); }

void play_record_led_off(void) {
    if (req_led_flash) {
        WriteLED(LED_4, 0);
        WriteLED(LED_3, 0);
    }
}

// Blocks for about 1.7 seconds (400 + 400 + 600 + 300 ms) and leaves only LED_4 lit.
void StartLedTest(void) {
    static constexpr uint8_t order[4] = {LED_1, LED_2, LED_3, LED_4};
    for (uint8_t m : order) {
        WriteLED(m, 0);
        msleep(100);
    }
    for (uint8_t m : order) {
        WriteLED(m, 1);
        msleep(100);
    }
    for (int on : {0, 1, 0}) {
        WriteLED(LED_ALL, static_cast<uint8_t>(on));
        msleep(200);
    }
    WriteLED(LED_4, 1);
    msleep(300);
}

void write_prompt_start(uint8_t channel, uint8_t on) {
    // Shifting a 32-bit value by 32 or more is undefined, so such channels are ignored.
    if (channel > 31) return;
    std::lock_guard<std::mutex> g(g_muteLock);
    if (on)
        mute_bits |= 1u << channel;
    else
        mute_bits &= ~(1u << channel);
    std::printf("mute control : %02x\n", static_cast<unsigned>(mute_bits & 0xFF));
    // Opened on first use under the lock, so two threads cannot both open it; after a failure the
    // next call tries again.
    if (fd_mute < 0) fd_mute = brd_open_mode(MISC_MODE_PROMPT_START, O_RDWR | O_NONBLOCK);
    write_byte(fd_mute, static_cast<uint8_t>(mute_bits));
}

void uart_watchdog_high(void) { write_byte(fd_wdog, MISC_WDOG_HIGH); }

void uart_watchdog_low(void) {
    // Only the low level depends on g_watchdog: the line can be raised at any time but is not
    // pulled low while the watchdog is off.
    if (g_watchdog) write_byte(fd_wdog, MISC_WDOG_LOW);
}

void watchdog_pulse(int) {
    if (!g_watchdog) return;
    uart_watchdog_high();
    uart_watchdog_low();
}

// The board's watchdog has no arm or disarm of its own: both leave the
// strobe line high; what differs is whether the main loop pulses it.
namespace {
std::mutex s_wdogLock;  // the switch and s_wdogPauses; taken after any other lock, no print under it
int s_wdogPauses = 0;   // open watchdog_pause() scopes of every thread

// The caller holds s_wdogLock. The flag changes before the line is raised, so after a switch-off
// later pulses do nothing and the line stays high.
void switch_watchdog(bool on) {
    g_watchdog = on ? 1 : 0;
    write_byte(fd_wdog, MISC_WDOG_HIGH);
    plat_watchdog_switch(on ? 1 : 0);
}

// Switches when `decide`, run under the lock, says so; then says it.
template <typename F>
void switch_when(bool on, F decide) {
    {
        std::lock_guard<std::mutex> l(s_wdogLock);
        // decide may also change the pause count, so it has to run under the same lock as the
        // switch.
        if (!decide()) return;
        switch_watchdog(on);
    }
    mt_printf("%s", on ? "watchdog_enable\r\n" : "watchdog_disable\r\n");
}
}  // namespace

void watchdog_disable(void) {
    switch_when(false, [] { return true; });
}
// While a pause is open, the last pause to end switches it on.
void watchdog_enable(void) {
    switch_when(true, [] { return s_wdogPauses == 0; });
}
void watchdog_force_on(void) {
    // Ignores open pauses and leaves their count as it is.
    switch_when(true, [] { return true; });
}
void watchdog_pause(void) {
    // Only the step from 0 to 1 switches off. Two nested pauses count to 2; the first resume
    // lowers that to 1 and changes nothing, the second reaches 0 and switches on.
    switch_when(false, [] { return s_wdogPauses++ == 0; });
}
// A resume without its pause switches it on as well.
void watchdog_resume(void) {
    // Testing for 0 first keeps an unmatched resume from taking the count below zero.
    switch_when(true, [] { return s_wdogPauses == 0 || --s_wdogPauses == 0; });
}

void check_link_status(uint8_t status) {
    if (status) polling_ack(0);
    mt_printf("L> detect link status  %d\r\n", status);
}

int _InitDev(void) {
    g_fdBootEnv = plat_dev_open(NVSTORE_DEV_PATH, O_RDWR | O_NONBLOCK);
    if (g_fdBootEnv < 0) mt_printf("BootEnv device file open fail! err=%d\r\n", g_fdBootEnv);
    return g_fdBootEnv < 0 ? -1 : 0;
}

int _InitGpio(void) {
    fd_config = brd_open_mode(MISC_MODE_BOARD_TYPE, O_RDONLY);
    if (fd_config < 0) {
        std::printf("/dev/zelkmsic fd_config open fail");
        // A board whose type cannot be opened is handled as type 0, WODA; a failed read further
        // down keeps the preset type 1 instead.
        g_oboard_type = 0;
    } else {
        uint8_t t = 0;
        if (plat_dev_read(fd_config, &t, 1) == 1) g_oboard_type = t;
        plat_dev_close(fd_config);
        fd_config = -1;
        std::printf("read board type = %x\n", g_oboard_type);
    }
    const std::string rule(42, '=');
    std::printf("%s\n", rule.c_str());
    char name[EVM_TEXT_SIZE] = "board_name";
    char value[EVM_TEXT_SIZE] = "";
    getbootenv(name, value, -1);
    std::printf("Board Name : %s\r\n", value);
    if (g_oboard_type == 0) {
        std::printf("=    BOARD TYPE  ::   WODA               =\n");
        std::strcpy(g_ascUtilName, "WODA");
        if (std::strcmp(value, "woda") != 0) setbootenv("board_name", "woda");
    } else if (g_oboard_type == 1) {
        if (std::strcmp(value, "woda") == 0) {
            std::printf("Board Name was changed woda => zelk \r");
            std::fflush(stdout);
            // Restart only when the new name is stored: a refused write
            // would otherwise restart the board for ever.
            if (setbootenv("board_name", "zelk") == 0) reset_gw();
            std::printf("board_name not changed\r\n");
        } else {
            std::printf("=    BOARD TYPE  ::   ZELK               =\n");
        }
    } else {
        std::printf("=    BOARD TYPE  ::   Unknown(%d) =\n", g_oboard_type);
    }
    std::printf("%s\n", rule.c_str());
    std::fflush(stdout);

    fd_led = brd_open_mode(MISC_MODE_LED, O_RDWR | O_NONBLOCK);
    if (fd_led < 0) std::printf("LED Open fail\n");
    fd_wdog = brd_open_mode(MISC_MODE_WATCHDOG, O_RDWR | O_NONBLOCK);
    fd_svcsw = brd_open_mode(MISC_MODE_SVC_SWITCH, O_RDWR | O_NONBLOCK);
    create_tls_dev_node();
    // Must follow the opening of fd_led, or the test's writes would be dropped.
    StartLedTest();
    return 0;
}

void timed_service(void) { timed_led_service(); }

// While flashing is requested, calls 1 to 25 light the LEDs, 26 to 50 darken them and call 51
// resets the counter. Without a request, led_once_flag at 1 turns them off a single time.
void timed_led_service(void) {
    if (req_led_flash) {
        led_flash_cnt++;
        if (led_flash_cnt <= 25)
            WriteLED(LED_ALL, 1);
        else if (led_flash_cnt <= 50)
            WriteLED(LED_ALL, 0);
        else
            led_flash_cnt = 0;
    } else if (led_once_flag == 1) {
        WriteLED(LED_ALL, 0);
        led_once_flag = 0;
        led_flash_cnt = 0;
    }
}

// Until both g_bset flags are set, one LED at a time is lit for 25 calls, in the order 1, 2, 4, 3,
// and call 101 restarts the round. After that, stop_reg_flash makes the clean-up run once and
// LED_1 blinks unless another LED function is active.
void s1_led_control(void) {
    if (!(g_bset_callid && g_bset_cadence)) {
        reg_flash_count++;
        if (reg_flash_count <= 25) {
            WriteLED(LED_3, 0);
            WriteLED(LED_1, 1);
        } else if (reg_flash_count <= 50) {
            WriteLED(LED_1, 0);
            WriteLED(LED_2, 1);
        } else if (reg_flash_count <= 75) {
            WriteLED(LED_2, 0);
            WriteLED(LED_4, 1);
        } else if (reg_flash_count <= 100) {
            WriteLED(LED_4, 0);
            WriteLED(LED_3, 1);
        } else {
            reg_flash_count = 0;
        }
        return;
    }
    if (!stop_reg_flash) {
        all_led_off();
        stop_reg_flash = 1;
        flash_mem_full_check();
    }
    if (req_led_flash || g_led_function) return;
    s1_flash_count++;
    if (s1_flash_count <= 25)
        WriteLED(LED_1, 1);
    else if (s1_flash_count <= 50)
        WriteLED(LED_1, 0);
    else
        s1_flash_count = 0;
}

// Never returns. The watchdog is switched off first because the loop does not pulse it. Even
// halves darken the LEDs and print the message, odd halves light them, 500 ms each.
void vapi_initProcFault(void) {
    watchdog_disable();
    for (unsigned half = 0;; half++) {
        bool dark = (half & 1) == 0;
        for (uint8_t m : {LED_1, LED_2, LED_4, LED_3}) WriteLED(m, dark ? 0 : 1);
        if ((half & 1) == 0) mt_printf(" #### WARNNING, DSP IS IN DOWN STATE!!! CHECK BOARD!!! ####\r\n");
        msleep(500);
    }
}
