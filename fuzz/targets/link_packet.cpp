// A datagram on the link port, as the receive thread hands it over: the
// group ownership and source checks, the length, checksum and
// authenticator checks, the duplicate check, and the hand-over of every
// class (bundles split, echo, probe and Param sub-protocols).
//
// Input: a byte of choices, then the datagram. Choice bit 0 seals the
// datagram (right length field, checksum and authenticator) so that the
// paths behind the checks are reached; bit 1 sends it from another address
// than the control board's; bit 2 on the group socket.
#include "fuzz/support/fuzz_board.h"
#include "fuzz/support/fuzz_link.h"

void fuzz_target_init(void) { fuzz_link_setup(); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    uint8_t choice = in.u8();
    static PktRxBuffer rb;
    fuzz_link_fill(&rb, in.p, in.n, (choice & 2) ? FUZZ_TARN_ADDR + 1 : FUZZ_TARN_ADDR, 5588, choice & 4);
    if (choice & 1) fuzz_link_seal(&rb);
    ptPktRxProcessPkt(&rb);
    fuzz_link_drain();
    return 0;
}
