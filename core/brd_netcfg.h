// Board support library: interface, route and VLAN settings. Interfaces
// are named by number: 0 "eth0", 1 "wan0", and for the route functions
// 2 "eth1"; addresses are host-order numbers (first octet in the top byte).
#pragma once
#include <net/route.h>
#include <netinet/in.h>

#include <cstdint>

constexpr unsigned long SIOC_VLAN_SET_TAG = 0x89F1;
constexpr unsigned long SIOC_VLAN_RESET_TAG = 0x89F2;

// The VLAN request value: (priority & 7) << 13 | (vid & 0xFFF).
constexpr uint32_t vlan_request(uint32_t prio, uint32_t vid) { return (prio & 7u) << 13 | (vid & 0xFFFu); }

int setvlantag(int iface, int prio, int vid);
int resetvlantag(int iface);
int setipoptions(uint8_t tos, int ttl);
int setigmpversion(int unused, int version);
int ifconfig(int iface, uint32_t addr, uint32_t netmask, uint32_t gateway, const uint8_t* mac);
int route(int iface, uint32_t dst, uint32_t netmask);
int routedelete(int iface, uint32_t dst, uint32_t netmask);
int routeprint(int (*out)(const char* fmt, ...));
int getarpentry(int iface, uint32_t addr, uint8_t* mac);
// Route n of "/proc/net/route" into *rt (its rt_dev must point to a buffer of
// IFNAMSIZ bytes, or be null); returns n, or the number of routes when n is
// out of range or rt is null.
int get_route(int n, rtentry* rt);
int del_route(int sock, const rtentry* rt);
int add_route(int sock, const char* ifname, uint32_t dst, uint32_t gateway, uint32_t netmask);
uint32_t getbcastaddress(uint32_t addr, uint32_t netmask);
void set_sockaddr(sockaddr_in* sa, uint32_t addr, uint16_t port);
int enableemac(void);
