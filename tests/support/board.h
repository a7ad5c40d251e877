// A hosted board for a test: started in the test's sandbox, its standard
// output, serial console and supervisor status collected in the background.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hosted/sandbox/sandbox.h"

// Generous bound for waits: a loaded machine must not fail a test.
constexpr int kTestWaitMs = 60000;

class TestBoard {
public:
    TestBoard();
    ~TestBoard();
    TestBoard(const TestBoard&) = delete;
    TestBoard& operator=(const TestBoard&) = delete;

    HbOptions& options() { return opt_; }
    // Starts the board; false with the reason in *err.
    bool start(std::string* err);
    // Stops it; returns the supervisor's exit status.
    int stop();

    // Wait until the text has appeared (counting from the start) on the
    // board's standard output, its serial console, or the supervisor status.
    bool wait_output(const std::string& text, int timeout_ms = kTestWaitMs);
    bool wait_console(const std::string& text, int timeout_ms = kTestWaitMs);
    bool wait_status(const std::string& text, int timeout_ms = kTestWaitMs);
    // Waits until the serial console takes the board's prints (its start
    // banner is there). What the board prints before that is lost, and a
    // loaded machine may open the console well after the board registers:
    // a test that waits for a print of its own step waits for this first.
    bool wait_console_open(int timeout_ms = kTestWaitMs);
    std::string output();
    std::string console();
    std::string status();
    // Types on the serial cable.
    bool type(const std::string& keys);

    HbBoard& hb() { return b_; }
    // The board program the supervisor runs now (its files are seen through
    // /proc/<pid>/root), -1 when none.
    pid_t zelk_pid() const;
    // User message `num` as the board's partitions hold it (the first of
    // 21, 22, 31, 32 that has it), header included; empty when none.
    std::vector<uint8_t> message_file(int num) const;

    // A TCP connection to a port of the board (on its loopback, in its
    // network), tried again while the board starts; -1 when none came.
    int connect_tcp(uint16_t port, int timeout_ms = kTestWaitMs);

private:
    bool wait_for(const std::string& which, const std::string& text, int timeout_ms);
    void reader();

    HbOptions opt_;
    HbBoard b_;
    bool running_ = false;
    std::mutex m_;
    std::condition_variable cv_;
    std::string out_, con_, st_;
    int wake_[2] = {-1, -1};
    std::thread thr_;
};
