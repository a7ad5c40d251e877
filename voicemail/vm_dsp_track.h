// Tracking of the voice-mail application's DSP requests: request ids, the
// expected result of each request and the completion check; thin wrappers
// for the threads, mutexes and semaphores of the playback threads.
//
// Locks: mutex_g (recursive) guards the request tracking and is a leaf;
// mutex_connection_g (recursive) is taken nowhere at present.
#pragma once
#include <pthread.h>
#include <semaphore.h>

#include <cstdint>

#include "VAPI/common/ut/ut.h"
#include "VAPI/common/vapi/vapi.h"

// Expected answer of one request.
struct SResultNode {
    VapiStatus iExpResult;     // expected result (0)
    uint8_t ucIndex;           // index of the request's command
    uint8_t ucLen;             // its length
    uint8_t ucClass;
    uint8_t ucRespType;        // 0x79 for trace-class commands (type 0x74), else 2
    uint16_t usFcode;
    uint32_t uiConId;
    uint8_t ucCmdLevel;
    uint32_t uiReqId;
    bool bHasFifo;             // the request carried a command to compare with
};

extern SAvlTree* pstTree_g;
extern SIpAddrInfo stIPAddrInfo1_g;  // the DSP's address: the board's own
extern uint32_t uiReqId_g;
extern pthread_mutex_t* mutex_g;
extern pthread_mutex_t* mutex_connection_g;
extern sem_t* mainSemId;
extern uint32_t uiCleanUpFlag_g;
extern uint32_t uiCmdRecvd_g;
extern uint8_t ucTestStatus_g;
extern int ulPosixPrioMinVal_g, ulPosixPrioMaxVal_g, ulPrioMinVal_g, ulPrioMaxVal_g;

void GlobalInit(void);
uint32_t GenerateReqId(void);
void InitRequestStruct(SRequest* req, PFNReqCompletionCallback cb, uint8_t async);
// Records the expected result of request `req_id`; `msg` (may be null) is the
// command whose answer is expected. 0, or -1 when nothing could be recorded.
int AddResNode(SResultNode** out, uint32_t con_id, uint8_t level, uint32_t req_id, const SGtlMsg* msg);
int AddResultNode(SResultNode** out, uint32_t con_id, uint8_t level, uint32_t req_id, const SGtlMsg* msg);
void CheckResult_PEP(uint32_t con_id, uint8_t level, VapiStatus result, void* data, uint32_t len,
                     uint32_t req_id);
void CleanUp(SResultNode* node, uint8_t delete_tree, uint8_t close_library);

int initPthrAttr(pthread_attr_t* attr, int prio);
int tc_pthread_create(pthread_t* t, pthread_attr_t* attr, void* (*fn)(void*), void* arg);
int tc_pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* a);
int tc_pthread_mutex_lock(pthread_mutex_t* m);
int tc_pthread_mutex_unlock(pthread_mutex_t* m);
int tc_sem_init(sem_t* s, int shared, unsigned value);
int tc_sem_destroy(sem_t* s);
int tc_pthread_detach(pthread_t t);
[[noreturn]] void tc_pthread_exit(void* v);

void ConnEventCallback_0(uint32_t code, SVapiEventInfo* info);
void ConnEventCallback_1(uint32_t code, SVapiEventInfo* info);
void DevEventCallback(uint32_t code, SVapiEventInfo* info);
void GenericEventCallback(uint32_t code, SVapiEventInfo* info);
void EventCallback(uint32_t code, SVapiEventInfo* info);
void PrintEventInfo(const SVapiEventInfo* info);

// Connections whose ids come from a counter (modulo 32, resp. 288); the id,
// or -1.
int CreatePOTSEndPoint(uint32_t device, uint8_t async, uint16_t type);
int CreateT1EndPoint(uint32_t device, uint8_t async);
