// Configuration store: the two alternating files byte by byte, the wrap
// rule, damage and repair, full store, failing and interrupted commits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "core/config.h"
#include "core/mainapp.h"
#include "plat/plat.h"
#include "tests/support/config_fill.h"

namespace {

using Image = std::array<uint8_t, 8192>;
using Entries = std::vector<std::pair<std::string, std::string>>;
const char* kF1 = "/home/config1";
const char* kF2 = "/home/config2";

uint16_t rd16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// A configuration file built here, independently of the store.
Image make_image(uint16_t seq, const Entries& entries) {
    Image img;
    img.fill(0xFF);
    std::memcpy(&img[2], &seq, 2);
    size_t o = 4;
    for (auto& e : entries) {
        img[o] = static_cast<uint8_t>(e.first.size() + 1);
        img[o + 1] = static_cast<uint8_t>(e.second.size() + 1);
        img[o + 2] = img[o + 3] = 0;
        std::memcpy(&img[o + 4], e.first.c_str(), e.first.size() + 1);
        std::memcpy(&img[o + 4 + e.first.size() + 1], e.second.c_str(), e.second.size() + 1);
        o += 4 + e.first.size() + 1 + e.second.size() + 1;
    }
    std::memset(&img[o], 0, 4);
    uint16_t crc = EccCrc16(0, &img[2], 8190);
    std::memcpy(&img[0], &crc, 2);
    return img;
}

void put_file(const char* path, const uint8_t* data, size_t len) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data, len), static_cast<ssize_t>(len));
    close(fd);
}
void put_file(const char* path, const Image& img) { put_file(path, img.data(), img.size()); }

bool get_file(const char* path, Image* img) {
    std::ifstream f(path, std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (s.size() != img->size()) return false;
    std::memcpy(img->data(), s.data(), s.size());
    return true;
}

std::string get(const char* key) {
    char buf[100];
    int rc = ConfigGetParam(key, buf, sizeof buf);
    return rc == 0 ? std::string(buf) : "<" + std::to_string(rc) + ">";
}

// Runs fn in a child process; its exit status, or 1000 + signal.
int in_child(const std::function<int()>& fn) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 1000 + WTERMSIG(st);
}

// Load in a child (which may repair a file and reboot), as the next boot does.
int boot_load() {
    return in_child([] {
        _ConfigLoadFile();
        return 0;
    });
}

class ConfigStore : public testing::Test {
protected:
    void SetUp() override {
        std::system("rm -rf /home/config1 /home/config2");
        _ConfigLoadFile();
    }
};

TEST(EccCrc16, CheckValueAndTable) {
    EXPECT_EQ(EccCrc16(0, "123456789", 9), 0x2189);
    uint8_t one = 1;
    EXPECT_EQ(EccCrc16(0, &one, 1), 0x1189);
    // The initial value is the caller's: a CRC continues over split data.
    EXPECT_EQ(EccCrc16(EccCrc16(0, "1234", 4), "56789", 5), 0x2189);
}

TEST_F(ConfigStore, CommitsAlternateBetweenFilesWithTheExactLayout) {
    EXPECT_EQ(get("A"), "<2>");
    ASSERT_EQ(ConfigSetParam("KEY1", "v1"), 0);
    ASSERT_EQ(ConfigSetParam("K2", "value2"), 0);
    g_watchdog = 0;
    ASSERT_EQ(ConfigCommit(), 0);
    EXPECT_EQ(g_watchdog.load(), 1) << "every commit ends with the watchdog on";

    // Two blank files: the first commit writes file 1 with sequence 5.
    Image f1, f2;
    ASSERT_TRUE(get_file(kF1, &f1));
    EXPECT_EQ(access(kF2, F_OK), -1);
    EXPECT_EQ(f1, make_image(5, {{"KEY1", "v1"}, {"K2", "value2"}}));
    struct stat st;
    ASSERT_EQ(stat(kF1, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A changed value moves its key to the end; the next commit writes file 2.
    ASSERT_EQ(ConfigSetParam("KEY1", "v1b"), 0);
    ASSERT_EQ(ConfigCommit(), 0);
    ASSERT_TRUE(get_file(kF2, &f2));
    EXPECT_EQ(f2, make_image(6, {{"K2", "value2"}, {"KEY1", "v1b"}}));
    Image again;
    ASSERT_TRUE(get_file(kF1, &again));
    EXPECT_EQ(again, f1) << "file 1 is left alone";

    // A commit without a change writes nothing.
    ASSERT_EQ(ConfigSetParam("K2", "value2"), 0);
    ASSERT_EQ(ConfigCommit(), 0);
    ASSERT_TRUE(get_file(kF1, &again));
    EXPECT_EQ(again, f1);

    // An empty value deletes the key.
    ASSERT_EQ(ConfigSetParam("K2", ""), 0);
    ASSERT_EQ(ConfigCommit(), 0);
    ASSERT_TRUE(get_file(kF1, &f1));
    EXPECT_EQ(f1, make_image(7, {{"KEY1", "v1b"}}));
    _ConfigLoadFile();
    EXPECT_EQ(get("KEY1"), "v1b");
    EXPECT_EQ(get("K2"), "<2>");
}

TEST_F(ConfigStore, LoadChoosesByTheWrapRule) {
    struct Case {
        uint16_t seq1, seq2;
        int loaded;
        uint16_t next_seq;
    };
    const Case cases[] = {
        {65278, 4, 2, 5},   // after the wrap 4 is newer
        {4, 65278, 1, 5},
        {9, 10, 2, 11},
        {11, 10, 1, 12},
        {10, 10, 1, 11},    // equal: file 1
        {65277, 65278, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.seq1) + "/" + std::to_string(c.seq2));
        put_file(kF1, make_image(c.seq1, {{"FROM", "1"}}));
        put_file(kF2, make_image(c.seq2, {{"FROM", "2"}}));
        _ConfigLoadFile();
        EXPECT_EQ(get("FROM"), std::to_string(c.loaded));
        ASSERT_EQ(ConfigSetParam("X", "y"), 0);
        ASSERT_EQ(ConfigCommit(), 0);
        Image img;
        ASSERT_TRUE(get_file(c.loaded == 1 ? kF2 : kF1, &img));
        EXPECT_EQ(rd16(&img[2]), c.next_seq);
        EXPECT_EQ(img, make_image(c.next_seq, {{"FROM", std::to_string(c.loaded)}, {"X", "y"}}));
    }
}

TEST_F(ConfigStore, LimitsAndResults) {
    std::string v99(99, 'v'), v100(100, 'v');
    EXPECT_EQ(ConfigSetParam("LONG", v99.c_str()), 0);
    char buf[100];
    ASSERT_EQ(ConfigGetParam("LONG", buf, 100), 0);
    EXPECT_EQ(std::string(buf), v99);
    EXPECT_EQ(ConfigGetParam("LONG", buf, 99), 4);
    EXPECT_EQ(ConfigSetParam("LONG", v100.c_str()), 3);
    EXPECT_EQ(ConfigSetParam(v100.c_str(), "x"), 3);
    EXPECT_EQ(get("LONG"), v99) << "a refused value leaves the old one";

    ASSERT_EQ(ConfigSetParam("SECOND", "2"), 0);
    ASSERT_EQ(ConfigGetParamName(1, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "LONG");
    ASSERT_EQ(ConfigGetParamName(2, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "SECOND");
    EXPECT_EQ(ConfigGetParamName(2, buf, 6), 4);
    EXPECT_EQ(ConfigGetParamName(3, buf, sizeof buf), 2);
    EXPECT_EQ(ConfigGetParamName(0, buf, sizeof buf), 2);
}

TEST_F(ConfigStore, FullStoreRefusesAndKeepsTheOldValue) {
    // Entries of 4 + 5 + 40 bytes: 167 of them fill 8183 of the 8184 bytes.
    std::string val(39, 'x');
    int n = 0;
    char key[16];
    for (;; n++) {
        std::snprintf(key, sizeof key, "K%03d", n);
        int rc = ConfigSetParam(key, val.c_str());
        if (rc != 0) {
            EXPECT_EQ(rc, 1);
            break;
        }
        ASSERT_LT(n, 1000);
    }
    EXPECT_EQ(n, 167);
    EXPECT_EQ(get(key), "<2>");
    // A longer value for an existing key does not fit: the old value stays.
    std::string longer(99, 'y');
    EXPECT_EQ(ConfigSetParam("K000", longer.c_str()), 1);
    EXPECT_EQ(get("K000"), val);
    ASSERT_EQ(ConfigCommit(), 0);
    _ConfigLoadFile();
    EXPECT_EQ(get("K000"), val);
    EXPECT_EQ(get("K166"), val);
    // Deleting one makes room again.
    EXPECT_EQ(ConfigSetParam("K001", ""), 0);
    EXPECT_EQ(ConfigSetParam("NEW", "z"), 0);
}

TEST_F(ConfigStore, DamagedFileIsRepairedAsOlderAndTheBoardReboots) {
    struct Case {
        uint16_t surviving, repaired;
        bool damage_file1;
    };
    // The repaired file must never count as newer than the surviving one,
    // also when the survivor's sequence has wrapped to 4.
    const Case cases[] = {{10, 9, true}, {4, 65278, true}, {65278, 65277, false}, {4, 65278, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.surviving) + (c.damage_file1 ? " f1 damaged" : " f2 damaged"));
        const char* good = c.damage_file1 ? kF2 : kF1;
        const char* bad = c.damage_file1 ? kF1 : kF2;
        Image img = make_image(c.surviving, {{"KEEP", "me"}});
        put_file(good, img);
        Image broken = make_image(c.surviving + 1, {{"KEEP", "new"}});
        broken[100] ^= 0x55;
        put_file(bad, broken);

        EXPECT_EQ(boot_load(), PLAT_EXIT_RESTART);
        Image repaired, kept;
        ASSERT_TRUE(get_file(bad, &repaired));
        EXPECT_EQ(repaired, make_image(c.repaired, {}));
        ASSERT_TRUE(get_file(good, &kept));
        EXPECT_EQ(kept, img);
        struct stat st;
        ASSERT_EQ(stat(bad, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        // The next boot loads the survivor without rebooting.
        EXPECT_EQ(boot_load(), 0);
        _ConfigLoadFile();
        EXPECT_EQ(get("KEEP"), "me");
    }
}

TEST_F(ConfigStore, BrokenFilesOfEveryKind) {
    // A blank (erased) file is no damage; a short file, a valid CRC over a
    // list that does not walk, or a sequence out of range is.
    Image good = make_image(20, {{"K", "v"}});
    Image erased;
    erased.fill(0xFF);
    Image badlist = make_image(20, {{"K", "v"}});
    badlist[4] = 200;  // key length beyond the limit
    uint16_t crc = EccCrc16(0, &badlist[2], 8190);
    std::memcpy(&badlist[0], &crc, 2);
    Image badseq = make_image(3, {{"K", "v"}});

    put_file(kF1, good);
    put_file(kF2, erased);
    EXPECT_EQ(boot_load(), 0);

    for (const Image* bad : {&badlist, &badseq}) {
        put_file(kF1, good);
        put_file(kF2, *bad);
        EXPECT_EQ(boot_load(), PLAT_EXIT_RESTART);
        Image r;
        ASSERT_TRUE(get_file(kF2, &r));
        EXPECT_EQ(r, make_image(19, {}));
    }
    put_file(kF1, good);
    put_file(kF2, good.data(), 4096);
    EXPECT_EQ(boot_load(), PLAT_EXIT_RESTART);
    EXPECT_EQ(boot_load(), 0);
}

TEST_F(ConfigStore, TwoDamagedFilesClearTheStore) {
    Image a = make_image(7, {{"K", "v"}}), b = make_image(8, {{"K", "w"}});
    a[50] ^= 1;
    b[60] ^= 1;
    put_file(kF1, a);
    put_file(kF2, b);
    EXPECT_EQ(boot_load(), PLAT_EXIT_RESTART);
    Image f1, f2;
    ASSERT_TRUE(get_file(kF1, &f1));
    ASSERT_TRUE(get_file(kF2, &f2));
    EXPECT_EQ(f1, make_image(4, {}));
    EXPECT_EQ(f2, make_image(4, {}));
    EXPECT_EQ(boot_load(), 0);
}

TEST_F(ConfigStore, FailedWriteIsReportedAndTheStoreKept) {
    ASSERT_EQ(ConfigSetParam("A", "1"), 0);
    ASSERT_EQ(ConfigCommit(), 0);  // file 1, sequence 5
    ASSERT_EQ(mkdir(kF2, 0700), 0);  // file 2 cannot be written
    ASSERT_EQ(ConfigSetParam("B", "2"), 0);
    g_watchdog = 0;
    EXPECT_EQ(ConfigCommit(), -1);
    EXPECT_EQ(g_watchdog.load(), 1) << "a failed commit switches the watchdog on again too";
    EXPECT_EQ(get("B"), "2");
    ASSERT_EQ(rmdir(kF2), 0);
    EXPECT_EQ(ConfigCommit(), 0) << "the change is still pending";
    Image f2;
    ASSERT_TRUE(get_file(kF2, &f2));
    EXPECT_EQ(f2, make_image(6, {{"A", "1"}, {"B", "2"}}));

    // A short write (file size limit) is reported too, and the file that was
    // committed before survives the torn one.
    ASSERT_EQ(ConfigSetParam("C", "3"), 0);
    int rc = in_child([] {
        signal(SIGXFSZ, SIG_IGN);
        rlimit rl{4096, 4096};
        setrlimit(RLIMIT_FSIZE, &rl);
        return ConfigCommit() == -1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(boot_load(), PLAT_EXIT_RESTART);  // the torn file 1 is repaired
    EXPECT_EQ(boot_load(), 0);
    _ConfigLoadFile();
    EXPECT_EQ(get("B"), "2");
    EXPECT_EQ(get("C"), "<2>");
}

TEST_F(ConfigStore, SetCommitStoresOnFlashOrChangesNothing) {
    ASSERT_EQ(ConfigSetParam("A", "1"), 0);
    ASSERT_EQ(ConfigCommit(), 0);
    ASSERT_EQ(ConfigSetCommit("A", "2"), 0);
    _ConfigLoadFile();
    EXPECT_EQ(get("A"), "2") << "on flash";
    EXPECT_EQ(ConfigSetCommit("A", std::string(100, 'v').c_str()), CONFIG_TOO_LONG);

    // A failing commit: the value is put back, a pending change of someone
    // else stays pending, and a later commit does not write the refused one.
    ASSERT_EQ(ConfigSetParam("PENDING", "p"), 0);
    config_block_commits();
    EXPECT_EQ(ConfigSetCommit("A", "3"), -1);
    EXPECT_EQ(ConfigSetCommit("A", ""), -1);
    EXPECT_EQ(get("A"), "2");
    config_unblock_commits();
    ASSERT_EQ(ConfigCommit(), 0);
    _ConfigLoadFile();
    EXPECT_EQ(get("A"), "2");
    EXPECT_EQ(get("PENDING"), "p");

    // A full store: refused, nothing written.
    config_fill();
    Image before, after;
    ASSERT_TRUE(get_file(kF2, &before));
    EXPECT_EQ(ConfigSetCommit("NEW", "x"), CONFIG_FULL);
    EXPECT_EQ(get("NEW"), "<2>");
    ASSERT_TRUE(get_file(kF2, &after));
    EXPECT_EQ(before, after);
}

TEST_F(ConfigStore, KillDuringCommitsLosesNothingCommittedBefore) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        std::string pad(90, 'p');
        for (uint32_t i = 1;; i++) {
            (void)ConfigSetParam("COUNT", std::to_string(i).c_str());
            (void)ConfigSetParam("PAD", (pad + std::to_string(i % 7)).c_str());
            if (ConfigCommit() != 0) _exit(3);
            if (write(p[1], &i, sizeof i) != sizeof i) _exit(4);
        }
    }
    close(p[1]);
    uint32_t last = 0, v;
    while (last < 40 && read(p[0], &v, sizeof v) == sizeof v) last = v;
    kill(pid, SIGKILL);
    int st;
    waitpid(pid, &st, 0);
    close(p[0]);
    ASSERT_TRUE(WIFSIGNALED(st)) << "the committing child ended on its own";
    ASSERT_GE(last, 40u);

    int rc = boot_load();  // may repair a torn file and reboot
    ASSERT_TRUE(rc == 0 || rc == PLAT_EXIT_RESTART) << rc;
    EXPECT_EQ(boot_load(), 0);
    _ConfigLoadFile();
    std::string got = get("COUNT");
    ASSERT_NE(got[0], '<') << got;
    EXPECT_GE(std::stoul(got), last);
}

}  // namespace
