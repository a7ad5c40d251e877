// The store commands on a whole hosted board, from the control-board peer:
// the USB backup into the stick directory given to the board, the station
// delete, delete-all of messages, the start-up check's greeting renaming
// and delete-all of greetings, seen in the files left and in the events.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/peer/hosted_peer.h"
#include "tests/peer/tarn_peer.h"
#include "tests/store/store_fixture.h"
#include "tests/support/board.h"

using namespace storetest;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kCh0 = 0xDDCCBBAA;

std::string temp_dir(const char* what) {
    std::string t = std::string("/tmp/") + what + "-XXXXXX";
    std::vector<char> b(t.begin(), t.end());
    b.push_back(0);
    return mkdtemp(b.data());
}

// The body of the board's next event of the type.
bool next_event(tarnpeer::Peer* peer, uint8_t type, std::vector<uint8_t>* body) {
    std::vector<uint8_t> m;
    if (!tarnpeer::next_board_msg(peer, type, &m, kTestWaitMs)) return false;
    body->assign(m.begin() + 9, m.end());
    return true;
}

class BoardStore : public ::testing::Test {
protected:
    void TearDown() override {
        b_.stop();
        for (auto& d : dirs_) fs::remove_all(d);
    }
    // Starts the board with the state prepared by `prepare` (host paths of
    // the state's partitions), registers it with the peer.
    void boot(const std::string& usb) {
        b_.options().tick_ms = 1;
        b_.options().state_dir = state_;
        b_.options().usb_dir = usb;
        std::string err;
        ASSERT_TRUE(b_.start(&err)) << err;
        peer_ = tarnpeer::hosted_peer(b_.hb(), &err);
        ASSERT_TRUE(peer_) << err;
        ASSERT_TRUE(tarnpeer::register_hosted_board(peer_.get(), kTestWaitMs));
    }
    // The state's partition folders, made; their common host path.
    std::string state_partitions() {
        const std::string nand = state_ + "/nand/mnt";
        for (const char* d : {"/nand1/stg", "/nand21", "/nand22", "/nand31", "/nand32"}) fs::create_directories(nand + d);
        return nand;
    }
    std::string on_board(const std::string& p) { return "/proc/" + std::to_string(b_.zelk_pid()) + "/root" + p; }
    // The board has removed the file (or still has it) within the wait.
    bool board_has(const std::string& p, bool want) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
        while (std::chrono::steady_clock::now() < end) {
            if (exists(on_board(p)) == want) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool send(uint8_t type, const std::vector<uint8_t>& body) {
        return tarnpeer::send_board_msg(peer_.get(), kCh0, type, body);
    }

    TestBoard b_;
    std::string state_ = temp_dir("store-board");
    std::vector<std::string> dirs_ = {state_};
    std::unique_ptr<tarnpeer::Peer> peer_;
};

TEST_F(BoardStore, ControlBoardCommandsOnTheStore) {
    const std::string nand = state_partitions();
    Msg m;
    put_message(nand + "/nand21/1.usr", m, 100);
    m.callee = "201";
    m.cli = "*55";
    m.preamble = "/mnt/nand31/2.pre";
    put_message(nand + "/nand22/2.usr", m, 300);
    put_bytes(nand + "/nand31/2.pre", 200, 7);
    m.callee = "300";
    m.preamble = "empty";
    m.cli = "";
    put_message(nand + "/nand21/3.usr", m, 10);
    m.callee = "200";
    m.hour = 9;
    put_message(nand + "/nand32/2000.usr", m, 10);
    for (const char* g : {"1_1.sys", "1_21.sys", "2_22.sys", "3_5.sys"}) put_bytes(nand + "/nand1/stg/" + g, 16, 1);
    const std::string stick = temp_dir("store-stick");
    dirs_.push_back(stick);
    boot(stick);

    // Command 46 is taken and changes nothing.
    ASSERT_TRUE(send(46, {2, 1, 5}));

    // USB backup: every message onto the stick, then event 0x30 with 0.
    ASSERT_TRUE(send(48, {}));
    std::vector<uint8_t> ev;
    ASSERT_TRUE(next_event(peer_.get(), 0x30, &ev)) << b_.output();
    EXPECT_EQ(ev, std::vector<uint8_t>{0}) << b_.output();
    EXPECT_EQ(slurp(stick + "/200/20120305_140709_201.wav").size(), 58u + 100);
    EXPECT_EQ(slurp(stick + "/201/20120305_140709_-55.wav").size(), 58u + 200 + 300);
    EXPECT_EQ(slurp(stick + "/300/20120305_140709_201.wav").size(), 58u + 10);
    EXPECT_EQ(slurp(stick + "/200/20120305_090709_201.wav").size(), 58u + 10);
    // The board's mount point is empty again.
    EXPECT_TRUE(fs::is_empty(on_board("/mnt/usb")));

    // Station delete 200..201: their messages and preamble go, 300 stays;
    // the memory state follows.
    ASSERT_TRUE(send(177, {21, 2, 0, 200, 22, 2, 0, 201}));
    ASSERT_TRUE(next_event(peer_.get(), 0x28, &ev));
    EXPECT_EQ(ev, std::vector<uint8_t>{0});
    for (const char* p : {"/mnt/nand21/1.usr", "/mnt/nand22/2.usr", "/mnt/nand31/2.pre", "/mnt/nand32/2000.usr"})
        EXPECT_FALSE(exists(on_board(p))) << p;
    EXPECT_TRUE(exists(on_board("/mnt/nand21/3.usr")));

    // Delete all messages before the start-up exchange: removed at once.
    ASSERT_TRUE(send(176, {}));
    EXPECT_TRUE(board_has("/mnt/nand21/3.usr", false));

    // The start-up check of a newer control board renames greetings 21/22.
    ASSERT_TRUE(send(33, {22, 72}));
    ASSERT_TRUE(next_event(peer_.get(), 0x21, &ev));
    EXPECT_TRUE(exists(on_board("/mnt/nand1/stg/1_71.sys")));
    EXPECT_FALSE(exists(on_board("/mnt/nand1/stg/1_21.sys")));
    EXPECT_TRUE(exists(on_board("/mnt/nand1/stg/2_72.sys")));
    EXPECT_FALSE(exists(on_board("/mnt/nand1/stg/2_22.sys")));
    ASSERT_TRUE(next_event(peer_.get(), 0x28, &ev));

    // Delete all greetings: none left, and the presence of each set is empty.
    ASSERT_TRUE(send(175, {}));
    for (int set = 1; set <= 3; set++) {
        ASSERT_TRUE(next_event(peer_.get(), 0x21, &ev)) << set;
        ASSERT_EQ(ev.size(), 33u);
        EXPECT_EQ(ev[0], set);
        EXPECT_EQ(std::vector<uint8_t>(ev.begin() + 1, ev.end()), std::vector<uint8_t>(32, 0));
    }
    for (const char* g : {"1_1.sys", "1_71.sys", "2_72.sys", "3_5.sys"})
        EXPECT_FALSE(exists(on_board(std::string("/mnt/nand1/stg/") + g))) << g;
}

TEST_F(BoardStore, BackupWithoutAStickReportsNoStick) {
    fs::create_directories(state_ + "/nand/mnt/nand21");
    put_message(state_ + "/nand/mnt/nand21/1.usr", Msg{}, 10);
    boot("");
    ASSERT_TRUE(b_.wait_console_open()) << b_.console();
    ASSERT_TRUE(send(48, {}));
    std::vector<uint8_t> ev;
    ASSERT_TRUE(next_event(peer_.get(), 0x30, &ev));
    EXPECT_EQ(ev, std::vector<uint8_t>{1});
    EXPECT_TRUE(b_.wait_console("USB mount fail")) << b_.console();
}

// Two backups onto a stick of 1 MB: the first takes every message, two of
// them of one name (the second with "_2"); then a message grown too large
// for the stick stops the second run, which keeps the first run's copy of
// it and leaves no partial file.
TEST_F(BoardStore, BackupKeepsSameNamedMessagesAndNeverLeavesAPartialFile) {
    const std::string nand = state_partitions();
    Msg m;
    put_message(nand + "/nand21/1.usr", m, 100, 1);
    put_message(nand + "/nand22/2.usr", m, 200, 2);  // the same station, caller, date and time
    m.hour = 15;
    put_message(nand + "/nand21/3.usr", m, 300 * 1024, 3);
    const std::string stick = temp_dir("store-stick");
    dirs_.push_back(stick);
    ASSERT_EQ(mount("tmpfs", stick.c_str(), "tmpfs", 0, "size=1024k"), 0);
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{stick};
    boot(stick);
    const std::vector<std::string> names = {"200/20120305_140709_201.wav", "200/20120305_140709_201_2.wav",
                                            "200/20120305_150709_201.wav"};
    auto on_stick = [&] {
        std::vector<std::string> v;
        for (const auto& e : fs::recursive_directory_iterator(stick))
            if (e.is_regular_file()) v.push_back(fs::relative(e.path(), stick).string());
        std::sort(v.begin(), v.end());
        return v;
    };

    ASSERT_TRUE(send(48, {}));
    std::vector<uint8_t> ev;
    ASSERT_TRUE(next_event(peer_.get(), 0x30, &ev)) << b_.output();
    EXPECT_EQ(ev, std::vector<uint8_t>{0});
    EXPECT_TRUE(b_.wait_console("3 files were copyed")) << b_.console();
    EXPECT_EQ(on_stick(), names);
    EXPECT_EQ(slurp(stick + "/" + names[0]).size(), 58u + 100);
    EXPECT_EQ(slurp(stick + "/" + names[1]).size(), 58u + 200);
    const std::vector<uint8_t> copy3 = slurp(stick + "/" + names[2]);
    ASSERT_EQ(copy3.size(), 58u + 300 * 1024);

    {
        std::ofstream grow(on_board("/mnt/nand21/3.usr"), std::ios::binary | std::ios::app);
        grow << std::string(800 * 1024, 'x');
    }
    ASSERT_TRUE(send(48, {}));
    ASSERT_TRUE(next_event(peer_.get(), 0x30, &ev)) << b_.console();
    EXPECT_EQ(ev, std::vector<uint8_t>{1}) << "the run stopped";
    EXPECT_EQ(on_stick(), names) << "no partial file";
    EXPECT_EQ(slurp(stick + "/" + names[2]), copy3) << "the older copy is kept";
}

// A station element of the wrong length refuses the station delete; delete
// all after the start-up exchange empties the store at the next start.
TEST_F(BoardStore, WrongLengthStationDeleteAndDeleteAllAcrossARestart) {
    const std::string nand = state_partitions();
    Msg m;
    put_message(nand + "/nand21/1.usr", m, 10);
    m.callee = "202";
    put_message(nand + "/nand32/4.usr", m, 10);
    put_bytes(nand + "/nand1/stg/1_1.sys", 16, 1);
    boot("");
    std::vector<uint8_t> ev;
    ASSERT_TRUE(send(177, {21, 1, 0xC8, 22, 2, 0, 202}));
    ASSERT_TRUE(next_event(peer_.get(), 0x28, &ev));
    EXPECT_TRUE(exists(on_board("/mnt/nand21/1.usr")));
    EXPECT_TRUE(exists(on_board("/mnt/nand32/4.usr")));

    ASSERT_TRUE(send(33, {0, 0}));  // the start-up exchange ends
    ASSERT_TRUE(next_event(peer_.get(), 0x28, &ev));
    ASSERT_TRUE(send(176, {}));
    ASSERT_TRUE(send(39, {}));  // answered once 176 was handled
    ASSERT_TRUE(tarnpeer::next_board_msg(peer_.get(), 39, &ev, kTestWaitMs));
    EXPECT_TRUE(exists(on_board("/mnt/nand21/1.usr"))) << "until the next start";
    b_.stop();
    boot("");
    EXPECT_TRUE(b_.wait_status("format message partitions")) << b_.status();
    EXPECT_FALSE(exists(on_board("/mnt/nand21/1.usr")));
    EXPECT_FALSE(exists(on_board("/mnt/nand32/4.usr")));
    EXPECT_TRUE(exists(on_board("/mnt/nand1/stg/1_1.sys"))) << "greetings stay";
}

}  // namespace
