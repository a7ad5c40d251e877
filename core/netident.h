// Network identity and start-up configuration: the board's addresses and
// MACs from the boot environment (or eth0 in DHCP mode), the configuration
// keys set at start, the control board's address plan.
#pragma once
#include <cstdint>

#include "core/board.h"
#include "core/tarn_handlers.h"

extern uint32_t g_dw2ndLocalIpAddr;  // second address (wan0), network order
extern uint8_t g_macaddr[6];         // first MAC
extern uint8_t g_o2ndMacAddress[6];  // WAN MAC
extern uint8_t g_IPtable;            // 0 plan A (10.1.1.1), 1 plan B (172.31.1.1)
extern char str_tarv_macaddr[13];    // control board's MAC, 12 hex digits or empty

constexpr uint32_t NET_PLAN_A = 0x0A010101u;  // 10.1.1.1, host order
constexpr uint32_t NET_PLAN_B = 0xAC1F0101u;  // 172.31.1.1

// _InitVal: core/board.h.
// 0 when both records were read (addresses are taken only when set 1 holds
// an address), -1 when the device refused or is missing.
int GetLocalNetInfo(void);
// Whether the last GetLocalNetInfo took the board's addresses.
bool netident_taken(void);
void _InitializeMiscConfigParams(void);
// Channels 0-7: trace switches and frame counts zeroed, the channel reset.
void part_initchannel(void);
int get_my_ip_addr(uint8_t* out);
int get_my_netmask_addr(uint8_t* out);
int get_my_gateway_addr(uint8_t* out);
// Network order. Set 1 (second address) is read and written back unchanged.
int SetLocalNetwork(uint32_t addr, uint32_t netmask, uint32_t gateway);
int SetLocalServerIP(uint32_t addr);
int GetLocalServerIP(uint32_t* addr);
// MAC 1 (WAN MAC) is read and written back unchanged.
int SetLocalMacAddress(const uint8_t* mac);
void change_mac(void);
int GetTarnIPAddrInfo(uint8_t* out);
