// Board support library: boot-environment access through "/dev/bootenv",
// the thread-name registry of the board kernel's Ethernet driver, the fault
// log "/fault_log.txt" and the symbol map "/etc/_app.map".
#pragma once
#include <cstddef>
#include <cstdint>

#include "core/board.h"
#include "driver/nvstore_ioctl.h"

// Descriptor of "/dev/bootenv" (opened on first use, kept), or -1.
extern int g_fdEnvMan;
int env_getEnvFd(void);

// name and value: 256-byte buffers. index -1 reads by name, n >= 0 the n-th
// variable (its name is written into name). An absent variable gives 0 and
// an empty value. -1 null buffer, -2 no device, -3 refused.
int getbootenv(char* name, char* value, int index);
// setbootenv, setthreadname, delthreadname, resizefaultlog: core/board.h.
int getflashsectorsize(uint32_t offset);
int getflashsectorenv(void);
int getflashsectordata(uint32_t offset, uint32_t size, void* buf);
int setflashsectordata(uint32_t offset, uint32_t size, const void* buf);
int getemacreg(uint32_t* regs);  // EMAC_REG_COUNT words

// ---- Thread-name registry ----
// Private interface requests of the board kernel's Ethernet driver on "eth0".
constexpr unsigned long SIOC_THREADNAME = 0x89FA;
constexpr unsigned long SIOC_TIMEDIFF = 0x89F9;
enum ThreadNameOp : uint8_t { TN_SET = 0, TN_DEL = 1, TN_GET = 2, TN_REV = 3 };
// The request in the interface request's data area: operation, the payload's
// address (big-endian, one pointer wide: 4 bytes on the board) and its length
// (big-endian u32).
struct ThreadNameReq {
    uint8_t op;
    uint8_t addr[sizeof(void*)];
    uint8_t len[4];
};
static_assert(sizeof(ThreadNameReq) <= 16, "fits the interface request's data area");
static_assert(sizeof(void*) != 4 || sizeof(ThreadNameReq) == 9, "board layout");
// Head of a set, delete or get payload; the name follows it. For a get, pid
// carries the selector -(n+1) out and the entry's process id back, tid is
// all ones.
struct ThreadNameHead {
    uint32_t pid;
    unsigned long tid;
};
static_assert(sizeof(void*) != 4 || sizeof(ThreadNameHead) == 8, "board layout");
constexpr int TN_NAME_MAX = 256;

void tn_put_be(uint8_t* p, uint64_t v, int n);
uint64_t tn_get_be(const uint8_t* p, int n);

// *pid in: entry number n (0, 1, ...); out: the entry's process id. *len in:
// room of name (at most 256), out: the name's length. 0; -1 null buffer,
// -2 no socket, -3 no such entry.
int getthreadname(int* pid, char* name, int* len);
int setrevision(const char* text);
int settimedifference(int32_t diff);

// ---- Fault log ----
constexpr const char* FAULT_LOG_PATH = "/fault_log.txt";
constexpr const char* FAULT_LOG_TMP = "/_fault_log.txt";
// op n >= 0: copy count records from n into buf (at most buflen bytes, NUL
// included), with or without stack dumps; -1 record count; -2 buffer size for
// one record; -3 delete the log; -4 PC of record `count` into buf (9 bytes).
int getfaultlog(int op, int count, char* buf, int buflen, int with_dump);

// ---- Symbol map ----
constexpr const char* SYMBOL_MAP_PATH = "/etc/_app.map";
int getsymbol(const char* addr, char* line, int linelen);
