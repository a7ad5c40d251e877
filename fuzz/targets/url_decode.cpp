// URL decoding of posted form values: the text as it arrives (any '%'
// sequence, cut or not), and the round trip of the input's bytes encoded
// as a browser encodes them, which must give the bytes back.
//
// Input: the text (up to its first NUL).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_board.h"
#include "web/http_server.h"

void fuzz_target_init(void) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t n = size > 8192 ? 8192 : size;
    std::string raw(reinterpret_cast<const char*>(data), n);
    raw.resize(std::strlen(raw.c_str()));

    // As received: decoding never lengthens the text.
    std::vector<char> text(raw.begin(), raw.end());
    text.push_back(0);
    _HttpDecodeString(text.data());
    if (std::strlen(text.data()) > raw.size()) std::abort();
    for (size_t i = 0; i + 2 < raw.size(); i++)
        if (raw[i] == '%') (void)_HttpDecodeCharacter(raw.c_str() + i);

    // Encoded as a browser does: '+' for a blank, %XX for everything but
    // letters and digits.
    std::string enc;
    for (unsigned char c : raw) {
        char hex[4];
        if (c == ' ') {
            enc += '+';
        } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            enc += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, (c & 1) ? "%%%02X" : "%%%02x", c);
            enc += hex;
        }
    }
    std::vector<char> round(enc.begin(), enc.end());
    round.push_back(0);
    _HttpDecodeString(round.data());
    if (raw != round.data()) std::abort();
    return 0;
}
