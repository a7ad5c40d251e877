// Hosted board: the private interface requests of the board kernel (see
// plat_eth.h).
#include "plat/plat_eth.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/brd_bootenv.h"

namespace {

// Answers the board's private interface requests without its Ethernet driver. plat_eth_ioctl keeps
// thread names in g_names, logs time and VLAN requests in g_records for later inspection, finds
// the gateway from the routing table and passes other requests to the real ioctl. Both lists are
// shared between threads and are touched only under g_lock, which the callers of threadname and
// record take for them. plat_sysctl_set_int stands apart and writes to /proc/sys.
struct TnEntry {
    uint32_t pid;
    unsigned long tid;
    std::string name;
};

std::mutex g_lock;
std::vector<TnEntry> g_names;
std::vector<PlatEthRecord> g_records;

void record(unsigned long cmd, const ifreq* ifr) {
    PlatEthRecord r{};
    r.cmd = cmd;
    // An interface name may fill all IFNAMSIZ bytes with no terminator, hence the bounded length.
    r.ifname.assign(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ));
    std::memcpy(r.data, &ifr->ifr_ifru, sizeof r.data);
    g_records.push_back(r);
}

// The registry as the Ethernet driver keeps it: one entry per thread,
// oldest first.
int threadname(ifreq* ifr) {
    ThreadNameReq q;
    std::memcpy(&q, &ifr->ifr_ifru, sizeof q);
    // The request carries the caller's buffer address as big-endian bytes; it is valid here
    // because caller and handler share one address space.
    auto* p = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(tn_get_be(q.addr, sizeof q.addr)));
    uint32_t len = static_cast<uint32_t>(tn_get_be(q.len, 4));
    if (p == nullptr || len < sizeof(ThreadNameHead)) {
        // TN_REV needs no header, so a short buffer is accepted for it, but a null one is not.
        if (q.op == TN_REV && p != nullptr) return 0;
        errno = EINVAL;
        return -1;
    }
    ThreadNameHead h;
    std::memcpy(&h, p, sizeof h);
    switch (q.op) {
    case TN_SET: {
        size_t n = len - sizeof h;
        if (n > TN_NAME_MAX) n = TN_NAME_MAX;
        std::string name(reinterpret_cast<const char*>(p + sizeof h), strnlen(reinterpret_cast<const char*>(p + sizeof h), n));
        // A thread that is already registered is renamed in place and keeps its position, which
        // TN_GET's numbering depends on.
        for (auto& e : g_names)
            if (e.pid == h.pid && e.tid == h.tid) {
                e.name = name;
                return 0;
            }
        g_names.push_back(TnEntry{h.pid, h.tid, name});
        return 0;
    }
    case TN_DEL:
        // A pid of 0 matches any process; only the oldest match is removed, and later entries move
        // up one position.
        for (size_t i = 0; i < g_names.size(); i++)
            if (g_names[i].tid == h.tid && (h.pid == 0 || g_names[i].pid == h.pid)) {
                g_names.erase(g_names.begin() + static_cast<long>(i));
                return 0;
            }
        errno = ESRCH;
        return -1;
    case TN_GET: {
        // The pid field doubles as a selector counting down from -1: -1 is entry 0, -2 is entry 1.
        // Zero, positive or too distant values give ENOENT, which ends a caller's walk. The 64-bit
        // step keeps negating the lowest int32_t from overflowing.
        int32_t sel = static_cast<int32_t>(h.pid);
        if (sel >= 0 || static_cast<size_t>(-(static_cast<int64_t>(sel) + 1)) >= g_names.size()) {
            errno = ENOENT;
            return -1;
        }
        const TnEntry& e = g_names[static_cast<size_t>(-(static_cast<int64_t>(sel) + 1))];
        size_t room = len - sizeof h;
        // A name longer than the room is cut, and no terminator is written; the length put back
        // into q.len tells the caller where the name ends.
        size_t n = e.name.size() < room ? e.name.size() : room;
        h.pid = e.pid;
        std::memcpy(p, &h, sizeof h);
        std::memcpy(p + sizeof h, e.name.data(), n);
        tn_put_be(q.len, sizeof h + n, 4);
        std::memcpy(&ifr->ifr_ifru, &q, sizeof q);
        return 0;
    }
    case TN_REV:
        return 0;
    default:
        errno = EINVAL;
        return -1;
    }
}

// Default route of the interface (or of any, when it has none of its own).
int gateway(ifreq* ifr) {
    FILE* f = std::fopen("/proc/net/route", "r");
    if (f == nullptr) return -1;
    char line[256];
    uint32_t any = 0, own = 0;
    bool have_any = false, have_own = false;
    // The first line holds column titles, so it is read and dropped.
    if (std::fgets(line, sizeof line, f) == nullptr) line[0] = 0;
    while (std::fgets(line, sizeof line, f)) {
        char dev[32];
        unsigned long dst, gw, mask;
        unsigned flags;
        // The three starred fields are skipped and not counted, so a complete line yields 5.
        if (std::sscanf(line, "%31s %lx %lx %x %*d %*u %*d %lx", dev, &dst, &gw, &flags, &mask) != 5)
            continue;
        // A default route has zero destination and zero mask; one without a gateway address is of
        // no use here. The first match in table order wins, both for the interface and for the
        // fallback.
        if (dst != 0 || mask != 0 || gw == 0) continue;
        if (std::strncmp(dev, ifr->ifr_name, IFNAMSIZ) == 0 && !have_own) {
            own = static_cast<uint32_t>(gw);
            have_own = true;
        }
        if (!have_any) {
            any = static_cast<uint32_t>(gw);
            have_any = true;
        }
    }
    std::fclose(f);
    if (!have_own && !have_any) {
        errno = ENOENT;
        return -1;
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = have_own ? own : any;  // /proc/net/route holds network order
    std::memcpy(&ifr->ifr_addr, &sa, sizeof sa);
    return 0;
}

}  // namespace

int plat_eth_ioctl(int sock, unsigned long cmd, void* arg) {
    auto* ifr = static_cast<ifreq*>(arg);
    if (ifr == nullptr) {
        errno = EFAULT;
        return -1;
    }
    switch (cmd) {
    case SIOC_THREADNAME: {
        std::lock_guard<std::mutex> g(g_lock);
        return threadname(ifr);
    }
    case SIOC_TIMEDIFF:
    case SIOC_VLAN_SET:
    case SIOC_VLAN_CLEAR: {
        std::lock_guard<std::mutex> g(g_lock);
        record(cmd, ifr);
        return 0;
    }
    case SIOC_GATEWAY:
        // Needs no lock, as it touches neither list.
        return gateway(ifr);
    default:
        return ioctl(sock, cmd, ifr);
    }
}

int plat_sysctl_set_int(const int* name, int nlen, int32_t value) {
    const char* path = nullptr;
    // Just two names are known, {3, 5, 37} and {3, 5, 17}; others fail with ENOTDIR.
    if (name != nullptr && nlen == 3 && name[0] == 3 && name[1] == 5) {
        if (name[2] == 37) path = "/proc/sys/net/ipv4/ip_default_ttl";
        if (name[2] == 17) path = "/proc/sys/net/ipv4/conf/all/force_igmp_version";
    }
    if (path == nullptr) {
        errno = ENOTDIR;
        return -1;
    }
    FILE* f = std::fopen(path, "w");
    if (f == nullptr) return -1;
    int ok = std::fprintf(f, "%d\n", value) > 0;
    // The text is buffered until fclose, so a value that the kernel refuses shows up here and not
    // at fprintf.
    if (std::fclose(f) != 0) ok = 0;
    if (!ok) {
        if (errno == 0) errno = EINVAL;
        return -1;
    }
    return 0;
}

std::vector<PlatEthRecord> plat_eth_records(void) {
    std::lock_guard<std::mutex> g(g_lock);
    // The caller gets a copy made under the lock, so later requests do not disturb it.
    return g_records;
}

void plat_eth_clear_records(void) {
    std::lock_guard<std::mutex> g(g_lock);
    g_records.clear();
}

size_t plat_eth_threadname_count(void) {
    std::lock_guard<std::mutex> g(g_lock);
    return g_names.size();
}
