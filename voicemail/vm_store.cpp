// Voice store layout, user-message header, voice-file wrappers, free space.
#include "voicemail/vm_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "core/board.h"
#include "core/dispatch.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "voicemail/vm_services.h"
#include "voicemail/vsf_chan.h"

// Builds the paths of prompts, greetings and user messages, wraps file access in retries and
// watches the free space of the NAND partitions. A new message goes through write_usr_file_info:
// find_highestfreenand picks the partition, the file is created afresh and write_data_to_inf
// writes its 132-byte header from the channel's vsf_chan entry. Later changes reopen the message
// by number with vs_open_message and overwrite fields at fixed offsets. The free-space checks also
// drive the memory-full light, with g_mem_full remembering that it is lit, and supply the reports
// to the control board.
uint8_t g_mem_full = 0;

namespace {

constexpr int kFileRetries = 51;
constexpr int kUmsRetries = 101;
// Voice files are the board's own: readable and writable by the board only.
constexpr mode_t kVoiceFileMode = 0660;
// Byte positions in the header: 6 + 4 + 6 + 4 + 24 bytes precede the preamble field, 44 in all,
// and two 40-byte fields more put the date at 124. They must follow the lengths in
// write_data_to_inf.
constexpr int kHeaderPreambleOffset = 44;
constexpr int kHeaderDateOffset = 124;

long tick() { return static_cast<long>(vm_timer_ticks.load()); }

ssize_t sys_read(int fd, void* buf, size_t n) { return read(fd, buf, n); }
ssize_t sys_write(int fd, const void* buf, size_t n) { return write(fd, buf, n); }
VmFileIo g_io = {sys_read, sys_write};

bool two_flash() { return nand31_exist != 0; }

long reserve_kb() { return two_flash() ? VS_RESERVE_TWO_FLASH_KB : VS_RESERVE_ONE_FLASH_KB; }

// Fixes the stored order whatever the processor: 0x12345678 is written as 78 56 34 12.
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes the fields of a header part; false at the first write that fails.
bool write_fields(int fd, const void* const* parts, const size_t* lens, int n) {
    for (int i = 0; i < n; i++)
        if (VmFileWrite(fd, lens[i], parts[i]) <= 0) return false;
    return true;
}

}  // namespace

// ---- layout ----

int vs_prompt_path(char* out, int set, int prompt) {
    // Callers of the path builders must pass at least 40 bytes; on -1 the buffer is left
    // untouched.
    if (out == nullptr || set < 1 || set > 3 || prompt < 0) return -1;
    std::snprintf(out, 40, "%s/%d/%d.ppt", VS_PROMPT_DIR, set, prompt);
    return 0;
}

int vs_greeting_path(char* out, int set, int greeting) {
    if (out == nullptr || set < 1 || set > 3 || greeting < 1 || greeting > 100) return -1;
    std::snprintf(out, 40, "%s/%d_%d.sys", VS_GREETING_DIR, set, greeting);
    return 0;
}

const char* vs_partition_dir(int partition) {
    switch (partition) {
        case 1: return VS_GREETING_DIR;
        case 21: return "/mnt/nand21";
        case 22: return "/mnt/nand22";
        case 31: return "/mnt/nand31";
        case 32: return "/mnt/nand32";
        default: return nullptr;
    }
}

// Partition 1 has a directory but holds greetings, so it is refused here. Partition 22, number 5
// and "usr" give /mnt/nand22/5.usr.
static int message_file_path(char* out, int partition, int num, const char* ext) {
    const char* dir = vs_partition_dir(partition);
    if (out == nullptr || dir == nullptr || partition == 1 || num < 0 || num > VS_MAX_MESSAGE) return -1;
    std::snprintf(out, 40, "%s/%d.%s", dir, num, ext);
    return 0;
}

int vs_message_path(char* out, int partition, int num) { return message_file_path(out, partition, num, "usr"); }
int vs_preamble_path(char* out, int partition, int num) { return message_file_path(out, partition, num, "pre"); }

// ---- voice-file wrappers ----

int VmFileOpen(const char* path, int flags) {
    if (path == nullptr) return -1;
    // Voice files are never reached through a symbolic link.
    flags |= O_NOFOLLOW;
    if ((flags & ~O_NOFOLLOW) == VM_OPEN_CREATE) {
        // The old file is unlinked, not truncated, so a reader that still has it open keeps its
        // contents.
        int old = open(path, O_RDONLY | O_NOFOLLOW);
        if (old >= 0) {
            close(old);
            unlink(path);
        }
    }
    int fd = open(path, flags, kVoiceFileMode);
    if (fd < 0) fd = open(path, flags, kVoiceFileMode);  // one more try
    return fd;
}

void VmFileSetIo(const VmFileIo* io) { g_io = io ? *io : VmFileIo{sys_read, sys_write}; }

// Retries errors only: a short count, or 0 at the end of the file, is returned at once, so callers
// must check the count themselves.
ssize_t VmFileRead(int fd, size_t len, void* buf) {
    ssize_t r = -1;
    for (int i = 0; i < kFileRetries; i++) {
        r = g_io.read(fd, buf, len);
        if (r >= 0) return r;
        mt_printf("%06ld] [%d] read Error[%d][%d]\r\n", tick(), fd, errno, static_cast<int>(r));
        usleep(2);
    }
    mt_printf("[%d] Error VmFileRead\r\n", fd);
    return r;
}

// Allows 101 tries with msleep(100) after each failure, so a dead descriptor holds the calling
// thread far longer than in VmFileRead.
ssize_t VmUmsFileRead(int fd, size_t len, void* buf) {
    ssize_t r = -1;
    for (int i = 0; i < kUmsRetries; i++) {
        lseek(fd, 0, SEEK_CUR);
        r = g_io.read(fd, buf, len);
        if (r >= 0) return r;
        mt_printf("%06ld] [%d] Error[%d][%d]\r\n", tick(), fd, errno, static_cast<int>(r));
        msleep(100);
    }
    mt_printf("%06ld] [%d] VmUmsFileRead Error[%d][%d]\r\n", tick(), fd, errno, static_cast<int>(r));
    return r;
}

ssize_t VmFileWrite(int fd, size_t len, const void* buf) {
    if (g_led_function) WriteLED(0x5B, 0);
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    // Loops until all is written: if 200 of 512 bytes are taken, the next call offers the
    // remaining 312. Partial writes use up the 51 calls too. On -1 the bytes already written stay
    // in the file, and the caller has to deal with them.
    for (int calls = 0; done < len && calls < kFileRetries; calls++) {
        ssize_t w = g_io.write(fd, p + done, len - done);
        if (w > 0) {
            done += static_cast<size_t>(w);
            continue;
        }
        mt_printf("%06ld] [%d] write Error[%d][%d]\r\n", tick(), fd, errno, static_cast<int>(done));
        usleep(2);
    }
    if (g_led_function) WriteLED(0x5A, 1);
    return done == len ? static_cast<ssize_t>(len) : -1;
}

off_t VmFileSeek(int fd, off_t off, int whence) { return lseek(fd, off, whence); }
int VmFileClose(int fd) { return close(fd); }

int VmFileRemove(const char* path) { return unlink(path); }

int VmFileRename(const char* from, const char* to) { return rename(from, to); }

// Returns 1 on success, the reverse of VmFileRemove's 0. A file that is missing or cannot be
// opened, a symbolic link included, gives 0 and is left alone.
int remove_file(const char* path) {
    int fd = open(path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0) return 0;
    close(fd);
    return VmFileRemove(path) == 0 ? 1 : 0;
}

int vs_open_message(int num, int flags, int* partition, bool preamble) {
    if (g_oboard_type != 1) return -1;  // the attendant board keeps no messages
    // The number does not tell the partition, so they are tried in table order and the first that
    // opens wins. The flags must suit an existing file; creating ones could yield a new file on
    // the wrong partition.
    for (int p : VS_MSG_PARTITIONS) {
        char path[40];
        if ((preamble ? vs_preamble_path(path, p, num) : vs_message_path(path, p, num)) != 0) return -1;
        int fd = VmFileOpen(path, flags);
        if (fd >= 0) {
            if (partition) *partition = p;
            return fd;
        }
    }
    return -1;
}

// ---- free space ----

long QORM_DiskFreeSize(const char* dir) {
    // A missing directory, a failed statfs and a full disk all give 0. Example: 1000 free blocks
    // of 4096 bytes give 4000 KB.
    DIR* d = opendir(dir);
    if (d == nullptr) return 0;
    closedir(d);
    struct statfs sf;
    if (statfs(dir, &sf) != 0) return 0;
    // In 64 bits, so neither a small block size nor a large disk misreads.
    uint64_t kb = static_cast<uint64_t>(sf.f_bfree) * static_cast<uint64_t>(sf.f_bsize) / 1024;
    return kb > static_cast<uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(kb);
}

long drv_free_memory_size(int partition) {
    const char* dir = vs_partition_dir(partition);
    return dir ? QORM_DiskFreeSize(dir) : 0;
}

long vs_message_area_kb(void) {
    long sum = drv_free_memory_size(21) + drv_free_memory_size(22);
    // Partitions 31 and 32 count only with the second flash; a bare mount directory would report
    // the space of the file system beneath it.
    if (two_flash()) sum += drv_free_memory_size(31) + drv_free_memory_size(32);
    return sum;
}

int find_highestfreenand(void) {
    if (g_oboard_type != 1) return 0;
    long free21 = drv_free_memory_size(21), free22 = drv_free_memory_size(22);
    long free31 = two_flash() ? drv_free_memory_size(31) : 0;
    long free32 = two_flash() ? drv_free_memory_size(32) : 0;
    if (free21 + free22 + free31 + free32 <= VS_MESSAGE_FULL_KB) return 0;
    long best = 0;
    int choice = 1;
    if (free21 > 0) {
        best = free21;
        choice = 21;
    }
    const struct {
        int p;
        long kb;
    } rest[] = {{22, free22}, {31, free31}, {32, free32}};
    // Strictly greater, so a tie keeps the earlier partition: with 300000, 500000 and 500000 KB on
    // 21, 22 and 31, the choice is 22.
    for (const auto& r : rest)
        if (r.kb > best) {
            best = r.kb;
            choice = r.p;
        }
    return choice;
}

// Type 0 checks the greeting partition, other types the message area; 1 means full. For greetings
// *code is written only when full, so the caller must preset it; for messages it becomes 3 or 0.
int memory_check(int /*channel*/, uint8_t* code, int type) {
    bool full;
    if (type == 0) {
        full = drv_free_memory_size(1) <= VS_GREETING_FULL_KB;
        if (full && code) *code = 1;
    } else {
        full = vs_message_area_kb() <= VS_MESSAGE_FULL_KB;
        if (full) {
            memory_led_control(1);
            if (code) *code = 3;
        } else if (code) {
            *code = 0;
        }
    }
    if (!full) {
        turnoff_memfull_led();
        return 0;
    }
    mt_printf("[memory_check] : type=%s, full=%s\r\n", type == 0 ? "SYS" : "USR", "full");
    return 1;
}

// Nonzero means no room. A message partition is full once only its reserve is left; an unknown
// partition, or 31 and 32 without the second flash, counts as full too.
int drv_memory_check(int partition) {
    switch (partition) {
        case 1: return drv_free_memory_size(1) < VS_GREETING_FULL_KB + 1;
        case 21:
        case 22: return drv_free_memory_size(partition) - reserve_kb() <= 0;
        case 31:
        case 32: return !two_flash() || drv_free_memory_size(partition) - reserve_kb() <= 0;
        default: return 1;
    }
}

void memory_led_control(int on) {
    if (on) {
        WriteLED(2, 1);
        g_mem_full = 1;
    } else {
        WriteLED(2, 0);
    }
}

// Acts only after memory_led_control(1) has set the flag, so repeated checks with enough room do
// not write the LED again.
void turnoff_memfull_led(void) {
    if (g_mem_full == 1) {
        memory_led_control(0);
        g_mem_full = 0;
    }
}

// On a board that keeps no messages the greeting partition decides. The light is switched on here
// but not off; turnoff_memfull_led does that.
int vs_message_area_full_flag(void) {
    if (g_oboard_type == 1) {
        if (vs_message_area_kb() < VS_MESSAGE_FULL_KB + 1) {
            memory_led_control(1);
            return 1;
        }
        return 0;
    }
    return drv_free_memory_size(1) <= VS_GREETING_FULL_KB ? 1 : 0;
}

void flash_mem_full_check(void) {
    if (g_oboard_type == 1 && vs_message_area_kb() <= VS_MESSAGE_FULL_KB) memory_led_control(1);
}

// ---- station numbers ----

void change_logical_to_string(uint32_t logical, char* out) {
    // Reads eight 4-bit digits, highest first. The digit 0 is stored as 10, while 0 and 13 to 15
    // are skipped, so 0x12A00000 gives "120". The buffer needs up to 9 bytes.
    int n = 0;
    for (int shift = 28; shift >= 0; shift -= 4) {
        unsigned d = (logical >> shift) & 0xF;
        if (d >= 1 && d <= 9) out[n++] = static_cast<char>('0' + d);
        else if (d == 10) out[n++] = '0';
        else if (d == 11) out[n++] = '*';
        else if (d == 12) out[n++] = '#';
    }
    out[n] = 0;
}

void change_physical_to_string(uint16_t physical, char* out) { std::snprintf(out, 6, "%u", physical); }

// Two-digit years turn at 90: 89 is 2089, 90 is 1990.
int vs_full_year(uint8_t yy) { return yy < 90 ? 2000 + yy : 1900 + yy; }

// ---- header writers ----

int write_usr_file_info(int channel) {
    if (channel < 0 || channel >= VSF_CHANNELS) return 0;
    VsfChan& c = vsf_chan[channel];
    int p = find_highestfreenand();
    if (p == 0) return 0;
    if (vs_message_path(c.fname, p, c.num) != 0) return 0;
    int fd = VmFileOpen(c.fname, VM_OPEN_CREATE);
    if (fd < 0) return 0;
    c.partition = static_cast<uint8_t>(p);
    // The call closes fd on either outcome, so after a failure only the file itself remains to be
    // removed.
    if (write_data_to_inf(fd, channel) == 1) return 1;
    // A header that could not be written whole leaves no message behind.
    VmFileRemove(c.fname);
    return 0;
}

// Takes over fd and closes it on every path, even for a bad channel; the caller must not use it
// afterwards.
int write_data_to_inf(int fd, int channel) {
    if (channel < 0 || channel >= VSF_CHANNELS) {
        close(fd);
        return 0;
    }
    const VsfChan& c = vsf_chan[channel];
    uint8_t calleeLog[4], callerLog[4];
    put_le32(calleeLog, c.callee_logical);
    put_le32(callerLog, c.caller_logical);
    // Order and lengths are the file format, 132 bytes in all. Fields are written one by one, so
    // no structure padding gets in. The two arrays and the count 15 must agree, and a changed
    // length moves the offsets that the two update functions below rely on.
    const void* parts[] = {c.callee, calleeLog, c.caller, callerLog, c.cli, c.preamble, c.reserved,
                           &c.rec_date[0], &c.rec_date[1], &c.rec_date[2], &c.rec_date[3],
                           &c.rec_date[4], &c.rec_date[5], &c.rec_date[6], &c.msg_flag};
    const size_t lens[] = {6, 4, 6, 4, 24, 40, 40, 1, 1, 1, 1, 1, 1, 1, 1};
    if (!write_fields(fd, parts, lens, 15)) {
        fsync(fd);
        close(fd);
        return 0;
    }
    close(fd);
    return 1;
}

void write_pream_file_name(int channel) {
    if (channel < 0 || channel >= VSF_CHANNELS || g_oboard_type != 1) return;
    const VsfChan& c = vsf_chan[channel];
    int fd = vs_open_message(c.num, O_RDWR, nullptr, false);
    if (fd < 0) return;
    // Overwrites just these 40 bytes in place. Without the check, a failed seek would leave the
    // position at 0 and the callee's number would be overwritten.
    if (VmFileSeek(fd, kHeaderPreambleOffset, SEEK_SET) == kHeaderPreambleOffset)
        VmFileWrite(fd, sizeof c.preamble, c.preamble);
    fsync(fd);
    close(fd);
}

int write_changed_msg_info(int channel) {
    if (channel < 0 || channel >= VSF_CHANNELS || g_oboard_type != 1) return 0;
    const VsfChan& c = vsf_chan[channel];
    int fd = vs_open_message(c.info_num, O_RDWR, nullptr, false);
    if (fd < 0) return 0;
    uint8_t calleeLog[4], callerLog[4];
    put_le32(calleeLog, c.callee_logical);
    put_le32(callerLog, c.caller_logical);
    const void* head[] = {c.callee, calleeLog, c.caller, callerLog, c.cli};
    const size_t headLen[] = {6, 4, 6, 4, 24};
    // Replaces bytes 0 to 43 from the start of the file; the preamble and reserved fields, bytes
    // 44 to 123, keep their contents.
    bool ok = write_fields(fd, head, headLen, 5);
    if (ok && VmFileSeek(fd, kHeaderDateOffset, SEEK_SET) == kHeaderDateOffset) {
        uint8_t tail[8];
        std::memcpy(tail, c.rec_date, 7);
        tail[7] = c.msg_flag;
        ok = VmFileWrite(fd, sizeof tail, tail) == sizeof tail;
    }
    fsync(fd);
    close(fd);
    return ok ? 1 : 0;
}

// ---- bulk removal and console report ----

void remove_all_messages(const char* dir) {
    DIR* d = opendir(dir);
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        char path[512];
        // The directory must end in a slash, because the name is appended directly: "/mnt/nand21/"
        // and "5.usr".
        std::snprintf(path, sizeof path, "%s%s", dir, e->d_name);
        struct stat st;
        if (stat(path, &st) != 0 || S_ISDIR(st.st_mode)) continue;
        // Names ending in sys, as greetings do, survive; the length test keeps the pointer inside
        // shorter names.
        size_t n = std::strlen(e->d_name);
        if (n >= 3 && std::strcmp(e->d_name + n - 3, "sys") == 0) continue;
        VmFileRemove(path);
    }
    closedir(d);
}

void display_current_memory(void) {
    long greeting = drv_free_memory_size(1) - VS_GREETING_SHOWN_KB;
    mt_printf("dsize1  = %dMB free\n", greeting > 0 ? static_cast<int>(greeting / 1024) : 0);
    long part[4] = {0, 0, 0, 0};
    if (g_oboard_type == 1) {
        for (int i = 0; i < 4; i++)
            part[i] = (i < 2 || two_flash()) ? drv_free_memory_size(VS_MSG_PARTITIONS[i]) : 0;
        // A partition below its reserve goes negative here and lowers the sum of the others.
        for (int i = 0; i < 4; i++)
            if (two_flash() || i < 2) part[i] -= reserve_kb();
    }
    const char* names[] = {"dsize21 = %dMB free\r\n", "dsize22 = %dMB free\r\n",
                           "dsize31 = %dMB free\r\n", "dsize32 = %dMB free\r\n"};
    long sum = 0;
    for (int i = 0; i < 4; i++) {
        mt_printf(names[i], static_cast<int>(part[i] / 1024));
        sum += part[i];
    }
    // Rounds a small rest up so that it does not show as 0: 500 KB gives 1 MB, 2500 KB gives 2.
    int usrMb = sum <= 0 ? 0 : (sum < 1024 ? 1 : static_cast<int>(sum / 1024));
    mt_printf("[Memory]\r\n");
    mt_printf("System Greeting : %d MB free\r\n", greeting > 0 ? static_cast<int>(greeting / 1024) : 0);
    mt_printf("User message    : %d MB free\r\n", usrMb);
}

// ---- memory reports to the control board ----

int mem_full_check(uint8_t channel) {
    uint8_t flag = static_cast<uint8_t>(vs_message_area_full_flag());
    send_event_to_tarn(channel, 0x28, 1, &flag);
    return 0;
}

// Sends the same report as mem_full_check, but hands the flag back to the caller.
int mem_full_check_after_delete(uint8_t channel) {
    uint8_t flag = static_cast<uint8_t>(vs_message_area_full_flag());
    send_event_to_tarn(channel, 0x28, 1, &flag);
    return flag;
}

int check_current_memory(uint8_t /*channel*/) {
    long g = (drv_free_memory_size(1) - VS_GREETING_SHOWN_KB) / 1024;
    int sysMb = g > 0 ? static_cast<int>(g) : 0;
    int usrMb = 0;
    if (g_oboard_type == 1) {
        long u = (vs_message_area_kb() - VS_MESSAGE_FULL_KB) / 1024;
        usrMb = u > 0 ? static_cast<int>(u) : 0;
    }
    int sysCap = sysMb > 15 ? 15 : sysMb;
    int usrCap = usrMb > 3200 ? 3200 : usrMb;
    mt_printf("[Check Memory]\r\n");
    mt_printf("SYS Memory %d MB free \r\n", sysMb);
    mt_printf("USR Memory %d MB free \r\n", usrMb);
    mt_printf("SYS Memory %d MB free\r\n", sysCap);
    mt_printf("USR Memory %d MB free\r\n\r\n", usrCap);
    // High byte first: 3200 MB is 0x0C80 and goes out as 0x0C, 0x80. The greeting figure is only
    // printed.
    const uint8_t body[4] = {1, 2, static_cast<uint8_t>(usrCap >> 8), static_cast<uint8_t>(usrCap)};
    send_vurez_msg(g_call_id[0], 39, sizeof body, body, tarn_addr().text);
    return 0;
}

int delete_all_usr_msg(void) {
    // On this path nothing is deleted now; the files stay until the restart.
    if (g_bset_cadence) {
        // The start scripts format the message partitions at the next start.
        setbootenv("format", "start");
        return 0;
    }
    if (g_oboard_type == 1) {
        for (const char* d : {"/mnt/nand21/", "/mnt/nand22/", "/mnt/nand31/", "/mnt/nand32/"})
            remove_all_messages(d);
        turnoff_memfull_led();
        mt_printf("all user messages : deleted\r\n");
    }
    return 0;
}
