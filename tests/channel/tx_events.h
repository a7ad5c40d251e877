// The transmit queue as the channel tests read it: opened once per test
// program, so that every fixture reads the events the board queued; and
// channel commands as the dispatcher receives them.
#pragma once
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/ptmsgq.h"

inline ptMsgQHandle channel_tx_reader() {
    static ptMsgQHandle rx = [] {
        ptMsgQInitialize();
        ptMsgQHandle h = ptMsgQOpen(PROT_TX, MSGQ_READ_NOWAIT, 0);
        g_main_msgq_id[PROT_TX] = ptMsgQOpen(PROT_TX, MSGQ_WRITE, 0);
        return h;
    }();
    return rx;
}

// An event queued for the control board: the channel's call id, the event
// type and its body.
struct TxEvent {
    uint32_t call_id;
    uint8_t type;
    std::vector<uint8_t> body;
};

// Events queued since the last call.
inline std::vector<TxEvent> take_tx_events() {
    std::vector<TxEvent> out;
    uint8_t buf[PTMSGQ_MAX_MSG];
    while (ptMsgQReceive(channel_tx_reader(), buf, sizeof buf) > 0) {
        const uint8_t *d1, *d2;
        uint16_t l1, l2;
        if (ptMsgQGetParamType3(buf, nullptr, &d1, &l1, &d2, &l2) != 0 || l2 < 9) continue;
        uint32_t id;
        std::memcpy(&id, d2, 4);
        uint16_t len = static_cast<uint16_t>((d2[7] << 8) | d2[8]);
        if (9u + len > l2) len = static_cast<uint16_t>(l2 - 9);
        out.push_back({id, d2[6], std::vector<uint8_t>(d2 + 9, d2 + 9 + len)});
    }
    return out;
}

// A channel command of the control board as it arrives (call id, message
// kind 2, type, length, body and the rest of the receive buffer), handed to
// the dispatcher.
inline void post_channel_cmd(uint8_t channel, uint32_t call_id, uint8_t type, const std::vector<uint8_t>& body) {
    std::vector<uint8_t> m(9 + body.size() + 8, 0);
    std::memcpy(m.data(), &call_id, 4);
    m[5] = 2;
    m[6] = type;
    m[7] = static_cast<uint8_t>(body.size() >> 8);
    m[8] = static_cast<uint8_t>(body.size());
    for (size_t i = 0; i < body.size(); i++) m[9 + i] = body[i];
    process_qorm_cmdevt(channel, m.data(), static_cast<uint16_t>(body.size()));
}
