/*
 * Writes a peer's address and port as two type-length-value elements, copying both values in the
 * caller's byte order without conversion.
 */
#include "link/pt_addrinfo.h"

#include <cstring>

int ptPktCmnMakeAddrInfo(uint8_t* buf, uint32_t addr, uint16_t port) {
    if (buf == nullptr) return 0;
    buf[0] = ADDRINFO_IPV4;
    buf[1] = 4;
    std::memcpy(buf + 2, &addr, 4);
    buf[6] = ADDRINFO_PORT;
    buf[7] = 2;
    std::memcpy(buf + 8, &port, 2);
    return ADDRINFO_LEN;
}

int ptPktTxMakeAddrInfoMC(uint8_t* buf) { return ptPktCmnMakeAddrInfo(buf, PT_GROUP_ADDR, PT_GROUP_PORT); }
