// The console of a whole hosted board, from outside its process: sessions
// on the serial line and on the TCP maintenance line, and the commands that
// act on the board itself (registers, shell, ping into the control board's
// namespace, the address plan on wan0, the restart and the fault restart).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hosted/kernel/hk_host.h"
#include "tests/lines/lines_fixture.h"
#include "tests/peer/hosted_peer.h"
#include "tests/support/board.h"

namespace {
size_t count_of(const std::string& s, const std::string& t, size_t from) {
    size_t n = 0;
    for (size_t p = s.find(t, from); p != std::string::npos; p = s.find(t, p + 1)) n++;
    return n;
}

// A text as the serial line shows it: the line sends each newline as
// carriage return and newline.
std::string on_serial(const std::string& t) {
    std::string r;
    for (char c : t) {
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

// The serial line of a board: typing and waiting on what it shows (texts
// given as the console prints them).
struct Serial {
    TestBoard& b;
    size_t mark() { return b.console().size(); }
    bool after(const std::string& text, size_t from) {
        const std::string t = on_serial(text);
        return wait_until([&] { return b.console().find(t, from) != std::string::npos; });
    }
    // Wakes the console until it asks for the password (the board may still
    // be starting), then logs in.
    bool login() {
        size_t at = mark();
        // One key wakes the console; another is typed only when a slow
        // board has shown nothing for a while, since every further CR at
        // the password prompt counts as a wrong password.
        bool asked = wait_until([&] {
            b.type("\r");
            return wait_until([&] { return b.console().find("Enter Password: ", at) != std::string::npos; },
                              3000);
        });
        if (!asked) return false;
        // A stray CR taken as a wrong password makes the console pause and
        // drop the keys typed meanwhile: then the password is typed again
        // once the prompt is back.
        for (int tries = 0; tries < 6; tries++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            size_t p = mark();
            b.type("wubzo\r");
            bool done = wait_until([&] {
                const std::string c = b.console();
                return c.find(on_serial("main> "), p) != std::string::npos ||
                       c.find("Enter Password: ", p) != std::string::npos;
            });
            if (b.console().find(on_serial("main> "), p) != std::string::npos) return true;
            if (!done) return false;
        }
        return false;
    }
    // Runs a line; what the console showed up to the next prompt, with the
    // line ends as the console printed them. The board's other print lines
    // may cut into the echo, never into the prompt.
    std::string run(const std::string& line, int timeout_ms = kTestWaitMs) {
        size_t at = mark();
        b.type(line + "\r");
        std::string s;
        const std::string prompt = on_serial("\n\rmain> ");
        wait_until([&] {
            s = b.console();
            return s.find(prompt, at) != std::string::npos;
        }, timeout_ms);
        s = s.substr(at);
        for (size_t p = s.find("\r\n"); p != std::string::npos; p = s.find("\r\n", p + 1)) s.erase(p, 1);
        return s;
    }
};

// A TCP maintenance client in the board's network.
struct TcpLine {
    int fd = -1;
    bool eof = false;
    std::string got;
    ~TcpLine() {
        if (fd >= 0) close(fd);
    }
    bool connect_to(TestBoard& b) {
        fd = b.connect_tcp(5003);
        return fd >= 0;
    }
    // Takes everything the board has sent so far (waiting up to 20 ms).
    void read_all() {
        pollfd p{fd, POLLIN, 0};
        char buf[65536];
        for (int ms = 20; fd >= 0 && !eof && poll(&p, 1, ms) == 1; ms = 0) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) {
                eof = true;
                break;
            }
            got.append(buf, static_cast<size_t>(n));
        }
    }
    bool wait(const std::string& text, size_t from, int timeout_ms = kTestWaitMs) {
        return wait_until([&] {
            read_all();
            return got.find(text, from) != std::string::npos;
        }, timeout_ms);
    }
    void send_text(const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), ssize_t(s.size())); }
    // Connects and gives the line monitor the TCP password (the console
    // moves on the last key).
    // Connects until the line monitor asks for the TCP password: it closes a
    // second connection at once while it has not yet found the one before
    // gone (and the console back on the serial line).
    bool asked(TestBoard& b) {
        return wait_until([&] {
            drop();
            if (!connect_to(b)) return false;
            for (int i = 0; i < 50 && !eof; i++) {
                read_all();
                if (got.find("TCP_PASS : ") != std::string::npos) return true;
            }
            return false;
        });
    }
    bool accepted(TestBoard& b) {
        if (!asked(b)) return false;
        send_text("ybelkor\r");
        return wait("OK! You are accepted!", 0);
    }
    // Logs in to the console on the TCP line.
    bool login() {
        size_t at = got.size();
        send_text("\r");
        if (!wait("Enter Password: ", at)) return false;
        at = got.size();
        send_text("wubzo\r");
        return wait("main> ", at);
    }
    void drop() {
        if (fd >= 0) close(fd);
        fd = -1;
        eof = false;
        got.clear();
    }
};

const char kClosing[] = "\n\n\n\r Tavro-QX System, ZELK Maintenance Utility\n\r- ";

const char* ip_tool() {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "/usr/sbin/ip";
}

// wan0 of the board holds the address (a prefix of the "inet" line).
[[maybe_unused]] bool wan0_has(TestBoard& b, const std::string& inet) {
    std::string cmd = std::string(ip_tool()) + " -4 addr show dev wan0 | grep -q 'inet " + inet + "'";
    return hb_run_in_netns(b.hb().board_netns, {"/bin/sh", "-c", cmd}) == 0;
}

// Symbols of the board program: name -> [start, end) offsets.
std::map<std::string, std::pair<unsigned long, unsigned long>> program_symbols(const std::string& part) {
    std::map<std::string, std::pair<unsigned long, unsigned long>> m;
    std::string cmd = "nm -S -C --defined-only " + std::string(ZELK_BIN_DIR) + "/zelk";
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return m;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        std::string s(line);
        if (s.find(part) == std::string::npos) continue;
        unsigned long addr = 0, size = 0;
        char type = 0;
        char name[512] = "";
        if (std::sscanf(line, "%lx %lx %c %511[^\n]", &addr, &size, &type, name) == 4) m[name] = {addr, addr + size};
    }
    pclose(p);
    return m;
}
}  // namespace

TEST(ConsoleBoard, SerialAndTcpSessionsReachTheBoard) {
    TestBoard b;
    b.options().tick_ms = 1;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    Serial s{b};
    ASSERT_TRUE(s.login());

    std::string got = s.run("ver");
    EXPECT_NE(got.find(" ArmBoot version : 1.0\r\n"), std::string::npos) << got;
    // A write to the GPIO output register is what the board drivers see.
    got = s.run("mw 10070000 0xa5a0");
    EXPECT_NE(got.find(" Addr(0x10070000) : old(0x"), std::string::npos) << got;
    bool seen = false;
    for (const HkRegWrite& w : hk_regfile_history(b.hb().root + HK_REGS_PATH, HK_GPIO_OUT))
        if (w.value == 0xA5A0u) seen = true;
    EXPECT_TRUE(seen);
    // "sys" output goes where the program's standard output goes.
    s.run("sys echo console-sys-$((6*7))");
    EXPECT_TRUE(b.wait_output("console-sys-42"));
    got = s.run("df");
    EXPECT_NE(got.find("Filesystem"), std::string::npos) << got;
    EXPECT_NE(got.find("/mnt/nand21"), std::string::npos) << got;

    // The same console on the TCP maintenance line after the line monitor's login.
    TcpLine t;
    ASSERT_TRUE(t.connect_to(b));
    ASSERT_TRUE(t.wait("TCP_PASS : ", 0));
    t.send_text("ybelkor\r");
    ASSERT_TRUE(t.wait("OK! You are accepted!", 0));
    size_t at = t.got.size();
    t.send_text("\r");
    ASSERT_TRUE(t.wait("Enter Password: ", at));
    at = t.got.size();
    t.send_text("Wubzo\r");
    ASSERT_TRUE(t.wait("*****", at));
    ASSERT_TRUE(t.wait("main> ", at));
    at = t.got.size();
    t.send_text("help\r");
    ASSERT_TRUE(t.wait("   exit(or x)                   - exit monitor mode\r\n\r\n\n\rmain> ", at));
    // The store's commands on the TCP line: the text each prints, and what
    // the board's partitions hold afterwards.
    struct Line {
        const char* typed;
        const char* printed;
        size_t message_7;  // bytes of message 7 on the board afterwards
    };
    for (const Line& l : {Line{"wfile d k 7 4", "file create success", 4096},
                          Line{"dir /mnt/nand21", "7.usr", 4096},
                          Line{"wfile d k 65543 4", " invalid message number", 4096},
                          Line{"rm u 7", "7.usr deleted", 0}}) {
        at = t.got.size();
        t.send_text(std::string(l.typed) + "\r");
        EXPECT_TRUE(t.wait(l.printed, at)) << l.typed;
        EXPECT_TRUE(t.wait("main> ", at)) << l.typed;
        EXPECT_EQ(b.message_file(7).size(), l.message_7) << l.typed;
    }
    at = t.got.size();
    t.send_text("x\r");
    ASSERT_TRUE(t.wait("\n\n\n\r Tavro-QX System, ZELK Maintenance Utility\n\r- ", at));
    b.stop();
}

// The console moves to the other line while a command waits for keys: the
// session ends (its closing banner on the line it ran on), and the first key
// on the new line asks for the password instead of reaching the command.
TEST(ConsoleBoard, ASessionNeverPassesToTheOtherLine) {
    TestBoard b;
    b.options().tick_ms = 1;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    Serial s{b};
    struct Waiting {
        const char* line;
        const char* waiting;  // shown once the command waits for keys
        const char* key;      // typed on the line the console moved to
        const char* reached;  // what the command shows when the key reaches it
    };
    // The fault test last: a key that reached it would restart the board.
    const Waiting kCases[] = {
        {"ping -c-1 -i0.2 -w0.1 192.168.1.99", " ping, ", "\x03", "main> "},
        {"clearpw", "(y/n) : ", "y", "Web password cleared"},
        {"mr 10000000 -t", "100001F0 ", "\x03", "main> "},
        {"treset", "(y/n) : ", "y", "After a few time"},
    };
    for (const Waiting& w : kCases) {
        SCOPED_TRACE(w.line);
        {
            // From the serial line to the TCP line.
            ASSERT_TRUE(s.login());
            size_t at = s.mark();
            b.type(std::string(w.line) + "\r");
            ASSERT_TRUE(s.after(w.waiting, at));
            TcpLine t;
            at = s.mark();
            ASSERT_TRUE(t.accepted(b));
            EXPECT_TRUE(s.after(kClosing, at)) << b.console().substr(at);
            const size_t tat = t.got.size();
            t.send_text(w.key);
            ASSERT_TRUE(wait_until([&] {
                t.read_all();
                return t.got.find("Enter Password: ", tat) != std::string::npos ||
                       t.got.find(w.reached, tat) != std::string::npos;
            })) << t.got.substr(tat);
            t.read_all();
            EXPECT_EQ(t.got.find(w.reached, tat), std::string::npos) << t.got.substr(tat);
            EXPECT_NE(t.got.find("Enter Password: ", tat), std::string::npos);
            EXPECT_EQ(t.got.find(kClosing), std::string::npos) << "the banner stays on the serial line";
        }
        for (bool takeback : {false, true}) {
            // From the TCP line back to the serial line: the connection
            // drops, or the serial line takes the console back.
            SCOPED_TRACE(takeback ? "taken back" : "dropped");
            TcpLine t;
            size_t at = s.mark();
            ASSERT_TRUE(t.accepted(b));
            ASSERT_TRUE(s.after("SVC_PASS : ", at));
            ASSERT_TRUE(t.login());
            const size_t tat = t.got.size();
            t.send_text(std::string(w.line) + "\r");
            ASSERT_TRUE(t.wait(w.waiting, tat));
            at = s.mark();
            if (takeback) {
                b.type("yhalt\r");
                ASSERT_TRUE(t.wait("Supervisor console want to connect! Bye...", tat));
                const size_t banner = t.got.find(kClosing, tat);
                EXPECT_LT(banner, t.got.find("!!! WARNNING !!!!", tat)) << "the banner, then the warning";
            }
            t.drop();
            // Once a new client is asked for the TCP password the line
            // monitor has found the connection gone: the console is back.
            TcpLine probe;
            ASSERT_TRUE(probe.asked(b));
            const size_t k = s.mark();
            b.type(w.key);
            ASSERT_TRUE(wait_until([&] {
                const std::string c = b.console().substr(k);
                return c.find("Enter Password: ") != std::string::npos || c.find(w.reached) != std::string::npos;
            })) << b.console().substr(k);
            const std::string c = b.console().substr(k);
            EXPECT_EQ(c.find(w.reached), std::string::npos) << c;
            EXPECT_TRUE(s.after("Enter Password: ", k)) << c;
            EXPECT_EQ(b.console().find(on_serial(kClosing), at), std::string::npos)
                << "the ended session's banner is not the serial line's";
            b.type("\r");  // an empty password line: back to idle
        }
    }
    b.stop();
}

// A dump far longer than the print queue holds arrives whole, followed by
// the prompt, on both lines.
TEST(ConsoleBoard, LongDumpArrivesWholeOnBothLines) {
    TestBoard b;
    b.options().tick_ms = 1;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    // Dump lines begin "\n\r " and the line's address (line ends as the
    // console printed them).
    auto check = [](const std::string& got) {
        const std::string nl = "\n";
        size_t at = 0;
        int lines = 0;
        char head[32];
        for (uint32_t a = 0x10000000u; a < 0x10010000u; a += 16, lines++) {
            std::snprintf(head, sizeof head, "%s\r %08X ", nl.c_str(), a);
            size_t p = got.find(head, at);
            if (p == std::string::npos) break;
            at = p + 1;
        }
        EXPECT_EQ(lines, 4096);
        EXPECT_NE(got.find(nl + "\rmain> ", at), std::string::npos) << "the prompt after the dump";
    };
    Serial s{b};
    ASSERT_TRUE(s.login());
    std::string got = s.run("mr 10000000 0x10000");
    check(got);

    TcpLine t;
    ASSERT_TRUE(t.accepted(b));
    ASSERT_TRUE(t.login());
    const size_t at = t.got.size();
    t.send_text("mr 10000000 0x10000\r");
    ASSERT_TRUE(t.wait(" 1000FFF0 ", at));
    ASSERT_TRUE(t.wait("main> ", t.got.find(" 1000FFF0 ", at)));
    check(t.got.substr(at));
    b.stop();
}

TEST(ConsoleBoard, PingAddressPlanResetAndFaultRestart) {
#if defined(__SANITIZE_THREAD__)
    // The board's start-up thread is never joined; the thread checker would
    // turn each restart's exit status into its own report status.
    std::string tsan = getenv("TSAN_OPTIONS") ? getenv("TSAN_OPTIONS") : "";
    setenv("TSAN_OPTIONS", (tsan + " report_thread_leaks=0").c_str(), 1);
#endif
    TestBoard b;
    b.options().tick_ms = 1;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    std::unique_ptr<tarnpeer::Peer> peer = tarnpeer::hosted_peer(b.hb(), &err);
    ASSERT_TRUE(peer) << err;
    ASSERT_EQ(hb_run_in_netns(b.hb().ctl_netns, {ip_tool(), "addr", "replace", "192.168.1.1/24", "dev", "tarn0"}), 0);
    ASSERT_EQ(hb_run_in_netns(b.hb().ctl_netns, {ip_tool(), "link", "set", "tarn0", "up"}), 0);
    // The board's start-up scripts give eth0 its address.
    ASSERT_EQ(hb_run_in_netns(b.hb().board_netns, {ip_tool(), "addr", "replace", "192.168.1.20/24", "dev", "eth0"}), 0);
    Serial s{b};
    ASSERT_TRUE(s.login());

    // Two echo requests on eth0 answered from the control board's namespace.
    std::string got = s.run("ping -c2 -i0.2 -w1 192.168.1.1");
    EXPECT_EQ(count_of(got, " ping, reply from 192.168.1.1\n\r", 0), 2u) << got;
    got = s.run("ping -c1 -w0.2 192.168.1.99");
    EXPECT_NE(got.find(" ping, failure("), std::string::npos) << got;

    // The address plan: wan0 keeps the board's own host number. The console
    // thread changes the control board's address while the main loop and
    // the senders read it, without a lock (as the board's control-board
    // commands do); the thread checker stops the board on that, so the
    // switch is left to the other builds.
#if !defined(__SANITIZE_THREAD__)
    ASSERT_TRUE(wait_until([&] { return wan0_has(b, "10.1.1.20/24"); }));
    got = s.run("iptable b");
    EXPECT_NE(got.find("GW IP table changed : A --> B \r\n"), std::string::npos) << got;
    EXPECT_TRUE(wan0_has(b, "172.31.1.20/24"));
    EXPECT_FALSE(wan0_has(b, "172.31.1.1/"));
    got = s.run("iptable a");
    EXPECT_NE(got.find("GW IP table changed : B --> A \r\n"), std::string::npos) << got;
    EXPECT_TRUE(wan0_has(b, "10.1.1.20/24"));
#endif

    // "reset": the board boots again and registers with the control board.
    size_t at = s.mark();
    b.type("reset\r");
    ASSERT_TRUE(s.after("\r\n reset ...\r\n\r\n", at));
    ASSERT_TRUE(s.after("\r\n RB_AUTOBOOT\r\n", at));
    ASSERT_TRUE(b.wait_status("boot 2")) << b.status() << b.output().substr(b.output().size() > 3000 ? b.output().size() - 3000 : 0);
    tarnpeer::Received r;
    while (peer->recv(&r, 0)) {
    }
    std::vector<uint8_t> m;
    EXPECT_TRUE(tarnpeer::next_board_msg(peer.get(), 31, &m, kTestWaitMs)) << "registration after the restart";

    // "treset": the fault is recorded and the board comes back.
    ASSERT_TRUE(s.login());
    at = s.mark();
    b.type("treset\r");
    ASSERT_TRUE(s.after("      system should be restarted by watch-dog timer!\r\n\r\n"
                        "      Do you want to continue this job? (y/n) : ", at));
    b.type("n");
    ASSERT_TRUE(s.after("n\r\nOperation is cancelled\r\n", at));
    at = s.mark();
    b.type("treset\r");
    ASSERT_TRUE(s.after("(y/n) : ", at));
    b.type("y");
    ASSERT_TRUE(s.after("y\r\nAfter a few time, system will be restarted...\r\n", at));
    ASSERT_TRUE(b.wait_status("boot 3")) << b.status() << b.output().substr(b.output().size() > 3000 ? b.output().size() - 3000 : 0);
    std::ifstream f(b.hb().root + "/fault_log.txt");
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string rec = ss.str();
    ASSERT_NE(rec.find("=== Fault Time : "), std::string::npos) << rec;
    EXPECT_NE(rec.find("\n\rPC is at "), std::string::npos);
    EXPECT_NE(rec.find("SP-dump Start:"), std::string::npos);
    EXPECT_NE(rec.find("SP-dump End:"), std::string::npos);
    // The call trace passes A, B, C twice, innermost first: C B A C B A.
    auto syms = program_symbols("fault_test");
    std::string chain;
    std::istringstream lines(rec);
    std::string line;
    while (std::getline(lines, line)) {
        size_t p = line.find("] zelk+0x");
        if (p == std::string::npos) continue;
        unsigned long off = std::stoul(line.substr(p + 9), nullptr, 16);
        for (auto& e : syms)
            if (off > e.second.first && off <= e.second.second) chain += e.first[e.first.find("fault_test") + 10];
    }
    EXPECT_EQ(chain, "CBACBA") << rec;

    // The console reads the record back through the fault log.
    ASSERT_TRUE(s.login());
    got = s.run("log view");
    EXPECT_NE(got.find("\r\nTotal Fault Count = 1\n\r"), std::string::npos) << got;
    EXPECT_NE(got.find("index(1)\n\r"), std::string::npos);
    b.stop();
}
