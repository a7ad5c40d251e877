// Authenticator masks and fixed key values of the link protocol: the
// defaults of the board settings that hold them. Both ends of the link must
// use the same values. Constants only: nothing here is ever printed.
#pragma once
#include <cstdint>

// Masks of the authenticator's main loop: A and C shape the multiplier of
// X (A or-ed in, C and-ed), B and D the multiplier of Y.
constexpr uint16_t PT_MAC_MASK_A_DEFAULT = 0x0801;
constexpr uint16_t PT_MAC_MASK_B_DEFAULT = 0x4021;
constexpr uint16_t PT_MAC_MASK_C_DEFAULT = 0x7FDF;
constexpr uint16_t PT_MAC_MASK_D_DEFAULT = 0xFBFF;

// Fixed key values (distinct from one another and from any board address:
// they lie in 240.0.0.0/4, which no board is given).
constexpr uint32_t PT_KEY_PPPP_DEFAULT = 0xF0A55A0Fu;
constexpr uint32_t PT_KEY_MPMP_DEFAULT = 0xF1C33C1Eu;
constexpr uint32_t PT_KEY_CTRL_DEFAULT = 0xF2699621u;

// Configuration keys that override the defaults: four masks as
// "AAAA BBBB CCCC DDDD" and three keys as "PPPPPPPP MMMMMMMM CCCCCCCC"
// (hexadecimal). A missing or malformed value keeps the defaults.
constexpr const char* PT_CFG_MAC_MASKS = "LINKAUTHMASKS";
constexpr const char* PT_CFG_MAC_KEYS = "LINKAUTHKEYS";
