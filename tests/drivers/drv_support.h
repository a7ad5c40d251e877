// Test support for the board drivers: a fresh flash file and fresh hardware
// per test, the drivers loaded through the hosted kernel, and the device
// nodes reached through the program's device layer.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "driver/nvstore_ioctl.h"
#include "hosted/kernel/hk_host.h"
#include "plat/plat_dev.h"
#include "zelk_driver/boardctl_ioctl.h"

constexpr const char* kTestFlash = "/hosted/test-norflash.img";
constexpr uint32_t kTopPrimary = 0x3F2000, kTopBackup = 0x3F4000;
constexpr uint32_t kOldPrimary = 0x30000, kOldBackup = 0x40000;

inline uint32_t rd32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline void wr32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = uint8_t(v >> (8 * i));
}

// The variables of an 8192-byte block at `blk`, in order.
inline std::vector<std::string> block_vars(const uint8_t* blk) {
    std::vector<std::string> v;
    size_t i = 4;
    while (i < 8192 && blk[i]) {
        std::string e(reinterpret_cast<const char*>(blk + i));
        v.push_back(e);
        i += e.size() + 1;
    }
    return v;
}
inline bool block_crc_ok(const uint8_t* blk) { return rd32(blk) == uint32_t(crc32(0, blk + 4, 8188)); }
// Writes a block with these variables (and a matching CRC) at `blk`.
inline void make_block(uint8_t* blk, const std::vector<std::string>& vars) {
    std::memset(blk, 0, 8192);
    size_t i = 4;
    for (auto& e : vars) {
        std::memcpy(blk + i, e.data(), e.size());
        i += e.size() + 1;
    }
    wr32(blk, uint32_t(crc32(0, blk + 4, 8188)));
}

class DrvTest : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir("/hosted", 0700);
        unlink(kTestFlash);
        hk_regs_reset();
        hk_log_clear();
        kmalloc_base_ = hk_kmalloc_outstanding();
        ioremap_base_ = hk_ioremap_outstanding();
    }
    void TearDown() override {
        for (int fd : fds_) plat_dev_close(fd);
        fds_.clear();
        for (const char* m : {"boardctl", "nvstore", "nvstoreold"})
            if (hk_module_loaded(m)) {
                EXPECT_EQ(hk_module_unload(m), 0) << m;
            }
        hk_kmalloc_fail(0, 0);
        hk_flash_detach();
        EXPECT_EQ(hk_kmalloc_outstanding(), kmalloc_base_) << "kernel memory left";
        EXPECT_EQ(hk_ioremap_outstanding(), ioremap_base_) << "I/O windows left";
        EXPECT_EQ(hk_irq_depth(), 0);
    }

    void attach(HkFlashLayout layout = HK_LAYOUT_TOPBOOT) {
        ASSERT_EQ(hk_flash_attach(kTestFlash, layout), 0);
    }
    uint8_t* flash() { return hk_flash_data(); }

    int load(const char* module) {
        int rc = hk_module_load(module);
        if (rc == 0) {
            bool env = std::strcmp(module, "boardctl") != 0;
            EXPECT_EQ(hk_mknod(env ? NVSTORE_DEV_PATH : BOARDCTL_DEV_PATH,
                               env ? NVSTORE_MAJOR : BOARDCTL_MAJOR, 0, 0600),
                      0);
        }
        return rc;
    }
    int open_dev(const char* path) {
        int fd = plat_dev_open(path, O_RDWR | O_NONBLOCK);
        if (fd >= 0) fds_.push_back(fd);
        return fd;
    }
    void close_dev(int fd) {
        for (size_t i = 0; i < fds_.size(); i++)
            if (fds_[i] == fd) fds_.erase(fds_.begin() + long(i));
        EXPECT_EQ(plat_dev_close(fd), 0);
    }
    // ioctl result as the driver gave it (-errno on failure).
    static int ioc(int fd, unsigned long cmd, void* arg) {
        int rc = plat_dev_ioctl(fd, cmd, arg);
        return rc < 0 ? -errno : rc;
    }
    // Unloads the environment driver (its files closed) and loads it again:
    // the next boot of the board.
    int reboot_env(const char* module = "nvstore") {
        for (int fd : fds_) plat_dev_close(fd);
        fds_.clear();
        if (hk_module_loaded(module)) {
            EXPECT_EQ(hk_module_unload(module), 0);
        }
        hk_flash_stop_after(-1);
        return load(module);
    }

    std::vector<int> fds_;
    long kmalloc_base_ = 0;
    int ioremap_base_ = 0;
};

// An address that no user copy can reach.
inline void* bad_ptr() { return reinterpret_cast<void*>(uintptr_t(8)); }
