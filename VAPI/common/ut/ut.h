// Utilities of the DSP library: containers (AVL tree, list, sorted array,
// link list), OS wrappers (threads, semaphores, mutexes), the one-second
// timer service and the per-module logging.
#pragma once
#include <pthread.h>
#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// ---- logging -------------------------------------------------------------
// Modules of the threshold table.
enum {
    VAPI = 0,   // the API layer
    VCORE = 1,  // request engine and command builders
    GTL = 2,    // transport
    TETH = 2,   // CSME adapter (part of the transport)
    UT = 3,     // utilities
    APPITF = 4  // the application's DSP glue
};
constexpr int UT_MODULE_COUNT = 8;
constexpr int UT_LOG_LINE_MAX = 150;  // longer lines are dropped

// Threshold per module: a trace line of level L of module m is printed when
// aucSeverity_g[m] <= L. All 7 at start.
extern std::atomic<uint8_t> aucSeverity_g[UT_MODULE_COUNT];

void UT_VxLog(int module, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void UT_ErrorLog(int module, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void UT_SetDebugLevel(int module, int level);
int UT_InitLog(void);
int UT_CloseLog(void);

// Trace line with its threshold test at the call site.
#define UT_Log(module, level, ...)                                         \
    do {                                                                   \
        if (aucSeverity_g[(module)] <= (level)) UT_VxLog((module), (level), __VA_ARGS__); \
    } while (0)

// Internal consistency check naming the source file and line.
void UT_AssertFail(const char* expr, const char* file, int line);
#define UT_ASSERT(e) ((e) ? (void)0 : UT_AssertFail(#e, __FILE__, __LINE__))

// ---- OS wrappers -----------------------------------------------------------
struct SUtThread {
    pthread_t tid;
};
struct SUtSem {
    sem_t sem;
};
struct SUtMutex {
    pthread_mutex_t mutex;
};
typedef void* (*PFNUtThread)(void*);

constexpr uint32_t UT_WAIT_FOREVER = 0xFFFFFFFEu;

int UT_Init(void);
void UT_Close(void);
int UT_OSWInit(void);
void UT_OSWClose(void);
int UT_GetTimeOfDay(uint32_t* sec, uint32_t* nsec);

SUtThread* UT_ThreadCreate(PFNUtThread start, void* arg);
int UT_ThreadDetach(SUtThread* t);
int UT_ThreadCancel(SUtThread* t);
int UT_ThreadJoin(SUtThread* t);
void UT_ThreadTestCancel(void);

SUtSem* UT_SemInit(uint32_t initial);
int UT_SemWait(SUtSem* s, uint32_t ms);
int UT_SemPost(SUtSem* s);
int UT_SemDestroy(SUtSem* s);

SUtMutex* UT_MutexInit(void);
void UT_MutexDestroy(SUtMutex* m);
int UT_MutexLock(SUtMutex* m);
int UT_MutexUnLock(SUtMutex* m);

// ---- one-second timers -------------------------------------------------------
typedef void (*PFNUtTimerCb)(void*);
struct SUtTimer {
    uint32_t expiry;  // whole seconds from the service's base time
    PFNUtTimerCb callback;
    void* argument;
};

int UT_TimerInit(void);
void UT_TimerShutDown(void);
SUtTimer* UT_CreateTimer(void);
void UT_StartTimer(SUtTimer* t, uint32_t seconds, PFNUtTimerCb cb, void* arg);
void UT_StopTimer(SUtTimer* t);
void UT_DeleteTimer(SUtTimer* t);
void* UT_TimerThread(void*);

// ---- containers --------------------------------------------------------------
struct SAvlNode {
    SAvlNode* left;
    SAvlNode* right;
    int8_t balance;
    int32_t key;
    void* data;
};
typedef int (*PFNAvlCmp)(const SAvlNode*, const SAvlNode*);
struct SAvlTree {
    SAvlNode* root;
    PFNAvlCmp compare;
    SUtSem* semaphore;
};

SAvlTree* UT_CreateAVLTree(void);
int UT_AddToAVLTree(SAvlTree* tree, int32_t key, void* data);
int UT_RemFromAVLTree(SAvlTree* tree, int32_t key);
void* UT_SearchInAVLTree(SAvlTree* tree, int32_t key);
void UT_DeleteAVLTree(SAvlTree* tree);
int AVL_Cmpint(const SAvlNode* a, const SAvlNode* b);

// List of caller records linked through their first word.
struct SUtListLink {
    SUtListLink* next;
};
struct SUtList {
    void* head;
    void* tail;
    SUtSem* semaphore;
};
SUtList* UT_CreateList(void);
void UT_AddToTail(SUtList* list, void* record);
void UT_AddToFront(SUtList* list, void* record);
void UT_RemoveNode(SUtList* list, void* record);
void* UT_GetFrontNode(SUtList* list);
int UT_IsListEmpty(SUtList* list);
void UT_DelLinkedList(SUtList* list);

constexpr uint32_t UT_FREE_SLOT_KEY = 0xFFFFFFFEu;
struct SSortedElem {
    uint32_t key;
    void* value;
};
struct SSortedArray {
    SSortedElem* elements;
    uint32_t capacity;
    uint32_t count;
    SUtSem* semaphore;
};
SSortedArray* UT_CreateSortedArray(uint32_t capacity);
int UT_AddElement(SSortedArray* a, const SSortedElem* e);
int UT_RemElement(SSortedArray* a, const SSortedElem* e);
SSortedElem* UT_SearchElement(uint32_t key, SSortedArray* a);
void UT_DeleteSortedArray(SSortedArray* a);
void UT_SortArray(SSortedArray* a);

struct SLinkNode {
    uint32_t key;
    void* data;
    SLinkNode* next;
};
struct SLinkList {
    SLinkNode* head;
    SLinkNode* tail;
    uint32_t count;
};
SLinkList* UT_create_linklist(void);
int UT_add_node_beg(SLinkList* l, void* data, uint32_t key);
int UT_add_node_end(SLinkList* l, void* data, uint32_t key);
int UT_add_node_sorted(SLinkList* l, void* data, uint32_t key);
int UT_add_node_sorted_timer(SLinkList* l, void* data, uint32_t key);
void* UT_delete_node(SLinkList* l, void* data);
void* UT_delete_node_beg(SLinkList* l);
int UT_compare_first_entry(SLinkList* l, uint32_t value);
int UT_modulo_compare(uint32_t a, uint32_t b);
SLinkNode* UT_get_node_beg(SLinkList* l);
uint32_t UT_get_first_entry_ID(SLinkList* l);
void UT_display_lnl(SLinkList* l);

void* UT_calloc(size_t count, size_t size);
int UT_IsLittleEndian(void);
void UT_BtoLl(uint32_t* word);
