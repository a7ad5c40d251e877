// Boots hosted boards end to end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/board.h"

TEST(HostedBoot, StartsPrintsBannerAndStops) {
    TestBoard b;
    b.options().tick_ms = 1;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    EXPECT_TRUE(b.wait_output("zelk start    ::"));
    EXPECT_TRUE(b.wait_output("\r\n\r\n" + std::string(61, '*') + "\r\n"));
    EXPECT_TRUE(b.wait_status("boot 1"));
    b.stop();
}

TEST(HostedBoot, ProgramRefusesToRunOutsideABoardSandbox) {
    // Here the test's own sandbox token is not the program's.
    std::string cmd = std::string("ZELK_SANDBOX=wrong ") + ZELK_BIN_DIR + "/zelk 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    int st = pclose(p);
    EXPECT_NE(WEXITSTATUS(st), 0);
    EXPECT_NE(out.find("zelk-board"), std::string::npos) << out;
}

TEST(HostedBoot, BoardRootHasTheBoardsPathsAndPartitionsAreKept) {
    std::string state = "/tmp/board-keep";
    {
        TestBoard b;
        b.options().state_dir = state;
        b.options().tick_ms = 1;
        std::string err;
        ASSERT_TRUE(b.start(&err)) << err;
        ASSERT_TRUE(b.wait_status("boot 1"));
        // The board's partitions are mounted only inside its namespace; the
        // state dir gets them back when it stops.
        std::ofstream(state + "/root/home/config1") << "x";
        b.stop();
    }
    struct stat st;
    EXPECT_EQ(stat((state + "/root/home/config1").c_str(), &st), 0);
    EXPECT_EQ(stat((state + "/nand/mnt/nand21").c_str(), &st), 0);
    EXPECT_EQ(stat((state + "/root/.zelk_sandbox").c_str(), &st), 0);
}
