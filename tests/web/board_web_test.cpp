// The web pages on a whole hosted board: its first flash installed them in
// /home/http; greetings download as WAV files (curl); a greeting deletion
// sends the presence event of each set it touched to the control-board
// peer; a posted restart boots the board again through its launcher.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/peer/hosted_peer.h"
#include "tests/support/board.h"
#include "tests/web/web_support.h"
#include "voicemail/mail_compose.h"

namespace fs = std::filesystem;
using namespace webt;

namespace {

// A connection to the board's web port from an address of the board's own
// loopback (127.0.0.1 unless given); -1 when none.
int board_connect(TestBoard& b, const std::string& src = "") {
    return connect_socket(hb_socket_board(&b.hb(), AF_INET, SOCK_STREAM, 0), src, 80);
}

// One request to the board's web port.
std::string board_exchange(TestBoard& b, const std::string& request, const std::string& src = "") {
    int fd = board_connect(b, src);
    if (fd < 0) return "<no connection>";
    send_all(fd, request);
    std::string out = read_until_close(fd, nullptr, kTestWaitMs);
    close(fd);
    return out;
}

std::string board_post(TestBoard& b, const std::string& body, const std::string& src = "",
                       const std::string& host = "127.0.0.1") {
    return board_exchange(b,
                          "POST /index.htm HTTP/1.0\r\nHost: " + host + "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body,
                          src);
}

std::string board_page(TestBoard& b, const std::string& path, const std::string& src = "") {
    return parse(board_exchange(b, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n", src)).body;
}

// A browser's multipart upload of one file, with the upload form's number
// (none for a ROM archive).
std::string upload_request(const std::string& number, const std::string& name, const std::string& data) {
    const std::string bnd = "----zelkboundary7";
    std::string body;
    if (!number.empty())
        body += "--" + bnd + "\r\nContent-Disposition: form-data; name=\"VSFPT_UPLOAD\"\r\n\r\n" + number + "\r\n";
    body += "--" + bnd + "\r\nContent-Disposition: form-data; name=\"uploadfile\"; filename=\"" + name +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + data + "\r\n--" + bnd + "--\r\n";
    return "POST /sg_up.htm HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" + bnd +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool wait_file(const std::string& path) {
    for (int i = 0; i < kTestWaitMs / 20; i++) {
        if (file_exists(path)) return true;
        usleep(20 * 1000);
    }
    return false;
}

// One second (or less) of A-law voice made by sox, as a WAV file.
std::string sox_wav(const std::string& path, const std::string& seconds, const std::string& tone) {
    EXPECT_EQ(hb_run_in_netns(-1, {"/usr/bin/sox", "-n", "-r", "8000", "-e", "a-law", "-b", "8", "-c", "1", path,
                                   "synth", seconds, "sine", tone}),
              0);
    return read_file(path);
}

bool make_rom(const std::string& out, const std::string& entry) {
    pid_t p = fork();
    if (p == 0) {
        execl(ZELK_BIN_DIR "/hosted/zelk-romtool", "zelk-romtool", "-o", out.c_str(), entry.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// Bit of greeting n in a presence event's body.
bool present(const std::vector<uint8_t>& body, int n) {
    int word = n / 16, bit = n % 16;
    uint16_t w = static_cast<uint16_t>(body[1 + 2 * word] << 8 | body[2 + 2 * word]);
    return (w >> bit) & 1;
}

TEST(BoardWeb, PagesDownloadsGreetingDeletionAndRestart) {
    char dir[] = "/tmp/board-web-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string state = std::string(dir) + "/state";
    const std::string stg = state + "/nand/mnt/nand1/stg";
    fs::create_directories(stg);
    std::string voice;
    for (int i = 0; i < 3000; i++) voice += static_cast<char>(i * 13);
    for (const char* g : {"1_5", "1_6", "2_3", "2_7", "2_9"}) write_file(stg + "/" + g + ".sys", voice);

    // A restart ends the board program with threads of the console lines
    // still unjoined; a thread-sanitized board would report them at its exit
    // instead of restarting. Data races are still reported.
    if (const char* t = getenv("TSAN_OPTIONS")) setenv("TSAN_OPTIONS", (std::string(t) + ":report_thread_leaks=0").c_str(), 1);

    TestBoard b;
    std::string err;
    ASSERT_TRUE(start_web_board(b, state, &err)) << err;
    auto peer = tarnpeer::hosted_peer(b.hb(), &err);
    ASSERT_TRUE(peer) << err;
    ASSERT_TRUE(tarnpeer::register_hosted_board(peer.get(), kTestWaitMs));

    // The pages of the first flash, every variable substituted.
    EXPECT_TRUE(file_exists(b.hb().root + "/home/http/log.htm"));
    std::string index = parse(board_exchange(b, "GET / HTTP/1.0\r\n\r\n")).body;
    EXPECT_NE(index.find("voice-mail board"), std::string::npos) << index;
    EXPECT_EQ(index.find("$$"), std::string::npos);

    // curl downloads a greeting as a WAV file.
    const std::string wav = std::string(dir) + "/1_5.wav";
    ASSERT_EQ(hb_run_in_netns(b.hb().board_netns, {"/usr/bin/curl", "-sf", "-o", wav, "http://127.0.0.1/1_5.wav"}), 0);
    uint8_t hdr[58];
    qorm_web_make_wav_header(hdr, static_cast<uint32_t>(voice.size()));
    EXPECT_EQ(read_file(wav), std::string(reinterpret_cast<char*>(hdr), sizeof hdr) + voice);

    // Greetings 3 and 7 of set 2 and 5 of set 1: one presence event per set.
    std::string raw = board_post(b, "SGDELLIST=0&SGLIST2=3&SGLIST2=7&SGLIST1=5");
    EXPECT_EQ(redirect_target(raw), "sg_ind_down.htm");
    std::vector<uint8_t> m;
    std::vector<std::vector<uint8_t>> events;
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(tarnpeer::next_board_msg(peer.get(), 0x21, &m, kTestWaitMs)) << b.console();
        events.emplace_back(m.begin() + 9, m.end());
    }
    ASSERT_EQ(events[0].size(), 33u);
    ASSERT_EQ(events[1].size(), 33u);
    EXPECT_EQ(events[0][0], 1);
    EXPECT_FALSE(present(events[0], 5));
    EXPECT_TRUE(present(events[0], 6));
    EXPECT_EQ(events[1][0], 2);
    EXPECT_FALSE(present(events[1], 3));
    EXPECT_FALSE(present(events[1], 7));
    EXPECT_TRUE(present(events[1], 9));
    const std::string board_stg = "/proc/" + std::to_string(b.zelk_pid()) + "/root/mnt/nand1/stg/";
    EXPECT_FALSE(file_exists(board_stg + "2_3.sys"));
    EXPECT_TRUE(file_exists(board_stg + "2_9.sys"));

    // A posted restart: no answer, the launcher boots the board again.
    board_post(b, "RESET=1");
    EXPECT_TRUE(b.wait_status("restart")) << b.status() << b.output();
    EXPECT_TRUE(b.wait_status("boot 2")) << b.status();
    b.stop();
    // The sanitizers of a sanitized board report on its standard error.
    for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:"})
        EXPECT_EQ(b.output().find(report), std::string::npos) << b.output();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// A hosted board with its web server, in a folder of the test's own that
// goes with the test.
class WebBoard : public testing::Test {
protected:
    void SetUp() override {
        char d[] = "/tmp/board-web-XXXXXX";
        ASSERT_NE(mkdtemp(d), nullptr);
        dir = d;
        state = dir + "/state";
    }
    void TearDown() override {
        b.stop();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    bool start() {
        std::string err;
        if (!start_web_board(b, state, &err)) {
            ADD_FAILURE() << err;
            return false;
        }
        root = "/proc/" + std::to_string(b.zelk_pid()) + "/root";
        return true;
    }
    std::string dir, state, root;
    TestBoard b;
};

TEST_F(WebBoard, RomArchiveAndGreetingUploadedWithCurlAreInstalled) {
    ASSERT_TRUE(start());

    // A signed archive putting a file into the board's /etc, uploaded from
    // the ROM page's form as a browser would.
    const std::string src = std::string(dir) + "/web-upload.conf";
    write_file(src, "uploaded through the web\n");
    const std::string rom = std::string(dir) + "/KQ47Qnew.rom";
    ASSERT_TRUE(make_rom(rom, "etc:" + src));
    const std::string page = std::string(dir) + "/answer.htm";
    EXPECT_EQ(hb_run_in_netns(b.hb().board_netns, {"/usr/bin/curl", "-s", "-o", page, "-F", "uploadfile=@" + rom,
                                                   "http://127.0.0.1/rom_up.htm"}),
              0);
    EXPECT_EQ(read_file(root + "/etc/web-upload.conf"), "uploaded through the web\n") << read_file(page);

    // A file that is no signed archive is refused and changes nothing.
    const std::string junk = std::string(dir) + "/KQ47Qjunk.rom";
    write_file(junk, std::string(5000, 'j'));
    EXPECT_EQ(hb_run_in_netns(b.hb().board_netns, {"/usr/bin/curl", "-s", "-o", page, "-F", "uploadfile=@" + junk,
                                                   "http://127.0.0.1/rom_up.htm"}),
              0);
    EXPECT_NE(read_file(page).find("Fail"), std::string::npos) << read_file(page);

    // A greeting from the greeting page: one second of A-law voice made by
    // sox, installed as greeting 7 of type 1.
    const std::string wav = std::string(dir) + "/1_7.wav";
    sox_wav(wav, "1", "300-3000");
    EXPECT_EQ(hb_run_in_netns(b.hb().board_netns, {"/usr/bin/curl", "-s", "-o", page, "-F", "VSFPT_UPLOAD=41", "-F",
                                                   "uploadfile=@" + wav, "http://127.0.0.1/sg_up.htm"}),
              0);
    EXPECT_EQ(read_file(root + "/mnt/nand1/stg/1_7.sys").size(), 8000u) << read_file(page);
}

TEST_F(WebBoard, UploadsNeverMixAndKeepTheFilesTheyInstall) {
    // The board runs from the first application slot: an archive's
    // application goes into the second, /home/http/_main_app2.rom.
    fs::create_directories(state + "/root/etc");
    write_file(state + "/root/etc/autoload", "/home/_main_app1.rom");
    ASSERT_TRUE(start());

    // Two greeting uploads at once: the second is refused whole while the
    // first is running, and the first is installed intact.
    const std::string first = sox_wav(std::string(dir) + "/a.wav", "1", "300-3000");
    const std::string second = sox_wav(std::string(dir) + "/b.wav", "0.6", "1000");
    ASSERT_GT(first.size(), 8000u);
    const std::string req_a = upload_request("41", "1_5.wav", first);
    int a = board_connect(b);
    ASSERT_GE(a, 0);
    const size_t cut = req_a.find("\r\n\r\n", req_a.find("filename=")) + 4 + 3000;
    send_all(a, req_a.substr(0, cut));
    ASSERT_TRUE(wait_file(root + "/home/http/_download.vsf")) << "the first upload's download did not start";
    std::string raw;
    std::string raw_b = board_exchange(b, upload_request("41", "1_6.wav", second));
    EXPECT_NE(raw_b.find("another upload or download is running"), std::string::npos) << raw_b;
    send_all(a, req_a.substr(cut));
    std::string raw_a = read_until_close(a, nullptr, kTestWaitMs);
    close(a);
    EXPECT_EQ(redirect_target(raw_a), "upsuccess_no_reset.htm") << raw_a;
    EXPECT_FALSE(file_exists(root + "/mnt/nand1/stg/1_6.sys"));
    // The engine is free again: the two uploads on their own install the
    // same first greeting and the second.
    raw = board_exchange(b, upload_request("41", "1_7.wav", first));
    EXPECT_EQ(redirect_target(raw), "upsuccess_no_reset.htm") << raw;
    const std::string g5 = read_file(root + "/mnt/nand1/stg/1_5.sys");
    EXPECT_EQ(g5.size(), 8000u);
    EXPECT_TRUE(g5 == read_file(root + "/mnt/nand1/stg/1_7.sys")) << "the first upload was not installed intact";
    raw_b = board_exchange(b, upload_request("41", "1_6.wav", second));
    EXPECT_EQ(redirect_target(raw_b), "upsuccess_no_reset.htm") << raw_b;
    EXPECT_EQ(read_file(root + "/mnt/nand1/stg/1_6.sys").size(), 4800u);

    // An archive uploaded under the name of the application slot it fills:
    // the new slot stays when the connection closes.
    const std::string app = std::string(dir) + "/zelk-app.bin";
    write_file(app, std::string(3000, 'A'));
    const std::string rom = std::string(dir) + "/app.rom";
    ASSERT_TRUE(make_rom(rom, "app:" + app));
    raw = board_exchange(b, upload_request("", "_main_app2.rom", read_file(rom)));
    EXPECT_EQ(redirect_target(raw), "upsuccess.htm") << raw;
    usleep(200 * 1000);  // the connection's close
    EXPECT_EQ(read_file(root + "/home/http/_main_app2.rom"), std::string(3000, 'A'));
    EXPECT_EQ(read_file(root + "/etc/autoload"), "/home/http/_main_app2.rom");
}

TEST_F(WebBoard, SettingsAndLoginsFromTheLan) {
    ASSERT_TRUE(start());
    auto stored = [&] { return read_file(root + "/home/config1") + read_file(root + "/home/config2"); };

    // A value planted in a setting is shown escaped in the settings form.
    board_post(b, "IF0IPGATEWAY=%22%3E%3Cscript%3Ealert(1)%3C%2Fscript%3E&IF0IPNETMASK=255.255.255.0");
    std::string settings = board_page(b, "/settings.htm");
    EXPECT_NE(settings.find("value=\"&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""), std::string::npos) << settings;
    EXPECT_EQ(settings.find("<script>"), std::string::npos);

    // A console password posted through the settings form is refused.
    std::string raw = board_post(b, "MNTPW=00112233aabbccdd%2400ff&IF0IPNETMASK=255.0.0.0");
    EXPECT_NE(parse(raw).body.find("is a password"), std::string::npos) << raw;
    EXPECT_EQ(stored().find("00112233aabbccdd$00ff"), std::string::npos);
    EXPECT_NE(board_page(b, "/settings.htm").find("value=\"255.255.255.0\""), std::string::npos);

    // A page of another site whose name was rebound to the board.
    raw = board_exchange(b,
                         "POST /index.htm HTTP/1.0\r\nHost: evil.example\r\nOrigin: http://evil.example\r\n"
                         "Content-Length: 22\r\n\r\nIF0IPNETMASK=255.0.0.0");
    EXPECT_EQ(raw, "");
    EXPECT_NE(board_page(b, "/settings.htm").find("value=\"255.255.255.0\""), std::string::npos);

    // A full store (settings posted while no password is set, smaller ones
    // to the last byte): a new password is refused and authentication stays
    // as it was.
    std::vector<std::string> filler;
    int n = 0;
    for (int size : {99, 40, 10, 1}) {
        bool full = false;
        for (int post = 0; post < 60 && !full; post++) {
            std::string body;
            for (int i = 0; i < (size == 99 ? 7 : 1); i++) {
                std::string k = "F" + std::to_string(n++) + std::string(size == 99 ? 90 : 0, 'k');
                filler.push_back(k);
                body += (i ? "&" : "") + k + "=" + std::string(static_cast<size_t>(size), 'v');
            }
            full = parse(board_post(b, body)).body.find("the configuration store is full") != std::string::npos;
        }
        ASSERT_TRUE(full) << size;
    }
    raw = board_post(b, "NEWPASSWORD=lost-pw1");
    EXPECT_NE(parse(raw).body.find("The web password was not changed: the configuration store is full."),
              std::string::npos) << raw;
    std::string index = board_page(b, "/index.htm");
    EXPECT_NE(index.find("Board information"), std::string::npos) << index;
    EXPECT_NE(index.find("No web password is set"), std::string::npos);
    for (size_t i = 0; i < filler.size(); i += 8) {
        std::string body;
        for (size_t k = i; k < filler.size() && k < i + 8; k++) body += (k > i ? "&" : "") + filler[k] + "=";
        board_post(b, body);
    }

    // Wrong passwords from many addresses: no address is locked out on its
    // own, but the board refuses every login for a while.
    raw = board_post(b, "NEWPASSWORD=board-pw1");
    EXPECT_EQ(redirect_target(raw), "index.htm") << raw;
    EXPECT_NE(board_page(b, "/index.htm").find("Enter the web password"), std::string::npos);
    for (int i = 1; i <= 24; i++) board_post(b, ".PASSWORD=guess" + std::to_string(i), "127.0.2." + std::to_string(i));
    board_post(b, ".PASSWORD=board-pw1", "127.0.0.7");
    std::string login = board_page(b, "/index.htm", "127.0.0.7");
    EXPECT_NE(login.find("Too many wrong passwords on this board"), std::string::npos) << login;
}

}  // namespace
