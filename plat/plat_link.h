// Start flags of the link stack that the platform adds to the program's
// own: the board adds none; a hosted board started by a test with
// ZELK_LINK_PROBE=1 in its environment starts the stack with its address
// probe on (bit 0).
#pragma once
#include <cstdint>

uint32_t plat_link_start_flags(void);
