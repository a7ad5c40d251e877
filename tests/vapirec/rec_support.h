// Helpers of the connection-parameter and speech-data tests: a library
// connection on the simulated DSP with its parameter block at hand.
#pragma once
#include "core/board.h"
#include "tests/vapiconf/conf_support.h"

class RecLib : public ConfLib {
protected:
    void SetUp() override {
        ConfLib::SetUp();
        // No test waits for a time-out: answers the simulator delays stay in time.
        stVAPIConfig_g.uiRespTimeout = 10;
        chnl = make_conn(1);
        conn = DMGR_GetConnection(1);
        ASSERT_NE(conn, nullptr);
        v = static_cast<SVoIPParams*>(conn->pvConnParams);
    }
    void TearDown() override {
        g_ucDSCP = 0;
        ConfLib::TearDown();
    }
    // Commands of one function code since `from`.
    std::vector<Got> of(size_t from, uint16_t fcode) {
        std::vector<Got> out;
        for (const Got& g : since(from))
            if (g.fcode == fcode) out.push_back(g);
        return out;
    }
    uint16_t chnl = 0;
    SChnl* conn = nullptr;
    SVoIPParams* v = nullptr;
};
