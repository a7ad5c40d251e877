// The launcher as a person runs it: zelk-board run on a terminal, and
// zelk-board exec putting a program on the control board's side.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <zlib.h>

#include "hosted/kernel/hk_host.h"
#include "tests/support/board.h"

namespace {

// The tests start the launcher as a child process with descriptors of their choosing and judge it
// by its exit status, its output and the files in its state directory. Long runs go through spawn
// and end with stop, short commands through run, which collects the output. As the board works at
// its own pace, conditions are polled with wait_until. The last test drives TestBoard instead,
// with a flash image prepared beforehand.
const std::string kLauncher = std::string(ZELK_BIN_DIR) + "/hosted/zelk-board";

// A file that does not exist yet reads as "", so this can be polled before the launcher has
// created its log.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The condition is tried once more after the deadline, so a success during the last sleep still
// counts.
bool wait_until(const std::function<bool()>& ok, int timeout_ms = kTestWaitMs) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (ok()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ok();
}

// Starts the launcher with the given descriptors as its standard input and
// output (standard error goes with the output).
pid_t spawn(const std::vector<std::string>& args, int in_fd, int out_fd) {
    pid_t p = fork();
    // The parent returns here, with -1 if the fork failed; everything below runs in the child.
    if (p != 0) return p;
    dup2(in_fd, 0);
    dup2(out_fd, 1);
    dup2(out_fd, 2);
    std::vector<char*> v;
    for (const auto& a : args) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    // No search through PATH: the first argument has to be a full path.
    execv(v[0], v.data());
    // Leaves without the parent's exit handlers or a second flush of its copied output buffers.
    _exit(127);
}

// Runs a command to its end; its exit status and what it printed.
int run(const std::vector<std::string>& args, std::string* out) {
    int pfd[2];
    if (pipe(pfd) != 0) return -1;
    int nul = open("/dev/null", O_RDONLY);
    pid_t p = spawn(args, nul, pfd[1]);
    close(nul);
    // While the parent holds the writing end, read would never report the end of the output.
    close(pfd[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(pfd[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    close(pfd[0]);
    int st = 0;
    waitpid(p, &st, 0);
    // -1 stands for a program ended by a signal, and above for a pipe that could not be made.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Waits for the launcher to end, so what follows sees a stopped board and no zombie is left.
void stop(pid_t launcher) {
    kill(launcher, SIGTERM);
    int st;
    waitpid(launcher, &st, 0);
}

}  // namespace

TEST(Launcher, ExecRunsAProgramBesideTheControlBoardAndDspOptionsReachTheSimulatedDsp) {
    const std::string state = "/tmp/launch-exec";
    const std::string play_log = "/tmp/launch-exec-play.log";
    int nul = open("/dev/null", O_RDWR);
    pid_t l = spawn({kLauncher, "run", "--state", state, "--zelk", std::string(ZELK_BIN_DIR) + "/zelk",
                     "--dsp-record-bytes", "1234", "--dsp-play-log", play_log},
                    nul, nul);
    close(nul);
    // exec needs a running board, and this file is the sign the test takes for one.
    ASSERT_TRUE(wait_until([&] { return access((state + "/tarn.pid").c_str(), F_OK) == 0; }));

    // Without any set-up of its own, a program there has the control board's
    // address and receives the board's registrations from 10.1.1.20.
    std::string out;
    // timeout ends the program after 60 s with a non-zero status if no datagram arrives, so the
    // test cannot hang in recvfrom.
    int rc = run({kLauncher, "exec", "--state", state, "--", "/usr/bin/timeout", "60", "/usr/bin/python3", "-c",
                  "import socket\n"
                  "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                  "s.bind(('10.1.1.1', 5588))\n"
                  "d, a = s.recvfrom(2048)\n"
                  "print('from', a[0], a[1], len(d))\n"},
                 &out);
    EXPECT_EQ(rc, 0) << out;
    EXPECT_NE(out.find("from 10.1.1.20 5588"), std::string::npos) << out;

    EXPECT_TRUE(wait_until([&] {
        return slurp(state + "/zelk.log").find("zelk-dspsim: every recording streams 1234 bytes") !=
               std::string::npos;
    })) << slurp(state + "/zelk.log");
    EXPECT_NE(slurp(state + "/zelk.log").find("zelk-dspsim: play log " + play_log), std::string::npos);
    EXPECT_EQ(access(play_log.c_str(), F_OK), 0);
    stop(l);

    // Once the board has stopped, exec says so instead of running anywhere.
    out.clear();
    // The state directory still exists at this point; only the board is gone.
    EXPECT_EQ(run({kLauncher, "exec", "--state", state, "--", "/bin/true"}, &out), 1);
    EXPECT_NE(out.find("no running board"), std::string::npos) << out;
}

TEST(Launcher, BoardOutputOnTheTerminalEndsLinesWithCrLfButTheLogKeepsThem) {
    const std::string state = "/tmp/launch-term";
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    pid_t l = spawn({kLauncher, "run", "--state", state, "--zelk", FAKE_ZELK}, slave, slave);
    // The launcher now holds the only slave side, so the master notices when it ends.
    close(slave);
    std::string term;
    // Reads whatever is waiting and keeps it in term across calls, so text that arrived during an
    // earlier wait is found too.
    auto seen = [&](const std::string& text) {
        return wait_until([&] {
            pollfd p{master, POLLIN, 0};
            char buf[4096];
            while (poll(&p, 1, 0) > 0) {
                ssize_t n = read(master, buf, sizeof buf);
                if (n <= 0) break;
                term.append(buf, static_cast<size_t>(n));
            }
            return term.find(text) != std::string::npos;
        });
    };
    // The fake board prints "nand kept\n" after its reboot.
    ASSERT_TRUE(seen("nand kept")) << term;
    ASSERT_TRUE(seen("ttyS0 tty\r\n")) << term;
    EXPECT_NE(term.find("fake boot 2\r\n"), std::string::npos) << term;
    // With CR LF endings the digit is followed by a CR, so this text must not occur.
    EXPECT_EQ(term.find("fake boot 2\n"), std::string::npos) << term;
    // Typing reaches the serial line (the fake echoes it on standard output).
    ASSERT_EQ(write(master, "hi\r", 3), 3);
    EXPECT_TRUE(seen("serial got hi")) << term;
    stop(l);
    close(master);
    const std::string log = slurp(state + "/zelk.log");
    // The same two lines as on the terminal, here joined by a bare line feed.
    EXPECT_NE(log.find("fake boot 2\nhostname zelk\n"), std::string::npos) << log;
    EXPECT_EQ(log.find('\r'), std::string::npos);
}

namespace {

// An environment block as the boot-environment driver keeps it.
std::vector<uint8_t> env_block(const std::vector<std::string>& vars) {
    // Four bytes of CRC, then 8188 bytes of text. The zero fill supplies the terminator after each
    // variable and the empty rest; the variables together have to fit.
    std::vector<uint8_t> b(8192, 0);
    size_t pos = 4;
    for (const auto& v : vars) {
        std::memcpy(b.data() + pos, v.data(), v.size());
        pos += v.size() + 1;
    }
    // Covers the unused zeros as well, so it has to be computed after all variables are in place.
    uint32_t crc = static_cast<uint32_t>(crc32(0, b.data() + 4, 8188));
    // Stored with the lowest byte first, whatever the host's own order.
    for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(crc >> (8 * i));
    return b;
}

// Enters the network namespace through the supervisor's process, so the board must be running.
// Error messages come back in the same string, because run merges both streams.
std::string ip_of(const HbBoard& b, const std::vector<std::string>& args) {
    std::string out;
    std::vector<std::string> a = {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(b.supervisor) + "/ns/net",
                                  "/usr/sbin/ip"};
    a.insert(a.end(), args.begin(), args.end());
    run(a, &out);
    return out;
}

}  // namespace

TEST(HostedBoot, Eth0ComesUpWithTheBootEnvironmentsFirstAddressSet) {
    struct Case {
        const char* what;
        std::vector<std::string> primary, backup;  // empty: the default image
        const char* addr;
        const char* gateway;
    };
    const std::vector<Case> cases = {
        {"fresh board", {}, {}, "inet 192.168.1.20/24", "default via 192.168.1.1"},
        {"primary only (backup damaged)", {"ipaddr=172.20.7.33", "netmask=255.255.0.0", "gatewayip=172.20.0.1"},
         {}, "inet 172.20.7.33/16", "default via 172.20.0.1"},
        {"a valid backup is newer", {"ipaddr=172.20.7.33", "netmask=255.255.0.0", "gatewayip=172.20.0.1"},
         {"ipaddr=192.168.5.9", "netmask=255.255.255.128", "gatewayip=192.168.5.1"}, "inet 192.168.5.9/25",
         "default via 192.168.5.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The case's index in the vector gives each one its own directory: 0, 1 and 2.
        const std::string state = std::string("/tmp/boot-env-") + std::to_string(&c - cases.data());
        // With no primary set no image is written, and the board starts from an empty state
        // directory.
        if (!c.primary.empty()) {
            std::vector<uint8_t> img;
            hk_flash_default_image(&img, HK_LAYOUT_TOPBOOT);
            uint32_t primary = 0, backup = 0;
            hk_flash_env_sectors(HK_LAYOUT_TOPBOOT, &primary, &backup);
            auto p = env_block(c.primary);
            std::copy(p.begin(), p.end(), img.begin() + primary);
            if (c.backup.empty()) {
                // The backup's environment block begins 12 bytes into its sector, with the CRC
                // first; inverting one byte of it is enough.
                img[backup + 12] ^= 0xFF;  // CRC no longer matches
            } else {
                auto b = env_block(c.backup);
                std::copy(b.begin(), b.end(), img.begin() + backup + 12);
            }
            // Fails if the directory is left from an earlier run. The image has to be in place
            // before the board starts.
            ASSERT_EQ(mkdir(state.c_str(), 0700), 0);
            ASSERT_EQ(mkdir((state + "/root").c_str(), 0700), 0);
            ASSERT_EQ(mkdir((state + "/root/hosted").c_str(), 0700), 0);
            std::ofstream(state + "/root" + HK_FLASH_PATH, std::ios::binary)
                .write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
        }
        TestBoard b;
        b.options().state_dir = state;
        b.options().zelk_path = FAKE_ZELK;
        std::string err;
        ASSERT_TRUE(b.start(&err)) << err;
        ASSERT_TRUE(b.wait_output("fake boot 1"));
        EXPECT_NE(ip_of(b.hb(), {"-4", "addr", "show", "dev", "eth0"}).find(c.addr), std::string::npos)
            << ip_of(b.hb(), {"-4", "addr", "show", "dev", "eth0"});
        EXPECT_NE(ip_of(b.hb(), {"-4", "route", "show", "default"}).find(c.gateway), std::string::npos)
            << ip_of(b.hb(), {"-4", "route"});
        // After its reboot the board has the same address once, not twice.
        ASSERT_TRUE(b.wait_output("fake boot 2"));
        const std::string a = ip_of(b.hb(), {"-4", "addr", "show", "dev", "eth0"});
        // The first and the last "inet " are at the same position when the address is listed once.
        EXPECT_EQ(a.find("inet "), a.rfind("inet ")) << a;
        b.stop();
    }
}
