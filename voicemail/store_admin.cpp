// Store administration: listings, dumps, removals, bulk deletes, greeting
// renumbering and filler files (see store_admin.h).
#include "voicemail/store_admin.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/board.h"
#include "core/config.h"
#include "core/dispatch.h"
#include "core/lines.h"
#include "voicemail/email_queue.h"
#include "voicemail/ppt_store.h"
#include "voicemail/vm_services.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_handlers.h"
#include "web/web_app.h"  // qorm_rm_sg_msgs


namespace {

// Bytes taken from the start of a message file. header_dump copies them straight onto UsrFileInfo,
// so the struct's layout is the file format.
constexpr int kHdrLen = static_cast<int>(sizeof(UsrFileInfo));
// The vs_*_path builders receive a buffer of this size without its length. The longest path
// formatted here, "/mnt/nand1/msg/65535.usr", needs 25 bytes with its NUL.
constexpr size_t kPathLen = 40;
// 40 bytes make 80 hex digits, the width of the "=" rule in header_dump.
constexpr int kDumpWrap = 40;
// Station lines printed for a range at most this wide; a wider one is named
// by its ends.
constexpr int kStationLines = 600;

// High byte first, as command lengths and station numbers arrive: 0x01 0x2C gives 300.
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool is_regular(const char* path) {
    struct stat st;
    // lstat looks at the entry itself, so a symbolic link is not regular even when its target is.
    return lstat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// Removes a file that exists (anything but a directory): true when removed.
bool exists_not_dir(const char* path) {
    struct stat st;
    // A link, even a dangling one, counts as existing, because lstat does not follow it.
    return lstat(path, &st) == 0 && !S_ISDIR(st.st_mode);
}

// False covers three cases alike: no such entry, a directory, or a removal that failed.
bool remove_existing(const char* path) { return exists_not_dir(path) && VmFileRemove(path) == 0; }

bool ends_with(const char* s, const char* tail) {
    size_t n = std::strlen(s), t = std::strlen(tail);
    // The length test comes first; without it s + n - t could point before the start of s.
    return n >= t && std::strcmp(s + n - t, tail) == 0;
}

// Opens a regular file for reading (never a FIFO, device or link); -1.
int open_regular(const char* path) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer, and O_NOFOLLOW makes a link
    // as the last path part fail.
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    // The check runs on the open descriptor, not on the name, so it holds for the very file that
    // is read afterwards.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    // The flag was needed for the open alone; the reads that follow run in normal mode.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

long file_size(int fd) {
    off_t end = VmFileSeek(fd, 0, SEEK_END);
    // Back to the start, since the dumps read from here on. A failed seek to the end is reported
    // as size 0.
    VmFileSeek(fd, 0, SEEK_SET);
    return end < 0 ? 0 : static_cast<long>(end);
}

// Bytes as "%02X", a line end after every 40; `col` counts across calls.
void print_hex(const uint8_t* p, size_t n, int* col) {
    // Room for 80 digits, the line end and the NUL.
    char line[2 * kDumpWrap + 3];
    size_t used = 0;
    for (size_t i = 0; i < n; i++) {
        std::snprintf(line + used, 3, "%02X", p[i]);
        used += 2;
        // The count runs on across blocks. A block of 1024 bytes is 25 full lines and 24 bytes, so
        // the next block's first 16 bytes complete the open line, and the line end still falls
        // after byte 40.
        if (++*col % kDumpWrap == 0) {
            line[used++] = '\r';
            line[used++] = '\n';
            line[used] = 0;
            mt_printf("%s", line);
            used = 0;
        }
    }
    if (used > 0) {
        line[used] = 0;
        mt_printf("%s", line);
    }
}

// The shared hex dump: path and size, then every byte.
void hex_dump(const char* path) {
    int fd = open_regular(path);
    if (fd < 0) return;
    long size = file_size(fd);
    mt_printf("\r\n%s  %d\r\n", path, static_cast<int>(size));
    if (size > 0) {
        uint8_t buf[1024];
        // Lives outside the read loop so that print_hex keeps its place in the line from one block
        // to the next.
        int col = 0;
        ssize_t n;
        while ((n = VmFileRead(fd, sizeof buf, buf)) > 0) print_hex(buf, static_cast<size_t>(n), &col);
        mt_printf("\r\n");
    }
    VmFileClose(fd);
}

void text_dump(const char* path) {
    int fd = open_regular(path);
    if (fd < 0) return;
    long size = file_size(fd);
    mt_printf("\r\n%s  %d\r\n", path, static_cast<int>(size));
    // The extra byte holds the NUL set at buf[n] when a read fills the whole block.
    char buf[1024 + 1];
    ssize_t n;
    while ((n = VmFileRead(fd, sizeof buf - 1, buf)) > 0) {
        // Text as it is; a NUL in the file would end a "%s" early.
        for (ssize_t i = 0; i < n; i++)
            if (buf[i] == 0) buf[i] = '.';
        buf[n] = 0;
        mt_printf("%s", buf);
    }
    mt_printf("\r\n");
    VmFileClose(fd);
}

// A NUL-terminated copy of a fixed header text field.
template <size_t N>
std::string field_text(const char (&f)[N]) {
    // strnlen stops at N, so a field filled to its last byte without a NUL is not read past its
    // end.
    return std::string(f, strnlen(f, N));
}

uint32_t le32(const uint8_t* p) {
    // Each byte is widened to unsigned before the shift; a top byte of 0x80 or more would
    // otherwise reach the sign bit of an int.
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// The header decode of a user message (dump kind "ui").
void header_dump(const char* path) {
    int fd = open_regular(path);
    if (fd < 0) return;
    long size = file_size(fd);
    mt_printf("\r\n%s  %d\r\n", path, static_cast<int>(size));
    if (size <= 0) {
        VmFileClose(fd);
        return;
    }
    uint8_t raw[kHdrLen];
    // A file shorter than the header leaves zeros here, which decode as 0 and empty texts instead
    // of stack contents.
    std::memset(raw, 0, sizeof raw);
    ssize_t got = VmFileRead(fd, sizeof raw, raw);
    VmFileClose(fd);
    if (got < 0) got = 0;
    UsrFileInfo h;
    // A copy rather than a pointer cast, because raw has no alignment guarantee for the struct.
    std::memcpy(&h, raw, sizeof h);
    // The year is stored without its century: 5 prints as 2005, 24 as 2024 and 95 as 1995. The
    // format for 0 to 9 supplies the missing zero.
    const char* fmt = h.year <= 9    ? "200%d/%02d/%02d (%d), %02d:%02d:%02d\r\n"
                      : h.year <= 89 ? "20%d/%02d/%02d (%d), %02d:%02d:%02d\r\n"
                                     : "19%d/%02d/%02d (%d), %02d:%02d:%02d\r\n";
    mt_printf(fmt, h.year, h.month, h.day, h.weekday, h.hour, h.minute, h.second);
    // The raw bytes at offsets 6 and 16 are shown as little-endian numbers beside the texts, so
    // text bytes "1234" would show as 34333231.
    mt_printf("[callee:%lX(%s)], [caller:%lX(%s)], [cli_info:%s], [preamble memo:%s]\r\n",
              static_cast<unsigned long>(le32(raw + 6)), field_text(h.callee).c_str(),
              static_cast<unsigned long>(le32(raw + 16)), field_text(h.caller).c_str(),
              field_text(h.cli).c_str(), field_text(h.preamble).c_str());
    mt_printf("%s\r\n", std::string(80, '=').c_str());
    int col = 0;
    // Dumps the bytes really read, not the zero padding of a short file.
    print_hex(raw, static_cast<size_t>(got), &col);
    mt_printf("\r\n\r\n");
}

// "%s deleted\r\n" or "%s does not exist\r\n" for the last path tried.
bool report_remove(const char* path) {
    bool ok = remove_existing(path);
    mt_printf(ok ? "%s deleted\r\n" : "%s does not exist\r\n", path);
    return ok;
}

// Removes the first of the paths that exists; reports the one removed or
// the last one tried.
bool report_remove_first(const char* const* paths, int n) {
    // The last path is tried without looking first, so one result line is printed even when none
    // exists. With two missing paths, i = 1 reports the second. n must be at least 1 for that.
    for (int i = 0; i < n; i++)
        if (i == n - 1 || exists_not_dir(paths[i])) return report_remove(paths[i]);
    return false;
}

int set_of_kind(const char* kind, char letter) {
    // With letter 's', "s2" gives 2, while "s", "s4" and "s12" give 0. "sall" gives 0 too, which
    // lets it reach its own branch in the removal command.
    if (kind[0] == letter && kind[1] >= '1' && kind[1] <= '3' && kind[2] == 0) return kind[1] - '0';
    return 0;
}

// Decimal value of a callee text (at most 5 digits); -1 for anything else.
long callee_value(const char* text) {
    if (text[0] == 0) return -1;
    long v = 0;
    int n = 0;
    for (; text[n] != 0; n++) {
        // The digit limit keeps v at 99999 or less, so it cannot overflow. Leading zeros are
        // accepted here; callee_delete_msg rules them out by comparing texts.
        if (n >= 5 || !std::isdigit(static_cast<unsigned char>(text[n]))) return -1;
        v = v * 10 + (text[n] - '0');
    }
    return v;
}

// Moves two neighbouring greeting numbers in each of the three sets: bases 21 and 71 rename 21 to
// 71 and 22 to 72.
void rename_greetings(int from_base, int to_base, const char* banner) {
    for (int set = 1; set <= 3; set++)
        for (int k = 0; k < 2; k++) {
            char want[kPathLen], old[kPathLen];
            if (vs_greeting_path(want, set, to_base + k) != 0 || vs_greeting_path(old, set, from_base + k) != 0)
                continue;
            // An existing target is kept and its source stays under the old name. After a
            // completed rename the source is gone, so a repeated command changes nothing.
            if (is_regular(want) || !is_regular(old)) continue;
            mt_printf("%s", banner);
            mt_printf(" change name [%s] -> [%s]\r\n", old, want);
            VmFileRename(old, want);
        }
}

// The codes are the ones drv_free_memory_size takes, so one number selects both the area measured
// and the file that fills it.
const char* filler_path(int code) {
    switch (code) {
        case 1: return "/mnt/nand1/stg/full.usr";
        case 21: return "/mnt/nand21/full.usr";
        case 22: return "/mnt/nand22/full.usr";
        case 31: return "/mnt/nand31/full.usr";
        case 32: return "/mnt/nand32/full.usr";
        default: return nullptr;
    }
}

}  // namespace

// ---- paths ----

bool sa_message_path(char* out, int partition, int num, bool preamble) {
    // The builders return 0 on success; this turns that into true.
    return (preamble ? vs_preamble_path(out, partition, num) : vs_message_path(out, partition, num)) == 0;
}

// The first partition in VS_MSG_PARTITIONS order that holds the file wins, and out then names it.
// After false, out is not a result: it may be unwritten or hold the last path tried.
bool sa_find_message(int num, bool preamble, char* out) {
    if (g_oboard_type != 1) return false;
    for (int p : VS_MSG_PARTITIONS)
        if (sa_message_path(out, p, num, preamble) && is_regular(out)) return true;
    return false;
}

namespace {
// The closing slash matters: without it "/mnt/nand2" would also match paths under "/mnt/nand21".
const char* const kPreambleDirs[] = {"/mnt/nand21/", "/mnt/nand22/", "/mnt/nand31/", "/mnt/nand32/",
                                     "/mnt/nand1/msg/", "/mnt/nand2/"};
}  // namespace

bool sa_is_preamble_path(const char* path) {
    for (const char* d : kPreambleDirs) {
        size_t n = std::strlen(d);
        if (std::strncmp(path, d, n) != 0) continue;
        const char* p = path + n;
        int digits = 0;
        while (std::isdigit(static_cast<unsigned char>(p[digits]))) digits++;
        // No other directory can match once one has, so the answer is final. "/mnt/nand21/123.pre"
        // passes; "12345.pre" has too many digits, and a name in a subdirectory fails at the
        // digits.
        return digits > 0 && digits <= 4 && std::strcmp(p + digits, ".pre") == 0;
    }
    return false;
}

// The path comes from text inside a message file and decides what is deleted, so it must equal a
// name rebuilt from the message's own number. For message 12, "13.pre" and "012.pre" are both
// refused.
bool sa_own_preamble(const char* path, int num) {
    if (path == nullptr || num < SA_FIRST_MESSAGE || num > SA_LAST_MESSAGE) return false;
    for (const char* d : kPreambleDirs) {
        char own[kPathLen];
        std::snprintf(own, sizeof own, "%s%d.pre", d, num);
        if (std::strcmp(path, own) == 0) return true;
    }
    return false;
}

bool sa_secret_key(const char* key) {
    std::string k;
    for (const char* p = key; *p; p++) k += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    // The match may lie anywhere in the upper-cased key: "smtp_pass" is masked, and so is a key
    // such as "BYPASS".
    return k.find("PW") != std::string::npos || k.find("PASS") != std::string::npos;
}

// ---- control-board commands ----

int qorm_delete_all_sg(uint8_t /*channel*/) {
    for (int set = 1; set <= 3; set++) qorm_rm_sg_msgs(set);
    turnoff_memfull_led();
    check_system_greeting(0);
    return 0;
}

int qorm_delete_all_usr(uint8_t /*channel*/, uint8_t* /*cmd*/) { return delete_all_usr_msg(); }

// The command carries its list length in bytes 1 and 2 and the elements from byte 3. Elements 21
// and 22 hold the first and last station: 21, 2, 0x00, 0xC8 and 22, 2, 0x00, 0xD2 select stations
// 200 to 210.
int del_msg_of_station(uint8_t /*channel*/, uint8_t* cmd) {
    uint16_t first = 0, last = 0;
    if (cmd != nullptr) {
        const uint8_t* list = cmd + 3;
        uint16_t len = be16(cmd + 1);
        for (uint8_t code : {21, 22}) {
            const uint8_t* e = search_ie(list, code, len);
            if (e == nullptr) continue;  // a missing element counts as 0
            if (e[1] != 2) {
                // A station number read from a short or long element would
                // widen or move the range of what is deleted.
                mt_printf("station delete refused: element %d has %d bytes\r\n", code, e[1]);
                // The refusal skips callee_delete_msg, which otherwise does this LED update at its
                // end.
                if (mem_full_check_after_delete(0) == 0) turnoff_memfull_led();
                return 0;
            }
            (code == 21 ? first : last) = be16(e + 2);
        }
    }
    if (last >= first) {
        char t[6], u[6];
        // 200 to 799 is a difference of 599 and prints 600 lines; 200 to 800 prints its two ends.
        if (last - first < kStationLines) {
            // The counter is wider than a station number. As a uint16_t it would wrap at 65535 and
            // the loop would not end when last is 65535.
            for (unsigned s = first; s <= last; s++) {
                change_physical_to_string(static_cast<uint16_t>(s), t);
                mt_printf("physical number of callee %s\r\n", t);
            }
        } else {
            change_physical_to_string(first, t);
            change_physical_to_string(last, u);
            mt_printf("physical number of callee %s - %s\r\n", t, u);
        }
    }
    // Called for an empty range as well: nothing is deleted then, but the memory-full LED is still
    // brought up to date.
    callee_delete_msg(first, last);
    return 0;
}

// Searches by the callee text in each message's header, as file names carry just the message
// number. Returns the messages removed; preambles are not counted.
int callee_delete_msg(uint16_t first, uint16_t last) {
    int removed = 0;
    // Another board type or an empty range fails the loop condition at once and goes straight to
    // the LED update.
    for (int n = SA_FIRST_MESSAGE; g_oboard_type == 1 && last >= first && n <= SA_LAST_MESSAGE; n++) {
        char path[kPathLen];
        if (!sa_find_message(n, false, path)) continue;
        int fd = open_regular(path);
        if (fd < 0) continue;
        UsrFileInfo h;
        std::memset(&h, 0, sizeof h);
        ssize_t got = VmFileRead(fd, sizeof h, &h);
        VmFileClose(fd);
        // A header cut off inside the reserved tail is still usable; one that ends earlier lacks
        // fields the decision needs, so its message stays.
        if (got < static_cast<ssize_t>(offsetof(UsrFileInfo, reserved))) continue;
        const std::string callee = field_text(h.callee);
        // The callee text must be one of the stations' texts as written
        // ("00202" is not station 202).
        long v = callee_value(callee.c_str());
        char text[6];
        // Compared as long before the cast below, so 70000 cannot wrap to station 4464. The -1 of
        // a non-numeric text is below every first.
        if (v < first || v > last) continue;
        change_physical_to_string(static_cast<uint16_t>(v), text);
        if (callee != text) continue;
        if (vsf_recording_of(-1, 1, 0, static_cast<uint16_t>(n), -1) >= 0) {
            // Removed under the channel, the recording would go on into a
            // deleted file and be reported as recorded.
            mt_printf("notice!!! %s is now being recorded, not deleted\r\n", path);
            continue;
        }
        if (tr1_Flag.load()) mt_printf("callee %s, array[%d] = %s\r\n", callee.c_str(), static_cast<int>(v - first), callee.c_str());
        const std::string pre = field_text(h.preamble);
        // "empty" is the header's mark for a message without a preamble.
        if (pre != "empty") {
            if (tr1_Flag.load()) mt_printf("preamble[%d] = %s\r\n", static_cast<int>(v - first), pre.c_str());
            if (sa_own_preamble(pre.c_str(), n)) remove_existing(pre.c_str());
        }
        if (remove_existing(path)) removed++;
    }
    // The LED goes off just when the check returns 0, whether or not this call removed a message.
    if (mem_full_check_after_delete(0) == 0) turnoff_memfull_led();
    return removed;
}

int qorm_qx_specific(uint8_t* body, uint16_t len) {
    // Element 2 is looked up; the command has no effect.
    (void)search_ie(body, 2, len);
    return 0;
}

int check_2277_compatibility(uint8_t* cmd) {
    // Two element bytes must be present before cmd[3] and cmd[4] are read.
    if (cmd == nullptr || be16(cmd + 1) < 2) return 0;
    if (cmd[3] == 22 && cmd[4] == 72) check_2122_and_rename_7172();
    return 0;
}

void check_2122_and_rename_7172(void) {
    // The bases name pairs: 21 and 22 become 71 and 72. check_7172_and_rename_2122 is the reverse.
    rename_greetings(21, 71, " \r\n === receive command from New TARN s/w\r\n");
}

void check_7172_and_rename_2122(void) {
    rename_greetings(71, 21, " \r\n === receive command from Old TARN s/w\r\n");
}

// ---- listings ----

void qorm_show_params(const char* word) {
    if (word == nullptr) return;
    if (std::strcmp(word, "c") == 0) DisplayConfigParam();
    else if (std::strcmp(word, "s") == 0) DisplaySystemGreetingList();
    else if (std::strcmp(word, "u") == 0) DisplayUserMessageList();
}

void DisplayConfigParam(void) {
    mt_printf("\r\n #### ConfigPara Table List ###\r\n");
    // Names are fetched by index from 1 until the lookup fails; no count is needed beforehand.
    for (int n = 1;; n++) {
        char key[256], value[256];
        if (ConfigGetParamName(n, key, sizeof key) != 0) break;
        // A name whose value cannot be read is listed with an empty value; the buffer is not
        // initialised before the call.
        if (ConfigGetParam(key, value, sizeof value) != 0) value[0] = 0;
        mt_printf(" [%03d] %s = %s\r\n", n, key, sa_secret_key(key) ? "****" : value);
    }
}

void DisplaySystemGreetingList(void) {
    for (int set = 1; set <= 3; set++) {
        mt_printf("\r\n[S/G TYPE #%d]\r\n", set);
        // Numbers are probed one by one, so the list comes out in numeric order and files with
        // other names do not appear.
        for (int g = 1; g <= 100; g++) {
            char path[kPathLen];
            if (vs_greeting_path(path, set, g) == 0 && is_regular(path)) mt_printf("%s\r\n", path);
        }
    }
    mt_printf("\r\n");
    display_current_memory();
}

void DisplayUserMessageList(void) {
    mt_printf("\r\n[USER MESSAGE LISTS : MAX 2000]\r\n");
    for (int n = SA_FIRST_MESSAGE; n <= SA_LAST_MESSAGE; n++) {
        char path[kPathLen];
        // At most one line per number, because the search stops at the first partition that has
        // it.
        if (sa_find_message(n, false, path)) mt_printf("%s\r\n", path);
    }
    display_current_memory();
}

void qorm_list_dir(const char* path) {
    // The test is on the end of the text, so "/tmp/mydev" is turned away as well as "/dev".
    if (path == nullptr || ends_with(path, "dev") || ends_with(path, "proc")) return;
    dirent** list = nullptr;
    // No filter is given, so "." and ".." are listed too.
    int n = scandir(path, &list, nullptr, alphasort);
    if (n < 0) {
        std::perror("scandir");
    } else {
        mt_printf("\r\n\r\n");
        // Walks the ascending list from its end, giving reverse alphabetical order. scandir
        // allocates every entry and the array itself, so each entry is freed after printing and
        // the array last.
        for (int i = n - 1; i >= 0; i--) {
            std::string full = std::string(path) + "/" + list[i]->d_name;
            struct stat st;
            // Sizes from the entry itself: nothing is opened, so a FIFO or a
            // device node neither blocks nor acts.
            long size = lstat(full.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
            mt_printf("%9d   %20s\r\n", static_cast<int>(size), list[i]->d_name);
            std::free(list[i]);
        }
        std::free(list);
        mt_printf("\r\n%s   free disk [%d]", path, static_cast<int>(QORM_DiskFreeSize(path)));
    }
    mt_printf("\r\n\r\n");
}

void qorm_show_prompt_ver(void) {
    static const char* const fmt[] = {" 1st Prompt Version : %s\r\n", " 2nd Prompt Version : %s\r\n",
                                      " 3rd Prompt Version : %s\r\n\r\n"};
    for (int i = 0; i < 3; i++) {
        // Zeroed so that an empty version is printed if the call writes nothing. The call gets no
        // length and has these 64 bytes to work with; its index starts at 0, unlike the set
        // numbers elsewhere.
        char v[64] = {0};
        get_prompt_version(i, v);
        mt_printf(fmt[i], v);
    }
}

// ---- dumps ----

void qorm_cat_file(const char* kind, uint16_t number) {
    if (kind == nullptr) return;
    char path[kPathLen];
    int set;
    if (std::strcmp(kind, "ui") == 0) {
        // Without a match in the partitions the older single-area place is tried; header_dump
        // prints nothing if that is missing too.
        if (!sa_find_message(number, false, path)) std::snprintf(path, sizeof path, "/mnt/nand2/%d.usr", number);
        header_dump(path);
    } else if (std::strcmp(kind, "up") == 0 || std::strcmp(kind, "um") == 0) {
        if (sa_find_message(number, kind[1] == 'p', path)) hex_dump(path);
    } else if ((set = set_of_kind(kind, 'p')) != 0) {
        // Number 0 selects the set's version file instead of a prompt.
        if (number == 0) std::snprintf(path, sizeof path, "%s/%d/prompt.ver", VS_PROMPT_DIR, set);
        else vs_prompt_path(path, set, number);
        hex_dump(path);
    } else if ((set = set_of_kind(kind, 's')) != 0) {
        if (vs_greeting_path(path, set, number) == 0) hex_dump(path);
    }
}

void qorm_cat_file_path(const char* path) {
    if (path == nullptr) return;
    size_t n = std::strlen(path);
    // A dot three characters from the end means a two-letter type: "a.js" gives "js", "index.htm"
    // gives "htm". A name shorter than three characters is taken whole, which keeps the index from
    // going below 0.
    std::string type = (n >= 3 && path[n - 3] == '.') ? std::string(path + n - 2) : std::string(path + (n >= 3 ? n - 3 : 0));
    if (type == "htm" || type == "js" || type == "css" || type == "txt") text_dump(path);
    else hex_dump(path);
}

// ---- removal ----

void qorm_mon_remove_file(const char* kind, uint16_t number) {
    if (kind == nullptr) return;
    char path[kPathLen];
    int set;
    if (std::strcmp(kind, "u") == 0) {
        // Number 0 stands for the whole kind here and for greetings; for prompts it is refused.
        if (number == 0) {
            delete_all_usr_msg();
            mt_printf("all user messages : deleted\r\n");
        } else {
            // The older single-area places, then the message partitions.
            char inf1[kPathLen], inf2[kPathLen];
            std::snprintf(inf1, sizeof inf1, "/mnt/nand1/msg/%d.inf", number);
            std::snprintf(inf2, sizeof inf2, "/mnt/nand2/%d.inf", number);
            const char* infs[] = {inf1, inf2};
            // The result is not used: removing an .inf file alone does not turn the LED off.
            report_remove_first(infs, 2);
            bool freed = false;
            for (const char* ext : {"pre", "usr"}) {
                char a[kPathLen], b[kPathLen], c[kPathLen];
                std::snprintf(a, sizeof a, "/mnt/nand1/msg/%d.%s", number, ext);
                std::snprintf(b, sizeof b, "/mnt/nand2/%d.%s", number, ext);
                const char* paths[] = {a, b, c};
                // c is filled only when the search succeeds, and n = 2 keeps it from being read
                // otherwise. Its place at the end means a partition file is taken when neither
                // older place has one.
                int n = sa_find_message(number, ext[0] == 'p', c) ? 3 : 2;
                freed |= report_remove_first(paths, n);
            }
            if (freed) turnoff_memfull_led();
        }
    } else if ((set = set_of_kind(kind, 'p')) != 0) {
        if (number == 0) mt_printf("parameter error\r\n");
        else if (vs_prompt_path(path, set, number) == 0) report_remove(path);
    } else if ((set = set_of_kind(kind, 's')) != 0) {
        if (number == 0) {
            qorm_rm_sg_msgs(set);
            web_check_system_greeting(set);
            turnoff_memfull_led();
            mt_printf("SG TYPE #%d : all system greeting deleted\r\n", set);
        } else {
            char old[kPathLen];
            std::snprintf(path, sizeof path, "%s/%d_%d.sys", VS_GREETING_DIR, set, number);
            std::snprintf(old, sizeof old, "/mnt/nand2/%d_%d.sys", set, number);
            const char* paths[] = {path, old};
            // The greeting check and the LED follow a real removal; a number that was not found
            // leaves both alone.
            if (report_remove_first(paths, 2)) {
                web_check_system_greeting(set);
                turnoff_memfull_led();
            }
        }
    } else if (std::strcmp(kind, "sall") == 0) {
        qorm_delete_all_sg(0);
        mt_printf("all system greeting deleted!!\r\n");
    } else if (std::strcmp(kind, "h") == 0) {
        if (number == 0) mt_printf("parameter error\r\n");
        else report_remove("/home/http/calldiff.htm");
    } else {
        // An unknown kind leaves without the closing blank line, so it prints nothing at all.
        return;
    }
    mt_printf("\r\n");
}

void qorm_mon_remove_file_path(const char* path) {
    if (path == nullptr) return;
    bool allowed = false;
    // Endings are compared with case, so ".USR" is refused. The list limits what kind of file may
    // go, not the directory it is in.
    for (const char* ext : {".sys", ".usr", ".ppt", ".pre", ".htm", ".css", ".gif"})
        allowed |= ends_with(path, ext);
    if (!allowed) {
        mt_printf("\r\n%s can not be deleted\r\n\r\n", path);
        return;
    }
    mt_printf(remove_existing(path) ? "\r\n%s deleted\r\n\r\n" : "\r\n%s does not exist\r\n\r\n", path);
}

// ---- filler files ----

int test_write_file(char area, uint16_t number, uint32_t size_kb) {
    char path[kPathLen];
    if (area == 'd') std::snprintf(path, sizeof path, "/mnt/nand21/%d.usr", number);
    else if (area == 'e') std::snprintf(path, sizeof path, "/mnt/nand22/%d.usr", number);
    else {
        mt_printf("invalid directory(NAND)\r\n");
        return -1;
    }
    struct stat st;
    // Any entry of that name blocks the write, even a directory or a dangling link, so an existing
    // message is not overwritten.
    if (lstat(path, &st) == 0) {
        mt_printf("file create failed, file already exist\r\n");
        return -1;
    }
    int fd = VmFileOpen(path, VM_OPEN_CREATE);
    if (fd < 0) {
        mt_printf("file create failed\r\n");
        return -1;
    }
    uint8_t block[1024];
    std::memset(block, 0x55, sizeof block);
    // One block per KB; a size of 0 creates an empty file and reports success.
    for (uint32_t i = 0; i < size_kb; i++)
        if (VmFileWrite(fd, sizeof block, block) < 0) {
            // The part already written stays in the area, so a new try with the same number stops
            // at the existence check.
            fsync(fd);
            VmFileClose(fd);
            return -1;
        }
    VmFileClose(fd);
    mt_printf("file create success\r\n");
    return 0;
}

void make_virtual_file(int code) {
    const char* path = filler_path(code);
    if (path == nullptr) return;
    long kb = drv_free_memory_size(code);
    // The start limit lies 432 above the stop limit of the loop below, so a run that has just
    // begun has room to fill.
    if (kb <= 2816) {
        mt_printf("drv[%d] : Already Full!!\r\n", code);
        return;
    }
    int fd = VmFileOpen(path, VM_OPEN_CREATE);
    if (fd < 0) {
        mt_printf("drv[%d] -> size [%d]\r\n", code, static_cast<int>(kb));
        return;
    }
    uint8_t block[1600];
    // The values run 1 to 10 and repeat. 1600 is a multiple of 10, so the pattern continues
    // unbroken from block to block.
    for (size_t i = 0; i < sizeof block; i++) block[i] = static_cast<uint8_t>(i % 10 + 1);
    // Free space is measured again before each block, so space taken or released by others
    // meanwhile is counted.
    while (drv_free_memory_size(code) > 2384) {
        if (VmFileWrite(fd, sizeof block, block) < 0) break;  // the area is full after all
        mt_printf(".");
    }
    mt_printf("\r\nmake file on drv[%d] completed\r\n", code);
    VmFileClose(fd);
}

void remove_virtual_file(int code) {
    // Board type 1 has the four partitions, the others the single area 1. Each code let through
    // has a path in filler_path, so path is not null below.
    bool ok = g_oboard_type == 1 ? (code == 21 || code == 22 || code == 31 || code == 32) : code == 1;
    if (!ok) return;
    const char* path = filler_path(code);
    VmFileRemove(path);
    mt_printf("%s ->> removed!!\r\n", path);
}
