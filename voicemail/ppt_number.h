// Spoken numbers: the number words of the prompt sets, the count grammars
// (each nation's and the Russian one with its word forms) and the sentences
// that speak a number (message counts, digit strings, queue position, class
// of service, IPv4 and hardware addresses, the number of a queued call).
// The builders themselves are declared with the dispatcher's.
//
// Every function that appends to a channel's prompt list takes the position
// to write at and returns the next free one (PPT_LIST_OVER once the list is
// full, see ppt_put).
#pragma once
#include <cstdint>
#include <initializer_list>

#include "voicemail/ppt_dispatch.h"

// Nations with number, time or date forms of their own (besides those of the
// dispatcher).
constexpr uint8_t PPT_NATION_DANISH = 19;
constexpr uint8_t PPT_NATION_MOROCCO = 56;
constexpr uint8_t PPT_NATION_NORWEGIAN = 60;
constexpr uint8_t PPT_NATION_POLAND = 68;
constexpr uint8_t PPT_NATION_SPANISH = 76;
constexpr uint8_t PPT_NATION_TURKISH = 83;
constexpr uint8_t PPT_NATION_DOM_SPANISH = 90;

// Prompts the number grammars share.
constexpr uint16_t PPT_NUM_ZERO = 84;  // 84 + d is the digit d
constexpr uint16_t PPT_NUM_ZERO_2ND = 83;
constexpr uint16_t PPT_NUM_TEN = 94;  // 94 + d is 10 + d
constexpr uint16_t PPT_NUM_HUNDRED = 112;
constexpr uint16_t PPT_NUM_THOUSAND = 113;
constexpr uint16_t PPT_NUM_NOT_SAID = 3;  // in place of a value that cannot be said

// Prompts one after another.
int ppt_put_list(uint8_t channel, int pos, std::initializer_list<uint16_t> prompts);

// Number words W(n), 0-99: up to 20 one prompt (84 + n); above, the tens
// (102 + t) and the units (84 + u) when not 0.
int ppt_put_word(uint8_t channel, int pos, int n);
// French number words F(n), 0-99 (Moroccan sets); nothing for other values.
int ppt_put_french(uint8_t channel, int pos, int n);
// The Italian contraction of 21, 28, 31, ... 98 (177-192); 0 when n has none.
uint16_t ppt_italian_contraction(int n);

// Count grammar C(n) of a nation, n 0-65535.
int vsf_count_message(uint8_t channel, uint16_t n, int position, uint8_t nation);
// Russian count grammar R(n, kind): kind 1 and 0 choose the first and the
// second section's word forms, any other kind the third's.
int vsf_cis_count_message(uint8_t channel, uint16_t n, int position, int kind);

// The parameter bytes of a builder's count (the count is the parameter
// bytes plus one), and parameter byte i, 0 past the command's end.
inline int ppt_param_bytes(uint16_t count) { return count > 0 ? count - 1 : 0; }
inline uint8_t ppt_param(const uint8_t* param, uint16_t count, int i) {
    return param != nullptr && i >= 0 && i < ppt_param_bytes(count) ? param[i] : 0;
}
