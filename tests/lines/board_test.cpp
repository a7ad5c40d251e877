// The console of a whole hosted board: TCP maintenance logins on port 5003
// of the board's network and the serial pseudo-terminal, from outside the
// board process.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "tests/lines/lines_fixture.h"
#include "tests/support/board.h"

namespace {
struct Client {
    int fd = -1;
    std::string got;
    bool eof = false;

    ~Client() { drop(); }
    void drop() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    // Connects to the board's maintenance port, retrying while the board
    // starts.
    bool connect_to(TestBoard& b) {
        drop();
        fd = b.connect_tcp(5003);
        return fd >= 0;
    }
    void read_some(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (fd < 0 || eof || poll(&p, 1, ms) != 1) return;
        char buf[1024];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            eof = true;
        else
            got.append(buf, static_cast<size_t>(n));
    }
    // Waits for `text` at or after `from`.
    bool wait(const std::string& text, size_t from = 0) {
        return wait_until([&] {
            read_some(20);
            return got.find(text, from) != std::string::npos;
        });
    }
    bool wait_eof() {
        return wait_until([&] {
            read_some(20);
            return eof;
        });
    }
    void send_text(const std::string& s) {
        ASSERT_EQ(send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
    }
};

bool console_after(TestBoard& b, const std::string& text, size_t from) {
    return wait_until([&] { return b.console().find(text, from) != std::string::npos; });
}

size_t count_of(const std::string& s, const std::string& t) {
    size_t n = 0;
    for (size_t p = s.find(t); p != std::string::npos; p = s.find(t, p + 1)) n++;
    return n;
}

// Types `keys` on the serial port until `text` shows after `from`.
bool type_until(TestBoard& b, const std::string& keys, const std::string& text, size_t from) {
    return wait_until([&] {
        if (b.console().find(text, from) != std::string::npos) return true;
        b.type(keys);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        return b.console().find(text, from) != std::string::npos;
    });
}
}  // namespace

TEST(BoardConsole, TcpLoginTakesTheConsoleAndTheSupervisorTakesItBack) {
    TestBoard b;
    b.options().tick_ms = 1;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;

    Client c;
    ASSERT_TRUE(c.connect_to(b));
    ASSERT_TRUE(c.wait("- Welcome to Zelk, remote maintenance\n\r"));
    ASSERT_TRUE(c.wait("\n\rTCP_PASS : "));
    EXPECT_EQ(c.got.find(std::string(25, '\n') + "\r- Welcome"), 0u);

    // A serial console session is running when the console moves.
    size_t at = b.console().size();
    b.type("\r");
    ASSERT_TRUE(console_after(b, "Enter Password: ", at));
    b.type("wubzo\r");
    ASSERT_TRUE(console_after(b, "main> ", at));

    at = b.console().size();
    c.send_text("YBelkor\r");
    ASSERT_TRUE(c.wait("*******\n\r\n\r\a\a\aOK! You are accepted!\n\r"));
    ASSERT_TRUE(console_after(b, "### The maintenance console was changed to remote tcp mode!", at));
    ASSERT_TRUE(console_after(b, "Enter password to interrupt the remote tcp maintenance...", at));
    ASSERT_TRUE(console_after(b, "\n\rSVC_PASS : ", at));

    // The console now reads and prints on the TCP line, and the serial
    // session did not pass to it: a key asks for the password again.
    size_t tcp_at = c.got.size();
    c.send_text("\r");
    ASSERT_TRUE(c.wait("Enter Password: ", tcp_at));
    c.send_text("wubzo\r");
    ASSERT_TRUE(c.wait("main> ", tcp_at));

    // Wrong service passwords re-prompt; the right one takes the console back.
    at = b.console().size();
    b.type("yhal\r");
    ASSERT_TRUE(console_after(b, "\n\rSVC_PASS : ", at));
    at = b.console().size();
    b.type("yhalt\r");
    // The serial port sends a newline as carriage return and newline.
    ASSERT_TRUE(console_after(b, "\n\r\a\a\aOK! TCP maintenance has been halted!\r\n\r", at));
    ASSERT_TRUE(c.wait("\n\r\a\a\a!!! WARNNING !!!!\n\r       Supervisor console want to connect! Bye..."));
    EXPECT_TRUE(c.wait_eof());

    // The console is back on the serial port.
    at = b.console().size();
    ASSERT_TRUE(type_until(b, "\r", "Enter Password: ", at));
    b.stop();
}

TEST(BoardConsole, OneClientAtATimeFiveTriesAndBrokenConnection) {
    TestBoard b;
    b.options().tick_ms = 1;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;

    Client first;
    ASSERT_TRUE(first.connect_to(b));
    ASSERT_TRUE(first.wait("TCP_PASS : "));
    Client second;
    ASSERT_TRUE(second.connect_to(b));
    EXPECT_TRUE(second.wait_eof());
    EXPECT_EQ(second.got, "") << "the second client is closed without a word";

    for (int i = 0; i < 4; i++) first.send_text(i == 0 ? "\r" : "ybelkorx\r");
    ASSERT_TRUE(wait_until([&] {
        first.read_some(20);
        return count_of(first.got, "TCP_PASS : ") == 5;
    }));
    EXPECT_FALSE(first.eof) << "four wrong tries re-prompt";
    first.send_text("nothing\r");
    ASSERT_TRUE(first.wait("\n\r\a\a\aSorry! You are not permitted. Bye..."));
    EXPECT_TRUE(first.wait_eof());

    // Once the refused line is gone a new client may log in.
    Client third;
    ASSERT_TRUE(wait_until([&] {
        if (!third.connect_to(b)) return false;
        third.got.clear();
        third.eof = false;
        for (int i = 0; i < 25 && !third.eof; i++) third.read_some(20);
        return third.got.find("TCP_PASS : ") != std::string::npos;
    }));
    size_t at = b.console().size();
    third.send_text("yonderbelkor\r");
    ASSERT_TRUE(third.wait("OK! You are accepted!"));
    ASSERT_TRUE(console_after(b, "SVC_PASS : ", at));

    // The peer goes away: the console comes back to the serial port.
    third.drop();
    at = b.console().size();
    ASSERT_TRUE(type_until(b, "\r", "Enter Password: ", at));
    b.stop();
}
