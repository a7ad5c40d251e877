// Least stand-ins of the board handlers that the dispatcher calls, until
// registration and supervision, the call-id set, the board commands and the
// board I/O are built. Each notes its call (core/standin_calls.h) and does no
// more than is written beside it.
#include <mutex>

#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/standin_calls.h"
#include "core/tarn_handlers.h"

namespace {
std::mutex g_standinLock;
std::vector<StandinCall>& standin_log() {
    static std::vector<StandinCall> v;
    return v;
}
}  // namespace

void standin_note(const char* name, int channel, const void* data, int len, int arg) {
    std::lock_guard<std::mutex> g(g_standinLock);
    standin_log().push_back(StandinCall{name, channel, data, len, arg, g_watchdog.load()});
}

std::vector<StandinCall> standin_take_calls(void) {
    std::lock_guard<std::mutex> g(g_standinLock);
    std::vector<StandinCall> v;
    v.swap(standin_log());
    return v;
}
