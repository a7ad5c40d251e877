// Prompt store: the three prompt sets, their version files, nations and
// languages.
#pragma once
#include <cstdint>

#include "voicemail/vm_services.h"

constexpr uint8_t PPT_NO_NATION = 255;

extern char g_str_ppt1[11], g_str_ppt2[11], g_str_ppt3[11];
extern uint8_t g_ppt_id1, g_ppt_id2, g_ppt_id3;
extern uint16_t g_ppt_ncode1, g_ppt_ncode2, g_ppt_ncode3;

// The start-up checks (check_pptdir, check_pptdir_2nd, copy_ppt314_to_ppt250,
// check_NAND_exist): voicemail/vm_services.h.
void get_ppt_version(int index, char* text);
void get_prompt_version(int index, char* text);
void check_ppt_versions(void);
uint8_t get_nation_id(int set);
void get_language_type(int index, char* text);
// Dialling code and nation id of a two-letter nation code; false when none.
bool ppt_lookup_nation(const char* code, uint16_t* dial, uint8_t* id);
