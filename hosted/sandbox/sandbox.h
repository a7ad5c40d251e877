// The hosted board: a sandbox that looks to zelk like the board. A board
// root with the board's paths (size-limited NAND partitions, /home, /etc,
// /dev/ttyS0 as a pseudo-terminal, /proc, /tmp, the host's /usr, /lib*,
// /bin and /sbin read-only), its own mount, network, IPC and UTS
// namespaces with eth0, wan0 and eth1 linked to a control-board namespace.
// Nothing outside the board root changes.
#pragma once
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

struct HbOptions {
    std::string state_dir;            // persistent state; created when missing
    std::string zelk_path;            // program to boot (host path)
    int tick_ms = -1;                 // main-loop sleep override, -1 board's own
    bool nvstore_old = false;         // boot-environment driver: the older variant
    bool second_flash = true;         // NAND partitions 31 and 32 present
    std::vector<std::string> env;     // extra NAME=VALUE for zelk
    std::string dspsim_path;          // simulated DSP run beside zelk (host path); empty: none
    std::string usb_dir;              // the USB stick: a host directory; empty: no stick
    // The board's hardware watchdog: once the program has switched it on,
    // this long without a strobe restarts the program ("watchdog restart"
    // on the status lines). 0: no watchdog (the tests' default).
    int watchdog_ms = 0;
};

struct HbBoard {
    pid_t supervisor = -1;      // in the board namespaces: boots zelk, restarts it
    int ctl_netns = -1;         // control board's network namespace
    int board_netns = -1;       // board's network namespace
    int pty_master = -1;        // serial cable: the other end of /dev/ttyS0
    int out_fd = -1;            // zelk's standard output and error
    int status_fd = -1;         // supervisor's lines: "boot N", "watchdog restart", "exit S"
    std::string state_dir;
    std::string root;           // board root (host path)
    bool temp_state = false;
};

// Partition sizes of the hosted board, KiB.
struct HbPartition {
    const char* path;
    const char* source;  // name the mount table shows
    unsigned kib;
};
const std::vector<HbPartition>& hb_partitions(bool second_flash);

// Makes a board root under `root` from `state_dir` and mounts its file
// systems in the calling process's mount namespace (which must be private).
int hb_build_root(const std::string& state_dir, const std::string& root, bool second_flash,
                  int pty_slave_fd, const std::string& token, std::string* err);
// Empties the message partitions (/mnt/nand21 to /mnt/nand32) of a mounted
// board root, as the board's start scripts format them when the boot
// variable "format" is "start"; 0, or -1 when something stayed.
int hb_format_message_partitions(const std::string& root, bool second_flash);
// Saves the NAND partitions of a mounted board root back to its state dir.
int hb_save_partitions(const std::string& state_dir, const std::string& root, bool second_flash);

// Starts a board; 0, or -1 with a message in *err.
int hb_start(const HbOptions& opt, HbBoard* b, std::string* err);
// Asks the board to stop, waits for it, saves its partitions. Returns the
// supervisor's exit status.
int hb_stop(HbBoard* b);
// Socket created in the control board's (or the board's) network namespace.
int hb_socket_ctl(const HbBoard* b, int domain, int type, int proto);
int hb_socket_board(const HbBoard* b, int domain, int type, int proto);
// Runs a program (argument vector) in a network namespace; its exit status.
int hb_run_in_netns(int netns_fd, const std::vector<std::string>& argv);
// The same for the host's `ip` command: hb_ip(fd, {"addr", "show"}).
int hb_ip(int netns_fd, std::vector<std::string> args);

// The boot environment as the boot loader reads it from a board's NOR flash
// image (a valid backup copy first, else the primary block), in the layout
// of the board's boot-environment driver; the variables of a fresh board
// when the image does not exist yet. False when the image holds no valid
// copy.
bool hb_read_boot_env(const std::string& flash_image, bool old_layout,
                      std::map<std::string, std::string>* vars);
// What the board's kernel does with it before the program starts: eth0 gets
// the first address set (ipaddr/netmask) and its gateway as the default
// route, in the network namespace `netns_fd` (-1: the caller's). 0 or -1
// with the reason in *err.
int hb_boot_network(const std::map<std::string, std::string>& env, int netns_fd, std::string* err);

// For processes that are not root: a user namespace in which they are.
// Must run while the process has one thread. 0 when root already.
int hb_enter_userns(void);

// Turns the calling process (one thread) into a board: private namespaces
// and a fresh board root, chrooted into it; `keep` are host directories
// kept at the same paths (the build and source trees). Used by the tests.
int hb_enter_unit_sandbox(const std::vector<std::string>& keep, std::string* err);

// First flash of a board root: installs the development key as the board's
// trusted ROM-archive key unless the board has a key file (hosted/romtool).
int hb_install_dev_rom_key(const std::string& root);
const char* hb_dev_rom_public_key(void);
