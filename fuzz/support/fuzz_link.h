// Link-stack state shared by the targets that feed received datagrams: the
// stack's common state and queues as its start-up leaves them (no threads,
// no sockets: answers it sends go nowhere), and received-buffer filling.
#pragma once
#include <cstddef>
#include <cstdint>

#include "link/pt_pkt_rx.h"

constexpr uint32_t FUZZ_BOARD_ADDR = 0x0A010108u;  // 10.1.1.8, host order
constexpr uint32_t FUZZ_TARN_ADDR = 0x0A010101u;   // 10.1.1.1

void fuzz_link_setup(void);
// Empties the queues the stack writes to, so that no input finds them full.
void fuzz_link_drain(void);
// A received datagram of `size` bytes (cut as the receive path cuts it) from
// addr:port on the unicast socket or the group socket.
void fuzz_link_fill(PktRxBuffer* rb, const uint8_t* data, size_t size, uint32_t addr, uint16_t port, bool group);
// Puts the checksum and authenticator the sender would have put, with the
// key the stack expects for the packet's class and flags.
void fuzz_link_seal(PktRxBuffer* rb);
