// Line editor and word splitter.
#include <sys/msg.h>

#include <atomic>
#include <climits>
#include <future>
#include <vector>

#include "core/lm_monitor.h"
#include "core/par_editor.h"
#include "tests/lines/lines_fixture.h"

namespace {
// Terminals send the cursor keys as three bytes: escape, '[' and a letter.
const std::string kUp = "\x1b[A";
const std::string kDown = "\x1b[B";

// An input line and an echo print line on user COMM lines of their own.
class Editor : public ::testing::Test {
protected:
    // Input and print lines are numbered in separate tables, so both can be 3.
    static constexpr int kInp = 3, kPrn = 3;
    FakeLine in, echo;
    ParHistory h{nullptr, 0, 0, 0, nullptr};
    ParArgs a{};

    void SetUp() override {
        lines_setup();
        fake_open(&in, COMM_Get_Line_Free());
        fake_open(&echo, COMM_Get_Line_Free());
        ASSERT_EQ(LI_OpenInput(kInp, in.line, 8192, 1), 0);
        ASSERT_EQ(LI_OpenPrint(kPrn, echo.line, 16384, 1), 0);
        // Ten entries; the history tests below count on this size.
        ASSERT_EQ(par_init(&h, "\n\rmain> ", 10), 0);
    }
    void TearDown() override {
        par_free(&h);
        LI_CloseInput(kInp);
        LI_ClosePrint(kPrn);
        fake_close(&in);
        fake_close(&echo);
    }
    // Types the keys and reads one line; the echo is left in `shown`.
    int type(const std::string& keys, bool history = false, int mask = 0, int lower = 0) {
        // All keys are queued before the reader starts, so one thread is enough. With no time-out,
        // the keys must contain a line end or fill the line, or the read would wait forever.
        in.feed(keys);
        pump_input(kInp, &in);
        int r = PAR_GetArguments(kPrn, kInp, mask, lower, &a, PAR_NO_TIMEOUT, history ? &h : nullptr);
        // The echo waits in the print queue until it is pumped, so `shown` holds exactly what this
        // one read printed.
        pump_print();
        shown = echo.take();
        return r;
    }
    std::string line() const { return a.raw; }
    std::string shown;
};

int32_t g_fake_now = 0;
// Each reading adds 1000 ticks, so a long time-out is over after a few hundred polls.
int32_t fake_clock() { return g_fake_now += 1000; }
}  // namespace

TEST_F(Editor, SplitsIntoAtMostTwentyWords) {
    struct Row {
        std::string keys;
        int argc;
        std::vector<std::string> words;
    } rows[] = {
        {"show u\r", 2, {"show", "u"}},
        {"  show \t\t u   \n", 2, {"show", "u"}},
        {"\r", 0, {}},
        {"a b c d e f g h i j k l m n o p q r s t u v w x y\r", 20, {"a", "b"}},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(type(r.keys), 0);
        EXPECT_EQ(a.argc, r.argc) << r.keys;
        for (size_t i = 0; i < r.words.size(); i++) EXPECT_STREQ(a.argv[i], r.words[i].c_str());
        // Unused entries are empty strings, not null pointers, so callers may compare them without
        // looking at argc.
        for (int i = a.argc; i < PAR_MAX_ARGS; i++) EXPECT_STREQ(a.argv[i], "") << "past the words";
    }
    EXPECT_STREQ(a.argv[19], "t") << "the 21st word on is not visible";
}

TEST_F(Editor, LineEndsAtTheLimitWithoutNewline) {
    // The editor stops at the last 'k' without waiting for a line end, so no newline is echoed.
    // "rest" and its carriage return stay queued, and the next read gets them without new keys.
    ASSERT_EQ(type(std::string(PAR_MAX_LINE, 'k') + "rest\r"), 0);
    EXPECT_EQ(a.argc, 1);
    EXPECT_EQ(std::string(a.argv[0]).size(), static_cast<size_t>(PAR_MAX_LINE));
    EXPECT_EQ(shown, std::string(PAR_MAX_LINE, 'k'));
    ASSERT_EQ(type(""), 0) << "the rest stays queued for the next line";
    EXPECT_STREQ(a.argv[0], "rest");
}

TEST_F(Editor, RecalledLineAtTheLimitTakesNoMoreCharacters) {
    const std::string full(PAR_MAX_LINE, 'k');
    ASSERT_EQ(type(full, true), 0);
    // The recalled line is already full, so 'x' and 'y' are ignored, and only the carriage return
    // ends it.
    ASSERT_EQ(type(kUp + "xy\r", true), 0);
    EXPECT_EQ(std::string(a.argv[0]), full) << "a full recalled line takes no more characters";
    EXPECT_EQ(a.rawlen, PAR_MAX_LINE);
    // The backspace brings the line to PAR_MAX_LINE - 1 characters and 'z' fills it again, which
    // ends the read without a carriage return.
    ASSERT_EQ(type(kUp + "\bz", true), 0);
    EXPECT_EQ(std::string(a.argv[0]), std::string(PAR_MAX_LINE - 1, 'k') + "z")
        << "but can be edited (and ends again at the limit)";
}

TEST_F(Editor, EchoMaskingBackspaceAndLowerCase) {
    // Masking hides the letters but not the space, and the stored words are lower-cased.
    ASSERT_EQ(type("Pa ss\r", false, 1, 1), 0);
    EXPECT_EQ(shown, "** **\n\r");
    EXPECT_STREQ(a.argv[0], "pa");

    // Backspace, and DEL, which most terminals send for that key.
    for (const std::string erase : {"\b", "\x7f"}) {
        // The first erase finds nothing to remove. The second takes away the 'b' on screen by
        // stepping back, writing a space and stepping back again.
        ASSERT_EQ(type(erase + "ab" + erase + "c\r"), 0);
        EXPECT_EQ(shown, "ab\b \bc\n\r") << "erasing on an empty line echoes nothing";
        EXPECT_STREQ(a.argv[0], "ac");
    }

    // With a history the bracket belongs to the cursor key sequences, so a typed one is lost.
    // Without a history it is an ordinary character.
    ASSERT_EQ(type("a[b\r", true), 0);
    EXPECT_STREQ(a.argv[0], "ab") << "with a history '[' is swallowed";
    ASSERT_EQ(type("a[b\r", false), 0);
    EXPECT_STREQ(a.argv[0], "a[b");
}

TEST_F(Editor, HistoryRecallGoesRoundTheRing) {
    // Five lines are typed but three stored: the empty one is skipped, and the second "three"
    // equals the newest entry.
    for (const char* l : {"one\r", "two\r", "three\r", "\r", "three\r"}) ASSERT_EQ(type(l, true), 0);
    EXPECT_EQ(h.used, 3) << "empty and repeated lines are not stored";
    struct Row {
        std::string keys;
        std::string line;
    } rows[] = {
        {kUp, "three"},
        {kUp + kUp, "two"},
        {kUp + kUp + kUp, "one"},
        {kUp + kUp + kUp + kUp, ""},
        {kUp + kUp + "\x1b[C", "two"},
        {kUp + kUp + "x", "twox"},
    };
    for (const auto& r : rows) {
        // Each row's own result can enter the history, as "twox" would, so every row starts from a
        // fresh ring. Going up once more than there are entries gives an empty line, and the right
        // arrow changes nothing.
        par_reset(&h);
        for (const char* l : {"one\r", "two\r", "three\r"}) ASSERT_EQ(type(l, true), 0);
        ASSERT_EQ(type(r.keys + "\r", true), 0);
        EXPECT_EQ(line(), r.line) << r.keys.size();
    }
}

TEST_F(Editor, ElevenLinesInTenEntries) {
    // The eleventh line takes the place of "l1". Ten steps up from the empty prompt go from "l11"
    // back to "l2".
    for (int i = 1; i <= 11; i++) ASSERT_EQ(type("l" + std::to_string(i) + "\r", true), 0);
    EXPECT_EQ(h.used, 10);
    std::string keys;
    for (int i = 0; i < 10; i++) keys += kUp;
    ASSERT_EQ(type(keys + "\r", true), 0);
    EXPECT_EQ(line(), "l2") << "the first line is gone";
}

TEST(EditorHistory, ResizeKeepsTheNewestInOrder) {
    ParHistory h{nullptr, 0, 0, 0, nullptr};
    ASSERT_EQ(par_init(&h, "> ", 4), 0);
    ParArgs a{};
    for (const char* l : {"a", "b", "c", "d", "e"}) {
        par_parse_text(&a, l);
        par_putkey(&h, &a);
    }
    // Calling par_init on a ring in use resizes it. Four entries held b to e; three keep c, d and
    // e.
    ASSERT_EQ(par_init(&h, "> ", 3), 0);
    EXPECT_EQ(h.used, 3);
    ParArgs out{};
    std::string seen;
    // Entries are addressed by age: 0 is the newest, -1 the one before it and -2 the oldest of
    // three.
    for (int r = 0; r > -3; r--) {
        ASSERT_GE(par_getkey(&h, &out, r), 0);
        seen += out.raw;
    }
    EXPECT_EQ(seen, "edc");
    par_parse_text(&a, "f");
    par_putkey(&h, &a);
    // The ring now holds d, e and f, so one step back from the newest is "e".
    ASSERT_GE(par_getkey(&h, &out, -1), 0);
    EXPECT_STREQ(out.raw, "e") << "a new line replaces the oldest";
    EXPECT_EQ(par_init(&h, "> ", 0), -1);
    par_free(&h);
}

TEST(EditorTimeout, SignedDifferenceSurvivesWrap) {
    // A row expires only when more than `timeout` ticks have passed: with 100 allowed, 1100 is
    // still in time and 1101 is not. In the wrapping row INT32_MIN + 200 lies 701 ticks after the
    // start, beyond the 600 allowed, although `now` is the smaller number.
    struct Row {
        int32_t start, timeout, now;
        int expired;
    } rows[] = {
        {1000, 100, 1100, 0},
        {1000, 100, 1101, 1},
        {INT32_MAX - 500, 600, INT32_MAX - 400, 0},  // the end wraps negative
        {INT32_MAX - 500, 600, INT32_MIN + 200, 1},
        {-10, 5, -8, 0},
        {0, PAR_NO_TIMEOUT, INT32_MAX, 0},
    };
    for (const auto& r : rows) {
        g_fake_now = r.now;
        lm_SetTimeSource([] { return g_fake_now; });
        EXPECT_EQ(par_checktimeout(r.start, r.timeout), r.expired) << r.start << " " << r.now;
        // The second checker is compared only for real time-outs, since PAR_NO_TIMEOUT is a
        // special value of the editor.
        if (r.timeout >= 0) {
            EXPECT_EQ(lm_CheckTimeOut(r.start, r.timeout), r.expired);
        }
    }
    lm_SetTimeSource(nullptr);
}

TEST_F(Editor, TimeOutClosedLineAndMovedLine) {
    g_fake_now = 0;
    lm_SetTimeSource(fake_clock);
    // At 1000 ticks a reading the 360000 are used up after about 360 polls, not after a real hour.
    EXPECT_EQ(PAR_GetArguments(kPrn, kInp, 0, 0, &a, 360000, nullptr), -5);
    EXPECT_GE(g_fake_now, 360000);
    lm_SetTimeSource(nullptr);
    EXPECT_EQ(a.argc, 0);
    EXPECT_EQ(PAR_GetArguments(kPrn, 9, 0, 0, &a, PAR_NO_TIMEOUT, nullptr), -4) << "closed input line";
    EXPECT_EQ(PAR_GetArguments(kPrn, kInp, 0, 0, nullptr, PAR_NO_TIMEOUT, nullptr), -1);

    // A reader of a line that moves to another COMM line gives up.
    in.feed("partial");
    // No line end is typed, so the reader takes these seven characters and then waits for more.
    pump_input(kInp, &in);
    auto r = std::async(std::launch::async,
                        [&] { return PAR_GetArguments(kPrn, kInp, 0, 0, &a, PAR_NO_TIMEOUT, nullptr); });
    // An empty queue shows that the reader has taken the characters and is in the middle of a
    // line. Moving the line earlier could throw them away before the read had begun.
    ASSERT_TRUE(wait_until([&] {
        msqid_ds ds;
        return msgctl(g_InpDrv[kInp].qid, IPC_STAT, &ds) == 0 && ds.msg_qnum == 0;
    }));
    LI_ChangeIputLine(kInp, 0);
    ASSERT_EQ(r.wait_for(std::chrono::milliseconds(kTestWaitMs)), std::future_status::ready);
    EXPECT_EQ(r.get(), -4);
    // The half-typed line is discarded and not handed over as a word.
    EXPECT_EQ(a.argc, 0);
}
