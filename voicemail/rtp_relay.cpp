// RTP relay registration and DSP packet path (see rtp_relay.h).
#include "voicemail/rtp_relay.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "core/board.h"
#include "core/lines.h"
#include "core/netident.h"
#include "core/tarn_handlers.h"
#include "plat/plat_netc.h"
#include "voicemail/dsp_setup.h"

// Registers UDP sockets with the kernel's relay device and keeps their descriptors per channel in
// g_tblDspInfo and g_stRelayMC. csp_initRelay runs first: it sends the port ranges, resets both
// tables and opens the sockets of the channels. va_updateRelay later fills a leg's descriptors and
// adds or deletes its paths, on the channel's shared multicast socket when there is one. The vapi
// functions take another route and send the DSP parameter records, after choosing the network
// interface. The IPsec and cipher functions pass one fixed-size record per request to the same
// device.
DspInfo g_tblDspInfo[RELAY_CHANNELS];
// An fd of -1 means the channel has no multicast socket. Several channels may hold the same fd,
// and csp_freeRelay_MC closes it with the last of them.
RelayMC g_stRelayMC[RELAY_CHANNELS];
// Starts at -1, which is no valid interface number, so the first valid vapi_selectNIF call sends
// its record.
int g_lastLanId = -1;

namespace {

constexpr unsigned kCmdPortRanges = 0, kCmdRelaySocket = 1;
constexpr uint8_t kRelayMac[6] = {0, 0, 0, 0, 0, 1};

// Takes address and port in host order. Errors come back as the positive errno, whereas netc
// further down gives it negated.
int register_socket(int fd, int rtcp, uint32_t addr, uint16_t port) {
    RelaySocketReg r{};
    r.fd = fd;
    r.kind = rtcp ? 16u : 0u;
    r.addr = addr;
    r.port = port;
    r.mac_len = 6;
    std::memcpy(r.mac, kRelayMac, 6);
    if (plat_netc_ioctl(g_fdIpFilter, kCmdRelaySocket, &r, sizeof r) < 0) return errno;
    return 0;
}

// Sends a copy of record `type` with its parameters from p1 set to `words`.
int send_words(int type, std::initializer_list<uint16_t> words) {
    // Works on a copy, so the parameters of one call do not stay behind in the shared table
    // g_stPassThruCmds.
    PassThruRecord r = g_stPassThruCmds[static_cast<size_t>(type)];
    int n = 1;
    for (uint16_t w : words) pt_set_param(&r, n++, w);
    // After the loop n is one past the last parameter, so the length is six bytes plus two for
    // each parameter from p0 on. Three words give n = 4 and 14 bytes; thirteen give n = 14 and 34
    // bytes.
    int len = 6 + 2 * n;
    if (len > r.cmd[0]) {
        r.cmd[0] = static_cast<uint8_t>(len);
        // The size is rounded up to a multiple of four, so 34 bytes go out as 36. A record already
        // long enough keeps its own lengths.
        r.size = static_cast<uint32_t>((len + 3) / 4 * 4);
        r.length = static_cast<uint16_t>(r.size);
    }
    return pt_send_copy(-1, type, r);
}

}  // namespace

uint32_t csp_getRelayIp(void) { return RELAY_DSP_ADDR; }
// Returns the length 6 even for a null buffer, in which case nothing is written.
int csp_getRelayMac(uint8_t* buffer) {
    if (buffer) std::memcpy(buffer, kRelayMac, 6);
    return 6;
}
// A channel owns four successive ports: RTP and RTCP of leg 1, then those of leg 2. Channel 3, leg
// 2, RTCP gives 50000 + 12 + 2 + 1 = 50015. The range sent by csp_initRelay must cover this
// layout.
uint16_t csp_getRelayPort(int c, int rtcp, int leg) {
    return static_cast<uint16_t>(50000 + 4 * c + 2 * (leg - 1) + (rtcp ? 1 : 0));
}
// Same layout from 8002 up: channel 3, leg 2, RTCP gives 8017.
uint16_t csp_getRelayPort_Remote(int c, int rtcp, int leg) {
    return static_cast<uint16_t>(8002 + 4 * c + 2 * (leg - 1) + (rtcp ? 1 : 0));
}
uint32_t RdPsysHostIpAddr(void) { return ntohl(g_local_ip); }
// The null result for a channel outside the table serves the other functions as their channel
// check.
DspInfo* va_getDspInfo(int channel) {
    return channel >= 0 && channel < RELAY_CHANNELS ? &g_tblDspInfo[channel] : nullptr;
}
int va_virtualCID(int channel) { return channel >= 0 && channel < RELAY_CHANNELS ? channel + 8 : -1; }
// The socket is not bound here; register_socket tells the device which address and port belong to
// it. SOCK_CLOEXEC keeps it out of programs started by exec.
int create_RtpSocket(void) { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// The slot receives the descriptor before registration, so after a registration error it still
// holds an open socket. If no socket could be made, the slot stays as it was. Errors are positive
// errno values.
int csp_allocRelay(int channel, RelaySock* slot, int rtcp, int leg) {
    int fd = create_RtpSocket();
    if (fd < 0) return errno;
    slot->fd = fd;
    slot->channel = static_cast<uint32_t>(channel);
    return register_socket(fd, rtcp, RELAY_DSP_ADDR, csp_getRelayPort(channel, rtcp, leg));
}

int csp_allocRelay_Remote(int channel, RelayDesc* slot, int rtcp, int leg) {
    int fd = create_RtpSocket();
    if (fd < 0) return errno;
    slot->remote_fd = fd;
    return register_socket(fd, rtcp, RdPsysHostIpAddr(), csp_getRelayPort_Remote(channel, rtcp, leg));
}

DspInfo* va_createChannel(int c) {
    DspInfo* e = va_getDspInfo(c);
    if (e == nullptr) return nullptr;
    *e = DspInfo{};
    e->a = e->b = -1;
    // The value 4 lies outside the side bits 1 and 2, so the masks in va_updateRelay leave it set.
    e->sides = 4;
    e->flags = 1;
    e->channel = e->dsp_id = static_cast<uint32_t>(c);
    e->e = -1;
    e->g = 2;
    // Zero is a valid descriptor number, so slots without a socket must hold -1 rather than the
    // zero of the fresh entry.
    for (auto& s : e->dsp_sock) s = {-1, static_cast<uint32_t>(c)};
    for (auto* d : {&e->rtp[0], &e->rtp[1], &e->rtcp[0], &e->rtcp[1]}) d->remote_fd = -1;
    // DSP side: RTP leg 1, RTCP leg 1, RTP leg 2, RTCP leg 2; then the remote side.
    csp_allocRelay(c, &e->dsp_sock[0], 0, 1);
    // The slot index is 2 for RTCP plus leg - 1, so leg 1's RTCP goes to slot 2 and leg 2's RTP to
    // slot 1. path_fd looks sockets up by the same formula.
    csp_allocRelay(c, &e->dsp_sock[2], 1, 1);
    csp_allocRelay(c, &e->dsp_sock[1], 0, 2);
    csp_allocRelay(c, &e->dsp_sock[3], 1, 2);
    csp_allocRelay_Remote(c, &e->rtp[0], 0, 1);
    csp_allocRelay_Remote(c, &e->rtcp[0], 1, 1);
    csp_allocRelay_Remote(c, &e->rtp[1], 0, 2);
    csp_allocRelay_Remote(c, &e->rtcp[1], 1, 2);
    g_stRelayMC[c].fd = -1;
    return e;
}

int va_CreateChannel(int channel) {
    va_createChannel(channel);
    return 1;
}

// The count is clamped to the table size. The port ranges go to the device before the first socket
// is registered, and the tables are cleared before the channels store their descriptors there.
int csp_initRelay(int n) {
    if (n < 0) n = 0;
    if (n > RELAY_CHANNELS) n = RELAY_CHANNELS;
    RelayPortRanges r{};
    r.count = 2;
    r.dsp_addr = RELAY_DSP_ADDR;
    r.dsp_first = 50000;
    // Eight channels give 50031 here and 8033 for the remote range. With no channels both ends
    // fall one below their first port, which makes the ranges empty.
    r.dsp_last = static_cast<uint16_t>(50000 + 4 * n - 1);
    r.own_addr = RdPsysHostIpAddr();
    r.remote_first = 8002;
    r.remote_last = static_cast<uint16_t>(8001 + 4 * n);
    plat_netc_ioctl(g_fdIpFilter, kCmdPortRanges, &r, sizeof r);
    std::memset(g_tblDspInfo, 0, sizeof g_tblDspInfo);
    for (auto& m : g_stRelayMC) m = RelayMC{-1, 0, 0, 0, 0};
    for (int c = 0; c < n; c++) va_CreateChannel(c);
    return 0;
}

// Maps interface numbers 0 to 5 to the DSP's codes and skips the record when the interface is the
// one chosen last. Other numbers give -1 and leave the remembered choice alone.
int vapi_selectNIF(int n) {
    static const uint16_t kCode[6] = {1, 2, 5, 16, 17, 18};
    if (n < 0 || n > 5) return -1;
    if (n == g_lastLanId) return 0;
    g_lastLanId = n;
    uint16_t code = kCode[n];
    // The second word is 1 for code 5 alone: n = 2 sends 5, 1, 0 while n = 0 sends 1, 0, 0.
    send_words(PT_NIF, {code, static_cast<uint16_t>(code == 5 ? 1 : 0), 0});
    return 0;
}

int vapi_setupRtpPortRange(int n, uint16_t first, uint16_t last) {
    vapi_selectNIF(n);
    // The two ports land in p7 and p9, each after a zero word. The thirteen words make send_words
    // raise the record to 36 bytes where it was shorter.
    send_words(PT_PKT_RULE, {2305, 1, 2, 0, 65535, 0, first, 0, last, 1, 5, 1, 0});
    return 0;
}

int vapi_pktRuleConfigDestIpUdpPort(int n, uint32_t a, uint16_t first, uint16_t last) {
    vapi_selectNIF(n);
    // The address is split into 16-bit halves and used as both ends of the range: 0x10000001 gives
    // the pair 0x1000, 0x0001 twice. The second record then carries the port range.
    uint16_t hi = static_cast<uint16_t>(a >> 16), lo = static_cast<uint16_t>(a);
    send_words(PT_PKT_RULE, {769, 1, 16, 65535, 65535, hi, lo, hi, lo, 2, 2304, 0, 0});
    send_words(PT_PKT_RULE, {2305, 1, 2, 0, 65535, 0, first, 0, last, 1, 5, 1, 0});
    return 0;
}

int vapi_setDefaultDest(int n, uint16_t d) {
    vapi_selectNIF(n);
    // As in vapi_selectNIF, the value 5 needs a 1 in the word after it.
    send_words(PT_DEFAULT_DEST, {d, static_cast<uint16_t>(d == 5 ? 1 : 0), 0});
    return 0;
}

int vapi_setDefaultPktDest(int n, uint16_t p, uint16_t d) {
    vapi_selectNIF(n);
    send_words(PT_DEFAULT_PKT_DEST, {p, d, static_cast<uint16_t>(d == 5 ? 1 : 0), 0});
    return 0;
}

// ---- relay paths, multicast relays, IPsec and ciphers (offered) ----

IpsecSpi g_dwIPSecSPI_Rx[RELAY_CHANNELS];
// Peer and port are stored with the SPI because sa_remove has to name them to the device when the
// association is withdrawn.
IpsecSpi g_dwIPSecSPI_Tx[RELAY_CHANNELS];
// The ports advance by two because va_updateRelay uses the odd port after each for RTCP. Channel
// 3, leg 2 has RTP on 60014 and RTCP on 60015.
uint16_t g_wlocal_rtpport[RELAY_CHANNELS][2] = {
    {60000, 60002}, {60004, 60006}, {60008, 60010}, {60012, 60014},
    {60016, 60018}, {60020, 60022}, {60024, 60026}, {60028, 60030}};

namespace {

constexpr unsigned kCmdMcJoin = 3, kCmdMcLeave = 4, kCmdPathAdd = 5, kCmdPathDel = 6;
constexpr unsigned kCmdCipher = 100, kCmdSa = 101;
constexpr uint8_t kSideRemote = 1, kSideDsp = 2;

// The device's answer: 0, or the negative error number.
int netc(unsigned cmd, const void* rec, size_t len) {
    return plat_netc_ioctl(g_fdIpFilter, cmd, rec, len) < 0 ? -errno : 0;
}

// Must pass before desc or path_fd is used, since those index the tables without a check.
bool leg_ok(int channel, int leg) { return va_getDspInfo(channel) != nullptr && (leg == 1 || leg == 2); }

RelayDesc& desc(int channel, int leg, int rtcp) {
    DspInfo& e = g_tblDspInfo[channel];
    return rtcp ? e.rtcp[leg - 1] : e.rtp[leg - 1];
}

bool has_mc(int channel) { return g_stRelayMC[channel].fd >= 0; }

// Socket of a path: the channel's multicast socket when it has one, else
// the leg's DSP-side socket or the descriptor's remote-side socket.
int32_t path_fd(int channel, int leg, int rtcp, bool dsp_side) {
    if (has_mc(channel)) return g_stRelayMC[channel].fd;
    // RTCP of leg 2 gives 2 + 2 - 1 = slot 3, matching the order filled in va_createChannel.
    if (dsp_side) return g_tblDspInfo[channel].dsp_sock[(rtcp ? 2 : 0) + leg - 1].fd;
    return desc(channel, leg, rtcp).remote_fd;
}

int add_path(const char* who, int32_t fd, int rtcp, uint32_t src, uint16_t sport, const uint8_t* smac,
             uint32_t dst, uint16_t dport, const uint8_t* dmac, uint8_t tos, uint8_t direction) {
    // A path without a destination is refused before the device sees it; RTCP inherits this case
    // when the RTP port is 0.
    if (dst == 0 || dport == 0) {
        mt_printf("[VP] %s : fd=%d, %s, null address:%08lx-%d\n\r", who, fd, rtcp ? "rtcp" : "rtp",
                  static_cast<unsigned long>(dst), dport);
        return -1;
    }
    RelayPathAdd r{};
    r.fd = fd;
    r.rtcp = rtcp ? 1u : 0u;
    r.src_addr = src;
    r.src_port = sport;
    r.src_mac_len = 6;
    std::memcpy(r.src_mac, smac, 6);
    r.dst_addr = dst;
    r.dst_port = dport;
    r.dst_mac_len = 6;
    std::memcpy(r.dst_mac, dmac, 6);
    r.tos = tos;
    r.marker = 0x80;
    r.direction = direction;
    return netc(kCmdPathAdd, &r, sizeof r);
}

// A path is named by its socket and destination, so these must equal the values given when it was
// added.
int del_path(int32_t fd, uint32_t addr, uint16_t port) {
    RelayPathDel r{fd, addr, port, 0};
    return netc(kCmdPathDel, &r, sizeof r);
}

// The paths of one leg and side: RTP, and RTCP unless a multicast socket
// is shared.
template <typename F>
int each_path(int channel, F f) {
    int r = f(0);
    // With a multicast socket the RTP path alone is handled. Otherwise RTCP follows, but not after
    // RTP has failed.
    if (r == 0 && !has_mc(channel)) r = f(1);
    return r;
}

// The result is dropped, so va_updateRelay goes on with new paths even when the device refuses to
// delete the old ones.
void remove_side(int channel, int leg, uint8_t side) {
    each_path(channel, [&](int rtcp) {
        return side == kSideDsp ? va_relayDeleteDsp(channel, leg, rtcp) : va_relayDeleteRemote(channel, leg, rtcp);
    });
}

}  // namespace

// The path runs from the descriptor's local address to its remote address, with direction 1.
int va_relayAddDsp(int channel, int leg, int rtcp) {
    if (!leg_ok(channel, leg)) return -1;
    const RelayDesc& d = desc(channel, leg, rtcp);
    return add_path("va_relayAddDsp", path_fd(channel, leg, rtcp, true), rtcp, d.local_addr, d.local_port,
                    d.local_mac, d.remote_addr, d.remote_port, d.remote_mac, d.tos, 1);
}

// The path runs from the DSP's relay address and port to the descriptor's local address, with
// direction 2. The remote address plays no part here.
int va_relayAddRemote(int channel, int leg, int rtcp) {
    if (!leg_ok(channel, leg)) return -1;
    const RelayDesc& d = desc(channel, leg, rtcp);
    uint8_t relay_mac[6];
    csp_getRelayMac(relay_mac);
    return add_path("va_relayAddRemote", path_fd(channel, leg, rtcp, false), rtcp, csp_getRelayIp(),
                    csp_getRelayPort(channel, rtcp, leg), relay_mac, d.local_addr, d.local_port, d.local_mac,
                    d.tos, 2);
}

// Reads the destination from the descriptor, so it must run before va_updateRelay writes new
// addresses there.
int va_relayDeleteDsp(int channel, int leg, int rtcp) {
    if (!leg_ok(channel, leg)) return -1;
    const RelayDesc& d = desc(channel, leg, rtcp);
    return del_path(path_fd(channel, leg, rtcp, true), d.remote_addr, d.remote_port);
}

int va_relayDeleteRemote(int channel, int leg, int rtcp) {
    if (!leg_ok(channel, leg)) return -1;
    const RelayDesc& d = desc(channel, leg, rtcp);
    return del_path(path_fd(channel, leg, rtcp, false), d.local_addr, d.local_port);
}

void va_assignDspId(int channel, DspInfo* entry) {
    if (entry != nullptr) entry->dsp_id = static_cast<uint32_t>(channel);
}

// Old paths are removed first, while the descriptors still describe them, then the descriptors are
// rewritten and the new paths added. The side is marked present after the device has accepted
// them.
int va_updateRelay(int channel, uint32_t remote_addr, uint16_t remote_port, const uint8_t* remote_mac, int leg,
                   int side, int enable) {
    if (!leg_ok(channel, leg) || (side != kSideRemote && side != kSideDsp)) return -1;
    DspInfo& e = g_tblDspInfo[channel];
    if (e.dsp_id == 0xFFFFFFFFu) va_assignDspId(channel, &e);
    const uint8_t bit = static_cast<uint8_t>(side);
    RelayDesc* both[2] = {&desc(channel, leg, 0), &desc(channel, leg, 1)};
    // The RTP descriptor's flag is enough to test, because both descriptors get and lose the bit
    // together.
    if (both[0]->side_flags & bit) remove_side(channel, leg, bit);
    for (RelayDesc* d : both) d->side_flags &= ~static_cast<uint32_t>(bit);
    if (!enable) {
        e.sides = static_cast<uint8_t>(e.sides & ~bit);
        return 0;
    }
    for (int rtcp = 0; rtcp < 2; rtcp++) {
        RelayDesc& d = *both[rtcp];
        d.local_addr = RdPsysHostIpAddr();
        d.local_port = static_cast<uint16_t>(g_wlocal_rtpport[channel][leg - 1] + rtcp);
        d.remote_addr = remote_addr;
        // RTCP takes the next port, so 20000 gives 20000 and 20001. A zero port stays zero for
        // both, which lets add_path recognise it as missing.
        d.remote_port = static_cast<uint16_t>(remote_port + (remote_port != 0 ? rtcp : 0));
        std::memcpy(d.local_mac, g_macaddr, 6);
        // Without a new MAC the descriptor keeps the one from an earlier call.
        if (remote_mac != nullptr) std::memcpy(d.remote_mac, remote_mac, 6);
        // DSCP fills the upper six bits of the TOS byte, hence the factor four: DSCP 46 becomes
        // 184.
        d.tos = static_cast<uint8_t>(g_ucDSCP * 4);
        d.enabled = 1;
    }
    int r = each_path(channel, [&](int rtcp) {
        return side == kSideDsp ? va_relayAddDsp(channel, leg, rtcp) : va_relayAddRemote(channel, leg, rtcp);
    });
    if (r != 0) return -1;
    for (RelayDesc* d : both) d->side_flags |= bit;
    e.sides = static_cast<uint8_t>(e.sides | bit);
    return 0;
}

int csp_allocFirstRelay(int channel, RelaySock* slot, int rtcp, int leg) {
    if (va_getDspInfo(channel) == nullptr || slot == nullptr) return EINVAL;
    int r = csp_allocRelay(channel, slot, rtcp, leg);
    // Once this is set, path_fd picks this socket for both legs and both sides of the channel.
    g_stRelayMC[channel].fd = slot->fd;
    mt_printf("csp_allocRelay > fd=%d, g_stRelayMC[%d].fd = %d\n", slot->fd, channel, g_stRelayMC[channel].fd);
    return r;
}

// Channels that listen to the same group and port share one socket, which is looked for before a
// new one is made. The comparison uses the caller's byte order, as stored.
int csp_allocRelay_MC(int channel, uint32_t group, uint16_t port, const uint8_t* mac, int mode, int leg) {
    if (!leg_ok(channel, leg) || mac == nullptr) return -1;
    RelayMC& m = g_stRelayMC[channel];
    int fd = -1;
    for (int c = 0; c < RELAY_CHANNELS && fd < 0; c++)
        if (c != channel && g_stRelayMC[c].fd >= 0 && g_stRelayMC[c].group == group && g_stRelayMC[c].port == port)
            fd = g_stRelayMC[c].fd;
    if (fd < 0) fd = create_RtpSocket();
    if (fd < 0) return -errno;
    // Stored before the join, so csp_freeRelay_MC can still close the socket when the device
    // refuses.
    m = RelayMC{fd, static_cast<uint8_t>(mode), static_cast<uint8_t>(leg), group, port};
    RelayMcJoin r{};
    r.fd = fd;
    // The swap turns network order into host order on a little-endian machine: port 5004 arrives
    // as 0x8C13 and goes out as 0x138C.
    r.group = __builtin_bswap32(group);
    r.port = __builtin_bswap16(port);
    r.mac_len = 6;
    std::memcpy(r.mac, mac, 6);
    if (mode == 2) {
        r.own_addr = RdPsysHostIpAddr();
        r.own_port = csp_getRelayPort_Remote(channel, 0, leg);
        std::memcpy(r.own_mac, g_macaddr, 6);
    }
    return netc(kCmdMcJoin, &r, sizeof r);
}

// The device is told to leave and the socket is closed when no other channel uses it. A channel
// without a multicast socket counts as success.
int csp_freeRelay_MC(int channel) {
    if (va_getDspInfo(channel) == nullptr) return -1;
    RelayMC& m = g_stRelayMC[channel];
    if (m.fd < 0) return 0;
    bool shared = false;
    for (int c = 0; c < RELAY_CHANNELS; c++)
        if (c != channel && g_stRelayMC[c].fd == m.fd) shared = true;
    int r = 0;
    if (!shared) {
        RelayMcLeave l{};
        l.fd = m.fd;
        if (m.mode == 2) {
            l.own_addr = RdPsysHostIpAddr();
            l.own_port = csp_getRelayPort_Remote(channel, 0, m.leg);
            std::memcpy(l.own_mac, g_macaddr, 6);
        }
        r = netc(kCmdMcLeave, &l, sizeof l);
        close(m.fd);
    }
    m = RelayMC{-1, 0, 0, 0, 0};
    return r;
}

namespace {

// A removal sends key length 0 and no key; otherwise the length follows the algorithm, 24 bytes
// for 2 and 8 for the others.
int sa_request(uint32_t direction, uint32_t flags, int algorithm, uint32_t spi, const uint8_t* key, uint32_t peer,
               uint16_t port, bool remove) {
    IpsecSa r{};
    r.direction = direction;
    r.flags = flags;
    r.key_len = remove ? 0 : (algorithm == 2 ? 24u : 8u);
    r.len2 = 8;
    r.algorithm = algorithm == 2 ? 0x10002u : 0x8002u;
    r.spi = spi;
    if (!remove && key != nullptr) std::memcpy(r.key, key, r.key_len);
    r.peer = peer;
    r.port = port;
    return netc(kCmdSa, &r, sizeof r);
}

// The association stored for the direction removed (its port and port + 1).
void sa_remove(IpsecSpi& s, uint32_t direction) {
    // Both ports are withdrawn before the entry is cleared, since the requests read SPI, peer and
    // port from it.
    for (uint16_t p : {s.port, static_cast<uint16_t>(s.port + 1)})
        sa_request(direction, 0, 0, s.spi, nullptr, s.peer, p, true);
    s = IpsecSpi{};
}

}  // namespace

// An SPI of 0 removes the stored associations of the chosen directions. Otherwise one is set for
// the port and one for port + 1, RTP and RTCP. A failure in one direction does not stop the other.
int va_SetupIpsec(int channel, int dir, uint32_t peer, uint16_t port, int algorithm, uint32_t spi,
                  const uint8_t* key, uint32_t flags) {
    if (va_getDspInfo(channel) == nullptr || (spi != 0 && key == nullptr)) return -1;
    // The caller's bit 3 moves to bit 1 and a missing peer sets bit 2, so flags 8 with peer 0 give
    // 6.
    const uint32_t f = ((flags & 8) ? 2u : 0u) | (peer == 0 ? 4u : 0u);
    int result = 0;
    for (uint32_t direction : {1u, 2u}) {
        if (!(dir & static_cast<int>(direction))) continue;
        IpsecSpi& s = direction == 1 ? g_dwIPSecSPI_Rx[channel] : g_dwIPSecSPI_Tx[channel];
        if (spi == 0) {
            if (s.spi != 0) sa_remove(s, direction);
            continue;
        }
        int r = sa_request(direction, f, algorithm, spi, key, peer, port, false);
        if (r != 0) {
            // An association still in force for the channel blocks the new one.
            if (s.spi != 0) sa_remove(s, direction);
            r = sa_request(direction, f, algorithm, spi, key, peer, port, false);
        }
        if (r == 0) r = sa_request(direction, f, algorithm, spi, key, peer, static_cast<uint16_t>(port + 1), false);
        // The entry is stored after both ports have been accepted, so that a later removal covers
        // the pair.
        if (r == 0) s = IpsecSpi{spi, peer, port};
        else result = r;
    }
    return result;
}

// Input is copied into the record and output written from it after success, so both may be the
// same buffer and a failed request leaves output untouched.
int vm_VpnMakeKey(const uint8_t* input, uint8_t* output, int length, const uint8_t* key, const uint8_t* iv,
                  int algorithm, int flag) {
    static constexpr uint32_t kKeyLen[5] = {8, 24, 16, 24, 32};
    static constexpr uint32_t kAlg[5] = {0x8000, 0x10000, 0x100000, 0x100000, 0x100000};
    if (algorithm < 1 || algorithm > 5 || length < 0 || length > VPN_DATA_MAX || input == nullptr ||
        output == nullptr || key == nullptr || iv == nullptr)
        return -1;
    VpnCipher r{};
    r.operation = flag ? 17u : 18u;
    // The table gives the cipher's code and bit 1 is added: algorithm 4 yields 0x100002 with a
    // 24-byte key.
    r.algorithm = kAlg[algorithm - 1] | 2u;
    r.key_len = kKeyLen[algorithm - 1];
    r.data_len = static_cast<uint32_t>(length);
    std::memcpy(r.key, key, r.key_len);
    std::memcpy(r.iv, iv, 8);
    std::memcpy(r.data, input, static_cast<size_t>(length));
    // The record goes out whole: its size does not tell the data's length.
    int e = netc(kCmdCipher, &r, sizeof r);
    if (e != 0) return e;
    std::memcpy(output, r.data, static_cast<size_t>(length));
    return 0;
}
