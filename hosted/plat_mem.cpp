// Hosted board: "/dev/mem" over the hosted kernel's simulated registers
// (see plat_mem.h).
#include "plat/plat_mem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "hosted/kernel/hk_host.h"

namespace {
constexpr uint32_t kRegPhys = 0x10000000u;
constexpr uint32_t kRegSize = 0x200000u;

std::mutex g_lock;
std::set<int> g_fds;  // descriptors of the hosted "/dev/mem"

// Address of the aligned 32-bit register that holds a byte address.
volatile void* word_of(const void* addr) {
    return reinterpret_cast<volatile void*>(reinterpret_cast<uintptr_t>(addr) & ~uintptr_t{3});
}
unsigned shift_of(const void* addr) { return (reinterpret_cast<uintptr_t>(addr) & 3u) * 8u; }
}  // namespace

int plat_mem_open(const char* path, int) {
    if (path == nullptr || std::strcmp(path, "/dev/mem") != 0) {
        errno = ENOENT;
        return -1;
    }
    // A real descriptor, so that the program's descriptor accounting holds.
    int fd = memfd_create("devmem", MFD_CLOEXEC);
    if (fd < 0) return -1;
    std::lock_guard<std::mutex> g(g_lock);
    g_fds.insert(fd);
    return fd;
}

int plat_mem_close(int fd) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        g_fds.erase(fd);
    }
    return close(fd);
}

void* plat_mem_map(int fd, uint32_t phys, size_t len, int) {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (g_fds.count(fd) == 0) {
            errno = EBADF;
            return nullptr;
        }
    }
    if (len == 0 || phys < kRegPhys || phys - kRegPhys >= kRegSize || len > kRegSize - (phys - kRegPhys)) {
        errno = EINVAL;  // no memory behind it on the hosted board
        return nullptr;
    }
    void* p = ioremap(phys, len);
    if (p == nullptr) errno = ENOMEM;
    return p;
}

int plat_mem_sync(void*, size_t) { return 0; }  // registers take each write at once

uint32_t plat_mem_read(const void* addr, int width) {
    uint32_t w = hk_readl(word_of(addr));
    switch (width) {
    case 1:
        return (w >> shift_of(addr)) & 0xFFu;
    case 2:
        return (w >> shift_of(addr)) & 0xFFFFu;
    default:
        return w;
    }
}

void plat_mem_write(void* addr, int width, uint32_t value) {
    volatile void* word = word_of(addr);
    if (width == 4) {
        hk_writel(value, word);
        return;
    }
    // A narrower store changes its byte lanes of the register only.
    const uint32_t mask = (width == 1 ? 0xFFu : 0xFFFFu) << shift_of(addr);
    uint32_t w = hk_readl(word);
    hk_writel((w & ~mask) | ((value << shift_of(addr)) & mask), word);
}

int plat_mem_region_ioctl(int, void*) {
    errno = EOPNOTSUPP;
    return -1;
}
