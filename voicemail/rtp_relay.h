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

// ---- relay paths, multicast relays, IPsec and ciphers (offered; nothing in
// the program calls them). Records of the relay device's commands 3 to 6,
// 100 and 101, as this system lays them out for its device.

// Command 5 (add) of one relay path.
struct RelayPathAdd {
    int32_t fd;
    uint32_t rtcp;
    uint32_t src_addr;  // host order
    uint16_t src_port;
    uint8_t src_mac_len;  // 6
    uint8_t src_mac[6];
    uint8_t pad0[3];
    uint32_t dst_addr;
    uint16_t dst_port;
    uint8_t dst_mac_len;
    uint8_t dst_mac[6];
    uint8_t tos;
    uint8_t marker;     // 0x80
    uint8_t direction;  // 1 DSP side, 2 remote side
};
static_assert(sizeof(RelayPathAdd) == 40, "relay path record is 40 bytes");

// Command 6 (delete) of one relay path.
struct RelayPathDel {
    int32_t fd;
    uint32_t addr;
    uint16_t port;
    uint16_t zero;
};
static_assert(sizeof(RelayPathDel) == 12, "relay path delete record is 12 bytes");

// Command 3 (join a multicast relay); the own fields only in mode 2.
struct RelayMcJoin {
    int32_t fd;
    uint32_t group;  // byte-swapped from the caller's form
    uint16_t port;   // byte-swapped from the caller's form
    uint8_t mac_len;
    uint8_t mac[6];
    uint8_t pad0[3];
    uint32_t own_addr;
    uint16_t own_port;
    uint8_t own_mac[6];
};
static_assert(sizeof(RelayMcJoin) == 32, "multicast join record is 32 bytes");

// Command 4 (leave a multicast relay); the own fields only in mode 2.
struct RelayMcLeave {
    int32_t fd;
    uint32_t own_addr;
    uint16_t own_port;
    uint8_t own_mac[6];
};
static_assert(sizeof(RelayMcLeave) == 16, "multicast leave record is 16 bytes");

// Command 101: one security association for a port; a key length of 0
// removes the association of the SPI for the port.
struct IpsecSa {
    uint32_t direction;  // 1 receive, 2 transmit
    uint32_t flags;      // bit 1 from the caller's bit 3; bit 2 without a peer address
    uint32_t key_len;    // 24 for algorithm 2, else 8; 0 to remove
    uint32_t len2;       // 8
    uint32_t algorithm;  // 0x10002 for algorithm 2, else 0x8002
    uint32_t spi;
    uint8_t key[24];
    uint32_t peer;  // host order, 0 none
    uint16_t port;
    uint16_t zero;
};
static_assert(sizeof(IpsecSa) == 56, "security association record is 56 bytes");

// Command 100: one cipher request; the device writes the result over `data`.
constexpr int VPN_DATA_MAX = 1024;
struct VpnCipher {
    uint32_t operation;  // 17 encipher (flag set), 18 decipher
    uint32_t algorithm;
    uint32_t key_len;
    uint32_t data_len;
    uint8_t key[32];
    uint8_t iv[8];
    uint8_t data[VPN_DATA_MAX];
};
static_assert(sizeof(VpnCipher) == 56 + VPN_DATA_MAX, "cipher record");

// Security association in force per channel and direction.
struct IpsecSpi {
    uint32_t spi;  // 0 none
    uint32_t peer;
    uint16_t port;
};
extern IpsecSpi g_dwIPSecSPI_Rx[RELAY_CHANNELS];
extern IpsecSpi g_dwIPSecSPI_Tx[RELAY_CHANNELS];
// The DSP's local RTP port of each channel and leg (1, 2 at [0], [1]).
extern uint16_t g_wlocal_rtpport[RELAY_CHANNELS][2];

// Sets up (enable 1) or removes the relay paths of one leg (1, 2) and side
// (1 remote, 2 DSP) of a channel; 0, or -1 for a bad channel, leg or side,
// or a path the device refused.
int va_updateRelay(int channel, uint32_t remote_addr, uint16_t remote_port, const uint8_t* remote_mac,
                   int leg, int side, int enable);
// One relay path of the leg's RTP (rtcp 0) or RTCP descriptor; 0, or -1
// without destination, or the negative error number of the device.
int va_relayAddRemote(int channel, int leg, int rtcp);
int va_relayAddDsp(int channel, int leg, int rtcp);
int va_relayDeleteRemote(int channel, int leg, int rtcp);
int va_relayDeleteDsp(int channel, int leg, int rtcp);
int csp_allocFirstRelay(int channel, RelaySock* slot, int rtcp, int leg);
// Group address and port in the caller's (network) byte order.
int csp_allocRelay_MC(int channel, uint32_t group, uint16_t port, const uint8_t* mac, int mode, int leg);
int csp_freeRelay_MC(int channel);
void va_assignDspId(int channel, DspInfo* entry);
// Direction bits: 1 receive, 2 transmit; key of 24 (algorithm 2) or 8 bytes.
int va_SetupIpsec(int channel, int dir, uint32_t peer, uint16_t port, int algorithm, uint32_t spi,
                  const uint8_t* key, uint32_t flags);
// One cipher request of `length` bytes (at most VPN_DATA_MAX); key of the
// algorithm's length (8, 24, 16, 24, 32 for 1 to 5), 8-byte IV. 0, -1 for
// another algorithm or length, or the negative error number of the device.
int vm_VpnMakeKey(const uint8_t* input, uint8_t* output, int length, const uint8_t* key, const uint8_t* iv,
                  int algorithm, int flag);
