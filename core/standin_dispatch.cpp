// Least dispatcher until control-board messages are built: every message
// is dropped.
#include "core/dispatch.h"

void process_vurez_msg(uint8_t*) {}
