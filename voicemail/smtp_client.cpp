// SMTP client of the e-mail sender, with TLS through OpenSSL.
#include "voicemail/smtp_client.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "core/board.h"
#include "core/config.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "voicemail/email_queue.h"
#include "voicemail/mail_compose.h"

// Delivers one queued mail over SMTP, in plain text or through TLS. email_send connects,
// process_smtp holds the dialogue, and each command goes through step, which sends sndBuffer and
// waits for the reply code listed in this table. Socket, TLS objects and addresses live in
// vm_q.msg[index], but sndBuffer and rcvBuffer are shared, so deliveries must not overlap.
// Functions return a negative value on failure; -2 means that a write found the link broken, so
// the connection is then closed without QUIT. The sending and receiving functions switch to TLS as
// soon as the message has an m_ssl.
const SmtpCommand command_list[SMTP_COMMANDS] = {
    {0, 0, 900, 220, 402},      {1, 900, 900, 250, 301},    {2, 900, 900, 235, 302},
    {3, 900, 900, 334, 303},    {4, 900, 900, 334, 304},    {5, 900, 900, 334, 305},
    {6, 900, 900, 335, 306},    {7, 900, 900, 334, 407},    {8, 900, 900, 235, 406},
    {9, 900, 900, 250, 300},    {10, 900, 900, 250, 309},   {11, 900, 360, 354, 307},
    {12, 540, 0, 0, 415},       {13, 1620, 900, 250, 310},  {14, 900, 900, 221, 308},
    {15, 900, 900, 220, 413},
};

// Set once the server has accepted EHLO, and cleared when a QUIT is no longer wanted;
// end_connection decides by it whether to send one.
std::atomic<uint8_t> m_bConnected{0};
// Holds the latest reply as a terminated string. The next smtp_Response overwrites it, so
// capabilities must be read or copied before another command is sent.
char rcvBuffer[SMTP_RCV_BUF];
uint32_t smtp_tls = 0;

namespace {

int g_rcvLen = 0;              // bytes of the reply being assembled in rcvBuffer
// Zero means no cap.
std::atomic<uint32_t> g_waitCap{0};

long tick() { return static_cast<long>(vm_timer_ticks.load()); }
bool trace() { return tr1_Flag.load() != 0; }
int head() { return vm_q.head; }

// With a cap of 30 a wait of 900 seconds becomes 30, while one of 10 stays as it is.
uint32_t capped(uint32_t seconds) {
    uint32_t cap = g_waitCap.load();
    return (cap != 0 && seconds > cap) ? cap : seconds;
}

// Milliseconds left of a span of `seconds` begun at start (10 ms units).
int ms_left(uint32_t start, uint32_t seconds) {
    uint32_t now;
    set_current_time(&now);
    uint32_t span = seconds * 100;
    // Unsigned subtraction stays right when the counter wraps between start and now. With 900
    // seconds and 100 units used, (90000 - 100) * 10 leaves 899000 ms.
    uint32_t used = now - start;
    if (used >= span) return 0;
    return static_cast<int>((span - used) * 10);
}

// 1 ready, 0 time-out, -1 error.
int wait_fd(int fd, bool write, int ms) {
    pollfd p{fd, static_cast<short>(write ? POLLOUT : POLLIN), 0};
    for (;;) {
        int r = poll(&p, 1, ms);
        // A signal restarts the wait with its full length.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        // poll also reports errors and hang-ups as ready; the caller's next socket call then
        // brings out the actual error.
        return r > 0 ? 1 : 0;
    }
}

// The entry is used without a null check, so the id must be one of the table's.
int do_step_send(int index, uint32_t id) { return smtp_SendData(index, FindCommandEntry(id)->send_timeout); }
int do_step_reply(int index, uint32_t id) {
    const SmtpCommand* c = FindCommandEntry(id);
    return smtp_Response(index, static_cast<int>(c->recv_timeout), static_cast<int>(c->expect));
}
// Sends sndBuffer and awaits the step's reply: 0, -1 or -2.
int step(int index, uint32_t id) {
    // A send failure is passed on unchanged, which keeps the -2 of a broken link apart from the -1
    // of a time-out or a wrong reply.
    int r = do_step_send(index, id);
    if (r < 0) return r;
    return do_step_reply(index, id);
}

// Base64 of a credential as one line (the encoder's inner line ends left out).
void credential_line(const uint8_t* data, int len, char* out, size_t out_size) {
    // The buffer is sized for 256 input bytes, so len must not exceed that.
    static char enc[base64_encoded_size(256)];
    int n = base64_encode(data, enc, len);
    size_t k = 0;
    // The loop stops with three bytes to spare, for CR, LF and the terminating zero.
    for (int i = 0; i < n && k + 3 < out_size; i++)
        if (enc[i] != '\r' && enc[i] != '\n') out[k++] = enc[i];
    out[k++] = '\r';
    out[k++] = '\n';
    out[k] = 0;
}

// Uses the EHLO reply still in rcvBuffer, so it must follow SayHello directly. LOGIN is preferred
// to PLAIN. Without credentials, or without a method both sides know, it returns 0 and the mail
// goes on unauthenticated.
int authenticate(int index) {
    VmQueueMsg& m = vm_q.msg[index];
    if (m.addr.usr_id[0] == 0 || m.addr.passwd[0] == 0) {
        if (trace())
            mt_printf("%06ld smtp-h%04d> user id or password has no value, so skip Auth!\r\n",
                      tick(), head());
        return 0;
    }
    // The capabilities of the EHLO reply, all of its lines.
    static char caps[SMTP_RCV_BUF];
    // A copy is needed because the first AUTH step replaces rcvBuffer with its own reply.
    std::snprintf(caps, sizeof caps, "%s", rcvBuffer);
    if (!IsKeywordSupported(caps, "AUTH")) return 0;
    if (IsKeywordSupported(caps, "LOGIN")) {
        if (trace()) mt_printf("%06ld smtp-h%04d> AUTH LOGIN\r\n", tick(), head());
        std::snprintf(sndBuffer, sizeof sndBuffer, "AUTH LOGIN\r\n");
        // LOGIN is a dialogue of three steps: the command, the user name and the password, each of
        // the last two as a Base64 line of its own.
        int r = step(index, SMTP_AUTH_LOGIN);
        if (r < 0) return r;
        if (trace()) mt_printf("%06ld smtp-h%04d> USER ID[%s]\r\n", tick(), head(), m.addr.usr_id);
        credential_line(reinterpret_cast<const uint8_t*>(m.addr.usr_id),
                        static_cast<int>(strnlen(m.addr.usr_id, VM_Q_TEXT)), sndBuffer,
                        sizeof sndBuffer);
        r = step(index, SMTP_AUTH_USER);
        if (r < 0) return r;
        if (trace()) mt_printf("%06ld smtp-h%04d> PASSWD[%s]\r\n", tick(), head(), "****");
        credential_line(reinterpret_cast<const uint8_t*>(m.addr.passwd),
                        static_cast<int>(strnlen(m.addr.passwd, VM_Q_TEXT)), sndBuffer,
                        sizeof sndBuffer);
        r = step(index, SMTP_AUTH_PASS);
        // Wipes the encoded password from the start of the shared buffer, whatever the server
        // answered.
        std::memset(sndBuffer, 0, 256);
        return r;
    }
    if (IsKeywordSupported(caps, "PLAIN")) {
        uint8_t cred[2 * VM_Q_TEXT + 2];
        size_t ul = strnlen(m.addr.usr_id, VM_Q_TEXT - 1), pl = strnlen(m.addr.passwd, VM_Q_TEXT - 1);
        size_t n = 0;
        // PLAIN wants an empty identity, the user and the password with a zero byte before each of
        // the last two. User joe with password pw makes 7 bytes: 0, joe, 0, pw.
        cred[n++] = 0;
        std::memcpy(cred + n, m.addr.usr_id, ul);
        n += ul;
        cred[n++] = 0;
        std::memcpy(cred + n, m.addr.passwd, pl);
        n += pl;
        // The eleven characters are copied without a terminator; credential_line writes right
        // behind them and closes the string.
        std::memcpy(sndBuffer, "AUTH PLAIN ", 11);
        credential_line(cred, static_cast<int>(n), sndBuffer + 11, sizeof sndBuffer - 11);
        std::memset(cred, 0, sizeof cred);
        int r = step(index, SMTP_AUTH_PLAIN);
        std::memset(sndBuffer, 0, 256);
        if (trace()) mt_printf("%06ld smtp-h%04d> AUTH_PLAIN\r\n", tick(), head());
        return r;
    }
    if (trace()) mt_printf("%06ld smtp-h%04d> AUTH: not supported\r\n", tick(), head());
    return 0;
}

bool g_sslInit = false;

}  // namespace

// Affects waits that start afterwards, since the cap is read when a span is computed. Zero lifts
// it.
void smtp_set_wait_cap(uint32_t seconds) { g_waitCap = seconds; }

// ---- time ----

void set_current_time(uint32_t* out) {
    // The monotonic clock keeps time-outs steady when the wall clock is set. The result counts 10
    // ms units, so 12.345 s gives 1234, and wraps after about 497 days; callers therefore compare
    // differences and not values.
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    *out = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 100u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 10000000u);
}

bool check_timeout(uint32_t start, uint32_t span) {
    uint32_t now;
    set_current_time(&now);
    // The span must be exceeded, not just reached. A start of 0xFFFFFFF0 and a present value of
    // 0x10 give 32 units despite the wrap.
    return static_cast<uint32_t>(now - start) > span;
}

void _1us_base_sleep(int n) {
    // Makes 10 * n sleeps of one microsecond; in practice they last longer, by the system's timer
    // resolution.
    for (int i = 0; i < 10 * n; i++) {
        timespec ts{0, 1000};
        nanosleep(&ts, nullptr);
    }
}

// ---- table ----

const SmtpCommand* FindCommandEntry(uint32_t id) {
    // Gives null for an id outside the table.
    for (const SmtpCommand& c : command_list)
        if (c.id == id) return &c;
    return nullptr;
}

// process_smtp reads this type to choose between TLS from the start, STARTTLS and plain text, so
// it has to be set before the delivery.
uint8_t GetSecurityType(int index) { return vm_q.msg[index].tls.m_type; }
void SetSecurityType(int index, uint8_t type) { vm_q.msg[index].tls.m_type = type; }
void smtp_tls_configure(uint32_t word) { smtp_tls = word; }
uint32_t get_smtp_tls_status(void) { return smtp_tls; }

// ---- keywords ----

int tavro_toupper(int c) { return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c; }

int tavro_strnicmp(const char* a, const char* b, int n) {
    for (int i = 0; i < n; i++) {
        int ca = tavro_toupper(static_cast<unsigned char>(a[i]));
        int cb = tavro_toupper(static_cast<unsigned char>(b[i]));
        // When one string ends early its zero byte differs from the other's character, so the loop
        // does not run past either end.
        if (ca != cb) return ca - cb;
        if (ca == 0) return 0;
    }
    return 0;
}

// Finds the keyword as a whole word, in upper or lower case. In "250-AUTH LOGIN PLAIN" plus line
// end, AUTH follows a hyphen, LOGIN stands between spaces and PLAIN is closed by CR LF, so the
// three are found.
int IsKeywordSupported(const char* text, const char* keyword) {
    size_t tl = std::strlen(text), kl = std::strlen(keyword);
    if (kl == 0 || tl <= kl) return 0;
    for (size_t i = 1; i + kl <= tl; i++) {
        char before = text[i - 1];
        // Starting at index 1 makes this look back valid. A word such as XLOGIN does not match,
        // and the equals sign admits the form AUTH=LOGIN.
        if (before != ' ' && before != '-' && before != '=') continue;
        if (tavro_strnicmp(text + i, keyword, static_cast<int>(kl)) != 0) continue;
        const char* after = text + i + kl;
        if (*after == ' ' || *after == '=' || (after[0] == '\r' && after[1] == '\n')) return 1;
    }
    return 0;
}

// ---- connection ----

int check_socket_connection(int sock) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // Any error other than ENOTCONN still counts as connected.
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &len) < 0 && errno == ENOTCONN)
        return 0;
    return 1;
}

// Returns 1 or -1. Failures before the connect is under way close the socket here; later ones
// leave it open for email_send, which calls server_disconnection.
int server_connection(int index) {
    VmQueueMsg& m = vm_q.msg[index];
    m.hSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m.hSocket < 0) {
        m.hSocket = -1;
        if (trace()) mt_printf("%06ld smtp-h%04d> INVALID_SOCKET\r\n", tick(), head());
        return -1;
    }
    int one = 1;
    setsockopt(m.hSocket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int tos = g_ucDSCP * 4;
    setsockopt(m.hSocket, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
    // Non-blocking mode lets poll set the time limits for connecting, sending and receiving.
    int nb = 1;
    if (ioctl(m.hSocket, FIONBIO, &nb) < 0) {
        close(m.hSocket);
        m.hSocket = -1;
        if (trace()) mt_printf("%06ld smtp-h%04d> ioctl - nonblocking failed!\r\n", tick(), head());
        return -1;
    }
    if (connect(m.hSocket, reinterpret_cast<const sockaddr*>(&m.server), sizeof m.server) == 0) {
        if (trace()) mt_printf("%06ld smtp-h%04d> connect - connection success!\r\n", tick(), head());
        return 1;
    }
    // EINPROGRESS is the normal answer of a non-blocking connect; anything else has failed at
    // once.
    if (errno != EINPROGRESS) {
        // Saved first, since close may change errno before the trace prints it.
        int e = errno;
        close(m.hSocket);
        m.hSocket = -1;
        if (trace()) mt_printf("%06ld smtp-h%04d> connect - error %d!\r\n", tick(), head(), e);
        return -1;
    }
    uint32_t start;
    set_current_time(&start);
    // Waits in slices of 10 ms, so the overall limit is checked again after each slice.
    while (!check_timeout(start, SMTP_CONNECT_UNITS)) {
        // Writable means the connect has ended, well or not.
        if (wait_fd(m.hSocket, true, 10) == 1) {
            int err = 0;
            socklen_t el = sizeof err;
            // Writability alone does not tell success from failure; SO_ERROR gives the result of
            // the connect.
            getsockopt(m.hSocket, SOL_SOCKET, SO_ERROR, &err, &el);
            if (err != 0) {
                if (trace()) mt_printf("%06ld smtp-h%04d> connect - error %d!\r\n", tick(), head(), err);
                return -1;
            }
            if (check_socket_connection(m.hSocket)) return 1;
        }
        _1us_base_sleep(1);
    }
    if (trace()) mt_printf("%06ld smtp-h%04d> connect - connection time-out!\r\n", tick(), head());
    return -1;
}

// Prefers the sender's own domain to the board's. The reply stays in rcvBuffer, where
// smtp_StartTls and authenticate look for capabilities.
int SayHello(int index) {
    VmQueueMsg& m = vm_q.msg[index];
    std::snprintf(m.addr.domain, sizeof m.addr.domain, "%s",
                  m.snd.domain[0] ? m.snd.domain : g_domain_name);
    std::snprintf(sndBuffer, sizeof sndBuffer, "EHLO %s\r\n", m.addr.domain);
    if (trace()) mt_printf("%06ld smtp-h%04d> EHLO %s\r\n", tick(), head(), m.addr.domain);
    int r = step(index, SMTP_EHLO);
    if (r < 0) return r;
    // Set after the reply has been accepted, so a refused greeting or EHLO ends without QUIT.
    m_bConnected = 1;
    return 0;
}

int SayQuit(int index) {
    if (trace()) mt_printf("%06ld smtp-h%04d> QUIT!\r\n", tick(), head());
    std::snprintf(sndBuffer, sizeof sndBuffer, "QUIT\r\n");
    return step(index, SMTP_QUIT);
}

namespace {
// Ends the mail's connection: QUIT first when the session is up and the
// link still works, then the socket, the attachment file and TLS.
int end_connection(int index, bool say_quit) {
    VmQueueMsg& m = vm_q.msg[index];
    // The QUIT must come before the socket is closed, and its result is ignored because the
    // connection ends either way.
    if (m_bConnected && say_quit) SayQuit(index);
    m_bConnected = 0;
    if (m.hSocket >= 0) close(m.hSocket);
    // The -1 keeps a second call from closing a descriptor number that may since belong to
    // something else.
    m.hSocket = -1;
    smtp_CloseFile(index);
    CleanupOpenSSL(index);
    return 0;
}
}  // namespace

int server_disconnection(int index) {
    if (trace()) mt_printf("%06ld smtp-h%04d> server_disconnection!\r\n", tick(), head());
    return end_connection(index, true);
}

// Skips QUIT, which could not be delivered once a write has failed.
int clean_broken_pipe(int index) {
    if (trace()) mt_printf("%06ld smtp-h%04d> clean_broken_pipe!\r\n", tick(), head());
    return end_connection(index, false);
}

// The flag is cleared first, so a failed connect passes through server_disconnection without a
// QUIT and just releases what was opened.
int email_send(int index) {
    m_bConnected = 0;
    if (server_connection(index) < 0) {
        server_disconnection(index);
        return -1;
    }
    int r = process_smtp(index);
    if (r > 0) return r;
    if (r == -2) {
        clean_broken_pipe(index);
        return -2;
    }
    server_disconnection(index);
    return r;
}

// Runs the dialogue on a connected socket. It does not close the connection itself: email_send
// does that according to the result.
int process_smtp(int index) {
    VmQueueMsg& m = vm_q.msg[index];
    if (m.tls.m_type == UMS_SEC_TLS || m.tls.m_type == UMS_SEC_STARTTLS) {
        if (InitOpenSSL(index) < 0) return -1;
        // With TLS from the start the handshake comes before the greeting, as the server sends
        // that encrypted. With STARTTLS just the context is prepared here.
        if (m.tls.m_type == UMS_SEC_TLS && OpenSSLConnect(index) < 0) return -1;
    }
    // The server speaks first, so this step waits for its reply without sending a command.
    int r = do_step_reply(index, SMTP_GREETING);
    if (r < 0) return r;
    r = SayHello(index);
    if (r < 0) return r;
    if (m.tls.m_type == UMS_SEC_STARTTLS) {
        if (smtp_StartTls(index) < 0) return -1;
        // A second EHLO is needed because the capabilities given before TLS no longer count;
        // servers often offer AUTH in the encrypted session alone.
        r = SayHello(index);
        if (r < 0) return r;
    }
    r = authenticate(index);
    if (r < 0) return r;
    // The voice files are looked at before the mail starts, so a missing
    // message never leaves the server inside DATA.
    if (smtp_CheckFileData(index) < 0) {
        if (trace()) std::printf("%06ld %02d> no file to be sent.. \r\n", tick(), head());
        return -1;
    }
    // The message's sender address wins; without one the configured g_sndemail is used.
    std::snprintf(m.addr.from, sizeof m.addr.from, "%s", m.snd.email[0] ? m.snd.email : g_sndemail);
    std::snprintf(sndBuffer, sizeof sndBuffer, "MAIL FROM:<%s>\r\n", m.addr.from);
    if (trace()) mt_printf("%06ld smtp-h%04d> MAIL FROM:<%s>\r\n", tick(), head(), m.addr.from);
    if ((r = step(index, SMTP_MAIL_FROM)) < 0) return r;
    std::snprintf(sndBuffer, sizeof sndBuffer, "RCPT TO:<%s>\r\n", m.addr.to);
    if (trace()) mt_printf("%06ld smtp-h%04d> RCPT TO:<%s>\r\n", tick(), head(), m.addr.to);
    if ((r = step(index, SMTP_RCPT_TO)) < 0) return r;
    std::snprintf(sndBuffer, sizeof sndBuffer, "DATA\r\n");
    if (trace()) mt_printf("%06ld smtp-h%04d> DATA\r\n", tick(), head());
    // From the server's go-ahead on, whatever is sent counts as mail text until MAIL_END_OF_DATA.
    if ((r = step(index, SMTP_DATA)) < 0) return r;

    // Inside DATA a QUIT would be mail text: any failure from here on closes
    // the connection without one.
    const int body_to = static_cast<int>(FindCommandEntry(SMTP_DATA_BODY)->send_timeout);
    // Clearing the flag makes the later server_disconnection close without QUIT. The result passes
    // through, so email_send still sees a -2.
    auto abandon = [&](int res) {
        m_bConnected = 0;
        smtp_CloseFile(index);
        return res;
    };
    FormatHeader(index, sndBuffer);
    if (trace()) mt_printf("%06ld smtp-h%04d> FormatHeader\r\n", tick(), head());
    // The parts of the body get no reply of their own, so they are sent directly instead of
    // through step. Each part gets the full body time-out anew.
    if ((r = smtp_SendData(index, body_to)) < 0) return abandon(r);
    FormatSubHeader(index);
    if (trace()) mt_printf("%06ld smtp-h%04d> FormatSubHeader\r\n", tick(), head());
    if ((r = smtp_SendData(index, body_to)) < 0) return abandon(r);
    if (trace()) mt_printf("%06ld smtp-h%04d> Send Attached FILE..\r\n", tick(), head());
    if ((r = smtp_SendFileData(index, body_to)) < 0) return abandon(r);

    std::snprintf(sndBuffer, sizeof sndBuffer, "%s", MAIL_END_OF_DATA);
    if (trace()) mt_printf("%06ld smtp-h%04d> DATA_END\r\n", tick(), head());
    // Here the server answers for the whole mail, so this reply decides whether it was taken.
    if ((r = step(index, SMTP_DATA_END)) < 0) return abandon(r);

    // The server has taken the mail: what QUIT gives changes nothing.
    if (trace()) mt_printf("%06ld smtp-h%04d> QUIT\r\n", tick(), head());
    SayQuit(index);
    // QUIT has gone out already; clearing the flag keeps server_disconnection from sending a
    // second one.
    m_bConnected = 0;
    return 0;
}

// ---- sending and receiving ----

namespace {

int send_plain(int index, int timeout_s, const char* data, int len, const char* who) {
    VmQueueMsg& m = vm_q.msg[index];
    // The deadline covers the whole block: after each partial send the next wait gets just the
    // time left.
    uint32_t start;
    set_current_time(&start);
    uint32_t secs = capped(static_cast<uint32_t>(timeout_s));
    int done = 0;
    while (done < len) {
        int w = wait_fd(m.hSocket, true, ms_left(start, secs));
        if (w < 0) {
            if (trace()) mt_printf("%06ld smtp-h%04d> %s - select error %d(%d)\r\n", tick(), head(), who, -1, errno);
            return -1;
        }
        if (w == 0) {
            if (trace()) mt_printf("%06ld smtp-h%04d> %s - timeout\r\n", tick(), head(), who);
            return -1;
        }
        // MSG_NOSIGNAL turns a write to a closed link into an error return; without it SIGPIPE
        // would end the process by default.
        ssize_t s = send(m.hSocket, data + done, static_cast<size_t>(len - done), MSG_NOSIGNAL);
        if (s <= 0) {
            // The socket may fill again between poll and send, so EAGAIN goes back to waiting and
            // does not count as an error.
            if (s < 0 && (errno == EAGAIN || errno == EINTR)) continue;
            if (trace())
                mt_printf("%06ld smtp-h%04d> %s - send error %d[%d]\r\n", tick(), head(), who,
                          static_cast<int>(s), errno);
            // -2 tells the callers that the link is broken, and clean_broken_pipe then leaves out
            // the QUIT.
            return -2;
        }
        done += static_cast<int>(s);
    }
    return 0;
}

}  // namespace

int smtp_SendData(int index, int timeout_s) {
    // The length -1 makes the TLS version measure the text itself, up to its terminating zero as
    // on the next line.
    if (vm_q.msg[index].tls.m_ssl) return smtp_SendData_SSL(index, timeout_s, -1);
    return send_plain(index, timeout_s, sndBuffer, static_cast<int>(strnlen(sndBuffer, sizeof sndBuffer)),
                      "smtp_SendData");
}

// Sends a counted block, so zero bytes in the data do not cut it short. A length beyond sndBuffer
// is refused before either route is chosen.
int smtp_SendFileDataBlock(int index, int timeout_s, int length) {
    if (length < 0 || length > static_cast<int>(sizeof sndBuffer)) return -1;
    if (vm_q.msg[index].tls.m_ssl) return smtp_SendData_SSL(index, timeout_s, length);
    return send_plain(index, timeout_s, sndBuffer, length, "smtp_SendFileDataBlock");
}

// Appends the data of one read to rcvBuffer behind what g_rcvLen already counts; smtp_Response
// calls it until the reply is whole.
int ReceiveData(int index, int timeout_s) {
    VmQueueMsg& m = vm_q.msg[index];
    if (m.tls.m_ssl) return smtp_ReceiveData_SSL(index, timeout_s);
    // One byte is held back for the terminating zero, so a reply that fills the buffer ends in -1.
    int room = SMTP_RCV_BUF - 1 - g_rcvLen;
    if (room <= 0) return -1;
    int w = wait_fd(m.hSocket, false, static_cast<int>(capped(static_cast<uint32_t>(timeout_s)) * 1000));
    if (w < 0) {
        if (trace()) mt_printf("%06ld smtp-h%04d> ReceiveData - select error %d(%d)\r\n", tick(), head(), -1, errno);
        return -1;
    }
    if (w == 0) {
        if (trace()) mt_printf("%06ld smtp-h%04d> ReceiveData - SERVER_NOT_RESPONDING\r\n", tick(), head());
        return -1;
    }
    ssize_t r = recv(m.hSocket, rcvBuffer + g_rcvLen, static_cast<size_t>(room), 0);
    if (r < 0) {
        if (trace()) mt_printf("%06ld smtp-h%04d> ReceiveData - recv error %d[%d]\r\n", tick(), head(), static_cast<int>(r), errno);
        return -1;
    }
    // Zero bytes mean that the server has closed its side, so no more of the reply can come.
    if (r == 0) {
        if (trace()) mt_printf("%06ld smtp-h%04d> ReceiveData - zero buf length\r\n", tick(), head());
        return -1;
    }
    g_rcvLen += static_cast<int>(r);
    rcvBuffer[g_rcvLen] = 0;
    return 0;
}

int smtp_Response(int index, int timeout_s, int expected) {
    // A reply may come in several reads and have many lines; it is whole at
    // its final "ddd " (or "ddd") line. rcvBuffer holds all of it.
    g_rcvLen = 0;
    rcvBuffer[0] = 0;
    int code = 0;
    int scanned = 0;  // start of the first line not yet examined
    uint32_t start;
    set_current_time(&start);
    uint32_t secs = capped(static_cast<uint32_t>(timeout_s));
    for (;;) {
        int left_ms = ms_left(start, secs);
        // Rounded up, because ReceiveData takes whole seconds: with 1 ms left it still waits one
        // second, and 0 comes out when the time is used up.
        int left_s = (left_ms + 999) / 1000;
        if (left_s <= 0 || ReceiveData(index, left_s) < 0) break;
        bool found = false;
        for (;;) {
            const char* line = rcvBuffer + scanned;
            const char* end = std::strstr(line, "\r\n");
            // An incomplete last line is left alone: scanned stays at its start and the line is
            // examined again after the next read.
            if (!end) break;
            int len = static_cast<int>(end - line) + 2;
            scanned += len;
            // "250 OK" with its line end has 8 bytes and ends the reply. "250-SIZE" has a hyphen
            // in fourth place and does not. A bare "250" with line end is exactly 5 bytes.
            if (len >= 5 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                std::isdigit(static_cast<unsigned char>(line[1])) &&
                std::isdigit(static_cast<unsigned char>(line[2])) && (len == 5 || line[3] == ' ')) {
                code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
                found = true;
                break;
            }
        }
        if (found) break;
    }
    if (trace()) {
        if (rcvBuffer[0])
            mt_printf("%06ld smtp-h%04d> smtp_Response - %d\r\n                                 %s\r\n",
                      tick(), head(), code, rcvBuffer);
        else
            mt_printf("%06ld smtp-h%04d> smtp_Response - %d\r\n", tick(), head(), code);
    }
    // Without a complete reply the code is still 0, which matches none of the codes a step waits
    // for, so time-outs and wrong replies both give -1.
    return code == expected ? 0 : -1;
}

// ---- TLS ----

int InitOpenSSL(int index) {
    VmQueueMsg& m = vm_q.msg[index];
    // The library's set-up runs once per process; the context below is made anew for each delivery
    // and freed by CleanupOpenSSL.
    if (!g_sslInit) {
        OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
        g_sslInit = true;
    }
    // A client from TLS 1.0 up, so that old servers and current ones are
    // both reached; the board's cipher list stands behind the defaults.
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        mt_printf("%06ld smtp-h%04d> InitOpenSSL => m_ctx is NULL!\r\n", tick(), head());
        return -1;
    }
    m.tls.m_ctx = ctx;
    SSL_CTX_set_options(ctx, SSL_OP_ALL);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    // Level 0 lifts the library's limits on key sizes and algorithms, which could otherwise turn
    // away the old servers that the TLS 1.0 minimum lets in.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_cipher_list(ctx, "DEFAULT:AES128-SHA");
    char ca[100] = {0};
    // A configured CA file switches certificate checking on. If the file cannot be loaded the
    // delivery fails instead of going on unchecked.
    if (ConfigGetParam(SMTP_KEY_TLS_CA, ca, sizeof ca) == 0 && ca[0]) {
        if (SSL_CTX_load_verify_locations(ctx, ca, nullptr) != 1) {
            mt_printf("%06ld smtp-h%04d> TLS: CA file %s cannot be read\r\n", tick(), head(), ca);
            CleanupOpenSSL(index);
            return -1;
        }
        // With no callback given, the library's own verdict stands and a certificate that fails
        // the check ends the handshake.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        mt_printf("%06ld smtp-h%04d> TLS: the server's certificate is not verified\r\n", tick(), head());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    if (trace()) mt_printf("%06ld smtp-h%04d> InitOpenSSL!\r\n", tick(), head());
    return 0;
}

// Needs the context from InitOpenSSL and a connected socket. A failure leaves m_ssl and m_ctx in
// place, and end_connection releases them through CleanupOpenSSL.
int OpenSSLConnect(int index) {
    VmQueueMsg& m = vm_q.msg[index];
    if (!m.tls.m_ctx) {
        if (trace()) mt_printf("%06ld smtp-h%04d> ssl connect - m_ctx(null)!!\r\n", tick(), head());
        return -1;
    }
    // From this assignment on, the send and receive functions take the TLS route for this message.
    m.tls.m_ssl = SSL_new(m.tls.m_ctx);
    if (!m.tls.m_ssl) {
        if (trace()) mt_printf("%06ld smtp-h%04d> ssl connect - m_ssl(null)!!\r\n", tick(), head());
        return -1;
    }
    if (SSL_CTX_get_verify_mode(m.tls.m_ctx) & SSL_VERIFY_PEER) {
        // The board knows the server by its address only.
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &m.server.sin_addr, ip, sizeof ip);
        // The certificate must name this IP address; a valid chain alone would also admit a
        // certificate issued to another host.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m.tls.m_ssl), ip);
    }
    int set = SSL_set_fd(m.tls.m_ssl, m.hSocket);
    if (trace()) mt_printf("%06ld smtp-h%04d> ssl set_fd(%d), set_mode(%d)!!\r\n", tick(), head(), set, 0);
    uint32_t start, wait_start;
    set_current_time(&start);
    set_current_time(&wait_start);
    int want = 0;  // 0 none, 1 read, 2 write
    for (;;) {
        // The cap works in seconds and the clock in 10 ms units, hence the division and the
        // multiplication by 100.
        if (check_timeout(start, capped(SMTP_CONNECT_UNITS / 100) * 100)) {
            if (trace()) mt_printf("%06ld smtp-h%04d> SSL_connect - connection time-out!\r\n", tick(), head());
            return -1;
        }
        if (want) {
            // wait_start is not renewed, so the waits of the whole handshake share one budget. A
            // handshake step may need the socket readable or writable, as the last result said.
            int w = wait_fd(m.hSocket, want == 2, ms_left(wait_start, capped(SMTP_TLS_WAIT_BUDGET_S)));
            if (w < 0) {
                if (trace()) mt_printf("%06ld smtp-h%04d> ssl select - select failed!! %d(%d)\r\n", tick(), head(), -1, errno);
                return -1;
            }
            if (w == 0) {
                if (trace()) mt_printf("%06ld smtp-h%04d> ssl select - timeout!!\r\n", tick(), head());
                return -1;
            }
        }
        // SSL_get_error also looks at the thread's error queue, where an old entry would make a
        // good result look like a failure.
        ERR_clear_error();
        int res = SSL_connect(m.tls.m_ssl);
        int ecode = SSL_get_error(m.tls.m_ssl, res);
        if (trace())
            mt_printf("%06ld smtp-h%04d> ssl connect - res[%d], ecode[%d], errno[%d]!!\r\n", tick(),
                      head(), res, ecode, errno);
        if (ecode == SSL_ERROR_NONE) return 0;
        // On a non-blocking socket these two mean that the handshake is unfinished; SSL_connect is
        // called again once the socket is ready.
        if (ecode == SSL_ERROR_WANT_READ || ecode == SSL_ERROR_WANT_WRITE) {
            want = ecode == SSL_ERROR_WANT_READ ? 1 : 2;
            msleep(100);
            continue;
        }
        if (trace()) mt_printf("%06ld smtp-h%04d> ssl connect - ssl problem!!\r\n", tick(), head());
        long vr = SSL_get_verify_result(m.tls.m_ssl);
        // Separates a refused certificate from other handshake errors, which leave the verify
        // result at X509_V_OK.
        if (vr != X509_V_OK)
            mt_printf("%06ld smtp-h%04d> TLS: server certificate refused: %s\r\n", tick(), head(),
                      X509_verify_cert_error_string(vr));
        return -1;
    }
}

int smtp_StartTls(int index) {
    if (trace()) mt_printf("%06ld smtp-h%04d> smtp_StartTls!\r\n", tick(), head());
    // Relies on the EHLO reply still being in rcvBuffer. A server without STARTTLS makes the
    // delivery fail; the mail is not sent in plain text instead.
    if (!IsKeywordSupported(rcvBuffer, "STARTTLS")) {
        if (trace()) mt_printf("%06ld smtp-h%04d> received buffer has no STARTTLS!!\r\n", tick(), head());
        return -1;
    }
    std::snprintf(sndBuffer, sizeof sndBuffer, "STARTTLS\r\n");
    if (step(index, SMTP_STARTTLS) < 0) return -1;
    return OpenSSLConnect(index) == 0 ? 0 : -1;
}

// Sends length bytes of sndBuffer, or its text when length is negative. One deadline covers the
// whole block, as in send_plain.
int smtp_SendData_SSL(int index, int timeout_s, int length) {
    VmQueueMsg& m = vm_q.msg[index];
    int len = length < 0 ? static_cast<int>(strnlen(sndBuffer, sizeof sndBuffer)) : length;
    uint32_t start;
    set_current_time(&start);
    uint32_t secs = capped(static_cast<uint32_t>(timeout_s));
    int done = 0;
    bool read_first = false;  // the TLS layer must read before it can write on
    while (done < len) {
        int w = wait_fd(m.hSocket, !read_first, ms_left(start, secs));
        if (w < 0) {
            if (trace()) mt_printf("%06ld smtp-h%04d> smtp_SendData_SSL - select error %d(%d)!!\r\n", tick(), head(), -1, errno);
            return -1;
        }
        if (w == 0) {
            if (trace()) mt_printf("%06ld smtp-h%04d> smtp_SendData_SSL - timeout!!\r\n", tick(), head());
            return -1;
        }
        ERR_clear_error();
        // After a WANT result done is unchanged, so the retry passes the same data and length,
        // which SSL_write requires.
        int r = SSL_write(m.tls.m_ssl, sndBuffer + done, len - done);
        if (r > 0) {
            done += r;
            read_first = false;
            continue;
        }
        int e = SSL_get_error(m.tls.m_ssl, r);
        if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) {
            // TLS may have to read a protocol message before it can go on writing; waiting for
            // writability would then return at once and loop without progress.
            read_first = e == SSL_ERROR_WANT_READ;
            if (trace())
                mt_printf("%06ld smtp-h%04d> smtp_SendData_SSL - SSL_PROBLEM!!(SSL_ERROR_WANT_WRITE)\r\n", tick(), head());
            continue;
        }
        if (r < 0 || e == SSL_ERROR_SYSCALL) {
            if (trace()) mt_printf("%06ld smtp-h%04d> SSL_write - error %d!\r\n", tick(), head(), errno);
            // Reported as a broken link, so that no QUIT is tried over it.
            return -2;
        }
        if (trace()) mt_printf("%06ld smtp-h%04d> smtp_SendData_SSL - SSL_PROBLEM[%d]!!\r\n", tick(), head(), e);
        return -1;
    }
    return 0;
}

int smtp_ReceiveData_SSL(int index, int timeout_s) {
    VmQueueMsg& m = vm_q.msg[index];
    uint32_t start;
    set_current_time(&start);
    uint32_t secs = capped(static_cast<uint32_t>(timeout_s));
    int got = 0;
    for (;;) {
        // Bytes already decrypted inside the library do not show up in poll, so waiting for the
        // socket could time out with data at hand.
        if (SSL_pending(m.tls.m_ssl) == 0) {
            int w = wait_fd(m.hSocket, false, ms_left(start, secs));
            if (w < 0) {
                if (trace()) mt_printf("%06ld smtp-h%04d> smtp_ReceiveData_SSL - select error %d(%d)!\r\n", tick(), head(), -1, errno);
                return -1;
            }
            if (w == 0) {
                if (trace()) mt_printf("%06ld smtp-h%04d> smtp_ReceiveData_SSL - timeout!!\r\n", tick(), head());
                return -1;
            }
        }
        int room = SMTP_RCV_BUF - 1 - g_rcvLen;
        if (room <= 0) {
            if (trace()) mt_printf("%06ld smtp-h%04d> smtp_ReceiveData_SSL - LACK_OF_MEMORY!!\r\n", tick(), head());
            return -1;
        }
        ERR_clear_error();
        int r = SSL_read(m.tls.m_ssl, rcvBuffer + g_rcvLen, room < 1024 ? room : 1024);
        if (r > 0) {
            g_rcvLen += r;
            got += r;
            // Empties what is left of the current record before returning; smtp_Response then
            // looks for complete lines.
            if (SSL_pending(m.tls.m_ssl) > 0) continue;
            break;
        }
        int e = SSL_get_error(m.tls.m_ssl, r);
        if (r < 0 && trace()) mt_printf("%06ld smtp-h%04d> smtp_ReceiveData_SSL - error %d!\r\n", tick(), head(), errno);
        // The server has ended the TLS session in order. Data received before that is kept, and
        // without any the check below gives -1.
        if (e == SSL_ERROR_ZERO_RETURN) break;
        // An incomplete record or a message of the protocol itself yields no data yet, so the loop
        // waits on with the time left.
        if (e == SSL_ERROR_WANT_READ) continue;
        if (trace()) mt_printf("%06ld smtp-h%04d> smtp_ReceiveData_SSL - SSL_PROBLEM!![%d]\r\n", tick(), head(), e);
        return -1;
    }
    rcvBuffer[g_rcvLen] = 0;
    if (got == 0) {
        if (trace()) mt_printf("%06ld smtp-h%04d> smtp_ReceiveData_SSL - ZERO length!!\r\n", tick(), head());
        return -1;
    }
    return 0;
}

// May be called without TLS or twice: null pointers are skipped, and those freed are set to null.
// Setting m_ssl to null also puts the send and receive functions back on the plain route.
void CleanupOpenSSL(int index) {
    VmQueueMsg& m = vm_q.msg[index];
    if (trace()) mt_printf("%06ld smtp-h%04d> CleanupOpenSSL!\r\n", tick(), head());
    if (m.tls.m_ssl) {
        SSL_shutdown(m.tls.m_ssl);
        SSL_free(m.tls.m_ssl);
        m.tls.m_ssl = nullptr;
    }
    if (m.tls.m_ctx) {
        SSL_CTX_free(m.tls.m_ctx);
        m.tls.m_ctx = nullptr;
        // The library keeps its tables for the next delivery.
        ERR_clear_error();
    }
}

// ---- start-up and probe ----

void create_tls_dev_node(void) {
    const char* path = "/dev/urandom";
    // Opening the node is the test for its existence; when it opens, nothing is created.
    int fd = open(path, O_RDWR | O_NONBLOCK);
    if (fd >= 0) {
        close(fd);
        return;
    }
    std::printf("\r\n> create_tls_dev_node: %s... \r\n", path);
    // Major 1, minor 9 is the number of urandom on Linux, from which random bytes for TLS keys can
    // be read.
    mknod(path, S_IFCHR | 0770, makedev(1, 9));
}

// Stand-alone probe that prints its progress and leaves the mail queue alone. It returns 0 when
// the handshake succeeds and the certificate's subject can be read. server must be a dotted IPv4
// address, as names are not resolved.
int smtp_tls_ssl(const char* server) {
    in_addr a{};
    if (!server || inet_pton(AF_INET, server, &a) != 1) {
        std::printf("connect error\r\n");
        return -1;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) {
        std::printf("SSL_CTX_new error\r\n");
        return -1;
    }
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        std::printf("socket error\r\n");
        SSL_CTX_free(ctx);
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    // Port 465 expects TLS from the first byte, so the handshake follows the connect with no SMTP
    // command before it.
    sa.sin_port = htons(465);
    sa.sin_addr = a;
    int result = -1;
    SSL* ssl = nullptr;
    // The socket is left in blocking mode, so the system's own limits decide how long this and the
    // handshake may take.
    if (connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        std::printf("connect error\r\n");
    } else {
        std::printf("[%s]connecting server...\r\n", server);
        std::printf("randum generating...\r\n");
        RAND_status();
        std::printf("randum completed...\r\n");
        ssl = SSL_new(ctx);
        if (!ssl) {
            std::printf("SSL_new error, , errno[%d]\r\n", errno);
        } else {
            SSL_set_fd(ssl, s);
            if (SSL_connect(ssl) != 1) {
                std::fprintf(stderr, "SSL connect error@@@@\r\n");
                ERR_print_errors_fp(stderr);
                std::printf("SSL_connect error\r\n");
            } else {
                std::printf("SSL connect using algorithm parameter: %s\r\n",
                            SSL_CIPHER_get_name(SSL_get_current_cipher(ssl)));
                // This call returns a counted reference, which the X509_free below gives back.
                X509* cert = SSL_get1_peer_certificate(ssl);
                if (!cert) {
                    std::printf("cannot receive server cert!!\r\n");
                } else {
                    // With a null buffer the library allocates the string, so it has to be freed
                    // with OPENSSL_free.
                    char* subj = X509_NAME_oneline(X509_get_subject_name(cert), nullptr, 0);
                    if (subj) {
                        std::printf("\t subject: %s\r\n", subj);
                        OPENSSL_free(subj);
                        result = 0;
                    } else {
                        std::printf("cannot read the certificate's subject name\r\n");
                    }
                    X509_free(cert);
                }
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
        }
    }
    // Every way past the opening of the socket leads here, so socket and context are released on
    // success and failure alike.
    close(s);
    SSL_CTX_free(ctx);
    return result;
}
