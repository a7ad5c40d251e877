/*
 * Builds the login lines, reads the data address of a passive reply, sets up and waits on sockets,
 * and turns the control connection's byte stream into whole replies. Received bytes go in through
 * ftp_reply_feed, then ftp_reply_next is called until it returns 0, which also makes room for the
 * next read. A reader must be reset before its first use. The timeout checks share one replaceable
 * centisecond clock, while the reply state lives in the caller's reader.
 */
#include "web/ftp_common.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/addr_text.h"
#include "core/config.h"
#include "plat/plat_sock.h"

void ftp_password(char* out, size_t size) {
    if (out == nullptr || size == 0) return;
    char v[CONFIG_MAX_TEXT + 1] = "";
    const char* p = ConfigGetParam(FTP_PASSWORD_KEY, v, sizeof v) == CONFIG_OK ? v : FTP_PASSWORD_DEFAULT;
    // strncpy adds no terminator when the text fills the space, hence the explicit one after it.
    std::strncpy(out, p, size - 1);
    out[size - 1] = 0;
}

void ftp_user_line(char* out, size_t size, const uint8_t mac[6]) {
    // The text returned by mac_text lives until the end of this statement, so c_str() must not be
    // kept beyond it.
    std::snprintf(out, size, "%s %s %s\r\n", "USER", "user", mac_text(mac).c_str());
}

void ftp_pass_line(char* out, size_t size) {
    char pw[CONFIG_MAX_TEXT + 1];
    ftp_password(pw, sizeof pw);
    // A buffer too small for the line loses the CRLF first, and the server needs that to see the
    // end of the command.
    std::snprintf(out, size, "%s %s\r\n", "PASS", pw);
    std::memset(pw, 0, sizeof pw);
}

bool ftp_pasv_address(const char* reply, uint32_t* ip, uint16_t* port) {
    const char* p = reply != nullptr ? std::strchr(reply, '(') : nullptr;
    if (p == nullptr) return false;
    p++;
    unsigned n[6];
    for (int i = 0; i < 6; i++) {
        while (*p == ' ') p++;
        if (*p < '0' || *p > '9') return false;
        unsigned v = 0;
        for (; *p >= '0' && *p <= '9'; p++) {
            v = v * 10 + unsigned(*p - '0');
            // Checked after each digit, so a long run of digits is refused before v can overflow.
            if (v > 255) return false;
        }
        while (*p == ' ') p++;
        if (*p != (i < 5 ? ',' : ')')) return false;
        p++;
        // Numbers are collected here and stored only after the closing parenthesis, so a refused
        // reply leaves ip and port untouched. "(10,0,0,5,4,1)" gives 0x0A000005 and port 4 * 256 +
        // 1 = 1025.
        n[i] = v;
    }
    *ip = n[0] << 24 | n[1] << 16 | n[2] << 8 | n[3];
    *port = static_cast<uint16_t>(n[4] << 8 | n[5]);
    return true;
}

namespace {
uint32_t system_cs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Computed in 64 bits and then cut, so the count wraps evenly at 2^32. 2 s and 350000000 ns
    // give 200 + 35 = 235.
    return static_cast<uint32_t>(static_cast<uint64_t>(t.tv_sec) * 100u + static_cast<uint64_t>(t.tv_nsec) / 10000000u);
}
// Atomic, so the clock can be swapped while another thread reads it.
std::atomic<uint32_t (*)(void)> s_clock{system_cs};
}  // namespace

uint32_t ftp_centiseconds(void) { return s_clock.load()(); }
void ftp_set_clock(uint32_t (*now_cs)(void)) { s_clock = now_cs ? now_cs : system_cs; }
// Unsigned subtraction stays right across a wrap: stamp 0xFFFFFFF0 and now 0x10 give 32. Exactly
// span is not yet a timeout.
bool ftp_timed_out(uint32_t stamp, uint32_t span) { return ftp_centiseconds() - stamp > span; }

bool ftp_set_nonblock(int fd) {
    int fl = fcntl(fd, F_GETFL, 0);
    return fl >= 0 && fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0;
}

bool ftp_bind_as_control(int fd, int ctrl_sock) {
    sockaddr_in own{};
    socklen_t len = sizeof own;
    if (getsockname(ctrl_sock, reinterpret_cast<sockaddr*>(&own), &len) != 0 || own.sin_family != AF_INET)
        return false;
    // Keeps the address but lets the system pick a free port, since the control connection already
    // occupies its own.
    own.sin_port = 0;
    return bind(fd, reinterpret_cast<const sockaddr*>(&own), sizeof own) == 0;
}

bool ftp_wait_connected(int fd, uint32_t stamp, uint32_t span, void (*each_wait)(void)) {
    for (;;) {
        if (Is_Connected(fd)) return true;
        int err = 0;
        socklen_t el = sizeof err;
        // Reading SO_ERROR also clears it, so the value is kept in err and handed on through
        // errno.
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err != 0 && err != EINPROGRESS) {
            errno = err;
            return false;
        }
        if (each_wait) each_wait();
        if (ftp_timed_out(stamp, span)) {
            errno = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        poll(&p, 1, 10);
    }
}

// ---- replies ----

void ftp_reply_reset(FtpReplyReader* r) {
    r->len = 0;
    r->first[0] = 0;
    r->skipping = 0;
}

int ftp_reply_room(const FtpReplyReader* r) { return static_cast<int>(sizeof r->buf) - r->len; }

void ftp_reply_feed(FtpReplyReader* r, const char* data, int n) {
    if (n <= 0) return;
    // Bytes beyond the room are dropped, so callers should limit their read to ftp_reply_room.
    if (n > ftp_reply_room(r)) n = ftp_reply_room(r);
    std::memcpy(r->buf + r->len, data, static_cast<size_t>(n));
    r->len += n;
}

namespace {
bool code_at(const char* s, size_t n) {
    return n >= 3 && s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9' && s[2] >= '0' && s[2] <= '9';
}
}  // namespace

// Takes one line per pass and loops until a reply ends or the buffer holds no usable line. On 0
// fewer than 512 bytes remain, so at least 513 are free for the next read.
int ftp_reply_next(FtpReplyReader* r, char* line, size_t size) {
    for (;;) {
        if (r->skipping) {
            // The rest of a cut line, up to its end, in whatever pieces it comes.
            const char* e = static_cast<const char*>(std::memchr(r->buf, '\n', static_cast<size_t>(r->len)));
            if (e == nullptr) {
                r->len = 0;
                return 0;
            }
            size_t u = static_cast<size_t>(e - r->buf) + 1;
            std::memmove(r->buf, r->buf + u, static_cast<size_t>(r->len) - u);
            r->len -= static_cast<int>(u);
            r->skipping = 0;
        }
        const char* lf = static_cast<const char*>(std::memchr(r->buf, '\n', static_cast<size_t>(r->len)));
        size_t take, used;
        if (lf != nullptr) {
            take = static_cast<size_t>(lf - r->buf);
            used = take + 1;
        } else if (r->len >= FTP_REPLY_LINE) {
            // An overlong line: its start counts, the rest up to its end is
            // dropped as it comes.
            take = used = FTP_REPLY_LINE;
        } else {
            return 0;
        }
        // A line whose end is already buffered may still be too long: with the LF at 600, 512
        // bytes are kept and all 601 removed, so no skipping is needed.
        if (take > FTP_REPLY_LINE) take = FTP_REPLY_LINE;
        char l[FTP_REPLY_LINE + 1];
        std::memcpy(l, r->buf, take);
        l[take] = 0;
        if (take > 0 && l[take - 1] == '\r') l[--take] = 0;
        std::memmove(r->buf, r->buf + used, static_cast<size_t>(r->len) - used);
        r->len -= static_cast<int>(used);
        // With 600 bytes and no LF, 512 form the line and the other 88 are discarded on the next
        // pass or call.
        if (lf == nullptr) r->skipping = 1;  // its rest is dropped as it comes
        bool done;
        if (r->first[0] != 0) {
            // Inside a multi-line reply, "230-more" or a line with another code is swallowed; "230
            // Done" or a bare "230" ends it.
            done = std::strncmp(l, r->first, 3) == 0 && (l[3] == ' ' || l[3] == 0);
            if (done) r->first[0] = 0;
        } else if (code_at(l, take) && l[3] == '-') {
            std::memcpy(r->first, l, 3);
            r->first[3] = 0;
            done = false;
        } else {
            done = true;  // a single-line reply (or one that is no reply at all)
        }
        if (done) {
            if (size > 0) {
                std::strncpy(line, l, size - 1);
                line[size - 1] = 0;
            }
            return 1;
        }
    }
}
