// Least board services until board I/O, network identity, registration and
// the support library are built. init_ipktsprot only opens the main queue
// for reading and the transmit queue for writing.
#include <cstdio>

#include "core/board.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "link/pt_front.h"

std::atomic<uint8_t> g_bset_callid{0};
std::atomic<uint8_t> g_bset_cadence{0};
uint8_t g_bdhcp_mode = 0;
uint8_t g_ucDSCP = 0;  // set by the board settings from the control board
uint8_t g_oboard_type = 1;
uint16_t g_nation = 0x1FFF;
uint8_t NULL_DATA = 0xFF;

int _InitGpio(void) { return 0; }
int _InitDev(void) { return 0; }
void WriteLED(uint8_t, uint8_t) {}
void watchdog_pulse(int) {}
void watchdog_enable(void) {
    g_watchdog = 1;
    mt_printf("watchdog_enable\r\n");
}
void watchdog_disable(void) {
    g_watchdog = 0;
    mt_printf("watchdog_disable\r\n");
}
void timed_service(void) {}
void s1_led_control(void) {}

int _InitVal(void) { return 0; }

int init_ipktsprot(void) {
    if (ptKTSProtInitialize(0) != 0) mt_printf("ptKTSProtInitialize Fail\r\n");
    ptMsgQInitialize();
    g_main_msgq_id[APP_MAIN] = ptMsgQOpen(APP_MAIN, MSGQ_READ_NOWAIT, 0);
    g_main_msgq_id[PROT_TX] = ptMsgQOpen(PROT_TX, MSGQ_WRITE, 0);
    if (g_main_msgq_id[APP_MAIN] < 0) reset_gw();
    return 0;
}
void process_registration(void) {}
void process_polling(void) {}

int setthreadname(const char*) { return 0; }
int delthreadname(unsigned long) { return 0; }
int resizefaultlog(int) { return 0; }
int setbootenv(const char*, const char*) { return -1; }
