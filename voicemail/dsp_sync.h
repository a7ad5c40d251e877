// Synchronous DSP commands on the transport layer of the DSP library: one
// command written with GTL_Write and waited for until its answer arrives on
// the transport's read callback `vp_gtlReadCB`, which an application that
// runs the transport itself registers. Nothing in the program uses this
// path; it stands beside the DSP library's own request engine.
#pragma once
#include <semaphore.h>

#include <cstdint>

#include "VAPI/common/vapi/vapi_types.h"

constexpr uint32_t VAPI_WAIT_FOREVER = static_cast<uint32_t>(-2);
constexpr int VAPI_SYNC_WAIT_MS = 2000;  // answer wait of a synchronous command
constexpr int VAPI_SYNC_LONG_MS = 200;   // an answer later than this is logged
constexpr int VAPI_SYNC_PARAMS = 64;     // parameters of one command at most
// Characters of a version line kept (g_ascMSPCode, g_ascSPUCode and
// g_ascT38Code of the board core, 32 bytes with the NUL).
constexpr int VAPI_VERSION_TEXT = 31;

// Sends one command (class, type, function code, `count` parameters) to a
// channel of a device and waits for its answer. The result by function code:
// 0x9310, 0x9312, 0x0010 the signed parameter 1 and 0x9331 parameter 4 (as
// int32_t), 0x0410 the parameter at `index` (int32_t), 0x0021 and 0x0022 the
// parameters from 1 as a text (two characters a word, NUL-ended), any other
// the parameters from 1 as 16-bit words; `out` may be null. 0, -1 (no memory
// or a bad argument, or no answer within the wait: the wait's result), -3
// (write failed) or -4 (waiter not stored).
int vapi_sendPassThruData(uint32_t device, uint8_t cls, uint8_t type, uint16_t channel, uint16_t fcode,
                          const uint16_t* params, int count, int index, void* out, uint32_t out_len);
// Read callback of the transport: hands each answer to its waiter.
void vp_gtlReadCB(uint32_t device, SGtlMsg* msg);
// The 16-bit parameter n of an answer command (at byte 8 + 2n) when its
// length byte covers it, else -1.
int vapi_getRespondedPara(const uint8_t* answer, int n, uint16_t* out);
// Waits on the semaphore up to `ms` milliseconds (VAPI_WAIT_FOREVER: no
// limit); 0, or -1 when the time ran out.
int vapi_semWaitMS(sem_t* sem, uint32_t ms);
// Millisecond of the current second, and the interval between two such
// values on a wrap of `wrap` (1000).
uint32_t RTC_RetrieveMS(void);
uint32_t RTC_GetInterval(uint32_t start, uint32_t end, uint32_t wrap);
// The first `max` fields of a version text separated by "_" as numbers;
// the number of fields that are numbers other than 0.
int vapi_btVersionDelimiter(const char* text, uint32_t* fields, int max);
// The SPU code version of device 0 (class 6, type 1, supervisor channel,
// 0x0022): its length when its first three fields are numbers other than 0
// (the text copied out), else 0.
int va_veryfySpuCodeVersion(char* out, uint32_t out_len);
int vapi_getSpuCodeVersion(char* out, uint32_t out_len);
