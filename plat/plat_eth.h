// Interface requests of the board program that its board kernel serves
// privately: the Ethernet driver's thread-name registry (0x89FA), time
// difference (0x89F9), VLAN tag (0x89F1 set, 0x89F2 clear) and the gateway
// query (0x8939), and the kernel's system settings by number. On the board
// each is the plain ioctl / sysctl. The hosted board keeps the thread-name
// registry in-process, records the VLAN and time-difference requests,
// answers the gateway query from the routing table of the board's own
// network namespace, and maps the settings it knows onto /proc/sys of that
// namespace. Any other request goes to the real ioctl.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr unsigned long SIOC_VLAN_SET = 0x89F1;
constexpr unsigned long SIOC_VLAN_CLEAR = 0x89F2;
constexpr unsigned long SIOC_GATEWAY = 0x8939;

// ifr: a struct ifreq. 0, or -1 with errno set.
int plat_eth_ioctl(int sock, unsigned long cmd, void* ifr);
// name: the setting's numbers ({3, 5, 37} default TTL, {3, 5, 17} IGMP
// version); value: a 32-bit integer. 0, or -1 with errno set.
int plat_sysctl_set_int(const int* name, int nlen, int32_t value);

// Hosted only: the private requests seen so far (for tests of this process).
struct PlatEthRecord {
    unsigned long cmd;
    std::string ifname;
    uint8_t data[16];
};
std::vector<PlatEthRecord> plat_eth_records(void);
void plat_eth_clear_records(void);
// Number of entries in the in-process thread-name registry.
size_t plat_eth_threadname_count(void);
