#include <gtest/gtest.h>

#include <atomic>

#include "core/brd_thread.h"

namespace {
std::atomic<int> g_ran{0};
void* body(void*) {
    g_ran++;
    return nullptr;
}
}  // namespace

TEST(BoardThread, CreatedEvenWhereTheRealTimePriorityIsRefused) {
    // In the sandbox SCHED_FIFO may or may not be granted: either way the
    // thread runs.
    pthread_t t;
    ASSERT_EQ(brd_thread_create(&t, "test", 3, 65536, false, body, nullptr), 0);
    pthread_join(t, nullptr);
    ASSERT_EQ(brd_thread_create(&t, "test", 0, 0, false, body, nullptr), 0);
    pthread_join(t, nullptr);
    EXPECT_EQ(g_ran.load(), 2);
}
