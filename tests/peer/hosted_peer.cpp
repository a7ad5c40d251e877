/*
 * Sets up the control board's side of the link and exchanges messages with the hosted board from
 * there. hosted_peer comes first, since the message helpers work through the Peer it returns. They
 * share that Peer's receive stream: a message skipped by one wait is consumed and can't be found
 * by a later one.
 */
#include "tests/peer/hosted_peer.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace tarnpeer {

namespace {
const char* ip_path() {
    // The first executable candidate wins; with none, the fallback still gives callers a non-null
    // path.
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return "/usr/sbin/ip";
}
}  // namespace

std::unique_ptr<Peer> hosted_peer(const HbBoard& b, std::string* err, const std::string& cidr) {
    const char* ip = ip_path();
    // "replace" keeps a second call for the same board harmless.
    if (hb_run_in_netns(b.ctl_netns, {ip, "addr", "replace", cidr, "dev", "tarnw0"}) != 0 ||
        hb_run_in_netns(b.ctl_netns, {ip, "link", "set", "tarnw0", "up"}) != 0) {
        *err = "cannot set up tarnw0 in the control board's namespace";
        return nullptr;
    }
    std::string addr = cidr.substr(0, cidr.find('/'));
    auto p = std::make_unique<Peer>(hb_socket_ctl(&b, AF_INET, SOCK_DGRAM, 0), ipv4(addr.c_str()));
    if (!p->ok()) {
        *err = p->error();
        return nullptr;
    }
    return p;
}

int hosted_board_wan_addr(const HbBoard& b, const std::string& cidr) {
    return hb_run_in_netns(b.board_netns, {ip_path(), "addr", "replace", cidr, "dev", "wan0"});
}

bool next_board_msg(Peer* peer, uint8_t type, std::vector<uint8_t>* msg, int timeout_ms) {
    Received r;
    // The board's other messages keep coming: the wait ends on its own time.
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end && peer->recv(&r, timeout_ms)) {
        const auto& p = r.pkt.payload;
        // The size test must precede p[6], the message type's place; a shorter payload is skipped.
        if ((r.pkt.type >> 4) == 2 && p.size() >= 9 && p[6] == type) {
            *msg = p;
            return true;
        }
    }
    return false;
}

bool send_board_msg(Peer* peer, uint32_t call_id, uint8_t type, const std::vector<uint8_t>& body) {
    Packet p;
    p.payload = tarn_msg(call_id, type, body);
    return peer->send_reliable(&p, ipv4("10.1.1.20"));
}

bool register_hosted_board(Peer* peer, int timeout_ms) {
    std::vector<uint8_t> m;
    // Both waits get the full timeout_ms, so the call can outlast it.
    if (!next_board_msg(peer, 31, &m, timeout_ms)) return false;
    if (!send_board_msg(peer, 0xFEFEFEFE, 31, {1, 6, 0x02, 0x5a, 0x4b, 0x00, 0x00, 0x02})) return false;
    return next_board_msg(peer, 0, &m, timeout_ms);
}

}  // namespace tarnpeer
