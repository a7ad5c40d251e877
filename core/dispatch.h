// Control-board messages and their dispatch.
#pragma once
#include <cstdint>

// Reads one main-queue message as a control-board message and dispatches it.
void process_vurez_msg(uint8_t* msg);
