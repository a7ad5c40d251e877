// Layout of the registers mirror file (hk_regs_mirror), shared by the
// simulated hardware that writes it and the readers outside the program.
#pragma once
#include <cstdint>

#include "hosted/kernel/hk_host.h"

namespace hkmirror {
// The mirror file: a header and one slot per register, each with a ring of
// its last writes. Fields are stored atomically; a reader in another
// process sees each field either old or new.
inline constexpr uint32_t kMirrorMagic = 0x4745525Au;  // "ZREG"
inline constexpr uint32_t kMirrorSlots = 96;
struct MirrorSlot {
    uint32_t phys, value, count, used;
    struct {
        uint32_t seq, value;
    } hist[kHkRegHistory];
};
struct Mirror {
    uint32_t magic, version, nslots, seq;
    MirrorSlot slot[kMirrorSlots];
};

// Power-on value of a register never written.
inline uint32_t power_on_value(uint32_t phys) { return phys == HK_PLD_BOARD_TYPE ? 1u : 0u; }
}  // namespace hkmirror
