// The boot loader of the simulated DSP: DSPs that come up unbooted, known
// by the MAC address their mass assign gives them. Each answers the boot
// loader's byte-layout commands (class 4) from its MAC on channel 0 with
// class 4, type 0x14, keeps the memory it is sent (so a test can compare
// the image it rebuilt with the source), answers memory reads from it and
// sends the supervisor's ready message after the run command.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <vector>

// One boot-loader command as the DSP took it: its code (the command type)
// and its parameter words (as the command's builder laid them out).
struct DspSimBootCmd {
    uint8_t code = 0;
    std::vector<uint16_t> params;
};

// How the next command of a code is answered.
enum class DspSimBootFault {
    None,
    NoAnswer,   // the command is lost: no effect, no answer
    WrongType,  // answered with type 0x15
    Refuse,     // answered with a zero result word (a failed checksum)
    Short,      // a memory read answered with half the bytes asked for
};

struct DspSimBootDev {
    bool assigned = false;  // the mass assign reached it
    std::array<uint8_t, 6> host_mac{};
    std::vector<DspSimBootCmd> log;
    std::map<uint32_t, uint8_t> mem;     // bytes written by download and zero fill
    std::map<uint32_t, uint16_t> words;  // word writes
    uint32_t checksum = 0;
    bool have_checksum = false;
    uint32_t run_addr = 0;
    bool running = false;
};
