// The board identity the link stack starts with in the link tests: the
// address and MAC of the test sandbox's WAN interface "wan0", handed over
// as the network identity would hand them over on the board.
#pragma once
#include <arpa/inet.h>
#include <sys/time.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/netident.h"
#include "link/pt_clock.h"
#include "hosted/sandbox/sandbox.h"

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

// The control board's network namespace of a link test: a veth pair with
// "wan0" here (board_cidr) and "tarnw0" there, which takes every address
// of peer_cidrs. The namespace's descriptor, -1 when a step fails.
inline int link_env_peer_ns(const std::string& board_cidr, const std::vector<std::string>& peer_cidrs) {
    const char* ip = "/usr/sbin/ip";
    int ns = -1;
    std::thread([&ns] {
        if (unshare(CLONE_NEWNET) == 0) ns = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    }).join();
    if (ns < 0) return -1;
    bool ok = hb_run_in_netns(ns, {ip, "link", "add", "tarnw0", "type", "veth", "peer", "name", "wan0", "netns",
                                   std::to_string(getpid())}) == 0 &&
              hb_run_in_netns(-1, {ip, "addr", "add", board_cidr, "dev", "wan0"}) == 0 &&
              hb_run_in_netns(-1, {ip, "link", "set", "wan0", "up"}) == 0 &&
              hb_run_in_netns(ns, {ip, "link", "set", "lo", "up"}) == 0;
    for (const auto& c : peer_cidrs) ok = ok && hb_run_in_netns(ns, {ip, "addr", "add", c, "dev", "tarnw0"}) == 0;
    ok = ok && hb_run_in_netns(ns, {ip, "link", "set", "tarnw0", "up"}) == 0;
    if (!ok) {
        close(ns);
        return -1;
    }
    return ns;
}

// A clock for the stack's timers and duplicate check that moves only when
// the test says so (read by the stack's receive thread); in force while a
// LinkClockGuard lives.
inline std::atomic<long long> g_linkStackUs{5000000000LL};
inline void link_env_clock(timeval* t) {
    long long us = g_linkStackUs.load();
    t->tv_sec = static_cast<time_t>(us / 1000000);
    t->tv_usec = static_cast<suseconds_t>(us % 1000000);
}
struct LinkClockGuard {
    LinkClockGuard() { ptPktCmnSetClock(link_env_clock); }
    ~LinkClockGuard() { ptPktCmnSetClock(nullptr); }
};
