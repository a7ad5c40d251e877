// The ROM archive: its layout, the checks before anything is applied (CRC,
// size, signature), every entry type, the application slots and the flash
// regions, read back through the boot-environment driver.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "core/brd_bootenv.h"
#include "hosted/kernel/hk_host.h"
#include "plat/plat_dev.h"
#include "plat/plat_node.h"
#include "rom_support.h"
#include "web/rom_archive.h"

namespace {

// Builds ROM archives in memory, applies them with DeMergeFile and checks the return code, the
// console text and the files or flash bytes left behind. TEntry lists become archive bytes through
// archive_of; where a field has to be wrong, the tests join entry_bytes, a signature and
// header_for by hand. apply() then writes the result to this path and runs the installer on it.
// The tests share the board's file system, its key file, the slot cached in giActiveWorkingRomDir
// and the environment device in g_fdEnvMan, so SetUp puts back what they depend on. FlashTest adds
// flash and environment readers to the same fixture, and its last test has to reattach the board's
// own flash image.
constexpr const char* kArchive = "/home/http/upgrade.rom";

class ArchiveTest : public ::testing::Test {
protected:
    // Runs once per suite. FlashTest inherits it, so with both suites in one process
    // plat_dev_start is called a second time and has to return 0 then as well.
    static void SetUpTestSuite() { ASSERT_EQ(plat_dev_start(), 0); }
    void SetUp() override {
        // Written again for each test because some tests replace or delete the key file; without
        // this the next default-signed archive could be refused for its key.
        trust_only({&board_key()});
        for (const char* p : {"/etc/hosts", "/etc/second", "/etc/third", "/etc/bigconf.conf", "/etc/autoload",
                              MERGE_ROM_SLOT1,
                              MERGE_ROM_SLOT2, "/home/http/bootapp.rom", "/execute.tar", "/home/ran"})
            unlink(p);
        // -1 discards the cached running slot, so the next application ROM entry works it out from
        // /etc/autoload again instead of using the slot found by an earlier test.
        giActiveWorkingRomDir = -1;
    }
    // Writes the archive and applies it; the console's text in *out.
    int apply(const Bytes& archive, std::string* out = nullptr, int remove_after = 1) {
        write_bytes(kArchive, archive);
        Console con;
        int rc = DeMergeFile("/home/http", kArchive, remove_after);
        std::string t = con.take();
        if (out) *out = t;
        return rc;
    }
    // The file lands in /etc under the given name, so etc("hosts", "abcd") produces /etc/hosts.
    // The entry is stored, not compressed, unless the caller sets gz.
    static TEntry etc(const std::string& name, const std::string& data) {
        TEntry e;
        e.type = MERGE_TYPE_ETC_FILE;
        e.name = name;
        e.data = bytes_of(data);
        return e;
    }
};

TEST_F(ArchiveTest, ExampleArchiveIsWrittenByteForByte) {
    mkdir("/tmp/src", 0755);
    write_file("/tmp/src/hosts", "abcd");
    static MergeFileList list;
    // The list has static storage and is passed to MergeFile twice, so it is zeroed here and the
    // second call changes just the source path; type and output stay as set below.
    std::memset(&list, 0, sizeof list);
    std::strcpy(list.path[0], "/tmp/src/hosts");
    list.type[0] = MERGE_TYPE_ETC_FILE;
    std::strcpy(list.output, "/tmp/example.rom");
    ASSERT_EQ(MergeFile(&list, 1, "/tmp"), 1);
    // The tests further down patch archives by position in this layout: the entry count is at
    // bytes 16 and 17, the first entry starts at 32, its data size is at entry offset 32 to 35 and
    // its data at 36. A change of layout has to be carried into those offsets too.
    const Bytes want = {0x54, 0x61, 0x76, 0x72, 0x6F, 0x52, 0x4F, 0x4D, 0, 0, 0, 0, 0, 0, 0, 0,
                        0x00, 0x01, 0x00, 0x00, 0, 0, 0, 0, 0x00, 0x00, 0x00, 0x28, 0xCB, 0x48, 0xC7, 0x73,
                        0x56, 0x55, 0x44, 0x45, 0x00, 0x06, 0x00, 0x00, 0, 0, 0, 0, 0x68, 0x6F, 0x73, 0x74,
                        0x73, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0x00, 0x00, 0x00, 0x04, 0x61, 0x62, 0x63, 0x64};
    std::string got = read_file("/tmp/example.rom");
    EXPECT_EQ(Bytes(got.begin(), got.end()), want);
    // The nullptr key leaves out the signature entry, which makes the helper's output comparable
    // with MergeFile's. The remaining tests build their input with this helper, so they are only
    // meaningful while the two agree.
    EXPECT_EQ(archive_of({etc("hosts", "abcd")}, nullptr), want) << "the test's own layout agrees";
    EXPECT_FALSE(exists("/tmp/MergeTemp.dat"));
    // a source that does not open leaves no archive
    std::strcpy(list.path[0], "/tmp/src/missing");
    // The archive of the first call is still at the output path here, so its absence afterwards
    // shows that a failed MergeFile also removes an older output.
    EXPECT_EQ(MergeFile(&list, 1, "/tmp"), 0);
    EXPECT_FALSE(exists("/tmp/example.rom"));
}

// Archives that must be refused before (or while) anything is applied: the
// result, a text of the console, and which of the entries' files exist.
TEST_F(ArchiveTest, RefusedArchivesApplyNothingOrStopAtTheFailingEntry) {
    // A freshly made key that is never put in the key file: its signature is well formed but
    // matches none of the keys the board accepts.
    TestKey stranger;
    auto good = [&] { return std::vector<TEntry>{etc("hosts", "one"), etc("second", "two")}; };
    auto flip_body_byte = [](Bytes a, bool fix_crc) {
        // 32 bytes of archive header plus 36 of entry header lead to the "o" of "one"; the flip
        // turns 0x6F into 0x6E. With fix_crc false the CRC check catches it, with fix_crc true
        // only the signature can.
        a[32 + 36] ^= 0x01;  // first data byte
        if (fix_crc) {
            Bytes body(a.begin() + 32, a.end());
            // The header is rebuilt over the changed body with the count it had before, so the CRC
            // matches again and the count cannot be the reason for the refusal.
            Bytes h = header_for(body, merge_be16(a.data() + 16));
            std::copy(h.begin(), h.end(), a.begin());
        }
        return a;
    };
    // The entry is inserted before archive_of signs the list. CRC and signature are therefore
    // right, and the refusal has to come from the inserted entry itself.
    auto resign = [](std::vector<TEntry> es, size_t i, TEntry e) {
        es.insert(es.begin() + long(i), e);
        return archive_of(es);
    };
    TEntry bad_magic = etc("third", "x");
    bad_magic.magic = "XUDE";
    TEntry msp;
    msp.type = MERGE_TYPE_MSP;
    msp.data = bytes_of("msp");
    TEntry csp = msp;
    csp.type = MERGE_TYPE_CSP;
    TEntry parent = etc("../home/x", "p");
    Bytes truncated = archive_of(good());
    // Ten bytes are cut from the tail while the header stays as built, so the CRC no longer
    // matches what is left and the check fails before the signature is looked at.
    truncated.resize(truncated.size() - 10);
    Bytes long_entry;  // first entry's size reaches into the signature, CRC and signature fixed
    {
        Bytes body = entry_bytes(etc("hosts", "one"));
        // Sets the low byte of the size field from 3 to 0x70, which is 112. The entry then claims
        // 36 + 112 = 148 bytes, while the body holds 39 for this entry and 100 for the signature
        // entry, 139 in all.
        body[32 + 3] = 0x70;
        Bytes sig_body = body;
        TEntry s;
        s.type = MERGE_TYPE_SIGNATURE;
        // Signed after the size was changed, and over the entry bytes alone: a signature covers
        // what stands before its own entry.
        s.data = board_key().sign(sig_body);
        Bytes sb = entry_bytes(s);
        body.insert(body.end(), sb.begin(), sb.end());
        // The count includes the signature entry, hence 2 for one file and its signature.
        long_entry = header_for(body, 2);
        long_entry.insert(long_entry.end(), body.begin(), body.end());
    }
    // The header's count is outside the CRC and the signature: a changed
    // count must not cut the apply short or run it past the signature.
    auto with_count = [&](uint16_t n) {
        // good() holds two files, so the count as built is 3. The cases try 4, 2, 1 and 0, none of
        // which brings the walk to its end on the signature entry.
        Bytes a = archive_of(good());
        a[16] = uint8_t(n >> 8);
        a[17] = uint8_t(n);
        return a;
    };
    // The text of the walk over the entries, which runs before the first one is applied. Cases
    // that end with it expect neither file, even where a good entry comes first.
    const char* walk_error = "does not end on its signature";
    Bytes empty_unsigned = header_for({}, 0);

    // hosts and second tell how far the apply got. An unsupported type is found only when its turn
    // comes, so with the type 2 entry at index 1 /etc/hosts is already written and /etc/second is
    // not.
    struct Case {
        const char* what;
        Bytes archive;
        int result;
        const char* text;
        bool hosts, second;
    } cases[] = {
        {"unsigned", archive_of(good(), nullptr), 0, "DeMerge:: Merged File signature missing \r\n", false, false},
        {"unknown key", archive_of(good(), &stranger), 0, "DeMerge:: Merged File signature error \r\n", false, false},
        {"changed byte, CRC renewed", flip_body_byte(archive_of(good()), true), 0,
         "DeMerge:: Merged File signature error \r\n", false, false},
        {"changed byte", flip_body_byte(archive_of(good()), false), 0, "DeMerge:: Merged File CRC error CRC [", false,
         false},
        {"truncated", truncated, 0, "DeMerge:: Merged File CRC error CRC [", false, false},
        {"count 0, empty body, unsigned", empty_unsigned, 0, "signature missing", false, false},
        {"signature only", archive_of({}), 1, "", false, false},
        {"bad magic after a good entry", resign(good(), 1, bad_magic), 0, walk_error, false, false},
        {"type 2 in the middle", resign(good(), 1, msp), 0, "DeMerge:: Currently doesnot support MSP upgrade \r\n",
         true, false},
        {"type 3", resign(good(), 0, csp), 0, "DeMerge:: Currently doesnot support CSP upgrade \r\n", false, false},
        {"name with ..", resign(good(), 1, parent), 0, "", true, false},
        {"entry longer than the archive", long_entry, 0, walk_error, false, false},
        {"count above the entries", with_count(4), 0, walk_error, false, false},
        {"count lowered to 1", with_count(1), 0, walk_error, false, false},
        {"count lowered to 2", with_count(2), 0, walk_error, false, false},
        {"count 0", with_count(0), 0, walk_error, false, false},
        {"good", archive_of(good()), 1, "DeMerge:: Merged File [/etc/second] extract success \r\n", true, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The good files are removed before each case, or a file left by the case before would
        // count as applied by this one.
        unlink("/etc/hosts");
        unlink("/etc/second");
        std::string out;
        EXPECT_EQ(apply(c.archive, &out), c.result);
        // An empty text is found in any string, so the cases that give "" check the result and the
        // files but not the console.
        EXPECT_NE(out.find(c.text), std::string::npos) << out;
        EXPECT_EQ(exists("/etc/hosts"), c.hosts);
        EXPECT_EQ(exists("/etc/second"), c.second);
        EXPECT_FALSE(exists(kArchive)) << "removed whatever the outcome";
        // Where the name "../home/x" would end up if it were joined to /etc unchecked.
        EXPECT_FALSE(exists("/home/x"));
    }
    // a missing archive is reported and nothing is removed
    Console con;
    EXPECT_EQ(DeMergeFile("/home/http", "/home/http/none.rom", 1), 0);
    EXPECT_NE(con.take().find("DeMerge:: Merged File open error \r\n"), std::string::npos);
}

TEST_F(ArchiveTest, AnyTrustedKeyOfTheFileVerifies) {
    TestKey second;
    // Two keys are in the file. The archives below are signed once with the first and once with
    // the second, so verification must try further keys when one does not match.
    trust_only({&second, &board_key()});
    EXPECT_EQ(apply(archive_of({etc("hosts", "k")}, &second)), 1);
    EXPECT_EQ(apply(archive_of({etc("hosts", "k")})), 1);
    // With no key file even a correctly signed archive is refused, and the console names the lack
    // of a key as the cause.
    unlink(MERGE_TRUSTED_KEYS_PATH);
    std::string out;
    EXPECT_EQ(apply(archive_of({etc("hosts", "k")}), &out), 0);
    EXPECT_NE(out.find("no trusted key"), std::string::npos) << out;
}

TEST_F(ArchiveTest, FileEntriesStoredAndCompressed) {
    Bytes big(100000);
    // The i / 251 term makes the pattern drift: i * 7 alone repeats after 256 bytes, but byte 0 is
    // 0 and byte 256 is 1. A block written twice or at the wrong place therefore shows in the
    // comparison.
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 7 + i / 251);
    TEntry gz_etc = etc("hosts", "");
    gz_etc.data = big;
    gz_etc.gz = true;
    TEntry bootapp;
    bootapp.type = MERGE_TYPE_BOOTAPP;
    bootapp.data = bytes_of("boot application");
    bootapp.gz = true;
    TEntry tar;
    tar.type = MERGE_TYPE_TAR;
    tar.data = bytes_of("tar bytes");
    TEntry script;
    script.type = MERGE_TYPE_SCRIPT;
    // The script leaves evidence behind: its directory and user id, and a listing of its own file,
    // which can only succeed while execute.sh is still there.
    script.data = bytes_of("#!/bin/sh\necho \"$(pwd) $(id -u)\" > /home/ran\nls /home/http/execute.sh >> /home/ran\n");
    std::string out;
    // The plain entry stands directly behind the compressed one on purpose: it comes out right
    // only if the extraction ends exactly at the end of the compressed data.
    ASSERT_EQ(apply(archive_of({gz_etc, etc("second", "after the gzip entry"), bootapp, tar, script}), &out), 1)
        << out;
    std::string got = read_file("/etc/hosts");
    EXPECT_EQ(Bytes(got.begin(), got.end()), big);
    EXPECT_EQ(read_file("/etc/second"), "after the gzip entry") << "read from the right position";
    EXPECT_EQ(read_file("/home/http/bootapp.rom"), "boot application");
    EXPECT_EQ(read_file("/execute.tar"), "tar bytes");
    EXPECT_EQ(mode_of("/etc/hosts"), 0644u);
    EXPECT_EQ(mode_of("/home/http/bootapp.rom"), 0755u);
    EXPECT_EQ(mode_of("/execute.tar"), 0644u);
    // the script ran with the board's shell inside the board root, then went
    std::string ran = read_file("/home/ran");
    // The listing shows the script file existed during the run; the next check shows it was
    // deleted afterwards.
    EXPECT_NE(ran.find("/home/http/execute.sh"), std::string::npos) << ran;
    EXPECT_FALSE(exists("/home/http/execute.sh"));
    EXPECT_NE(out.find("DeMerge:: Shell Script [/home/http/execute.sh] Write success  \r\n"), std::string::npos);
    EXPECT_NE(out.find("DeMerge:: Uncompress File [/etc/hosts] \r\n"), std::string::npos);
    EXPECT_NE(out.find("DeMerge:: ExtractFromMergedFile - [/etc/hosts] [100000]file extraction success \r\n"),
              std::string::npos);

    // a gzip stream shorter or longer than its stated size fails the entry
    for (long delta : {-1L, 1L}) {
        unlink("/etc/third");
        TEntry e = etc("third", "");
        e.data = big;
        e.gz = true;
        Bytes entry = entry_bytes(e);
        // The decompressed size of a gzip entry is kept big-endian at entry offset 28 to 31. For
        // 100000 the two rounds write 99999 (00 01 86 9F) and 100001 (00 01 86 A1).
        uint32_t stated = uint32_t(long(big.size()) + delta);
        for (int i = 0; i < 4; i++) entry[28 + i] = uint8_t(stated >> (24 - 8 * i));
        TEntry s;
        s.type = MERGE_TYPE_SIGNATURE;
        // Signing follows the change of the size, so both archives pass the CRC and signature
        // checks and fail in the extraction.
        s.data = board_key().sign(entry);
        Bytes sb = entry_bytes(s), body = entry;
        body.insert(body.end(), sb.begin(), sb.end());
        Bytes arch = header_for(body, 2);
        arch.insert(arch.end(), body.begin(), body.end());
        EXPECT_EQ(apply(arch), 0) << delta;
        EXPECT_FALSE(exists("/etc/third")) << delta;
    }
}

// The program ends in the middle of an apply (kill -9, or a power cut)
// right after the first piece of a large entry was written: every file is
// whole, the old one or the new one, and the same archive applied again
// completes the upgrade.
TEST_F(ArchiveTest, ApplyEndedAfterAFirstWriteLeavesEveryFileWhole) {
    // The fast style forks at the statement, so the child starts with the files, variables and
    // archive prepared here. The threadsafe style would start the test program again instead.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Longer than five pieces of 16384 bytes, so most of the data is still unwritten when the hook
    // fires after the first write.
    Bytes big(5 * 16384 + 77);
    for (size_t i = 0; i < big.size(); i++) big[i] = uint8_t(i * 31 + i / 509);
    // Its length and content both differ from the new data, so a shortened or partly overwritten
    // target would not compare equal.
    const std::string old_big(3 * 16384 + 5, 'o');
    TEntry conf = etc("bigconf.conf", "");
    conf.data = big;
    TEntry rom;
    rom.type = MERGE_TYPE_APP_ROM;
    rom.data = big;
    rom.gz = true;
    struct Case {
        const char* what;
        TEntry large;
        const char* target;
    } cases[] = {
        {"stored file for /etc", conf, "/etc/bigconf.conf"},
        {"compressed application ROM", rom, MERGE_ROM_SLOT2},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Reset in each round together with /etc/autoload: slot 1 counts as running, which makes
        // slot 2 the target of the ROM case.
        giActiveWorkingRomDir = -1;
        write_file(MERGE_AUTOLOAD_PATH, MERGE_ROM_SLOT1);
        write_file("/etc/hosts", "old hosts");
        write_file(c.target, old_big);
        write_file("/etc/third", "old third");
        const Bytes arch = archive_of({etc("hosts", "new hosts"), c.large, etc("third", "new third")});
        write_bytes(kArchive, arch);
        // The hook is a plain function pointer, so the lambda may not capture; a static variable
        // is how it learns the target of this round.
        static const char* s_target;
        s_target = c.target;
        EXPECT_EXIT(
            {
                g_pfMergeAfterWrite = [](const char* t) {
                    // SIGKILL cannot be handled, so no cleanup code runs in the child. The hook is
                    // set in the child only, and the retry in this process is not affected by it.
                    if (std::strcmp(t, s_target) == 0) kill(getpid(), SIGKILL);
                };
                DeMergeFile("/home/http", kArchive, 1);
            },
            testing::KilledBySignal(SIGKILL), "");
        EXPECT_EQ(read_file("/etc/hosts"), "new hosts") << "applied before the end";
        EXPECT_TRUE(read_file(c.target) == old_big) << "the old file, whole";
        EXPECT_EQ(read_file("/etc/third"), "old third");
        // /etc/autoload still names the running slot: it must not point to slot 2 before the new
        // ROM there is complete.
        EXPECT_EQ(read_file(MERGE_AUTOLOAD_PATH), MERGE_ROM_SLOT1);
        const std::string part = std::string(c.target) + MERGE_PART_SUFFIX;
        EXPECT_TRUE(exists(part));
        EXPECT_TRUE(exists(kArchive));
        // the next start removes what the apply left; the retry completes it
        Console con;
        // Takes away the leftover part file and reports it. The archive is left in place.
        MergeFileRemoveParts();
        EXPECT_NE(con.take().find("DeMerge:: removed [" + part + "] of an interrupted upgrade \r\n"),
                  std::string::npos);
        EXPECT_FALSE(exists(part));
        EXPECT_TRUE(exists(kArchive)) << "the download engine's to remove";
        std::string out;
        // Applies the full archive again, including the hosts entry that was already done, so
        // applying an entry twice has to be harmless.
        ASSERT_EQ(apply(arch, &out), 1) << out;
        std::string got = read_file(c.target);
        EXPECT_TRUE(Bytes(got.begin(), got.end()) == big);
        EXPECT_EQ(read_file("/etc/third"), "new third");
        unlink(c.target);
    }
}

TEST_F(ArchiveTest, DriverFileWithCharacterNode) {
    // The node names come from the file name without its ending: zelkio.ko gives /dev/zelkioc for
    // the character node and /dev/zelkiob for the block node.
    TEntry e;
    e.type = MERGE_TYPE_DEV_FILE;
    e.name = "zelkio.ko";
    e.data = bytes_of("module");
    e.has_dev = true;
    // dev holds block major, block minor, character major and character minor in that order. A
    // pair left at zero creates no node, which is why /dev/zelkiob must be missing after the first
    // apply.
    e.dev[2] = 239;  // char major 239, minor 0; no block node
    std::string out;
    ASSERT_EQ(apply(archive_of({e}), &out), 1) << out;
    EXPECT_EQ(read_file("/home/zelkio.ko"), "module");
    EXPECT_EQ(mode_of("/home/zelkio.ko"), 0644u);
    // The starting values are the opposite of what is expected (block, minor 9), so the checks
    // below fail if plat_node_info does not fill them in.
    bool block = true;
    unsigned major = 0, minor = 9;
    mode_t mode = 0;
    ASSERT_TRUE(plat_node_info("/dev/zelkioc", &block, &major, &minor, &mode));
    EXPECT_FALSE(block);
    EXPECT_EQ(major * 256 + minor, 239u * 256);
    EXPECT_EQ(mode, 0600u);
    EXPECT_FALSE(exists("/dev/zelkiob"));
    EXPECT_NE(out.find("DeMerge:: Make Character Device [/dev/zelkioc] success\r\n"), std::string::npos);
    // both nodes, block 31/2
    e.dev[0] = 31;
    e.dev[1] = 2;
    ASSERT_EQ(apply(archive_of({e})), 1);
    ASSERT_TRUE(plat_node_info("/dev/zelkiob", &block, &major, &minor, nullptr));
    EXPECT_TRUE(block);
    EXPECT_EQ(major * 256 + minor, 31u * 256 + 2);
}

TEST_F(ArchiveTest, ApplicationRomGoesToTheIdleSlot) {
    write_file(MERGE_AUTOLOAD_PATH, MERGE_ROM_SLOT1);
    TEntry rom;
    rom.type = MERGE_TYPE_APP_ROM;
    rom.data = bytes_of("new program");
    TEntry rom2 = rom;
    rom2.data = bytes_of("newer program");
    rom2.gz = true;
    std::string out;
    // Both ROM entries must reach slot 2. If the second one worked out the running slot again
    // after autoload had moved to slot 2, it would be written to slot 1.
    ASSERT_EQ(apply(archive_of({rom, rom2}), &out), 1) << out;
    EXPECT_EQ(read_file(MERGE_ROM_SLOT2), "newer program") << "the running slot is cached";
    EXPECT_FALSE(exists(MERGE_ROM_SLOT1));
    EXPECT_EQ(read_file(MERGE_AUTOLOAD_PATH), MERGE_ROM_SLOT2);
    EXPECT_EQ(mode_of(MERGE_ROM_SLOT2), 0755u);
    EXPECT_EQ(mode_of(MERGE_AUTOLOAD_PATH), 0644u);
    EXPECT_EQ(GetActiveWorkingRomDir(), 1);
    EXPECT_EQ(GetWorkingRomDir(), 2);
    // a failed extraction leaves the slot as it was
    TEntry broken = rom2;
    Bytes a = archive_of({broken});
    // Byte 12 of the stream lies behind the fixed 10-byte gzip header, so the damage is in the
    // compressed data and shows only while extracting.
    a[32 + 36 + 12] ^= 0xFF;  // inside the gzip stream
    // The last 100 bytes are the old signature entry. It is cut off and a new one made over the
    // damaged body, otherwise the signature check would refuse the archive before the extraction
    // starts.
    Bytes body(a.begin() + 32, a.end() - 100);
    TEntry s;
    s.type = MERGE_TYPE_SIGNATURE;
    s.data = board_key().sign(body);
    Bytes sb = entry_bytes(s);
    body.insert(body.end(), sb.begin(), sb.end());
    Bytes arch = header_for(body, 2);
    arch.insert(arch.end(), body.begin(), body.end());
    EXPECT_EQ(apply(arch), 0);
    EXPECT_EQ(read_file(MERGE_ROM_SLOT2), "newer program");
    EXPECT_FALSE(exists(std::string(MERGE_ROM_SLOT2) + MERGE_PART_SUFFIX));

    // a board running slot 2 (or without /etc/autoload) writes slot 1
    giActiveWorkingRomDir = -1;
    // The cache was reset just above; otherwise slot 1 would still count as running and the ROM
    // would go to slot 2 again.
    unlink(MERGE_AUTOLOAD_PATH);
    ASSERT_EQ(apply(archive_of({rom})), 1);
    EXPECT_EQ(read_file(MERGE_ROM_SLOT1), "new program");
    EXPECT_EQ(read_file(MERGE_AUTOLOAD_PATH), MERGE_ROM_SLOT1);
}

// Adds access to the flash behind the archive tests. Reads go through the environment driver and
// not through the image file, so they see what the board's programs would see.
class FlashTest : public ArchiveTest {
protected:
    // The program keeps the environment device open for its life; the test
    // program closes it when its flash tests are done.
    static void TearDownTestSuite() {
        // A descriptor below zero means the device is not open. Setting it back to -1 marks it
        // closed for code that uses it later.
        if (g_fdEnvMan >= 0) plat_dev_close(g_fdEnvMan);
        g_fdEnvMan = -1;
    }
    // Checks that the driver returned the full length. EXPECT is used because ASSERT cannot stand
    // in a function that returns a value.
    static Bytes flash_read(uint32_t addr, uint32_t n) {
        Bytes b(n);
        EXPECT_EQ(getflashsectordata(addr, n, b.data()), int(n));
        return b;
    }
    // Copies the name into a local buffer before the call; a name longer than 255 characters would
    // be cut.
    static std::string env(const char* name) {
        char n[256], v[256];
        std::snprintf(n, sizeof n, "%s", name);
        getbootenv(n, v, -1);
        return v;
    }
    // Bytes at equal places of neighbouring 64 KiB sectors differ: byte 0 is the seed and byte
    // 65536 is seed + 128, since 65536 / 509 is 128. Swapped or repeated sectors are therefore
    // noticed.
    static Bytes pattern(size_t n, uint8_t seed) {
        Bytes b(n);
        for (size_t i = 0; i < n; i++) b[i] = uint8_t(seed + i * 13 + i / 509);
        return b;
    }
};

TEST_F(FlashTest, KernelAndBootLoaderAreWrittenAndReadBack) {
    ASSERT_EQ(getflashsectorenv(), int(MERGE_ENV_NEW_ADDR));
    // Both variables are emptied first, so the value 16 found later can only come from this apply.
    // The snapshot is taken after that, with the emptied values in it.
    setbootenv("CSP_sdram_base", "");
    setbootenv("CSP_sdram_size", "");
    Bytes env_before = flash_read(0x3F0000, 0x8000);
    TEntry kernel;
    kernel.type = MERGE_TYPE_KERNEL;
    // Three full 64 KiB pieces and a rest of 1234 bytes, so the last write is a partial one.
    kernel.data = pattern(0x10000 * 3 + 1234, 1);
    TEntry loader;
    loader.type = MERGE_TYPE_BOOTLOADER;
    loader.data = pattern(0x12345, 7);
    loader.gz = true;
    std::string out;
    ASSERT_EQ(apply(archive_of({kernel, loader}), &out), 1) << out;
    EXPECT_EQ(flash_read(0x80000, uint32_t(kernel.data.size())), kernel.data);
    EXPECT_EQ(flash_read(0, uint32_t(loader.data.size())), loader.data) << "written decompressed";
    EXPECT_EQ(env("CSP_sdram_base"), "16");
    EXPECT_EQ(env("CSP_sdram_size"), "16");
    EXPECT_NE(out.find("DeMerge:: Armboot Get Env Addr [0x003f2000] \r\n"), std::string::npos);
    EXPECT_NE(out.find("DeMerge:: Kernel Flash write [0x00080000] size 65536 \r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DeMerge:: ARM Boot Update Success!! \r\n"), std::string::npos);
    EXPECT_EQ(out.find("Armboot Update MAC"), std::string::npos) << "environment already in the new layout";
    Bytes env_after = flash_read(0x3F0000, 0x8000);
    // the environment sectors changed only by the two variables
    EXPECT_EQ(Bytes(env_before.begin(), env_before.begin() + 0x2000), Bytes(env_after.begin(), env_after.begin() + 0x2000));
}

TEST_F(FlashTest, OversizedFlashEntriesAreRefusedBeforeAnyByteIsWritten) {
    setbootenv("CSP_sdram_base", "");
    // The starts of both regions are saved to prove later that a refused entry has not touched
    // them.
    Bytes low = flash_read(0, 0x100), kernel_start = flash_read(0x80000, 0x100);
    TEntry kernel;
    kernel.type = MERGE_TYPE_KERNEL;
    // One byte more than fits between the kernel address and the environment area. The entry is
    // compressed, so the limit has to be applied to the decompressed size and not to the stored
    // one.
    kernel.data = pattern(MERGE_ENV_AREA_NEW_ADDR - MERGE_KERNEL_FLASH_ADDR + 1, 3);
    kernel.gz = true;
    std::string out;
    EXPECT_EQ(apply(archive_of({kernel}), &out), 0);
    EXPECT_NE(out.find("too large for its flash region"), std::string::npos) << out;
    TEntry loader;
    loader.type = MERGE_TYPE_BOOTLOADER;
    // The boot loader starts at address 0 and must end before the kernel, so one byte more than
    // the kernel's address is already too large.
    loader.data = pattern(MERGE_KERNEL_FLASH_ADDR + 1, 5);
    loader.gz = true;
    EXPECT_EQ(apply(archive_of({loader})), 0);
    EXPECT_EQ(flash_read(0, 0x100), low);
    EXPECT_EQ(flash_read(0x80000, 0x100), kernel_start);
    EXPECT_EQ(env("CSP_sdram_base"), "") << "nothing was written";

    // a kernel followed by a failing entry still sets the memory variables
    TEntry small;
    small.type = MERGE_TYPE_KERNEL;
    // This kernel fits and is written before the unsupported entry ends the apply with 0. The
    // result alone therefore does not tell whether flash was changed.
    small.data = pattern(5000, 9);
    TEntry msp;
    msp.type = MERGE_TYPE_MSP;
    EXPECT_EQ(apply(archive_of({small, msp}), &out), 0);
    EXPECT_EQ(env("CSP_sdram_base"), "16");
    EXPECT_EQ(flash_read(0x80000, 5000), small.data);
}

TEST_F(FlashTest, BootLoaderMovesAnOldLayoutEnvironmentFirst) {
    // the board's flash in the older layout (environment at 0x30000)
    plat_dev_close(g_fdEnvMan);
    g_fdEnvMan = -1;
    // The order matters: the device is closed, the driver unloaded and then the flash detached.
    // The driver is loaded again only once the other image is attached, so that it finds the older
    // layout.
    ASSERT_EQ(hk_module_unload("nvstore"), 0);
    hk_flash_detach();
    const char* img = "/hosted/old-norflash.img";
    unlink(img);
    ASSERT_EQ(hk_flash_attach(img, HK_LAYOUT_OLD), 0);
    ASSERT_EQ(hk_module_load("nvstore"), 0);
    ASSERT_EQ(getflashsectorenv(), 0x30000);
    // The three old areas are saved before the apply, because the new boot loader has to find
    // their contents at the new addresses afterwards.
    Bytes mac = flash_read(0x20000, 0x2000), envb = flash_read(0x30000, 0x2000), backup = flash_read(0x40000, 0x4000);
    TEntry loader;
    loader.type = MERGE_TYPE_BOOTLOADER;
    loader.data = pattern(0x9000, 11);
    std::string out;
    // From here on the checks are EXPECT, which go on after a failure, so the steps at the end
    // that bring back the board's flash are still reached.
    EXPECT_EQ(apply(archive_of({loader}), &out), 1) << out;
    EXPECT_EQ(flash_read(0x3F0000, 0x2000), mac);
    EXPECT_EQ(flash_read(0x3F2000, 0x2000), envb);
    EXPECT_EQ(flash_read(0x3F4000, 0x4000), backup);
    EXPECT_EQ(flash_read(0, 0x9000), loader.data);
    EXPECT_EQ(env("bootcmd"), "bootmsp i");
    EXPECT_NE(out.find("DeMerge:: Armboot Update Config backup Write success [8192]!! \r\n"), std::string::npos) << out;
    EXPECT_NE(out.find("DeMerge:: Erase old env backup sector [0x00040000:16]!! \r\n"), std::string::npos);

    // back to the board's own flash
    plat_dev_close(g_fdEnvMan);
    // Same order as above. Left out, later flash tests in this process would run on the old-layout
    // image.
    g_fdEnvMan = -1;
    ASSERT_EQ(hk_module_unload("nvstore"), 0);
    hk_flash_detach();
    ASSERT_EQ(hk_flash_attach(HK_FLASH_PATH, HK_LAYOUT_TOPBOOT), 0);
    ASSERT_EQ(hk_module_load("nvstore"), 0);
}

TEST(MergeFileApi, OpenCopyFreeSpaceAndCrc) {
    write_file("/tmp/api.txt", "old content that is longer");
    // A read-only, longer file tests the create mode. Truncating it would keep mode 0400, and
    // writing over it would leave "new content that is longer".
    chmod("/tmp/api.txt", 0400);
    int fd = MergeFileOpen("/tmp/api.txt", MERGE_OPEN_CREATE);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(MergeFileWrite(fd, 3, "new"), 3);
    MergeFileClose(fd);
    EXPECT_EQ(read_file("/tmp/api.txt"), "new") << "made anew";
    EXPECT_EQ(mode_of("/tmp/api.txt"), 0644u);
    EXPECT_EQ(MergeFileOpen(nullptr, 0), -1);
    // The last argument asks for the source to be removed after the copy. A missing source returns
    // 0.
    EXPECT_EQ(MergeFileCopy("/tmp/api.txt", "/tmp/api2.txt", 1), 1);
    EXPECT_FALSE(exists("/tmp/api.txt"));
    EXPECT_EQ(read_file("/tmp/api2.txt"), "new");
    EXPECT_EQ(MergeFileCopy("/tmp/none", "/tmp/api3.txt", 0), 0);
    EXPECT_GT(MergeGetDirFreeSize("/tmp"), 0u);
    // A plain file instead of a directory gives 0 free bytes, just as a null path does.
    EXPECT_EQ(MergeGetDirFreeSize("/tmp/api2.txt"), 0u);
    EXPECT_EQ(MergeGetDirFreeSize(nullptr), 0u);
    write_file("/tmp/crc.bin", "xx123456789");
    fd = open("/tmp/crc.bin", O_RDONLY);
    long n = 0;
    // Starts at offset 2, behind "xx", and covers "123456789", whose CRC-32 is the well-known
    // check value 0xCBF43926. n receives the 9 bytes counted.
    EXPECT_EQ(GetFileCRC32(fd, 2, &n), 0xCBF43926u);
    EXPECT_EQ(n, 9);
    // The CRC run reads to the end, so the position has to be set back to the start before it
    // returns.
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
    close(fd);
    Console con;
    // Error number 2 in the console text is ENOENT, the missing file.
    EXPECT_LT(MergeFileRemove("/tmp/none"), 0);
    EXPECT_NE(con.take().find(" MergeFileRemove error [2]!\r\n"), std::string::npos);
}

}  // namespace
