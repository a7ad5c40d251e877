/*
 * Starts the DSP library against the simulated DSP for each test and collects what the library
 * reports back. A test fills a TestCmd with test_put, wraps it in a request with test_req and
 * submits it; TestMachine then sends the message and later judges the answer. Completions, events
 * and hook calls end up in the global g_rec, which is guarded by its mutex because they can arrive
 * on the library's receive thread.
 */
#include "tests/vapi/engine_support.h"

#include <cstdlib>
#include <cstring>

Recorder g_rec;

void Recorder::clear() {
    std::lock_guard<std::mutex> l(m);
    done.clear();
    events.clear();
    rx.clear();
    acks.clear();
    links.clear();
    memfull = 0;
}

size_t Recorder::done_count() {
    std::lock_guard<std::mutex> l(m);
    return done.size();
}

size_t Recorder::event_count() {
    std::lock_guard<std::mutex> l(m);
    return events.size();
}

// msg.param1 serves as the write offset: each command is built at fifo + param1, which then grows
// by the size VCORE_SetupCmdMsg reports. Parameters start at byte 8, so one word gives a length of
// 10. Calling this repeatedly on one TestCmd makes a group.
void test_put(TestCmd* d, uint16_t chnl, uint8_t cls, uint8_t type, uint16_t fcode,
              const std::vector<uint16_t>& words) {
    SGtlMsg m{};
    m.fifo = d->fifo + d->msg.param1;
    for (size_t i = 0; i < words.size(); i++) fifo_put16(m.fifo + 8 + 2 * i, words[i]);
    VCORE_SetupCmdMsg(&m, chnl, cls, type, fcode, static_cast<uint8_t>(8 + 2 * words.size()));
    d->msg.msg_id = m.msg_id;
    d->msg.param1 = static_cast<uint16_t>(d->msg.param1 + m.param1);
    d->msg.param2 = chnl;
    d->msg.fifo_size = d->msg.param1;
}

TestCmd* test_cmd_new(void) {
    TestCmd* d = static_cast<TestCmd*>(std::calloc(1, sizeof(TestCmd)));
    d->msg.fifo = d->fifo;
    return d;
}

// Runs once to launch the request and again with the answer. VCORE_GetHeadAndAdvance supplies the
// state, and the return of 0 after a good send leaves the request open until that answer comes.
VapiStatus TestMachine(SChnl* chnl, SGtlMsg* msg) {
    if (chnl == nullptr) return VAPI_ERR_INVALID_PARAM;
    SVapiReq* r = VCORE_GetHeadAndAdvance(chnl);
    if (r == nullptr) return VAPI_ERR_ALREADY_INIT;
    TestCmd* d = static_cast<TestCmd*>(r->pvData);
    if (r->usReqState == 1) {
        if (d->indication) {
            // No answer follows an indication, so the send status is already the final result.
            VapiStatus st = VCORE_SendIndToMsp(chnl, &d->msg);
            return VCORE_CompleteReq(chnl, r, st);
        }
        VapiStatus st = VCORE_SendMSPReq(chnl, &d->msg);
        if (st != 0) return VCORE_CompleteReq(chnl, r, st);
        return 0;
    }
    if (msg == nullptr) return VAPI_ERR_INVALID_PARAM;
    return VCORE_CompleteReq(chnl, r, VCORE_CheckStatusMulti(chnl, &d->msg, msg));
}

// Without a callback the request is synchronous, and its submitter reads iResult and frees it, as
// run_sync does.
SVapiReq* test_req(TestCmd* d, PFNReqCompletionCallback cb, uint32_t req_id, uint32_t id) {
    SVapiReq* r = VCORE_AllocReq();
    r->pvData = d;
    r->pfnReqHdlr = TestMachine;
    r->pfnReqCompletionCallback = cb;
    r->uiReqId = req_id;
    r->uiID = id;
    return r;
}

void rec_completion(uint32_t id, uint8_t level, VapiStatus result, void*, uint32_t, uint32_t req_id) {
    std::lock_guard<std::mutex> l(g_rec.m);
    g_rec.done.push_back({id, level, result, req_id, std::this_thread::get_id()});
}

void rec_event(uint32_t code, SVapiEventInfo* info) {
    EventSeen e;
    e.code = code;
    std::memcpy(&e.info, info, sizeof e.info);
    if (code == eVAPI_EV_RAW) e.raw.assign(info->stRaw.ausParams, info->stRaw.ausParams + info->stRaw.usCount);
    std::lock_guard<std::mutex> l(g_rec.m);
    g_rec.events.push_back(e);
}

namespace {
int hook_rx(uint32_t conn, SGtlMsg* msg) {
    std::lock_guard<std::mutex> l(g_rec.m);
    // The function code takes bytes 4 and 5, so a message under 6 bytes is recorded with 0 instead
    // of being read past its end.
    g_rec.rx.push_back({conn, msg->fifo_size >= 6 ? fifo_get16(msg->fifo + 4) : 0});
    return 0;
}
void hook_ack(uint32_t conn, uint8_t ok) {
    std::lock_guard<std::mutex> l(g_rec.m);
    g_rec.acks.push_back({conn, ok});
}
void hook_memfull(void) {
    std::lock_guard<std::mutex> l(g_rec.m);
    g_rec.memfull++;
}
void hook_link(uint8_t up) {
    std::lock_guard<std::mutex> l(g_rec.m);
    g_rec.links.push_back(up);
}
}  // namespace

void rec_hooks_install(void) { stVcoreHooks_g = {hook_rx, hook_ack, hook_memfull, hook_link}; }

void VapiLib::SetUpTestSuite() {
    std::string err;
    ASSERT_TRUE(vapi_ensure_eth1(&err)) << err;
}

// The order matters: hooks are in place before the library starts, the simulator runs before
// VAPI_Init, and the device is opened only once the link is up.
void VapiLib::SetUp() {
    g_rec.clear();
    rec_hooks_install();
    std::string err;
    ASSERT_TRUE(sim.start(&err)) << err;
    ASSERT_EQ(VAPI_Init(), 0);
    // One second: the shortest response time-out of the one-second timers.
    stVAPIConfig_g.uiRespTimeout = 1;
    ASSERT_TRUE(wait_until([&] { return sim.connected(); }));
    ASSERT_EQ(VAPI_OpenDevice(0, nullptr), 0);
    dev = DMGR_GetDevice(0);
    ASSERT_NE(dev, nullptr);
    supv = &dev->stSupvChnl;
    ASSERT_TRUE(wait_until([&] { return !sim.targets().empty(); }));
}

void VapiLib::TearDown() {
    // TearDown also runs after a failed SetUp, when the library may not have been initialised.
    if (bVapiInitialized_g) VAPI_Close();
    sim.stop();
    VCORE_ResetHooks();
}

SChnl* VapiLib::add_conn(uint16_t chnl_id, ConnId id, uint16_t timeslot) {
    SChnl t{};
    t.uiConnId = id;
    t.usConnType = VAPI_CONN_VOIP;
    t.usTimeslot = timeslot;
    SVoIPParams* p = static_cast<SVoIPParams*>(std::calloc(1, sizeof(SVoIPParams)));
    *p = stVoipDefaultParams_g;
    t.pvConnParams = p;
    SChnl* c = VCORE_InitChannel(dev, chnl_id, &t);
    // On success the channel keeps the parameter block; on failure it is still ours to free.
    if (c == nullptr) std::free(p);
    return c;
}

VapiStatus VapiLib::run_sync(SChnl* ch, TestCmd* d) {
    SVapiReq* r = test_req(d);
    VapiStatus st = VCORE_ProcessRequest(ch, r);
    // A submission status of 0 only means the request ran, so the DSP's verdict is taken from
    // iResult before the request is freed.
    if (st == 0) st = r->iResult;
    VCORE_FreeReq(r);
    return st;
}
