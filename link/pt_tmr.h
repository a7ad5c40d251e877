// Protocol timers of the link stack: one list sorted by expiry, run on the
// receive thread; keeps one acknowledged packet per destination in flight.
#pragma once
#include <sys/time.h>

#include <cstdint>

#include "core/ptmsgq.h"

typedef void (*TmrCallback)(int32_t id, uint32_t param, void* data);

struct TmrNode {
    int32_t siTmrID;
    struct timeval tRegTime;
    struct timeval tExpTime;
    uint32_t uiParam;
    void* pvData;
    ptMsgQHandle siMsgQ;
    TmrCallback pfnCallback;
    TmrNode* pstrNext;
};

constexpr int32_t PT_TMR_NONE = -256;
constexpr int32_t PT_TMR_OVL_SEND_WAIT = -13;
constexpr int32_t PT_TMR_OVL_SEND_DROP = -14;
constexpr int32_t PT_TMR_OVL_DROP = -15;
constexpr uint32_t PT_TMR_RETX_TAG = 0xCAFE0000u;
constexpr int PT_TMR_POOL = 60;

enum TmrInsertMode { TMR_INS_PLAIN = 0, TMR_INS_NEW_RETX = 1, TMR_INS_REREG = 2 };
enum TmrInsertResult {
    TMR_RES_REFUSED = 0, TMR_RES_PLAIN = 1, TMR_RES_WAITING = 2, TMR_RES_NEW_RETX = 3,
    TMR_RES_REREG_TOOK = 4, TMR_RES_REREG = 5
};

int ptTmrInitialize(void);
int ptTmrTerminate(void);
int32_t ptTmrRegister(uint32_t ms, uint32_t param, void* data, int queue, TmrCallback cb,
                      int mode, int* result);
int32_t ptTmrRegisterDrct(uint32_t ms, uint32_t param, void* data, int queue, TmrCallback cb,
                          int mode, int* result);
int ptTmrKill(int32_t id);
int ptTmrKillDrct(int32_t id);
// ACK for a sequence number from `addr` (host order; 0 matches any
// destination). The found entry is handed out in *data.
int ptTmrKillReTx(uint16_t seq, uint32_t addr, int move, void** data);
int ptTmrKillReTxDrct(uint16_t seq, uint32_t addr);
// NAK: the timer of that packet comes due now.
int ptTmrPrioReTx(uint16_t seq, uint32_t addr);
int ptTmrPrioReTxDrct(uint16_t seq, uint32_t addr);
int ptTmrKillAllDrct(void);
// Removes every retransmission timer (the transmit side stops); other
// timers stay.
int ptTmrKillAllReTx(void);
void ptTmrAppTimerProcess(void);
void ptTmrProcessTmrEvt(const TmrNode* node);
int ptTmrSetSPOpInfo(uint32_t type, uint32_t threshold);
int ptTmrMSleep(int ms);

// For tests and the console: sets the last ID given; the number of timers
// listed and of heap nodes.
void ptTmrSetLastTmrID(uint32_t id);
int ptTmrCount(void);
int ptTmrDynCount(void);
// Copies the listed timers in order (at most n); the number copied.
int ptTmrSnapshot(TmrNode* out, int n);
