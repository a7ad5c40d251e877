// Print and input lines.
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "core/li_lines.h"
#include "core/lines.h"
#include "tests/lines/lines_fixture.h"

namespace {
// Every test takes lines of its own: lines are never closed by the board.
struct PrintOnFake {
    // The caller picks the print line number, while the COMM line is whichever user line is free
    // at that moment.
    FakeLine f;
    int prn;
    PrintOnFake(int line, uint32_t qsize) : prn(line) {
        lines_setup();
        fake_open(&f, COMM_Get_Line_Free());
        EXPECT_EQ(LI_OpenPrint(prn, f.line, qsize, 1), 0);
    }
    ~PrintOnFake() {
        // Closing runs in the reverse order of opening, so the print line is gone before the COMM
        // line it was opened on.
        LI_ClosePrint(prn);
        fake_close(&f);
    }
};
}  // namespace

TEST(PrintLines, FullQueueCutsWithOverflowMarkOrDrops) {
    PrintOnFake p(5, 1000);
    std::string big(900, 'a'), more(150, 'b');
    EXPECT_EQ(LI_PutStringPrn(5, big.data(), 900), 900);
    // 1000 - 900 leaves 100 bytes of room, so 150 bytes are cut to 97 of text plus the 3-byte
    // overflow mark.
    EXPECT_EQ(LI_PutStringPrn(5, more.data(), 150), 100);
    uint8_t buf[LI_TEXT_MAX];
    // Each put is one message and each get returns one whole message, so the two texts come back
    // separately.
    EXPECT_EQ(LI_GetStringPrn(5, buf), 900);
    ASSERT_EQ(LI_GetStringPrn(5, buf), 100);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 100), std::string(97, 'b') + "~\n\r");

    EXPECT_EQ(LI_PutStringPrn(5, big.data(), 900), 900);
    // 900 + 98 = 998 fits without a cut. The 2 bytes left are fewer than the overflow mark needs,
    // so the next text is dropped whole.
    EXPECT_EQ(LI_PutStringPrn(5, more.data(), 98), 98);
    EXPECT_EQ(LI_PutStringPrn(5, more.data(), 5), 0) << "2 bytes of room: nothing";
    EXPECT_EQ(LI_PutCharPrn(9, 'x'), -1) << "closed line";
}

// A one-character write that waits for room holds up only itself: the
// line's other writers go on meanwhile.
TEST(PrintLines, CharacterWaitingForRoomHoldsUpNoOtherWriter) {
    PrintOnFake p(7, 16);  // room for 16 one-byte texts
    for (int i = 0; i < 16; i++) ASSERT_EQ(LI_PutCharPrn(7, 'a'), 1);
    std::atomic<long> tid{0};
    std::thread waiting([&] {
        // The id is published before the blocking call. Zero means the thread has not started yet.
        tid = syscall(SYS_gettid);
        EXPECT_EQ(LI_PutCharPrn(7, 'b'), 1);
    });
    // Until the writer sleeps in its send.
    auto in_send = [&] {
        // This file begins with the number of the system call a blocked thread is in. For a
        // running thread it holds a word instead, so the extraction fails and the poll goes on.
        std::ifstream f("/proc/self/task/" + std::to_string(tid.load()) + "/syscall");
        long nr = -1;
        return tid != 0 && (f >> nr) && nr == SYS_msgsnd;
    };
    ASSERT_TRUE(wait_until(in_send));
    auto other = std::async(std::launch::async, [] { return LI_PutStringPrn(7, "xyz", 3); });
    // The outcome is only recorded here and checked after the join. Failing at once would leave
    // the writer blocked and destroy a joinable thread, which ends the process.
    const bool went_on = other.wait_for(std::chrono::milliseconds(kTestWaitMs)) == std::future_status::ready;
    uint8_t buf[LI_TEXT_MAX];
    EXPECT_EQ(LI_GetStringPrn(7, buf), 1);  // room for the waiting writer
    waiting.join();
    EXPECT_TRUE(went_on);
    EXPECT_EQ(other.get(), 0) << "no room: the text is dropped, not waited for";
}

TEST(PrintLines, ConsoleTextIsCutTo2048AndDroppedWhileClosed) {
    lines_setup();
    if (LI_GetPrintLine(0) < 0) {
        EXPECT_EQ(mt_printf("early\r\n"), 0) << "dropped before the lines are open";
    }
    PrintOnFake p(0, 16384);
    std::string s(3000, 'z');
    // The result is the length after the cut, not the 3000 asked for, and the formatted and the
    // plain path share the same limit.
    EXPECT_EQ(mt_printf("%s", s.c_str()), LI_TEXT_MAX);
    EXPECT_EQ(LI_PutStringPrn(0, s.data(), 3000), LI_TEXT_MAX);
    EXPECT_EQ(ht_printf("x"), 0) << "print line 2 is closed";
}

TEST(PrintLines, PumpMovesSevenMessagesPerLinePerCallAndHoldsDisabledLines) {
    PrintOnFake p(6, 16384);
    for (int i = 0; i < 8; i++) ASSERT_EQ(LI_PutStringPrn(6, std::to_string(i).c_str(), 1), 1);
    // The first call moves messages 0 to 6 and leaves the eighth for the second call. The result
    // is 1 while something moved and 0 once nothing did, which is what pump_print loops on.
    EXPECT_EQ(LI_PrintAll(), 1);
    EXPECT_EQ(p.f.take(), "0123456");
    EXPECT_EQ(LI_PrintAll(), 1);
    EXPECT_EQ(p.f.take(), "7");
    EXPECT_EQ(LI_PrintAll(), 0);

    // Holding goes by the COMM line's number, not the print line's. The text stays queued and
    // LI_PrintAll answers 0, so a loop on it does not spin.
    LI_DisablePrintLine(p.f.line, 0);
    LI_PutStringPrn(6, "held", 4);
    EXPECT_EQ(LI_PrintAll(), 0);
    EXPECT_EQ(p.f.take(), "");
    LI_EnablePrintLine(p.f.line, 0);
    pump_print();
    EXPECT_EQ(p.f.take(), "held");
}

TEST(PrintLines, MovesKeepOneBackup) {
    PrintOnFake p(7, 1024);
    EXPECT_EQ(LI_ChangePrintLine(8, 3), -1) << "closed line";
    EXPECT_EQ(LI_GetPrintLine(8), -1);
    // A move returns the COMM line it leaves. The first move backs up the fake line, and the
    // second overwrites that backup with 3, so recovering leads to 3 and never back to the fake
    // line.
    EXPECT_EQ(LI_ChangePrintLine(7, 3), p.f.line);
    EXPECT_EQ(LI_ChangePrintLine(7, 4), 3);
    LI_RecoverBackupPrintLine();
    EXPECT_EQ(LI_GetPrintLine(7), 3) << "only the second backup is kept";
    LI_RecoverBackupPrintLine();
    EXPECT_EQ(LI_GetPrintLine(7), 3);
}

TEST(PrintLines, QueuesAreOwnerOnlyAndKeysCountUp) {
    PrintOnFake p(4, 1024);
    msqid_ds ds;
    ASSERT_EQ(msgctl(g_PrnDrv[4].qid, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.msg_perm.mode & 0777, 0600u);
    EXPECT_EQ(ds.msg_qbytes, 1024u);
    // The upper 16 bits of a key are fixed and only the lower 16 count, so the comparison masks
    // the counter out.
    EXPECT_EQ(static_cast<uint32_t>(ds.msg_perm.__key) & 0xFFFF0000u, LI_KEY_BASE);

    uint32_t k = seed_genMsgKey();
    EXPECT_EQ(seed_genMsgKey(), LI_KEY_BASE | ((k + 1) & 0xFFFF));
    // The low part has 65536 values, so this loop reaches the last one after at most that many
    // calls.
    while ((k = seed_genMsgKey()) != (LI_KEY_BASE | 0xFFFF)) {
    }
    EXPECT_EQ(seed_genMsgKey(), LI_KEY_BASE) << "low part wraps to 0";
}

TEST(InputLines, OneAcceptingLinePerCommLine) {
    lines_setup();
    FakeLine f, g;
    fake_open(&f, COMM_Get_Line_Free());
    fake_open(&g, COMM_Get_Line_Free());
    ASSERT_EQ(LI_OpenInput(8, f.line, 1024, 1), 0);
    EXPECT_EQ(LI_OpenInput(9, f.line, 1024, 1), -1);
    EXPECT_EQ(LI_OpenInput(8, g.line, 1024, 1), -1) << "already open";
    ASSERT_EQ(LI_OpenInput(9, g.line, 1024, 1), 0);
    // A refused move must leave the line where it was, which the next check confirms.
    EXPECT_EQ(LI_ChangeIputLine(9, f.line), -1);
    EXPECT_EQ(LI_GetIputLine(9), g.line);
    EXPECT_EQ(LI_LockInputLine(8), 0);
    EXPECT_EQ(LI_ChangeIputLine(7, f.line), LI_INP_CLOSED);
    LI_CloseInput(8);
    LI_CloseInput(9);
    fake_close(&f);
    fake_close(&g);
}

TEST(InputLines, ClosedEmptyAndNotAcceptedBytes) {
    lines_setup();
    FakeLine f;
    fake_open(&f, COMM_Get_Line_Free());
    uint8_t b;
    EXPECT_EQ(LI_GetCharInput(7, &b), LI_INP_CLOSED);
    EXPECT_EQ(LI_PutCharInput(7), LI_INP_CLOSED);
    ASSERT_EQ(LI_OpenInput(7, f.line, 1024, 1), 0);
    EXPECT_EQ(LI_GetCharInput(7, &b), -1);
    EXPECT_EQ(LI_GetCharInput(12, &b), -1);

    LI_ChangeInputState(7, 1, 0, 1, 1);  // accept off
    f.feed("x");
    // The answer 0 means nothing was queued, yet the byte has left the COMM line. That is why only
    // 'y' can be read later.
    EXPECT_EQ(LI_PutCharInput(7), 0);
    LI_ChangeInputState(7, 0, 1, 0, 0);  // accept on
    f.feed("y");
    EXPECT_EQ(LI_PutCharInput(7), 1);
    ASSERT_EQ(LI_GetCharInput(7, &b), 0);
    EXPECT_EQ(b, 'y') << "a byte taken while not accepting is lost";
    EXPECT_EQ(LI_GetCharInput(7, &b), -1);

    // Moving the line to another COMM line discards what the old one typed.
    f.feed("old");
    pump_input(7, &f);
    // A reader notes the move count first and passes it with each read. The read before the move
    // gets 'o'; the move throws away "ld", and the old count then yields -4 instead of a plain
    // "empty".
    uint32_t moves = LI_GetInputMoves(7);
    EXPECT_EQ(LI_GetCharInputSince(7, &b, moves), 0);
    EXPECT_EQ(LI_ChangeIputLine(7, 0), f.line);
    EXPECT_EQ(LI_GetCharInput(7, &b), -1);
    EXPECT_EQ(LI_GetCharInputSince(7, &b, moves), -4);
    LI_CloseInput(7);
    fake_close(&f);
}

TEST(InputLines, PasteIntoFullQueueDropsInsteadOfWaiting) {
    lines_setup();
    FakeLine f;
    fake_open(&f, COMM_Get_Line_Free());
    ASSERT_EQ(LI_OpenInput(6, f.line, 16, 1), 0);  // blocking flag set
    f.feed(std::string(1024, 'p'));
    int queued = 0;
    // Every byte is its own message, so 16 calls queue one each and the other 1008 take a byte and
    // drop it. A put that waited for room would hang here, since nobody reads meanwhile.
    for (int i = 0; i < 1024; i++) queued += LI_PutCharInput(6) == 1;
    EXPECT_EQ(queued, 16);
    EXPECT_EQ(f.pending(), 0u);
    uint8_t b;
    int got = 0;
    while (LI_GetCharInput(6, &b) == 0) got++;
    EXPECT_EQ(got, 16);
    LI_CloseInput(6);
    fake_close(&f);
}
