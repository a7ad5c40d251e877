// Voice store: where prompts, greetings, user messages and preambles live,
// the user-message header, the voice-file wrappers and the free-space rules.
#pragma once
#include <sys/types.h>

#include <cstdint>

#include "voicemail/vm_services.h"

// User-message header at the start of every ".usr" file.
#pragma pack(push, 1)
struct UsrFileInfo {
    char callee[6];
    uint32_t callee_logical;  // little-endian in the file
    char caller[6];
    uint32_t caller_logical;
    char cli[24];
    char preamble[40];
    uint8_t reserved[40];
    uint8_t day, month, year, weekday, hour, minute, second;
    uint8_t flag;
};
#pragma pack(pop)
static_assert(sizeof(UsrFileInfo) == 132, "message header is 132 bytes");

constexpr const char* VS_PROMPT_DIR = "/mnt/nand1/msg";
constexpr const char* VS_FACTORY_PROMPT_DIR = "/mnt/nand1/ppt";
constexpr const char* VS_GREETING_DIR = "/mnt/nand1/stg";
constexpr int VS_MSG_PARTITIONS[4] = {21, 22, 31, 32};
// Message numbers 0 to 2000 (the control board and the console number
// messages up to 2000).
constexpr int VS_MAX_MESSAGE = 2000;

// Free-space limits, KB.
constexpr long VS_GREETING_FULL_KB = 2064;   // full at or below
constexpr long VS_MESSAGE_FULL_KB = 102400;  // sum of the message partitions, full at or below
constexpr long VS_RESERVE_TWO_FLASH_KB = 25600;
constexpr long VS_RESERVE_ONE_FLASH_KB = 51200;
constexpr long VS_GREETING_SHOWN_KB = 2032;

constexpr int VM_OPEN_CREATE = 66;  // read-write, create afresh

extern uint8_t g_mem_full;

// Paths (buffers of at least 40 bytes). 0, or -1 for a bad number.
int vs_prompt_path(char* out, int set, int prompt);
int vs_greeting_path(char* out, int set, int greeting);
int vs_message_path(char* out, int partition, int num);
int vs_preamble_path(char* out, int partition, int num);
const char* vs_partition_dir(int partition);

// Voice-file wrappers. Files are created 0660 and never opened through a
// symbolic link.
int VmFileOpen(const char* path, int flags);
ssize_t VmFileRead(int fd, size_t len, void* buf);
ssize_t VmUmsFileRead(int fd, size_t len, void* buf);
ssize_t VmFileWrite(int fd, size_t len, const void* buf);
off_t VmFileSeek(int fd, off_t off, int whence);
int VmFileClose(int fd);
int VmFileRemove(const char* path);
int VmFileRename(const char* from, const char* to);
int remove_file(const char* path);
// The reads and writes beneath the wrappers (tests make them fail); null
// restores the system's.
struct VmFileIo {
    ssize_t (*read)(int fd, void* buf, size_t n);
    ssize_t (*write)(int fd, const void* buf, size_t n);
};
void VmFileSetIo(const VmFileIo* io);
// Opens message `num` (or its preamble) on the first partition that has it,
// in the order 21, 22, 31, 32; -1 when none. *partition gets the one found.
int vs_open_message(int num, int flags, int* partition, bool preamble);

// Free space.
long QORM_DiskFreeSize(const char* dir);
long drv_free_memory_size(int partition);
long vs_message_area_kb(void);
int find_highestfreenand(void);
int memory_check(int channel, uint8_t* code, int type);
int drv_memory_check(int partition);
void memory_led_control(int on);
void turnoff_memfull_led(void);
void flash_mem_full_check(void);
int vs_message_area_full_flag(void);

// Text forms of station numbers (buffers of at least 9 and 6 bytes).
void change_logical_to_string(uint32_t logical, char* out);
void change_physical_to_string(uint16_t physical, char* out);
// Four-digit year of a header's two-digit year.
int vs_full_year(uint8_t yy);

// Header writers (channel context values).
int write_usr_file_info(int channel);
int write_data_to_inf(int fd, int channel);
void write_pream_file_name(int channel);
int write_changed_msg_info(int channel);

void remove_all_messages(const char* dir);
void display_current_memory(void);

// Memory report after deletes; those of control-board messages 33, 36 and
// 39 (mem_full_check, delete_all_usr_msg, check_current_memory):
// voicemail/vm_services.h.
int mem_full_check_after_delete(uint8_t channel);
