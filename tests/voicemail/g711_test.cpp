#include <gtest/gtest.h>

#include "voicemail/g711.h"

namespace {

// Sign and magnitude of each law's code.
bool a_positive(uint8_t a) { return ((a ^ 0x55) & 0x80) != 0; }
int a_mag(uint8_t a) { return (a ^ 0x55) & 0x7F; }
bool u_positive(uint8_t u) { return (~u & 0x80) == 0; }
int u_mag(uint8_t u) { return ~u & 0x7F; }

TEST(G711, SilenceAndKnownCodes) {
    EXPECT_EQ(ConvertAtoUlaw(0xD5), 0xFE);
    EXPECT_EQ(ConvertAtoUlaw(0x55), 0x7E);
    EXPECT_EQ(ConvertUtoAlaw(0xFF), 0xD5);
    EXPECT_EQ(ConvertUtoAlaw(0x7F), 0x55);
    EXPECT_EQ(ConvertAtoUlaw(0x1D5), 0xFE);  // low 8 bits only
}

TEST(G711, SignKeptSymmetricMonotoneAndMostlyReversible) {
    int backA = 0, backU = 0;
    for (int c = 0; c < 256; c++) {
        uint8_t a = static_cast<uint8_t>(c), u = static_cast<uint8_t>(c);
        uint8_t au = ConvertAtoUlaw(a), ua = ConvertUtoAlaw(u);
        EXPECT_EQ(a_positive(a), u_positive(au)) << c;
        EXPECT_EQ(u_positive(u), a_positive(ua)) << c;
        EXPECT_EQ(u_mag(au), u_mag(ConvertAtoUlaw(a ^ 0x80))) << c;
        EXPECT_EQ(a_mag(ua), a_mag(ConvertUtoAlaw(u ^ 0x80))) << c;
        backA += ConvertUtoAlaw(au) == a;
        backU += ConvertAtoUlaw(ua) == u;
    }
    EXPECT_EQ(backA, 240);
    EXPECT_EQ(backU, 240);
    // Monotone in magnitude: walk the positive codes in magnitude order.
    int lastU = -1, lastA = -1;
    for (int m = 0; m < 128; m++) {
        int um = u_mag(ConvertAtoUlaw((0x80 | m) ^ 0x55));
        int am = a_mag(ConvertUtoAlaw(~(m) & 0x7F));
        EXPECT_GE(um, lastU) << m;
        EXPECT_GE(am, lastA) << m;
        lastU = um;
        lastA = am;
    }
}

}  // namespace
