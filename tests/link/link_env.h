// The board identity the link stack starts with in the link tests: the
// address and MAC of the test sandbox's WAN interface "wan0", handed over
// as the network identity would hand them over on the board.
#pragma once
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "core/netident.h"

// addr in host order; false when wan0's MAC cannot be read.
inline bool link_env_set_identity(uint32_t addr) {
    g_dw2ndLocalIpAddr = htonl(addr);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "wan0", IFNAMSIZ - 1);
    bool ok = ioctl(s, SIOCGIFHWADDR, &ifr) == 0;
    if (ok) std::memcpy(g_o2ndMacAddress, ifr.ifr_hwaddr.sa_data, 6);
    close(s);
    return ok;
}
