// The SMTP reply reader: a server's reply as the dialogue takes it from the
// connection (multi-line replies, the final "ddd " line, the buffer limit),
// then the capability keywords looked up in it as the EHLO step does.
//
// Input: a byte choosing the expected code (200 + byte % 100), then the
// bytes the server sends before it closes the connection.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <initializer_list>

#include "fuzz/support/fuzz_board.h"
#include "voicemail/email_queue.h"
#include "voicemail/smtp_client.h"

void fuzz_target_init(void) {
    signal(SIGPIPE, SIG_IGN);
    smtp_set_wait_cap(1);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    int expected = 200 + in.u8() % 100;
    size_t n = in.n > 2 * SMTP_RCV_BUF ? 2 * SMTP_RCV_BUF : in.n;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    int big = 4 * SMTP_RCV_BUF;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    vm_q.msg[0].hSocket = sv[0];
    if (n) (void)!write(sv[1], in.p, n);
    shutdown(sv[1], SHUT_WR);
    smtp_Response(0, 1, expected);
    for (const char* kw : {"AUTH", "LOGIN", "PLAIN", "STARTTLS", "SIZE"}) IsKeywordSupported(rcvBuffer, kw);
    close(sv[0]);
    close(sv[1]);
    vm_q.msg[0].hSocket = -1;
    return 0;
}
