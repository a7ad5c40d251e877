/*
 * Measures commands and board processes, prints the result lines, and plays the control board
 * towards a board under test. CPU use comes from two readings of the tick counts in /proc, which
 * print_thread_cpu() turns into percentages of one core. On the link, each receive passes through
 * keep(), which queues usable messages in msgs; take() searches that queue first and the network
 * after it, so a message that arrives while send() waits for an acknowledgement is not lost. A
 * bench starts the board, opens the link and registers, in that order, before it sends commands.
 */
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "bench/bench.h"
#include "tests/peer/hosted_peer.h"

extern char** environ;

double seconds_since(BenchClock::time_point t0) {
    return std::chrono::duration<double>(BenchClock::now() - t0).count();
}

// Runs argv with its standard output in `out` and its errors dropped, and returns the wall time in
// seconds. -1 means that it could not be started, was ended by a signal or exited with a status
// other than 0.
double time_command(const std::vector<std::string>& argv, const std::string& out) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> v;
    // The pointers lead into argv's own strings, which outlive the spawn; the list must end with a
    // null pointer.
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    // Started before the spawn, so the time includes the start of the process.
    auto t0 = BenchClock::now();
    pid_t pid;
    int rc = posix_spawnp(&pid, v[0], &fa, nullptr, v.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number itself; pid is only valid when it is 0.
    if (rc != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    double t = seconds_since(t0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? t : -1;
}

// Prints one result beside a reference value. The ratio is ours / other, so 12 against 24 shows
// 0.50; an `other` of 0 or less means that there is none.
void figure(const char* what, double ours, const char* unit, const char* other_name, double other) {
    if (other > 0)
        std::printf("%-44s %10.1f %-6s | %-22s %10.1f %-6s | ratio %.2f\n", what, ours, unit, other_name, other,
                    unit, ours / other);
    else
        std::printf("%-44s %10.1f %-6s | %-22s %10s\n", what, ours, unit, other_name, "n/a");
    std::fflush(stdout);
}

namespace {
// Fields 14 and 15 (utime, stime) of a stat line, and the name in brackets.
bool stat_ticks(const std::string& path, std::string* name, long* ticks) {
    std::ifstream st(path);
    std::string line;
    std::getline(st, line);
    // The name may itself contain brackets or spaces, so it reaches from the first '(' to the last
    // ')', and fields are only counted behind it.
    auto l = line.find('('), r = line.rfind(')');
    if (l == std::string::npos || r == std::string::npos || r + 2 > line.size()) return false;
    std::istringstream rest(line.substr(r + 2));
    std::string f;
    long ut = 0, stt = 0;
    // The text behind ") " begins with field 3, hence the start of the count. A short line leaves
    // the missing times at 0.
    for (int i = 3; i <= 15 && rest >> f; i++) {
        if (i == 14) ut = std::atol(f.c_str());
        if (i == 15) stt = std::atol(f.c_str());
    }
    if (name) *name = line.substr(l + 1, r - l - 1);
    *ticks = ut + stt;
    return true;
}
}  // namespace

// Ticks used so far by each thread, keyed by thread id. A process that is gone gives an empty map,
// and a thread that ends between the listing and the read is skipped.
std::map<int, std::pair<std::string, long>> thread_times(pid_t pid) {
    std::map<int, std::pair<std::string, long>> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    while (dirent* e = d ? readdir(d) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::string name;
        long t = 0;
        if (stat_ticks(dir + "/" + e->d_name + "/stat", &name, &t)) out[std::atoi(e->d_name)] = {name, t};
    }
    if (d) closedir(d);
    return out;
}

long process_ticks(pid_t pid) {
    long t = 0;
    return stat_ticks("/proc/" + std::to_string(pid) + "/stat", nullptr, &t) ? t : 0;
}

// Percentages of one core between two samples. With 100 ticks a second, 50 ticks in 10 s are 5 %.
// `wall` must not be 0.
double print_thread_cpu(const std::map<int, std::pair<std::string, long>>& before,
                        const std::map<int, std::pair<std::string, long>>& after, long proc_before,
                        long proc_after, double wall, double min_pct) {
    const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
    auto pct = [&](long ticks) { return 100.0 * static_cast<double>(ticks) / hz / wall; };
    std::map<std::string, long> by_name;
    long seen = 0;
    for (const auto& [tid, v] : after) {
        auto it = before.find(tid);
        // A thread that is new since the first sample counts with all its ticks.
        long d = v.second - (it != before.end() ? it->second.second : 0);
        // Threads of the same name are added up and shown as one line.
        by_name[v.first] += d;
        seen += d;
    }
    for (const auto& [name, t] : by_name)
        if (pct(t) >= min_pct) std::printf("  %-20s %6.2f %%\n", name.c_str(), pct(t));
    const long total = proc_after - proc_before;
    // The process total still holds the time of threads that have ended, which `after` no longer
    // lists; the difference is shown as theirs.
    if (total > seen) std::printf("  %-20s %6.2f %%\n", "(threads now ended)", pct(total - seen));
    // The samples of threads and process are not taken at the same instant, so the thread sum can
    // come out slightly higher; the larger one is returned.
    return pct(total > seen ? total : seen);
}

// ---- the control board's side of the link

bool BenchLink::open(TestBoard* b, std::string* err) {
    peer = tarnpeer::hosted_peer(b->hb(), err);
    return peer != nullptr;
}

void BenchLink::keep(const tarnpeer::Received& r) {
    // take() reads the call id from bytes 0 to 3 and the type from byte 6 without a check, so
    // shorter payloads must not get into msgs. Duplicates are dropped so that one message cannot
    // satisfy two takes.
    if (!r.valid || r.duplicate || (r.pkt.type >> 4) != 2 || r.pkt.payload.size() < 9) return;
    msgs.push_back(r.pkt.payload);
}

// Receives for the whole of `ms` and then until nothing more is waiting. The result is true if
// anything came in, even a packet that keep() discards.
bool BenchLink::pump(int ms) {
    bool any = false;
    const auto end = BenchClock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - BenchClock::now()).count();
        tarnpeer::Received r;
        if (!peer->recv(&r, left > 0 ? static_cast<int>(left) : 0)) {
            if (left <= 0) return any;
            continue;
        }
        any = true;
        keep(r);
    }
}

// Sends up to five times, 300 ms apart, and gives up after about 1.5 s. The sequence number is
// drawn once for all attempts, so a late acknowledgement of an earlier one still counts.
bool BenchLink::send(uint32_t call_id, uint8_t type, const std::vector<uint8_t>& body) {
    tarnpeer::Packet p;
    p.payload = tarnpeer::tarn_msg(call_id, type, body);
    p.flags |= tarnpeer::F_ACKREQ;
    p.seq = peer->next_seq();
    for (int attempt = 0; attempt < 5; attempt++) {
        peer->send(&p, tarnpeer::ipv4("10.1.1.20"), tarnpeer::kUnicastPort, true);
        const auto end = BenchClock::now() + std::chrono::milliseconds(300);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - BenchClock::now()).count();
            if (left <= 0) break;
            tarnpeer::Received r;
            if (!peer->recv(&r, static_cast<int>(left))) continue;
            if (r.valid && (r.pkt.type >> 4) == 1 && (r.pkt.flags & tarnpeer::F_ACK) && r.pkt.ack == p.seq)
                return true;
            // Whatever is not the awaited acknowledgement may be an answer that a later take()
            // needs.
            keep(r);
        }
    }
    return false;
}

// Removes and returns the oldest kept message of this type; call_id 0 accepts any call. With a
// timeout of 0 it still searches the queue and reads what is already waiting on the link.
bool BenchLink::take(uint8_t type, uint32_t call_id, std::vector<uint8_t>* msg, int timeout_ms) {
    const auto end = BenchClock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        for (auto it = msgs.begin(); it != msgs.end(); ++it) {
            uint32_t id;
            std::memcpy(&id, it->data(), 4);
            if ((*it)[6] == type && (call_id == 0 || id == call_id)) {
                if (msg) *msg = *it;
                msgs.erase(it);
                return true;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - BenchClock::now()).count();
        tarnpeer::Received r;
        if (peer->recv(&r, left > 0 ? static_cast<int>(left) : 0)) keep(r);
        else if (left <= 0) return false;
    }
}

// The board speaks first: its message 31 is awaited, answered with another 31, and the message of
// type 0 that follows completes the registration.
bool BenchLink::register_board(int timeout_ms) {
    if (!take(31, 0, nullptr, timeout_ms)) return false;
    // The board's WAN MAC and, for channels 0-7, entries of a number and
    // the call id (as the word the control board sends).
    std::vector<uint8_t> body = {1, 6, 0x02, 0x5a, 0x4b, 0x00, 0x00, 0x02, 3, 40};
    // Eight entries of 5 bytes, a channel number and 4 id bytes, make up the 40 announced above.
    // The id goes in host byte order, just as take() compares it.
    for (int ch = 0; ch < 8; ch++) {
        uint32_t id = bench_call_id(ch);
        body.push_back(static_cast<uint8_t>(ch));
        const uint8_t* b = reinterpret_cast<const uint8_t*>(&id);
        body.insert(body.end(), b, b + 4);
    }
    // Must come before the send: the reply may arrive while send() still waits for its
    // acknowledgement, and clearing later would throw it away.
    msgs.clear();
    if (!send(0xFEFEFEFE, 31, body)) return false;
    return take(0, 0, nullptr, timeout_ms);
}

bool bench_start_board(TestBoard* b, const std::vector<std::string>& env) {
    b->options().env = env;
    std::string err;
    if (!b->start(&err)) {
        std::fprintf(stderr, "zelk_bench: %s\n", err.c_str());
        return false;
    }
    return true;
}

bool bench_start_registered(TestBoard* b, BenchLink* link, const char* what, const std::vector<std::string>& env) {
    if (!bench_start_board(b, env)) return false;
    std::string err;
    // err is filled only when opening fails; a registration that times out prints an empty reason.
    if (!link->open(b, &err) || !link->register_board(60000)) {
        std::printf("%s: no registration %s\n", what, err.c_str());
        return false;
    }
    return true;
}
