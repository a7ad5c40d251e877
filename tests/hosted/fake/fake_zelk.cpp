// A board program for testing the sandbox itself: reports what it sees,
// reboots once through the platform seam, then echoes the serial line.
#include <fcntl.h>
#include <net/if.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "plat/plat.h"

// Counts its starts in a file under /home and prints one line for each thing it finds, which the
// tests search for. The first start leaves a file on the flash partition and reboots; a later one
// reports whether that file survived, greets on the serial line and prints whatever arrives there.
// The wording and order of the lines are what the tests wait for.
int main() {
    if (plat_check_sandbox() != 0) return 2;
    int boots = 0;
    // On the first start there is no file, the read fails and boots stays 0.
    std::ifstream("/home/fake_boots") >> boots;
    boots++;
    std::ofstream("/home/fake_boots") << boots;
    std::printf("fake boot %d\n", boots);

    char host[64] = {};
    gethostname(host, sizeof host - 1);
    std::printf("hostname %s\n", host);
    for (const char* i : {"eth0", "wan0", "eth1"}) std::printf("if %s %s\n", i, if_nametoindex(i) ? "yes" : "no");
    std::ifstream mounts("/proc/mounts");
    std::stringstream ms;
    ms << mounts.rdbuf();
    std::printf("nand31 %s\n", ms.str().find("mtdblock7 /mnt/nand31 ") != std::string::npos ? "yes" : "no");
    struct statfs sf;
    if (statfs("/mnt/nand21", &sf) == 0)
        std::printf("nand21 kib %llu\n", static_cast<unsigned long long>(sf.f_blocks) * sf.f_bsize / 1024);
    std::printf("tick %s\n", std::getenv("ZELK_TICK_MS") ? std::getenv("ZELK_TICK_MS") : "-");
    std::printf("host root %s\n", access("/work", F_OK) == 0 ? "visible" : "hidden");
    // Output that is not a terminal is buffered in blocks, so it is flushed before the reboot
    // could lose it.
    std::fflush(stdout);

    if (boots == 1) {
        std::ofstream("/mnt/nand21/kept") << "voice";
        std::printf("rebooting\n");
        std::fflush(stdout);
        plat_reboot(0);
        // Reached only if the reboot call returns.
        return 1;
    }
    std::printf("nand %s\n", access("/mnt/nand21/kept", F_OK) == 0 ? "kept" : "lost");
    std::fflush(stdout);
    int tty = open("/dev/ttyS0", O_RDWR | O_NOCTTY);
    std::printf("ttyS0 %s\n", tty >= 0 && isatty(tty) ? "tty" : "missing");
    std::fflush(stdout);
    if (tty < 0) return 1;
    const char hello[] = "console hello\r\n";
    if (write(tty, hello, sizeof hello - 1) < 0) return 1;
    char buf[256];
    for (;;) {
        // One byte is kept free for the terminator written below.
        ssize_t n = read(tty, buf, sizeof buf - 1);
        // Nothing to read or an error: tries again after 10 ms, so the program does not end by
        // itself.
        if (n <= 0) {
            usleep(10000);
            continue;
        }
        buf[n] = 0;
        std::printf("serial got %s\n", buf);
        std::fflush(stdout);
    }
}
