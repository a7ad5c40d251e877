// Socket seams of the board program.
#pragma once
#include <sys/socket.h>

// The board kernel's socket-level option that reports a broken TCP
// connection: one 32-bit value, bit 0 set when the peer has closed its side,
// bit 1 set when the connection was reset or failed.
constexpr int PLAT_SO_TCPBROKEN = 0x8000;
constexpr unsigned PLAT_TCPBROKEN_PEER_CLOSED = 0x1;
constexpr unsigned PLAT_TCPBROKEN_FAILED = 0x2;

// getsockopt(2). On the board every option is the kernel's own; the hosted
// board serves PLAT_SO_TCPBROKEN at SOL_SOCKET from the host's TCP_INFO and
// passes every other option through.
int plat_getsockopt(int fd, int level, int optname, void* optval, socklen_t* optlen);
