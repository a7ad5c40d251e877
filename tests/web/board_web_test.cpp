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

// One request to the board's web port, from the board's own loopback.
std::string board_exchange(TestBoard& b, const std::string& request) {
    int fd = hb_socket_board(&b.hb(), AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        if (fd >= 0) close(fd);
        return "<no connection>";
    }
    send_all(fd, request);
    std::string out = read_until_close(fd, nullptr, kTestWaitMs);
    close(fd);
    return out;
}

std::string board_post(TestBoard& b, const std::string& body) {
    return board_exchange(b, "POST /index.htm HTTP/1.0\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\n\r\n" + body);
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

TEST(BoardWeb, RomArchiveAndGreetingUploadedWithCurlAreInstalled) {
    char dir[] = "/tmp/board-webup-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string state = std::string(dir) + "/state";
    TestBoard b;
    std::string err;
    ASSERT_TRUE(start_web_board(b, state, &err)) << err;
    const std::string root = "/proc/" + std::to_string(b.zelk_pid()) + "/root";

    // A signed archive putting a file into the board's /etc, uploaded from
    // the ROM page's form as a browser would.
    const std::string src = std::string(dir) + "/web-upload.conf";
    write_file(src, "uploaded through the web\n");
    const std::string rom = std::string(dir) + "/KQ47Qnew.rom";
    {
        pid_t p = fork();
        if (p == 0) {
            execl(ZELK_BIN_DIR "/hosted/zelk-romtool", "zelk-romtool", "-o", rom.c_str(), ("etc:" + src).c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        int st = 0;
        waitpid(p, &st, 0);
        ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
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
    ASSERT_EQ(hb_run_in_netns(-1, {"/usr/bin/sox", "-n", "-r", "8000", "-e", "a-law", "-b", "8", "-c", "1", wav,
                                   "synth", "1", "sine", "300-3000"}),
              0);
    EXPECT_EQ(hb_run_in_netns(b.hb().board_netns, {"/usr/bin/curl", "-s", "-o", page, "-F", "VSFPT_UPLOAD=41", "-F",
                                                   "uploadfile=@" + wav, "http://127.0.0.1/sg_up.htm"}),
              0);
    EXPECT_EQ(read_file(root + "/mnt/nand1/stg/1_7.sys").size(), 8000u) << read_file(page);
    b.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
