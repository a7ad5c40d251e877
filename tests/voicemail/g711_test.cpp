#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "voicemail/g711.h"

extern char** environ;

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

// The magnitude tables as runs: from `first` on, value = mul * i / div + add
// (i the input magnitude, integer division).
struct Run {
    int first, mul, div, add;
};
int by_runs(const std::vector<Run>& runs, int i) {
    const Run* r = &runs[0];
    for (const Run& x : runs)
        if (i >= x.first) r = &x;
    return r->mul * i / r->div + r->add;
}
const std::vector<Run> kA2u = {{0, 2, 1, 1},    {8, 1, 1, 8},   {24, 1, 2, 20}, {32, 1, 1, 4},
                               {44, 1, 2, 26},  {48, 1, 1, 2},  {62, 0, 1, 64}, {64, 1, 1, 1},
                               {79, 0, 1, 79},  {80, 1, 1, 0}};
const std::vector<Run> kU2a = {{0, 1, 2, 0},   {16, 1, 1, -8}, {32, 2, 1, -40}, {36, 1, 1, -4},
                               {48, 0, 1, 45}, {49, 0, 1, 47}, {50, 1, 1, -2},  {64, 1, 1, -1},
                               {80, 1, 1, 0}};

TEST(G711, EveryCodeFollowsTheConversionTables) {
    for (int c = 0; c < 256; c++) {
        // A-law: XOR 0x55 gives sign (1 positive) and magnitude; mu-law: the
        // complement gives sign (1 negative) and magnitude.
        int am = (c ^ 0x55) & 0x7F;
        bool apos = ((c ^ 0x55) & 0x80) != 0;
        int um = by_runs(kA2u, am);
        uint8_t want_u = static_cast<uint8_t>(~((apos ? 0 : 0x80) | um));
        EXPECT_EQ(ConvertAtoUlaw(c), want_u) << c;
        int umag = ~c & 0x7F;
        bool upos = (~c & 0x80) == 0;
        int amag = by_runs(kU2a, umag);
        uint8_t want_a = static_cast<uint8_t>(((upos ? 0x80 : 0) | amag) ^ 0x55);
        EXPECT_EQ(ConvertUtoAlaw(c), want_a) << c;
    }
}

// Runs sox on the 256 codes of one law; false when sox cannot be run.
bool sox_convert(const char* from, const char* to, std::vector<uint8_t>* out) {
    char dir[] = "/tmp/g711-XXXXXX";
    if (mkdtemp(dir) == nullptr) return false;
    const std::string in = std::string(dir) + "/in", res = std::string(dir) + "/out";
    {
        std::ofstream f(in, std::ios::binary);
        for (int c = 0; c < 256; c++) f.put(static_cast<char>(c));
    }
    std::vector<std::string> args = {"sox", "-t", from, "-r", "8000", "-c", "1", in, "-t", to, res};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0) return false;
    int st = 0;
    waitpid(pid, &st, 0);
    std::ifstream f(res, std::ios::binary);
    out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    unlink(in.c_str());
    unlink(res.c_str());
    rmdir(dir);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 && out->size() == 256;
}

// An independent codec decodes and re-encodes; the conversion tables map
// codes directly. They agree but for codes where the tables keep the same
// magnitude number (or round to the other neighbour): one step apart at most,
// same sign (but around zero).
TEST(G711, AnIndependentCodecAgreesButForOneStepRoundings) {
    std::vector<uint8_t> au, ua;
    ASSERT_TRUE(sox_convert("al", "ul", &au)) << "sox is needed (make bootstrap installs it)";
    ASSERT_TRUE(sox_convert("ul", "al", &ua));
    int diff_au = 0, diff_ua = 0;
    for (int c = 0; c < 256; c++) {
        uint8_t ours = ConvertAtoUlaw(c), theirs = au[static_cast<size_t>(c)];
        if (ours != theirs) {
            diff_au++;
            EXPECT_EQ(ours & 0x80, theirs & 0x80) << c;
            EXPECT_LE(std::abs(u_mag(ours) - u_mag(theirs)), 1) << c;
        }
        ours = ConvertUtoAlaw(c);
        theirs = ua[static_cast<size_t>(c)];
        if (ours != theirs) {
            diff_ua++;
            // mu-law magnitudes 0 and 1 lie within A-law's first step around
            // zero, where a re-encoding may give either sign.
            if (u_mag(static_cast<uint8_t>(c)) > 1) {
                EXPECT_EQ(a_positive(ours), a_positive(theirs)) << c;
            }
            EXPECT_LE(std::abs(a_mag(ours) - a_mag(theirs)), 1) << c;
        }
    }
    // Most codes agree exactly.
    EXPECT_LT(diff_au, 64) << diff_au;
    EXPECT_LT(diff_ua, 64) << diff_ua;
    RecordProperty("a_to_u_differences", diff_au);
    RecordProperty("u_to_a_differences", diff_ua);
}

}  // namespace

TEST(G711, BufferFormsConvertEveryCodeAsTheCodeForms) {
    std::vector<uint8_t> a(256), u(256);
    for (int i = 0; i < 256; i++) a[i] = u[i] = static_cast<uint8_t>(i);
    ConvertAtoUlawBuf(a.data(), a.size());
    ConvertUtoAlawBuf(u.data(), u.size());
    for (int i = 0; i < 256; i++) {
        EXPECT_EQ(a[i], ConvertAtoUlaw(i)) << i;
        EXPECT_EQ(u[i], ConvertUtoAlaw(i)) << i;
    }
}
