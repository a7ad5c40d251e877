// Table CRCs: CRC-16 of the configuration files and the web password
// digest, CRC-32 of the TFTP upgrade blocks.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>

// Reflected form of the polynomial 0x1021, the caller's initial value, no
// final inversion: crc = (crc >> 8) ^ table[(crc ^ byte) & 0xFF].
uint16_t EccCrc16(uint16_t init, const void* data, size_t len);

// CRC-32, generator 0x04C11DB7 most significant bit first, the caller's
// start value, no final inversion: crc = (crc << 8) ^ table[(crc >> 24) ^ byte].
uint32_t EccCrc32(uint32_t init, const void* data, size_t len);
extern const std::array<uint32_t, 256> gadw_EccCrc32Table;
