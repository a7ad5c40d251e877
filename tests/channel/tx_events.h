// The transmit queue as the channel tests read it: opened once per test
// program, so that every fixture reads the events the board queued.
#pragma once
#include "core/mainapp.h"
#include "core/ptmsgq.h"

inline ptMsgQHandle channel_tx_reader() {
    static ptMsgQHandle rx = [] {
        ptMsgQInitialize();
        ptMsgQHandle h = ptMsgQOpen(PROT_TX, MSGQ_READ_NOWAIT, 0);
        g_main_msgq_id[PROT_TX] = ptMsgQOpen(PROT_TX, MSGQ_WRITE, 0);
        return h;
    }();
    return rx;
}
