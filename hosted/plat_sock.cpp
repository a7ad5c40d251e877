// Hosted socket seams (see plat_sock.h).
#include "plat/plat_sock.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

// Answers PLAT_SO_TCPBROKEN from the kernel's TCP_INFO and passes other options straight to
// getsockopt. The caller's buffer needs at least four bytes, and optlen is set to the size
// written.
int plat_getsockopt(int fd, int level, int optname, void* optval, socklen_t* optlen) {
    if (level != SOL_SOCKET || optname != PLAT_SO_TCPBROKEN)
        return getsockopt(fd, level, optname, optval, optlen);
    if (optval == nullptr || optlen == nullptr || *optlen < sizeof(uint32_t)) {
        errno = EINVAL;
        return -1;
    }
    tcp_info ti;
    std::memset(&ti, 0, sizeof ti);
    socklen_t tl = sizeof ti;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &ti, &tl) != 0) return -1;
    uint32_t v = 0;
    // CLOSE_WAIT, LAST_ACK, CLOSING and TIME_WAIT are reached only after the peer's FIN has
    // arrived. In the two FIN_WAIT states just this side has closed, so they still report 0.
    switch (ti.tcpi_state) {
        case TCP_ESTABLISHED:
        case TCP_SYN_SENT:
        case TCP_SYN_RECV:
        case TCP_FIN_WAIT1:
        case TCP_FIN_WAIT2:
            break;
        case TCP_CLOSE_WAIT:
        case TCP_LAST_ACK:
        case TCP_CLOSING:
        case TCP_TIME_WAIT:
            v |= PLAT_TCPBROKEN_PEER_CLOSED;
            break;
        default:  // TCP_CLOSE and anything unknown
            v |= PLAT_TCPBROKEN_FAILED;
            break;
    }
    std::memcpy(optval, &v, sizeof v);
    *optlen = sizeof v;
    return 0;
}
