// Hosted device layer (see plat_dev.h): device nodes made by the hosted
// kernel are opened as real files (so descriptors, permissions and close on
// exec behave as usual) and their calls go to the drivers' file operations.
#include "plat/plat_dev.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "driver/nvstore_ioctl.h"
#include "hosted/kernel/hk_host.h"
#include "zelk_driver/boardctl_ioctl.h"

namespace {

// Routes device calls by descriptor: one found in g_files goes to its driver file, any other to
// the ordinary system call. plat_dev_open fills the map for paths that hk_node_lookup knows, and
// plat_dev_close empties it. The mutex stays held through the driver call, so a close cannot
// release a file that another thread is using. plat_dev_start attaches the flash, sets up the
// registers and loads the two drivers.
std::mutex g_fd_m;
std::map<int, struct file*> g_files;

struct file* file_of(int fd) {
    auto it = g_files.find(fd);
    return it == g_files.end() ? nullptr : it->second;
}

// Turns the kernel convention into the C library's: -5 becomes a return of -1 with errno 5, while
// zero and positive results pass unchanged.
long result(long rc) {
    if (rc < 0) {
        errno = static_cast<int>(-rc);
        return -1;
    }
    return rc;
}

}  // namespace

int plat_dev_open(const char* path, int flags) {
    unsigned rdev = 0;
    if (!hk_node_lookup(path, &rdev)) return open(path, flags);
    // The real open gets just the access mode, plus close on exec; the driver's open receives the
    // caller's full flags.
    int fd = open(path, (flags & O_ACCMODE) | O_CLOEXEC);
    if (fd < 0) return -1;
    struct file* f = nullptr;
    int rc = hk_file_open(rdev, static_cast<unsigned>(flags), &f);
    if (rc < 0) {
        // The descriptor is closed before errno is set, because close may change errno itself.
        close(fd);
        errno = -rc;
        return -1;
    }
    std::lock_guard<std::mutex> l(g_fd_m);
    g_files[fd] = f;
    return fd;
}

int plat_dev_ioctl(int fd, unsigned long cmd, void* arg) {
    std::lock_guard<std::mutex> l(g_fd_m);
    struct file* f = file_of(fd);
    if (f == nullptr) return ioctl(fd, cmd, arg);
    return static_cast<int>(result(hk_file_ioctl(f, static_cast<unsigned int>(cmd),
                                                 reinterpret_cast<unsigned long>(arg))));
}

ssize_t plat_dev_read(int fd, void* buf, size_t n) {
    std::lock_guard<std::mutex> l(g_fd_m);
    struct file* f = file_of(fd);
    if (f == nullptr) return read(fd, buf, n);
    return result(hk_file_read(f, buf, n));
}

ssize_t plat_dev_write(int fd, const void* buf, size_t n) {
    std::lock_guard<std::mutex> l(g_fd_m);
    struct file* f = file_of(fd);
    if (f == nullptr) return write(fd, buf, n);
    return result(hk_file_write(f, buf, n));
}

int plat_dev_close(int fd) {
    std::lock_guard<std::mutex> l(g_fd_m);
    struct file* f = file_of(fd);
    if (f == nullptr) return close(fd);
    // The entry goes before the descriptor is closed: once closed, the number can be handed out
    // again, and a stale entry would send the new descriptor's calls to a released file.
    g_files.erase(fd);
    int rc = hk_file_release(f);
    close(fd);
    // Converted last, so that the close above cannot overwrite the errno of a failed release.
    return static_cast<int>(result(rc));
}

void plat_watchdog_switch(int on) { hk_reg_preset(HK_WDOG_SWITCH, on ? 1u : 0u); }

// Failures are printed as they occur. A flash error does not change the result, and a boardctl
// failure does not keep the nvstore driver from being tried; either driver failing gives -1.
int plat_dev_start(void) {
    const char* v = std::getenv("ZELK_NVSTORE");
    bool old = v != nullptr && std::strcmp(v, "old") == 0;
    const char* env_module = old ? "nvstoreold" : "nvstore";
    int failed = 0;

    if (hk_module_loaded("boardctl") || hk_module_loaded(env_module)) return 0;  // loaded once a boot
    hk_log_echo(2);  // the kernel's messages appear on the board's output
    mkdir("/hosted", 0700);
    int rc = hk_flash_attach(HK_FLASH_PATH, old ? HK_LAYOUT_OLD : HK_LAYOUT_TOPBOOT);
    if (rc != 0) std::fprintf(stderr, "hosted: flash %s: %s\n", HK_FLASH_PATH, std::strerror(-rc));

    // The board's hardware as it comes up; a test may ask for another
    // board type (ZELK_BOARD_TYPE=0..7).
    hk_regs_reset();
    hk_regs_mirror(HK_REGS_PATH);
    // Takes exactly one digit: "3" presets type 3, while "8" or "03" is ignored. It is done before
    // boardctl is loaded.
    if (const char* t = std::getenv("ZELK_BOARD_TYPE"))
        if (t[0] >= '0' && t[0] <= '7' && t[1] == 0) hk_reg_preset(HK_PLD_BOARD_TYPE, unsigned(t[0] - '0'));

    rc = hk_module_load("boardctl");
    // The node is made only after its driver has loaded, so rc holds the first error of the two
    // steps.
    if (rc == 0) rc = hk_mknod(BOARDCTL_DEV_PATH, BOARDCTL_MAJOR, 0, 0600);
    if (rc != 0) {
        std::fprintf(stderr, "hosted: boardctl: %s\n", std::strerror(-rc));
        failed = 1;
    }
    rc = hk_module_load(env_module);
    if (rc == 0) rc = hk_mknod(NVSTORE_DEV_PATH, NVSTORE_MAJOR, 0, 0600);
    if (rc != 0) {
        std::fprintf(stderr, "hosted: %s: %s\n", env_module, std::strerror(-rc));
        failed = 1;
    }
    return failed ? -1 : 0;
}
