// Hosted USB stick: the launcher hands the board a directory (an open
// descriptor named by ZELK_USB_FD); mounting the stick binds it onto the
// board's mount point, unmounting undoes that. Without the descriptor the
// board has no stick.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plat/plat.h"

namespace {

constexpr const char* kUsbFdEnv = "ZELK_USB_FD";

// The stick's descriptor, -1 when the board has none.
int stick_fd() {
    const char* v = std::getenv(kUsbFdEnv);
    if (v == nullptr || *v == 0) return -1;
    char* end = nullptr;
    long fd = std::strtol(v, &end, 10);
    if (end == nullptr || *end != 0 || fd < 0 || fd > 1 << 20) return -1;
    struct stat st;
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    return static_cast<int>(fd);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

int plat_usb_mount(const char* dev, const char* dir) {
    if (dev == nullptr || dir == nullptr) return -1;
    if (std::strcmp(dev, "/dev/sda") != 0 && std::strcmp(dev, "/dev/sda1") != 0) return -1;
    int fd = stick_fd();
    if (fd < 0) return -1;
    struct stat stick, at;
    if (fstat(fd, &stick) != 0 || stat(dir, &at) != 0) return -1;
    if (same_file(stick, at)) return -1;  // mounted already (the stick answers to either name)
    char src[64];
    std::snprintf(src, sizeof src, "/proc/self/fd/%d", fd);
    return mount(src, dir, nullptr, MS_BIND, nullptr) == 0 ? 0 : -1;
}

int plat_usb_umount(const char* dir) {
    if (dir == nullptr) return -1;
    return umount2(dir, 0) == 0 ? 0 : -1;
}
