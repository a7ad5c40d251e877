// RTP relay registration and DSP packet path (see rtp_relay.h).
#include "voicemail/rtp_relay.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "core/tarn_handlers.h"
#include "hosted/plat_netc.h"
#include "voicemail/dsp_setup.h"

DspInfo g_tblDspInfo[RELAY_CHANNELS];
RelayMC g_stRelayMC[RELAY_CHANNELS];
int g_lastLanId = -1;

namespace {

constexpr unsigned kCmdPortRanges = 0, kCmdRelaySocket = 1;
constexpr uint8_t kRelayMac[6] = {0, 0, 0, 0, 0, 1};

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
    PassThruRecord r = g_stPassThruCmds[static_cast<size_t>(type)];
    int n = 1;
    for (uint16_t w : words) pt_set_param(&r, n++, w);
    int len = 6 + 2 * n;
    if (len > r.cmd[0]) {
        r.cmd[0] = static_cast<uint8_t>(len);
        r.size = static_cast<uint32_t>((len + 3) / 4 * 4);
        r.length = static_cast<uint16_t>(r.size);
    }
    return pt_send_copy(-1, type, r);
}

}  // namespace

uint32_t csp_getRelayIp(void) { return RELAY_DSP_ADDR; }
int csp_getRelayMac(uint8_t* buffer) {
    if (buffer) std::memcpy(buffer, kRelayMac, 6);
    return 6;
}
uint16_t csp_getRelayPort(int c, int rtcp, int leg) {
    return static_cast<uint16_t>(50000 + 4 * c + 2 * (leg - 1) + (rtcp ? 1 : 0));
}
uint16_t csp_getRelayPort_Remote(int c, int rtcp, int leg) {
    return static_cast<uint16_t>(8002 + 4 * c + 2 * (leg - 1) + (rtcp ? 1 : 0));
}
uint32_t RdPsysHostIpAddr(void) { return ntohl(g_local_ip); }
DspInfo* va_getDspInfo(int channel) {
    return channel >= 0 && channel < RELAY_CHANNELS ? &g_tblDspInfo[channel] : nullptr;
}
int va_virtualCID(int channel) { return channel >= 0 && channel < RELAY_CHANNELS ? channel + 8 : -1; }
int create_RtpSocket(void) { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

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
    e->sides = 4;
    e->flags = 1;
    e->channel = e->dsp_id = static_cast<uint32_t>(c);
    e->e = -1;
    e->g = 2;
    for (auto& s : e->dsp_sock) s = {-1, static_cast<uint32_t>(c)};
    for (auto* d : {&e->rtp[0], &e->rtp[1], &e->rtcp[0], &e->rtcp[1]}) d->remote_fd = -1;
    // DSP side: RTP leg 1, RTCP leg 1, RTP leg 2, RTCP leg 2; then the remote side.
    csp_allocRelay(c, &e->dsp_sock[0], 0, 1);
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

int csp_initRelay(int n) {
    if (n < 0) n = 0;
    if (n > RELAY_CHANNELS) n = RELAY_CHANNELS;
    RelayPortRanges r{};
    r.count = 2;
    r.dsp_addr = RELAY_DSP_ADDR;
    r.dsp_first = 50000;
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

int vapi_selectNIF(int n) {
    static const uint16_t kCode[6] = {1, 2, 5, 16, 17, 18};
    if (n < 0 || n > 5) return -1;
    if (n == g_lastLanId) return 0;
    g_lastLanId = n;
    uint16_t code = kCode[n];
    send_words(PT_NIF, {code, static_cast<uint16_t>(code == 5 ? 1 : 0), 0});
    return 0;
}

int vapi_setupRtpPortRange(int n, uint16_t first, uint16_t last) {
    vapi_selectNIF(n);
    send_words(PT_PKT_RULE, {2305, 1, 2, 0, 65535, 0, first, 0, last, 1, 5, 1, 0});
    return 0;
}

int vapi_pktRuleConfigDestIpUdpPort(int n, uint32_t a, uint16_t first, uint16_t last) {
    vapi_selectNIF(n);
    uint16_t hi = static_cast<uint16_t>(a >> 16), lo = static_cast<uint16_t>(a);
    send_words(PT_PKT_RULE, {769, 1, 16, 65535, 65535, hi, lo, hi, lo, 2, 2304, 0, 0});
    send_words(PT_PKT_RULE, {2305, 1, 2, 0, 65535, 0, first, 0, last, 1, 5, 1, 0});
    return 0;
}

int vapi_setDefaultDest(int n, uint16_t d) {
    vapi_selectNIF(n);
    send_words(PT_DEFAULT_DEST, {d, static_cast<uint16_t>(d == 5 ? 1 : 0), 0});
    return 0;
}

int vapi_setDefaultPktDest(int n, uint16_t p, uint16_t d) {
    vapi_selectNIF(n);
    send_words(PT_DEFAULT_PKT_DEST, {p, d, static_cast<uint16_t>(d == 5 ? 1 : 0), 0});
    return 0;
}
