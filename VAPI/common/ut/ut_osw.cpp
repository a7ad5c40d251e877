// OS layer of the DSP library: threads, semaphores, mutexes, the time of
// day, the one-second timer service and the per-module logging.
#include <errno.h>
#include <sys/time.h>
#include <time.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "VAPI/common/ut/ut.h"
#include "core/lines.h"

// ---------------------------------------------------------------- logging

std::atomic<uint8_t> aucSeverity_g[UT_MODULE_COUNT] = {{7}, {7}, {7}, {7}, {7}, {7}, {7}, {7}};
// Guards writes to the severity table. It is null before UT_InitLog and after UT_CloseLog, and
// UT_SetDebugLevel then writes without a lock.
static SUtSem* pstDebugSem_g = nullptr;

// Formats one line into a 152-byte buffer; false when it is longer than
// 150 characters (such lines are dropped).
static bool format_line(char (&line)[UT_LOG_LINE_MAX + 2], const char* fmt, va_list ap) {
    // vsnprintf returns the length the whole text needs, not what it stored, so a 200-character
    // line gives 200 and is refused instead of being printed cut short.
    int n = std::vsnprintf(line, sizeof line, fmt, ap);
    return n >= 0 && n <= UT_LOG_LINE_MAX;
}

void UT_VxLog(int, int, const char* fmt, ...) {
    char line[UT_LOG_LINE_MAX + 2];
    va_list ap;
    va_start(ap, fmt);
    bool ok = format_line(line, fmt, ap);
    va_end(ap);
    // The finished text is passed as an argument, because a percent sign in it would be read as a
    // conversion if it were the format.
    if (ok) mt_printf("%s", line);
}

void UT_ErrorLog(int, const char* fmt, ...) {
    char line[UT_LOG_LINE_MAX + 2];
    va_list ap;
    va_start(ap, fmt);
    bool ok = format_line(line, fmt, ap);
    va_end(ap);
    if (ok) std::printf("%s", line);
}

// The module number is ignored: one call sets the level of the whole table. The level is cut to
// eight bits, so 256 would store 0.
void UT_SetDebugLevel(int, int level) {
    if (pstDebugSem_g) UT_SemWait(pstDebugSem_g, UT_WAIT_FOREVER);
    for (auto& s : aucSeverity_g) s = static_cast<uint8_t>(level);
    if (pstDebugSem_g) UT_SemPost(pstDebugSem_g);
}

int UT_InitLog(void) {
    if (pstDebugSem_g == nullptr) pstDebugSem_g = UT_SemInit(1);
    return 0;
}

int UT_CloseLog(void) {
    if (pstDebugSem_g) {
        UT_SemDestroy(pstDebugSem_g);
        pstDebugSem_g = nullptr;
    }
    return 0;
}

void UT_AssertFail(const char* expr, const char* file, int line) {
    std::printf("Assertion failed: %s, file %s, line %d\r\n", expr, file, line);
    // abort need not flush stdio buffers, so without this the message could be lost.
    std::fflush(stdout);
    std::abort();
}

// ---------------------------------------------------------------- start, stop

int UT_OSWInit(void) {
    UT_TimerInit();
    return UT_InitLog();
}

void UT_OSWClose(void) {
    // The timer thread is joined first, so no timer callback is still running when the log
    // semaphore is destroyed.
    UT_TimerShutDown();
    UT_CloseLog();
}

int UT_Init(void) { return UT_OSWInit(); }
void UT_Close(void) { UT_OSWClose(); }

int UT_GetTimeOfDay(uint32_t* sec, uint32_t* nsec) {
    struct timeval tv;
    int r = gettimeofday(&tv, nullptr);
    if (sec) *sec = static_cast<uint32_t>(tv.tv_sec);
    if (nsec) *nsec = static_cast<uint32_t>(tv.tv_usec) * 1000u;
    return r;
}

// ---------------------------------------------------------------- threads

SUtThread* UT_ThreadCreate(PFNUtThread start, void* arg) {
    // The caller owns the returned record. Neither joining nor detaching frees it, which is why
    // UT_TimerShutDown frees it after the join.
    SUtThread* t = static_cast<SUtThread*>(UT_calloc(1, sizeof(SUtThread)));
    if (t == nullptr) return nullptr;
    // The new thread may run before this function returns, so it must not count on the caller
    // having stored the pointer yet.
    if (pthread_create(&t->tid, nullptr, start, arg) != 0) {
        std::free(t);
        return nullptr;
    }
    return t;
}

int UT_ThreadDetach(SUtThread* t) { return t ? pthread_detach(t->tid) : -1; }
int UT_ThreadCancel(SUtThread* t) { return t ? pthread_cancel(t->tid) : -1; }
int UT_ThreadJoin(SUtThread* t) { return t ? pthread_join(t->tid, nullptr) : -1; }
void UT_ThreadTestCancel(void) { pthread_testcancel(); }

// ---------------------------------------------------------------- semaphores

SUtSem* UT_SemInit(uint32_t initial) {
    SUtSem* s = static_cast<SUtSem*>(UT_calloc(1, sizeof(SUtSem)));
    if (s == nullptr) return nullptr;
    if (sem_init(&s->sem, 0, initial) != 0) {
        std::free(s);
        return nullptr;
    }
    return s;
}

// Returns 0 only when the semaphore was taken. With ms 0 the deadline is already reached, so the
// call takes a free semaphore or fails at once.
int UT_SemWait(SUtSem* s, uint32_t ms) {
    if (s == nullptr) {
        UT_ErrorLog(UT, "UT_SemWait:SSem pointer is NULL\r\n");
        return -1;
    }
    if (ms == UT_WAIT_FOREVER) {
        int r;
        // A signal handler can interrupt the wait with EINTR; returning then would send the caller
        // on without the semaphore.
        while ((r = sem_wait(&s->sem)) != 0 && errno == EINTR) {
        }
        return r;
    }
    struct timeval now;
    // sem_timedwait expects an absolute time on the realtime clock, so the deadline starts from
    // the time of day.
    gettimeofday(&now, nullptr);
    struct timespec dl;
    dl.tv_sec = now.tv_sec + ms / 1000;
    long msec = static_cast<long>(ms % 1000) + now.tv_usec / 1000;
    // tv_nsec must stay below one second. For ms 2700 at 10.600 s the sum is 700 + 600 = 1300,
    // which gives 13 s and 300 ms. Both parts are below 1000, so one carry is enough.
    if (msec >= 1000) {
        dl.tv_sec += 1;
        msec -= 1000;
    }
    dl.tv_nsec = msec * 1000000L;
    int r;
    while ((r = sem_timedwait(&s->sem, &dl)) != 0 && errno == EINTR) {
    }
    if (r != 0) {
        // A wait that ran out did not take the semaphore: reported as failure.
        UT_Log(UT, 2, "sem_timedwait:errno = %d", errno);
        return -1;
    }
    return 0;
}

int UT_SemPost(SUtSem* s) {
    if (s == nullptr) {
        UT_ErrorLog(UT, "UT_SemPost:SSem pointer is NULL\r\n");
        return -1;
    }
    return sem_post(&s->sem);
}

int UT_SemDestroy(SUtSem* s) {
    if (s == nullptr) return -1;
    int r = sem_destroy(&s->sem);
    std::free(s);
    return r;
}

// ---------------------------------------------------------------- mutexes

SUtMutex* UT_MutexInit(void) {
    SUtMutex* m = static_cast<SUtMutex*>(UT_calloc(1, sizeof(SUtMutex)));
    if (m == nullptr) return nullptr;
    if (pthread_mutex_init(&m->mutex, nullptr) != 0) {
        std::free(m);
        return nullptr;
    }
    return m;
}

// Unlike UT_SemDestroy, this leaves the record allocated; its owner frees it afterwards.
void UT_MutexDestroy(SUtMutex* m) {
    if (m) pthread_mutex_destroy(&m->mutex);
}

int UT_MutexLock(SUtMutex* m) {
    if (m == nullptr) return -1;
    int r = pthread_mutex_lock(&m->mutex);
    if (r != 0) UT_ErrorLog(UT, "ERROR while locking Mutex\r\n");
    return r;
}

int UT_MutexUnLock(SUtMutex* m) { return m ? pthread_mutex_unlock(&m->mutex) : -1; }

// ---------------------------------------------------------------- timers
//
// Expiries are whole seconds of the monotonic clock counted from the
// service's start, so that setting the time of day moves no timer.

static SLinkList* pstTimerLinklist_g = nullptr;
static SUtMutex* pstTimerMutex_g = nullptr;
static uint32_t ulBaseTime_g = 0;
static SUtThread* pstThread_g = nullptr;
// Stop request and wake-up of the timer thread's one-second sleep.
static pthread_mutex_t g_stTimerWakeLock = PTHREAD_MUTEX_INITIALIZER;
// Set up in UT_TimerInit and not by a static initializer, because it has to run on the monotonic
// clock.
static pthread_cond_t g_stTimerWake;
static bool g_blTimerStop = false;

static uint32_t mono_seconds(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(ts.tv_sec);
}

static uint32_t timer_now(void) { return mono_seconds() - ulBaseTime_g; }

// Sleeps one second or until the service stops; true when it stops.
static bool timer_sleep(void) {
    struct timespec dl;
    // The deadline is fixed once, before the loop, so a spurious wake-up does not start another
    // full second.
    clock_gettime(CLOCK_MONOTONIC, &dl);
    dl.tv_sec += 1;
    pthread_mutex_lock(&g_stTimerWakeLock);
    // A broadcast is not remembered by the condition. Testing the flag under the lock catches a
    // stop that was requested before this sleep began.
    while (!g_blTimerStop) {
        if (pthread_cond_timedwait(&g_stTimerWake, &g_stTimerWakeLock, &dl) == ETIMEDOUT) break;
    }
    bool stop = g_blTimerStop;
    pthread_mutex_unlock(&g_stTimerWakeLock);
    return stop;
}

static bool timer_stopping(void) {
    pthread_mutex_lock(&g_stTimerWakeLock);
    bool stop = g_blTimerStop;
    pthread_mutex_unlock(&g_stTimerWakeLock);
    return stop;
}

// Each pass fires the due timers one by one, then sleeps a second. Callbacks run on this thread,
// so a slow one delays every later timer and also the shutdown.
void* UT_TimerThread(void*) {
    for (;;) {
        std::fflush(stdout);
        if (timer_stopping()) break;
        for (;;) {
            if (UT_MutexLock(pstTimerMutex_g) != 0) break;
            uint32_t now = timer_now();
            int c = UT_compare_first_entry(pstTimerLinklist_g, now);
            // The list is sorted by expiry, so only its head needs a look. Results 0 and 1 are
            // treated as due; anything else ends the pass.
            if (c != 0 && c != 1) {
                UT_MutexUnLock(pstTimerMutex_g);
                break;
            }
            SUtTimer* t = static_cast<SUtTimer*>(UT_delete_node_beg(pstTimerLinklist_g));
            // Taken while listed: the record may be deleted once the list
            // is free again.
            PFNUtTimerCb cb = t ? t->callback : nullptr;
            void* arg = t ? t->argument : nullptr;
            UT_MutexUnLock(pstTimerMutex_g);
            // Called with the mutex released, so a callback may itself start, stop or delete
            // timers. A callback already taken can still run after UT_StopTimer returns, so its
            // argument must live that long.
            if (cb) cb(arg);
        }
        if (timer_sleep()) break;
    }
    return nullptr;
}

int UT_TimerInit(void) {
    if (pstThread_g) return 0;  // already running
    pstTimerLinklist_g = UT_create_linklist();
    if (pstTimerLinklist_g == nullptr) {
        UT_ErrorLog(UT, "Unable to initialize linklist for timer");
        return -1;
    }
    pstTimerMutex_g = UT_MutexInit();
    if (pstTimerMutex_g == nullptr) {
        std::free(pstTimerLinklist_g);
        pstTimerLinklist_g = nullptr;
        return -1;
    }
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    // Must match the clock timer_sleep builds its deadline from, or the one-second wait would be
    // measured against an unrelated time.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&g_stTimerWake, &ca);
    pthread_condattr_destroy(&ca);
    g_blTimerStop = false;
    // The base is set before the thread starts: it reads it on every pass.
    ulBaseTime_g = mono_seconds();
    pstThread_g = UT_ThreadCreate(UT_TimerThread, nullptr);
    if (pstThread_g == nullptr) {
        UT_ErrorLog(UT, "UT_TimerInit: Thread creation FAILED\r\n");
        pthread_cond_destroy(&g_stTimerWake);
        UT_MutexDestroy(pstTimerMutex_g);
        std::free(pstTimerMutex_g);
        pstTimerMutex_g = nullptr;
        std::free(pstTimerLinklist_g);
        pstTimerLinklist_g = nullptr;
        return -1;
    }
    return 0;
}

// Must not be called from a timer callback, since the timer thread would then be joining itself.
void UT_TimerShutDown(void) {
    if (pstTimerLinklist_g == nullptr || pstThread_g == nullptr || pstTimerMutex_g == nullptr) return;
    // The thread is stopped and joined before the list and mutex it uses go.
    pthread_mutex_lock(&g_stTimerWakeLock);
    g_blTimerStop = true;
    pthread_cond_broadcast(&g_stTimerWake);
    pthread_mutex_unlock(&g_stTimerWakeLock);
    UT_ThreadJoin(pstThread_g);
    std::free(pstThread_g);
    pstThread_g = nullptr;
    pthread_cond_destroy(&g_stTimerWake);

    // Timers still listed are freed without their callbacks being run, so their owners must not
    // touch or delete them after this.
    UT_MutexLock(pstTimerMutex_g);
    while (pstTimerLinklist_g->head) std::free(UT_delete_node_beg(pstTimerLinklist_g));
    UT_MutexUnLock(pstTimerMutex_g);
    UT_MutexDestroy(pstTimerMutex_g);
    std::free(pstTimerMutex_g);
    pstTimerMutex_g = nullptr;
    std::free(pstTimerLinklist_g);
    pstTimerLinklist_g = nullptr;
}

// The record starts zeroed and unlisted. Expiry only unlists it, so it can be started again until
// UT_DeleteTimer frees it.
SUtTimer* UT_CreateTimer(void) {
    SUtTimer* t = static_cast<SUtTimer*>(UT_calloc(1, sizeof(SUtTimer)));
    if (t == nullptr) UT_ErrorLog(UT, "Timer_create:No Memory Avilable");
    return t;
}

void UT_StartTimer(SUtTimer* t, uint32_t seconds, PFNUtTimerCb cb, void* arg) {
    if (arg == nullptr) {
        UT_ErrorLog(UT, "Timer Data passed is NULL");
        return;
    }
    if (t == nullptr || pstTimerMutex_g == nullptr) return;
    if (UT_MutexLock(pstTimerMutex_g) != 0) {
        UT_MutexUnLock(pstTimerMutex_g);
        return;
    }
    // A record is listed at most once: a timer still listed is restarted.
    UT_delete_node(pstTimerLinklist_g, t);
    t->expiry = timer_now() + seconds;
    t->callback = cb;
    t->argument = arg;
    if (UT_add_node_sorted_timer(pstTimerLinklist_g, t, t->expiry) != 0)
        UT_ErrorLog(UT, "UT_StartTimer: Error While starting Timer\r\n");
    UT_MutexUnLock(pstTimerMutex_g);
}

void UT_StopTimer(SUtTimer* t) {
    UT_Log(UT, 1, "UT_StopTimer: ENTRY\r\n");
    if (t == nullptr) return;
    if (pstTimerMutex_g && UT_MutexLock(pstTimerMutex_g) == 0) {
        UT_delete_node(pstTimerLinklist_g, t);
        UT_MutexUnLock(pstTimerMutex_g);
    }
    UT_Log(UT, 1, "UT_StopTimer: EXIT\r\n");
}

void UT_DeleteTimer(SUtTimer* t) {
    if (t == nullptr) return;
    if (pstTimerMutex_g && UT_MutexLock(pstTimerMutex_g) == 0) {
        // Unlisted before it is freed, or the timer thread would later read freed memory through
        // the list.
        UT_delete_node(pstTimerLinklist_g, t);
        UT_MutexUnLock(pstTimerMutex_g);
    }
    std::free(t);
}
