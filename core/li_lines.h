// Print and input lines of the console, the console print functions and the
// console start-up thread.
#pragma once
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstdint>
#include <mutex>

constexpr int LI_LINES = 10;
constexpr int LI_TEXT_MAX = 2048;        // one print message
constexpr int LI_INPUT_BUF = 1028;       // input record buffer: type word and the byte
constexpr int LI_PRN_CLOSED = -1;
constexpr int LI_INP_CLOSED = -2;
constexpr uint32_t LI_KEY_BASE = 0x33550000u;

// One print line.
struct LiPrnDrv {
    std::atomic<int32_t> comm{LI_PRN_CLOSED};
    std::atomic<int32_t> backup{LI_PRN_CLOSED};
    std::atomic<uint8_t> accept{0};
    std::atomic<uint8_t> drain{0};
    std::atomic<uint8_t> blocking{0};
    uint32_t qsize = 0;
    std::recursive_mutex lock;
    int qid = -1;
    long mtype = 0;
    // Texts the program has queued on the line and the pump has not taken
    // yet: an idle pump skips the queue while it is 0.
    std::atomic<int32_t> pending{0};
    // Type word followed by up to qsize text bytes. Plain heap memory: the
    // record outlives every thread that prints, even at program exit.
    uint8_t* msgbuf = nullptr;
};

// One input line.
struct LiInpDrv {
    std::atomic<int32_t> comm{LI_INP_CLOSED};
    std::atomic<int32_t> backup{LI_INP_CLOSED};
    std::atomic<uint8_t> accept{0};
    std::atomic<uint8_t> get{0};
    std::atomic<uint8_t> blocking{0};
    std::atomic<uint8_t> locked{0};
    uint32_t qsize = 0;
    int qid = -1;
    long mtype = 0;
    uint8_t* buf = nullptr;  // LI_INPUT_BUF bytes
    // Counts the moves of the line to another COMM line: a reader that sees
    // it change knows the line it was reading from has gone.
    std::atomic<uint32_t> moves{0};
    // Bytes put on the line and not taken yet (1 at open: the first read
    // asks the queue): an idle reader skips the queue while it is 0.
    std::atomic<int32_t> pending{0};
};

extern LiPrnDrv g_PrnDrv[LI_LINES];
extern LiInpDrv g_InpDrv[LI_LINES];

// Queue keys and message types of the line system.
uint32_t seed_genMsgKey(void);
long seed_genMsgType(void);
// Creates (or takes over) the queue of the next key with a byte limit.
int li_CreateQueue(uint32_t key, uint32_t bytes);

// Print lines.
long LI_PrnInitialize(int unused);
int LI_OpenPrint(int line, int comm, uint32_t qsize, int blocking);
int LI_ClosePrint(int line);
int LI_GetPrintLine(int line);
int LI_ChangePrintLine(int line, int comm);
int LI_ChangeAllPrintLine(int comm);
int LI_RecoverBackupPrintLine(void);
int LI_ChangePrintState(int line, int drain, int accept, int blocking, int op);
int LI_DisablePrintLine(int comm, int spare);
int LI_EnablePrintLine(int comm, int spare);
int LI_PutStringPrn(int line, const void* text, int len);
int LI_PutCharPrn(int line, int ch);
int LI_GetStringPrn(int line, uint8_t* buf /* LI_TEXT_MAX bytes */);
int LI_PrintAll(void);
// Writes the texts queued on a print line to its COMM line at once (the
// line monitor, before it moves the line away); the bytes written, -1 when
// the line is closed.
int LI_FlushPrintLine(int line);
// Waits until a print line has room for a text of `len` bytes, for a writer
// that would rather wait than have its text cut. False when the line is
// closed, when `give_up` (asked every millisecond, may be null) says so, or
// when the line has made no room for `stall_ms` milliseconds.
bool LI_WaitPrnRoom(int line, int len, bool (*give_up)(void), int stall_ms);
// Ties what the calling thread prints on print line `prn` to input line
// `inp` as it stood at `moves` (LI_GetInputMoves): once that input line has
// moved to another COMM line or closed, the thread's texts on `prn` are
// dropped, so that a console session's output never follows the console to
// the line it moved to. `prn` -1 unties.
void LI_TieOutput(int prn, int inp, uint32_t moves);
void LI_PrintUdpTraceEvt(void);
void LI_PrintUdpTraceData(const uint8_t* text, int len);
int LI_PrintInitUdpTrace(void);
int LI_PrintSetupUdpTrace(uint32_t addr, uint16_t port, uint8_t a, uint8_t b, uint8_t c);
int LI_PrintGetUdpTrace(void);

// Input lines.
int LI_InpInitialize(int unused);
int LI_OpenInput(int line, int comm, uint32_t qsize, int blocking);
int LI_CloseInput(int line);
int LI_GetIputLine(int line);
int LI_ChangeIputLine(int line, int comm);
int LI_ChangeInputState(int line, int get, int accept, int blocking, int op);
int LI_LockInputLine(int line);
int LI_UnlockInputLine(int line);
int LI_GetInputMode(int line);
int LI_PutCharInput(int line);
int LI_GetCharInput(int line, uint8_t* byte);
int LI_ResetInput(int line);
int LI_PutCharAll(void);
// Number of moves of an input line (see LiInpDrv::moves). A move to another
// COMM line discards the bytes queued from the old one.
uint32_t LI_GetInputMoves(int line);
// LI_GetCharInput for a reader that started at `moves`: -4 (nothing taken)
// once the line is closed or has moved since.
int LI_GetCharInputSince(int line, uint8_t* byte, uint32_t moves);

// Console print functions (at most 2048 bytes each, prefix included).
int lm_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vm_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vm_printf_raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int dm_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int vp_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int ht_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int mt_putstring(const void* text, int len);
int mt_putchar(int ch);
int mt_getchar(uint8_t* byte);
int mt_flush(void);
int RdPsysTrcStackLog(void);

// Start-up.
extern pthread_t tskINIT;
extern std::atomic<int> g_CntWaitInitComp;
extern std::atomic<int> g_CntWaitDspDetect;
void* Init_Task(void* unused);
int UL_OpenLineDefault(void);
int WaitTaskStartEventNormal(void);
int WaitTaskStartEvent(void);
// Alternative entry (nothing calls it on this board): platform 12 or 15.
extern int g_siMaxCall;
int Application_Initialize(int platform);
