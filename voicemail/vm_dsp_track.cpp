// DSP request tracking and thread wrappers of the voice-mail application.
#include "voicemail/vm_dsp_track.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

#include "core/lines.h"
#include "core/callid_set.h"
#include "core/tarn_handlers.h"
#include "voicemail/voice_conn.h"

// Keeps one expected-answer node per tracked DSP request in an AVL tree keyed by request id, so
// that a completion can be matched to its request. AddResNode records the node, CheckResult_PEP
// finds it, compares the answer and frees it, and CleanUp drops a failed request's node or tears
// the tracking down. They work under mutex_g; while pstTree_g is null nothing is recorded and an
// arriving answer counts as unknown. A mismatch shows only in the log and in ucTestStatus_g. The
// rest wraps thread calls, logs events and opens connections.
SAvlTree* pstTree_g = nullptr;
SIpAddrInfo stIPAddrInfo1_g;
uint32_t uiReqId_g = 0;
namespace {
// Recursive, and there from the program's start.
pthread_mutex_t g_track_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
pthread_mutex_t g_connection_lock = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
}  // namespace
// Recursive because AddResNode holds it while AddResultNode, out of memory, calls CleanUp, which
// takes it again; a plain mutex would hang there.
pthread_mutex_t* mutex_g = &g_track_lock;
pthread_mutex_t* mutex_connection_g = &g_connection_lock;
sem_t* mainSemId = nullptr;
uint32_t uiCleanUpFlag_g = 0;
uint32_t uiCmdRecvd_g = 0;
uint8_t ucTestStatus_g = 1;
int ulPosixPrioMinVal_g, ulPosixPrioMaxVal_g, ulPrioMinVal_g, ulPrioMaxVal_g;

namespace {

constexpr int kLogModule = 4;  // the application's DSP glue
constexpr uint8_t kTraceCmdType = 0x74;

// Holds mutex_g for the request tracking.
struct TrackLock {
    TrackLock() { pthread_mutex_lock(mutex_g); }
    ~TrackLock() { pthread_mutex_unlock(mutex_g); }
    TrackLock(const TrackLock&) = delete;
    TrackLock& operator=(const TrackLock&) = delete;
};

// Low byte first: bytes 0x34 0x12 give 0x1234.
uint16_t fifo16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

}  // namespace

// Resets the tracking state without taking mutex_g, so it has to run before other threads track
// requests. g_local_ip is copied here, so it must be known by then.
void GlobalInit(void) {
    pstTree_g = nullptr;
    uiReqId_g = 0;
    uiCmdRecvd_g = 0;
    ucTestStatus_g = 1;
    uiCleanUpFlag_g = 0;
    stIPAddrInfo1_g = SIpAddrInfo{};
    stIPAddrInfo1_g.ucAddrCount = 1;
    stIPAddrInfo1_g.ucMode = 0;
    stIPAddrInfo1_g.auiIpAddr[0] = g_local_ip;
    // A second call keeps the existing semaphore and its count. It starts at 0, so a wait blocks
    // until a post; mainSemId stays null if it cannot be created.
    if (mainSemId == nullptr) {
        mainSemId = new (std::nothrow) sem_t;
        if (mainSemId && sem_init(mainSemId, 0, 0) != 0) {
            delete mainSemId;
            mainSemId = nullptr;
        }
    }
    ulPosixPrioMinVal_g = sched_get_priority_min(SCHED_FIFO);
    ulPosixPrioMaxVal_g = sched_get_priority_max(SCHED_FIFO);
    ulPrioMinVal_g = ulPosixPrioMinVal_g;
    ulPrioMaxVal_g = ulPosixPrioMaxVal_g;
}

// Counts up under the lock, so two threads do not draw the same id; the first after GlobalInit is
// 1.
uint32_t GenerateReqId(void) {
    TrackLock l;
    return ++uiReqId_g;
}

// Only async equal to 1 gets an id and a callback; otherwise the structure stays exactly as the
// caller filled it.
void InitRequestStruct(SRequest* req, PFNReqCompletionCallback cb, uint8_t async) {
    if (req == nullptr || async != 1) return;
    req->uiReqId = GenerateReqId();
    req->pfnReqCompletionCallback = cb;
}

int AddResultNode(SResultNode** out, uint32_t con_id, uint8_t level, uint32_t req_id, const SGtlMsg* msg) {
    auto* n = new (std::nothrow) SResultNode{};
    if (n == nullptr) {
        UT_VxLog(kLogModule, 6, "TEST AddResultNode:Cannot Allocate Memory to the result node\n");
        // Running out of memory ends the tracking: the tree is deleted and the DSP library closed,
        // unless an earlier CleanUp has already set its flag.
        CleanUp(nullptr, 1, 1);
        return -1;
    }
    n->iExpResult = 0;
    n->uiConId = con_id;
    n->ucCmdLevel = level;
    n->uiReqId = req_id;
    // Six bytes are needed because the function code ends at f[5]; with fewer, bHasFifo stays
    // false and CheckResult_PEP compares no returned command.
    if (msg && msg->fifo && msg->param1 >= 6) {
        const uint8_t* f = msg->fifo;
        // Word layout: length and index, then type and class, then the code.
        n->ucLen = f[0];
        n->ucIndex = f[1];
        uint8_t type = f[2];
        n->ucClass = f[3];
        n->usFcode = fifo16(f + 4);
        n->ucRespType = type == kTraceCmdType ? 0x79 : 2;
        n->bHasFifo = true;
        if (n->ucLen == 0)
            UT_VxLog(kLogModule, 6, "AddResultNode:\nuiCounter=%d\npastFifo[uiCounter].ucLen = 0\r\n", 0);
    }
    *out = n;
    return 0;
}

// On success the tree and *out point to the same node, which CheckResult_PEP deletes when the
// answer comes, so *out must not be used after that. Creation and insertion share one hold of the
// lock, so an answer cannot be looked up in between.
int AddResNode(SResultNode** out, uint32_t con_id, uint8_t level, uint32_t req_id, const SGtlMsg* msg) {
    if (out == nullptr) return -1;
    *out = nullptr;
    TrackLock l;
    if (pstTree_g == nullptr) return -1;  // nothing is tracked without a tree
    if (AddResultNode(out, con_id, level, req_id, msg) != 0) return -1;
    if (UT_AddToAVLTree(pstTree_g, static_cast<int32_t>(req_id), *out) != 0) {
        delete *out;
        *out = nullptr;
        return -1;
    }
    return 0;
}

// ucTestStatus_g only falls to 0 here and GlobalInit sets it back to 1, so one bad answer marks
// the whole run. A wrong connection or level does not end the check; the result is still compared.
void CheckResult_PEP(uint32_t con_id, uint8_t level, VapiStatus result, void* data, uint32_t len,
                     uint32_t req_id) {
    TrackLock l;
    auto* n = pstTree_g ? static_cast<SResultNode*>(UT_SearchInAVLTree(pstTree_g, static_cast<int32_t>(req_id)))
                        : nullptr;
    if (n == nullptr) {
        UT_VxLog(kLogModule, 6,
                 "TEST CheckResult_PEP: Unknown response for ReqId %d\nuiConId=%lu\nucCmdLevel=%dResult=%d\npvRetData=%p\n",
                 static_cast<int>(req_id), static_cast<unsigned long>(con_id), level, result, data);
        ucTestStatus_g = 0;
        return;
    }
    uiCmdRecvd_g++;
    if (con_id != n->uiConId || level != n->ucCmdLevel) {
        UT_VxLog(kLogModule, 6, "TEST CheckResult_PEP: Unexpected ConId or Cmd Level\n");
        UT_VxLog(kLogModule, 6,
                 "TEST CheckResult_PEP: Exp ConId %u, Exp CmdLevel %u Actual ConId %u Actual Cmd Level %u\n",
                 n->uiConId, n->ucCmdLevel, con_id, level);
        ucTestStatus_g = 0;
    }
    if (data == nullptr || len == 0) {
        if (result == n->iExpResult) {
            UT_VxLog(kLogModule, 1, "TEST CheckResult_PEP: Results Matched for Request %u \n", req_id);
        } else {
            UT_VxLog(kLogModule, 6, "TEST CheckResult_PEP: Result mismatch\nExpected=%d, received=%d", n->iExpResult,
                     result);
            ucTestStatus_g = 0;
        }
    } else if (n->bHasFifo && len >= 10) {
        // Ten bytes cover the word at f[8], which is checked against 0 only if result, class, type
        // and function code match the node.
        const uint8_t* f = static_cast<const uint8_t*>(data);
        bool head = result == n->iExpResult && f[3] == n->ucClass && f[2] == n->ucRespType &&
                    fifo16(f + 4) == n->usFcode;
        if (head && fifo16(f + 8) != 0) {
            UT_VxLog(kLogModule, 6,
                     "TEST CheckResult_PEP: The returned Fifo doesn't match that expected\nExpected param1 = %hd, Received=%hd\n",
                     static_cast<short>(0), static_cast<short>(fifo16(f + 8)));
            ucTestStatus_g = 0;
        }
    }
    // Taken out before the delete, so the tree holds no freed node; a second answer with this id
    // is then unknown.
    UT_RemFromAVLTree(pstTree_g, static_cast<int32_t>(req_id));
    delete n;
    UT_VxLog(kLogModule, 1, "CheckResult_PEP :EXIT\tTag:%d\n", static_cast<int>(req_id));
}

void CleanUp(SResultNode* node, uint8_t delete_tree, uint8_t close_library) {
    TrackLock l;
    // Removed only if the tree's entry for the id is this very node, so freeing a node that was
    // never inserted does not disturb another entry.
    if (node && pstTree_g) {
        // A request that failed keeps no expected-result node.
        if (UT_SearchInAVLTree(pstTree_g, static_cast<int32_t>(node->uiReqId)) == node)
            UT_RemFromAVLTree(pstTree_g, static_cast<int32_t>(node->uiReqId));
    }
    delete node;
    // The first call sets the flag and later ones only free their node until GlobalInit clears it,
    // so the library is not closed twice.
    if (uiCleanUpFlag_g) return;
    uiCleanUpFlag_g = 1;
    if (delete_tree && pstTree_g) {
        UT_DeleteAVLTree(pstTree_g);
        pstTree_g = nullptr;
    }
    if (close_library) VAPI_Close();
}

// Returns 0, -1 for a null attribute, or the error number of the pthread call that failed. A
// negative prio keeps default scheduling.
int initPthrAttr(pthread_attr_t* attr, int prio) {
    if (attr == nullptr) {
        UT_VxLog(kLogModule, 6, "ERROR: pAttr NULL.\n");
        return -1;
    }
    int rc = pthread_attr_init(attr);
    if (rc != 0) return rc;
    if (prio >= 0) {
        // Without explicit scheduling the thread would inherit its creator's policy and priority,
        // and the values set below would be ignored.
        if ((rc = pthread_attr_setinheritsched(attr, PTHREAD_EXPLICIT_SCHED)) != 0) {
            UT_VxLog(kLogModule, 6, "ERROR: pthread_attr_setinheritsched returned %d.\n", rc);
            return rc;
        }
        // The policy goes before the priority, which is valid only within its policy's range;
        // SCHED_OTHER on Linux allows just 0.
        if ((rc = pthread_attr_setschedpolicy(attr, SCHED_FIFO)) != 0) {
            UT_VxLog(kLogModule, 6, "ERROR: pthread_attr_setschedpolicy returned %d.\n", rc);
            return rc;
        }
        sched_param sp{};
        sp.sched_priority = prio;
        if ((rc = pthread_attr_setschedparam(attr, &sp)) != 0) {
            UT_VxLog(kLogModule, 6, "ERROR: pthread_attr_setschedparam returned %d.\n", rc);
            return rc;
        }
    }
    return pthread_attr_setdetachstate(attr, PTHREAD_CREATE_DETACHED);
}

int tc_pthread_create(pthread_t* t, pthread_attr_t* attr, void* (*fn)(void*), void* arg) {
    pthread_attr_t local;
    if (attr == nullptr) {
        pthread_attr_init(&local);
        pthread_attr_setdetachstate(&local, PTHREAD_CREATE_DETACHED);
        attr = &local;
    }
    int rc = pthread_create(t, attr, fn, arg);
    // The retry carries over the detach state alone, so a stack size set in attr does not apply to
    // it; rc then reports the second attempt.
    if (rc == EPERM) {
        // Real-time priority refused: the thread runs with default scheduling.
        int detached = PTHREAD_CREATE_DETACHED;
        pthread_attr_getdetachstate(attr, &detached);
        pthread_attr_t plain;
        pthread_attr_init(&plain);
        pthread_attr_setdetachstate(&plain, detached);
        mt_printf("playback thread: real-time priority refused, default scheduling\r\n");
        rc = pthread_create(t, &plain, fn, arg);
        pthread_attr_destroy(&plain);
    }
    if (attr == &local) pthread_attr_destroy(&local);
    return rc;
}

int tc_pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* a) { return pthread_mutex_init(m, a); }
int tc_pthread_mutex_lock(pthread_mutex_t* m) { return pthread_mutex_lock(m); }
int tc_pthread_mutex_unlock(pthread_mutex_t* m) { return pthread_mutex_unlock(m); }
int tc_sem_init(sem_t* s, int shared, unsigned value) { return sem_init(s, shared, value); }
int tc_sem_destroy(sem_t* s) { return sem_destroy(s); }
// Threads made with a null attribute or through initPthrAttr are already detached, and detaching
// twice is undefined. A thread created joinable stays joinable after this call.
int tc_pthread_detach(pthread_t) { return 0; }
void tc_pthread_exit(void* v) { pthread_exit(v); }

void EventCallback(uint32_t, SVapiEventInfo*) {}

void ConnEventCallback_0(uint32_t code, SVapiEventInfo* info) {
    UT_VxLog(kLogModule, 1, "Inside Conn Level Event Callback ConnEventCallback_0\n");
    EventCallback(code, info);
}

void ConnEventCallback_1(uint32_t code, SVapiEventInfo* info) {
    UT_VxLog(kLogModule, 1, "Inside Conn Level Event Callback ConnEventCallback_1\n");
    EventCallback(code, info);
}

void DevEventCallback(uint32_t code, SVapiEventInfo* info) {
    UT_VxLog(kLogModule, 1, "Inside Device Level Event Callback\n");
    EventCallback(code, info);
}

void GenericEventCallback(uint32_t code, SVapiEventInfo* info) {
    UT_VxLog(kLogModule, 1, "Inside Generic Event Callback\n");
    EventCallback(code, info);
}

void PrintEventInfo(const SVapiEventInfo* info) {
    if (info == nullptr) return;
    const SEvRaw& r = info->stRaw;
    UT_VxLog(kLogModule, 1, "************************************\n");
    if (r.ucLevel == 1)
        UT_VxLog(kLogModule, 1, "EventReceived for Device=%d\n", static_cast<int>(r.uiId));
    else
        UT_VxLog(kLogModule, 1, "EventReceived for Channel=%d\n", static_cast<int>(r.uiId));
    UT_VxLog(kLogModule, 1, "Index for Event=%d\n", r.ucIndex);
    UT_VxLog(kLogModule, 1, "Command Class=%d\n", r.ucClass);
    UT_VxLog(kLogModule, 1, "Command Type=%d\n", r.ucType);
    UT_VxLog(kLogModule, 1, "Function Code=%d\n", r.usFcode);
}

// Connections with ids of their own counters (nothing in the program calls
// them): at the timeslot of their id, POTS in the board's codec, T1 in
// mu-law.
int CreatePOTSEndPoint(uint32_t device, uint8_t async, uint16_t type) {
    // Atomic, so concurrent calls draw different counts; ids run from 0 to 31 and the 33rd call
    // gets 0 again.
    static std::atomic<uint32_t> next{0};
    uint32_t id = next.fetch_add(1) % 32;
    return vm_create_endpoint(id, device, async, type, static_cast<uint16_t>(id), g_TDMCodec,
                              "CreatePOTSEndPoint : Unable to create connection\n");
}

int CreateT1EndPoint(uint32_t device, uint8_t async) {
    static std::atomic<uint32_t> next{0};
    uint32_t id = next.fetch_add(1) % 288;
    return vm_create_endpoint(id, device, async, 2, static_cast<uint16_t>(id), 1, "Unable to create T1 connection\r\n");
}
