// The console of this test process: its thread started over print line 0
// and input line 0 on a user COMM line of the test, the lines pumped by a
// thread of the test (the line monitor's work), everything the console
// prints kept in order.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "tests/lines/lines_fixture.h"

class TestConsole {
public:
    // The console, started on first use.
    static TestConsole& get();

    void type(const std::string& keys);
    // Everything printed so far.
    std::string out();
    size_t mark() { return out().size(); }
    // Waits for `text` printed at or after `from`.
    bool wait(const std::string& text, size_t from, int timeout_ms = kTestWaitMs);
    // Counts `text` at or after `from`.
    size_t count(const std::string& text, size_t from);

    // Logs in with the console password; true at the prompt.
    bool login();
    // "x": true once the closing banner is printed.
    bool logout();
    // Types a command line in a session and returns what it printed up to
    // the next prompt (the echo of the line included).
    std::string run(const std::string& line);

private:
    TestConsole();
    void pump();
    FakeLine line_;
    std::mutex m_;
    std::string out_;
};

// The clock of the line system's time-outs and of the password pause, moved
// by the test: 10 ms ticks.
extern std::atomic<int32_t> g_testNow;
void use_test_clock(bool on);
