// G.711 code conversion between A-law and µ-law, byte by byte.
#pragma once
#include <cstdint>

uint8_t ConvertAtoUlaw(int a);
uint8_t ConvertUtoAlaw(int u);
