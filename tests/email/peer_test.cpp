// Voice messages mailed to a real SMTP server (Python's aiosmtpd) in the
// test's own network namespace, in the three security modes with both AUTH
// methods; the received mail is parsed with Python's email package and its
// WAV checked against the recorded voice, and once more with sox. The TLS
// client also meets an old server that speaks TLS 1.0 only.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/board.h"
#include "core/config.h"
#include "core/li_lines.h"
#include "voicemail/mail_compose.h"
#include "email_support.h"
#include "tests/support/board.h"
#include "voicemail/smtp_client.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_chan.h"
#include "web/web_services.h"

namespace {

const std::string kDir = ZELK_SOURCE_DIR "/tests/email/";
const char* kPython = "/usr/bin/python3";
const char* kOpenssl = "/usr/bin/openssl";

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t l = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
    close(fd);
    return ntohs(a.sin_port);
}

// A server process started for one test: its stdin is kept open (closing
// it, or SIGTERM, ends it); its stdout is read until the ready word.
struct Peer {
    pid_t pid = -1;
    int in = -1, out = -1;
    std::string seen;
    bool start(const std::vector<std::string>& argv, const std::string& ready) {
        int pin[2], pout[2];
        if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC)) return false;
        pid = fork();
        if (pid == 0) {
            dup2(pin[0], 0);
            dup2(pout[1], 1);
            // Its log goes to a file: a pipe nobody reads could stall it.
            int err = open("/tmp/peer-stderr.log", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            if (err >= 0) dup2(err, 2);
            std::vector<char*> a;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            execv(a[0], a.data());
            _exit(127);
        }
        close(pin[0]);
        close(pout[1]);
        in = pin[1];
        out = pout[0];
        for (int waited = 0; waited < kTestWaitMs; waited += 100) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char b[512];
                ssize_t r = read(out, b, sizeof b);
                if (r <= 0) return false;
                seen.append(b, static_cast<size_t>(r));
                if (seen.find(ready) != std::string::npos) return true;
            }
        }
        return false;
    }
    ~Peer() {
        if (pid > 0) {
            close(in);
            kill(pid, SIGTERM);
            int st;
            for (int waited = 0; waitpid(pid, &st, WNOHANG) == 0; waited += 10) {
                if (waited >= kTestWaitMs) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &st, 0);
                    break;
                }
                usleep(10000);
            }
        }
        if (out >= 0) close(out);
    }
};

std::string read_file(const std::string& path) {
    std::string s;
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return s;
    char b[4096];
    ssize_t r;
    while ((r = read(fd, b, sizeof b)) > 0) s.append(b, static_cast<size_t>(r));
    close(fd);
    return s;
}

void write_file(const std::string& path, const std::vector<uint8_t>& v) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, v.data(), v.size()), static_cast<ssize_t>(v.size()));
    close(fd);
}

class Peers : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // The server's key and certificate, for the address it is known by.
        ASSERT_EQ(em_run({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          "/tmp/mail-key.pem", "-out", "/tmp/mail-cert.pem", "-days", "2", "-subj",
                          "/CN=mail.test", "-addext", "subjectAltName=IP:127.0.0.1"}),
                  0);
        ASSERT_EQ(em_run({kOpenssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                          "/tmp/other-key.pem", "-out", "/tmp/other-cert.pem", "-days", "2", "-subj",
                          "/CN=other.test"}),
                  0);
    }
    void SetUp() override {
        register_signal_for_broken_pipe();
        g_oboard_type = 1;
        g_nation = 0x1FFF;
        g_bset_callid = 1;
        g_bset_cadence = 1;
        g_bDownloading = 0;
        tr1_Flag = 1;
        for (auto& c : vsf_chan) c.state = 0;
        for (int p : VS_MSG_PARTITIONS) remove_all_messages((std::string(vs_partition_dir(p)) + "/").c_str());
        init_vm_q();
        em_take_events(UMS_SENT_EVENT);
        (void)ConfigSetParam(SMTP_KEY_TLS_CA, "");
        // A server that stalls fails the test instead of holding it.
        smtp_set_wait_cap(kTestWaitMs / 1000);
    }
    void TearDown() override {
        (void)ConfigSetParam(SMTP_KEY_TLS_CA, "");
        smtp_set_wait_cap(0);
    }

    // Starts aiosmtpd; its mails land in a fresh directory.
    bool start_server(Peer* p, const std::string& mode, const std::string& auth, uint16_t* port,
                      std::string* dir) {
        static int n = 0;
        *dir = "/tmp/mails" + std::to_string(n++);
        em_run({"/bin/rm", "-rf", *dir});
        em_run({"/bin/mkdir", "-p", *dir});
        *port = free_port();
        return p->start({kPython, kDir + "smtp_peer.py", "--mode", mode, "--auth", auth, "--port",
                         std::to_string(*port), "--out", *dir, "--cert", "/tmp/mail-cert.pem", "--key",
                         "/tmp/mail-key.pem", "--user", "vmuser", "--password", "pa55:word"},
                        "READY");
    }
    // Command 173 for message `num` as the control board sends it.
    void queue_mail(uint16_t num, uint16_t port, uint8_t security, bool account) {
        std::vector<EmIe> ies = {em_ip_ie(8, 0x7F000001), em_port_ie(30, port),
                                 em_text_ie(9, "box@example.test"), {29, {security}}, {20, {1}}, {26, {1}},
                                 em_text_ie(52, "zelk@board.test"), {11, {21, 12, 26, 0}},
                                 {1, {0x00, 0x07, 0, 0, 0x01, 0xA3}}};
        if (account) {
            ies.push_back(em_text_ie(18, "vmuser"));
            ies.push_back(em_text_ie(19, "pa55:word"));
        }
        auto c = em_cmd(173, num, ies);
        ASSERT_EQ(qorm_ums_send_msg(2, c.data()), 0);
    }
};

TEST_F(Peers, SecurityModesAndAuthMethods) {
    struct Case {
        const char* mode;
        uint8_t security;
        const char* auth;
    } cases[] = {{"plain", 0, "login"}, {"plain", 0, "plain"}, {"tls", 1, "login"},
                 {"tls", 1, "plain"},   {"starttls", 2, "login"}, {"starttls", 2, "plain"}};
    uint16_t num = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + "/" + c.auth);
        Peer peer;
        uint16_t port;
        std::string dir;
        ASSERT_TRUE(start_server(&peer, c.mode, c.auth, &port, &dir)) << peer.seen;
        num++;
        const auto pre = em_voice(1234, static_cast<uint8_t>(num)), voice = em_voice(40000, 7);
        std::string pre_path = em_store_preamble(num, 31, pre);
        std::string usr = em_store_message(num, 31, voice, pre_path);
        std::vector<uint8_t> expect = pre;
        expect.insert(expect.end(), voice.begin(), voice.end());
        write_file("/tmp/expect.raw", expect);

        queue_mail(num, port, c.security, true);
        process_email_send();
        EXPECT_FALSE(vm_q_is_running());

        std::string out;
        EXPECT_EQ(em_run({kPython, kDir + "check_mail.py", dir + "/mail_0.eml", "/tmp/expect.raw", "7",
                          "msg_" + std::to_string(num) + ".wav"},
                         &out),
                  0)
            << out << peer.seen;
        EXPECT_EQ(read_file(dir + "/auth.log"), std::string(c.auth) == "login" ? "LOGIN\n" : "PLAIN\n");
        EXPECT_EQ(read_file(dir + "/env_0.txt"), "zelk@board.test\nbox@example.test\n");
        EXPECT_TRUE(read_file(dir + "/mail_1.eml").empty()) << "one mail";
        EXPECT_FALSE(em_exists(usr));
        EXPECT_FALSE(em_exists(pre_path));
        auto ev = em_take_events(UMS_SENT_EVENT);
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0], (std::vector<uint8_t>{1, uint8_t(num >> 8), uint8_t(num), 0x00, 0x07}));
        EXPECT_EQ(vm_q.msg[0].tls.m_ssl, nullptr);
    }
}

TEST_F(Peers, ALawMailWithoutAccountOrPreamble) {
    g_nation = 0x0052;
    Peer peer;
    uint16_t port;
    std::string dir;
    ASSERT_TRUE(start_server(&peer, "plain", "none", &port, &dir)) << peer.seen;
    const auto voice = em_voice(15902, 4);  // header and voice: one full block
    std::string usr = em_store_message(9, 21, voice);
    write_file("/tmp/expect.raw", voice);
    queue_mail(9, port, 0, false);
    process_email_send();
    std::string out;
    EXPECT_EQ(em_run({kPython, kDir + "check_mail.py", dir + "/mail_0.eml", "/tmp/expect.raw", "6", "msg_9.wav"},
                     &out),
              0)
        << out;
    EXPECT_FALSE(em_exists(usr));
    g_nation = 0x1FFF;
}

TEST_F(Peers, CaSettingVerifiesTheServer) {
    struct Case {
        const char* ca;
        bool delivered;
    } cases[] = {{"/tmp/mail-cert.pem", true}, {"/tmp/other-cert.pem", false}};
    uint16_t num = 200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ca);
        Peer peer;
        uint16_t port;
        std::string dir;
        ASSERT_TRUE(start_server(&peer, "tls", "none", &port, &dir)) << peer.seen;
        ASSERT_EQ(ConfigSetParam(SMTP_KEY_TLS_CA, c.ca), 0);
        std::string usr = em_store_message(++num, 22, em_voice(100, 1));
        queue_mail(num, port, 1, false);
        process_email_send();
        EXPECT_FALSE(vm_q_is_running());
        EXPECT_EQ(em_exists(dir + "/mail_0.eml"), c.delivered);
        EXPECT_EQ(em_exists(usr), !c.delivered) << "only a delivered message is deleted";
    }
}

TEST_F(Peers, TlsClientMeetsAnOldTls10Server) {
    uint16_t port = free_port();
    Peer peer;
    ASSERT_TRUE(peer.start({kOpenssl, "s_server", "-accept", std::to_string(port), "-cert",
                            "/tmp/mail-cert.pem", "-key", "/tmp/mail-key.pem", "-tls1", "-cipher",
                            "AES128-SHA:@SECLEVEL=0", "-naccept", "1"},
                           "ACCEPT"))
        << peer.seen;
    int i = em_queue_record(em_record(port));
    vm_q.msg[i].tls.m_type = UMS_SEC_TLS;
    ASSERT_EQ(server_connection(i), 1);
    ASSERT_EQ(InitOpenSSL(i), 0);
    ASSERT_EQ(OpenSSLConnect(i), 0);
    EXPECT_EQ(SSL_version(vm_q.msg[i].tls.m_ssl), TLS1_VERSION);
    EXPECT_STREQ(SSL_CIPHER_get_name(SSL_get_current_cipher(vm_q.msg[i].tls.m_ssl)), "AES128-SHA");
    clean_broken_pipe(i);
    EXPECT_EQ(vm_q.msg[i].tls.m_ssl, nullptr);
    EXPECT_EQ(vm_q.msg[i].tls.m_ctx, nullptr);
}

// A TLS server of the test's own on loopback: its context with the mail
// certificate and a listening socket; `port` is 0 when it could not be made.
struct OwnTlsServer {
    SSL_CTX* ctx = nullptr;
    int lfd = -1;
    uint16_t port = 0;
    explicit OwnTlsServer(void (*tune)(SSL_CTX*) = nullptr) {
        ctx = SSL_CTX_new(TLS_server_method());
        if (ctx == nullptr) return;
        if (tune) tune(ctx);
        if (SSL_CTX_use_certificate_file(ctx, "/tmp/mail-cert.pem", SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, "/tmp/mail-key.pem", SSL_FILETYPE_PEM) != 1)
            return;
        lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof a;
        if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &al) != 0 || listen(lfd, 1) != 0)
            return;
        port = ntohs(a.sin_port);
    }
    ~OwnTlsServer() {
        if (lfd >= 0) close(lfd);
        SSL_CTX_free(ctx);
    }
    // Takes one client on a thread of its own and runs `talk` once the TLS
    // handshake is done.
    template <typename F>
    std::thread serve(F talk) {
        return std::thread([this, talk] {
            int fd = accept(lfd, nullptr, nullptr);
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
            if (SSL_accept(ssl) == 1) talk(ssl);
            SSL_free(ssl);
            close(fd);
        });
    }
};

// A mail record of the queue connected over TLS to a server on loopback;
// its index, or -1.
int tls_client(uint16_t port) {
    int i = em_queue_record(em_record(port));
    vm_q.msg[i].tls.m_type = UMS_SEC_TLS;
    if (server_connection(i) != 1 || InitOpenSSL(i) != 0 || OpenSSLConnect(i) != 0) return -1;
    return i;
}

TEST_F(Peers, TlsReplyLongerThanOneReadIsWhole) {
    // A TLS server of the test's own writes a reply of 1200 bytes in one
    // record: the client reads it in pieces of 1024 and 176 and keeps it whole.
    OwnTlsServer server;
    ASSERT_NE(server.port, 0);
    std::string reply;
    while (reply.size() < 1200 - 8) reply += "250-" + std::string(46, 'x') + "\r\n";
    reply.resize(1200 - 8, 'y');
    reply.replace(reply.size() - 2, 2, "\r\n");
    reply += "250 OK\r\n";
    ASSERT_EQ(reply.size(), 1200u);
    std::thread srv = server.serve([&](SSL* ssl) {
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        char b[16];
        SSL_read(ssl, b, sizeof b);  // until the client goes
    });
    int i = tls_client(server.port);
    if (i < 0) {
        shutdown(server.lfd, SHUT_RDWR);  // the server's accept gives up
        srv.join();
        FAIL() << "no TLS connection";
    }
    EXPECT_EQ(smtp_Response(i, 10, 250), 0);
    EXPECT_EQ(std::string(rcvBuffer), reply);
    clean_broken_pipe(i);
    srv.join();
}

TEST_F(Peers, TlsWriteThatMustReadFirstWaitsForTheServer) {
    // The client renegotiates, so its next write must read the server's
    // handshake first; the server answers only after a while. The write
    // waits for the socket to become readable instead of trying again and
    // again (each try traces one line).
    OwnTlsServer server([](SSL_CTX* c) {
        SSL_CTX_set_max_proto_version(c, TLS1_2_VERSION);  // renegotiation is a TLS 1.2 matter
        SSL_CTX_set_options(c, SSL_OP_ALLOW_CLIENT_RENEGOTIATION);
    });
    ASSERT_NE(server.port, 0);
    std::string got;
    std::thread srv = server.serve([&](SSL* ssl) {
        usleep(300 * 1000);
        char b[64];
        int r = SSL_read(ssl, b, sizeof b);  // the renegotiation, then the data
        if (r > 0) got.assign(b, static_cast<size_t>(r));
        SSL_read(ssl, b, sizeof b);  // until the client goes
    });
    int i = tls_client(server.port);
    if (i < 0) {
        shutdown(server.lfd, SHUT_RDWR);  // the server's accept gives up
        srv.join();
        FAIL() << "no TLS connection";
    }
    ASSERT_EQ(SSL_renegotiate(vm_q.msg[i].tls.m_ssl), 1);
    LI_PrnInitialize(0);
    if (LI_GetPrintLine(0) < 0) {
        ASSERT_EQ(LI_OpenPrint(0, 0, 16384, 0), 0);
    }
    auto drain = [] {
        std::string out;
        uint8_t buf[LI_TEXT_MAX];
        for (int n; (n = LI_GetStringPrn(0, buf)) > 0;) out.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
        return out;
    };
    drain();
    std::snprintf(sndBuffer, sizeof sndBuffer, "NOOP\r\n");
    EXPECT_EQ(smtp_SendData_SSL(i, 10, -1), 0);
    std::string trace = drain();
    size_t tries = 0;
    for (size_t p = 0; (p = trace.find("SSL_PROBLEM", p)) != std::string::npos; p++) tries++;
    EXPECT_LE(tries, 4u) << "the write spun while the server was silent" << "\n" << trace.substr(0, 300);
    clean_broken_pipe(i);
    srv.join();
    EXPECT_EQ(got, "NOOP\r\n");
}

}  // namespace
