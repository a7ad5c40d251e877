// Store administration: the voice store looked after as a whole. Listings
// of the configuration, greetings, messages and directories; file dumps;
// removal by kind or path; the control board's bulk deletes (all greetings,
// all messages, the messages of a range of stations); greeting renumbering
// between control-board software generations; filler files for tests.
#pragma once
#include <cstdint>

#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"

// Every walk over the stored messages covers all message numbers.
constexpr int SA_FIRST_MESSAGE = 0;
constexpr int SA_LAST_MESSAGE = VS_MAX_MESSAGE;

// Path of message (or preamble) `num` on a message partition; false for a
// bad partition or number. `out` holds 40.
bool sa_message_path(char* out, int partition, int num, bool preamble);
// The first of the four partitions' files of message `num` that is a
// regular file: true with its path in `out` (40 bytes).
bool sa_find_message(int num, bool preamble, char* out);
// A preamble path a message header may name: "/mnt/nand21" to
// "/mnt/nand32", or the older "/mnt/nand1/msg" and "/mnt/nand2", then
// "/<number>.pre". Anything else in a header is never opened or removed.
bool sa_is_preamble_path(const char* path);
// True when `path` is a preamble path of message `num` itself (on any of
// the places sa_is_preamble_path allows): a header that names another
// message's preamble is not followed.
bool sa_own_preamble(const char* path, int num);
// True for configuration keys whose values are secrets (passwords and
// their digests): shown as "****".
bool sa_secret_key(const char* key);

// ---- control-board command handlers (cmd at the message's type byte) ----
// qorm_delete_all_sg (175), qorm_delete_all_usr (176), del_msg_of_station
// (177), qorm_qx_specific (46) and check_2277_compatibility (part of 33):
// voicemail/vm_services.h.

// Removes the messages (and their own preambles) whose callee text is that
// of a station in first..last (both included; nothing when last < first),
// except a message a channel is recording, then reports the memory state
// (event 0x28 on channel 0). Number of messages removed.
int callee_delete_msg(uint16_t first, uint16_t last);

// ---- console operations (print line 0) ----
void qorm_show_params(const char* word);
void DisplayConfigParam(void);
void DisplaySystemGreetingList(void);
void DisplayUserMessageList(void);
void qorm_list_dir(const char* path);
void qorm_show_prompt_ver(void);
void qorm_cat_file(const char* kind, uint16_t number);
void qorm_cat_file_path(const char* path);
void qorm_mon_remove_file(const char* kind, uint16_t number);
void qorm_mon_remove_file_path(const char* path);
// Area 'd' (partition 21) or 'e' (22): a headerless file of `size_kb` KB of
// 0x55. 0 created, -1 not.
int test_write_file(char area, uint16_t number, uint32_t size_kb);
void make_virtual_file(int code);
void remove_virtual_file(int code);
void check_2122_and_rename_7172(void);
void check_7172_and_rename_2122(void);
