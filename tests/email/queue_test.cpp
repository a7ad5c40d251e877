// The e-mail queue: the ring, commands 173 and 174, the sender step with its
// pacing, retries, cancel and delete options, and the sender thread.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "core/board.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/tarn_handlers.h"
#include "email_support.h"
#include "tests/support/board.h"
#include "voicemail/smtp_client.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_chan.h"
#include "web/web_services.h"

namespace {

// Fixture whose tests share the process-wide ring, board flags, channel table, message partitions
// and event list, so SetUp puts them back to a registered board with idle channels and no mail
// waiting. Most tests queue records and then call process_email_send by hand, one step per call;
// the thread test lets the sender run on its own.
class Queue : public testing::Test {
protected:
    void SetUp() override {
        // Some scripts reset the connection while the client is still writing. Such a write raises
        // SIGPIPE, whose default action ends the whole test process.
        register_signal_for_broken_pipe();
        g_oboard_type = 1;
        g_nation = 0x1FFF;
        g_bset_callid = 1;
        g_bset_cadence = 1;
        g_bDownloading = 0;
        g_local_ip = g_netmask = g_router_ip = 0;
        tr1_Flag = 1;
        for (auto& c : vsf_chan) c.state = 0;
        for (int p : VS_MSG_PARTITIONS) remove_all_messages((std::string(vs_partition_dir(p)) + "/").c_str());
        init_vm_q();
        // Drains what earlier tests left, so that a later call returns just the events of the
        // running test.
        em_take_events(UMS_SENT_EVENT);
    }
    // Queues command 173 with the given IEs; the record it made, or null.
    const VmQueueMsg* cmd173(const std::vector<EmIe>& ies, uint16_t msg_no = 12, uint8_t ch = 3) {
        // The tail is the slot the next record goes into, so its old value is both the index of
        // the new record and the means to notice a refusal. The returned pointer leads into the
        // ring itself: it shows later changes to that slot and must not be used after the ring is
        // cleared.
        int before = vm_q.tail;
        auto c = em_cmd(173, msg_no, ies);
        qorm_ums_send_msg(ch, c.data());
        if (vm_q.tail == before) return nullptr;
        return &vm_q.msg[before];
    }
};

// Script of a complete delivery, each step pairing the text awaited from the client with the
// reply. Tests patch it by position: 0 greeting, 3 RCPT TO, 4 DATA, 5 end of data, 6 QUIT. With a
// quit_act the last step sends no reply and performs that act instead.
std::vector<EmStep> delivery(EmAct quit_act = EmAct::None) {
    std::vector<EmStep> s = {{"", {"220 mail.test\r\n"}},     {"EHLO", {"250 OK\r\n"}},
                             {"MAIL FROM", {"250 OK\r\n"}},    {"RCPT TO", {"250 OK\r\n"}},
                             {"DATA", {"354 go on\r\n"}},      {".", {"250 queued\r\n"}},
                             {"QUIT", {"221 bye\r\n"}}};
    if (quit_act != EmAct::None) {
        s[6].chunks = {};
        s[6].act = quit_act;
    }
    return s;
}

// Equal head and tail mean an empty ring, so a completely full one could not be told from it. That
// is why 1,499 of the 1,500 slots can be used.
TEST_F(Queue, RingHolds1499AndWraps) {
    VmQueueMsg m = em_record(25);
    for (int i = 0; i < VM_Q_SIZE - 1; i++) {
        m.minfo.msg_no = static_cast<uint16_t>(i);
        ASSERT_EQ(voice_message_queue(m), 0) << i;
    }
    EXPECT_EQ(voice_message_queue(m), -1) << "one slot stays free";
    EXPECT_EQ(vm_q.tail, VM_Q_SIZE - 1);
    // The refused record carries number 1498, the last value of the loop. Finding 0 in slot 1499
    // therefore proves that nothing was written before the ring was found full.
    EXPECT_EQ(vm_q.msg[VM_Q_SIZE - 1].minfo.msg_no, 0) << "a refused append leaves the ring alone";
    // At the end of the ring both indexes go from 1499 to 0.
    init_vm_q();
    // Both indexes on the last slot still mean empty. The one append then has to move the tail
    // from 1499 to 0, and the one sender step has to move the head the same way.
    vm_q.head = vm_q.tail = VM_Q_SIZE - 1;
    // A cancelled record is consumed without a connection, so the wrap can be tested with no
    // server behind the port.
    m.minfo.cancel = 1;
    ASSERT_EQ(voice_message_queue(m), 0);
    EXPECT_EQ(vm_q.tail, 0);
    process_email_send();
    EXPECT_EQ(vm_q.head, 0);
    EXPECT_FALSE(vm_q_is_running());
    EXPECT_EQ(vm_q.msg[VM_Q_SIZE - 1].hSocket, -1) << "a consumed record is reset";
}

// Runs command 173 twice: first with just a server address, to pin the default of every field
// checked, then with nearly all fields supplied, to pin where each value lands.
TEST_F(Queue, Command173Fields) {
    const uint32_t srv = 0x0A010203;
    const VmQueueMsg* r = cmd173({em_ip_ie(8, srv)});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->minfo.msg_no, 12);
    EXPECT_EQ(r->minfo.ch, 3);
    EXPECT_EQ(ntohl(r->server.sin_addr.s_addr), srv);
    EXPECT_EQ(ntohs(r->server.sin_port), 25);
    EXPECT_EQ(r->server.sin_family, AF_INET);
    EXPECT_STREQ(r->gmt.sign, "+");
    EXPECT_STREQ(r->gmt.hh, "00");
    EXPECT_STREQ(r->gmt.mm, "00");
    EXPECT_EQ(r->date.day, 1);
    EXPECT_EQ(r->date.month, 6);
    EXPECT_EQ(r->date.year, 6);
    EXPECT_EQ(r->date.wday, 4);
    EXPECT_EQ(r->time.hour, 1);
    EXPECT_EQ(r->time.min, 6);
    EXPECT_EQ(r->time.sec, 6);
    EXPECT_STREQ(r->addr.system, "Tavro-QX");
    EXPECT_EQ(r->minfo.attach, 1);
    EXPECT_EQ(r->minfo.del, 0);
    EXPECT_STREQ(r->snd.email, UMS_DEFAULT_SENDER_ULAW);
    EXPECT_STREQ(r->snd.domain, std::strchr(UMS_DEFAULT_SENDER_ULAW, '@') + 1);
    EXPECT_EQ(r->hSocket, -1);
    EXPECT_EQ(r->mfile.usr.fd, -1);
    EXPECT_EQ(r->mfile.pre.fd, -1);

    // Numbers arrive high byte first. In IE 1 the bytes 00 04 become pcallee 4 and the next four,
    // 00 00 01 A3, become callee 0x1A3; in IE 2 the caller starts at the third byte. The text of
    // IE 52 is 17 bytes long with a zero after the twelfth, and what follows the zero must not
    // reach the address.
    r = cmd173({{1, {0x00, 0x04, 0x00, 0x00, 0x01, 0xA3}}, {2, {0, 0, 0, 0, 0x01, 0x19}},
                em_text_ie(3, "0311234567"), em_text_ie(9, "to@x.test"), {10, {17}},
                {11, {21, 12, 26, 0}}, {12, {9, 5, 7}}, em_text_ie(18, "user"), em_text_ie(19, "pw"),
                {20, {1}}, {23, {0, 9, 30}}, em_port_ie(24, 2525), {26, {1}}, {29, {2}},
                em_port_ie(30, 587), em_text_ie(48, "Site"), em_text_ie(50, "Alice"),
                em_text_ie(51, "Bob"), em_text_ie(52, std::string("me@corp.test\0junk", 17))});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sta.pcallee, 4);
    EXPECT_EQ(r->sta.callee, 0x1A3u);
    EXPECT_EQ(r->sta.caller, 0x119u);
    EXPECT_STREQ(r->sta.cli, "0311234567");
    EXPECT_STREQ(r->addr.to, "to@x.test");
    EXPECT_STREQ(r->addr.system, "Tavro-QX300");
    EXPECT_EQ(r->date.day, 21);
    EXPECT_EQ(r->time.sec, 7);
    EXPECT_STREQ(r->addr.usr_id, "user");
    EXPECT_STREQ(r->addr.passwd, "pw");
    // The first byte of IE 23 is the sign, and 0 there gives minus. The default without the IE is
    // plus, so an absent zone and a zone sent as zeros are different things.
    EXPECT_STREQ(r->gmt.sign, "-");
    EXPECT_STREQ(r->gmt.hh, "09");
    EXPECT_STREQ(r->gmt.mm, "30");
    EXPECT_EQ(ntohs(r->server.sin_port), 587) << "IE 30 wins over IE 24";
    EXPECT_EQ(r->minfo.del, 1);
    EXPECT_EQ(r->tls.m_type, 2);
    EXPECT_STREQ(r->addr.site, "Site");
    // Names are stored with their brackets, ready to be placed in the mail text. A name that was
    // not sent leaves no empty pair of brackets there.
    EXPECT_STREQ(r->sta.caller_name, "(Alice)");
    EXPECT_STREQ(r->sta.callee_name, "(Bob)");
    EXPECT_STREQ(r->snd.email, "me@corp.test");
    EXPECT_STREQ(r->snd.domain, "corp.test");
}

TEST_F(Queue, Command173Rules) {
    // Port 24 alone; system types; IE 49 wins; empty IE 49; delete needs attach.
    const VmQueueMsg* r = cmd173({em_port_ie(24, 2525), {10, {16}}, {20, {0}}, {26, {1}}});
    ASSERT_TRUE(r);
    EXPECT_EQ(ntohs(r->server.sin_port), 2525);
    EXPECT_STREQ(r->addr.system, "Tavro-QX100");
    EXPECT_EQ(r->minfo.attach, 0);
    // IE 26 asks for deletion, but IE 20 switched the attachment off. Deleting then would destroy
    // a recording that the mail does not carry.
    EXPECT_EQ(r->minfo.del, 0) << "no delete without attachment";
    r = cmd173({{10, {16}}, em_text_ie(49, "My PBX")});
    EXPECT_STREQ(r->addr.system, "My PBX");
    // An IE 49 of length zero still counts as present and beats the system type in IE 10, so the
    // name becomes empty and does not fall back to the type's name.
    r = cmd173({{10, {16}}, {49, {}}});
    EXPECT_STREQ(r->addr.system, "");
    // Sender IE without '@' or with angle brackets: the built-in sender.
    for (const char* bad : {"nobody", "a<b@c.d", "", "x@y>z"}) {
        r = cmd173({em_text_ie(52, bad)});
        ASSERT_TRUE(r);
        EXPECT_STREQ(r->snd.email, UMS_DEFAULT_SENDER_ULAW) << bad;
    }
    // Another nation, another default; a setting overrides it.
    g_nation = 0x0052;
    r = cmd173({});
    EXPECT_STREQ(r->snd.email, UMS_DEFAULT_SENDER_OTHER);
    ASSERT_EQ(ConfigSetParam(UMS_KEY_SENDER_OTHER, "vm@site.example"), 0);
    r = cmd173({});
    EXPECT_STREQ(r->snd.email, "vm@site.example");
    EXPECT_STREQ(r->snd.domain, "site.example");
    (void)ConfigSetParam(UMS_KEY_SENDER_OTHER, "");
    g_nation = 0x1FFF;
    // Long texts are cut: 63 characters, names 61 inside their brackets.
    r = cmd173({em_text_ie(9, std::string(80, 't')), em_text_ie(50, std::string(80, 'n'))});
    EXPECT_EQ(std::strlen(r->addr.to), 63u);
    EXPECT_EQ(std::string(r->sta.caller_name), "(" + std::string(61, 'n') + ")");
    // Texts that reach SMTP commands and headers lose control characters.
    r = cmd173({em_text_ie(9, "to@x.test\r\nRCPT TO:<evil@x>"), em_text_ie(50, "Al\r\nBcc: x"),
                em_text_ie(52, "me@a.test\r\nX"), em_text_ie(3, "03\n1")});
    EXPECT_EQ(r, nullptr) << "a recipient with angle brackets is refused";
    // The same texts without the angle brackets are accepted. Taking out CR and LF joins the
    // pieces, so "Al" and "Bcc: x" become one harmless-looking name and cannot start a header line
    // of their own.
    r = cmd173({em_text_ie(9, "to@x.test\r\n"), em_text_ie(50, "Al\r\nBcc: x"),
                em_text_ie(52, "me@a.test\r\nX"), em_text_ie(3, "03\n1")});
    ASSERT_TRUE(r);
    EXPECT_STREQ(r->addr.to, "to@x.test");
    EXPECT_STREQ(r->sta.caller_name, "(AlBcc: x)");
    EXPECT_STREQ(r->snd.email, "me@a.testX");
    // The domain is taken from the cleaned address, so it agrees with the part behind the '@' in
    // the stored e-mail.
    EXPECT_STREQ(r->snd.domain, "a.testX");
    EXPECT_STREQ(r->sta.cli, "031");
    // IE values too short for their fields count as absent.
    r = cmd173({{1, {0, 4}}, {11, {3}}, em_ip_ie(8, 0x7F000001)});
    ASSERT_TRUE(r);
    // IE 1 holds 0 and 4, enough for pcallee but not for the callee behind it. The whole IE is
    // ignored and pcallee stays 0 instead of becoming 4; likewise the lone day 3 in IE 11 leaves
    // the default date.
    EXPECT_EQ(r->sta.pcallee, 0);
    EXPECT_EQ(r->date.day, 1);
    // A body too short for its message number queues nothing.
    int t = vm_q.tail;
    std::vector<uint8_t> shortcmd = {173, 0, 2, 1, 0};
    qorm_ums_send_msg(0, shortcmd.data());
    EXPECT_EQ(vm_q.tail, t);
}

TEST_F(Queue, Command173SubnetCheck) {
    g_local_ip = inet_addr("192.168.1.5");
    g_netmask = inet_addr("255.255.255.0");
    EXPECT_EQ(cmd173({em_ip_ie(8, 0xC0A8020A)}), nullptr) << "outside the subnet, no router";
    EXPECT_NE(cmd173({em_ip_ie(8, 0xC0A80109)}), nullptr);
    g_router_ip = inet_addr("192.168.1.1");
    EXPECT_NE(cmd173({em_ip_ie(8, 0xC0A8020A)}), nullptr);
}

TEST_F(Queue, Command174SenderAddress) {
    auto c174 = [](const std::vector<EmIe>& ies) {
        auto c = em_cmd(174, 0, ies, false);
        qorm_ums_change_sender_addr(0, c.data());
    };
    c174({em_text_ie(17, "boss@corp.test")});
    EXPECT_STREQ(g_sndemail, "boss@corp.test");
    EXPECT_STREQ(g_domain_name, "corp.test");
    c174({em_text_ie(17, std::string(30, 'a') + "@" + std::string(40, 'd'))});
    // The address of 71 characters is cut to 39, which leaves 8 of the 40 domain letters. The
    // domain has its own limit of 31 and is filled from the uncut text, otherwise it would hold 8
    // letters too.
    EXPECT_EQ(std::string(g_sndemail), std::string(30, 'a') + "@" + std::string(8, 'd'));
    EXPECT_EQ(std::string(g_domain_name), std::string(31, 'd'));
    for (const std::vector<EmIe>& ies : std::vector<std::vector<EmIe>>{{}, {em_text_ie(17, "")}, {em_text_ie(17, "plain")}}) {
        // Plants another address first, so the check shows that the default was really written and
        // not just left over from the round before.
        std::strcpy(g_sndemail, "x@y");
        c174(ies);
        EXPECT_STREQ(g_sndemail, UMS_DEFAULT_SENDER_ULAW);
        EXPECT_STREQ(g_domain_name, std::strchr(UMS_DEFAULT_SENDER_ULAW, '@') + 1);
    }
}

TEST_F(Queue, SendsOnlyWhileSixChannelsAreIdleAndNoDownload) {
    EmScriptServer srv(delivery());
    voice_message_queue(em_record(srv.port(), 1, 0));
    // Three busy channels leave five idle. Freeing one reaches the required six, after which the
    // download flag alone holds the mail back. The single connection at the end covers all three
    // steps, so the two held-back ones cannot have contacted the server.
    for (int i = 0; i < 3; i++) vsf_chan[i].state = 1;
    process_email_send();
    EXPECT_TRUE(vm_q_is_running()) << "5 idle channels: nothing sent";
    vsf_chan[2].state = 0;
    g_bDownloading = 1;
    process_email_send();
    EXPECT_TRUE(vm_q_is_running()) << "download in progress";
    g_bDownloading = 0;
    process_email_send();
    EXPECT_FALSE(vm_q_is_running()) << "6 idle channels: sent";
    EXPECT_EQ(srv.connections_seen(), 1);
}

TEST_F(Queue, DeleteOptionAndCancelledRecords) {
    std::string usr = em_store_message(4, 21, em_voice(10, 1));
    EmScriptServer srv(delivery());
    VmQueueMsg m = em_record(srv.port(), 4, 0);
    voice_message_queue(m);
    m.minfo.msg_no = 5;
    voice_message_queue(m);
    voice_message_queue(m);
    EXPECT_EQ(smtp_set_delete_option(4), 0) << "head has no attachment";
    // The ring holds its own copy of the record, so the change has to be made in the slot;
    // changing m here would have no effect on what is queued.
    vm_q.msg[0].minfo.attach = 1;
    EXPECT_EQ(smtp_set_delete_option(4), 1);
    EXPECT_EQ(vm_q.msg[0].minfo.del, 1);
    // Message 5 is not at the head, so instead of getting the delete flag its waiting records are
    // cancelled, both of them, and the result is 0. The head record for message 4 keeps its mail
    // and deletes the message after delivery.
    EXPECT_EQ(smtp_set_delete_option(5), 0);
    EXPECT_EQ(vm_q.msg[1].minfo.cancel, 1);
    EXPECT_EQ(vm_q.msg[2].minfo.cancel, 1);
    process_email_send();
    EXPECT_FALSE(em_exists(usr)) << "sent with the delete option";
    process_email_send();
    process_email_send();
    EXPECT_FALSE(vm_q_is_running());
    EXPECT_EQ(srv.connections_seen(), 1) << "cancelled records make no connection";
}

TEST_F(Queue, BrokenConnectionIsTriedThreeTimes) {
    std::string usr = em_store_message(30, 21, em_voice(100000, 9));
    auto s = delivery();
    // The attachment comes from 100,000 voice bytes, so much of it is still to be sent when the
    // reset arrives. Steps after DATA are cut off because this dialogue cannot reach them.
    s[4].act = EmAct::Reset;  // 354, then a reset while the attachment goes out
    s.resize(5);
    EmScriptServer srv(s, 3);
    VmQueueMsg m = em_record(srv.port(), 30, 1);
    m.minfo.del = 1;
    voice_message_queue(m);
    process_email_send();
    // A broken connection leaves the record at the head and raises its retry count. The counts 1
    // and 2 are seen after the first two attempts; the third failure removes the record, so that
    // one bad mail cannot block those behind it.
    EXPECT_EQ(vm_q.msg[vm_q.head].retry, 1);
    process_email_send();
    EXPECT_EQ(vm_q.msg[vm_q.head].retry, 2);
    EXPECT_TRUE(vm_q_is_running());
    process_email_send();
    EXPECT_FALSE(vm_q_is_running()) << "dropped after the third attempt";
    EXPECT_EQ(srv.connections_seen(), 3);
    EXPECT_TRUE(em_exists(usr)) << "nothing deleted";
    EXPECT_TRUE(em_take_events(UMS_SENT_EVENT).empty());
}

TEST_F(Queue, FailedMailIsDroppedAtOnce) {
    auto s = delivery();
    // A 550 is an answer from the server, not a lost connection, so the record goes after one
    // attempt. The client still takes its leave politely, which is why a QUIT step follows the
    // refusal.
    s[3].chunks = {"550 unknown\r\n"};
    s.resize(4);
    s.push_back({"QUIT", {"221 bye\r\n"}});
    EmScriptServer srv(s, 1);
    voice_message_queue(em_record(srv.port(), 1, 0));
    process_email_send();
    EXPECT_FALSE(vm_q_is_running());
    EXPECT_EQ(srv.connections_seen(), 1);
}

TEST_F(Queue, DeliveredMailIsNeverSentTwiceAndIsDeleted) {
    const auto pre = em_voice(500, 1), voice = em_voice(3000, 2);
    std::string pre_path = em_store_preamble(44, 22, pre);
    std::string usr = em_store_message(44, 22, voice, pre_path);
    // The server takes the mail and then drops the connection at QUIT.
    EmScriptServer srv(delivery(EmAct::Reset), 1);
    VmQueueMsg m = em_record(srv.port(), 44, 1);
    // The header of message 44 names the preamble, so the delete option has to remove two files,
    // and may do so just because the mail was accepted before the connection broke.
    m.minfo.del = 1;
    m.minfo.ch = 6;
    m.sta.pcallee = 0x0123;
    voice_message_queue(m);
    process_email_send();
    EXPECT_FALSE(vm_q_is_running());
    // The ring is empty by now. Had the reset at QUIT been taken for a broken delivery, this step
    // would send the mail a second time.
    process_email_send();
    EXPECT_FALSE(em_exists(usr));
    EXPECT_FALSE(em_exists(pre_path));
    auto ev = em_take_events(UMS_SENT_EVENT);
    ASSERT_EQ(ev.size(), 1u);
    // The bytes 0 and 44 are the message number, high byte first, and the last two are pcallee
    // 0x0123. The channel, 6, is not among them.
    EXPECT_EQ(ev[0], (std::vector<uint8_t>{1, 0, 44, 0x01, 0x23}));
    std::string t = srv.transcript();
    size_t first = t.find("DATA\r\n");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(t.find("DATA\r\n", first + 1), std::string::npos) << "one mail";
    EXPECT_EQ(srv.connections_seen(), 1);
}

TEST_F(Queue, EmptyPreamblePathKeepsOtherFiles) {
    std::string pre_path = em_store_preamble(45, 21, em_voice(100, 1));
    std::string usr = em_store_message(45, 21, em_voice(100, 2), "empty");
    EmScriptServer srv(delivery());
    VmQueueMsg m = em_record(srv.port(), 45, 1);
    m.minfo.del = 1;
    voice_message_queue(m);
    process_email_send();
    // Deletion follows the path in the message header and not the message number: preamble 45
    // exists as well, but this message does not refer to it, so it stays.
    EXPECT_FALSE(em_exists(usr));
    EXPECT_TRUE(em_exists(pre_path)) << "the header names no preamble";
    std::string t = srv.transcript();
    EXPECT_NE(t.find("UklGRpYAAAB"), std::string::npos) << "WAV of the 100 voice bytes alone";
}

TEST_F(Queue, UnregisteredBoardClearsTheQueue) {
    VmQueueMsg m = em_record(1, 1, 0);
    m.minfo.cancel = 1;
    voice_message_queue(m);
    voice_message_queue(m);
    voice_message_queue(m);
    // One step on a board without registration empties the whole ring and puts both indexes to 0.
    // Consuming the cancelled records in the usual way would take three steps and leave both
    // indexes at 3.
    g_bset_cadence = 0;
    process_email_send();
    EXPECT_FALSE(vm_q_is_running());
    EXPECT_EQ(vm_q.head, 0);
    EXPECT_EQ(vm_q.tail, 0);
}

TEST_F(Queue, SenderThreadMailsWhatIsQueued) {
    EmScriptServer srv(delivery());
    ASSERT_EQ(create_thread_for_vmsg_q(nullptr), 0);
    EXPECT_EQ(create_thread_for_vmsg_q(nullptr), -1) << "only one sender";
    // The thread empties the queue when it starts; queue after that.
    auto until = [](auto cond) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestWaitMs);
        // The condition is evaluated once more after the loop, so it has to give the same answer
        // when asked again after it has come true.
        while (!cond() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return cond();
    };
    // A cancelled record that the loop consumed (head 1; the clear sets 0)
    // shows that the start-up clear is behind.
    VmQueueMsg dummy = em_record(1);
    dummy.minfo.cancel = 1;
    EXPECT_TRUE(until([&] {
        // The sender thread writes the head, hence the atomic read. A dummy wiped by the start-up
        // clear leaves the head at 0 and the ring empty, so the next round queues another; head 1
        // can come only from a dummy consumed after the clear.
        if (__atomic_load_n(&vm_q.head, __ATOMIC_ACQUIRE) == 1) return true;
        if (!vm_q_is_running()) voice_message_queue(dummy);
        return false;
    }));
    auto c = em_cmd(173, 2, {em_ip_ie(8, 0x7F000001), em_port_ie(30, srv.port()), em_text_ie(9, "a@b.c"), {20, {0}}});
    qorm_ums_send_msg(1, c.data());
    EXPECT_TRUE(until([] { return !vm_q_is_running(); }));
    EXPECT_EQ(srv.connections_seen(), 1);
    thread_done = 1;
    // The flag may be taken back only after the thread has gone. Cleared earlier, it could be
    // missed by the thread, which would then run on into the next test and work on the same ring.
    EXPECT_TRUE(until([] { return p_vmsg_q_thread.load() == nullptr && bl_thread_active.load() == 0; }));
    thread_done = 0;
}

TEST_F(Queue, ConsoleTestSenderUsesItsProfile) {
    ASSERT_EQ(ConfigSetParam(UMS_KEY_TEST_SERVER, "10.9.8.7"), 0);
    ASSERT_EQ(ConfigSetParam(UMS_KEY_TEST_TO, "rx@lab.test"), 0);
    struct Case {
        int security, iterations, queued;
        uint16_t port;
        uint8_t type;
    } cases[] = {{0, 0, 1, 25, 0}, {1, 3, 3, 465, 1}, {2, 11, 10, 587, 2}, {7, 1, 1, 587, 2}};
    for (const Case& c : cases) {
        // Clearing for each case puts the tail at 0, so afterwards it equals the number of records
        // queued and slot 0 holds the first of them.
        init_vm_q();
        EXPECT_EQ(vsf_smtp_test(77, c.security, 1, c.iterations, "pw"), 0);
        EXPECT_EQ(vm_q.tail, c.queued);
        const VmQueueMsg& m = vm_q.msg[0];
        EXPECT_EQ(ntohs(m.server.sin_port), c.port);
        EXPECT_EQ(m.tls.m_type, c.type);
        EXPECT_EQ(ntohl(m.server.sin_addr.s_addr), 0x0A090807u);
        EXPECT_STREQ(m.addr.to, "rx@lab.test");
        EXPECT_STREQ(m.addr.passwd, "pw");
        EXPECT_EQ(m.minfo.msg_no, 77);
        EXPECT_EQ(m.minfo.attach, 1);
        EXPECT_EQ(m.sta.callee, 0x1A3u);
        EXPECT_STREQ(m.gmt.hh, "09");
    }
    (void)ConfigSetParam(UMS_KEY_TEST_SERVER, "");
    (void)ConfigSetParam(UMS_KEY_TEST_TO, "");
}

}  // namespace
