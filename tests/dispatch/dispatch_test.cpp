// Control-board messages: the dispatch table (type -> handler, channel),
// source and length checks, outgoing messages on the transmit queue, the
// IE search and the trace text.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "core/board.h"
#include "core/brd_io.h"
#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/ptmsgq.h"
#include "tests/support/standin_calls.h"
#include "core/tarn_handlers.h"
#include "plat/plat.h"
#include "link/pt_addrinfo.h"
#include "tests/support/board.h"
#include "web/web_services.h"

namespace {

// SetUp gives channel i the call id kCallBase + i, so kCallBase + 5 addresses channel 5. The low
// byte is 0 to leave room for the channel number.
constexpr uint32_t kCallBase = 0x11223300;
// Default source in post() and the address SetUp stores as the control board's. The two must
// agree, or the source check drops the messages the tests post.
const char* kTarn = "10.1.1.1";

// Owns the bytes of one queue message. The dispatcher hands pointers into this buffer to the
// handlers, so a test that compares those pointers must keep the Posted alive. msg() skips 4 bytes
// of header, 12 of Type3 fields and the source address, so it holds just for messages built with a
// source.
struct Posted {
    std::array<uint8_t, PTMSGQ_MAX_MSG> q{};
    uint8_t* msg() { return q.data() + 16 + ADDRINFO_LEN; }  // the TarnMsg
};

// A queue message as the link stack posts it: the datagram's source as
// data1, the TarnMsg as data2.
void build(Posted* p, uint32_t callid, uint8_t type, const std::vector<uint8_t>& body,
           const char* src = kTarn, int claimed_len = -1, uint8_t slot = 0) {
    // Header layout: bytes 0 to 3 the call id in host order, 4 the slot, 5 the value 2, 6 the
    // type, 7 and 8 the body length with the high byte first.
    std::vector<uint8_t> m(TARN_HDR_LEN);
    std::memcpy(m.data(), &callid, 4);
    m[4] = slot;
    m[5] = 2;
    m[6] = type;
    // A claimed_len of 0 or more replaces the true body size in the header, which lets a test
    // announce more bytes than it sends. ParamLen below still counts the real bytes.
    uint16_t len = static_cast<uint16_t>(claimed_len >= 0 ? claimed_len : body.size());
    m[7] = static_cast<uint8_t>(len >> 8);
    m[8] = static_cast<uint8_t>(len);
    m.insert(m.end(), body.begin(), body.end());
    uint8_t addr[ADDRINFO_LEN];
    uint16_t alen = 0;
    // Without a source the first part stays empty, with alen at 0.
    if (src) alen = static_cast<uint16_t>(ptPktCmnMakeAddrInfo(addr, ntohl(inet_addr(src)), 5588));
    uint16_t plen = static_cast<uint16_t>(12 + alen + m.size());
    ASSERT_EQ(ptMsgQWriteHeaderAll(p->q.data(), PROT_RX, MPPPEvt, plen), 0);
    ASSERT_GT(ptMsgQWriteParamType3(p->q.data(), 1, addr, alen, m.data(),
                                    static_cast<uint16_t>(m.size())),
              0);
}

std::vector<StandinCall> post(uint32_t callid, uint8_t type, const std::vector<uint8_t>& body = {},
                              const char* src = kTarn, int claimed_len = -1, uint8_t slot = 0,
                              Posted* keep = nullptr) {
    Posted local;
    Posted* p = keep ? keep : &local;
    build(p, callid, type, body, src, claimed_len, slot);
    // Throws away calls recorded earlier, so the result belongs to this message alone.
    standin_take_calls();
    process_vurez_msg(p->q.data());
    return standin_take_calls();
}

std::string names(const std::vector<StandinCall>& calls) {
    std::string s;
    for (auto& c : calls) s += (s.empty() ? "" : ",") + c.name;
    return s;
}

// The queue handles are shared by the whole suite, while the globals the dispatcher works with are
// set afresh for each test. A test may therefore change call ids, flags or the control board's
// address without putting them back, as long as SetUp covers them.
class Dispatch : public testing::Test {
protected:
    // Runs once because a queue's read side can be opened just once per layer start. The reader is
    // also what makes sends work: without one the layer refuses them.
    static void SetUpTestSuite() {
        ptMsgQInitialize();
        rx_ = ptMsgQOpen(PROT_TX, MSGQ_READ_NOWAIT, 0);
        g_main_msgq_id[PROT_TX] = ptMsgQOpen(PROT_TX, MSGQ_WRITE, 0);
    }
    void SetUp() override {
        for (int i = 0; i < TARN_CHANNELS; i++) g_call_id[i] = kCallBase + i;
        g_tarn_ipaddr = inet_addr(kTarn);
        std::strcpy(str_tarv_ipaddr, kTarn);
        g_wslot = 0;
        g_callid_send = 0;
        g_oslot = 0;
        g_bDownloading = 0;
        g_bDirectSend = 0;
        tr_bt_Flag = 0;
        g_watchdog = 1;
        // Queued messages and recorded calls of the previous test are dropped last, after the
        // globals are in their starting state.
        drain();
        standin_take_calls();
    }
    // Messages the board queued for the transmit thread.
    std::vector<std::vector<uint8_t>> drain() {
        // Each entry is the whole receive buffer, not just the bytes received. Its real length
        // comes from the message header, which decode() goes by through the Type3 getter.
        std::vector<std::vector<uint8_t>> out;
        uint8_t buf[PTMSGQ_MAX_MSG];
        while (ptMsgQReceive(rx_, buf, sizeof buf) > 0) out.emplace_back(buf, buf + sizeof buf);
        return out;
    }
    static ptMsgQHandle rx_;
};
ptMsgQHandle Dispatch::rx_ = -1;

// Where the first handler's data pointer must point: NONE is null, BODY is message byte 9, just
// behind the header, and CMD is byte 6, so that the handler also sees the type and the length.
enum Given { NONE, BODY, CMD };

struct Row {
    uint8_t type;
    const char* handlers;  // names in call order
    Given given;           // pointer handed to the first handler
    bool len;              // body length handed to it
    bool ch;               // channel handed to it
};

// Type -> handlers reached, for a message of channel 5.
const Row kRows[] = {
    {0, "send_vstatus_msg", NONE, false, false},
    {2, "process_channel_state", BODY, true, false},
    {7, "set_board_attributes", BODY, true, false},
    {8, "config_upgrade", BODY, true, false},
    {10, "parse_tarn_info", BODY, true, false},
    {29, "Cmd_Polling", BODY, true, true},
    {33, "check_2277_compatibility,check_system_greeting,mem_full_check,end_of_recv_cmd", CMD, false, false},
    {34, "check_message_exist", CMD, false, true},
    {36, "delete_all_usr_msg", NONE, false, false},
    {39, "check_current_memory", NONE, false, true},
    {46, "qorm_qx_specific", BODY, true, false},
    {48, "qorm_usb_backup", NONE, false, false},
    {66, "qx_connect_voice", NONE, false, true},
    {67, "qx_disconnect_voice", NONE, false, true},
    {73, "cmd_dev_rtp_band", CMD, true, true},
    {97, "FXS_Cmd_Ptt_Attrubute_process", CMD, true, true},
    {160, "process_ppt_msg,write_prompt_start", CMD, false, true},
    {161, "record_start", CMD, false, true},
    {162, "record_stop", CMD, false, true},
    {163, "play_start,write_prompt_start", CMD, false, true},
    {164, "play_stop", CMD, false, true},
    {165, "delete_msg", CMD, false, true},
    {167, "moh_play_start,write_prompt_start", CMD, false, true},
    {168, "preamble_record_start", CMD, false, true},
    {169, "preamble_record_stop", CMD, false, true},
    {170, "qorm_send_msg_to_vp", CMD, false, true},
    {171, "qorm_delete_vp_msg", CMD, true, true},
    {172, "qorm_change_msg_info", CMD, false, true},
    {173, "qorm_ums_send_msg", CMD, false, true},
    {174, "qorm_ums_change_sender_addr", CMD, false, true},
    {175, "qorm_delete_all_sg", NONE, false, true},
    {176, "qorm_delete_all_usr", CMD, false, true},
    {177, "del_msg_of_station", CMD, false, true},
    {179, "vsf_kvr_play_pause", CMD, false, true},
    {180, "vsf_kvr_play_msg_rew", CMD, false, true},
    {181, "vsf_kvr_play_msg_fwd", CMD, false, true},
};

TEST_F(Dispatch, EveryTypeReachesItsHandlersOnItsChannel) {
    const std::vector<uint8_t> body = {0xAA, 1, 2, 3, 4, 5};
    // The commas on both sides make the search match whole numbers: type 17 would not be found
    // inside 170.
    const std::string wd_off = ",48,170,175,176,177,";
    for (const Row& r : kRows) {
        SCOPED_TRACE("type " + std::to_string(r.type));
        Posted p;
        auto calls = post(kCallBase + 5, r.type, body, kTarn, -1, 0, &p);
        // Every handler is seen through the link seam (handler_seam.cpp).
        EXPECT_EQ(names(calls), r.handlers);
        // The names were already compared, so an empty list has failed by now; skipping it keeps
        // calls[0] valid.
        if (calls.empty()) continue;
        const StandinCall& c = calls[0];
        EXPECT_EQ(c.channel, r.ch ? 5 : -1);
        const uint8_t* want = r.given == BODY ? p.msg() + 9 : r.given == CMD ? p.msg() + 6 : nullptr;
        EXPECT_EQ(c.data, want);
        EXPECT_EQ(c.len, r.len ? 6 : -1);
        bool off = wd_off.find("," + std::to_string(r.type) + ",") != std::string::npos;
        // The recorded value is g_watchdog at the time of the call: 0 for the listed types, 1 for
        // the others. The next line shows that it is back at 1 once the dispatcher returns.
        EXPECT_EQ(c.watchdog, off ? 0 : 1);
        EXPECT_EQ(g_watchdog.load(), 1);
        // A play start ends by setting the prompt-start bit of its channel with argument 1. The
        // play end in ChannelEvents uses the same call with 0.
        if (calls.size() > 1 && calls.back().name == "write_prompt_start") {
            EXPECT_EQ(calls.back().channel, 5);
            EXPECT_EQ(calls.back().arg, 1);
        }
        if (r.type == 33) {
            // For type 33 the first handler takes no channel, so the check above says nothing
            // about the later ones. These two must still get the channel of the call id.
            for (const auto& c33 : calls) {
                if (c33.name == "check_system_greeting" || c33.name == "mem_full_check") {
                    EXPECT_EQ(c33.channel, 5) << names(calls);
                }
            }
        }
        if (r.type == 8) {
            EXPECT_EQ(c.arg, 0) << "no commit flag";
        }
    }
}

TEST_F(Dispatch, BoardLevelTypesUseChannelZeroAndTheirArguments) {
    // Types 1, 30 and 31 go to channel 0 whatever their call id.
    // The restart command ends in the board's restart.
    GTEST_FLAG_SET(death_test_style, "fast");
    // The post runs in a child process, because the restart ends the process. The exit code tells
    // an intended restart from a crash, and the test program itself goes on.
    EXPECT_EXIT(post(0x99999999, 1, {1, 2}), testing::ExitedWithCode(PLAT_EXIT_RESTART), "");
    auto c = post(0x99999999, 30, {});
    ASSERT_EQ(names(c), "tarn_restart");
    EXPECT_EQ(c[0].channel, 0);
    // Cleared first so that the 1 found below must come from this message.
    g_bset_callid = 0;
    post(TARN_CALLID_REG, 31, {72, 2, 0, 9}, kTarn, -1, 0x42);
    EXPECT_EQ(g_bset_callid.load(), 1);
    EXPECT_EQ(g_oslot.load(), 0x42) << "slot byte of the message";
    // The IE is 72, length 2, then the bytes 0 and 9. They are stored as they arrived, so the test
    // compares bytes; the number in g_wslot depends on the host's byte order.
    const uint8_t word[2] = {0, 9};
    EXPECT_EQ(std::memcmp(&g_wslot, word, 2), 0) << "IE 72 of the body";
    // SetUp does not reset g_bset_callid, so it is put back here.
    g_bset_callid = 0;
    g_wslot = 0;
    g_oslot = 0;
    // Type 4 hands on body byte 1; a body too short for it is not acted on.
    req_led_flash = 0;
    // The value is body byte 1, so {0, 1} gives 1. With {0} that byte doesn't exist and the flag
    // keeps its 0.
    post(kCallBase, 4, {0, 1});
    EXPECT_EQ(req_led_flash.load(), 1);
    req_led_flash = 0;
    post(kCallBase, 4, {0});
    EXPECT_EQ(req_led_flash.load(), 0);
}

TEST_F(Dispatch, CallIdChoosesTheChannel) {
    struct Case {
        uint32_t callid;
        int channel;  // -1 dropped
    } cases[] = {
        {kCallBase + 0, 0}, {kCallBase + 3, 3}, {kCallBase + 7, 7},
        {TARN_CALLID_CH0, 0}, {0x12345678, -1},
    };
    for (auto& k : cases) {
        // Type 170 is used because its handler receives the channel, which makes the dispatcher's
        // choice visible in the recorded call.
        auto c = post(k.callid, 170, {1, 0, 5, 1});
        if (k.channel < 0) {
            EXPECT_TRUE(c.empty());
        } else {
            ASSERT_EQ(c.size(), 1u);
            EXPECT_EQ(c[0].channel, k.channel);
        }
    }
    // 0xDDCCBBAA is channel 0 even when channel 3 holds it; the first
    // matching channel wins among equal call ids.
    g_call_id[3] = TARN_CALLID_CH0;
    // Channels 2 and 6 now hold the same call id, and 2 must win.
    g_call_id[6] = kCallBase + 2;
    EXPECT_EQ(post(TARN_CALLID_CH0, 170, {1, 0, 5, 1})[0].channel, 0);
    EXPECT_EQ(post(kCallBase + 2, 170, {1, 0, 5, 1})[0].channel, 2);
    // A control-board restart with an unknown call id is still dispatched.
    EXPECT_EQ(names(post(0x5555, 30)), "tarn_restart");
}

TEST_F(Dispatch, IgnoredTypesAndDownload) {
    for (int t : {3, 5, 6, 9, 11, 28, 32, 35, 40, 47, 65, 98, 159, 166, 178, 182, 255})
        EXPECT_EQ(names(post(kCallBase, static_cast<uint8_t>(t), {1, 2, 3})), "") << t;

    // During a download types 0 and 161 reach no handler, while the poll, type 29, still does and
    // is answered with the call id it came with, here that of channel 2.
    g_bDownloading = 1;
    EXPECT_EQ(names(post(kCallBase, 0)), "");
    EXPECT_EQ(names(post(kCallBase, 161, {1, 0, 5, 1})), "");
    // Empties the queue so that the single message counted below can only be the answer to the
    // poll.
    drain();
    EXPECT_EQ(names(post(kCallBase + 2, 29)), "Cmd_Polling");
    auto sent = drain();
    ASSERT_EQ(sent.size(), 1u) << "the poll is answered";
    const uint8_t* m = sent[0].data() + 16 + ADDRINFO_LEN;
    uint32_t callid;
    std::memcpy(&callid, m, 4);
    EXPECT_EQ(callid, kCallBase + 2);
    EXPECT_EQ(m[6], 29);
}

TEST_F(Dispatch, MalformedMessagesAreDropped) {
    // Body length past the bytes that arrived.
    EXPECT_EQ(names(post(kCallBase, 2, {1, 2, 3}, kTarn, 4)), "");
    // Three body bytes arrive while the header claims 4, then 65535. The second value also catches
    // a sum of header and body length that wraps in 16 bits.
    EXPECT_EQ(names(post(kCallBase, 2, {1, 2, 3}, kTarn, 0xFFFF)), "");
    // Fewer bytes than their own header, and an empty data2.
    for (uint16_t n : {0, 5, 8}) {
        Posted p;
        uint8_t addr[ADDRINFO_LEN];
        ptPktCmnMakeAddrInfo(addr, ntohl(inet_addr(kTarn)), 5588);
        // The call id is that of channel 0, low byte first, so with n at 5 or 8 the id is complete
        // and the message is dropped for its size and not for an unknown id.
        uint8_t m[9] = {0, 0x33, 0x22, 0x11, 0, 2, 0, 0, 0};
        ptMsgQWriteHeaderAll(p.q.data(), PROT_RX, MPPPEvt, static_cast<uint16_t>(12 + ADDRINFO_LEN + n));
        ptMsgQWriteParamType3(p.q.data(), 1, addr, ADDRINFO_LEN, m, n);
        process_vurez_msg(p.q.data());
        EXPECT_TRUE(standin_take_calls().empty()) << n;
    }
    // A queue message whose parts run past its end.
    Posted p;
    build(&p, kCallBase, 0, {});
    // Byte 3 is the low byte of ParamLen. The parts need 12 + ADDRINFO_LEN + 9 bytes, which is
    // more than 20, so the second part now runs past the end of the message.
    p.q[3] = 20;
    process_vurez_msg(p.q.data());
    EXPECT_TRUE(standin_take_calls().empty());
}

// The source is compared with g_tarn_ipaddr. Once that is set, even a registration answer from
// another address is dropped, as is a message without a source.
TEST_F(Dispatch, OnlyTheControlBoardIsHeard) {
    EXPECT_EQ(names(post(kCallBase, 0, {}, "10.1.1.9")), "");
    EXPECT_EQ(names(post(kCallBase, 0, {}, nullptr)), "") << "no source given";
    EXPECT_EQ(names(post(TARN_CALLID_REG, 31, {}, "10.1.1.9")), "");
    EXPECT_EQ(names(post(kCallBase, 0, {}, kTarn)), "send_vstatus_msg");
    // Before the control board's address is known, only what registration needs.
    g_tarn_ipaddr = 0;
    g_bset_callid = 0;
    post(TARN_CALLID_REG, 31, {}, "10.1.1.9");
    EXPECT_EQ(g_bset_callid.load(), 1) << "the call-id set was taken";
    g_bset_callid = 0;
    EXPECT_EQ(names(post(0, 30, {}, "10.1.1.9")), "tarn_restart");
    EXPECT_EQ(names(post(kCallBase, 0, {}, "10.1.1.9")), "");
    EXPECT_EQ(names(post(kCallBase, 161, {1, 0, 1, 1}, "10.1.1.9")), "");
}

// One queued message taken apart: the queue code, the sub code, the destination address and the
// control-board message.
struct Sent {
    uint8_t code = 0;
    uint32_t sub = 0;
    std::vector<uint8_t> addr, msg;
};

// Copies both parts out of the queue message. The result stays valid when q was a temporary, as in
// decode(drain().at(0)).
Sent decode(const std::vector<uint8_t>& q) {
    Sent s;
    s.code = q[1];
    const uint8_t *d1, *d2;
    uint16_t l1, l2;
    EXPECT_EQ(ptMsgQGetParamType3(q.data(), &s.sub, &d1, &l1, &d2, &l2), 0);
    s.addr.assign(d1, d1 + l1);
    s.msg.assign(d2, d2 + l2);
    return s;
}

// Checks the exact bytes send_vurez_msg puts on the transmit queue. Two globals add IEs around the
// body: a g_wslot other than 0 puts IE 72 in front, and g_callid_send puts IE 96, with the call
// id, behind.
TEST_F(Dispatch, OutgoingMessagesAndTheirIes) {
    // No slot word, no IE 96: a poll answer is exactly 9 bytes.
    ASSERT_EQ(send_vurez_msg(0xA1B2C3D4, 29, 0, nullptr, kTarn), 0);
    auto q = drain();
    ASSERT_EQ(q.size(), 1u);
    Sent s = decode(q[0]);
    EXPECT_EQ(s.code, MPPPEvt);
    EXPECT_EQ(s.sub, 1u);
    uint8_t addr[ADDRINFO_LEN];
    ptPktCmnMakeAddrInfo(addr, 0x0A010101, 5588);
    EXPECT_EQ(s.addr, std::vector<uint8_t>(addr, addr + ADDRINFO_LEN));
    uint32_t id = 0xA1B2C3D4;
    // The vector starts as zeros, so the slot and the two length bytes are expected to be 0.
    std::vector<uint8_t> want(9);
    std::memcpy(want.data(), &id, 4);
    want[5] = 2;
    want[6] = 29;
    EXPECT_EQ(s.msg, want);

    // Both set: IE 72 in front, IE 96 behind; an empty body has length 10.
    g_wslot = 0x0306;
    g_callid_send = 1;
    g_oslot = 7;
    ASSERT_EQ(send_vurez_msg(id, 29, 0, nullptr, kTarn), 0);
    s = decode(drain().at(0));
    uint16_t ws = 0x0306;
    want = std::vector<uint8_t>(9);
    std::memcpy(want.data(), &id, 4);
    want[4] = 7;
    want[5] = 2;
    want[6] = 29;
    // IE 72 takes 4 bytes (code, length, two of value) and IE 96 takes 6 (code, length, four of
    // call id), so the length field says 10 although the caller's body is empty.
    want[8] = 10;
    want.push_back(72);
    want.push_back(2);
    // The slot word and the call id are both expected in host order, unlike the length field in
    // the header.
    want.insert(want.end(), reinterpret_cast<uint8_t*>(&ws), reinterpret_cast<uint8_t*>(&ws) + 2);
    want.push_back(96);
    want.push_back(4);
    want.insert(want.end(), reinterpret_cast<uint8_t*>(&id), reinterpret_cast<uint8_t*>(&id) + 4);
    EXPECT_EQ(s.msg, want);
    // With a body, it sits between them.
    const uint8_t body[3] = {0x21, 1, 5};
    ASSERT_EQ(send_vurez_msg(id, 33, 3, body, kTarn), 0);
    s = decode(drain().at(0));
    // The length is 4 + 3 + 6 = 13. Behind the 9-byte header IE 72 fills bytes 9 to 12, the body
    // 13 to 15, and IE 96 starts at 16.
    ASSERT_EQ(s.msg.size(), 9u + 13u);
    EXPECT_EQ(s.msg[8], 13);
    EXPECT_EQ(std::vector<uint8_t>(s.msg.begin() + 13, s.msg.begin() + 16),
              std::vector<uint8_t>(body, body + 3));
    EXPECT_EQ(s.msg[16], 96);
}

// A null destination makes the board send to the multicast group, which is how it can register
// before it knows the control board's address. Any other type needs a destination that parses as a
// full dotted address; an empty or short one gives -1 and queues nothing.
TEST_F(Dispatch, RegistrationWithoutDestinationGoesToTheGroup) {
    const uint8_t body[2] = {50, 0};
    ASSERT_EQ(send_vurez_msg(TARN_CALLID_REG, 31, 2, body, nullptr), 0);
    Sent s = decode(drain().at(0));
    uint8_t mc[ADDRINFO_LEN];
    ptPktTxMakeAddrInfoMC(mc);
    EXPECT_EQ(s.addr, std::vector<uint8_t>(mc, mc + ADDRINFO_LEN));
    EXPECT_EQ(s.msg[6], 31);
    // Only a registration may go without destination; a bad address is refused.
    EXPECT_EQ(send_vurez_msg(0, 29, 0, nullptr, nullptr), -1);
    EXPECT_EQ(send_vurez_msg(0, 29, 0, nullptr, "10.1.1"), -1);
    EXPECT_EQ(send_vurez_msg(0, 29, 0, nullptr, ""), -1);
    EXPECT_TRUE(drain().empty());
}

TEST_F(Dispatch, BodiesThatDoNotFitAreRefused) {
    std::vector<uint8_t> big(TARN_MSG_MAX, 0x55);
    // The largest body that fits when no IE is added. One byte more is refused.
    int max_body = TARN_MSG_MAX - TARN_HDR_LEN;
    EXPECT_EQ(send_vurez_msg(1, 2, static_cast<uint16_t>(max_body), big.data(), kTarn), 0);
    EXPECT_EQ(drain().size(), 1u);
    EXPECT_EQ(send_vurez_msg(1, 2, static_cast<uint16_t>(max_body + 1), big.data(), kTarn), -1);
    g_callid_send = 1;  // IE 96 needs 6 bytes more
    // Header and body come to TARN_MSG_MAX - 5, and the 6 bytes of IE 96 bring that to one byte
    // over the limit.
    EXPECT_EQ(send_vurez_msg(1, 2, static_cast<uint16_t>(max_body - 5), big.data(), kTarn), -1);
    // 65535 plus the 9 header bytes is 8 in 16-bit arithmetic, so the size check must use a wider
    // type. The call must also fail before the body is read, as big holds TARN_MSG_MAX bytes.
    EXPECT_EQ(send_vurez_msg(1, 2, 0xFFFF, big.data(), kTarn), -1);
    EXPECT_EQ(send_vurez_msg(1, 2, 4, nullptr, kTarn), -1);
    EXPECT_TRUE(drain().empty());
}

// The call id is looked up from the channel, so event 164 on channel 4 goes out with kCallBase +
// 4. Channels run from 0 to 7, and 8 is refused.
TEST_F(Dispatch, ChannelEvents) {
    const uint8_t body[2] = {1, 2};
    EXPECT_EQ(send_event_to_tarn(4, 164, 2, body), 0);
    auto c = standin_take_calls();
    ASSERT_EQ(names(c), "write_prompt_start") << "a play end clears the prompt-start bit";
    EXPECT_EQ(c[0].channel, 4);
    EXPECT_EQ(c[0].arg, 0);
    Sent s = decode(drain().at(0));
    uint32_t id;
    std::memcpy(&id, s.msg.data(), 4);
    EXPECT_EQ(id, kCallBase + 4);
    EXPECT_EQ(s.msg[6], 164);
    EXPECT_EQ(send_event_to_tarn(2, 162, 2, body), 0);
    EXPECT_TRUE(standin_take_calls().empty());
    EXPECT_EQ(send_event_to_tarn(8, 162, 2, body), -1);
}

// Codes with the top bit set are single bytes; the others are followed by a length and that many
// data bytes. The search steps from one IE to the next, so the 9 inside the data of IE 5 is not
// found as a code. An IE counts only when it ends within len: IE 5 covers indexes 1 to 4 and is
// found with a length of 5 but not with 4.
TEST(SearchIe, FindsStepsAndStaysInsideTheList) {
    //                      0    1  2  3   4    5  6  7  8
    const uint8_t list[] = {0x81, 5, 2, 9, 9, 0xC0, 36, 1, 7};
    struct Case {
        uint8_t code;
        uint16_t len;
        int at;  // -1 null
    } cases[] = {
        {0x81, 9, 0}, {5, 9, 1}, {0xC0, 9, 5}, {36, 9, 6}, {36, 8, -1}, {36, 7, -1},
        {0x81, 0, -1}, {99, 9, -1}, {5, 4, -1}, {5, 5, 1}, {9, 9, -1},
    };
    for (auto& c : cases) {
        const uint8_t* p = search_ie(list, c.code, c.len);
        EXPECT_EQ(p == nullptr ? -1 : static_cast<int>(p - list), c.at)
            << int(c.code) << "/" << c.len;
    }
    // The result is the offset just behind the IE found: IE 5 starts at 1 and takes 4 bytes, which
    // gives 5; the single byte 0xC0 at 5 gives 6. 0 means not found.
    EXPECT_EQ(search_ie_len(list, 5, 9), 5);
    EXPECT_EQ(search_ie_len(list, 0xC0, 9), 6);
    EXPECT_EQ(search_ie_len(list, 77, 9), 0);
    // A length byte that claims more than the list holds while stepping.
    const uint8_t bad[] = {3, 200, 36, 1, 7};
    // IE 3 claims 200 bytes, so the step leads out of the 5-byte list and the search must end,
    // although a byte 36 follows.
    EXPECT_EQ(search_ie(bad, 36, 5), nullptr);
}

TEST(AddressHelpers, MacTextAndDirectSending) {
    uint8_t mac[6] = {};
    ASSERT_EQ(MacStrtoHex(mac, "00A0b1C2d3Ef"), 0);
    const uint8_t want[6] = {0x00, 0xA0, 0xB1, 0xC2, 0xD3, 0xEF};
    EXPECT_EQ(std::memcmp(mac, want, 6), 0);
    for (const char* bad : {"00A0b1C2d3", "00A0b1C2d3Eg", ""}) {
        // The 9s show that a refused text leaves the output alone, also when the bad digit is the
        // last of the twelve and the ones before it are good.
        uint8_t m2[6] = {9, 9, 9, 9, 9, 9};
        EXPECT_EQ(MacStrtoHex(m2, bad), -1) << bad;
        EXPECT_EQ(m2[0], 9);
    }

    std::strcpy(str_tarv_ipaddr, "10.1.1.1");
    const uint8_t tmac[6] = {1, 2, 3, 4, 5, 6};
    std::memcpy(g_oTARVMacAddr, tmac, 6);
    // GetTarn_MacSearch takes the address in host order. It returns 1 and copies the stored MAC
    // only when direct sending is on and the address is the control board's; the calls below break
    // each condition in turn before meeting both.
    uint32_t a = 0x0A010101, other = 0x0A010102;
    uint8_t out[6] = {};
    g_bDirectSend = 0;
    EXPECT_EQ(GetTarn_MacSearch(&a, out), 0);
    g_bDirectSend = 1;
    EXPECT_EQ(GetTarn_MacSearch(&other, out), 0);
    EXPECT_EQ(GetTarn_MacSearch(&a, out), 1);
    EXPECT_EQ(std::memcmp(out, tmac, 6), 0);
    g_bDirectSend = 0;

    const uint8_t cmd[6] = {161, 0, 4, 1, 0x12, 0x34};
    // The number is in bytes 4 and 5 counted from the type byte, high byte first: 0x12 and 0x34
    // give 0x1234.
    EXPECT_EQ(find_msg_num(cmd), 0x1234);

    // A destination inside the board's subnet keeps the MAC.
    g_local_ip = inet_addr("192.168.5.20");
    g_netmask = inet_addr("255.255.255.0");
    g_router_ip = inet_addr("192.168.5.1");
    uint8_t m3[6] = {7, 7, 7, 7, 7, 7};
    EXPECT_EQ(check_netmask_with_dstip(inet_addr("192.168.5.99"), m3), 1);
    EXPECT_EQ(m3[0], 7);
    // Outside it the gateway's MAC is needed; this sandbox has no eth0 to ask on.
    EXPECT_EQ(check_netmask_with_dstip(inet_addr("10.9.9.9"), m3), 0);
    EXPECT_EQ(m3[0], 7);
}

// The single-byte IE 0x90 sits between IE 18 and IE 19, so the masking has to step through the
// list by the same rules as search_ie to find the password.
TEST(Trace, HexLayoutAndSecretsMasked) {
    // 173: body = message type, message number, then IEs; IE 19 is the
    // SMTP account password.
    std::vector<uint8_t> m = {0xAA, 0xBB, 0xCC, 0xDD, 3, 2, 173, 0, 0};
    std::vector<uint8_t> body = {1, 0, 7, 18, 4, 'u', 's', 'e', 'r', 0x90, 19, 6,
                                 's', 'e', 'c', 'r', 'e', 't'};
    // The body has 18 bytes, which the trace shows as 0012 behind the type, ad.
    m[8] = static_cast<uint8_t>(body.size());
    m.insert(m.end(), body.begin(), body.end());
    std::string t = tarn_format_trace("C>", m.data(), static_cast<int>(m.size()), 80, true);
    EXPECT_NE(t.find(" C> aabbccdd0302 ad 0012"), std::string::npos) << t;
    // Code 19 and length 6 stay readable as 1306, then each of the 6 value bytes becomes two
    // asterisks, so the line keeps its length. The user name in IE 18 is left in clear.
    EXPECT_NE(t.find("01000712047573657290" "1306************"), std::string::npos) << t;
    EXPECT_EQ(t.find("736563726574"), std::string::npos) << t;
    EXPECT_EQ(t.substr(t.size() - 2), "\r\n");
    // Other types keep every byte; lines break at message indexes 40, 80, ...
    m[6] = 172;
    // The same bytes under type 172 come out unmasked, which shows that the masking depends on the
    // type and not on the IE code alone.
    t = tarn_format_trace("E>", m.data(), static_cast<int>(m.size()), 40, false);
    EXPECT_NE(t.find("736563726574"), std::string::npos);
    // The break position counts from the start of the message, header included: 40 - 9 leaves 31
    // body bytes for the first line, then 40, then the last 29 of the 100.
    std::vector<uint8_t> longm(9 + 100, 0x11);
    longm[7] = 0;
    longm[8] = 100;
    t = tarn_format_trace("E>", longm.data(), 109, 40, false);
    // 31 body bytes before index 40, then 40 per line, then the rest.
    EXPECT_NE(t.find(std::string(31 * 2, '1') + "\r\n" + std::string(80, '1') + "\r\n"),
              std::string::npos)
        << t;
}

}  // namespace
