// Table CRC-16 of the configuration files and the web password digest.
#pragma once
#include <cstddef>
#include <cstdint>

// Reflected form of the polynomial 0x1021, the caller's initial value, no
// final inversion: crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF].
uint16_t EccCrc16(uint16_t init, const void* data, size_t len);
