/*
 * Stands in for the command handlers and records how they are called. With the linker's wrap
 * option, calls to a wrapped symbol land in its __wrap_ function here, which passes its arguments
 * to note and does none of the real work. The records gather in one list under a mutex until a
 * test drains it with seam_take.
 */
#include "tests/store/cmd_seam.h"

#include <mutex>

namespace {
std::mutex g_m;
std::vector<SeamCall> g_calls;

int note(const char* name, int ch, const uint8_t* cmd, int len, const std::string& text = {}) {
    std::vector<uint8_t> c;
    // Bytes 1 and 2 hold the big-endian body length after a 3-byte head, so {0, 0, 4, ...} copies
    // 3 + 4 = 7 bytes. The buffer must really be that long.
    if (cmd != nullptr) c.assign(cmd, cmd + 3 + ((cmd[1] << 8) | cmd[2]));
    std::lock_guard<std::mutex> g(g_m);
    g_calls.push_back({name, ch, c, len, text});
    return 0;
}
}  // namespace

std::vector<SeamCall> seam_take(void) {
    std::lock_guard<std::mutex> g(g_m);
    std::vector<SeamCall> v;
    // Swapping empties the shared list, so each take returns just the calls since the last one.
    v.swap(g_calls);
    return v;
}

extern "C" {
// The mangled name must match the real signature exactly, or the wrap won't catch the call.
#define SEAM_CMD(mangled, name) \
    int __wrap_##mangled(uint8_t ch, uint8_t* c) { return note(name, ch, c, -1); }
SEAM_CMD(_Z10play_starthPh, "play_start")
SEAM_CMD(_Z9play_stophPh, "play_stop")
SEAM_CMD(_Z12record_starthPh, "record_start")
SEAM_CMD(_Z11record_stophPh, "record_stop")
SEAM_CMD(_Z10delete_msghPh, "delete_msg")
SEAM_CMD(_Z18vsf_kvr_play_pausehPh, "vsf_kvr_play_pause")
SEAM_CMD(_Z20vsf_kvr_play_msg_rewhPh, "vsf_kvr_play_msg_rew")
SEAM_CMD(_Z20vsf_kvr_play_msg_fwdhPh, "vsf_kvr_play_msg_fwd")
SEAM_CMD(_Z15process_ppt_msghPh, "process_ppt_msg")
int __wrap__Z29FXS_Cmd_Ptt_Attrubute_processhPht(uint8_t ch, uint8_t* c, uint16_t len) {
    return note("FXS_Cmd_Ptt_Attrubute_process", ch, c, len);
}
int __wrap__Z16qx_connect_voiceh(uint8_t ch) { return note("qx_connect_voice", ch, nullptr, -1); }
int __wrap__Z19qx_disconnect_voiceh(uint8_t ch) { return note("qx_disconnect_voice", ch, nullptr, -1); }
void __wrap__Z18write_prompt_starthh(uint8_t ch, uint8_t on) { note("write_prompt_start", ch, nullptr, on); }
int __wrap__Z13vsf_smtp_testtiiiPKc(uint16_t msg, int security, int attach, int iter, const char* pw) {
    uint8_t c[7] = {0, 0, 4, static_cast<uint8_t>(msg >> 8), static_cast<uint8_t>(msg), static_cast<uint8_t>(security),
                    static_cast<uint8_t>(attach)};
    return note("vsf_smtp_test", -1, c, iter, pw ? pw : "");
}
}
