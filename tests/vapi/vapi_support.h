// Helpers of the DSP library tests: standard-output capture, the board's
// eth1 in the test's own network namespace, waits with a generous bound.
#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "tests/support/board.h"

// Captures what the process writes to standard output between start and stop.
class StdoutCapture {
public:
    void start();
    std::string stop();
    ~StdoutCapture();

private:
    int saved_ = -1;
    int fd_ = -1;
    std::string path_;
};

// Creates eth1 (a veth link to dsp0) in the test's network namespace once.
bool vapi_ensure_eth1(std::string* err);
// Creates a veth link `name` to `peer` in the test's network namespace once.
bool vapi_ensure_link(const char* name, const char* peer, std::string* err);
void vapi_remove_link(const char* name);

inline bool wait_until(const std::function<bool()>& pred, int timeout_ms = kTestWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
