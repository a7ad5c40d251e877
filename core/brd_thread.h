// Creation of the board's threads with the scheduling the board asks for.
#pragma once
#include <pthread.h>

#include <cstddef>

// Creates a thread; `fifo_prio` > 0 asks for SCHED_FIFO at that priority,
// `stack` > 0 for that stack size, `detached` for a detached thread. Where
// the system refuses the priority the thread is created with default
// scheduling and one log line names it (`what`). 0, or the pthread error.
int brd_thread_create(pthread_t* thread, const char* what, int fifo_prio, size_t stack,
                      bool detached, void* (*fn)(void*), void* arg);
