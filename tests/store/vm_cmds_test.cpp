// The console's voice-mail test and file commands, line by line: the text
// printed, the command bodies the voice-mail handlers receive (cmd_seam),
// and the effect on the board's store and settings.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/config.h"
#include "core/par_editor.h"
#include "maint/vm_cmds.h"
#include "tests/store/cmd_seam.h"
#include "tests/store/store_fixture.h"
#include "tests/support/console_text.h"
#include "voicemail/dsp_setup.h"
#include "voicemail/vm_services.h"
#include "voicemail/vsf_chan.h"

using namespace storetest;

namespace {

using Handler = void (*)(ParArgs*);

// Runs one typed line through its handler; what it printed.
std::string type_line(Handler h, const std::string& line) {
    // The arguments are split before the collector exists, so the text begins with what the
    // handler prints. take() joins the collecting thread, which leaves its loop only after finding
    // the print queue empty, so lines still queued when the handler returns are included.
    ParArgs a;
    par_parse_text(&a, line.c_str());
    ConsoleText con;
    h(&a);
    return con.take();
}

// Text expected when a command refuses its arguments: the common refusal line, then that command's
// own usage line.
std::string usage(const char* u) { return std::string("<-- wrong parameter !! \r\n") + u; }

// One expected handler call. In the table, len is -1 where no separate length is expected, and cmd
// is empty where no body is.
struct Seen {
    const char* name;
    int channel;
    std::vector<uint8_t> cmd;
    int len;
};

// Compares the calls logged since the last seam_take with the wanted ones, in order. The size
// check comes first because the loop indexes both lists. Its ASSERT returns from this helper only,
// so the caller still runs its remaining lines.
void expect_calls(const std::vector<Seen>& want, const std::string& line) {
    std::vector<SeamCall> got = seam_take();
    ASSERT_EQ(got.size(), want.size()) << line;
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(got[i].name, want[i].name) << line << " #" << i;
        EXPECT_EQ(got[i].channel, want[i].channel) << line << " #" << i;
        EXPECT_EQ(got[i].cmd, want[i].cmd) << line << " #" << i;
        EXPECT_EQ(got[i].len, want[i].len) << line << " #" << i;
    }
}

class ConsoleCmds : public ::testing::Test {
protected:
    // The flags, channel numbers and call log are globals shared by the tests of this program, so
    // each test starts by resetting them. The result of seam_take is dropped on purpose: calls
    // left by an earlier test would otherwise be counted in the next comparison.
    void SetUp() override {
        clear_store();
        g_oboard_type = 1;
        test_flag_play = 0;
        for (auto& c : vsf_chan) c.num = 0;
        seam_take();
    }
};

TEST_F(ConsoleCmds, VoiceTestsHandTheControlBoardsBodiesToTheHandlers) {
    // Both bodies are 7 bytes and differ only in the fourth: 3 releases, 2 connects. In every body
    // of this test the third byte counts the bytes that follow it, here 4.
    const std::vector<uint8_t> release = {97, 0, 4, 3, 2, 0, 0}, connect = {97, 0, 4, 2, 2, 0, 0};
    // The stop commands are typed with a channel only, so the message number has to come from the
    // channel's entry. 0x1234 is printed as 4660 and sent as 0x12, 0x34, high byte first.
    vsf_chan[3].num = 0x1234;
    // One typed line with its exact text and calls. Message numbers go out high byte first: 300 is
    // 0x012C, so bytes 0x01, 0x2C, and 2000 is 0x07D0. The refused lines probe both ends of each
    // range, and 65541 is 65536 + 5, which would pass as message 5 if it were cut to 16 bits.
    struct Case {
        Handler h;
        const char* line;
        std::string text;
        std::vector<Seen> calls;
    } cases[] = {
        {mnt_play_test, "play 2 300", "valid play cmd : ch=2, msg_no=300 \r\n",
         {{"FXS_Cmd_Ptt_Attrubute_process", 2, release, 7},
          {"FXS_Cmd_Ptt_Attrubute_process", 2, connect, 7},
          {"play_start", 2, {163, 0, 4, 1, 0x01, 0x2C, 1}, -1},
          {"write_prompt_start", 2, {}, 1}}},
        {mnt_play_stop_test, "pstop 3", "valid play_stop cmd : ch=3, msg_no=4660 \r\n",
         {{"play_stop", 3, {164, 0, 4, 1, 0x12, 0x34, 1}, -1}, {"FXS_Cmd_Ptt_Attrubute_process", 3, release, 7}}},
        {mnt_record_test, "record 7 2000", "valid record cmd : ch=7, msg_no=2000 \r\n",
         {{"qx_connect_voice", 7, {}, -1}, {"record_start", 7, {161, 0, 4, 1, 0x07, 0xD0, 1}, -1}}},
        {mnt_record_stop_test, "rstop 3", "valid record_stop cmd : ch=3, msg_no=4660 \r\n",
         {{"record_stop", 3, {162, 0, 4, 1, 0x12, 0x34, 1}, -1}, {"qx_disconnect_voice", 3, {}, -1}}},
        {mnt_delete_usr_msg, "del 0 1", "valid user msg delete cmd : ch=0, msg_no=1 \r\n",
         {{"delete_msg", 0, {165, 0, 3, 1, 0, 1}, -1}}},
        {mnt_pause_test, "pause 1", "--> pause cmd entered\r\n", {{"vsf_kvr_play_pause", 0x55, {179, 0, 1, 1}, -1}}},
        {mnt_pause_test, "pause 0", "--> re-play cmd entered\r\n", {{"vsf_kvr_play_pause", 0x55, {179, 0, 1, 0}, -1}}},
        {mnt_rew_test, "rew 12", "--> rewind cmd entered (ch:unkown) (time:1)\r\n",
         {{"vsf_kvr_play_msg_rew", 0x55, {180, 0, 1, 1}, -1}}},
        {mnt_fwd_test, "fwd 9", "--> fast forward cmd entered (ch:unkown) (time:9)\r\n",
         {{"vsf_kvr_play_msg_fwd", 0x55, {181, 0, 1, 9}, -1}}},
        {mnt_lockuptest, "lock", "",
         {{"FXS_Cmd_Ptt_Attrubute_process", 0, connect, 7},
          {"process_ppt_msg", 0, {160, 0, 5, 0, 10, 0, 0, 1}, -1},
          {"write_prompt_start", 0, {}, 1}}},
        // Refused: nothing reaches a handler.
        {mnt_play_test, "play 8 5", usage("usage : play <ch:0..7> <msg_no:1..2000>\r\n"), {}},
        {mnt_play_test, "play 12 5", usage("usage : play <ch:0..7> <msg_no:1..2000>\r\n"), {}},
        {mnt_play_test, "play 0 0", usage("usage : play <ch:0..7> <msg_no:1..2000>\r\n"), {}},
        {mnt_play_test, "play 0 2001", usage("usage : play <ch:0..7> <msg_no:1..2000>\r\n"), {}},
        {mnt_record_test, "record 0 65541", usage("usage : record <ch:0..7> <msg_no:1..2000>\r\n"), {}},
        {mnt_delete_usr_msg, "del 0 5x",
         " invalid message number\r\n\r\n" + usage("usage : del <ch:0..7> <msg_no:1..2000>\r\n"), {}},
        {mnt_play_stop_test, "pstop 9", usage("usage : pstop <ch:0..7>\r\n"), {}},
        {mnt_record_stop_test, "rstop", usage("usage : rstop <ch:0..7>\r\n"), {}},
        {mnt_pause_test, "pause 2", usage("usage : pause <ctrl:1(pause), 0(play)>\r\n"), {}},
        {mnt_rew_test, "rew", usage("usage : rew <time(second)>\r\n"), {}},
        {mnt_fwd_test, "fwd x", usage("usage : fwd <time(second)>\r\n"), {}},
    };
    // The lines run in table order on shared state, so test_flag_play carries over from one to the
    // next. Checking the calls after each line also empties the log for the following one.
    for (const auto& c : cases) {
        EXPECT_EQ(type_line(c.h, c.line), c.text) << c.line;
        expect_calls(c.calls, c.line);
    }
    EXPECT_EQ(test_flag_play, 1u << 2);  // "play 2" marks its channel; "pstop 3" clears 3 only
    // Clearing bit 2, the last one set, must bring the whole mask to 0. The calls made by this
    // line are not compared; the next SetUp discards them.
    type_line(mnt_play_stop_test, "pstop 2");
    EXPECT_EQ(test_flag_play, 0);
}

TEST_F(ConsoleCmds, SettingsReadBack) {
    const std::string gain_usage =
        "\r\n Test Gain Command \n\rusage : gain tx|rx value \n\r   Ex : gain tx ff74 \n\r        gain rx 003c\n\r";
    // The starting gains are the reverse of what the commands below set, so each accepted command
    // has to change its value to pass.
    g_usTxGain = 0x003C;
    g_usRxGain = 0xFF74;
    // A missing value prints the usage alone, while a malformed one gets the refusal line first.
    // "0f7z" has a digit that is not hex and "1f7" has only three digits; neither may leave a
    // partly read value in g_usTxGain.
    EXPECT_EQ(type_line(mnt_GainControl, "gain tx"), gain_usage);
    EXPECT_EQ(type_line(mnt_GainControl, "gain tx 0f7z"), "<-- wrong parameter !! \r\n" + gain_usage);
    EXPECT_EQ(type_line(mnt_GainControl, "gain tx 1f7"), "<-- wrong parameter !! \r\n" + gain_usage);
    EXPECT_EQ(g_usTxGain, 0x003C);
    // Both gains are printed after either is set, so rx still shows its starting ff74 at this
    // point. Upper-case hex is accepted and printed back in lower case.
    EXPECT_EQ(type_line(mnt_GainControl, "gain tx ff74"), "\ntx : ff74, rx : ff74 \r\n");
    EXPECT_EQ(type_line(mnt_GainControl, "gain rx 003C"), "\ntx : ff74, rx : 003c \r\n");
    EXPECT_EQ(g_usTxGain, 0xFF74);
    EXPECT_EQ(g_usRxGain, 0x003C);

    // The console's lines, then the web pages' store of the port.
    std::string web = type_line(mnt_webserver_portno_test, "web 1f90");
    // The port is stored (its commit's traces come between) before the
    // change is announced, with no line end after it.
    const std::string entered =
        "--> Entered web server port No = 0x1f90(8080)\r\n"
        "    To used this Port number, you have to reset the board\r\n";
    const std::string changed = "Web server port changed : 0x1f90(8080) ";
    // rfind with position 0 can match only at the start, which makes this a prefix check. The
    // traces in the middle are left unchecked, and the end is compared separately.
    EXPECT_EQ(web.rfind(entered, 0), 0u) << web;
    // Without this guard a shorter text would make the unsigned subtraction below wrap, and substr
    // would throw instead of giving a readable failure.
    ASSERT_GE(web.size(), changed.size()) << web;
    EXPECT_EQ(web.substr(web.size() - changed.size()), changed) << web;
    char v[100];
    ASSERT_EQ(ConfigGetParam("WEBSERVERPORT", v, sizeof v), 0);
    EXPECT_STREQ(v, "1f90");
    // In turn: port zero, three digits, a digit that is not hex, no value, and an extra argument.
    // The setting is read again afterwards to show that none of them replaced 1f90.
    for (const char* bad : {"web 0000", "web 1f9", "web 1g90", "web", "web 1f90 1"})
        EXPECT_EQ(type_line(mnt_webserver_portno_test, bad), usage("usage : web <xxxx:port_No(hex)>\r\n")) << bad;
    ASSERT_EQ(ConfigGetParam("WEBSERVERPORT", v, sizeof v), 0);
    EXPECT_STREQ(v, "1f90");
}

TEST_F(ConsoleCmds, FillerFilesAndTheMailTest) {
    // The letter d selects nand21 and e selects nand22. The size counts units of 1024 * 1024 bytes
    // with m and 1024 bytes with k, so "k 6 3" makes 6.usr with 3072 bytes.
    EXPECT_EQ(type_line(mnt_write_file_test, "wfile d m 5 2"),
              "file create cmd : NAND21/5.usr, file size = 2.0 Mbyte \r\nfile create success\r\n");
    struct stat st;
    ASSERT_EQ(stat("/mnt/nand21/5.usr", &st), 0);
    EXPECT_EQ(st.st_size, 2048 * 1024);
    EXPECT_EQ(type_line(mnt_write_file_test, "wfile e k 6 3"),
              "file create cmd : NAND22/6.usr, file size = 3 Kbyte \r\nfile create success\r\n");
    EXPECT_EQ(slurp("/mnt/nand22/6.usr").size(), 3072u);
    const std::string wusage = usage("usage : wfile <dir(d/e)> <k/m> <fname[1..n]> <fsize>\r\n");
    // File name 0, size 0, and a missing size are refused. So is 4194304 Mbyte: that is 2^32
    // Kbyte, which would wrap to 0 in 32 bits.
    for (const char* bad : {"wfile d k 0 5", "wfile d k 5 0", "wfile d k 5", "wfile d m 7 4194304"})
        EXPECT_EQ(type_line(mnt_write_file_test, bad), wusage) << bad;
    // A number past the field is refused whole, never narrowed (65537 is not 1).
    EXPECT_EQ(type_line(mnt_write_file_test, "wfile d k 65537 4"), " invalid message number\r\n\r\n" + wusage);
    EXPECT_FALSE(exists("/mnt/nand21/1.usr"));

    EXPECT_EQ(type_line(set_smtp_msg, "tlst 12 2 1 3 secret"), "");
    std::vector<SeamCall> got = seam_take();
    ASSERT_EQ(got.size(), 1u);
    // Message 12 is carried as 0, 12, followed by security 2 and attach 1. The iteration count 3
    // is logged as len and the password as text, both outside the body.
    EXPECT_EQ(got[0].cmd, (std::vector<uint8_t>{0, 0, 4, 0, 12, 2, 1}));
    EXPECT_EQ(got[0].len, 3);
    EXPECT_EQ(got[0].text, "secret");
    EXPECT_EQ(type_line(set_smtp_msg, "tlst 2001 0 0 1 pw"), "");  // no such message number: nothing
    EXPECT_EQ(type_line(set_smtp_msg, "tlst 65537 0 0 1 pw").rfind(" invalid message number\r\n\r\n<-- wrong parameter", 0),
              0u) << "65537 is not message 1";
    std::string t = type_line(set_smtp_msg, "tlst 1 0 0 1");
    EXPECT_EQ(t.rfind("<-- wrong parameter !! \r\nusage : tlst <msgNo> <security> <attach> <iter> <pwd>\r\n", 0), 0u);
    // The log was last emptied after the accepted line, so this one check covers all three later
    // lines: 2001, 65537 and the one without a password.
    EXPECT_TRUE(seam_take().empty());
}

TEST_F(ConsoleCmds, FileCommandsGoToTheStore) {
    // These files serve the whole test, so the order of the commands matters: 8.usr and 2_3.sys
    // are listed or printed before being deleted, while the subdirectory, the link and full.usr
    // wait for the bulk removal near the end.
    Msg m;
    put_message("/mnt/nand22/8.usr", m, 4);
    put_bytes("/mnt/nand1/stg/2_3.sys", 4, 0);
    mkdir("/mnt/nand21/sub", 0755);
    put_bytes("/mnt/nand21/sub/keep.usr", 4, 0);
    symlink("/home/config1", "/mnt/nand31/link.usr");
    put_bytes("/mnt/nand32/full.usr", 4, 0);

    EXPECT_NE(type_line(uart_Shows, "show u").find("/mnt/nand22/8.usr\r\n"), std::string::npos);
    EXPECT_EQ(type_line(uart_Shows, "show"), "");
    EXPECT_NE(type_line(uart_Directory, "dir /mnt/nand22").find("8.usr\r\n"), std::string::npos);
    EXPECT_EQ(type_line(uart_Directory, "dir"), "");
    // put_bytes wrote 00 01 02 03, shown after the path and the size 4. Kind s2 with number 3
    // names the same file, 2_3.sys, so both forms must print the same text.
    EXPECT_EQ(type_line(uart_CatFile, "cat /mnt/nand1/stg/2_3.sys"), "\r\n/mnt/nand1/stg/2_3.sys  4\r\n00010203\r\n");
    EXPECT_EQ(type_line(uart_CatFile, "cat s2 3"), "\r\n/mnt/nand1/stg/2_3.sys  4\r\n00010203\r\n");
    EXPECT_EQ(type_line(uart_CatFile, "cat"), "");
    // File 1 must exist for the next check to mean anything: 65537 cut to 16 bits is 1, and its
    // contents would then be printed.
    put_bytes("/mnt/nand1/stg/2_1.sys", 4, 0);
    EXPECT_EQ(type_line(uart_CatFile, "cat s2 65537"), " invalid message number\r\n\r\n") << "not file 1";

    EXPECT_EQ(type_line(uart_RmFile, "rm s2 0"), "");  // a kind with 0 does nothing
    EXPECT_TRUE(exists("/mnt/nand1/stg/2_3.sys"));
    EXPECT_EQ(type_line(uart_RmFile, "rm s2 3"), "/mnt/nand1/stg/2_3.sys deleted\r\n\r\n");
    EXPECT_EQ(type_line(uart_RmFile, "rm /mnt/nand22/8.usr"), "\r\n/mnt/nand22/8.usr deleted\r\n\r\n");
    EXPECT_EQ(type_line(uart_RmFile, "rm p1 all"), "parameter error\r\n\r\n");
    // As with cat, message 1 is created first so that a number cut to 16 bits would delete a real
    // file and be noticed.
    put_message("/mnt/nand22/1.usr", m, 4);
    EXPECT_EQ(type_line(uart_RmFile, "rm u 65537"), " invalid message number\r\n\r\n");
    EXPECT_TRUE(exists("/mnt/nand22/1.usr")) << "65537 is not message 1";
    EXPECT_EQ(type_line(uart_RmFile, "rm"), "");

    // Either word being wrong is enough for refusal. The exact match also shows that the watchdog
    // was not paused, since no area is touched.
    EXPECT_EQ(type_line(uart_RemoveFile, "remove file msg"), "<-- wrong command \r\n");
    EXPECT_EQ(type_line(uart_RemoveFile, "remove files xyz"), "<-- wrong command \r\n");
    // Each of the four areas is emptied with the watchdog paused.
    std::string pauses;
    for (int i = 0; i < 4; i++) pauses += "watchdog_disable\r\nwatchdog_enable\r\n";
    EXPECT_EQ(type_line(uart_RemoveFile, "remove files msg"), pauses);
    EXPECT_FALSE(exists("/mnt/nand32/full.usr"));
    EXPECT_FALSE(exists("/mnt/nand31/link.usr"));     // the link itself, not what it names
    EXPECT_TRUE(exists("/mnt/nand21/sub/keep.usr"));  // subdirectories stay
    put_bytes("/mnt/nand1/stg/1_1.sys", 4, 0);
    // Only the closing line is looked for, so other text printed during the removal does not fail
    // the test.
    std::string t = type_line(uart_RmFile, "rm sall");
    EXPECT_NE(t.find("all system greeting deleted!!\r\n"), std::string::npos) << t;
    EXPECT_FALSE(exists("/mnt/nand1/stg/1_1.sys"));
}

}  // namespace
