/*
 * Builds probe messages and reads them back: a byte 1, the message byte, then elements of type,
 * length and value. probe_addr and probe_u16 make elements that probe_packet wraps by way of
 * probe_payload; parse_probe fills a ProbeMsg, whose addr and u16 decode single elements. Builders
 * and readers share the big-endian layout, so they must change together.
 */
#include "tests/peer/probe_peer.h"

namespace tarnpeer {

ProbeElem probe_addr(uint8_t type, uint32_t addr, uint16_t port) {
    return {type,
            {0, 1, static_cast<uint8_t>(port >> 8), static_cast<uint8_t>(port), static_cast<uint8_t>(addr >> 24),
             static_cast<uint8_t>(addr >> 16), static_cast<uint8_t>(addr >> 8), static_cast<uint8_t>(addr)}};
}

ProbeElem probe_u16(uint8_t type, uint16_t value) {
    return {type, {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)}};
}

std::vector<uint8_t> probe_payload(uint8_t msg, const std::vector<ProbeElem>& elems) {
    std::vector<uint8_t> p{1, msg};
    for (const auto& e : elems) {
        p.push_back(e.first);
        // The length has one byte, so a value must not exceed 255 bytes.
        p.push_back(static_cast<uint8_t>(e.second.size()));
        p.insert(p.end(), e.second.begin(), e.second.end());
    }
    return p;
}

Packet probe_packet(uint8_t msg, const std::vector<ProbeElem>& elems) {
    Packet p;
    p.type = msg == PROBE_REQ ? 0x53 : 0x54;
    p.flags = F_ACKREQ | F_SUBCTL;
    p.payload = probe_payload(msg, elems);
    return p;
}

bool ProbeMsg::addr(uint8_t type, uint32_t* a, uint16_t* port) const {
    // The first element of the type decides, even if malformed; on false the outputs stay
    // untouched.
    for (const auto& e : elems) {
        if (e.first != type) continue;
        const auto& v = e.second;
        if (v.size() != 8 || v[1] != 1) return false;
        *port = static_cast<uint16_t>(v[2] << 8 | v[3]);
        *a = static_cast<uint32_t>(v[4]) << 24 | static_cast<uint32_t>(v[5]) << 16 |
             static_cast<uint32_t>(v[6]) << 8 | v[7];
        return true;
    }
    return false;
}

bool ProbeMsg::u16(uint8_t type, uint16_t* v) const {
    for (const auto& e : elems) {
        if (e.first != type) continue;
        if (e.second.size() != 2) return false;
        *v = static_cast<uint16_t>(e.second[0] << 8 | e.second[1]);
        return true;
    }
    return false;
}

bool parse_probe(const std::vector<uint8_t>& payload, ProbeMsg* out) {
    if (payload.size() < 2 || payload[0] != 1) return false;
    out->msg = payload[1];
    out->elems.clear();
    for (size_t off = 2; off < payload.size();) {
        // The header test runs first, so payload[off + 1] is in range. A two-byte value at off 2
        // ends at 6, which a six-byte payload just allows. On false, out keeps the elements read
        // so far.
        if (off + 2 > payload.size() || off + 2 + payload[off + 1] > payload.size()) return false;
        out->elems.emplace_back(payload[off], std::vector<uint8_t>(payload.begin() + static_cast<long>(off) + 2,
                                                                  payload.begin() + static_cast<long>(off) + 2 +
                                                                      payload[off + 1]));
        off += 2 + payload[off + 1];
    }
    return true;
}

}  // namespace tarnpeer
