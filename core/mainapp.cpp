// Start-up in its fixed order and the 6 ms main loop.
#include "core/mainapp.h"

#include <sys/reboot.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/board.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/lines.h"
#include "plat/plat.h"
#include "voicemail/vm_services.h"
#include "web/web_services.h"

std::atomic<uint32_t> vm_timer_ticks{0};
std::atomic<uint8_t> g_main{0};
std::atomic<uint8_t> g_watchdog{0};
std::atomic<uint8_t> g_led_function{0};
// Each handle starts at -1. The list has seven entries, so a larger MSGQ_COUNT would leave the
// extra handles at 0.
ptMsgQHandle g_main_msgq_id[MSGQ_COUNT] = {-1, -1, -1, -1, -1, -1, -1};
uint8_t g_main_msgq_recvbuf[PTMSGQ_MAX_MSG];
char g_ascSPUCode[32];
char g_ascMSPCode[32];
char g_ascT38Code[32];
char sysupstring[50];

namespace {
constexpr int kMainTickMs = 6;
constexpr uint8_t kLoadLed = 0x01;
}  // namespace

// Splits the time because tv_nsec must stay below one second: 1500 ms becomes 1 s and 500000000
// ns. A signal can end the sleep early, which returns -1.
int msleep(int ms) {
    if (ms <= 0) return 0;
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    return nanosleep(&ts, nullptr);
}

// Linux clamps 20 to nice 19, the lowest priority. errno is cleared first because getpriority may
// return -1 as a valid value.
int set_priority(void) {
    setpriority(PRIO_PROCESS, 0, 20);
    errno = 0;
    return getpriority(PRIO_PROCESS, 0);
}

// Only raises the flag, so the loop still finishes its current pass. The watchdog goes off because
// nothing pulses it once the loop has ended.
void exit_mainapp(void) {
    mt_printf("\r\nexit main app...\r\n");
    g_main = 1;
    watchdog_disable();
}

void reset_gw(void) {
    mt_printf("\r\n reset ...\r\n\r\n");
    // Flushes the file systems first, since the reboot call does not write back cached data.
    sync();
    watchdog_force_on();
    g_watchdog = 0;  // armed and starving
    // Waits 14 x 100 ms, about 1.4 s, before asking the kernel for the restart.
    for (int i = 0; i < 14; i++) msleep(100);
    mt_printf("\r\n RB_AUTOBOOT\r\n");
    for (;;) plat_reboot(RB_AUTOBOOT);
}

void message_service(void) {
    if (g_watchdog) watchdog_pulse(0);
    // Takes at most one message per pass, so a burst is spread over several passes.
    int n = ptMsgQReceive(g_main_msgq_id[APP_MAIN], g_main_msgq_recvbuf, sizeof g_main_msgq_recvbuf);
    if (n > 0) {
        process_vurez_msg(g_main_msgq_recvbuf);
        // Wiped so that a shorter message is not followed by the tail of the previous one.
        std::memset(g_main_msgq_recvbuf, 0, sizeof g_main_msgq_recvbuf);
    }
    // Registration, timed service and polling all pause during a download, while messages and the
    // LED are still served.
    if (!g_bDownloading) {
        if (g_bset_callid && g_bset_cadence)
            timed_service();
        else
            process_registration();
        process_polling();
    }
    s1_led_control();
}

void main_loop_pass(void) {
    // The LED is written 0 for the working part of the pass and 1 for the sleep, so its duty cycle
    // follows the load.
    if (g_led_function) WriteLED(kLoadLed, 0);
    vm_timer_ticks++;
    message_service();
    check_fcdTxRx_reset();
    if (g_led_function) WriteLED(kLoadLed, 1);
    msleep(plat_tick_sleep_ms(kMainTickMs));
    std::fflush(stdout);
}

int zelk_main(void) {
    // Leaves with 2 before any device or global has been touched.
    if (plat_check_sandbox() != 0) return 2;

    std::printf("\n\nzelk start    :: %s, %s\n\n", __DATE__, __TIME__);
    std::fflush(stdout);
    setthreadname("main");
    set_priority();

    std::memset(g_ascSPUCode, 0, sizeof g_ascSPUCode);
    std::memset(g_ascMSPCode, 0, sizeof g_ascMSPCode);
    std::memset(g_ascT38Code, 0, sizeof g_ascT38Code);
    vm_timer_ticks = 0;

    _InitGpio();
    // The banner goes to standard output: print lines are not open yet.
    std::printf("\r\n\r\n%s\r\n", std::string(61, '*').c_str());
    std::fflush(stdout);

    watchdog_disable();
    sysupstring[0] = 0;

    _InitDev();
    // A failed _InitVal does not stop the start-up. In DHCP mode the setting is changed to FIXED,
    // and clearing g_watchdog keeps message_service from pulsing the watchdog.
    if (_InitVal() == -1) {
        if (g_bdhcp_mode) {
            if (ConfigLogResult("IF0DHCP", ConfigSetCommit("IF0DHCP", "FIXED")) == CONFIG_OK)
                mt_printf("Dhcp mode changed : Fixed Mode\n");
            msleep(300);
        }
        g_watchdog = 0;
    }

    std::printf("start tdm_Init_Highway_Control_Register");
    std::fflush(stdout);
    tdm_Init_Highway_Control_Register();

    UartInit();
    Vapi_Init_Dev();
    resizefaultlog(20);
    check_pptdir();
    check_pptdir_2nd();
    copy_ppt314_to_ppt250();
    watchdog_pulse(0);

    init_ipktsprot();

    _DownloadRemoveStaged();
    g_usWebServerPortNo = ReadWebServerPortNo();
    HttpWebserverStart();

    RecordThreadStart();
    SpBackupFtpClientStart();
    if (create_thread_for_vmsg_q(nullptr) == -1) std::printf("create smtp thread: failed!\r");
    watchdog_pulse(0);

    check_NAND_exist();
    mt_printf(nand31_exist ? "--- NAND31 exist\r\n" : "--- NAND31 does not exist\r\n");

    // Cleared right before the loop, which therefore makes at least one pass.
    g_main = 0;
    do {
        main_loop_pass();
    } while (!g_main);

    delthreadname(0);
    return 0;
}
