// The call-id set and the board settings it carries: accepted sets, sets for
// another board or from another control board, busy channels, malformed
// IEs, address changes; DiffServ keys and marking; the time settings.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/board_cmds.h"
#include "core/brd_bootenv.h"
#include "core/callid_set.h"
#include "core/configparam.h"
#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/netident.h"
#include "core/ptmsgq.h"
#include "core/registration.h"
#include "plat/plat.h"
#include "plat/plat_dev.h"
#include "tests/callid/ie_bytes.h"
#include "voicemail/email_queue.h"
#include "voicemail/vm_services.h"

// Channels the busy restart handed to the channel reset.
static std::vector<int> g_channelsReset;
// Takes the place of the board's channel reset and only notes the channel. The line on stderr is
// needed because the busy restart runs in a death test's child process: the parent never sees the
// child's vector, but it can match the child's stderr.
int check_dsp_channels(int channel) {
    g_channelsReset.push_back(channel);
    std::fprintf(stderr, "channel %d reset\n", channel);
    return 0;
}

namespace {

const uint8_t kWanMac[6] = {0x02, 0x5a, 0x4b, 0x00, 0x00, 0x02};
const char* kTarn = "10.1.1.1";

std::string key(const char* k) {
    char v[CONFIG_MAX_TEXT + 1] = "";
    if (ConfigGetParam(k, v, sizeof v) != CONFIG_OK) return "<none>";
    return v;
}

// Takes the address in network byte order, as the globals hold it. inet_ntoa returns a static
// buffer, so the text is copied into a string at once and two calls cannot disturb each other.
std::string dotted(uint32_t net) {
    in_addr a{net};
    return inet_ntoa(a);
}

// IE 1 with this board's own address, which marks a set as meant for this board.
const Bytes kMine = ie(1, Bytes(kWanMac, kWanMac + 6));

// Each test hands a body of IEs to callid_set_ack through ack() and then checks the globals, the
// stored keys through stored(), and through drain() whether an answer was queued. SetUp gives the
// globals known values, so that a setting wrongly taken or wrongly skipped shows up.
class CallIdSet : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(plat_dev_start(), 0);
        ptMsgQInitialize();
        // The test holds the reading end of the PROT_TX queue, where the status answer arrives. It
        // does not wait, so drain() ends once the queue is empty.
        rx_ = ptMsgQOpen(PROT_TX, MSGQ_READ_NOWAIT, 0);
        g_main_msgq_id[PROT_TX] = ptMsgQOpen(PROT_TX, MSGQ_WRITE, 0);
    }
    void SetUp() override {
        std::remove("/home/config1");
        std::remove("/home/config2");
        _ConfigLoadFile();
        std::memcpy(g_o2ndMacAddress, kWanMac, 6);
        std::strcpy(str_tarv_ipaddr, kTarn);
        g_tarn_ipaddr = inet_addr(kTarn);
        str_tarv_macaddr[0] = 0;
        g_local_ip = inet_addr("192.168.1.20");
        g_router_ip = inet_addr("192.168.1.1");
        g_netmask = inet_addr("255.255.255.0");
        for (int i = 0; i < TARN_CHANNELS; i++) g_call_id[i] = 0;
        // -1 marks a channel as free. One entry with a connection is enough to make a set restart
        // the board.
        for (int& c : g_uiConId) c = -1;
        // 0 means that no set has been accepted yet. In this state a set is taken even without the
        // control board's address in IE 36; once the value is 1, that IE is required and must
        // match.
        g_bset_callid = 0;
        g_bdhcp_mode = 0;
        g_reset_cause = 0;
        retry_interval = 500;
        g_oslot = 0;
        g_wslot = 0;
        g_callid_send = 0;
        g_nation = 0x1FFF;
        g_wVlanTag = 0xFFFF;
        // A recognisable sender: the ignored sets must leave it, while an IE 117 replaces it
        // either with its own address or with the default one.
        std::strcpy(g_sndemail, "before@example.org");
        std::strcpy(g_domain_name, "example.org");
        g_channelsReset.clear();
        drain();
    }
    void TearDown() override {
        g_callid_send = 0;
        g_wslot = 0;
        g_oslot = 0;
        drain();
    }
    // Returns how many messages were waiting, which the tests use to tell an answered set from an
    // ignored one.
    static int drain() {
        uint8_t buf[PTMSGQ_MAX_MSG];
        int n = 0;
        while (ptMsgQReceive(rx_, buf, sizeof buf) > 0) n++;
        return n;
    }
    // The body is taken by value, so callid_set_ack gets a writable buffer of its own. An accepted
    // set leaves the slot in g_oslot.
    static int ack(Bytes body, uint8_t slot = 0x21) {
        return callid_set_ack(0, slot, body.data(), static_cast<uint16_t>(body.size()));
    }
    // Loads the store again before reading, so the check sees what was saved to the file and not
    // just what is held in memory.
    static std::string stored(const char* k) {
        _ConfigLoadFile();
        return key(k);
    }
    static ptMsgQHandle rx_;
};
ptMsgQHandle CallIdSet::rx_ = -1;

TEST_F(CallIdSet, AcceptedSetTakesEverySetting) {
    // IE 3 is a row of five-byte entries, a channel number followed by the four bytes of its call
    // id. These ten bytes set channels 0 and 1 only.
    Bytes ids = {0, 0xA0, 0xA1, 0xA2, 0xA3, 1, 0xB0, 0xB1, 0xB2, 0xB3};
    Bytes body = cat({kMine, ie(72, {0x12, 0x34}), ie(3, ids), ie(18, {0x00, 0x52}), ie(88, {0x00, 0x64}),
                      ie(90, {5}), ie(35, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}), ie(43, {0x01, 0x02}),
                      ie(36, {10, 1, 1, 1}), ie(8, {4}), ie(99, {172, 16, 0, 9}), ie(96, {}),
                      ie(117, {'v', 'm', '@', 'p', 'b', 'x', '.', 'n', 'e', 't'})});
    // Channel 5 is not named in IE 3, so this value shows whether the set clears entries it does
    // not mention.
    g_call_id[5] = 0x55;
    ASSERT_EQ(ack(body, 0x42), 0);

    EXPECT_EQ(g_bset_callid.load(), 1);
    EXPECT_EQ(g_oslot.load(), 0x42);
    const uint8_t slot[2] = {0x12, 0x34};
    EXPECT_EQ(std::memcmp(&g_wslot, slot, 2), 0) << "IE 72 as it stands";
    EXPECT_EQ(retry_interval, 12500);
    EXPECT_EQ(g_reset_cause, 99);
    const uint8_t id0[4] = {0xA0, 0xA1, 0xA2, 0xA3}, id1[4] = {0xB0, 0xB1, 0xB2, 0xB3};
    // The ids are loaded into plain variables first so that their bytes can be compared in memory
    // order, which is the order they had in the IE.
    uint32_t c0 = g_call_id[0], c1 = g_call_id[1];
    EXPECT_EQ(std::memcmp(&c0, id0, 4), 0);
    EXPECT_EQ(std::memcmp(&c1, id1, 4), 0);
    EXPECT_EQ(g_call_id[5].load(), 0x55u) << "entries beyond IE 3 stay";
    EXPECT_EQ(g_nation, 0x0052);
    // The nation code selects the companding: 0x0052 gives codec 0 with the A-law idle byte 0xD5,
    // and 0x1FFF further down gives codec 1 with the µ-law idle byte 0xFF.
    EXPECT_EQ(g_TDMCodec, 0);
    EXPECT_EQ(NULL_DATA, 0xD5);
    // The VLAN tag keeps the byte order of the IE, so its memory is compared. The reset count
    // below is turned into a number instead: bytes 01 02 become 0x0102, stored as the text "0102".
    const uint8_t vlan[2] = {0x00, 0x64};
    EXPECT_EQ(std::memcmp(&g_wVlanTag, vlan, 2), 0);
    EXPECT_EQ(g_oPriorityTag, 5);
    EXPECT_EQ(g_reset_cnt, 0x0102);
    EXPECT_EQ(g_NumOfPort, 4);
    EXPECT_EQ(dotted(g_dw2ndPrivateIpAddr), "172.16.0.9");
    EXPECT_EQ(g_callid_send.load(), 1u);
    EXPECT_STREQ(str_tarv_macaddr, "001122334455");
    EXPECT_STREQ(g_sndemail, "vm@pbx.net");
    EXPECT_STREQ(g_domain_name, "pbx.net");
    EXPECT_EQ(stored("RESETCOUNT"), "0102");
    EXPECT_EQ(stored("TARVMACADDRESS"), "001122334455");
    EXPECT_EQ(stored("TARVDIRECTSENDMAC"), "000000000000");
    EXPECT_EQ(stored("TARVIPADDRESS"), "10.1.1.1");
    EXPECT_GE(drain(), 1) << "the status answer";

    // µ-law nation, IE 3 of eight entries.
    Bytes eight;
    // Entry k is the channel k followed by the id bytes k, k, k, 0x80 + k, so the last id byte
    // tells the channels apart and differs from the ids set before.
    for (uint8_t k = 0; k < 8; k++) eight.insert(eight.end(), {k, k, k, k, static_cast<uint8_t>(0x80 + k)});
    // Back to the state before any accepted set, because the next body carries neither IE 1 nor IE
    // 36.
    g_bset_callid = 0;
    ASSERT_EQ(ack(cat({ie(3, eight), ie(18, {0x1F, 0xFF})})), 0);
    EXPECT_EQ(g_TDMCodec, 1);
    EXPECT_EQ(NULL_DATA, 0xFF);
    for (int k = 0; k < 8; k++) {
        uint32_t c = g_call_id[k];
        EXPECT_EQ(reinterpret_cast<uint8_t*>(&c)[3], 0x80 + k);
    }
}

TEST_F(CallIdSet, IgnoredSetsChangeNothingAndRestartNothing) {
    // The first two sets fail on IE 1: one differs from this board's address in the last byte, the
    // other is only three bytes long. The last two name this board but arrive after an accepted
    // set, one with a foreign address in IE 36 and one without that IE.
    struct Case {
        const char* what;
        bool answered;
        Bytes body;
    } cases[] = {
        {"another board", false, cat({ie(1, {2, 0x5a, 0x4b, 0, 0, 9}), ie(3, {0, 1, 2, 3, 4}), ie(117, {'a', '@', 'b'})})},
        {"IE 1 of a wrong length", false, cat({ie(1, {2, 0x5a, 0x4b}), ie(3, {0, 1, 2, 3, 4})})},
        {"another control board", true, cat({kMine, ie(36, {10, 1, 1, 9}), ie(3, {0, 1, 2, 3, 4})})},
        {"no control-board address once answered", true, cat({kMine, ie(3, {0, 1, 2, 3, 4})})},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        g_bset_callid = c.answered ? 1 : 0;
        // 7 is a marker; an accepted or restarting set would replace it.
        g_reset_cause = 7;
        g_uiConId[3] = 3;  // busy: would restart, but the set is not for this board
        ack(c.body);
        // Freed again at once, as the set after the loop is accepted and would otherwise restart
        // the test program.
        g_uiConId[3] = -1;
        EXPECT_EQ(g_call_id[0].load(), 0u);
        EXPECT_EQ(g_reset_cause, 7);
        EXPECT_STREQ(g_sndemail, "before@example.org");
        EXPECT_EQ(g_oslot.load(), 0);
        EXPECT_EQ(retry_interval, 500);
        EXPECT_TRUE(g_channelsReset.empty());
        EXPECT_EQ(drain(), 0);
    }
    // The same control board once answered is taken again.
    g_bset_callid = 1;
    // The address equals the one SetUp stored for the control board, so this set passes where the
    // two before it were ignored.
    ack(cat({kMine, ie(36, {10, 1, 1, 1}), ie(3, {0, 1, 2, 3, 4})}));
    EXPECT_NE(g_call_id[0].load(), 0u);
}

TEST_F(CallIdSet, BusyChannelsRestartTheBoardFirst) {
    // In the fast style the child is forked at this point and inherits the fixture's state,
    // including the busy channel set next.
    GTEST_FLAG_SET(death_test_style, "fast");
    g_uiConId[6] = 6;
    // The call must end the child with the restart code. The pattern asks for channel 0 before
    // channel 7 and uses (.|\n)* because the lines for the other channels may stand between them.
    EXPECT_EXIT(ack(cat({kMine, ie(3, {0, 1, 2, 3, 4})})), testing::ExitedWithCode(PLAT_EXIT_RESTART),
                "channel 0 reset(.|\n)*channel 7 reset");
    EXPECT_EQ(g_call_id[0].load(), 0u) << "nothing applied before the restart";
}

TEST_F(CallIdSet, MalformedIesAreBounded) {
    // Nine IE 3 entries fill the eight channels only; an IE that runs past
    // the body ends the walk without reading past it.
    Bytes nine;
    // Entry k gives channel k an id whose last byte is k + 1, so no expected id is zero and an
    // entry that was not taken is noticed.
    for (uint8_t k = 0; k < 9; k++) nine.insert(nine.end(), {k, 0, 0, 0, static_cast<uint8_t>(k + 1)});
    // The last IE claims 40 bytes but brings one. It comes after IE 18, which must still be taken
    // although IE 3 had one entry too many.
    Bytes body = cat({kMine, ie(3, nine), ie(18, {0x00, 0x52}), Bytes{88, 40, 0x00}});
    uint32_t before = g_wVlanTag;
    ASSERT_EQ(ack(body), 0);
    for (int k = 0; k < 8; k++) {
        uint32_t c = g_call_id[k];
        EXPECT_EQ(reinterpret_cast<uint8_t*>(&c)[3], k + 1);
    }
    EXPECT_EQ(g_nation, 0x0052);
    // The truncated IE 88 must not change the tag, not even with the single byte that is there.
    EXPECT_EQ(g_wVlanTag, before);
}

TEST_F(CallIdSet, PartialCallIdEntryAndZeroAddressAreLeftAlone) {
    // IE 3 of 12 bytes: two whole entries and two bytes of a third.
    g_call_id[2] = 0x22;
    // Twelve bytes are 2 * 5 + 2. The remainder names channel 2 and one id byte, so a careless
    // loop would overwrite the 0x22 set above.
    Bytes ids = {0, 0xA0, 0xA1, 0xA2, 0xA3, 1, 0xB0, 0xB1, 0xB2, 0xB3, 2, 0xC0};
    // IE 2 = 0.0.0.0 in fixed mode keeps the address and restarts nothing.
    ASSERT_EQ(ack(cat({kMine, ie(3, ids), ie(2, {0, 0, 0, 0})})), 0);
    const uint8_t id0[4] = {0xA0, 0xA1, 0xA2, 0xA3}, id1[4] = {0xB0, 0xB1, 0xB2, 0xB3};
    uint32_t c0 = g_call_id[0], c1 = g_call_id[1];
    EXPECT_EQ(std::memcmp(&c0, id0, 4), 0);
    EXPECT_EQ(std::memcmp(&c1, id1, 4), 0);
    EXPECT_EQ(g_call_id[2].load(), 0x22u) << "the partial third entry is not taken";
    EXPECT_EQ(dotted(g_local_ip), "192.168.1.20");
    EXPECT_EQ(stored("IF0IPADDRESS"), "<none>");
    EXPECT_GE(drain(), 1) << "the status answer: no restart";
}

TEST_F(CallIdSet, SenderAddressOnlyWhenSafeForTheMailCommands) {
    // Eight characters and 31 more make 39, the longest address that fits a 40-byte field with its
    // terminator. Its domain of 31 characters likewise just fits 32 bytes.
    const std::string longest = "abcdefg@" + std::string(31, 'd');
    // The explicit length 15 keeps the zero byte and the text after it in the value; a plain
    // literal would end at the zero. "vm@" with 37 more characters makes 40, one over the limit.
    struct Case {
        std::string value;
        bool taken;
    } cases[] = {
        {"vm@pbx.net", true},
        {std::string("vm@pbx.net\0junk", 15), true},  // up to the first zero byte
        {longest, true},
        {"v m@pbx.net", false},
        {"vm@pbx.net\r\nRCPT TO:<x@y>", false},
        {"<vm@pbx.net>", false},
        {"vm@" + std::string(37, 'a'), false},  // over the 39-character field
        {"@pbx.net", false},
        {"vm@", false},
        {"no-at-sign", false},
    };
    char def[40], defdom[32];
    for (auto& c : cases) {
        SCOPED_TRACE(c.value);
        // These bodies hold nothing but IE 117, so they are only taken in the state before the
        // first accepted set.
        g_bset_callid = 0;
        Bytes v(c.value.begin(), c.value.end());
        ack(cat({ie(117, v)}));
        // A refused address does not leave the earlier sender in place: both fields go to the
        // default. The first refused case follows a taken one, so a sender left over from it would
        // be noticed.
        ums_default_sender(def, sizeof def, defdom, sizeof defdom);
        if (c.taken) {
            // If there is no zero byte, find returns npos and substr gives the whole value.
            std::string want = c.value.substr(0, c.value.find('\0'));
            EXPECT_EQ(g_sndemail, want);
            EXPECT_EQ(g_domain_name, want.substr(want.find('@') + 1));
        } else {
            EXPECT_STREQ(g_sndemail, def);
            EXPECT_STREQ(g_domain_name, defdom);
        }
    }
}

TEST_F(CallIdSet, AddressChangeInFixedModeRestartsOntoTheNewAddresses) {
    GTEST_FLAG_SET(death_test_style, "fast");
    // Address and netmask differ from the values of SetUp, while the gateway in IE 56 is the same,
    // so only the first two are to be stored.
    Bytes body = cat({kMine, ie(2, {192, 168, 1, 77}), ie(62, {255, 255, 0, 0}), ie(56, {192, 168, 1, 1})});
    EXPECT_EXIT(ack(body), testing::ExitedWithCode(PLAT_EXIT_RESTART), "");
    // The globals changed in the child are lost with it, but the store files remain. That is why
    // the result is checked through stored() and not through g_local_ip.
    EXPECT_EQ(stored("IF0IPADDRESS"), "192.168.1.77");
    EXPECT_EQ(stored("IF0IPNETMASK"), "255.255.0.0");
    EXPECT_EQ(stored("IF0IPGATEWAY"), "<none>") << "the gateway did not change";
    // The boot environment and the start on it: the hosted board's test.
}

TEST_F(CallIdSet, DhcpModeKeepsTheAddresses) {
    g_bdhcp_mode = 1;
    // All three values differ from those in use. In fixed mode this set would end the process with
    // a restart; here it must return 0 and count as accepted.
    ASSERT_EQ(ack(cat({kMine, ie(2, {192, 168, 1, 77}), ie(62, {255, 255, 0, 0}), ie(56, {192, 168, 9, 1})})), 0);
    EXPECT_EQ(dotted(g_local_ip), "192.168.1.20");
    EXPECT_EQ(dotted(g_netmask), "255.255.255.0");
    EXPECT_EQ(dotted(g_router_ip), "192.168.1.1");
    EXPECT_EQ(g_bset_callid.load(), 1);
}

TEST_F(CallIdSet, DscpIeStoresItsClass) {
    // The low six bits are the code point and are stored as binary text: 26 becomes 011010. Bit
    // 0x40 marks a user-defined value, so 0x40 | 50 gives PHB_UD with 110010. 255 switches marking
    // off.
    struct Case {
        uint8_t dscp;
        const char* diffserv;
        const char* cls;
        const char* af;
        const char* ud;
    } cases[] = {
        {46, "ENABLED", "PHB_EF", "<none>", "<none>"},
        {26, "ENABLED", "PHB_AF", "011010", "<none>"},
        {0, "ENABLED", "PHB_DE", "<none>", "<none>"},
        {0x40 | 50, "ENABLED", "PHB_UD", "<none>", "110010"},
        {255, "DISABLED", "<none>", "<none>", "<none>"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.dscp);
        std::remove("/home/config1");
        std::remove("/home/config2");
        _ConfigLoadFile();
        g_bset_callid = 0;
        g_ucDSCP = 9;
        ack(cat({ie(89, {c.dscp})}));
        // g_ucDSCP takes the whole byte, so the user-defined case leaves 114, with bit 0x40 still
        // in it. For 255 the marker 9 stays.
        EXPECT_EQ(g_ucDSCP, c.dscp < 255 ? c.dscp : 9);
        for (const char* k : {"DIFFSERV_RTP", "IF0DIFFSERV"}) EXPECT_EQ(stored(k), c.diffserv);
        for (const char* k : {"PHBCLASS_RTP", "IF0PHBCLASS"}) EXPECT_EQ(stored(k), c.cls);
        for (const char* k : {"PHBAF_RTP", "IF0PHBAF"}) EXPECT_EQ(stored(k), c.af);
        for (const char* k : {"DSCPUD_RTP", "IF0DSCPUD"}) EXPECT_EQ(stored(k), c.ud);
    }
}

TEST_F(CallIdSet, StartUpDiffServMarking) {
    // The TOS byte is the six-bit code point shifted left by two: 011010 is 26 and gives 104, or
    // 0x68; PHB_EF is 46 and gives 184; 110010 is 50 and gives 200, or 0xC8. A code point with
    // five digits or with other characters, or an unknown class, turns marking off although the
    // key says ENABLED.
    struct Case {
        const char* diffserv;
        const char* cls;
        const char* af;
        const char* ud;
        int tos;  // -1: off
    } cases[] = {
        {"ENABLED", "PHB_AF", "011010", nullptr, 0x68},
        {"ENABLED", "PHB_EF", nullptr, nullptr, 184},
        {"ENABLED", "PHB_DE", nullptr, nullptr, 0},
        {"ENABLED", "PHB_UD", nullptr, "110010", 0xC8},
        {"ENABLED", "PHB_AF", "01101", nullptr, -1},
        {"ENABLED", "PHB_AF", "01102x", nullptr, -1},
        {"ENABLED", "PHB_XX", nullptr, nullptr, -1},
        {"DISABLED", "PHB_EF", nullptr, nullptr, -1},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.diffserv) + " " + c.cls);
        std::remove("/home/config1");
        std::remove("/home/config2");
        _ConfigLoadFile();
        (void)ConfigSetParam("DIFFSERV_RTP", c.diffserv);
        (void)ConfigSetParam("PHBCLASS_RTP", c.cls);
        // nullptr leaves the key out of the store.
        if (c.af) (void)ConfigSetParam("PHBAF_RTP", c.af);
        if (c.ud) (void)ConfigSetParam("DSCPUD_RTP", c.ud);
        _InitializeDiffServParam();
        if (c.tos >= 0) {
            EXPECT_EQ(g_ucRtpDSCPParam, c.tos);
            EXPECT_EQ(g_ucDSCP, c.tos / 4);
            EXPECT_EQ(g_blRtpDiffServEnabled, 1);
        } else {
            // When marking is off the two values are still set, to 16 and 16 / 4 = 4, so the
            // enabled flag has to be checked as well.
            EXPECT_EQ(g_ucRtpDSCPParam, 16);
            EXPECT_EQ(g_ucDSCP, 4);
            EXPECT_EQ(g_blRtpDiffServEnabled, 0);
        }
    }
    // Enabled without a class: nothing further is set.
    std::remove("/home/config1");
    std::remove("/home/config2");
    _ConfigLoadFile();
    (void)ConfigSetParam("DIFFSERV_RTP", "ENABLED");
    // 77 is a marker that the call must leave alone. g_ucDSCP does change, from the 4 of the last
    // case to 0.
    g_ucRtpDSCPParam = 77;
    _InitializeDiffServParam();
    EXPECT_EQ(g_ucDSCP, 0);
    EXPECT_EQ(g_ucRtpDSCPParam, 77);
}

TEST(BoardTime, UpTimeTextOnceAndTheBoardClock) {
    sysupstring[0] = 0;
    // The bytes are day, month, two-digit year, weekday, hour, minute and second. Year 12 reads as
    // 2012 and 95 as 1995. The weekday counts from 0 for Monday and is taken as sent, not worked
    // out from the date.
    const uint8_t t[7] = {5, 1, 12, 0, 9, 8, 7};
    set_systemUptime(t);
    EXPECT_STREQ(sysupstring, "09:08:07, Jan 5(Mon) 2012");
    const uint8_t later[7] = {6, 2, 95, 6, 1, 2, 3};
    set_systemUptime(later);
    EXPECT_STREQ(sysupstring, "09:08:07, Jan 5(Mon) 2012") << "set once per run";
    sysupstring[0] = 0;
    // Month 13 and weekday 7 both lie outside the name tables, so no text may be made.
    const uint8_t bad[7] = {6, 13, 95, 7, 1, 2, 3};
    set_systemUptime(bad);
    EXPECT_STREQ(sysupstring, "") << "names only from their tables";
    // The refused time left the text empty, so the next valid one is still taken.
    set_systemUptime(later);
    EXPECT_STREQ(sysupstring, "01:02:03, Feb 6(Sun) 1995");

    ASSERT_EQ(setSystemTime(t), 0);
    std::time_t now = static_cast<std::time_t>(plat_clock_now());
    std::tm lt{};
    localtime_r(&now, &lt);
    // struct tm counts years from 1900 and months from 0, so 2012 is 112 and January is 0.
    EXPECT_EQ(lt.tm_year, 112);
    EXPECT_EQ(lt.tm_mon, 0);
    EXPECT_EQ(lt.tm_mday, 5);
    EXPECT_EQ(lt.tm_hour, 9);
    // The board's clock now stands in 2012, far behind the host's. A gap of over a year shows that
    // setSystemTime moved the board's clock only.
    std::time_t host = std::time(nullptr);
    EXPECT_GT(host - now, 365L * 24 * 3600) << "the host's clock is left alone";
}

}  // namespace

namespace {

TEST_F(CallIdSet, OlderStartOfTheLinkSettingsFromTheStore) {
    // A fresh store: defaults stored and committed.
    g_bremote_mode = 0;
    // Both flags start at 1 so that the outcome differs: direct sending stays on because only a
    // stored "NO" clears it, while the DHCP mode falls back to 0 without a stored IF0DHCP key.
    g_use_direct_send = 1;
    g_bdhcp_mode = 1;
    ASSERT_EQ(vurez_setparams(), 0);
    g_bremote_mode = 1;
    EXPECT_EQ(retry_interval, 20);
    EXPECT_EQ(g_use_direct_send, 1) << "kept without SETDIRECTSENDING \"NO\"";
    EXPECT_EQ(g_bdhcp_mode, 0);
    EXPECT_STREQ(str_tarv_ipaddr, "10.10.10.2");
    EXPECT_EQ(dotted(g_tarn_ipaddr), "10.10.10.2");
    EXPECT_STREQ(str_tarv_macaddr, "");
    EXPECT_EQ(stored("TARVIPADDRESS"), "10.10.10.2");
    EXPECT_EQ(stored("RESETCOUNT"), "0000");
    // With no IF0 keys in the store, the addresses in use, here those of SetUp, are written to it.
    EXPECT_EQ(stored("IF0IPADDRESS"), "192.168.1.20");
    EXPECT_EQ(stored("IF0IPGATEWAY"), "192.168.1.1");
    EXPECT_EQ(stored("IF0IPNETMASK"), "255.255.255.0");

    // A store that names them.
    for (auto kv : {std::pair<const char*, const char*>{"RESETCOUNT", "0102"}, {"SETDIRECTSENDING", "NO"},
                    {"IF0DHCP", "DHCP"}, {"TARVIPADDRESS", "172.31.1.1"}, {"TARVMACADDRESS", "00a0b1c2d3e4"},
                    {"TARVIPNETMASK", "255.255.0.0"}, {"IF0IPADDRESS", "192.168.1.99"}})
        (void)ConfigSetParam(kv.first, kv.second);
    // This second call runs with g_bremote_mode at 1 and finds the keys just stored, so they take
    // the place of the defaults.
    ASSERT_EQ(vurez_setparams(), 0);
    EXPECT_EQ(retry_interval, 10);
    EXPECT_EQ(g_use_direct_send, 0);
    EXPECT_EQ(g_bdhcp_mode, 1);
    EXPECT_STREQ(str_tarv_ipaddr, "172.31.1.1");
    EXPECT_STREQ(str_tarv_macaddr, "00a0b1c2d3e4");
    EXPECT_EQ(dotted(g_tarn_netmask), "255.255.0.0");
    EXPECT_EQ(stored("RESETCOUNT"), "0102");
    EXPECT_EQ(stored("IF0IPADDRESS"), "192.168.1.20") << "the address in use is stored";
    g_bdhcp_mode = 0;
}

}  // namespace
