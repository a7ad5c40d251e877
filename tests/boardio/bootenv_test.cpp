// Boot-environment access, thread-name registry, fault log and symbol map.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/brd_bootenv.h"
#include "plat/plat_dev.h"
#include "plat/plat_eth.h"

namespace {

// Runs the boot-environment, flash and thread-name calls, then the fault-log and symbol-map calls,
// and checks return codes together with the data. The fixture starts the device once before its
// first case and closes the shared descriptor after the last. The fault-log tests write their own
// log, and the text that record() builds is also the expected answer; the symbol test likewise
// writes its own map. Cases change state step by step, so the order of calls inside each one
// matters.
class BootEnv : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(plat_dev_start(), 0); }
    static void TearDownTestSuite() {
        if (g_fdEnvMan >= 0) plat_dev_close(g_fdEnvMan);
        g_fdEnvMan = -1;
    }
};

TEST_F(BootEnv, VariablesByNameAndIndex) {
    // Index -1 looks the variable up by the name in the buffer. The value starts as "stale" so
    // that an untouched buffer cannot pass for an empty answer.
    char name[EVM_TEXT_SIZE] = "no_such_variable", value[EVM_TEXT_SIZE] = "stale";
    EXPECT_EQ(getbootenv(name, value, -1), 0);
    EXPECT_STREQ(value, "") << "an absent variable reads empty";

    EXPECT_EQ(setbootenv("zk_test", "hello"), 0);
    std::strcpy(name, "zk_test");
    EXPECT_EQ(getbootenv(name, value, -1), 0);
    EXPECT_STREQ(value, "hello");

    // Walking the block by index finds it with its name.
    bool found = false;
    // With an index of 0 or more the call fills in both buffers. The first non-zero return ends
    // the walk, and 200 bounds it in case none comes.
    for (int i = 0; i < 200 && !found; i++) {
        char n[EVM_TEXT_SIZE] = "", v[EVM_TEXT_SIZE] = "";
        if (getbootenv(n, v, i) != 0) break;
        found = std::strcmp(n, "zk_test") == 0 && std::strcmp(v, "hello") == 0;
    }
    EXPECT_TRUE(found);

    EXPECT_EQ(setbootenv("zk_test", ""), 0) << "an empty value deletes";
    std::strcpy(name, "zk_test");
    EXPECT_EQ(getbootenv(name, value, -1), 0);
    EXPECT_STREQ(value, "");
}

TEST_F(BootEnv, BadArgumentsAndReadOnlyNames) {
    char v[EVM_TEXT_SIZE];
    EXPECT_EQ(getbootenv(nullptr, v, -1), -1);
    EXPECT_EQ(setbootenv("", "x"), -1);
    EXPECT_EQ(setbootenv(nullptr, "x"), -1);
    EXPECT_EQ(setbootenv("a", nullptr), -1);
    EXPECT_EQ(setbootenv(std::string(300, 'n').c_str(), "x"), -1) << "longer than the device takes";
    EXPECT_EQ(setbootenv("a", std::string(300, 'v').c_str()), -1);
    // A read-only name that exists is refused by the device.
    char n[EVM_TEXT_SIZE] = "board_version";
    ASSERT_EQ(getbootenv(n, v, -1), 0);
    // The variable may be present or not. If it reads empty, the first write is accepted and the
    // second gets -3, so the name can be set once and not changed after that.
    if (v[0] != 0) {
        EXPECT_EQ(setbootenv("board_version", "x"), -3);
    } else {
        EXPECT_EQ(setbootenv("board_version", "1.0"), 0);
        EXPECT_EQ(setbootenv("board_version", "x"), -3);
    }
}

TEST_F(BootEnv, FlashSectors) {
    int env = getflashsectorenv();
    ASSERT_GT(env, 0);
    int size = getflashsectorsize(static_cast<uint32_t>(env));
    ASSERT_GT(size, 0);
    EXPECT_EQ(getflashsectorsize(0x400000 + 1), -2) << "beyond the 4 MB flash";
    std::vector<uint8_t> buf(static_cast<size_t>(size));
    EXPECT_EQ(getflashsectordata(static_cast<uint32_t>(env), static_cast<uint32_t>(size), buf.data()), size);
    // A sector in the middle of the flash: programmed and read back.
    const uint32_t at = 0x200000;
    int ssz = getflashsectorsize(at);
    ASSERT_GT(ssz, 0);
    std::vector<uint8_t> pat(static_cast<size_t>(ssz));
    // The product is cut to a byte (i = 37 gives 259, stored as 3), so neighbouring bytes differ
    // and a shifted or partial copy shows.
    for (size_t i = 0; i < pat.size(); i++) pat[i] = static_cast<uint8_t>(i * 7);
    // The sector's old contents are put back at the end. The read is an ASSERT because after a
    // failed one the restore would write zeros.
    std::vector<uint8_t> keep(pat.size());
    ASSERT_EQ(getflashsectordata(at, static_cast<uint32_t>(ssz), keep.data()), ssz);
    EXPECT_EQ(setflashsectordata(at, static_cast<uint32_t>(ssz), pat.data()), ssz);
    std::vector<uint8_t> back(pat.size());
    EXPECT_EQ(getflashsectordata(at, static_cast<uint32_t>(ssz), back.data()), ssz);
    EXPECT_EQ(back, pat);
    // pat holds one sector only, so the refusal has to come from the length, before the data is
    // used.
    EXPECT_LT(setflashsectordata(at, static_cast<uint32_t>(ssz) * 2, pat.data()), 0) << "larger than the sector";
    setflashsectordata(at, static_cast<uint32_t>(ssz), keep.data());
    uint32_t regs[EMAC_REG_COUNT];
    EXPECT_EQ(getemacreg(regs), 0);
    EXPECT_EQ(getemacreg(nullptr), -1);
}

// ---- Thread names ----

std::vector<std::pair<int, std::string>> list_threads() {
    std::vector<std::pair<int, std::string>> out;
    for (int n = 0; n < 100; n++) {
        // Both numbers go in and come out: pid enters as the list index and returns as the process
        // id, len enters as the room and returns as the name's length. They are therefore set anew
        // on each pass; -3 marks the end of the list.
        int pid = n, len = 64;
        char name[64];
        int r = getthreadname(&pid, name, &len);
        if (r == -3) break;
        EXPECT_EQ(r, 0);
        EXPECT_EQ(static_cast<size_t>(len), std::strlen(name));
        out.emplace_back(pid, name);
    }
    return out;
}

bool listed(const std::string& name) {
    for (auto& e : list_threads())
        if (e.second == name) return true;
    return false;
}

TEST(ThreadNames, RegisterListAndRemove) {
    ASSERT_EQ(setthreadname("tn_main"), 0);
    // The handle is kept past join(), because the worker's entry outlasts its thread and is later
    // removed by this value.
    pthread_t other{};
    std::thread t([&] {
        other = pthread_self();
        EXPECT_EQ(setthreadname("tn_worker"), 0);
    });
    t.join();
    auto all = list_threads();
    std::set<std::string> names;
    for (auto& e : all) {
        names.insert(e.second);
        EXPECT_EQ(e.first, getpid());
    }
    EXPECT_TRUE(names.count("tn_main") && names.count("tn_worker"));
    // A name longer than the caller's room is cut to fit.
    int pid = 0, len = 4;
    char small[4];
    ASSERT_EQ(getthreadname(&pid, small, &len), 0);
    // The room of 4 includes the terminator, which leaves three characters at most: "tn_main"
    // would become "tn_".
    EXPECT_LE(std::strlen(small), 3u);

    EXPECT_EQ(delthreadname(static_cast<unsigned long>(other)), 0) << "by handle";
    EXPECT_FALSE(listed("tn_worker"));
    EXPECT_EQ(delthreadname(0), 0) << "the calling thread";
    EXPECT_FALSE(listed("tn_main"));
    EXPECT_EQ(delthreadname(0), -2) << "already gone";
    // pid still holds the process id from the earlier call and would count as an index. Setting
    // both again leaves the null name as the one wrong argument.
    pid = 0;
    len = 10;
    EXPECT_EQ(getthreadname(&pid, nullptr, &len), -1);
}

TEST(ThreadNames, TimeDifferenceAndRevisionReachTheDriver) {
    plat_eth_clear_records();
    EXPECT_EQ(settimedifference(-2), 0);
    auto r = plat_eth_records();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].cmd, SIOC_TIMEDIFF);
    EXPECT_EQ(r[0].ifname, "eth0");
    // -2 as a 32-bit two's complement number is 0xFFFFFFFE, sent with the highest byte first.
    EXPECT_EQ(std::vector<uint8_t>(r[0].data, r[0].data + 4), (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFE}))
        << "signed, big-endian";
    EXPECT_EQ(setrevision("1.0Jd"), 0);
    EXPECT_EQ(setrevision(nullptr), -2);
}

// ---- Fault log ----

std::string head(int i) {
    // Head lines longer than any fixed line buffer.
    return "=== Fault Time : 2026-12-21 10:" + std::to_string(i) + " " + std::string(300, 'h') + "\n";
}

// Builds one record: head, pid line, optional PC line, optional stack dump, closing line. The PC
// is "0000" followed by 1000 + i, so record 3 has the eight digits 00001003.
std::string record(int i, bool pc, bool dump) {
    std::string r = head(i);
    r += "pid " + std::to_string(i) + " zelk\n";
    if (pc) r += "PC is at 0000" + std::to_string(1000 + i) + "\n";
    if (dump) r += "\rSP-dump Start: 0xbe000000\n 00000001 00000002\n 00000003\n\rSP-dump End:\n";
    r += "end of " + std::to_string(i) + "\n";
    return r;
}

// Replaces the log with records 0 to records - 1. Those with i % 3 == 2 (2, 5, 8 and so on) get no
// PC line; all get a dump.
void write_log(int records) {
    std::ofstream f(FAULT_LOG_PATH, std::ios::trunc);
    for (int i = 0; i < records; i++) f << record(i, i % 3 != 2, true);
}

std::string read_file(const char* p) {
    std::ifstream f(p);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(FaultLog, CountsSizesAndReadsRecords) {
    write_log(5);
    // The first argument picks the task: -1 counts, -2 gives a buffer size, -3 deletes, -4 fetches
    // the PC of the record named by the second argument. From 0 up it is the first record to read,
    // and the second argument is how many.
    EXPECT_EQ(getfaultlog(-1, 0, nullptr, 0, 0), 5);
    int size = getfaultlog(-2, 0, nullptr, 0, 0);
    // Records 0, 1, 3 and 4 are equally long and record 2 is shorter, so this is the longest
    // record plus 80 bytes.
    EXPECT_EQ(size, static_cast<int>(record(4, true, true).size()) + 80) << "head line counted in every record";

    std::vector<char> buf(static_cast<size_t>(size));
    int n = getfaultlog(3, 1, buf.data(), size, 0);
    std::string want = head(3) + "pid 3 zelk\nPC is at 00001003\nend of 3\n";
    ASSERT_EQ(n, static_cast<int>(want.size()));
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), want) << "stack dump left out";
    n = getfaultlog(0, 1, buf.data(), size, 1);
    EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(n)), record(0, true, true)) << "first record, dump kept";

    std::vector<char> big(8192);
    n = getfaultlog(3, 2, big.data(), static_cast<int>(big.size()), 1);
    EXPECT_EQ(std::string(big.data(), static_cast<size_t>(n)), record(3, true, true) + record(4, true, true));

    // The buffer length bounds the copy.
    std::vector<char> tiny(40, 'x');
    EXPECT_EQ(getfaultlog(1, 1, tiny.data(), static_cast<int>(tiny.size()), 1), -4);
    // The room is one record plus 80 bytes. Record 1 fits and record 2 does not, so the answer is
    // the length of record 1 alone; an error comes only when not even the first fits, as above.
    n = getfaultlog(1, 2, buf.data(), size, 1);
    EXPECT_EQ(n, static_cast<int>(record(1, true, true).size())) << "only what fits";

    EXPECT_EQ(getfaultlog(5, 1, buf.data(), size, 0), -3);
    EXPECT_EQ(getfaultlog(1, 0, buf.data(), size, 0), -2);

    // Eight digits and the terminator.
    char pc[9];
    EXPECT_EQ(getfaultlog(-4, 1, pc, sizeof pc, 0), 8);
    EXPECT_STREQ(pc, "00001001");
    EXPECT_EQ(getfaultlog(-4, 2, pc, sizeof pc, 0), -4) << "record without a PC line";
    EXPECT_EQ(getfaultlog(-4, 7, pc, sizeof pc, 0), -3);
    EXPECT_EQ(getfaultlog(-4, -1, pc, sizeof pc, 0), -2);

    // The delete call itself returns -1, so its effect shows in the count after it, which is no
    // longer 5.
    EXPECT_EQ(getfaultlog(-3, 0, nullptr, 0, 0), -1);
    EXPECT_EQ(getfaultlog(-1, 0, nullptr, 0, 0), -1) << "deleted";
}

TEST(FaultLog, CutToTheNewestRecords) {
    write_log(25);
    EXPECT_EQ(resizefaultlog(0), -1);
    ASSERT_EQ(resizefaultlog(20), 0);
    std::string want;
    // Cutting 25 records to 20 drops 0 to 4. The PC rule must stay the same as in write_log(), or
    // the texts differ.
    for (int i = 5; i < 25; i++) want += record(i, i % 3 != 2, true);
    EXPECT_EQ(read_file(FAULT_LOG_PATH), want);
    EXPECT_EQ(resizefaultlog(20), 20) << "nothing more to cut";
    EXPECT_EQ(read_file(FAULT_LOG_PATH), want);
    // Leaves an empty file, which gives the same -2 as a missing one.
    std::ofstream(FAULT_LOG_PATH, std::ios::trunc).close();
    EXPECT_EQ(resizefaultlog(20), -2);
    std::remove(FAULT_LOG_PATH);
    EXPECT_EQ(resizefaultlog(20), -2);
}

TEST(SymbolMap, FindsTheSymbolHoldingAnAddress) {
    {
        // The inner block closes the stream, so the map is written out before getsymbol() reads
        // it.
        std::ofstream f(SYMBOL_MAP_PATH, std::ios::trunc);
        f << "00008000 T _start\n00008100 T main\n00009000 t helper\n0000a000 A _end\n\n";
    }
    char line[64];
    // The match is the last symbol at or below the address: 80ff lies between 8000 and 8100 and
    // gives _start. r is the length of the map line, 17 for "00008000 T _start", or a negative
    // code: -3 past the last symbol, -4 before the first or for text that is no address.
    struct Case {
        const char* addr;
        int r;
        const char* line;
    } cases[] = {
        {"00008100", 15, "00008100 T main"},
        {"000080ff", 17, "00008000 T _start"},
        {"00009abc", 17, "00009000 t helper"},
        {"0000b000", -3, nullptr},
        {"00001000", -4, nullptr},
        {"zz", -4, nullptr},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.addr);
        EXPECT_EQ(getsymbol(c.addr, line, sizeof line), c.r);
        if (c.line) {
            EXPECT_STREQ(line, c.line);
        }
    }
    EXPECT_EQ(getsymbol("00008100", line, 6), 5) << "cut to the caller's room";
    {
        std::ofstream f(SYMBOL_MAP_PATH, std::ios::trunc);
        f << "00008000 T _start\n";
    }
    // A map of one line gives -2 even for that symbol's own address; a missing map gives -1.
    EXPECT_EQ(getsymbol("00008000", line, sizeof line), -2);
    std::remove(SYMBOL_MAP_PATH);
    EXPECT_EQ(getsymbol("00008000", line, sizeof line), -1);
}

}  // namespace
