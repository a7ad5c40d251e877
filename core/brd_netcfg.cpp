// Board support library: interface, route and VLAN settings.
#include "core/brd_netcfg.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/addr_text.h"
#include "plat/plat_eth.h"

namespace {

// Reads and changes the kernel's network settings: interface flags, addresses, VLAN tags, two IP
// settings, ARP entries and routes. Calls that take an interface number turn it into a name first
// and refuse an unknown one before they open their own short-lived socket. Addresses are handled
// as host-order numbers, and sa_addr and put_sa convert them at the border to the kernel's
// structures. Routes are found by position: get_route(-1, nullptr) counts the table, then a loop
// fetches entry after entry, rereading the file each time. ifconfig ties most of this together and
// depends on its order of steps.
const char* if_name(int iface, bool with_eth1) {
    switch (iface) {
    case 0: return "eth0";
    case 1: return "wan0";
    case 2: return with_eth1 ? "eth1" : nullptr;
    default: return nullptr;
    }
}

// The packet socket of one call, closed when the call returns.
struct Sock {
    int fd;
    // Protocol 0 keeps frames from queuing on the socket; it serves only as a handle for the
    // ioctls. The constructor can't report a failure, so users test fd before the first request.
    Sock() : fd(socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Sock() {
        if (fd >= 0) close(fd);
    }
    // A copy would close the same descriptor twice, and the second close could hit a descriptor
    // opened in between.
    Sock(const Sock&) = delete;
    Sock& operator=(const Sock&) = delete;
};

// The kernel writes its answer over the union behind the name, so callers rebuild the request
// before reusing it for another setting. Clearing first and copying at most IFNAMSIZ - 1
// characters keeps the name terminated.
void req(ifreq* ifr, const char* name) {
    std::memset(ifr, 0, sizeof *ifr);
    std::strncpy(ifr->ifr_name, name, IFNAMSIZ - 1);
}

// Copies the bytes instead of casting the pointer, which avoids alignment and aliasing trouble.
// The family isn't checked: the caller must know that it holds an IPv4 address.
uint32_t sa_addr(const sockaddr* sa) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    return ntohl(in.sin_addr.s_addr);
}

void put_sa(sockaddr* sa, uint32_t addr) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(addr);
    std::memcpy(sa, &in, sizeof in);
}

// Puts the 32-bit value at the start of the request's union. Returns -1 for an unknown interface,
// -2 without a socket and -3 when the driver call fails.
int vlan_ioctl(int iface, unsigned long cmd, uint32_t value) {
    const char* name = if_name(iface, false);
    if (name == nullptr) return -1;
    Sock s;
    if (s.fd < 0) return -2;
    ifreq ifr;
    req(&ifr, name);
    std::memcpy(&ifr.ifr_ifru, &value, sizeof value);
    return plat_eth_ioctl(s.fd, cmd, &ifr) == 0 ? 0 : -3;
}

// Reads the flags before writing them, so that bits not named in on or off survive. A bit given in
// both ends up cleared, because off is applied last.
int set_flags(int fd, const char* name, short on, short off) {
    ifreq ifr;
    req(&ifr, name);
    if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) return -1;
    ifr.ifr_flags = static_cast<short>((ifr.ifr_flags | on) & ~off);
    return ioctl(fd, SIOCSIFFLAGS, &ifr);
}

}  // namespace

// Oversized arguments are cut by the mask, not refused. Priority 5 with vid 100 gives 0xA000 |
// 0x64 = 0xA064; priority 9 would be sent as 1.
int setvlantag(int iface, int prio, int vid) {
    return vlan_ioctl(iface, SIOC_VLAN_SET_TAG, vlan_request(static_cast<uint32_t>(prio), static_cast<uint32_t>(vid)));
}

int resetvlantag(int iface) { return vlan_ioctl(iface, SIOC_VLAN_RESET_TAG, 0); }

// The type-of-service byte reaches the board's packets through the link
// stack's sockets and the DSP; only the time-to-live is a system setting.
int setipoptions(uint8_t, int ttl) {
    static constexpr int name[3] = {3, 5, 37};
    // Just the low eight bits are used, so a ttl of 300 is set as 44.
    return plat_sysctl_set_int(name, 3, ttl & 0xFF) == 0 ? 0 : -2;
}

int setigmpversion(int, int version) {
    static constexpr int name[3] = {3, 5, 17};
    if (plat_sysctl_set_int(name, 3, version) == 0) return 0;
    std::printf("sysctl - igmp_version err=%d\n", errno);
    return -2;
}

uint32_t getbcastaddress(uint32_t addr, uint32_t netmask) {
    if (netmask == 0) return 0xFFFFFFFFu;
    // Example: for mask 0xFFFFFF00, ~netmask + 1 is 0x100, the AND isolates 0x100, and minus 1
    // leaves 0xFF. Address 0x0A010203 then yields 0x0A0102FF. An all-ones mask leaves low at 0, so
    // the address itself comes back.
    uint32_t low = (netmask & (~netmask + 1)) - 1;  // bits below the lowest set bit
    return (addr & netmask) | low;
}

// Stores port and address as given, unlike put_sa, so the caller must pass both in network byte
// order. A null sa is ignored.
void set_sockaddr(sockaddr_in* sa, uint32_t addr, uint16_t port) {
    if (sa == nullptr) return;
    std::memset(sa, 0, sizeof *sa);
    sa->sin_family = AF_INET;
    sa->sin_port = port;
    sa->sin_addr.s_addr = addr;
}

int enableemac(void) { return 0; }

int add_route(int sock, const char* ifname, uint32_t dst, uint32_t gateway, uint32_t netmask) {
    rtentry rt{};
    char dev[IFNAMSIZ] = "";
    if (ifname) std::strncpy(dev, ifname, IFNAMSIZ - 1);
    rt.rt_dev = dev;
    // A gateway makes this the default route: destination and mask are written as 0, and the dst
    // and netmask arguments are ignored. Without one, the route is for directly attached hosts.
    if (gateway != 0) {
        put_sa(&rt.rt_dst, 0);
        put_sa(&rt.rt_genmask, 0);
        put_sa(&rt.rt_gateway, gateway);
        rt.rt_flags = RTF_UP | RTF_GATEWAY;
    } else {
        uint32_t d = 0;
        for (int i = 0; i < 4; i++) {
            int sh = 24 - 8 * i;
            if (((netmask >> sh) & 1u) == 0) break;  // this octet and all after are cleared
            d |= dst & (0xFFu << sh);
        }
        put_sa(&rt.rt_dst, d);
        put_sa(&rt.rt_genmask, netmask);
        put_sa(&rt.rt_gateway, 0);
        rt.rt_flags = RTF_UP;
    }
    // A failure comes back as the positive errno value, unlike the negative codes of the functions
    // that take an interface number.
    return ioctl(sock, SIOCADDRT, &rt) == 0 ? 0 : errno;
}

// Scans the whole table even after the wanted entry was found. A null rt or a negative n matches
// no entry and so yields the count. If the file can't be opened, the result is 0, the same as for
// an empty table.
int get_route(int n, rtentry* rt) {
    FILE* f = std::fopen("/proc/net/route", "r");
    if (f == nullptr) {
        std::printf("get_route(): Cannot open proc route file (%m)");
        return 0;
    }
    char line[512];
    int count = 0, found = -1;
    if (std::fgets(line, sizeof line, f) == nullptr) line[0] = 0;  // header
    while (std::fgets(line, sizeof line, f)) {
        char dev[21];
        unsigned long dst, gw, mask, mtu, win;
        unsigned short flags, irtt;
        short metric;
        // The two fields marked with * are skipped and don't add to the result, hence 9. A line
        // that doesn't parse isn't counted, so positions refer to parsed routes, not to file
        // lines. The width 20 leaves room for the terminator in dev.
        if (std::sscanf(line, "%20s %lX %lX %hX %*d %*u %hd %lX %lu %lu %hu", dev, &dst, &gw, &flags, &metric,
                        &mask, &mtu, &win, &irtt) != 9)
            continue;
        if (rt != nullptr && count == n) {
            // The name buffer belongs to the caller, so its pointer is saved across the clearing
            // and put back.
            char* keep = rt->rt_dev;
            std::memset(rt, 0, sizeof *rt);
            rt->rt_dev = keep;
            if (keep) std::snprintf(keep, IFNAMSIZ, "%.*s", IFNAMSIZ - 1, dev);
            // /proc/net/route holds the addresses in network order.
            put_sa(&rt->rt_dst, ntohl(static_cast<uint32_t>(dst)));
            put_sa(&rt->rt_gateway, ntohl(static_cast<uint32_t>(gw)));
            put_sa(&rt->rt_genmask, ntohl(static_cast<uint32_t>(mask)));
            rt->rt_flags = flags;
            rt->rt_metric = metric;
            rt->rt_mtu = mtu;
            rt->rt_window = win;
            rt->rt_irtt = irtt;
            found = count;
        }
        count++;
    }
    std::fclose(f);
    return found >= 0 ? found : count;
}

// Destination, gateway and mask decide the match; the device isn't compared. The first match is
// deleted with the entry as read from the table, so device, flags and metric are those of the
// kernel. Returns -1 without a match, or a positive errno.
int del_route(int sock, const rtentry* want) {
    if (want == nullptr) return -1;
    int total = get_route(-1, nullptr);
    for (int i = 0; i < total; i++) {
        char dev[IFNAMSIZ] = "";
        rtentry rt{};
        rt.rt_dev = dev;
        if (get_route(i, &rt) != i) break;
        if (sa_addr(&rt.rt_dst) != sa_addr(&want->rt_dst) || sa_addr(&rt.rt_gateway) != sa_addr(&want->rt_gateway) ||
            sa_addr(&rt.rt_genmask) != sa_addr(&want->rt_genmask))
            continue;
        return ioctl(sock, SIOCDELRT, &rt) == 0 ? 0 : errno;
    }
    return -1;
}

int route(int iface, uint32_t dst, uint32_t netmask) {
    const char* name = if_name(iface, true);
    if (name == nullptr) return -1;
    Sock s;
    if (s.fd < 0) return -2;
    // The destination is masked here, and routedelete masks it the same way, so both accept any
    // host address inside the network. The outcome of the insertion isn't passed on: 0 says only
    // that the interface number and the socket were good.
    add_route(s.fd, name, dst & netmask, 0, netmask);
    return 0;
}

int routedelete(int iface, uint32_t dst, uint32_t netmask) {
    if (if_name(iface, true) == nullptr) return -1;
    Sock s;
    if (s.fd < 0) return -2;
    int total = get_route(-1, nullptr);
    for (int i = 0; i < total; i++) {
        char dev[IFNAMSIZ] = "";
        rtentry rt{};
        rt.rt_dev = dev;
        if (get_route(i, &rt) != i) break;
        // Only a route without a gateway qualifies, the kind that route() adds; a default route
        // through a gateway is passed over.
        if (sa_addr(&rt.rt_gateway) != 0 || sa_addr(&rt.rt_dst) != (dst & netmask) ||
            sa_addr(&rt.rt_genmask) != netmask)
            continue;
        return del_route(s.fd, &rt);
    }
    return -1;
}

int routeprint(int (*out)(const char* fmt, ...)) {
    if (out == nullptr) return -1;
    int total = get_route(-1, nullptr);
    for (int i = 0; i < total; i++) {
        char dev[IFNAMSIZ] = "";
        rtentry rt{};
        rt.rt_dev = dev;
        if (get_route(i, &rt) != i) break;
        uint32_t d = sa_addr(&rt.rt_dst), m = sa_addr(&rt.rt_genmask), g = sa_addr(&rt.rt_gateway);
        // The temporary strings live until the call ends, so out may read the texts but must not
        // keep the pointers.
        out(" [%d] %s addr=%s mask=%s gateway=%s\n\r", i, dev, dotted_host(d).c_str(), dotted_host(m).c_str(),
            dotted_host(g).c_str());
    }
    return 0;
}

int getarpentry(int iface, uint32_t addr, uint8_t* mac) {
    const char* name = if_name(iface, false);
    if (name == nullptr) return -1;
    if (mac == nullptr) return -2;
    Sock s;
    if (s.fd < 0) return -3;
    arpreq r{};
    put_sa(&r.arp_pa, addr);
    std::strncpy(r.arp_dev, name, sizeof r.arp_dev - 1);
    // Looks only in the kernel's ARP cache and sends nothing. An entry still being resolved lacks
    // ATF_COM and has no usable MAC, so it counts as missing.
    if (ioctl(s.fd, SIOCGARP, &r) != 0 || !(r.arp_flags & ATF_COM)) return -4;
    std::memcpy(mac, r.arp_ha.sa_data, 6);
    return 0;
}

// The address selects the action: all ones only brings a listed interface up, 0 takes it down, and
// another value sets it up fully. A null mac leaves the hardware address alone, a zero netmask
// keeps the kernel's mask, and routes are rebuilt only when both gateway and netmask are given.
int ifconfig(int iface, uint32_t addr, uint32_t netmask, uint32_t gateway, const uint8_t* mac) {
    const char* name = if_name(iface, false);
    if (name == nullptr) return -1;
    Sock s;
    if (s.fd < 0) return -2;
    ifreq list[10];
    ifconf ifc{};
    ifc.ifc_len = sizeof list;
    ifc.ifc_req = list;
    // SIOCGIFCONF reports interfaces that have an IPv4 address, so "listed" means more than that
    // the device exists. The array takes ten entries.
    if (ioctl(s.fd, SIOCGIFCONF, &ifc) != 0) return -2;
    bool listed = false;
    for (int i = 0; i < ifc.ifc_len / static_cast<int>(sizeof(ifreq)); i++)
        if (std::strncmp(list[i].ifr_name, name, IFNAMSIZ) == 0) listed = true;

    if (addr == 0xFFFFFFFFu && listed) return set_flags(s.fd, name, IFF_UP | IFF_BROADCAST, 0) == 0 ? 0 : -3;

    ifreq ifr;
    if (mac != nullptr && listed) {
        req(&ifr, name);
        if (ioctl(s.fd, SIOCGIFHWADDR, &ifr) != 0) return -4;
        if (ifr.ifr_hwaddr.sa_family == ARPHRD_ETHER && std::memcmp(ifr.ifr_hwaddr.sa_data, mac, 6) != 0) {
            ifreq fl;
            req(&fl, name);
            bool up = ioctl(s.fd, SIOCGIFFLAGS, &fl) == 0 && (fl.ifr_flags & IFF_UP);
            // Many drivers refuse a new MAC while the interface runs, so it goes down first and
            // comes up again only if it was up before. A separate request holds the flags, because
            // ifr still carries the hardware address family that the set call needs.
            if (up) set_flags(s.fd, name, 0, IFF_UP);
            std::memcpy(ifr.ifr_hwaddr.sa_data, mac, 6);
            ioctl(s.fd, SIOCSIFHWADDR, &ifr);
            if (up) set_flags(s.fd, name, IFF_UP, 0);
        }
    }

    if (addr == 0) {
        if (!listed) return -5;
        return set_flags(s.fd, name, 0, IFF_UP) == 0 ? 0 : -6;
    }
    if (addr == 0xFFFFFFFFu) return -5;  // not listed

    req(&ifr, name);
    uint32_t cur = 0;
    if (ioctl(s.fd, SIOCGIFADDR, &ifr) == 0)
        cur = sa_addr(&ifr.ifr_addr);
    else if (errno != EADDRNOTAVAIL)  // an interface without an address yet is set up
        return -7;
    if (cur != addr) {
        req(&ifr, name);
        put_sa(&ifr.ifr_addr, addr);
        if (ioctl(s.fd, SIOCSIFADDR, &ifr) != 0) return -7;
    }
    uint32_t mask = netmask;
    // Read after the address was set, because the kernel may give a new address a default mask; an
    // earlier reading could be stale.
    req(&ifr, name);
    if (ioctl(s.fd, SIOCGIFNETMASK, &ifr) != 0) return -8;
    if (netmask != 0) {
        if (sa_addr(&ifr.ifr_netmask) != netmask) {
            req(&ifr, name);
            put_sa(&ifr.ifr_netmask, netmask);
            if (ioctl(s.fd, SIOCSIFNETMASK, &ifr) != 0) return -8;
        }
    } else {
        mask = sa_addr(&ifr.ifr_netmask);
    }
    req(&ifr, name);
    put_sa(&ifr.ifr_broadaddr, getbcastaddress(addr, mask));
    ioctl(s.fd, SIOCSIFBRDADDR, &ifr);
    // The interface must be up before the routes below are added, since the kernel refuses routes
    // on one that is down.
    set_flags(s.fd, name, IFF_UP | IFF_BROADCAST, 0);

    if (gateway != 0 && netmask != 0) {
        for (;;) {  // every route of this interface goes
            // A deletion shifts the positions of the later routes, so the count and the scan start
            // over after each one. The loop ends on a pass that deletes nothing, so a route the
            // kernel won't remove can't keep it running.
            int total = get_route(-1, nullptr), gone = 0;
            for (int i = 0; i < total && !gone; i++) {
                char dev[IFNAMSIZ] = "";
                rtentry rt{};
                rt.rt_dev = dev;
                if (get_route(i, &rt) != i) break;
                if (std::strcmp(dev, name) == 0 && ioctl(s.fd, SIOCDELRT, &rt) == 0) gone = 1;
            }
            if (!gone) break;
        }
        // The network route comes first: the kernel accepts a gateway only if it can already be
        // reached. The default route is set for interface 0 alone.
        add_route(s.fd, name, addr & netmask, 0, netmask);
        if (iface == 0) add_route(s.fd, name, 0, gateway, 0);
    }
    return 0;
}
