// The TFTP client's packet reader: what a download server (or anybody on
// the control board's network) sends back to a read request, taken block by
// block as the upgrade does, with the control board's CRC variant or plain.
//
// Input: a byte of choices (bit 0: the CRC variant; bit 1: every second
// packet comes from another port than the first one), then packets, each a
// 16-bit length and its bytes, sent to the client from port 69 of the
// server's address.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fuzz/support/fuzz_board.h"
#include "web/tftp_client.h"

namespace {

int g_server = -1, g_other = -1;
int g_idle_polls = 0;
struct FuzzStop {};

int udp_on(uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int big = 1 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
    return s;
}

// The client's pause between polls: no time, and once the packets of the
// input are used up a few empty polls end the input.
void poll_sleep(int) {
    if (++g_idle_polls > 3) throw FuzzStop{};
}

void drain(int s) {
    uint8_t b[2048];
    while (recv(s, b, sizeof b, 0) > 0) {
    }
}

}  // namespace

void fuzz_target_init(void) {
    g_server = udp_on(TFTP_SERVER_PORT);
    g_other = udp_on(6969);
    g_pfTftpPollSleep = poll_sleep;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (g_server < 0 || g_other < 0) return 0;
    FuzzBytes in(data, size);
    const uint8_t choice = in.u8();
    drain(g_server);
    drain(g_other);
    TftpHandle* h = TftpOpen(htonl(INADDR_LOOPBACK), "KQ47Qnew.rom");
    if (h == nullptr) return 0;
    // The read request tells where the client listens.
    sockaddr_in client{};
    socklen_t cl = sizeof client;
    uint8_t req[2048];
    ssize_t got = -1;
    for (int i = 0; i < 1000 && got < 0; i++)
        got = recvfrom(g_server, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&client), &cl);
    if (got < 0) {
        TftpClose(h);
        return 0;
    }
    for (int k = 0; in.n > 0 && k < 64; k++) {
        uint8_t pkt[1500];
        size_t len = in.u16() % sizeof pkt;
        len = in.take(pkt, len);
        int from = (choice & 2) && (k % 2) ? g_other : g_server;
        sendto(from, pkt, len, 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    }
    uint8_t buf[2048];
    try {
        for (int blocks = 0; blocks < 128; blocks++) {
            g_idle_polls = 0;
            int n = (choice & 1) ? TftpReadWithCRC(h, buf, sizeof buf) : TftpRead(h, buf, sizeof buf);
            if (n <= 0) break;
        }
    } catch (const FuzzStop&) {
    }
    TftpStatus(h);
    TftpClose(h);
    return 0;
}
