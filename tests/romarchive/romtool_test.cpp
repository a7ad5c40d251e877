// The off-board archive builder: archives from a list of files, signed with
// a given key (or the development key), applied by the board.
#include <gtest/gtest.h>

#include "hosted/romtool/romtool.h"
#include "hosted/sandbox/sandbox.h"
#include "rom_support.h"
#include "web/rom_archive.h"

namespace {

TEST(RomTool, BuildsSignedArchivesTheBoardApplies) {
    trust_only({&board_key()});
    // The tool signs with the private half of the key whose public half was just made the only
    // trusted one, so the archive built here should verify on the board.
    board_key().write_private("/tmp/tool-key.pem");
    mkdir("/tmp/tool", 0755);
    write_file("/tmp/tool/resolv.conf", "nameserver 10.1.1.1\n");
    write_file("/tmp/tool/big.conf", std::string(50000, 'z'));
    write_file("/tmp/tool/drv.ko", "driver");
    // The list mixes a comment line, padding around an entry, a type given by name and one given
    // by number, and the two options gz and dev.
    write_file("/tmp/tool/list", "# entries\netc:/tmp/tool/resolv.conf\n  6:/tmp/tool/big.conf:gz  \n"
                                 "dev:/tmp/tool/drv.ko:dev=0.0.240.3\n");
    // Copies left by an earlier run would let the reads below pass even if the apply wrote
    // nothing.
    for (const char* p : {"/etc/resolv.conf", "/etc/big.conf", "/home/drv.ko"}) unlink(p);
    ASSERT_EQ(romtool_run({"-o", "/tmp/tool.rom", "-k", "/tmp/tool-key.pem", "-l", "/tmp/tool/list"}), 0);
    std::string a = read_file("/tmp/tool.rom");
    // The entry count is the big-endian 16-bit value at offset 16, behind the magic and its zero
    // padding. The signature is an entry of its own, so 3 listed files give 4.
    EXPECT_EQ(merge_be16(reinterpret_cast<const uint8_t*>(a.data()) + 16), 4) << "three entries and the signature";
    ASSERT_EQ(DeMergeFile("/home/http", "/tmp/tool.rom", 0), 1);
    EXPECT_EQ(read_file("/etc/resolv.conf"), "nameserver 10.1.1.1\n");
    EXPECT_EQ(read_file("/etc/big.conf"), std::string(50000, 'z'));
    EXPECT_EQ(read_file("/home/drv.ko"), "driver");
    EXPECT_TRUE(exists("/dev/drvc"));
    // Stored as it is, the big file alone would take 50000 bytes, so a smaller archive proves the
    // compression.
    EXPECT_LT(a.size(), 50000u) << "the big file went in compressed";

    // unsigned, or signed with the development key the test board does not trust
    ASSERT_EQ(romtool_run({"-o", "/tmp/tool.rom", "--unsigned", "etc:/tmp/tool/resolv.conf"}), 0);
    EXPECT_EQ(DeMergeFile("/home/http", "/tmp/tool.rom", 0), 0);
    ASSERT_EQ(romtool_run({"-o", "/tmp/tool.rom", "etc:/tmp/tool/resolv.conf"}), 0);
    EXPECT_EQ(DeMergeFile("/home/http", "/tmp/tool.rom", 0), 0);
    // Only the trusted keys file changes here. The archive just refused is applied again
    // untouched, so the differing result comes from the key alone.
    write_file(MERGE_TRUSTED_KEYS_PATH, hb_dev_rom_public_key());
    EXPECT_EQ(DeMergeFile("/home/http", "/tmp/tool.rom", 0), 1) << "a hosted board trusts the development key";
}

TEST(RomTool, RefusesBadEntries) {
    write_file("/tmp/tool-a", "a");
    // Each row should fail on its arguments, with status 1. The long name has 21 characters, one
    // more than the 20-byte name field holds.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"etc:/tmp/tool-a"},                                          // no output
             {"-o", "/tmp/x.rom", "bogus:/tmp/tool-a"},                    // unknown type
             {"-o", "/tmp/x.rom", "etc:/tmp/tool-a:dev=1.2.3.4"},          // dev numbers off a dev entry
             {"-o", "/tmp/x.rom", "dev:/tmp/tool-a:gz"},                   // size and numbers share bytes
             {"-o", "/tmp/x.rom", "app:/tmp/tool-a:name=01234567890123456789x"},
             {"-o", "/tmp/x.rom", "etc:/tmp/tool-a:what"},
         })
        EXPECT_EQ(romtool_run(args), 1) << args.back();
    // These arguments are well formed but the input can't be read, which gives status 2 instead of
    // 1.
    EXPECT_EQ(romtool_run({"-o", "/tmp/x.rom", "etc:/tmp/missing"}), 2);
    EXPECT_FALSE(exists("/tmp/x.rom"));
    EXPECT_EQ(romtool_run({"-o", "/tmp/x.rom", "-k", "/tmp/tool-a", "etc:/tmp/tool-a"}), 2) << "not a key";
    EXPECT_FALSE(exists("/tmp/x.rom"));
}

TEST(RomTool, FirstFlashTrustsTheRepositoryDevelopmentKey) {
    FILE* f = std::fopen(ZELK_DEV_ROM_KEY_PATH, "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY* k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(k, nullptr);
    std::string pub = public_pem_of(k);
    EVP_PKEY_free(k);
    // A search, not a comparison, as the built-in text may hold more than this one PEM block.
    EXPECT_NE(std::string(hb_dev_rom_public_key()).find(pub), std::string::npos);
    // a fresh root gets it, a board with its own keys keeps them
    mkdir("/tmp/fresh", 0755);
    mkdir("/tmp/fresh/home", 0755);
    std::string path = std::string("/tmp/fresh") + MERGE_TRUSTED_KEYS_PATH;
    // A key file left by an earlier run would be kept by the install, and the fresh case would go
    // untested.
    unlink(path.c_str());
    ASSERT_EQ(hb_install_dev_rom_key("/tmp/fresh"), 0);
    EXPECT_EQ(read_file(path), hb_dev_rom_public_key());
    write_file(path, "own keys");
    // Keeping an existing file counts as success, so the status is 0 in both cases and only the
    // content tells them apart.
    ASSERT_EQ(hb_install_dev_rom_key("/tmp/fresh"), 0);
    EXPECT_EQ(read_file(path), "own keys");
}

}  // namespace
