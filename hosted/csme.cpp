// Hosted CSME socket: an AF_UNIX SOCK_SEQPACKET connection to the simulated
// DSP carrying the records of the board kernel's CSME socket family.
#include "plat/csme.h"

#include <poll.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <vector>

#include "VAPI/csme/csme_wire.h"

namespace {
// Size of the largest record: header, address and CSME_MAX_FRAMES frames. A SOCK_SEQPACKET receive
// discards what its buffer can't hold, so a smaller buffer would cut a full group.
constexpr size_t kRecMax = sizeof(CsmeHostedHdr) + sizeof(SCsmeSockAddr) +
                           static_cast<size_t>(CSME_MAX_FRAMES) * CSME_FRAME_SIZE;
}

int csme_socket(int domain, int type, int protocol) {
    if (domain != CSME_AF || type != SOCK_RAW || protocol != CSME_ETH_PROTO) {
        errno = EAFNOSUPPORT;
        return -1;
    }
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    // Starting at sun_path + 1 leaves a zero first byte, which puts the name in Linux's abstract
    // namespace, with no socket file. The length counts that zero but not the string's terminator:
    // a 5-character name gives the path offset plus 6. DspSim::start() must build the same bytes
    // and length, or connect() finds no listener.
    std::memcpy(a.sun_path + 1, CSME_HOSTED_NAME, sizeof CSME_HOSTED_NAME - 1);
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 +
                                           sizeof CSME_HOSTED_NAME - 1);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&a), len) != 0) {
        int e = errno;
        close(fd);
        errno = e;  // no DSP on this board
        return -1;
    }
    return fd;
}

// Sends the option to the peer as a record of its own, with a frame count of 0. DspSim::run()
// stores it and takes the interface index for its own addresses from it.
int csme_setsockopt(int fd, int level, int name, const void* value, socklen_t len) {
    if (level != CSME_SOL || name != CSME_OPT_TARGET || value == nullptr ||
        len != sizeof(SCsmeTargetOpt)) {
        errno = ENOPROTOOPT;
        return -1;
    }
    uint8_t rec[sizeof(CsmeHostedHdr) + sizeof(SCsmeTargetOpt)];
    CsmeHostedHdr h{CSME_REC_TARGET, 0};
    std::memcpy(rec, &h, sizeof h);
    std::memcpy(rec + sizeof h, value, sizeof(SCsmeTargetOpt));
    ssize_t n = send(fd, rec, sizeof rec, MSG_NOSIGNAL);
    return n == static_cast<ssize_t>(sizeof rec) ? 0 : -1;
}

ssize_t csme_sendmsg(int fd, const struct msghdr* msg, int flags) {
    if (msg == nullptr || msg->msg_name == nullptr || msg->msg_namelen != sizeof(SCsmeSockAddr) ||
        msg->msg_iov == nullptr || msg->msg_iovlen < 1 || msg->msg_iovlen > CSME_MAX_FRAMES) {
        errno = EINVAL;
        return -1;
    }
    for (size_t i = 0; i < msg->msg_iovlen; i++)
        if (msg->msg_iov[i].iov_base == nullptr || msg->msg_iov[i].iov_len != CSME_FRAME_SIZE) {
            errno = EINVAL;
            return -1;
        }
    CsmeHostedHdr h{CSME_REC_FRAMES, static_cast<uint32_t>(msg->msg_iovlen)};
    struct iovec v[2 + CSME_MAX_FRAMES];
    v[0].iov_base = &h;
    v[0].iov_len = sizeof h;
    // Header, address and frames are gathered into one sendmsg(), so they arrive as one record;
    // that is why v has two entries more than the frame limit.
    v[1].iov_base = msg->msg_name;
    v[1].iov_len = sizeof(SCsmeSockAddr);
    for (size_t i = 0; i < msg->msg_iovlen; i++) v[2 + i] = msg->msg_iov[i];
    struct msghdr m;
    std::memset(&m, 0, sizeof m);
    m.msg_iov = v;
    m.msg_iovlen = 2 + msg->msg_iovlen;
    ssize_t n = sendmsg(fd, &m, (flags & MSG_DONTWAIT) | MSG_NOSIGNAL);
    // The board's socket queues a burst of commands; here the simulated
    // DSP may lag behind a burst, so a full buffer is waited out briefly.
    for (int tries = 0; n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && tries < 20; tries++) {
        struct pollfd p = {fd, POLLOUT, 0};
        // Twenty waits of up to 100 ms make about 2 seconds, after which the caller gets the
        // EAGAIN.
        poll(&p, 1, 100);
        n = sendmsg(fd, &m, (flags & MSG_DONTWAIT) | MSG_NOSIGNAL);
    }
    if (n < 0) return -1;
    // The caller counts frame bytes alone: two frames sent give 2 * CSME_FRAME_SIZE.
    return n - static_cast<ssize_t>(sizeof h + sizeof(SCsmeSockAddr));
}

ssize_t csme_recvmsg(int fd, struct msghdr* msg, int flags) {
    if (msg == nullptr) {
        errno = EINVAL;
        return -1;
    }
    thread_local std::vector<uint8_t> buf(kRecMax);
    ssize_t n = recv(fd, buf.data(), buf.size(), flags & MSG_DONTWAIT);
    if (n == 0) {
        // The simulated DSP has gone (the board's socket never ends): a
        // reader that keeps waiting for it must not spin.
        poll(nullptr, 0, 100);
        return 0;
    }
    if (n < 0) return n;
    CsmeHostedHdr h;
    size_t head = sizeof h + sizeof(SCsmeSockAddr);
    // A shorter record leaves h unset. The length test comes first in the condition below, so h is
    // not read then.
    std::memcpy(&h, buf.data(), n >= static_cast<ssize_t>(sizeof h) ? sizeof h : 0);
    // A record that is not a whole group of frames is refused.
    if (static_cast<size_t>(n) < head || h.type != CSME_REC_FRAMES || h.frames > CSME_MAX_FRAMES ||
        static_cast<size_t>(n) != head + static_cast<size_t>(h.frames) * CSME_FRAME_SIZE) {
        errno = EPROTO;
        return -1;
    }
    if (msg->msg_name && msg->msg_namelen > 0) {
        size_t nl = msg->msg_namelen < sizeof(SCsmeSockAddr) ? msg->msg_namelen : sizeof(SCsmeSockAddr);
        std::memcpy(msg->msg_name, buf.data() + sizeof h, nl);
        msg->msg_namelen = static_cast<socklen_t>(nl);
    }
    // Frames into the vectors, as many as they hold.
    size_t done = 0, total = static_cast<size_t>(h.frames) * CSME_FRAME_SIZE;
    // With three frames received and two one-frame vectors, the loop stops after two frames. The
    // third is lost, MSG_TRUNC is set in msg_flags, and the result is two frames' bytes, or three
    // if the caller passed MSG_TRUNC.
    for (size_t i = 0; msg->msg_iov && i < msg->msg_iovlen && done < total; i++) {
        size_t k = msg->msg_iov[i].iov_len < total - done ? msg->msg_iov[i].iov_len : total - done;
        std::memcpy(msg->msg_iov[i].iov_base, buf.data() + head + done, k);
        done += k;
    }
    if (msg->msg_control) {
        // The frame count is written as a bare 32-bit number, with no cmsghdr before it.
        uint32_t count = h.frames;
        std::memcpy(msg->msg_control, &count, sizeof count);
    }
    msg->msg_flags = done < total ? MSG_TRUNC : 0;
    return static_cast<ssize_t>((flags & MSG_TRUNC) ? total : done);
}

// Wakes a reader blocked in csme_recvmsg(), which then returns 0, while the descriptor stays valid
// until csme_close().
int csme_shutdown(int fd) { return shutdown(fd, SHUT_RDWR); }

int csme_close(int fd) { return close(fd); }
