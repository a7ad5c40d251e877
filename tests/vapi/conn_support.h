// Helpers of the connection, pass-through and device set-up tests: the
// commands the simulated DSP received as readable lines, and caller-built
// command messages.
#pragma once
#include <cstdio>
#include <string>
#include <vector>

#include "hosted/dspsim/dspsim.h"
#include "tests/vapi/engine_support.h"

// One line per message: "<channel hex>:<fcode>,<fcode>..." (hex, 4 digits).
inline std::vector<std::string> sim_lines(DspSim& sim, size_t from = 0) {
    std::vector<std::string> out;
    std::vector<DspSimMsg> all = sim.received();
    for (size_t i = from; i < all.size(); i++) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04x:", all[i].addr.channel);
        std::string s = buf;
        for (size_t k = 0; k < all[i].frames.size(); k++) {
            std::snprintf(buf, sizeof buf, "%s%04x", k ? "," : "", all[i].frames[k].fcode);
            s += buf;
        }
        out.push_back(s);
    }
    return out;
}

// The frame of the n-th message from the end (0 the last), k-th command.
inline DspSimFrame sim_frame(DspSim& sim, size_t back, size_t k = 0) {
    std::vector<DspSimMsg> all = sim.received();
    if (back >= all.size() || k >= all[all.size() - 1 - back].frames.size()) return DspSimFrame{};
    return all[all.size() - 1 - back].frames[k];
}

// A caller-built message of one word-layout command on `chnl` with the words
// after the reserved word, and room for the trailer.
struct PtMsg {
    SGtlMsg msg{};
    uint8_t fifo[512] = {};
};

inline void pt_build(PtMsg* m, uint16_t chnl, uint8_t cls, uint8_t type, uint16_t fcode,
                     const std::vector<uint16_t>& words) {
    SGtlMsg v{};
    v.fifo = m->fifo;
    for (size_t i = 0; i < words.size(); i++) fifo_put16(m->fifo + 8 + 2 * i, words[i]);
    VCORE_SetupCmdMsg(&v, chnl, cls, type, fcode, static_cast<uint8_t>(8 + 2 * words.size()));
    m->msg = v;
    m->msg.fifo_size = v.param1 + 4u;  // command and trailer
}
