// The message transfer to a voice server as a server's replies drive it:
// the dialogue's steps with the reply each awaits (USER, PASS, TYPE, PASV,
// STOR, the 150 and 226 of every message, QUIT), multi-line and broken
// replies, the data port of each 227 reply.
//
// Input: a byte choosing the number of messages to send (1 + byte % 3),
// then the server's lines, each sent once the board has read the one before
// and sends no message; after the last the server closes the connection.
// The board's data connections go to a listener of the target on
// 127.0.0.1:6800 ("227 ... (127,0,0,1,26,144)"); other ports are refused.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_board.h"
#include "voicemail/ftp_backup.h"
#include "voicemail/vm_store.h"

namespace {
constexpr uint16_t kDataPort = 6800;
int g_listen = -1;

std::vector<int> g_data;  // accepted data connections of this input

// Takes the board's data connections and reads what they carry; `close_all`
// ends them (the end of the input).
void serve_data_connections(bool close_all) {
    for (;;) {
        int fd = accept4(g_listen, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        g_data.push_back(fd);
    }
    char sink[16384];
    for (int fd : g_data)
        while (read(fd, sink, sizeof sink) > 0) {
        }
    if (!close_all) return;
    for (int fd : g_data) close(fd);
    g_data.clear();
}

void write_message(const char* path) {
    UsrFileInfo h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.callee, "2001\0\0", 6);
    std::memcpy(h.preamble, "empty", 5);
    std::string bytes(reinterpret_cast<const char*>(&h), sizeof h);
    bytes.append(800, '\xd5');
    fuzz_write_file(path, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
}  // namespace

void fuzz_target_init(void) {
    signal(SIGPIPE, SIG_IGN);
    Initialize_SpBackup_FtpCli();
    mkdir("/mnt/nand21", 0755);
    write_message("/mnt/nand21/5.usr");
    write_message("/mnt/nand21/6.usr");
    write_message("/mnt/nand21/7.usr");
    g_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(g_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(kDataPort);
    if (bind(g_listen, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(g_listen, 16) != 0) {
        std::perror("ftp_backup data listener");
        std::exit(1);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    const int messages = 1 + in.u8() % 3;
    size_t n = in.n > 65536 ? 65536 : in.n;
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
    fcntl(sv[1], F_SETFL, O_NONBLOCK);
    const uint8_t* next = in.p;
    const uint8_t* end = in.p + n;
    bool shut = false;

    FTPCliSock& s = gsFTPCliSock[0];
    s.kind = 1;
    s.ctrl_sock = sv[0];
    s.server_addr = sockaddr_in{};
    s.server_addr.sin_family = AF_INET;
    s.server_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s.server_addr.sin_port = htons(21);
    s.server_ip = INADDR_LOOPBACK;
    s.file_index = 0;
    s.file_count = messages;
    for (int i = 0; i < messages; i++) {
        s.file_names[i][0] = static_cast<char>('5' + i);
        s.file_names[i][1] = 0;
    }
    s.step = 0;
    s.cState = FTPCLI_C_CONTROL;

    char sink[4096];
    for (int round = 0; round < 100000 && s.cState.load() == FTPCLI_C_CONTROL; round++) {
        // As a server answers: the next line once the board has read the
        // last one and sends no message; the end of the input closes.
        int unread = 0;
        ioctl(sv[0], FIONREAD, &unread);
        if (unread == 0 && s.dState != FTPCLI_D_SEND && !shut) {
            if (next == end) {
                shutdown(sv[1], SHUT_WR);
                shut = true;
            } else {
                const void* lf = std::memchr(next, '\n', static_cast<size_t>(end - next));
                const uint8_t* stop = lf ? static_cast<const uint8_t*>(lf) + 1 : end;
                if (write(sv[1], next, static_cast<size_t>(stop - next)) > 0) next = stop;
            }
        }
        SpBackup_CmdProcess(0);
        if (s.cState.load() == FTPCLI_C_CONTROL && s.dState == FTPCLI_D_SEND) SpBackup_DataControl(0);
        while (read(sv[1], sink, sizeof sink) > 0) {
        }
        serve_data_connections(false);
    }
    if (s.cState.load() != FTPCLI_C_FREE) Clear_SpBackup_FtpCli(0);
    serve_data_connections(true);
    close(sv[1]);
    return 0;
}
