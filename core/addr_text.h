// Text forms of IPv4 and MAC addresses, as the settings, the traces and the
// console show them.
#pragma once
#include <cstdint>
#include <string>

// "a.b.c.d" of an address in network byte order.
std::string dotted(uint32_t net);
// "a.b.c.d" of an address in host byte order.
std::string dotted_host(uint32_t host);
// A MAC's six bytes as 12 lower-case hex digits: "0012ab34cd56".
std::string mac_text(const uint8_t* mac);
// A MAC's six bytes with colons: "00:12:ab:34:cd:56".
std::string mac_colons(const uint8_t* mac);
