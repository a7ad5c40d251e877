// Hosted board: the fault record of the board kernel (see plat_fault.h).
#include "plat/plat_fault.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "plat/plat.h"

namespace {
constexpr const char* kLogPath = "/fault_log.txt";
constexpr int kMaxFrames = 32;
constexpr int kDumpWords = 64;

void put(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w <= 0) return;
        s += w;
        n -= static_cast<size_t>(w);
    }
}

// UTC date and time of a clock reading, worked out here: the C library's
// conversions are not safe in a signal handler.
struct CivilTime {
    long year;
    int month, day, hour, min, sec;
};
CivilTime civil(long secs) {
    long days = secs / 86400, rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        days--;
    }
    days += 719468;  // days from 0000-03-01 to 1970-01-01
    const long era = (days >= 0 ? days : days - 146096) / 146097;
    const long doe = days - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    CivilTime t;
    t.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    t.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    t.year = yoe + era * 400 + (t.month <= 2 ? 1 : 0);
    t.hour = static_cast<int>(rem / 3600);
    t.min = static_cast<int>(rem / 60 % 60);
    t.sec = static_cast<int>(rem % 60);
    return t;
}

// Offset of a code address inside the module that holds it, as the board's
// symbol map counts addresses (the program is loaded at its link address
// there).
uintptr_t module_offset(const void* pc, const char** name) {
    Dl_info di{};
    *name = "?";
    if (dladdr(pc, &di) == 0 || di.dli_fbase == nullptr) return reinterpret_cast<uintptr_t>(pc);
    if (di.dli_fname) {
        const char* slash = std::strrchr(di.dli_fname, '/');
        *name = slash ? slash + 1 : di.dli_fname;
    }
    return reinterpret_cast<uintptr_t>(pc) - reinterpret_cast<uintptr_t>(di.dli_fbase);
}

// The stack dump reads the faulting thread's stack as it is, guard zones included.
__attribute__((no_sanitize("address"))) void on_fault(int sig, siginfo_t* si, void* uc_) {
    char line[256];
    int fd = open(kLogPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        // Lines end in LF CR; a record opens with a LF of its own so that
        // its head line starts a line of the file.
        CivilTime t = civil(plat_clock_now());
        char thread[32] = "?";
        pthread_getname_np(pthread_self(), thread, sizeof thread);
        int n = std::snprintf(line, sizeof line,
                              "\n=== Fault Time : %04ld-%02d-%02d %02d:%02d:%02d ===\n\r"
                              "signal %d, code %d, address %08lx, thread %s (pid %d)\n\r",
                              t.year, t.month, t.day, t.hour, t.min, t.sec, sig,
                              si->si_code, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(si->si_addr)),
                              thread, static_cast<int>(getpid()));
        put(fd, line, static_cast<size_t>(n));
        const void* pc = nullptr;
        const void* sp = nullptr;
#if defined(__x86_64__)
        const ucontext_t* uc = static_cast<const ucontext_t*>(uc_);
        pc = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RIP]);
        sp = reinterpret_cast<const void*>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__aarch64__)
        const ucontext_t* uc = static_cast<const ucontext_t*>(uc_);
        pc = reinterpret_cast<const void*>(uc->uc_mcontext.pc);
        sp = reinterpret_cast<const void*>(uc->uc_mcontext.sp);
#else
        (void)uc_;
#endif
        const char* mod;
        n = std::snprintf(line, sizeof line, "PC is at %08lx\n\rCall Trace:\n\r",
                          static_cast<unsigned long>(module_offset(pc, &mod) & 0xFFFFFFFFu));
        put(fd, line, static_cast<size_t>(n));
        void* frames[kMaxFrames];
        int nf = backtrace(frames, kMaxFrames);
        for (int i = 0; i < nf; i++) {
            uintptr_t off = module_offset(frames[i], &mod);
            n = std::snprintf(line, sizeof line, "[<%08lx>] %s+0x%lx\n\r",
                              static_cast<unsigned long>(off & 0xFFFFFFFFu), mod, static_cast<unsigned long>(off));
            put(fd, line, static_cast<size_t>(n));
        }
        n = std::snprintf(line, sizeof line, "SP-dump Start: %p\n\r", sp);
        put(fd, line, static_cast<size_t>(n));
        const uint32_t* w = static_cast<const uint32_t*>(sp);
        for (int i = 0; w != nullptr && i < kDumpWords; i += 4) {
            n = std::snprintf(line, sizeof line, "%08x %08x %08x %08x\n\r", w[i], w[i + 1], w[i + 2], w[i + 3]);
            put(fd, line, static_cast<size_t>(n));
        }
        put(fd, "SP-dump End:\n\r", 14);
        fsync(fd);
        close(fd);
    }
    // The board's watchdog restarts it; the hosted launcher boots it again.
    _exit(PLAT_EXIT_RESTART);
}
}  // namespace

int plat_fault_arm(void) {
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder now, not inside the handler
    struct sigaction sa {};
    sa.sa_sigaction = on_fault;
    sa.sa_flags = SA_SIGINFO | SA_RESETHAND;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGSEGV, &sa, nullptr) != 0 || sigaction(SIGBUS, &sa, nullptr) != 0) return -1;
    return 0;
}
