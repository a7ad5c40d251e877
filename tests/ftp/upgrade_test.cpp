// The FTP upgrade client against pyftpdlib on this sandbox's own network
// (the control board's address 10.1.1.1 and the board's WAN address
// 10.1.1.20 on its loopback): a signed archive fetched in passive and active
// mode and applied, failing attempts retried on the test's pause, the
// restart, a prompt bundle installed and a broken one leaving the old
// prompts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/mainapp.h"
#include "core/netident.h"
#include "ftp_support.h"
#include "tests/support/console_text.h"
#include "web/bundle.h"
#include "hosted/sandbox/sandbox.h"
#include "web/ftp_client.h"
#include "web/rom_archive.h"
#include "web/web_services.h"

namespace {

const uint8_t kWanMac[6] = {0x02, 0x5a, 0x4b, 0x00, 0x00, 0x02};
// The hex digits are the six bytes of kWanMac, which SetUp puts into g_o2ndMacAddress; change the
// two together.
const char* kUser = "user 025a4b000002";

int g_paused = 0;  // 10 ms ticks the client paused
int g_restarts = 0;
// Returns at once, so three retry pauses of 6000 ticks add up to 18000 without costing the test
// three minutes.
void count_pause(int n) { g_paused += n; }
void note_restart() { g_restarts++; }

// The stream is a temporary, closed and flushed at the end of the statement, so a reader on the
// next line finds the whole file.
void write_file(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// A bundle of (name, data) entries: u16 count, then per entry u16 name
// length + 4, u32 data size, the name, the data (big-endian).
std::string bundle(const std::vector<std::pair<std::string, std::string>>& es) {
    // For the single entry ("1.ppt", "one") the result is 00 01, 00 09, 00 00 00 03, then five
    // name bytes and three data bytes: 16 in all.
    std::string b;
    auto be16 = [&](size_t v) { b += char(v >> 8), b += char(v); };
    be16(es.size());
    for (const auto& [name, data] : es) {
        be16(name.size() + 4);
        // The upper half of the size goes out here and the lower half through be16, which makes
        // one 32-bit value.
        b += char(data.size() >> 24), b += char(data.size() >> 16);
        be16(data.size() & 0xFFFF);
        b += name + data;
    }
    return b;
}

class FtpUpgrade : public testing::Test {
protected:
    // Runs once for the suite. "replace" also succeeds when the address is already there, so a
    // repeated run does not fail on it.
    static void SetUpTestSuite() {
        // The control board's and the board's WAN addresses on this
        // sandbox's own loopback.
        for (const char* a : {"10.1.1.1/32", "10.1.1.20/32"})
            em_run({"/usr/sbin/ip", "addr", "replace", a, "dev", "lo"});
    }
    // Also called by hand from the first test's loop, so everything here has to be repeatable.
    void SetUp() override {
        g_IPtable = 0;
        g_dw2ndLocalIpAddr = inet_addr("10.1.1.20");
        std::memcpy(g_o2ndMacAddress, kWanMac, 6);
        g_bDownloading = 0;
        g_paused = g_restarts = 0;
        g_pfFtpCliPause10ms = count_pause;
        g_pfFtpCliRestart = note_restart;
        // UPGRADE is in this list as well, so it has to be set to YES after the loop, not before.
        for (const char* k : {"UPGR_MODE", "UPGR_SERV", "UPGR_FILENAME", "UPGR_PROMPT", "UPGR_PTNUM", "UPGRADE"})
            (void)ConfigSetParam(k, "");
        (void)ConfigSetParam("UPGRADE", "YES");
        (void)ConfigSetParam("UPGR_METHOD", "FTP");
        write_file(MERGE_TRUSTED_KEYS_PATH, hb_dev_rom_public_key());
    }
    // The tests copy three letters without a terminator and rely on the fourth byte being zero, so
    // all four are cleared.
    void TearDown() override {
        g_pfFtpCliPause10ms = nullptr;
        g_pfFtpCliRestart = nullptr;
        std::memset(FTP_ROM_FILENAME, 0, 4);
    }
    // A signed archive that writes /etc/ftp-upgrade.conf, served as "47Q".
    std::string archive(const std::string& root, const std::string& text) {
        mkdir("/tmp/up", 0755);
        write_file("/tmp/up/ftp-upgrade.conf", text);
        std::string out;
        // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function
        // returning a string cannot do.
        EXPECT_EQ(em_run({ZELK_BIN_DIR "/hosted/zelk-romtool", "-o", root + "/47Q", "etc:/tmp/up/ftp-upgrade.conf"},
                         &out),
                  0)
            << out;
        return slurp(root + "/47Q");
    }
    // The buffer starts out empty, so a key for which nothing is written reads as "".
    std::string key(const char* k) {
        char v[100] = "";
        (void)ConfigGetParam(k, v, sizeof v);
        return v;
    }
};

// An empty mode is the active one. Its PORT argument carries the board's address and then the port
// in two bytes: 26 * 256 + 133 = 6789.
TEST_F(FtpUpgrade, ArchiveFetchedAndAppliedThenRestartPassiveAndActive) {
    struct Case {
        const char* mode;    // UPGR_MODE
        const char* server;  // server modes
        const char* data_cmd;
    } cases[] = {{"PASV", "prelude", "PASV"}, {"PASV", "prelude,size,multiline", "PASV"}, {"", "", "PORT 10,1,1,20,26,133"},
                 {"", "size,split", "PORT 10,1,1,20,26,133"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + "/" + c.server);
        // The framework runs SetUp only once per test, while a finished case has cleared UPGRADE
        // and raised the counters.
        SetUp();
        // Without this, the file from the case before would satisfy the check even if nothing was
        // applied.
        unlink("/etc/ftp-upgrade.conf");
        FtpServer srv("up", c.server, kUser, "mobkelin", "10.1.1.1", -1, 21);
        ASSERT_TRUE(srv.ok());
        // Over 64 KiB, so that the staging buffer is written more than once.
        const std::string text(150000, 'u');
        archive("/tmp/ftp-up", text);
        (void)ConfigSetParam("UPGR_MODE", c.mode);
        std::memcpy(FTP_ROM_FILENAME, "47Q", 3);
        tr3_Flag = 1;
        ConsoleText con;
        _FtpClientThread(nullptr);
        tr3_Flag = 0;
        // Compared inside EXPECT_TRUE so that a failure prints the console text and not two
        // strings of 150000 characters.
        EXPECT_TRUE(slurp("/etc/ftp-upgrade.conf") == text) << "the archive was applied\n" << con.take();
        // The log is written by another process and may lag behind the client's return.
        ASSERT_TRUE(srv.wait_log("QUIT"));
        EXPECT_EQ(srv.log(), "USER " + std::string(kUser) + "\nPASS mobkelin\nTYPE I\n" + c.data_cmd +
                                 "\nRETR 47Q\nQUIT TRUE\n");
        if (c.mode[0] != 0) {
            EXPECT_EQ(slurp("/tmp/ftp-up.log.data"), "025a4b000002\n") << "the MAC text before the file";
        }
        EXPECT_EQ(g_restarts, 1);
        EXPECT_EQ(g_paused, 14 * 10) << "no retry pause, then the 1.4 s before the restart";
        EXPECT_EQ(g_watchdog.load(), 0) << "the watchdog restarts the board";
        EXPECT_EQ(key("UPGRADE"), "NO");
        EXPECT_EQ(key("UPGR_METHOD"), "");
        struct stat st;
        EXPECT_NE(stat("/home/KQ47Qdown.rom", &st), 0) << "the archive is removed after its apply";
        // The finished upgrade left it at 0; the next case and the later tests start from 1 again.
        g_watchdog = 1;
    }
}

// Every attempt logs in anew and repeats the whole dialogue, so the expected log is one attempt's
// text three times over.
TEST_F(FtpUpgrade, ThreeFailedAttemptsThenRestartWithKeysKept) {
    FtpServer srv("none", "prelude", kUser, "mobkelin", "10.1.1.1", -1, 21);
    ASSERT_TRUE(srv.ok());  // serves no 47Q: RETR is refused
    (void)ConfigSetParam("UPGR_MODE", "PASV");
    std::memcpy(FTP_ROM_FILENAME, "47Q", 3);
    _FtpClientThread(nullptr);
    // A USER after the first QUIT FALSE shows that a second attempt reached the server.
    ASSERT_TRUE(srv.wait_log("QUIT FALSE\nUSER"));
    const std::string one = "USER " + std::string(kUser) + "\nPASS mobkelin\nTYPE I\nPASV\nRETR 47Q\nQUIT FALSE\n";
    // Waits by length, since the same lines recur in each attempt. The exact comparison below then
    // also catches extra commands.
    for (int i = 0; i < kTestWaitMs / 10 && srv.log().size() < 3 * one.size(); i++) usleep(10000);
    EXPECT_EQ(srv.log(), one + one + one);
    EXPECT_EQ(g_paused, 3 * 6000 + 14 * 10) << "60 s after every failed attempt";
    EXPECT_EQ(g_restarts, 1);
    EXPECT_EQ(key("UPGRADE"), "YES") << "a failed upgrade keeps its keys";
    EXPECT_EQ(g_bDownloading.load(), 1) << "until the restart";
    g_watchdog = 1;
}

// No server is started here: both thread functions have to give up on the flag before they
// connect.
TEST_F(FtpUpgrade, AnotherDownloadRunning) {
    g_bDownloading = 1;
    std::memcpy(FTP_ROM_FILENAME, "47Q", 3);
    _FtpClientThread(nullptr);
    EXPECT_EQ(g_paused, 0);
    EXPECT_EQ(g_restarts, 0) << "nothing fetched, nothing restarted";
    (void)ConfigSetParam("UPGR_FILENAME", "ppt.bin");
    std::memcpy(FTP_ROM_FILENAME, "38E", 3);
    _FtpClientThread_prompt(nullptr);
    EXPECT_EQ(g_paused, 0);
    EXPECT_EQ(g_restarts, 0);
    EXPECT_EQ(g_bDownloading.load(), 1) << "the other download's flag stays";
    EXPECT_EQ(FTP_ROM_FILENAME[0], 0) << "the refused prompt download's code is not kept";
    g_bDownloading = 0;
    g_watchdog = 1;
}

// One server process serves both halves: first a bundle cut short, then a whole one under the same
// name.
TEST_F(FtpUpgrade, PromptBundleInstalledOrOldPromptsKept) {
    FtpServer srv("ppt", "prelude", kUser, "mobkelin", "10.1.1.1", -1, 21);
    ASSERT_TRUE(srv.ok());
    mkdir("/mnt/nand1/msg", 0755);
    mkdir("/mnt/nand1/msg/2", 0755);
    // Absent from both bundles, so its presence tells whether the old set is still there.
    write_file("/mnt/nand1/msg/2/9.ppt", "old");
    (void)ConfigSetParam("UPGR_PROMPT", "1");
    (void)ConfigSetParam("UPGR_PTNUM", "2");
    // UPGR_FILENAME only names the download: files of /home/http that bear
    // its name stay as they are.
    write_file("/home/http/index.htm", "page");
    write_file("/home/http/_main_app2.rom", "program");
    auto http_files_kept = [] {
        EXPECT_EQ(slurp("/home/http/index.htm"), "page");
        EXPECT_EQ(slurp("/home/http/_main_app2.rom"), "program");
    };

    // A broken bundle: each attempt fails, the old prompts stay.
    write_file("/tmp/ftp-ppt/38E", bundle({{"1.ppt", "one"}}).substr(0, 9));
    (void)ConfigSetParam("UPGR_FILENAME", "index.htm");
    std::memcpy(FTP_ROM_FILENAME, "38E", 3);
    // The nine bytes served are the count (2), the name length (2), the size (4) and the "1" of
    // the name; the rest of the name and the data are missing.
    _FtpClientThread_prompt(nullptr);
    ASSERT_TRUE(srv.wait_log("QUIT"));
    EXPECT_NE(srv.log().find("RETR 38E\nQUIT FALSE\n"), std::string::npos) << srv.log();
    EXPECT_EQ(srv.log().find("QUIT TRUE"), std::string::npos);
    EXPECT_EQ(slurp("/mnt/nand1/msg/2/9.ppt"), "old");
    // Three retry pauses and nothing more: the 140 ticks that precede a restart are absent.
    EXPECT_EQ(g_paused, 3 * 6000);
    EXPECT_EQ(g_bDownloading.load(), 0);
    EXPECT_EQ(key("UPGR_FILENAME"), "index.htm");
    EXPECT_EQ(FTP_ROM_FILENAME[0], 0) << "the prompt image code ends with its download";
    http_files_kept();

    // Drops the 18000 ticks of the failed download so that the check below counts the second one
    // alone.
    g_paused = 0;
    write_file("/tmp/ftp-ppt/38E", bundle({{"1.ppt", "one"}, {"prompt.ver", "KQ38E-PPT2"}}));
    (void)ConfigSetParam("UPGR_FILENAME", "_main_app2.rom");
    std::memcpy(FTP_ROM_FILENAME, "38E", 3);
    _FtpClientThread_prompt(nullptr);
    EXPECT_EQ(FTP_ROM_FILENAME[0], 0);
    http_files_kept();
    EXPECT_EQ(slurp("/mnt/nand1/msg/2/1.ppt"), "one");
    // slurp gives "" for a file that cannot be opened, which is how the removed prompt reads.
    EXPECT_EQ(slurp("/mnt/nand1/msg/2/9.ppt"), "") << "the set was replaced";
    EXPECT_EQ(g_paused, 0);
    EXPECT_EQ(g_restarts, 0) << "prompts need no restart";
    EXPECT_EQ(g_bDownloading.load(), 0);
    EXPECT_EQ(key("UPGR_FILENAME"), "") << "keys cleared after success";
    struct stat st;
    EXPECT_NE(stat(FTPUP_STAGE_PROMPT, &st), 0) << "the fetched bundle is removed";
    g_watchdog = 1;
}

// In active mode only the server of the control connection may connect to
// the board's data port.
TEST_F(FtpUpgrade, ActiveDataConnectionOnlyFromTheServer) {
    std::memset(&strFTPCliSocket, 0, sizeof strFTPCliSocket);
    // The memset left the descriptors at 0, which is a valid descriptor number; -1 marks them as
    // not open.
    strFTPCliSocket.listen_sock = strFTPCliSocket.data_sock = strFTPCliSocket.target_fd = -1;
    // This sets the address that the accept below compares the caller with, so it comes before any
    // dialling.
    _FTPSetServerAddr("10.1.1.1", 21);
    ASSERT_EQ(_MakeDataListenSocket(), 1);
    auto dial = [](const char* from) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = inet_addr(from);
        // Binding first fixes the source address that the accepting side sees; port 0 lets the
        // kernel choose one.
        bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        a.sin_addr.s_addr = inet_addr("10.1.1.20");
        a.sin_port = htons(FTPUP_DATA_PORT);
        // The kernel completes the handshake from the listen queue, so connect succeeds for the
        // refused host too. The refusal happens only at the accept.
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        usleep(20000);
        return s;
    };
    // The stranger dials first, so the client must take it off the queue and still accept the
    // server afterwards.
    int other = dial("127.0.0.1");
    EXPECT_EQ(_FTPCliDataSocketAccept(), 0) << "another host";
    EXPECT_EQ(strFTPCliSocket.data_sock, -1);
    int server = dial("10.1.1.1");
    EXPECT_EQ(_FTPCliDataSocketAccept(), 1);
    EXPECT_GE(strFTPCliSocket.data_sock, 0);
    close(other);
    close(server);
    _FTPCliSocketClose();
}

TEST(FtpUpgradeNames, PromptNameIsAPlainFileName) {
    // The last name has 31 characters, the longest accepted; the bad list holds one of 32.
    for (const char* ok : {"ppt.bin", "a", "KQ38E-PPT2.rom", "0123456789012345678901234567890"})
        EXPECT_TRUE(ftpcli_prompt_name_ok(ok)) << ok;
    for (const char* bad : {"", ".", "..", "a/b", "../x", "x..y", "01234567890123456789012345678901", "a\tb"})
        EXPECT_FALSE(ftpcli_prompt_name_ok(bad)) << bad;
    uint32_t ip = 0;
    uint16_t port = 0;
    char r1[] = "227 Entering Passive Mode (10,1,1,1,19,137).";
    ASSERT_EQ(_FTPGetDataServInfo(r1, &ip, &port), 1);
    EXPECT_EQ(ntohl(ip), 0x0A010101u);
    // 19 * 256 + 137 = 5001. Address and port come back in network byte order, hence the
    // conversions.
    EXPECT_EQ(ntohs(port), 5001);
    char r2[] = "227 Entering Passive Mode 10,1,1,1,19,137";
    char r3[] = "227 (10,1,1,1,19)";
    EXPECT_EQ(_FTPGetDataServInfo(r2, &ip, &port), 0);
    EXPECT_EQ(_FTPGetDataServInfo(r3, &ip, &port), 0);
    // A field above 255 would wrap into its neighbour: refused.
    for (const char* bad : {"227 (10,1,1,256,19,137)", "227 (10,1,1,1,256,137)", "227 (10,1,1,1,19,256)"}) {
        // The function takes a writable buffer, so the literal is copied. In the last text, 19 *
        // 256 + 256 would be 5120, the same port as 20,0.
        std::string r = bad;
        EXPECT_EQ(_FTPGetDataServInfo(&r[0], &ip, &port), 0) << bad;
    }
}

}  // namespace
