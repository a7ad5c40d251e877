// The board's mail composer and SMTP client, without the pause between
// attachment blocks, against curl sending the same mail to the same local
// SMTP server (Python's aiosmtpd). Runs as `zelk_bench --mail`, in a board
// sandbox of its own, since the composer reads the message from the board's
// partitions.
//
// The pause is skipped by the link of this program alone (the linker wraps
// cam_sleep, see CMakeLists.txt): the wrapper counts the pauses asked for
// and returns at once while `g_skip_pauses` is set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "core/board.h"
#include "hosted/sandbox/sandbox.h"
#include "tests/email/email_support.h"
#include "voicemail/email_queue.h"
#include "voicemail/mail_compose.h"
#include "voicemail/smtp_client.h"
#include "voicemail/vm_store.h"
#include "web/web_services.h"

extern char** environ;

namespace {
bool g_skip_pauses = false;
long g_pauses = 0, g_pause_ms = 0;

constexpr uint16_t kMsg = 30;
constexpr size_t kVoice = 8u << 20;  // 8 MB of voice: about 17 minutes

uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

off_t file_size(const std::string& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return -1;
    std::fseek(f, 0, SEEK_END);
    off_t n = std::ftell(f);
    std::fclose(f);
    return n;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}
}  // namespace

// The wrapped pause of the mail composer.
extern "C" void __real__Z9cam_sleepi(int ms);
extern "C" void __wrap__Z9cam_sleepi(int ms) {
    g_pauses++;
    g_pause_ms += ms;
    if (!g_skip_pauses) __real__Z9cam_sleepi(ms);
}

void bench_mail_child(const char* self) {
    std::fflush(stdout);
    char* argv[] = {const_cast<char*>(self), const_cast<char*>("--mail"), nullptr};
    pid_t pid;
    if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0) {
        std::printf("mail: cannot start the mail benchmark\n");
        return;
    }
    int st = 0;
    waitpid(pid, &st, 0);
}

int bench_mail_main() {
    std::string err;
    if (hb_enter_unit_sandbox({ZELK_BIN_DIR, ZELK_SOURCE_DIR}, &err) != 0) {
        std::printf("mail: no sandbox: %s\n", err.c_str());
        return 1;
    }
    const std::string dir = "/tmp/mails";
    em_run({"/bin/mkdir", "-p", dir});
    const uint16_t port = free_port();
    EmProcess server;
    if (!server.start({"/usr/bin/python3", ZELK_SOURCE_DIR "/tests/email/smtp_peer.py", "--mode", "plain", "--auth",
                       "none", "--port", std::to_string(port), "--out", dir},
                      "READY", -1, "/tmp/smtp-stderr.log")) {
        std::printf("mail: the SMTP server (python3-aiosmtpd) does not start\n");
        return 1;
    }
    register_signal_for_broken_pipe();
    g_oboard_type = 1;
    g_nation = 0x1FFF;
    g_bDownloading = 0;
    tr1_Flag = 0;
    smtp_set_wait_cap(60);
    const std::vector<uint8_t> voice = em_voice(kVoice, 9);

    // The board: composition (WAV header, base64 in blocks, MIME text) and
    // the SMTP dialogue, three times.
    constexpr int kRuns = 3;
    std::vector<double> ours;
    g_skip_pauses = true;
    for (int run = 0; run < kRuns; run++) {
        em_store_message(kMsg, 22, voice);
        int i = em_queue_record(em_record(port, kMsg, 1));
        g_pauses = g_pause_ms = 0;
        auto t0 = BenchClock::now();
        int rc = email_send(i);
        double t = seconds_since(t0);
        if (rc != 0) {
            std::printf("mail: the board's send failed (%d)\n", rc);
            return 1;
        }
        ours.push_back(t);
    }
    g_skip_pauses = false;
    const std::string mail = dir + "/mail_0.eml";
    const off_t size = file_size(mail);
    // curl: the same mail, as the server received it, to the same server.
    std::vector<double> curl;
    for (int run = 0; run < kRuns; run++) {
        double t = time_command({"curl", "-sS", "--url", "smtp://127.0.0.1:" + std::to_string(port), "--mail-from",
                                 "board@zelk.test", "--mail-rcpt", "box@example.test", "--upload-file", mail});
        if (t > 0) curl.push_back(t);
    }
    const off_t curl_size = file_size(dir + "/mail_" + std::to_string(kRuns) + ".eml");
    const double mb = static_cast<double>(size) / 1e6;
    std::printf("mail of %.1f MB (%.1f MB of voice) to a local aiosmtpd, median of %d:\n", mb,
                static_cast<double>(kVoice) / 1e6, kRuns);
    figure("mail composition and send, without pauses", mb / median(ours), "MB/s", "curl (same mail)",
           curl.empty() ? -1 : mb / median(curl));
    figure("mail: time", median(ours) * 1000, "ms", "curl", curl.empty() ? -1 : median(curl) * 1000);
    std::printf("  (%ld block pauses skipped: %.1f s the board waits between blocks; the server got %lld bytes from"
                " the board and %lld from curl)\n",
                g_pauses, static_cast<double>(g_pause_ms) / 1000, static_cast<long long>(size),
                static_cast<long long>(curl_size));
    std::fflush(stdout);
    return 0;
}
