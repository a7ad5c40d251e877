// The peer as the control board of a hosted board: in the control board's
// network namespace, on the link to the board's WAN interface.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "hosted/sandbox/sandbox.h"
#include "tests/peer/tarn_peer.h"

namespace tarnpeer {

// Gives the control board's end of the WAN link ("tarnw0") the address
// (default: plan A's 10.1.1.1/24), brings it up and binds a peer to it.
// Null with the reason in *err when that fails.
std::unique_ptr<Peer> hosted_peer(const HbBoard& b, std::string* err, const std::string& cidr = "10.1.1.1/24");

// Gives the board's WAN interface an address (the hosted board starts with
// none until its start-up sets one).
int hosted_board_wan_addr(const HbBoard& b, const std::string& cidr);

// The board's next message of the type (a channel message or event),
// skipping others; false when none came within the time.
bool next_board_msg(Peer* peer, uint8_t type, std::vector<uint8_t>* msg, int timeout_ms);
// A message of the control board to the hosted board (10.1.1.20), sent
// until it is acknowledged.
bool send_board_msg(Peer* peer, uint32_t call_id, uint8_t type, const std::vector<uint8_t>& body);
// Waits for the board's registration (31), answers it and waits for the
// board's status answer (0) that shows it took it.
bool register_hosted_board(Peer* peer, int timeout_ms);

}  // namespace tarnpeer
