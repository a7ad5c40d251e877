// The control-board peer: its own implementation of the link protocol's
// header, checksum, 16-bit message authenticator, acknowledgement,
// duplicate check and retransmission.
#include "tests/peer/tarn_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstring>

#include "link/pt_keys.h"

namespace tarnpeer {

namespace {

// Builds, seals and checks link protocol datagrams and exchanges them over one UDP socket. An
// outgoing packet runs from send through key_for and seal to send_raw; recv takes a datagram
// through parse and verify, then answers it and looks for a repeat. wait_answer loops over recv
// and sets other traffic aside in backlog_, and send_reliable loops over send and wait_answer. The
// sequence counter, the backlog and the table of last packets have no lock, so a Peer belongs to
// one thread at a time.
constexpr size_t kHdr = 14;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
void put16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x >> 8);
    v[at + 1] = static_cast<uint8_t>(x & 0xFF);
}

// 16-bit arithmetic of the authenticator, written with 32-bit sums.
struct Maa16 {
    // x and y are the running pair, v and w give the key of each block, s and t are the two
    // closing blocks. The masks a to d have no default and must be set before block is called.
    uint32_t x = 0, y = 0, v = 0, w = 0, s = 0, t = 0;
    uint32_t a, b, c, d;

    // Product modulo 65535: 2^16 counts as 1 there, so the high half is simply added to the low
    // one. 0x1234 * 0x100 = 0x123400 gives 0x12 + 0x3400 = 0x3412.
    static uint32_t m1(uint32_t p, uint32_t q) {
        uint32_t prod = p * q;
        uint32_t sum = (prod >> 16) + (prod & 0xFFFF);
        return (sum + (sum >> 16)) & 0xFFFF;  // end-around carry of one
    }
    // Product modulo 65534: 2^16 counts as 2, so the high half is doubled and each carry out of 16
    // bits adds 2. 0x8000 * 4 = 0x20000 gives 4.
    static uint32_t m2(uint32_t p, uint32_t q) {
        uint32_t prod = p * q;
        uint32_t twice = (prod >> 16) << 1;
        uint32_t d1 = ((twice & 0xFFFF) + ((twice >> 16) ? 2u : 0u)) & 0xFFFF;
        uint32_t sum = d1 + (prod & 0xFFFF);
        return ((sum & 0xFFFF) + ((sum >> 16) ? 2u : 0u)) & 0xFFFF;
    }
    // Byte conditioning of two 16-bit values; returns the pattern.
    static uint32_t byt(uint32_t* hi, uint32_t* lo) {
        // No byte leaves as 0x00 or 0xFF, since pat has its low bit set whenever it is used.
        // 0x00FF and 0x1200 become 0x01FC and 0x120D, with pattern 13 (binary 1101).
        uint32_t bytes[4] = {(*hi >> 8) & 0xFF, *hi & 0xFF, (*lo >> 8) & 0xFF, *lo & 0xFF};
        uint32_t pat = 0;
        for (int i = 0; i < 4; i++) {
            pat <<= 1;
            if (bytes[i] == 0x00) {
                pat |= 1;
                bytes[i] = pat;
            } else if (bytes[i] == 0xFF) {
                pat |= 1;
                bytes[i] = 0xFF - pat;
            }
        }
        *hi = (bytes[0] << 8) | bytes[1];
        *lo = (bytes[2] << 8) | bytes[3];
        return pat;
    }

    // Derives the six start values from even powers of j and odd powers of k, each taken under
    // both moduli and combined by XOR. The pairs are conditioned again before use, so no start
    // value holds a 0x00 or 0xFF byte.
    void prelude(uint32_t j, uint32_t k) {
        uint32_t pat = byt(&j, &k);
        uint32_t q = ((1 + pat) * (1 + pat)) & 0xFFFF;
        // Powers of J through both multiplications.
        uint32_t ja[9], jb[9];
        ja[2] = m1(j, j);
        jb[2] = m2(j, j);
        ja[4] = m1(ja[2], ja[2]);
        jb[4] = m2(jb[2], jb[2]);
        ja[6] = m1(ja[2], ja[4]);
        jb[6] = m2(jb[2], jb[4]);
        ja[8] = m1(ja[2], ja[6]);
        jb[8] = m2(jb[2], jb[6]);
        uint32_t ka[10], kb[10];
        ka[2] = m1(k, k);
        kb[2] = m2(k, k);
        ka[4] = m1(ka[2], ka[2]);
        kb[4] = m2(kb[2], kb[2]);
        ka[5] = m1(k, ka[4]);
        kb[5] = m2(k, kb[4]);
        ka[7] = m1(ka[2], ka[5]);
        kb[7] = m2(kb[2], kb[5]);
        ka[9] = m1(ka[2], ka[7]);
        kb[9] = m2(kb[2], kb[7]);
        uint32_t h4 = ja[4] ^ jb[4], h6 = ja[6] ^ jb[6], h8 = ja[8] ^ jb[8];
        uint32_t h5 = m2(ka[5] ^ kb[5], q);
        uint32_t h7 = ka[7] ^ kb[7], h9 = ka[9] ^ kb[9];
        byt(&h4, &h5);
        byt(&h6, &h7);
        byt(&h8, &h9);
        x = h4;
        y = h5;
        v = h6;
        w = h7;
        s = h8;
        t = h9;
    }

    void block(uint32_t m) {
        v = ((v << 1) | (v >> 15)) & 0xFFFF;
        uint32_t e = v ^ w;
        x ^= m;
        y ^= m;
        // f and g both need the old x and y, already mixed with m, so neither product may be
        // stored before both factors are ready.
        uint32_t f = (((e + y) & 0xFFFF) | a) & c;
        uint32_t g = (((e + x) & 0xFFFF) | b) & d;
        x = m1(x, f);
        y = m2(y, g);
    }
};

}  // namespace

AuthSettings default_auth() {
    // The values are positional and must follow the member order of AuthSettings: the four masks,
    // then the PPPP, MPMP and control keys.
    return AuthSettings{PT_MAC_MASK_A_DEFAULT, PT_MAC_MASK_B_DEFAULT, PT_MAC_MASK_C_DEFAULT,
                        PT_MAC_MASK_D_DEFAULT, PT_KEY_PPPP_DEFAULT, PT_KEY_MPMP_DEFAULT,
                        PT_KEY_CTRL_DEFAULT};
}

uint32_t ipv4(const char* dotted) {
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

uint16_t checksum(const uint8_t* pkt, size_t n) {
    uint64_t total = 0;
    size_t words = n / 2;
    for (size_t i = 0; i < words; i++) {
        // Words 5 and 6 are the checksum and the authenticator themselves. Leaving them out lets
        // the same sum be taken before they are filled in and again on a received packet.
        if (i == 5 || i == 6) continue;
        total += be16(pkt + 2 * i);
    }
    // An odd last byte counts as a low byte: 0x41 adds 0x0041, not 0x4100.
    if (n % 2 == 1) total += pkt[n - 1];
    // Two folds bring the carries back in: 0x2FFFF becomes 0x10001, then 0x10002, whose low half
    // 0x0002 is inverted to 0xFFFD.
    uint32_t folded = static_cast<uint32_t>((total >> 16) + (total & 0xFFFF));
    folded += folded >> 16;
    return static_cast<uint16_t>(~folded);
}

uint16_t authenticator(const uint8_t* pkt, size_t n, uint32_t key, bool partial, const AuthSettings& s) {
    size_t plen = be16(pkt + 4);
    size_t covered = kHdr + plen;
    if (covered > n) covered = n;
    // A partial authenticator covers the header and nine payload bytes. The rest of the payload
    // still counts through the checksum, which goes into both j and k.
    if (partial && plen >= 10) covered = 23;
    uint32_t k0 = key >> 24, k1 = (key >> 16) & 0xFF, k2 = (key >> 8) & 0xFF, k3 = key & 0xFF;
    uint32_t len = be16(pkt + 4), seq = be16(pkt + 6), ack = be16(pkt + 8), cks = be16(pkt + 10);
    uint32_t j = ((((k0 ^ k3) << 8) + (pkt[0] | pkt[2])) ^ (len & seq) ^ cks) & 0xFFFF;
    uint32_t k = ((((k1 ^ k2) << 8) + (pkt[1] | pkt[3])) ^ (len & ack) ^ cks) & 0xFFFF;
    Maa16 m;
    m.a = s.mask_a;
    m.b = s.mask_b;
    m.c = s.mask_c;
    m.d = s.mask_d;
    m.prelude(j, k);
    std::vector<uint32_t> blocks;
    // Blocks run from the end of the packet to its start. With 23 bytes covered, byte 22 comes
    // first, then words 10 to 7, then the header words 5 to 0; word 6 is the authenticator and is
    // left out.
    if (covered & 1) blocks.push_back(pkt[covered - 1]);
    for (size_t wi = covered / 2; wi > 7; wi--) blocks.push_back(be16(pkt + 2 * (wi - 1)));
    for (int wi = 5; wi >= 0; wi--) blocks.push_back(be16(pkt + 2 * wi));
    blocks.push_back(m.s);
    blocks.push_back(m.t);
    for (uint32_t b : blocks) m.block(b);
    return static_cast<uint16_t>(m.x ^ m.y);
}

uint32_t key_for(const Packet& p, uint32_t src, const AuthSettings& s) {
    // Both directions choose their key here: send passes the peer's own address, verify the source
    // of the datagram. An ACK or NAK without the partial flag uses the address as well.
    uint8_t cls = p.type >> 4;
    if (cls == 1 && (p.flags & (F_ACK | F_NAK)) && (p.flags & F_PARTIAL)) return s.key_ctrl;
    if (cls == 3) return s.key_pppp;
    if (cls == 4) return s.key_mpmp;
    return src;
}

std::vector<uint8_t> seal(Packet* p, uint32_t key, const AuthSettings& s) {
    std::vector<uint8_t> b(kHdr + p->payload.size(), 0);
    b[0] = p->version;
    b[1] = p->sender;
    b[2] = p->type;
    b[3] = p->flags;
    put16(b, 4, static_cast<uint16_t>(p->payload.size()));
    put16(b, 6, p->seq);
    put16(b, 8, p->ack);
    std::copy(p->payload.begin(), p->payload.end(), b.begin() + kHdr);
    // The order matters: the checksum covers the finished header and payload, and the
    // authenticator reads the stored checksum. Both results are also left in the packet for the
    // caller.
    p->checksum = checksum(b.data(), b.size());
    put16(b, 10, p->checksum);
    p->auth = authenticator(b.data(), b.size(), key, (p->flags & F_PARTIAL) != 0, s);
    put16(b, 12, p->auth);
    return b;
}

bool parse(const uint8_t* b, size_t n, Packet* p, bool* length_ok) {
    if (n < kHdr) return false;
    p->version = b[0];
    p->sender = b[1];
    p->type = b[2];
    p->flags = b[3];
    size_t plen = be16(b + 4);
    p->seq = be16(b + 6);
    p->ack = be16(b + 8);
    p->checksum = be16(b + 10);
    p->auth = be16(b + 12);
    if (length_ok) *length_ok = kHdr + plen == n;
    // A length field that disagrees with the datagram is not a failure here; the payload is the
    // shorter of the two. With 20 bytes received and a length of 10, six bytes are kept and
    // length_ok is false.
    size_t have = n - kHdr < plen ? n - kHdr : plen;
    p->payload.assign(b + kHdr, b + kHdr + have);
    return true;
}

bool verify(const uint8_t* b, size_t n, uint32_t src, const AuthSettings& s) {
    Packet p;
    bool len_ok = false;
    // The length test comes first, because the partial authenticator reads a fixed 23 bytes on the
    // word of the length field.
    if (!parse(b, n, &p, &len_ok) || !len_ok) return false;
    if (checksum(b, n) != p.checksum) return false;
    return authenticator(b, n, key_for(p, src, s), (p.flags & F_PARTIAL) != 0, s) == p.auth;
}

std::vector<uint8_t> tarn_msg(uint32_t call_id, uint8_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> m(9 + body.size());
    // The call id is copied in the host's byte order, while the body length is written high byte
    // first.
    std::memcpy(m.data(), &call_id, 4);
    m[4] = 0;
    m[5] = 2;
    m[6] = type;
    m[7] = static_cast<uint8_t>(body.size() >> 8);
    m[8] = static_cast<uint8_t>(body.size());
    std::copy(body.begin(), body.end(), m.begin() + 9);
    return m;
}

Peer::Peer(int fd, uint32_t own_addr, AuthSettings s) : fd_(fd), own_(own_addr), s_(s) {
    if (fd_ < 0) {
        err_ = "no socket";
        return;
    }
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Arrival times from the kernel: a busy test thread does not move them.
    setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMP, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kUnicastPort);
    a.sin_addr.s_addr = htonl(own_addr);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        err_ = std::string("bind: ") + strerror(errno);
        return;
    }
    in_addr ifa{};
    ifa.s_addr = htonl(own_addr);
    setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
    bound_ = true;
}

Peer::~Peer() {
    if (fd_ >= 0) close(fd_);
}

uint16_t Peer::next_seq() {
    // The first number handed out is 1, and 0xFFFF is skipped: 0xFFFE is followed by 0.
    counter_ = static_cast<uint16_t>(counter_ + 1);
    if (counter_ == 0xFFFF) counter_ = 0;
    return counter_;
}

uint16_t Peer::send(Packet* p, uint32_t dst, uint16_t port, bool keep_seq) {
    // The number has to be in place before sealing, as checksum and authenticator both cover it.
    // Type and flags must be final too, since they select the key.
    if (!keep_seq) p->seq = next_seq();
    std::vector<uint8_t> b = seal(p, key_for(*p, own_, s_), s_);
    send_raw(b, dst, port);
    return p->seq;
}

bool Peer::send_raw(const std::vector<uint8_t>& bytes, uint32_t dst, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(dst);
    return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(bytes.size());
}

uint16_t Peer::send_group(Packet* p) {
    p->flags |= F_MCAST;
    return send(p, kGroupAddr, kGroupPort);
}

void Peer::answer(const Received& r, bool ack) {
    Packet a;
    a.sender = 0x21;
    a.type = 0x12;
    // The partial flag is copied from the packet being answered, which makes key_for choose the
    // control key for this answer. Ack required is not set, so an answer asks for none itself.
    a.flags = static_cast<uint8_t>((ack ? F_ACK : F_NAK) | (r.pkt.flags & F_PARTIAL));
    a.ack = r.pkt.seq;
    send(&a, r.src, r.sport);
}

bool Peer::seen_before(const Received& r) {
    auto now = std::chrono::steady_clock::now();
    auto key = std::make_pair(r.src, r.sport);
    auto it = seen_.find(key);
    bool dup = it != seen_.end() && it->second.seq == r.pkt.seq && it->second.cks == r.pkt.checksum &&
               now - it->second.at < std::chrono::milliseconds(3000);
    // Only the latest packet of each source address and port is kept, and a repeat renews its
    // time. Copies at 0, 2 and 4 s are thus all repeats of the one before; another packet in
    // between ends the match.
    seen_[key] = Seen{r.pkt.seq, r.pkt.checksum, now};
    return dup;
}

bool Peer::recv(Received* r, int timeout_ms) {
    pollfd pf{fd_, POLLIN, 0};
    if (poll(&pf, 1, timeout_ms) <= 0) return false;
    uint8_t buf[2048];
    sockaddr_in from{};
    iovec iov{buf, sizeof buf};
    alignas(cmsghdr) uint8_t ctl[CMSG_SPACE(sizeof(timeval))];
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = ctl;
    mh.msg_controllen = sizeof ctl;
    ssize_t n = recvmsg(fd_, &mh, 0);
    if (n < 0) return false;
    *r = Received{};
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMP) {
            timeval tv;
            std::memcpy(&tv, CMSG_DATA(c), sizeof tv);
            r->arrived_us = static_cast<int64_t>(tv.tv_sec) * 1000000 + tv.tv_usec;
        }
    }
    r->raw.assign(buf, buf + n);
    r->src = ntohl(from.sin_addr.s_addr);
    r->sport = ntohs(from.sin_port);
    bool len_ok = false;
    // A datagram shorter than a header is still handed over, with its raw bytes and valid left
    // false, and is not answered.
    if (!parse(buf, static_cast<size_t>(n), &r->pkt, &len_ok)) return true;
    r->valid = verify(buf, static_cast<size_t>(n), r->src, s_);
    if (answer_ && (r->pkt.flags & F_ACKREQ)) {
        answer(*r, r->valid);
        // A packet that got a NAK is not remembered, so its good retransmission does not count as
        // a duplicate.
        if (r->valid) r->duplicate = seen_before(*r);
    }
    return true;
}

int Peer::wait_answer(uint16_t seq, int timeout_ms, Received* out) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return 0;
        Received r;
        // The wait is recomputed on each round, so other traffic cannot stretch the total time.
        if (!recv(&r, static_cast<int>(left.count()))) continue;
        bool answer = r.valid && (r.pkt.type >> 4) == 1 && (r.pkt.flags & (F_ACK | F_NAK)) && r.pkt.ack == seq;
        if (!answer) {
            backlog_.push_back(r);
            continue;
        }
        if (out) *out = r;
        return (r.pkt.flags & F_ACK) ? 1 : 2;
    }
}

bool Peer::send_reliable(Packet* p, uint32_t dst, int gap_ms, int* sends) {
    p->flags |= F_ACKREQ;
    p->seq = next_seq();
    int count = 0;
    for (int attempt = 0; attempt < 5; attempt++) {
        // All attempts keep one sequence number, so the receiver can recognize a retransmission as
        // the same packet.
        send(p, dst, kUnicastPort, true);
        count++;
        // A NAK returns from the wait early, so the next attempt follows at once; silence uses up
        // the whole gap.
        int a = wait_answer(p->seq, gap_ms);
        if (a == 1) {
            if (sends) *sends = count;
            return true;
        }
    }
    if (sends) *sends = count;
    return false;
}

}  // namespace tarnpeer
