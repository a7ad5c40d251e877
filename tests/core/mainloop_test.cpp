// The main loop's pass: one message per pass, timers, stop flag.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/msg.h>

#include <chrono>

#include "core/mainapp.h"
#include "core/ptmsgq.h"

namespace {

// Looks the queue up by its System V key without creating it, so -1 (no such queue, or its state
// can't be read) stays apart from 0, an existing empty queue.
int queued(int key) {
    int id = msgget(key, 0);
    msqid_ds ds;
    if (id < 0 || msgctl(id, IPC_STAT, &ds) != 0) return -1;
    return static_cast<int>(ds.msg_qnum);
}

TEST(MainLoop, OneMessagePerPass) {
    ptMsgQInitialize();
    g_main_msgq_id[APP_MAIN] = ptMsgQOpen(APP_MAIN, MSGQ_READ_NOWAIT, 0);
    ptMsgQHandle w = ptMsgQOpen(APP_MAIN, MSGQ_WRITE, 0);
    ASSERT_GE(g_main_msgq_id[APP_MAIN], 0);
    const uint8_t d[] = {1, 2, 3};
    ASSERT_EQ(ptMsgQSendType0Msg(w, PROT_RX, MPPPEvt, d, 3), 0);
    ASSERT_EQ(ptMsgQSendType0Msg(w, PROT_RX, MPPPEvt, d, 3), 0);
    ASSERT_EQ(queued(100), 2);
    // Both messages are queued before the first pass. Each pass then takes one off and adds one
    // tick: the queue goes 2, 1, 0 while the ticks go 0, 1, 2.
    uint32_t t0 = vm_timer_ticks;
    main_loop_pass();
    EXPECT_EQ(queued(100), 1);
    EXPECT_EQ(vm_timer_ticks - t0, 1u);
    main_loop_pass();
    EXPECT_EQ(queued(100), 0);
    EXPECT_EQ(vm_timer_ticks - t0, 2u);
    // The receive buffer is cleared after each message.
    for (uint8_t b : g_main_msgq_recvbuf) ASSERT_EQ(b, 0);
}

TEST(MainLoop, MsleepZeroReturnsAtOnce) {
    EXPECT_EQ(msleep(0), 0);
    EXPECT_EQ(msleep(1), 0);
}

TEST(MainLoop, ExitStopsTheLoopAndTheWatchdogPulses) {
    // Both flags start at the opposite of the value expected below, so the checks can't pass on
    // leftovers.
    g_main = 0;
    g_watchdog = 1;
    exit_mainapp();
    EXPECT_EQ(g_main, 1);
    EXPECT_EQ(g_watchdog, 0);
}

}  // namespace
