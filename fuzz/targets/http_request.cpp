// The web server's request reader on a connection slot, as the server
// thread serves it: the request line's tokens, GET names (pages with their
// variables, greetings, bundles, the log page), form POSTs (Content-Length,
// the Origin rule, the variables and their URL decoding) and multipart
// POSTs (boundary, part headers, file parts streamed in chunks), from a
// browser that sends the input and then closes its side.
//
// Input: a byte of choices (bit 0: a web password is set; bits 1-3: what
// the form handler answers; bits 4-6: what the upload handler answers; bit
// 7: the form handler redirects to the first value it was given),
// then the bytes the browser sends. The form and upload handlers are the
// target's own: they read everything the parser hands them and store
// nothing, so that no input changes what the next one finds.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "fuzz/support/fuzz_board.h"
#include "web/http_server.h"

namespace {
uint8_t g_choice = 0;
volatile uint32_t g_sink = 0;

void touch(const char* text) {
    if (text != nullptr) g_sink += static_cast<uint32_t>(std::strlen(text));
}

int32_t post_handler(HttpSocket*, HttpPostVars* vars) {
    static constexpr int32_t kResults[8] = {HTTP_POST_NONE,         HTTP_POST_AUTHENTICATED, HTTP_POST_AUTH_REFUSED,
                                            HTTP_POST_PASSWORD_ON,  HTTP_POST_PASSWORD_OFF,  HTTP_POST_SEND_FILE,
                                            HTTP_POST_NONE,         HTTP_POST_NONE};
    for (int i = 0; i < vars->count; i++) {
        touch(vars->pairs[i].name);
        touch(vars->pairs[i].value);
    }
    if (vars->count > 0 && (g_choice & 0x80)) std::snprintf(vars->redirect, sizeof vars->redirect, "%s", vars->pairs[0].value);
    return kResults[(g_choice >> 1) & 7];
}

int32_t upload_handler(uint32_t, uint32_t, const char* name, uint8_t, const uint8_t* data, uint32_t len) {
    static constexpr int32_t kResults[8] = {1, 0, 2, 3, 4, -1, 1, 1};
    touch(name);
    for (uint32_t i = 0; i < len; i++) g_sink += data[i];
    return kResults[(g_choice >> 4) & 7];
}

void put(const char* path, const std::string& text) {
    fuzz_write_file(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

HttpSocket g_slot;
}  // namespace

void fuzz_target_init(void) {
    signal(SIGPIPE, SIG_IGN);
    mkdir("/home/http", 0755);
    put("/home/http/index.htm", "<html>$$VERSION$$ $$IPADDRESS$$ $$unclosed</html>");
    put("/home/http/password.htm", "<html>LOGIN $$PWON$$</html>");
    put("/home/http/a.js", "var v=\"$$WEBCOLOUR$$\";$");
    put("/home/http/style.css", "b{}");
    put("/home/http/log.htm", "<html>%d faults <input %s><input %s><input %s>");
    mkdir("/mnt/nand1", 0755);
    mkdir("/mnt/nand1/stg", 0755);
    put("/mnt/nand1/stg/1_5.sys", std::string(300, '\xd5'));
    HttpPostRegister(post_handler);
    HttpFileUploadRegister(upload_handler);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    g_choice = in.u8();
    size_t n = in.n > 65536 ? 65536 : in.n;
    g_bAuthenticationOn = (g_choice & 1) ? 1 : 0;
    g_dwAuthenticatedNode = 0;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv) != 0) return 0;
    int big = 1 << 20;
    setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    size_t put_n = 0;
    while (put_n < n) {
        ssize_t w = write(sv[1], in.p + put_n, n - put_n);
        if (w <= 0) break;
        put_n += static_cast<size_t>(w);
    }
    shutdown(sv[1], SHUT_WR);

    FuzzNoSleep quick;
    std::memset(&g_slot, 0, sizeof g_slot);
    g_slot.iSocket = sv[0];
    g_slot.hssState = HTTPSOCKETSTATE_RECEIVING;
    g_slot.dwExpiryTime = http_now() + HTTP_IDLE_SECONDS;
    // A closed browser side stays readable: the server serves the slot
    // again and again until the buffer limit or its deadline ends it.
    int idle = 0;
    char answer[8192];
    for (int round = 0; round < 8192 && g_slot.hssState != HTTPSOCKETSTATE_NOTINUSE; round++) {
        bool sending = g_slot.hssState == HTTPSOCKETSTATE_SENDING;
        if (!sending) {
            int avail = 0;
            ioctl(sv[0], FIONREAD, &avail);
            if (avail == 0 && ++idle > 12) break;
        }
        _HttpProcessSocket(&g_slot, !sending, sending);
        while (read(sv[1], answer, sizeof answer) > 0) {
        }
    }
    if (g_slot.hssState != HTTPSOCKETSTATE_NOTINUSE) _HttpCloseSocket(&g_slot);
    close(sv[1]);
    g_bAuthenticationOn = 0;
    return 0;
}
