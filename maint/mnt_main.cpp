// Maintenance console: the console thread (wake on a key, password, command
// session), the command loop with its chain of command words, the help
// tables and the argument converters shared by the handlers.
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/board.h"
#include "core/brd_io.h"
#include "core/comm_lines.h"
#include "core/li_lines.h"
#include "core/lines.h"
#include "core/lm_monitor.h"
#include "core/mainapp.h"
#include "core/registration.h"
#include "maint/maint_services.h"
#include "maint/vm_cmds.h"
#include "voicemail/email_queue.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"
#include "voicemail/voice_conn.h"

// One thread polls for a key, claims the console, checks the password and runs the command loop
// until "exit" or "x", an idle hour or a console move. The claim is the move count in
// g_sessionMoves: key and line reads pass it along and give -4 once it no longer matches. A line
// lands in one reused ParArgs, its first word is looked up in kChain, and the handler gets the
// same ParArgs. MNT_Initialize must set up the password and history before it starts the thread,
// because the thread relies on both.
ParHistory k_stack{nullptr, 0, 0, 0, nullptr};
const char g_ascLastUpdateTime[] = __TIME__;
const char g_ascLastUpdateDate[] = __DATE__;

namespace {
// Set from the waking key until the console is given back, so the password prompt counts too;
// user_in_maintenance below covers just the time inside MNT_Main. Both are atomic because other
// threads may ask through the getters.
std::atomic<uint32_t> g_InMntMode{0};
std::atomic<uint32_t> user_in_maintenance{0};
pthread_t taskMaint;

constexpr int32_t kIdleTicks = 360000;  // one hour in 10 ms ticks
const char szPromptMain[] = "\n\rmain> ";
const char szBadInput[] = "\a\a\t Bad input!\n\r";
const char kConsoleBuildTime[] = __TIME__;
const char kConsoleBuildDate[] = __DATE__;
// A writer that waits for room gives up after this long without any.
constexpr int kPrintStallMs = 8000;

// Input line 0's move count when the login began: the session's claim on
// the console (console thread only).
uint32_t g_sessionMoves = 0;

// Gives the number of characters really in buf, since callers pass it straight on as a length.
// snprintf reports the length it would have needed: a result of 170 for a 160-byte buffer becomes
// 159, and a formatting error becomes 0.
int closing_banner(char* buf, size_t size) {
    int n = std::snprintf(buf, size, "\n\n\n\r Tavro-QX System, %s Maintenance Utility\n\r- %s, %s\n\r", g_ascUtilName,
                          kConsoleBuildTime, kConsoleBuildDate);
    return n < 0 ? 0 : (static_cast<size_t>(n) < size ? n : static_cast<int>(size) - 1);
}

void sleep_ms(int ms) {
    // The whole time goes into the nanosecond field, which nanosleep accepts up to 999999999, so
    // ms must stay below 1000.
    timespec ts{0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

// A table ends with an empty string, not with a null pointer; without it the loop would run past
// the array. The text goes through "%s", so a percent sign in an entry is printed as it stands.
void print_table(const char* const* t) {
    for (; **t; t++) mt_printf("%s", *t);
}

void bad_input(void) { mt_printf("\r\n%s", szBadInput); }

// ---- commands of other modules, reached directly ----
void cmd_backup(ParArgs*) { qorm_usb_backup(); }
void cmd_dispnd(ParArgs*) { display_current_memory(); }
void cmd_discid(ParArgs*) { display_vsfchaninfo(); }
void cmd_reg(ParArgs*) { send_vurez_regmsg(1, g_reset_cause); }
void cmd_mexit(ParArgs*) {
    mt_printf("\r\n exit main application\r\n");
    exit_mainapp();
}
void cmd_ums(ParArgs*) { ShowUmsChanStatus(); }
void cmd_chstat(ParArgs*) { display_vsfchanstat(); }

// An MNT_EXIT entry has a null handler. MNT_Main deals with it before dispatching, and
// mnt_Dispatch checks the kind before it calls fn.
enum MntKind : uint8_t {
    MNT_RUN,      // calls its handler
    MNT_EXIT,     // ends the command loop
};

struct MntCmd {
    const char* word;
    MntKind kind;
    void (*fn)(ParArgs*);
    bool prefix;  // also any word that begins with "<word>."
    bool secret;  // its line carries a secret: never kept in the history
};

// The chain of command words, in the order they are compared.
constexpr MntCmd kChain[] = {
    {"ver", MNT_RUN, uart_Print_Version, false, false},
    {"ns", MNT_RUN, uart_NSSetting, false, false},
    {"nr", MNT_RUN, uart_NRDisplay, false, false},
    {"tr", MNT_RUN, mnt_TraceSettingEx, false, false},
    {"trace", MNT_RUN, mnt_TraceSettingEx, false, false},
    {"dbg", MNT_RUN, set_dbg_level, false, false},
    {"backup", MNT_RUN, cmd_backup, false, false},
    {"dir", MNT_RUN, uart_Directory, false, false},
    {"show", MNT_RUN, uart_Shows, false, false},
    {"cat", MNT_RUN, uart_CatFile, false, false},
    {"rm", MNT_RUN, uart_RmFile, false, false},
    {"remove", MNT_RUN, uart_RemoveFile, false, false},
    {"null", MNT_RUN, uart_SetNullPackets, false, false},
    {"help", MNT_RUN, uart_HelpFunc, false, false},
    {"shelp", MNT_RUN, uart_SHelpFunc, false, false},
    {"clearpw", MNT_RUN, mnt_ClearWebPw, false, false},
    {"ud", MNT_RUN, mnt_ud_trace, false, false},
    {"ts", MNT_RUN, mnt_ProcTrace, false, false},
    {"ping", MNT_RUN, mnt_Ping, false, false},
    {"mr", MNT_RUN, mnt_MemoryDump_, true, false},
    {"mw", MNT_RUN, mnt_MemorySet, true, false},
    {"exit", MNT_EXIT, nullptr, false, false},
    {"log", MNT_RUN, uart_LogHandle, false, false},
    {"treset", MNT_RUN, uart_FaultTest, false, false},
    {"reset", MNT_RUN, mnt_ResetFunc, false, false},
    {"sys", MNT_RUN, mnt_ShellProc, false, false},
    {"df", MNT_RUN, mnt_ShellProcDF, false, false},
    {"dispnd", MNT_RUN, cmd_dispnd, false, false},
    {"discid", MNT_RUN, cmd_discid, false, false},
    {"reg", MNT_RUN, cmd_reg, false, false},
    {"reguni", MNT_RUN, cmd_reg, false, false},
    {"mexit", MNT_RUN, cmd_mexit, false, false},
    {"ums", MNT_RUN, cmd_ums, false, false},
    {"lock", MNT_RUN, mnt_lockuptest, false, false},
    {"gain", MNT_RUN, mnt_GainControl, false, false},
    {"iptable", MNT_RUN, mnt_iptable, false, false},
    {"pause", MNT_RUN, mnt_pause_test, false, false},
    {"fwd", MNT_RUN, mnt_fwd_test, false, false},
    {"rew", MNT_RUN, mnt_rew_test, false, false},
    {"web", MNT_RUN, mnt_webserver_portno_test, false, false},
    {"play", MNT_RUN, mnt_play_test, false, false},
    {"pstop", MNT_RUN, mnt_play_stop_test, false, false},
    {"record", MNT_RUN, mnt_record_test, false, false},
    {"rstop", MNT_RUN, mnt_record_stop_test, false, false},
    {"ledf", MNT_RUN, mnt_led_function_change_test, false, false},
    {"chstat", MNT_RUN, cmd_chstat, false, false},
    {"del", MNT_RUN, mnt_delete_usr_msg, false, false},
    {"wfile", MNT_RUN, mnt_write_file_test, false, false},
    {"tlst", MNT_RUN, set_smtp_msg, false, true},
};

// Words must match in full and in lower case; the first match wins. For a prefix entry, "mr.2"
// matches "mr" because the first two characters agree and the third is a dot, while "mrx" does
// not. The handler reads the part after the dot itself.
const MntCmd* find_command(const char* w) {
    for (const MntCmd& c : kChain) {
        if (std::strcmp(w, c.word) == 0) return &c;
        if (c.prefix) {
            size_t n = std::strlen(c.word);
            if (std::strncmp(w, c.word, n) == 0 && w[n] == '.') return &c;
        }
    }
    return nullptr;
}

// The history slot that the next stored line takes, kept so that a line
// carrying a secret can be taken out again.
struct HistMark {
    // A slot of -1 means that the history has no ring, and hist_undo then does nothing.
    int32_t used, current, slot;
    ParArgs saved;
};
HistMark g_mark;  // console thread only

// Must run before the line is read, because reading may already store it. An empty ring stores at
// 0, otherwise one past the current entry with wrap-around: at capacity 10, current 9 leads to
// slot 0. The old entry is saved too, since a full ring overwrites it.
void hist_mark(ParHistory* h) {
    g_mark.used = h->used;
    g_mark.current = h->current;
    g_mark.slot = h->ring == nullptr ? -1 : (h->used == 0 ? 0 : (h->current + 1) % h->capacity);
    if (g_mark.slot >= 0) par_assign(&g_mark.saved, &h->ring[g_mark.slot]);
}

// Puts the earlier entry back over the stored line and restores both counters, so the line can no
// longer be recalled. It takes back one stored line, the one read since the last hist_mark. The
// caller's own ParArgs is untouched, so the command can still run.
void hist_undo(ParHistory* h) {
    if (g_mark.slot < 0) return;
    par_assign(&h->ring[g_mark.slot], &g_mark.saved);
    h->used = g_mark.used;
    h->current = g_mark.current;
}

// Waits out the pause after a wrong password on the line monitor's clock
// and drops what was typed meanwhile.
void password_pause(int wrong) {
    const int32_t ticks = mnt_PasswordPauseTicks(wrong);
    const int32_t start = lm_gettimeby10ms();
    while (!lm_CheckTimeOut(start, ticks)) sleep_ms(5);
    mt_flush();
}

// Each pass of the outer loop is one login; the inner loop repeats the password prompt after a
// wrong entry. All other ways out of the inner loop are breaks to the release code below it, so a
// claimed console is given back however the session ends.
void* Maint_Task(void*) {
    setthreadname("Maint_Task");
    WaitTaskStartEventNormal();
    mt_printf("\n\r Tavro-QX System, %s Maintenance Utility \n\r version %s, last updated time & date - %s, %s\n\r",
              g_ascUtilName, g_ascVersion, g_ascLastUpdateTime, g_ascLastUpdateDate);
    WaitTaskStartEvent();
    // Lives on the heap for as long as the thread runs, which keeps it off the thread's small
    // stack.
    auto* a = new ParArgs;
    int wrong = 0;  // wrong passwords in a row, across logins
    for (;;) {
        uint8_t c;
        // The waking key is just a signal: its value is dropped and does not become the first
        // character of the password.
        if (mt_getchar(&c) != 0) {
            sleep_ms(5);
            continue;
        }
        g_InMntMode = 1;
        // The login's claim on the console: should the console move to
        // another line, every key read of the session ends it, and what it
        // prints goes nowhere.
        g_sessionMoves = LI_GetInputMoves(0);
        LI_TieOutput(0, 0, g_sessionMoves);
        LI_LockInputLine(0);
        // Remembered because the console may move during the session, and the enable at the end
        // must name the same line that was disabled here.
        const int comm = LI_GetPrintLine(0);
        LI_DisablePrintLine(comm, 0);
        for (;;) {
            uart_InitDisplay();
            // No history is passed, so a typed password cannot be recalled later with the line
            // editor.
            int r = mnt_GetLine(1, 1, a, kIdleTicks, nullptr);
            if (r == -4) break;
            // An idle hour or an empty line ends the login without counting as a wrong password.
            if (r == -5 || a->argc == 0) {
                mt_printf("\n\r");
                break;
            }
            const bool ok = lm_PasswordMatches(MNT_PW_KEY, MNT_PW_DEFAULT, a->argv[0]) != 0;
            // Wipes the typed password after success and failure alike, since the command loop
            // reuses this ParArgs. The comparison must therefore come first.
            std::memset(a, 0, sizeof *a);
            if (!ok) {
                // Logging out and in again does not shorten the pause: the count falls back to 0
                // only after a right password.
                password_pause(++wrong);
                continue;
            }
            wrong = 0;
            mnt_setInMaintenance("Maint_Task", 1);
            // The result is not needed: exit, idle timeout and console move all end here, and
            // mnt_SessionEnded below tells whether the line still belongs to this session.
            MNT_Main(a);
            mnt_setInMaintenance("Maint_Task", 0);
            // After a move the line monitor has closed the session on its
            // old line, and the keys queued now are the new line's.
            if (!mnt_SessionEnded()) {
                mt_flush();
                mnt_DisplayGreetingPassword();
            }
            break;
        }
        // Clears the words of the last command before the thread goes idle, as they may include a
        // secret.
        std::memset(a, 0, sizeof *a);
        // Undoes the claim in the reverse order of taking it. g_InMntMode falls last, so
        // mnt_IsLogState gives 1 until the line has been handed back.
        LI_EnablePrintLine(comm, 0);
        LI_UnlockInputLine(0);
        LI_TieOutput(-1, 0, 0);
        g_InMntMode = 0;
        sleep_ms(5);
    }
    return nullptr;
}
}  // namespace

// Help text only: a word becomes a command through its entry in kChain. New lines go before the
// closing empty string.
const char* const uartLsString[] = {
    "\r\n ====================================================================\r\n",
    "  Command                           Description   \t\t\t             \r\n",
    " ====================================================================\r\n",
    "   ver                          - display versions\r\n",
    "   tr[ace] on|off               - Set Trace Options\r\n",
    "   nr                           - display network resources \r\n",
    "   ud                           - ud trace\r\n",
    "   show [u|s]                   - show user/system greeting lists\r\n",
    "   clearpw                      - clear web password\r\n",
    "   dir [path]                   - display file list(/mnt/nand1/msg, /mnt/nand21)\r\n",
    "   log view|clear [dump last]   - fault log management tool\r\n",
    "   ts                           - display thread information\r\n",
    "   reset                        - reset gateway\r\n",
    "   help(or ?)                   - display menus\r\n",
    "   exit(or x)                   - exit monitor mode\r\n\r\n",
    "",
};

// The two entries of the stored table for "dhcp" and the "vt"/"pt" items of
// "ns" are left out: the console offers neither.
const char* const uartShelpString[] = {
    "\r\n ====================================================================\r\n",
    "  Command                           Description   \t\t\t             \r\n",
    " ====================================================================\r\n",
    "   tr ums|backup|http|mt on|off      - ums, backup, http, multicast trace \r\n",
    "   pause <ctrl:1(pause), 0(play)>    - pause/play test\r\n",
    "   rew <time(second)>                - rewind test\r\n",
    "   fwd <time(second)>                - fast forward test\r\n",
    "   web <xxxx:port_No(hex)>           - change Web Server Port No.\r\n",
    "   play <ch:0..7> <msg_no:1..2000>   - play user msg.\r\n",
    "   pstop <ch:0..7>                   - stop playing user msg.\r\n",
    "   record <ch:0..7> <msg_no:1..2000> - record user msg.\r\n",
    "   rstop <ch:0..7>                   - stop recording user msg.\r\n",
    "   del <ch:0..7> <msg_no:1..2000>    - delete user msg.\r\n",
    "   chstat                            - display channel status\r\n",
    "   ledf <0:normal, 1:test>           - change LED function for test\r\n",
    "   wfile <dir(d/e)> <k/m> <fname[1..n]> <fsize> - write file, k=Kbyte, m=Mbyte\r\n",
    "   tlst <msgNo> <security> <attach> <iter> <pwd> - TLS/SSL e-mail send test\r\n",
    "",
};

int MNT_Initialize(int) {
    // This and the history setup come before pthread_create, because the new thread may use both
    // at once.
    lm_PasswordDefault(MNT_PW_KEY, MNT_PW_DEFAULT);
    par_init(&k_stack, szPromptMain, 10);
    g_InMntMode = 0;
    pthread_attr_t at;
    pthread_attr_init(&at);
#ifdef __SANITIZE_ADDRESS__
    // AddressSanitizer enlarges stack frames, so its build gets 256 KB instead of 32 KB.
    pthread_attr_setstacksize(&at, 32768 * 8);
#else
    pthread_attr_setstacksize(&at, 32768);
#endif
    // The thread's loop has no way out, so nobody could join it.
    pthread_attr_setdetachstate(&at, PTHREAD_CREATE_DETACHED);
    pthread_create(&taskMaint, &at, Maint_Task, nullptr);
    pthread_attr_destroy(&at);
    return 0;
}

int mnt_IsLogState(void) { return static_cast<int>(g_InMntMode.load()); }
int mnt_getInMaintenance(void) { return static_cast<int>(user_in_maintenance.load()); }

// A null or different name leaves the flag as it is and gives 0. Any nonzero `on` is stored as 1.
int mnt_setInMaintenance(const char* name, int on) {
    if (name == nullptr || std::strcmp(name, "Maint_Task") != 0) return 0;
    user_in_maintenance = on ? 1 : 0;
    return 1;
}

// The count is capped at 4 before the shift, which bounds both the pause and the shift: 1 gives
// 100 ticks, 2 gives 200, 3 gives 400, and 4 or more gives 800. A count below 1 means no pause.
int32_t mnt_PasswordPauseTicks(int wrong) {
    if (wrong < 1) return 0;
    if (wrong > 4) wrong = 4;
    return 100 << (wrong - 1);
}

void uart_InitDisplay(void) {
    mt_printf("\r\n#############################################\r\n");
    mt_printf("     %s %s (%s)\r\n", g_ascUtilName, g_ascVersion, g_ascRevDate);
    mt_printf("#############################################\r\n\r\n");
    mt_printf("Enter Password: ");
}

// Prints the closing banner on the console at the end of a session; the password prompt itself
// comes from uart_InitDisplay.
void mnt_DisplayGreetingPassword(void) {
    char t[160];
    mt_putstring(t, closing_banner(t, sizeof t));
}

void mnt_ClosingBannerOn(int comm) {
    char t[160];
    COMM_Put_String(comm, t, closing_banner(t, sizeof t));
}

void mnt_DisplayGreetingMain(void) { print_table(uartLsString); }
void uart_HelpFunc(ParArgs*) { print_table(uartLsString); }
void uart_SHelpFunc(ParArgs*) { print_table(uartShelpString); }

// Looks the word up itself, so it also works without MNT_Main, but the word must then already be
// in lower case to match. An empty line does nothing, and "exit" is found yet has no effect here,
// because ending the loop is up to MNT_Main.
void mnt_Dispatch(ParArgs* a) {
    if (a->argc == 0) return;
    const MntCmd* c = find_command(a->argv[0]);
    if (c == nullptr) {
        bad_input();
        return;
    }
    if (c->kind == MNT_RUN) c->fn(a);
}

int MNT_Main(ParArgs* a) {
    mt_printf("\r\n%s", szPromptMain);
    for (;;) {
        // Taken anew before each read, since it is not known until the line has been parsed
        // whether it carries a secret.
        hist_mark(&k_stack);
        int r = mnt_GetLine(0, 0, a, kIdleTicks, &k_stack);
        if (r == -4 || r == -5) return r;
        if (a->argc == 0) {
            mt_printf("%s", szPromptMain);
            continue;
        }
        // Only the command word is lower-cased; arguments such as paths and passwords keep their
        // case. The cast matters because tolower is undefined for negative char values.
        for (char* p = a->argv[0]; *p; p++) *p = static_cast<char>(std::tolower(static_cast<uint8_t>(*p)));
        const char* w = a->argv[0];
        // One-letter words skip the table and are handled below: "x" leaves, "h" and "?" print the
        // help, and others are bad input.
        const MntCmd* c = w[1] == 0 ? nullptr : find_command(w);
        // Comes after the lower-casing, so "TLST" is caught as well, and before the handler runs,
        // so the line is gone from the history even if the session ends during the command.
        if (c != nullptr && c->secret) hist_undo(&k_stack);
        if (w[1] == 0) {
            if (w[0] == 'x') {
                mt_printf("\n\r");
                return 3;
            }
            if (w[0] == 'h' || w[0] == '?')
                uart_HelpFunc(a);
            else
                bad_input();
        } else if (c != nullptr && c->kind == MNT_EXIT) {
            mt_printf("\n\r");
            return 3;
        } else {
            mnt_Dispatch(a);
        }
        // The console may have moved while the handler ran. Leaving here avoids a prompt for a
        // session that is over, with the same code that a failed read gives.
        if (mnt_SessionEnded()) return -4;
        // Waits behind a long output, so that the prompt is never cut off.
        mnt_printf_wait("%s", szPromptMain);
    }
}

// A bad text and "0" both give 0, so a caller that must tell them apart needs mnt_number.
uint32_t char2num(const char* text) {
    uint32_t v = 0;
    return mnt_number(text, 0xFFFFFFFFu, &v) ? v : 0;
}

bool mnt_number(const char* text, uint32_t max, uint32_t* out) {
    *out = 0;
    // A null text counts as empty and gives 0 with success.
    if (text == nullptr || *text == 0) return true;
    size_t n = std::strlen(text);
    uint64_t v = 0;
    // Ten digits make at most 9999999999, which fits 64 bits, so one range check after the loop is
    // enough: "4294967296" passes here and fails there. Leading zeros count towards the length, so
    // eleven digits are refused even for the value 1.
    bool ok = n <= 10;
    for (size_t i = 0; ok && i < n; i++) {
        if (text[i] < '0' || text[i] > '9')
            ok = false;
        else
            v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    if (!ok || v > max) {
        mt_printf(" invalid message number\r\n\r\n");
        return false;
    }
    *out = static_cast<uint32_t>(v);
    return true;
}

uint16_t deximalToHex(char ch) {
    if (ch >= '0' && ch <= '9') return static_cast<uint16_t>(ch - '0');
    if (ch >= 'a' && ch <= 'f') return static_cast<uint16_t>(ch - 'a' + 10);
    if (ch >= 'A' && ch <= 'F') return static_cast<uint16_t>(ch - 'A' + 10);
    return 0xFFFF;
}

// The hour runs from the call and is not restarted. A key comes back as 0 to 255, so it cannot be
// mistaken for the negative results.
int mnt_getkey(void) {
    const int32_t start = lm_gettimeby10ms();
    for (;;) {
        uint8_t c;
        int r = mnt_getchar(&c);
        if (r == 0) return c;
        if (r == -4) return -4;
        if (lm_CheckTimeOut(start, kIdleTicks)) return -5;
        sleep_ms(5);
    }
}

int mnt_getchar(uint8_t* byte) {
    int r = LI_GetCharInputSince(0, byte, g_sessionMoves);
    // Folds all results other than a key and the end of the session into -1, so callers can simply
    // poll again.
    return r == 0 || r == -4 ? r : -1;
}

int mnt_GetLine(int mask, int lower, ParArgs* a, int32_t timeout, ParHistory* h) {
    return PAR_GetArgumentsSince(0, 0, mask, lower, a, timeout, h, g_sessionMoves);
}

// Compares the move count and not the line number, so a console that moved away and came back to
// the same line still counts as ended.
bool mnt_SessionEnded(void) {
    return LI_GetIputLine(0) == LI_INP_CLOSED || LI_GetInputMoves(0) != g_sessionMoves;
}

// The text is formatted first because the wait needs its length. vsnprintf reports the uncut
// length, so n is limited to LI_TEXT_MAX, the most that buf holds besides its terminator. An empty
// text or a formatting error gives 0 without waiting.
int mnt_printf_wait(const char* fmt, ...) {
    char buf[LI_TEXT_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n <= 0) return 0;
    if (n > LI_TEXT_MAX) n = LI_TEXT_MAX;
    // Takes mnt_SessionEnded as a callback, so a writer stuck on a full queue stops waiting when
    // its session is over. The text is passed on even when the wait gave up.
    LI_WaitPrnRoom(0, n, mnt_SessionEnded, kPrintStallMs);
    return mt_putstring(buf, n);
}
