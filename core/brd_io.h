// Board I/O: the board functions of "/dev/zelkmisc" (board type, LEDs,
// watchdog strobe, service switch, prompt start, PLD version) and the
// boot-environment device, the LED patterns of the main loop.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/board.h"
#include "core/tarn_handlers.h"
#include "zelk_driver/boardctl_ioctl.h"

extern int fd_config;   // board type (closed after start-up)
extern int fd_led;      // LEDs
extern int fd_wdog;     // watchdog strobe
extern int fd_svcsw;    // service switch
extern int fd_mute;     // prompt-start bits (opened by the voice-mail set-up or on first use)
extern int fd_brdtype;  // PLD version register (opened by the voice-mail set-up or on first use)
extern int g_fdBootEnv; // "/dev/bootenv" of _InitDev

extern char g_ascUtilName[8];  // "ZELK", "WODA" on board type 0
extern uint32_t led_bits;      // a set bit darkens its LED
extern uint32_t mute_bits;     // prompt-start bit per channel
extern std::atomic<uint8_t> req_led_flash;
extern std::atomic<uint8_t> led_once_flag;
extern uint8_t led_flash_cnt;
extern uint8_t reg_flash_count;
extern uint8_t s1_flash_count;
extern uint8_t stop_reg_flash;

constexpr uint8_t LED_1 = 0x01, LED_2 = 0x02, LED_3 = 0x04, LED_4 = 0x08, LED_ALL = 0x0F;

// Opens a "/dev/zelkmisc" file bound to the mode; the descriptor or -1.
int brd_open_mode(int mode, int flags);

// The start-up, LED, watchdog and main-loop services: core/board.h; the
// prompt-start bit: core/tarn_handlers.h.
void all_led_off(void);
void play_record_led_off(void);
void StartLedTest(void);
void uart_watchdog_high(void);
void uart_watchdog_low(void);
void timed_led_service(void);
[[noreturn]] void vapi_initProcFault(void);
