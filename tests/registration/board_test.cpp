// A hosted board registers with the control-board peer: registrations
// leave every 500 ticks (510, 1010, ...), each byte for byte,
// reporting the reset cause stored before the board's start; the board
// pulses its watchdog and runs its LEDs meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "core/configparam.h"
#include "hosted/kernel/hk_host.h"
#include "tests/peer/hosted_peer.h"
#include "tests/peer/tarn_peer.h"
#include "tests/support/board.h"

namespace {

namespace fs = std::filesystem;

// The ticks of the registration attempts the console has traced so far.
std::vector<long> attempt_ticks(const std::string& console) {
    static const std::regex trace("(\\d{6}) E> fefefefe0002 1f 0049");
    std::vector<long> ticks;
    for (std::sregex_iterator i(console.begin(), console.end(), trace), end; i != end; ++i)
        ticks.push_back(std::stol((*i)[1].str()));
    return ticks;
}

// A board state whose configuration holds the given keys.
std::string state_with(const std::vector<std::pair<const char*, const char*>>& keys) {
    char tmpl[] = "/tmp/reg-board-XXXXXX";
    std::string state = mkdtemp(tmpl);
    std::remove("/home/config1");
    std::remove("/home/config2");
    _ConfigLoadFile();
    for (auto& k : keys) (void)ConfigSetParam(k.first, k.second);
    (void)ConfigCommit();
    fs::create_directories(state + "/root/home");
    for (const char* f : {"/home/config1", "/home/config2"})
        if (fs::exists(f)) fs::copy_file(f, state + "/root" + f);
    return state;
}

// The board's stored value of a key (its configuration files read here).
std::string board_key(const std::string& state, const char* key) {
    for (const char* f : {"/home/config1", "/home/config2"}) {
        std::remove(f);
        if (fs::exists(state + "/root" + f)) fs::copy_file(state + "/root" + f, f);
    }
    _ConfigLoadFile();
    char v[CONFIG_MAX_TEXT + 1] = "";
    if (ConfigGetParam(key, v, sizeof v) != CONFIG_OK) return "<none>";
    return v;
}

std::vector<uint8_t> registration_body(uint8_t cause) {
    return {
        1, 6, 0x02, 0x5a, 0x4b, 0x00, 0x00, 0x02,  // WAN MAC of the boot environment
        2, 4, 192, 168, 1, 20,                     // own address (set 0)
        6, 1, 6, 7, 2, 0x15, 0xD4, 8, 1, 8, 27, 1, 0, 44, 4, 1, 20, 2, 20,
        50, 1, cause,
        67, 1, 8, 12, 4, '1', '0', 'J', 'd', 63, 1, 2, 86, 1, 25,
        36, 4, 10, 1, 1, 1,                        // control board, plan A
        56, 4, 192, 168, 1, 1,                     // gateway (set 0)
        127, 3, 29, 1, 0, 127, 3, 30, 1, 1,
    };
}

TEST(RegistrationBoard, RegistersWithTheStoredResetCause) {
    const std::string state = state_with({{"RESETCAUSE", "33"}, {"BTENABLE", "YES"}});
    TestBoard b;
    b.options().tick_ms = 1;
    b.options().state_dir = state;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    std::unique_ptr<tarnpeer::Peer> peer = tarnpeer::hosted_peer(b.hb(), &err);
    ASSERT_TRUE(peer) << err;

    int seen = 0;
    tarnpeer::Received r;
    while (seen < 2 && peer->recv(&r, kTestWaitMs)) {
        const std::vector<uint8_t>& m = r.pkt.payload;
        if (m.size() < 9 || m[6] != 31) continue;
        seen++;
        EXPECT_EQ(r.src, tarnpeer::ipv4("10.1.1.20")) << "from the board's WAN address";
        EXPECT_EQ(std::vector<uint8_t>(m.begin(), m.begin() + 4), (std::vector<uint8_t>{0xFE, 0xFE, 0xFE, 0xFE}));
        EXPECT_EQ(m[5], 2);
        EXPECT_EQ(m[7] << 8 | m[8], 73);
        EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()), registration_body(3));
    }
    EXPECT_EQ(seen, 2);
    // The traces carry the ticks of the attempts, 500 apart from tick 510
    // (a loaded machine may open the console after the first ones have left).
    ASSERT_TRUE(b.wait_console_open()) << b.console();
    std::vector<long> ticks;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
    while ((ticks = attempt_ticks(b.console())).size() < 2 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_GE(ticks.size(), 2u) << b.console();
    EXPECT_EQ((ticks[0] - 510) % 500, 0) << ticks[0];
    EXPECT_EQ(ticks[1] - ticks[0], 500);

    // The main loop pulses the watchdog and runs the registration LEDs.
    const std::string regs = b.hb().root + HK_REGS_PATH;
    bool high = false, low = false;
    for (const HkRegWrite& w : hk_regfile_history(regs, HK_GPIO_OUT)) (w.value & 0x004 ? high : low) = true;
    EXPECT_TRUE(high && low) << "watchdog strobe pulsed";
    EXPECT_GT(hk_regfile_history(regs, HK_PLD_LED).size(), 8u);
    b.stop();
    EXPECT_EQ(board_key(state, "RESETCAUSE"), "NO") << "reported once";
    fs::remove_all(state);
}

// Waits for the next control-board message of the type from the board.
bool next_msg(tarnpeer::Peer* peer, uint8_t type, std::vector<uint8_t>* msg) {
    return tarnpeer::next_board_msg(peer, type, msg, kTestWaitMs);
}

// Answers the board's registration and sends the start-up checks: the
// board is registered.
void register_board(tarnpeer::Peer* peer, std::vector<uint8_t>* reg) {
    ASSERT_TRUE(next_msg(peer, 31, reg));
    std::vector<uint8_t> ans = {1, 6, 0x02, 0x5a, 0x4b, 0x00, 0x00, 0x02};
    tarnpeer::Packet p;
    p.payload = tarnpeer::tarn_msg(0xFEFEFEFE, 31, ans);
    ASSERT_TRUE(peer->send_reliable(&p, tarnpeer::ipv4("10.1.1.20")));
    // The board has taken the answer once its status answer arrives.
    std::vector<uint8_t> status;
    ASSERT_TRUE(next_msg(peer, 0, &status));
    tarnpeer::Packet c;
    c.payload = tarnpeer::tarn_msg(0xDDCCBBAA, 33, {0, 0, 0, 0, 0});
    ASSERT_TRUE(peer->send_reliable(&c, tarnpeer::ipv4("10.1.1.20")));
}

// A silent control board restarts the board, which reports cause 3 in its
// next registration: first with the board polling (polls at 2000, 4000,
// 6000 and 8000 unanswered ticks, restart at 10000), then after one poll of
// the control board (restart 14000 ticks later).
TEST(RegistrationBoard, SilentControlBoardRestartsTheBoard) {
    const std::string state = state_with({{"BTENABLE", "YES"}});
    TestBoard b;
    b.options().tick_ms = 1;
    b.options().state_dir = state;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    std::unique_ptr<tarnpeer::Peer> peer = tarnpeer::hosted_peer(b.hb(), &err);
    ASSERT_TRUE(peer) << err;
    ASSERT_TRUE(b.wait_console_open()) << b.console();  // the polls are read from its traces
    std::vector<uint8_t> reg, m;
    register_board(peer.get(), &reg);
    EXPECT_EQ(reg[9 + 35], 0) << "cause of a first start";

    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(next_msg(peer.get(), 29, &m)) << "board poll " << i + 1 << "\n" << b.console();
        EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()), (std::vector<uint8_t>{0xAA, 0x01, 0x01}));
    }
    ASSERT_TRUE(b.wait_status("boot 2"));
    const std::string con = b.console();
    EXPECT_NE(con.find("process_polling(2)"), std::string::npos);
    size_t at = 0;
    // The polls' trace lines carry the ticks counted from the start-up checks.
    std::vector<long> polls;
    while ((at = con.find("0002 1d 0003 aa0101", at)) != std::string::npos) {
        size_t s = con.rfind('\n', at);
        polls.push_back(std::stol(con.substr(s + 1, 6)));  // "%06ld E> <call id>..."
        at++;
    }
    ASSERT_EQ(polls.size(), 4u) << con;
    for (size_t i = 1; i < polls.size(); i++) EXPECT_EQ(polls[i] - polls[i - 1], 2000) << i;

    // After the restart: cause 3, and this time the control board polls once.
    register_board(peer.get(), &reg);
    EXPECT_EQ(reg[9 + 35], 3) << "reset cause of the supervision restart";
    tarnpeer::Packet poll;
    poll.payload = tarnpeer::tarn_msg(0xDDCCBBAA, 29, {});
    ASSERT_TRUE(peer->send_reliable(&poll, tarnpeer::ipv4("10.1.1.20")));
    ASSERT_TRUE(next_msg(peer.get(), 29, &m));
    EXPECT_EQ(m[7] << 8 | m[8], 0) << "the empty poll answer";
    ASSERT_TRUE(b.wait_status("boot 3", 2 * kTestWaitMs));
    EXPECT_NE(b.console().find("process_polling(1)"), std::string::npos);
    register_board(peer.get(), &reg);
    EXPECT_EQ(reg[9 + 35], 3);
    b.stop();
    fs::remove_all(state);
}

}  // namespace
