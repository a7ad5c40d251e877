// Transfer of a station's messages to a voice server (command 170) against
// Debian's pyftpdlib on loopback, driven pass by pass; the event 0xA8; the
// refusals; the reply reader; command 171.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/callid_set.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/netident.h"
#include "core/tarn_handlers.h"
#include "ftp_support.h"
#include "tests/email/email_support.h"
#include "tests/support/board.h"
#include "tests/support/console_text.h"
#include "voicemail/ftp_backup.h"
#include "voicemail/g711.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_chan.h"

namespace {

// kUser spells these six bytes in lower-case hex, and the event expected in
// StationMessagesStoredInOrderAsMulaw lists them again as element 14; the three have to change
// together.
const uint8_t kMac[6] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
const char* kUser = "user 001a2b3c4d5e";
// 201 fits in one byte, so its two-byte form is 0, 201, which some tests write out by hand.
constexpr uint16_t kStation = 201;
constexpr uint16_t kAlawNation = 0x0052;


// A message of a station: the stored file, header included, and what the
// server must receive for it (header, preamble, voice, as µ-law).
struct Stored {
    int num;
    std::string file;
    std::string expect;
};

// Writes the message through the e-mail helpers, then patches the header on disk, because the
// transfer picks messages by the callee text and the flag byte. The result depends on g_nation at
// the time of the call, so a test that changes the nation does so first. The preamble gets its own
// seed (num + 100), so preamble and voice mixed up or swapped would show.
Stored store(int num, int partition, uint16_t station, size_t voice, bool preamble = false, uint8_t flag = 0) {
    std::vector<uint8_t> v = em_voice(voice, static_cast<uint8_t>(num));
    std::string pre_path = "empty";
    std::vector<uint8_t> pre;
    if (preamble) {
        pre = em_voice(3000, static_cast<uint8_t>(num + 100));
        pre_path = em_store_preamble(num, partition, pre);
    }
    std::string path = em_store_message(num, partition, v, pre_path);
    // Callee text and flag byte of the header.
    std::string f = slurp(path);
    // Zeroed first, so bytes that the conversion does not write go into the header as 0.
    char callee[6] = {};
    change_physical_to_string(station, callee);
    std::memcpy(&f[0], callee, 6);
    // Index 131 is the last byte of the 132-byte header; a message with 1 here is left out of the
    // transfer.
    f[131] = static_cast<char>(flag);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << f;
    // Takes its buffer by value, so the conversion works on a copy.
    auto conv = [](std::vector<uint8_t> b) {
        if (g_nation != NATION_ULAW) ConvertAtoUlawBuf(b.data(), b.size());
        return std::string(b.begin(), b.end());
    };
    // The header is never converted, only what follows it. For message 9 of the first test this is
    // 132 + 3000 + 2500 = 5632 bytes.
    return {num, f, f.substr(0, 132) + conv(pre) + conv(v)};
}

// Builds the request: element 6 is the kind, 1 the station with its high byte first, 4 and 5 the
// server's address and port. The two bytes of element 15 have no effect on the transfer checked
// here; they come back unchanged in the event, which ties the answer to its request.
std::vector<uint8_t> cmd170(uint32_t server, uint16_t port, uint16_t station = kStation, uint8_t kind = 1) {
    std::vector<EmIe> ies = {{6, {kind, 0}}, {1, {uint8_t(station >> 8), uint8_t(station)}},
                             em_ip_ie(4, server), em_port_ie(5, port), {15, {0xAB, 0xCD}}};
    return em_cmd(170, 0, ies, false);
}

// Drives the FTP client without its own thread: request() hands over the command and reads the
// answer, and nothing moves on the network until run_until_free() makes the passes. A test can
// therefore change files or look at the slots between acceptance and the first pass. The client's
// slots, the nation, the board type and the channels are globals, so SetUp puts each of them into
// a known state.
class FtpBackup : public testing::Test {
protected:
    void SetUp() override {
        em_take_events(VP_TRANSFER_EVENT);  // opens the queue (and clears g_wslot)
        g_oboard_type = 1;
        g_nation = kAlawNation;
        g_local_ip = inet_addr("127.0.0.1");
        std::memcpy(g_macaddr, kMac, 6);
        // Copied as bytes, so g_wslot holds 00 05 in memory on any host. This slot number is the 5
        // in names such as 12_5.pcm.
        const uint8_t slot[2] = {0x00, 0x05};
        uint16_t w;
        std::memcpy(&w, slot, 2);
        g_wslot = w;
        (void)ConfigSetParam(FTP_PASSWORD_KEY, "");
        Initialize_SpBackup_FtpCli();
        // Messages left by an earlier test would be listed too and would change the expected STOR
        // lines.
        for (int p : VS_MSG_PARTITIONS) remove_all_messages((std::string(vs_partition_dir(p)) + "/").c_str());
        // A name left in a channel marks that message as being recorded, and the transfer would
        // skip it.
        for (auto& c : vsf_chan) c.fname[0] = 0;
    }
    // Gives up transfers that a failed test left half done, and puts back the µ-law nation for the
    // tests that follow in the same program.
    void TearDown() override {
        for (int i = 0; i < FTPCLI_SLOTS; i++)
            if (gsFTPCliSock[i].cState != FTPCLI_C_FREE) Clear_SpBackup_FtpCli(i);
        g_nation = NATION_ULAW;
    }
    // Sends command 170; the result byte of its event 0xA8.
    int request(const std::vector<uint8_t>& cmd, std::vector<uint8_t>* event = nullptr) {
        // The handler takes a pointer to writable bytes, so it gets a copy and the caller's
        // command stays constant.
        std::vector<uint8_t> c = cmd;
        qorm_send_msg_to_vp(3, c.data());
        auto ev = em_take_events(VP_TRANSFER_EVENT);
        // The body begins with the slot element the board puts in front of
        // every message once it has one.
        if (ev.size() != 1 || ev[0].size() != 4 + VP_TRANSFER_EVENT_LEN || ev[0][0] != 72) return -1;
        // Leaves out the four bytes of the slot element, so callers compare the event's own body
        // only.
        if (event) event->assign(ev[0].begin() + 4, ev[0].end());
        // The event ends with element 7, whose single byte is the result: 1 accepted, 2 refused.
        // The -1 above stands for a missing, repeated or misshapen event and so never equals
        // either.
        return ev[0].back();
    }
    // Runs the client's passes until every slot is free.
    bool run_until_free() {
        // Each round sleeps 2 ms, so half as many rounds as milliseconds gives at least
        // kTestWaitMs in all before the test fails instead of hanging.
        for (int i = 0; i < kTestWaitMs / 2; i++) {
            bool busy = false;
            for (int s = 0; s < FTPCLI_SLOTS; s++) busy |= ftp_clisock_state(s) != 0;
            if (!busy) return true;
            SpBackup_ClientPass();
            usleep(2000);
        }
        return false;
    }
};

const uint32_t kLoop = 0x7F000001;

TEST_F(FtpBackup, StationMessagesStoredInOrderAsMulaw) {
    FtpServer srv("order", "", kUser);
    ASSERT_TRUE(srv.ok());
    // Covers several blocks of voice, a message with no voice at all (only its 132-byte header is
    // sent) and one with a preamble in a second partition.
    std::vector<Stored> sent = {store(5, 21, kStation, 5000), store(12, 21, kStation, 40000),
                                store(100, 21, kStation, 0), store(9, 22, kStation, 2500, true)};
    store(7, 21, 202, 1000);                  // another station
    store(8, 21, kStation, 1000, false, 1);   // flagged
    store(6, 22, kStation, 1000);             // being recorded on a channel
    // Puts the path of message 6 into a channel, which is how the transfer recognises a recording
    // in progress; the notice is checked at the end.
    vs_message_path(vsf_chan[4].fname, 22, 6);

    ConsoleText con;
    std::vector<uint8_t> ev;
    ASSERT_EQ(request(cmd170(kLoop, srv.port()), &ev), 1);
    // Kind, station, MAC, the echoed element 15 and the result, each as number, length and bytes:
    // 4 + 4 + 8 + 4 + 3 = 23 bytes.
    const std::vector<uint8_t> want_ev = {6, 2, 1, 0, 1, 2, 0, 201, 14, 6, 0x00, 0x1a, 0x2b, 0x3c,
                                          0x4d, 0x5e, 15, 2, 0xAB, 0xCD, 7, 1, 1};
    EXPECT_EQ(ev, want_ev);
    EXPECT_EQ(check_all_msp_ch_state(), 1) << "a busy slot is work in progress";
    ASSERT_TRUE(run_until_free());
    // The slot can be free before the server, which runs on its own, has written its log, so the
    // log is read only after this wait.
    ASSERT_TRUE(srv.wait_log("QUIT"));
    // Partition 21 goes before 22. Within 21 the order is that of the names as text, descending,
    // not of the numbers: "5" comes before "12", and "12" before "100".
    EXPECT_EQ(srv.log(),
              std::string(kUser).insert(0, "USER ") + "\nPASS mobkelin\nTYPE I\nPASV\nSTOR 5_5.pcm\nPASV\n"
              "STOR 12_5.pcm\nPASV\nSTOR 100_5.pcm\nPASV\nSTOR 9_5.pcm\nQUIT TRUE\n");
    for (const Stored& s : sent) {
        SCOPED_TRACE(s.num);
        std::string got = srv.file(std::to_string(s.num) + "_5.pcm");
        EXPECT_EQ(got.size(), s.expect.size());
        EXPECT_TRUE(got == s.expect) << "header as stored, then preamble and voice as µ-law";
        // Compared with the A-law original, which shows that the conversion did not touch the
        // stored file.
        EXPECT_EQ(slurp(std::string("/mnt/nand") + (s.num == 9 ? "22/" : "21/") + std::to_string(s.num) + ".usr"),
                  s.file)
            << "the board's message is unchanged";
    }
    EXPECT_NE(con.take().find("notice!!! /mnt/nand22/6.usr is now being recorded"), std::string::npos);
    EXPECT_EQ(check_all_msp_ch_state(), 0);
}

// Servers that answer in other shapes still take the whole transfer; in the
// µ-law nation the voice goes out as it is stored.
TEST_F(FtpBackup, ReplyShapesAndPasvAddress) {
    g_nation = NATION_ULAW;
    for (const char* mode : {"multiline", "merge", "split", "pasv-other", "slow-store"}) {
        SCOPED_TRACE(mode);
        // Run again for each mode, so that the message and slots of the previous mode are gone and
        // message 31 is the only one listed.
        SetUp();
        // Has to follow SetUp, which selects the A-law nation again, and precede store(), which
        // reads it.
        g_nation = NATION_ULAW;
        FtpServer srv(mode, mode, kUser);
        ASSERT_TRUE(srv.ok());
        Stored m = store(31, 32, kStation, 20000);
        // With no preamble and no conversion the server must receive the file byte for byte.
        ASSERT_EQ(m.expect, m.file);
        ASSERT_EQ(request(cmd170(kLoop, srv.port())), 1);
        ASSERT_TRUE(run_until_free());
        ASSERT_TRUE(srv.wait_log("QUIT"));
        EXPECT_NE(srv.log().find("STOR 31_5.pcm\nQUIT TRUE\n"), std::string::npos) << srv.log();
        EXPECT_TRUE(srv.file("31_5.pcm") == m.expect);
    }
}

// The board's own address is not the one the system would choose toward
// the server: the data connection still comes from the control
// connection's address, the only one the server accepts it from.
TEST_F(FtpBackup, DataConnectionFromTheControlConnectionsAddress) {
    g_local_ip = inet_addr("127.0.0.2");
    FtpServer srv("own-addr", "", kUser);
    ASSERT_TRUE(srv.ok());
    Stored m = store(33, 21, kStation, 3000);
    ASSERT_EQ(request(cmd170(kLoop, srv.port())), 1);
    ASSERT_TRUE(run_until_free());
    ASSERT_TRUE(srv.wait_log("QUIT"));
    EXPECT_NE(srv.log().find("STOR 33_5.pcm\nQUIT TRUE\n"), std::string::npos) << srv.log();
    EXPECT_TRUE(srv.file("33_5.pcm") == m.expect);
}

TEST_F(FtpBackup, PasswordSettingSentOnlyInPassLine) {
    (void)ConfigSetParam(FTP_PASSWORD_KEY, "Zq7-secret");
    FtpServer srv("pw", "", kUser, "Zq7-secret");
    ASSERT_TRUE(srv.ok());
    store(40, 21, kStation, 100);
    tr2_Flag = 1;
    ConsoleText con;
    ASSERT_EQ(request(cmd170(kLoop, srv.port())), 1);
    ASSERT_TRUE(run_until_free());
    tr2_Flag = 0;
    ASSERT_TRUE(srv.wait_log("QUIT"));
    EXPECT_NE(srv.log().find("PASS Zq7-secret\n"), std::string::npos);
    EXPECT_NE(srv.log().find("QUIT TRUE"), std::string::npos);
    std::string t = con.take();
    // Eight stars for a password of ten characters: the mask does not follow its length.
    EXPECT_NE(t.find("] PASS ********\r\n"), std::string::npos) << t;
    // Shows that other commands are traced in full, so the missing password is due to masking and
    // not to missing traces.
    EXPECT_NE(t.find("] STOR 40_5.pcm\r\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("Zq7-secret"), std::string::npos) << t;
    EXPECT_TRUE(ConfigIsSecretKey(FTP_PASSWORD_KEY));
    (void)ConfigSetParam(FTP_PASSWORD_KEY, "");
}

TEST_F(FtpBackup, MessageRemovedDuringTransferEndsWithQuitFalse) {
    FtpServer srv("removed", "", kUser);
    ASSERT_TRUE(srv.ok());
    Stored first = store(3, 21, kStation, 3000);
    Stored gone = store(2, 21, kStation, 3000);  // listed after 3
    ASSERT_EQ(request(cmd170(kLoop, srv.port())), 1);
    // The list is made when the request is accepted, so message 2 is still on it and gets its PASV
    // and STOR before the missing file ends the transfer.
    ASSERT_EQ(unlink("/mnt/nand21/2.usr"), 0);
    ASSERT_TRUE(run_until_free());
    ASSERT_TRUE(srv.wait_log("QUIT"));
    EXPECT_NE(srv.log().find("STOR 3_5.pcm\nPASV\nSTOR 2_5.pcm\nQUIT FALSE\n"), std::string::npos) << srv.log();
    EXPECT_TRUE(srv.file("3_5.pcm") == first.expect);
}

// QUIT TRUE only once the server has confirmed every message with its 226:
// a message it refuses after its data ends the transfer with QUIT FALSE.
TEST_F(FtpBackup, MessageTheServerRefusesEndsWithQuitFalse) {
    store(71, 21, kStation, 3000);
    store(70, 21, kStation, 3000);
    {
        FtpServer srv("no226", "no-226", kUser);
        ASSERT_TRUE(srv.ok());
        ASSERT_EQ(request(cmd170(kLoop, srv.port())), 1);
        ASSERT_TRUE(run_until_free());
        ASSERT_TRUE(srv.wait_log("QUIT"));
        // Message 71 goes first; 70 is not tried after the refusal.
        EXPECT_NE(srv.log().find("STOR 71_5.pcm\nQUIT FALSE\n"), std::string::npos) << srv.log();
    }
    // Now 70 is the only message and so the last one, where no further STOR would reveal that the
    // refusal went unnoticed.
    unlink("/mnt/nand21/71.usr");
    FtpServer srv("no226b", "no-226", kUser);
    ASSERT_TRUE(srv.ok());
    ASSERT_EQ(request(cmd170(kLoop, srv.port())), 1);
    ASSERT_TRUE(run_until_free());
    ASSERT_TRUE(srv.wait_log("QUIT"));
    EXPECT_NE(srv.log().find("STOR 70_5.pcm\nQUIT FALSE\n"), std::string::npos) << "the last message too";
}

TEST_F(FtpBackup, ServerClosingOrAbsentFreesTheSlot) {
    store(50, 21, kStation, 100);
    {
        FtpServer srv("close", "close-after=TYPE", kUser);
        ASSERT_TRUE(srv.ok());
        ASSERT_EQ(request(cmd170(kLoop, srv.port())), 1);
        ASSERT_TRUE(run_until_free());
        EXPECT_EQ(srv.log().find("QUIT"), std::string::npos) << "released without QUIT";
    }
    // Nothing listens (this sandbox's loopback port 9): two failed
    // attempts, then the slot is free again.
    tr2_Flag = 1;
    ConsoleText con;
    ASSERT_EQ(request(cmd170(kLoop, 9)), 1);
    ASSERT_TRUE(run_until_free());
    tr2_Flag = 0;
    const std::string t = con.take();
    EXPECT_NE(t.find("0] retry control socket connect"), std::string::npos) << t;
    EXPECT_NE(t.find("0] FTP CLI Fail!!"), std::string::npos) << t;
}

// No client pass is made here, so every accepted request keeps its slot and no connection to the
// 10.0.0.x addresses is tried.
TEST_F(FtpBackup, RequestsRefused) {
    store(60, 21, kStation, 100);
    // One server per slot; a second request for a busy server is refused
    // even with slots free; the fourth server takes the last slot.
    EXPECT_EQ(request(cmd170(0x0A000001, 21)), 1);
    ConsoleText con;
    EXPECT_EQ(request(cmd170(0x0A000001, 21)), 2);
    EXPECT_NE(con.take().find(" **** Server Duplicated ****\r\n"), std::string::npos);
    EXPECT_EQ(request(cmd170(0x0A000002, 21)), 1);
    // The refused duplicate used up no slot: the second server sits in slot 1, waiting to connect.
    EXPECT_EQ(gsFTPCliSock[1].cState.load(), uint32_t(FTPCLI_C_CONNECT));
    EXPECT_EQ(request(cmd170(0x0A000003, 21)), 1);
    EXPECT_EQ(request(cmd170(0x0A000004, 21)), 1);
    EXPECT_EQ(request(cmd170(0x0A000005, 21)), 2) << "all four slots busy";
    // Frees all four slots; otherwise the requests below would be refused for want of a slot,
    // whatever else was wrong with them.
    Initialize_SpBackup_FtpCli();
    // Nothing to list: another kind, another station, the attendant board.
    EXPECT_EQ(request(cmd170(0x0A000001, 21, kStation, 2)), 2);
    EXPECT_EQ(request(cmd170(0x0A000001, 21, 777)), 2);
    g_oboard_type = 0;
    EXPECT_EQ(request(cmd170(0x0A000001, 21)), 2);
    g_oboard_type = 1;
    for (int s = 0; s < FTPCLI_SLOTS; s++) EXPECT_EQ(ftp_clisock_state(s), 0) << "refusals leave slots free";
    // A body without its elements lists nothing.
    std::vector<uint8_t> bare = {170, 0, 0};
    // Only the command number and two zero bytes, so neither kind, station nor server can be found
    // in it.
    EXPECT_EQ(request(bare), 2);
}

// Each chunk stands for one read from the socket. A reply ends at the line with its code and a
// space, so "220-one", " 220 inner" and "220x" are passed over until "220 end". A bare line feed
// ends a line too, and an unfinished one such as "331 half" is not handed out.
TEST(FtpReply, LinesJoinedSplitAndMultiLine) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> replies;
    } cases[] = {
        {{"220 ready\r\n"}, {"220 ready"}},
        {{"22", "0 re", "ady\r", "\n"}, {"220 ready"}},
        {{"220 a\r\n331 b\r\n230 c\r\n"}, {"220 a", "331 b", "230 c"}},
        {{"220-one\r\n220-two\r\n", "220 three\r\n"}, {"220 three"}},
        {{"220-one\r\n 220 inner\r\n220x\r\n220 end\r\n200 next\n"}, {"220 end", "200 next"}},
        {{"227 Entering Passive Mode (1,2,3,4,5,6)\r\n331 half"}, {"227 Entering Passive Mode (1,2,3,4,5,6)"}},
        {{std::string(700, 'x') + "\r\n200 ok\r\n"}, {std::string(FTP_REPLY_LINE, 'x'), "200 ok"}},
        // The rest of an overlong line that comes in later reads is dropped
        // too: it is no reply of its own.
        {{std::string(600, 'x'), std::string(600, 'y'), "226 z\r\n200 ok\r\n"}, {std::string(FTP_REPLY_LINE, 'x'), "200 ok"}},
        {{std::string(FTP_REPLY_LINE, 'x'), "\r\n230 in\r\n"}, {std::string(FTP_REPLY_LINE, 'x'), "230 in"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.chunks[0].substr(0, 20));
        FtpReplyReader r;
        ftp_reply_reset(&r);
        std::vector<std::string> got;
        // One byte more than the longest line, for the closing zero.
        char line[FTP_REPLY_LINE + 1];
        for (const std::string& ch : c.chunks) {
            size_t off = 0;
            while (off < ch.size()) {
                // Never feeds more than the reader has room for. The inner loop takes out all
                // finished replies after each piece, and the reader has to have room again by
                // then, or this loop would not end.
                int n = std::min<int>(ftp_reply_room(&r), static_cast<int>(ch.size() - off));
                ftp_reply_feed(&r, ch.data() + off, n);
                off += static_cast<size_t>(n);
                while (ftp_reply_next(&r, line, sizeof line)) got.push_back(line);
            }
        }
        EXPECT_EQ(got, c.replies);
    }
}

TEST(FtpReply, PasvPort) {
    // The port is the fifth number times 256 plus the sixth: 4 * 256 + 1 = 1025, and below 195 *
    // 256 + 80 = 50000. The address plays no part in the result. Missing parentheses, a missing
    // number or one above 255 give 0.
    EXPECT_EQ(SpBackup_GetPasvDataPort("227 Entering Passive Mode (10,1,1,1,4,1)."), 1025);
    EXPECT_EQ(SpBackup_GetPasvDataPort("227 Entering passive mode (127,0,0,1,195,80)"), 50000);
    EXPECT_EQ(SpBackup_GetPasvDataPort("227 Entering Passive Mode 10,1,1,1,4,1"), 0);
    EXPECT_EQ(SpBackup_GetPasvDataPort("227 (10,1,1,1,4)"), 0);
    EXPECT_EQ(SpBackup_GetPasvDataPort("227 (10,1,1,1,4,999)"), 0);
}

// Spreads the station's messages over all four partitions used here, two of them with a preamble,
// to show that the deletion visits each partition and removes both files.
TEST_F(FtpBackup, DeleteStationMessagesExceptOne) {
    store(10, 21, kStation, 100, true);
    store(11, 22, kStation, 100);
    store(12, 31, kStation, 100);
    store(13, 32, kStation, 100, true);
    store(14, 21, 202, 100);
    auto exists = [](int part, int num, const char* ext) {
        return em_exists(std::string("/mnt/nand") + std::to_string(part) + "/" + std::to_string(num) + "." + ext);
    };
    // Element 1 is the station and element 25 the number of the message to keep, here 12.
    std::vector<uint8_t> c = em_cmd(171, 0, {{1, {0, 201}}, {25, {0, 12}}}, false);
    ConsoleText con;
    // The length passed leaves out the first three bytes of the command.
    qorm_delete_vp_msg(2, c.data(), static_cast<uint16_t>(c.size() - 3));
    EXPECT_FALSE(exists(21, 10, "usr"));
    EXPECT_FALSE(exists(21, 10, "pre")) << "its preamble too";
    EXPECT_FALSE(exists(22, 11, "usr"));
    EXPECT_TRUE(exists(31, 12, "usr")) << "the kept message";
    EXPECT_FALSE(exists(32, 13, "usr"));
    EXPECT_FALSE(exists(32, 13, "pre"));
    EXPECT_TRUE(exists(21, 14, "usr")) << "another station's";
    std::string t = con.take();
    EXPECT_NE(t.find("ug fname from tarne: 12.usr\r\n"), std::string::npos) << t;
    EXPECT_NE(t.find("ug: 12.usr, msg: 12.usr\r\n"), std::string::npos) << t;
    // Three messages were deleted, yet the state is reported once.
    EXPECT_EQ(em_take_events(0x28).size(), 1u) << "the memory state";
    // Without element 25 none is kept.
    std::vector<uint8_t> all = em_cmd(171, 0, {{1, {0, 201}}}, false);
    qorm_delete_vp_msg(2, all.data(), static_cast<uint16_t>(all.size() - 3));
    EXPECT_FALSE(exists(31, 12, "usr"));
    // Station 202 is untouched even when no message is excepted.
    EXPECT_TRUE(exists(21, 14, "usr"));
}

// A header that names another message's preamble does not cost that
// message its preamble.
TEST_F(FtpBackup, DeleteStationMessagesFollowsOnlyAMessagesOwnPreamble) {
    // Belongs to station 203, so the command for station 201 has no reason of its own to touch it.
    store(5, 32, 203, 100, true);
    const std::string pre5 = "/mnt/nand32/5.pre";
    ASSERT_TRUE(em_exists(pre5));
    // Stored directly, not with store(), which can only name the message's own preamble; the
    // callee text is therefore patched by hand below.
    std::string path4 = em_store_message(4, 21, em_voice(100, 4), pre5);
    std::string f = slurp(path4);
    char callee[6] = {};
    change_physical_to_string(kStation, callee);
    std::memcpy(&f[0], callee, 6);
    std::ofstream(path4, std::ios::binary | std::ios::trunc) << f;
    std::vector<uint8_t> c = em_cmd(171, 0, {{1, {uint8_t(kStation >> 8), uint8_t(kStation)}}}, false);
    ConsoleText con;
    qorm_delete_vp_msg(2, c.data(), static_cast<uint16_t>(c.size() - 3));
    EXPECT_FALSE(em_exists(path4));
    EXPECT_TRUE(em_exists(pre5)) << "message 5's preamble stays";
    EXPECT_TRUE(em_exists("/mnt/nand32/5.usr"));
}

}  // namespace
