// G.711 code conversion between A-law and µ-law, by code and over buffers.
#pragma once
#include <cstdint>

#include <cstddef>

uint8_t ConvertAtoUlaw(int a);
uint8_t ConvertUtoAlaw(int u);
// The same over a buffer, in place.
void ConvertAtoUlawBuf(uint8_t* p, size_t n);
void ConvertUtoAlawBuf(uint8_t* p, size_t n);
