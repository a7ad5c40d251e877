// A control board for tests: builds, seals, checks and answers link
// protocol packets on a UDP socket of its own (usually one made in the
// control board's network namespace of a hosted board).
#pragma once
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tarnpeer {

// Authenticator settings; both ends must hold the same values.
struct AuthSettings {
    uint16_t mask_a, mask_b, mask_c, mask_d;
    uint32_t key_pppp, key_mpmp, key_ctrl;
};
AuthSettings default_auth();

// Addresses are host order (first octet in the top byte) throughout.
uint32_t ipv4(const char* dotted);

constexpr uint16_t kUnicastPort = 5588;
constexpr uint16_t kGroupPort = 6254;
constexpr uint32_t kGroupAddr = 0xEF141332;  // 239.20.19.50

enum : uint8_t {
    F_ACK = 0x01, F_NAK = 0x02, F_ACKREQ = 0x04, F_MCAST = 0x08, F_ECHO = 0x10,
    F_REPLYAPP = 0x20, F_SUBCTL = 0x40, F_PARTIAL = 0x80
};

struct Packet {
    uint8_t version = 0x12;
    uint8_t sender = 0x21;   // the control board: kind 2, number 1
    uint8_t type = 0x21;     // class << 4 | sub-type
    uint8_t flags = 0;
    uint16_t seq = 0;
    uint16_t ack = 0;
    uint16_t checksum = 0;   // as found or computed
    uint16_t auth = 0;
    std::vector<uint8_t> payload;
};

// Checksum and authenticator of a whole packet (header + payload, `n`
// bytes), as 16-bit values (big-endian on the wire).
uint16_t checksum(const uint8_t* pkt, size_t n);
uint16_t authenticator(const uint8_t* pkt, size_t n, uint32_t key, bool partial, const AuthSettings& s);

// Key value a receiver uses for a packet from `src` (ACK/NAK with the
// partial flag: control key; class 3: PPPP key; class 4: MPMP key).
uint32_t key_for(const Packet& p, uint32_t src, const AuthSettings& s);

// Wire bytes of a packet: checksum and authenticator computed with `key`.
std::vector<uint8_t> seal(Packet* p, uint32_t key, const AuthSettings& s);
// Header and payload of received bytes; false when shorter than a header.
// `length_ok` tells whether the length field matches the datagram.
bool parse(const uint8_t* b, size_t n, Packet* p, bool* length_ok);
// The whole receive check: length, checksum, authenticator keyed for `src`.
bool verify(const uint8_t* b, size_t n, uint32_t src, const AuthSettings& s);

// A control-board message (call id, slot, 2, type, body length, body).
std::vector<uint8_t> tarn_msg(uint32_t call_id, uint8_t type, const std::vector<uint8_t>& body);

struct Received {
    Packet pkt;
    std::vector<uint8_t> raw;
    uint32_t src = 0;
    uint16_t sport = 0;
    bool valid = false;
    bool duplicate = false;   // ack-required repeat within 3 s (answered again)
    int64_t arrived_us = 0;   // the peer kernel's arrival time of the datagram
};

class Peer {
public:
    // `fd`: a UDP socket the peer owns (closed with the peer); it is bound
    // to own_addr:5588 here.
    Peer(int fd, uint32_t own_addr, AuthSettings s = default_auth());
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
    bool ok() const { return fd_ >= 0 && bound_; }
    const std::string& error() const { return err_; }

    uint16_t next_seq();
    // Seals and sends; the sequence number is taken from the counter unless
    // p->seq is set by the caller with keep_seq. Returns the packet's seq.
    uint16_t send(Packet* p, uint32_t dst, uint16_t port = kUnicastPort, bool keep_seq = false);
    // Bytes as they are (a lying or broken datagram).
    bool send_raw(const std::vector<uint8_t>& bytes, uint32_t dst, uint16_t port = kUnicastPort);
    // Sends to the group (from the peer's own address).
    uint16_t send_group(Packet* p);

    // Next datagram within the time given; board packets that ask for
    // acknowledgement are answered (ACK, or NAK when they fail the check).
    bool recv(Received* r, int timeout_ms);
    // Waits for the ACK or NAK of `seq`, keeping everything else in
    // backlog(). 1 ACK, 2 NAK, 0 none within the time.
    int wait_answer(uint16_t seq, int timeout_ms, Received* answer = nullptr);
    // Sends with the ack-required flag and retransmits (at most 4 times,
    // `gap_ms` apart, at once after a NAK) until the ACK comes.
    bool send_reliable(Packet* p, uint32_t dst, int gap_ms = 300, int* sends = nullptr);

    std::vector<Received>& backlog() { return backlog_; }
    void set_answer(bool on) { answer_ = on; }   // answer board packets (default on)

private:
    void answer(const Received& r, bool ack);
    bool seen_before(const Received& r);

    int fd_ = -1;
    bool bound_ = false;
    uint32_t own_;
    AuthSettings s_;
    uint16_t counter_ = 0;
    bool answer_ = true;
    std::string err_;
    std::vector<Received> backlog_;
    struct Seen {
        uint16_t seq, cks;
        std::chrono::steady_clock::time_point at;
    };
    std::map<std::pair<uint32_t, uint16_t>, Seen> seen_;
};

}  // namespace tarnpeer
