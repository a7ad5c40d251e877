/*
 * Formats addresses with snprintf into buffers sized for the longest text, so nothing is cut off.
 */
#include "core/addr_text.h"

#include <arpa/inet.h>

#include <cstdio>

std::string dotted(uint32_t net) { return dotted_host(ntohl(net)); }

std::string dotted_host(uint32_t h) {
    char t[16];
    std::snprintf(t, sizeof t, "%u.%u.%u.%u", h >> 24, (h >> 16) & 0xFF, (h >> 8) & 0xFF, h & 0xFF);
    return t;
}

std::string mac_text(const uint8_t* m) {
    char t[13];
    std::snprintf(t, sizeof t, "%02x%02x%02x%02x%02x%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}

std::string mac_colons(const uint8_t* m) {
    char t[18];
    std::snprintf(t, sizeof t, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return t;
}
