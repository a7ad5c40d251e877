#include "tests/console/console_fixture.h"

#include <thread>

#include "core/li_lines.h"
#include "core/lm_monitor.h"
#include "maint/maint_services.h"

std::atomic<int32_t> g_testNow{0};

namespace {
int32_t test_clock() { return g_testNow.load(); }
const char kPrompt[] = "\n\rmain> ";
}  // namespace

namespace {
std::atomic<bool> g_testClockOn{false};
}

void use_test_clock(bool on) {
    g_testClockOn = on;
    lm_SetTimeSource(on ? test_clock : nullptr);
}

void TestConsole::type(const std::string& keys) {
    // The line system hands keys over in message queues, which the thread
    // checker does not see; the console reads the time source after every
    // key, so storing it again shows it what the test set before typing.
    lm_SetTimeSource(g_testClockOn ? test_clock : nullptr);
    line_.feed(keys);
}

TestConsole& TestConsole::get() {
    static TestConsole* c = new TestConsole;  // lives as long as its thread
    return *c;
}

TestConsole::TestConsole() {
    lines_setup();
    fake_open(&line_, COMM_Get_Line_Free());
    EXPECT_EQ(LI_OpenPrint(0, line_.line, 64 * 1024, 1), 0);
    EXPECT_EQ(LI_OpenInput(0, line_.line, 4096, 1), 0);
    std::thread(&TestConsole::pump, this).detach();
    MNT_Initialize(0);
    BULS_Initialize();
}

void TestConsole::pump() {
    for (;;) {
        while (line_.pending() > 0) LI_PutCharInput(0);
        {
            // Under the console print line's lock, so that the thread
            // checker sees what the console did before it printed.
            std::lock_guard<std::recursive_mutex> g(g_PrnDrv[0].lock);
            while (LI_PrintAll()) {
            }
        }
        std::string s = line_.take();
        if (!s.empty()) {
            std::lock_guard<std::mutex> g(m_);
            out_ += s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string TestConsole::out() {
    std::lock_guard<std::mutex> g(m_);
    return out_;
}

bool TestConsole::wait(const std::string& text, size_t from, int timeout_ms) {
    return wait_until([&] { return out().find(text, from) != std::string::npos; }, timeout_ms);
}

size_t TestConsole::count(const std::string& text, size_t from) {
    std::string s = out();
    size_t n = 0;
    for (size_t p = s.find(text, from); p != std::string::npos; p = s.find(text, p + 1)) n++;
    return n;
}

bool TestConsole::login() {
    size_t at = mark();
    type("\r");
    if (!wait("Enter Password: ", at)) return false;
    at = mark();
    type("wubzo\r");
    return wait(kPrompt, at);
}

bool TestConsole::logout() {
    size_t at = mark();
    type("x\r");
    return wait("Maintenance Utility\n\r- ", at);
}

std::string TestConsole::run(const std::string& l) {
    size_t at = mark();
    type(l + "\r");
    // The prompt that follows the line (the echo ends with the line itself).
    if (!wait(l, at) || !wait(kPrompt, out().find(l, at) + l.size())) {
        ADD_FAILURE() << "no prompt after " << l;
        return out().substr(at);
    }
    std::string s = out();
    size_t start = s.find(l, at) + l.size();
    size_t end = s.find(kPrompt, start);
    return s.substr(at, end - at);
}
