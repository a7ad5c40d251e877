// The DSP library started against the simulated DSP: device 0 open, a
// connection channel at hand, a test state machine that sends one built
// message and checks its answer, and recorders of completions, events and
// the application's hooks.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/vapi/mspcmds.h"
#include "VAPI/common/vapi/vcore.h"
#include "hosted/dspsim/dspsim.h"
#include "tests/vapi/vapi_support.h"

// The data of a test request: one built message (single command or group).
struct TestCmd {
    SGtlMsg msg;
    uint8_t fifo[512];
    uint8_t indication;  // sent without answer, completes in its launch
};

// Appends one command (words after the reserved word) to the message.
void test_put(TestCmd* d, uint16_t chnl, uint8_t cls, uint8_t type, uint16_t fcode,
              const std::vector<uint16_t>& words);
// A zeroed TestCmd on the heap whose message points at its own FIFO.
TestCmd* test_cmd_new(void);
// State machine of the tests: state 1 sends the message, state 2 checks the
// answer with VCORE_CheckStatusMulti and completes.
VapiStatus TestMachine(SChnl* chnl, SGtlMsg* msg);
// A request for TestMachine owning `d`.
SVapiReq* test_req(TestCmd* d, PFNReqCompletionCallback cb = nullptr, uint32_t req_id = 0, uint32_t id = 0);

struct Completion {
    uint32_t id;
    uint8_t level;
    VapiStatus result;
    uint32_t req_id;
    std::thread::id thread;
};
struct EventSeen {
    uint32_t code;
    SVapiEventInfo info;
    std::vector<uint16_t> raw;  // parameters of a raw event
};

struct Recorder {
    std::mutex m;
    std::vector<Completion> done;
    std::vector<EventSeen> events;
    std::vector<std::pair<uint32_t, uint16_t>> rx;  // connection, fcode of recorded voice
    std::vector<std::pair<uint32_t, uint8_t>> acks;
    std::vector<uint8_t> links;
    int memfull = 0;
    void clear();
    size_t done_count();
    size_t event_count();
};
extern Recorder g_rec;

void rec_completion(uint32_t id, uint8_t level, VapiStatus result, void* data, uint32_t len, uint32_t req_id);
void rec_event(uint32_t code, SVapiEventInfo* info);
void rec_hooks_install(void);

class VapiLib : public ::testing::Test {
protected:
    static void SetUpTestSuite();
    void SetUp() override;
    void TearDown() override;
    // A connection channel on device 0 with a copy of the VoIP defaults.
    SChnl* add_conn(uint16_t chnl_id, ConnId id, uint16_t timeslot = 5);
    // Submits a synchronous request; returns its result.
    VapiStatus run_sync(SChnl* ch, TestCmd* d);

    DspSim sim;
    SVapiDevice* dev = nullptr;
    SChnl* supv = nullptr;
};
