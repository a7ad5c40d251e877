// Hosted implementation of the platform seams (see plat.h).
#include "plat/plat.h"

#include "plat/plat_dev.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Connects the board program to its hosted surroundings: the sandbox check and driver start,
// reboot, tick lengths, child programs and a settable clock. plat_check_sandbox has to pass before
// hosted devices are used, since it also starts the drivers. The reboot hook and the clock offset
// are atomics, so threads may use them without a lock.
extern char** environ;

namespace {
constexpr const char* kSandboxMark = "/.zelk_sandbox";
constexpr const char* kSandboxEnv = "ZELK_SANDBOX";
constexpr const char* kTickEnv = "ZELK_TICK_MS";
}  // namespace

// Returns 0 only when ZELK_SANDBOX is non-empty and equals the first line of the mark file; an
// unreadable file leaves mark empty, which such a token cannot match.
int plat_check_sandbox(void) {
    const char* token = std::getenv(kSandboxEnv);
    char mark[128] = {0};
    int fd = open(kSandboxMark, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, mark, sizeof mark - 1);
        close(fd);
        if (n > 0) {
            mark[n] = 0;
            char* nl = std::strchr(mark, '\n');
            if (nl) *nl = 0;
        }
    }
    if (token == nullptr || token[0] == 0 || std::strcmp(token, mark) != 0) {
        std::fprintf(stderr,
                     "zelk: this is the hosted build of the board program; it runs only inside a "
                     "board sandbox.\nStart it with the launcher: zelk-board run (or `make run`).\n");
        return -1;
    }
    // The board's start-up scripts load the drivers before the program runs.
    plat_dev_start();
    return 0;
}

namespace {
std::atomic<void (*)(int)> g_platRebootHook{nullptr};
}

void plat_set_reboot_hook(void (*hook)(int howto)) { g_platRebootHook = hook; }

// Does not return: the hook runs first, then buffered output is flushed by hand, because _exit
// skips stdio flushing and exit handlers.
int plat_reboot(int howto) {
    if (auto hook = g_platRebootHook.load()) hook(howto);
    std::fflush(nullptr);
    sync();
    _exit(PLAT_EXIT_RESTART);
}

int plat_tick_sleep_ms(int board_ms) {
    // Read once, at the first call. "0" to "1000" replace each board_ms; "10ms" or "1001" give -1,
    // which keeps the caller's value.
    static int override_ms = [] {
        const char* v = std::getenv(kTickEnv);
        if (v == nullptr || *v == 0) return -1;
        char* end = nullptr;
        long ms = std::strtol(v, &end, 10);
        return (end && *end == 0 && ms >= 0 && ms <= 1000) ? static_cast<int>(ms) : -1;
    }();
    return override_ms >= 0 ? override_ms : board_ms;
}

int plat_run(const char* const argv[]) {
    if (argv == nullptr || argv[0] == nullptr) return -1;
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv), environ);
    if (rc != 0) return -1;
    int st;
    // A signal can interrupt the wait, so EINTR retries; giving up would leave the child unreaped.
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

namespace {
std::atomic<long> g_platClockOffset{0};
}

int plat_set_clock(long sec) {
    if (sec < 0) return -1;
    // Only the difference is kept, so the clock goes on running: set to 5000 at system time 1000,
    // it reads 5010 ten seconds later.
    g_platClockOffset = sec - static_cast<long>(time(nullptr));
    return 0;
}

long plat_clock_now(void) { return static_cast<long>(time(nullptr)) + g_platClockOffset.load(); }
