// The hosted kernel itself: the NOR flash behaves like NOR, the device layer
// falls through to the system for other paths, and the hosted start loads
// the drivers on a flash file that survives restarts of the board.
#include <fcntl.h>

#include <fstream>

#include "tests/drivers/drv_support.h"
#include "tests/support/board.h"

namespace {

using HostedKernelTest = DrvTest;

// The steps build on one another: the word at 0x10 goes from 0xFFFF to 0x00FF, then 0x000F, and
// back to 0xFFFF by the erase, so their order matters.
TEST_F(HostedKernelTest, FlashErasesToOnesAndProgrammingOnlyClearsBits) {
    attach(HK_LAYOUT_BLANK);
    hk_reg_preset(HK_GPIO_OUT, 0x800);  // write enable
    auto* f = static_cast<uint8_t*>(ioremap(HK_NOR_PHYS + 0x10000, 0x10000));
    ASSERT_NE(f, nullptr);
    // Offsets are in bytes, so 0xAAA and 0x554 are the word addresses 0x555 and 0x2AA of the
    // unlock cycles. The lambda does not check for success; callers read the word back.
    auto program = [&](uint32_t off, uint16_t v) {
        writew(0xAAAA, f + 0xAAA);
        writew(0x5555, f + 0x554);
        writew(0xA0A0, f + 0xAAA);
        writew(v, f + off);
    };
    program(0x10, 0x00FF);
    EXPECT_EQ(readw(f + 0x10), 0x00FF);
    // Programming can only AND: 0x00FF & 0xFF0F gives 0x000F. The upper byte would need bits
    // raised, so the chip stays in its status output.
    program(0x10, 0xFF0F);  // would need 0 -> 1: fails, only clears
    EXPECT_NE(readw(f + 0x10) & 0x2020, 0);  // status: DQ5
    // The reset puts the chip back to reading its array; without it the next read would still
    // return status.
    writew(0xF0F0, f);
    EXPECT_EQ(readw(f + 0x10), 0x000F);
    // a program command sent to the wrong unlock address is not taken
    writew(0xAAAA, f + 0xAAC);
    writew(0x5555, f + 0x554);
    writew(0xA0A0, f + 0xAAA);
    writew(0x0000, f + 0x20);
    EXPECT_EQ(readw(f + 0x20), 0xFFFF);
    // sector erase
    writew(0xAAAA, f + 0xAAA);
    writew(0x5555, f + 0x554);
    // An erase takes a second unlock pair after 0x8080, and the address of the final 0x3030 picks
    // the sector, here the one at 0x10000.
    writew(0x8080, f + 0xAAA);
    writew(0xAAAA, f + 0xAAA);
    writew(0x5555, f + 0x554);
    writew(0x3030, f);
    EXPECT_EQ(readw(f + 0x10), 0xFFFF);
    // without the write enable line nothing is programmed
    hk_reg_preset(HK_GPIO_OUT, 0);
    program(0x30, 0x1234);
    writew(0xF0F0, f);
    EXPECT_EQ(readw(f + 0x30), 0xFFFF);
    iounmap(f);
}

TEST_F(HostedKernelTest, DeviceLayerFallsThroughAndNeedsALoadedDriver) {
    int fd = plat_dev_open("/dev/null", O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(plat_dev_write(fd, "x", 1), 1);
    EXPECT_EQ(plat_dev_close(fd), 0);
    // a node whose driver is not loaded
    ASSERT_EQ(hk_mknod(BOARDCTL_DEV_PATH, BOARDCTL_MAJOR, 0, 0600), 0);
    // A node without a driver gives ENXIO, a path without a node ENOENT.
    EXPECT_EQ(plat_dev_open(BOARDCTL_DEV_PATH, O_RDWR), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(plat_dev_open("/dev/no-such-node", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(HostedKernelTest, HostedStartLoadsTheDriversOnAFreshFlash) {
    // With the file gone, the start has to create the flash itself, and with the variable unset it
    // picks the default driver.
    unlink(HK_FLASH_PATH);
    unsetenv("ZELK_NVSTORE");
    EXPECT_EQ(plat_dev_start(), 0);
    hk_log_echo(-1);
    EXPECT_TRUE(hk_module_loaded("boardctl"));
    EXPECT_TRUE(hk_module_loaded("nvstore"));
    EXPECT_EQ(block_vars(hk_flash_data() + kTopPrimary), hk_flash_default_env());
    int fd = open_dev(NVSTORE_DEV_PATH);
    ASSERT_GE(fd, 0);
    EXPECT_GE(open_dev(BOARDCTL_DEV_PATH), 0);
    for (int f : fds_) plat_dev_close(f);
    fds_.clear();
    ASSERT_EQ(hk_module_unload("nvstore"), 0);
    ASSERT_EQ(hk_module_unload("boardctl"), 0);

    // The two drivers keep the primary block in different places, so the second start must not
    // find the flash of the first.
    unlink(HK_FLASH_PATH);
    setenv("ZELK_NVSTORE", "old", 1);
    EXPECT_EQ(plat_dev_start(), 0);
    hk_log_echo(-1);
    unsetenv("ZELK_NVSTORE");
    EXPECT_TRUE(hk_module_loaded("nvstoreold"));
    EXPECT_EQ(block_vars(hk_flash_data() + kOldPrimary), hk_flash_default_env());
    unlink(HK_FLASH_PATH);
}

TEST(HostedBoardFlash, EveryBootChecksTheKeptFlashFile) {
    std::string state = "/tmp/board-flash";
    std::string img = state + "/root" + HK_FLASH_PATH;
    {
        TestBoard b;
        b.options().state_dir = state;
        b.options().tick_ms = 1;
        std::string err;
        ASSERT_TRUE(b.start(&err)) << err;
        EXPECT_TRUE(b.wait_output("zelkmisc:installed"));
        EXPECT_TRUE(b.wait_output("bootenv:installed(1.Ba, rmii)"));
        // the board's registers, seen from outside its process
        std::string regs = b.hb().root + HK_REGS_PATH;
        uint32_t mode = 0, out = 0, type = 0;
        // The register is set by another process at its own pace, so it is polled every 10 ms
        // until it reads 1 or the time runs out.
        for (int ms = 0; ms < kTestWaitMs && mode != 1; ms += 10) {
            hk_regfile_value(regs, HK_GPIO_MODE, &mode);
            usleep(10000);
        }
        EXPECT_EQ(mode, 1u);
        ASSERT_TRUE(hk_regfile_value(regs, HK_GPIO_OUT, &out));
        EXPECT_EQ(out & 0x80F, 0x80Fu);
        ASSERT_TRUE(hk_regfile_value(regs, HK_PLD_BOARD_TYPE, &type));
        EXPECT_EQ(type, 1u);
        auto h = hk_regfile_history(regs, HK_GPIO_OUT);
        ASSERT_FALSE(h.empty());
        EXPECT_EQ(h.back().value, out);
        b.stop();
    }
    // A newer backup written by the board: the next boot repairs the primary.
    std::vector<uint8_t> flash(HK_NOR_SIZE);
    {
        std::ifstream in(img, std::ios::binary);
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(flash.data()), long(flash.size())));
    }
    // The block starts after the 12-byte header, which stays as the board wrote it.
    auto vars = block_vars(flash.data() + kTopBackup + 12);
    vars.push_back("marker=1");
    make_block(flash.data() + kTopBackup + 12, vars);
    {
        // Adding the in mode keeps the existing file from being cut to zero length; it also makes
        // the open fail if the file is absent.
        std::ofstream out(img, std::ios::binary | std::ios::in);
        out.write(reinterpret_cast<const char*>(flash.data()), long(flash.size()));
    }
    {
        TestBoard b;
        b.options().state_dir = state;
        b.options().tick_ms = 1;
        std::string err;
        ASSERT_TRUE(b.start(&err)) << err;
        EXPECT_TRUE(b.wait_output("bootenv:update current env with newer"));
        EXPECT_TRUE(b.wait_output("bootenv:installed(1.Ba, rmii)"));
        b.stop();
    }
    std::ifstream in(img, std::ios::binary);
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(flash.data()), long(flash.size())));
    // The marker was pushed last into the backup only, so finding it last in the primary shows
    // that the boot copied the block.
    EXPECT_EQ(block_vars(flash.data() + kTopPrimary).back(), "marker=1");
}

}  // namespace

namespace {

TEST(HostedBoardFlash, OlderVariantIsLoadedByOption) {
    TestBoard b;
    b.options().nvstore_old = true;
    b.options().tick_ms = 1;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    // env_second stands for the backup copy, which the older driver takes on a fresh flash; with
    // the backup erased it reports env_first.
    EXPECT_TRUE(b.wait_output("bootenv:installed(env_second, rmii)"));
    b.stop();
}

}  // namespace
