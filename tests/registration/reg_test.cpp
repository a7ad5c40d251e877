// Registration and link supervision on the main loop's ticks, seen on the
// transmit queue: registration timer and body, polls both ways, the
// restarts of a silent control board, control-board restart, status answer
// and prompt-version event.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/brd_io.h"
#include "core/configparam.h"
#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/netident.h"
#include "core/ptmsgq.h"
#include "core/registration.h"
#include "plat/plat.h"
#include "link/pt_addrinfo.h"
#include "voicemail/ppt_store.h"
#include "web/web_services.h"

// Every channel the status answer hands to the channel reset.
static std::vector<int> g_channels_reset;
// Defined outside the unnamed namespace so that the code under test links to it. It shares one
// list with vsf_release_channel, so the status test sees the channels in call order, whichever of
// the two was called.
int check_dsp_channels(int channel) {
    g_channels_reset.push_back(channel);
    return 0;
}
int vsf_release_channel(int channel) {
    g_channels_reset.push_back(channel);
    return 0;
}

namespace {

const char* kTarn = "10.1.1.1";
const uint8_t kWanMac[6] = {0x02, 0x5a, 0x4b, 0x00, 0x00, 0x02};

// One message from the transmit queue, split into its destination and its contents. The accessors
// don't check the length, so msg must hold at least a full header.
struct Sent {
    // The value of vm_timer_ticks when the message was drained. It equals the tick of sending only
    // if the queue is drained after every pass, as run() does.
    uint32_t tick;
    std::vector<uint8_t> addr, msg;  // AddrInfo, TarnMsg
    uint32_t callid() const {
        uint32_t c;
        // Copied bytewise because the vector's data needn't be aligned for a uint32_t; the call id
        // is thus read in the host's byte order.
        std::memcpy(&c, msg.data(), 4);
        return c;
    }
    uint8_t type() const { return msg[6]; }
    std::vector<uint8_t> body() const { return {msg.begin() + TARN_HDR_LEN, msg.end()}; }
};

// Drives the main loop by hand: pass() advances one tick, whatever the code sends lands in the
// PROT_TX queue, and drain() takes it out again. No real time passes, so thousands of ticks can be
// counted exactly.
class Reg : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ptMsgQInitialize();
        // Opened without waiting, so that drain() ends at an empty queue instead of blocking. The
        // write handle goes into g_main_msgq_id, and both need the queues initialized first.
        rx_ = ptMsgQOpen(PROT_TX, MSGQ_READ_NOWAIT, 0);
        g_main_msgq_id[PROT_TX] = ptMsgQOpen(PROT_TX, MSGQ_WRITE, 0);
    }
    // The state under test is global and outlives a test, so the timers, flags and addresses used
    // here are set again each time.
    void SetUp() override {
        std::strcpy(str_tarv_ipaddr, kTarn);
        g_tarn_ipaddr = inet_addr(kTarn);
        g_local_ip = inet_addr("10.1.1.20");
        g_router_ip = inet_addr("10.1.1.254");
        std::memcpy(g_o2ndMacAddress, kWanMac, 6);
        g_macaddr[5] = 0x01;
        // A different id per channel lets a test tell which channel a message used: 0x11223303 is
        // channel 3.
        for (int i = 0; i < TARN_CHANNELS; i++) g_call_id[i] = 0x11223300u + static_cast<uint32_t>(i);
        retry_interval = 10;
        retry_cnt = 0;
        g_reset_cause = 0;
        g_bunicast = 1;
        g_bremote_mode = 1;
        g_bset_callid = 0;
        g_bset_cadence = 0;
        g_wtarv_polling = 0;
        g_wEventPolling = 0;
        g_bDownloading = 0;
        g_bdhcp_mode = 0;
        g_oboard_type = 1;
        g_watchdog = 1;
        tr_bt_Flag = 0;
        vm_timer_ticks = 0;
        // Messages left over from an earlier test would otherwise be counted in this one.
        drain();
    }
    // One main-loop pass without its sleep.
    static void pass() {
        // The tick is raised before the work, so the first pass runs as tick 1 and a timer of 10
        // runs out at tick 10.
        vm_timer_ticks++;
        message_service();
    }
    // Runs passes; every queued message with the tick it left at.
    std::vector<Sent> run(int passes) {
        std::vector<Sent> out;
        for (int i = 0; i < passes; i++) {
            pass();
            // Draining after each pass, not once at the end, gives each message its own tick.
            for (auto& s : drain()) out.push_back(s);
        }
        return out;
    }
    std::vector<Sent> drain() {
        std::vector<Sent> out;
        uint8_t buf[PTMSGQ_MAX_MSG];
        while (ptMsgQReceive(rx_, buf, sizeof buf) > 0) {
            const uint8_t *d1, *d2;
            uint16_t l1, l2;
            uint32_t sub;
            // Both parts are copied into the Sent before the next receive reuses buf.
            EXPECT_EQ(ptMsgQGetParamType3(buf, &sub, &d1, &l1, &d2, &l2), 0);
            out.push_back(Sent{vm_timer_ticks.load(), {d1, d1 + l1}, {d2, d2 + l2}});
        }
        return out;
    }
    static std::vector<uint8_t> addr_of(const char* dotted) {
        uint8_t a[ADDRINFO_LEN];
        // The address is passed in host order, hence the ntohl. Using the link layer's own builder
        // lets a test compare the whole AddrInfo at once.
        int n = ptPktCmnMakeAddrInfo(a, ntohl(inet_addr(dotted)), TARN_UDP_PORT);
        return {a, a + n};
    }
    static ptMsgQHandle rx_;
};
ptMsgQHandle Reg::rx_ = -1;

// The first attempt comes from the retry_interval of 10 set in SetUp(), the later ones 500 ticks
// apart. 1100 passes therefore hold three, as the next would leave at 1510.
TEST_F(Reg, RegistrationLeavesAtTenThenEveryFiveHundredTicks) {
    auto sent = run(1100);
    ASSERT_EQ(sent.size(), 3u);
    const uint32_t ticks[] = {10, 510, 1010};
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(sent[i].tick, ticks[i]);
        EXPECT_EQ(sent[i].type(), TARN_REGISTRATION);
        EXPECT_EQ(sent[i].callid(), TARN_CALLID_REG);
        EXPECT_EQ(sent[i].addr, addr_of(kTarn)) << "unicast to the control board";
    }
    EXPECT_EQ(retry_cnt, 3);

    // While a download runs nothing advances.
    g_bDownloading = 1;
    // The ticks go on counting during these 2000 passes, but the registration timer must keep its
    // value, so that it resumes where it stopped.
    int32_t before = retry_interval;
    EXPECT_TRUE(run(2000).empty());
    EXPECT_EQ(retry_interval, before);
    EXPECT_EQ(retry_cnt, 3);
}

// The body is a row of elements, each a type, a length and that many value bytes. A changed length
// shifts everything behind it, including the fixed offsets checked below.
TEST_F(Reg, RegistrationBodyByteForByte) {
    g_reset_cause = 3;
    g_PLD_version = 0;
    uint8_t body[REG_BODY_LEN];
    ASSERT_EQ(build_regmsg_body(body, 3), REG_BODY_LEN);
    const std::vector<uint8_t> want = {
        1, 6, 0x02, 0x5a, 0x4b, 0x00, 0x00, 0x02,  // WAN MAC
        2, 4, 10, 1, 1, 20,                        // own address
        6, 1, 6,                                   // this board
        7, 2, 0x15, 0xD4,                          // 5588
        8, 1, 8,
        27, 1, 0,
        44, 4, 1, 20, 2, 20,
        50, 1, 3,                                  // reset cause
        67, 1, 8,
        12, 4, '1', '0', 'J', 'd',
        63, 1, 2,
        86, 1, 25,
        36, 4, 10, 1, 1, 1,                        // control board
        56, 4, 10, 1, 1, 254,                      // gateway
        127, 3, 29, 1, 0,                          // fixed mode
        127, 3, 30, 1, 1,                          // PLD version not 0xA-
    };
    EXPECT_EQ(std::vector<uint8_t>(body, body + REG_BODY_LEN), want);

    // DHCP mode, PLD version 0xA3, the attendant board, to the group.
    g_bdhcp_mode = 1;
    // Only the high half of the version byte counts: 0xA3 gives 2 in the last element, while 0
    // gave 1 above.
    g_PLD_version = 0xA3;
    g_oboard_type = 0;
    build_regmsg_body(body, 99);
    // The MAC element takes 8 bytes and the address element 6, so the board element starts at 14
    // and its value is at 16. In the same way the reset cause lies at 35.
    EXPECT_EQ(body[16], 1) << "board kind";
    EXPECT_EQ(body[35], 99);
    EXPECT_EQ(body[REG_BODY_LEN - 6], 1) << "DHCP";
    EXPECT_EQ(body[REG_BODY_LEN - 1], 2) << "PLD 0xA-";
    g_oboard_type = 1;
    g_bdhcp_mode = 0;
    // g_bunicast is still 1 from SetUp(), yet the message doesn't go to the control board, so the
    // call's arguments decide the destination here.
    ASSERT_EQ(send_vurez_regmsg(0, 2), 0);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(sent[0].addr, addr_of(kTarn)) << "not to the control board: the multicast group";
    EXPECT_EQ(sent[0].msg.size(), static_cast<size_t>(TARN_HDR_LEN + REG_BODY_LEN));
    // The length is in header bytes 7 and 8, high byte first.
    EXPECT_EQ(sent[0].msg[7] << 8 | sent[0].msg[8], REG_BODY_LEN);
}

TEST_F(Reg, AnswerPostponesAndStartupChecksEndTheAttempts) {
    run(10);  // first attempt
    ASSERT_EQ(retry_cnt, 1);
    // The registration answer (call-id set) raises the timer by 12000.
    g_bset_callid = 1;
    // The first attempt has set the timer to 500, so it now stands at 12500: 12499 passes stay
    // silent and the next one, tick 12510, sends.
    retry_interval += 12000;
    auto sent = run(12499);
    EXPECT_TRUE(sent.empty());
    sent = run(1);
    ASSERT_EQ(sent.size(), 1u) << "the raised timer ran out";
    EXPECT_EQ(sent[0].tick, 10u + 12500u);
    EXPECT_EQ(g_bset_callid, 0) << "an attempt clears the answer";

    g_bset_callid = 1;
    // Until the start-up checks end, an answer only delays the next attempt. From here on
    // g_bset_cadence is 1 and no further registration leaves.
    end_of_recv_cmd();
    EXPECT_EQ(g_bset_cadence, 1);
    sent = run(9000);  // (board polls would restart it at 10000)
    // The board's own polls fall into these passes; without any message the loop below would check
    // nothing.
    ASSERT_FALSE(sent.empty());
    for (auto& s : sent) EXPECT_NE(s.type(), TARN_REGISTRATION);
}

// The body tells the two directions apart. A single 0 or no body is a poll and gets an empty
// answer on the same channel; 0xAA, 1, 1 answers the board's own poll and clears its counter,
// without a reply that would keep both sides answering each other.
TEST_F(Reg, PollsOfTheControlBoardAreAnswered) {
    uint8_t poll[1] = {0};
    EXPECT_EQ(Cmd_Polling(3, poll, 1), 0);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), TARN_POLLING);
    EXPECT_EQ(sent[0].callid(), 0x11223303u) << "the channel the poll came on";
    EXPECT_TRUE(sent[0].body().empty());
    EXPECT_EQ(g_wtarv_polling, 1);
    EXPECT_EQ(Cmd_Polling(0, nullptr, 0), 0) << "an empty poll is a poll";
    EXPECT_EQ(drain().size(), 1u);
    g_wEventPolling = 55;
    uint8_t answer[3] = {0xAA, 1, 1};
    EXPECT_EQ(Cmd_Polling(0, answer, 3), 0);
    EXPECT_EQ(g_wEventPolling, 0);
    EXPECT_TRUE(drain().empty()) << "an answer to the board's poll is not answered";
}

// Each poll starts the silence count again, so 10000 ticks never reach the limit of 14000, even
// over three rounds. Once the control board polls, the board sends no polls of its own.
TEST_F(Reg, ControlBoardPollingEveryTenThousandTicksKeepsTheBoard) {
    g_bset_callid = 1;
    end_of_recv_cmd();
    uint8_t poll[1] = {0};
    for (int round = 0; round < 3; round++) {
        Cmd_Polling(0, poll, 1);
        auto sent = run(10000);
        for (auto& s : sent) EXPECT_FALSE(s.type() == TARN_POLLING && !s.body().empty()) << "no board poll";
    }
    EXPECT_EQ(g_wEventPolling, 0);
}

// The restarts end the process with the launcher's reboot status.
TEST_F(Reg, SilenceOfAPollingControlBoardRestartsAfter14000Ticks) {
    // In the "fast" style the child is forked at EXPECT_EXIT and inherits the counters reached so
    // far, so a single further pass is enough to restart.
    GTEST_FLAG_SET(death_test_style, "fast");
    (void)ConfigSetParam("RESETCAUSE", "NO");
    (void)ConfigCommit();
    g_bset_callid = 1;
    end_of_recv_cmd();
    uint8_t poll[1] = {0};
    Cmd_Polling(0, poll, 1);
    // The poll sets the counter to 1, so 13998 passes bring it to 13999 and the next one reaches
    // 14000.
    run(13998);
    EXPECT_EQ(g_wtarv_polling, 13999);
    EXPECT_EXIT(run(1), testing::ExitedWithCode(PLAT_EXIT_RESTART), "");
    // The child process stored the cause, so the parent has to read the files again to see it.
    _ConfigLoadFile();
    char v[CONFIG_MAX_TEXT + 1] = "";
    ASSERT_EQ(ConfigGetParam("RESETCAUSE", v, sizeof v), CONFIG_OK);
    EXPECT_STREQ(v, "33") << "stored before the restart";
}

TEST_F(Reg, BoardPollsAtEachTwoThousandAndRestartsAtTenThousand) {
    GTEST_FLAG_SET(death_test_style, "fast");
    (void)ConfigSetParam("RESETCAUSE", "NO");
    (void)ConfigCommit();
    g_bset_callid = 1;
    end_of_recv_cmd();
    // One tick short of the restart. The counter runs from the end of the start-up checks, and the
    // fifth multiple of 2000 brings the restart instead of a poll.
    auto sent = run(9999);
    std::vector<uint32_t> at;
    for (auto& s : sent) {
        ASSERT_EQ(s.type(), TARN_POLLING);
        EXPECT_EQ(s.body(), (std::vector<uint8_t>{0xAA, 0x01, 0x01}));
        EXPECT_EQ(s.callid(), 0x11223300u);
        at.push_back(s.tick);
    }
    EXPECT_EQ(at, (std::vector<uint32_t>{2000, 4000, 6000, 8000}));
    EXPECT_EXIT(run(1), testing::ExitedWithCode(PLAT_EXIT_RESTART), "");
    _ConfigLoadFile();
    char v[CONFIG_MAX_TEXT + 1] = "";
    (void)ConfigGetParam("RESETCAUSE", v, sizeof v);
    EXPECT_STREQ(v, "33");

    // An answer restarts the count from 0.
    uint8_t answer[3] = {0xAA, 1, 1};
    // The restart happened only in the child; here the counter still stands at 9999. The answer
    // clears it, so the next poll leaves 2000 ticks later, at 11999.
    Cmd_Polling(0, answer, 3);
    sent = run(2000);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tick, 9999u + 2000u);
}

// Joins the elements in the given order. Each list carries its own type and length byte, which
// nothing here checks against the number of values.
std::vector<uint8_t> restart_body(std::initializer_list<std::vector<uint8_t>> ies) {
    std::vector<uint8_t> b;
    for (auto& ie : ies) b.insert(b.end(), ie.begin(), ie.end());
    return b;
}

// A restart message counts only if it names this board's control board, by address (element 36) or
// by MAC (element 35). Element 73 narrows it to boards whose last MAC byte lies in a range.
// g_bset_cadence going from 1 to 0 shows that the message was acted on.
TEST_F(Reg, ControlBoardRestartByAddressOrMac) {
    g_macaddr[5] = 0x07;
    g_bset_callid = 1;
    g_bset_cadence = 1;
    retry_cnt = 9;
    // Another board (MAC byte outside the range) and another control board.
    auto b = restart_body({{73, 2, 0x10, 0x20}, {45, 1, 2}, {36, 4, 10, 1, 1, 1}});
    tarn_restart(0, b.data(), static_cast<uint16_t>(b.size()));
    EXPECT_EQ(g_bset_cadence, 1);
    b = restart_body({{45, 1, 2}, {36, 4, 10, 1, 1, 9}});
    tarn_restart(0, b.data(), static_cast<uint16_t>(b.size()));
    EXPECT_EQ(g_bset_cadence, 1);
    b = restart_body({{45, 1, 2}});
    tarn_restart(0, b.data(), static_cast<uint16_t>(b.size()));
    EXPECT_EQ(g_bset_cadence, 1) << "no address named";

    // The board's MAC byte 0x07 equals the upper end of the range, which therefore belongs to it.
    b = restart_body({{73, 2, 0x01, 0x07}, {45, 1, 2}, {36, 4, 10, 1, 1, 1}});
    tarn_restart(0, b.data(), static_cast<uint16_t>(b.size()));
    EXPECT_EQ(g_bset_cadence, 0);
    EXPECT_EQ(g_bset_callid, 0);
    EXPECT_EQ(retry_interval, 300) << "MAC ending 0x07";
    EXPECT_EQ(g_reset_cause, 2);
    EXPECT_EQ(retry_cnt, 0);
    // Channel 0 goes back to the registration call id, since the id it had belonged to the ended
    // registration.
    EXPECT_EQ(g_call_id[0].load(), TARN_CALLID_REG);

    // By MAC: the reset count decides while registered.
    std::strcpy(str_tarv_macaddr, "0A0B0C0D0E0F");
    (void)ConfigSetParam("RESETCOUNT", "0102");
    g_bset_callid = 1;
    g_bset_cadence = 1;
    // Set to a value other than 300, so the check after the accepted restart shows that the timer
    // was really set again.
    retry_interval = 5;
    b = restart_body({{35, 6, 0xa, 0xb, 0xc, 0xd, 0xe, 0xe}, {43, 2, 0x01, 0x03}});
    tarn_restart(0, b.data(), static_cast<uint16_t>(b.size()));
    EXPECT_EQ(g_bset_cadence, 1) << "another control board's MAC";
    b = restart_body({{35, 6, 0xa, 0xb, 0xc, 0xd, 0xe, 0xf}, {43, 2, 0x01, 0x02}});
    tarn_restart(0, b.data(), static_cast<uint16_t>(b.size()));
    EXPECT_EQ(g_bset_cadence, 1) << "same count while registered: already seen";
    // The same bytes are sent once more: an equal count is ignored only while the board is
    // registered, so an unregistered board still starts its registration again.
    g_bset_callid = 0;
    g_bset_cadence = 0;
    tarn_restart(0, b.data(), static_cast<uint16_t>(b.size()));
    EXPECT_EQ(retry_interval, 300) << "same count while unregistered: acted on";
    g_bset_callid = 1;
    g_bset_cadence = 1;
    b = restart_body({{35, 6, 0xa, 0xb, 0xc, 0xd, 0xe, 0xf}, {43, 2, 0x01, 0x03}});
    tarn_restart(0, b.data(), static_cast<uint16_t>(b.size()));
    EXPECT_EQ(g_bset_cadence, 0);
    _ConfigLoadFile();
    char v[CONFIG_MAX_TEXT + 1] = "";
    (void)ConfigGetParam("RESETCOUNT", v, sizeof v);
    EXPECT_STREQ(v, "0103") << "committed";
    EXPECT_EQ(g_reset_cnt, 0x0103);
    // SetUp() doesn't clear this MAC, so without this line later tests would still have a control
    // board to match by MAC.
    str_tarv_macaddr[0] = 0;
}

TEST_F(Reg, StatusAnswerThenEveryChannelIsReset) {
    g_channels_reset.clear();
    // Ten characters, of which the record takes "AB" and "CDEF" and leaves out the four dots.
    std::strcpy(g_str_ppt1, "AB....CDEF");
    std::strcpy(g_str_ppt2, "");
    g_ppt_ncode1 = 0x1234;
    uint8_t body[STATUS_BODY_LEN];
    ASSERT_EQ(build_vstatus_body(body), STATUS_BODY_LEN);
    EXPECT_EQ(send_vstatus_msg(), 0);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), TARN_STATUS);
    EXPECT_EQ(sent[0].callid(), 0x11223300u);
    auto b = sent[0].body();
    ASSERT_EQ(b.size(), static_cast<size_t>(STATUS_BODY_LEN));
    // These elements fill 32 bytes and end with type 55 and length 11, so the date text occupies
    // bytes 32 to 42 and the next element starts at 43.
    const std::vector<uint8_t> head = {6, 1, 6, 1, 6, 0x02, 0x5a, 0x4b, 0, 0, 2, 2, 4, 10, 1, 1, 20,
                                       7, 2, 0x15, 0xD4, 8, 1, 8, 12, 4, '1', '0', 'J', 'd', 55, 11};
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + static_cast<long>(head.size())), head);
    EXPECT_EQ(std::string(b.begin() + 32, b.begin() + 43), "30 OCT 2012");
    EXPECT_EQ(b[43], 67);
    EXPECT_EQ(b[46], 15);
    EXPECT_EQ(b[47], 24);
    // The prompt sets as read at the time of the answer.
    std::vector<uint8_t> rec(b.begin() + 48, b.begin() + 56);
    // A record has eight bytes: six characters of the text, then the code with its high byte
    // first, here 0x12, 0x34.
    std::vector<uint8_t> want(8);
    const int chars[6] = {0, 1, 6, 7, 8, 9};  // characters 1, 2, 7-10 of the text
    for (int i = 0; i < 6; i++) want[static_cast<size_t>(i)] = static_cast<uint8_t>(g_str_ppt1[chars[i]]);
    want[6] = static_cast<uint8_t>(g_ppt_ncode1 >> 8);
    want[7] = static_cast<uint8_t>(g_ppt_ncode1);
    EXPECT_EQ(rec, want);
    // Each of the eight channels is reset once, in ascending order.
    EXPECT_EQ(g_channels_reset, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));

    ASSERT_EQ(send_prompt_version_event(), 0);
    sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type(), 1);
    auto e = sent[0].body();
    ASSERT_EQ(e.size(), static_cast<size_t>(PPT_EVENT_BODY_LEN));
    EXPECT_EQ(e[0], 15);
    EXPECT_EQ(e[1], 24);
    // The event consists of the same element 15 that ends the status answer, so its value must
    // match the status body from byte 48 to the end.
    EXPECT_EQ(std::vector<uint8_t>(e.begin() + 2, e.end()), std::vector<uint8_t>(b.begin() + 48, b.end()));
}

// The result tells three cases apart: 0 when the check is switched off and nothing is sent, 1 when
// the message was queued, -1 when the data is too long.
TEST_F(Reg, CabinetCheckOnlyWhenEnabled) {
    const uint8_t d[3] = {7, 8, 9};
    g_CabinetCheck = 0;
    EXPECT_EQ(Send_CabinetCheck_Msg(3, d), 0);
    EXPECT_TRUE(drain().empty());
    g_CabinetCheck = 1;
    EXPECT_EQ(Send_CabinetCheck_Msg(3, d), 1);
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u);
    // The outer length 5 covers the inner type 7, the inner length 3 and the three data bytes.
    EXPECT_EQ(sent[0].body(), (std::vector<uint8_t>{127, 5, 7, 3, 7, 8, 9}));
    // An element's length is a single byte, so 400 can't be expressed. The array holds three
    // bytes, so the size must be refused before any data is read.
    EXPECT_EQ(Send_CabinetCheck_Msg(400, d), -1) << "does not fit an IE";
    g_CabinetCheck = 0;
}

}  // namespace
