// Board commands of the control board: restart with new network settings,
// LED flash, board attributes, upgrade trigger, control-board information.
#pragma once
#include <cstdint>

#include "core/tarn_handlers.h"

extern uint32_t g_tarn_netmask;  // control board's netmask, network order

constexpr int UPGR_FILENAME_MAX = 31;  // characters of a downloaded file's local name
constexpr uint32_t UPGR_SERVER_FIXED = 0xC0A87B1Du;  // 192.168.123.29, host order

// The command handlers: core/tarn_handlers.h.

// Whether a file name from the control board can become a local name under
// the download directory: 1 to UPGR_FILENAME_MAX printable characters, no
// "/" and no "..".
bool upgrade_name_ok(const uint8_t* name, int len);
