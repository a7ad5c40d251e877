// The TFTP client: its CRC-32, the read request, block receive in both
// variants against the tests' misbehaving server (crc_tftpd.py) and Debian's
// tftpd-hpa, request repetition and time-out on the test's own clock, the
// server's error packet and the end packets.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/support/console_text.h"
#include "tests/tftp/tftpd_support.h"
#include "web/tftp_client.h"

namespace {

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);
constexpr const char* kDir = "/tmp/tftproot";

std::string pattern(size_t n) {
    std::string s(n, 0);
    for (size_t i = 0; i < n; i++) s[i] = char((i * 7 + i / 512) & 0xFF);
    return s;
}

void put_file(const std::string& name, const std::string& data) {
    mkdir(kDir, 0755);
    std::ofstream(std::string(kDir) + "/" + name, std::ios::binary | std::ios::trunc) << data;
}

std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string o;
    for (unsigned char c : s) {
        o += d[c >> 4];
        o += d[c & 15];
    }
    return o;
}

// Reads until a read gives 0; the data, and the size of each read.
std::string read_all(TftpHandle* h, bool crc, std::vector<int>* sizes = nullptr) {
    std::string got;
    std::vector<uint8_t> buf(2048);
    for (int i = 0; i < 1000; i++) {
        int n = crc ? TftpReadWithCRC(h, buf.data(), int(buf.size())) : TftpRead(h, buf.data(), int(buf.size()));
        if (sizes) sizes->push_back(n);
        if (n == 0) break;
        got.append(reinterpret_cast<char*>(buf.data()), size_t(n));
    }
    return got;
}

int state_of(TftpHandle* h) { return int(TftpStatus(h) >> 16); }
int error_of(TftpHandle* h) { return int(TftpStatus(h) & 0xFFFF); }

TEST(TftpCrc, MsbFirstWithoutInversionAndNotZlibs) {
    struct {
        const char* text;
        uint32_t init, want;
    } cases[] = {{"123456789", 0, 0x89A1897Fu}, {"abc", 0, 0x2C17398Cu}, {"", 0x1234u, 0x1234u}};
    for (auto& c : cases) EXPECT_EQ(EccCrc32(c.init, c.text, std::strlen(c.text)), c.want) << c.text;
    EXPECT_NE(EccCrc32(0, "abc", 3), uint32_t(crc32(0, reinterpret_cast<const Bytef*>("abc"), 3)));
    EXPECT_EQ(gadw_EccCrc32Table[1], 0x04C11DB7u);
    // Start values chain: the CRC of a whole is that of its second half
    // started from the first half's.
    EXPECT_EQ(EccCrc32(EccCrc32(0, "1234", 4), "56789", 5), 0x89A1897Fu);
}

// A server socket of the test itself on port 69: the test sees every packet
// the client sends, and when.
struct FakeServer {
    int fd = -1;
    FakeServer() {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(69);
        a.sin_addr.s_addr = kLoopback;
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    }
    ~FakeServer() { close(fd); }
    // One waiting packet (empty when none); its sender in *from.
    std::string take(sockaddr_in* from = nullptr, int wait_ms = 0) {
        pollfd p{fd, POLLIN, 0};
        if (wait_ms > 0) poll(&p, 1, wait_ms);
        char buf[2048];
        sockaddr_in f{};
        socklen_t fl = sizeof f;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&f), &fl);
        if (from) *from = f;
        return n > 0 ? std::string(buf, size_t(n)) : std::string();
    }
};

// The test's clock: each 10 ms poll pause advances it without waiting, and
// the packets the client sent meanwhile are stamped with it.
struct PollClock {
    static FakeServer* server;
    static long now_ms;
    static std::vector<std::pair<long, std::string>> sent;
    static void sleep(int ms) {
        for (std::string p; !(p = server->take()).empty();) sent.emplace_back(now_ms, p);
        now_ms += ms;
    }
};
FakeServer* PollClock::server;
long PollClock::now_ms;
std::vector<std::pair<long, std::string>> PollClock::sent;

TEST(TftpClient, SilentServerGetsRequestsAtZeroAndEverySevenAndAHalfSecondsThenTimesOut) {
    FakeServer srv;
    PollClock::server = &srv;
    PollClock::now_ms = 0;
    PollClock::sent.clear();
    g_pfTftpPollSleep = PollClock::sleep;
    ConsoleText con;
    TftpHandle* h = TftpOpen(kLoopback, "47Qupgrade.rom");
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buf(2048);
    EXPECT_EQ(TftpReadWithCRC(h, buf.data(), 2048), 0);
    PollClock::sleep(0);
    g_pfTftpPollSleep = [](int ms) { usleep(unsigned(ms) * 1000); };
    EXPECT_EQ(state_of(h), TFTP_FAILED);
    EXPECT_EQ(error_of(h), TFTP_ERR_TIMEOUT);
    const std::string rrq = std::string("\0\1" "47Qupgrade.rom\0octet\0", 23);
    std::vector<long> at;
    std::vector<std::string> other;
    for (auto& s : PollClock::sent) {
        if (s.second == rrq)
            at.push_back(s.first);
        else
            other.push_back(hex(s.second));
    }
    ASSERT_EQ(at.size(), 4u);
    const long want[4] = {0, 7500, 15000, 22500};
    for (int i = 0; i < 4; i++) EXPECT_NEAR(at[i], want[i], 20) << i;
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(other[0], "000500000000");  // error code 0, empty message
    EXPECT_NEAR(PollClock::sent.back().first, 30000, 20);
    // Further reads give 0 at once and send nothing.
    EXPECT_EQ(TftpReadWithCRC(h, buf.data(), 2048), 0);
    EXPECT_TRUE(srv.take().empty());
    TftpClose(h);
    std::string t = con.take();
    EXPECT_NE(t.find("TftpRead failed\r\n"), std::string::npos);
    EXPECT_NE(t.find("Sending ERROR 0\r\n"), std::string::npos);
}

TEST(TftpClient, WorkedBlockIsTakenAndEndPacketsGoFiveTimesToTheSendersPort) {
    FakeServer srv;
    ConsoleText con;
    TftpHandle* h = TftpOpen(kLoopback, "abc");
    ASSERT_NE(h, nullptr);
    sockaddr_in client{};
    ASSERT_EQ(srv.take(&client, 2000), std::string("\0\1abc\0octet\0", 12));
    // The block comes from a port of its own, as servers do.
    int xfer = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = kLoopback;
    ASSERT_EQ(bind(xfer, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    const uint8_t block[] = {0x00, 0x03, 0x00, 0x01, 0x2C, 0x17, 0x39, 0x8C, 0x61, 0x62, 0x63};
    ASSERT_EQ(sendto(xfer, block, sizeof block, 0, reinterpret_cast<sockaddr*>(&client), sizeof client), 11);
    std::vector<uint8_t> buf(2048);
    ASSERT_EQ(TftpReadWithCRC(h, buf.data(), 2048), 3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf.data()), 3), "abc");
    EXPECT_EQ(state_of(h), TFTP_DONE);
    TftpUpgradeOK(h);
    pollfd p{xfer, POLLIN, 0};
    std::vector<std::string> got;
    while (poll(&p, 1, 500) > 0) {
        char b[64];
        ssize_t n = recv(xfer, b, sizeof b, 0);
        if (n <= 0) break;
        got.push_back(hex(std::string(b, size_t(n))));
    }
    close(xfer);
    TftpClose(h);
    std::vector<std::string> want = {"00040001"};
    for (int i = 0; i < 5; i++) want.push_back("00040000ffff");
    EXPECT_EQ(got, want);
    EXPECT_TRUE(srv.take().empty());  // nothing more to port 69
    EXPECT_NE(con.take().find("Tftp - received last block\r\n"), std::string::npos);
}

TEST(TftpClient, OpenRefusesBadArguments) {
    const std::string long_name(64, 'a');
    struct {
        uint32_t server;
        const char* name;
    } refused[] = {{kLoopback, nullptr}, {kLoopback, long_name.c_str()}, {0, "f"}, {0xFFFFFFFFu, "f"}};
    for (auto& r : refused) EXPECT_EQ(TftpOpen(r.server, r.name), nullptr);
    FakeServer srv;
    const std::string name63(63, 'b');
    TftpHandle* h = TftpOpen(kLoopback, name63.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(srv.take(nullptr, 2000).size(), 63u + 9u);
    EXPECT_EQ(state_of(h), TFTP_REQ_SENT);
    TftpClose(h);
}

TEST(TftpClientDeath, ForeignHandleOrBadBufferIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TftpHandle fake{};
    std::vector<uint8_t> buf(2048);
    EXPECT_DEATH(TftpRead(&fake, buf.data(), 2048), "tftp:");
    FakeServer srv;
    TftpHandle* h = TftpOpen(kLoopback, "x");
    ASSERT_NE(h, nullptr);
    EXPECT_DEATH(TftpRead(h, buf.data(), 1500), "tftp:");
    TftpClose(h);
}

// Transfers from the misbehaving server: what the client returns, what it
// acknowledged, and what it printed.
struct ModeCase {
    const char* mode;
    size_t size;
    int acks_of_1;       // acknowledgements of block 1 the server got
    const char* text;    // printed by the client
};

class TftpModes : public ::testing::TestWithParam<ModeCase> {};

TEST_P(TftpModes, FileArrivesWholeAndOnlyGoodBlocksAreAcknowledged) {
    const ModeCase& c = GetParam();
    const std::string data = pattern(c.size);
    put_file("f.rom", data);
    TestTftpd srv;
    ASSERT_TRUE(srv.start({"--dir", kDir, "--mode", c.mode}, "/tmp/tftpd.log"));
    ConsoleText con;
    TftpHandle* h = TftpOpen(kLoopback, "f.rom");
    ASSERT_NE(h, nullptr);
    std::vector<int> sizes;
    const std::string got = read_all(h, true, &sizes);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(state_of(h), TFTP_DONE);
    TftpClose(h);
    srv.stop(3000);
    const std::string t = con.take();
    EXPECT_EQ(srv.count("xfer 00040001"), c.acks_of_1);
    const int blocks = int(c.size / 512) + 1;
    for (int b = 2; b <= blocks; b++) {
        char ack[32];
        std::snprintf(ack, sizeof ack, "xfer 0004%04x", b);
        EXPECT_EQ(srv.count(ack), 1) << ack;
    }
    EXPECT_NE(t.find(c.text), std::string::npos) << t;
    if (c.size % 512 == 0) {
        // The empty last block: its read gives 0 like the end.
        ASSERT_GE(sizes.size(), 3u);
        EXPECT_EQ(sizes[sizes.size() - 1], 0);
        EXPECT_EQ(sizes[sizes.size() - 2], 512);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TftpModes,
    ::testing::Values(ModeCase{"normal", 1300, 1, "Tftp - received block 2\r\n"},
                      ModeCase{"normal", 1024, 1, "Tftp - received last block\r\n"},
                      ModeCase{"badcrc", 1300, 1, "Tftp - bad CRC data received #1 \r\n"},
                      ModeCase{"dup", 1300, 2, "Tftp - re-acking block 1\r\n"},
                      ModeCase{"dropack", 1300, 2, "Tftp - duplicate block 1 rcvd\r\n"},
                      ModeCase{"stray", 1300, 1, "Tftp - received block 2\r\n"},
                      // The timed resend after block 1 acknowledges block 1.
                      ModeCase{"stall", 1300, 2, "Tftp - received block 2\r\n"}),
    [](const testing::TestParamInfo<ModeCase>& i) { return std::string(i.param.mode) + std::to_string(i.param.size); });

TEST(TftpClient, FileNotFoundEndsTheFirstRead) {
    TestTftpd srv;
    ASSERT_TRUE(srv.start({"--dir", kDir, "--mode", "notfound"}, "/tmp/tftpd.log"));
    ConsoleText con;
    TftpHandle* h = TftpOpen(kLoopback, "missing.rom");
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buf(2048);
    EXPECT_EQ(TftpReadWithCRC(h, buf.data(), 2048), 0);
    EXPECT_EQ(state_of(h), TFTP_FAILED);
    EXPECT_EQ(error_of(h), 1);
    TftpClose(h);
    EXPECT_NE(con.take().find("Tftp - file not found\r\n"), std::string::npos);
}

// The plain variant against Debian's TFTP server.
TEST(TftpClient, PlainVariantAgainstTftpdHpa) {
    const std::string data = pattern(5000);
    put_file("plain.bin", data);
    // The server looks its user up; the sandbox's /etc has none.
    if (access("/etc/passwd", F_OK) != 0) std::ofstream("/etc/passwd") << "root:x:0:0::/:/bin/sh\n";
    pid_t d = fork();
    if (d == 0) {
        execl("/usr/sbin/in.tftpd", "in.tftpd", "-L", "-4", "-u", "root", "-a", ":69", "-s", kDir,
              static_cast<char*>(nullptr));
        _exit(127);
    }
    usleep(300000);  // a request before the server is up is repeated at 7.5 s
    TftpHandle* h = TftpOpen(kLoopback, "plain.bin");
    ASSERT_NE(h, nullptr);
    const std::string got = read_all(h, false);
    kill(d, SIGTERM);
    waitpid(d, nullptr, 0);
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(state_of(h), TFTP_DONE);
    TftpClose(h);
}

}  // namespace
