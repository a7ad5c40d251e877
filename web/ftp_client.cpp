/*
 * Fetches a ROM archive or a prompt image from an FTP server on a thread of its own and applies
 * it. The thread sets the server and allocates the staging buffer, then runs attempts; an attempt
 * steps the control connection through a table of expected replies while the data side fills the
 * buffer, writes it to the target file and counts bytes. The file is applied when the count equals
 * the announced size, or, without one, after the server's 226. All session state sits in
 * strFTPCliSocket, so one client may run at a time. The upgrade thread restarts the board after
 * its attempts, while the prompt thread frees the buffer and returns.
 */
#include "web/ftp_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sys/reboot.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/addr_text.h"
#include "core/board.h"
#include "core/brd_thread.h"
#include "core/config.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "core/netident.h"
#include "plat/plat.h"
#include "web/bundle.h"
#include "web/download.h"
#include "web/rom_archive.h"
#include "web/web_services.h"

FtpCliSocket strFTPCliSocket;
char g_acPromptName[32];
// When set, this takes the place of the real sleep in pause10ms, and g_pfFtpCliRestart takes the
// place of the final reboot, after which the thread returns.
void (*g_pfFtpCliPause10ms)(int n) = nullptr;
void (*g_pfFtpCliRestart)(void) = nullptr;

// The download engine's shared state and its archive check; the engine's
// own definitions take the place of these once it is linked in.
__attribute__((weak)) uint8_t* g_poDownloadBuffer = nullptr;
__attribute__((weak)) char acUpgradeFileName[128] = "";
// The result is narrowed to 8 bits and finish_file accepts nothing but 1, so a return of -1 would
// arrive as 255 and count as invalid. An empty file name is invalid without a look at the disk.
__attribute__((weak)) uint8_t _IsValidAppImage(void) {
    if (acUpgradeFileName[0] == 0) return 0;
    return static_cast<uint8_t>(DeMergeFile("/home/http", acUpgradeFileName, 1));
}

// The row index is the session state. A row holds the reply code awaited in that state and the
// command sent once it has come, so row 2 reads: on 230, send TYPE. The order must not change,
// since _FTPCLI_ProcessCMD indexes by state and send_quit takes its command from row 8.
const FtpUpgradeCmd FtpUpgradeCmds[FTPUP_STEPS] = {
    {0, "220", "USER"}, {1, "331", "PASS"}, {2, "230", "TYPE"}, {3, "200", "PORT"}, {4, "200", "PASV"},
    {5, "200", "RETR"}, {6, "227", "RETR"}, {7, "150", nullptr}, {8, "226", "QUIT"}, {9, "220", nullptr},
};

namespace {

pthread_t taskFTPClient;
bool s_loud = false;        // the prompt thread prints its attempt lines always
bool s_data_active = false;  // the data side runs (state 8)

bool trace() { return tr3_Flag.load() != 0; }

// The arguments are evaluated only while tracing is on, so they must have no side effects that the
// code relies on.
#define FTPUP_TRACE(...)                     \
    do {                                     \
        if (trace()) mt_printf(__VA_ARGS__); \
    } while (0)
#define FTPUP_ATTEMPT_LINE(...)                      \
    do {                                             \
        if (s_loud || trace()) mt_printf(__VA_ARGS__); \
    } while (0)

// Read afresh from the global at each call, so the code must stay unchanged from the start of a
// download until finish_file has run; it decides both the staging name and how the file is
// applied.
bool is_prompt_code() { return std::strncmp(FTP_ROM_FILENAME, "38E", 3) == 0; }

// Takes the first three characters and adds the terminator itself, hence the four-byte array.
void image_code(char out[4]) {
    std::memcpy(out, FTP_ROM_FILENAME, 3);
    out[3] = 0;
}

// Setting the descriptor to -1 makes a second call harmless; 0 counts as open because it is a
// valid descriptor.
void close_sock(int32_t* fd) {
    if (*fd >= 0) {
        shutdown(*fd, SHUT_RDWR);
        close(*fd);
    }
    *fd = -1;
}

// Descriptors must be -1 and not the zero that memset leaves, or a later close would hit
// descriptor 0. Nothing is closed here, so call it only when no session is open. It also wipes the
// server address and the passive flag, which have to be set afterwards.
void reset_block() {
    FtpCliSocket& c = strFTPCliSocket;
    std::memset(&c, 0, sizeof c);
    c.ctrl_sock = c.listen_sock = c.data_sock = c.target_fd = -1;
    c.state = -1;
    ftp_reply_reset(&c.reply);
}

// A key that cannot be read gives the same empty string as an empty key, so callers need a single
// test.
std::string get_key(const char* key) {
    char v[CONFIG_MAX_TEXT + 1] = "";
    if (ConfigGetParam(key, v, sizeof v) != CONFIG_OK) return {};
    return v;
}

void clear_upgrade_keys() { _UpgradeClearSettings(); }

void pause10ms(int n) {
    if (g_pfFtpCliPause10ms) {
        g_pfFtpCliPause10ms(n);
        return;
    }
    _FTPSleep10msBase(n);
}

// Sends a command line kept in the control buffer; traced with the
// password masked.
bool send_command() {
    FtpCliSocket& c = strFTPCliSocket;
    int32_t last = 0;
    return _SendData_NonBlock(c.ctrl_sock, c.ctrl_buf, static_cast<int>(std::strlen(c.ctrl_buf)), &last) == 1;
}

// The argument tells the server the outcome, "QUIT TRUE" or "QUIT FALSE", so c.success must be
// final before this call. The state becomes 9 even if the send fails; the main loop then ends on
// the next reply, a closed connection or the timeout.
void send_quit() {
    FtpCliSocket& c = strFTPCliSocket;
    std::snprintf(c.ctrl_buf, sizeof c.ctrl_buf, "%s %s\r\n", FtpUpgradeCmds[8].command, c.success ? "TRUE" : "FALSE");
    send_command();
    c.state = 9;
}

// Writes staged bytes to the target file (the download engine's flash
// writes stand here until it is linked in): bytes written, -1 on error.
int ftpcli_staging_write(const uint8_t* p, int n) {
    FtpCliSocket& c = strFTPCliSocket;
    int done = 0;
    while (done < n) {
        ssize_t w = write(c.target_fd, p + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return done > 0 ? done : -1;
        done += static_cast<int>(w);
    }
    return done;
}

// Writes what is buffered; false on a short write.
bool flush_buffered(const char* tag) {
    FtpCliSocket& c = strFTPCliSocket;
    if (c.buffered <= 0 || c.target_fd < 0 || g_poDownloadBuffer == nullptr) return true;
    FTPUP_TRACE("FTP Invalid ROM Image Write Operation%s \r\n", tag);
    FTPUP_TRACE("FTP Write 2 [%d] Addr [0x%X]\r\n", c.target_fd, c.write_addr);
    int w = ftpcli_staging_write(g_poDownloadBuffer, c.buffered);
    if (w <= 0) return false;
    c.written += w;
    c.buffered -= w;
    if (c.buffered > 0) std::memmove(g_poDownloadBuffer, g_poDownloadBuffer + w, static_cast<size_t>(c.buffered));
    return c.buffered == 0;
}

void close_target() {
    FtpCliSocket& c = strFTPCliSocket;
    if (c.target_fd >= 0) close(c.target_fd);
    c.target_fd = -1;
}

// The file is complete: applied by its kind.
void finish_file() {
    FtpCliSocket& c = strFTPCliSocket;
    close_target();
    c.finished = 1;
    if (is_prompt_code()) {
        // Only prompts that installed count: otherwise the old ones stay.
        c.success = UploadPromptImage(acUpgradeFileName, g_acPromptName) == 1 ? 1 : 0;
        if (c.success) clear_upgrade_keys();
        return;
    }
    if (_IsValidAppImage() == 1) {
        clear_upgrade_keys();
        c.success = 1;
        FTPUP_TRACE("FTP Receive File Success \r\n");
    } else {
        c.success = 0;
        FTPUP_TRACE("FTP Rom Image is not Valid \r\n");
    }
}

void remove_old_downloads() {
    char code[4];
    image_code(code);
    char mask[16];
    std::snprintf(mask, sizeof mask, "??%s*", code);
    DIR* d = opendir("/home");
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        if (fnmatch(mask, e->d_name, 0) != 0) continue;
        char p[300];
        std::snprintf(p, sizeof p, "/home/%s", e->d_name);
        unlink(p);
    }
    closedir(d);
}

// Called once the data connection is up, so an attempt that fails before that point leaves the
// earlier download in place.
bool prepare_target() {
    FtpCliSocket& c = strFTPCliSocket;
    remove_old_downloads();
    char code[4];
    image_code(code);
    if (is_prompt_code())
        std::snprintf(acUpgradeFileName, sizeof acUpgradeFileName, "%s", FTPUP_STAGE_PROMPT);
    else
        std::snprintf(acUpgradeFileName, sizeof acUpgradeFileName, "%s/KQ%sdown.rom", "/home", code);
    // The prompt staging name need not match the mask used above, so the old file is removed by
    // name as well. O_NOFOLLOW then makes the open fail if a symbolic link stands at that name.
    unlink(acUpgradeFileName);
    c.target_fd = open(acUpgradeFileName, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    return c.target_fd >= 0;
}

void trace_connect_poll() { FTPUP_TRACE(" FTP connect error [Is_Connected]\r\n"); }

// The next whole reply: 1 with it, 0 none yet, -1 the control connection
// closed.
int next_reply(char* line, size_t size) {
    FtpCliSocket& c = strFTPCliSocket;
    if (ftp_reply_next(&c.reply, line, size)) return 1;
    char in[512];
    int room = ftp_reply_room(&c.reply);
    ssize_t n = recv(c.ctrl_sock, in, static_cast<size_t>(room < 512 ? room : 512), MSG_DONTWAIT);
    if (n > 0) {
        ftp_reply_feed(&c.reply, in, static_cast<int>(n));
        return ftp_reply_next(&c.reply, line, size) ? 1 : 0;
    }
    // Having no data yet is not an error in itself, but the connection is tested then too, so a
    // dead peer is noticed without waiting for the timeout.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) || !Is_Connected(c.ctrl_sock))
        return -1;
    return 0;
}

// Ends a session when one of the board's own steps failed, such as a send or the listen socket.
// c.success is cleared before send_quit, which reports it to the server.
void err1() {
    FtpCliSocket& c = strFTPCliSocket;
    FTPUP_TRACE("FTP Receive Fail [Err 1] \r\n");
    close_target();
    c.success = 0;
    s_data_active = false;
    send_quit();
}

// Ends the data phase: what is buffered is written, the file finished or
// failed by the announced size (without one it is finished when the data
// connection has ended).
void end_of_data(const char* tag, bool by_226) {
    FtpCliSocket& c = strFTPCliSocket;
    s_data_active = false;
    bool flushed = flush_buffered(tag);
    if (c.finished) {
    } else if (c.announced > 0) {
        if (flushed && c.written == c.announced) {
            finish_file();
        } else {
            FTPUP_TRACE(by_226 ? "FTP Receive Fail [Err 3] \r\n" : "FTP Receive Fail [Err 2] \r\n");
            close_target();
            c.success = 0;
        }
    } else if (c.target_fd >= 0 && flushed) {
        finish_file();
    } else {
        close_target();
        c.success = 0;
    }
    send_quit();
}

}  // namespace

// ---- services ----

void _SetCurrnetTime(uint32_t* stamp) { *stamp = ftp_centiseconds(); }
uint8_t _CheckTimeOut(uint32_t stamp, uint32_t cs) { return ftp_timed_out(stamp, cs) ? 1 : 0; }
void _FTPSleep10msBase(int n) {
    for (int i = 0; i < n; i++) usleep(10000);
}

// The port is given in host order. A null address keeps the server already set. The stored address
// serves three uses: the control connection, the target of passive data connections and the check
// on who may connect in active mode.
void _FTPSetServerAddr(const char* dotted, uint16_t port) {
    if (dotted == nullptr) return;
    sockaddr_in& s = strFTPCliSocket.server;
    std::memset(&s, 0, sizeof s);
    s.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &s.sin_addr);
    s.sin_port = htons(port);
}

// The global is in network order and the result in host order, so ftpcli_attempt converts it back
// with htonl before binding.
int _FTPGetIPAddress(uint32_t* out) {
    *out = ntohl(g_dw2ndLocalIpAddr);
    FTPUP_TRACE("\r\n\r\ndwIPAddress : %8x\r\n", *out);
    return 1;
}

int _FTPGetMACAddress(uint8_t* out) {
    std::memcpy(out, g_o2ndMacAddress, 6);
    const uint8_t* m = out;
    mt_printf("mac %2x:%2x:%2x:%2x:%2x:%2x\r\n", m[0], m[1], m[2], m[3], m[4], m[5]);
    return 1;
}

// The limit of 31 characters leaves room for the terminator in g_acPromptName. Slashes and ".."
// anywhere are refused, so "a..b" fails as well, which keeps the name from pointing into another
// directory.
bool ftpcli_prompt_name_ok(const char* name) {
    if (name == nullptr) return false;
    size_t n = std::strlen(name);
    if (n == 0 || n > 31 || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    for (size_t i = 0; i < n; i++)
        if (!std::isprint(static_cast<unsigned char>(name[i])) || name[i] == '/') return false;
    return std::strstr(name, "..") == nullptr;
}

// Returns 1 once all len bytes are out, 0 when the connection is gone or has stalled. The time
// stamp is renewed on progress, so FTPUP_WAIT_CS limits the idle time and not the whole send. If
// last is given, it receives the result of the latest send call, which may be negative.
uint8_t _SendData_NonBlock(int sock, const char* buf, int len, int32_t* last) {
    if (std::strncmp(buf, "PASS ", 5) == 0)
        FTPUP_TRACE("FTP >> PASS %s \r\n", FTP_PASSWORD_MASK);
    else
        FTPUP_TRACE("FTP >> %.*s \r\n", len, buf);
    uint32_t stamp = ftp_centiseconds();
    int sent = 0;
    for (;;) {
        ssize_t r = _HttpSafeSend(sock, buf + sent, static_cast<size_t>(len - sent), MSG_DONTWAIT);
        if (last) *last = static_cast<int32_t>(r);
        if (r >= 0) {
            stamp = ftp_centiseconds();
            sent += static_cast<int>(r);
            if (sent >= len) return 1;
            continue;
        }
        if (!Is_Connected(sock)) {
            FTPUP_TRACE("Connection closed [_SendData_NonBlock] \r\n");
            return 0;
        }
        if (ftp_timed_out(stamp, FTPUP_WAIT_CS)) {
            FTPUP_TRACE("FTP timeout 2 \r\n");
            return 0;
        }
        // Waits up to 10 ms for room in the socket, so that a full send buffer does not turn the
        // loop into a busy one.
        pollfd p{sock, POLLOUT, 0};
        poll(&p, 1, 10);
    }
}

// The outputs are in network order and stay untouched on failure. In a 227 reply the port is the
// last two numbers, high byte first: 19,137 means 19 * 256 + 137 = 5001. The reply text itself is
// cut at its closing bracket.
uint8_t _FTPGetDataServInfo(char* reply, uint32_t* ip, uint16_t* port) {
    uint32_t a = 0;
    uint16_t p = 0;
    if (!ftp_pasv_address(reply, &a, &p)) return 0;
    *std::strchr(std::strchr(reply, '('), ')') = 0;  // as the reply was read: up to its ')'
    *ip = htonl(a);
    *port = htons(p);
    return 1;
}

// Must succeed before PORT is sent, since the server may connect as soon as it has that command.
// Setting data_pending makes the next data step wait for that connection instead of reading.
uint8_t _MakeDataListenSocket(void) {
    FtpCliSocket& c = strFTPCliSocket;
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0;
    if (ok) {
        int one = 1;
        // The data port is fixed, so a retry has to bind it again while an earlier connection may
        // still linger in the kernel.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = g_dw2ndLocalIpAddr;
        a.sin_port = htons(FTPUP_DATA_PORT);
        ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ftp_set_nonblock(fd) && listen(fd, 1) == 0;
    }
    if (!ok) {
        if (fd >= 0) close(fd);
        FTPUP_TRACE("Make Linsten Socket Fail! \r\n");
        return 0;
    }
    c.listen_sock = fd;
    c.own_data_ip = g_dw2ndLocalIpAddr;
    c.own_data_port = htons(FTPUP_DATA_PORT);
    c.data_pending = 1;
    FTPUP_TRACE("Make Linsten Socket Complete! \r\n");
    return 1;
}

// A result of 0 does not end the wait: the caller goes on selecting until its own timeout, so a
// connection from a foreign host costs that host its socket and nothing more.
uint8_t _FTPCliDataSocketAccept(void) {
    FtpCliSocket& c = strFTPCliSocket;
    sockaddr_in peer{};
    socklen_t pl = sizeof peer;
    int fd = accept(c.listen_sock, reinterpret_cast<sockaddr*>(&peer), &pl);
    if (fd < 0) {
        FTPUP_TRACE("FTP DataSock Accept Fail \r\n");
        return 0;
    }
    // Only the server of the control connection may bring the file.
    if (peer.sin_addr.s_addr != c.server.sin_addr.s_addr || !ftp_set_nonblock(fd)) {
        close(fd);
        FTPUP_TRACE("FTP DataSock Accept Fail \r\n");
        return 0;
    }
    int rcv = 16000;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
    c.data_sock = fd;
    c.stamp = ftp_centiseconds();
    c.data_pending = 0;
    c.last_recv = 0;
    return 1;
}

// Address and port are in network order. The socket stays non-blocking after success, and on
// failure the caller still owns it and has to close it.
uint8_t _FTPNonBlockConnect(int sock, uint32_t ip, uint16_t port) {
    int one = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (!ftp_set_nonblock(sock)) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ip;
    a.sin_port = port;
    uint32_t stamp = ftp_centiseconds();
    if (connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return 1;
    if (errno == EINPROGRESS && ftp_wait_connected(sock, stamp, FTPUP_WAIT_CS, nullptr)) return 1;
    FTPUP_TRACE("connected fail [err = %d]\r\n", errno);
    FTPUP_TRACE("Connected fail ! [S:%d][%s][%d]\r\n", sock, dotted(ip).c_str(), ntohs(port));
    return 0;
}

// While data_pending is set, a call builds the data connection and opens the target; later calls
// receive at most one buffer. 1 means carry on. 0 covers the normal end of the stream as well as
// errors and timeouts, and the caller tells them apart by the byte counts.
uint8_t _FTPCliDataSocketProcess(void) {
    FtpCliSocket& c = strFTPCliSocket;
    if (c.data_pending) {
        if (c.passive) {
            bool connected = false;
            // A fresh socket is made for each try, because one whose connect failed is closed and
            // not used again.
            for (int i = 0; i < 5 && !connected; i++) {
                int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd < 0) continue;
                int rcv = 16000;
                setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
                // From the control connection's own address, which the
                // server checks.
                ftp_bind_as_control(fd, c.ctrl_sock);
                // The reply's host is not followed: the data connection
                // goes to the server of the control connection.
                if (_FTPNonBlockConnect(fd, c.server.sin_addr.s_addr, c.pasv_port)) {
                    c.data_sock = fd;
                    connected = true;
                } else {
                    close(fd);
                }
            }
            if (!connected) return 0;
            const std::string text = mac_text(g_o2ndMacAddress);
            int32_t last = 0;
            // In passive mode the board speaks first on the data connection, with 12 characters of
            // its MAC text; the active branch below sends nothing. The target is prepared even if
            // this send fails, but both have to succeed for a result of 1.
            uint8_t sent = _SendData_NonBlock(c.data_sock, text.c_str(), 12, &last);
            bool target = prepare_target();
            c.stamp = ftp_centiseconds();
            c.data_pending = 0;
            return (sent && target) ? 1 : 0;
        }
        // The wait runs in slices of one second so that the timeout is tested in between. The set
        // and the timeval are rebuilt in each slice because select changes them. Refused
        // connections do not renew the stamp, so they cannot stretch the wait.
        c.stamp = ftp_centiseconds();
        for (;;) {
            fd_set r;
            FD_ZERO(&r);
            FD_SET(c.listen_sock, &r);
            timeval tv{1, 0};
            int k = select(c.listen_sock + 1, &r, nullptr, nullptr, &tv);
            if (k > 0) {
                FTPUP_TRACE("FTP Data Socket Selected \r\n");
                if (_FTPCliDataSocketAccept()) return prepare_target() ? 1 : 0;
            }
            if (ftp_timed_out(c.stamp, FTPUP_WAIT_CS)) {
                FTPUP_TRACE("FTP Timeout [err = %d]\r\n", errno);
                return 0;
            }
        }
    }
    if (c.data_sock < 0 || g_poDownloadBuffer == nullptr) return 0;
    fd_set r;
    FD_ZERO(&r);
    FD_SET(c.data_sock, &r);
    timeval tv{1, 0};
    int k = select(c.data_sock + 1, &r, nullptr, nullptr, &tv);
    if (k <= 0) {
        // All announced bytes have arrived but do not fill a block, so they are written now
        // instead of waiting for data that will not come.
        if (c.announced > 0 && c.written + c.buffered == c.announced && c.buffered > 0) {
            FTPUP_TRACE("FTP Invalid ROM Image Write Operation \r\n");
            FTPUP_TRACE("FTP Write 4 [%d] Addr [0x%X]\r\n", c.target_fd, c.write_addr);
            if (!flush_buffered("")) {
                FTPUP_TRACE("FTP DataSocketProcess Err 4 \r\n");
                return 0;
            }
        }
        if (ftp_timed_out(c.stamp, FTPUP_WAIT_CS)) {
            FTPUP_TRACE("FTP timeout 3 [%d]\r\n", errno);
            return 0;
        }
        return 1;
    }
    ssize_t n = recv(c.data_sock, c.recv_buf, sizeof c.recv_buf, MSG_DONTWAIT);
    // In this transfer mode the server marks the end of the file by closing the connection, so n
    // == 0 is usually not a failure, though it returns the same 0.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        FTPUP_TRACE("FTP DataSocketProcess Err 2 [%d] \r\n", n == 0 ? 0 : errno);
        return 0;
    }
    if (n < 0) {
        if (ftp_timed_out(c.stamp, FTPUP_WAIT_CS)) {
            FTPUP_TRACE("FTP timeout 7 [%d]\r\n", errno);
            return 0;
        }
        return 1;
    }
    c.stamp = ftp_centiseconds();
    c.last_recv = static_cast<int32_t>(n);
    static uint32_t total = 0;
    total += static_cast<uint32_t>(n);
    if ((total & 0xFFFF) == 0) FTPUP_TRACE("FTP Total Receive [%d] \r\n", total);
    int take = static_cast<int>(n);
    // Received bytes are split at the block border. With the buffer 100 bytes short of a block and
    // 1500 received, 100 complete the block; once it is written in full, the other 1400 start the
    // next one at offset 0.
    int fit = FTPUP_WRITE_BLOCK - c.buffered;
    if (fit > take) fit = take;
    std::memcpy(g_poDownloadBuffer + c.buffered, c.recv_buf, static_cast<size_t>(fit));
    c.buffered += fit;
    if (c.buffered >= FTPUP_WRITE_BLOCK) {
        // The size test holds only for a size the server announced.
        if (c.announced > 0 && c.written > c.announced) {
            mt_printf("FTP !!Failed - image too large\r\n");
            return 0;
        }
        mt_printf("FTP Write 1 [%d] Addr [0x%X]\r\n", c.target_fd, c.write_addr);
        usleep(10000);
        int w = ftpcli_staging_write(g_poDownloadBuffer, c.buffered);
        if (w <= 0) {
            FTPUP_TRACE("FTP DataSocketProcess Err 1 \r\n");
            return 0;
        }
        c.written += w;
        c.buffered -= w;
        // After a short write the unwritten bytes move to the front, so the rest of the received
        // data can be appended behind them in file order.
        if (c.buffered > 0) std::memmove(g_poDownloadBuffer, g_poDownloadBuffer + w, static_cast<size_t>(c.buffered));
    }
    if (fit < take) {
        std::memcpy(g_poDownloadBuffer + c.buffered, c.recv_buf + fit, static_cast<size_t>(take - fit));
        c.buffered += take - fit;
    }
    return 1;
}

// One pass gives the data side a step, then handles at most one reply. c.state names the reply
// being awaited, not the command last sent. Returns 1 when a reply follows QUIT, 0 when the
// control connection closes or times out; the outcome of the download is in c.success, which
// ftpcli_attempt reads instead of this result.
uint8_t _FTPCLI_ProcessCMD(void) {
    FtpCliSocket& c = strFTPCliSocket;
    c.finished = 0;
    c.announced = 0;
    s_data_active = false;
    char code[4];
    image_code(code);
    for (;;) {
        if (c.state == 8 && s_data_active) {
            uint8_t r = _FTPCliDataSocketProcess();
            if (r == 0) {
                if (c.announced > 0) {
                    end_of_data("3", false);
                } else {
                    // Without a size the server's 226 decides.
                    s_data_active = false;
                    flush_buffered("3");
                }
            } else if (c.announced > 0 && c.written + c.buffered >= c.announced) {
                end_of_data("3", false);
            }
        }
        char line[sizeof strFTPCliSocket.ctrl_buf];
        int got = next_reply(line, sizeof line);
        if (got < 0) {
            FTPUP_TRACE("Connection Closed by peer! \r\n");
            // A server may drop the control connection right after the transfer; a file whose
            // announced bytes are all written still counts.
            if (!c.finished && c.announced > 0 && c.written == c.announced && c.target_fd >= 0) finish_file();
            return 0;
        }
        if (got == 0) {
            // While the data side runs, its own checks on the same stamp govern the timeout, and
            // its select already provides the wait. Both apply here only once it is idle.
            if (ftp_timed_out(c.stamp, FTPUP_WAIT_CS) && !s_data_active) return 0;
            if (!s_data_active) {
                pollfd p{c.ctrl_sock, POLLIN, 0};
                poll(&p, 1, 10);
            }
            continue;
        }
        c.stamp = ftp_centiseconds();
        std::snprintf(c.ctrl_buf, sizeof c.ctrl_buf, "%s", line);
        FTPUP_TRACE("FTP << %s \r\n", line);
        // The first word has to be exactly three characters long: "220 ready" gives 3 and can
        // match, "2200 x" gives 4 and cannot. A bare "226" leaves word2 empty.
        const size_t w1 = std::strcspn(line, " ");
        const char* word2 = line[w1] ? line + w1 + 1 : "";
        // Keeps the table index in range; a block that was reset but never connected has state -1.
        if (c.state < 0 || c.state >= FTPUP_STEPS) return 0;
        const FtpUpgradeCmd& row = FtpUpgradeCmds[c.state];
        // A transfer may also be announced with 125 (data connection
        // already open), as servers answer in active mode.
        const bool match = w1 == 3 && (std::strncmp(line, row.expect, 3) == 0 ||
                                       (c.state == 7 && std::strncmp(line, "125", 3) == 0));
        // Whatever comes after QUIT ends the session, since the result was settled before QUIT was
        // sent.
        if (c.state == 9) {
            if (match) FTPUP_TRACE("FTP Control End Msg Receive \r\n");
            return 1;
        }
        if (!match) {
            FTPUP_TRACE("FTP Control Return Value Mismatch %d[%s:%.*s] \r\n", c.state, row.expect,
                        static_cast<int>(w1), line);
            close_target();
            c.success = 0;
            s_data_active = false;
            send_quit();
            continue;
        }
        bool ok = true;
        switch (c.state) {
        case 0: {
            ftp_user_line(c.ctrl_buf, sizeof c.ctrl_buf, g_o2ndMacAddress);
            ok = send_command();
            c.state = 1;
            break;
        }
        case 1: {
            ftp_pass_line(c.ctrl_buf, sizeof c.ctrl_buf);
            ok = send_command();
            // The password is wiped from the shared buffer as soon as the send has returned.
            std::memset(c.ctrl_buf, 0, sizeof c.ctrl_buf);
            c.state = 2;
            break;
        }
        case 2:
            std::snprintf(c.ctrl_buf, sizeof c.ctrl_buf, "%s %s\r\n", row.command, "I");
            ok = send_command();
            c.state = c.passive ? 4 : 3;
            break;
        case 3: {
            if (!_MakeDataListenSocket()) {
                FTPUP_TRACE("FTP Make Listen Socket Fail \r\n");
                ok = false;
                break;
            }
            // The address is in network order, so its bytes in memory are already in the order
            // PORT wants. The port follows as high and low byte: 5001 would be sent as 19,137.
            const uint8_t* o = reinterpret_cast<const uint8_t*>(&c.own_data_ip);
            std::snprintf(c.ctrl_buf, sizeof c.ctrl_buf, "%s %d,%d,%d,%d,%d,%d\r\n", row.command, o[0], o[1], o[2],
                          o[3], FTPUP_DATA_PORT >> 8, FTPUP_DATA_PORT & 0xFF);
            ok = send_command();
            c.state = 5;
            break;
        }
        case 4:
            std::snprintf(c.ctrl_buf, sizeof c.ctrl_buf, "%s\r\n", row.command);
            ok = send_command();
            c.state = 6;
            break;
        case 5:
        case 6:
            if (c.state == 6) {
                // Reads the 227 reply out of ctrl_buf, so it must run before the RETR line
                // overwrites that buffer.
                if (!_FTPGetDataServInfo(c.ctrl_buf, &c.pasv_ip, &c.pasv_port)) {
                    ok = false;
                    break;
                }
                c.data_pending = 1;
            }
            // The file is requested by the three-character image code, for prompts too;
            // UPGR_FILENAME is not part of this command.
            std::snprintf(c.ctrl_buf, sizeof c.ctrl_buf, "%s %s\r\n", row.command, code);
            ok = send_command();
            c.state = 7;
            break;
        case 7: {
            char* end = nullptr;
            long v = std::strtol(word2, &end, 10);
            // The size is taken from the second word if that is a plain positive number: "150
            // 12345 bytes" gives 12345, while "150 Opening data connection" gives 0, meaning
            // unknown, and leaves the end of the file to the 226.
            c.announced = (end != word2 && v > 0 && v < 0x7FFFFFFF && (*end == 0 || *end == ' ')) ? int32_t(v) : 0;
            c.state = 8;
            s_data_active = true;
            break;
        }
        case 8:
            // The server has sent the whole file: what it left in the data
            // connection is taken before the file is finished.
            while (s_data_active && !c.finished) {
                if (c.announced > 0 && c.written + c.buffered >= c.announced) break;
                // The 226 travels on another connection and can overtake the last data. Stopping
                // here without draining would cut the file short.
                if (_FTPCliDataSocketProcess() == 0) break;
            }
            end_of_data("2", true);
            break;
        default:
            break;
        }
        if (!ok) err1();
    }
}

// Zeroing the counters lets a retry start its file from the beginning. c.success, the passive flag
// and the server are kept: the first is returned after this call, and the others serve the next
// attempt.
int _FTPCliSocketClose(void) {
    FtpCliSocket& c = strFTPCliSocket;
    c.own_data_ip = 0;
    c.own_data_port = 0;
    c.buffered = 0;
    close_sock(&c.data_sock);
    close_target();
    close_sock(&c.listen_sock);
    close_sock(&c.ctrl_sock);
    c.connected = 0;
    c.last_recv = 0;
    c.state = -1;
    c.written = 0;
    c.stamp = 0;
    s_data_active = false;
    return 1;
}

// Needs the server set and g_poDownloadBuffer allocated. It runs one whole session and closes it
// again, so it can be repeated.
uint8_t ftpcli_attempt(void) {
    FtpCliSocket& c = strFTPCliSocket;
    uint32_t my = 0;
    _FTPGetIPAddress(&my);
    FTPUP_ATTEMPT_LINE("My IP Addr %s \r\n", dotted_host(my).c_str());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        FTPUP_ATTEMPT_LINE("Make Control Socket [err = %d]\r\n", errno);
        return 0;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(my);
    a.sin_port = htons(FTPUP_CONTROL_PORT);
    // A port still held from the last attempt: the system picks one on the
    // same address.
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        a.sin_port = 0;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    int one = 1;
    bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 && ftp_set_nonblock(fd);
    // Cleared before connecting, so that no result of an earlier attempt survives.
    c.success = 0;
    c.stamp = ftp_centiseconds();
    if (ok) {
        int r = connect(fd, reinterpret_cast<const sockaddr*>(&c.server), sizeof c.server);
        ok = r == 0 || (errno == EINPROGRESS && ftp_wait_connected(fd, c.stamp, FTPUP_WAIT_CS, trace_connect_poll));
    }
    const std::string server = dotted(c.server.sin_addr.s_addr);
    if (!ok) {
        FTPUP_ATTEMPT_LINE("connected fail [err = %d]\r\n", errno);
        shutdown(fd, SHUT_RDWR);
        close(fd);
        FTPUP_ATTEMPT_LINE("Connected fail ! [S:%d][%s][%d]\r\n", fd, server.c_str(), ntohs(c.server.sin_port));
        return 0;
    }
    FTPUP_ATTEMPT_LINE("Connected Server [S:%d][%s][%d]\r\n", fd, server.c_str(), ntohs(c.server.sin_port));
    c.ctrl_sock = fd;
    c.connected = 1;
    c.buffered = c.written = 0;
    c.state = 0;
    c.stamp = ftp_centiseconds();
    // Drops any part of a reply left from the previous connection, which would otherwise be joined
    // to the new greeting.
    ftp_reply_reset(&c.reply);
    _FTPCLI_ProcessCMD();
    _FTPCliSocketClose();
    return c.success;
}

namespace {

// Has to follow reset_block, which clears the address stored here.
void default_server() { _FTPSetServerAddr(g_IPtable == 0 ? "10.1.1.1" : "172.31.1.1", FTPUP_SERVER_PORT); }

// Up to three attempts, 60 s after each failed one; true after a success.
bool run_attempts(bool loud, const char* done) {
    for (int i = 0; i < FTPUP_ATTEMPTS; i++) {
        if (ftpcli_attempt()) {
            if (loud || trace()) mt_printf("%s", done);
            return true;
        }
        // The pause follows the last failure as well, so giving up is reported only after it has
        // passed.
        pause10ms(FTPUP_RETRY_TICKS);
    }
    return false;
}

// Frees whatever buffer is there, so g_bDownloading has to be tested first: a running download
// would lose its memory. The flag is raised only once the allocation has succeeded.
bool take_buffer() {
    std::free(g_poDownloadBuffer);
    g_poDownloadBuffer = static_cast<uint8_t*>(std::malloc(FTPUP_STAGING));
    if (g_poDownloadBuffer == nullptr) return false;
    g_bDownloading = 1;
    return true;
}

}  // namespace

// Passive mode is used only if UPGR_MODE reads exactly PASV; any other value, or none, means
// active mode. If another download is running, the thread ends without restarting the board.
// Otherwise neither the buffer nor g_bDownloading is released, because the restart follows.
void* _FtpClientThread(void*) {
    setthreadname("_FtpClientThread");
    mt_printf("FTP Clinet Task Start!\r\n");
    s_loud = false;
    reset_block();
    FtpCliSocket& c = strFTPCliSocket;
    if (get_key("UPGR_MODE") == "PASV") {
        c.passive = 1;
        if (!get_key("UPGR_SERV").empty()) {
            const std::string name = get_key("UPGR_FILENAME");
            char code[4];
            image_code(code);
            if (!name.empty())
                mt_printf("UPGR_FILENAME by config :: %s\n", name.c_str());
            else
                mt_printf("UPGR_FILENAME by default :: %s\n", code);
        }
    } else {
        mt_printf("_RomdDownFromTarv start \r\n");
    }
    default_server();
    if (g_bDownloading) {
        FTPUP_TRACE("Downloader is Working\r\n");
        delthreadname(0);
        return nullptr;
    }
    if (take_buffer()) run_attempts(false, "FTP Upgrade Complete and Reset \r\n");
    // The board restarts whatever the outcome.
    watchdog_force_on();
    g_watchdog = 0;
    // 14 pauses of 10 ticks of 10 ms make 1.4 s before the restart.
    for (int i = 0; i < 14; i++) pause10ms(10);
    FTPUP_TRACE("ftp failed thread autoboot!!\r\n");
    if (g_pfFtpCliRestart) {
        g_pfFtpCliRestart();
        return nullptr;
    }
    // The loop keeps the thread from running on should the reboot call return.
    for (;;) plat_reboot(RB_AUTOBOOT);
}

namespace {

// The prompt download as far as it goes; its end is the caller's.
void prompt_download(void) {
    s_loud = true;
    reset_block();
    strFTPCliSocket.passive = 1;
    const std::string name = get_key("UPGR_FILENAME");
    if (name.empty()) {
        mt_printf("FileName is not missing \r\n");
        return;
    }
    mt_printf("UPGR_FILENAME by config :: %s\n", name.c_str());
    if (!ftpcli_prompt_name_ok(name.c_str())) {
        mt_printf("FTP prompt file name refused\r\n");
        return;
    }
    // Kept as the name handed to UploadPromptImage; the download itself is staged under
    // FTPUP_STAGE_PROMPT.
    std::snprintf(g_acPromptName, sizeof g_acPromptName, "%s", name.c_str());
    default_server();
    if (g_bDownloading) {
        mt_printf("Downloader is Working\r\n");
        return;
    }
    if (take_buffer()) run_attempts(true, "FTP Upgrade Complete \r\n");
    std::free(g_poDownloadBuffer);
    g_poDownloadBuffer = nullptr;
    g_bDownloading = 0;
}

}  // namespace

// Unlike the upgrade thread it does not restart the board. The image code must outlast
// prompt_download, because finish_file still reads it there.
void* _FtpClientThread_prompt(void*) {
    setthreadname("_FtpClientThread_prompt");
    mt_printf("_FtpClientThread_prompt Start!\r\n");
    prompt_download();
    // Whatever the result, the prompt image code ends with its download:
    // a later TFTP or web upgrade must not be checked against it.
    std::memset(FTP_ROM_FILENAME, 0, sizeof FTP_ROM_FILENAME);
    delthreadname(0);
    return nullptr;
}

int FTPClientStart(void) {
    brd_thread_create(&taskFTPClient, "_FtpClientThread", 0, 512 * 1024, true, _FtpClientThread, nullptr);
    mt_printf("FTP Client Create!\r\n");
    return 1;
}

// Neither this function nor its thread sets FTP_ROM_FILENAME: the file is staged and installed as
// prompts only if that already begins with 38E. It shares the task handle and the session block
// with FTPClientStart, so the two clients must not overlap.
int FTPClientPromptStart(void) {
    brd_thread_create(&taskFTPClient, "_FtpClientThread_prompt", 0, 512 * 1024, true, _FtpClientThread_prompt,
                      nullptr);
    mt_printf("FTPClientPromptStart!\r\n");
    return 1;
}
