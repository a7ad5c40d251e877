/*
 * Reads time through a replaceable atomic function pointer, loaded once per call so that the
 * pointer tested is the one called.
 */
#include "link/pt_clock.h"

#include <atomic>
#include <ctime>

namespace {
std::atomic<PtClockFn> g_pfnPtClock{nullptr};
}

void ptPktCmnNow(struct timeval* now) {
    PtClockFn fn = g_pfnPtClock.load();
    if (fn != nullptr) {
        fn(now);
        return;
    }
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    now->tv_sec = ts.tv_sec;
    now->tv_usec = ts.tv_nsec / 1000;
}

void ptPktCmnSetClock(PtClockFn fn) { g_pfnPtClock.store(fn); }
