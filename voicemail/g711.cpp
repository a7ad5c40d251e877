// A-law/µ-law code conversion over two 128-entry magnitude tables (the
// code-to-code tables of G.711, not a decode and re-encode).
#include "voicemail/g711.h"

#include <array>
#include <cstddef>

namespace {

constexpr std::array<uint8_t, 128> make_a2u() {
    std::array<uint8_t, 128> t{};
    for (int i = 0; i < 128; i++) {
        int v = 0;
        if (i <= 7) v = 2 * i + 1;
        else if (i <= 23) v = i + 8;
        else if (i <= 31) v = 32 + (i - 24) / 2;
        else if (i <= 43) v = i + 4;
        else if (i <= 47) v = 48 + (i - 44) / 2;
        else if (i <= 61) v = i + 2;
        else if (i <= 63) v = 64;
        else if (i <= 78) v = i + 1;
        else v = i;
        t[static_cast<size_t>(i)] = static_cast<uint8_t>(v);
    }
    return t;
}

constexpr std::array<uint8_t, 128> make_u2a() {
    std::array<uint8_t, 128> t{};
    for (int j = 0; j < 128; j++) {
        int v = 0;
        if (j <= 15) v = j / 2;
        else if (j <= 31) v = j - 8;
        else if (j <= 35) v = 24 + 2 * (j - 32);
        else if (j <= 47) v = j - 4;
        else if (j == 48) v = 45;
        else if (j == 49) v = 47;
        else if (j <= 63) v = j - 2;
        else if (j <= 79) v = j - 1;
        else v = j;
        t[static_cast<size_t>(j)] = static_cast<uint8_t>(v);
    }
    return t;
}

constexpr std::array<uint8_t, 128> _a2u = make_a2u();
constexpr std::array<uint8_t, 128> _u2a = make_u2a();

// Whole codes, sign and the laws' bit inversions included: one look-up a
// byte.
constexpr std::array<uint8_t, 256> make_full_a2u() {
    std::array<uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; b++)
        t[b] = (b & 0x80) ? static_cast<uint8_t>(~_a2u[b ^ 0xD5]) : static_cast<uint8_t>(_a2u[b ^ 0x55] ^ 0x7F);
    return t;
}

constexpr std::array<uint8_t, 256> make_full_u2a() {
    std::array<uint8_t, 256> t{};
    for (unsigned b = 0; b < 256; b++)
        t[b] = (b & 0x80) ? static_cast<uint8_t>(_u2a[~b & 0xFF] ^ 0xD5) : static_cast<uint8_t>(_u2a[b ^ 0x7F] ^ 0x55);
    return t;
}

constexpr std::array<uint8_t, 256> g_a2u_full = make_full_a2u();
constexpr std::array<uint8_t, 256> g_u2a_full = make_full_u2a();

}  // namespace

uint8_t ConvertAtoUlaw(int a) { return g_a2u_full[static_cast<unsigned>(a) & 0xFF]; }

uint8_t ConvertUtoAlaw(int u) { return g_u2a_full[static_cast<unsigned>(u) & 0xFF]; }

void ConvertAtoUlawBuf(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = g_a2u_full[p[i]];
}

void ConvertUtoAlawBuf(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i++) p[i] = g_u2a_full[p[i]];
}
