// Transfer of a station's messages on a whole hosted board: the control-board
// peer registers the board (slot 5, an A-law nation), records two messages
// of the simulated DSP's voice pattern for station 201 and one for another
// station, and sends command 170 for an FTP server (pyftpdlib) on the
// control board's side of the board's eth0; the board answers 0xA8 at once
// and the server holds "<n>_5.pcm" files whose header equals the recorded
// one and whose voice is the recorded voice as µ-law.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ftp_support.h"
#include "tests/peer/hosted_peer.h"
#include "tests/peer/tarn_peer.h"
#include "tests/support/board.h"
#include "voicemail/g711.h"
#include "web/ftp_client.h"

namespace {

constexpr uint32_t kCh0 = 0xDDCCBBAA;  // call id of channel 0
constexpr size_t kVoice = 4 * 2048;     // whole blocks: all of it reaches the file while recording

bool send(tarnpeer::Peer* peer, uint8_t type, const std::vector<uint8_t>& body) {
    return tarnpeer::send_board_msg(peer, kCh0, type, body);
}

// Records message `num` of the station (physical number) on channel 0.
void record(TestBoard& b, tarnpeer::Peer* peer, uint16_t num, uint16_t station) {
    ASSERT_TRUE(send(peer, 161, {1, uint8_t(num >> 8), uint8_t(num), 1, 6, uint8_t(station >> 8), uint8_t(station),
                                 0, 0, 0, 7}));
    std::vector<uint8_t> got;
    for (int waited = 0; waited < kTestWaitMs; waited += 20) {
        got = b.message_file(num);
        if (got.size() >= 132 + kVoice) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(got.size(), 132 + kVoice) << b.console();
    ASSERT_TRUE(send(peer, 162, {}));
    std::vector<uint8_t> m;
    ASSERT_TRUE(tarnpeer::next_board_msg(peer, 0xA2, &m, kTestWaitMs));
}

const char* ip_tool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "/usr/sbin/ip";
}

}  // namespace

TEST(BoardFtp, StationMessagesReachTheVoiceServer) {
    TestBoard b;
    b.options().tick_ms = 1;
    b.options().env.push_back("ZELK_DSPSIM_RECORD_BYTES=" + std::to_string(kVoice));
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    std::unique_ptr<tarnpeer::Peer> peer = tarnpeer::hosted_peer(b.hb(), &err);
    ASSERT_TRUE(peer) << err;
    // The voice server on the board's own network (eth0: 192.168.1.20/24).
    ASSERT_EQ(hb_run_in_netns(b.hb().ctl_netns, {ip_tool(), "addr", "replace", "192.168.1.1/24", "dev", "tarn0"}), 0);
    ASSERT_EQ(hb_run_in_netns(b.hb().ctl_netns, {ip_tool(), "link", "set", "tarn0", "up"}), 0);

    std::vector<uint8_t> m;
    ASSERT_TRUE(tarnpeer::next_board_msg(peer.get(), 31, &m, kTestWaitMs));
    // Registration answer: WAN MAC, slot 5, an A-law nation.
    ASSERT_TRUE(tarnpeer::send_board_msg(peer.get(), 0xFEFEFEFE, 31,
                                         {1, 6, 0x02, 0x5a, 0x4b, 0x00, 0x00, 0x02, 72, 2, 0x00, 0x05, 18, 2, 0x00,
                                          0x52}));
    ASSERT_TRUE(tarnpeer::next_board_msg(peer.get(), 0, &m, kTestWaitMs));
    ASSERT_TRUE(send(peer.get(), 66, {}));  // connect the voice
    ASSERT_NO_FATAL_FAILURE(record(b, peer.get(), 21, 201));
    ASSERT_NO_FATAL_FAILURE(record(b, peer.get(), 22, 202));
    ASSERT_NO_FATAL_FAILURE(record(b, peer.get(), 23, 201));
    const std::vector<uint8_t> m21 = b.message_file(21), m23 = b.message_file(23);

    // The board's first MAC names the user (a fresh hosted board's boot
    // environment holds 02:5a:4b:00:00:01).
    const std::string mac = "025a4b000001";
    FtpServer srv("board", "", "user " + mac, "mobkelin", "192.168.1.1", b.hb().ctl_netns);
    ASSERT_TRUE(srv.ok());
    const uint16_t port = srv.port();
    ASSERT_TRUE(send(peer.get(), 170, {6, 2, 1, 0, 1, 2, 0, 201, 4, 4, 192, 168, 1, 1, 5, 2, uint8_t(port >> 8),
                                       uint8_t(port), 15, 2, 0x12, 0x34}));
    ASSERT_TRUE(tarnpeer::next_board_msg(peer.get(), 0xA8, &m, kTestWaitMs));
    // Slot element first, then the event's 23 bytes; result 1 (accepted).
    ASSERT_EQ(m.size(), 9u + 4 + 23);
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9 + 4, m.begin() + 9 + 8), (std::vector<uint8_t>{6, 2, 1, 0}));
    EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9 + 4 + 16, m.end()),
              (std::vector<uint8_t>{15, 2, 0x12, 0x34, 7, 1, 1}));

    ASSERT_TRUE(srv.wait_log("QUIT")) << srv.log() << b.console();
    // Within a partition the higher number goes first; the recordings may
    // have gone to different partitions.
    const std::string head = "USER user " + mac + "\nPASS mobkelin\nTYPE I\nPASV\nSTOR ";
    const std::string log = srv.log();
    EXPECT_TRUE(log == head + "23_5.pcm\nPASV\nSTOR 21_5.pcm\nQUIT TRUE\n" ||
                log == head + "21_5.pcm\nPASV\nSTOR 23_5.pcm\nQUIT TRUE\n")
        << log;
    for (const auto& [name, msg] : {std::make_pair("21_5.pcm", m21), std::make_pair("23_5.pcm", m23)}) {
        SCOPED_TRACE(name);
        std::string want(msg.begin(), msg.end());
        for (size_t i = 132; i < want.size(); i++) want[i] = static_cast<char>(ConvertAtoUlaw(uint8_t(want[i])));
        const std::string got = srv.file(name);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "the recorded header, the voice as µ-law";
    }
    EXPECT_EQ(srv.file("22_5.pcm"), "") << "another station's message stays";
    EXPECT_EQ(b.status().find("boot 2"), std::string::npos) << "the board ran throughout";
    for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:"})
        EXPECT_EQ(b.output().find(report), std::string::npos) << b.output();
    b.stop();
}

// The upgrade command with the FTP method: the board fetches "47Q" from the
// control board's FTP server (port 21 of 10.1.1.1) in passive mode, applies
// the signed archive and restarts.
TEST(BoardFtp, UpgradeCommandFetchesAndAppliesAnArchive) {
    // The restart ends the board program with threads still unjoined; a
    // thread-sanitized board would report them at its exit instead of
    // restarting. Data races are still reported.
    if (const char* t = getenv("TSAN_OPTIONS")) setenv("TSAN_OPTIONS", (std::string(t) + ":report_thread_leaks=0").c_str(), 1);
    TestBoard b;
    b.options().tick_ms = 1;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    std::unique_ptr<tarnpeer::Peer> peer = tarnpeer::hosted_peer(b.hb(), &err);
    ASSERT_TRUE(peer) << err;
    ASSERT_TRUE(tarnpeer::register_hosted_board(peer.get(), kTestWaitMs));

    FtpServer srv("boardup", "prelude", "user 025a4b000002", "mobkelin", "10.1.1.1", b.hb().ctl_netns, 21);
    ASSERT_TRUE(srv.ok());
    em_run({"/bin/mkdir", "-p", "/tmp/boardup-src"});
    std::ofstream("/tmp/boardup-src/ftp-upgrade.conf") << "fetched by FTP\n";
    std::string out;
    ASSERT_EQ(em_run({ZELK_BIN_DIR "/hosted/zelk-romtool", "-o", "/tmp/ftp-boardup/47Q",
                      "etc:/tmp/boardup-src/ftp-upgrade.conf"},
                     &out),
              0)
        << out;
    // Method FTP (IE 4 = 2), passive (IE 3 = 1), the board's archive.
    ASSERT_TRUE(send(peer.get(), 8, {4, 1, 2, 3, 1, 1}));
    ASSERT_TRUE(srv.wait_log("QUIT")) << b.console();
    EXPECT_EQ(srv.log(), "USER user 025a4b000002\nPASS mobkelin\nTYPE I\nPASV\nRETR 47Q\nQUIT TRUE\n");
    EXPECT_EQ(slurp("/tmp/ftp-boardup.log.data"), "025a4b000002\n") << "the WAN MAC before the file";
    ASSERT_TRUE(b.wait_status("boot 2")) << b.status();
    std::string conf;
    for (int i = 0; i < kTestWaitMs / 20 && conf.empty(); i++) {
        pid_t pid = b.zelk_pid();
        if (pid > 0) conf = slurp("/proc/" + std::to_string(pid) + "/root/etc/ftp-upgrade.conf");
        if (conf.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(conf, "fetched by FTP\n") << "the archive was applied";
    for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:"})
        EXPECT_EQ(b.output().find(report), std::string::npos) << b.output();
    b.stop();
}
