// Memory inspector: the system on chip's register window and the memory
// region set aside for the voice DSP, mapped at start-up through "/dev/mem"
// and dumped ("mr") or changed ("mw") with 1-, 2- or 4-byte accesses.
#include <fcntl.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "core/brd_bootenv.h"
#include "core/li_lines.h"
#include "core/lines.h"
#include "plat/plat_mem.h"
#include "maint/maint_services.h"

namespace {
// BULS_Initialize maps up to three physical ranges and keeps base, length and pointer of each in
// the variables below; it must run before the commands can reach memory. A command parses its
// access width and a physical address, lets range_of find the mapped range, and steps through it
// one access at a time up to the range's end. "mr" reaches the register window alone, "mw" also
// the free DSP memory, and the SMI range is offered just through its getters.
constexpr uint32_t kRegPa = 0x10000000u;
// 2 MB, which makes 0x101FFFFF the last address of the window.
constexpr uint32_t kRegSize = 0x200000u;
// A free DSP region below 1 MB after rounding is not mapped.
constexpr uint32_t kMspMin = 0x100000u;
constexpr uint32_t kPage = 4096;
// Larger than the register window, so such a dump ends at the window's end at the latest.
constexpr uint32_t kDumpAll = 0x10000000u;  // "-t": until stopped
constexpr int kDumpLine = 80;

// One descriptor for each range, kept open after mapping. In the variables below a null pointer
// means not mapped, and base and length then stay 0.
int fd_pa_regs = -1, fd_pa_mspmem = -1, fd_pa_mspsmi = -1;
uint8_t* reg_mem_va = nullptr;
uint32_t msp_mem_not_used_pa = 0, msp_mem_not_used_len = 0;
uint8_t* msp_mem_not_used_va = nullptr;
uint32_t msp_mem_mspsmi_pa = 0, msp_mem_mspsmi_len = 0;
uint8_t* msp_mem_mspsmi_va = nullptr;

// The DSP region query of the board's Ethernet driver.
struct MspMemReq {
    // All members are bytes or byte arrays, so there is no padding between them: 1 + 4 + 4 gives
    // the 9 bytes asserted below for 4-byte pointers.
    uint8_t region;                // 0 free memory, 1 SMI
    uint8_t addr[sizeof(void*)];   // reply buffer, big-endian (4 bytes on the board)
    uint8_t len[4];                // 8, big-endian
};
static_assert(sizeof(MspMemReq) <= sizeof(ifreq) - IFNAMSIZ, "fits the interface request's data area");
static_assert(sizeof(void*) != 4 || sizeof(MspMemReq) == 9, "board layout");

// The request carries the address of `reply`, so the answer arrives there and not in the request
// itself. Either output pointer may be null. Without a socket the result is -100.
int msp_query(uint8_t region, uint32_t* start, uint32_t* len) {
    int s = socket(17, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -100;
    uint32_t reply[2] = {0, 0};
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "eth0");
    MspMemReq q{};
    q.region = region;
    tn_put_be(q.addr, reinterpret_cast<uintptr_t>(reply), sizeof q.addr);
    tn_put_be(q.len, sizeof reply, 4);
    std::memcpy(&ifr.ifr_ifru, &q, sizeof q);
    int r = plat_mem_region_ioctl(s, &ifr);
    // Saved before close, which may change errno.
    int e = errno;
    close(s);
    // A negative result is turned into the negated errno, a positive one is negated itself.
    if (r != 0) return r < 0 ? -e : -r;
    if (start) *start = reply[0];
    if (len) *len = reply[1];
    return 0;
}

// The descriptor stays open in *fd for the caller. Null means that the device could not be opened,
// and callers take a null pointer as "range not available".
uint8_t* map_range(int* fd, uint32_t pa, uint32_t len, int prot) {
    *fd = plat_mem_open("/dev/mem", O_RDWR | O_NONBLOCK);
    if (*fd < 0) return nullptr;
    void* p = plat_mem_map(*fd, pa, len, prot);
    return static_cast<uint8_t*>(p);
}

// Relies on find_command having let through just the bare word or the word with a dot. "mr" gives
// 4 and "mr.2" gives 2, while "mr.8", "mr.22" and "mr." give -1.
int access_width(const char* word) {
    if (word[2] == 0) return 4;
    const char d = word[3];
    return (d == '1' || d == '2' || d == '4') && word[4] == 0 ? d - '0' : -1;
}

int hexval(char c) {
    uint16_t v = deximalToHex(c);
    return v == 0xFFFF ? -1 : v;
}

// A number of 32 bits: hexadecimal after a leading "0x" or "0X", or when
// `hex` is set; decimal otherwise. False for anything else.
bool parse_num(const char* s, bool hex, uint32_t* out) {
    // The prefix wins over the argument: with `hex` false, "0x10" is 16 and "10" is 10; with `hex`
    // true both are 16.
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        s += 2;
        hex = true;
    }
    size_t n = std::strlen(s);
    // The length limit keeps the sum within 64 bits and also refuses a bare "0x". Eight
    // hexadecimal digits always fit 32 bits, so the range check after the loop matters for
    // decimals such as 4294967296. On failure *out is not written, so a caller's default survives.
    if (n == 0 || n > (hex ? 8u : 10u)) return false;
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
        int d = hex ? hexval(s[i]) : (s[i] >= '0' && s[i] <= '9' ? s[i] - '0' : -1);
        if (d < 0) return false;
        v = v * (hex ? 16 : 10) + static_cast<uint64_t>(d);
    }
    if (v > 0xFFFFFFFFu) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

void sleep_1us(void) {
    timespec ts{0, 1000};
    nanosleep(&ts, nullptr);
}

// Waits up to 8 s for a key: true for a key other than Ctrl-C.
bool wait_go_on(void) {
    // Silence for the whole time, Ctrl-C (code 3) and an ended session all give false, which ends
    // the dump.
    for (int ms = 0; ms < 8000; ms++) {
        uint8_t c;
        const int k = mnt_getchar(&c);
        if (k == -4) return false;
        if (k == 0) return c != 3;
        timespec ts{0, 1000000L};
        nanosleep(&ts, nullptr);
    }
    return false;
}

// The usage lines of "mr" and "mw" (the range lines common to both).
void mem_usage(const char* what, const char* usage) {
    mt_printf("\n\r %s, need more input!", what);
    mt_printf("\n\r [usage] %s", usage);
    mt_printf("\n\r  valid hex-addr range");
    mt_printf("\n\r  internal registers : 0x%08lx--0x%08lx", static_cast<unsigned long>(kRegPa),
              static_cast<unsigned long>(kRegPa + kRegSize - 1));
}

const char kMwUsage[] = "mw[.1/2/4] hex-addr hex-value";

void mr_usage(void) { mem_usage("Memory dump", "mr[.1/2/4] hex-addr [n-byte-range]"); }

void mw_usage(void) {
    mem_usage("Memory write", kMwUsage);
    // Listed under the same condition that range_of uses to accept the area. The dump's usage
    // leaves it out because "mr" does not reach it.
    if (buls_valid_mspmemory())
        mt_printf("\n\r            msp area : 0x%08lx--0x%08lx", static_cast<unsigned long>(msp_mem_not_used_pa),
                  static_cast<unsigned long>(msp_mem_not_used_pa + msp_mem_not_used_len - 1));
}

// Access width of a memory command with at least `need` words; -1 after
// the usage or the width error.
int command_width(const ParArgs* a, int need, void (*usage)(void), const char* dir) {
    // The command word counts too, so a `need` of 2 means the command and an address. A message
    // has been printed whenever the result is -1, so callers just return.
    if (a->argc < need) {
        usage();
        return -1;
    }
    const int width = access_width(a->argv[0]);
    if (width < 0) mt_printf("\n\r %s align error! valid - 1, 2, or 4", dir);
    return width;
}

// The mapped range that holds a physical address.
struct Range {
    // `va` is where `pa` is mapped, so an address x of the range is found at va + (x - pa).
    uint32_t pa, len;
    uint8_t* va;
};
// The lower bound is tested first so that the subtraction cannot wrap, and comparing the offset
// with the length avoids adding up to an end address past 32 bits. This checks the first byte
// alone; the access loops check that the full width still fits.
bool range_of(uint32_t addr, bool with_msp, Range* r) {
    if (reg_mem_va && addr >= kRegPa && addr - kRegPa < kRegSize) {
        *r = Range{kRegPa, kRegSize, reg_mem_va};
        return true;
    }
    if (with_msp && buls_valid_mspmemory() && addr >= msp_mem_not_used_pa &&
        addr - msp_mem_not_used_pa < msp_mem_not_used_len) {
        *r = Range{msp_mem_not_used_pa, msp_mem_not_used_len, msp_mem_not_used_va};
        return true;
    }
    return false;
}

// One dump line being built.
struct DumpLine {
    char buf[kDumpLine + 1];
    int values = 0, text_at = 0, text_len = 0;
    uint32_t start = 0;
    void reset(uint32_t addr, int width) {
        // Filling with blanks keeps the text column in place when the last line holds fewer
        // values.
        std::memset(buf, ' ', kDumpLine);
        buf[kDumpLine] = 0;
        values = 0;
        text_len = 0;
        start = addr;
        // The text starts one blank after the values. The address takes 9 characters, then come 16
        // x 3, 8 x 5 or 4 x 9 for the values, which ends at 57, 49 or 45. With 16 text characters
        // the longest line is 74, within the 80 of the buffer.
        text_at = width == 1 ? 58 : width == 2 ? 50 : 46;
        char head[10];
        std::snprintf(head, sizeof head, "%08X ", addr);
        // Copies 9 characters without the terminator, which would otherwise cut the line after the
        // address; `add` does the same with its values.
        std::memcpy(buf, head, 9);
    }
    void add(uint32_t v, int width) {
        char t[12];
        int n = width == 1 ? std::snprintf(t, sizeof t, "%02x ", v)
                : width == 2 ? std::snprintf(t, sizeof t, "%04x ", v)
                             : std::snprintf(t, sizeof t, "%08lx ", static_cast<unsigned long>(v));
        std::memcpy(buf + 9 + values * n, t, static_cast<size_t>(n));
        values++;
        // Takes the highest byte first, so the text follows the order of the hex digits:
        // 0x41424344 shows as "ABCD". Bytes outside 0x20 to 0x7E become dots, which keeps control
        // codes away from the terminal.
        for (int b = width - 1; b >= 0; b--) {
            uint8_t c = static_cast<uint8_t>(v >> (8 * b));
            buf[text_at + text_len++] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '.';
        }
        buf[text_at + text_len] = 0;
    }
    void print() { mnt_printf_wait("\n\r %s", buf); }
};
}  // namespace

// The ranges are independent: when one cannot be mapped, its pointer stays null and the next is
// still tried.
int BULS_Initialize(void) {
    reg_mem_va = map_range(&fd_pa_regs, kRegPa, kRegSize, PROT_READ | PROT_WRITE);
    uint32_t pa = 0, len = 0;
    if (getmemorymspnotused(&pa, &len) == 0 && pa != 0) {
        // Rounds down to whole pages, the unit of a mapping: 0x123456 becomes 0x123000.
        len &= ~(kPage - 1);
        if (len >= kMspMin) {
            msp_mem_not_used_va = map_range(&fd_pa_mspmem, pa, len, PROT_READ | PROT_WRITE);
            if (msp_mem_not_used_va) {
                // Stored only once the mapping exists, so base and length are not set for a range
                // that cannot be reached.
                msp_mem_not_used_pa = pa;
                msp_mem_not_used_len = len;
            }
        }
    }
    if (getmemorymspsmi(&pa, &len) == 0 && pa != 0) {
        len &= ~(kPage - 1);
        if (len >= 1) {
            // Mapped for reading only, unlike the other two ranges.
            msp_mem_mspsmi_va = map_range(&fd_pa_mspsmi, pa, len, PROT_READ);
            if (msp_mem_mspsmi_va) {
                msp_mem_mspsmi_pa = pa;
                msp_mem_mspsmi_len = len;
            }
        }
    }
    return 0;
}

int getmemorymspnotused(uint32_t* start, uint32_t* len) { return msp_query(0, start, len); }
int getmemorymspsmi(uint32_t* start, uint32_t* len) { return msp_query(1, start, len); }

uint32_t buls_getregmemory_pa(void) { return kRegPa; }
uint8_t* buls_getregmemory_va(void) { return reg_mem_va; }
uint32_t buls_getregmemory_size(void) { return kRegSize; }
uint32_t buls_getmspmemory_pa(void) { return msp_mem_not_used_pa; }
uint8_t* buls_getmspmemory_va(void) { return msp_mem_not_used_va; }
uint32_t buls_getmspmemory_size(void) { return msp_mem_not_used_len; }
// While this gives 0, the matching address and size getters return 0 and the pointer getter
// returns null.
int buls_valid_mspmemory(void) { return msp_mem_not_used_va != nullptr && msp_mem_not_used_len > 0; }
uint32_t buls_getmspsmi_pa(void) { return msp_mem_mspsmi_pa; }
uint8_t* buls_getmspsmi_va(void) { return msp_mem_mspsmi_va; }
uint32_t buls_getmspsmi_size(void) { return msp_mem_mspsmi_len; }
int buls_valid_mspsmi(void) { return msp_mem_mspsmi_va != nullptr && msp_mem_mspsmi_len > 0; }

void mnt_MemoryDump_(ParArgs* a) {
    const int width = command_width(a, 2, mr_usage, "read");
    if (width < 0) return;
    uint32_t addr = 0;
    Range r{};
    const bool parsed = parse_num(a->argv[1], true, &addr);
    // Rounds down to a multiple of the width: with width 4, 0x10000007 is read from 0x10000004.
    // The write command refuses such an address instead.
    addr &= ~static_cast<uint32_t>(width - 1);
    if (!parsed || !range_of(addr, false, &r)) {
        mt_printf("\n\r invalid address range! addr=0x%lx", static_cast<unsigned long>(addr));
        return;
    }
    uint32_t count = 16;
    int pause = 0;
    if (std::strcmp(a->argv[2], "-t") == 0) {
        count = kDumpAll;
        pause = 32;
    } else if (a->argc > 2) {
        uint32_t p = 0;
        // The count is decimal unless it starts with "0x". A further word such as "-20" pauses
        // after every 20 lines; its limit keeps the number within an int.
        if (!parse_num(a->argv[2], false, &count) ||
            (a->argv[3][0] == '-' && (!parse_num(a->argv[3] + 1, false, &p) || p > 0x7FFFFFFF))) {
            mr_usage();
            return;
        }
        pause = static_cast<int>(p);
    }
    // The count is in bytes and is rounded down to whole accesses, with at least one: 10 bytes at
    // width 4 make 2 accesses, and 3 bytes make 1.
    uint32_t accesses = count / static_cast<uint32_t>(width);
    if (accesses == 0) accesses = 1;

    char head[kDumpLine + 1];
    int n = std::snprintf(head, sizeof head, "%9s", "");
    // Prints offsets from the start of each row, which begins at the requested address and not at
    // a multiple of 16. The columns are 3, 5 or 9 characters wide, matching the values that
    // DumpLine::add places.
    for (int off = 0; off < 16; off += width)
        n += std::snprintf(head + n, sizeof head - static_cast<size_t>(n),
                           width == 1 ? "%02X " : width == 2 ? "%02X   " : "%02X       ", off);
    mnt_printf_wait("\n\r %s", head);
    const int dashes = width == 1 ? 48 : width == 2 ? 40 : 36;
    std::snprintf(head, sizeof head, "%9s%s", "", std::string(static_cast<size_t>(dashes), '-').c_str());
    mnt_printf_wait("\n\r %s", head);

    const uint32_t end = r.pa + r.len;  // one past the window
    uint32_t pos = addr;
    int lines = 0;
    DumpLine line;
    line.reset(pos, width);
    for (uint32_t i = 0; i < accesses; i++) {
        // A count that reaches past the window stops here. Testing pos >= end first keeps the
        // subtraction from wrapping.
        if (pos >= end || end - pos < static_cast<uint32_t>(width)) return;
        line.add(plat_mem_read(r.va + (pos - r.pa), width), width);
        pos += static_cast<uint32_t>(width);
        // A row is full at 16 bytes, which is 16, 8 or 4 values.
        if (line.values * width == 16) {
            line.print();
            sleep_1us();
            lines++;
            line.reset(pos, width);
        }
        // Checked before the key and the pause, so the end of a dump neither takes a key nor waits
        // for one. A last row with fewer values is printed here.
        if (i + 1 == accesses) {
            if (line.values > 0) line.print();
            return;
        }
        uint8_t c;
        // Polled after each access, so Ctrl-C also stops a long dump that has no pauses. Other
        // keys are read and dropped.
        const int k = mnt_getchar(&c);
        if (k == -4 || (k == 0 && c == 3)) return;
        if (pause > 0 && lines >= pause) {
            if (!wait_go_on()) return;
            mnt_printf_wait("\n\r");
            lines = 0;
        }
    }
}

void mnt_MemorySet(ParArgs* a) {
    const int width = command_width(a, 3, mw_usage, "write");
    if (width < 0) return;
    uint32_t addr = 0;
    if (!parse_num(a->argv[1], true, &addr)) {
        mt_printf("\n\r invalid address input!");
        return;
    }
    // A misaligned address is refused, not rounded, because rounding would change a different
    // location from the one named. At width 4, 0x10000002 passes the first test and fails the
    // second.
    if ((width >= 2 && (addr & 1)) || (width == 4 && (addr & 3))) {
        mt_printf("\n\r addresse alignment error!");
        return;
    }
    Range r{};
    if (!range_of(addr, true, &r)) {
        mt_printf("\n\r invalid address input!");
        return;
    }
    // Without a fourth word the count equals the width, which makes exactly one access.
    uint32_t value = 0, count = static_cast<uint32_t>(width);
    // Largest value for the width: 0xFF for 1 byte, 0xFFFF for 2. "mw.1" with 1FF therefore gets
    // the usage line and is not cut to FF.
    const uint64_t vmax = width == 4 ? 0xFFFFFFFFull : (1ull << (8 * width)) - 1;
    if (!parse_num(a->argv[2], true, &value) || value > vmax ||
        (a->argc > 3 && !parse_num(a->argv[3], false, &count))) {
        mt_printf("\n\r [usage] %s", kMwUsage);
        return;
    }
    uint32_t accesses = count / static_cast<uint32_t>(width);
    if (accesses == 0) accesses = 1;
    char text[96];
    int n = 0;
    // Only a single write is reported. The first half is built here, and n marks where the loop
    // appends the old and new values.
    if (accesses == 1) n = std::snprintf(text, sizeof text, " Addr(0x%08lX) : old(", static_cast<unsigned long>(addr));
    const uint32_t end = r.pa + r.len;
    uint32_t pos = addr;
    // A longer count fills the range with the same value, ending at the last access that fits
    // completely.
    for (uint32_t i = 0; i < accesses && pos < end && end - pos >= static_cast<uint32_t>(width); i++) {
        uint8_t* va = r.va + (pos - r.pa);
        // Each write is preceded by a read of the same address, in a fill too, which matters for
        // registers that react to being read.
        const uint32_t old = plat_mem_read(va, width);
        plat_mem_write(va, width, value);
        if (accesses == 1)
            std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                          width == 1 ? "0x%02X) ==> new(0x%02X)"
                          : width == 2 ? "0x%04X) ==> new(0x%04X)"
                                       : "0x%08X) ==> new(0x%08X)",
                          old, value);
        pos += static_cast<uint32_t>(width);
        if (pos % kPage == 0 && pos < end) plat_mem_sync(r.va + (pos - r.pa), kPage);
    }
    if (accesses == 1) mt_printf("\n\r %s", text);
}
