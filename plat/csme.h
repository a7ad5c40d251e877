// The CSME socket seam, used only by the DSP library's CSME adapter. On the
// board each call is the plain system call on the kernel's CSME socket
// family. On the hosted board, where that family does not exist, the socket
// is an AF_UNIX SOCK_SEQPACKET connection to the simulated DSP that carries
// the same records: one packet per message, made of a small record header,
// the 24-byte address and 0 to 11 frames of 1508 bytes.
#pragma once
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>

// Listening address of the simulated DSP in the board's network namespace
// (an abstract AF_UNIX name: one per namespace).
constexpr const char CSME_HOSTED_NAME[] = "zelk-dsp-csme";

// Record header of the hosted transport.
struct CsmeHostedHdr {
    uint32_t type;    // CSME_REC_FRAMES or CSME_REC_TARGET
    uint32_t frames;  // frames that follow the address (0 to 11)
};
static_assert(sizeof(CsmeHostedHdr) == 8, "hosted CSME record header is 8 bytes");
constexpr uint32_t CSME_REC_FRAMES = 1;  // address, then frames
constexpr uint32_t CSME_REC_TARGET = 2;  // a target option (16 bytes) follows

int csme_socket(int domain, int type, int protocol);
int csme_setsockopt(int fd, int level, int name, const void* value, socklen_t len);
// The name is the 24-byte address; one 1508-byte vector per frame (1 to 11).
ssize_t csme_sendmsg(int fd, const struct msghdr* msg, int flags);
// Fills the name with the 24-byte address, the vectors with the frames, and
// puts the frame count into the first 32-bit word of the control buffer.
ssize_t csme_recvmsg(int fd, struct msghdr* msg, int flags);
// Wakes a reader blocked on the socket (before it is closed).
int csme_shutdown(int fd);
int csme_close(int fd);
