// The memory inspector on the hosted board's register window: dumps and
// writes against a pattern in the simulated registers, widths, alignment
// and range errors, and a GPIO write seen as the board drivers see it.
#include <unistd.h>

#include <fstream>
#include <string>

#include "hosted/kernel/hk_host.h"
#include "maint/maint_services.h"
#include "tests/console/console_fixture.h"

namespace {
// Drives the memory commands through the one console of the process and checks them from both
// sides, by the text a command prints and by what the simulated registers then hold. The login is
// made once for the suite and no test here logs out, so each test must leave the console at its
// prompt for the next. Before each test the registers are reset and filled with a known pattern,
// which lets the tests state exact expected words.
class ConsoleMem : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(TestConsole::get().login()); }
    void SetUp() override {
        hk_regs_reset();
        // "ABCD" "EFGH" ... in the first 32 bytes (little-endian words).
        for (uint32_t i = 0; i < 8; i++) {
            // For i = 0, b is 0x41 and the word 0x44434241; for i = 7, b is 0x5D and the word at
            // 0x1000001C is 0x605F5E5D.
            uint32_t b = 0x41 + 4 * i;
            hk_reg_preset(0x10000000u + 4 * i, b | (b + 1) << 8 | (b + 2) << 16 | (b + 3) << 24);
        }
        // The last 16-byte row of the window gets a value of its own, so a dump that stops at the
        // end is recognisable.
        hk_reg_preset(0x101FFFF0u, 0x00312E30u);
    }
    // The returned text starts with the echo of the command, so a check that something is absent
    // must look for text the command line itself does not contain.
    std::string run(const std::string& l) { return TestConsole::get().run(l); }
};

// Resident size of this process.
size_t resident_bytes() {
    // The first two fields are the total and the resident size, both counted in pages.
    std::ifstream f("/proc/self/statm");
    size_t pages = 0, res = 0;
    f >> pages >> res;
    return res * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The two heading lines of a dump.
std::string heading(int width) {
    // Nine blanks stand over the eight address digits and the blank after them.
    std::string cols(9, ' '), dash(9, ' ');
    char t[16];
    for (int off = 0; off < 16; off += width) {
        std::snprintf(t, sizeof t, width == 1 ? "%02X " : width == 2 ? "%02X   " : "%02X       ", off);
        cols += t;
    }
    // The dashes span the data columns: 16 cells of 3 characters, 8 of 5, or 4 of 9.
    dash += std::string(width == 1 ? 48 : width == 2 ? 40 : 36, '-');
    return "\n\r " + cols + "\n\r " + dash;
}
}  // namespace

TEST_F(ConsoleMem, DumpsInEachWidthFromTheAlignedAddress) {
    EXPECT_EQ(buls_getregmemory_pa(), 0x10000000u);
    EXPECT_EQ(buls_getregmemory_size(), 0x200000u);
    ASSERT_NE(buls_getregmemory_va(), nullptr);
    EXPECT_EQ(buls_valid_mspmemory(), 0) << "the hosted board sets no DSP memory aside";

    std::string got = run("mr 10000003");
    // The address is rounded down to the width, 10000003 to 10000000. The text column follows the
    // printed digits, high byte first, so 44434241 reads DCBA.
    EXPECT_NE(got.find(heading(4) + "\n\r 10000000 44434241 48474645 4c4b4a49 504f4e4d  DCBAHGFELKJIPONM"),
              std::string::npos)
        << testing::PrintToString(got);
    EXPECT_EQ(got.find("10000010"), std::string::npos) << "16 bytes by default";

    got = run("mr.2 10000001 0x20");
    EXPECT_NE(got.find(heading(2) + "\n\r 10000000 4241 4443 4645 4847 4a49 4c4b 4e4d 504f  BADCFEHGJILKNMPO"
                                    "\n\r 10000010 5251 5453 5655 5857 5a59 5c5b 5e5d 605f  RQTSVUXWZY\\[^]`_"),
              std::string::npos)
        << testing::PrintToString(got);

    got = run("mr.1 10000004 5");
    // The 35 blanks are the one after 49, three for each of the 11 missing bytes, and one before
    // the text column, which keeps its place in a short row.
    EXPECT_NE(got.find(heading(1) + "\n\r 10000004 45 46 47 48 49" + std::string(35, ' ') + "EFGHI"),
              std::string::npos)
        << "an unfinished line is printed at the end: " << testing::PrintToString(got);

    // The end of the window ends the dump after its last full line.
    got = run("mr 101FFFF0 0x100");
    // Zero bytes and a real full stop both show as a dot: 00312e30 gives .1.0.
    EXPECT_NE(got.find("\n\r 101FFFF0 00312e30 00000000 00000000 00000000  .1.0............"), std::string::npos)
        << testing::PrintToString(got);
    EXPECT_EQ(got.find("10200000"), std::string::npos);
}

TEST_F(ConsoleMem, DumpErrorsAndThePausedDump) {
    EXPECT_NE(run("mr").find("\n\r Memory dump, need more input!\n\r [usage] mr[.1/2/4] hex-addr [n-byte-range]"
                             "\n\r  valid hex-addr range\n\r  internal registers : 0x10000000--0x101fffff"),
              std::string::npos);
    EXPECT_NE(run("mr.3 10000000").find("\n\r read align error! valid - 1, 2, or 4"), std::string::npos);
    EXPECT_NE(run("mr 20000000").find("\n\r invalid address range! addr=0x20000000"), std::string::npos);
    // This is the last word below the window, so it tests the lower bound; the message prints the
    // address without its leading zero.
    EXPECT_NE(run("mr 0FFFFFFC").find("\n\r invalid address range! addr=0xffffffc"), std::string::npos);
    EXPECT_NE(run("mr 1000zz00").find("\n\r invalid address range!"), std::string::npos);
    // A range with too many digits is answered like missing input, not cut to a smaller number.
    EXPECT_NE(run("mr 10000000 123456789012").find("Memory dump, need more input!"), std::string::npos);

    // -t pauses every 32 lines for a key; Ctrl-C ends it there.
    TestConsole& c = TestConsole::get();
    size_t at = c.mark();
    // Typed directly because run() waits for the prompt, which does not come while the dump is
    // paused.
    c.type("mr 10000000 -t\r");
    // 32 rows of 16 bytes are 0x200 bytes, so the first page ends with row 100001F0 and the second
    // with 100003F0.
    ASSERT_TRUE(c.wait("\n\r 100001F0 ", at));
    c.type("\r");
    ASSERT_TRUE(c.wait("\n\r 100003F0 ", at)) << "a key goes on";
    c.type("\x03");
    ASSERT_TRUE(c.wait("main> ", at));
    EXPECT_EQ(c.count("\n\r 10000400 ", at), 0u);
}

TEST_F(ConsoleMem, WritesWithTheirWidthsAndReachTheGpioRegister) {
    std::string got = run("mw 10070000 5");
    EXPECT_NE(got.find("\n\r  Addr(0x10070000) : old(0x00000000) ==> new(0x00000005)"), std::string::npos)
        << testing::PrintToString(got);
    std::vector<uint32_t> h = hk_reg_history(HK_GPIO_OUT);
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.back(), 5u) << "written to the register the LED and watchdog lines hang on";

    got = run("mw.1 10000005 0xab");
    // The word at 10000004 starts as 48474645. Byte 1 is 46 and becomes AB, giving 4847AB45; the
    // halfword write below then replaces the upper half, 4847, with BEEF.
    EXPECT_NE(got.find(" Addr(0x10000005) : old(0x46) ==> new(0xAB)"), std::string::npos) << got;
    EXPECT_EQ(hk_reg_value(0x10000004u), 0x4847AB45u) << "one byte lane";
    got = run("mw.2 10000006 BEEF");
    EXPECT_NE(got.find(" Addr(0x10000006) : old(0x4847) ==> new(0xBEEF)"), std::string::npos) << got;
    EXPECT_EQ(hk_reg_value(0x10000004u), 0xBEEFAB45u);

    // The third argument counts bytes, not writes: 8 bytes fill two words, and the word at
    // 10000018 keeps its pattern.
    got = run("mw 10000010 0x11223344 8");
    EXPECT_EQ(got.find("Addr("), std::string::npos) << "several writes print nothing";
    EXPECT_EQ(hk_reg_value(0x10000010u), 0x11223344u);
    EXPECT_EQ(hk_reg_value(0x10000014u), 0x11223344u);
    EXPECT_EQ(hk_reg_value(0x10000018u), 0x5C5B5A59u);

    // The last word of the window bounds a long write.
    run("mw 101FFFFC 1 0x100");
    // The range asks for 64 words but only one is left in the window, so the write stops there
    // instead of being refused.
    EXPECT_EQ(hk_reg_value(0x101FFFFCu), 1u);
    EXPECT_TRUE(hk_reg_history(0x10200000u).empty());

    struct Bad {
        const char* line;
        const char* text;  // what the line prints; all of it after the echo for a bad value
    } bad[] = {
        {"mw", "\n\r Memory write, need more input!\n\r [usage] mw[.1/2/4] hex-addr hex-value\n\r  valid hex-addr "
               "range\n\r  internal registers : 0x10000000--0x101fffff"},
        {"mw 10000000", "\n\r Memory write, need more input!"},
        {"mw.2 10000001 1", "\n\r addresse alignment error!"},
        {"mw 10000002 1", "\n\r addresse alignment error!"},
        {"mw 30000000 1", "\n\r invalid address input!"},
        {"mw.1 10000000 1ff", "\n\r [usage] mw[.1/2/4] hex-addr hex-value"},
        {"mw 10000000 1g", "\n\r [usage] mw[.1/2/4] hex-addr hex-value"},
        {"mw 10000000 123456789", "\n\r [usage] mw[.1/2/4] hex-addr hex-value"},
    };
    // Cleared here so that the final check sees only writes made by the refused lines.
    hk_reg_clear_history();
    const std::string usage = "\n\r [usage] mw[.1/2/4] hex-addr hex-value";
    for (const Bad& b : bad) {
        got = run(b.line);
        EXPECT_NE(got.find(b.text), std::string::npos) << b.line << ": " << testing::PrintToString(got);
        // Compares contents, so it picks just the rows whose text is exactly the usage line: a
        // value too wide for a byte, one with a non-hex digit, and one of nine digits.
        if (b.text == usage) {
            EXPECT_EQ(got, b.line + std::string("\n\r") + usage) << "the usage line alone";
        }
        EXPECT_EQ(got.find("msp area"), std::string::npos);
    }
    EXPECT_TRUE(hk_reg_writes().empty()) << "a refused write changes nothing";
}

TEST_F(ConsoleMem, WritingTheWholeWindowKeepsTheRegisterModelSmall) {
    const size_t before = resident_bytes();
    // 0x200000 bytes are 524288 word writes, the whole window.
    std::string got = run("mw 10000000 5a 0x200000");
    EXPECT_EQ(got.find("Addr("), std::string::npos) << got;
    EXPECT_EQ(hk_reg_value(0x10000000u), 0x5Au);
    EXPECT_EQ(hk_reg_value(0x101FFFFCu), 0x5Au);
    EXPECT_EQ(hk_reg_value(0x10000002u), 0u) << "only the words written";
    // The window's 2 MB as registers of the model: a few times that, not a
    // record per address (some hundred bytes each, half a million of them).
    EXPECT_LT(resident_bytes() - before, size_t{128} << 20);
    const std::string one = run("mw 10000100 7");
    // The old value 5A shows that the fill reached this word too, and a single write prints its
    // line again after the silent long one.
    EXPECT_NE(one.find(" Addr(0x10000100) : old(0x0000005A) ==> new(0x00000007)"), std::string::npos) << one;
}
