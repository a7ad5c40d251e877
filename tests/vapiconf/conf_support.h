// Helpers of the tone, conference and fax tests: connections made through
// the library's own calls, and the commands the simulated DSP received as
// records with their words.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vapi/conn_support.h"

// One command as the DSP got it: channel, function code, length byte,
// index and the words from w0 on.
struct Got {
    uint16_t chnl;
    uint16_t fcode;
    uint8_t length;
    uint8_t index;
    std::vector<uint16_t> w;
    uint16_t at(size_t k) const { return k < w.size() ? w[k] : 0xDEAD; }
};

inline std::vector<Got> got_since(DspSim& sim, size_t from) {
    std::vector<Got> out;
    std::vector<DspSimMsg> all = sim.received();
    for (size_t i = from; i < all.size(); i++)
        for (const DspSimFrame& f : all[i].frames)
            out.push_back({all[i].addr.channel, f.fcode, f.length, f.index, f.params});
    return out;
}

inline std::vector<uint16_t> fcodes(const std::vector<Got>& g) {
    std::vector<uint16_t> out;
    for (const Got& x : g) out.push_back(x.fcode);
    return out;
}

class ConfLib : public VapiLib {
protected:
    // A VoIP (or FoIP) connection made by the library; its DSP channel id.
    uint16_t make_conn(ConnId id, uint16_t timeslot = 4, uint16_t type = VAPI_CONN_VOIP) {
        EXPECT_EQ(VAPI_CreateConnection(0, id, type, timeslot, 0, nullptr, nullptr), 0);
        SChnl* c = DMGR_GetConnection(id);
        return c ? c->usChnlId : 0xFFFF;
    }
    size_t mark() { return sim.received().size(); }
    std::vector<Got> since(size_t from) { return got_since(sim, from); }
};
