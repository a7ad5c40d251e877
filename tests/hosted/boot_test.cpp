// Boots hosted boards end to end.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>

#include "tests/support/board.h"

// Each test starts a board through TestBoard, waits for text in its output or status and stops it
// again; one test instead runs the program directly and expects a refusal. Some boards run the
// real program, others FAKE_ZELK, which prints what it sees of its surroundings. Output arrives
// while the board runs, so a test first waits for a late line and then searches one copy of the
// output for the earlier ones.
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
    // Standard error is merged into the pipe, so the message is found whichever stream it is
    // printed on.
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    // The status is that of the program, the shell's last command. The output has to be read to
    // its end before this call.
    int st = pclose(p);
    EXPECT_NE(WEXITSTATUS(st), 0);
    EXPECT_NE(out.find("zelk-board"), std::string::npos) << out;
}

TEST(HostedBoot, BoardRootHasTheBoardsPathsAndPartitionsAreKept) {
    std::string state = "/tmp/board-keep";
    {
        // The inner scope destroys the board before the state directory is examined.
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
    // The second path checks the flash partition's directory, which is kept under nand and not
    // under root.
    EXPECT_EQ(stat((state + "/nand/mnt/nand21").c_str(), &st), 0);
    EXPECT_EQ(stat((state + "/root/.zelk_sandbox").c_str(), &st), 0);
}

// The fake program reboots once by itself, so this output covers two boots of one board.
TEST(HostedSandbox, BoardSeesItsOwnWorldRebootsAndKeepsItsPartitions) {
    TestBoard b;
    b.options().zelk_path = FAKE_ZELK;
    b.options().tick_ms = 2;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    ASSERT_TRUE(b.wait_output("rebooting\n"));
    ASSERT_TRUE(b.wait_status("restart"));
    // Only the second boot prints this, after its other reports, so the copy taken next holds all
    // the lines checked below.
    ASSERT_TRUE(b.wait_output("ttyS0 tty\n")) << b.output();
    std::string out = b.output();
    EXPECT_NE(out.find("fake boot 2\n"), std::string::npos);
    EXPECT_NE(out.find("hostname zelk\n"), std::string::npos);
    for (const char* i : {"eth0", "wan0", "eth1"})
        EXPECT_NE(out.find(std::string("if ") + i + " yes\n"), std::string::npos) << i;
    EXPECT_NE(out.find("nand31 yes\n"), std::string::npos);
    // 98304 KiB is 96 MiB, computed by the fake from the block count and block size of the mounted
    // file system.
    EXPECT_NE(out.find("nand21 kib 98304\n"), std::string::npos) << out;
    // The value comes from tick_ms above, handed to the program in its environment.
    EXPECT_NE(out.find("tick 2\n"), std::string::npos);
    EXPECT_NE(out.find("host root hidden\n"), std::string::npos);
    EXPECT_NE(out.find("nand kept\n"), std::string::npos);
    // The serial cable works both ways.
    EXPECT_TRUE(b.wait_console("console hello"));
    EXPECT_TRUE(b.type("x\n"));
    EXPECT_TRUE(b.wait_output("serial got x"));
    b.stop();
}

TEST(HostedSandbox, SecondFlashIsALauncherOption) {
    TestBoard b;
    b.options().zelk_path = FAKE_ZELK;
    b.options().second_flash = false;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    // The fake prints this right after its nand31 line, so that line is already in the output.
    ASSERT_TRUE(b.wait_output("nand21 kib"));
    EXPECT_NE(b.output().find("nand31 no\n"), std::string::npos) << b.output();
    b.stop();
}

TEST(HostedSandbox, ControlBoardNamespaceReachesTheBoard) {
    TestBoard b;
    b.options().zelk_path = FAKE_ZELK;
    std::string err;
    ASSERT_TRUE(b.start(&err)) << err;
    // Waits for the second boot, so that the fake's own reboot does not fall into the middle of
    // the network set-up.
    ASSERT_TRUE(b.wait_output("ttyS0 tty"));
    const std::string ipcmd = "/usr/sbin/ip";
    ASSERT_EQ(hb_run_in_netns(b.hb().board_netns, {ipcmd, "addr", "add", "10.1.1.2/24", "dev", "eth0"}), 0);
    ASSERT_EQ(hb_run_in_netns(b.hb().ctl_netns, {ipcmd, "addr", "add", "10.1.1.1/24", "dev", "tarn0"}), 0);
    // A datagram from the control board's side reaches a socket of the board's.
    int rx = hb_socket_board(&b.hb(), AF_INET, SOCK_DGRAM, 0);
    int tx = hb_socket_ctl(&b.hb(), AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5588);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // The structure that held the bound address now becomes the destination; its port 5588 stays.
    inet_pton(AF_INET, "10.1.1.2", &a.sin_addr);
    ASSERT_EQ(sendto(tx, "hi", 2, 0, reinterpret_cast<sockaddr*>(&a), sizeof a), 2);
    // Without a limit, a lost datagram would block the test for good; after 30 s recvfrom fails
    // instead.
    timeval tv{30, 0};
    setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[8];
    sockaddr_in from{};
    socklen_t fl = sizeof from;
    ASSERT_EQ(recvfrom(rx, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl), 2);
    char txt[32];
    inet_ntop(AF_INET, &from.sin_addr, txt, sizeof txt);
    // The sender was never bound, so its address shows that the datagram left through the control
    // board's interface.
    EXPECT_STREQ(txt, "10.1.1.1");
    close(rx);
    close(tx);
    b.stop();
}
