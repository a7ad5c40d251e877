// Maintenance console: the console thread and its command loop, the
// command handlers and the memory inspector.
#pragma once
#include <atomic>
#include <cstdint>

#include "core/par_editor.h"

// ---- Console thread and command loop ----

// Starts the console thread and sets up its line history; 0.
int MNT_Initialize(int unused);
// Maps the register window and the DSP memory regions for the memory
// commands; 0 whatever fails.
int BULS_Initialize(void);
// 1 while the console holds the console line (login or command session).
int mnt_IsLogState(void);
// 1 while a command session runs.
int mnt_getInMaintenance(void);
// Sets the session flag, only for the caller named "Maint_Task"; 1 when set.
int mnt_setInMaintenance(const char* name, int on);
// The command loop: -4 input line 0 closed, -5 one hour without a key, 3
// after "exit" or "x".
int MNT_Main(ParArgs* a);
// Runs one command line (its first word already lower-cased or not).
void mnt_Dispatch(ParArgs* a);

// The keys of a session: a login claims input line 0 as it stands when the
// login begins, and every key read of the session goes through that claim,
// so that a session ends when the console moves to another line and never
// goes on there (console thread only).
// One key without waiting: 0 a key, -1 none waiting, -4 the session has
// ended (the console moved, or the line closed).
int mnt_getchar(uint8_t* byte);
// One line with the line editor, on print line 0 and input line 0: as
// PAR_GetArguments, -4 once the session has ended.
int mnt_GetLine(int mask, int lower, ParArgs* a, int32_t timeout, ParHistory* h);
// True once the console has moved since the login began.
bool mnt_SessionEnded(void);
// mt_printf for a long output of the session (a dump): waits for room in the
// print queue instead of having the text cut; gives up waiting once the
// session has ended or the queue has made no room for 8 s.
int mnt_printf_wait(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Writes the closing banner straight on a COMM line: the line monitor, for a
// session whose console it moves away from that line.
void mnt_ClosingBannerOn(int comm);
// The console's line history ("\n\rmain> ", 10 entries).
extern ParHistory k_stack;

// Console password: setting "MNTPW" (a salted digest), default "wubzo".
constexpr const char* MNT_PW_KEY = "MNTPW";
constexpr const char* MNT_PW_DEFAULT = "wubzo";
// Pause after the n-th wrong password in a row (n >= 1), in 10 ms ticks:
// 1 s doubling to 8 s.
int32_t mnt_PasswordPauseTicks(int wrong);

void uart_InitDisplay(void);
void mnt_DisplayGreetingPassword(void);
void mnt_DisplayGreetingMain(void);
void uart_HelpFunc(ParArgs* a);
void uart_SHelpFunc(ParArgs* a);
extern const char* const uartLsString[];
extern const char* const uartShelpString[];

// Decimal value of a text of digits; 0 for an empty text. A character other
// than a digit, more than 10 digits or a value past 32 bits prints
// " invalid message number\r\n\r\n" and gives 0.
uint32_t char2num(const char* text);
// The same for a field of at most `max`: false (after the error text) when
// the text is no number of that range; an empty text is 0.
bool mnt_number(const char* text, uint32_t max, uint32_t* out);
// Value of one hexadecimal digit; 0xFFFF for any other character.
uint16_t deximalToHex(char ch);

extern const char g_ascLastUpdateTime[];
extern const char g_ascLastUpdateDate[];

// ---- System, network and trace commands ----

extern std::atomic<uint8_t> tr2_Flag;  // FTP transfer trace
extern std::atomic<uint8_t> tr3_Flag;  // web and download trace
extern std::atomic<uint8_t> g_MultiCmd;  // multicast trace

void uart_Print_Version(ParArgs* a);
void uart_NSSetting(ParArgs* a);
void uart_NRDisplay(ParArgs* a);
void mnt_TraceSettingEx(ParArgs* a);
void set_dbg_level(ParArgs* a);
void uart_SetNullPackets(ParArgs* a);
void mnt_ClearWebPw(ParArgs* a);
void mnt_ud_trace(ParArgs* a);
void mnt_ProcTrace(ParArgs* a);
void mnt_DisplayThreads(void);
void mnt_Ping(ParArgs* a);
void uart_LogHandle(ParArgs* a);
void uart_FaultTest(ParArgs* a);
void mnt_ResetFunc(ParArgs* a);
void mnt_ShellProc(ParArgs* a);
void mnt_ShellProcDF(ParArgs* a);
void mnt_iptable(ParArgs* a);
void mnt_led_function_change_test(ParArgs* a);

void mnt_DumpPrint(const char* block, int len);
int uart_check_ipaddr(const char* text);
const char* mnt_getargline(const ParArgs* a, const char* text);
// Waits for one key of the session (the y/n questions): the key; -4 the
// session has ended; -5 one hour without a key.
int mnt_getkey(void);

// ---- Memory inspector ----

int getmemorymspnotused(uint32_t* start, uint32_t* len);
int getmemorymspsmi(uint32_t* start, uint32_t* len);
uint32_t buls_getregmemory_pa(void);
uint8_t* buls_getregmemory_va(void);
uint32_t buls_getregmemory_size(void);
uint32_t buls_getmspmemory_pa(void);
uint8_t* buls_getmspmemory_va(void);
uint32_t buls_getmspmemory_size(void);
int buls_valid_mspmemory(void);
uint32_t buls_getmspsmi_pa(void);
uint8_t* buls_getmspsmi_va(void);
uint32_t buls_getmspsmi_size(void);
int buls_valid_mspsmi(void);
void mnt_MemoryDump_(ParArgs* a);
void mnt_MemorySet(ParArgs* a);
