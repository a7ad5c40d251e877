/*
 * Stands in for the hardware under the line system: a pseudo-terminal mounted over the serial
 * device, and user COMM lines that live in memory. The callbacks registered by fake_open find
 * their FakeLine through the parameter block and lock its mutex, so the board code and the test
 * may run on different threads. lines_setup must come before any line is opened, and it does its
 * work once per process. The pump helpers do by hand what the line threads would do, while the
 * wait helpers poll against a deadline.
 */
#include "tests/lines/lines_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

namespace {
// The parameter block holds the bytes of a FakeLine pointer, not the FakeLine itself. Copying them
// out makes no assumption about the block's alignment.
FakeLine* from_param(void* p) {
    FakeLine* f;
    std::memcpy(&f, p, sizeof f);
    return f;
}
int f_recv_char(uint8_t* b, void* p) {
    FakeLine* f = from_param(p);
    std::lock_guard<std::mutex> g(f->m);
    // With no byte queued the test decides the answer: 0 plays an idle line, -1 a failed one.
    if (f->in.empty()) return f->recv_result;
    *b = f->in.front();
    f->in.pop_front();
    return 1;
}
int f_send_char(int c, void* p) {
    FakeLine* f = from_param(p);
    std::lock_guard<std::mutex> g(f->m);
    f->out.push_back(static_cast<char>(c));
    return 1;
}
int f_recv_packet(uint8_t*, int, void*, CommLineFunc*) { return 0; }
int f_send_packet(const uint8_t* b, int n, void* p, CommLineFunc*) {
    FakeLine* f = from_param(p);
    std::lock_guard<std::mutex> g(f->m);
    f->out.append(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
    return n;
}
int f_check(void* p, CommLineFunc*) {
    FakeLine* f = from_param(p);
    std::lock_guard<std::mutex> g(f->m);
    // Says only whether something waits, 1 for any number of bytes.
    return f->in.empty() ? 0 : 1;
}
int f_close(void*, CommLineFunc*) { return 0; }

int g_master = -1;
}  // namespace

void fake_open(FakeLine* f, int line) {
    f->line = line;
    ASSERT_NE(COMM_Open_Line_IF(line, f_recv_char, f_send_char, f_recv_packet, f_send_packet, f_check,
                                f_close, &f, sizeof f),
              nullptr);
}

void fake_close(FakeLine* f) {
    if (f->line >= 0) COMM_Close_Line_IF(f->line);
    // The -1 makes a second close do nothing.
    f->line = -1;
}

int serial_master(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) return;
        // A bind mount needs an existing target, so the file is created first.
        std::ofstream("/dev/ttyS0").flush();
        // A failed step leaves g_master at -1, and the once flag prevents another try.
        if (mount(ptsname(m), "/dev/ttyS0", nullptr, MS_BIND, nullptr) != 0) return;
        g_master = m;
    });
    return g_master;
}

bool serial_wait(const std::string& text, std::string* got, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (got->find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) return false;
        // With a master of -1 poll ignores the entry and just sleeps its 20 ms, so the wait ends
        // at the deadline.
        pollfd p{serial_master(), POLLIN, 0};
        if (poll(&p, 1, 20) == 1) {
            char buf[512];
            ssize_t n = read(p.fd, buf, sizeof buf);
            if (n > 0) got->append(buf, static_cast<size_t>(n));
        }
    }
    return true;
}

void serial_type(const std::string& keys) {
    ASSERT_EQ(write(serial_master(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

void lines_setup(void) {
    static std::once_flag once;
    std::call_once(once, [] {
        // The pseudo-terminal has to be in place before the COMM lines start, or they would find
        // the plain device.
        serial_master();
        COMM_Initialize(0);
        LI_PrnInitialize(0);
        LI_InpInitialize(0);
    });
}

void pump_input(int inp, FakeLine* f) {
    while (f->pending() > 0) LI_PutCharInput(inp);
}

void pump_print(void) {
    while (LI_PrintAll()) {
    }
}

bool wait_until(const std::function<bool()>& cond, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
