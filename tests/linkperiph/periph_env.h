// The link stack started with its address probe on, in this test's board
// sandbox, its WAN interface linked to a control-board namespace where the
// peers live (10.1.1.1 and 10.1.1.2); the board is 10.1.1.8.
#pragma once
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/ptmsgq.h"
#include "hosted/sandbox/sandbox.h"
#include "link/pt_clock.h"
#include "link/pt_front.h"
#include "link/pt_tmr.h"
#include "tests/link/link_env.h"
#include "tests/peer/tarn_peer.h"
#include "tests/support/board.h"

namespace periph {

const uint32_t kBoard = tarnpeer::ipv4("10.1.1.8");
const uint32_t kTarn = tarnpeer::ipv4("10.1.1.1");
const uint32_t kOther = tarnpeer::ipv4("10.1.1.2");

inline int g_peerNs = -1;
inline ptMsgQHandle g_mainRd = -1;

// The stack's timers run on this clock while a test holds a ClockGuard.
inline std::atomic<long long>& g_stackUs = g_linkStackUs;
using ClockGuard = LinkClockGuard;

inline int ctl_socket(int type) {
    HbBoard b;
    b.ctl_netns = g_peerNs;
    return hb_socket_ctl(&b, AF_INET, type, 0);
}

// Polls a condition every 2 ms up to the generous bound.
template <class F>
bool eventually(F f, int timeout_ms = kTestWaitMs) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!f()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Starts the stack once per test program (fixtures call it from their
// suite set-up); the environment stops it at the end.
inline bool g_started = false;
inline void ensure_stack() {
    if (g_started) return;
    g_started = true;
    g_peerNs = link_env_peer_ns("10.1.1.8/24", {"10.1.1.1/24", "10.1.1.2/24"});
    ASSERT_GE(g_peerNs, 0);
    ASSERT_TRUE(link_env_set_identity(kBoard));
    ASSERT_EQ(ptKTSProtInitialize(1), 0);
    ASSERT_EQ(g_ulPtLocalIPAddr, kBoard);
    ASSERT_EQ(g_blPtSTUNEnabled.load(), 1);
    ptKTSProtSetTARNAddr(kTarn, 0xFFFFFF00u);
    g_mainRd = ptMsgQOpen(APP_MAIN, MSGQ_READ_NOWAIT, 0);
    ASSERT_GE(g_mainRd, 0);
}

class Environment : public ::testing::Environment {
public:
    void TearDown() override {
        if (!g_started) return;
        ptKTSProtTerminate(0);
        if (g_peerNs >= 0) close(g_peerNs);
        g_peerNs = -1;
    }
};

}  // namespace periph
