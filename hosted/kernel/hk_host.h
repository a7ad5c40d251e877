// The hosted kernel seen from the hosted board and its tests: the simulated
// board hardware (register windows with a short write history, the NOR flash
// emulated in a file of the board root), fault injection (kmalloc, ioremap,
// character-device registration, flash power loss), the printk log, module
// loading and device nodes, and the file calls of the device layer.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hosted/kernel/hk.h"

// ---- Simulated board hardware (physical addresses) ----
constexpr uint32_t HK_NOR_PHYS = 0x11000000u;
constexpr uint32_t HK_NOR_SIZE = 0x400000u;
constexpr uint32_t HK_GPIO_PHYS = 0x10070000u;
constexpr uint32_t HK_GPIO_OUT = HK_GPIO_PHYS + 0x00;
constexpr uint32_t HK_GPIO_DIR = HK_GPIO_PHYS + 0x04;
constexpr uint32_t HK_GPIO_IN = HK_GPIO_PHYS + 0x10;
constexpr uint32_t HK_GPIO_MODE = HK_GPIO_PHYS + 0x28;
constexpr uint32_t HK_PLD_VERSION = 0x11C20000u;
constexpr uint32_t HK_PLD_BOARD_TYPE = 0x11C50000u;
constexpr uint32_t HK_PLD_LED = 0x11C60000u;
constexpr uint32_t HK_PLD_PROMPT = 0x11C70000u;
constexpr uint32_t HK_PLD_REG_A = 0x11CD0000u;
constexpr uint32_t HK_PLD_REG_B = 0x11CD1000u;
constexpr uint32_t HK_PLD_HWY_SEL = 0x11CD2000u;
constexpr uint32_t HK_PLD_HWY_SEL_HIGH = 0x11CD3000u;
constexpr uint32_t HK_PLD_START_LO = 0x11CD4000u;
constexpr uint32_t HK_PLD_START_HI = 0x11CD5000u;
constexpr uint32_t HK_PLD_END_LO = 0x11CD6000u;
constexpr uint32_t HK_PLD_END_HI = 0x11CD7000u;
constexpr uint32_t HK_PLD_REG_F = 0x11CF0000u;
constexpr uint32_t HK_EMAC_PHYS = 0x100DE000u;
// The strap register is reached only through the board kernel's fixed
// mapping at 0xF9001280 (its key here is that address).
constexpr uint32_t HK_STRAP = 0xF9001280u;
constexpr uint32_t HK_STRAP_MII = 1u << 25;
// The watchdog strobe: a bit of the GPIO output register (low = a strobe).
constexpr uint32_t HK_GPIO_WATCHDOG = 0x004u;
// Not a board register: whether the board's watchdog timer runs (1) or not
// (0), as the program switched it (watchdog_enable, watchdog_disable). Both
// leave the strobe line high, so the hosted board's watchdog model learns
// it here (plat_watchdog_switch); the launcher reads it from the mirror.
constexpr uint32_t HK_WDOG_SWITCH = 0xF9001300u;
// Static I/O mapping of the board kernel: virtual 0xD0000000-0xD1FFFFFF is
// physical 0x10000000-0x11FFFFFF (so the GPIO block is at 0xD0070000).
constexpr uint32_t HK_STATIC_VIRT = 0xD0000000u;
constexpr uint32_t HK_STATIC_PHYS = 0x10000000u;
constexpr uint32_t HK_STATIC_SIZE = 0x02000000u;

constexpr size_t kHkRegHistory = 64;  // writes kept per register

// Current value of a register (no side effects).
uint32_t hk_reg_value(uint32_t phys);
// Sets a register as the hardware would (input lines, board type, straps);
// not counted as a write.
void hk_reg_preset(uint32_t phys, uint32_t value);
// The last writes of one register, oldest first (kept for the first 1024
// registers written).
std::vector<uint32_t> hk_reg_history(uint32_t phys);
struct HkRegWrite {
    uint32_t seq;  // order of the write among all register writes of this boot
    uint32_t phys;
    uint32_t value;
};
// The last writes to any register, oldest first (at most 256).
std::vector<HkRegWrite> hk_reg_writes();
void hk_reg_clear_history();
// Every register back to its power-on value (0; the board type register
// reads 1, this board), histories cleared.
void hk_regs_reset();

// A copy of the registers in a file, for tests outside the board's process
// (a whole hosted board keeps it at <board root>/hosted/registers): every
// write and preset from now on is mirrored there. The file is made anew.
constexpr const char* HK_REGS_PATH = "/hosted/registers";
int hk_regs_mirror(const char* path);
// Reading such a file: a register's value, and its last writes oldest first.
bool hk_regfile_value(const std::string& path, uint32_t phys, uint32_t* value);
std::vector<HkRegWrite> hk_regfile_history(const std::string& path, uint32_t phys);

// ---- NOR flash ----
enum HkFlashLayout {
    HK_LAYOUT_TOPBOOT,  // MAC 0x3F0000, environment 0x3F2000, backup 0x3F4000 (8 KB sectors)
    HK_LAYOUT_OLD,      // MAC 0x20000, environment 0x30000, backup 0x40000 (64 KB sectors)
    HK_LAYOUT_BLANK,    // all erased
};
constexpr const char* HK_FLASH_PATH = "/hosted/norflash.img";
// Opens the flash file (creating it with the default image of `layout` when
// missing or of the wrong size). 0 or -errno.
int hk_flash_attach(const char* path, HkFlashLayout layout);
void hk_flash_detach(void);
// The 4 MB image as the array holds it (tests may read and change it).
uint8_t* hk_flash_data(void);
// Fills `img` (4 MB) with the default image of a fresh board.
void hk_flash_default_image(std::vector<uint8_t>* img, HkFlashLayout layout);
// The default variables of a fresh board, "name=value".
const std::vector<std::string>& hk_flash_default_env(void);
// Offsets of the environment block and of its backup record (12-byte header,
// then the block) in a default image of `layout`.
void hk_flash_env_sectors(HkFlashLayout layout, uint32_t* primary, uint32_t* backup);
// Power loss: the next `ops` operations (each sector erase and each word
// program counts one) are done, every later one fails and changes nothing.
// -1: no loss.
void hk_flash_stop_after(long ops);
// The op-th next operation (1 = the next one) fails, the others go on.
void hk_flash_fail_once(long op);
// Operations done (or tried) since attach.
long hk_flash_ops(void);

// ---- Fault injection and accounting ----
// Lets `after` allocations succeed, then fails the next `count`.
void hk_kmalloc_fail(int after, int count);
long hk_kmalloc_outstanding(void);
// The next ioremap of a window starting at `phys` fails.
void hk_ioremap_fail(uint32_t phys);
int hk_ioremap_outstanding(void);
// The next registration of `major` fails.
void hk_chrdev_fail(unsigned major);
// Interrupts currently disabled (nesting depth).
int hk_irq_depth(void);

// ---- printk log ----
std::string hk_log(void);
void hk_log_clear(void);
// Also copy each printk line to this descriptor (-1: none).
void hk_log_echo(int fd);

// ---- Modules and nodes ----
// "boardctl", "nvstore", "nvstoreold": the module's load result.
int hk_module_load(const char* name);
int hk_module_unload(const char* name);  // -EBUSY while its device is open
bool hk_module_loaded(const char* name);
// Makes a device node (an empty file of that mode) for major/minor.
int hk_mknod(const char* path, unsigned major, unsigned minor, mode_t mode);
// True when `path` is a device node made by hk_mknod; its device number.
bool hk_node_lookup(const char* path, unsigned* rdev);

// ---- Files of the device layer (each call under the kernel lock) ----
int hk_file_open(unsigned rdev, unsigned flags, struct file** out);
long hk_file_ioctl(struct file* f, unsigned int cmd, unsigned long arg);
ssize_t hk_file_read(struct file* f, void* buf, size_t n);
ssize_t hk_file_write(struct file* f, const void* buf, size_t n);
int hk_file_release(struct file* f);
