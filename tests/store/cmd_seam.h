// What the console's voice tests hand to the voice-mail handlers: each
// wrapped handler (extra.cmake) keeps its name, channel and a copy of the
// command it was given, and does nothing else.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct SeamCall {
    std::string name;
    int channel;
    std::vector<uint8_t> cmd;  // type, body length, body
    int len;                   // length argument, -1 when the handler takes none
    std::string text;          // text argument (the e-mail test's password)
};

std::vector<SeamCall> seam_take(void);
