// Prompt sentences as the control board hears them: a channel with its DSP
// connection against the simulated DSP, prompt commands through the
// dispatcher (or a sentence started otherwise), and the prompt files whose
// voice the channel plays, in order.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "VAPI/common/vapi/vapi.h"
#include "core/brd_io.h"
#include "tests/prompts/ppt_support.h"
#include "tests/vapi/engine_support.h"
#include "voicemail/vsf_handlers.h"
#include "voicemail/vsf_play.h"

namespace pptt {

using List = std::vector<int>;

class PromptPlay : public VapiLib {
protected:
    static constexpr uint8_t kCh = 4;
    static constexpr uint16_t kTimeslot = 4;

    void SetUp() override {
        VapiLib::SetUp();
        VCORE_ResetHooks();  // the application's own hooks
        reset_board();
        std::filesystem::remove_all("/mnt/nand1/msg");
        make_set(1, "KQ");
        SRequest r{0, nullptr};
        ASSERT_EQ(VAPI_CreateConnection(0, kCh, VAPI_CONN_VOIP, kTimeslot, 0, &r, nullptr), 0);
        g_uiConId[kCh] = kCh;
        vsf_chan[kCh].frame_len = 160;
        vsf_chan[kCh].pack = 20;
        dsp_chnl_ = DMGR_GetConnection(kCh)->usChnlId;
        mute_bits = 0;
    }
    void TearDown() override {
        init_channel(kCh);
        VapiLib::TearDown();
    }
    // Runs `start`, which starts a sentence on the channel (or reports that
    // it does not play), and waits for its end: the events it gave, the
    // prompts whose voice the DSP received, in order (-1 for other voice).
    List play_of(const std::function<void()>& start, std::vector<Event>* ev) {
        size_t before = sim.played(dsp_chnl_).size();
        start();
        ev->clear();
        EXPECT_TRUE(wait_until([&] {
            for (auto& e : drain_events()) ev->push_back(e);
            for (auto& e : *ev)
                if (e.first == 0xA4 || e.first == 0xA6) return true;
            return false;
        }));
        vsf_play_wait_thread(kCh);
        for (auto& e : drain_events()) ev->push_back(e);
        EXPECT_EQ(mute_bits & (1u << kCh), 0u) << "the bit is left set";
        List out;
        auto pieces = sim.played(dsp_chnl_);
        for (size_t i = before; i < pieces.size(); i++) {
            const auto& p = pieces[i];
            out.push_back(p.size() >= static_cast<size_t>(kFileLen)
                              ? prompt_of_voice(p.data() + p.size() - kFileLen, kFileLen)
                              : -1);
        }
        return out;
    }
    // A prompt command through the dispatcher.
    List play(uint16_t prompt, const std::vector<uint8_t>& param, int set, std::vector<Event>* ev) {
        return play_of([&] { dispatch(kCh, prompt_cmd(prompt, param, set)); }, ev);
    }
    // A sentence that plays to its end: the play end is its only event.
    List play(uint16_t prompt, const std::vector<uint8_t>& param, int set = 1) {
        std::vector<Event> ev;
        List out = play(prompt, param, set, &ev);
        EXPECT_EQ(ev, (std::vector<Event>{{0xA4, file_event_body(prompt)}}));
        return out;
    }
    // A builder called with a buffer of exactly the parameter bytes given
    // (a read past them stops the sanitizer) in set 1.
    List play_direct(PptBuilder builder, uint16_t prompt, const std::vector<uint8_t>& param,
                     std::vector<Event>* ev) {
        return play_of(
            [&] {
                std::unique_ptr<uint8_t[]> exact(new uint8_t[param.size()]);
                std::copy(param.begin(), param.end(), exact.get());
                builder(kCh, static_cast<uint16_t>(param.size() + 1), exact.get(), 1, prompt);
            },
            ev);
    }
    // A sentence of set 1 in a nation that plays nothing and gives the
    // events `want`; the channel is free after it.
    void expect_silent(const char* nation, uint16_t prompt, const std::vector<uint8_t>& param,
                       const std::vector<Event>& want) {
        SCOPED_TRACE(std::string(nation) + " prompt " + std::to_string(prompt));
        set_nation(1, nation);
        std::vector<Event> ev;
        EXPECT_TRUE(play(prompt, param, 1, &ev).empty());
        EXPECT_EQ(ev, want);
        EXPECT_EQ(vsf_chan[kCh].num, 0);
        EXPECT_EQ(vsf_chan[kCh].ppt_list.count, 0);
    }
    // Builders called with exactly their cases' parameter bytes: each plays
    // its list to the end.
    struct DirectCase {
        PptBuilder builder;
        uint16_t prompt;
        std::vector<uint8_t> param;
        List want;
    };
    void play_direct_all(const std::vector<DirectCase>& cases) {
        for (const DirectCase& c : cases) {
            SCOPED_TRACE("prompt " + std::to_string(c.prompt) + " of " + std::to_string(c.param.size()) +
                         " bytes");
            std::vector<Event> ev;
            EXPECT_EQ(play_direct(c.builder, c.prompt, c.param, &ev), c.want);
            EXPECT_EQ(ev, (std::vector<Event>{{0xA4, file_event_body(c.prompt)}}));
        }
    }
    static std::vector<uint8_t> file_event_body(uint16_t prompt) {
        return {17, static_cast<uint8_t>(prompt >> 8), static_cast<uint8_t>(prompt)};
    }
    uint16_t dsp_chnl_ = 0;
};

// A sentence in set 1 of a nation, and the prompts it plays.
struct SentenceCase {
    const char* nation;  // nation code of set 1
    uint16_t prompt;
    std::vector<uint8_t> param;
    List want;
};

// Set 1 holds every prompt of the number grammars.
class SentencePlay : public PromptPlay {
protected:
    void SetUp() override {
        PromptPlay::SetUp();
        write_prompts(set_dir(1), 315, kLastNumberPrompt);
    }
    void play_all(const std::vector<SentenceCase>& cases) {
        for (const SentenceCase& c : cases) {
            std::string what = std::string(c.nation) + " prompt " + std::to_string(c.prompt) + " param";
            for (uint8_t b : c.param) what += " " + std::to_string(b);
            SCOPED_TRACE(what);
            set_nation(1, c.nation);
            EXPECT_EQ(play(c.prompt, c.param), c.want);
        }
    }
};

}  // namespace pptt
