// The boot-environment driver through /dev/bootenv: its commands, the save
// into the backup sector, load-time checks and repair, power loss during a
// save, and the older variant.
#include "tests/drivers/drv_support.h"

namespace {

// The first number lands in the top byte: ip(192, 168, 1, 20) is 0xC0A80114. Only the first is
// widened to unsigned, because 192 << 24 would overflow an int; the other shifts fit.
uint32_t ip(int a, int b, int c, int d) { return uint32_t(a) << 24 | b << 16 | c << 8 | d; }

// SetUp attaches the flash but does not load the driver, so a test can still change the flash, the
// straps or the failure settings before it calls up().
class NvstoreTest : public DrvTest {
protected:
    void SetUp() override {
        DrvTest::SetUp();
        attach();
    }
    // Returns 0, the load's own error, or -errno of the open. A test that reloads the driver later
    // has to open the node again and store the new descriptor in fd_, since get and set use that
    // one.
    int up() {
        int rc = load("nvstore");
        if (rc != 0) return rc;
        fd_ = open_dev(NVSTORE_DEV_PATH);
        return fd_ >= 0 ? 0 : -errno;
    }
    std::string get(const char* name) {
        // The record starts zeroed and opt -1 asks for a lookup by name. An unknown name leaves
        // the value empty, so an absent variable and a deleted one look the same to the caller.
        EVM_ATOM a{};
        a.opt = -1;
        std::snprintf(a.name, sizeof a.name, "%s", name);
        EXPECT_EQ(ioc(fd_, IOCTL_GET_ENV, &a), 0);
        return a.value;
    }
    // Hands back the driver's result, unlike get, which checks it itself, so tests can expect
    // refusals. snprintf cuts a name or value that is too long for the record instead of running
    // over it.
    int set(const char* name, const std::string& value) {
        EVM_ATOM a{};
        std::snprintf(a.name, sizeof a.name, "%s", name);
        std::snprintf(a.value, sizeof a.value, "%s", value.c_str());
        return ioc(fd_, IOCTL_SET_ENV, &a);
    }
    // The backup sector has a 12-byte header before its block; the primary sector starts with the
    // block directly. Hence the + 12 here and none for kTopPrimary.
    std::vector<std::string> backup_vars() { return block_vars(flash() + kTopBackup + 12); }
    int fd_ = -1;
};

TEST_F(NvstoreTest, FreshBoardLoadsItsEnvironmentAndReportsTheLayout) {
    ASSERT_EQ(up(), 0);
    EXPECT_NE(hk_log().find("bootenv:installed(1.Ba, rmii) - sect(mac:0x3f0000, env:0x3f2000, "
                            "env_back:0x3f4000)\n"),
              std::string::npos)
        << hk_log();
    struct stat st;
    ASSERT_EQ(stat(NVSTORE_DEV_PATH, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ENV_ADDR ea{};
    ASSERT_EQ(ioc(fd_, IOCTL_GET_IP, &ea), 0);
    EXPECT_EQ(ea.u.iprmii.addr.ipaddr, ip(192, 168, 1, 20));
    EXPECT_EQ(ea.u.iprmii.addr.gateway, ip(192, 168, 1, 1));
    EXPECT_EQ(ea.u.iprmii.addr.netmask, ip(255, 255, 255, 0));
    EXPECT_EQ(ea.u.iprmii.addr1.ipaddr, ip(10, 1, 1, 20));
    ASSERT_EQ(ioc(fd_, IOCTL_GET_MAC, &ea), 0);
    const uint8_t mac0[6] = {0x02, 0x5a, 0x4b, 0, 0, 1}, mac1[6] = {0x02, 0x5a, 0x4b, 0, 0, 2};
    EXPECT_EQ(std::memcmp(ea.u.macrmii.addr.ethaddr, mac0, 6), 0);
    EXPECT_EQ(std::memcmp(ea.u.macrmii.addr1.ethaddr, mac1, 6), 0);
    uint32_t server = 0;
    ASSERT_EQ(ioc(fd_, IOCTL_GET_SERVERIP, &server), 0);
    EXPECT_EQ(server, ip(10, 1, 1, 1));
    EXPECT_EQ(get("board_name"), "zelk");
    EXPECT_EQ(get("format"), "stop");
}

TEST_F(NvstoreTest, GetEnvByNameAndIndex) {
    ASSERT_EQ(up(), 0);
    // An unknown name is not an error: get expects the command to return 0 even here.
    EXPECT_EQ(get("no_such"), "");
    EVM_ATOM a{};
    // An opt of 0 or more is an index into the list and overrides the name, which is filled in
    // along with the value.
    a.opt = 0;
    ASSERT_EQ(ioc(fd_, IOCTL_GET_ENV, &a), 0);
    EXPECT_STREQ(a.name, "baudrate");
    EXPECT_STREQ(a.value, "115200");
    // past the last entry the record comes back as it went
    EVM_ATOM b{};
    b.opt = 500;
    // The fields are filled beforehand to show that they are not touched. As the command still
    // returns 0, a caller that walks the list by index can't see the end in the return code.
    std::strcpy(b.name, "keep");
    std::strcpy(b.value, "this");
    ASSERT_EQ(ioc(fd_, IOCTL_GET_ENV, &b), 0);
    EXPECT_STREQ(b.name, "keep");
    EXPECT_STREQ(b.value, "this");
    // Of the negative numbers, -1 is the lookup by name; -7 is neither that nor an index.
    b.opt = -7;
    EXPECT_EQ(ioc(fd_, IOCTL_GET_ENV, &b), -EINVAL);
    // a value longer than the record is cut at 255 characters
    ASSERT_EQ(set("long", std::string(255, 'v')), 0);
    EXPECT_EQ(get("long"), std::string(255, 'v'));
}

TEST_F(NvstoreTest, SetEnvReplacesAtTheEndDeletesAndSavesToTheBackup) {
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(set("board_name", "woda"), 0);
    EXPECT_EQ(get("board_name"), "woda");
    auto vars = backup_vars();
    ASSERT_FALSE(vars.empty());
    EXPECT_EQ(vars.back(), "board_name=woda");  // moved to the end
    EXPECT_TRUE(block_crc_ok(flash() + kTopBackup + 12));
    // The header begins with its magic word, and the word at offset 8 reads 1 after this save.
    EXPECT_EQ(rd32(flash() + kTopBackup), 0x3355AACCu);
    EXPECT_EQ(rd32(flash() + kTopBackup + 8), 1u);
    // the primary catches up only at the next load
    EXPECT_EQ(block_vars(flash() + kTopPrimary), hk_flash_default_env());

    ASSERT_EQ(set("format", ""), 0);  // an empty value deletes
    EXPECT_EQ(get("format"), "");
    // rfind with position 0 is a test for a prefix: it returns 0 only if the entry starts with
    // "format=".
    for (auto& v : backup_vars()) EXPECT_NE(v.rfind("format=", 0), 0u) << v;
}

TEST_F(NvstoreTest, RefusedChangesLeaveBlockAndFlashAlone) {
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(set("baudrate", "38400"), 0);
    // The count is taken after a save that succeeded, so one erase or word programmed by a refused
    // change would show.
    long ops = hk_flash_ops();
    // A read-only name that is present is refused for a new value and for a delete alike. An empty
    // name, or one with '=' in it, could not be stored as a name=value entry.
    struct Case {
        const char* name;
        std::string value;
        int rc;
    } cases[] = {
        {"board_version", "9.9", -EPERM},
        {"board_maketime", "", -EPERM},
        {"baudrate", "4800", -EINVAL},
        {"", "x", -EINVAL},
        {"a=b", "x", -EINVAL},
    };
    hk_log_clear();
    for (auto& c : cases) EXPECT_EQ(set(c.name, c.value), c.rc) << c.name;
    EXPECT_NE(hk_log().find("## Baudrate 4800 bps not supported\n"), std::string::npos);
    EXPECT_EQ(hk_flash_ops(), ops);
    EXPECT_EQ(get("board_version"), "1.0");
    EXPECT_EQ(get("baudrate"), "38400");
}

TEST_F(NvstoreTest, EmptyBlockGetsItsFirstVariableAndReadOnlyNamesAreAddedOnce) {
    uint8_t* f = flash();
    make_block(f + kTopPrimary, {});
    // Both copies are emptied, since a backup with variables would be used in place of the empty
    // primary.
    make_block(f + kTopBackup + 12, {});
    ASSERT_EQ(up(), 0);
    ENV_ADDR ea;
    // The 0xAB fill shows that addresses missing from the environment are written as 0 and not
    // left as the caller had them.
    std::memset(&ea, 0xAB, sizeof ea);
    ASSERT_EQ(ioc(fd_, IOCTL_GET_IP, &ea), 0);
    EXPECT_EQ(ea.u.iprmii.addr.ipaddr, 0u);
    EXPECT_EQ(ea.u.iprmii.addr1.netmask, 0u);
    EXPECT_EQ(get("ipaddr"), "");
    ASSERT_EQ(set("board_version", "2.0"), 0);  // absent: added
    const uint8_t* blk = f + kTopBackup + 12;
    // The text starts at byte 4 of the block. The entry has 17 characters, then one zero ends it
    // and a second zero ends the list, which makes 19 bytes.
    EXPECT_EQ(std::memcmp(blk + 4, "board_version=2.0\0\0", 19), 0);
    EXPECT_TRUE(block_crc_ok(blk));
    EXPECT_EQ(set("board_version", "3.0"), -EPERM);  // present: refused
    EXPECT_EQ(get("board_version"), "2.0");
}

TEST_F(NvstoreTest, SaveRaisesALowFlashWriteEnableAndDropsItAgain) {
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(load("boardctl"), 0);
    int wd = open_dev(BOARDCTL_DEV_PATH);
    ASSERT_EQ(ioc(wd, MISC_MODE_WATCHDOG, nullptr), 0);
    // This byte written to the watchdog node lowers bit 0x800 of the output register, the flash
    // write enable, so the save has to raise it by itself.
    uint8_t we_low = MISC_WDOG_WE_LOW;
    ASSERT_EQ(plat_dev_write(wd, &we_low, 1), 1);
    ASSERT_EQ(hk_reg_value(HK_GPIO_OUT) & 0x800, 0u);
    // Cleared here so that the history holds only what the save writes.
    hk_reg_clear_history();
    ASSERT_EQ(set("board_name", "woda"), 0);
    EXPECT_EQ(backup_vars().back(), "board_name=woda");
    auto h = hk_reg_history(HK_GPIO_OUT);
    ASSERT_EQ(h.size(), 4u);  // enable, strobe low, strobe high, disable
    // The mask 0x840 keeps the write enable, 0x800, and the strobe, 0x040. The pairs run enable
    // high with strobe low twice, both high, then enable low with the strobe left high.
    EXPECT_EQ(h[0] & 0x840, 0x800u);
    EXPECT_EQ(h[1] & 0x840, 0x800u);
    EXPECT_EQ(h[2] & 0x840, 0x840u);
    EXPECT_EQ(h[3] & 0x840, 0x040u);
}

TEST_F(NvstoreTest, VariableThatDoesNotFitKeepsTheOldOne) {
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(set("big", "old"), 0);
    int n = 0;
    // Shrinking lengths fill the block to the last bytes: "f0" with 250 characters takes 2 + 1 +
    // 250 + 1 = 254 bytes, and at the end not even a one-character value fits. The counter runs on
    // through the lengths because a repeated name would replace an entry instead of adding one;
    // its limit of 200 ends the loop if no overflow comes.
    for (size_t len : {250u, 20u, 1u}) {
        int rc = 0;
        while (rc == 0 && n < 200) rc = set(("f" + std::to_string(n++)).c_str(), std::string(len, 'f'));
        ASSERT_EQ(rc, -ENOSPC) << len;
    }
    EXPECT_NE(hk_log().find("## Error: environment overflow"), std::string::npos);
    // Dropping the old three-character value frees too little for 255 characters. The refusal must
    // leave the old entry in the live block and, as the reload shows, in the flash.
    EXPECT_EQ(set("big", std::string(255, 'n')), -ENOSPC);
    EXPECT_EQ(get("big"), "old");
    EXPECT_EQ(reboot_env(), 0);
    // The reload closed the way through the old descriptor, so the node is opened anew before get
    // is used.
    fd_ = open_dev(NVSTORE_DEV_PATH);
    EXPECT_EQ(get("big"), "old");
}

TEST_F(NvstoreTest, AddressSetsAreSavedOnlyWhenTheyChange) {
    ASSERT_EQ(up(), 0);
    ENV_ADDR ea{};
    ASSERT_EQ(ioc(fd_, IOCTL_GET_IP, &ea), 0);
    long ops = hk_flash_ops();
    // Writes back exactly what was just read, so the driver has nothing to change.
    EXPECT_EQ(ioc(fd_, IOCTL_SET_IP, &ea), 0);
    EXPECT_EQ(hk_flash_ops(), ops) << "an unchanged set must not touch the flash";

    ea.u.iprmii.addr.ipaddr = ip(192, 168, 1, 77);
    ea.u.iprmii.addr1 = {0, 0, 0};
    ASSERT_EQ(ioc(fd_, IOCTL_SET_IP, &ea), 0);
    EXPECT_GT(hk_flash_ops(), ops);
    EXPECT_EQ(get("ipaddr"), "192.168.1.77");
    EXPECT_EQ(get("ipaddr1"), "0.0.0.0");

    ENV_ADDR mac{};
    const uint8_t m[6] = {0x00, 0x1a, 0x0b, 0x00, 0x00, 0x01};
    std::memcpy(mac.u.macrmii.addr.ethaddr, m, 6);
    ASSERT_EQ(ioc(fd_, IOCTL_SET_MAC, &mac), 0);
    // Bytes are printed in hex without leading zeros, so 0x0b becomes "b". The second address was
    // left zero in the record and is stored as ethaddr_wan.
    EXPECT_EQ(get("ethaddr"), "0:1a:b:0:0:1");
    EXPECT_EQ(get("ethaddr_wan"), "0:0:0:0:0:0");

    ops = hk_flash_ops();
    uint32_t server = ip(10, 1, 1, 1);  // unchanged: saved all the same
    ASSERT_EQ(ioc(fd_, IOCTL_SET_SERVERIP, &server), 0);
    EXPECT_GT(hk_flash_ops(), ops);
}

TEST_F(NvstoreTest, MiiBoardMovesOneSet) {
    // The strap has to be in place before up(), as the driver already reports the mode while it
    // loads.
    hk_reg_preset(HK_STRAP, HK_STRAP_MII);
    ASSERT_EQ(up(), 0);
    EXPECT_NE(hk_log().find("installed(1.Ba, mii)"), std::string::npos);
    uint8_t buf[24];
    std::memset(buf, 0xAB, sizeof buf);
    ASSERT_EQ(ioc(fd_, IOCTL_GET_IP, buf), 0);
    EXPECT_EQ(rd32(buf), ip(192, 168, 1, 20));
    // One set is three 4-byte addresses, 12 bytes. A caller on such a board may pass a buffer of
    // just that size, so nothing may be written behind it.
    for (int i = 12; i < 24; i++) EXPECT_EQ(buf[i], 0xAB) << i;
    std::memset(buf, 0xAB, sizeof buf);
    ASSERT_EQ(ioc(fd_, IOCTL_GET_MAC, buf), 0);
    // The check starts at 8 because the 6 address bytes may be padded to 8; bytes 6 and 7 are left
    // open.
    for (int i = 8; i < 16; i++) EXPECT_EQ(buf[i], 0xAB) << i;
}

TEST_F(NvstoreTest, BadUserPointersFailBeforeAnythingChanges) {
    ASSERT_EQ(up(), 0);
    long ops = hk_flash_ops();
    // These commands take a pointer argument and must refuse a bad one before they touch the
    // flash.
    for (unsigned long cmd : {IOCTL_GET_IP, IOCTL_SET_IP, IOCTL_GET_MAC, IOCTL_SET_MAC, IOCTL_GET_SERVERIP,
                              IOCTL_SET_SERVERIP, IOCTL_GET_ENV, IOCTL_SET_ENV, IOCTL_NOR_SECT_SIZE,
                              IOCTL_NOR_ENV_SECT, IOCTL_NOR_READ, IOCTL_NOR_WRITE, IOCTL_GET_EMAC_REG})
        EXPECT_EQ(ioc(fd_, cmd, bad_ptr()), -EFAULT) << cmd;
    // a good record with a bad buffer
    NOR_ATOM na{0x10000, 16, bad_ptr()};
    EXPECT_EQ(ioc(fd_, IOCTL_NOR_READ, &na), -EFAULT);
    // A failed read must not hand back a changed size in the record.
    EXPECT_EQ(na.size, 16u);
    EXPECT_EQ(ioc(fd_, IOCTL_NOR_WRITE, &na), -EFAULT);
    EXPECT_EQ(hk_flash_ops(), ops);
    EXPECT_EQ(backup_vars(), hk_flash_default_env());
}

TEST_F(NvstoreTest, FlashSectorCommands) {
    ASSERT_EQ(up(), 0);
    // The chip is 4 MB. The sectors tested below 0x3F0000 have 64 KB and those in the top 64 KB
    // have 8 KB; 0x400000 is the first address past the end.
    struct {
        uint32_t base;
        int rc;
        uint32_t size;
    } sizes[] = {{0, 0, 0x10000}, {0x3EFFFF, 0, 0x10000}, {0x3F2000, 0, 0x2000}, {0x3FFFFF, 0, 0x2000},
                 {0x400000, -ENXIO, 0}};
    for (auto& c : sizes) {
        NOR_ATOM na{c.base, 0, nullptr};
        EXPECT_EQ(ioc(fd_, IOCTL_NOR_SECT_SIZE, &na), c.rc) << std::hex << c.base;
        if (c.rc == 0) {
            EXPECT_EQ(na.size, c.size) << std::hex << c.base;
        }
    }
    // The record starts with junk and a pointer to itself, which shows that the command overwrites
    // all three fields, the pointer with null.
    NOR_ATOM env{1, 2, &env};
    ASSERT_EQ(ioc(fd_, IOCTL_NOR_ENV_SECT, &env), 0);
    EXPECT_EQ(env.base, kTopPrimary);
    EXPECT_EQ(env.size, 0x2000u);
    EXPECT_EQ(env.ptr, nullptr);

    uint8_t buf[0x100];
    std::memset(flash() + 0x3FFFF0, 0x5A, 16);
    // From 0x3FFFF0 only 0x400000 - 0x3FFFF0 = 16 bytes are left, so the request for 0x100 is
    // shortened and the real count comes back in size. A start at the very end is an error
    // instead.
    NOR_ATOM rd{0x3FFFF0, 0x100, buf};
    ASSERT_EQ(ioc(fd_, IOCTL_NOR_READ, &rd), 0);
    EXPECT_EQ(rd.size, 16u);
    EXPECT_EQ(std::memcmp(buf, flash() + 0x3FFFF0, 16), 0);
    rd.base = 0x400000;
    EXPECT_EQ(ioc(fd_, IOCTL_NOR_READ, &rd), -ENXIO);
}

TEST_F(NvstoreTest, FlashWriteErasesTheSectorAndProgramsFromTheAddress) {
    ASSERT_EQ(up(), 0);
    // Only an erase can turn these zeros into ones, so the 0xFF bytes checked below prove that the
    // sector was erased first.
    std::memset(flash() + 0x10000, 0x00, 0x10000);  // a sector full of zeros
    const uint8_t data[5] = {1, 2, 3, 4, 5};
    // The data covers 0x101 to 0x105, but the chip takes 16-bit words, so the word at 0x100 has to
    // carry 0xFF in its first byte. The rest of the sector is lost to the erase: a caller that
    // wants to keep it must read it first and send it along.
    NOR_ATOM na{0x10101, 5, const_cast<uint8_t*>(data)};  // odd start, odd length
    ASSERT_EQ(ioc(fd_, IOCTL_NOR_WRITE, &na), 0);
    const uint8_t* s = flash() + 0x10000;
    EXPECT_EQ(std::memcmp(s + 0x101, data, 5), 0);
    for (uint32_t i = 0; i < 0x10000; i++)
        if (i < 0x101 || i >= 0x106) {
            ASSERT_EQ(s[i], 0xFF) << std::hex << i;
        }
    // words the erased flash already holds are not programmed
    const uint8_t ff[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    NOR_ATOM erased{0x20000, 4, const_cast<uint8_t*>(ff)};
    long ops = hk_flash_ops();
    ASSERT_EQ(ioc(fd_, IOCTL_NOR_WRITE, &erased), 0);
    // The one operation is the erase; the two words of 0xFFFF need none.
    EXPECT_EQ(hk_flash_ops(), ops + 1);

    std::vector<uint8_t> big(0x2001, 0x11);
    NOR_ATOM over{0x3F2000, 0x2001, big.data()};  // longer than the 8 KB sector
    EXPECT_EQ(ioc(fd_, IOCTL_NOR_WRITE, &over), -ESRCH);
    // 0x3F3000 + 0x1001 is 0x3F4001, one byte past the sector's end at 0x3F4000, where the backup
    // environment begins.
    NOR_ATOM past{0x3F3000, 0x1001, big.data()};  // runs past the sector it erases
    EXPECT_EQ(ioc(fd_, IOCTL_NOR_WRITE, &past), -ESRCH);
    NOR_ATOM end{0x400000, 1, big.data()};
    EXPECT_EQ(ioc(fd_, IOCTL_NOR_WRITE, &end), -ENXIO);
    // Lets no allocation pass and fails the next one.
    hk_kmalloc_fail(0, 1);
    EXPECT_EQ(ioc(fd_, IOCTL_NOR_WRITE, &na), -ENOMEM);
}

TEST_F(NvstoreTest, FlashFailuresAreReportedAndTheLiveBlockStays) {
    ASSERT_EQ(up(), 0);
    // The argument is how many flash operations still go through: 0 stops the erase already, and
    // -1 further down lifts the limit.
    hk_flash_stop_after(0);
    EXPECT_EQ(set("board_name", "woda"), -EIO);
    // The value served by the driver must not run ahead of the flash, so a failed save leaves the
    // old one in place.
    EXPECT_EQ(get("board_name"), "zelk");
    EXPECT_NE(hk_log().find("FLASH erase failed"), std::string::npos) << hk_log();
    const uint8_t data[2] = {0, 0};
    NOR_ATOM na{0x10000, 2, const_cast<uint8_t*>(data)};
    EXPECT_EQ(ioc(fd_, IOCTL_NOR_WRITE, &na), -EIO);
    hk_flash_stop_after(1);  // the erase goes through, the word does not
    EXPECT_EQ(ioc(fd_, IOCTL_NOR_WRITE, &na), -EIO);
    EXPECT_NE(hk_log().find("FLASH write failed"), std::string::npos);
    hk_flash_stop_after(-1);
    // one word that does not verify: logged, the words after it still written
    const uint8_t six[6] = {1, 2, 3, 4, 5, 6};
    NOR_ATOM one{0x20000, 6, const_cast<uint8_t*>(six)};
    hk_flash_fail_once(2);  // the erase, then the first word
    EXPECT_EQ(ioc(fd_, IOCTL_NOR_WRITE, &one), -EIO);
    // The failed word keeps its erased 0xFFFF and the next holds 3 and 4. The bytes FF FF 03 04,
    // read low byte first, give 0x0403FFFF.
    EXPECT_EQ(rd32(flash() + 0x20000), 0x0403FFFFu);
    EXPECT_EQ(flash()[0x20004], 5);
    EXPECT_EQ(flash()[0x20005], 6);
    // The first allocation passes and the second one fails.
    hk_kmalloc_fail(1, 1);  // the save's buffer
    EXPECT_EQ(set("board_name", "woda"), -ENOMEM);
    EXPECT_EQ(get("board_name"), "zelk");
}

TEST_F(NvstoreTest, OtherCommands) {
    ASSERT_EQ(up(), 0);
    // Ten registers, 4 bytes apart, get distinct values so that a swapped or skipped one shows.
    for (int i = 0; i < 10; i++) hk_reg_preset(HK_EMAC_PHYS + 4 * i, 0x1000u + i);
    uint32_t regs[10] = {};
    ASSERT_EQ(ioc(fd_, IOCTL_GET_EMAC_REG, regs), 0);
    for (int i = 0; i < 10; i++) EXPECT_EQ(regs[i], 0x1000u + i);
    // In this driver both erase commands report success without changing a byte of the flash; the
    // older variant does erase its backup sector.
    std::vector<uint8_t> before(flash(), flash() + HK_NOR_SIZE);
    EXPECT_EQ(ioc(fd_, IOCTL_ERASE_ENV, nullptr), 0);
    EXPECT_EQ(ioc(fd_, IOCTL_ERASE_BACKUP, nullptr), 0);
    EXPECT_EQ(std::memcmp(before.data(), flash(), HK_NOR_SIZE), 0);
    // Unknown commands are answered with EAGAIN, not with the usual ENOTTY.
    EXPECT_EQ(ioc(fd_, 8, nullptr), -EAGAIN);
    EXPECT_EQ(ioc(fd_, 0x1234, nullptr), -EAGAIN);
}

TEST_F(NvstoreTest, LoadRepairsThePrimaryFromANewerBackup) {
    ASSERT_EQ(up(), 0);
    ASSERT_EQ(set("board_name", "woda"), 0);
    hk_log_clear();
    ASSERT_EQ(reboot_env(), 0);
    EXPECT_NE(hk_log().find("bootenv:update current env with newer\n"), std::string::npos);
    // Only the 8192-byte block is copied; the backup's header has no place in the primary sector.
    EXPECT_EQ(std::memcmp(flash() + kTopPrimary, flash() + kTopBackup + 12, 8192), 0);
    hk_log_clear();
    ASSERT_EQ(reboot_env(), 0);  // both equal now: nothing to repair
    EXPECT_EQ(hk_log().find("update current env"), std::string::npos);

    // a primary with a bad CRC is left alone, the backup is used
    flash()[kTopPrimary + 100] ^= 0x01;
    // The copy is taken with the flipped bit in it, so the comparison after the load shows that
    // the driver did not repair the primary.
    std::vector<uint8_t> primary(flash() + kTopPrimary, flash() + kTopPrimary + 8192);
    ASSERT_EQ(reboot_env(), 0);
    EXPECT_EQ(std::memcmp(primary.data(), flash() + kTopPrimary, 8192), 0);
    fd_ = open_dev(NVSTORE_DEV_PATH);
    EXPECT_EQ(get("board_name"), "woda");
    // a backup with a bad CRC: the primary is used
    flash()[kTopPrimary + 100] ^= 0x01;
    // The primary's bit has just been flipped back, which makes its CRC right again. Offset 200
    // lies behind the 12-byte header, so here the backup's block is damaged and not its header.
    // The earlier repair put "woda" into the primary as well.
    flash()[kTopBackup + 200] ^= 0x01;
    ASSERT_EQ(reboot_env(), 0);
    fd_ = open_dev(NVSTORE_DEV_PATH);
    EXPECT_EQ(get("board_name"), "woda");
}

// A save cut by a power loss after each number of flash operations: the
// next load must find a valid environment, the old one or the new one.
TEST_F(NvstoreTest, PowerLossDuringASaveNeverLosesTheEnvironment) {
    ASSERT_EQ(up(), 0);
    long before = hk_flash_ops();
    ASSERT_EQ(set("probe", "new"), 0);
    // Measured on a complete save, so the cuts near the end follow the size of the environment.
    long full = hk_flash_ops() - before;  // erases and words of one save
    ASSERT_GT(full, 3);
    // two erases, the header's six words, the body's words
    for (long cut : {0L, 1L, 2L, 3L, 4L, 5L, 6L, 7L, 8L, 9L, 10L, full / 2, full - 2, full - 1, full}) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " of " + std::to_string(full));
        for (int fd : fds_) plat_dev_close(fd);
        fds_.clear();
        // Each round starts from a new default flash: the driver is unloaded and the file removed
        // before attach builds it again. Otherwise the "probe" saved by the round before would
        // hide a lost save.
        ASSERT_EQ(hk_module_unload("nvstore"), 0);
        hk_flash_detach();
        unlink(kTestFlash);
        attach();
        ASSERT_EQ(up(), 0);
        hk_flash_stop_after(cut);
        int rc = set("probe", "new");
        // The save succeeds only if its last operation went through; with full - 1 operations it
        // must report the failure.
        EXPECT_EQ(rc, cut >= full ? 0 : -EIO);
        // The reload stands for the power coming back. The save after it has to work even for a
        // cut of 0, so the stop must not hold any longer.
        ASSERT_EQ(reboot_env(), 0) << hk_log();
        fd_ = open_dev(NVSTORE_DEV_PATH);
        std::string v = get("probe");
        // A cut save leaves at most a backup whose block fails its check, and the load then falls
        // back to the primary, which the save does not touch. There "probe" was not yet set, so it
        // reads empty.
        EXPECT_EQ(v, cut >= full ? "new" : "");
        EXPECT_EQ(get("board_name"), "zelk");
        // and the next save works again
        ASSERT_EQ(set("probe", "again"), 0);
        ASSERT_EQ(reboot_env(), 0);
        fd_ = open_dev(NVSTORE_DEV_PATH);
        EXPECT_EQ(get("probe"), "again");
    }
}

TEST_F(NvstoreTest, LoadFailuresUndoWhatWasTaken) {
    // kmalloc_ok is the number of allocations that pass before one fails, so the number in the
    // message is one higher.
    struct {
        int kmalloc_ok;
        const char* text;
    } allocs[] = {{0, "bootenv:kmalloc(1) fail!\n"}, {1, "bootenv:kmalloc(2) fail!\n"},
                  {2, "bootenv:kmalloc(3) fail!\n"}};
    for (auto& c : allocs) {
        hk_log_clear();
        hk_kmalloc_fail(c.kmalloc_ok, 1);
        EXPECT_EQ(hk_module_load("nvstore"), -EINVAL);
        EXPECT_NE(hk_log().find(c.text), std::string::npos) << hk_log();
    }
    // Switched off again so that the next two loads get past their allocations and fail at the
    // mapping and at the registration.
    hk_kmalloc_fail(0, 0);
    hk_ioremap_fail(HK_NOR_PHYS);
    EXPECT_EQ(hk_module_load("nvstore"), -EINVAL);
    EXPECT_NE(hk_log().find("bootenv:ioremap(4) fail!\n"), std::string::npos);
    hk_chrdev_fail(NVSTORE_MAJOR);
    EXPECT_EQ(hk_module_load("nvstore"), -EINVAL);
    EXPECT_NE(hk_log().find("bootenv:registering fail!\n"), std::string::npos);
    // After five failed loads, three in kmalloc, one in ioremap and one in the registration,
    // nothing may still be held.
    EXPECT_EQ(hk_kmalloc_outstanding(), kmalloc_base_);
    EXPECT_EQ(hk_ioremap_outstanding(), ioremap_base_);

    hk_flash_detach();
    unlink(kTestFlash);
    attach(HK_LAYOUT_BLANK);
    EXPECT_EQ(hk_module_load("nvstore"), -EINVAL);
    EXPECT_NE(hk_log().find("bootenv:no valid env data!\n"), std::string::npos);
    // a backup header in one of the first two sectors is not taken
    std::vector<uint8_t> img;
    hk_flash_default_image(&img, HK_LAYOUT_TOPBOOT);
    // Header and block are good in themselves; only their place, the second 64 KB sector, makes
    // the load refuse them.
    std::memcpy(flash() + 0x10000, img.data() + kTopBackup, 12 + 8192);
    EXPECT_EQ(hk_module_load("nvstore"), -EINVAL);
    // the older layout is found by its backup header
    std::memset(flash(), 0xFF, HK_NOR_SIZE);
    hk_flash_default_image(&img, HK_LAYOUT_OLD);
    std::memcpy(flash(), img.data(), HK_NOR_SIZE);
    hk_log_clear();
    EXPECT_EQ(up(), 0);
    // The header is found at 0x40000; the primary lies one 64 KB sector below it and the MAC
    // sector one further down.
    EXPECT_NE(hk_log().find("sect(mac:0x20000, env:0x30000, env_back:0x40000)"), std::string::npos);
}

TEST_F(NvstoreTest, OlderVariantServesTheAddressCommandsOnFixedSectors) {
    hk_flash_detach();
    unlink(kTestFlash);
    attach(HK_LAYOUT_OLD);
    ASSERT_EQ(load("nvstoreold"), 0);
    EXPECT_NE(hk_log().find("bootenv:installed(env_second, rmii)\n"), std::string::npos) << hk_log();
    EXPECT_NE(hk_log().find("magicI(3355aacc), magicII(ccaa5533)"), std::string::npos);
    fd_ = open_dev(NVSTORE_DEV_PATH);
    ASSERT_GE(fd_, 0);
    ENV_ADDR ea{};
    hk_log_clear();
    ASSERT_EQ(ioc(fd_, IOCTL_GET_IP, &ea), 0);
    EXPECT_NE(hk_log().find("cmd :: 0, ENV_MODE_MII = 8, env_mode = 6\n2. ip4->addr : c0a80114\n"),
              std::string::npos)
        << hk_log();
    ea.u.iprmii.addr1.ipaddr = ip(10, 1, 1, 99);
    ASSERT_EQ(ioc(fd_, IOCTL_SET_IP, &ea), 0);
    // Only ipaddr1 was changed, yet the gateway of the same set comes after it as the last entry.
    EXPECT_EQ(block_vars(flash() + kOldBackup + 12).back(), "gatewayip1=10.1.1.1");
    EVM_ATOM a{};
    // The newer driver serves these four commands; here they count as unknown.
    for (unsigned long cmd : {IOCTL_GET_ENV, IOCTL_SET_ENV, IOCTL_NOR_READ, IOCTL_GET_EMAC_REG})
        EXPECT_EQ(ioc(fd_, cmd, &a), -EAGAIN) << cmd;
    // the erase commands erase the backup sector; the next load takes the primary
    ASSERT_EQ(ioc(fd_, IOCTL_ERASE_BACKUP, nullptr), 0);
    for (uint32_t i = 0; i < 0x10000; i++) ASSERT_EQ(flash()[kOldBackup + i], 0xFF) << i;
    hk_log_clear();
    ASSERT_EQ(reboot_env("nvstoreold"), 0);
    // With no header in the backup sector the load takes the primary, which it reports as
    // env_first.
    EXPECT_NE(hk_log().find("installed(env_first, rmii)"), std::string::npos);
    fd_ = open_dev(NVSTORE_DEV_PATH);
    ASSERT_EQ(ioc(fd_, IOCTL_GET_IP, &ea), 0);
    EXPECT_EQ(ea.u.iprmii.addr1.ipaddr, ip(10, 1, 1, 20));  // the change never reached the primary
    ea.u.iprmii.addr1.ipaddr = ip(10, 1, 1, 98);
    EXPECT_EQ(ioc(fd_, IOCTL_SET_IP, &ea), 0);
    // A save needs no valid backup to start from: it builds header and block anew in the erased
    // sector.
    EXPECT_TRUE(block_crc_ok(flash() + kOldBackup + 12));
}

}  // namespace
