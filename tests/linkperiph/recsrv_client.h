// The record server's client side as the tests speak it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include "tests/support/board.h"

namespace recsrv {

using Bytes = std::vector<uint8_t>;

// A control message as the client writes and expects it: magic, the fixed
// byte 0x10, class and sub-type, two reserved bytes, kind, result, length.
inline Bytes ctl(uint8_t cls, uint8_t sub, uint8_t kind, uint8_t result, uint32_t length, uint16_t magic = 0xC0DE) {
    return {static_cast<uint8_t>(magic >> 8), static_cast<uint8_t>(magic), 0x10, static_cast<uint8_t>(cls << 4 | sub),
            0, 0, kind, result, static_cast<uint8_t>(length >> 24), static_cast<uint8_t>(length >> 16),
            static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
}

// A client of the record server on a TCP socket of its own (made in the
// control board's namespace), connected to addr:7176.
class Client {
public:
    Client(int fd, uint32_t addr) : fd_(fd) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7176);
        a.sin_addr.s_addr = htonl(addr);
        ok_ = fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return ok_; }
    int fd() const { return fd_; }
    bool send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
    // Exactly n bytes within the time; false on the end of the stream or
    // the time-out.
    bool read(Bytes* out, size_t n, int timeout_ms = kTestWaitMs) {
        out->assign(n, 0);
        size_t got = 0;
        while (got < n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return false;
            ssize_t r = recv(fd_, out->data() + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<size_t>(r);
        }
        return true;
    }
    Bytes answer() {
        Bytes b;
        if (!read(&b, 12)) b.clear();
        return b;
    }
    // Request and start command of a transfer, both accepted: true when
    // both answers came as they should.
    bool begin(uint8_t kind, uint32_t total) {
        return send(ctl(3, 2, kind, 0, total)) && answer() == ctl(4, 2, kind, 1, total) &&
               send(ctl(1, 2, kind, 0, 0)) && answer() == ctl(2, 2, kind, 1, total);
    }
    // True when the board closed the connection (the end of the stream
    // came within the time).
    bool closed(int timeout_ms = kTestWaitMs) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        uint8_t c;
        return recv(fd_, &c, 1, 0) == 0;
    }
    // Nothing readable right now.
    bool quiet() {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 0;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace recsrv
