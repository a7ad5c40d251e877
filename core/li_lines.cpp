// Print and input lines: numbered console channels over private System V
// message queues, drained and filled by the line monitor; the console print
// functions; the console start-up thread.
#include "core/li_lines.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/board.h"
#include "core/comm_lines.h"
#include "core/lines.h"
#include "core/lm_monitor.h"
#include "maint/maint_services.h"

// Carries console text and typed bytes over System V message queues, one queue for each open line,
// so that printing threads do not write to the COMM device themselves. LI_PutStringPrn and
// LI_PutCharPrn queue output; LI_PrintAll takes it out and writes it to the COMM line that the
// print line points to at that moment. Input goes the other way: LI_PutCharAll moves bytes from
// the COMM lines into the input queues, and LI_GetCharInput hands them to a reader. The line
// tables are shared by all these threads and must be initialized before a line is opened, as
// Init_Task does.
LiPrnDrv g_PrnDrv[LI_LINES];
LiInpDrv g_InpDrv[LI_LINES];
pthread_t tskINIT;
std::atomic<int> g_CntWaitInitComp{0};
std::atomic<int> g_CntWaitDspDetect{0};
int g_siMaxCall = 8;

namespace {
// Guards both counters below, because lines and monitor queues may be created from different
// threads.
std::mutex mtxSeed;
uint32_t g_seedMsgId = 1;
// Starts at 1 because msgsnd accepts only message types greater than zero.
long g_seedMsgType = 1;
// Guards changes to the print table. Open and close take it first and the line's own lock second;
// taking them the other way round elsewhere could deadlock.
std::mutex smPrn;
// Guards changes to the input table. It is not recursive, and LI_GetCharInputSince holds it while
// calling LI_GetCharInput, so LI_GetCharInput must not take it.
std::mutex smInp;

// UDP trace hooks: trace stays off.
struct UdpTrc {
    int32_t enabled;
    int32_t sock;
};
UdpTrc gUdpTrc{0, -1};
int piUdpTrc = -1;
long piTypeUdpTrc = 0;
constexpr uint32_t kUdpTrcBytes = 160;

sem_t smInitComp;
sem_t smDspDetect;
// Set once both semaphores exist. A thread that asks to wait earlier returns at once instead of
// touching a semaphore that is not initialized.
std::atomic<bool> g_blInitSemReady{false};
std::atomic<bool> g_blInitDone{false};

// Main-control queue of the alternative entry.
std::atomic<int> qMainControl{-1};
long qTypeMainControl = 0;
constexpr uint8_t kMainCtlInterrupt = 3;
constexpr uint8_t kMainCtlInitDone = 0xFE;

// Texts taken from one print line in one pass, so that a busy line cannot keep the others waiting.
constexpr int kPumpBatch = 7;
const char kOverflowMark[3] = {'~', '\n', '\r'};

struct LineSpec {
    bool print;
    int line;
    uint32_t qsize;
};
constexpr LineSpec kDefaultLines[] = {
    {true, 0, 16384}, {false, 0, 1024}, {true, 1, 32768}, {true, 2, 16384}, {true, 3, 32768},
};

bool prn_open(int line) {
    return line >= 0 && line < LI_LINES && g_PrnDrv[line].comm.load() != LI_PRN_CLOSED;
}
bool inp_open(int line) {
    return line >= 0 && line < LI_LINES && g_InpDrv[line].comm.load() != LI_INP_CLOSED;
}

// The calling thread's output tied to an input line (LI_TieOutput).
struct OutputTie {
    int prn = -1;
    int inp = -1;
    uint32_t moves = 0;
};
thread_local OutputTie t_tie;

bool tie_allows(int line) {
    if (t_tie.prn != line) return true;
    return inp_open(t_tie.inp) && g_InpDrv[t_tie.inp].moves.load() == t_tie.moves;
}

// Free bytes of a print line's queue; -1 when its status cannot be read.
long prn_room(const LiPrnDrv& p) {
    msqid_ds ds;
    if (p.qid < 0 || msgctl(p.qid, IPC_STAT, &ds) != 0) return -1;
    return static_cast<long>(ds.msg_qbytes) - static_cast<long>(ds.msg_cbytes);
}

// Takes the oldest text of an open print line and writes it to the line's
// COMM line as it stands now; its length, 0 when there was none.
int pump_one(int line, uint8_t* buf /* LI_TEXT_MAX bytes */) {
    int n = LI_GetStringPrn(line, buf);
    if (n <= 0) return 0;
    // The COMM line is read after the text has been taken, so a text queued before a move comes
    // out on the new line unless LI_FlushPrintLine ran first.
    COMM_Put_String(g_PrnDrv[line].comm.load(), buf, n);
    LI_PrintUdpTraceData(buf, n);
    return n;
}

// Another open input line that accepts bytes from this COMM line.
bool inp_comm_taken(int self, int comm) {
    for (int i = 0; i < LI_LINES; i++)
        if (i != self && inp_open(i) && g_InpDrv[i].accept && g_InpDrv[i].comm.load() == comm) return true;
    return false;
}

// With op 0 a nonzero v sets the flag, with op 1 a zero v clears it; every other combination
// leaves it alone. Flag 1 with v 0 becomes 0 under op 1 but stays 1 under op 0. Load and store are
// separate steps, so callers hold the table's mutex.
void apply_flags(std::atomic<uint8_t>& f, int v, int op) {
    if (op == 0)
        f = static_cast<uint8_t>(f | (v != 0));
    else if (op == 1)
        f = static_cast<uint8_t>(f & (v != 0));
}

int vput(int line, const char* prefix, const char* fmt, va_list ap) {
    char buf[LI_TEXT_MAX + 1];
    size_t pl = prefix ? std::strlen(prefix) : 0;
    if (pl) std::memcpy(buf, prefix, pl);
    int n = std::vsnprintf(buf + pl, sizeof buf - pl, fmt, ap);
    if (n < 0) return 0;
    size_t total = pl + static_cast<size_t>(n);
    // vsnprintf returns the length the full text would have needed, not what it wrote. A 7-byte
    // prefix and a 3000-byte text give 3007, cut here to 2048; the extra byte of buf holds the
    // terminator, which is not queued.
    if (total > LI_TEXT_MAX) total = LI_TEXT_MAX;
    return LI_PutStringPrn(line, buf, static_cast<int>(total));
}

// Waits in slices of 100 ms so that a waiter that got no post still notices g_blInitDone. The
// counter is raised for the whole wait, because Init_Task reads it to decide whether to post
// again.
void sem_wait_started(sem_t* s, std::atomic<int>& cnt) {
    cnt++;
    for (;;) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        ts.tv_nsec += 100 * 1000000L;
        // sem_timedwait rejects a nanosecond part of a full second or more. 950,000,000 plus
        // 100,000,000 becomes one more second and 50,000,000.
        if (ts.tv_nsec >= 1000000000L) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000L;
        }
        if (sem_timedwait(s, &ts) == 0) break;
        if (g_blInitDone) break;
    }
    cnt--;
}

void sleep_ms(int ms) {
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}
}  // namespace

// ---- keys and types ----

uint32_t seed_genMsgKey(void) {
    std::lock_guard<std::mutex> g(mtxSeed);
    uint32_t k = LI_KEY_BASE | (g_seedMsgId & 0xFFFFu);
    g_seedMsgId++;
    return k;
}

long seed_genMsgType(void) {
    std::lock_guard<std::mutex> g(mtxSeed);
    return g_seedMsgType++;
}

// Without IPC_EXCL an existing queue with this key is taken over, along with any messages still in
// it. The byte limit is a request: the id is returned even if the system refuses the new limit.
int li_CreateQueue(uint32_t key, uint32_t bytes) {
    // The board's queues are its own: owner access only.
    int id = msgget(static_cast<key_t>(key), IPC_CREAT | 0600);
    if (id < 0) return -1;
    msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) == 0) {
        ds.msg_qbytes = bytes;
        msgctl(id, IPC_SET, &ds);
    }
    return id;
}

// ---- print lines ----

long LI_PrnInitialize(int) {
    std::lock_guard<std::mutex> g(smPrn);
    for (auto& p : g_PrnDrv) {
        p.comm = LI_PRN_CLOSED;
        p.backup = LI_PRN_CLOSED;
        p.accept = 0;
        p.drain = 0;
        p.blocking = 0;
        p.qsize = 0;
        p.qid = -1;
        std::free(p.msgbuf);
        p.msgbuf = nullptr;
    }
    gUdpTrc = UdpTrc{0, -1};
    piUdpTrc = li_CreateQueue(seed_genMsgKey(), kUdpTrcBytes);
    piTypeUdpTrc = seed_genMsgType();
    return piTypeUdpTrc;
}

int LI_OpenPrint(int line, int comm, uint32_t qsize, int blocking) {
    if (line < 0 || line >= LI_LINES) return -1;
    std::lock_guard<std::mutex> g(smPrn);
    LiPrnDrv& p = g_PrnDrv[line];
    if (p.comm.load() != LI_PRN_CLOSED) return -1;
    std::lock_guard<std::recursive_mutex> lg(p.lock);
    int id = li_CreateQueue(seed_genMsgKey(), qsize);
    if (id < 0) return -1;
    p.qid = id;
    p.qsize = qsize;
    p.mtype = seed_genMsgType();
    // LI_PutStringPrn copies up to LI_TEXT_MAX bytes here before it looks at the free room, so a
    // line with a 1024-byte queue still gets space for 2048 text bytes behind the type word.
    auto* mb = static_cast<uint8_t*>(std::calloc(1, sizeof(long) + (qsize > LI_TEXT_MAX ? qsize : LI_TEXT_MAX)));
    if (mb == nullptr) {
        msgctl(id, IPC_RMID, nullptr);
        return -1;
    }
    std::memcpy(mb, &p.mtype, sizeof(long));
    std::free(p.msgbuf);
    p.msgbuf = mb;
    p.backup = LI_PRN_CLOSED;
    p.accept = 1;
    p.drain = 1;
    p.blocking = static_cast<uint8_t>(blocking != 0);
    // Stored last: a comm value other than LI_PRN_CLOSED is what makes prn_open report the line as
    // open, so queue and buffer must be in place by then.
    p.comm = comm;
    return 0;
}

int LI_ClosePrint(int line) {
    if (!prn_open(line)) return -1;
    std::lock_guard<std::mutex> g(smPrn);
    LiPrnDrv& p = g_PrnDrv[line];
    // Waits for a LI_PutStringPrn in progress, which is still copying into msgbuf.
    std::lock_guard<std::recursive_mutex> lg(p.lock);
    p.comm = LI_PRN_CLOSED;
    p.backup = LI_PRN_CLOSED;
    p.accept = 0;
    p.drain = 0;
    // Removing the queue also wakes a writer blocked in LI_PutCharPrn; its msgsnd fails with an
    // error other than EINTR, so its retry loop ends.
    if (p.qid >= 0) msgctl(p.qid, IPC_RMID, nullptr);
    p.qid = -1;
    std::free(p.msgbuf);
    p.msgbuf = nullptr;
    return 0;
}

int LI_GetPrintLine(int line) { return prn_open(line) ? g_PrnDrv[line].comm.load() : LI_PRN_CLOSED; }

// Remembers one step only: moving from 0 to 4 and then to 5 leaves 4 as the backup. Queued texts
// are not flushed here. Returns the previous COMM line, or -1 when the line is closed.
int LI_ChangePrintLine(int line, int comm) {
    std::lock_guard<std::mutex> g(smPrn);
    if (!prn_open(line)) return -1;
    LiPrnDrv& p = g_PrnDrv[line];
    int old = p.comm.load();
    p.backup = old;
    p.comm = comm;
    return old;
}

int LI_ChangeAllPrintLine(int comm) {
    if (comm < 0 || comm > 9) return -1;
    std::lock_guard<std::mutex> g(smPrn);
    for (auto& p : g_PrnDrv) {
        int old = p.comm.load();
        if (old == LI_PRN_CLOSED) continue;
        p.backup = old;
        p.comm = comm;
    }
    return 0;
}

int LI_RecoverBackupPrintLine(void) {
    std::lock_guard<std::mutex> g(smPrn);
    for (auto& p : g_PrnDrv) {
        if (p.comm.load() == LI_PRN_CLOSED || p.backup.load() == LI_PRN_CLOSED) continue;
        p.comm = p.backup.load();
        // Cleared after use, so a second recovery without a new move changes nothing.
        p.backup = LI_PRN_CLOSED;
    }
    return 0;
}

// The flags go through apply_flags, so one call either sets or clears. Arguments 1, 1, 0 with op 0
// turn on drain and accept and leave blocking as it was.
int LI_ChangePrintState(int line, int drain, int accept, int blocking, int op) {
    std::lock_guard<std::mutex> g(smPrn);
    if (!prn_open(line)) return -1;
    LiPrnDrv& p = g_PrnDrv[line];
    apply_flags(p.drain, drain, op);
    apply_flags(p.accept, accept, op);
    apply_flags(p.blocking, blocking, op);
    return 0;
}

// Clears only drain: writers may still queue texts, which wait until LI_EnablePrintLine sets the
// flag again or the queue fills up. The line numbered spare is left alone.
int LI_DisablePrintLine(int comm, int spare) {
    std::lock_guard<std::mutex> g(smPrn);
    for (int i = 0; i < LI_LINES; i++)
        if (i != spare && prn_open(i) && g_PrnDrv[i].comm.load() == comm) g_PrnDrv[i].drain = 0;
    return 0;
}

int LI_EnablePrintLine(int comm, int spare) {
    std::lock_guard<std::mutex> g(smPrn);
    for (int i = 0; i < LI_LINES; i++)
        if (i != spare && prn_open(i) && g_PrnDrv[i].comm.load() == comm) g_PrnDrv[i].drain = 1;
    return 0;
}

// Never waits for room. Returns the bytes queued, or 0 when the text was dropped because the line
// is closed or not accepting, the thread's tie has lapsed, or the queue is full. The line lock
// covers the shared msgbuf from the copy to the send.
int LI_PutStringPrn(int line, const void* text, int len) {
    if (!prn_open(line) || text == nullptr || len <= 0 || !tie_allows(line)) return 0;
    if (len > LI_TEXT_MAX) len = LI_TEXT_MAX;
    LiPrnDrv& p = g_PrnDrv[line];
    std::lock_guard<std::recursive_mutex> lg(p.lock);
    if (!p.accept || p.msgbuf == nullptr || p.qid < 0) return 0;
    uint8_t* t = p.msgbuf + sizeof(long);
    std::memcpy(t, text, static_cast<size_t>(len));
    const long room = prn_room(p);
    if (room < 0) return 0;
    // A text that does not fit is cut and its end marked. With 300 bytes to print and room for
    // 100, 97 bytes of text go out followed by the 3-byte mark; with less than 3 bytes of room not
    // even the mark fits.
    if (room < len) {
        if (room < 3) return 0;
        len = static_cast<int>(room);
        std::memcpy(t + len - 3, kOverflowMark, 3);
    }
    // LI_PutCharPrn does not take the line lock and may have used the room measured above, so this
    // send can still fail, and the text is then dropped.
    if (msgsnd(p.qid, p.msgbuf, static_cast<size_t>(len), IPC_NOWAIT) != 0) return 0;
    // Counted after the send, so the pump may take the text first and leave the count one too low
    // for a moment.
    p.pending++;
    return len;
}

int LI_PutCharPrn(int line, int ch) {
    if (!prn_open(line)) return -1;
    LiPrnDrv& p = g_PrnDrv[line];
    if (!p.accept || p.qid < 0 || !tie_allows(line)) return 0;
    // A message of its own and no line lock: a send that waits for room
    // holds up only this writer, never the others of the line.
    struct {
        long mtype;
        uint8_t b;
    } m{p.mtype, static_cast<uint8_t>(ch)};
    int r;
    do {
        // A blocking line waits here for the pump to make room. A signal only restarts the send.
        r = msgsnd(p.qid, &m, 1, p.blocking ? 0 : IPC_NOWAIT);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        std::printf("------- error\n\r");
        return 0;
    }
    p.pending++;
    return 1;
}

// buf must hold LI_TEXT_MAX bytes. Returns -1 for a closed line and 0 when nothing is queued or
// drain is off; held texts stay in the queue.
int LI_GetStringPrn(int line, uint8_t* buf) {
    if (!prn_open(line)) return -1;
    LiPrnDrv& p = g_PrnDrv[line];
    if (!p.drain || buf == nullptr) return 0;
    // Nothing queued since the last text taken: no need to ask the queue.
    if (p.pending.load() == 0) return 0;
    struct {
        long mtype;
        uint8_t text[LI_TEXT_MAX];
    } m;
    ssize_t n = msgrcv(p.qid, &m, sizeof m.text, p.mtype, IPC_NOWAIT | MSG_NOERROR);
    if (n < 0) return 0;
    p.pending--;
    if (n == 0) return 0;
    std::memcpy(buf, m.text, static_cast<size_t>(n));
    return static_cast<int>(n);
}

// Returns 1 if any line gave a text, which LMON_Task uses to choose a shorter sleep.
int LI_PrintAll(void) {
    LI_PrintUdpTraceEvt();
    int any = 0;
    uint8_t buf[LI_TEXT_MAX];
    for (int i = 0; i < LI_LINES; i++) {
        if (!prn_open(i)) continue;
        for (int k = 0; k < kPumpBatch && pump_one(i, buf) > 0; k++) any = 1;
    }
    return any;
}

// The number of messages is read once and bounds the loop, so a thread that keeps printing cannot
// hold the caller here. It stops early when drain is off.
int LI_FlushPrintLine(int line) {
    if (!prn_open(line)) return -1;
    msqid_ds ds;
    if (msgctl(g_PrnDrv[line].qid, IPC_STAT, &ds) != 0) return 0;
    // What was queued when the flush began; later texts wait for the pump.
    uint8_t buf[LI_TEXT_MAX];
    int total = 0;
    for (msgqnum_t k = 0; k < ds.msg_qnum; k++) {
        int n = pump_one(line, buf);
        if (n <= 0) break;
        total += n;
    }
    return total;
}

// Room is not reserved: another writer may use it before the caller prints. The first reading
// always counts as progress because best starts at -1.
bool LI_WaitPrnRoom(int line, int len, bool (*give_up)(void), int stall_ms) {
    if (len > LI_TEXT_MAX) len = LI_TEXT_MAX;
    long best = -1;
    int stalled = 0;
    for (;;) {
        if (!prn_open(line)) return false;
        const long room = prn_room(g_PrnDrv[line]);
        if (room < 0) return false;
        if (room >= len) return true;
        if (give_up != nullptr && give_up()) return false;
        // Only a new highest value restarts the stall count. With stall_ms 50, room rising from
        // 100 to 300 starts 50 fresh tries, but falling to 200 and returning to 300 does not.
        if (room > best) {
            best = room;
            stalled = 0;
        } else if (++stalled >= stall_ms) {
            return false;
        }
        sleep_ms(1);
    }
}

void LI_TieOutput(int prn, int inp, uint32_t moves) { t_tie = OutputTie{prn, inp, moves}; }

void LI_PrintUdpTraceEvt(void) {}
void LI_PrintUdpTraceData(const uint8_t*, int) {}
int LI_PrintInitUdpTrace(void) { return 0; }
int LI_PrintSetupUdpTrace(uint32_t, uint16_t, uint8_t, uint8_t, uint8_t) { return 0; }
int LI_PrintGetUdpTrace(void) { return gUdpTrc.enabled; }

// ---- input lines ----

int LI_InpInitialize(int) {
    std::lock_guard<std::mutex> g(smInp);
    for (auto& p : g_InpDrv) {
        p.comm = LI_INP_CLOSED;
        p.backup = LI_INP_CLOSED;
        p.accept = 0;
        p.get = 0;
        p.blocking = 0;
        p.locked = 0;
        p.qsize = 0;
        p.qid = -1;
        std::free(p.buf);
        p.buf = nullptr;
    }
    return 0;
}

// Fails when the line is already open or when another accepting input line reads the same COMM
// line.
int LI_OpenInput(int line, int comm, uint32_t qsize, int blocking) {
    if (line < 0 || line >= LI_LINES) return -1;
    std::lock_guard<std::mutex> g(smInp);
    LiInpDrv& p = g_InpDrv[line];
    if (p.comm.load() != LI_INP_CLOSED || inp_comm_taken(line, comm)) return -1;
    int id = li_CreateQueue(seed_genMsgKey(), qsize);
    if (id < 0) return -1;
    p.qid = id;
    p.qsize = qsize;
    p.mtype = seed_genMsgType();
    auto* b = static_cast<uint8_t*>(std::calloc(1, LI_INPUT_BUF));
    if (b == nullptr) {
        msgctl(id, IPC_RMID, nullptr);
        return -1;
    }
    std::free(p.buf);
    p.buf = b;
    p.backup = LI_INP_CLOSED;
    p.accept = 1;
    p.get = 1;
    p.blocking = static_cast<uint8_t>(blocking != 0);
    p.locked = 0;
    // The queue may have been taken over with bytes in it, so the first read has to look;
    // LI_GetCharInput sets the count to 0 when it finds the queue empty.
    p.pending = 1;
    p.comm = comm;
    return 0;
}

int LI_CloseInput(int line) {
    std::lock_guard<std::mutex> g(smInp);
    if (!inp_open(line)) return -1;
    LiInpDrv& p = g_InpDrv[line];
    p.comm = LI_INP_CLOSED;
    p.backup = LI_INP_CLOSED;
    p.accept = 0;
    p.get = 0;
    if (p.qid >= 0) msgctl(p.qid, IPC_RMID, nullptr);
    p.qid = -1;
    std::free(p.buf);
    p.buf = nullptr;
    // Closing counts as a move, so an earlier session's reader or output tie stays invalid even if
    // the line is opened again.
    p.moves++;
    return 0;
}

int LI_GetIputLine(int line) { return inp_open(line) ? g_InpDrv[line].comm.load() : LI_INP_CLOSED; }

// Returns the previous COMM line, LI_INP_CLOSED for a closed line, or -1 when another accepting
// line already reads the target. A move to the same COMM line keeps the queued bytes and the move
// counter.
int LI_ChangeIputLine(int line, int comm) {
    std::lock_guard<std::mutex> g(smInp);
    if (!inp_open(line)) return LI_INP_CLOSED;
    if (inp_comm_taken(line, comm)) return -1;
    LiInpDrv& p = g_InpDrv[line];
    int old = p.comm.load();
    p.backup = old;
    p.comm = comm;
    if (old != comm) {
        // Bytes typed on the old COMM line are not the new line's input.
        p.moves++;
        if (p.qid >= 0) {
            struct {
                long mtype;
                uint8_t text[LI_INPUT_BUF - 4];
            } m;
            while (msgrcv(p.qid, &m, sizeof m.text, p.mtype, IPC_NOWAIT | MSG_NOERROR) >= 0) p.pending--;
        }
    }
    return old;
}

int LI_ChangeInputState(int line, int get, int accept, int blocking, int op) {
    std::lock_guard<std::mutex> g(smInp);
    if (!inp_open(line)) return -1;
    LiInpDrv& p = g_InpDrv[line];
    apply_flags(p.get, get, op);
    apply_flags(p.accept, accept, op);
    apply_flags(p.blocking, blocking, op);
    return 0;
}

// Just one of the input lines that share a COMM line can hold the lock. It is a flag reported by
// LI_GetInputMode; LI_GetCharInput does not look at it.
int LI_LockInputLine(int line) {
    std::lock_guard<std::mutex> g(smInp);
    if (!inp_open(line)) return -1;
    int comm = g_InpDrv[line].comm.load();
    for (int i = 0; i < LI_LINES; i++)
        if (i != line && inp_open(i) && g_InpDrv[i].comm.load() == comm && g_InpDrv[i].locked) return -1;
    g_InpDrv[line].locked = 1;
    return 0;
}

int LI_UnlockInputLine(int line) {
    std::lock_guard<std::mutex> g(smInp);
    if (!inp_open(line)) return -1;
    g_InpDrv[line].locked = 0;
    return 0;
}

int LI_GetInputMode(int line) { return inp_open(line) ? g_InpDrv[line].locked.load() : -1; }

// Moves at most one byte per call. Returns 1 when it was queued and 0 when there was none or it
// was dropped.
int LI_PutCharInput(int line) {
    if (!inp_open(line)) return LI_INP_CLOSED;
    LiInpDrv& p = g_InpDrv[line];
    uint8_t b;
    if (COMM_Get_Char(p.comm.load(), &b) != 1 || !p.accept) return 0;
    struct {
        long mtype;
        uint8_t b;
    } m{p.mtype, b};
    // Never waits: a full input queue loses the byte, so that a paste into
    // a busy console cannot hold up the line monitor.
    if (msgsnd(p.qid, &m, 1, IPC_NOWAIT) != 0) return 0;
    p.pending++;
    return 1;
}

// Returns 0 with a byte, -1 when there is none and LI_INP_CLOSED for a closed line; it does not
// wait.
int LI_GetCharInput(int line, uint8_t* byte) {
    if (line < 0 || line >= LI_LINES || byte == nullptr) return -1;
    if (!inp_open(line)) return LI_INP_CLOSED;
    LiInpDrv& p = g_InpDrv[line];
    if (!p.get) return -1;
    // Nothing put since the last byte taken: no need to ask the queue.
    int32_t seen = p.pending.load();
    if (seen <= 0) return -1;
    struct {
        long mtype;
        uint8_t text[LI_INPUT_BUF - 4];
    } m;
    ssize_t n = msgrcv(p.qid, &m, sizeof m.text, p.mtype, IPC_NOWAIT | MSG_NOERROR);
    if (n < 0) {
        // Empty: a byte put meanwhile has raised the count, which then stays.
        if (errno == ENOMSG) p.pending.compare_exchange_strong(seen, 0);
        return -1;
    }
    p.pending--;
    if (n < 1) return -1;
    *byte = m.text[0];
    return 0;
}

int LI_ResetInput(int line) {
    if (!inp_open(line)) return -1;
    LiInpDrv& p = g_InpDrv[line];
    struct {
        long mtype;
        uint8_t text[LI_INPUT_BUF - 4];
    } m;
    while (msgrcv(p.qid, &m, sizeof m.text, p.mtype, IPC_NOWAIT | MSG_NOERROR) >= 0) p.pending--;
    return 0;
}

int LI_PutCharAll(void) {
    for (int i = 0; i < LI_LINES; i++)
        if (inp_open(i)) LI_PutCharInput(i);
    return 0;
}

int LI_GetCharInputSince(int line, uint8_t* byte, uint32_t moves) {
    if (byte == nullptr) return -1;
    if (line < 0 || line >= LI_LINES) return -4;
    // Held across both the check and the read, so the line cannot move in between and give an old
    // reader a byte typed on the new COMM line.
    std::lock_guard<std::mutex> g(smInp);
    if (!inp_open(line) || g_InpDrv[line].moves.load() != moves) return -4;
    return LI_GetCharInput(line, byte);
}

uint32_t LI_GetInputMoves(int line) {
    if (line < 0 || line >= LI_LINES) return 0;
    return g_InpDrv[line].moves.load();
}

// ---- console print functions ----

int mt_printf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = vput(0, nullptr, fmt, ap);
    va_end(ap);
    return r;
}

int lm_printf(const char* fmt, ...) {
    int st = mnt_IsLogState();
    // While the log state is nonzero nothing is printed and that state is returned in place of a
    // byte count.
    if (st) return st;
    va_list ap;
    va_start(ap, fmt);
    int r = vput(0, nullptr, fmt, ap);
    va_end(ap);
    return r;
}

// Each variadic function needs its own va_start and va_end, so the shared body is a macro instead
// of a function.
#define LI_PRINTF_BODY(line, prefix)       \
    va_list ap;                            \
    va_start(ap, fmt);                     \
    int r = vput(line, prefix, fmt, ap);   \
    va_end(ap);                            \
    return r

int vm_printf(const char* fmt, ...) { LI_PRINTF_BODY(1, nullptr); }
int vm_printf_raw(const char* fmt, ...) { LI_PRINTF_BODY(1, "RAW-"); }
int dm_printf(const char* fmt, ...) { LI_PRINTF_BODY(1, nullptr); }
int vp_printf(const char* fmt, ...) { LI_PRINTF_BODY(1, nullptr); }
int ht_printf(const char* fmt, ...) { LI_PRINTF_BODY(2, "[HTTP] "); }
#undef LI_PRINTF_BODY

int mt_putstring(const void* text, int len) { return LI_PutStringPrn(0, text, len); }
int mt_putchar(int ch) { return LI_PutCharPrn(0, ch); }
int mt_getchar(uint8_t* byte) { return LI_GetCharInput(0, byte); }
// Throws away typed input that is waiting; queued output is not touched.
int mt_flush(void) { return LI_ResetInput(0); }
int RdPsysTrcStackLog(void) { return 1; }

// ---- start-up ----

int UL_OpenLineDefault(void) {
    for (const auto& s : kDefaultLines) {
        if (s.print)
            LI_OpenPrint(s.line, COMM_LINE_SERIAL0, s.qsize, 1);
        else
            LI_OpenInput(s.line, COMM_LINE_SERIAL0, s.qsize, 1);
    }
    return 0;
}

// Returns at once before the semaphores exist or after start-up has finished; otherwise waits for
// Init_Task to post.
int WaitTaskStartEventNormal(void) {
    if (g_blInitDone || !g_blInitSemReady) return 0;
    sem_wait_started(&smInitComp, g_CntWaitInitComp);
    return 0;
}

int WaitTaskStartEvent(void) {
    if (g_blInitDone || !g_blInitSemReady) return 0;
    sem_wait_started(&smDspDetect, g_CntWaitDspDetect);
    return 0;
}

void* Init_Task(void*) {
    setthreadname("Init_Task");
    // The board's limit of message queues, written straight into the
    // kernel's setting.
    int fd = open("/proc/sys/kernel/msgmni", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        if (write(fd, "32\n", 3) < 0) {
        }
        close(fd);
    }
    sem_init(&smInitComp, 0, 0);
    sem_init(&smDspDetect, 0, 0);
    g_CntWaitInitComp = 0;
    g_CntWaitDspDetect = 0;
    // Comes after both sem_init calls and the counter resets, since waiters use all of these as
    // soon as they see it.
    g_blInitSemReady = true;

    COMM_Initialize(0);
    LI_PrnInitialize(0);
    LI_InpInitialize(0);
    LMON_Initialize(0);
    // The monitor thread is already running and passes over these lines until each is published as
    // open. Opening has to follow the two table resets above, which would wipe it.
    UL_OpenLineDefault();
    MNT_Initialize(0);
    BULS_Initialize();

    // The first posts release two and four waiters. If three threads wait on smInitComp, the third
    // is released by the loop below, which posts once per round for each semaphore that still has
    // waiters.
    for (int i = 0; i < 2; i++) sem_post(&smInitComp);
    for (int i = 0; i < 4; i++) sem_post(&smDspDetect);
    sleep_ms(1000);
    for (;;) {
        int a = g_CntWaitInitComp, b = g_CntWaitDspDetect;
        if (a > 0) sem_post(&smInitComp);
        if (b > 0) sem_post(&smDspDetect);
        if (a == 0 && b == 0) break;
        sleep_ms(100);
    }
    // The semaphores stay: a late waiter returns at once.
    g_blInitDone = true;
    pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, nullptr);
    pthread_setcanceltype(PTHREAD_CANCEL_DEFERRED, nullptr);
    if (qMainControl.load() >= 0) {
        struct {
            long mtype;
            uint8_t b;
        } m{qTypeMainControl, kMainCtlInitDone};
        msgsnd(qMainControl, &m, 1, IPC_NOWAIT);
    }
    return nullptr;
}

// Platform 12 allows 8 calls and 15 allows 24; other values end with -1. The function then stays
// in its loop until a control message arrives, and returns 0 for an interrupt as well as for
// finished start-up.
int Application_Initialize(int platform) {
    if (platform == 12) {
        g_siMaxCall = 8;
    } else if (platform == 15) {
        g_siMaxCall = 24;
    } else {
        std::printf("**** Invalid h/w platform, id -> %d ****\n", platform);
        return -1;
    }
    std::printf("\n################################################\n");
    std::printf("#                                              #\n");
    std::printf("#   Tavro-QX System, Zelk voice-mail board     #\n");
    std::printf("#                                              #\n");
    std::printf("################################################\n");
    if (pthread_create(&tskINIT, nullptr, Init_Task, nullptr) != 0) return -1;
    int q = li_CreateQueue(seed_genMsgKey(), 16);
    qTypeMainControl = seed_genMsgType();
    qMainControl = q;
    for (;;) {
        struct {
            long mtype;
            uint8_t b[16];
        } m;
        // Only messages of exactly one byte are acted on.
        if (q >= 0 && msgrcv(q, &m, sizeof m.b, qTypeMainControl, IPC_NOWAIT | MSG_NOERROR) == 1) {
            if (m.b[0] == kMainCtlInterrupt) {
                LI_ResetInput(0);
                std::printf("**** CTRL-C key pressed! Cancel application... ****\n");
                return 0;
            }
            if (m.b[0] == kMainCtlInitDone) {
                pthread_cancel(tskINIT);
                std::printf("**** Canceling terminated init_task... ****\n");
                return 0;
            }
        }
        sleep_ms(10);
    }
}

// Returns the error number of pthread_create, 0 on success. Success means the thread has started,
// not that the lines are open yet.
int UartInit(void) {
    // Nobody waits for the start-up task: it ends on its own and frees itself.
    int rc = pthread_create(&tskINIT, nullptr, Init_Task, nullptr);
    if (rc == 0) pthread_detach(tskINIT);
    return rc;
}
