// The SMTP client against a scripted server on loopback, and the mail text
// it sends: WAV header, base64, MIME golden output, dialogues.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/board.h"
#include "email_support.h"
#include "voicemail/mail_compose.h"
#include "voicemail/smtp_client.h"
#include "voicemail/vm_store.h"

namespace {

// The top byte is widened to unsigned before the shift, because a value of 0x80 or more moved up
// by 24 would not fit a signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }

// The nation chooses the format tag, 7 for mu-law and 6 for A-law, and the other fields stay the
// same. For 1,000 voice bytes the RIFF size is 1,050: the 58 header bytes plus the voice, less the
// 8 bytes up to and including the size field.
TEST(WavHeader, BytesFollowTheNation) {
    struct Case {
        uint16_t nation;
        uint16_t tag;
    } cases[] = {{0x1FFF, 7}, {0x0052, 6}};
    for (const Case& c : cases) {
        g_nation = c.nation;
        uint8_t b[60];
        // The filler 0xEE makes writes past the expected end visible. The mail variant touches 59
        // bytes and the web variant 58, so a caller of the first needs one byte more room than the
        // header length.
        std::memset(b, 0xEE, sizeof b);
        qorm_make_wav_header(b, 1000);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 4), "RIFF");
        EXPECT_EQ(le32(b + 4), 1050u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 8), 8), "WAVEfmt ");
        EXPECT_EQ(le32(b + 16), 18u);
        EXPECT_EQ(b[20] | b[21] << 8, c.tag);
        EXPECT_EQ(b[22] | b[23] << 8, 1);
        EXPECT_EQ(le32(b + 24), 8000u);
        EXPECT_EQ(le32(b + 28), 8000u);
        EXPECT_EQ(b[32] | b[33] << 8, 1);
        EXPECT_EQ(b[34] | b[35] << 8, 8);
        EXPECT_EQ(b[36] | b[37] << 8, 0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 38), 4), "fact");
        EXPECT_EQ(le32(b + 42), 4u);
        EXPECT_EQ(le32(b + 46), 1000u);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(b + 50), 4), "data");
        EXPECT_EQ(le32(b + 54), 1000u);
        EXPECT_EQ(b[58], 0) << "the mail's header is followed by a 0 byte";
        EXPECT_EQ(b[59], 0xEE);
        uint8_t w[60];
        std::memset(w, 0xEE, sizeof w);
        qorm_web_make_wav_header(w, 1000);
        EXPECT_EQ(std::memcmp(w, b, 58), 0);
        EXPECT_EQ(w[58], 0xEE) << "the web header writes 58 bytes only";
    }
    g_nation = 0x1FFF;
}

TEST(Base64, LengthsLineEndsAndText) {
    // A line takes 57 bytes, which become 76 characters and a line end, 78 in all; 58 bytes give
    // 78 + 4 = 82. A full last line gets its line end too, so blocks whose length is a multiple of
    // 57 can be encoded apart and joined without a seam.
    struct Case {
        int len;
        int chars;
        int crlf;  // line ends in the text
        bool ends_crlf;
    } cases[] = {{3, 4, 0, false},     {1, 4, 0, false},   {2, 4, 0, false},  {57, 78, 1, true},
                 {58, 82, 1, false},   {114, 156, 2, true}, {15960, 280 * 78, 280, true}};
    std::vector<uint8_t> src(15960);
    for (size_t i = 0; i < src.size(); i++) src[i] = static_cast<uint8_t>(i);
    static char out[base64_encoded_size(15960)];
    for (const Case& c : cases) {
        SCOPED_TRACE(c.len);
        int n = base64_encode(src.data(), out, c.len);
        ASSERT_EQ(n, c.chars);
        EXPECT_EQ(out[n], 0);
        std::string s(out, static_cast<size_t>(n));
        int crlf = 0;
        for (size_t p = s.find("\r\n"); p != std::string::npos; p = s.find("\r\n", p + 2)) {
            // The characters of earlier line ends are taken off the position first. The second
            // line end of 114 bytes stands at 154, and 154 - 2 = 152 is twice 76.
            EXPECT_EQ((p - static_cast<size_t>(crlf) * 2) % 76, 0u) << "lines of 76 characters";
            crlf++;
        }
        EXPECT_EQ(crlf, c.crlf);
        EXPECT_EQ(s.size() >= 2 && s.substr(s.size() - 2) == "\r\n", c.ends_crlf);
    }
    base64_encode(src.data(), out, 1);
    EXPECT_STREQ(out, "AA==");
    base64_encode(src.data(), out, 2);
    EXPECT_STREQ(out, "AAE=");
    base64_encode(src.data(), out, 58);
    EXPECT_STREQ(out,
                 "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\n"
                 "OQ==");
    // Digits run from 0 to 63; the first value beyond them gives 0.
    EXPECT_EQ(get_base64_value(64), 0);
}

TEST(Base64, EveryByteValueAndEveryTailDecodeBack) {
    // All 256 byte values in every position of a group, with tails of 0, 1
    // and 2 bytes; decoded by OpenSSL once the line ends are taken out.
    std::vector<uint8_t> src;
    // A run of 256 bytes is one more than a multiple of 3, so each repeat shifts by one place.
    // Byte value 0 stands at 0, 256 and 512, the first, second and third place of a group.
    for (int r = 0; r < 3; r++)
        for (int b = 0; b < 256; b++) src.push_back(static_cast<uint8_t>(b));
    static char out[base64_encoded_size(770)];
    for (int len : {768, 769, 770}) {
        SCOPED_TRACE(len);
        int n = base64_encode(src.data(), out, len);
        std::string text;
        for (int i = 0; i < n; i++)
            if (out[i] != '\r' && out[i] != '\n') text += out[i];
        ASSERT_EQ(text.size() % 4, 0u);
        std::vector<uint8_t> back(text.size() / 4 * 3);
        // EVP_DecodeBlock counts the padding as decoded bytes and returns a multiple of 3. The
        // result is therefore compared with the full size first and the filler bytes are cut off
        // afterwards.
        ASSERT_EQ(EVP_DecodeBlock(back.data(), reinterpret_cast<const uint8_t*>(text.data()),
                                  static_cast<int>(text.size())),
                  static_cast<int>(back.size()));
        back.resize(back.size() - (len % 3 == 0 ? 0 : 3 - len % 3));  // the '=' filler
        EXPECT_TRUE(std::equal(back.begin(), back.end(), src.begin()) && static_cast<int>(back.size()) == len);
    }
}

// ---- dialogues ----

class Smtp : public testing::Test {
protected:
    // These tests call email_send on one record directly and pass by the queue step, so the
    // channel states and registration flags it depends on need no setting here. Stored messages
    // are removed because tests find them by number.
    void SetUp() override {
        register_signal_for_broken_pipe();
        g_oboard_type = 1;
        g_nation = 0x1FFF;
        tr1_Flag = 1;
        smtp_set_wait_cap(0);
        for (int p : VS_MSG_PARTITIONS) remove_all_messages((std::string(vs_partition_dir(p)) + "/").c_str());
    }
    // Tests shorten the wait for silent servers, and the cap is shared by the process. Resetting
    // it here also works when an ASSERT leaves a test early.
    void TearDown() override { smtp_set_wait_cap(0); }
};

// A complete dialogue; `ehlo` is the reply to EHLO.
std::vector<EmStep> full_script(const std::vector<std::string>& ehlo = {"250-mail.test\r\n250 OK\r\n"}) {
    // The first step awaits nothing, since an SMTP server speaks first. Tests insert or replace
    // steps by position: logins go in at 2, behind EHLO, while 4 is DATA and 6 is QUIT. Every
    // string in a reply list is a chunk of its own, which lets a test split a reply anywhere.
    return {{"", {"220 mail.test ESMTP\r\n"}},
            {"EHLO", ehlo},
            {"MAIL FROM", {"250 OK\r\n"}},
            {"RCPT TO", {"250 OK\r\n"}},
            {"DATA", {"354 go on\r\n"}},
            {".", {"250 queued\r\n"}},
            {"QUIT", {"221 bye\r\n"}}};
}

// The mail text the client sent after DATA (up to the end-of-data line).
std::string mail_data(const std::string& t) {
    size_t a = t.find("DATA\r\n");
    if (a == std::string::npos) return "";
    // The first lone dot marks the end of the mail, which holds because the client doubles dots at
    // the start of a line. The 6 skips "DATA" and its line end; the 5 keeps the end-of-data line
    // in the result. Without that line the rest of the transcript is returned.
    size_t b = t.find("\r\n.\r\n", a);
    return t.substr(a + 6, b == std::string::npos ? std::string::npos : b + 5 - a - 6);
}

TEST_F(Smtp, GoldenMailWithAttachment) {
    // Four voice bytes behind the 58 of the header make 62. The first 57 fill one base64 line and
    // the remaining 5 give the 8 characters of the second, so the golden text shows both a full
    // and a padded line.
    em_store_message(7, 22, {0x7F, 0xFF, 0x00, 0x55});
    EmScriptServer srv(full_script());
    VmQueueMsg m = em_record(srv.port(), 7, 1);
    std::strcpy(m.addr.system, "Tavro-QX100");
    std::strcpy(m.addr.site, "Head Office");
    // The weekday field is 0, yet the header must say Mon: the day name is worked out from the
    // date, not taken from the record.
    m.date = {21, 12, 26, 0};
    m.time = {9, 5, 7};
    std::strcpy(m.gmt.hh, "09");
    // Station numbers hold one digit in four bits, and the digit A is printed as 0, so 0x1A3
    // appears as 103 and 0x119 as 119.
    m.sta.callee = 0x1A3;
    m.sta.caller = 0x119;
    std::strcpy(m.sta.caller_name, "(Alice)");
    std::strcpy(m.sta.callee_name, "(Bob)");
    // The record is copied into the ring and email_send works on the slot, so the socket and file
    // handles have to be checked there and not in m.
    int i = em_queue_record(m);
    ASSERT_EQ(email_send(i), 0);
    const std::string want =
        "Date: Mon, 21 Dec 2026 09:05:07 +0900\r\n"
        "From:  <board@zelk.test>\r\n"
        "To: box@example.test\r\n"
        "Subject: Voice Message From board@zelk.test\r\n"
        "Content-Type: Multipart/Mixed;\r\n"
        "\tboundary=\"=Tavro_Zelk_Rux\"\r\n"
        "MIME-Version: 1.0\r\n\r\n"
        "\r\n--=Tavro_Zelk_Rux\r\n"
        "Content-Type: text/plain\r\n"
        "Content-Transfer-Encoding: 8bit\r\n"
        "\r\n System: Tavro-QX100  \r\n Site Name: Head Office  \r\n\r\n"
        " Date DEC/21/2026, Time 09:05:07 \r\n From [STA 119 (Alice)] To [STA 103 (Bob)]"
        "\r\n--=Tavro_Zelk_Rux\r\n"
        "Content-Type: audio/x-wav;\r\n"
        "\tname=\"msg_7.wav\"\r\n"
        "Content-Transfer-Encoding: base64\r\n"
        "Content-Disposition: attachment; filename=\"msg_7.wav\"\r\n\r\n"
        "UklGRjYAAABXQVZFZm10IBIAAAAHAAEAQB8AAEAfAAABAAgAAABmYWN0BAAAAAQAAABkYXRhBAAA\r\n"
        "AH//AFU="
        "\r\n\r\n--=Tavro_Zelk_Rux--\r\n\r\n.\r\n";
    const std::string t = srv.transcript();
    EXPECT_EQ(mail_data(t), want);
    EXPECT_NE(t.find("EHLO zelk.test\r\nMAIL FROM:<board@zelk.test>\r\nRCPT TO:<box@example.test>\r\n"),
              std::string::npos)
        << t;
    EXPECT_EQ(t.substr(t.size() - 6), "QUIT\r\n");
    EXPECT_EQ(vm_q.msg[i].hSocket, -1);
    EXPECT_EQ(vm_q.msg[i].mfile.usr.fd, -1);
}

TEST_F(Smtp, TextFormsWithoutAttachmentAndFromOutside) {
    EmScriptServer srv(full_script());
    VmQueueMsg m = em_record(srv.port(), 9, 0);
    // Caller 0 marks a call from outside: the text shows CO and the number from cli instead of a
    // station. The callee has no name here, which leaves the blank before the closing bracket.
    m.sta.caller = 0;
    m.sta.callee = 0x1A3;
    std::strcpy(m.sta.cli, "0311234567");
    std::strcpy(m.sta.caller_name, "(Carol)");
    // Year 90 becomes 1990, while 26 in the golden mail becomes 2026. 1 June 1990 was a Friday,
    // although the weekday field says 4.
    m.date = {1, 6, 90, 4};
    // A text with a line that begins with '.' must not end the mail early.
    std::strcpy(m.addr.site, "North\r\n.\r\nRSET");
    int i = em_queue_record(m);
    ASSERT_EQ(email_send(i), 0);
    const std::string d = mail_data(srv.transcript());
    EXPECT_NE(d.find("Date: Fri, 1 Jun 1990 01:06:06 +0000\r\n"), std::string::npos) << d;
    EXPECT_NE(d.find(" Date JUN/01/1990, Time 01:06:06 \r\n From [CO 0311234567 (Carol)] To [STA 103 ]"
                     "\r\n\r\n--=Tavro_Zelk_Rux--\r\n\r\n.\r\n"),
              std::string::npos)
        << d;
    // SMTP ends a mail at a line holding a single dot. Without the second dot the server would
    // take the mail as finished and read RSET as a command.
    EXPECT_NE(d.find("North\r\n..\r\nRSET"), std::string::npos) << "dot-stuffed";
    EXPECT_EQ(d.find("audio/x-wav"), std::string::npos);
}

// One row of the table below. An empty setup leaves the standard record as it is, and the two text
// lists are searched for in what the server received.
struct Dialogue {
    const char* name;
    std::vector<EmStep> steps;
    std::function<void(VmQueueMsg&)> setup;
    int result;
    std::vector<std::string> sent;      // texts the client must have sent
    std::vector<std::string> not_sent;  // and must not have
};

// Script that goes well up to the given step and gets the chosen reply there. A QUIT step is added
// except after a bad greeting; the row for EHLO 550 shows that the client may also leave without
// using it. With a good reply at step 1 it serves clients that give up by themselves after EHLO.
std::vector<EmStep> fail_at(size_t step, const std::string& reply) {
    std::vector<EmStep> s = full_script();
    s[step].chunks = {reply};
    s.resize(step + 1);
    if (step > 0) s.push_back({"QUIT", {"221 bye\r\n"}});
    return s;
}

void with_account(VmQueueMsg& m) {
    std::strcpy(m.addr.usr_id, "user");
    std::strcpy(m.addr.passwd, "secret");
}

TEST_F(Smtp, DialogueTable) {
    const std::string login_caps = "250-mail.test\r\n250-AUTH PLAIN LOGIN\r\n250 OK\r\n";
    std::vector<Dialogue> table;
    {
        // Greeting of two lines in two reads; EHLO reply split inside a line.
        auto s = full_script({"250-mail.test\r\n250-AU", "TH=PLAIN LOGIN\r\n250 SIZE 1000\r\n"});
        // The greeting is complete only at the line with a blank after the code, so the client has
        // to read on after the first chunk. The EHLO reply is split inside the word AUTH and uses
        // the form with '=', which must be recognised as well.
        s[0].chunks = {"220-mail.test\r\n", "220 ready\r\n"};
        // AUTH LOGIN takes two prompts, answered with the user name and then the password of
        // with_account, both in base64. Each insert moves the later steps down, hence the rising
        // positions.
        s.insert(s.begin() + 2, {"AUTH LOGIN", {"334 VXNlcm5hbWU6\r\n"}});
        s.insert(s.begin() + 3, {"dXNlcg==", {"334 UGFzc3dvcmQ6\r\n"}});
        s.insert(s.begin() + 4, {"c2VjcmV0", {"235 ok\r\n"}});
        table.push_back({"split replies, AUTH LOGIN preferred", s, with_account, 0,
                         {"AUTH LOGIN\r\ndXNlcg==\r\nc2VjcmV0\r\nMAIL FROM"}, {"AUTH PLAIN"}});
    }
    {
        auto s = full_script({"250-mail.test\r\n250-AUTH PLAIN\r\n250 OK\r\n"});
        s.insert(s.begin() + 2, {"AUTH PLAIN", {"235 ok\r\n"}});
        table.push_back({"AUTH PLAIN in one line", s, with_account, 0,
                         {"AUTH PLAIN AHVzZXIAc2VjcmV0\r\nMAIL FROM"}, {"AUTH LOGIN"}});
    }
    {
        auto s = full_script({"250-mail.test\r\n250-AUTH PLAIN\r\n250 OK\r\n"});
        // AUTH PLAIN joins a zero byte, the name, another zero and the password: 122 bytes, or 164
        // base64 characters. base64_encode breaks lines after 76, and a line end left in the
        // command would cut it in two.
        std::string u(60, 'u'), p(60, 'p');
        s.insert(s.begin() + 2, {"AUTH PLAIN", {"235 ok\r\n"}});
        table.push_back({"long credentials stay one line", s,
                         [u, p](VmQueueMsg& m) {
                             std::strcpy(m.addr.usr_id, u.c_str());
                             std::strcpy(m.addr.passwd, p.c_str());
                         },
                         0, {"AUTH PLAIN AHV1dXV1"}, {}});
    }
    // The server offers both logins, but a user name without a password is not enough to try one;
    // the mail goes out without logging in.
    table.push_back({"no password: no AUTH", full_script({login_caps}),
                     [](VmQueueMsg& m) { std::strcpy(m.addr.usr_id, "user"); }, 0, {"EHLO zelk.test\r\nMAIL"},
                     {"AUTH"}});
    table.push_back({"bare code line", full_script({"250\r\n"}), nullptr, 0, {"MAIL FROM"}, {}});
    // The client goes on waiting for a proper reply, so the row can end only by timeout. The cap
    // of 1 keeps that wait short and is taken back at the end of the round.
    table.push_back({"two-digit line is no reply", fail_at(1, "25\r\n"),
                     [](VmQueueMsg&) { smtp_set_wait_cap(1); }, -1, {}, {"MAIL"}});
    // A refused greeting ends the connection at once, without a QUIT. From MAIL FROM up to DATA a
    // refusal is followed by one.
    table.push_back({"greeting 421", fail_at(0, "421 busy\r\n"), nullptr, -1, {}, {"EHLO", "QUIT"}});
    table.push_back({"EHLO 550", fail_at(1, "550 no\r\n"), nullptr, -1, {}, {"MAIL", "QUIT"}});
    {
        auto s = full_script({login_caps});
        s.insert(s.begin() + 2, {"AUTH LOGIN", {"334 VXNlcm5hbWU6\r\n"}});
        s.insert(s.begin() + 3, {"dXNlcg==", {"334 UGFzc3dvcmQ6\r\n"}});
        s.insert(s.begin() + 4, {"c2VjcmV0", {"535 bad\r\n"}});
        s.resize(5);
        s.push_back({"QUIT", {"221 bye\r\n"}});
        table.push_back({"AUTH refused 535", s, with_account, -1, {"QUIT\r\n"}, {"MAIL"}});
    }
    table.push_back({"MAIL FROM 451", fail_at(2, "451 later\r\n"), nullptr, -1, {"QUIT\r\n"}, {"RCPT"}});
    // A 251 belongs to the success replies of SMTP, but the client takes nothing except 250 here
    // and gives the mail up.
    table.push_back({"RCPT TO 251 is not 250", fail_at(3, "251 forwarded\r\n"), nullptr, -1, {"QUIT\r\n"},
                     {"DATA"}});
    table.push_back({"RCPT TO 550", fail_at(3, "550 unknown\r\n"), nullptr, -1, {"QUIT\r\n"}, {"DATA"}});
    table.push_back({"DATA 554", fail_at(4, "554 no\r\n"), nullptr, -1, {"QUIT\r\n"}, {"Date:"}});
    {
        auto s = fail_at(5, "452 full\r\n");
        // After the mail text the client closes without a QUIT when the answer is bad, so the step
        // that fail_at added has to go.
        s.pop_back();
        table.push_back({"end of data 452: no QUIT after the mail", s, nullptr, -1, {"\r\n.\r\n"}, {"QUIT"}});
    }
    {
        auto s = full_script();
        s[6].chunks = {};
        s[6].act = EmAct::Reset;
        // The 250 after the end of data settles the result. Reporting an error for the lost QUIT
        // would tell the caller that a delivered mail had failed.
        table.push_back({"QUIT unanswered after 250: delivered", s, nullptr, 0, {"QUIT\r\n"}, {}});
    }
    // When STARTTLS is demanded and the server does not list it, the client leaves. It does not
    // carry on in plain text.
    table.push_back({"STARTTLS asked but not offered", fail_at(1, "250-mail.test\r\n250 AUTH LOGIN\r\n"),
                     [](VmQueueMsg& m) { m.tls.m_type = UMS_SEC_STARTTLS; }, -1, {"QUIT\r\n"},
                     {"STARTTLS", "MAIL"}});
    // Message 55 was not stored. The client finds this out before MAIL FROM, so the server is not
    // left with a mail that has begun and cannot be completed.
    table.push_back({"message file missing: no mail started", fail_at(1, "250 OK\r\n"),
                     [](VmQueueMsg& m) {
                         m.minfo.attach = 1;
                         m.minfo.msg_no = 55;
                     },
                     -1, {"QUIT\r\n"}, {"MAIL", "DATA"}});

    for (Dialogue& d : table) {
        SCOPED_TRACE(d.name);
        EmScriptServer srv(d.steps);
        VmQueueMsg m = em_record(srv.port());
        // The setup has to run before the record is copied into the ring; later changes to m would
        // not reach email_send.
        if (d.setup) d.setup(m);
        int i = em_queue_record(m);
        EXPECT_EQ(email_send(i), d.result);
        EXPECT_EQ(m_bConnected.load(), 0);
        EXPECT_EQ(vm_q.msg[i].hSocket, -1);
        std::string t = srv.transcript();
        for (const auto& s : d.sent) EXPECT_NE(t.find(s), std::string::npos) << s << "\n" << t;
        for (const auto& s : d.not_sent) EXPECT_EQ(t.find(s), std::string::npos) << s << "\n" << t;
        smtp_set_wait_cap(0);
    }
}

TEST_F(Smtp, MuteServerTimesOut) {
    smtp_set_wait_cap(1);
    // The server accepts the connection and stays silent. The client must wait for the greeting
    // and may not send EHLO first, even when its wait runs out.
    EmScriptServer srv({{"", {}, EmAct::Mute}});
    int i = em_queue_record(em_record(srv.port()));
    EXPECT_EQ(email_send(i), -1);
    EXPECT_EQ(srv.transcript().find("EHLO"), std::string::npos);
}

TEST_F(Smtp, RefusedConnectionFails) {
    uint16_t port;
    {
        // The server exists just long enough to obtain a free port. Once it is destroyed nothing
        // listens there, so the connection attempt is refused.
        EmScriptServer gone({});
        port = gone.port();
    }
    int i = em_queue_record(em_record(port));
    EXPECT_EQ(email_send(i), -1);
    EXPECT_EQ(vm_q.msg[i].hSocket, -1);
}

TEST_F(Smtp, ConnectionBrokenDuringTheAttachment) {
    em_store_message(8, 21, em_voice(100000, 3));
    auto s = full_script();
    s[4].act = EmAct::Reset;  // 354, then the connection is reset
    s.resize(5);
    EmScriptServer srv(s);
    int i = em_queue_record(em_record(srv.port(), 8, 1));
    // A lost connection gives -2, where refusals and timeouts give -1. The queue tests show the
    // difference in use: a broken connection is tried again, a refused mail is dropped.
    EXPECT_EQ(email_send(i), -2);
    EXPECT_EQ(vm_q.msg[i].mfile.usr.fd, -1) << "files closed";
    EXPECT_EQ(vm_q.msg[i].hSocket, -1);
}

TEST_F(Smtp, AttachmentStreamIsTheWavOfPreambleAndVoice) {
    // Preamble of 1,000 bytes, message of 100,000: one base64 body whose
    // decoded bytes are header, preamble, voice; every block but the last full.
    const auto pre = em_voice(1000, 1), voice = em_voice(100000, 2);
    std::string pre_path = em_store_preamble(5, 32, pre);
    em_store_message(5, 32, voice, pre_path);
    EmScriptServer srv(full_script());
    int i = em_queue_record(em_record(srv.port(), 5, 1));
    ASSERT_EQ(email_send(i), 0);
    std::string d = mail_data(srv.transcript());
    size_t a = d.find("filename=\"msg_5.wav\"\r\n\r\n");
    ASSERT_NE(a, std::string::npos);
    // The searched text is 24 characters long, so the body starts right behind it. The end is cut
    // before the blank line that precedes the closing boundary, which leaves the base64 text
    // alone.
    std::string b64 = d.substr(a + 24, d.find("\r\n\r\n--=Tavro_Zelk_Rux--") - a - 24);
    // Lines of 76 characters throughout, the last one shorter.
    size_t lines = 0, pos = 0;
    std::string joined;
    while (pos < b64.size()) {
        size_t e = b64.find("\r\n", pos);
        std::string line = b64.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        // A line with a line end must be full, wherever the client's blocks met. A block of
        // another length would show up here as a short line in the middle.
        if (e != std::string::npos) {
            EXPECT_EQ(line.size(), 76u) << "line " << lines;
        }
        joined += line;
        lines++;
        pos = e == std::string::npos ? b64.size() : e + 2;
    }
    const size_t total = 58 + pre.size() + voice.size();
    // The total is 58 + 1,000 + 100,000 = 101,058 bytes, exactly 33,686 groups of 3 and so 134,744
    // characters. Padding between two blocks would make the text longer.
    EXPECT_EQ(joined.size(), (total + 2) / 3 * 4);
    std::vector<uint8_t> want(58);
    // The web variant fits the 58-byte vector exactly; the mail variant would write one byte
    // behind it. Its length covers preamble and voice together, since both play as one recording.
    qorm_web_make_wav_header(want.data(), static_cast<uint32_t>(pre.size() + voice.size()));
    want.insert(want.end(), pre.begin(), pre.end());
    want.insert(want.end(), voice.begin(), voice.end());
    static char enc[base64_encoded_size(200000)];
    // Encodes the expected bytes in one call and strips the line ends, as was done with the
    // received text, so the comparison does not depend on how the client divides its blocks.
    int n = base64_encode(want.data(), enc, static_cast<int>(want.size()));
    std::string wanted;
    for (int k = 0; k < n; k++)
        if (enc[k] != '\r' && enc[k] != '\n') wanted += enc[k];
    EXPECT_TRUE(joined == wanted) << "decoded stream differs";
}

TEST_F(Smtp, UnreadableVoiceAbandonsTheAttachment) {
    // The file shrinks after it was measured: the attachment cannot match
    // its header, so nothing is sent and the files are closed.
    std::string usr = em_store_message(3, 21, em_voice(50000, 5));
    int i = em_queue_record(em_record(1, 3, 1));
    ASSERT_EQ(smtp_CheckFileData(i), 0);
    EXPECT_EQ(vm_q.msg[i].mfile.total, 58 + 50000);
    // The file was opened and measured at 50,000 voice bytes, and the header is built from that
    // length. After the cut just 10 bytes remain behind the first 132.
    ASSERT_EQ(truncate(usr.c_str(), 132 + 10), 0);
    int sv[2];
    // A socket pair takes the place of a server, so the test can look at the other end for
    // anything that was sent.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    vm_q.msg[i].hSocket = sv[0];
    EXPECT_EQ(smtp_SendFileData(i, 5), -1);
    EXPECT_EQ(vm_q.msg[i].mfile.usr.fd, -1);
    char b[16];
    // The peer is still open, so a plain recv would block. With MSG_DONTWAIT it returns -1 when
    // nothing is waiting; header bytes sent ahead of the failed read would give a positive count.
    EXPECT_EQ(recv(sv[1], b, sizeof b, MSG_DONTWAIT), -1) << "no part of the block went out";
    close(sv[0]);
    close(sv[1]);
    // The test closed the socket itself. A stale number left in the slot could by then belong to
    // another open file and be closed or written to by mistake.
    vm_q.msg[i].hSocket = -1;
    EXPECT_TRUE(em_exists(usr));
}

}  // namespace
