// The stand-ins' call log (tests/support/standin_calls.h).
#include "tests/support/standin_calls.h"

#include <mutex>

#include "core/mainapp.h"

namespace {
std::mutex g_standinLock;
std::vector<StandinCall>& standin_log() {
    static std::vector<StandinCall> v;
    return v;
}
}  // namespace

void standin_note(const char* name, int channel, const void* data, int len, int arg) {
    std::lock_guard<std::mutex> g(g_standinLock);
    // Only the data pointer is kept, not the bytes behind it, so it may be stale when the test
    // reads the note.
    standin_log().push_back(StandinCall{name, channel, data, len, arg, g_watchdog.load()});
}

std::vector<StandinCall> standin_take_calls(void) {
    std::lock_guard<std::mutex> g(g_standinLock);
    std::vector<StandinCall> v;
    // Swapping with an empty vector hands over the notes and clears the log under one lock.
    v.swap(standin_log());
    return v;
}
