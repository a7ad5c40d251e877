// Platform seams of the board program. On the board each is the plain
// system call; the hosted board (a sandbox on a development machine)
// implements them in hosted/.
#pragma once
#include <sys/types.h>

// Exit status with which a hosted zelk asks its launcher to boot it again
// (the board's reboot), and the one with which it asks to stay down.
constexpr int PLAT_EXIT_RESTART = 100;
constexpr int PLAT_EXIT_HALT = 101;

// Refuses to go on (prints why, returns -1) when the program does not run
// where its board paths are its own: on the hosted build, outside a board
// sandbox made by the launcher.
int plat_check_sandbox(void);

// reboot(RB_AUTOBOOT): the hosted board ends the process with
// PLAT_EXIT_RESTART and the launcher boots it again. Returns only on failure.
int plat_reboot(int howto);
// A harness that must outlive the board's reboots (the fuzz targets) puts a
// hook in their place: plat_reboot then calls it instead of ending the
// process, and the hook leaves by throwing. Null restores the reboot.
void plat_set_reboot_hook(void (*hook)(int howto));

// Sleep of one main-loop pass: the board's 6 ms; a hosted board started by a
// test may shorten it (the tick counts stay the same).
int plat_tick_sleep_ms(int board_ms);

// Runs a program without a shell: argv[0] is the path, the list ends with a
// null. Returns its exit status, or -1 when it could not be run.
int plat_run(const char* const argv[]);

// settimeofday: the board sets its system clock. The hosted board never
// sets the host's clock: it keeps the difference for its own readings.
// 0, or -1 when refused.
int plat_set_clock(long sec);
// The board's clock in seconds (the host's clock and the difference that
// plat_set_clock left on a hosted board).
long plat_clock_now(void);

// The board's USB stick: mount -t vfat DEV DIR (DEV "/dev/sda" or
// "/dev/sda1") and umount DIR. 0, or -1 when there is no stick or it cannot
// be mounted. The hosted board's stick is a directory given to its
// launcher; without one there is no stick.
int plat_usb_mount(const char* dev, const char* dir);
int plat_usb_umount(const char* dir);
