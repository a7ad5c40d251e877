// Recording, playing and speech conversion on the simulated DSP: frames in
// their pieces, the buffer rule, time limits, the stop calls and their
// counters.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

#include "tests/vapirec/rec_support.h"

namespace {

using Frame = std::vector<uint8_t>;

// A speech frame of `payload` bytes: two words carried unchanged, the
// payload length, a pattern.
Frame frame(uint16_t payload, uint8_t seed) {
    Frame f(8u + payload);
    for (int i = 0; i < 6; i++) f[i] = static_cast<uint8_t>(seed + i);
    fifo_put16(f.data() + 6, payload);
    for (size_t i = 8; i < f.size(); i++) f[i] = static_cast<uint8_t>(seed * 7 + i);
    return f;
}

Frame cat(const std::vector<Frame>& frames) {
    Frame out;
    for (const Frame& f : frames) out.insert(out.end(), f.begin(), f.end());
    return out;
}

// The frame as a buffer keeps it: its length rounded up to 4 in its
// payload-length field (the fill itself is not written).
Frame stored(Frame f) {
    fifo_put16(f.data() + 6, static_cast<uint16_t>(((f.size() + 3) & ~size_t{3}) - 8));
    return f;
}

struct FrameLog {
    std::mutex m;
    std::vector<Frame> frames;
};
FrameLog g_frames;

void on_frame(uint32_t, uint8_t, VapiStatus, void* data, uint32_t len, uint32_t) {
    std::lock_guard<std::mutex> l(g_frames.m);
    const uint8_t* p = static_cast<const uint8_t*>(data);
    g_frames.frames.emplace_back(p, p + len);
}

class RecPlay : public RecLib {
protected:
    void SetUp() override {
        RecLib::SetUp();
        std::lock_guard<std::mutex> l(g_frames.m);
        g_frames.frames.clear();
    }
    // Pieces played on the connection since `from`: (fcode, length).
    std::vector<std::pair<uint16_t, uint8_t>> pieces(size_t from) {
        std::vector<std::pair<uint16_t, uint8_t>> out;
        for (const Got& g : since(from))
            if (g.chnl == chnl && (g.fcode == 0x9402 || g.fcode == 0x9403)) out.emplace_back(g.fcode, g.length);
        return out;
    }
    std::vector<uint16_t> modes(size_t from) {
        std::vector<uint16_t> out;
        for (const Got& g : of(from, 0x9400)) out.push_back(g.at(1) & 0xFF);
        return out;
    }
    size_t acks(size_t from) {
        size_t n = 0;
        const std::vector<DspSimMsg> all = sim.received();
        for (size_t i = from; i < all.size(); i++)
            for (const DspSimFrame& f : all[i].frames) n += f.cmdtype == 5;
        return n;
    }
    uint8_t code(uint8_t codec) {
        return static_cast<uint8_t>(DMGR_GetVAPIDeviceConfig(dev->ucDevType)->astCodec[codec].usDspCode);
    }
    SRequest async_req(uint32_t id) { return SRequest{id, rec_completion}; }
    // The record/play flag and counters, read as the library writes them.
    uint8_t flag() {
        UT_SemWait(conn->pstCountLock, UT_WAIT_FOREVER);
        const uint8_t f = conn->ucRecPlayFlags;
        UT_SemPost(conn->pstCountLock);
        return f;
    }
    void expect_idle() {
        EXPECT_EQ(flag(), 0);
        UT_SemWait(conn->pstCountLock, UT_WAIT_FOREVER);
        for (uint32_t n : conn->auiRecPlayCount) EXPECT_EQ(n, 0u);
        UT_SemPost(conn->pstCountLock);
    }
    static size_t pieces_of(const Frame& f) { return f.size() <= 240 ? 1 : 1 + (f.size() - 240 + 243) / 244; }
    // Records `frames` sent by the DSP once the recording runs, stops it
    // and ends it with one more frame; the recording's result.
    VapiStatus record(const std::vector<Frame>& frames, uint8_t* buf, uint32_t len, PFNReqCompletionCallback fh) {
        SRequest r = async_req(8);
        const size_t base = mark();
        EXPECT_EQ(VAPI_StartRecording(1, 0, 8, 2, 120, buf, len, fh, &r), VAPI_ERR_PENDING);
        EXPECT_TRUE(wait_until([&] { return flag() == 1; }));
        size_t n = 0;
        for (const Frame& f : frames) {
            EXPECT_TRUE(sim.send_speech_frame(chnl, f));
            n += pieces_of(f);
        }
        // Every piece acknowledged.
        EXPECT_TRUE(wait_until([&] { return acks(base) == n; }));
        EXPECT_EQ(VAPI_StopRecording(1), 0);
        EXPECT_EQ(VAPI_StopRecording(1), VAPI_ERR_NO_REC_START);  // one start, one stop
        EXPECT_EQ(g_rec.done_count(), 0u);
        EXPECT_TRUE(sim.send_speech_frame(chnl, frame(160, 99)));
        EXPECT_TRUE(wait_until([&] { return g_rec.done_count() == 1; }));
        EXPECT_EQ(modes(base), (std::vector<uint16_t>{1, 0}));
        std::lock_guard<std::mutex> l(g_rec.m);
        return g_rec.done.empty() ? 1 : g_rec.done[0].result;
    }
};

}  // namespace

TEST_F(RecPlay, PlayingSendsEachFrameInItsPieces) {
    struct Case {
        std::vector<Frame> frames;
        std::vector<std::pair<uint16_t, uint8_t>> pieces;
    };
    const Case cases[] = {
        {{frame(160, 1), frame(160, 2), frame(160, 3)}, {{0x9403, 180}, {0x9403, 180}, {0x9403, 180}}},
        {{frame(720, 4)}, {{0x9402, 252}, {0x9402, 252}, {0x9403, 252}}},
        {{frame(474, 5)}, {{0x9402, 252}, {0x9403, 250}}},
        {{frame(232, 6), frame(0, 0), frame(160, 7)}, {{0x9403, 252}}},  // an empty frame ends the input
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames[0].size());
        const size_t base = mark();
        const size_t played = sim.played_frames(chnl).size();
        Frame buf = cat(c.frames);
        ASSERT_EQ(VAPI_StartPlaying(1, 0, 8, 1, 30, buf.data(), static_cast<uint32_t>(buf.size()), nullptr), 0);
        EXPECT_EQ(pieces(base), c.pieces);
        EXPECT_EQ(modes(base), (std::vector<uint16_t>{2, 0}));
        std::vector<Frame> got = sim.played_frames(chnl);
        got.erase(got.begin(), got.begin() + static_cast<long>(played));
        std::vector<Frame> want(c.frames.begin(), c.frames.begin() + static_cast<long>(got.size()));
        EXPECT_EQ(got, want);
        expect_idle();
    }
    // The mode command: the coding scheme's code and the destination.
    const size_t base = mark();
    Frame buf = frame(160, 9);
    buf.resize(buf.size() + 5, 0xEE);  // five bytes cannot hold a frame header
    ASSERT_EQ(VAPI_StartPlaying(1, 1, 0, 2, 30, buf.data(), static_cast<uint32_t>(buf.size()), nullptr), 0);
    EXPECT_EQ(pieces(base).size(), 1u);
    std::vector<Got> m = of(base, 0x9400);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].at(1), 2 | code(0) << 8);
    EXPECT_EQ(m[0].at(2), 2 << 4 | code(v->ucCodec) << 8);
}

TEST_F(RecPlay, PlayingEndsAtItsTimeLimit) {
    std::vector<Frame> frames;
    for (int i = 0; i < 60; i++) frames.push_back(frame(160, static_cast<uint8_t>(i)));
    Frame buf = cat(frames);
    sim.set_delay_ms(100);  // about 6 s of answers
    const size_t base = mark();
    ASSERT_EQ(VAPI_StartPlaying(1, 0, 8, 1, 1, buf.data(), static_cast<uint32_t>(buf.size()), nullptr), 0);
    EXPECT_LT(pieces(base).size(), frames.size());
    EXPECT_EQ(modes(base), (std::vector<uint16_t>{2, 0, 0}));
    expect_idle();
}

TEST_F(RecPlay, StopPlayingAndStopWithoutStart) {
    EXPECT_EQ(VAPI_StopPlaying(1), VAPI_ERR_NO_PLAY_START);
    EXPECT_EQ(VAPI_StopRecording(1), VAPI_ERR_NO_REC_START);
    std::vector<Frame> frames;
    for (int i = 0; i < 60; i++) frames.push_back(frame(160, static_cast<uint8_t>(i)));
    Frame buf = cat(frames);
    sim.set_delay_ms(50);
    const size_t base = mark();
    SRequest r = async_req(5);
    ASSERT_EQ(VAPI_StartPlaying(1, 0, 8, 1, 60, buf.data(), static_cast<uint32_t>(buf.size()), &r),
              VAPI_ERR_PENDING);
    buf.assign(buf.size(), 0);  // the library plays its own copy
    ASSERT_TRUE(wait_until([&] { return pieces(base).size() >= 3; }));
    EXPECT_EQ(flag(), 2);
    EXPECT_EQ(VAPI_StopPlaying(1), 0);
    EXPECT_EQ(VAPI_StopPlaying(1), VAPI_ERR_NO_PLAY_START);  // one start, one stop
    ASSERT_TRUE(wait_until([&] { return g_rec.done_count() == 1; }));
    EXPECT_EQ(g_rec.done[0].result, 0);
    EXPECT_EQ(g_rec.done[0].req_id, 5u);
    EXPECT_LT(pieces(base).size(), frames.size());
    std::vector<Frame> got = sim.played_frames(chnl);
    EXPECT_EQ(got, std::vector<Frame>(frames.begin(), frames.begin() + static_cast<long>(got.size())));
    EXPECT_EQ(modes(base).back(), 0);
    expect_idle();
    EXPECT_EQ(VAPI_StopPlaying(1), VAPI_ERR_NO_PLAY_START);
}

TEST_F(RecPlay, RecordingFillsTheBuffer) {
    // Eight 168-byte frames into 1000 bytes: five fit, the sixth is dropped
    // (160 left), the seventh finds the buffer full, the eighth ends it. Into
    // 1008 bytes the same: a frame that would exactly fill the room left is
    // dropped too.
    std::vector<Frame> frames;
    for (int i = 0; i < 8; i++) frames.push_back(frame(160, static_cast<uint8_t>(10 + i)));
    sim.set_record_frames(frames);
    for (uint32_t room : {1000u, 1008u}) {
        SCOPED_TRACE(room);
        Frame buf(room, 0xAA);
        const size_t base = mark();
        ASSERT_EQ(VAPI_StartRecording(1, 0, 8, 1, 30, buf.data(), room, nullptr, nullptr), 0);
        EXPECT_EQ(Frame(buf.begin(), buf.begin() + 840), cat({frames.begin(), frames.begin() + 5}));
        EXPECT_EQ(Frame(buf.begin() + 840, buf.end()), Frame(room - 840, 0xAA));
        EXPECT_EQ(fcodes(of(base, 0x9404)).size(), 1u);
        EXPECT_EQ(modes(base), (std::vector<uint16_t>{1, 0}));
        std::vector<Got> m = of(base, 0x9400);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m[0].at(1), 1 | code(8) << 8);  // the TDM side's law (V7 0: codec 8)
        EXPECT_EQ(m[0].at(2), 1 | code(8) << 8);
        EXPECT_EQ(acks(base), 7u);
        expect_idle();
    }
}

TEST_F(RecPlay, RecordedFramesInPiecesAndRounded) {
    // Odd lengths keep their bytes and are counted up to 4; a frame that
    // outgrows the length it announced is dropped whole. The stop ends the
    // recording at the next frame.
    Frame liar = frame(300, 3);
    fifo_put16(liar.data() + 6, 100);
    const std::vector<Frame> frames = {frame(163, 1), liar, frame(720, 2), frame(474, 4)};
    Frame buf(2000, 0);
    ASSERT_EQ(record(frames, buf.data(), 2000, nullptr), 0);
    Frame want = stored(frames[0]);
    want.push_back(0);  // the fill, not written
    want.insert(want.end(), frames[2].begin(), frames[2].end());
    const Frame last = stored(frames[3]);
    want.insert(want.end(), last.begin(), last.end());
    want.resize(2000, 0);
    EXPECT_EQ(buf, want);
    expect_idle();
}

TEST_F(RecPlay, RecordingToAFrameHandler) {
    const std::vector<Frame> frames = {frame(160, 1), frame(474, 2), frame(720, 3)};
    ASSERT_EQ(record(frames, nullptr, 0, on_frame), 0);
    std::lock_guard<std::mutex> l(g_frames.m);
    EXPECT_EQ(g_frames.frames, frames);
}

TEST_F(RecPlay, ConversionEndsWithModeZeroAndItsLength) {
    const std::vector<Frame> frames = {frame(160, 1), frame(163, 2), frame(474, 3)};
    Frame in = cat(frames);
    struct Case {
        uint32_t room;
        uint32_t converted;
    };
    for (const Case& c : {Case{2000, 168 + 172 + 484}, Case{200, 168}}) {
        SCOPED_TRACE(c.room);
        Frame out(c.room, 0);
        uint32_t len = c.room;
        const size_t base = mark();
        ASSERT_EQ(VAPI_ConvertHostSpeechData(1, in.data(), static_cast<uint32_t>(in.size()), 0x12, out.data(), &len,
                                             0x34, nullptr),
                  0);
        EXPECT_EQ(len, c.converted);
        std::vector<Got> m = of(base, 0x9400);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m[0].at(1), 2 | 0x12 << 8);
        EXPECT_EQ(m[0].at(2), 0x34 << 8);
        EXPECT_EQ(m.back().at(1) & 0xFF, 0);
        Frame want = stored(frames[0]);
        if (c.room == 2000) {
            Frame f1 = stored(frames[1]);
            want.insert(want.end(), f1.begin(), f1.end());
            want.push_back(0);
            Frame f2 = stored(frames[2]);
            want.insert(want.end(), f2.begin(), f2.end());
        }
        want.resize(c.room, 0);
        EXPECT_EQ(out, want);
    }
}

TEST_F(RecPlay, StartCallsRefused) {
    uint8_t buf[64] = {};
    StdoutCapture out;
    out.start();
    EXPECT_EQ(VAPI_StartRecording(1, 0, 8, 1, 5, nullptr, 0, nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_StartPlaying(1, 0, 8, 1, 5, nullptr, 10, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_StartRecording(1, 2, 8, 1, 5, buf, 64, nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_StartPlaying(1, 0, 8, 4, 5, buf, 64, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_StartRecording(1, 0, 8, 0, 5, buf, 64, nullptr, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_StartRecording(9, 0, 8, 1, 5, buf, 64, nullptr, nullptr), VAPI_ERR_INVALID_CONNID);
    EXPECT_EQ(VAPI_StartPlaying(1, 0, 32, 1, 5, buf, 64, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_ConvertHostSpeechData(1, buf, 64, 0, buf, nullptr, 0, nullptr), VAPI_ERR_INVALID_PARAM);
    EXPECT_EQ(VAPI_ConvertHostSpeechData(9, buf, 64, 0, buf, nullptr, 0, nullptr), VAPI_ERR_INVALID_CONNID);
    const std::string text = out.stop();
    EXPECT_NE(text.find("VAPI_StartRecording:Pointer to buffer and frame handler function both are NULL"),
              std::string::npos);
    EXPECT_NE(text.find("VAPI_StartPlaying:Pointer to buffer and frame handler function both are NULL"),
              std::string::npos);
    EXPECT_NE(text.find("VAPI_StartRecording:Invalid MediaHost 2"), std::string::npos);
    // Nothing was counted: there is nothing to stop.
    EXPECT_EQ(VAPI_StopRecording(1), VAPI_ERR_NO_REC_START);
    EXPECT_EQ(VAPI_StopPlaying(1), VAPI_ERR_NO_PLAY_START);
    // A recording the DSP refuses leaves no start behind.
    sim.set_status(0x9404, 6);
    EXPECT_EQ(VAPI_StartRecording(1, 0, 8, 1, 5, buf, 64, nullptr, nullptr), -6);
    EXPECT_EQ(VAPI_StopRecording(1), VAPI_ERR_NO_REC_START);
    expect_idle();
}
