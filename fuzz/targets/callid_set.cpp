// The control board's answer to the registration (call-id set): the
// checks of the board's MAC and the answering control board, the walk of
// its elements and the settings they carry (addresses, nation, DiffServ,
// VLAN, sender address), with the commits that follow.
//
// Input: a byte of choices (bit 0: the board has been answered before, so
// the answering control board is checked; bit 1: the board interface is in
// DHCP mode), a slot byte, then the message body.
#include <vector>

#include "core/board.h"
#include "core/callid_set.h"
#include "fuzz/support/fuzz_board.h"
#include "fuzz/support/fuzz_link.h"

void fuzz_target_init(void) {
    fuzz_link_setup();
    fuzz_catch_reboots();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    uint8_t choice = in.u8(), slot = in.u8();
    g_bset_callid = (choice & 1) ? 1 : 0;
    g_bdhcp_mode = (choice & 2) ? 1 : 0;
    size_t n = in.n > 0xFFFF ? 0xFFFF : in.n;
    std::vector<uint8_t> body(in.p, in.p + n);  // the handler gets a body of exactly its length
    FuzzNoSleep quick;
    try {
        callid_set_ack(0, slot, body.data(), static_cast<uint16_t>(n));
    } catch (const FuzzReboot&) {
    }
    fuzz_link_drain();
    return 0;
}
