// RTP relay registration with the board kernel's packet relay and filter
// device, and the DSP's packet path (port ranges, packet rules, default
// destinations, network interface), set at DSP start-up.
#pragma once
#include <cstdint>

constexpr int RELAY_CHANNELS = 8;
constexpr uint32_t RELAY_DSP_ADDR = 0x10000001u;  // 16.0.0.1

// Command 0 of the relay device: the DSP-side and remote-side port ranges.
struct RelayPortRanges {
    uint32_t count;  // 2
    uint32_t zero0;
    uint32_t dsp_addr;
    uint16_t dsp_first, dsp_last;
    uint32_t zero1;
    uint32_t own_addr;  // host order
    uint16_t remote_first, remote_last;
};
static_assert(sizeof(RelayPortRanges) == 28, "port range record is 28 bytes");

// Command 1: one relay socket.
struct RelaySocketReg {
    int32_t fd;
    uint32_t kind;  // 0 RTP, 16 RTCP
    uint32_t addr;  // host order
    uint16_t port;
    uint16_t zero;
    uint8_t mac_len;  // 6
    uint8_t mac[6];
    uint8_t zero1;
};
static_assert(sizeof(RelaySocketReg) == 24, "relay socket record is 24 bytes");

struct RelayDesc {
    int32_t remote_fd;
    uint32_t side_flags;
    uint32_t local_addr;
    uint16_t local_port;
    uint32_t remote_addr;
    uint16_t remote_port;
    uint8_t tos;
    uint32_t enabled;
    uint8_t remote_mac[6];
    uint8_t local_mac[6];
};

struct RelaySock {
    int32_t fd;
    uint32_t channel;
};

struct DspInfo {
    int32_t a, b;
    uint32_t c;
    uint8_t sides;
    uint8_t d;
    uint32_t flags;
    RelayDesc rtp[2];
    RelayDesc rtcp[2];
    uint32_t channel;
    uint32_t dsp_id;
    int32_t e;
    uint32_t f;
    uint8_t g, h;
    uint8_t zero[12];
    RelaySock dsp_sock[4];  // RTP leg 1, RTP leg 2, RTCP leg 1, RTCP leg 2
};

struct RelayMC {
    int32_t fd;
    uint8_t mode;
    uint8_t leg;
    uint32_t group;
    uint16_t port;
};

extern DspInfo g_tblDspInfo[RELAY_CHANNELS];
extern RelayMC g_stRelayMC[RELAY_CHANNELS];
extern int g_lastLanId;

int csp_initRelay(int n);
int va_CreateChannel(int channel);
DspInfo* va_createChannel(int channel);
int csp_allocRelay(int channel, RelaySock* slot, int rtcp, int leg);
int csp_allocRelay_Remote(int channel, RelayDesc* slot, int rtcp, int leg);
uint32_t csp_getRelayIp(void);
int csp_getRelayMac(uint8_t* buffer);
uint16_t csp_getRelayPort(int channel, int rtcp, int leg);
uint16_t csp_getRelayPort_Remote(int channel, int rtcp, int leg);
uint32_t RdPsysHostIpAddr(void);  // the board's own address, host order
DspInfo* va_getDspInfo(int channel);
int va_virtualCID(int channel);
int create_RtpSocket(void);

int vapi_selectNIF(int n);
int vapi_setupRtpPortRange(int n, uint16_t first, uint16_t last);
int vapi_pktRuleConfigDestIpUdpPort(int n, uint32_t address, uint16_t first, uint16_t last);
int vapi_setDefaultDest(int n, uint16_t d);
int vapi_setDefaultPktDest(int n, uint16_t p, uint16_t d);
