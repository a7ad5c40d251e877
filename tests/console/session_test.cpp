// Console sessions over a line of the line system: login with the masked
// password, the pause after wrong passwords, idle limits, the command loop
// with its history, help tables and bad input.
#include <cstring>
#include <string>
#include <thread>

#include "core/config.h"
#include "core/lm_monitor.h"
#include "maint/maint_services.h"
#include "tests/console/console_fixture.h"

namespace {
const char kBanner[] = "\r\n#############################################\r\n     ZELK 1.0Jd (30 OCT 2012)\r\n"
                       "#############################################\r\n\r\nEnter Password: ";
const char kBad[] = "\r\n\a\a\t Bad input!\n\r\n\rmain> ";
const char kClosing[] = "\n\n\n\r Tavro-QX System, ZELK Maintenance Utility\n\r- ";

// Moves the line clock in steps until `text` shows after `from` (at most
// `limit` ticks); the ticks it took.
int32_t ticks_until(TestConsole& c, const std::string& text, size_t from, int32_t step, int32_t limit) {
    int32_t moved = 0;
    while (c.count(text, from) == 0 && moved < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        g_testNow += step;
        moved += step;
    }
    return moved;
}

std::string joined(const char* const* t) {
    std::string s;
    for (; **t; t++) s += *t;
    return s;
}

}  // namespace

TEST(ConsoleLogin, MaskedLowerCasedPasswordAndWholeWords) {
    TestConsole& c = TestConsole::get();
    ASSERT_TRUE(c.wait("\n\r Tavro-QX System, ZELK Maintenance Utility \n\r version 1.0Jd, last updated time & date - ", 0));
    size_t at = c.mark();
    c.type("k");  // the key only wakes the console
    ASSERT_TRUE(c.wait(kBanner, at));
    at = c.mark();
    c.type("WUB ZO\r");  // the blank is echoed as it is; "wub" is no password
    ASSERT_TRUE(c.wait("*** **\n\r" + std::string(kBanner), at));
    at = c.mark();
    c.type("wubzox\r");
    ASSERT_TRUE(c.wait(std::string("******\n\r") + kBanner, at)) << "extra letters are another word";
    // Wrong passwords pause; the real clock runs this test.
    at = c.mark();
    c.type("WUBZO more words\r");
    ASSERT_TRUE(c.wait("*****", at));
    ASSERT_TRUE(c.wait("\r\n\n\rmain> ", at));
    EXPECT_EQ(mnt_getInMaintenance(), 1);
    EXPECT_EQ(mnt_IsLogState(), 1);
    char v[100] = "";
    ASSERT_EQ(ConfigGetParam(MNT_PW_KEY, v, sizeof v), CONFIG_OK);
    EXPECT_EQ(std::strstr(v, "wubzo"), nullptr) << "kept as a salted digest";

    for (const char* w : {"X", "EXIT", "Exit"}) {
        at = c.mark();
        c.type(std::string(w) + "\r");
        ASSERT_TRUE(c.wait(std::string("\n\r") + kClosing, at)) << w;
        EXPECT_TRUE(wait_until([] { return mnt_IsLogState() == 0; }));
        EXPECT_EQ(mnt_getInMaintenance(), 0);
        ASSERT_TRUE(c.login());
    }
    // An empty line at the password prompt returns to idle.
    ASSERT_TRUE(c.logout());
    at = c.mark();
    c.type("\r");
    ASSERT_TRUE(c.wait("Enter Password: ", at));
    at = c.mark();
    c.type("\r");
    ASSERT_TRUE(c.wait("\n\r\n\r", at));
    EXPECT_TRUE(wait_until([] { return mnt_IsLogState() == 0; }));
    at = c.mark();
    c.type("\r");
    ASSERT_TRUE(c.wait(kBanner, at)) << "the next key shows the banner again";
}

TEST(ConsoleLogin, WrongPasswordsPauseLongerEachTimeOnTheLineClock) {
    EXPECT_EQ(mnt_PasswordPauseTicks(1), 100);
    EXPECT_EQ(mnt_PasswordPauseTicks(2), 200);
    EXPECT_EQ(mnt_PasswordPauseTicks(3), 400);
    EXPECT_EQ(mnt_PasswordPauseTicks(4), 800);
    EXPECT_EQ(mnt_PasswordPauseTicks(9), 800);

    g_testNow = 1000;
    use_test_clock(true);
    TestConsole& c = TestConsole::get();
    size_t at = c.mark();
    c.type("\r");
    ASSERT_TRUE(c.wait("Enter Password: ", at));
    // The clock is moved in small steps until the prompt is back: the
    // pause has passed only after at least its length.
    auto ticks_until_prompt = [&](size_t from) { return ticks_until(c, "Enter Password: ", from, 10, 2000); };
    for (int32_t pause : {100, 200, 400}) {
        at = c.mark();
        c.type("nope\r");
        ASSERT_TRUE(c.wait("****\n\r", at));
        // Keys typed during the pause are dropped, not taken as a guess.
        c.type("wubzo\r");
        EXPECT_GE(ticks_until_prompt(at), pause);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(c.count("main> ", at), 0u);
    }
    // No lockout: the right password still logs in, and the count starts over.
    at = c.mark();
    c.type("wubzo\r");
    ASSERT_TRUE(c.wait("main> ", at));
    ASSERT_TRUE(c.logout());
    at = c.mark();
    c.type("\r");
    ASSERT_TRUE(c.wait("Enter Password: ", at));
    at = c.mark();
    c.type("nope\r");
    ASSERT_TRUE(c.wait("****\n\r", at));
    int32_t moved = ticks_until_prompt(at);
    EXPECT_GE(moved, 100);
    EXPECT_LT(moved, 200) << "a login resets the count";
    use_test_clock(false);
}

TEST(ConsoleLogin, OneHourWithoutAKeyEndsThePromptAndTheSession) {
    g_testNow = 5000;
    use_test_clock(true);
    TestConsole& c = TestConsole::get();
    size_t at = c.mark();
    c.type("\r");
    ASSERT_TRUE(c.wait("Enter Password: ", at));
    at = c.mark();
    int32_t moved = ticks_until(c, "\n\r", at, 5000, 720000);
    EXPECT_GE(moved, 360000);
    EXPECT_LT(moved, 720000);
    EXPECT_TRUE(wait_until([] { return mnt_IsLogState() == 0; }));

    ASSERT_TRUE(c.login());
    at = c.mark();
    moved = ticks_until(c, kClosing, at, 5000, 720000);
    EXPECT_GE(moved, 360000);
    EXPECT_LT(moved, 720000);
    EXPECT_TRUE(wait_until([] { return mnt_getInMaintenance() == 0; }));
    use_test_clock(false);
}

TEST(ConsoleSession, HelpTablesBadInputAndTheChainOfWords) {
    TestConsole& c = TestConsole::get();
    ASSERT_TRUE(c.login());
    const std::string help = joined(uartLsString), shelp = joined(uartShelpString);
    EXPECT_EQ(help.substr(0, 5), "\r\n ==");
    EXPECT_NE(help.find("   exit(or x)                   - exit monitor mode\r\n\r\n"), std::string::npos);
    EXPECT_NE(shelp.find("   tlst <msgNo> <security> <attach> <iter> <pwd> - TLS/SSL e-mail send test\r\n"),
              std::string::npos);
    for (const char* w : {"help", "h", "H", "?"}) EXPECT_NE(c.run(w).find(help), std::string::npos) << w;
    EXPECT_NE(c.run("shelp").find(shelp), std::string::npos);

    // Unknown words and single letters.
    for (const char* w : {"q", "qq", "mrx"}) {
        size_t at = c.mark();
        c.type(std::string(w) + "\r");
        EXPECT_TRUE(c.wait(kBad, at)) << w;
    }
    // The store's words reach their commands.
    const std::string dir = c.run("dir /mnt");
    EXPECT_EQ(dir.find("Bad input"), std::string::npos) << dir;
    EXPECT_NE(dir.find("nand21"), std::string::npos) << dir;
    // An empty line prints only the prompt again.
    size_t at = c.mark();
    c.type("\r");
    ASSERT_TRUE(c.wait("\n\r\n\rmain> ", at));
    EXPECT_EQ(c.count("Bad input", at), 0u);
    // Words beginning "mr." and "mw." reach the memory commands.
    EXPECT_NE(c.run("mr.4").find("\n\r Memory dump, need more input!"), std::string::npos);
    EXPECT_NE(c.run("MR.X 10000000").find("\n\r read align error! valid - 1, 2, or 4"), std::string::npos);
    EXPECT_NE(c.run("mw.3 10000000 1").find("\n\r write align error! valid - 1, 2, or 4"), std::string::npos);
    // Further words keep their case.
    EXPECT_NE(c.run("PING 1.2.3.X").find(" no or invalid ip-address!\n\r"), std::string::npos);
    ASSERT_TRUE(c.logout());
}

TEST(ConsoleSession, HistoryRecallsEarlierLinesAcrossLoginsButNoSecrets) {
    TestConsole& c = TestConsole::get();
    ASSERT_TRUE(c.login());
    c.run("ledf 0");
    c.run("ledf 1");
    c.run("tlst 1 0 0 1 s3cret");
    // Up gives the newest kept line: the one before the secret line.
    size_t at = c.mark();
    c.type("\x1b[A\r");
    ASSERT_TRUE(c.wait("LED function changed to test\r\n", at)) << c.out().substr(at);
    EXPECT_EQ(c.out().find("s3cret", at), std::string::npos);
    // Twice up, then down again.
    at = c.mark();
    c.type("\x1b[A\x1b[A\x1b[B\x1b[A\r");
    ASSERT_TRUE(c.wait("LED function changed to normal\r\n", at)) << c.out().substr(at);
    ASSERT_TRUE(c.logout());
    // The history outlives the session: "x" is the newest line now.
    ASSERT_TRUE(c.login());
    at = c.mark();
    c.type("\x1b[A\x1b[A\r");
    ASSERT_TRUE(c.wait("LED function changed to normal\r\n", at)) << c.out().substr(at);
    EXPECT_EQ(c.out().find("s3cret", at), std::string::npos);
    ASSERT_TRUE(c.logout());
}

TEST(ConsoleNumbers, Char2numAndHexDigits) {
    EXPECT_EQ(char2num(""), 0u);
    EXPECT_EQ(char2num("2000"), 2000u);
    EXPECT_EQ(char2num("4294967295"), 4294967295u);
    for (const char* bad : {"12a", "4294967296", "00000000001", "-1", " 1"}) EXPECT_EQ(char2num(bad), 0u) << bad;
    uint32_t v = 7;
    EXPECT_FALSE(mnt_number("65537", 0xFFFF, &v)) << "not message 1";
    EXPECT_TRUE(mnt_number("65535", 0xFFFF, &v));
    EXPECT_EQ(v, 65535u);
    EXPECT_EQ(deximalToHex('0'), 0);
    EXPECT_EQ(deximalToHex('9'), 9);
    EXPECT_EQ(deximalToHex('a'), 10);
    EXPECT_EQ(deximalToHex('F'), 15);
    EXPECT_EQ(deximalToHex('g'), 0xFFFF);
    EXPECT_EQ(mnt_setInMaintenance("other", 1), 0);
    EXPECT_EQ(mnt_getInMaintenance(), 0);
}
