// USB backup on the test board: a stick directory handed to the board's
// hosted layer, messages copied as WAV files named by callee, date, time and
// caller, the names checked on a real FAT image (mtools), no stick, an
// unreadable message skipped, a full stick reported as a failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/dispatch.h"
#include "tests/channel/tx_events.h"
#include "tests/store/store_fixture.h"
#include "tests/support/board.h"
#include "tests/support/console_text.h"
#include "voicemail/mail_compose.h"
#include "voicemail/usb_backup.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"

using namespace storetest;

// POSIX leaves this declaration to the program. run() copies the list, so that child programs keep
// the test's own environment.
extern char** environ;

namespace {

// A plain directory plays the stick. The tests pass it to the backup as an open descriptor and
// look at the copies through this path.
constexpr const char* kStick = "/tmp/stick";

// Runs a program; its standard output, and its exit status in *rc.
std::string run(std::vector<std::string> argv, int* rc, const std::vector<std::string>& env = {}) {
    int p[2];
    if (pipe(p) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child writes its standard output into the pipe. Its error output is not redirected and
    // stays with the test's own.
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addclose(&fa, p[0]);
    // posix_spawnp wants a null-terminated array of pointers. These point into the strings of
    // argv, which must stay unchanged until the call is made.
    std::vector<char*> v;
    for (auto& a : argv) v.push_back(a.data());
    v.push_back(nullptr);
    // The caller's extra variables are put ahead of the inherited ones.
    std::vector<std::string> envs = env;
    for (char** e = environ; *e; e++) envs.push_back(*e);
    std::vector<char*> ev;
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    pid_t pid;
    *rc = posix_spawnp(&pid, v[0], &fa, nullptr, v.data(), ev.data()) == 0 ? 0 : -1;
    posix_spawn_file_actions_destroy(&fa);
    // The parent must close its writing end, or the read loop below would never see the end of the
    // output.
    close(p[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(p[0]);
    // Waiting comes after all output is read, so a child that fills the pipe cannot block both
    // sides. *rc is -1 when the program did not start or did not exit normally.
    if (*rc == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        *rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    return out;
}

// Reads fail beyond the header of this file (device and inode).
dev_t g_badDev = 0;
// An inode number is unique only within one file system and the partitions are separate mounts, so
// the device is compared as well.
ino_t g_badInode = 0;
// Stands in for read() and fails with EIO on one file once its position is at 132 or beyond, the
// length of the message header. The header can still be read, so the failure hits the voice part.
// lseek by 0 only asks for the position, and other files are read normally.
ssize_t failing_read(int fd, void* buf, size_t n) {
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_ino == g_badInode && st.st_dev == g_badDev && lseek(fd, 0, SEEK_CUR) >= 132) {
        errno = EIO;
        return -1;
    }
    return read(fd, buf, n);
}

// Each test gets an empty store and an empty stick directory. The backup finds the stick through
// ZELK_USB_FD, so a test can take the stick away by unsetting it, or replace it by storing another
// descriptor.
class UsbBackup : public ::testing::Test {
protected:
    void SetUp() override {
        clear_store();
        g_oboard_type = 1;
        nand31_exist = 1;
        tr_bt_Flag = 0;
        channel_tx_reader();
        std::strcpy(str_tarv_ipaddr, "10.1.1.1");
        run({"rm", "-rf", kStick}, &rc_);
        mkdir(kStick, 0755);
        // O_PATH gives a handle on the directory itself, which is all that is needed to pass the
        // stick on by number.
        stick_fd_ = open(kStick, O_PATH | O_DIRECTORY);
        ASSERT_GE(stick_fd_, 0);
        setenv("ZELK_USB_FD", std::to_string(stick_fd_).c_str(), 1);
        take_tx_events();
    }
    void TearDown() override {
        // The table set by the unreadable-message test is a local variable that is gone by now, so
        // the pointer to it must be dropped before anything reads again.
        VmFileSetIo(nullptr);
        unsetenv("ZELK_USB_FD");
        // A run that ended normally has already unmounted the stick, so this call may fail and its
        // result is ignored. It cleans up after a run that did not.
        umount2(USB_MOUNT_DIR, MNT_DETACH);
        if (stick_fd_ >= 0) close(stick_fd_);
    }
    // The event 0x30 codes queued since the last call.
    std::vector<uint8_t> backup_events() {
        // Taking the queue also discards events of other types. A second call sees only what was
        // queued in between.
        std::vector<uint8_t> codes;
        for (auto& e : take_tx_events())
            if (e.type == USB_EV_BACKUP && e.body.size() == 1) codes.push_back(e.body[0]);
        return codes;
    }
    int rc_ = 0;
    int stick_fd_ = -1;
};

// Four messages cover the ways a name and a preamble are chosen: caller-line text or caller
// number, a preamble named in the header, the word "empty", and no name at all. The files are then
// compared byte by byte and passed through a FAT image.
TEST_F(UsbBackup, CopiesEveryMessageAsAWavFileNamedByCalleeDateAndCaller) {
    Msg m;
    m.callee = "2001";
    m.cli = "*123";
    m.preamble = "/mnt/nand22/4.pre";
    put_message("/mnt/nand21/4.usr", m, 1000, 0x21);
    // 500 bytes here and 1000 in the message make 1500 bytes of voice, the 5dc in the console
    // text.
    put_bytes("/mnt/nand22/4.pre", 500, 0x42);
    Msg e;  // no caller-line identity: the caller's number names the file
    e.callee = "2001";
    e.caller = "3005";
    e.hour = 15;
    put_message("/mnt/nand31/5.usr", e, 10);
    put_bytes("/mnt/nand21/5.pre", 77, 1);  // not named by its header ("empty"): left out
    Msg w;  // the last number of the walk; a caller text with characters FAT refuses
    w.callee = "77";
    w.cli = "a/b c?#+";
    w.year = 95;
    w.preamble = "";  // names none: found by its number
    put_message("/mnt/nand32/2000.usr", w, 20);
    // An empty preamble field leads to a search by message number, which finds this file. The word
    // "empty" in message 5 means no preamble, even though 5.pre exists.
    put_bytes("/mnt/nand1/msg/2000.pre", 30, 9);
    Msg n;  // no callee: the folder "-"
    n.callee = "";
    put_message("/mnt/nand22/7.usr", n, 10);

    ConsoleText con(1 << 20);
    EXPECT_EQ(usb_backup_run(), USB_DONE);
    std::string t = con.take();
    EXPECT_EQ(backup_events(), std::vector<uint8_t>{0});
    EXPECT_NE(t.find("4 files were copyed to USB memory\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("4.usr message has 4.pre wave size(5dc).... !!\r\n"), std::string::npos) << t;
    // The stick is unmounted again: the board's mount point is empty.
    EXPECT_EQ(check_usb_mount(), 0);
    EXPECT_FALSE(exists(std::string(USB_MOUNT_DIR) + "/2001"));

    std::vector<uint8_t> f = slurp(std::string(kStick) + "/2001/20120305_140709_-123.wav");
    // 58 header bytes, 500 of preamble and 1000 of message. The RIFF size field is 8 less than the
    // file, 1550 or 0x060E, and the bytes 0x40, 0x1F are 8000 samples a second, low byte first.
    ASSERT_EQ(f.size(), 1558u);
    // The header for 1500 bytes of voice in the board's default µ-law.
    const std::vector<uint8_t> want = {
        'R', 'I', 'F', 'F', 0x0E, 0x06, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 18, 0, 0, 0,
        7, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 1, 0, 8, 0, 0, 0,
        'f', 'a', 'c', 't', 4, 0, 0, 0, 0xDC, 0x05, 0, 0, 'd', 'a', 't', 'a', 0xDC, 0x05, 0, 0};
    ASSERT_EQ(want.size(), 58u);
    EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 58), want);
    // The preamble is played before the message. The message's own 132-byte header is left out of
    // the copy.
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 58, f.begin() + 558), slurp("/mnt/nand22/4.pre"));
    std::vector<uint8_t> msg = slurp("/mnt/nand21/4.usr");
    EXPECT_EQ(std::vector<uint8_t>(f.begin() + 558, f.end()), std::vector<uint8_t>(msg.begin() + 132, msg.end()));
    EXPECT_EQ(slurp(std::string(kStick) + "/2001/20120305_150709_3005.wav").size(), 58u + 10);
    // Slash, space and question mark become hyphens while # and + stay. The year byte 95 gives
    // 1995.
    EXPECT_EQ(slurp(std::string(kStick) + "/77/19950305_140709_a-b-c-#+.wav").size(), 58u + 30 + 20);
    EXPECT_EQ(slurp(std::string(kStick) + "/-/20120305_140709_201.wav").size(), 58u + 10);

    // The tree is valid on a FAT file system.
    const std::string img = "/tmp/stick.img";
    // The -C option below creates the image file, so one left by an earlier run is removed first.
    unlink(img.c_str());
    run({"mkfs.vfat", "-C", img, "2048"}, &rc_);
    ASSERT_EQ(rc_, 0);
    run({"mcopy", "-s", "-i", img, std::string(kStick) + "/2001", std::string(kStick) + "/77", "::/"}, &rc_,
        {"MTOOLS_SKIP_CHECK=1"});
    ASSERT_EQ(rc_, 0);
    std::string dir = run({"mdir", "-a", "-i", img, "::/2001"}, &rc_, {"MTOOLS_SKIP_CHECK=1"});
    ASSERT_EQ(rc_, 0);
    EXPECT_NE(dir.find("20120305_140709_-123.wav"), std::string::npos) << dir;
    EXPECT_NE(dir.find("20120305_150709_3005.wav"), std::string::npos) << dir;
    std::string dir77 = run({"mdir", "-a", "-i", img, "::/77"}, &rc_, {"MTOOLS_SKIP_CHECK=1"});
    EXPECT_NE(dir77.find("19950305_140709_a-b-c-#+.wav"), std::string::npos) << dir77;
    // Copying the file back out shows that the FAT image keeps the content as well as the long
    // name.
    run({"mcopy", "-i", img, "::/2001/20120305_140709_-123.wav", "/tmp/back.wav"}, &rc_, {"MTOOLS_SKIP_CHECK=1"});
    EXPECT_EQ(slurp("/tmp/back.wav"), f);
}

// Characters that are not kept are replaced one for one, so the length stays the same. Because the
// dot is replaced too, ".." becomes "--" and a callee text cannot lead out of its folder. Empty
// text stays empty here.
TEST_F(UsbBackup, FileNameCharacters) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"*123", "-123"}, {"#12+3-4", "#12+3-4"}, {"a/b\\c", "a-b-c"}, {"..", "--"}, {"x y:z", "x-y-z"}, {"", ""}};
    for (const auto& c : cases) {
        char out[32];
        usb_name_text(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
}

TEST_F(UsbBackup, WithoutAStickNothingIsCopied) {
    unsetenv("ZELK_USB_FD");
    // There is a message to copy, so the missing stick is the only reason for the failure.
    put_message("/mnt/nand21/1.usr", Msg{}, 10);
    ConsoleText con(1 << 20);
    EXPECT_EQ(usb_backup_run(), USB_FAILED);
    EXPECT_NE(con.take().find("USB mount fail :: insert USB memory"), std::string::npos);
    EXPECT_EQ(backup_events(), std::vector<uint8_t>{1});
    EXPECT_FALSE(exists(std::string(kStick) + "/200"));
}

TEST_F(UsbBackup, EmptyStoreAndAttendantBoardReportDone) {
    for (uint8_t type : {1, 0}) {
        g_oboard_type = type;
        // The first round runs on an empty store. The second has a message, which the attendant
        // board must leave alone while still reporting done.
        if (type == 0) put_message("/mnt/nand21/1.usr", Msg{}, 10);
        ConsoleText con(1 << 20);
        EXPECT_EQ(usb_backup_run(), USB_DONE);
        EXPECT_NE(con.take().find("0 files were copyed to USB memory\r\n"), std::string::npos);
        EXPECT_EQ(backup_events(), std::vector<uint8_t>{0});
    }
    EXPECT_FALSE(exists(std::string(kStick) + "/200"));
}

TEST_F(UsbBackup, AnUnreadableMessageIsSkippedAndTheRestCopied) {
    Msg a;
    // The two messages differ in the hour, which gives them different file names that can be
    // checked one by one.
    a.hour = 10;
    put_message("/mnt/nand21/6.usr", a, 3000);
    Msg b;
    b.hour = 11;
    put_message("/mnt/nand22/7.usr", b, 40);
    struct stat st;
    ASSERT_EQ(stat("/mnt/nand21/6.usr", &st), 0);
    g_badInode = st.st_ino;
    g_badDev = st.st_dev;
    // The backup's file access goes through this table. Reads use the failing function, and writes
    // are passed straight to the system.
    VmFileIo io{failing_read, nullptr};
    io.write = [](int fd, const void* p, size_t n) { return write(fd, p, n); };
    VmFileSetIo(&io);
    ConsoleText con(1 << 20);
    // An unreadable message does not make the run a failure: it still reports done and gives the
    // skipped messages a count of their own.
    EXPECT_EQ(usb_backup_run(), USB_DONE);
    std::string t = con.take();
    EXPECT_NE(t.find("6.usr message cannot be read, skipped\r\n"), std::string::npos);
    EXPECT_NE(t.find("1 files were copyed to USB memory\r\n\r\n1 messages could not be read\r\n"), std::string::npos) << t;
    // The header could be read, so the name was known, but no file may appear under it without its
    // voice.
    EXPECT_FALSE(exists(std::string(kStick) + "/200/20120305_100709_201.wav"));
    EXPECT_EQ(slurp(std::string(kStick) + "/200/20120305_110709_201.wav").size(), 58u + 40);
}

TEST_F(UsbBackup, AFullStickStopsTheRunAndReportsFailure) {
    // A 64 KB file system is mounted over the stick directory, so the space really runs out.
    ASSERT_EQ(mount("tmpfs", kStick, "tmpfs", 0, "size=64k"), 0);
    close(stick_fd_);
    // The old descriptor still refers to the directory beneath the mount, so the path is opened
    // again and the new number is passed on.
    stick_fd_ = open(kStick, O_PATH | O_DIRECTORY);
    setenv("ZELK_USB_FD", std::to_string(stick_fd_).c_str(), 1);
    put_message("/mnt/nand21/1.usr", Msg{}, 200 * 1024);
    // These 10 bytes would fit on the stick. The count of 0 shows that the run stops at the first
    // message and does not go on to this one.
    put_message("/mnt/nand21/2.usr", Msg{}, 10);
    ConsoleText con(1 << 20);
    EXPECT_EQ(usb_backup_run(), USB_FAILED);
    std::string t = con.take();
    EXPECT_NE(t.find("0 files were copyed to USB memory\r\n"), std::string::npos) << t;
    EXPECT_EQ(backup_events(), std::vector<uint8_t>{1});
    EXPECT_EQ(check_usb_mount(), 0);  // unmounted all the same
    // Must be undone here, because SetUp of the next test removes this directory and a mount point
    // cannot be removed.
    umount2(kStick, MNT_DETACH);
}

// Regular files under a directory, relative paths in order.
std::vector<std::string> files_under(const std::string& top) {
    std::string out;
    int rc = 0;
    // The doubled backslash passes \n on to find, which turns it into a line break after each
    // relative path.
    out = run({"find", top, "-type", "f", "-printf", "%P\\n"}, &rc);
    std::vector<std::string> v;
    size_t at = 0;
    for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) v.push_back(out.substr(at, nl - at));
    // find gives names in directory order, so they are sorted to be comparable with a fixed list.
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(UsbBackup, AFullStickKeepsTheOlderCopyAndLeavesNoPartialFile) {
    ASSERT_EQ(mount("tmpfs", kStick, "tmpfs", 0, "size=64k"), 0);
    close(stick_fd_);
    stick_fd_ = open(kStick, O_PATH | O_DIRECTORY);
    setenv("ZELK_USB_FD", std::to_string(stick_fd_).c_str(), 1);
    // This is the very name the message below will get: callee 200, the default date and time, and
    // caller 201.
    const std::string old = std::string(kStick) + "/200/20120305_140709_201.wav";
    mkdir((std::string(kStick) + "/200").c_str(), 0777);
    put_bytes(old, 1000, 0x42);
    const std::vector<uint8_t> was = slurp(old);
    put_message("/mnt/nand21/1.usr", Msg{}, 200 * 1024);  // the same name, larger than the stick
    ConsoleText con(1 << 20);
    EXPECT_EQ(usb_backup_run(), USB_FAILED);
    EXPECT_NE(con.take().find("0 files were copyed to USB memory\r\n"), std::string::npos);
    EXPECT_EQ(backup_events(), std::vector<uint8_t>{1});
    // The new copy needs more than the 64 KB there are, so it must fail before it touches the
    // older file, and what it had written must be gone.
    EXPECT_EQ(slurp(old), was) << "the older copy is whole";
    EXPECT_EQ(files_under(kStick), std::vector<std::string>{"200/20120305_140709_201.wav"}) << "no partial file";
    umount2(kStick, MNT_DETACH);
}

TEST_F(UsbBackup, SameNamedMessagesAllReachTheStick) {
    // Three messages of one caller to one station at the same second, as a
    // control board that sends no date gives them; one of another caller.
    Msg m;
    // The first three differ only in length and pattern, so each copy can be matched with its
    // message. They are numbered in message order: no suffix, then _2 and _3. The other caller's
    // file has a name of its own and needs none.
    put_message("/mnt/nand21/1.usr", m, 10, 1);
    put_message("/mnt/nand22/2.usr", m, 20, 2);
    put_message("/mnt/nand31/3.usr", m, 30, 3);
    m.caller = "205";
    put_message("/mnt/nand32/4.usr", m, 40, 4);
    const std::vector<std::string> want = {"200/20120305_140709_201.wav", "200/20120305_140709_201_2.wav",
                                           "200/20120305_140709_201_3.wav", "200/20120305_140709_205.wav"};
    // What a run killed while copying left: its temporary file, never a
    // file under a message's name. The next run reuses and renames it.
    put_bytes(std::string(kStick) + "/zelk_backup.tmp", 58, 7);
    // A second run gives the same names again: it replaces its own copies.
    for (int run_no = 1; run_no <= 2; run_no++) {
        SCOPED_TRACE(run_no);
        ConsoleText con(1 << 20);
        EXPECT_EQ(usb_backup_run(), USB_DONE);
        EXPECT_NE(con.take().find("4 files were copyed to USB memory\r\n"), std::string::npos);
        EXPECT_EQ(backup_events(), std::vector<uint8_t>{0});
        EXPECT_EQ(files_under(kStick), want);
        // Listed in the same order as want, so index i pairs a copy with its source.
        const char* const from[] = {"/mnt/nand21/1.usr", "/mnt/nand22/2.usr", "/mnt/nand31/3.usr", "/mnt/nand32/4.usr"};
        for (size_t i = 0; i < want.size(); i++) {
            std::vector<uint8_t> f = slurp(std::string(kStick) + "/" + want[i]);
            std::vector<uint8_t> msg = slurp(from[i]);
            // The copy swaps the 132-byte message header for a 58-byte WAV header: 10 bytes of
            // voice give a message of 142 and a copy of 68.
            ASSERT_EQ(f.size(), 58 + msg.size() - 132) << want[i];
            EXPECT_EQ(std::vector<uint8_t>(f.begin() + 58, f.end()), std::vector<uint8_t>(msg.begin() + 132, msg.end()))
                << want[i];
        }
    }
}

// Both headers name 5.pre, but it belongs to message 5. The copy of message 4 is 58 + 100 bytes,
// that of message 5 is 58 + 50 + 100.
TEST_F(UsbBackup, AHeaderNamingAnotherMessagesPreambleGetsNone) {
    Msg m;
    m.callee = "202";
    m.preamble = "/mnt/nand32/5.pre";  // message 5's
    put_message("/mnt/nand21/4.usr", m, 100, 4);
    m.callee = "203";
    put_message("/mnt/nand32/5.usr", m, 100, 5);
    put_bytes("/mnt/nand32/5.pre", 50, 9);
    ConsoleText con(1 << 20);
    EXPECT_EQ(usb_backup_run(), USB_DONE);
    EXPECT_EQ(slurp(std::string(kStick) + "/202/20120305_140709_201.wav").size(), 58u + 100);
    EXPECT_EQ(slurp(std::string(kStick) + "/203/20120305_140709_201.wav").size(), 58u + 50 + 100);
}

TEST_F(UsbBackup, CommandStartsARunOnItsOwnThread) {
    put_message("/mnt/nand21/1.usr", Msg{}, 10);
    ConsoleText con(1 << 20);
    // A return of 1 means that the run was started, not that it is finished. The result arrives
    // later as an event.
    EXPECT_EQ(qorm_usb_backup(), 1);
    std::vector<uint8_t> codes;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    // Each call empties the queue, so polling stops at the first result, before another call could
    // overwrite it. The deadline is shared with the second wait below.
    while (codes.empty() && std::chrono::steady_clock::now() < end) {
        codes = backup_events();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(codes, std::vector<uint8_t>{0});
    // The event can arrive while the thread is still finishing. Waiting for the running flag keeps
    // TearDown from unmounting the stick and closing its descriptor under it.
    while (usb_backup_running() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(usb_backup_running(), 0);
    EXPECT_EQ(slurp(std::string(kStick) + "/200/20120305_140709_201.wav").size(), 68u);
}

}  // namespace
