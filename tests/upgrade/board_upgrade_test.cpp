// A whole hosted board upgraded over TFTP: the control-board peer registers
// the board and sends the upgrade command (method TFTP, fixed server), a
// TFTP server of the CRC kind in the control board's namespace serves a
// signed ROM archive, the board applies it, sends the end packets, and its
// hardware watchdog restarts it; after the restart the applied file is
// there, UPGRADE reads "NO", what an interrupted upgrade would have left is
// removed at the start, and the board registers again.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "core/configparam.h"
#include "core/dispatch.h"
#include "tests/peer/hosted_peer.h"
#include "tests/peer/tarn_peer.h"
#include "tests/support/board.h"
#include "tests/tftp/tftpd_support.h"
#include "tests/upgrade/upgrade_support.h"

namespace {

namespace fs = std::filesystem;

// A key of the board's stored configuration (its files read here).
std::string board_key(const std::string& root, const char* key) {
    for (const char* f : {"/home/config1", "/home/config2"}) {
        std::remove(f);
        if (fs::exists(root + f)) fs::copy_file(root + f, f);
    }
    _ConfigLoadFile();
    char v[CONFIG_MAX_TEXT + 1] = "";
    if (ConfigGetParam(key, v, sizeof v) != CONFIG_OK) return "<none>";
    return v;
}

TEST(BoardUpgrade, TftpUpgradeIsAppliedAndTheWatchdogRestartsTheBoard) {
    const std::string serve = "/tmp/tarn_tftp";
    fs::create_directories(serve);
    ASSERT_TRUE(make_etc_archive(serve + "/47Qzelk.rom", "upgraded_by_tftp", "new software\n"));

    TestBoard b;
    b.options().tick_ms = 1;
    // Long enough that a loaded machine's stall of the main loop (sanitizer
    // builds, parallel tests) is not taken for a board that stopped.
    b.options().watchdog_ms = 5000;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    std::unique_ptr<tarnpeer::Peer> peer = tarnpeer::hosted_peer(b.hb(), &err);
    ASSERT_TRUE(peer) << err;
    TestTftpd tftpd;
    // It waits for the end packets as long as a loaded board may take to
    // apply the archive.
    ASSERT_TRUE(tftpd.start({"--dir", serve, "--addr", "10.1.1.1", "--end-wait", "60"}, "/tmp/tarn_tftpd.log",
                            b.hb().ctl_netns));
    ASSERT_TRUE(tarnpeer::register_hosted_board(peer.get(), kTestWaitMs));

    // Strobed by the main loop, the watchdog lets the board run.
    std::this_thread::sleep_for(std::chrono::milliseconds(6000));
    EXPECT_EQ(b.status().find("watchdog restart"), std::string::npos);

    // What an earlier download or apply left (a staged archive, a part
    // file) goes at the next start.
    const std::string left[] = {b.hb().root + "/home/KQ47Qdown.rom",
                                b.hb().root + "/etc/cut.conf" + MERGE_PART_SUFFIX};
    for (const std::string& f : left) write_file(f, "left behind");

    // Server 10.1.1.1, the file, mode fixed, method TFTP.
    std::string name_ie = std::string("\x02\x0b") + "47Qzelk.rom";
    std::vector<uint8_t> body = {1, 4, 10, 1, 1, 1};
    for (char c : name_ie) body.push_back(uint8_t(c));
    for (uint8_t c : {3, 1, 1, 4, 1, 1}) body.push_back(c);
    ASSERT_TRUE(tarnpeer::send_board_msg(peer.get(), TARN_CALLID_CH0, TARN_UPGRADE, body));

    ASSERT_TRUE(b.wait_status("watchdog restart"))
        << b.status() << "\n---\n" << b.console() << "\n--- TFTP server ---\n" << read_file(tftpd.log);
    ASSERT_TRUE(b.wait_status("boot 2"));
    // The restarted board registers anew.
    std::vector<uint8_t> m;
    EXPECT_TRUE(tarnpeer::next_board_msg(peer.get(), 31, &m, kTestWaitMs));
    tftpd.stop(3000);
    EXPECT_EQ(tftpd.count("xfer 00040000ffff"), 5) << "the end packets";
    EXPECT_EQ(read_file(b.hb().root + "/etc/upgraded_by_tftp"), "new software\n");
    EXPECT_FALSE(exists(b.hb().root + "/home/_download.rom"));
    for (const std::string& f : left) EXPECT_FALSE(exists(f)) << f;
    const std::string root = b.hb().root;
    EXPECT_EQ(board_key(root, "UPGRADE"), "NO");
    for (const char* k : {"UPGR_SERV", "UPGR_FILENAME", "UPGR_METHOD", "UPGR_MODE"}) {
        const std::string v = board_key(root, k);
        EXPECT_TRUE(v.empty() || v == "<none>") << k << " = " << v;
    }
    b.stop();
}

}  // namespace
