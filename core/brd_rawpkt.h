// Board support library: raw Ethernet frames on the board's interfaces.
// sendtomac sends a bound UDP socket's datagram as a whole
// Ethernet/IPv4/UDP frame to a given MAC (no ARP, no routing);
// gethwaddress resolves an IPv4 address with ARP; ping sends one ICMP echo
// request and waits for its reply. The xxx_ helpers build the frames.
//
// Lock order: the tables' creation lock before a table's mtx; ping holds
// g_pmtxIcmpEcho while it resolves the target (g_tblArpSend->mtx). The send
// table's mtx is a leaf.
#pragma once
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <cstddef>
#include <cstdint>

// Interfaces by number: 0 "eth0", 1 "wan0", 2 "eth1" (ARP and echo use 0
// and 1 only).
constexpr int XXX_IF_COUNT = 3;
constexpr int XARP_IF_COUNT = 2;

constexpr int XXX_ETH_HLEN = 14;
constexpr int XXX_IP_HLEN = 20;
constexpr int XXX_UDP_HLEN = 8;
constexpr int XXX_ICMP_HLEN = 8;
constexpr int XXX_ARP_LEN = 28;
constexpr int XXX_ARP_FRAME_LEN = 60;  // ARP request padded with zeros
constexpr int XXX_PAYLOAD_OFF = XXX_ETH_HLEN + XXX_IP_HLEN + XXX_UDP_HLEN;  // 42
constexpr int XXX_FRAME_MAX = 1514;
constexpr int XXX_UDP_PAYLOAD_MAX = XXX_FRAME_MAX - XXX_PAYLOAD_OFF;  // 1472

constexpr uint16_t XXX_ETHTYPE_IP = 0x0800;
constexpr uint16_t XXX_ETHTYPE_ARP = 0x0806;
constexpr uint8_t XXX_PROTO_ICMP = 1;
constexpr uint8_t XXX_PROTO_UDP = 17;
constexpr uint8_t XXX_TTL_BOARD = 128;
constexpr uint16_t XICMP_ECHO_ID = 62810;  // 0xF55A
constexpr int XICMP_PAYLOAD_LEN = 32;
constexpr int XARP_BUF_LEN = 4096;
constexpr int XARP_FRAME_MAX = 256;  // longest ARP frame looked at

// gethwaddress modes
constexpr int XARP_MODE_SEND = 0x1;
constexpr int XARP_MODE_WAIT = 0x2;
constexpr int XARP_MODE_WAIT_STRICT = 0x4;

// Option record of a socket on an interface entry.
struct XSendOpts {
    XSendOpts* next;
    int fd;
    uint8_t tos;
    uint8_t ttl;
};

// Interface entry of the send table; address and MAC read when it is made.
struct XSendIf {
    int ifindex;
    uint32_t ipaddr;  // network order
    uint16_t ipid;    // next IP identification
    std::array<uint8_t, 6> mac;
    XSendOpts* opts;
};

struct XSendTable {
    pthread_mutex_t mtx;  // recursive
    int rawfd;            // packet socket for IPv4 frames, -1 until opened
    XSendIf* ifs[XXX_IF_COUNT];
};

// ARP device (ping makes echo devices of the same shape).
struct XArpDev {
    int fd;           // packet socket bound to the interface and one type
    int ifindex;
    uint32_t ipaddr;  // network order
    std::array<uint8_t, 6> mac;
};

struct XArpTable {
    pthread_mutex_t mtx;  // recursive
    std::array<uint8_t, XARP_BUF_LEN> buf;
    XArpDev* dev[XARP_IF_COUNT];
};

extern XSendTable* g_tblXSend;
extern XArpTable* g_tblArpSend;
extern pthread_mutex_t* g_pmtxIcmpEcho;
extern uint16_t g_seqIcmpReq;

// Frame under construction: payload at XXX_PAYLOAD_OFF, each builder
// steps `start` back by its header and adds it to `len`.
struct XFrame {
    std::array<uint8_t, XXX_FRAME_MAX> buf;
    int start;
    int len;
};

// Operations
int sendtomac(int sock, int ifno, const void* payload, size_t len, int flags,
              const struct sockaddr* to, socklen_t tolen, const uint8_t* mac);
int gethwaddress(int ifno, const struct sockaddr_in* target, uint8_t* mac, int mode,
                 int timeout_ms);
int ping(int ifno, const struct sockaddr_in* target, int timeout_ms, int strict);
// MAC and IPv4 (host order) of an interface entry; 0, -1 no send table, -2
// other interface (or no entry for it).
int getlocaladdress(int ifno, uint8_t* mac, uint32_t* ip);

// Tables
int xxx_initXSend(void);
int xarp_initXArp(void);
int xicmp_initXIcmp(void);
const char* xxx_ifName(int ifno);

// Devices
XArpDev* xarp_allocDevice(const char* ifname);
XArpDev* xicmp_allocDevice(const char* ifname);
void xicmp_freeDevice(XArpDev* dev);
// ARP request for `target` (network order) to the broadcast address: the
// bytes sent or -1.
int xarp_sendArp(XArpDev* dev, uint32_t target);
// Waits for a reply from `target`: 0 with the MAC, -7 after the time-out.
int xarp_recvArp(XArpDev* dev, uint32_t target, uint8_t* mac, int timeout_ms, int strict);
int xicmp_sendEchoRequest(XArpDev* dev, const uint8_t* dstmac, uint32_t target, uint16_t seq);
// 0 when the matching echo reply came within the time-out, else -1.
int xicmp_recvEchoReply(XArpDev* dev, const uint8_t* srcmac, uint32_t target, uint16_t seq,
                        int timeout_ms);

// Frame builders (addresses in network order, ports in host order); 0, or
// -1 when the header does not fit in front of the frame.
void xxx_initFrame(XFrame* f);
int xxx_setPayload(XFrame* f, const void* payload, size_t len);
int xxx_setupETH(XFrame* f, const uint8_t* dst, const uint8_t* src, uint16_t type);
int xxx_setupIP(XFrame* f, uint8_t tos, uint16_t id, uint8_t ttl, uint8_t proto, uint32_t src,
                uint32_t dst);
int xxx_setupUDP(XFrame* f, uint16_t sport, uint16_t dport, uint32_t src, uint32_t dst,
                 bool with_checksum);
int xxx_setupICMPEchoRequest(XFrame* f, uint16_t id, uint16_t seq);

// Internet checksums, ready to store with xxx_put16.
uint16_t xxx_checkIp(const uint8_t* hdr, int nwords);
uint16_t xxx_checksumBuff(const XFrame* f);
uint16_t xxx_tcpCheck(const uint8_t* seg, size_t len, uint32_t src, uint32_t dst, uint8_t proto);
uint16_t xxx_checksum(const XFrame* f, uint32_t src, uint32_t dst, uint8_t proto);

// Byte order
void xxx_put16(uint8_t* buf, size_t off, uint16_t v);
void xxx_put32(uint8_t* buf, size_t off, uint32_t v);
uint16_t xxx_get16(const uint8_t* buf, size_t off);
uint32_t xxx_get32(const uint8_t* buf, size_t off);
uint16_t xxx_intSwap(uint16_t v);
uint32_t xxx_longSwap(uint32_t v);

// Byte loops; xxx_strcpy copies at most size-1 bytes and always ends with a NUL.
void* xxx_memset(void* dst, int c, size_t n);
void* xxx_memcpy(void* dst, const void* src, size_t n);
char* xxx_strcpy(char* dst, const char* src, size_t size);

// Option lists
void xxx_enqueueOpts(XSendOpts** list, XSendOpts* rec);
void xxx_dequeueOpts(XSendOpts** list, XSendOpts* rec);
XSendOpts* xxx_searchOptsByFd(XSendOpts* list, int fd);

// Milliseconds from start to end, rounded toward zero.
long xxx_timeDiff(const struct timeval* start, const struct timeval* end);
