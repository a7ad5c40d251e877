// Hosted packet-socket seam (see plat_raw.h): refused outside a board
// sandbox made by the launcher or the test harness.
#include "plat/plat_raw.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {
// Opens packet sockets only when the sandbox token in the environment equals the first line of the
// mark file. A missing or empty token or file means no, and plat_packet_socket then fails with
// EPERM.
constexpr const char* kSandboxMark = "/.zelk_sandbox";
constexpr const char* kSandboxEnv = "ZELK_SANDBOX";
}  // namespace

int plat_packet_allowed(void) {
    const char* token = std::getenv(kSandboxEnv);
    if (token == nullptr || token[0] == 0) return 0;
    char mark[128] = {0};
    int fd = open(kSandboxMark, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n = read(fd, mark, sizeof mark - 1);
    // The mark is read afresh for each request; nothing is cached.
    close(fd);
    if (n <= 0) return 0;
    mark[n] = 0;
    char* nl = std::strchr(mark, '\n');
    if (nl) *nl = 0;
    return std::strcmp(token, mark) == 0 ? 1 : 0;
}

int plat_packet_socket(int type, int ethertype) {
    if (!plat_packet_allowed()) {
        errno = EPERM;
        return -1;
    }
    // Packet sockets take the protocol in network byte order: 0x0800 is passed as bytes 08 00.
    return socket(AF_PACKET, type | SOCK_CLOEXEC, htons(static_cast<uint16_t>(ethertype)));
}
