// AddrInfo: the peer of a queue message between the application and the
// link stack, a list of {type, length, value} elements.
#pragma once
#include <cstdint>

enum AddrInfoType : uint8_t { ADDRINFO_MAC = 1, ADDRINFO_IPV4 = 2, ADDRINFO_PORT = 7 };

constexpr int ADDRINFO_LEN = 10;              // {2,4,addr} {7,2,port}
constexpr uint32_t PT_GROUP_ADDR = 0xEF141332; // 239.20.19.50
constexpr uint16_t PT_GROUP_PORT = 6254;
constexpr uint16_t PT_UNICAST_PORT = 5588;

// Address and port are host order; 10, or 0 without a buffer.
int ptPktCmnMakeAddrInfo(uint8_t* buf, uint32_t addr, uint16_t port);
int ptPktTxMakeAddrInfoMC(uint8_t* buf);
