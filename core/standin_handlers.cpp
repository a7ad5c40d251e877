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

int callid_set_ack(uint8_t channel, uint8_t slot, uint8_t* body, uint16_t len) {
    standin_note("callid_set_ack", channel, body, len, slot);
    return 0;
}

// Does not restart the board.
int cmd_restart(uint8_t channel, uint8_t* body, uint16_t len) {
    standin_note("cmd_restart", channel, body, len, -1);
    return 0;
}

int process_led_flash(uint8_t flag) {
    standin_note("process_led_flash", -1, nullptr, -1, flag);
    return 0;
}

int set_board_attributes(uint8_t* body, uint16_t len) {
    standin_note("set_board_attributes", -1, body, len, -1);
    return 0;
}

int config_upgrade(uint8_t* body, uint16_t len, int commit) {
    standin_note("config_upgrade", -1, body, len, commit);
    return 0;
}

int parse_tarn_info(uint16_t len, uint8_t* body) {
    standin_note("parse_tarn_info", -1, body, len, -1);
    return 0;
}
