// What the whole-board prompt tests share: prompt sets written into a
// board's state before it starts, and the prompts whose voice the simulated
// DSP's play log holds.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/prompts/ppt_support.h"
#include "voicemail/g711.h"

namespace pptt {

// Prompt set `set` of a board's state directory: prompts first..last
// (without `lacking`), of the nation of `code`.
inline void write_board_set(const std::string& state, int set, const char* code, uint16_t last = 314,
                            const std::vector<uint16_t>& lacking = {}) {
    const std::string dir = state + "/nand/mnt/nand1/msg/" + std::to_string(set);
    std::filesystem::create_directories(dir);
    write_prompts(dir, 1, last);
    for (uint16_t n : lacking) std::filesystem::remove(dir + "/" + std::to_string(n) + ".ppt");
    std::ofstream(dir + "/prompt.ver") << code << "000-0001";
}

inline std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Prompts whose voice the simulated DSP's play log holds, in order: records
// of channel, function code, length (16 bits each) and the piece's
// parameter bytes, whose last 160 bytes are a prompt file's voice. Voice in
// the board's law: the files are A-law, converted when the board is µ-law.
inline std::vector<int> played_prompts(const std::vector<uint8_t>& log) {
    std::vector<int> out;
    size_t i = 0;
    while (i + 6 <= log.size()) {
        size_t n = log[i + 4] | (log[i + 5] << 8);
        if (i + 6 + n > log.size()) break;
        if (n >= static_cast<size_t>(kFileLen)) {
            std::vector<uint8_t> v(log.begin() + static_cast<long>(i + 6 + n - kFileLen),
                                   log.begin() + static_cast<long>(i + 6 + n));
            int p = prompt_of_voice(v.data(), v.size());
            if (p < 0) {
                for (auto& b : v) b = ConvertUtoAlaw(b);
                p = prompt_of_voice(v.data(), v.size());
            }
            out.push_back(p);
        }
        i += 6 + n;
    }
    return out;
}

}  // namespace pptt
