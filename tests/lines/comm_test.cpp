// COMM lines: the serial port, user lines and the TCP driver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/comm_lines.h"
#include "plat/plat_sock.h"
#include "tests/lines/lines_fixture.h"

namespace {
// A connected pair over loopback: {board side (non-blocking), peer}.
std::pair<int, int> tcp_pair() {
    // The port stays 0 in the bind, so the kernel picks a free one; getsockname reads it back into
    // `a` for the peer to connect to.
    int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof a;
    EXPECT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(ls, 1), 0);
    getsockname(ls, reinterpret_cast<sockaddr*>(&a), &l);
    int peer = socket(AF_INET, SOCK_STREAM, 0);
    // The listen backlog lets this blocking connect finish before the accept, so a single thread
    // can build both ends.
    EXPECT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Only the board side is non-blocking. The peer stays blocking, so a plain recv on it waits
    // for the board's bytes.
    int s = accept4(ls, nullptr, nullptr, SOCK_NONBLOCK);
    close(ls);
    return {s, peer};
}

// Any answer other than 1 is retried, so a failing line shows up only as a time-out.
bool serial_read_byte(uint8_t* b) {
    return wait_until([&] { return COMM_Get_Char(COMM_LINE_SERIAL0, b) == 1; });
}
}  // namespace

TEST(CommSerial, PeekedByteIsReadNextAndTerminalTranslatesLineEnds) {
    lines_setup();
    std::string got;
    serial_type("a\r");
    // A peek through COMM_Recv_Bytes keeps the byte for the next read.
    ASSERT_TRUE(wait_until([] { return COMM_Recv_Bytes(COMM_LINE_SERIAL0) == 1; }));
    uint8_t b = 0;
    // One call without waiting is enough here, because the peek above has already seen the byte
    // arrive.
    ASSERT_EQ(COMM_Get_Char(COMM_LINE_SERIAL0, &b), 1);
    EXPECT_EQ(b, 'a');
    ASSERT_TRUE(serial_read_byte(&b));
    EXPECT_EQ(b, '\n') << "carriage return arrives as newline";
    // The count is that of the caller's 3 bytes, although the terminal sends 4 once the newline
    // has become two.
    EXPECT_EQ(COMM_Put_String(COMM_LINE_SERIAL0, "x\ny", 3), 3);
    EXPECT_TRUE(serial_wait("x\r\ny", &got)) << got;
}

TEST(CommUserLines, FreeLinesAbsentLinesAndClose) {
    lines_setup();
    FakeLine f[5];
    EXPECT_EQ(COMM_Get_Line_Free(), COMM_LINE_USER_FIRST);
    for (int i = 0; i < 5; i++) {
        int l = COMM_Get_Line_Free();
        // Each open must take effect before the next query, which then names the following number.
        ASSERT_EQ(l, COMM_LINE_USER_FIRST + i);
        fake_open(&f[i], l);
    }
    EXPECT_EQ(COMM_Get_Line_Free(), COMM_ERR_NO_FREE);
    fake_close(&f[2]);
    EXPECT_EQ(COMM_Get_Line_Free(), 4);
    struct {
        int line;
        int put_char, put_string, recv_bytes;
    } rows[] = {
        {7, COMM_ERR_NO_LINE, 0, -1},
        {4, COMM_ERR_NO_LINE, 0, -1},  // user line without a table
        {-1, COMM_ERR_NO_LINE, 0, -1},
    };
    // The calls report an absent line differently: Put_Char with an error code, Put_String with 0
    // bytes written, the two receive calls with -1.
    for (const auto& r : rows) {
        EXPECT_EQ(COMM_Put_Char(r.line, 'x'), r.put_char) << r.line;
        EXPECT_EQ(COMM_Put_String(r.line, "x", 1), r.put_string) << r.line;
        EXPECT_EQ(COMM_Recv_Bytes(r.line), r.recv_bytes) << r.line;
        uint8_t b;
        EXPECT_EQ(COMM_Get_Char(r.line, &b), -1) << r.line;
    }
    EXPECT_EQ(COMM_Put_Char(3, 'q'), 1);
    EXPECT_EQ(f[1].take(), "q");
    // This reaches f[2] a second time, which is harmless because fake_close left its line at -1.
    for (auto& x : f) fake_close(&x);
    EXPECT_EQ(COMM_Get_Line_Free(), COMM_LINE_USER_FIRST);
}

TEST(CommTcpDriver, PeerClosedIsReadableEmptyAndReportedBroken) {
    lines_setup();
    auto [s, peer] = tcp_pair();
    ASSERT_GE(s, 0);
    int line = COMM_Get_Line_Free();
    ASSERT_NE(COMM_Open_Line_IF(line, ETHER_Recv_Char, ETHER_Send_Char, ETHER_Recv_Packet,
                                ETHER_Send_Packet, ETHER_Check_Rx_Bytes, ETHER_Close, &s, sizeof s),
              nullptr);
    EXPECT_EQ(COMM_Recv_Bytes(line), 0);
    uint8_t b;
    EXPECT_EQ(COMM_Get_Char(line, &b), 0) << "nothing waiting";
    EXPECT_EQ(vm_DataIsConnected(s), 1);
    EXPECT_EQ(COMM_Put_String(line, "hi", 2), 2);
    char buf[8] = {};
    EXPECT_EQ(recv(peer, buf, sizeof buf, 0), 2);

    close(peer);
    // End of stream makes the socket readable, so the count becomes 1 with no byte behind it. The
    // read then answers 0, just as on an idle line, and only vm_DataIsConnected tells the two
    // apart.
    ASSERT_TRUE(wait_until([&] { return COMM_Recv_Bytes(line) == 1; }));
    EXPECT_EQ(COMM_Get_Char(line, &b), 0) << "end of stream reads as nothing";
    EXPECT_EQ(vm_DataIsConnected(s), 0);
    uint32_t v = 0;
    socklen_t vl = sizeof v;
    ASSERT_EQ(plat_getsockopt(s, SOL_SOCKET, PLAT_SO_TCPBROKEN, &v, &vl), 0);
    EXPECT_TRUE(v & PLAT_TCPBROKEN_PEER_CLOSED);
    COMM_Close_Line_IF(line);
    EXPECT_EQ(COMM_Recv_Bytes(line), -1);
}

TEST(CommTcpDriver, ResetConnectionIsBroken) {
    auto [s, peer] = tcp_pair();
    ASSERT_GE(s, 0);
    // Lingering switched on with a time of 0 makes close send a reset instead of an orderly end of
    // stream.
    linger lg{1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer);  // reset
    // Before C++20 a lambda may not capture a structured binding, so the descriptor is copied
    // under a name of its own.
    ASSERT_TRUE(wait_until([&, fd = s] { return vm_DataIsConnected(fd) == 0; }));
    uint32_t v = 0;
    socklen_t vl = sizeof v;
    ASSERT_EQ(plat_getsockopt(s, SOL_SOCKET, PLAT_SO_TCPBROKEN, &v, &vl), 0);
    EXPECT_TRUE(v & PLAT_TCPBROKEN_FAILED);
    // No COMM line was opened on this socket, so the test closes it itself.
    close(s);
}
