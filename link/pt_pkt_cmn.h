// Link protocol packet: the 14-byte header, its checksum and its 16-bit
// authenticator, and the common state of the stack.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "link/pt_keys.h"

constexpr int PT_PKT_HDR_LEN = 14;
constexpr int PT_PKT_MAX_PAYLOAD = 1006;
constexpr int PT_PKT_MAX_LEN = PT_PKT_HDR_LEN + PT_PKT_MAX_PAYLOAD;  // 1020

constexpr uint8_t PT_PROT_VERSION = 0x12;
constexpr uint8_t PT_SNDR_TYPE_BOARD = 0x28;  // kind 2, number 8
constexpr uint8_t PT_SNDR_TYPE_TARN = 0x21;   // kind 2, number 1

// Message classes (bits 7-4 of the message type) and sub-types (bits 3-0).
enum PtMsgClass : uint8_t {
    PT_CLASS_NONE = 0, PT_CLASS_CONTROL = 1, PT_CLASS_MPPP = 2, PT_CLASS_PPPP = 3,
    PT_CLASS_MPMP = 4, PT_CLASS_GENERAL = 5
};
enum PtMsgSubType : uint8_t { PT_SUB_CMD = 1, PT_SUB_EVT = 2, PT_SUB_REQ = 3, PT_SUB_REP = 4 };

// Flags (byte 3).
constexpr uint8_t PT_FLAG_ACK = 0x01;
constexpr uint8_t PT_FLAG_NAK = 0x02;
constexpr uint8_t PT_FLAG_ACKREQ = 0x04;
constexpr uint8_t PT_FLAG_MCAST = 0x08;
constexpr uint8_t PT_FLAG_ECHO = 0x10;
constexpr uint8_t PT_FLAG_REPLY_APP = 0x20;
constexpr uint8_t PT_FLAG_SUBCTL = 0x40;
constexpr uint8_t PT_FLAG_PARTIAL = 0x80;

// The header as it lies on the wire; 16-bit fields are big-endian there and
// are kept as byte pairs so that the struct has no padding and no order.
struct PktHeader {
    uint8_t ucVersion;
    uint8_t ucSndrType;
    uint8_t ucMsgType;
    uint8_t ucFlags;
    uint8_t aucPayloadLen[2];
    uint8_t aucSeqNo[2];
    uint8_t aucAckSeqNo[2];
    uint8_t aucChecksum[2];
    uint8_t aucMAC[2];
};
static_assert(sizeof(PktHeader) == PT_PKT_HDR_LEN, "PktHeader is 14 bytes on the wire");
static_assert(alignof(PktHeader) == 1, "PktHeader has no alignment of its own");
static_assert(offsetof(PktHeader, aucPayloadLen) == 4 && offsetof(PktHeader, aucSeqNo) == 6 &&
                  offsetof(PktHeader, aucAckSeqNo) == 8 && offsetof(PktHeader, aucChecksum) == 10 &&
                  offsetof(PktHeader, aucMAC) == 12,
              "PktHeader field offsets");

inline uint16_t pt_rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void pt_wr16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Peer's protocol version: the version byte of the last unicast MPPP
// command that passed the checks (decides the partial authenticator).
extern std::atomic<uint8_t> g_ucTARNProtVersion;
// Packet counter of every packet the board sends (never hands out 0xFFFF).
extern uint16_t g_usPktTxMsgSeqNo;

// Sets up / tears down the common state (authenticator lock, settings,
// protocol version, probe and Param variables).
int ptPktCmnInitialize(void);
int ptPktCmnTerminate(void);
// Reads the masks and key values from the board settings (defaults in
// link/pt_keys.h).
void ptPktCmnLoadAuthSettings(void);
uint32_t ptPktCmnKeyPPPP(void);
uint32_t ptPktCmnKeyMPMP(void);
uint32_t ptPktCmnKeyCtrl(void);

// The packet is read only within `cap` bytes: a header whose payload length
// runs past them gives 0. Results are in network byte order (as stored).
uint16_t ptPktCmnBuildChecksum(const uint8_t* pkt, size_t cap);
// `key` is the 32-bit key value in network byte order; full 0 asks for the
// partial form.
uint16_t ptPktCmnBuildMAC(const uint8_t* pkt, size_t cap, uint32_t key, int full);

// Steps of the authenticator (module registers; callers hold the lock,
// which ptPktCmnBuildMAC takes for the whole computation).
void ptPktCmnBuildJK(const uint8_t* pkt, uint32_t key, uint16_t* j, uint16_t* k);
void ptPktCmnPrelude(uint16_t j, uint16_t k);
void ptPktCmnABCD(void);
uint16_t ptPktCmnMainLoop(uint16_t block);
uint16_t ptPktCmnCoda(void);
void ptPktCmnMul16(uint16_t a, uint16_t b);
uint16_t ptPktCmnMul1(uint16_t a, uint16_t b);
uint16_t ptPktCmnMul2(uint16_t a, uint16_t b);
uint16_t ptPktCmnMul2A(uint16_t a, uint16_t b);
// BYT: conditioned values back in *x, *y; returns the pattern P.
uint16_t ptPktCmnByt(uint16_t* x, uint16_t* y);

// Next sequence number (counter + 1, 0 instead of 0xFFFF). Callers hold the
// transmit lock.
uint16_t ptPktTxGetNextSeqNoInc(void);
uint16_t ptPktTxGetCurMsgSeqNo(void);

struct TxEntry;
// Sender type byte for a queue message (0x28 for the stack and the main
// application, 0x00 for the sub-applications and without a message).
uint8_t ptPktTxGetHeaderSndrType(const uint8_t* msg, uint8_t flags);
// Fills bytes 0-9 of the entry's packet and zeroes 10-13; payload length
// from data2 of the Type3 message (0 for ACK/NAK). -1 when refused.
int ptPktTxSetPktHeader(TxEntry* e, const uint8_t* msg, uint8_t flags, uint16_t ackSeq);
int ptPktTxSetChecksum(TxEntry* e);
// Send options (bit 3: probe destination) decide the key value together
// with the packet's class and flags.
int ptPktTxSetMAC(TxEntry* e, uint8_t opts);
