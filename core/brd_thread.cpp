/*
 * Starts threads, with real-time scheduling where allowed, and lets idle threads sleep on a
 * counting gate. A sleeper takes the count with brd_wake_seen, looks for work, then hands that
 * count to brd_wake_wait. A kick that lands in between has already changed the count, so the wait
 * returns at once and no work is missed.
 */
#include "core/brd_thread.h"

#include <chrono>
#include <cstdio>
#include <cerrno>
#include <climits>
#include <cstring>

namespace {

int create(pthread_t* t, int prio, size_t stack, bool detached, void* (*fn)(void*), void* arg) {
    pthread_attr_t a;
    pthread_attr_init(&a);
    if (detached) pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    if (stack > 0) {
        // pthread_attr_setstacksize refuses a size below PTHREAD_STACK_MIN, so smaller requests
        // are raised to it.
        const size_t min = static_cast<size_t>(PTHREAD_STACK_MIN);
        pthread_attr_setstacksize(&a, stack < min ? min : stack);
    }
    if (prio > 0) {
        sched_param sp{};
        sp.sched_priority = prio;
        // Without explicit scheduling a new thread inherits its creator's, and the policy and
        // priority set below would be ignored.
        pthread_attr_setinheritsched(&a, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&a, SCHED_FIFO);
        pthread_attr_setschedparam(&a, &sp);
    }
    pthread_t local;
    int rc = pthread_create(t ? t : &local, &a, fn, arg);
    pthread_attr_destroy(&a);
    return rc;
}

}  // namespace

int brd_thread_create(pthread_t* thread, const char* what, int fifo_prio, size_t stack,
                      bool detached, void* (*fn)(void*), void* arg) {
    int rc = create(thread, fifo_prio, stack, detached, fn, arg);
    if (rc == EPERM && fifo_prio > 0) {
        // Logged on standard output: the thread may be the console's own.
        std::printf("%s: real-time priority %d refused, default scheduling\r\n",
                    what ? what : "thread", fifo_prio);
        rc = create(thread, 0, stack, detached, fn, arg);
    }
    return rc;
}

uint64_t brd_wake_seen(BrdWakeGate* g) {
    std::lock_guard<std::mutex> l(g->m);
    return g->kicks;
}

void brd_wake_kick(BrdWakeGate* g) {
    {
        std::lock_guard<std::mutex> l(g->m);
        g->kicks++;
    }
    g->cv.notify_all();
}

void brd_wake_wait(BrdWakeGate* g, uint64_t seen, int max_ms) {
    std::unique_lock<std::mutex> l(g->m);
    g->cv.wait_for(l, std::chrono::milliseconds(max_ms), [&] { return g->kicks != seen; });
}
