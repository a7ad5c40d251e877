/*
 * Computes 16-bit and 32-bit CRCs a byte at a time from tables built at compile time. The 16-bit
 * one shifts right, low bit first, and the 32-bit one shifts left, high bit first, so their tables
 * are not interchangeable. Both start from the caller's init and apply no final inversion, so a
 * result can be passed as init for the next block.
 */
#include "core/ecc_crc.h"

#include <array>

namespace {
constexpr std::array<uint16_t, 256> make_crc16_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned i = 0; i < 256; i++) {
        uint16_t c = static_cast<uint16_t>(i);
        for (int b = 0; b < 8; b++) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint16_t, 256> kCrc16Table = make_crc16_table();
static_assert(kCrc16Table[1] == 0x1189, "reflected 0x1021 table");

constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i << 24;
        for (int b = 0; b < 8; b++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        t[i] = c;
    }
    return t;
}
}  // namespace

constexpr std::array<uint32_t, 256> gadw_EccCrc32Table = make_crc32_table();
static_assert(gadw_EccCrc32Table[1] == 0x04C11DB7u, "0x04C11DB7 table");

uint16_t EccCrc16(uint16_t init, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint16_t crc = init;
    if (p == nullptr) return crc;
    // The low byte of the CRC leaves at each step and picks the table entry together with the data
    // byte.
    for (size_t i = 0; i < len; i++) crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16Table[(crc ^ p[i]) & 0xFF]);
    return crc;
}

uint32_t EccCrc32(uint32_t init, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t crc = init;
    // Both operands of the index are at most 255, so no mask is needed.
    for (size_t i = 0; i < len; i++) crc = (crc << 8) ^ gadw_EccCrc32Table[(crc >> 24) ^ p[i]];
    return crc;
}
