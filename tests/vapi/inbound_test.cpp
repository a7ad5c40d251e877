// Inbound dispatch against the simulated DSP: event decoding and the choice
// of callback, the application's hooks, invalid and short messages, fax
// tones and the switch-over of a connection to fax.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "VAPI/common/gtl/gtl.h"
#include "tests/vapi/engine_support.h"

namespace {

// Returns a copy, so the caller can inspect the event after the lock is gone. back() on an empty
// list is undefined, so callers first make sure that an event has been recorded.
EventSeen last_event() {
    std::lock_guard<std::mutex> l(g_rec.m);
    return g_rec.events.back();
}

// A message fed straight into the read callback.
SGtlMsg raw_msg(std::vector<uint8_t>& fifo, uint16_t chnl, uint16_t msg_id = GTL_MSG_VALID | GTL_MSG_WORD_LAYOUT) {
    // The second and fifth members both carry the FIFO size. The message only borrows the vector's
    // storage, so the vector has to outlive it and must not be resized meanwhile.
    return SGtlMsg{msg_id, static_cast<uint16_t>(fifo.size()), chnl, 0, static_cast<uint32_t>(fifo.size()), fifo.data()};
}

// Builds a FIFO image by hand. Byte 0 is the length and saturates at 255, so a size of 300 is
// stored as 255. Type and class need four bytes and the function code six; shorter sizes leave
// them out. From byte 6 on, each word holds its own offset, so parameter n reads 6 + 2n and a test
// can tell which word it got. The size must be at least 1.
std::vector<uint8_t> event_fifo(size_t size, uint8_t cls, uint8_t type, uint16_t fcode) {
    std::vector<uint8_t> f(size, 0);
    f[0] = static_cast<uint8_t>(size > 255 ? 255 : size);
    if (size > 3) {
        f[2] = type;
        f[3] = cls;
    }
    if (size >= 6) fifo_put16(&f[4], fcode);
    for (size_t i = 6; i + 1 < size; i += 2) fifo_put16(&f[i], static_cast<uint16_t>(i));
    return f;
}

// The pointer to member lets one locked read serve both counters. The value is copied out before
// the semaphore is posted.
uint32_t stat_read(uint32_t SVapiStat::*c) {
    UT_SemWait(vapi_stat.lock, UT_WAIT_FOREVER);
    uint32_t v = vapi_stat.*c;
    UT_SemPost(vapi_stat.lock);
    return v;
}
uint32_t stat_received() { return stat_read(&SVapiStat::api_frames_received); }
uint32_t stat_errors() { return stat_read(&SVapiStat::api_error_frames_received); }

}  // namespace

using Inbound = VapiLib;

TEST_F(Inbound, EventsDecodedForTheChosenCallback) {
    SChnl* conn = add_conn(3, 103);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(VAPI_RegisterEventCallback(103, 0, rec_event), 0);
    struct Case {
        uint16_t fcode;
        // Parameter k sits at FIFO byte 6 + 2k, which is how fields such as usW10 and usW14 match
        // params[2] and params[4].
        std::vector<uint16_t> params;  // from FIFO byte 6
        uint32_t code;
    };
    // The function code alone does not settle the result: 0x8017 gives eVAPI_EV_STATUS_B with 0x46
    // in its second word, but falls back to eVAPI_EV_RAW with 0x41.
    const Case cases[] = {
        {0x800D, {0, 0x20, 0x1111, 0x2222, 0x0033}, eVAPI_EV_TONE_DETECT},
        {0x8017, {0, 0x46}, eVAPI_EV_STATUS_B},
        {0x8017, {0, 0x41}, eVAPI_EV_RAW},
        {0x805C, {0, 0x2003, 0x0777}, eVAPI_EV_REMOTE_DETECT},
        {0x8020, {0, 0x0001, 0x0002, 0x0003, 0x0004, 0x0005, 0x0006}, eVAPI_EV_NTE_RECEIVED},
    };
    size_t n = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(sim.send_event(3, 2, 3, c.fcode, c.params));
        // Events arrive asynchronously. Waiting for each one before sending the next keeps
        // last_event() and the index into g_rec.events in step with the case.
        ASSERT_TRUE(wait_until([&] { return g_rec.event_count() == n + 1; })) << std::hex << c.fcode;
        n++;
        EXPECT_EQ(last_event().code, c.code) << std::hex << c.fcode;
    }
    // Held to the end of the test. last_event() takes the same non-recursive mutex, so it must not
    // be called below this point.
    std::lock_guard<std::mutex> l(g_rec.m);
    const SEvToneDetect& t = g_rec.events[0].info.stToneDetect;
    EXPECT_EQ(t.uiConnId, 103u);
    EXPECT_EQ(t.usTone, 0x20);
    EXPECT_EQ(t.usW14, 0x33);
    // Here the first word is the low half: 0x1111 then 0x2222 gives 0x22221111. The NTE event
    // further down joins its words the other way round, 0x0001 then 0x0002 giving 0x00010002.
    EXPECT_EQ(t.uiValue, 0x22221111u);
    EXPECT_EQ(g_rec.events[1].info.stWord.usValue, 0x46);
    const SEvRaw& r = g_rec.events[2].info.stRaw;
    EXPECT_EQ(r.ucLevel, 0);
    EXPECT_EQ(r.uiId, 103u);
    EXPECT_EQ(r.ucClass, 2);
    EXPECT_EQ(r.ucType, 3);
    EXPECT_EQ(r.usFcode, 0x8017);
    // Two parameters end at byte 10 and the message is filled up to 12, so a raw event reports
    // three words.
    EXPECT_EQ(g_rec.events[2].raw, (std::vector<uint16_t>{0, 0x41, 0}));  // the pad word too
    const SEvRemoteDetect& rd = g_rec.events[3].info.stRemoteDetect;
    // One word split into bytes: 0x2003 gives 0x20 and 0x03.
    EXPECT_EQ(rd.ucHigh, 0x20);
    EXPECT_EQ(rd.ucLow, 0x03);
    EXPECT_EQ(rd.usW10, 0x0777);
    const SEvNte& nt = g_rec.events[4].info.stNte;
    EXPECT_EQ(nt.uiValue1, 0x00010002u);
    EXPECT_EQ(nt.usW12, 3);
    EXPECT_EQ(nt.usW14, 4);
    EXPECT_EQ(nt.uiValue2, 0x00050006u);
}

TEST_F(Inbound, DeviceAndLibraryCallbacksAsFallback) {
    SChnl* conn = add_conn(3, 103);
    ASSERT_NE(conn, nullptr);
    // No callback anywhere: the event is decoded and released without effect.
    const uint32_t before = stat_received();
    ASSERT_TRUE(sim.send_event(3, 2, 3, 0x8010, {0, 1}));
    // With no callback to record the event, the received counter shows that it came in.
    // Registering a callback before that could let this first event be recorded as well.
    ASSERT_TRUE(wait_until([&] { return stat_received() == before + 1; }));
    // The second argument picks the level: 0 is a connection, 1 a device and 2 the whole library.
    // For level 0 the first argument is the connection id, here 103 in the other tests.
    ASSERT_EQ(VAPI_RegisterEventCallback(0, 2, rec_event), 0);
    ASSERT_TRUE(sim.send_event(3, 2, 3, 0x8010, {0, 2}));
    ASSERT_TRUE(wait_until([] { return g_rec.event_count() == 1; }));
    EXPECT_EQ(last_event().info.stWord.usValue, 2);
    // The device's callback comes before the library's.
    PFNEventCallback none = nullptr;
    ASSERT_EQ(VAPI_RegisterEventCallback(0, 2, none), 0);
    ASSERT_EQ(VAPI_RegisterEventCallback(0, 1, rec_event), 0);
    ASSERT_TRUE(sim.send_event(SUPV_CHANNEL, 6, 3, 0x9305, {0, 0x0001, 0x0002}));
    ASSERT_TRUE(wait_until([] { return g_rec.event_count() == 2; }));
    EventSeen e = last_event();
    EXPECT_EQ(e.code, eVAPI_EV_DEVICE);
    EXPECT_EQ(e.info.stDevice.uiDevId, 0u);
    // Low word first: 0x0001 then 0x0002 gives 0x00020001.
    EXPECT_EQ(e.info.stDevice.uiValue, 0x00020001u);
    // Function code 0 names the device by 0xFFFE at byte 12.
    ASSERT_TRUE(sim.send_event(SUPV_CHANNEL, 6, 3, 0x0000,
                               {0, 0x0101, 0x0055, 0xFFFE, 0x0444, 0, 0, 0, 0, 0x0009, 0x0008}));
    ASSERT_TRUE(wait_until([] { return g_rec.event_count() == 3; }));
    e = last_event();
    EXPECT_EQ(e.code, eVAPI_EV_ALERT);
    EXPECT_EQ(e.info.stAlert.ucLevel, 1);
    EXPECT_EQ(e.info.stAlert.usW8, 0x0101);
    EXPECT_EQ(e.info.stAlert.ucB10, 0x55);
    EXPECT_EQ(e.info.stAlert.usW14, 0x0444);
    // The last two of the eleven words lie at bytes 24 and 26 and are joined low word first,
    // 0x0009 then 0x0008. The four zero words before them only keep those offsets.
    EXPECT_EQ(e.info.stAlert.uiValue, 0x00080009u);
}

TEST_F(Inbound, InvalidShortAndResponseClassMessages) {
    SChnl* conn = add_conn(3, 103);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(VAPI_RegisterEventCallback(0, 2, rec_event), 0);
    const uint32_t errors = stat_errors();
    auto f = event_fifo(12, 2, 3, 0x8010);
    SGtlMsg bad = raw_msg(f, 3, GTL_MSG_WORD_LAYOUT);  // not a valid DSP message
    // Calling the read callback directly runs the dispatch in this thread, so the checks in this
    // test need no waiting.
    VCORE_GTLReadCallback(0, &bad);
    EXPECT_EQ(stat_errors(), errors + 1);
    // Class 3 and class 4 messages go to the engine even with type 3.
    auto c3 = event_fifo(12, 3, 3, 0x8010);
    SGtlMsg m3 = raw_msg(c3, 3);
    VCORE_GTLReadCallback(0, &m3);
    // A fixed-offset event shorter than its fields is dropped.
    auto sh = event_fifo(12, 2, 3, 0x8020);
    SGtlMsg ms = raw_msg(sh, 3);
    VCORE_GTLReadCallback(0, &ms);
    // Covers all three messages so far: the invalid one, the class 3 one and the short one. None
    // of them may reach the library callback.
    EXPECT_EQ(g_rec.event_count(), 0u);
    // Raw events: 4 bytes carry no parameter, 300 bytes 128 of them.
    auto r4 = event_fifo(4, 2, 3, 0);
    SGtlMsg m4 = raw_msg(r4, 3);
    VCORE_GTLReadCallback(0, &m4);
    auto r300 = event_fifo(300, 2, 3, 0x7777);
    SGtlMsg m300 = raw_msg(r300, 3);
    VCORE_GTLReadCallback(0, &m300);
    ASSERT_EQ(g_rec.event_count(), 2u);
    std::lock_guard<std::mutex> l(g_rec.m);
    EXPECT_EQ(g_rec.events[0].code, eVAPI_EV_RAW);
    EXPECT_EQ(g_rec.events[0].info.stRaw.usCount, 0);
    EXPECT_EQ(g_rec.events[1].info.stRaw.usCount, 128);
    EXPECT_EQ(g_rec.events[1].info.stRaw.usFcode, 0x7777);
    // Word 127 lies at byte 260, beyond what the length byte of 255 could describe, so the count
    // has to come from the message size. The FIFO holds (300 - 6) / 2 = 147 words, of which 128
    // are passed on.
    EXPECT_EQ(g_rec.events[1].raw[127], 6 + 2 * 127);
}

TEST_F(Inbound, ApplicationHooks) {
    SChnl* conn = add_conn(3, 103);
    ASSERT_NE(conn, nullptr);
    const uint32_t received = stat_received();
    ASSERT_TRUE(sim.send_memory_full());
    ASSERT_TRUE(sim.send_link_state(true));
    ASSERT_TRUE(sim.send_link_state(false));
    ASSERT_TRUE(sim.send_event(3, 2, 3, 0x9403, {0, 0, 0, 0, 0, 0, 2, 0x4241}));
    // The four messages end in three different hooks, so the wait covers all of them. The
    // predicate takes the lock because the hooks write from another thread.
    ASSERT_TRUE(wait_until([] {
        std::lock_guard<std::mutex> l(g_rec.m);
        return g_rec.rx.size() == 1 && g_rec.links.size() == 2 && g_rec.memfull == 1;
    }));
    {
        std::lock_guard<std::mutex> l(g_rec.m);
        EXPECT_EQ(g_rec.rx[0], (std::pair<uint32_t, uint16_t>{103, 0x9403}));
        EXPECT_EQ(g_rec.links, (std::vector<uint8_t>{1, 0}));
    }
    // Memory full is not counted as a received frame.
    EXPECT_EQ(stat_received(), received + 3);

    // Answers to played frames reach the acknowledgement hook first.
    TestCmd* d = test_cmd_new();
    test_put(d, 3, CMD_CLASS_CONN, CMD_TYPE_CMD, 0x9402, {0, 4, 0x1234, 0x5678});
    EXPECT_EQ(run_sync(conn, d), 0);
    // The simulated DSP now answers 0x9403 with status 3. The caller gets it negated, -3, while
    // the hook gets only a flag: 1 for the accepted frame and 0 for this one.
    sim.set_status(0x9403, 3);
    d = test_cmd_new();
    test_put(d, 3, CMD_CLASS_CONN, CMD_TYPE_CMD, 0x9403, {0, 2, 0x1234});
    EXPECT_EQ(run_sync(conn, d), -3);
    std::lock_guard<std::mutex> l(g_rec.m);
    // No wait is needed: the hook runs before run_sync returns.
    ASSERT_EQ(g_rec.acks.size(), 2u);
    EXPECT_EQ(g_rec.acks[0], (std::pair<uint32_t, uint8_t>{103, 1}));
    EXPECT_EQ(g_rec.acks[1], (std::pair<uint32_t, uint8_t>{103, 0}));
}

TEST_F(Inbound, FaxTonesOutsideTheMaskAreOrdinaryEvents) {
    SChnl* conn = add_conn(3, 103);
    ASSERT_NE(conn, nullptr);
    auto* v = static_cast<SVoIPParams*>(conn->pvConnParams);
    v->ucFaxSwitch = 1;
    v->ucFaxSwitchEvents = eREM_CNG | eREM_ANS;
    ASSERT_EQ(VAPI_RegisterEventCallback(103, 0, rec_event), 0);
    ASSERT_TRUE(sim.send_event(3, 2, 3, 0x805C, {0, 0x2003, 0}));
    ASSERT_TRUE(wait_until([] { return g_rec.event_count() == 1; }));
    EXPECT_EQ(last_event().code, eVAPI_EV_REMOTE_DETECT);
    // Tone 0x20 counts as eLOCAL_CNG, as the next test shows, so a mask holding only eLOCAL_ANS
    // leaves it an ordinary event. The mask is changed only after the first event has been
    // delivered.
    v->ucFaxSwitchEvents = eLOCAL_ANS;
    ASSERT_TRUE(sim.send_event(3, 2, 3, 0x800D, {0, 0x20, 0, 0, 0}));
    ASSERT_TRUE(wait_until([] { return g_rec.event_count() == 2; }));
    EXPECT_EQ(last_event().code, eVAPI_EV_TONE_DETECT);
    EXPECT_EQ(conn->usConnType, VAPI_CONN_VOIP);
    // Only events were sent: nothing went to the DSP.
    EXPECT_TRUE(sim.received().empty());
}

TEST_F(Inbound, FaxToneSwitchesConnectionToFax) {
    SChnl* conn = add_conn(3, 103, 9);
    ASSERT_NE(conn, nullptr);
    auto* v = static_cast<SVoIPParams*>(conn->pvConnParams);
    v->ucFaxSwitch = 1;
    v->ucFaxSwitchEvents = eLOCAL_CNG;
    // Voice is marked as running, so the switch has to begin by turning it off.
    v->stVopena.uVoiceOperation = 1;
    v->stFaxOpt = SFaxOpt{{1, 0, 1, 2, 3, 0, 1, 0, 0}};
    v->ucFaxLevel = 9;
    v->stVceopt.V7 = 1;
    ASSERT_EQ(VAPI_RegisterEventCallback(103, 0, rec_event), 0);
    ASSERT_TRUE(sim.send_event(3, 2, 3, 0x800D, {0, 0x20, 0, 0, 0}));
    // The fax switch is the first event recorded: the tone that triggered it is not passed on
    // separately. It is reported after the whole switch, so the commands and the connection's new
    // state can be checked without further waits.
    ASSERT_TRUE(wait_until([] { return g_rec.event_count() == 1; }));
    EventSeen e = last_event();
    ASSERT_EQ(e.code, eVAPI_EV_FAX_SWITCH);
    EXPECT_EQ(e.info.stFaxSwitch.uiConnId, 103u);
    EXPECT_EQ(e.info.stFaxSwitch.iResult, 0);
    EXPECT_EQ(e.info.stFaxSwitch.ucFaxEvent, eLOCAL_CNG);
    auto got = sim.received();
    ASSERT_EQ(got.size(), 5u);
    struct Want {
        uint16_t chnl, fcode, w1;
    };
    const uint16_t new_id = conn->usChnlId;
    // The order matters: voice off on the old channel, channel 3 destroyed, a channel of type 7
    // created, then fax options and fax level sent to the new channel, whose id is known only
    // after the create.
    const Want want[] = {{3, 0x8000, 0}, {SUPV_CHANNEL, 0x0011, 3}, {SUPV_CHANNEL, 0x0010, 7},
                         {new_id, 0x8003, 0}, {new_id, 0x8026, 9}};
    for (size_t i = 0; i < 5; i++) {
        EXPECT_EQ(got[i].addr.channel, want[i].chnl) << i;
        EXPECT_EQ(got[i].frames[0].fcode, want[i].fcode) << i;
        // The option word of 0x8003 is compared on its own below.
        if (want[i].fcode != 0x8003) {
            EXPECT_EQ(got[i].frames[0].params.at(1), want[i].w1) << i;
        }
    }
    EXPECT_EQ(got[2].frames[0].params.at(2), 9);  // the connection's timeslot
    // With the options stored above the word is 1 + (3 << 3) + (2 << 8) + (1 << 11) + (1 << 14) =
    // 0x19 + 0x200 + 0x800 + 0x4000 = 0x4A19.
    EXPECT_EQ(got[3].frames[0].params.at(1), 0x4A19);  // the stored fax options
    EXPECT_EQ(conn->usConnType, VAPI_CONN_FOIP);
    EXPECT_NE(new_id, 3);
    EXPECT_EQ(DMGR_GetChannel(0, new_id), conn);
    EXPECT_EQ(DMGR_GetChannel(0, 3), nullptr);
    // The parameter block now has the fax type, so v must no longer be used; V7 shows that the
    // voice coder options were carried over.
    EXPECT_EQ(static_cast<SFoIPParams*>(conn->pvConnParams)->stVceopt.V7, 1);
    // The connection answers under its new channel.
    TestCmd* d = test_cmd_new();
    test_put(d, new_id, CMD_CLASS_CONN, CMD_TYPE_CMD, 0x8026, {1});
    EXPECT_EQ(run_sync(conn, d), 0);
}

TEST_F(Inbound, FaxSwitchRefusedForParticipantAndFailedCreate) {
    SChnl* conn = add_conn(3, 103);
    ASSERT_NE(conn, nullptr);
    ASSERT_EQ(VAPI_RegisterEventCallback(103, 0, rec_event), 0);
    conn->ucPartKind = 0;  // a conference participant
    VCORE_SendProcessFaxEvent(conn, eREM_CNG);
    // The refusal is reported from within the call, so the event is there without waiting.
    ASSERT_EQ(g_rec.event_count(), 1u);
    EXPECT_EQ(last_event().info.stFaxSwitch.iResult, VAPI_ERR_FAX_SWITCH);
    EXPECT_EQ(last_event().info.stFaxSwitch.ucFaxEvent, eREM_CNG);
    conn->ucPartKind = 2;
    // The DSP refuses the new channel: the caller hears its status and the
    // supervisor channel takes its next request.
    sim.set_status(0x0010, 0x21);
    VCORE_SendProcessFaxEvent(conn, eLOCAL_ANS);
    ASSERT_TRUE(wait_until([] { return g_rec.event_count() == 2; }));
    EXPECT_EQ(last_event().info.stFaxSwitch.iResult, -0x21);
    sim.set_status(0x0010, 0);
    // If the failed create left its request pending on the supervisor channel, this command could
    // not complete.
    EXPECT_EQ(run_sync(supv, [] {
                  TestCmd* d = test_cmd_new();
                  test_put(d, SUPV_CHANNEL, CMD_CLASS_SUPV, CMD_TYPE_CMD, 0x0105, {1});
                  return d;
              }()),
              0);
    // A voice-off command that cannot be sent still reaches the callback.
    SChnl* other = add_conn(4, 104);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(VAPI_RegisterEventCallback(104, 0, rec_event), 0);
    static_cast<SVoIPParams*>(other->pvConnParams)->stVopena.uVoiceOperation = 1;
    // With the link closed the voice-off command fails at once, so the event is recorded before
    // the call returns and carries the link's own error code unchanged.
    ASSERT_EQ(GTL_Close(0), 0);
    VCORE_SendProcessFaxEvent(other, eLOCAL_CNG);
    ASSERT_EQ(g_rec.event_count(), 3u);
    EXPECT_EQ(last_event().info.stFaxSwitch.uiConnId, 104u);
    EXPECT_EQ(last_event().info.stFaxSwitch.iResult, GTL_ERR_NOT_OPEN);
}

TEST(InboundFrames, VoiceFramesAccumulateWithinTheAnnouncedBuffer) {
    SFrameAccum acc{};
    std::vector<uint8_t> f1(40, 0);
    f1[0] = 40;
    fifo_put16(&f1[4], 0x9402);
    // The buffer is sized from this word plus 8 bytes. What is stored starts at FIFO byte 8, so
    // the first frame gives 40 - 8 = 32 bytes and FIFO byte 20 lands at buffer byte 12.
    fifo_put16(&f1[18], 50);  // the whole: 50 bytes, a buffer of 58
    for (size_t i = 20; i < f1.size(); i++) f1[i] = static_cast<uint8_t>(i);
    SGtlMsg m1 = raw_msg(f1, 3);
    // 0x9402 returns -1 because more is to follow; 0x9403 returns 0 and ends the accumulation.
    EXPECT_EQ(VCORE_HandleFrame(&m1, &acc), -1);
    ASSERT_NE(acc.pucBuf, nullptr);
    EXPECT_EQ(acc.uiStored, 32u);  // after an 8-byte header
    EXPECT_EQ(acc.ucHdrKind, 0);
    EXPECT_EQ(acc.pucBuf[12], 20);
    std::vector<uint8_t> f2 = f1;
    fifo_put16(&f2[4], 0x9403);
    SGtlMsg m2 = raw_msg(f2, 3);
    EXPECT_EQ(VCORE_HandleFrame(&m2, &acc), 0);
    // Another 32 bytes would make 64, so only 26 are taken.
    EXPECT_EQ(acc.uiStored, 58u);  // cut at the buffer's end
    EXPECT_EQ(acc.ucHdrKind, 1);
    // A frame whose length byte exceeds its FIFO appends only what it holds.
    SFrameAccum b{};
    std::vector<uint8_t> f3(24, 0);
    f3[0] = 200;
    fifo_put16(&f3[4], 0x9403);
    fifo_put16(&f3[18], 100);
    SGtlMsg m3 = raw_msg(f3, 3);
    EXPECT_EQ(VCORE_HandleFrame(&m3, &b), 0);
    // 24 - 8 = 16 bytes, although the length byte claims 200 and the whole is announced as 100.
    EXPECT_EQ(b.uiStored, 16u);
    // The buffers belong to whoever holds the accumulator and are released with free.
    std::free(acc.pucBuf);
    std::free(b.pucBuf);
}
