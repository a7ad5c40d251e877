// The board I/O driver through /dev/zelkmisc: load-time GPIO set-up, binding
// of open files to modes, and every mode's reads and writes on the PLD and
// GPIO registers.
#include "tests/drivers/drv_support.h"

namespace {

// Checks the board driver by issuing ioctls, reads and writes on its device node and then looking
// at the simulated registers, their write history and the kernel log. SetUp loads the driver and
// empties the write history, so what a test finds there was caused by its own calls. A test
// usually gets its files from bound(), which opens one and binds it to a mode, and then moves
// single bytes with put() and get(). Files opened through the fixture are closed in
// DrvTest::TearDown before the driver is unloaded, and the kernel memory and I/O windows are
// counted after that.
class BoardctlTest : public DrvTest {
protected:
    void SetUp() override {
        DrvTest::SetUp();
        ASSERT_EQ(load("boardctl"), 0);
        hk_reg_clear_history();
    }
    // The mode number is itself the ioctl command. The file stays open until TearDown, so a test
    // can bind a given mode once unless it closes the file.
    int bound(int mode) {
        int fd = open_dev(BOARDCTL_DEV_PATH);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(ioc(fd, unsigned(mode), nullptr), 0) << mode;
        return fd;
    }
    // Gives 1 when the byte was taken, 0 when the mode has no write side, and -errno on failure.
    static ssize_t put(int fd, uint8_t v) {
        ssize_t n = plat_dev_write(fd, &v, 1);
        return n < 0 ? -errno : n;
    }
    // Gives the byte (0-255), -errno on failure, or -1000 for a read of no bytes, so an empty read
    // is not confused with a byte of 0. The 0xEE start value shows up if the driver reports a byte
    // without storing one.
    static int get(int fd) {
        uint8_t v = 0xEE;
        ssize_t n = plat_dev_read(fd, &v, 1);
        if (n < 0) return -errno;
        return n == 1 ? v : -1000;
    }
};

TEST_F(BoardctlTest, LoadSetsUpTheGpioLines) {
    EXPECT_NE(hk_log().find("zelkmisc:installed\n"), std::string::npos);
    EXPECT_EQ(hk_reg_value(HK_GPIO_MODE), 1u);
    EXPECT_EQ(hk_reg_value(HK_GPIO_OUT) & 0x80F, 0x80Fu);
    // Bits 0-3, 6 and 11 must be set and bit 23 clear; bit 23 is the line the service switch mode
    // reads.
    EXPECT_EQ(hk_reg_value(HK_GPIO_DIR) & 0x80084F, 0x84Fu);
    struct stat st;
    ASSERT_EQ(stat(BOARDCTL_DEV_PATH, &st), 0);
    // The 0600 comes from the node that load() makes after the driver is in.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BoardctlTest, TwelveFilesAndOneHolderPerMode) {
    std::vector<int> fds;
    for (int i = 0; i < BOARDCTL_NODES; i++) fds.push_back(open_dev(BOARDCTL_DEV_PATH));
    for (int fd : fds) ASSERT_GE(fd, 0);
    // Opened directly because failure is expected and there is no file to track.
    EXPECT_LT(plat_dev_open(BOARDCTL_DEV_PATH, O_RDWR), 0);
    EXPECT_EQ(errno, EINVAL);

    EXPECT_EQ(ioc(fds[0], MISC_MODE_LED, nullptr), 0);
    EXPECT_EQ(ioc(fds[1], MISC_MODE_LED, nullptr), -EAGAIN);  // held by another file
    // An unknown mode gives the same -EAGAIN as a mode held elsewhere, so the log line is checked
    // as well.
    EXPECT_EQ(ioc(fds[1], 12, nullptr), -EAGAIN);
    EXPECT_NE(hk_log().find("\r\n MISC_MODE_INVALID \r\n"), std::string::npos);
    // an unbound file reads and writes nothing
    uint8_t b = 1;
    EXPECT_EQ(plat_dev_read(fds[1], &b, 1), 0);
    EXPECT_EQ(plat_dev_write(fds[1], &b, 1), 0);
    EXPECT_NE(hk_log().find("[Device Driver][Default] Node : -2\n"), std::string::npos);
    // a file may change its mode; a closed file frees its mode and its node
    EXPECT_EQ(ioc(fds[1], MISC_MODE_PROMPT_START, nullptr), 0);
    EXPECT_NE(hk_log().find("\r\n IOCTL_PROMPT_START \r\n"), std::string::npos);
    EXPECT_EQ(ioc(fds[1], MISC_MODE_WATCHDOG, nullptr), 0);
    close_dev(fds[0]);
    EXPECT_EQ(ioc(fds[2], MISC_MODE_LED, nullptr), 0);
    EXPECT_GE(open_dev(BOARDCTL_DEV_PATH), 0);
    // TearDown closes the files before it unloads for this reason.
    EXPECT_EQ(hk_module_unload("boardctl"), -EBUSY);  // files still open
}

TEST_F(BoardctlTest, LedWritesSetBitsZeroToThreeAndCloseDarkensTheGpioLines) {
    int fd = bound(MISC_MODE_LED);
    // Load left these lines high; clearing them first shows that the close is what raises bits 0-3
    // again.
    hk_reg_preset(HK_GPIO_OUT, 0);
    EXPECT_EQ(put(fd, 0x0A), 1);
    EXPECT_EQ(hk_reg_value(HK_PLD_LED), 0x0Au);  // LEDs 0 and 2 dark, 1 and 3 lit
    EXPECT_EQ(put(fd, 0xF5), 1);
    EXPECT_EQ(hk_reg_value(HK_PLD_LED), 0x05u);
    EXPECT_EQ(get(fd), 0x05);
    // Two register writes per byte, ones set before zeros are cleared: 0x0A gives 0x0A twice, then
    // 0xF5, cut to 0x05, gives 0x0A | 0x05 = 0x0F and then 0x05.
    EXPECT_EQ(hk_reg_history(HK_PLD_LED), (std::vector<uint32_t>{0x0A, 0x0A, 0x0F, 0x05}));
    close_dev(fd);
    EXPECT_EQ(hk_reg_value(HK_GPIO_OUT) & 0x0F, 0x0Fu);
}

TEST_F(BoardctlTest, WatchdogStrobeAndFlashWriteEnable) {
    int fd = bound(MISC_MODE_WATCHDOG);
    EXPECT_EQ(put(fd, MISC_WDOG_LOW), 1);
    EXPECT_EQ(hk_reg_value(HK_GPIO_OUT) & 0x004, 0u);
    EXPECT_EQ(put(fd, MISC_WDOG_HIGH), 1);
    EXPECT_EQ(hk_reg_value(HK_GPIO_OUT) & 0x004, 0x004u);
    EXPECT_EQ(put(fd, 7), 1);  // no action
    EXPECT_EQ(put(fd, MISC_WDOG_WE_LOW), 1);
    EXPECT_EQ(hk_reg_value(HK_GPIO_OUT) & 0x800, 0u);
    auto h = hk_reg_history(HK_GPIO_OUT);
    // Four bytes were accepted but three writes made: the 7 was consumed without touching the
    // register.
    ASSERT_EQ(h.size(), 3u);
    EXPECT_EQ(h[0] & 4, 0u);
    EXPECT_EQ(h[1] & 4, 4u);
    EXPECT_EQ(get(fd), -1000);  // no read side: 0 bytes
}

TEST_F(BoardctlTest, ReadModes) {
    hk_reg_preset(HK_PLD_BOARD_TYPE, 0xF9);
    hk_reg_preset(HK_PLD_VERSION, 0x23);
    int type = bound(MISC_MODE_BOARD_TYPE), sw = bound(MISC_MODE_SVC_SWITCH),
        pld = bound(MISC_MODE_PLD_BOARD_TYPE);
    // 0xF9 reads as 1, so bit 3 and those above it are masked off; the version register below
    // comes back whole.
    EXPECT_EQ(get(type), 1);
    EXPECT_NE(hk_log().find("board_type = 1\n"), std::string::npos);
    EXPECT_EQ(get(pld), 0x23);
    EXPECT_EQ(get(sw), 0);
    hk_reg_preset(HK_GPIO_IN, 0x800000);
    // Bit 23 of the input register is reduced to 0 or 1.
    EXPECT_EQ(get(sw), 1);
    EXPECT_EQ(put(type, 3), 0);  // no write side
    uint8_t none;
    EXPECT_EQ(plat_dev_read(type, &none, 0), 0);
    EXPECT_TRUE(hk_reg_writes().empty());
}

// Start and end values come from a timeslot lookup, not from a fixed multiple: entries 0, 6, 7 and
// 47 begin at bits 16, 80, 88 and 504. An end is the start plus 7, so entry 47 ends at 511 =
// 0x1FF, split into high 0x01 and low 0xFF. The select register holds the highway number plus one.
TEST_F(BoardctlTest, HighwayTimeslotRegisters) {
    int s0 = bound(MISC_MODE_HIGHWAY0_START), e0 = bound(MISC_MODE_HIGHWAY0_END),
        s1 = bound(MISC_MODE_HIGHWAY1_START), e1 = bound(MISC_MODE_HIGHWAY1_END),
        s2 = bound(MISC_MODE_HIGHWAY2_START), e2 = bound(MISC_MODE_HIGHWAY2_END),
        ps = bound(MISC_MODE_PROMPT_START);
    EXPECT_EQ(put(s0, 7), 1);  // entry 7: bits 88-95
    EXPECT_EQ(hk_reg_value(HK_PLD_REG_A), 8u);
    EXPECT_EQ(hk_reg_value(HK_PLD_REG_B), 0u);
    EXPECT_EQ(hk_reg_value(HK_PLD_HWY_SEL), 1u);
    EXPECT_EQ(hk_reg_value(HK_PLD_START_LO), 0x58u);
    EXPECT_EQ(hk_reg_value(HK_PLD_START_HI), 0u);
    EXPECT_EQ(put(e0, 47), 1);  // entry 47: bits 504-511
    EXPECT_EQ(hk_reg_value(HK_PLD_END_LO), 0xFFu);
    EXPECT_EQ(hk_reg_value(HK_PLD_END_HI), 0x01u);
    EXPECT_NE(hk_log().find("[REGISTER] Set BUS 0, TimeSlot(47) , END : H(0x01),L(0xff) \n"),
              std::string::npos);
    EXPECT_EQ(put(s1, 6), 1);  // entry 6: 80
    EXPECT_EQ(hk_reg_value(HK_PLD_HWY_SEL), 2u);
    EXPECT_EQ(hk_reg_value(HK_PLD_START_LO), 80u);
    EXPECT_NE(hk_log().find("[HOLTA] BUS1 Start : L(50)H(00)\n"), std::string::npos);
    EXPECT_EQ(put(s2, 0), 1);
    EXPECT_EQ(hk_reg_value(HK_PLD_HWY_SEL), 3u);
    EXPECT_EQ(hk_reg_value(HK_PLD_START_LO), 16u);
    // The end modes of highways 1 and 2 put the byte in a register unchanged, so 0x9C (156) is
    // accepted although it is past the last entry, 47.
    EXPECT_EQ(put(e1, 0x9C), 1);
    EXPECT_EQ(hk_reg_value(HK_PLD_REG_A), 0x9Cu);
    EXPECT_EQ(put(e2, 0x3D), 1);
    EXPECT_EQ(hk_reg_value(HK_PLD_REG_F), 0x3Du);
    EXPECT_EQ(put(ps, 0x08), 1);
    EXPECT_EQ(hk_reg_value(HK_PLD_PROMPT), 0x08u);

    hk_reg_clear_history();
    // 48 is the first value past the table and must be refused before any register is written. The
    // modes that pass their byte through have no such limit and are left out.
    for (int fd : {s0, e0, s1, s2}) EXPECT_EQ(put(fd, 48), -EINVAL);
    EXPECT_TRUE(hk_reg_writes().empty());
}

TEST_F(BoardctlTest, BadBuffersChangeNothing) {
    int led = bound(MISC_MODE_LED), type = bound(MISC_MODE_BOARD_TYPE);
    // put() and get() supply a valid buffer of their own, so the device layer is called directly
    // here.
    EXPECT_EQ(plat_dev_write(led, bad_ptr(), 1), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_EQ(plat_dev_read(type, bad_ptr(), 1), -1);
    EXPECT_EQ(errno, EFAULT);
    EXPECT_TRUE(hk_reg_writes().empty());
}

TEST_F(BoardctlTest, LoadFailuresUndoWhatWasTaken) {
    // SetUp has already loaded the driver, and the failures have to strike during a load.
    ASSERT_EQ(hk_module_unload("boardctl"), 0);
    hk_log_clear();
    hk_ioremap_fail(HK_GPIO_PHYS);
    EXPECT_EQ(hk_module_load("boardctl"), -EINVAL);
    EXPECT_NE(hk_log().find("zelkmisc:gpio, ioremap fail!\n"), std::string::npos);
    hk_ioremap_fail(HK_PLD_VERSION);
    EXPECT_EQ(hk_module_load("boardctl"), -EINVAL);
    EXPECT_NE(hk_log().find("zelkmisc:pld, ioremap fail!\n"), std::string::npos);
    hk_chrdev_fail(BOARDCTL_MAJOR);
    EXPECT_EQ(hk_module_load("boardctl"), -EINVAL);
    EXPECT_NE(hk_log().find("zelkmisc:registering fail!\n"), std::string::npos);
    // The base count was taken before the first load, so equality means the failed loads gave back
    // the windows they had mapped.
    EXPECT_EQ(hk_ioremap_outstanding(), ioremap_base_);
    // A clean load afterwards shows that the injected failures are spent and that nothing left
    // over blocks registration.
    EXPECT_EQ(hk_module_load("boardctl"), 0);
}

}  // namespace
