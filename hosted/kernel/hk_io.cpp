// Hosted kernel: I/O remapping and accessors over the simulated board
// hardware: register windows that keep their values and a short history of
// writes, and the NOR flash (AMD command set, 16-bit, top-boot sectors)
// emulated in a 4 MB file: erase sets a sector to 0xFF, programming only
// clears bits, and failures show in the status the driver polls.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <bitset>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "hosted/kernel/hk_host.h"
#include "hosted/kernel/hk_regmirror.h"

using namespace hkmirror;

namespace {

// Not recursive: the public functions take it and the helpers in the unnamed namespaces run with
// it already held, so a helper must not call a public function that locks. The one nested case,
// hk_flash_attach calling hk_flash_detach, is done before attach takes the lock.
std::mutex g_io_m;  // registers, windows and flash

// ---- registers ----
// Values are kept in pages of 4096 addresses, each made on the first write
// into it, so the model grows with the address space written and never past
// the windows that reach it (a whole register window written costs about
// four times its size). A register never written reads its power-on value.
// Each register's last writes are kept for the first kHistRegs registers
// written (the board's own registers are written from start-up on), the
// last kWritesMax writes of all of them in one list.
constexpr uint32_t kPageRegs = 4096;
// The bitset tells a register written with 0 from one never written; the value array alone could
// not, as both hold 0 there.
struct RegPage {
    std::array<uint32_t, kPageRegs> value{};
    std::bitset<kPageRegs> written;
};
std::map<uint32_t, std::unique_ptr<RegPage>> g_pages;  // by address / kPageRegs
// `count` runs on past the ring size and the slot is count % kHkRegHistory, so write number 65
// (count 64) overwrites slot 0.
struct RegHist {
    std::array<uint32_t, kHkRegHistory> ring{};
    uint32_t count = 0;  // writes seen
};
std::map<uint32_t, RegHist> g_hist;
constexpr size_t kHistRegs = 1024;
std::deque<HkRegWrite> g_writes;
constexpr size_t kWritesMax = 256;

// The page that holds a register, made when `make` is set; null otherwise.
RegPage* reg_page(uint32_t phys, bool make) {
    auto it = g_pages.find(phys / kPageRegs);
    if (it != g_pages.end()) return it->second.get();
    if (!make) return nullptr;
    return g_pages.emplace(phys / kPageRegs, std::make_unique<RegPage>()).first->second.get();
}

// Stores the value only, without history or sequence number; hk_reg_preset relies on this so that
// a preset is not counted as a write.
void reg_set(uint32_t phys, uint32_t v) {
    RegPage* pg = reg_page(phys, true);
    pg->value[phys % kPageRegs] = v;
    pg->written.set(phys % kPageRegs);
}

// Raised before it is recorded, so the first write gets 1. It orders writes across different
// registers, which the per-register rings cannot do.
uint32_t g_seq = 0;

Mirror* g_mirror = nullptr;

// Release here and acquire in load() give the mirror file its ordering: another process that sees
// a later store also sees the ones made before it.
void store(uint32_t* p, uint32_t v) { __atomic_store_n(p, v, __ATOMIC_RELEASE); }
uint32_t load(const uint32_t* p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }

// Finds or claims a register's slot. Slots are taken in order and given back only all at once by
// hk_regs_reset, so the first unused one proves the register has none yet. With the table full,
// null is returned and the register is not mirrored.
MirrorSlot* mirror_slot(uint32_t phys) {
    if (g_mirror == nullptr) return nullptr;
    for (auto& sl : g_mirror->slot) {
        if (load(&sl.used) && load(&sl.phys) == phys) return &sl;
        if (!load(&sl.used)) {
            // The address goes in before the used mark; the other way round a reader could match a
            // slot whose address is still 0.
            store(&sl.phys, phys);
            store(&sl.used, 1);
            return &sl;
        }
    }
    return nullptr;
}

// Caller must have set g_seq for this write already, since it is copied into the history entry. A
// preset (`write` false) changes the value and leaves the history alone.
void mirror(uint32_t phys, uint32_t v, bool write) {
    MirrorSlot* sl = mirror_slot(phys);
    if (sl == nullptr) return;
    if (write) {
        uint32_t n = load(&sl->count);
        store(&sl->hist[n % kHkRegHistory].seq, g_seq);
        store(&sl->hist[n % kHkRegHistory].value, v);
        // Raised after the entry is filled, so a reader that trusts `count` does not pick up an
        // entry not yet written.
        store(&sl->count, n + 1);
        store(&g_mirror->seq, g_seq);
    }
    store(&sl->value, v);
}

// Power-on value of a register never written.

void reg_write(uint32_t phys, uint32_t v) {
    reg_set(phys, v);
    auto h = g_hist.find(phys);
    // Once kHistRegs registers have a ring, a new one gets none; its value, its place in g_writes
    // and its mirror slot are still handled.
    if (h == g_hist.end() && g_hist.size() < kHistRegs) h = g_hist.emplace(phys, RegHist{}).first;
    if (h != g_hist.end()) h->second.ring[h->second.count++ % kHkRegHistory] = v;
    ++g_seq;
    g_writes.push_back(HkRegWrite{g_seq, phys, v});
    if (g_writes.size() > kWritesMax) g_writes.pop_front();
    mirror(phys, v, true);
}

// Registers are keyed by exact address and hold a full 32-bit value: address + 1 is a register of
// its own, not the second byte of this one. Narrow accessors just cut the value on reading.
uint32_t reg_read(uint32_t phys) {
    const RegPage* pg = reg_page(phys, false);
    return pg != nullptr && pg->written.test(phys % kPageRegs) ? pg->value[phys % kPageRegs] : power_on_value(phys);
}

// ---- windows ----
struct Window {
    // Address handed to the driver. It keeps the physical address's offset within its page, so it
    // can lie past `start` in the arena.
    uintptr_t cookie;
    size_t size;
    uint32_t phys;
    size_t start, span;  // pages taken in the arena (offsets), a guard page included
};
std::map<uintptr_t, Window> g_windows;  // by cookie
std::map<uint32_t, int> g_ioremap_fail;
uint8_t* g_arena = nullptr;
constexpr size_t kArenaSize = 64u << 20;

// First free run of `span` bytes in the arena, or kArenaSize.
size_t arena_fit(size_t span) {
    // `at` jumps to the end of whichever window overlaps the run and the scan starts over, because
    // g_windows is walked by address and a jump may land in a window already passed. `at` only
    // grows, so the loop ends; a full pass without a jump means the run is free.
    size_t at = 0;
    for (;;) {
        bool moved = false;
        for (auto& w : g_windows) {
            const Window& x = w.second;
            if (at < x.start + x.span && x.start < at + span) {
                at = x.start + x.span;
                moved = true;
            }
        }
        if (!moved) return at + span <= kArenaSize ? at : kArenaSize;
    }
}

// The cookies of ioremap point into address space that is reserved but not
// accessible, far above the board kernel's static mapping, so a driver that
// dereferences a window instead of using the accessors faults at once.
bool arena_ready() {
    if (g_arena) return true;
    // The address is only a hint, so the result is checked below. PROT_NONE with MAP_NORESERVE
    // takes address space but no memory.
    void* p = mmap(reinterpret_cast<void*>(0x200000000000ull), kArenaSize, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p == MAP_FAILED) return false;
    // Below 4 GB a cookie could fall into the fixed ranges that to_phys tests first, and would
    // then be translated to the wrong physical address.
    if (reinterpret_cast<uintptr_t>(p) < 0x100000000ull) {
        munmap(p, kArenaSize);
        return false;
    }
    g_arena = static_cast<uint8_t*>(p);
    return true;
}

// Ends the process while g_io_m is still held, which is harmless as nothing runs after the abort.
[[noreturn]] void bad_access(const volatile void* addr, const char* what) {
    std::fprintf(stderr, "hosted kernel: %s of unmapped I/O address %p\n", what,
                 const_cast<const void*>(addr));
    std::abort();
}

// Translates a driver's address by trying the fixed ranges before the ioremap windows. For example
// 0xD1000000 gives 0x11000000, the start of the flash, without any ioremap.
uint32_t to_phys(const volatile void* addr, const char* what) {
    uintptr_t a = reinterpret_cast<uintptr_t>(addr);
    if (a >= HK_STATIC_VIRT && a < HK_STATIC_VIRT + HK_STATIC_SIZE)
        return static_cast<uint32_t>(a - HK_STATIC_VIRT + HK_STATIC_PHYS);
    // These addresses have no physical counterpart here and serve as their own register key, as
    // HK_STRAP and HK_WDOG_SWITCH do.
    if (a >= 0xF9000000u && a < 0xFA000000u) return static_cast<uint32_t>(a);
    // upper_bound finds the first window starting after `a`, so the one before it is the only
    // candidate. The test against its requested size then rejects the rest of its last page and
    // its guard page.
    auto it = g_windows.upper_bound(a);
    if (it != g_windows.begin()) {
        --it;
        if (a < it->second.cookie + it->second.size)
            return it->second.phys + static_cast<uint32_t>(a - it->second.cookie);
    }
    bad_access(addr, what);
}

// ---- NOR flash ----
enum FlashState { F_READ, F_UNLOCK1, F_UNLOCK2, F_ERASE_SETUP, F_ERASE_UNLOCK1, F_ERASE_UNLOCK2,
                  F_PROGRAM, F_STATUS };
// `state` is the place in the command sequence, `status` the word read back after a failed
// operation. `stop_after` and `fail_at` are absolute values of `ops`, with -1 for unset.
struct Flash {
    int fd = -1;
    uint8_t* data = nullptr;
    FlashState state = F_READ;
    uint16_t status = 0;
    long ops = 0;
    long stop_after = -1;
    long fail_at = -1;
};
Flash g_flash;

// The last 64 KB of the chip is split into 8 KB sectors: 0x3F2000 >> 16 is 0x3F and gives 0x2000,
// while 0x30000 gives 0x10000.
uint32_t sector_size(uint32_t off) { return ((off >> 16) & 0x3F) == 0x3F ? 0x2000u : 0x10000u; }

bool flash_in(uint32_t phys) { return phys >= HK_NOR_PHYS && phys < HK_NOR_PHYS + HK_NOR_SIZE; }

// One erase or word program: false when the flash has lost its power or the
// write enable line (GPIO 0x800) is low.
bool flash_op_allowed() {
    // Counted before the checks, so a refused operation uses up a number too and the injected
    // limits stay in step with what the driver tried.
    g_flash.ops++;
    if (g_flash.stop_after >= 0 && g_flash.ops > g_flash.stop_after) return false;
    if (g_flash.ops == g_flash.fail_at) return false;
    return (reg_read(HK_GPIO_OUT) & 0x800u) != 0;
}

// Low byte first, matching the way F_PROGRAM stores a word. `off` must be even and inside the
// image.
uint16_t flash_word(uint32_t off) {
    return static_cast<uint16_t>(g_flash.data[off] | (g_flash.data[off + 1] << 8));
}

uint16_t flash_read16(uint32_t off) {
    // Without an attached image the bus reads as erased flash.
    if (g_flash.data == nullptr) return 0xFFFF;
    if (g_flash.state == F_STATUS) {
        // Each 16-bit read flips the bit in both halves: after a failed erase the driver sees
        // 0x6060, then 0x2020, then 0x6060 again. Reading therefore changes state and must not be
        // repeated or merged carelessly.
        g_flash.status ^= 0x4040;  // DQ6 toggles while the chip reports status
        return g_flash.status;
    }
    return flash_word(off & ~1u);
}

// Only the low 12 bits count, so an unlock write works at any 4 KB block of the chip. Offsets are
// in bytes: 0xAAA and 0x554 are word addresses 0x555 and 0x2AA.
bool unlock_addr(uint32_t off, uint32_t a) { return (off & 0xFFFu) == a; }

// Command state machine of the chip. A word out of sequence drops back to F_READ, so the driver
// must restart at the first unlock write. Erases and programs complete within this call, so a
// driver's polling sees the final data at once on success and the toggling status on failure.
void flash_write16(uint32_t off, uint16_t v) {
    if (g_flash.data == nullptr) return;
    uint8_t cmd = static_cast<uint8_t>(v);
    bool pair = (v >> 8) == cmd;  // both halves of the bus carry the command
    // In F_PROGRAM the word is data, so 0xF0F0 must be programmed there and not taken as a reset.
    if (g_flash.state != F_PROGRAM && pair && cmd == 0xF0) {
        g_flash.state = F_READ;
        return;
    }
    switch (g_flash.state) {
    case F_READ:
    case F_STATUS:
        // F_STATUS ignores everything but the reset handled above: after a failure the driver has
        // to write 0xF0F0 before it can start a new sequence.
        if (g_flash.state == F_READ && pair && cmd == 0xAA && unlock_addr(off, 0xAAA))
            g_flash.state = F_UNLOCK1;
        return;
    case F_UNLOCK1:
        g_flash.state = (pair && cmd == 0x55 && unlock_addr(off, 0x554)) ? F_UNLOCK2 : F_READ;
        return;
    case F_UNLOCK2:
        if (pair && cmd == 0x80 && unlock_addr(off, 0xAAA)) g_flash.state = F_ERASE_SETUP;
        else if (pair && cmd == 0xA0 && unlock_addr(off, 0xAAA)) g_flash.state = F_PROGRAM;
        else g_flash.state = F_READ;
        return;
    case F_ERASE_SETUP:
        g_flash.state = (pair && cmd == 0xAA && unlock_addr(off, 0xAAA)) ? F_ERASE_UNLOCK1 : F_READ;
        return;
    case F_ERASE_UNLOCK1:
        g_flash.state = (pair && cmd == 0x55 && unlock_addr(off, 0x554)) ? F_ERASE_UNLOCK2 : F_READ;
        return;
    case F_ERASE_UNLOCK2:
        if (pair && cmd == 0x30) {
            uint32_t size = sector_size(off);
            // Any address in the sector selects it: 0x3F2ABC with size 0x2000 gives base 0x3F2000.
            uint32_t base = off & ~(size - 1);
            if (flash_op_allowed()) {
                std::memset(g_flash.data + base, 0xFF, size);
                g_flash.state = F_READ;
            } else {
                g_flash.status = 0x2020;  // DQ5 (time limit), DQ7 low: erase not done
                g_flash.state = F_STATUS;
            }
        } else {
            g_flash.state = F_READ;
        }
        return;
    case F_PROGRAM: {
        uint32_t w = off & ~1u;
        bool ok = flash_op_allowed();
        if (ok) {
            // Programming 0x1234 over 0xFF0F leaves 0x1204. The bits are cleared in the array
            // although the operation then counts as failed, so the sector needs an erase before a
            // retry.
            uint16_t now = static_cast<uint16_t>(flash_word(w) & v);  // bits only clear
            g_flash.data[w] = static_cast<uint8_t>(now);
            g_flash.data[w + 1] = static_cast<uint8_t>(now >> 8);
            ok = now == v;
        }
        if (ok) {
            g_flash.state = F_READ;
        } else {
            // DQ7 shows the complement of the data bit in each half and DQ5 is set: a failed
            // 0x1234 gives 0xA0A0.
            g_flash.status = static_cast<uint16_t>((~v & 0x8080) | 0x2020);
            g_flash.state = F_STATUS;
        }
        return;
    }
    }
}

}  // namespace

// ---- accessors ----
extern "C" void* ioremap(unsigned long phys, unsigned long size) {
    std::lock_guard<std::mutex> l(g_io_m);
    // An injected failure is matched on the exact start address and used up here, ahead of the
    // other checks.
    auto f = g_ioremap_fail.find(static_cast<uint32_t>(phys));
    if (f != g_ioremap_fail.end()) {
        g_ioremap_fail.erase(f);
        return nullptr;
    }
    if (size == 0 || !arena_ready()) return nullptr;
    size_t off_in_page = phys & 0xFFFu;
    // For phys 0x11CD0010 and size 0x20: offset 0x10 plus 0x20 rounds up to 0x1000, and the guard
    // page makes it 0x2000. The guard keeps an overrun from running on into the next window.
    size_t span = ((off_in_page + size + 0xFFFu) & ~size_t(0xFFF)) + 0x1000;  // and a guard page
    size_t at = arena_fit(span);
    if (at >= kArenaSize) return nullptr;
    uintptr_t cookie = reinterpret_cast<uintptr_t>(g_arena) + at + off_in_page;
    g_windows[cookie] = Window{cookie, size, static_cast<uint32_t>(phys), at, span};
    return reinterpret_cast<void*>(cookie);
}

extern "C" void iounmap(void* addr) {
    std::lock_guard<std::mutex> l(g_io_m);
    // Only the exact cookie returned by ioremap is accepted; an address further inside the window
    // aborts.
    auto it = g_windows.find(reinterpret_cast<uintptr_t>(addr));
    if (it == g_windows.end()) {
        std::fprintf(stderr, "hosted kernel: iounmap of %p, not mapped\n", addr);
        std::abort();
    }
    g_windows.erase(it);
}

extern "C" u8 hk_readb(const volatile void* addr) {
    std::lock_guard<std::mutex> l(g_io_m);
    uint32_t p = to_phys(addr, "readb");
    if (flash_in(p)) {
        uint32_t off = p - HK_NOR_PHYS;
        // The bus is 16 bits wide: an odd address takes the high half of its word.
        return static_cast<u8>(flash_read16(off) >> ((off & 1) * 8));
    }
    return static_cast<u8>(reg_read(p));
}

extern "C" u16 hk_readw(const volatile void* addr) {
    std::lock_guard<std::mutex> l(g_io_m);
    uint32_t p = to_phys(addr, "readw");
    if (flash_in(p)) return flash_read16(p - HK_NOR_PHYS);
    return static_cast<u16>(reg_read(p));
}

extern "C" u32 hk_readl(const volatile void* addr) {
    std::lock_guard<std::mutex> l(g_io_m);
    uint32_t p = to_phys(addr, "readl");
    if (flash_in(p)) {
        uint32_t off = p - HK_NOR_PHYS;
        // Two bus reads, as the chip would see them. In F_STATUS the toggle bit flips between the
        // halves.
        return flash_read16(off) | (static_cast<uint32_t>(flash_read16(off + 2)) << 16);
    }
    return reg_read(p);
}

extern "C" void hk_writeb(u8 v, volatile void* addr) {
    std::lock_guard<std::mutex> l(g_io_m);
    uint32_t p = to_phys(addr, "writeb");
    if (flash_in(p)) bad_access(addr, "byte write to the 16-bit flash");
    reg_write(p, v);
}

extern "C" void hk_writew(u16 v, volatile void* addr) {
    std::lock_guard<std::mutex> l(g_io_m);
    uint32_t p = to_phys(addr, "writew");
    if (flash_in(p)) {
        // An odd address would otherwise be rounded down to its word by the program step and hide
        // the driver's mistake.
        if (p & 1) bad_access(addr, "unaligned flash write");
        flash_write16(p - HK_NOR_PHYS, v);
        return;
    }
    reg_write(p, v);
}

extern "C" void hk_writel(u32 v, volatile void* addr) {
    std::lock_guard<std::mutex> l(g_io_m);
    uint32_t p = to_phys(addr, "writel");
    if (flash_in(p)) bad_access(addr, "32-bit write to the 16-bit flash");
    reg_write(p, v);
}

extern "C" void memcpy_fromio(void* to, const volatile void* from, size_t n) {
    std::lock_guard<std::mutex> l(g_io_m);
    uint8_t* d = static_cast<uint8_t*>(to);
    // Translated byte by byte, so a copy that runs past its window aborts at the first byte
    // outside. Flash bytes go through flash_read16, so in F_STATUS each one flips the toggle bit.
    for (size_t i = 0; i < n; i++) {
        const volatile uint8_t* a = static_cast<const volatile uint8_t*>(from) + i;
        uint32_t p = to_phys(a, "memcpy_fromio");
        if (flash_in(p)) {
            uint32_t off = p - HK_NOR_PHYS;
            d[i] = static_cast<uint8_t>(flash_read16(off) >> ((off & 1) * 8));
        } else {
            d[i] = static_cast<uint8_t>(reg_read(p));
        }
    }
}

// ---- registers, host side ----
uint32_t hk_reg_value(uint32_t phys) {
    std::lock_guard<std::mutex> l(g_io_m);
    return reg_read(phys);
}

void hk_reg_preset(uint32_t phys, uint32_t value) {
    std::lock_guard<std::mutex> l(g_io_m);
    reg_set(phys, value);
    mirror(phys, value, false);
}

std::vector<uint32_t> hk_reg_history(uint32_t phys) {
    std::lock_guard<std::mutex> l(g_io_m);
    auto it = g_hist.find(phys);
    if (it == g_hist.end()) return {};
    const RegHist& h = it->second;
    std::vector<uint32_t> v;
    // With 70 writes seen the loop runs from 6 to 69, the 64 entries still in the ring, oldest
    // first.
    for (uint32_t i = h.count > kHkRegHistory ? h.count - kHkRegHistory : 0; i < h.count; i++)
        v.push_back(h.ring[i % kHkRegHistory]);
    return v;
}


std::vector<HkRegWrite> hk_reg_writes() {
    std::lock_guard<std::mutex> l(g_io_m);
    return std::vector<HkRegWrite>(g_writes.begin(), g_writes.end());
}

void hk_reg_clear_history() {
    std::lock_guard<std::mutex> l(g_io_m);
    // Zeroing the count is enough to hide the old entries. Register values stay, and so do the
    // rings, which keep counting towards kHistRegs.
    for (auto& h : g_hist) h.second.count = 0;
    g_writes.clear();
}

void hk_regs_reset() {
    std::lock_guard<std::mutex> l(g_io_m);
    g_pages.clear();
    g_hist.clear();
    g_writes.clear();
    // The magic, version and slot count are left in place, so a reader that has the file open
    // still finds a valid header.
    if (g_mirror) {
        std::memset(g_mirror->slot, 0, sizeof g_mirror->slot);
        store(&g_mirror->seq, 0);
    }
}

int hk_regs_mirror(const char* path) {
    std::lock_guard<std::mutex> l(g_io_m);
    if (g_mirror) {
        munmap(g_mirror, sizeof(Mirror));
        g_mirror = nullptr;
    }
    // Removing the name first gives a new file, as O_EXCL demands; a process still mapping the old
    // one keeps its old contents.
    unlink(path);
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return -errno;
    // A file grown this way reads as zeros, so each slot starts out unused.
    if (ftruncate(fd, sizeof(Mirror)) != 0) {
        int e = errno;
        close(fd);
        return -e;
    }
    void* p = mmap(nullptr, sizeof(Mirror), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (p == MAP_FAILED) return -errno;
    g_mirror = static_cast<Mirror*>(p);
    g_mirror->version = 1;
    g_mirror->nslots = kMirrorSlots;
    // Registers written before the mirror existed get their present values, without their earlier
    // history.
    for (const auto& pg : g_pages)
        for (uint32_t i = 0; i < kPageRegs; i++)
            if (pg.second->written.test(i)) mirror(pg.first * kPageRegs + i, pg.second->value[i], false);
    // Stored last: a reader that finds the magic can rely on the header and the copied values
    // being there.
    store(&g_mirror->magic, kMirrorMagic);
    return 0;
}

void hk_ioremap_fail(uint32_t phys) {
    std::lock_guard<std::mutex> l(g_io_m);
    g_ioremap_fail[phys] = 1;
}

int hk_ioremap_outstanding(void) {
    std::lock_guard<std::mutex> l(g_io_m);
    return static_cast<int>(g_windows.size());
}

// ---- flash, host side ----
namespace {

constexpr uint32_t kMagicI = 0x3355AACCu, kMagicII = 0xCCAA5533u;
constexpr size_t kEnvSize = 8192, kEnvData = 8188;

// Least significant byte first, whatever the byte order of the host.
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

// The environment block is a CRC-32 in 4 bytes followed by 8188 bytes of NUL-terminated strings.
// The backup record is 12 bytes longer than the block, so at 0x3F4000 it ends at 0x3F600C and
// reaches into the next 8 KB sector.
void hk_flash_default_image(std::vector<uint8_t>* img, HkFlashLayout layout) {
    img->assign(HK_NOR_SIZE, 0xFF);
    if (layout == HK_LAYOUT_BLANK) return;
    uint8_t block[kEnvSize] = {0};
    size_t pos = 4;
    for (const auto& e : hk_flash_default_env()) {
        std::memcpy(block + pos, e.data(), e.size());
        // The extra byte skips a NUL already present from the zeroed block. The zeros after the
        // last string end the list.
        pos += e.size() + 1;
    }
    // Covers the whole data area including the zero padding, so it has to be computed after the
    // last string is in.
    put32(block, static_cast<uint32_t>(crc32(0, block + 4, kEnvData)));
    uint32_t primary = 0, backup = 0;
    hk_flash_env_sectors(layout, &primary, &backup);
    std::memcpy(img->data() + primary, block, kEnvSize);
    uint8_t* b = img->data() + backup;
    put32(b, kMagicI);
    put32(b + 4, kMagicII);
    put32(b + 8, 1);
    std::memcpy(b + 12, block, kEnvSize);
}

// A file of the right size is used as it is and `layout` is then ignored; an earlier session's
// flash contents survive a restart this way.
int hk_flash_attach(const char* path, HkFlashLayout layout) {
    // Must come before the lock is taken, as detach takes it too. It also clears what was left of
    // fault injection, including fail_at.
    hk_flash_detach();
    std::lock_guard<std::mutex> l(g_io_m);
    int fd = open(path, O_RDWR | O_CLOEXEC);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || st.st_size != static_cast<off_t>(HK_NOR_SIZE))) {
        close(fd);
        fd = -1;
    }
    if (fd < 0) {
        std::vector<uint8_t> img;
        hk_flash_default_image(&img, layout);
        // Written under another name, synced and then renamed, so that an interruption does not
        // leave a half-written image at `path`.
        std::string tmp = std::string(path) + ".new";
        int t = open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (t < 0) return -errno;
        size_t done = 0;
        while (done < img.size()) {
            ssize_t w = write(t, img.data() + done, img.size() - done);
            if (w <= 0) {
                int e = errno;
                close(t);
                unlink(tmp.c_str());
                return -(e ? e : EIO);
            }
            done += static_cast<size_t>(w);
        }
        fsync(t);
        close(t);
        if (rename(tmp.c_str(), path) != 0) return -errno;
        fd = open(path, O_RDWR | O_CLOEXEC);
        if (fd < 0) return -errno;
    }
    // MAP_SHARED carries erases and programs through to the file.
    void* p = mmap(nullptr, HK_NOR_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        int e = errno;
        close(fd);
        return -e;
    }
    g_flash.fd = fd;
    g_flash.data = static_cast<uint8_t*>(p);
    g_flash.state = F_READ;
    g_flash.ops = 0;
    g_flash.stop_after = -1;
    return 0;
}

void hk_flash_detach(void) {
    std::lock_guard<std::mutex> l(g_io_m);
    if (g_flash.data) {
        msync(g_flash.data, HK_NOR_SIZE, MS_SYNC);
        munmap(g_flash.data, HK_NOR_SIZE);
    }
    if (g_flash.fd >= 0) close(g_flash.fd);
    // Back to the unattached state: reads give 0xFFFF and writes are ignored until the next
    // attach.
    g_flash = Flash{};
}

// Points into the live mapping: null when nothing is attached, and dead after the next attach or
// detach. Changes made through it bypass the command sequence and are not counted as operations.
uint8_t* hk_flash_data(void) { return g_flash.data; }

void hk_flash_stop_after(long ops) {
    std::lock_guard<std::mutex> l(g_io_m);
    // With 10 operations done and `ops` 3 the limit is 13: the 11th to 13th go through and the
    // 14th fails.
    g_flash.stop_after = ops < 0 ? -1 : g_flash.ops + ops;
    // Power is back, so the chip leaves its error status without waiting for a reset command.
    if (ops < 0 && g_flash.state == F_STATUS) g_flash.state = F_READ;
}

void hk_flash_fail_once(long op) {
    std::lock_guard<std::mutex> l(g_io_m);
    // With 10 operations done, 1 selects the 11th. `ops` passes that number once, so nothing has
    // to be cleared afterwards; 0 or less cancels.
    g_flash.fail_at = op > 0 ? g_flash.ops + op : -1;
}

long hk_flash_ops(void) {
    std::lock_guard<std::mutex> l(g_io_m);
    return g_flash.ops;
}
