// Start-up and the 6 ms main loop.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/ptmsgq.h"

// Main-loop tick counter: 0 at start, +1 each pass. Log lines print it as
// "%06ld" with (long)vm_timer_ticks.load().
extern std::atomic<uint32_t> vm_timer_ticks;
extern std::atomic<uint8_t> g_main;          // the loop runs while 0
extern std::atomic<uint8_t> g_watchdog;      // the loop feeds the watchdog while set
extern std::atomic<uint8_t> g_led_function;  // LED load-display mode
extern ptMsgQHandle g_main_msgq_id[MSGQ_COUNT];
extern uint8_t g_main_msgq_recvbuf[PTMSGQ_MAX_MSG];
extern char g_ascSPUCode[32];
extern char g_ascMSPCode[32];
extern char g_ascT38Code[32];
extern char sysupstring[50];

// Start-up in its fixed order; returns 0 when the loop ends.
int zelk_main(void);
void message_service(void);
// One pass of the main loop (exposed for tests).
void main_loop_pass(void);
void exit_mainapp(void);
int set_priority(void);
int msleep(int ms);
[[noreturn]] void reset_gw(void);
