// Least stand-ins of the board handlers that the dispatcher calls, until
// registration and supervision, the call-id set, the board commands and the
// board I/O are built. Each notes its call (core/standin_calls.h) and does no
// more than is written beside it. The network identity state lives here
// until the network identity is built.
#include <mutex>

#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/standin_calls.h"
#include "core/tarn_handlers.h"

uint32_t g_local_ip = 0;
uint32_t g_router_ip = 0;
uint32_t g_netmask = 0;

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

int send_vstatus_msg(void) {
    standin_note("send_vstatus_msg", -1, nullptr, -1, -1);
    return 0;
}

// Answers a poll of the control board; a poll answer (0xAA) does nothing more.
int Cmd_Polling(uint8_t channel, uint8_t* body, uint16_t len) {
    standin_note("Cmd_Polling", channel, body, len, -1);
    if (len >= 1 && body[0] == 0xAA) return 0;
    return polling_ack(channel);
}

// The empty type 29 answer with the channel's call id.
int polling_ack(uint8_t channel) {
    if (channel >= TARN_CHANNELS) return -1;
    return send_vurez_msg(g_call_id[channel].load(), TARN_POLLING, 0, nullptr, str_tarv_ipaddr);
}

int tarn_restart(uint8_t channel, uint8_t* body, uint16_t len) {
    standin_note("tarn_restart", channel, body, len, -1);
    return 0;
}

void end_of_recv_cmd(void) { standin_note("end_of_recv_cmd", -1, nullptr, -1, -1); }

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

void write_prompt_start(uint8_t channel, uint8_t on) {
    standin_note("write_prompt_start", channel, nullptr, -1, on);
}
