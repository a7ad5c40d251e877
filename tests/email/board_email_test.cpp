// E-mail delivery on a whole hosted board: the control-board peer registers
// the board, connects channel 0's voice and records messages of a voice
// pattern streamed by the simulated DSP; SMTP servers (Python's aiosmtpd)
// listen in the control board's network namespace, one for each security
// mode and AUTH method; the peer queues one mail a server with command 173
// and the board mails them in turn. Every received mail is parsed with
// Python's email package, its WAV attachment checked against the recorded
// voice and read once more by sox; messages the peer asked to delete are
// gone and reported with event 0xA9, the others stay.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "email_support.h"
#include "tests/peer/hosted_peer.h"
#include "tests/peer/tarn_peer.h"
#include "tests/support/board.h"

namespace {

constexpr uint32_t kCh0 = 0xDDCCBBAA;  // call id of channel 0
// Whole record blocks (all of it is in the file while recording); with the
// WAV header the attachment is two blocks of the mail's base64 body.
constexpr size_t kVoice = 8 * 2048;
const std::string kDir = ZELK_SOURCE_DIR "/tests/email/";
const char* kPython = "/usr/bin/python3";
const char* kOpenssl = "/usr/bin/openssl";
const uint32_t kBoard = tarnpeer::ipv4("10.1.1.20");

// The control board's side: a thread receives everything the board sends,
// answers the board's polls (so that its supervision never restarts it
// during the test) and keeps the board's other messages until they are
// taken.
class ControlBoard {
public:
    explicit ControlBoard(tarnpeer::Peer* p) : peer_(p), thr_([this] { pump(); }) {}
    ~ControlBoard() {
        stop_ = true;
        thr_.join();
    }

    bool send(uint8_t type, const std::vector<uint8_t>& body, uint32_t call_id = kCh0) {
        tarnpeer::Packet p;
        p.payload = tarnpeer::tarn_msg(call_id, type, body);
        // The pump gives the peer up while a sender waits for it (a mutex
        // alone lets the pump take it again at once, for seconds on end).
        senders_++;
        std::lock_guard<std::mutex> g(peer_m_);
        senders_--;
        return peer_->send_reliable(&p, kBoard);
    }

    // The board's registration answered: the call-id set, then the end of
    // the control board's commands.
    bool answer_registration() {
        return send(31, {1, 6, 0x02, 0x5a, 0x4b, 0x00, 0x00, 0x02}, 0xFEFEFEFE) && send(33, {0, 0, 0, 0, 0});
    }
    // From now on the pump answers every later registration itself.
    void registered() { registered_ = true; }

    // The next message of the type from the board (whole TarnMsg).
    bool take(uint8_t type, std::vector<uint8_t>* msg, int timeout_ms = kTestWaitMs) {
        std::unique_lock<std::mutex> l(got_m_);
        auto it = got_.end();
        auto found = [&] {
            for (it = got_.begin(); it != got_.end(); ++it)
                if ((*it)[6] == type) return true;
            return false;
        };
        if (!cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), found)) return false;
        *msg = *it;
        got_.erase(it);
        return true;
    }

private:
    void pump() {
        while (!stop_) {
            while (senders_ > 0 && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::vector<tarnpeer::Received> in;
            {
                std::lock_guard<std::mutex> g(peer_m_);
                tarnpeer::Received r;
                if (peer_->recv(&r, 20)) in.push_back(r);
                // And what arrived while a send waited for its answer.
                for (tarnpeer::Received& b : peer_->backlog()) in.push_back(b);
                peer_->backlog().clear();
            }
            for (const tarnpeer::Received& r : in) {
                const auto& p = r.pkt.payload;
                if (!r.valid || r.duplicate || (r.pkt.type >> 4) != 2 || p.size() < 9) continue;
                if (p[6] == 29 && p.size() > 9 && p[9] == 0xAA) {
                    send(29, {0xAA});
                    continue;
                }
                // The board registers again now and then (sooner on the
                // test's fast tick); a control board answers each time, or
                // the board drops its queued mails as unregistered.
                if (p[6] == 31 && registered_) {
                    answer_registration();
                    continue;
                }
                std::lock_guard<std::mutex> g(got_m_);
                got_.push_back(p);
                cv_.notify_all();
            }
        }
    }

    tarnpeer::Peer* peer_;
    std::mutex peer_m_, got_m_;
    std::condition_variable cv_;
    std::vector<std::vector<uint8_t>> got_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> registered_{false};
    std::atomic<int> senders_{0};
    std::thread thr_;
};

std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Message file `num` as the board's partitions hold it ("" when none).
std::string board_message(TestBoard& b, int num) {
    std::vector<uint8_t> v = b.message_file(num);
    return std::string(v.begin(), v.end());
}

bool wait_file(const std::string& path) {
    for (int waited = 0; waited < kTestWaitMs; waited += 20) {
        if (em_exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Answers the board's registration and sends the start-up checks.
void register_board(ControlBoard* ctl) {
    std::vector<uint8_t> m;
    ASSERT_TRUE(ctl->take(31, &m));
    ASSERT_TRUE(ctl->send(31, {1, 6, 0x02, 0x5a, 0x4b, 0x00, 0x00, 0x02}, 0xFEFEFEFE));
    ASSERT_TRUE(ctl->take(0, &m));  // the status answer: the set is taken
    ASSERT_TRUE(ctl->send(33, {0, 0, 0, 0, 0}));
    ctl->registered();
}

// Records message `num` on channel 0: the file fills with the streamed
// voice, the record stop ends it with the record end.
void record(TestBoard& b, ControlBoard* ctl, uint16_t num) {
    ASSERT_TRUE(ctl->send(161, {1, uint8_t(num >> 8), uint8_t(num), 1, 6, 0x00, 0xC9, 0, 0, 0, 7}));
    std::string got;
    for (int waited = 0; waited < kTestWaitMs; waited += 20) {
        got = board_message(b, num);
        if (got.size() >= 132 + kVoice) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(got.size(), 132 + kVoice) << b.console();
    ASSERT_TRUE(ctl->send(162, {}));
    std::vector<uint8_t> m;
    ASSERT_TRUE(ctl->take(0xA2, &m));
    ASSERT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()),
              (std::vector<uint8_t>{1, uint8_t(num >> 8), uint8_t(num)}));
}

}  // namespace

TEST(BoardEmail, RecordedMessagesMailedInEverySecurityModeAndAuthMethod) {
    // The servers' key and certificate, for the address the board knows.
    ASSERT_EQ(em_run({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-keyout", "/tmp/ctl-key.pem", "-out", "/tmp/ctl-cert.pem", "-days", "2",
                      "-subj", "/CN=mail.ctl.test", "-addext", "subjectAltName=IP:10.1.1.1"}),
              0);
    std::vector<uint8_t> expect(kVoice);  // the simulated DSP's pattern
    for (size_t i = 0; i < kVoice; i++) expect[i] = static_cast<uint8_t>(0xD5 ^ ((i * 7) & 0xFF));
    {
        std::ofstream f("/tmp/board-voice.raw", std::ios::binary);
        f.write(reinterpret_cast<const char*>(expect.data()), static_cast<std::streamsize>(expect.size()));
    }

    TestBoard b;
    b.options().tick_ms = 1;
    b.options().env.push_back("ZELK_DSPSIM_RECORD_BYTES=" + std::to_string(kVoice));
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    std::unique_ptr<tarnpeer::Peer> peer = tarnpeer::hosted_peer(b.hb(), &err);
    ASSERT_TRUE(peer) << err;
    ControlBoard ctl(peer.get());
    ASSERT_NO_FATAL_FAILURE(register_board(&ctl));
    ASSERT_TRUE(ctl.send(66, {}));  // connect the voice

    struct Case {
        const char* mode;
        uint8_t security;
        const char* auth;
        uint16_t port;
        bool del;
    } cases[] = {{"plain", 0, "login", 25, true},      {"plain", 0, "plain", 2525, false},
                 {"tls", 1, "login", 465, true},       {"tls", 1, "plain", 2465, true},
                 {"starttls", 2, "login", 587, false}, {"starttls", 2, "plain", 2587, true}};
    constexpr size_t kCases = sizeof cases / sizeof cases[0];
    std::vector<std::unique_ptr<EmProcess>> servers;
    for (size_t i = 0; i < kCases; i++) {
        const Case& c = cases[i];
        const std::string dir = "/tmp/ctl-mails" + std::to_string(i);
        em_run({"/bin/rm", "-rf", dir});
        ASSERT_EQ(em_run({"/bin/mkdir", "-p", dir}), 0);
        servers.push_back(std::make_unique<EmProcess>());
        const std::vector<std::string> argv = {
            kPython, kDir + "smtp_peer.py", "--mode", c.mode, "--auth", c.auth, "--host", "10.1.1.1",
            "--port", std::to_string(c.port), "--out", dir, "--cert", "/tmp/ctl-cert.pem", "--key",
            "/tmp/ctl-key.pem", "--user", "vmuser", "--password", "pa55:word"};
        ASSERT_TRUE(servers.back()->launch(argv, b.hb().ctl_netns));
    }
    for (size_t i = 0; i < kCases; i++)
        ASSERT_TRUE(servers[i]->wait_ready("READY"))
            << cases[i].mode << "/" << cases[i].auth << ": " << servers[i]->seen()
            << slurp("/tmp/peer-stderr.log");

    const uint16_t first = 40;
    for (size_t i = 0; i < kCases; i++) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(record(b, &ctl, static_cast<uint16_t>(first + i)));
    }
    // All mails queued at once: the board sends them one after another.
    for (size_t i = 0; i < kCases; i++) {
        const Case& c = cases[i];
        std::vector<EmIe> ies = {em_ip_ie(8, 0x0A010101),
                                 em_port_ie(24, 25),
                                 em_text_ie(9, "box@example.test"),
                                 {29, {c.security}},
                                 {20, {1}},
                                 {26, {uint8_t(c.del ? 1 : 0)}},
                                 em_text_ie(52, "zelk@board.test"),
                                 {11, {21, 12, 26, 0}},
                                 {12, {9, 30, 15}},
                                 {1, {0x00, 0xC9, 0, 0, 0x02, 0x01}},
                                 em_text_ie(18, "vmuser"),
                                 em_text_ie(19, "pa55:word")};
        if (c.port != 25) ies.push_back(em_port_ie(30, c.port));  // wins over IE 24
        std::vector<uint8_t> cmd = em_cmd(173, static_cast<uint16_t>(first + i), ies);
        ASSERT_TRUE(ctl.send(173, std::vector<uint8_t>(cmd.begin() + 3, cmd.end())));
    }

    // Deleted messages are reported in the order of the queue; the last
    // case deletes, so every earlier mail has been dealt with by then.
    for (size_t i = 0; i < kCases; i++) {
        if (!cases[i].del) continue;
        SCOPED_TRACE(std::string(cases[i].mode) + "/" + cases[i].auth);
        const uint16_t num = static_cast<uint16_t>(first + i);
        std::vector<uint8_t> m;
        ASSERT_TRUE(ctl.take(0xA9, &m)) << b.console();
        EXPECT_EQ(std::vector<uint8_t>(m.begin() + 9, m.end()),
                  (std::vector<uint8_t>{1, uint8_t(num >> 8), uint8_t(num), 0x00, 0xC9}));
    }
    for (size_t i = 0; i < kCases; i++) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::string(c.mode) + "/" + c.auth);
        const uint16_t num = static_cast<uint16_t>(first + i);
        const std::string dir = "/tmp/ctl-mails" + std::to_string(i);
        ASSERT_TRUE(wait_file(dir + "/env_0.txt")) << b.console() << slurp("/tmp/peer-stderr.log");
        std::string out;
        EXPECT_EQ(em_run({kPython, kDir + "check_mail.py", dir + "/mail_0.eml", "/tmp/board-voice.raw", "7",
                          "msg_" + std::to_string(num) + ".wav"},
                         &out),
                  0)
            << out;
        EXPECT_EQ(slurp(dir + "/auth.log"), std::string(c.auth) == "login" ? "LOGIN\n" : "PLAIN\n");
        EXPECT_EQ(slurp(dir + "/env_0.txt"), "zelk@board.test\nbox@example.test\n");
        const std::string mail = slurp(dir + "/mail_0.eml");
        EXPECT_NE(mail.find("Date: Mon, 21 Dec 2026 09:30:15 +0000\r\n"), std::string::npos)
            << mail.substr(0, 400);
        EXPECT_NE(mail.find("Subject: Voice Message From zelk@board.test\r\n"), std::string::npos);
        EXPECT_FALSE(em_exists(dir + "/mail_1.eml")) << "one mail";
        // Only a message whose deletion was asked for is gone.
        EXPECT_EQ(board_message(b, num).size(), c.del ? 0u : 132 + kVoice);
    }
    std::vector<uint8_t> m;
    EXPECT_FALSE(ctl.take(0xA9, &m, 200)) << "no event for a message that stays";
    EXPECT_EQ(b.status().find("boot 2"), std::string::npos) << "the board ran throughout";
    // The sanitizers of a sanitized board report on its standard error.
    for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:"})
        EXPECT_EQ(b.output().find(report), std::string::npos) << b.output();
    b.stop();
}
