// Least stand-in for the stack's view of the network identity until the
// network-identity code hands over the board's second address and WAN MAC:
// reads them from the board's WAN interface "wan0", which the link start-up
// gives that address.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "link/pt_front.h"

int ptKTSProtGetLocalIdentity(uint32_t* addr, uint8_t mac[6]) {
    *addr = 0;
    std::memset(mac, 0, 6);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "wan0", IFNAMSIZ - 1);
    int r = 0;
    if (ioctl(s, SIOCGIFADDR, &ifr) == 0) {
        sockaddr_in sa;
        std::memcpy(&sa, &ifr.ifr_addr, sizeof sa);
        *addr = ntohl(sa.sin_addr.s_addr);
    } else {
        r = -1;
    }
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, "wan0", IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFHWADDR, &ifr) == 0) std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    close(s);
    return r;
}
