// Board commands of the control board, each with the body as it arrives:
// restart with new network settings (its elements and sub-elements), board
// attributes (nation, time, cabinet), control-board information, the
// control board's restart request, and the LED flash.
//
// Input: a byte choosing the command, then the body. The upgrade trigger is
// fuzzed only for its file-name check (upgrade_name_ok): an accepted
// trigger starts a download.
#include <vector>

#include "core/board.h"
#include "core/board_cmds.h"
#include "core/dispatch.h"
#include "fuzz/support/fuzz_board.h"
#include "fuzz/support/fuzz_link.h"

void fuzz_target_init(void) {
    fuzz_link_setup();
    fuzz_catch_reboots();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    uint8_t which = in.u8();
    size_t n = in.n > 0xFFFF ? 0xFFFF : in.n;
    std::vector<uint8_t> body(in.p, in.p + n);
    uint8_t* b = body.data();
    uint16_t len = static_cast<uint16_t>(n);
    FuzzNoSleep quick;
    try {
        switch (which % 6) {
            case 0: cmd_restart(0, b, len); break;
            case 1: set_board_attributes(b, len); break;
            case 2: parse_tarn_info(len, b); break;
            case 3: tarn_restart(0, b, len); break;
            case 4: process_led_flash(len >= 2 ? b[1] : 0); break;
            default: {
                const uint8_t* name = search_ie(b, 2, len);
                if (name != nullptr) upgrade_name_ok(name + 2, name[1]);
                break;
            }
        }
    } catch (const FuzzReboot&) {
    }
    fuzz_link_drain();
    return 0;
}
