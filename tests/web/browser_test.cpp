// A walk through the board's web pages in a real browser: Debian's headless
// chromium, driven by chromedriver through python3-selenium, in the hosted
// board's network namespace against its web port. The walk (walkthrough.py)
// checks the index, a setting read back, a new password and the login page,
// wrong and right passwords, greeting deletion with its confirm, the log
// view and logout; its screenshot of the log view is kept in the build tree.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/config.h"
#include "tests/support/board.h"
#include "tests/web/web_support.h"

namespace fs = std::filesystem;
using namespace webt;

namespace {

std::string fault_record(int i) {
    return "=== Fault Time : 2026-12-2" + std::to_string(i) + " 10:00\n\rpid " + std::to_string(i) +
           " zelk\n\rlast line " + std::to_string(i) + "\n";
}

TEST(Browser, WalkThroughTheBoardsPages) {
    for (const char* p : {"/usr/lib/chromium/chromium", "/usr/bin/chromedriver", "/usr/bin/python3"})
        ASSERT_EQ(access(p, X_OK), 0) << p << " is missing (scripts/bootstrap.sh installs it)";
    ASSERT_TRUE(file_exists("/usr/lib/python3/dist-packages/selenium/__init__.py"))
        << "python3-selenium is missing (scripts/bootstrap.sh installs it)";

    // The driver reaches chromedriver as "localhost": the test's own board
    // root has no hosts file of its own.
    if (!file_exists("/etc/hosts")) write_file("/etc/hosts", "127.0.0.1 localhost\n::1 localhost\n");

    char dir[] = "/tmp/board-browser-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string state = std::string(dir) + "/state";
    fs::create_directories(state + "/nand/mnt/nand1/stg");
    fs::create_directories(state + "/root");
    for (const char* g : {"1_5", "2_3", "2_9"}) write_file(state + "/nand/mnt/nand1/stg/" + g + ".sys", "voice");
    write_file(state + "/root/fault_log.txt", fault_record(1) + fault_record(2));
    const std::string work = std::string(dir) + "/browser";
    fs::create_directories(work + "/fc-cache");
    write_file(work + "/fonts.conf",
               "<?xml version=\"1.0\"?><fontconfig><dir>/usr/share/fonts</dir><cachedir>" + work +
                   "/fc-cache</cachedir></fontconfig>\n");

    TestBoard b;
    std::string err;
    ASSERT_TRUE(start_web_board(b, state, &err)) << err;

    const std::string shot = std::string(ZELK_BIN_DIR) + "/tests/web-walkthrough.png";
    std::error_code ec;
    fs::remove(shot, ec);
    int rc = hb_run_in_netns(b.hb().board_netns,
                             {"/usr/bin/env", "HOME=" + work, "FONTCONFIG_FILE=" + work + "/fonts.conf",
                              "/usr/bin/python3", std::string(ZELK_SOURCE_DIR) + "/tests/web/walkthrough.py",
                              "http://127.0.0.1", shot, work});
    EXPECT_EQ(rc, 0) << "the walk failed (its steps are on standard error); chromedriver's log: "
                     << read_file(work + "/chromedriver.log").substr(0, 12000);
    EXPECT_TRUE(file_exists(shot));
    b.stop();

    // What the walk changed stays on the board.
    EXPECT_FALSE(file_exists(state + "/nand/mnt/nand1/stg/2_3.sys"));
    EXPECT_TRUE(file_exists(state + "/nand/mnt/nand1/stg/2_9.sys"));
    fs::remove_all(dir, ec);
}

}  // namespace
