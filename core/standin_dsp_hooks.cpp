// Least stand-ins for the board core pieces the DSP library uses until the
// board settings and board I/O are built: the VLAN settings (no VLAN) and
// the DSP link-state hook (takes the call and does nothing).
#include "core/board.h"

uint16_t g_wVlanTag = 0xFFFF;
uint8_t g_oPriorityTag = 0;

void check_link_status(uint8_t) {}
