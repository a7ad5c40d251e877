// Board support library: raw frames, ARP resolution and ICMP echo on the
// board's interfaces (see brd_rawpkt.h).
#include "core/brd_rawpkt.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "core/board.h"
#include "plat/plat_raw.h"

// Builds raw Ethernet frames and exchanges them over packet sockets: UDP datagrams to a given MAC,
// ARP requests and ICMP echoes. A frame grows backwards: the payload is placed first, then UDP or
// ICMP, IP and Ethernet headers are put in front, each lowering start and raising len. The send
// table, the ARP table and the echo mutex are made on first use under s_make_lock and then guard
// their own users. ping holds the echo mutex while gethwaddress takes the ARP mutex, so new code
// must keep that order. Addresses stay in network order inside the tables and frames.
static_assert(XXX_PAYLOAD_OFF == 42, "payload sits behind Ethernet, IPv4 and UDP headers");
// 1500 bytes of Ethernet payload less 20 for the IPv4 header and 8 for the UDP header leave 1472.
static_assert(XXX_UDP_PAYLOAD_MAX == 1472, "largest datagram of one Ethernet frame");
static_assert(XXX_ETH_HLEN + XXX_ARP_LEN <= XXX_ARP_FRAME_LEN, "ARP request fits its frame");

// Null until xxx_initXSend has succeeded; users call that first and take the table's mutex
// afterwards.
XSendTable* g_tblXSend = nullptr;
XArpTable* g_tblArpSend = nullptr;
pthread_mutex_t* g_pmtxIcmpEcho = nullptr;
// Raised by ping under the echo mutex; it wraps from 65535 to 0.
uint16_t g_seqIcmpReq = 0;

namespace {

// The position is the interface number, also used as index into the send and ARP tables, so the
// order must not change.
constexpr const char* kIfNames[XXX_IF_COUNT] = {"eth0", "wan0", "eth1"};
constexpr std::array<uint8_t, 6> kBroadcast = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
// The extra byte is for the string terminator; only XICMP_PAYLOAD_LEN bytes go into the frame.
constexpr char kEchoPayload[XICMP_PAYLOAD_LEN + 1] = "abcdefghijklmnopqrstuvwabcdefghi";
constexpr const char* kIpConflict = "\n\r**** somebody use my ip address! ****\n\r";

// Guards the first making of each table (the tables' own mutexes are made
// with them).
std::mutex s_make_lock;

// Buffer of the echo wait; used under the echo mutex only.
std::array<uint8_t, XARP_BUF_LEN> s_echo_buf;

// Holds a mutex for the rest of the block, so the many early returns below release it too.
struct XLock {
    explicit XLock(pthread_mutex_t* m) : mtx(m) { pthread_mutex_lock(mtx); }
    ~XLock() { pthread_mutex_unlock(mtx); }
    XLock(const XLock&) = delete;
    XLock& operator=(const XLock&) = delete;
    pthread_mutex_t* mtx;
};

// Recursive because locked functions call others that lock again: ping calls xicmp_recvEchoReply,
// and gethwaddress calls xarp_recvArp. A plain mutex would block the thread on itself there. The
// attribute object is no longer needed once the mutex is made, so it is destroyed on success and
// failure alike.
int make_recursive_mutex(pthread_mutex_t* m) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return -1;
    int rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    if (rc == 0) rc = pthread_mutex_init(m, &attr);
    pthread_mutexattr_destroy(&attr);
    return rc == 0 ? 0 : -1;
}

void now_tv(struct timeval* tv) {
    // Monotonic: the control board sets the board's clock while it runs.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

// Index, IPv4 address (network order, 0 when it has none) and MAC of an
// interface; -1 when it does not exist.
int read_if(const char* name, int* index, uint32_t* ip, std::array<uint8_t, 6>* mac) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct ifreq ifr;
    xxx_memset(&ifr, 0, sizeof ifr);
    xxx_strcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    if (ioctl(fd, SIOCGIFINDEX, &ifr) != 0) {
        close(fd);
        return -1;
    }
    *index = ifr.ifr_ifindex;
    *ip = 0;
    // An interface without an IPv4 address isn't an error: ip stays 0 and the function still
    // succeeds. In the same way the MAC stays all zero if it can't be read.
    if (ioctl(fd, SIOCGIFADDR, &ifr) == 0 && ifr.ifr_addr.sa_family == AF_INET) {
        struct sockaddr_in sin;
        xxx_memcpy(&sin, &ifr.ifr_addr, sizeof sin);
        *ip = sin.sin_addr.s_addr;
    }
    mac->fill(0);
    xxx_strcpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    if (ioctl(fd, SIOCGIFHWADDR, &ifr) == 0) xxx_memcpy(mac->data(), ifr.ifr_hwaddr.sa_data, 6);
    close(fd);
    return 0;
}

// Serves both for binding, where mac is null and only protocol and interface index matter, and for
// sending, where mac is the destination.
struct sockaddr_ll link_addr(int ifindex, uint16_t ethertype, const uint8_t* mac) {
    struct sockaddr_ll sll;
    xxx_memset(&sll, 0, sizeof sll);
    sll.sll_family = AF_PACKET;
    sll.sll_protocol = htons(ethertype);
    sll.sll_ifindex = ifindex;
    sll.sll_halen = 6;
    if (mac) xxx_memcpy(sll.sll_addr, mac, 6);
    return sll;
}

// One's-complement sum of big-endian 16-bit words, odd byte padded.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t acc) {
    // Bytes 01 02 03 add 0x0102 and then 0x0300, giving 0x0402. The acc argument lets a sum go on
    // over several pieces, but only the last piece may have an odd length, since the padding would
    // shift the bytes after it.
    for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
    if (n & 1) acc += static_cast<uint32_t>(p[n - 1] << 8);
    return acc;
}

// Adds the carries back into the low 16 bits and inverts the result. For 0x2A345: 0xA345 + 2 =
// 0xA347, inverted 0x5CB8.
uint16_t fold(uint32_t acc) {
    while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
    return static_cast<uint16_t>(~acc & 0xFFFF);
}

// Milliseconds left of a wait started at t0, at least 0.
long ms_left(const struct timeval* t0, int timeout_ms) {
    struct timeval t1;
    now_tv(&t1);
    long left = timeout_ms - xxx_timeDiff(t0, &t1);
    return left > 0 ? left : 0;
}

// Waits until the socket has a frame or the wait is over.
void wait_readable(int fd, long ms) {
    struct pollfd pfd = {fd, POLLIN, 0};
    // The result isn't needed: after a frame, a timeout or a signal the caller reads again and
    // works out the time left anew.
    poll(&pfd, 1, static_cast<int>(ms));
}

// Opens a non-blocking socket bound to one interface and protocol, and records the interface's
// address and MAC as they are now; later changes don't reach the record. The caller owns the
// result. Null means failure, with the socket already closed.
XArpDev* alloc_device(const char* ifname, uint16_t ethertype) {
    if (ifname == nullptr) return nullptr;
    int index;
    uint32_t ip;
    std::array<uint8_t, 6> mac;
    if (read_if(ifname, &index, &ip, &mac) != 0) return nullptr;
    // Opened without a protocol and bound with it, so that frames of other
    // interfaces never queue up before the bind.
    int fd = plat_packet_socket(SOCK_RAW, 0);
    if (fd < 0) return nullptr;
    struct sockaddr_ll sll = link_addr(index, ethertype, nullptr);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&sll), sizeof sll) != 0 ||
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) != 0) {
        close(fd);
        return nullptr;
    }
    XArpDev* dev = new (std::nothrow) XArpDev;
    if (dev == nullptr) {
        close(fd);
        return nullptr;
    }
    dev->fd = fd;
    dev->ifindex = index;
    dev->ipaddr = ip;
    dev->mac = mac;
    return dev;
}

}  // namespace

// ---------------------------------------------------------------- helpers

void xxx_put16(uint8_t* buf, size_t off, uint16_t v) {
    // Writing single bytes gives network order on any host and works at odd offsets: 0x1234 is
    // stored as 12 34.
    buf[off] = static_cast<uint8_t>(v >> 8);
    buf[off + 1] = static_cast<uint8_t>(v);
}

void xxx_put32(uint8_t* buf, size_t off, uint32_t v) {
    xxx_put16(buf, off, static_cast<uint16_t>(v >> 16));
    xxx_put16(buf, off + 2, static_cast<uint16_t>(v));
}

uint16_t xxx_get16(const uint8_t* buf, size_t off) {
    return static_cast<uint16_t>(buf[off] << 8 | buf[off + 1]);
}

uint32_t xxx_get32(const uint8_t* buf, size_t off) {
    // The cast comes before the shift because a 16-bit value would be promoted to signed int, and
    // shifting a set top bit there could overflow.
    return static_cast<uint32_t>(xxx_get16(buf, off)) << 16 | xxx_get16(buf, off + 2);
}

// The shift is done in int, so the cast has to drop the surplus: 0x1234 becomes 0x123412, cut to
// 0x3412.
uint16_t xxx_intSwap(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

uint32_t xxx_longSwap(uint32_t v) {
    return (v << 24) | ((v << 8) & 0x00FF0000u) | ((v >> 8) & 0x0000FF00u) | (v >> 24);
}

void* xxx_memset(void* dst, int c, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    for (size_t i = 0; i < n; i++) d[i] = static_cast<uint8_t>(c);
    return dst;
}

void* xxx_memcpy(void* dst, const void* src, size_t n) {
    auto* d = static_cast<uint8_t*>(dst);
    const auto* s = static_cast<const uint8_t*>(src);
    // Copies upwards from the first byte, so the areas must not overlap with dst behind src.
    for (size_t i = 0; i < n; i++) d[i] = s[i];
    return dst;
}

// size counts the terminator: with size 4, "wan0" is cut to "wan". The result is terminated unless
// size is 0, when nothing is written.
char* xxx_strcpy(char* dst, const char* src, size_t size) {
    if (size == 0) return dst;
    size_t i = 0;
    for (; i + 1 < size && src[i] != 0; i++) dst[i] = src[i];
    dst[i] = 0;
    return dst;
}

// Walks the links themselves rather than the records, so an empty list needs no special case: the
// head pointer is then the link to fill. The record must not be in a list already, because its
// next is overwritten.
void xxx_enqueueOpts(XSendOpts** list, XSendOpts* rec) {
    rec->next = nullptr;
    while (*list) list = &(*list)->next;
    *list = rec;
}

// Unlinks the record without freeing it; it stays with the caller. A record that isn't in the list
// leaves everything unchanged.
void xxx_dequeueOpts(XSendOpts** list, XSendOpts* rec) {
    for (; *list; list = &(*list)->next)
        if (*list == rec) {
            *list = rec->next;
            rec->next = nullptr;
            return;
        }
}

XSendOpts* xxx_searchOptsByFd(XSendOpts* list, int fd) {
    for (; list; list = list->next)
        if (list->fd == fd) return list;
    return nullptr;
}

long xxx_timeDiff(const struct timeval* start, const struct timeval* end) {
    // Works in microseconds so that a borrow between the fields comes out right: from 1 s 900000
    // us to 2 s 100000 us is 1000000 - 800000 = 200000 us, or 200 ms. Fractions of a millisecond
    // are dropped.
    long long us = (static_cast<long long>(end->tv_sec) - start->tv_sec) * 1000000LL +
                   (static_cast<long long>(end->tv_usec) - start->tv_usec);
    return static_cast<long>(us / 1000);
}

const char* xxx_ifName(int ifno) {
    return (ifno >= 0 && ifno < XXX_IF_COUNT) ? kIfNames[ifno] : nullptr;
}

// ------------------------------------------------------- frames, checksums

uint16_t xxx_checkIp(const uint8_t* hdr, int nwords) {
    // nwords counts 16-bit words, so a 20-byte header needs 10. To make a checksum, the header's
    // checksum field must be 0 beforehand.
    return fold(sum16(hdr, static_cast<size_t>(nwords) * 2, 0));
}

uint16_t xxx_checksumBuff(const XFrame* f) {
    return fold(sum16(f->buf.data() + f->start, static_cast<size_t>(f->len), 0));
}

// Sums a pseudo header of both addresses, the protocol and the length before the segment, so that
// a datagram delivered to the wrong host is detected. src and dst must be in network order because
// their bytes are copied as they lie in memory. The 12 bytes are even in number, so the segment's
// words stay aligned.
uint16_t xxx_tcpCheck(const uint8_t* seg, size_t len, uint32_t src, uint32_t dst, uint8_t proto) {
    uint8_t pseudo[12];
    xxx_memcpy(pseudo, &src, 4);
    xxx_memcpy(pseudo + 4, &dst, 4);
    pseudo[8] = 0;
    pseudo[9] = proto;
    xxx_put16(pseudo, 10, static_cast<uint16_t>(len));
    return fold(sum16(seg, len, sum16(pseudo, sizeof pseudo, 0)));
}

uint16_t xxx_checksum(const XFrame* f, uint32_t src, uint32_t dst, uint8_t proto) {
    return xxx_tcpCheck(f->buf.data() + f->start, static_cast<size_t>(f->len), src, dst, proto);
}

void xxx_initFrame(XFrame* f) {
    // Leaves 42 bytes free in front for the headers. The old buffer content isn't cleared, since
    // start and len alone decide what is sent.
    f->start = XXX_PAYLOAD_OFF;
    f->len = 0;
}

int xxx_setPayload(XFrame* f, const void* payload, size_t len) {
    // An empty payload is allowed, even with a null pointer. On refusal the frame stays as it was.
    if (len > static_cast<size_t>(XXX_UDP_PAYLOAD_MAX) || (payload == nullptr && len > 0))
        return -1;
    xxx_initFrame(f);
    if (len) xxx_memcpy(f->buf.data() + f->start, payload, len);
    f->len = static_cast<int>(len);
    return 0;
}

int xxx_setupUDP(XFrame* f, uint16_t sport, uint16_t dport, uint32_t src, uint32_t dst,
                 bool with_checksum) {
    if (f->start < XXX_UDP_HLEN) return -1;
    // A 100-byte payload at offset 42 becomes a datagram at 34 with length 108. The length field
    // below is taken after this step, because it must include the header.
    f->start -= XXX_UDP_HLEN;
    f->len += XXX_UDP_HLEN;
    uint8_t* h = f->buf.data() + f->start;
    xxx_put16(h, 0, sport);
    xxx_put16(h, 2, dport);
    xxx_put16(h, 4, static_cast<uint16_t>(f->len));
    // The checksum field lies inside the summed range, so it must be 0 while the sum is made.
    xxx_put16(h, 6, 0);
    if (with_checksum) {
        uint16_t c = xxx_checksum(f, src, dst, XXX_PROTO_UDP);
        xxx_put16(h, 6, c == 0 ? 0xFFFF : c);  // 0 would mean "no checksum"
    }
    return 0;
}

int xxx_setupICMPEchoRequest(XFrame* f, uint16_t id, uint16_t seq) {
    if (f->start < XXX_ICMP_HLEN) return -1;
    f->start -= XXX_ICMP_HLEN;
    f->len += XXX_ICMP_HLEN;
    uint8_t* h = f->buf.data() + f->start;
    // Type 8 with code 0 is an echo request; the reply comes back with type 0.
    h[0] = 8;
    h[1] = 0;
    xxx_put16(h, 2, 0);
    xxx_put16(h, 4, id);
    xxx_put16(h, 6, seq);
    // Done last, since the sum covers the identifier, the sequence number and the payload. There
    // is no pseudo header in ICMP for IPv4.
    xxx_put16(h, 2, xxx_checksumBuff(f));
    return 0;
}

int xxx_setupIP(XFrame* f, uint8_t tos, uint16_t id, uint8_t ttl, uint8_t proto, uint32_t src,
                uint32_t dst) {
    if (f->start < XXX_IP_HLEN) return -1;
    f->start -= XXX_IP_HLEN;
    f->len += XXX_IP_HLEN;
    uint8_t* h = f->buf.data() + f->start;
    // Version 4 and a header length of five 32-bit words, that is 20 bytes without options.
    h[0] = 0x45;
    h[1] = tos;
    xxx_put16(h, 2, static_cast<uint16_t>(f->len));
    xxx_put16(h, 4, id);
    xxx_put16(h, 6, 0);
    h[8] = ttl;
    h[9] = proto;
    xxx_put16(h, 10, 0);
    xxx_memcpy(h + 12, &src, 4);
    xxx_memcpy(h + 16, &dst, 4);
    // Covers the header alone and must follow all its fields: a later change, even of the ttl,
    // would make the receiver drop the packet.
    xxx_put16(h, 10, xxx_checkIp(h, XXX_IP_HLEN / 2));
    return 0;
}

int xxx_setupETH(XFrame* f, const uint8_t* dst, const uint8_t* src, uint16_t type) {
    if (f->start < XXX_ETH_HLEN) return -1;
    // After UDP and IP headers this brings start to exactly 0: 42 - 8 - 20 - 14.
    f->start -= XXX_ETH_HLEN;
    f->len += XXX_ETH_HLEN;
    uint8_t* h = f->buf.data() + f->start;
    xxx_memcpy(h, dst, 6);
    xxx_memcpy(h + 6, src, 6);
    xxx_put16(h, 12, type);
    return 0;
}

// ------------------------------------------------------------- send table

int xxx_initXSend(void) {
    std::lock_guard<std::mutex> make(s_make_lock);
    if (g_tblXSend == nullptr) {
        XSendTable* t = new (std::nothrow) XSendTable;
        if (t == nullptr) return -12;
        if (make_recursive_mutex(&t->mtx) != 0) {
            delete t;
            return -1;
        }
        t->rawfd = -1;
        for (auto& e : t->ifs) e = nullptr;
        // Published only once the mutex works, so a failed attempt leaves the pointer null and the
        // next call starts afresh.
        g_tblXSend = t;
    }
    XSendTable* t = g_tblXSend;
    XLock lock(&t->mtx);
    if (t->rawfd < 0) {
        // Send only: no protocol, so nothing queues up on it.
        t->rawfd = plat_packet_socket(SOCK_RAW, 0);
        if (t->rawfd < 0) return -88;
    }
    for (int i = 0; i < XXX_IF_COUNT; i++) {
        if (t->ifs[i] != nullptr) continue;
        int index;
        uint32_t ip;
        std::array<uint8_t, 6> mac;
        // A missing interface is skipped, not reported; its slot stays null and users of the table
        // test for that.
        if (read_if(kIfNames[i], &index, &ip, &mac) != 0) continue;
        XSendIf* e = new (std::nothrow) XSendIf;
        XSendOpts* o = new (std::nothrow) XSendOpts;
        // Either allocation may have failed alone; deleting a null pointer does nothing, so both
        // can be released here.
        if (e == nullptr || o == nullptr) {
            delete e;
            delete o;
            return -12;
        }
        e->ifindex = index;
        e->ipaddr = ip;
        e->ipid = 1;
        e->mac = mac;
        e->opts = nullptr;
        // The default options are filed under the raw socket's descriptor, the key with which
        // sendtomac looks them up.
        o->fd = t->rawfd;
        o->tos = 0;
        o->ttl = XXX_TTL_BOARD;
        xxx_enqueueOpts(&e->opts, o);
        t->ifs[i] = e;
    }
    return 0;
}

// Hands the address out in host order although the table keeps it in network order. Either output
// may be null if it isn't wanted. Returns -1 if the table can't be set up and -2 for an interface
// that is unknown or absent.
int getlocaladdress(int ifno, uint8_t* mac, uint32_t* ip) {
    if (xxx_initXSend() != 0) return -1;
    XLock lock(&g_tblXSend->mtx);
    if (ifno < 0 || ifno >= XXX_IF_COUNT || g_tblXSend->ifs[ifno] == nullptr) return -2;
    const XSendIf* e = g_tblXSend->ifs[ifno];
    if (mac) xxx_memcpy(mac, e->mac.data(), 6);
    if (ip) *ip = ntohl(e->ipaddr);
    return 0;
}

// Sends a datagram as if it came from sock, but to a MAC chosen by the caller, so no ARP lookup
// takes place. Port, source address, type of service, ttl and checksum setting are read from the
// socket. Each failed check has its own negative code, except that -9 covers bad arguments, frame
// building and sending.
int sendtomac(int sock, int ifno, const void* payload, size_t len, int flags,
              const struct sockaddr* to, socklen_t tolen, const uint8_t* mac) {
    int type = 0, nocheck = 0, tos = 0, ttl = 0;
    socklen_t ol = sizeof type;
    if (getsockopt(sock, SOL_SOCKET, SO_TYPE, &type, &ol) != 0 || type != SOCK_DGRAM) return -1;
    ol = sizeof nocheck;
    if (getsockopt(sock, SOL_SOCKET, SO_NO_CHECK, &nocheck, &ol) != 0) return -2;
    ol = sizeof tos;
    if (getsockopt(sock, IPPROTO_IP, IP_TOS, &tos, &ol) != 0) return -3;
    ol = sizeof ttl;
    if (getsockopt(sock, IPPROTO_IP, IP_TTL, &ttl, &ol) != 0) return -4;
    struct sockaddr_in bound;
    xxx_memset(&bound, 0, sizeof bound);
    ol = sizeof bound;
    if (getsockname(sock, reinterpret_cast<struct sockaddr*>(&bound), &ol) != 0 ||
        bound.sin_family != AF_INET)
        return -5;

    if (xxx_initXSend() != 0) return -6;
    XSendTable* t = g_tblXSend;
    {
        // The lock ends with this block, so the plain sendto at the end doesn't hold up other
        // senders while it may block. Inside, it guards the interface record and its packet
        // counter.
        XLock lock(&t->mtx);
        if (ifno < 0 || ifno >= XXX_IF_COUNT) return -7;
        XSendIf* e = t->ifs[ifno];
        if (e == nullptr) return -8;
        struct sockaddr_in dst;
        if (to == nullptr || tolen < static_cast<socklen_t>(sizeof dst) || mac == nullptr ||
            len > static_cast<size_t>(XXX_UDP_PAYLOAD_MAX) || (payload == nullptr && len > 0))
            return -9;
        xxx_memcpy(&dst, to, sizeof dst);
        if (dst.sin_family != AF_INET) return -9;
        if (dst.sin_addr.s_addr != e->ipaddr) {
            const XSendOpts* o = xxx_searchOptsByFd(e->opts, t->rawfd);
            // A socket bound to any address has no source of its own, so the interface's address
            // is used. The UDP checksum and the IP header must both get this same value.
            uint32_t src =
                bound.sin_addr.s_addr != htonl(INADDR_ANY) ? bound.sin_addr.s_addr : e->ipaddr;
            // A 0 from the socket counts as "not set" and falls back to the table's options; the
            // ttl is treated alike.
            auto ftos = static_cast<uint8_t>(tos != 0 ? tos : (o ? o->tos : 0));
            auto fttl = static_cast<uint8_t>(ttl != 0 ? ttl : (o ? o->ttl : XXX_TTL_BOARD));
            XFrame f;
            if (xxx_setPayload(&f, payload, len) != 0 ||
                xxx_setupUDP(&f, ntohs(bound.sin_port), ntohs(dst.sin_port), src,
                             dst.sin_addr.s_addr, nocheck == 0) != 0 ||
                xxx_setupIP(&f, ftos, e->ipid++, fttl, XXX_PROTO_UDP, src, dst.sin_addr.s_addr) !=
                    0 ||
                xxx_setupETH(&f, mac, e->mac.data(), XXX_ETHTYPE_IP) != 0)
                return -9;
            struct sockaddr_ll sll = link_addr(e->ifindex, XXX_ETHTYPE_IP, mac);
            ssize_t n = sendto(t->rawfd, f.buf.data() + f.start, static_cast<size_t>(f.len),
                               flags, reinterpret_cast<struct sockaddr*>(&sll), sizeof sll);
            // Counts the whole frame, so 100 payload bytes return 142, whereas the plain path
            // below returns the payload length.
            return n > 0 ? static_cast<int>(n) : -9;
        }
    }
    // To the interface's own address: the socket sends it itself.
    return static_cast<int>(sendto(sock, payload, len, flags, to, tolen));
}

// ------------------------------------------------------------------- ARP

int xarp_initXArp(void) {
    // Makes the table only; the devices in it are opened by gethwaddress when an interface is
    // first used.
    std::lock_guard<std::mutex> make(s_make_lock);
    if (g_tblArpSend != nullptr) return 0;
    XArpTable* t = new (std::nothrow) XArpTable;
    if (t == nullptr) return -12;
    if (make_recursive_mutex(&t->mtx) != 0) {
        delete t;
        return -1;
    }
    for (auto& d : t->dev) d = nullptr;
    g_tblArpSend = t;
    return 0;
}

XArpDev* xarp_allocDevice(const char* ifname) { return alloc_device(ifname, XXX_ETHTYPE_ARP); }

int xarp_sendArp(XArpDev* dev, uint32_t target) {
    // Starts all zero, so the bytes behind the 28-byte ARP part are clean padding.
    std::array<uint8_t, XXX_ARP_FRAME_LEN> fr{};
    xxx_memcpy(fr.data(), kBroadcast.data(), 6);
    xxx_memcpy(fr.data() + 6, dev->mac.data(), 6);
    xxx_put16(fr.data(), 12, XXX_ETHTYPE_ARP);
    uint8_t* a = fr.data() + XXX_ETH_HLEN;
    xxx_put16(a, 0, 1);                // hardware type Ethernet
    xxx_put16(a, 2, XXX_ETHTYPE_IP);   // protocol type
    // Lengths of a MAC and of an IPv4 address; the offsets 8, 14, 18 and 24 below follow from
    // them.
    a[4] = 6;
    a[5] = 4;
    xxx_put16(a, 6, 1);                // request
    xxx_memcpy(a + 8, dev->mac.data(), 6);
    xxx_memcpy(a + 14, &dev->ipaddr, 4);
    xxx_memcpy(a + 18, kBroadcast.data(), 6);
    xxx_memcpy(a + 24, &target, 4);
    struct sockaddr_ll sll = link_addr(dev->ifindex, XXX_ETHTYPE_ARP, kBroadcast.data());
    ssize_t n = sendto(dev->fd, fr.data(), fr.size(), 0, reinterpret_cast<struct sockaddr*>(&sll),
                       sizeof sll);
    return n > 0 ? static_cast<int>(n) : -1;
}

// Reads waiting frames until one answers for target, then sleeps for the time left and tries
// again. The receive buffer belongs to the table, so the mutex is held for the whole wait and
// other ARP users queue behind it. Returns 0 with mac filled, or -7.
int xarp_recvArp(XArpDev* dev, uint32_t target, uint8_t* mac, int timeout_ms, int strict) {
    if (xarp_initXArp() != 0) return -7;
    XLock lock(&g_tblArpSend->mtx);
    uint8_t* b = g_tblArpSend->buf.data();
    struct timeval t0;
    now_tv(&t0);
    for (;;) {
        for (;;) {
            ssize_t n = recv(dev->fd, b, XARP_FRAME_MAX, MSG_DONTWAIT);
            if (n < 0) {
                // A signal only interrupts the read, so it is repeated. Other errors, including
                // "nothing waiting", lead on to the time check.
                if (errno == EINTR) continue;
                break;
            }
            if (n < XXX_ETH_HLEN + XXX_ARP_LEN) continue;
            const uint8_t* a = b + XXX_ETH_HLEN;
            // Accepts only replies (operation 2) for Ethernet and IPv4 with the usual address
            // lengths; the fixed offsets below hold for no other layout.
            if (xxx_get16(a, 6) != 2 || xxx_get16(a, 0) != 1 || a[4] != 6 || a[5] != 4) continue;
            if (std::memcmp(a + 14, &target, 4) != 0) continue;
            // Reached only when target is the board's own address, since the line before has
            // matched the sender to target. Such a reply means another host claims it.
            if (std::memcmp(a + 14, &dev->ipaddr, 4) == 0) {
                std::fputs(kIpConflict, stdout);
                std::fflush(stdout);
                continue;
            }
            if (std::memcmp(a + 24, &dev->ipaddr, 4) != 0) continue;
            // In strict mode the sender MAC inside the reply must equal the frame's Ethernet
            // source, which drops answers sent from another MAC.
            if (strict && std::memcmp(a + 8, b + 6, 6) != 0) continue;
            xxx_memcpy(mac, a + 8, 6);
            return 0;
        }
        long left = ms_left(&t0, timeout_ms);
        if (left <= 0) return -7;
        wait_readable(dev->fd, left);
    }
}

// The mode bits choose between sending a request alone and also waiting for the answer; a wait
// mode sends too. mac may be null only without a wait. The codes -1 to -7 tell which step failed.
int gethwaddress(int ifno, const struct sockaddr_in* target, uint8_t* mac, int mode,
                 int timeout_ms) {
    if ((mode & (XARP_MODE_SEND | XARP_MODE_WAIT | XARP_MODE_WAIT_STRICT)) == 0) return -1;
    bool wait = (mode & (XARP_MODE_WAIT | XARP_MODE_WAIT_STRICT)) != 0;
    if (wait && mac == nullptr) return -2;
    if (xarp_initXArp() != 0) return -3;
    XLock lock(&g_tblArpSend->mtx);
    if (ifno < 0 || ifno >= XARP_IF_COUNT) return -4;
    // A reference into the table, so the device opened on first use is kept for later calls. After
    // a failed opening it stays null and the next call tries again.
    XArpDev*& dev = g_tblArpSend->dev[ifno];
    if (dev == nullptr) dev = xarp_allocDevice(kIfNames[ifno]);
    if (dev == nullptr) return -5;
    if (target == nullptr) return -6;
    uint32_t ip = target->sin_addr.s_addr;
    // No answer would come for the board's own address, so a waiting caller gets the device's MAC
    // at once. Without a wait the request still goes out.
    if (wait && ip == dev->ipaddr) {
        xxx_memcpy(mac, dev->mac.data(), 6);
        return 0;
    }
    if (xarp_sendArp(dev, ip) < 0) return -6;
    if (!wait) return 0;
    if (timeout_ms <= 0) timeout_ms = 1;
    return xarp_recvArp(dev, ip, mac, timeout_ms, (mode & XARP_MODE_WAIT_STRICT) != 0) == 0 ? 0
                                                                                         : -7;
}

// ------------------------------------------------------------------- echo

int xicmp_initXIcmp(void) {
    std::lock_guard<std::mutex> make(s_make_lock);
    if (g_pmtxIcmpEcho != nullptr) return 0;
    auto* m = new (std::nothrow) pthread_mutex_t;
    if (m == nullptr) return -12;
    if (make_recursive_mutex(m) != 0) {
        delete m;
        return -1;
    }
    g_pmtxIcmpEcho = m;
    return 0;
}

// Bound to IPv4, so all IP frames of the interface arrive here, not just echo replies;
// xicmp_recvEchoReply has to sort them out.
XArpDev* xicmp_allocDevice(const char* ifname) { return alloc_device(ifname, XXX_ETHTYPE_IP); }

void xicmp_freeDevice(XArpDev* dev) {
    if (dev == nullptr) return;
    if (dev->fd >= 0) close(dev->fd);
    delete dev;
}

int xicmp_sendEchoRequest(XArpDev* dev, const uint8_t* dstmac, uint32_t target, uint16_t seq) {
    XFrame f;
    if (xxx_setPayload(&f, kEchoPayload, XICMP_PAYLOAD_LEN) != 0 ||
        xxx_setupICMPEchoRequest(&f, XICMP_ECHO_ID, seq) != 0 ||
        xxx_setupIP(&f, static_cast<uint8_t>(g_ucDSCP * 4), seq, XXX_TTL_BOARD, XXX_PROTO_ICMP,
                    dev->ipaddr, target) != 0 ||
        xxx_setupETH(&f, dstmac, dev->mac.data(), XXX_ETHTYPE_IP) != 0)
        return -1;
    struct sockaddr_ll sll = link_addr(dev->ifindex, XXX_ETHTYPE_IP, dstmac);
    ssize_t n = sendto(dev->fd, f.buf.data() + f.start, static_cast<size_t>(f.len), 0,
                       reinterpret_cast<struct sockaddr*>(&sll), sizeof sll);
    return n > 0 ? static_cast<int>(n) : -1;
}

int xicmp_recvEchoReply(XArpDev* dev, const uint8_t* srcmac, uint32_t target, uint16_t seq,
                        int timeout_ms) {
    if (xicmp_initXIcmp() != 0) return -1;
    XLock lock(g_pmtxIcmpEcho);
    uint8_t* b = s_echo_buf.data();
    struct timeval t0;
    now_tv(&t0);
    for (;;) {
        for (;;) {
            ssize_t n = recv(dev->fd, b, s_echo_buf.size(), MSG_DONTWAIT);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            // Makes sure that the fixed IP header was received before its length nibble is read.
            if (n < XXX_ETH_HLEN + XXX_IP_HLEN) continue;
            if (std::memcmp(b, dev->mac.data(), 6) != 0 || std::memcmp(b + 6, srcmac, 6) != 0 ||
                xxx_get16(b, 12) != XXX_ETHTYPE_IP)
                continue;
            const uint8_t* ip = b + XXX_ETH_HLEN;
            // IP options lengthen the header, so the ICMP part is found through this value: nibble
            // 5 means 20 bytes, 6 means 24. A value under 20 is malformed and skipped.
            int ihl = (ip[0] & 0x0F) * 4;
            if (ihl < XXX_IP_HLEN || ip[9] != XXX_PROTO_ICMP ||
                std::memcmp(ip + 12, &target, 4) != 0)
                continue;
            // A second length check, needed because options can push the ICMP header beyond what
            // the first check covered.
            if (n < XXX_ETH_HLEN + ihl + XXX_ICMP_HLEN) continue;
            const uint8_t* ic = ip + ihl;
            // The sequence number tells this reply from a late one to an earlier ping.
            if (ic[0] != 0 || xxx_get16(ic, 4) != XICMP_ECHO_ID || xxx_get16(ic, 6) != seq)
                continue;
            return 0;
        }
        long left = ms_left(&t0, timeout_ms);
        if (left <= 0) return -1;
        wait_readable(dev->fd, left);
    }
}

// Resolves the target's MAC by ARP, sends one echo request and waits for its reply. The mutex is
// held throughout, so pings run one after another. Returns 0 on a reply, -4 if the target is null
// or its MAC can't be found, and -6 if sending failed or no reply came.
int ping(int ifno, const struct sockaddr_in* target, int timeout_ms, int strict) {
    if (xicmp_initXIcmp() != 0) return -1;
    XLock lock(g_pmtxIcmpEcho);
    if (ifno < 0 || ifno >= XARP_IF_COUNT) return -2;
    // A new socket for each ping starts with an empty queue and is open before the request leaves,
    // so a quick reply isn't missed. It must be freed on each path from here on.
    XArpDev* dev = xicmp_allocDevice(kIfNames[ifno]);
    if (dev == nullptr) return -3;
    std::array<uint8_t, 6> mac{};
    // The ARP step has its own limit of 100 ms, which comes on top of timeout_ms.
    if (target == nullptr ||
        gethwaddress(ifno, target, mac.data(), strict ? XARP_MODE_WAIT | XARP_MODE_WAIT_STRICT
                                                      : XARP_MODE_WAIT,
                     100) != 0) {
        xicmp_freeDevice(dev);
        return -4;
    }
    uint16_t seq = ++g_seqIcmpReq;
    if (timeout_ms <= 0) timeout_ms = 1;
    int rc = -1;
    if (xicmp_sendEchoRequest(dev, mac.data(), target->sin_addr.s_addr, seq) > 0)
        rc = xicmp_recvEchoReply(dev, mac.data(), target->sin_addr.s_addr, seq, timeout_ms);
    xicmp_freeDevice(dev);
    return rc == 0 ? 0 : -6;
}
