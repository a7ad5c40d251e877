// Shared pieces of the console line tests: the serial port as a pseudo-
// terminal of the test's own board root, and user COMM lines driven by a
// byte queue in memory.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/comm_lines.h"
#include "core/li_lines.h"
#include "tests/support/board.h"

// A user COMM line whose input is a queue the test fills and whose output is
// collected.
struct FakeLine {
    int line = -1;
    std::mutex m;
    std::deque<uint8_t> in;
    std::string out;
    int recv_result = 0;  // what Recv_Char answers when no byte is queued

    void feed(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        for (char c : s) in.push_back(static_cast<uint8_t>(c));
    }
    std::string take() {
        std::lock_guard<std::mutex> g(m);
        std::string r;
        r.swap(out);
        return r;
    }
    size_t pending() {
        std::lock_guard<std::mutex> g(m);
        return in.size();
    }
};

// Registers `f` as user COMM line `line`.
void fake_open(FakeLine* f, int line);
void fake_close(FakeLine* f);

// The serial port: /dev/ttyS0 bound to a fresh pseudo-terminal; the test
// holds the master end.
int serial_master(void);
// Collects what the board writes to the serial port until `text` appears.
bool serial_wait(const std::string& text, std::string* got, int timeout_ms = kTestWaitMs);
void serial_type(const std::string& keys);

// Process-wide start of the line system without its threads: COMM lines and
// the print and input line tables.
void lines_setup(void);

// Moves bytes from an input line's COMM line into the line until the fake
// line is empty.
void pump_input(int inp, FakeLine* f);

// Drains every open print line until nothing moves.
void pump_print(void);

bool wait_until(const std::function<bool()>& cond, int timeout_ms = kTestWaitMs);
