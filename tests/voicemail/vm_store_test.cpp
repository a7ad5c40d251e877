// Voice store: header layout, partition choice and free-space limits on
// real size-limited partitions, voice-file wrappers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <cerrno>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/ptmsgq.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_chan.h"

namespace {

// Gives a partition of the test's board a size in KB (its free space when empty).
void set_size(const char* dir, long kb) {
    // A remount changes the size limit and keeps the files, but needs the right to mount. A failed
    // assertion here ends only this helper; the calling test runs on.
    std::string o = "size=" + std::to_string(kb) + "k";
    ASSERT_EQ(mount(nullptr, dir, nullptr, MS_REMOUNT, o.c_str()), 0) << dir;
}

// Leaves exactly `kb` free on a partition, whatever it holds.
void set_free(const char* dir, long kb) {
    struct statfs sf;
    ASSERT_EQ(statfs(dir, &sf), 0);
    // Used space in KB. The block size is turned into KB first, so it must be at least 1024. With
    // 4096-byte blocks, 100 used blocks are 400 KB, and asking for 2064 KB free sets a size of
    // 2464 KB.
    long used = static_cast<long>((sf.f_blocks - sf.f_bfree) * (sf.f_bsize / 1024));
    set_size(dir, used + kb);
}

// Gives each test cleared message partitions of 98,304 KB, no second flash, board type 1 and a
// memory not marked full. The tests reach the limits by shrinking the mounts instead of writing
// large files, so the sizes must be put back before each one.
class VoiceStore : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* d : {"/mnt/nand21/", "/mnt/nand22/", "/mnt/nand31/", "/mnt/nand32/"}) {
            remove_all_messages(d);
            set_size(d, 98304);
        }
        nand31_exist = 0;
        g_oboard_type = 1;
        g_mem_full = 0;
    }
};

TEST_F(VoiceStore, PartitionChoiceAndMessageAreaLimit) {
    // What counts is the sum of both partitions, which must exceed 102,400 KB; only then does the
    // freer one win. Sizes move in steps of one 4 KB block, so 51,200 + 51,200 and 51,200 + 51,204
    // lie directly on either side of the limit.
    struct Case {
        long kb21, kb22;
        int want;
    } cases[] = {
        {60000, 60000, 21},   // tie goes to the earlier partition
        {60000, 60004, 22},   // one block freer
        {51200, 51200, 0},    // 102,400 KB in all: full
        {51200, 51204, 22},
        {0, 0, 0},
    };
    for (const auto& c : cases) {
        // A size of 0 means no limit on tmpfs, so a partition meant to have no room gets a single
        // block instead.
        set_size("/mnt/nand21", c.kb21 ? c.kb21 : 4);
        set_size("/mnt/nand22", c.kb22 ? c.kb22 : 4);
        EXPECT_EQ(find_highestfreenand(), c.want) << c.kb21 << "/" << c.kb22;
        uint8_t code = 0xEE;
        // For the message area the code is written in both outcomes, 3 when full and 0 otherwise;
        // the preset 0xEE would show a call that left it alone. g_mem_full follows the same
        // result.
        EXPECT_EQ(memory_check(0, &code, 1), c.want == 0 ? 1 : 0);
        EXPECT_EQ(code, c.want == 0 ? 3 : 0);
        EXPECT_EQ(g_mem_full, c.want == 0 ? 1 : 0);
    }
}

TEST_F(VoiceStore, AttendantBoardKeepsNoMessages) {
    std::ofstream("/mnt/nand21/4.usr") << "x";
    g_oboard_type = 0;
    EXPECT_EQ(find_highestfreenand(), 0);
    int p = 0;
    // The file is there, so -1 comes from the board type alone; the same call succeeds below once
    // the type is 1 again.
    EXPECT_EQ(vs_open_message(4, O_RDONLY, &p, false), -1);
    g_oboard_type = 1;
    int fd = vs_open_message(4, O_RDONLY, &p, false);
    EXPECT_GE(fd, 0);
    close(fd);
}

TEST_F(VoiceStore, SecondFlashCountsOnlyWhenPresent) {
    set_size("/mnt/nand21", 40000);
    set_size("/mnt/nand22", 40000);
    set_size("/mnt/nand31", 50000);
    // The first flash offers 80,000 KB, which is under the limit. The space on 31 and 32 would
    // lift the sum to 228,304 KB but does not count until nand31_exist is set.
    EXPECT_EQ(find_highestfreenand(), 0);
    nand31_exist = 1;
    EXPECT_EQ(find_highestfreenand(), 32);  // 32 still has 98,304 KB
}

TEST_F(VoiceStore, RecordingReserveDependsOnTheSecondFlash) {
    // This check looks at one partition, not at the sum. Exactly 51,200 KB still counts as full
    // and one block more does not; with the second flash present the reserve halves to 25,600 KB.
    set_size("/mnt/nand21", 51200);
    EXPECT_EQ(drv_memory_check(21), 1);
    set_size("/mnt/nand21", 51204);
    EXPECT_EQ(drv_memory_check(21), 0);
    nand31_exist = 1;
    set_size("/mnt/nand21", 25600);
    EXPECT_EQ(drv_memory_check(21), 1);
    set_size("/mnt/nand21", 25604);
    EXPECT_EQ(drv_memory_check(21), 0);
    nand31_exist = 0;
    EXPECT_EQ(drv_memory_check(31), 1);  // always full without the second flash
    // A number that names no partition reads as full.
    EXPECT_EQ(drv_memory_check(7), 1);
}

TEST_F(VoiceStore, GreetingAreaLimit) {
    // The greeting area is a directory of the first flash.
    mkdir("/mnt/nand1/stg", 0777);
    // The first flash may hold other files as well, so the free space is set here and not the
    // total size. The area is full at 2064 KB and no longer at 2068 KB, one block further.
    set_free("/mnt/nand1", 2064);
    uint8_t code = 0;
    EXPECT_EQ(memory_check(0, &code, 0), 1);
    EXPECT_EQ(code, 1);
    set_free("/mnt/nand1", 2068);
    code = 0x55;
    EXPECT_EQ(memory_check(0, &code, 0), 0);
    EXPECT_EQ(code, 0x55);  // untouched when not full
    // SetUp does not restore /mnt/nand1, so the test has to undo its own limit or later tests
    // would run short of space there.
    set_size("/mnt/nand1", 65536);
}

TEST(VoiceStoreText, StationNumbersAndYears) {
    char buf[16];
    // Each hex digit from the top gives at most one character: A stands for 0, B for * and C for
    // #, and zero digits are left out. So 0000A1BC becomes 01*#.
    change_logical_to_string(0x00000A1BC, buf);
    EXPECT_STREQ(buf, "01*#");
    change_logical_to_string(0xFEDD0123, buf);  // 0, 13, 14, 15 are skipped
    EXPECT_STREQ(buf, "123");
    change_physical_to_string(65535, buf);
    EXPECT_STREQ(buf, "65535");
    change_physical_to_string(7, buf);
    EXPECT_STREQ(buf, "7");
    // Two-digit years change century between 89 and 90.
    EXPECT_EQ(vs_full_year(89), 2089);
    EXPECT_EQ(vs_full_year(90), 1990);
}

TEST_F(VoiceStore, HeaderBytesAreWrittenFieldByField) {
    VsfChan& c = vsf_chan[3];
    std::memset(&c, 0, sizeof c);
    c.num = 1234;
    std::strcpy(c.callee, "201");
    std::strcpy(c.caller, "65535");
    std::strcpy(c.cli, "0123456789");
    std::strcpy(c.preamble, "empty");
    // A fill other than zero makes the 40 reserved bytes visible in the file, at offsets 84 to
    // 123.
    std::memset(c.reserved, 0xFF, sizeof c.reserved);
    c.callee_logical = 0x11223344;
    c.caller_logical = 0xA1B2C3D4;
    const uint8_t date[7] = {21, 12, 26, 1, 20, 30, 59};
    std::memcpy(c.rec_date, date, 7);
    c.msg_flag = 5;
    // Together 130,000 KB, above the message limit, with 22 the freer one, so the file must land
    // there.
    set_size("/mnt/nand21", 60000);
    set_size("/mnt/nand22", 70000);
    ASSERT_EQ(write_usr_file_info(3), 1);
    EXPECT_STREQ(c.fname, "/mnt/nand22/1234.usr");
    EXPECT_EQ(c.partition, 22);
    std::ifstream f("/mnt/nand22/1234.usr", std::ios::binary);
    std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The fields follow each other without padding: 6 + 4 + 6 + 4 + 24 + 40 + 40 + 7 + 1 = 132
    // bytes. The offsets checked below depend on these widths, so changing one field moves all
    // that come after it.
    ASSERT_EQ(b.size(), 132u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[0])), "201");
    EXPECT_EQ(b[6], 0x44);  // little-endian logical numbers
    EXPECT_EQ(b[9], 0x11);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[10])), "65535");
    EXPECT_EQ(b[16], 0xD4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[20])), "0123456789");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b[44])), "empty");
    for (int i = 84; i < 124; i++) ASSERT_EQ(b[i], 0xFF) << i;
    EXPECT_EQ(std::memcmp(&b[124], date, 7), 0);
    EXPECT_EQ(b[131], 5);

    // The preamble path and a changed header keep the rest in place.
    std::strcpy(c.preamble, "/mnt/nand21/1234.pre");
    write_pream_file_name(3);
    // A changed header is looked up by info_num, not by num: further down num is still 1234, yet
    // info_num 1500 makes the call fail.
    c.info_num = 1234;
    std::strcpy(c.callee, "999");
    c.msg_flag = 9;
    EXPECT_EQ(write_changed_msg_info(3), 1);
    std::ifstream g("/mnt/nand22/1234.usr", std::ios::binary);
    std::vector<uint8_t> b2((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
    ASSERT_EQ(b2.size(), 132u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b2[0])), "999");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&b2[44])), "/mnt/nand21/1234.pre");
    EXPECT_EQ(b2[131], 9);
    c.info_num = 1500;  // not stored anywhere
    EXPECT_EQ(write_changed_msg_info(3), 0);
}

// Reads and writes that fail a given number of times, or from a given call on.
struct FlakyIo {
    // Calls count from 1, reads and writes together. A call fails while its number is at most
    // fail_first or at least fail_from; 1 << 30 is never reached and so means no lasting failure.
    // With 50 and 1 << 30, calls 1 to 50 fail; with 0 and 1, every call does.
    static inline int calls = 0, fail_first = 0, fail_from = 1 << 30;
    static bool failing() {
        int n = ++calls;
        return n <= fail_first || n >= fail_from;
    }
    static ssize_t rd(int fd, void* b, size_t n) {
        if (failing()) {
            errno = EIO;
            return -1;
        }
        return read(fd, b, n);
    }
    static ssize_t wr(int fd, const void* b, size_t n) {
        if (failing()) {
            errno = EIO;
            return -1;
        }
        // Short writes: at most 3 bytes a call.
        return write(fd, b, n < 3 ? n : 3);
    }
    static void set(int first, int from) {
        // Counting starts afresh with each plan, so a later look at calls covers only what ran
        // since.
        calls = 0;
        fail_first = first;
        fail_from = from;
        // Static, so that the table stays valid however long the wrappers keep its address.
        static const VmFileIo io = {rd, wr};
        VmFileSetIo(&io);
    }
};

TEST_F(VoiceStore, WrappersRetryFailedReadsAndWrites) {
    int fd = VmFileOpen("/mnt/nand21/9.usr", VM_OPEN_CREATE);
    ASSERT_GE(fd, 0);
    FlakyIo::set(50, 1 << 30);  // 50 failures, the 51st write call succeeds
    EXPECT_EQ(VmFileWrite(fd, 3, "abc"), 3);
    FlakyIo::set(0, 1 << 30);  // short writes are completed
    // At most 3 bytes go out per call, so seven bytes need three calls of 3, 3 and 1; the wrapper
    // must carry on from where the last one ended.
    EXPECT_EQ(VmFileWrite(fd, 7, "defghij"), 7);
    FlakyIo::set(0, 1);  // every call fails: given up after 51
    EXPECT_EQ(VmFileWrite(fd, 2, "kl"), -1);
    // One first try and 50 retries.
    EXPECT_EQ(FlakyIo::calls, 51);
    lseek(fd, 0, SEEK_SET);
    char buf[16] = {};
    FlakyIo::set(50, 1 << 30);
    // The file holds 3 + 7 bytes, as the failed "kl" added nothing. Reaching the end gives the
    // short count 10, not an error, even though 16 bytes were asked for.
    EXPECT_EQ(VmFileRead(fd, sizeof buf, buf), 10);
    EXPECT_STREQ(buf, "abcdefghij");
    FlakyIo::set(0, 1);
    EXPECT_LT(VmFileRead(fd, sizeof buf, buf), 0);
    EXPECT_EQ(FlakyIo::calls, 51);
    // The I/O table is shared by all users of the wrappers, so it must go back to the real calls
    // before the next test.
    VmFileSetIo(nullptr);
    close(fd);
}

TEST_F(VoiceStore, FailedHeaderWriteLeavesNoMessageBehind) {
    VsfChan& c = vsf_chan[0];
    std::memset(&c, 0, sizeof c);
    c.num = 7;
    std::strcpy(c.preamble, "empty");
    // Fields of 6, 4, 6 and 4 bytes take 2+2+2+2 write calls of 3 bytes:
    // the fifth field (24 bytes) starts at call 9, which fails for good.
    FlakyIo::set(0, 9);
    EXPECT_EQ(write_usr_file_info(0), 0);
    VmFileSetIo(nullptr);
    // Messages are found by their file, so a header cut short would be taken for message 7 if the
    // file stayed.
    EXPECT_NE(access(c.fname, F_OK), 0) << c.fname;
}

TEST_F(VoiceStore, VoiceFilesArePrivateAndNeverThroughALink) {
    int fd = VmFileOpen("/mnt/nand21/11.usr", VM_OPEN_CREATE);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    // Only the rights of other users are checked here, not those of the group.
    EXPECT_EQ(st.st_mode & 0007, 0u);
    close(fd);
    std::ofstream("/tmp/outside") << "x";
    ASSERT_EQ(symlink("/tmp/outside", "/mnt/nand21/12.usr"), 0);
    // Neither way of opening may follow the link. Opening for creation matters most, since it
    // empties an existing file and would wipe the target.
    EXPECT_EQ(VmFileOpen("/mnt/nand21/12.usr", O_RDONLY), -1);
    EXPECT_EQ(VmFileOpen("/mnt/nand21/12.usr", VM_OPEN_CREATE), -1);
    EXPECT_EQ(remove_file("/mnt/nand21/12.usr"), 0);
    std::string got;
    std::ifstream("/tmp/outside") >> got;
    EXPECT_EQ(got, "x");  // untouched
    // remove_file reported 0 for the link above, so the test takes it away itself.
    unlink("/mnt/nand21/12.usr");
}

TEST_F(VoiceStore, WrappersCreateAfreshAndFindMessagesInOrder) {
    int fd = VmFileOpen("/mnt/nand22/5.usr", VM_OPEN_CREATE);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(VmFileWrite(fd, 4, "abcd"), 4);
    close(fd);
    fd = VmFileOpen("/mnt/nand22/5.usr", VM_OPEN_CREATE);  // starts empty again
    char buf[8];
    // A result of 0 is the end of the file, not an error: the old "abcd" is gone, and a file
    // opened for creation can be read as well.
    EXPECT_EQ(VmFileRead(fd, sizeof buf, buf), 0);
    ASSERT_EQ(VmFileWrite(fd, 2, "xy"), 2);
    close(fd);
    fd = VmFileOpen("/mnt/nand32/5.usr", VM_OPEN_CREATE);
    close(fd);
    int p = 0;
    // Number 5 now lies on 22 and on 32, and the copy on 22 must be chosen. The two bytes read
    // below confirm it, since the file on 32 is empty.
    fd = vs_open_message(5, O_RDONLY, &p, false);
    EXPECT_EQ(p, 22);
    EXPECT_EQ(VmFileRead(fd, sizeof buf, buf), 2);
    close(fd);
    EXPECT_EQ(vs_open_message(6, O_RDONLY, &p, false), -1);
    EXPECT_EQ(VmFileOpen(nullptr, 0), -1);
    EXPECT_EQ(remove_file("/mnt/nand22/5.usr"), 1);
    EXPECT_EQ(remove_file("/mnt/nand22/5.usr"), 0);
    char path[40];
    EXPECT_EQ(vs_message_path(path, 21, 2000), 0);  // the last message number
    EXPECT_STREQ(path, "/mnt/nand21/2000.usr");
    // The path helper refuses a message number past 2000, and below also a partition number that
    // is not one of the message partitions.
    EXPECT_EQ(vs_message_path(path, 21, 2001), -1);
    EXPECT_EQ(vs_message_path(path, 1, 5), -1);
    EXPECT_EQ(vs_greeting_path(path, 2, 22), 0);
    EXPECT_STREQ(path, "/mnt/nand1/stg/2_22.sys");
    EXPECT_EQ(vs_prompt_path(path, 3, 314), 0);
    EXPECT_STREQ(path, "/mnt/nand1/msg/3/314.ppt");
}

TEST_F(VoiceStore, RemoveAllMessagesKeepsGreetingsAndDirectories) {
    std::ofstream("/mnt/nand21/1.usr") << "x";
    std::ofstream("/mnt/nand21/1.pre") << "x";
    std::ofstream("/mnt/nand21/1_2.sys") << "x";
    mkdir("/mnt/nand21/sub", 0777);
    remove_all_messages("/mnt/nand21/");
    EXPECT_NE(access("/mnt/nand21/1.usr", F_OK), 0);
    EXPECT_NE(access("/mnt/nand21/1.pre", F_OK), 0);
    EXPECT_EQ(access("/mnt/nand21/1_2.sys", F_OK), 0);
    EXPECT_EQ(access("/mnt/nand21/sub", F_OK), 0);
    // SetUp clears with the same call that has just spared this directory, so it would stay for
    // later tests.
    rmdir("/mnt/nand21/sub");
}

}  // namespace

namespace {

// Messages the board queued for the control board: the body of each.
struct Queued {
    uint8_t type;
    std::vector<uint8_t> msg;  // the whole control-board message
};

// Adds the way out to the control board: the code under test queues its reports on PROT_TX and
// drain reads them back. The partition sizes and flags still come from VoiceStore's SetUp, which
// must run first.
class MemoryReports : public VoiceStore {
protected:
    void SetUp() override {
        VoiceStore::SetUp();
        ptMsgQInitialize();
        // rx_ is static, so the two ends of the queue are opened once and shared by the tests. The
        // reader does not wait, which lets drain stop at an empty queue.
        if (rx_ < 0) {
            rx_ = ptMsgQOpen(PROT_TX, MSGQ_READ_NOWAIT, 0);
            g_main_msgq_id[PROT_TX] = ptMsgQOpen(PROT_TX, MSGQ_WRITE, 0);
        }
        std::strcpy(str_tarv_ipaddr, "10.1.1.1");
        // Channels 0 and 6 get different call ids, so a report shows whose id it carries.
        g_call_id[0] = 0x11110000;
        g_call_id[6] = 0x11110006;
        g_bset_cadence = 0;
    }
    // Takes out everything queued so far, so calling it after each step shows that step's messages
    // alone. In the body, bytes 0 to 3 are the call id, byte 6 is the type and the content starts
    // at byte 9.
    std::vector<Queued> drain() {
        std::vector<Queued> out;
        uint8_t buf[PTMSGQ_MAX_MSG];
        while (ptMsgQReceive(rx_, buf, sizeof buf) > 0) {
            const uint8_t *d1, *d2;
            uint16_t l1, l2;
            // Messages that do not parse or are shorter than 9 bytes are skipped without a trace.
            // This keeps the read of byte 6 and the search from byte 9 in holds within the
            // message.
            if (ptMsgQGetParamType3(buf, nullptr, &d1, &l1, &d2, &l2) != 0 || l2 < 9) continue;
            out.push_back({d2[6], std::vector<uint8_t>(d2, d2 + l2)});
        }
        return out;
    }
    static bool holds(const std::vector<uint8_t>& m, const std::vector<uint8_t>& part) {
        return std::search(m.begin() + 9, m.end(), part.begin(), part.end()) != m.end();
    }
    static inline ptMsgQHandle rx_ = -1;
};

TEST_F(MemoryReports, FreeSpaceAnswerAndMemoryFullEvent) {
    set_size("/mnt/nand21", 60000);
    set_size("/mnt/nand22", 60000);
    // Asked for channel 3, which has no call id set here; the answer must still carry the one of
    // channel 0.
    check_current_memory(3);
    auto q = drain();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].type, 39);
    uint32_t id;
    std::memcpy(&id, q[0].msg.data(), 4);
    EXPECT_EQ(id, 0x11110000u);  // always on channel 0's call id
    // (120,000 - 102,400) / 1024 = 17 MB in element 1.
    EXPECT_TRUE(holds(q[0].msg, {1, 2, 0, 17}));

    mem_full_check(6);
    q = drain();
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0].type, 0x28);
    std::memcpy(&id, q[0].msg.data(), 4);
    EXPECT_EQ(id, 0x11110006u);
    // Nine bytes of header and one byte of content, the full flag.
    ASSERT_EQ(q[0].msg.size(), 10u);  // no slot or call-id elements set here
    EXPECT_EQ(q[0].msg[9], 0);        // not full
    EXPECT_EQ(g_mem_full, 0);

    // Twice 51,200 KB is exactly the 102,400 KB limit, which already counts as full.
    set_size("/mnt/nand21", 51200);
    set_size("/mnt/nand22", 51200);
    EXPECT_EQ(mem_full_check_after_delete(6), 1);
    EXPECT_EQ(g_mem_full, 1);  // the memory LED is lit
    // Empties the shared queue, so that no report from here turns up in a later test.
    drain();
}

TEST_F(MemoryReports, DeletingAllMessagesAfterStartUpOnlyMarksTheFlashForFormatting) {
    std::ofstream("/mnt/nand21/3.usr") << "x";
    g_bset_cadence = 1;
    delete_all_usr_msg();
    EXPECT_EQ(access("/mnt/nand21/3.usr", F_OK), 0);
    // With the flag clear the files go at once. g_mem_full is set by hand first, so that its reset
    // can be seen.
    g_bset_cadence = 0;
    g_mem_full = 1;
    delete_all_usr_msg();
    EXPECT_NE(access("/mnt/nand21/3.usr", F_OK), 0);
    EXPECT_EQ(g_mem_full, 0);
}

}  // namespace
