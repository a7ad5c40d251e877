// Records that the CSME adapter passes to the board kernel's CSME socket
// family: socket address, per-device target option and command frames.
// Fixed-width, little-endian where the board is; the same on a 64-bit host.
#pragma once
#include <cstddef>
#include <cstdint>

constexpr int CSME_AF = 27;                 // CSME address family
constexpr uint16_t CSME_ETH_PROTO = 0x889B; // Ethernet protocol of CSME frames
constexpr int CSME_SOL = 269;               // socket option level
constexpr int CSME_OPT_TARGET = 1;          // target option name
constexpr int CSME_MAX_FRAMES = 11;         // frames of one message
constexpr int CSME_FRAME_SIZE = 1508;
constexpr int CSME_FRAME_HDR = 8;
constexpr int CSME_MAX_PARAMS = (CSME_FRAME_SIZE - CSME_FRAME_HDR) / 2;  // 750

struct SCsmeSockAddr {
    uint16_t family;     // 27, host order
    uint8_t proto[2];    // 0x88, 0x9B
    uint32_t ifindex;    // host order
    uint8_t dst_mac[6];
    uint8_t src_mac[6];
    uint16_t kind;       // 1 when sending; 1, 2 or 3 received
    uint16_t channel;    // DSP channel id
};
static_assert(sizeof(SCsmeSockAddr) == 24, "CSME address is 24 bytes");
static_assert(offsetof(SCsmeSockAddr, ifindex) == 4 && offsetof(SCsmeSockAddr, dst_mac) == 8 &&
                  offsetof(SCsmeSockAddr, src_mac) == 14 && offsetof(SCsmeSockAddr, kind) == 20 &&
                  offsetof(SCsmeSockAddr, channel) == 22,
              "CSME address layout");

struct SCsmeTargetOpt {
    uint8_t dsp_mac[6];
    uint8_t zero1[2];
    uint32_t ifindex;
    uint8_t no_ack;  // 1 when the device needs no acknowledgement
    uint8_t zero2[3];
};
static_assert(sizeof(SCsmeTargetOpt) == 16, "CSME target option is 16 bytes");
static_assert(offsetof(SCsmeTargetOpt, ifindex) == 8 && offsetof(SCsmeTargetOpt, no_ack) == 12,
              "CSME target option layout");

// One command frame; parameters little-endian.
struct SCsmeFrame {
    uint8_t index;
    uint8_t length;
    uint8_t cmdclass;
    uint8_t cmdtype;
    uint8_t fcode[2];
    uint8_t count[2];
    uint8_t params[CSME_FRAME_SIZE - CSME_FRAME_HDR];
};
static_assert(sizeof(SCsmeFrame) == CSME_FRAME_SIZE, "CSME frame is 1508 bytes");

inline uint16_t csme_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void csme_put_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
