// Least stand-ins for the board core pieces the DSP library uses until the
// board settings are built: the VLAN settings (no VLAN). Weak, so that
// the real definitions take their place as soon as they are linked in.
#include "core/board.h"

__attribute__((weak)) uint16_t g_wVlanTag = 0xFFFF;
__attribute__((weak)) uint8_t g_oPriorityTag = 0;
