// What the prompt tests share: prompt sets of their own (short A-law files
// whose bytes name their prompt number, a version file naming the nation),
// prompt commands as the control board sends them, and the events queued for
// the control board.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "core/board.h"
#include "core/callid_set.h"
#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/ptmsgq.h"
#include "tests/channel/tx_events.h"
#include "voicemail/ppt_dispatch.h"
#include "voicemail/ppt_store.h"
#include "voicemail/vsf_chan.h"

namespace pptt {

constexpr uint32_t kCallBase = 0x44440000;
constexpr int kFileLen = 160;  // one speech frame of 20 ms

// The voice of prompt n: even bytes its high byte, odd bytes its low byte,
// kept clear of the silence bytes.
inline std::vector<uint8_t> prompt_voice(uint16_t n) {
    std::vector<uint8_t> v(kFileLen);
    for (int i = 0; i < kFileLen; i++)
        v[i] = i % 2 == 0 ? static_cast<uint8_t>(0x10 | (n >> 8)) : static_cast<uint8_t>(n);
    return v;
}
// The prompt number whose voice a frame carries; -1 for any other voice.
inline int prompt_of_voice(const uint8_t* v, size_t len) {
    if (len != static_cast<size_t>(kFileLen) || (v[0] & 0xF0) != 0x10) return -1;
    uint16_t n = static_cast<uint16_t>(((v[0] & 0x0F) << 8) | v[1]);
    return std::memcmp(v, prompt_voice(n).data(), len) == 0 ? n : -1;
}

inline std::string set_dir(int set) { return "/mnt/nand1/msg/" + std::to_string(set); }

// A prompt set holding the prompts first..last, of the nation of `code`
// (two letters at the start of its version file).
// Writes the prompt files first..last into a directory.
inline void write_prompts(const std::string& dir, uint16_t first, uint16_t last) {
    for (uint16_t n = first; n <= last && n >= first; n++) {
        std::ofstream f(dir + "/" + std::to_string(n) + ".ppt", std::ios::binary);
        auto v = prompt_voice(n);
        f.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size()));
    }
}
inline void make_set(int set, const char* code, uint16_t first = 1, uint16_t last = 314) {
    namespace fs = std::filesystem;
    fs::remove_all(set_dir(set));
    fs::create_directories(set_dir(set));
    write_prompts(set_dir(set), first, last);
    std::ofstream(set_dir(set) + "/prompt.ver") << code << "000-0001";
    check_ppt_versions();
}
// The last prompt of the number grammars (the Polish hours end at 353).
constexpr uint16_t kLastNumberPrompt = 353;
// Gives set 1 the nation of `code`.
inline void set_nation(int set, const char* code) {
    std::ofstream(set_dir(set) + "/prompt.ver") << code << "000-0001";
    check_ppt_versions();
}

// Command 160 as the dispatcher hands it on (from the type byte on), with
// the prompt number, the parameter bytes and the set byte as its body.
inline std::vector<uint8_t> prompt_cmd(uint16_t prompt, const std::vector<uint8_t>& param, int set) {
    size_t len = 2 + param.size() + (set >= 0 ? 1 : 0);
    std::vector<uint8_t> m(3 + len);
    m[0] = 160;
    m[1] = static_cast<uint8_t>(len >> 8);
    m[2] = static_cast<uint8_t>(len);
    m[3] = static_cast<uint8_t>(prompt >> 8);
    m[4] = static_cast<uint8_t>(prompt);
    for (size_t i = 0; i < param.size(); i++) m[5 + i] = param[i];
    if (set >= 0) m[3 + len - 1] = static_cast<uint8_t>(set);
    return m;
}

// The whole control-board message of a command, for the dispatcher.
inline std::vector<uint8_t> tarn_msg(uint8_t channel, const std::vector<uint8_t>& cmd) {
    std::vector<uint8_t> m(6 + cmd.size(), 0);
    uint32_t id = kCallBase + channel;
    std::memcpy(m.data(), &id, 4);
    m[5] = 2;
    for (size_t i = 0; i < cmd.size(); i++) m[6 + i] = cmd[i];
    return m;
}
inline void dispatch(uint8_t channel, std::vector<uint8_t> cmd) {
    auto m = tarn_msg(channel, cmd);
    process_qorm_cmdevt(channel, m.data(), static_cast<uint16_t>((cmd[1] << 8) | cmd[2]));
}

using Event = std::pair<uint8_t, std::vector<uint8_t>>;
// Events queued for the control board since the last call.
inline std::vector<Event> drain_events() {
    std::vector<Event> out;
    for (TxEvent& e : take_tx_events()) out.push_back({e.type, e.body});
    return out;
}
// The two events of a prompt that is not played.
inline std::vector<Event> missing_events(uint16_t prompt) {
    std::vector<uint8_t> b = {17, static_cast<uint8_t>(prompt >> 8), static_cast<uint8_t>(prompt)};
    return {{0xA6, b}, {0xA4, b}};
}

// Board state the prompt tests start from: channels reset with call ids,
// the control board's address, no DSP connection.
inline void reset_board() {
    channel_tx_reader();
    std::strcpy(str_tarv_ipaddr, "10.1.1.1");
    g_nation = 0x82FF;  // an A-law nation: prompts are played as stored
    for (int ch = 0; ch < VSF_CHANNELS; ch++) {
        g_call_id[ch] = kCallBase + static_cast<uint32_t>(ch);
        init_channel(ch);
    }
    drain_events();
}

}  // namespace pptt
