// TFTP client with the control board's block CRC (see tftp_client.h).
#include "web/tftp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/lines.h"
#include "core/mainapp.h"

namespace {

constexpr int kOpRrq = 1, kOpData = 3, kOpAck = 4, kOpError = 5;
constexpr int kHead = 4, kCrcHead = 8;
constexpr int kResendAt[3] = {2250, 1500, 750};  // polls left: 7.5, 15, 22.5 s

// Flushes every open stream first, because abort() need not write out buffered output.
[[noreturn]] void tftp_assert_fail(int line) {
    std::fprintf(stderr, "tftp:%d: assertion failed\n", line);
    std::fflush(nullptr);
    std::abort();
}
// The do/while form makes the check a single statement, and __LINE__ reports the line where the
// macro is used. It stays active in builds that define NDEBUG.
#define TFTP_ASSERT(c)                          \
    do {                                        \
        if (!(c)) tftp_assert_fail(__LINE__);   \
    } while (0)

// A null pointer or a handle without the tag ends the program; callers get no error code for it.
void check_handle(const TftpHandle* h) { TFTP_ASSERT(h != nullptr && h->dwTag == TFTP_HANDLE_TAG); }

void default_sleep(int ms) { msleep(ms); }

// Built byte by byte, so neither the buffer's alignment nor the host's byte order matters.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Everything goes to stPeer: port 69 at first, then the port get_block stores with the first
// accepted block.
ssize_t send_to_peer(TftpHandle* h, const void* p, size_t n) {
    return sendto(h->iSocket, p, n, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&h->stPeer),
                  sizeof h->stPeer);
}

// 0, opcode, code or block (2 bytes), 0, 0: the first `length` bytes.
void _TftpSendPkt(TftpHandle* h, int opcode, uint16_t code, int length) {
    const uint8_t pkt[6] = {0, uint8_t(opcode), uint8_t(code >> 8), uint8_t(code), 0, 0};
    ssize_t r = send_to_peer(h, pkt, size_t(length));
    if (r != length) {
        // Saved at once, since the logging below may change errno.
        int e = errno;
        h->iState = TFTP_FAILED;
        h->iError = TFTP_ERR_SEND;
        mt_printf("Tftp failed to send %s (ret=%d,errno=%d)\r\n", opcode == kOpAck ? "ack" : "error",
                  int(r), e);
    }
}

// If this send fails too, _TftpSendPkt replaces the error already in iError with TFTP_ERR_SEND; a
// timeout (103) would then be reported as 101.
void _TftpSendErr(TftpHandle* h, uint16_t code) {
    mt_printf("Sending ERROR %d\r\n", code);
    _TftpSendPkt(h, kOpError, code, 6);
}

void _TftpSendAck(TftpHandle* h, uint16_t block) {
    _TftpSendPkt(h, kOpAck, block, 4);
    if (h->iState == TFTP_FAILED) _TftpSendErr(h, 0);
}

void _TftpSendReq(TftpHandle* h) {
    mt_printf("Tftp sending REQ : %x\r\n", unsigned(h->stPeer.sin_addr.s_addr));
    ssize_t r = send_to_peer(h, h->acReq, size_t(h->iReqLen));
    if (r != h->iReqLen) {
        int e = errno;
        h->iState = TFTP_FAILED;
        h->iError = TFTP_ERR_SEND;
        mt_printf("Tftp failed to send request (ret=%d,errno=%d)\r\n", int(r), e);
    } else {
        h->iState = TFTP_REQ_SENT;
    }
    h->iReqCount++;
    // Tested after the send, so request 11 still leaves before the transfer is marked failed.
    if (h->iReqCount > TFTP_MAX_REQUESTS) {
        h->iState = TFTP_FAILED;
        h->iError = TFTP_ERR_REQUESTS;
        mt_printf("Tftp Failed after %d req attempts\r\n", h->iReqCount);
        _TftpSendErr(h, 0);
    }
}

// Only the server steers the transfer: its address until the first block
// is accepted, then the address and port that sent that block.
bool from_peer(const TftpHandle* h, const sockaddr_in& from) {
    if (from.sin_family != AF_INET) return false;
    // The port is not compared yet, because a TFTP server answers from a port of its own choosing,
    // not from 69. dwServer is in host order, hence the ntohl.
    if (h->iState == TFTP_REQ_SENT) return ntohl(from.sin_addr.s_addr) == h->dwServer;
    return from.sin_addr.s_addr == h->stPeer.sin_addr.s_addr && from.sin_port == h->stPeer.sin_port;
}

// One block of either variant: `with_crc` selects the data packet carrying a
// CRC-32 in bytes 4 to 7.
int get_block(TftpHandle* h, uint8_t* buf, int len, bool with_crc) {
    const int head = with_crc ? kCrcHead : kHead;
    int polls = TFTP_POLLS;
    bool dup_noted = false;
    uint16_t dup_block = 0;
    for (;;) {
        if (polls == 0) {
            h->iState = TFTP_FAILED;
            h->iError = TFTP_ERR_TIMEOUT;
            mt_printf("TftpRead failed\r\n");
            _TftpSendErr(h, 0);
            return 0;
        }
        polls--;
        sockaddr_in from{};
        socklen_t flen = sizeof from;
        ssize_t n = recvfrom(h->iSocket, buf, size_t(len), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                             &flen);
        if (n >= head && !from_peer(h, from)) n = -1;  // as if nothing came
        if (n < head) {
            // A duplicate is acknowledged only once a receive finds nothing usable. Three queued
            // copies of block 4 thus cause one ack, not three, which keeps the server from
            // answering each with yet another copy.
            if (dup_noted) {
                dup_noted = false;
                mt_printf("Tftp - re-acking block %d\r\n", dup_block);
                _TftpSendAck(h, dup_block);
                if (h->iState == TFTP_FAILED) return 0;
            }
            for (int at : kResendAt) {
                if (polls != at) continue;
                // With block 5 wanted, the ack for block 4 is repeated, in case the earlier one
                // was lost and the server is still waiting for it.
                if (h->wExpected == 1)
                    _TftpSendReq(h);
                else
                    _TftpSendAck(h, uint16_t(h->wExpected - 1));
                if (h->iState == TFTP_FAILED) return 0;
            }
            g_pfTftpPollSleep(TFTP_POLL_MS);
            continue;
        }
        dup_noted = false;
        if (h->iState != TFTP_REQ_SENT && h->iState != TFTP_RECEIVING) {
            h->iState = TFTP_FAILED;
            h->iError = TFTP_ERR_STATE;
            mt_printf("Tftp - bad state in TftpGetBlock recv\r\n");
            g_pfTftpPollSleep(TFTP_POLL_MS);
            continue;
        }
        const uint16_t op = be16(buf), block = be16(buf + 2);
        if (op == kOpData) {
            // The signed 16-bit difference keeps the order right when block numbers wrap: with 0
            // expected, block 65535 gives -1 and counts as a duplicate, while block 2 gives 2 and
            // is ahead.
            const int16_t ahead = int16_t(uint16_t(block - h->wExpected));
            if (ahead < 0) {
                dup_noted = true;
                dup_block = block;
                mt_printf("Tftp - duplicate block %d rcvd\r\n", block);
                polls++;
                continue;
            }
            if (ahead > 0) {
                mt_printf("Tftp - bad data received #%d expected %d\r\n", block, h->wExpected);
                polls++;
                continue;
            }
            const int data = int(n) - head;
            // The CRC covers the data bytes only, not the header. A mismatch is dropped without an
            // ack and wExpected stays, so the same block is still wanted when it is sent again.
            if (with_crc && be32(buf + 4) != EccCrc32(0, buf + head, size_t(data))) {
                mt_printf("Tftp - bad CRC data received #%d \r\n", block);
                polls++;
                continue;
            }
            // Must come before the state changes, as only the first block may set the peer, and
            // before the ack, which has to reach the server's new port.
            if (h->iState == TFTP_REQ_SENT) h->stPeer = from;
            h->iState = TFTP_RECEIVING;
            // Any block below 512 bytes ends the file, even an empty one: 1024 bytes arrive as two
            // full blocks and a third with no data.
            if (data < TFTP_BLOCK) {
                mt_printf("Tftp - received last block\r\n");
                h->iState = TFTP_DONE;
            } else {
                mt_printf("Tftp - received block %d\r\n", block);
            }
            // If the ack cannot be sent the state becomes TFTP_FAILED, yet this block is still
            // returned; the next read then gives 0.
            _TftpSendAck(h, block);
            h->wExpected = uint16_t(h->wExpected + 1);
            // Source and target overlap, so memcpy would not do.
            std::memmove(buf, buf + head, size_t(data));
            return data;
        }
        if (op == kOpError) {
            const int code = buf[3];
            if (code == 1) mt_printf("Tftp - file not found\r\n");
            h->iState = TFTP_FAILED;
            // Codes from the server share iError with the client's own, which start at 100.
            h->iError = code;
            return 0;
        }
        g_pfTftpPollSleep(TFTP_POLL_MS);  // any other packet: the poll counts
    }
}

int read_block(TftpHandle* h, uint8_t* buf, int len, bool with_crc) {
    check_handle(h);
    TFTP_ASSERT(buf != nullptr && len > 1500 && len < 65535);
    // A finished or failed transfer keeps returning 0 without touching the socket.
    if (h->iState == TFTP_DONE || h->iState == TFTP_FAILED) return 0;
    return get_block(h, buf, len, with_crc);
}

}  // namespace

void (*g_pfTftpPollSleep)(int ms) = default_sleep;

TftpHandle* TftpOpen(uint32_t server, const char* file_name) {
    if (file_name == nullptr) return nullptr;
    // At most 63 characters pass, so the longest request is 2 + 63 + 1 + 6 = 72 bytes and fits
    // acReq.
    const size_t name_len = strnlen(file_name, TFTP_NAME_MAX);
    if (name_len >= size_t(TFTP_NAME_MAX)) return nullptr;
    if (server == 0 || server == 0xFFFFFFFFu) return nullptr;
    TftpHandle* h = new (std::nothrow) TftpHandle{};
    if (h == nullptr) return nullptr;
    h->dwTag = TFTP_HANDLE_TAG;
    h->iState = TFTP_OPENED;
    h->iReqCount = 0;
    h->wExpected = 1;
    h->dwServer = ntohl(server);
    h->iSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // Port 0 in the zeroed address lets the system pick a free local port.
    if (h->iSocket < 0 || bind(h->iSocket, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        fcntl(h->iSocket, F_SETFL, fcntl(h->iSocket, F_GETFL) | O_NONBLOCK) != 0) {
        // TftpClose skips a negative socket, so it serves whichever of the three steps failed.
        TftpClose(h);
        return nullptr;
    }
    // 0, 1, name, 0, "octet", 0
    uint8_t* q = h->acReq;
    *q++ = 0;
    *q++ = kOpRrq;
    std::memcpy(q, file_name, name_len);
    q += name_len;
    *q++ = 0;
    // Six bytes, so the terminating zero is copied along.
    std::memcpy(q, "octet", 6);
    q += 6;
    h->iReqLen = int(q - h->acReq);
    h->stPeer.sin_family = AF_INET;
    h->stPeer.sin_addr.s_addr = server;
    h->stPeer.sin_port = htons(TFTP_SERVER_PORT);
    _TftpSendReq(h);
    return h;
}

int TftpRead(TftpHandle* h, uint8_t* buf, int len) { return read_block(h, buf, len, false); }

int TftpReadWithCRC(TftpHandle* h, uint8_t* buf, int len) { return read_block(h, buf, len, true); }

// Send results are ignored and the state is left alone. The pauses use msleep directly, not
// g_pfTftpPollSleep.
void TftpUpgradeOK(TftpHandle* h) {
    check_handle(h);
    static constexpr uint8_t kEnd[6] = {0x00, 0x04, 0x00, 0x00, 0xFF, 0xFF};
    for (int i = 0; i < 5; i++) {
        send_to_peer(h, kEnd, sizeof kEnd);
        msleep(10);
    }
}

// Leaves iError as it was unless the error packet cannot be sent; later reads return 0.
void TftpAbort(TftpHandle* h, uint16_t code) {
    check_handle(h);
    h->iState = TFTP_FAILED;
    _TftpSendErr(h, code);
}

// Tells the end of the file from a failure, since reads return 0 for both: 0x00040000 is a
// complete transfer, 0x00050067 a timeout (state 5, error 103).
uint32_t TftpStatus(TftpHandle* h) {
    check_handle(h);
    return uint32_t(h->iState) << 16 | (uint32_t(h->iError) & 0xFFFFu);
}

// Sends nothing to the server; TftpAbort has to be called before it if the server should be told.
void TftpClose(TftpHandle* h) {
    if (h == nullptr) return;
    if (h->iSocket >= 0) close(h->iSocket);
    h->iSocket = -1;
    h->dwTag = 0;
    delete h;
}
