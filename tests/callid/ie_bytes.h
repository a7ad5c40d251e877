// Information elements as the control board writes them: code, length,
// value; and a message body made of several parts.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <vector>

using Bytes = std::vector<uint8_t>;

inline Bytes ie(uint8_t code, const Bytes& v) {
    Bytes b = {code, static_cast<uint8_t>(v.size())};
    b.insert(b.end(), v.begin(), v.end());
    return b;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes b;
    for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
    return b;
}
