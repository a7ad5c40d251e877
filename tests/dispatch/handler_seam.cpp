// The dispatch table's seam: this program is linked with every handler the
// table calls wrapped (extra.cmake takes the linker names from kSeamList
// below), so that a row is seen by the handler it reaches, with the channel,
// pointer, length and flag it hands on. The wrappers note their call
// (tests/support/standin_calls.h) and do nothing else, except the poll
// answer and the prompt-start bit, which run as well.
//
// A wrapper must have its handler's type: a changed signature fails to
// compile here, and the test below fails when the linker did not put a
// wrapper in its handler's place (a linker name out of date).
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

#include "core/tarn_handlers.h"
#include "tests/support/standin_calls.h"
#include "voicemail/vm_services.h"

namespace {
// Records calls to the dispatch table's handlers by giving the linker a substitute for each one. A
// call compiled against a handler's mangled name lands in the wrapper carrying the __wrap_ prefix,
// which passes what it was given to note(); note() hands it to standin_note and returns 0 as the
// handler's result. SEAM_LIST pairs the linker names with the handlers and is expanded twice,
// first into compile-time type checks and then into the address table the test walks. A handler
// added here needs its wrapper and its list entry together, since both expansions and the linker
// options come from the list.
int note(const char* name, int ch, const void* data, int len, int arg) {
    standin_note(name, ch, data, len, arg);
    return 0;
}
}  // namespace

extern "C" {
// The linker's wrap option resolves a __real_ name to the handler's own definition. These two are
// declared because their wrappers go on to run it; calling the plain name from a wrapper would
// come back to the wrapper and recurse without end. C linkage matters for the whole block: the
// mangled name is already part of each identifier, and mangling it again would leave symbols the
// linker does not look for.
int __real__Z11Cmd_PollinghPht(uint8_t ch, uint8_t* body, uint16_t len);
void __real__Z18write_prompt_starthh(uint8_t ch, uint8_t on);

// Board core.
int __wrap__Z16send_vstatus_msgv() { return note("send_vstatus_msg", -1, nullptr, -1, -1); }
// Arguments are noted by meaning, not by position, so handlers that take the length first and
// those that take the pointer first leave notes of the same shape. A -1 marks a channel, length or
// flag the handler does not have. It cannot be mistaken for a real channel or length, as uint8_t
// and uint16_t widen to 0-255 and 0-65535.
int __wrap__Z21process_channel_statetPh(uint16_t len, uint8_t* b) { return note("process_channel_state", -1, b, len, -1); }
int __wrap__Z20set_board_attributesPht(uint8_t* b, uint16_t len) { return note("set_board_attributes", -1, b, len, -1); }
// The commit flag goes in the last slot of the note, so a test can tell apart two rows that reach
// this handler with the same buffer and differ in the flag.
int __wrap__Z14config_upgradePhti(uint8_t* b, uint16_t len, int commit) { return note("config_upgrade", -1, b, len, commit); }
int __wrap__Z15parse_tarn_infotPh(uint16_t len, uint8_t* b) { return note("parse_tarn_info", -1, b, len, -1); }
int __wrap__Z11Cmd_PollinghPht(uint8_t ch, uint8_t* b, uint16_t len) {
    note("Cmd_Polling", ch, b, len, -1);
    return __real__Z11Cmd_PollinghPht(ch, b, len);
}
int __wrap__Z12tarn_restarthPht(uint8_t ch, uint8_t* b, uint16_t len) { return note("tarn_restart", ch, b, len, -1); }
void __wrap__Z15end_of_recv_cmdv() { note("end_of_recv_cmd", -1, nullptr, -1, -1); }
// The on value is noted in the flag slot, with no pointer and no length. The real function then
// runs with the same two arguments, so its effect is there as well as the note.
void __wrap__Z18write_prompt_starthh(uint8_t ch, uint8_t on) {
    note("write_prompt_start", ch, nullptr, -1, on);
    __real__Z18write_prompt_starthh(ch, on);
}

// Voice mail, by (channel), (channel, command) or (channel, command, length).
int __wrap__Z24check_2277_compatibilityPh(uint8_t* c) { return note("check_2277_compatibility", -1, c, -1, -1); }
int __wrap__Z21check_system_greetingh(uint8_t ch) { return note("check_system_greeting", ch, nullptr, -1, -1); }
int __wrap__Z14mem_full_checkh(uint8_t ch) { return note("mem_full_check", ch, nullptr, -1, -1); }
int __wrap__Z18delete_all_usr_msgv() { return note("delete_all_usr_msg", -1, nullptr, -1, -1); }
int __wrap__Z20check_current_memoryh(uint8_t ch) { return note("check_current_memory", ch, nullptr, -1, -1); }
int __wrap__Z16qorm_qx_specificPht(uint8_t* b, uint16_t len) { return note("qorm_qx_specific", -1, b, len, -1); }
int __wrap__Z15qorm_usb_backupv() { return note("qorm_usb_backup", -1, nullptr, -1, -1); }
int __wrap__Z16qx_connect_voiceh(uint8_t ch) { return note("qx_connect_voice", ch, nullptr, -1, -1); }
int __wrap__Z19qx_disconnect_voiceh(uint8_t ch) { return note("qx_disconnect_voice", ch, nullptr, -1, -1); }
int __wrap__Z18qorm_delete_all_sgh(uint8_t ch) { return note("qorm_delete_all_sg", ch, nullptr, -1, -1); }

// Pasting __wrap_ onto a name such as _Z9play_stophPh gives __wrap__Z9play_stophPh, the symbol the
// linker looks for. In the mangled name 9 is the length of play_stop, h is the uint8_t channel and
// Ph the uint8_t pointer. These handlers are given no length, hence the -1.
#define SEAM_CMD(mangled, name) \
    int __wrap_##mangled(uint8_t ch, uint8_t* c) { return note(name, ch, c, -1, -1); }
// For handlers whose mangled name ends in hPht: the final t is the uint16_t length, which is noted
// as it was passed.
#define SEAM_CMD_LEN(mangled, name) \
    int __wrap_##mangled(uint8_t ch, uint8_t* c, uint16_t len) { return note(name, ch, c, len, -1); }
// These expansions must stay inside the extern "C" block. The string is what gets noted and is
// spelled by hand; the type check compares the function types and does not look at it.
SEAM_CMD(_Z19check_message_existhPh, "check_message_exist")
SEAM_CMD(_Z15process_ppt_msghPh, "process_ppt_msg")
SEAM_CMD(_Z12record_starthPh, "record_start")
SEAM_CMD(_Z11record_stophPh, "record_stop")
SEAM_CMD(_Z10play_starthPh, "play_start")
SEAM_CMD(_Z9play_stophPh, "play_stop")
SEAM_CMD(_Z10delete_msghPh, "delete_msg")
SEAM_CMD(_Z14moh_play_starthPh, "moh_play_start")
SEAM_CMD(_Z21preamble_record_starthPh, "preamble_record_start")
SEAM_CMD(_Z20preamble_record_stophPh, "preamble_record_stop")
SEAM_CMD(_Z19qorm_send_msg_to_vphPh, "qorm_send_msg_to_vp")
SEAM_CMD(_Z20qorm_change_msg_infohPh, "qorm_change_msg_info")
SEAM_CMD(_Z17qorm_ums_send_msghPh, "qorm_ums_send_msg")
SEAM_CMD(_Z27qorm_ums_change_sender_addrhPh, "qorm_ums_change_sender_addr")
SEAM_CMD(_Z19qorm_delete_all_usrhPh, "qorm_delete_all_usr")
SEAM_CMD(_Z18del_msg_of_stationhPh, "del_msg_of_station")
SEAM_CMD(_Z18vsf_kvr_play_pausehPh, "vsf_kvr_play_pause")
SEAM_CMD(_Z20vsf_kvr_play_msg_rewhPh, "vsf_kvr_play_msg_rew")
SEAM_CMD(_Z20vsf_kvr_play_msg_fwdhPh, "vsf_kvr_play_msg_fwd")
SEAM_CMD_LEN(_Z16cmd_dev_rtp_bandhPht, "cmd_dev_rtp_band")
SEAM_CMD_LEN(_Z29FXS_Cmd_Ptt_Attrubute_processhPht, "FXS_Cmd_Ptt_Attrubute_process")
SEAM_CMD_LEN(_Z18qorm_delete_vp_msghPht, "qorm_delete_vp_msg")
}

// Every wrapped handler: linker name, handler. One entry a line, as
// extra.cmake reads them.
#define SEAM_LIST(X)                                            \
    X(_Z16send_vstatus_msgv, send_vstatus_msg)                  \
    X(_Z21process_channel_statetPh, process_channel_state)      \
    X(_Z20set_board_attributesPht, set_board_attributes)        \
    X(_Z14config_upgradePhti, config_upgrade)                   \
    X(_Z15parse_tarn_infotPh, parse_tarn_info)                  \
    X(_Z11Cmd_PollinghPht, Cmd_Polling)                         \
    X(_Z12tarn_restarthPht, tarn_restart)                       \
    X(_Z15end_of_recv_cmdv, end_of_recv_cmd)                    \
    X(_Z18write_prompt_starthh, write_prompt_start)             \
    X(_Z24check_2277_compatibilityPh, check_2277_compatibility) \
    X(_Z21check_system_greetingh, check_system_greeting)        \
    X(_Z14mem_full_checkh, mem_full_check)                      \
    X(_Z18delete_all_usr_msgv, delete_all_usr_msg)              \
    X(_Z20check_current_memoryh, check_current_memory)          \
    X(_Z16qorm_qx_specificPht, qorm_qx_specific)                \
    X(_Z15qorm_usb_backupv, qorm_usb_backup)                    \
    X(_Z16qx_connect_voiceh, qx_connect_voice)                  \
    X(_Z19qx_disconnect_voiceh, qx_disconnect_voice)            \
    X(_Z18qorm_delete_all_sgh, qorm_delete_all_sg)              \
    X(_Z19check_message_existhPh, check_message_exist)          \
    X(_Z15process_ppt_msghPh, process_ppt_msg)                  \
    X(_Z12record_starthPh, record_start)                        \
    X(_Z11record_stophPh, record_stop)                          \
    X(_Z10play_starthPh, play_start)                            \
    X(_Z9play_stophPh, play_stop)                               \
    X(_Z10delete_msghPh, delete_msg)                            \
    X(_Z14moh_play_starthPh, moh_play_start)                    \
    X(_Z21preamble_record_starthPh, preamble_record_start)      \
    X(_Z20preamble_record_stophPh, preamble_record_stop)        \
    X(_Z19qorm_send_msg_to_vphPh, qorm_send_msg_to_vp)          \
    X(_Z20qorm_change_msg_infohPh, qorm_change_msg_info)        \
    X(_Z17qorm_ums_send_msghPh, qorm_ums_send_msg)              \
    X(_Z27qorm_ums_change_sender_addrhPh, qorm_ums_change_sender_addr) \
    X(_Z19qorm_delete_all_usrhPh, qorm_delete_all_usr)          \
    X(_Z18del_msg_of_stationhPh, del_msg_of_station)            \
    X(_Z18vsf_kvr_play_pausehPh, vsf_kvr_play_pause)            \
    X(_Z20vsf_kvr_play_msg_rewhPh, vsf_kvr_play_msg_rew)        \
    X(_Z20vsf_kvr_play_msg_fwdhPh, vsf_kvr_play_msg_fwd)        \
    X(_Z16cmd_dev_rtp_bandhPht, cmd_dev_rtp_band)               \
    X(_Z29FXS_Cmd_Ptt_Attrubute_processhPht, FXS_Cmd_Ptt_Attrubute_process) \
    X(_Z18qorm_delete_vp_msghPht, qorm_delete_vp_msg)

// Parameter types are part of a mangled name but the return type of a plain function is not, so
// comparing the full pointer types also catches a handler that changes from int to void, which
// would still link. decltype does not evaluate its operand, so this check alone makes no reference
// for the linker to resolve.
#define SEAM_SAME_TYPE(mangled, fn)                                          \
    static_assert(std::is_same_v<decltype(&fn), decltype(&__wrap_##mangled)>, \
                  #fn " changed: its wrapper and linker name are out of date");
SEAM_LIST(SEAM_SAME_TYPE)

namespace {
using AnyFn = void (*)();
// One row of the address comparison; the name is there for the failure message.
struct Seam {
    const char* name;
    AnyFn handler;  // what this program calls by the handler's name
    // Taken through the __wrap_ name itself, so it is the wrapper's address whatever the linker
    // was told.
    AnyFn wrapper;
};
// The handlers have different signatures, so both addresses are cast to one function pointer type
// to fit a single table. They may be compared in that form but must not be called through it.
#define SEAM_ROW(mangled, fn) {#fn, reinterpret_cast<AnyFn>(&fn), reinterpret_cast<AnyFn>(&__wrap_##mangled)},
// Taking a handler's address here is an undefined reference in this object file, which is the kind
// the linker redirects. With the wrap option in force both pointers of a row are equal; without it
// the first is the real handler.
const Seam kSeams[] = {SEAM_LIST(SEAM_ROW)};
}  // namespace

// EXPECT_EQ lets the loop go on after a mismatch, so one run names the full set of handlers that
// were not replaced.
TEST(HandlerSeam, EveryWrapperStandsInItsHandlersPlace) {
    for (const Seam& s : kSeams) EXPECT_EQ(s.handler, s.wrapper) << s.name << " is not wrapped";
}
