// Creation of the board's threads with the scheduling the board asks for.
#pragma once
#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

// Creates a thread; `fifo_prio` > 0 asks for SCHED_FIFO at that priority,
// `stack` > 0 for that stack size, `detached` for a detached thread. Where
// the system refuses the priority the thread is created with default
// scheduling and one log line names it (`what`). 0, or the pthread error.
int brd_thread_create(pthread_t* thread, const char* what, int fifo_prio, size_t stack,
                      bool detached, void* (*fn)(void*), void* arg);

// A thread that has nothing to do sleeps on a gate until another thread
// gives it work (a recording begun, a transfer queued) in place of waking
// at its pass interval for nothing. The pass interval itself is kept while
// there is work.
struct BrdWakeGate {
    std::mutex m;
    std::condition_variable cv;
    uint64_t kicks = 0;
};

// The gate's count before a thread looks for work.
uint64_t brd_wake_seen(BrdWakeGate* g);
// Work was given: every sleeper wakes.
void brd_wake_kick(BrdWakeGate* g);
// Sleeps until a kick after `seen` or `max_ms` (a bound, never the pace).
void brd_wake_wait(BrdWakeGate* g, uint64_t seen, int max_ms);
