// Hosted packet relay and filter device (see plat_netc.h).
#include "plat/plat_netc.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace {

// Stands in for the packet relay device by recording its calls instead of filtering packets.
// plat_netc_open hands out eventfd descriptors, and plat_netc_ioctl accepts only those still in
// g_open. The remaining functions read or clear the log and arrange failures. One mutex guards all
// of this state.
std::mutex g_m;
std::set<int> g_open;
std::vector<PlatNetcCall> g_calls;
bool g_missing = false;
unsigned g_refuse_cmd = 0;
int g_refuse_count = 0;

constexpr size_t kMaxRecord = 4096;

}  // namespace

int plat_netc_open(const char* path, int) {
    if (path == nullptr || std::strcmp(path, "/dev/devNetc") != 0) {
        errno = ENOENT;
        return -1;
    }
    std::lock_guard<std::mutex> l(g_m);
    if (g_missing) {
        errno = ENOENT;
        return -1;
    }
    // A descriptor of its own, so that the board can hold and close it.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd >= 0) g_open.insert(fd);
    return fd;
}

int plat_netc_ioctl(int fd, unsigned cmd, const void* arg, size_t len) {
    std::lock_guard<std::mutex> l(g_m);
    if (!g_open.count(fd)) {
        errno = EBADF;
        return -1;
    }
    // A null argument is valid only with length 0, which is then recorded as an empty payload.
    if ((arg == nullptr && len != 0) || len > kMaxRecord) {
        errno = EINVAL;
        return -1;
    }
    // After plat_netc_refuse(cmd, 2), the next two valid calls with cmd fail with EIO and go
    // unrecorded; the third is logged.
    if (g_refuse_count > 0 && cmd == g_refuse_cmd) {
        g_refuse_count--;
        errno = EIO;
        return -1;
    }
    PlatNetcCall c;
    c.cmd = cmd;
    const uint8_t* p = static_cast<const uint8_t*>(arg);
    if (len) c.data.assign(p, p + len);
    g_calls.push_back(std::move(c));
    return 0;
}

int plat_netc_close(int fd) {
    std::lock_guard<std::mutex> l(g_m);
    // Erasing first makes a second close fail with EBADF, before it could hit a reused number.
    if (!g_open.erase(fd)) {
        errno = EBADF;
        return -1;
    }
    return close(fd);
}

std::vector<PlatNetcCall> plat_netc_calls(void) {
    std::lock_guard<std::mutex> l(g_m);
    return g_calls;
}

void plat_netc_clear(void) {
    std::lock_guard<std::mutex> l(g_m);
    g_calls.clear();
}

void plat_netc_set_missing(bool missing) {
    std::lock_guard<std::mutex> l(g_m);
    // Affects later opens only; descriptors already handed out go on working.
    g_missing = missing;
}

void plat_netc_refuse(unsigned cmd, int count) {
    std::lock_guard<std::mutex> l(g_m);
    g_refuse_cmd = cmd;
    g_refuse_count = count;
}
