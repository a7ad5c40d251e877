// Shared pieces of zelk_bench: timing, the printed figure, CPU times read
// from /proc, and the control board's side of a hosted board's link.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/peer/tarn_peer.h"
#include "tests/support/board.h"

using BenchClock = std::chrono::steady_clock;

double seconds_since(BenchClock::time_point t0);

// Runs a command (no shell), standard output to `out` (or /dev/null); its
// wall time in seconds, or -1 when it could not run or failed.
double time_command(const std::vector<std::string>& argv, const std::string& out = "/dev/null");

// One line: the board's figure, the other tool's (or a goal), and their
// ratio when the other figure exists (other <= 0: "n/a").
void figure(const char* what, double ours, const char* unit, const char* other_name, double other);

// utime + stime in clock ticks: of every thread of a process, by thread id
// (with the thread's name), and of the whole process (ended threads too).
std::map<int, std::pair<std::string, long>> thread_times(pid_t pid);
long process_ticks(pid_t pid);
// Prints the CPU of one core, per thread name, between two samples taken
// `wall` seconds apart; threads that ended in between are shown as one
// line from the process total. Returns the process's share in percent.
double print_thread_cpu(const std::map<int, std::pair<std::string, long>>& before,
                        const std::map<int, std::pair<std::string, long>>& after, long proc_before,
                        long proc_after, double wall, double min_pct);

// The control board of a hosted board: a peer on the WAN link that answers
// everything the board sends and keeps the board's messages in arrival
// order until they are taken.
struct BenchLink {
    std::unique_ptr<tarnpeer::Peer> peer;
    std::deque<std::vector<uint8_t>> msgs;  // board messages (call id ... body), not yet taken

    bool open(TestBoard* b, std::string* err);
    // Reads for `ms` (0: what has arrived); false when nothing came.
    bool pump(int ms);
    // A message to the board, sent until it is acknowledged.
    bool send(uint32_t call_id, uint8_t type, const std::vector<uint8_t>& body);
    // Takes the first message of the type (and call id, unless 0) that came
    // or comes within the time.
    bool take(uint8_t type, uint32_t call_id, std::vector<uint8_t>* msg, int timeout_ms);
    // Waits for the board's registration, answers it with the call ids of
    // the eight channels (bench_call_id) and waits for the status answer.
    bool register_board(int timeout_ms);

private:
    void keep(const tarnpeer::Received& r);
};

constexpr uint32_t kBenchCallBase = 0x51A7C000;
inline uint32_t bench_call_id(int channel) { return kBenchCallBase + static_cast<uint32_t>(channel); }

// A board as the benchmarks start it, with the simulated DSP beside it.
bool bench_start_board(TestBoard* b, const std::vector<std::string>& env);
// The same, and registered by its control board `link`; false (with a line
// naming `what`) when that fails.
bool bench_start_registered(TestBoard* b, BenchLink* link, const char* what,
                            const std::vector<std::string>& env = {});

// The benchmarks (each prints its figures).
void bench_realtime(int secs, const std::string& dir);
void bench_message_rate();
void bench_upload(const std::string& dir);
void bench_mail_child(const char* self);  // starts this program with --mail
int bench_mail_main();                    // the --mail run, in a board sandbox of its own
