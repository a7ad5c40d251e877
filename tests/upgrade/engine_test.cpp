// The download and upgrade engine in the test's own board: the web upload
// callback as the web server calls it (chunk by chunk), its writes, name
// checks and space rules; TFTP attempts and the TFTP upgrade thread against
// the tests' TFTP server.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/mount.h>

#include <csignal>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/mainapp.h"
#include "plat/plat.h"
#include "tests/support/console_text.h"
#include "tests/tftp/tftpd_support.h"
#include "tests/upgrade/upgrade_support.h"
#include "web/bundle.h"
#include "web/download.h"
#include "web/ftp_client.h"
#include "web/rom_archive.h"
#include "web/tftp_client.h"

namespace {

// Kept in network byte order, the form in which the download functions and TftpOpen take the
// server address.
const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr const char* kServe = "/tmp/serve";

// Hands `data` to the callback in chunks as the web server does; the last
// chunk's result.
int32_t upload(uint32_t type, uint32_t number, const char* name, const std::string& data, size_t chunk = 2000,
               size_t stop_after = std::string::npos) {
    // Each call overwrites the result, so a refusal of an early chunk shows only if the last call
    // made still reports it. The loop does not stop at a failure.
    int32_t r = 1;
    size_t off = 0;
    bool first = true;
    // The body runs at least once, so data that fits one chunk goes out in a single call carrying
    // both the first and the last flag.
    do {
        const size_t n = std::min(chunk, data.size() - off);
        uint8_t flags = first ? DL_FLAG_FIRST : 0;
        if (off + n == data.size()) flags |= DL_FLAG_LAST;
        r = _UploadCallback(type, number, name, flags, reinterpret_cast<const uint8_t*>(data.data() + off),
                            uint32_t(n));
        off += n;
        first = false;
        // Stopping here imitates a connection that breaks off. With 10000 bytes, chunks of 2000
        // and stop_after 4000, two calls are made and neither has the last flag, so the download
        // is left running. The caller must then end it with _DownloadAbortUpload or let a later
        // download do so.
        if (off >= stop_after) break;
    } while (off < data.size());
    return r;
}

// Collects the sizes from the console's "Write[n]" texts in the order printed, which lets a test
// see how the engine groups the incoming chunks into writes.
std::vector<int> writes_in(const std::string& trace) {
    std::vector<int> w;
    std::regex re("Write\\[(\\d+)\\]");
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), re); it != std::sregex_iterator(); ++it)
        w.push_back(std::stoi((*it)[1]));
    return w;
}

// Gives each test the same start: no image code, no announced length and a pause hook that only
// counts. The checks afterwards make every test responsible for ending its own downloads, since a
// running flag or a staged file would spill over into the next test.
class Engine : public ::testing::Test {
protected:
    void SetUp() override {
        // The whole array is cleared, not just its first byte, because tests later copy the three
        // characters "47Q" into it without a terminator and rely on the zeros behind them.
        std::memset(FTP_ROM_FILENAME, 0, sizeof FTP_ROM_FILENAME);
        g_iContentLength = 0;
        tr3_Flag = 1;
        mkdir(kServe, 0755);
        // The engine's one-second pause becomes a count, so retry delays take no real time. The
        // hook is a plain function pointer, which a lambda with captures cannot become; that is
        // why slept is static.
        g_pfDownloadSecSleep = [] { slept++; };
        slept = 0;
    }
    void TearDown() override {
        tr3_Flag = 0;
        // These run after every test. A test that stops an upload half way passes only if the
        // download was ended and its staged file removed.
        EXPECT_EQ(g_bDownloading.load(), 0);
        EXPECT_EQ(g_iRawFlashFd, -1);
        EXPECT_FALSE(exists(DL_STAGE_ROM));
        EXPECT_FALSE(exists(DL_STAGE_VOICE));
    }
    static int slept;
};
int Engine::slept;

TEST_F(Engine, WebUploadIsWrittenInPiecesOf64KiBAndAnUnsignedFileIsRefused) {
    std::string data(200000, 'x');
    ConsoleText con(1 << 20);
    EXPECT_EQ(upload(DL_TYPE_ROM, 0, "C:\\rom\\KQ47Qnew.rom", data), 0);
    // The writes do not follow the chunk borders: 100 chunks of 2000 bytes become three writes of
    // 65536, together 196608, and the remaining 3392 go out at the last chunk.
    EXPECT_EQ(writes_in(con.take()), (std::vector<int>{65536, 65536, 65536, 3392}));
}

TEST_F(Engine, SignedArchiveUploadIsAppliedAndTheNameIsOnlyData) {
    ASSERT_TRUE(make_etc_archive("/tmp/up.rom", "from_web", "web upgrade\n"));
    const std::string rom = read_file("/tmp/up.rom");
    write_file("/home/config1", "keep me");
    std::memcpy(FTP_ROM_FILENAME, "47Q", 3);
    write_file("/home/AB47Qold.rom", "an earlier archive");
    // A name without the image code: stored, removed, -1; nothing else goes.
    EXPECT_EQ(upload(DL_TYPE_ROM, 0, "config1", rom), -1);
    // A file of exactly the uploaded name lies in /home. That it survives shows the name is not
    // used as the path to write to.
    EXPECT_EQ(read_file("/home/config1"), "keep me");
    EXPECT_TRUE(exists("/home/AB47Qold.rom"));
    EXPECT_FALSE(exists("/etc/from_web"));
    // With the code: earlier archives go, the archive is applied.
    EXPECT_EQ(upload(DL_TYPE_ROM, 0, "/x/y/KQ47Qnew.rom", rom, 1024), 1);
    EXPECT_FALSE(exists("/home/AB47Qold.rom"));
    EXPECT_EQ(read_file("/etc/from_web"), "web upgrade\n");
    EXPECT_EQ(read_file("/home/config1"), "keep me");
    // Removed so that finding the file again further down proves the second archive was applied
    // too.
    unlink("/etc/from_web");
    // Without an image code any name of two characters or more passes, and
    // nothing in /home is removed first.
    std::memset(FTP_ROM_FILENAME, 0, sizeof FTP_ROM_FILENAME);
    // The accepted upload above deleted this file, so it has to be made again before the case
    // without an image code.
    write_file("/home/AB47Qold.rom", "an earlier archive");
    EXPECT_EQ(upload(DL_TYPE_ROM, 0, "up", rom), 1);
    EXPECT_TRUE(exists("/home/AB47Qold.rom"));
    EXPECT_TRUE(exists("/etc/from_web"));
    unlink("/home/AB47Qold.rom");
}

// The rows stand in pairs around the limits: for number 11, 255 passes and 256 does not; for 41,
// 72 passes and 73 does not, and a prefix of 3_ passes where 4_ does not. Number 7 takes a free
// name but refuses one with a slash or "..".
TEST_F(Engine, VoiceFileNamesFollowTheirNumber) {
    struct {
        uint32_t number;
        const char* name;
        uint8_t ok;
    } cases[] = {
        {11, "255.wav", 1}, {11, "256.wav", 0}, {11, "12a.wav", 0}, {12, "0.PPT", 1}, {13, "7.mp3", 0},
        {11, "ab", 0},      {41, "3_72.sys", 1}, {41, "72.wav", 1}, {41, "4_1.wav", 0}, {41, "73.sys", 0},
        {42, "1_5.WAV", 1}, {1, "KQ38E1234.rom", 1}, {2, "KQ38F1234.rom", 0}, {31, "SGTYPE1.rom", 1},
        {33, "SGTYPE1.bin", 0}, {7, "anything", 1}, {7, "../x", 0}, {7, "/etc/x", 0}, {7, "..", 0},
    };
    for (auto& c : cases) EXPECT_EQ(_HttpCheckVsfFileName(c.name, c.number), c.ok) << c.number << " " << c.name;
    EXPECT_EQ(vurez_stricmp("WaV", "wav"), 0);
    // A string that is only the beginning of the other counts as different. A null argument gives
    // the same -1 and is not followed.
    EXPECT_EQ(vurez_stricmp("wav", "wa"), -1);
    EXPECT_EQ(vurez_stricmp("", ""), -1);
    EXPECT_EQ(vurez_stricmp(nullptr, "a"), -1);
}

// Makes one second of mono sound at 8000 samples a second and returns the whole WAV file, header
// included. The encoding and sample width are the caller's, so the same helper makes both an
// acceptable greeting and a refused one.
std::string wav(const std::string& path, const char* encoding, const char* bits) {
    const char* argv[] = {"/usr/bin/sox", "-n", "-r", "8000", "-e", encoding, "-b", bits, "-c", "1", path.c_str(),
                          "synth", "1", "sine", "300-3000", nullptr};
    EXPECT_EQ(plat_run(argv), 0);
    return read_file(path);
}

TEST_F(Engine, GreetingUploadIsInstalledAndABadOneLeavesTheOldGreeting) {
    const std::string greeting = "/mnt/nand1/stg/1_7.sys";
    EXPECT_EQ(upload(DL_TYPE_VOICE, 41, "C:\\voice\\1_7.wav", wav("/tmp/a.wav", "a-law", "8"), 1024), 1);
    const std::string installed = read_file(greeting);
    // One second of 8-bit A-law is 8000 samples of one byte, so the installed greeting holds the
    // sound data alone, without the WAV header that was uploaded.
    EXPECT_EQ(installed.size(), 8000u);
    // The same second as signed 16-bit samples is a well-formed WAV file of the wrong encoding,
    // and it is refused with a code of its own, not with the -1 of a bad name.
    EXPECT_EQ(upload(DL_TYPE_VOICE, 41, "1_7.wav", wav("/tmp/pcm.wav", "signed", "16"), 1024), 4);
    EXPECT_TRUE(read_file(greeting) == installed) << "the old greeting stays";
    EXPECT_EQ(upload(DL_TYPE_VOICE, 41, "1_99.wav", wav("/tmp/a.wav", "a-law", "8"), 1024), -1);
}

TEST_F(Engine, WithoutSpaceEveryChunkIsTakenNothingWrittenAndTheLastSaysSo) {
    mkdir("/home/http", 0755);
    ASSERT_EQ(mount("tmpfs", "/home/http", "tmpfs", 0, "size=256k"), 0);
    // The announced length decides, not the bytes that arrive: the 20000 bytes of data would fit
    // into 256 KiB, but 1000000 do not. The value stays in force for the greeting check at the end
    // of the test.
    g_iContentLength = 1000000;
    const std::string data(20000, 'v');
    struct {
        uint32_t type, number;
        const char* name;
        int32_t last;
    } cases[] = {{DL_TYPE_ROM, 0, "KQ47Q.rom", 3}, {DL_TYPE_VOICE, 11, "12.wav", 3}, {DL_TYPE_VOICE, 41, "1_3.wav", 2},
                 {DL_TYPE_VOICE, 32, "SGTYPE2.rom", 2}, {DL_TYPE_VOICE, 2, "KQ38E0000.rom", 3}};
    // Each case runs twice, first broken off after five of ten chunks, then to its end. The abort
    // between them is needed because a new upload is refused while one is running. Chunks before
    // the last return 1 even without space, so only the final result, 2 or 3 by kind of file,
    // tells the sender.
    for (auto& c : cases) {
        // Half way: the download runs, but nothing is staged.
        EXPECT_EQ(upload(c.type, c.number, c.name, data, 2000, 10000), 1) << c.name;
        EXPECT_EQ(g_bDownloading.load(), 1) << c.name;
        EXPECT_FALSE(exists(DL_STAGE_ROM) || exists(DL_STAGE_VOICE)) << c.name;
        _DownloadAbortUpload();
        EXPECT_EQ(upload(c.type, c.number, c.name, data), c.last) << c.name;
    }
    // With this mount gone, staging has room again, so the refusal below comes from the message
    // partitions.
    umount("/home/http");
    // A greeting also keeps 2 MiB to spare on a message partition: 1 MB
    // into partitions of 2 MiB is refused.
    for (const char* dir : {"/mnt/nand1/msg", "/mnt/nand2"}) {
        mkdir(dir, 0755);
        ASSERT_EQ(mount("tmpfs", dir, "tmpfs", 0, "size=2m"), 0) << dir;
    }
    // The sum needed is 1000000 + 2097152 = 3097152 bytes, more than the 2097152 that either
    // partition can hold. Both are mounted small so that neither can take the greeting.
    EXPECT_EQ(upload(DL_TYPE_VOICE, 41, "1_3.wav", data), 2);
    umount("/mnt/nand1/msg");
    umount("/mnt/nand2");
}

TEST_F(Engine, ATargetThatCannotBeMadeFailsTheUpload) {
    // A directory at the staging path makes opening a file there for writing fail, whatever the
    // user's rights.
    ASSERT_EQ(mkdir(DL_STAGE_ROM, 0755), 0);
    EXPECT_EQ(upload(DL_TYPE_ROM, 0, "KQ47Q.rom", std::string(5000, 'r')), 0);
    EXPECT_EQ(g_bDownloading.load(), 0);
    // The fixture's check for a left-over staged file would also find this directory.
    rmdir(DL_STAGE_ROM);
}

TEST_F(Engine, SecondUploadWhileOneRunsIsRefused) {
    const std::string data(3000, 'a');
    // Only the first flag is given, so this download stays open for the refusals that follow.
    ASSERT_EQ(_UploadCallback(DL_TYPE_ROM, 0, "KQa.rom", DL_FLAG_FIRST, reinterpret_cast<const uint8_t*>(data.data()),
                              1000),
              1);
    // The refusal holds across kinds of upload: a voice file is turned away while a ROM is being
    // received.
    EXPECT_EQ(_UploadCallback(DL_TYPE_VOICE, 11, "1.wav", DL_FLAG_FIRST | DL_FLAG_LAST,
                              reinterpret_cast<const uint8_t*>(data.data()), 1000),
              -1);
    // A TFTP download cannot start either.
    EXPECT_EQ(_DownloadImageToFlashWithCRC(kLoopback, "x.rom"), 0);
    // A null name or null data is refused with -1 even in the middle of a running upload.
    EXPECT_EQ(_UploadCallback(DL_TYPE_ROM, 0, nullptr, 0, reinterpret_cast<const uint8_t*>(data.data()), 1), -1);
    EXPECT_EQ(_UploadCallback(DL_TYPE_ROM, 0, "KQa.rom", 0, nullptr, 1), -1);
    // The upload's connection closes before its end: the download ends.
    _DownloadAbortUpload();
}

TEST_F(Engine, InterruptedUploadThenAGoodTftpUpgrade) {
    ASSERT_TRUE(make_etc_archive(std::string(kServe) + "/47Qboard.rom", "from_tftp", "tftp upgrade\n"));
    EXPECT_EQ(upload(DL_TYPE_ROM, 0, "KQ47Qnew.rom", std::string(10000, 'i'), 2000, 4000), 1);
    EXPECT_EQ(g_bDownloading.load(), 1);
    _DownloadAbortUpload();
    EXPECT_EQ(g_bDownloading.load(), 0);
    EXPECT_FALSE(exists(DL_STAGE_ROM));

    // A web server that only clears the download flag when the connection
    // closes: the next download ends the abandoned one first.
    EXPECT_EQ(upload(DL_TYPE_ROM, 0, "KQ47Qnew.rom", std::string(10000, 'i'), 2000, 4000), 1);
    // Clearing the flag alone does not remove the staged file, as the next line shows. The TFTP
    // download below must therefore clear up the abandoned upload before it stages its own
    // archive.
    g_bDownloading = 0;
    EXPECT_TRUE(exists(DL_STAGE_ROM));

    TestTftpd srv;
    ASSERT_TRUE(srv.start({"--dir", kServe, "--end-wait", "30"}, "/tmp/tftpd.log"));
    std::memcpy(FTP_ROM_FILENAME, "47Q", 3);
    EXPECT_EQ(_DownloadImageToFlashWithCRC(kLoopback, "47Qboard.rom"), 1);
    EXPECT_EQ(read_file("/etc/from_tftp"), "tftp upgrade\n");
    srv.stop(3000);
    EXPECT_EQ(srv.count("xfer 00040000ffff"), 5);
    unlink("/etc/from_tftp");
    // Names with a directory never reach the server.
    EXPECT_EQ(_DownloadImageToFlashWithCRC(kLoopback, "../47Qboard.rom"), 0);
}

// The board ends (kill -9, a power cut) right after the apply of a TFTP
// upgrade has written the first piece of a large entry: every file stays
// whole, the next start removes what the download and the apply left, and
// the control board's retry completes the upgrade.
TEST_F(Engine, UpgradeEndedInItsApplyIsCleanedAtStartAndTheRetryCompletesIt) {
    // The fast style forks the child at the death test itself, with the files and the server
    // already in place. The threadsafe style would run the test again from its beginning in the
    // child and start a second server.
    GTEST_FLAG_SET(death_test_style, "fast");
    mkdir("/tmp/etcsrc", 0755);
    // 80000 bytes make four pieces of 16384 and one of 14464, so an end after the first piece
    // falls well inside the entry. The old content differs in both letter and length, which makes
    // any mixture of the two visible.
    const std::string big(80000, 'n'), old_big(50000, 'o');  // pieces of 16 KiB
    write_file("/tmp/etcsrc/bigconf.conf", big);
    write_file("/tmp/etcsrc/after.conf", "new after");
    ASSERT_TRUE(make_archive(std::string(kServe) + "/47Qbig.rom",
                             {"etc:/tmp/etcsrc/bigconf.conf", "etc:/tmp/etcsrc/after.conf"}));
    write_file("/etc/bigconf.conf", old_big);
    write_file("/etc/after.conf", "old after");
    // The direct download in the child is given its server and file as arguments; these keys are
    // for the retry through _RomDownFromTarv further down.
    for (auto& kv : std::vector<std::pair<const char*, const char*>>{
             {"UPGR_MODE", "FIXED"}, {"UPGR_SERV", "127.0.0.1"}, {"UPGR_FILENAME", "47Qbig.rom"},
             {"UPGR_METHOD", "TFTP"}, {"UPGRADE", "YES"}})
        (void)ConfigSetParam(kv.first, kv.second);
    TestTftpd srv;
    ASSERT_TRUE(srv.start({"--dir", kServe, "--serve", "2"}, "/tmp/tftpd.log"));
    // Everything in the statement happens in the child's memory only. The parent keeps its own
    // merge hook and an unset download flag, so it can start the retry without aborting anything,
    // while the files the child wrote remain on disk.
    EXPECT_EXIT(
        {
            g_pfMergeAfterWrite = [](const char* t) {
                // SIGKILL cannot be caught, so no destructor or clean-up code runs, as in a power
                // cut. The comparison limits it to the first entry of the archive, which is why
                // after.conf must still be old.
                if (std::strcmp(t, "/etc/bigconf.conf") == 0) kill(getpid(), SIGKILL);
            };
            _DownloadImageToFlashWithCRC(kLoopback, "47Qbig.rom");
        },
        testing::KilledBySignal(SIGKILL), "");
    EXPECT_TRUE(read_file("/etc/bigconf.conf") == old_big) << "whole";
    EXPECT_EQ(read_file("/etc/after.conf"), "old after");
    EXPECT_TRUE(exists(DL_STAGE_ROM)) << "the staged archive stayed behind";

    // The next start: staged files of every path go, the board's own files
    // (and a name that only looks like a staged archive) stay.
    write_file(FTPUP_STAGE_PROMPT, "prompt bundle");
    write_file("/home/KQ47Qdown.rom", "ftp archive");
    write_file("/home/http/index.htm", "page");
    write_file("/home/KQ47Qkeep.rom", "kept");
    ConsoleText con;
    _DownloadRemoveStaged();
    const std::string t = con.take();
    // The part file lies beside its target under the target's name plus the suffix. The first
    // piece went there, which is how the old bigconf.conf stayed whole.
    const std::string part = std::string("/etc/bigconf.conf") + MERGE_PART_SUFFIX;
    for (const std::string& p : {std::string(DL_STAGE_ROM), std::string(FTPUP_STAGE_PROMPT),
                                 std::string("/home/KQ47Qdown.rom"), part}) {
        EXPECT_FALSE(exists(p)) << p;
        EXPECT_NE(t.find("[" + p + "]"), std::string::npos) << t;
    }
    EXPECT_EQ(read_file("/home/http/index.htm"), "page");
    EXPECT_EQ(read_file("/home/KQ47Qkeep.rom"), "kept");
    unlink("/home/KQ47Qkeep.rom");

    // The control board sends the same upgrade again.
    static bool waited;
    // Static because the hook is a plain function pointer and its lambda can capture nothing. It
    // is set by assignment since an initializer would run only once if the test is repeated in one
    // process.
    waited = false;
    g_pfDownloadAwaitRestart = [] { waited = true; };
    // Called directly, not as a thread, so the upgrade has finished when the checks below run. The
    // replaced hook is what lets it return instead of waiting for a restart.
    EXPECT_EQ(_RomDownFromTarv(nullptr), nullptr);
    EXPECT_TRUE(waited);
    EXPECT_TRUE(read_file("/etc/bigconf.conf") == big);
    EXPECT_EQ(read_file("/etc/after.conf"), "new after");
    char v[100];
    ASSERT_EQ(ConfigGetParam("UPGRADE", v, sizeof v), 0);
    EXPECT_STREQ(v, "NO");
    srv.stop(3000);
    // A successful upgrade leaves the watchdog value at 0; this puts it back for the tests that
    // follow in the same process.
    g_watchdog = 1;
    for (const char* f : {"/etc/bigconf.conf", "/etc/after.conf"}) unlink(f);
}

TEST_F(Engine, PlainTftpAttemptAppliesWithoutEndPackets) {
    ASSERT_TRUE(make_etc_archive(std::string(kServe) + "/plain.rom", "from_plain", "plain\n"));
    TestTftpd srv;
    ASSERT_TRUE(srv.start({"--dir", kServe, "--plain"}, "/tmp/tftpd.log"));
    EXPECT_EQ(_TftpDownloadImageToFlash(kLoopback, "plain.rom"), 1);
    EXPECT_EQ(read_file("/etc/from_plain"), "plain\n");
    srv.stop(3000);
    // The CRC download sends five of these packets after a good apply; the plain attempt must send
    // none.
    EXPECT_EQ(srv.count("xfer 00040000ffff"), 0);
    unlink("/etc/from_plain");
}

TEST_F(Engine, TftpUpgradeThreadTriesTenTimesThenGivesUp) {
    TestTftpd srv;
    ASSERT_TRUE(srv.start({"--dir", kServe, "--mode", "notfound"}, "/tmp/tftpd.log"));
    for (auto& kv : std::vector<std::pair<const char*, const char*>>{
             {"UPGR_MODE", "FIXED"}, {"UPGR_SERV", "127.0.0.1"}, {"UPGR_FILENAME", "47Qboard.rom"},
             {"UPGR_METHOD", "TFTP"}, {"UPGRADE", "YES"}})
        (void)ConfigSetParam(kv.first, kv.second);
    EXPECT_EQ(_RomDownFromTarv(nullptr), nullptr);
    // Ten full pauses, not nine, so the last failed attempt is followed by a pause as well.
    EXPECT_EQ(slept, 10 * DL_TFTP_RETRY_SECONDS);
    char v[100];
    ASSERT_EQ(ConfigGetParam("UPGRADE", v, sizeof v), 0);
    // After giving up, the request and the server's address stay stored, unlike after a success,
    // where UPGRADE becomes NO and the other keys are emptied.
    EXPECT_STREQ(v, "YES");
    ASSERT_EQ(ConfigGetParam("UPGR_SERV", v, sizeof v), 0);
    EXPECT_STREQ(v, "127.0.0.1");
    srv.stop();
    int requests = 0;
    // Opcode 1 is a TFTP read request. Only the start of the line is compared because the file
    // name follows in hex. One request for each attempt means none was repeated within an attempt.
    for (auto& l : srv.lines()) requests += l.rfind("req 0001", 0) == 0;
    EXPECT_EQ(requests, 10);
}

TEST_F(Engine, TftpUpgradeThreadClearsTheKeysAndLeavesTheWatchdogStarving) {
    ASSERT_TRUE(make_etc_archive(std::string(kServe) + "/new.rom", "thread_ok", "ok\n"));
    TestTftpd srv;
    ASSERT_TRUE(srv.start({"--dir", kServe}, "/tmp/tftpd.log"));
    for (auto& kv : std::vector<std::pair<const char*, const char*>>{
             {"UPGR_MODE", "FIXED"}, {"UPGR_SERV", "127.0.0.1"}, {"UPGR_FILENAME", "new.rom"},
             {"UPGR_METHOD", "TFTP"}, {"UPGRADE", "YES"}})
        (void)ConfigSetParam(kv.first, kv.second);
    static bool waited;
    waited = false;
    g_pfDownloadAwaitRestart = [] { waited = true; };
    EXPECT_EQ(_RomDownFromTarv(nullptr), nullptr);
    EXPECT_TRUE(waited);
    EXPECT_EQ(g_watchdog.load(), 0);
    EXPECT_TRUE(exists("/etc/thread_ok"));
    char v[100];
    ASSERT_EQ(ConfigGetParam("UPGRADE", v, sizeof v), 0);
    EXPECT_STREQ(v, "NO");
    for (const char* k : {"UPGR_METHOD", "UPGR_MODE", "UPGR_SERV", "UPGR_FILENAME"}) {
        // Cleared before each read and the result ignored, so a key that was removed and a key
        // stored as empty both pass, and the previous key's text cannot be mistaken for this
        // one's.
        v[0] = 0;
        (void)ConfigGetParam(k, v, sizeof v);
        EXPECT_STREQ(v, "") << k;
    }
    unlink("/etc/thread_ok");
}

}  // namespace
