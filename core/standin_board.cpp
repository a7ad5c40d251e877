// Least board settings until the call-id set and the voice-mail set-up are
// built.
#include "core/board.h"

uint8_t g_ucDSCP = 0;  // set by the board settings from the control board
uint16_t g_nation = 0x1FFF;
uint8_t NULL_DATA = 0xFF;
