// The address probe's messages as a peer speaks them (its own code, not the
// board's): payload byte 0 = 1, byte 1 the message, then elements of type,
// length and value; addresses as 0, family 1, port, IPv4 (big-endian).
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "tests/peer/tarn_peer.h"

namespace tarnpeer {

enum : uint8_t { PROBE_REQ = 1, PROBE_REP = 2, PROBE_ERR = 3 };
enum : uint8_t {
    PE_SRC = 1, PE_DST = 2, PE_RESP = 65, PE_CHANGE = 66, PE_MAPPED = 129, PE_CHANGED = 130,
    PE_REFLECTED = 131, PE_ERROR = 132,
};

using ProbeElem = std::pair<uint8_t, std::vector<uint8_t>>;

ProbeElem probe_addr(uint8_t type, uint32_t addr, uint16_t port);
ProbeElem probe_u16(uint8_t type, uint16_t value);
std::vector<uint8_t> probe_payload(uint8_t msg, const std::vector<ProbeElem>& elems);

// A probe packet: requests as General requests (0x53), replies and error
// replies as General replies (0x54), flags ack required and sub-control.
Packet probe_packet(uint8_t msg, const std::vector<ProbeElem>& elems);

struct ProbeMsg {
    uint8_t msg = 0;
    std::vector<ProbeElem> elems;  // in order
    // The address element of the type; false when absent or malformed.
    bool addr(uint8_t type, uint32_t* a, uint16_t* port) const;
    bool u16(uint8_t type, uint16_t* v) const;
};
// A received payload; false when it is no probe message or an element runs
// past its end.
bool parse_probe(const std::vector<uint8_t>& payload, ProbeMsg* out);

}  // namespace tarnpeer
