// Time base of the link stack's timers and duplicate check: a monotonic
// clock (the control board sets the wall clock; a step must not move them).
#pragma once
#include <sys/time.h>

typedef void (*PtClockFn)(struct timeval* now);
void ptPktCmnNow(struct timeval* now);
// Replaces the clock (tests); null restores the monotonic clock.
void ptPktCmnSetClock(PtClockFn fn);
