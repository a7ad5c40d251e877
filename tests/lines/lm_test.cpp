// Login line reading and the password settings of the line monitor.
#include <cstring>
#include <string>

#include "core/config.h"
#include "core/lm_monitor.h"
#include "tests/lines/lines_fixture.h"

namespace {
int32_t g_now = 0;
// Each reading moves the time on by 100 ticks, so an idle limit passes without real waiting.
int32_t step_clock() { return g_now += 100; }

struct LoginLine : ::testing::Test {
    FakeLine f;
    ParArgs a{};
    void SetUp() override {
        lines_setup();
        fake_open(&f, COMM_Get_Line_Free());
    }
    void TearDown() override {
        // The time source is global, so it is put back for the tests that follow.
        lm_SetTimeSource(nullptr);
        fake_close(&f);
    }
};
}  // namespace

TEST_F(LoginLine, ReadsMaskedLowerCasedLine) {
    for (const std::string erase : {"\b", "\x7f"}) {
        // The erase key takes back the 'l', leaving "ybe" + "kor". The echo shows 4 stars, the
        // erase sequence, 3 stars, the two spaces unmasked and 4 stars.
        f.feed("YBel" + erase + "kor  More\r");
        ASSERT_EQ(lm_GetArguments(f.line, 1, 1, &a), 0);
        EXPECT_EQ(a.argc, 2);
        EXPECT_STREQ(a.argv[0], "ybekor");
        EXPECT_STREQ(a.argv[1], "more");
        EXPECT_EQ(f.take(), "****\b \b***  ****\n\r");
    }
}

TEST_F(LoginLine, IdleLineFailedLineAndStop) {
    g_now = 0;
    lm_SetTimeSource(step_clock);
    EXPECT_EQ(lm_GetArguments(f.line, 1, 1, &a), -5);
    EXPECT_GE(g_now, LM_LOGIN_IDLE_TICKS);

    // A failing line gives -4 and an idle one -5, so the caller can tell a lost connection from a
    // silent user.
    f.recv_result = -1;
    EXPECT_EQ(lm_GetArguments(f.line, 1, 1, &a), -4);

    // The flag is already set when the read begins, and the line is idle again, so the -4 can come
    // only from the stop request.
    std::atomic<bool> stop{true};
    f.recv_result = 0;
    EXPECT_EQ(lm_GetArguments(f.line, 1, 1, &a, &stop), -4);

    // No line end is typed: the line finishes because it has reached PAR_MAX_LINE characters.
    f.feed(std::string(PAR_MAX_LINE, ' '));
    EXPECT_EQ(lm_GetArguments(f.line, 1, 1, &a), -1) << "a full line without words";
}

TEST(LmPasswords, StoredAsSaltedDigestAndComparedAsWholeWords) {
    for (int i = 0; i < LM_PW_COUNT; i++) (void)ConfigSetParam(lm_PasswordKey(i), "");
    lm_PasswordDefault(lm_PasswordKey(LM_PW_TCP_SHORT), "ybelkor");
    lm_PasswordDefault(lm_PasswordKey(LM_PW_SVC_LONG), "yonderhalt");
    char v[100] = {};
    ASSERT_EQ(ConfigGetParam(lm_PasswordKey(LM_PW_TCP_SHORT), v, sizeof v), CONFIG_OK);
    EXPECT_EQ(std::strstr(v, "ybelkor"), nullptr);
    char v2[100] = {};
    // The same word goes under another key, so a difference between the two stored texts cannot
    // come from the word.
    lm_PasswordDefault("LMTEST", "ybelkor");
    (void)ConfigGetParam("LMTEST", v2, sizeof v2);
    EXPECT_STRNE(v, v2) << "each digest has its own salt";

    struct Row {
        int which;
        const char* dflt;
        const char* word;
        int match;
    } rows[] = {
        {LM_PW_TCP_SHORT, "ybelkor", "ybelkor", 1},
        {LM_PW_TCP_SHORT, "ybelkor", "ybelkorx", 0},
        {LM_PW_TCP_SHORT, "ybelkor", "ybelko", 0},
        {LM_PW_TCP_SHORT, "ybelkor", "", 0},
        {LM_PW_SVC_LONG, "yonderhalt", "yonderhalt", 1},
        {LM_PW_SVC_LONG, "yonderhalt", "yhalt", 0},
        // A setting that is missing falls back to its default.
        {LM_PW_SVC_SHORT, "yhalt", "yhalt", 1},
        {LM_PW_SVC_SHORT, "yhalt", "yhaltz", 0},
    };
    // The short service password was given no stored default above, so its rows compare against
    // `dflt`. The near misses, one letter more or less, show that a prefix is not enough.
    for (const auto& r : rows)
        EXPECT_EQ(lm_PasswordMatches(lm_PasswordKey(r.which), r.dflt, r.word), r.match) << r.word;

    // Login lines are read in lower case, so a password set with capitals has to match its
    // lower-case form.
    ASSERT_EQ(lm_SetPassword(LM_PW_TCP_SHORT, "NewWord"), CONFIG_OK);
    EXPECT_EQ(lm_PasswordMatches(lm_PasswordKey(LM_PW_TCP_SHORT), "ybelkor", "newword"), 1);
    // Once a setting is stored the default passed in no longer counts.
    EXPECT_EQ(lm_PasswordMatches(lm_PasswordKey(LM_PW_TCP_SHORT), "ybelkor", "ybelkor"), 0);

    (void)ConfigSetParam(lm_PasswordKey(LM_PW_TCP_SHORT), "garbled");
    // Unlike a missing setting, a damaged one does not fall back to the default, so damage cannot
    // bring the old password back.
    EXPECT_EQ(lm_PasswordMatches(lm_PasswordKey(LM_PW_TCP_SHORT), "ybelkor", "ybelkor"), 0)
        << "an unreadable setting admits nobody";
    for (int i = 0; i < LM_PW_COUNT; i++) (void)ConfigSetParam(lm_PasswordKey(i), "");
    (void)ConfigSetParam("LMTEST", "");
}
