// Every fuzz target runs as a board of its own, as the test programs do:
// private namespaces and a fresh board root, so the board paths it touches
// (/home, /mnt/nand*, /tmp) are its own, with the build and source trees
// kept at their paths for the corpus.
#include "fuzz/support/fuzz_board.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "plat/plat.h"
#include "hosted/sandbox/sandbox.h"

namespace {
thread_local int t_noSleep = 0;
[[noreturn]] void throw_reboot(int) { throw FuzzReboot{}; }
}  // namespace

FuzzNoSleep::FuzzNoSleep() { t_noSleep++; }
FuzzNoSleep::~FuzzNoSleep() { t_noSleep--; }

void fuzz_catch_reboots(void) { plat_set_reboot_hook(throw_reboot); }

// Every sleep of the program goes through here; within a FuzzNoSleep of
// the calling thread it returns at once.
extern "C" int nanosleep(const struct timespec* req, struct timespec* rem) {
    if (t_noSleep > 0) return 0;
    return static_cast<int>(syscall(SYS_nanosleep, req, rem));
}

// usleep does not go through nanosleep in the C library: the same switch.
extern "C" int usleep(useconds_t us) {
    if (t_noSleep > 0) return 0;
    struct timespec t {
        static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000
    };
    return static_cast<int>(syscall(SYS_nanosleep, &t, nullptr));
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string err;
    if (hb_enter_unit_sandbox({ZELK_BIN_DIR, ZELK_SOURCE_DIR}, &err) != 0) {
        std::fprintf(stderr, "fuzz sandbox: %s\n", err.c_str());
        std::exit(1);
    }
    fuzz_target_init();
    return 0;
}

bool fuzz_write_file(const char* path, const uint8_t* data, size_t size) {
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return done == size;
}
