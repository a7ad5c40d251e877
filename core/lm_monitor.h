// Line monitor: drains the print lines and fills the input lines, and runs
// the TCP maintenance server with its logins.
#pragma once
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/par_editor.h"

constexpr int LM_TCP_PORT = 5003;
constexpr int LM_TCP_SLOTS = 5;
constexpr int32_t LM_LOGIN_IDLE_TICKS = 6000;  // 60 s in 10 ms ticks
constexpr int LM_MAX_TRIES = 5;
constexpr uint16_t LM_SVC_SOCKET = 0xFFFF;

enum LmEventCode : uint16_t {
    LM_EV_REFUSED = 1,       // five wrong passwords
    LM_EV_IDLE = 2,          // 60 s without a key
    LM_EV_LINE_FAILED = 3,   // the line failed while reading
    LM_EV_TAKE_CONSOLE = 10,
    LM_EV_TAKE_PRINT1 = 11,
    LM_EV_TAKE_PRINT1B = 12,
    LM_EV_ACCEPTED = 13,     // TCP password accepted
    LM_EV_SVC_TAKEBACK = 14, // service password given on the serial port
};

struct TcpLineSlot {
    std::atomic<int32_t> state{-1};  // -1 free, 0 allocated, 1 login thread started
    pthread_t thread{};
    int32_t sock = -1;               // -1 for the serial service instance
    int32_t comm = -1;
    int32_t prn_taken = -1;
    int32_t inp_taken = -1;
    std::atomic<bool> stop{false};   // asks the login thread to end
};
extern TcpLineSlot g_TcpLine[LM_TCP_SLOTS];
extern pthread_t taskLineMon;
extern std::atomic<int> g_LmonInitialized;

// Passwords of the line monitor: settings kept as salted digests.
enum LmPassword { LM_PW_TCP_SHORT = 0, LM_PW_TCP_LONG, LM_PW_SVC_SHORT, LM_PW_SVC_LONG, LM_PW_COUNT };
// Configuration key of a password setting.
const char* lm_PasswordKey(int which);
// Stores a new password (lower-cased) as a salted digest; the configuration
// store's result.
int lm_SetPassword(int which, const char* plain);
// 1 when `word` is the password of the setting `key` (default `dflt` while
// the setting is missing or unreadable), compared as a whole word.
int lm_PasswordMatches(const char* key, const char* dflt, const char* word);
// Stores the salted digest of `dflt` under `key` when the key is missing.
void lm_PasswordDefault(const char* key, const char* dflt);
// The salted digest text of a password (as typed, case kept) into out, which
// holds LM_PW_DIGEST_TEXT + 1 characters; false when none could be made.
constexpr int LM_PW_DIGEST_TEXT = 81;
bool lm_PasswordDigest(const char* plain, char* out, int size);
// True when `word` is the password of a salted digest text.
bool lm_PasswordDigestMatches(const char* digest, const char* word);

int LMON_Initialize(int unused);
void* LMON_Task(void* unused);
int lm_CheckLineState(int* count, TcpLineSlot** svc);
void* TcpLine_Task(void* slot);
int lm_GetArguments(int comm, int mask, int lower, ParArgs* a, const std::atomic<bool>* stop = nullptr);
int lm_CreateThread(TcpLineSlot* s);
int lm_DeleteThread(TcpLineSlot* s);
TcpLineSlot* lm_AllocTcpLine(void);
void lm_FreeTcpLine(TcpLineSlot* s);
TcpLineSlot* lm_SearchTcpLineByFd(int sock);
TcpLineSlot* lm_SearchTcpLineByLineId(int comm);
int lm_GetClient(int lsock, int* count);
int lm_MakeNewLine(int sock);
void lm_CloseLine(int comm);
void lm_RecoverToSvc(TcpLineSlot* s);
int lm_CheckTimeOut(int32_t start, int32_t ticks);
// Monotonic time in 10 ms ticks (signed 32-bit, wrapping).
int32_t lm_gettimeby10ms(void);
// Replaces the time source (null: the monotonic clock again).
void lm_SetTimeSource(int32_t (*fn)(void));
int lm_UpdateLoopCounter(int reset);
int lm_Pid(int set);
int lm_Initialized(void);
int lm_SendEventPhyLinkCheck(uint8_t b);
void lm_DisplayRtcMinute(void);
int lm_procTelnetCommans(int comm, int idle_ms);
// Queues a line-monitor event (sender socket, code); 0 sent.
int lm_SendEvent(uint16_t sock, uint16_t code, const std::atomic<bool>* stop = nullptr);
