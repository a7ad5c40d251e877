// Device layer of the program: the calls through which it reaches the board
// drivers' device nodes ("/dev/bootenv", "/dev/zelkmisc"). On the board each
// is the plain system call; on the hosted board the drivers run in the
// program's own process and these calls reach their file operations (any
// other path goes to the real system calls). Results as the system calls:
// -1 with errno set on failure.
#pragma once
#include <sys/types.h>

int plat_dev_open(const char* path, int flags);
int plat_dev_ioctl(int fd, unsigned long cmd, void* arg);
ssize_t plat_dev_read(int fd, void* buf, size_t n);
ssize_t plat_dev_write(int fd, const void* buf, size_t n);
int plat_dev_close(int fd);

// What the board's start-up scripts do before the program runs: load the
// board I/O driver and the boot-environment driver (the older variant when
// ZELK_NVSTORE=old) and make their device nodes. The hosted board keeps its
// NOR flash in a file of the board root, made with a fresh environment on
// first use, and mirrors its registers into "/hosted/registers" for tests
// (hosted/kernel/hk_host.h). ZELK_BOARD_TYPE=N sets the board type register
// (default 1, this board). 0, or -1 when a driver did not load (the program
// then finds no device, as on a board whose driver failed).
int plat_dev_start(void);

// The board's hardware watchdog switched on (1: its timer runs and the board
// restarts when no strobe comes in time) or off (0). The hosted board's
// launcher models the timer (hosted/kernel/hk_host.h HK_WDOG_SWITCH).
void plat_watchdog_switch(int on);
