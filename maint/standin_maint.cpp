// Least maintenance console until the full console and its command set are
// built: the session rules of the console thread (wake on a key, lock input
// line 0, hold back the other print lines of the console's COMM line, read
// the password and command lines with the line editor, undo it all
// afterwards), with the words "exit"/"x" (end the session) and "mexit"
// (end the program's main loop).
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>

#include "core/board.h"
#include "core/li_lines.h"
#include "core/lines.h"
#include "core/lm_monitor.h"
#include "core/mainapp.h"
#include "maint/maint_services.h"

ParHistory k_stack{nullptr, 0, 0, 0, nullptr};

namespace {
std::atomic<int> g_InMntMode{0};
std::atomic<int> user_in_maintenance{0};
pthread_t taskMaint;

constexpr int32_t kIdleTicks = 360000;  // one hour in 10 ms ticks
const char kPrompt[] = "\n\rmain> ";
const char kPwKey[] = "MNTPW";
const char kPwDefault[] = "wubzo";

void sleep_ms(int ms) {
    timespec ts{0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

int mnt_main(ParArgs* a) {
    mt_printf("\r\n%s", kPrompt);
    for (;;) {
        int r = PAR_GetArguments(0, 0, 0, 0, a, kIdleTicks, &k_stack);
        if (r == -4 || r == -5) return r;
        if (a->argc == 0) {
            mt_printf("%s", kPrompt);
            continue;
        }
        for (char* p = a->argv[0]; *p; p++) *p = static_cast<char>(std::tolower(static_cast<uint8_t>(*p)));
        const char* w = a->argv[0];
        if (std::strcmp(w, "x") == 0 || std::strcmp(w, "exit") == 0) {
            mt_printf("\n\r");
            return 3;
        }
        if (std::strcmp(w, "mexit") == 0) {
            mt_printf("\r\n exit main application\r\n");
            exit_mainapp();
        } else {
            mt_printf("\r\n\a\a\t Bad input!\n\r");
        }
        mt_printf("%s", kPrompt);
    }
}

void* Maint_Task(void*) {
    setthreadname("Maint_Task");
    WaitTaskStartEventNormal();
    WaitTaskStartEvent();
    auto* a = new ParArgs;
    for (;;) {
        uint8_t c;
        if (mt_getchar(&c) != 0) {
            sleep_ms(5);
            continue;
        }
        g_InMntMode = 1;
        LI_LockInputLine(0);
        const int comm = LI_GetPrintLine(0);
        LI_DisablePrintLine(comm, 0);
        for (;;) {
            mt_printf("\r\nEnter Password: ");
            int r = PAR_GetArguments(0, 0, 1, 1, a, kIdleTicks, nullptr);
            if (r == -4) break;
            if (r == -5 || a->argc == 0) {
                mt_printf("\n\r");
                break;
            }
            if (lm_PasswordMatches(kPwKey, kPwDefault, a->argv[0])) {
                user_in_maintenance = 1;
                int m = mnt_main(a);
                user_in_maintenance = 0;
                // After a move the queued keys are the new line's.
                if (m != -4) mt_flush();
                break;
            }
        }
        std::memset(a, 0, sizeof *a);
        LI_EnablePrintLine(comm, 0);
        LI_UnlockInputLine(0);
        g_InMntMode = 0;
        sleep_ms(5);
    }
    return nullptr;
}
}  // namespace

int MNT_Initialize(int) {
    lm_PasswordDefault(kPwKey, kPwDefault);
    par_init(&k_stack, kPrompt, 10);
    g_InMntMode = 0;
    pthread_attr_t at;
    pthread_attr_init(&at);
#ifdef __SANITIZE_ADDRESS__
    pthread_attr_setstacksize(&at, 32768 * 8);
#else
    pthread_attr_setstacksize(&at, 32768);
#endif
    pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
    pthread_create(&taskMaint, &at, Maint_Task, nullptr);
    pthread_attr_destroy(&at);
    return 0;
}

int BULS_Initialize(void) { return 0; }
int mnt_IsLogState(void) { return g_InMntMode; }
int mnt_getInMaintenance(void) { return user_in_maintenance; }
