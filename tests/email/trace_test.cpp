// The SMTP password never reaches the console: neither the e-mail traces of
// a delivery with AUTH LOGIN nor the queue listing show it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "core/board.h"
#include "tests/support/console_text.h"
#include "email_support.h"
#include "voicemail/smtp_client.h"

namespace {

using Console = ConsoleText;  // print line 0 while the test runs

// Runs one complete delivery against a scripted server on loopback, then prints the queue while
// the record is still there to list. Both outputs land in the same console capture, which is
// searched once at the end. The checks come in pairs: the masked text has to be present and the
// password absent, since an absent password alone would also fit a run that printed nothing.
TEST(EmailTrace, PasswordIsNeverShown) {
    register_signal_for_broken_pipe();
    tr1_Flag = 1;
    Console con;
    EmScriptServer srv({{"", {"220 mail.test\r\n"}},
                        {"EHLO", {"250-mail.test\r\n250 AUTH LOGIN\r\n"}},
                        {"AUTH LOGIN", {"334 VXNlcm5hbWU6\r\n"}},
                        {"dXNlcg==", {"334 UGFzc3dvcmQ6\r\n"}},
                        {"password", {"235 ok\r\n"}},
                        {"MAIL", {"250 OK\r\n"}},
                        {"RCPT", {"250 OK\r\n"}},
                        {"DATA", {"354 go\r\n"}},
                        {".", {"250 OK\r\n"}},
                        {"QUIT", {"221 bye\r\n"}}});
    VmQueueMsg m = em_record(srv.port());
    std::strcpy(m.addr.usr_id, "user");
    std::strcpy(m.addr.passwd, "Sesame99");
    int i = em_queue_record(m);
    EXPECT_EQ(email_send(i), 0);
    // Proves that the login really took place; without it the searches below would pass for a
    // delivery that never used the password.
    EXPECT_NE(srv.transcript().find("U2VzYW1lOTk=\r\n"), std::string::npos) << "sent to the server";
    vm_q_print();
    std::string t = con.take();
    EXPECT_NE(t.find("PASSWD[****]"), std::string::npos) << t;
    EXPECT_NE(t.find("addr.passwd       = ****"), std::string::npos) << t;
    EXPECT_EQ(t.find("Sesame99"), std::string::npos) << t;
    // Searched without the closing equals sign, so a trace that drops the padding is caught as
    // well.
    EXPECT_EQ(t.find("U2VzYW1lOTk"), std::string::npos) << "nor its base64 form";
}

}  // namespace
