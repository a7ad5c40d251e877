// Store administration on the test board's own partitions: the listings'
// texts, the station sweep, bulk deletes, greeting renumbering, dumps,
// removals by kind and path, directory listings and filler files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/config.h"
#include "tests/channel/tx_events.h"
#include "tests/store/store_fixture.h"
#include "tests/support/console_text.h"
#include "voicemail/email_queue.h"
#include "voicemail/store_admin.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"

using namespace storetest;

namespace {

// The text before the free-space report that closes a listing.
std::string before_memory(const std::string& s) { return s.substr(0, s.find("dsize1")); }

// Takes the whole event queue and keeps only one type, so events of other types are dropped. A
// test that needs two types from one action cannot get them with two calls.
std::vector<TxEvent> events_of(uint8_t type) {
    std::vector<TxEvent> out;
    for (auto& e : take_tx_events())
        if (e.type == type) out.push_back(e);
    return out;
}

// Builds a command as the handlers receive it: type, body length in two bytes with the high byte
// first, then the body. Eight zero bytes follow that the length does not count, so an 8-byte body
// gives 3 + 8 + 8 = 19 bytes with 0, 8 in the length field.
std::vector<uint8_t> cmd_bytes(uint8_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> c(3 + body.size() + 8, 0);
    c[0] = type;
    c[1] = static_cast<uint8_t>(body.size() >> 8);
    c[2] = static_cast<uint8_t>(body.size());
    for (size_t i = 0; i < body.size(); i++) c[3 + i] = body[i];
    return c;
}

// Every test starts from the state SetUp builds: an emptied store, restored partition sizes and
// known board flags. There is no TearDown, so what a test leaves behind stays until the next
// SetUp. Configuration keys are not reset here, which is why the tests that need some set their
// own.
class Store : public ::testing::Test {
protected:
    void SetUp() override {
        clear_store();
        // The result is not checked, because the directory may be there from an earlier test.
        mkdir("/mnt/nand2", 0755);
        // FillerFiles shrinks partitions by remounting them, so each test sets the sizes again.
        for (const char* d : {"/mnt/nand21", "/mnt/nand22", "/mnt/nand31", "/mnt/nand32"}) set_size(d, 30000);  // the message area is not full
        set_size("/mnt/nand1", 65536);
        g_oboard_type = 1;
        nand31_exist = 1;
        g_mem_full = 0;
        g_bset_cadence = 0;
        tr1_Flag = 0;
        tr_bt_Flag = 0;
        channel_tx_reader();
        std::strcpy(str_tarv_ipaddr, "10.1.1.1");
        // Comes last, so that events raised by the steps above are not counted as the test's own.
        take_tx_events();
    }
    // Messages of stations 200, 201, 202 and 300 over the four partitions;
    // 3 and 2000 with preambles named in their headers.
    void prepare() {
        // One Msg is changed step by step, so a field not set again carries over to the next
        // message. All five have caller 201, and message 9 still has the "empty" preamble given to
        // message 7.
        Msg m;
        put_message("/mnt/nand21/1.usr", m, 100);
        m.callee = "201";
        // The preamble lies on another partition than its message on nand31, so it is found only
        // by following the path in the header.
        m.preamble = "/mnt/nand22/3.pre";
        put_message("/mnt/nand31/3.usr", m, 100);
        put_bytes("/mnt/nand22/3.pre", 50, 1);
        m.callee = "202";
        m.preamble = "empty";
        put_message("/mnt/nand22/7.usr", m, 100);
        put_bytes("/mnt/nand21/7.pre", 50, 2);  // not named by its header
        m.callee = "300";
        put_message("/mnt/nand32/9.usr", m, 100);
        m.callee = "200";
        m.preamble = "/mnt/nand32/2000.pre";
        put_message("/mnt/nand32/2000.usr", m, 100);
        put_bytes("/mnt/nand32/2000.pre", 50, 3);
        // Greeting files are named by type and number. Type 2 gets none, so that the listing has
        // to show an empty section.
        put_bytes("/mnt/nand1/stg/1_1.sys", 10, 4);
        put_bytes("/mnt/nand1/stg/1_21.sys", 10, 5);
        put_bytes("/mnt/nand1/stg/3_100.sys", 10, 6);
    }
};

// The expected order is by message number (1, 3, 7, 9, 2000) across the partitions, not one
// partition after the other: message 3 on nand31 comes before message 7 on nand22. Preambles are
// not listed.
TEST_F(Store, ListingsShowEveryStoredFileInOrder) {
    prepare();
    {
        ConsoleText con;
        qorm_show_params("u");
        EXPECT_EQ(before_memory(con.take()),
                  "\r\n[USER MESSAGE LISTS : MAX 2000]\r\n/mnt/nand21/1.usr\r\n/mnt/nand31/3.usr\r\n"
                  "/mnt/nand22/7.usr\r\n/mnt/nand32/9.usr\r\n/mnt/nand32/2000.usr\r\n");
    }
    {
        ConsoleText con;
        qorm_show_params("s");
        EXPECT_EQ(before_memory(con.take()),
                  "\r\n[S/G TYPE #1]\r\n/mnt/nand1/stg/1_1.sys\r\n/mnt/nand1/stg/1_21.sys\r\n"
                  "\r\n[S/G TYPE #2]\r\n\r\n[S/G TYPE #3]\r\n/mnt/nand1/stg/3_100.sys\r\n\r\n");
    }
    {
        ConsoleText con;
        qorm_show_params("uu");  // compared whole
        qorm_show_params("");
        EXPECT_EQ(con.take(), "");
    }
    {
        ConsoleText con;
        qorm_show_prompt_ver();
        std::string t = con.take();
        // The version texts depend on the prompts installed, so only the three labels and their
        // order are checked.
        size_t a = t.find(" 1st Prompt Version : "), b = t.find("\r\n 2nd Prompt Version : "),
               c = t.find("\r\n 3rd Prompt Version : ");
        EXPECT_EQ(a, 0u) << t;
        // npos is the largest size_t, so a missing third label would still satisfy b < c. The
        // explicit comparisons with npos close that gap.
        EXPECT_TRUE(a < b && b < c && b != std::string::npos && c != std::string::npos) << t;
        EXPECT_EQ(t.substr(t.size() - 4), "\r\n\r\n");
    }
    // The attendant board keeps no messages.
    g_oboard_type = 0;
    // The files from prepare() are still in the store, so the bare heading comes from the board
    // type and not from an empty store.
    ConsoleText con;
    DisplayUserMessageList();
    EXPECT_EQ(before_memory(con.take()), "\r\n[USER MESSAGE LISTS : MAX 2000]\r\n");
}

// One ordinary key is set beside three whose values must be masked. The ordinary one shows that
// the table does not simply mask everything.
TEST_F(Store, ConfigurationTableHidesEverySecret) {
    ASSERT_EQ(ConfigSetParam("ZZTEST", "plain"), 0);
    ASSERT_EQ(ConfigSetParam("$PWVAL", "12345"), 0);
    ASSERT_EQ(ConfigSetParam("LMTCPPW", "ybelkor"), 0);
    ASSERT_EQ(ConfigSetParam("FTPPASSWD", "mobkelin"), 0);
    ConsoleText con;
    qorm_show_params("c");
    std::string t = con.take();
    // rfind with start 0 can match only at the beginning, which makes this a test for the prefix.
    ASSERT_EQ(t.rfind("\r\n #### ConfigPara Table List ###\r\n", 0), 0u) << t;
    // Every key in store order with its three-digit number.
    int n = 1;
    // Key numbers start at 1 and the first nonzero return ends the walk, so n ends one past the
    // last key.
    for (;; n++) {
        char key[256];
        if (ConfigGetParamName(n, key, sizeof key) != 0) break;
        char num[300];
        std::snprintf(num, sizeof num, " [%03d] %s = ", n, key);
        EXPECT_NE(t.find(num), std::string::npos) << num;
    }
    // The four keys set above bring n to at least 5. Without this check a walk that ended at once
    // would pass with nothing compared.
    EXPECT_GT(n, 4);
    EXPECT_NE(t.find(" ZZTEST = plain\r\n"), std::string::npos);
    for (const char* k : {"$PWVAL", "LMTCPPW", "FTPPASSWD"}) EXPECT_NE(t.find(std::string(" ") + k + " = ****\r\n"), std::string::npos) << k;
    // The values are searched for in the whole text, so a secret shown under some other key fails
    // too.
    for (const char* secret : {"12345", "ybelkor", "mobkelin"}) EXPECT_EQ(t.find(secret), std::string::npos) << secret;
}

// Message 9 belongs to station 300 and survives the narrow ranges. 7.pre survives even the widest
// range, because the header of message 7 says "empty" and a preamble is removed by what the header
// names.
TEST_F(Store, StationSweepRemovesTheRangeAndReportsTheMemory) {
    struct Case {
        uint16_t first, last;
        std::vector<std::string> gone, kept;
    } cases[] = {
        {200, 202,
         {"/mnt/nand21/1.usr", "/mnt/nand31/3.usr", "/mnt/nand22/3.pre", "/mnt/nand22/7.usr", "/mnt/nand32/2000.usr",
          "/mnt/nand32/2000.pre"},
         {"/mnt/nand32/9.usr", "/mnt/nand21/7.pre"}},
        {200, 200, {"/mnt/nand21/1.usr", "/mnt/nand32/2000.usr", "/mnt/nand32/2000.pre"},
         {"/mnt/nand31/3.usr", "/mnt/nand22/3.pre", "/mnt/nand22/7.usr", "/mnt/nand32/9.usr"}},
        {202, 200, {}, {"/mnt/nand21/1.usr", "/mnt/nand31/3.usr", "/mnt/nand32/9.usr", "/mnt/nand32/2000.usr"}},
        // A wide range needs no table.
        {0, 65535, {"/mnt/nand21/1.usr", "/mnt/nand32/9.usr", "/mnt/nand32/2000.usr"}, {"/mnt/nand21/7.pre"}},
    };
    // A sweep deletes files, so each case gets a fresh store. The queue is emptied after that, so
    // the event counted below belongs to this sweep.
    for (const auto& c : cases) {
        clear_store();
        prepare();
        take_tx_events();
        // The body holds two elements of tag, length and value: 21 is the first station and 22 the
        // last, each a 16-bit number with the high byte first. Station 200 is sent as 21, 2, 0,
        // 200 and 65535 as 255, 255.
        std::vector<uint8_t> cmd = cmd_bytes(177, {21, 2, static_cast<uint8_t>(c.first >> 8), static_cast<uint8_t>(c.first),
                                                   22, 2, static_cast<uint8_t>(c.last >> 8), static_cast<uint8_t>(c.last)});
        ConsoleText con;
        del_msg_of_station(0, cmd.data());
        std::string t = con.take();
        for (const auto& p : c.gone) EXPECT_FALSE(exists(p)) << c.first << "-" << c.last << " " << p;
        for (const auto& p : c.kept) EXPECT_TRUE(exists(p)) << c.first << "-" << c.last << " " << p;
        // One memory report is expected for each command, also for the reversed range 202 to 200,
        // which removes nothing.
        auto ev = events_of(0x28);
        ASSERT_EQ(ev.size(), 1u) << c.first << "-" << c.last;
        EXPECT_EQ(ev[0].body, std::vector<uint8_t>{0});
        // Station 200 has two messages, 1 and 2000, but its line appears once: the text goes by
        // station and not by message.
        if (c.first == 200 && c.last == 202) {
            EXPECT_EQ(t, "physical number of callee 200\r\nphysical number of callee 201\r\nphysical number of callee 202\r\n");
        }
    }
}

// The header names a configuration file as the preamble. The message must still go, while the
// named file stays as it was.
TEST_F(Store, StationSweepNeverRemovesAPathOutsideTheStore) {
    Msg m;
    m.preamble = "/home/config1";
    put_message("/mnt/nand21/4.usr", m, 10);
    ASSERT_EQ(ConfigSetParam("ZZKEEP", "1"), 0);
    // Committing writes the configuration out, so that there is a file the sweep could wrongly
    // remove.
    ASSERT_EQ(ConfigCommit(), 0);
    // The test does not assume which of the two files a commit leaves, so it records both before
    // the sweep and compares afterwards.
    bool had1 = exists("/home/config1"), had2 = exists("/home/config2");
    callee_delete_msg(200, 200);
    EXPECT_FALSE(exists("/mnt/nand21/4.usr"));
    EXPECT_EQ(exists("/home/config1"), had1);
    EXPECT_EQ(exists("/home/config2"), had2);
    // If neither file had existed, the two comparisons above would hold without proving anything.
    EXPECT_TRUE(had1 || had2);
}

// What a station delete takes is what the command and the headers say of
// the message itself: a wrong-length station element refuses the command,
// a callee text matches only as written, and a header naming another
// message's preamble does not cost that message its preamble.
TEST_F(Store, StationDeleteTakesOnlyWhatIsTheMessagesOwn) {
    struct Case {
        const char* what;
        // The body is given as raw bytes, so that a case can state a wrong element length. In the
        // second case the single byte 0xC8 is 200: a handler that accepted it would sweep 200 to
        // 202 and take messages 1 and 4.
        std::vector<uint8_t> body;
        std::vector<std::string> gone, kept;
    } cases[] = {
        {"202 only", {21, 2, 0, 202, 22, 2, 0, 202},
         {"/mnt/nand21/4.usr"},
         {"/mnt/nand32/5.pre", "/mnt/nand32/5.usr", "/mnt/nand22/6.usr", "/mnt/nand21/1.usr"}},
        {"first element of 1 byte", {21, 1, 0xC8, 22, 2, 0, 202},
         {},
         {"/mnt/nand21/4.usr", "/mnt/nand21/1.usr", "/mnt/nand32/5.pre"}},
        {"last element of 3 bytes", {21, 2, 0, 200, 22, 3, 0, 202, 0},
         {},
         {"/mnt/nand21/4.usr", "/mnt/nand21/1.usr"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        clear_store();
        Msg m;
        put_message("/mnt/nand21/1.usr", m, 10);  // station 200
        m.callee = "202";
        m.preamble = "/mnt/nand32/5.pre";  // message 5's, not its own
        // Message 4 is the one the 202 case deletes. Its header points at 5.pre, which must
        // outlive it.
        put_message("/mnt/nand21/4.usr", m, 10);
        // The preamble path carries over from message 4, so message 5 names its own preamble here.
        m.callee = "203";
        put_message("/mnt/nand32/5.usr", m, 10);
        put_bytes("/mnt/nand32/5.pre", 50, 1);
        m.callee = "00202";  // not the text of station 202
        m.preamble = "empty";
        // Read as a number, "00202" would equal 202. That this file stays in the 202 case shows
        // that the texts are compared.
        put_message("/mnt/nand22/6.usr", m, 10);
        take_tx_events();
        std::vector<uint8_t> cmd = cmd_bytes(177, c.body);
        ConsoleText con;
        del_msg_of_station(0, cmd.data());
        for (const auto& p : c.gone) EXPECT_FALSE(exists(p)) << p;
        for (const auto& p : c.kept) EXPECT_TRUE(exists(p)) << p;
        EXPECT_EQ(events_of(0x28).size(), 1u) << "the memory state, refused or not";
    }
}

TEST_F(Store, BulkDeletesOfGreetingsAndMessages) {
    prepare();
    // Set by hand, so that the zero checked below must come from the greeting delete.
    g_mem_full = 1;
    qorm_delete_all_sg(0);
    for (const char* p : {"/mnt/nand1/stg/1_1.sys", "/mnt/nand1/stg/1_21.sys", "/mnt/nand1/stg/3_100.sys"})
        EXPECT_FALSE(exists(p)) << p;
    EXPECT_EQ(g_mem_full, 0);
    // One event per greeting type is expected, in type order, also for type 2, which had no
    // greetings to delete.
    auto pres = events_of(0x21);
    ASSERT_EQ(pres.size(), 3u);
    for (int s = 0; s < 3; s++) {
        EXPECT_EQ(pres[s].body[0], s + 1);
        // After the type byte come 32 bytes that show which greetings exist. All zero means that
        // none of the type is left.
        EXPECT_EQ(std::vector<uint8_t>(pres[s].body.begin() + 1, pres[s].body.end()), std::vector<uint8_t>(32, 0));
    }
    std::vector<uint8_t> c = cmd_bytes(176, {});
    qorm_delete_all_usr(0, c.data());
    // 3.pre is in the list because a bulk delete of messages takes their named preambles as well.
    for (const char* p : {"/mnt/nand21/1.usr", "/mnt/nand31/3.usr", "/mnt/nand22/3.pre", "/mnt/nand32/2000.usr"})
        EXPECT_FALSE(exists(p)) << p;
}

// Greetings 21 and 22 become 71 and 72 within their type when the command carries 22, 72. A rename
// never replaces a file: type 3 has both 21 and 71, so both remain.
TEST_F(Store, StartUpCheckRenamesGreetings21And22) {
    put_bytes("/mnt/nand1/stg/1_21.sys", 10, 1);
    put_bytes("/mnt/nand1/stg/2_22.sys", 10, 2);
    put_bytes("/mnt/nand1/stg/3_21.sys", 10, 3);
    // It has 20 bytes where 3_21 has 10, so the size checked later tells which of the two files is
    // there.
    put_bytes("/mnt/nand1/stg/3_71.sys", 20, 4);  // already there: both stay
    std::vector<uint8_t> other = cmd_bytes(33, {0, 0});
    // A body of 0, 0 must leave the names alone. This has to run first, while 1_21 still has its
    // old name.
    check_2277_compatibility(other.data());
    EXPECT_TRUE(exists("/mnt/nand1/stg/1_21.sys"));
    std::vector<uint8_t> c = cmd_bytes(33, {22, 72});
    ConsoleText con;
    check_2277_compatibility(c.data());
    std::string t = con.take();
    EXPECT_FALSE(exists("/mnt/nand1/stg/1_21.sys"));
    // The size of 10 shows that the new name holds the old greeting's content.
    EXPECT_EQ(slurp("/mnt/nand1/stg/1_71.sys").size(), 10u);
    EXPECT_FALSE(exists("/mnt/nand1/stg/2_22.sys"));
    EXPECT_TRUE(exists("/mnt/nand1/stg/2_72.sys"));
    EXPECT_TRUE(exists("/mnt/nand1/stg/3_21.sys"));
    EXPECT_EQ(slurp("/mnt/nand1/stg/3_71.sys").size(), 20u);
    EXPECT_NE(t.find(" \r\n === receive command from New TARN s/w\r\n change name [/mnt/nand1/stg/1_21.sys] -> "
                     "[/mnt/nand1/stg/1_71.sys]\r\n"),
              std::string::npos)
        << t;
    // This call goes the other way, so 1_71 becomes 1_21 again. The same rule against replacing
    // holds: 3_71 keeps its name.
    check_7172_and_rename_2122();
    EXPECT_TRUE(exists("/mnt/nand1/stg/1_21.sys"));
    EXPECT_TRUE(exists("/mnt/nand1/stg/3_71.sys"));  // 3_21 is there
}

// The header stores the year in one byte. The cases show how the century is chosen: 9 and 12 print
// as 2009 and 2012, but 95 prints as 1995.
TEST_F(Store, HeaderDumpShowsDateFieldsAndRawHeader) {
    struct Case {
        uint8_t year;
        const char* date;
    } cases[] = {{9, "2009/03/05 (1), 14:07:09\r\n"}, {12, "2012/03/05 (1), 14:07:09\r\n"}, {95, "1995/03/05 (1), 14:07:09\r\n"}};
    for (const auto& c : cases) {
        Msg m;
        m.year = c.year;
        m.cli = "555";
        // Three bytes of voice after the 132-byte header make the 135 in the expected heading.
        put_message("/mnt/nand22/5.usr", m, 3);
        ConsoleText con;
        qorm_cat_file("ui", 5);
        std::string t = con.take();
        std::string head = "\r\n/mnt/nand22/5.usr  135\r\n";
        ASSERT_EQ(t.rfind(head + c.date, 0), 0u)
            << "year " << int(c.year) << ", file there: " << exists("/mnt/nand22/5.usr") << ", "
            << t.size() << " bytes printed: " << testing::PrintToString(t);
        // The logical numbers are printed in hex, one digit per dialled key with 0 stored as 10.
        // So 200 shows as 2AA and 201 as 2A1, each followed by the plain text in brackets.
        EXPECT_NE(t.find("[callee:2AA(200)], [caller:2A1(201)], [cli_info:555], [preamble memo:empty]\r\n" +
                         std::string(80, '=') + "\r\n"),
                  std::string::npos)
            << t;
        // 132 header bytes in lines of 40: three full lines and 12 bytes.
        std::string hex = t.substr(t.find(std::string(80, '=')) + 82);
        // The header begins with the callee text: "200" is 32 30 30 in hex, and the rest of the
        // field is zero.
        EXPECT_EQ(hex.substr(0, 12), "323030000000");
        // 264 hex digits, three line breaks of two characters and four closing characters make
        // 274.
        EXPECT_EQ(hex.size(), 132u * 2 + 3 * 2 + 4);
    }
}

TEST_F(Store, HexAndTextDumps) {
    // With seed 0 each byte equals its index. The 41st byte, 40 or hex 28, is one more than a line
    // holds and so must start a second line.
    put_bytes("/mnt/nand1/stg/2_7.sys", 41, 0);
    ConsoleText con;
    qorm_cat_file("s2", 7);
    std::string want = "\r\n/mnt/nand1/stg/2_7.sys  41\r\n";
    for (int i = 0; i < 40; i++) {
        char b[3];
        std::snprintf(b, sizeof b, "%02X", i);
        want += b;
    }
    want += "\r\n28\r\n";
    EXPECT_EQ(con.take(), want);
    ConsoleText con2;
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the dump reads it.
    std::ofstream("/mnt/nand1/stg/note.txt") << "hello";
    put("/mnt/nand1/stg/empty.sys", {});
    qorm_cat_file_path("/mnt/nand1/stg/note.txt");
    qorm_cat_file_path("/mnt/nand1/stg/empty.sys");
    qorm_cat_file_path("/mnt/nand1/stg/none.sys");
    qorm_cat_file("zz", 7);
    // The .txt file is shown as text. The empty file gives only its heading with size 0, and the
    // absent file and the unknown kind "zz" print nothing.
    EXPECT_EQ(con2.take(), "\r\n/mnt/nand1/stg/note.txt  5\r\nhello\r\n\r\n/mnt/nand1/stg/empty.sys  0\r\n");
}

TEST_F(Store, RemovalByKindAndPath) {
    prepare();
    // clear_store() does not go into subdirectories, so this one may remain from an earlier run
    // and the result is not checked.
    mkdir("/mnt/nand1/msg/1", 0755);
    put_bytes("/mnt/nand1/msg/1/4.ppt", 10, 1);
    // The cases run in order on one store. The second "p1" expects "does not exist" because the
    // first has just deleted the file.
    struct Case {
        const char* kind;
        uint16_t number;
        const char* text;
        const char* gone;
    } cases[] = {
        {"p1", 4, "/mnt/nand1/msg/1/4.ppt deleted\r\n\r\n", "/mnt/nand1/msg/1/4.ppt"},
        {"p1", 4, "/mnt/nand1/msg/1/4.ppt does not exist\r\n\r\n", nullptr},
        {"p2", 0, "parameter error\r\n\r\n", nullptr},
        {"h", 0, "parameter error\r\n\r\n", nullptr},
        {"s1", 21, "/mnt/nand1/stg/1_21.sys deleted\r\n\r\n", "/mnt/nand1/stg/1_21.sys"},
        {"s2", 9, "/mnt/nand2/2_9.sys does not exist\r\n\r\n", nullptr},
        {"u", 3,
         "/mnt/nand2/3.inf does not exist\r\n/mnt/nand22/3.pre deleted\r\n/mnt/nand31/3.usr deleted\r\n\r\n",
         "/mnt/nand31/3.usr"},
        {"zz", 1, "", nullptr},
    };
    for (const auto& c : cases) {
        take_tx_events();
        ConsoleText con;
        qorm_mon_remove_file(c.kind, c.number);
        EXPECT_EQ(con.take(), c.text) << c.kind << " " << c.number;
        // A null path marks the cases in which no file is expected to disappear.
        if (c.gone) {
            EXPECT_FALSE(exists(c.gone)) << c.gone;
        }
        // Removing a current greeting tells the control board.
        if (std::string(c.kind) == "s1") {
            auto pres = events_of(0x21);
            ASSERT_EQ(pres.size(), 1u);
            EXPECT_EQ(pres[0].body[0], 1);
            // The type byte is followed by the map of existing greetings. Greeting 1 is bit 0x02
            // in the map's second byte, and it stays set after greeting 21 is removed.
            EXPECT_EQ(pres[0].body[2], 0x02);  // greeting 1 still there
        }
    }
    ConsoleText con;
    // Number 0 stands for every greeting of the type here, while for "p2" and "h" it is a
    // parameter error.
    qorm_mon_remove_file("s3", 0);
    qorm_mon_remove_file_path("/mnt/nand21/1.usr");
    qorm_mon_remove_file_path("/mnt/nand21/1.usr");
    // This file is not in the store, yet the answer is a refusal and not "does not exist": the
    // path is turned down before its existence matters.
    qorm_mon_remove_file_path("/mnt/nand1/stg/note.txt");
    std::string t = con.take();
    std::string tail = "SG TYPE #3 : all system greeting deleted\r\n\r\n";
    ASSERT_NE(t.find(tail), std::string::npos) << t;
    // Only the text after the greeting summary is compared exactly, since it belongs to the three
    // removals by path.
    EXPECT_EQ(t.substr(t.find(tail) + tail.size()),
              "\r\n/mnt/nand21/1.usr deleted\r\n\r\n\r\n/mnt/nand21/1.usr does not exist\r\n\r\n"
              "\r\n/mnt/nand1/stg/note.txt can not be deleted\r\n\r\n");
    EXPECT_FALSE(exists("/mnt/nand1/stg/3_100.sys"));
    ConsoleText con2;
    // "sall" clears all types whatever number comes with it: type 1 loses its greeting although 5
    // was given.
    qorm_mon_remove_file("sall", 5);
    EXPECT_NE(con2.take().find("all system greeting deleted!!\r\n\r\n"), std::string::npos);
    EXPECT_FALSE(exists("/mnt/nand1/stg/1_1.sys"));
}

TEST_F(Store, DirectoryListingTakesSizesWithoutOpeningEntries) {
    mkdir("/tmp/lst", 0755);
    put_bytes("/tmp/lst/b.usr", 1234, 0);
    // mkfifo fails when the name exists, so a FIFO left by an earlier run has to go first.
    unlink("/tmp/lst/fifo");
    ASSERT_EQ(mkfifo("/tmp/lst/fifo", 0600), 0);
    // A FIFO that nobody writes would block an open: the listing must end.
    auto done = std::async(std::launch::async, [] {
        ConsoleText con;
        qorm_list_dir("/tmp/lst");
        return con.take();
    });
    // The time limit turns a listing stuck on the FIFO into a failed assertion.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::string t = done.get();
    char b[64], f[64];
    std::snprintf(b, sizeof b, "%9d   %20s\r\n", 1234, "b.usr");
    std::snprintf(f, sizeof f, "%9d   %20s\r\n", 0, "fifo");
    ASSERT_EQ(t.rfind("\r\n\r\n", 0), 0u);
    EXPECT_LT(t.find(f), t.find(b));  // descending by name
    EXPECT_NE(t.find("\r\n/tmp/lst   free disk ["), std::string::npos);
    ConsoleText con;
    // Both directories exist, but the listing declines them without printing anything.
    qorm_list_dir("/dev");
    qorm_list_dir("/proc");
    EXPECT_EQ(con.take(), "");
}

TEST_F(Store, FillerFiles) {
    {
        ConsoleText con;
        // 'd' puts the file on nand21, with the message number and then the size in KB. The second
        // call fails because number 5 is taken, although it asks for only 1 KB, and 'x' names no
        // partition.
        EXPECT_EQ(test_write_file('d', 5, 2048), 0);
        EXPECT_EQ(test_write_file('d', 5, 1), -1);
        EXPECT_EQ(test_write_file('x', 5, 1), -1);
        EXPECT_EQ(con.take(), "file create success\r\nfile create failed, file already exist\r\ninvalid directory(NAND)\r\n");
        struct stat st;
        ASSERT_EQ(stat("/mnt/nand21/5.usr", &st), 0);
        EXPECT_EQ(st.st_size, 2048 * 1024);
        std::vector<uint8_t> v = slurp("/mnt/nand21/5.usr");
        EXPECT_EQ(v[0], 0x55);
        EXPECT_EQ(v.back(), 0x55);
    }
    // A small partition is filled down to its threshold, then emptied again.
    ASSERT_TRUE(set_free("/mnt/nand22", 4000));
    {
        ConsoleText con(1 << 20);
        make_virtual_file(22);
        std::string t = con.take();
        EXPECT_NE(t.find("\r\nmake file on drv[22] completed\r\n"), std::string::npos);
        long left = drv_free_memory_size(22);
        // Filling must stop at or just below 2384 KB free, and less than 8 KB below it, so the
        // filler neither falls short nor overshoots.
        EXPECT_LE(left, 2384);
        EXPECT_GT(left, 2384 - 8);
    }
    // 2816 KB free already counts as full on drive 21, although drive 22 was filled down to 2384:
    // the threshold depends on the drive.
    ASSERT_TRUE(set_free("/mnt/nand21", 2816));
    {
        ConsoleText con;
        make_virtual_file(21);
        remove_virtual_file(22);
        // An unknown drive number is ignored without a message, as the exact text below shows.
        remove_virtual_file(7);
        EXPECT_EQ(con.take(), "drv[21] : Already Full!!\r\n/mnt/nand22/full.usr ->> removed!!\r\n");
    }
    EXPECT_FALSE(exists("/mnt/nand22/full.usr"));
    // A drive that was already full must not get a filler file at all.
    EXPECT_FALSE(exists("/mnt/nand21/full.usr"));
}

}  // namespace
