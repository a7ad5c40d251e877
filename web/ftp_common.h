// What the board's two FTP clients (the message transfer to a voice server
// and the upgrade download) share: the password setting, the reply reader
// and the 227 reply's address, the centisecond time base, and the web
// server's connection test and guarded send.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "web/http_server.h"

// The FTP password both clients send in their PASS line. Never printed:
// traces show FTP_PASSWORD_MASK in its place.
constexpr const char* FTP_PASSWORD_KEY = "FTP_PASSWORD";
constexpr const char* FTP_PASSWORD_DEFAULT = "mobkelin";
constexpr const char* FTP_PASSWORD_MASK = "********";
// Copies the setting (its default while it is not set) into out.
void ftp_password(char* out, size_t size);
// The login lines both clients send: "USER user <mac as 12 lower-case hex
// digits>\r\n" and "PASS <password>\r\n".
void ftp_user_line(char* out, size_t size, const uint8_t mac[6]);
void ftp_pass_line(char* out, size_t size);

// The web server's connection test and guarded send (Is_Connected,
// _HttpSafeSend): web/http_server.h.

// Switches a socket to non-blocking mode; false when refused.
bool ftp_set_nonblock(int fd);
// Binds a data socket to the control connection's own address (any port):
// servers accept a data connection only from the address of its control
// connection. False when that address is unknown or the bind failed.
bool ftp_bind_as_control(int fd, int ctrl_sock);
// Waits for a non-blocking connect: true once the socket has its peer;
// false when the system reports the connect failed (errno set to its
// error) or after span centiseconds from stamp (ETIMEDOUT). Polls every
// 10 ms, calling each_wait (when given) at every poll still without a peer.
bool ftp_wait_connected(int fd, uint32_t stamp, uint32_t span, void (*each_wait)(void));

// The data address of a 227 reply: six numbers h1,h2,h3,h4,p1,p2, each
// 0-255 and separated by commas (blanks around a number allowed), between
// the reply's first '(' and the next ')'. True with the address h1.h2.h3.h4
// and the port p1 * 256 + p2 (both host order); false, leaving both as they
// were, for any other text there or without the parentheses.
bool ftp_pasv_address(const char* reply, uint32_t* ip, uint16_t* port);

// Centiseconds of the monotonic clock, 32 bits that wrap.
uint32_t ftp_centiseconds(void);
// Tests may put a clock of their own in its place (null: the system's).
void ftp_set_clock(uint32_t (*now_cs)(void));
// True when more than span centiseconds passed since stamp.
bool ftp_timed_out(uint32_t stamp, uint32_t span);

// Reader of FTP replies on a control connection: what arrives is kept until
// whole lines are there; a reply ends at a line "ddd text" (a multi-line
// reply, begun by "ddd-", ends at the line with its code and a blank).
constexpr int FTP_REPLY_LINE = 512;
struct FtpReplyReader {
    char buf[2 * FTP_REPLY_LINE];
    int len;
    char first[4];  // code of a multi-line reply being read, "" when none
    uint8_t skipping;  // the rest of a cut overlong line is still to come
};
void ftp_reply_reset(FtpReplyReader* r);
// Room left for received bytes (at least 1 while a line is incomplete).
int ftp_reply_room(const FtpReplyReader* r);
// Appends received bytes (no more than the room).
void ftp_reply_feed(FtpReplyReader* r, const char* data, int n);
// 1 and the reply's last line (without its line end, NUL-terminated, cut
// to size) when a whole reply has arrived; 0 when none is complete yet. A
// line longer than FTP_REPLY_LINE is cut there and its rest dropped.
int ftp_reply_next(FtpReplyReader* r, char* line, size_t size);
