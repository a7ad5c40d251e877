// Line monitor thread, TCP maintenance server and its login threads.
#include "core/lm_monitor.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/board.h"
#include "core/comm_lines.h"
#include "core/config.h"
#include "core/li_lines.h"
#include "maint/maint_services.h"

// A single monitor thread pumps the console lines, accepts remote maintenance connections and
// moves the console between the serial port and TCP. LMON_Task gives a new client a slot, a COMM
// line and a login thread; the login checks the password and reports the outcome as a queued
// event. lm_CheckLineState acts on that event, so lines are moved by the monitor and not by the
// logins. While a TCP session holds the console, a second login on the serial port lets the
// supervisor take it back. A slot's state is -1 when free, 0 when allocated and 1 while it has a
// thread to join.
TcpLineSlot g_TcpLine[LM_TCP_SLOTS];
pthread_t taskLineMon;
std::atomic<int> g_LmonInitialized{0};

namespace {
int qTcpLineEvent = -1;
// Events sent and not taken yet (1 at start: the first pass asks the queue);
// an idle pass skips the queue while it is 0.
std::atomic<int32_t> g_eventsPending{1};
long qTypeTcpLineEvent = 0;
int qPhyLinkCheck = -1;
long qTypePhyLinkCheck = 0;
// Room for six events of 4 bytes each; with the queue full, lm_SendEvent tries again until the
// monitor has taken some.
constexpr uint32_t kEventQueueBytes = 24;

std::atomic<int> loop_pid{-1};
std::atomic<int> loop_count{0};
std::atomic<int32_t (*)(void)> g_lmTimeSource{nullptr};

#ifdef __SANITIZE_ADDRESS__
// AddressSanitizer makes stack frames larger, so its builds get eight times the stack: 262144
// bytes instead of 32768 for the monitor.
constexpr size_t kStackScale = 8;
#else
constexpr size_t kStackScale = 1;
#endif
constexpr size_t kMonitorStack = 32768 * kStackScale;
constexpr size_t kLoginStack = 16384 * kStackScale;

const char kPortOverflow[] = "\n\r\a\a\aSorry! Port overflow error. Bye...";
const char kLineAlloc[] = "\n\r\a\a\aSorry! Line allocation error. Bye...";
const char kWarnTakeBack[] =
    "\n\r\a\a\a!!! WARNNING !!!!\n\r       Supervisor console want to connect! Bye...";
const char kSvcChanged[] = "\n\r\a\a\a### The maintenance console was changed to remote tcp mode!\n\t";
const char kSvcEnter[] = "\n\r\a\a\aEnter password to interrupt the remote tcp maintenance...";
const char kSvcPrompt[] = "\n\rSVC_PASS : ";
const char kSvcHalted[] = "\n\r\a\a\aOK! TCP maintenance has been halted!\n\r";
const char kTcpWelcome[] = "- Welcome to %s, remote maintenance\n\r";
const char kTcpPrompt[] = "\n\rTCP_PASS : ";
const char kTcpAccepted[] = "\n\r\a\a\aOK! You are accepted!\n\r";
const char kTcpRefused[] = "\n\r\a\a\aSorry! You are not permitted. Bye...";
const char kBoardName[] = "Zelk";

struct PwSetting {
    const char* key;
    const char* dflt;
};
// The short and the long word of a login must stay next to each other, short one first:
// pw_pair_matches checks the given entry and the one after it.
constexpr PwSetting kPasswords[LM_PW_COUNT] = {
    {"LMTCPPW", "ybelkor"},
    {"LMTCPPWL", "yonderbelkor"},
    {"LMSVCPW", "yhalt"},
    {"LMSVCPWL", "yonderhalt"},
};

// Salted digest: "<16 hex salt>$<64 hex PBKDF2-HMAC-SHA256>".
constexpr int kSaltBytes = 8;
constexpr int kHashBytes = 32;
// The count is not part of the stored text, so changing it makes every digest already in the
// configuration fail to match.
constexpr int kPwIterations = 4096;
// 16 hex digits of salt, the separator and 64 hex digits of hash make 81 characters, without the
// terminator.
constexpr size_t kDigestText = kSaltBytes * 2 + 1 + kHashBytes * 2;
static_assert(kDigestText == LM_PW_DIGEST_TEXT, "digest text length");

// Writes 2 * n characters and no terminator; pw_digest adds that itself. The byte 0x3A becomes
// "3a".
void to_hex(const uint8_t* p, int n, char* out) {
    static const char h[] = "0123456789abcdef";
    for (int i = 0; i < n; i++) {
        out[2 * i] = h[p[i] >> 4];
        out[2 * i + 1] = h[p[i] & 15];
    }
}

// Accepts lower-case digits only, the form to_hex writes: "3a" gives 3 * 16 + 10 = 58. On false,
// out may be partly filled.
bool from_hex(const char* s, int n, uint8_t* out) {
    for (int i = 0; i < n; i++) {
        int v = 0;
        for (int k = 0; k < 2; k++) {
            char c = s[2 * i + k];
            int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out[i] = static_cast<uint8_t>(v);
    }
    return true;
}

bool pw_hash(const char* word, const uint8_t* salt, uint8_t* out) {
    return PKCS5_PBKDF2_HMAC(word, static_cast<int>(std::strlen(word)), salt, kSaltBytes, kPwIterations,
                             EVP_sha256(), kHashBytes, out) == 1;
}

// Takes a new random salt each time, so the same word gives a different text on every call and
// digests cannot be compared as strings. Fails when no random bytes are to be had.
bool pw_digest(const char* plain, char* out /* kDigestText + 1 */) {
    uint8_t salt[kSaltBytes], hash[kHashBytes];
    if (RAND_bytes(salt, sizeof salt) != 1 || !pw_hash(plain, salt, hash)) return false;
    to_hex(salt, kSaltBytes, out);
    out[kSaltBytes * 2] = '$';
    to_hex(hash, kHashBytes, out + kSaltBytes * 2 + 1);
    out[kDigestText] = 0;
    return true;
}

// Hashes the word again with the salt from the digest. The length is checked first because the
// separator and both hex parts are read at fixed positions. CRYPTO_memcmp takes the same time
// wherever the hashes differ.
bool pw_verify(const char* digest, const char* word) {
    if (std::strlen(digest) != kDigestText || digest[kSaltBytes * 2] != '$') return false;
    uint8_t salt[kSaltBytes], want[kHashBytes], got[kHashBytes];
    if (!from_hex(digest, kSaltBytes, salt) || !from_hex(digest + kSaltBytes * 2 + 1, kHashBytes, want))
        return false;
    if (!pw_hash(word, salt, got)) return false;
    return CRYPTO_memcmp(want, got, kHashBytes) == 0;
}

void put_text(int comm, const char* s) { COMM_Put_String(comm, s, static_cast<int>(std::strlen(s))); }

bool pw_pair_matches(int first, const char* word) {
    return lm_PasswordMatches(kPasswords[first].key, kPasswords[first].dflt, word) ||
           lm_PasswordMatches(kPasswords[first + 1].key, kPasswords[first + 1].dflt, word);
}

// The console moves to COMM line `to`, input line 0 first: a console
// session reading it ends at its next key, and what it prints from then on
// is dropped. What it printed before goes out on the line it leaves,
// followed by the closing banner when a command session was open. The print
// lines are the caller's to move.
void console_leaves(int to) {
    const int from = LI_GetIputLine(0);
    if (from == to) return;
    // Asked before the input line moves, because the move can end the session, and the banner
    // would then be missed.
    const bool session = mnt_getInMaintenance() != 0;
    // Moving the input first raises its move counter, so texts of a tied session are refused from
    // here on and the flush below handles only what was printed earlier.
    LI_ChangeIputLine(0, to);
    if (LI_GetPrintLine(0) != from) return;
    LI_FlushPrintLine(0);
    if (session) mnt_ClosingBannerOn(from);
}

// pthread_attr_setstacksize refuses sizes below PTHREAD_STACK_MIN, which would leave the default
// size in force.
size_t stack_size(size_t want) {
    const size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);
    return want < least ? least : want;
}
}  // namespace

// ---- passwords ----

const char* lm_PasswordKey(int which) {
    return (which >= 0 && which < LM_PW_COUNT) ? kPasswords[which].key : nullptr;
}

// Stores a digest of the lower-cased word, because TcpLine_Task also reads its input lower-cased.
// Returns -1 for a bad index, an empty word or one longer than PAR_MAX_LINE, otherwise the result
// of ConfigSetParam.
int lm_SetPassword(int which, const char* plain) {
    if (which < 0 || which >= LM_PW_COUNT || plain == nullptr || *plain == 0) return -1;
    char low[PAR_MAX_LINE + 1];
    size_t n = std::strlen(plain);
    if (n > PAR_MAX_LINE) return -1;
    // Runs up to and including n, so the terminator is copied too.
    for (size_t i = 0; i <= n; i++) low[i] = static_cast<char>(std::tolower(static_cast<uint8_t>(plain[i])));
    char d[kDigestText + 1];
    if (!pw_digest(low, d)) return -1;
    OPENSSL_cleanse(low, sizeof low);
    return ConfigSetParam(kPasswords[which].key, d);
}

// Writes only when the key cannot be read from the configuration, so a password that has been set
// survives a restart.
void lm_PasswordDefault(const char* key, const char* dflt) {
    char v[100];
    if (ConfigGetParam(key, v, sizeof v) == CONFIG_OK) return;
    char d[kDigestText + 1];
    if (pw_digest(dflt, d)) ConfigSetLogged(key, d);
}

// The default counts only while the key is absent. Once a value is stored, only its digest
// decides, and a stored value that is not in digest form matches nothing. The word is compared as
// given, so callers lower-case it first.
int lm_PasswordMatches(const char* key, const char* dflt, const char* word) {
    if (word == nullptr || *word == 0) return 0;
    char v[100];
    if (ConfigGetParam(key, v, sizeof v) == CONFIG_OK) return pw_verify(v, word) ? 1 : 0;
    size_t a = std::strlen(word), b = std::strlen(dflt);
    return (a == b && CRYPTO_memcmp(word, dflt, a) == 0) ? 1 : 0;
}

// out needs 82 bytes: 81 characters of digest and the terminator.
bool lm_PasswordDigest(const char* plain, char* out, int size) {
    if (plain == nullptr || out == nullptr || size < static_cast<int>(kDigestText) + 1) return false;
    return pw_digest(plain, out);
}

bool lm_PasswordDigestMatches(const char* digest, const char* word) {
    return digest != nullptr && word != nullptr && pw_verify(digest, word);
}

// ---- time ----

int32_t lm_gettimeby10ms(void) {
    auto fn = g_lmTimeSource.load();
    if (fn) return fn();
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Hundredths of a second: 12 s and 345,000,000 ns give 1200 + 34 = 1234. Unsigned arithmetic
    // lets the count wrap without overflow, and the monotonic clock is not disturbed when the date
    // is set.
    uint32_t t = static_cast<uint32_t>(ts.tv_sec) * 100u + static_cast<uint32_t>(ts.tv_nsec / 10000000L);
    return static_cast<int32_t>(t);
}

void lm_SetTimeSource(int32_t (*fn)(void)) { g_lmTimeSource = fn; }

// True only after the end tick has passed, not on it. The signed difference carries it over a
// wrap: start 0xFFFFFFFA plus 10 ticks ends at 4, so now 4 gives 0 and now 5 gives 1. Holds for
// spans below 2^31 ticks.
int lm_CheckTimeOut(int32_t start, int32_t ticks) {
    uint32_t end = static_cast<uint32_t>(start) + static_cast<uint32_t>(ticks);
    uint32_t now = static_cast<uint32_t>(lm_gettimeby10ms());
    return static_cast<int32_t>(now - end) > 0 ? 1 : 0;
}

// LMON_Task resets the counter on each pass, so a caller that counts up and sees the value keep
// growing knows the monitor has not come round since.
int lm_UpdateLoopCounter(int reset) {
    if (reset) {
        loop_count = 0;
        return 0;
    }
    return ++loop_count;
}

int lm_Pid(int set) {
    if (set) loop_pid = static_cast<int>(getpid());
    return loop_pid;
}

int lm_Initialized(void) { return g_LmonInitialized; }

void lm_DisplayRtcMinute(void) {}

// ---- events ----

int lm_SendEvent(uint16_t sock, uint16_t code, const std::atomic<bool>* stop) {
    struct {
        long mtype;
        uint32_t ev;
    } m{qTypeTcpLineEvent, static_cast<uint32_t>(sock) << 16 | code};
    for (;;) {
        if (msgsnd(qTcpLineEvent, &m, sizeof m.ev, IPC_NOWAIT) == 0) {
            g_eventsPending++;
            return 0;
        }
        if (errno != EAGAIN && errno != EINTR) return -1;
        // The monitor does not empty the queue while it joins this thread, so waiting on after a
        // stop request would block both.
        if (stop && *stop) return -1;
        vm_DataSleep(1);
    }
}

int lm_SendEventPhyLinkCheck(uint8_t b) {
    struct {
        long mtype;
        uint8_t b;
    } m{qTypePhyLinkCheck, b};
    int r;
    do {
        // Flag 0 makes the send wait for room, unlike lm_SendEvent, which polls.
        r = msgsnd(qPhyLinkCheck, &m, 1, 0);
    } while (r != 0 && errno == EINTR);
    return r;
}

// ---- slots and lines ----

TcpLineSlot* lm_AllocTcpLine(void) {
    for (auto& s : g_TcpLine) {
        if (s.state.load() != -1) continue;
        s.state = 0;
        s.sock = -1;
        s.comm = -1;
        s.prn_taken = -1;
        s.inp_taken = -1;
        s.stop = false;
        return &s;
    }
    return nullptr;
}

void lm_FreeTcpLine(TcpLineSlot* s) {
    if (s) s->state = -1;
}

// The serial login's slot has sock -1 and is not found by a socket number; its events carry
// LM_SVC_SOCKET instead.
TcpLineSlot* lm_SearchTcpLineByFd(int sock) {
    for (auto& s : g_TcpLine)
        if (s.state.load() >= 0 && s.sock == sock) return &s;
    return nullptr;
}

TcpLineSlot* lm_SearchTcpLineByLineId(int comm) {
    for (auto& s : g_TcpLine)
        if (s.state.load() >= 0 && s.comm == comm) return &s;
    return nullptr;
}

// Returns a non-blocking socket and raises the count, or a negative value when there is no client
// to serve.
int lm_GetClient(int lsock, int* count) {
    if (lsock < 0) return -1;
    // Looked at first: a failed accept costs the system a socket made and
    // thrown away on every pass.
    pollfd p{lsock, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & (POLLIN | POLLERR | POLLHUP))) return -1;
    int s = vm_DataAccept(lsock, nullptr, nullptr);
    if (s < 0) return s;
    // One remote client at a time: a further one is accepted and closed at once, so it does not
    // stay in the listen queue.
    if (*count > 0) {
        vm_DataCloseSocket(s);
        return -1;
    }
    int fl = vm_DataFcntl(s, F_GETFL, 0);
    vm_DataFcntl(s, F_SETFL, fl | O_NONBLOCK);
    (*count)++;
    return s;
}

// On failure the socket stays with the caller; LMON_Task sends a message on it and closes it.
int lm_MakeNewLine(int sock) {
    int line = COMM_Get_Line_Free();
    if (line < 0) return COMM_ERR_NO_FREE;
    if (COMM_Open_Line_IF(line, ETHER_Recv_Char, ETHER_Send_Char, ETHER_Recv_Packet, ETHER_Send_Packet,
                          ETHER_Check_Rx_Bytes, ETHER_Close, &sock, sizeof sock) == nullptr)
        return COMM_ERR_NO_FREE;
    return line;
}

void lm_CloseLine(int comm) { COMM_Close_Line_IF(comm); }

// The slot's sock and comm must be filled in beforehand, because the new thread reads them as soon
// as it runs.
int lm_CreateThread(TcpLineSlot* s) {
    if (s == nullptr) return -1;
    s->stop = false;
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, stack_size(kLoginStack));
    int r = pthread_create(&s->thread, &a, TcpLine_Task, s);
    pthread_attr_destroy(&a);
    if (r != 0) return -1;
    // Set only when the thread exists: state 1 is what lm_DeleteThread takes as permission to
    // join.
    s->state = 1;
    return 1;
}

// The login thread is stopped by its flag and joined: it never ends while
// holding a line's lock.
int lm_DeleteThread(TcpLineSlot* s) {
    if (s == nullptr) return -1;
    // Nothing to join: returns 0 for a slot without a thread and -1 for a free one. State goes
    // back to 0 after a join, so calling twice does not join twice.
    if (s->state.load() != 1) return s->state.load();
    delthreadname(static_cast<unsigned long>(s->thread));
    // Must precede the join. The login looks at the flag on each turn of its input loop and while
    // sending its event.
    s->stop = true;
    int r = pthread_join(s->thread, nullptr);
    if (r != 0)
        std::printf("Thread pthread_join failed, err=%d, thread=%08x\n\r", r,
                    static_cast<unsigned>(static_cast<unsigned long>(s->thread)));
    s->state = 0;
    return r;
}

// Order matters: the login is joined before its line closes, and the console leaves before that
// too, so its last output can still be written to the old line.
void lm_RecoverToSvc(TcpLineSlot* s) {
    if (s == nullptr) return;
    lm_DeleteThread(s);
    if (s->inp_taken == 0) console_leaves(COMM_LINE_SERIAL0);
    lm_CloseLine(s->comm);
    // Brings back every print line that has a backup, not only the one noted in the slot.
    LI_RecoverBackupPrintLine();
    // A console session held the other print lines back on the line that is
    // gone; on the serial port they print again.
    LI_EnablePrintLine(COMM_LINE_SERIAL0, 0);
    if (s->inp_taken >= 0) {
        LI_ChangeIputLine(s->inp_taken, COMM_LINE_SERIAL0);
        // With op 0 this switches get and accept on and leaves blocking unchanged.
        if (s->inp_taken == 0) LI_ChangeInputState(0, 1, 1, 0, 0);
    }
    lm_FreeTcpLine(s);
}

// ---- line check and events ----

int lm_CheckLineState(int* count, TcpLineSlot** svc) {
    for (auto& s : g_TcpLine) {
        if (s.state.load() < 0 || s.sock < 0 || &s == *svc) continue;
        if (vm_DataIsConnected(s.sock) && COMM_Recv_Bytes(s.comm) >= 0) continue;
        // The serial login goes first: once the console is back on the serial port, both would
        // read the same keys.
        if (*svc) {
            lm_DeleteThread(*svc);
            lm_FreeTcpLine(*svc);
            *svc = nullptr;
        }
        lm_RecoverToSvc(&s);
        if (*count > 0) (*count)--;
    }

    for (;;) {
        struct {
            long mtype;
            uint32_t ev;
        } m;
        int32_t seen = g_eventsPending.load();
        if (seen <= 0) break;
        ssize_t n = msgrcv(qTcpLineEvent, &m, sizeof m.ev, qTypeTcpLineEvent, IPC_NOWAIT | MSG_NOERROR);
        // Resets the count only if no event was sent since it was read; otherwise the next pass
        // asks the queue again.
        if (n < 0 && errno == ENOMSG) g_eventsPending.compare_exchange_strong(seen, 0);
        if (n >= 0) g_eventsPending--;
        if (n != static_cast<ssize_t>(sizeof m.ev)) break;
        const uint16_t fd = static_cast<uint16_t>(m.ev >> 16);
        const uint16_t code = static_cast<uint16_t>(m.ev & 0xFFFF);
        TcpLineSlot* sl = fd == LM_SVC_SOCKET ? *svc : lm_SearchTcpLineByFd(fd);
        // An event whose connection has already gone is dropped and ends this pass; further events
        // wait for the next one.
        if (sl == nullptr && fd != LM_SVC_SOCKET) break;
        switch (code) {
            case LM_EV_REFUSED:
            case LM_EV_IDLE:
                if (sl == nullptr) break;
                // The login has ended with this event: it is joined before
                // its line goes.
                lm_DeleteThread(sl);
                // The slot itself stays allocated. The connection check at the top of a later pass
                // frees it and lowers the client count once it finds the line lost.
                lm_CloseLine(sl->comm);
                if (sl->prn_taken >= 0) LI_ChangePrintLine(sl->prn_taken, COMM_LINE_SERIAL0);
                if (sl->inp_taken >= 0) LI_ChangeIputLine(sl->inp_taken, COMM_LINE_SERIAL0);
                break;
            case LM_EV_TAKE_CONSOLE:
                if (sl == nullptr) break;
                LI_EnablePrintLine(LI_GetPrintLine(0), 0);
                sl->prn_taken = 0;
                sl->inp_taken = 0;
                console_leaves(sl->comm);
                LI_ChangePrintLine(0, sl->comm);
                break;
            case LM_EV_TAKE_PRINT1:
            case LM_EV_TAKE_PRINT1B:
                if (sl == nullptr) break;
                sl->prn_taken = 1;
                LI_ChangePrintLine(1, sl->comm);
                LI_ChangePrintState(1, 1, 1, 0, 0);
                break;
            case LM_EV_ACCEPTED:
                if (sl == nullptr) break;
                LI_EnablePrintLine(LI_GetPrintLine(0), 0);
                sl->prn_taken = 0;
                sl->inp_taken = 0;
                console_leaves(sl->comm);
                LI_ChangeAllPrintLine(sl->comm);
                if (*svc) {
                    lm_DeleteThread(*svc);
                    lm_FreeTcpLine(*svc);
                }
                *svc = lm_AllocTcpLine();
                if (*svc) {
                    (*svc)->sock = -1;
                    (*svc)->comm = COMM_LINE_SERIAL0;
                    lm_CreateThread(*svc);
                }
                break;
            case LM_EV_SVC_TAKEBACK: {
                TcpLineSlot* tcp = nullptr;
                int cur = LI_GetPrintLine(0);
                for (auto& s : g_TcpLine)
                    if (s.state.load() >= 0 && s.sock >= 0 && s.comm == cur) tcp = &s;
                if (tcp == nullptr) break;
                // Leaves before the warning is written, so output already queued appears on the
                // remote terminal ahead of it.
                console_leaves(COMM_LINE_SERIAL0);
                put_text(tcp->comm, kWarnTakeBack);
                if (*svc) {
                    lm_DeleteThread(*svc);
                    lm_FreeTcpLine(*svc);
                    *svc = nullptr;
                }
                lm_RecoverToSvc(tcp);
                if (*count > 0) (*count)--;
                break;
            }
            // LM_EV_LINE_FAILED lands here: the lost line is cleared up by the connection check,
            // not by its event.
            default:
                break;
        }
    }
    return 0;
}

// ---- login ----

int lm_GetArguments(int comm, int mask, int lower, ParArgs* a, const std::atomic<bool>* stop) {
    a->argc = 0;
    a->line[0] = 0;
    par_parse(a);
    const bool user = comm >= COMM_LINE_USER_FIRST;
    int32_t start = lm_gettimeby10ms();
    int len = 0;
    for (;;) {
        if (stop && *stop) return -4;
        uint8_t c;
        int r = COMM_Get_Char(comm, &c);
        if (r != 1) {
            if (user) {
                if (r < 0) return -4;
                if (lm_CheckTimeOut(start, LM_LOGIN_IDLE_TICKS)) return -5;
            }
            vm_DataSleep(1);
            continue;
        }
        // Each byte received starts the idle time again, so it limits the pause between keys and
        // not the whole entry.
        start = lm_gettimeby10ms();
        if (c == '\r' || c == '\n') {
            a->line[len] = 0;
            par_parse(a);
            COMM_Put_String(comm, "\n\r", 2);
            return 0;
        }
        if (c == 8 || c == 0x7F) {  // Backspace, or DEL for that key
            if (len > 0) {
                a->line[--len] = 0;
                COMM_Put_String(comm, "\b \b", 3);
            }
            continue;
        }
        // Echoes the byte as typed, or a star for it; spaces stay visible even when masked.
        // Lower-casing affects only the stored copy.
        COMM_Put_Char(comm, (mask && c != ' ') ? '*' : c);
        a->line[len++] = static_cast<char>(lower ? std::tolower(c) : c);
        // A line of PAR_MAX_LINE characters ends without Enter, which leaves the last place for
        // the terminator.
        if (len >= PAR_MAX_LINE) {
            a->line[len] = 0;
            return par_parse(a) > 0 ? 0 : -1;
        }
    }
}

// Runs one of two dialogues. On the serial port the supervisor may try without limit; a TCP client
// gets LM_MAX_TRIES. The result is only sent as an event, and code 0 means the login was stopped.
void* TcpLine_Task(void* arg) {
    auto* s = static_cast<TcpLineSlot*>(arg);
    setthreadname("TcpLine_Task");
    const int comm = s->comm;
    const bool svc = comm == COMM_LINE_SERIAL0;
    auto* a = new ParArgs;
    uint16_t code = 0;
    if (svc) {
        put_text(comm, kSvcChanged);
        COMM_Reset_Receiver(comm);
        put_text(comm, kSvcEnter);
        for (;;) {
            put_text(comm, kSvcPrompt);
            lm_GetArguments(comm, 1, 1, a, &s->stop);
            if (s->stop) break;
            if (a->argc > 0 && pw_pair_matches(LM_PW_SVC_SHORT, a->argv[0])) {
                put_text(comm, kSvcHalted);
                code = LM_EV_SVC_TAKEBACK;
                break;
            }
        }
    } else {
        char nl[27];
        std::memset(nl, '\n', 25);
        nl[25] = '\r';
        nl[26] = 0;
        put_text(comm, nl);
        char w[64];
        std::snprintf(w, sizeof w, kTcpWelcome, kBoardName);
        put_text(comm, w);
        int fails = 0;
        for (;;) {
            put_text(comm, kTcpPrompt);
            int r = lm_GetArguments(comm, 1, 1, a, &s->stop);
            if (s->stop) break;
            if (r == -4) {
                code = LM_EV_LINE_FAILED;
                break;
            }
            if (r == -5) {
                code = LM_EV_IDLE;
                break;
            }
            // A full line without arguments brings the prompt again and does not count as a try.
            if (r != 0) continue;
            if (a->argc > 0 && pw_pair_matches(LM_PW_TCP_SHORT, a->argv[0])) {
                put_text(comm, kTcpAccepted);
                code = LM_EV_ACCEPTED;
                break;
            }
            if (++fails >= LM_MAX_TRIES) {
                put_text(comm, kTcpRefused);
                code = LM_EV_REFUSED;
                break;
            }
        }
    }
    // The typed password is wiped before the memory goes back to the heap; unlike memset, this
    // call is not optimized away.
    OPENSSL_cleanse(a, sizeof *a);
    delete a;
    // After a stop request the monitor is already dealing with this slot, so no event is sent.
    if (code != 0 && !s->stop) {
        uint16_t who = svc ? LM_SVC_SOCKET : static_cast<uint16_t>(s->sock);
        lm_SendEvent(who, code, &s->stop);
    }
    delthreadname(static_cast<unsigned long>(pthread_self()));
    return nullptr;
}

// ---- the monitor ----

int LMON_Initialize(int) {
    qTcpLineEvent = li_CreateQueue(seed_genMsgKey(), kEventQueueBytes);
    qTypeTcpLineEvent = seed_genMsgType();
    qPhyLinkCheck = li_CreateQueue(seed_genMsgKey(), kEventQueueBytes);
    qTypePhyLinkCheck = seed_genMsgType();
    for (auto& s : g_TcpLine) s.state = -1;
    for (const auto& p : kPasswords) lm_PasswordDefault(p.key, p.dflt);
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, stack_size(kMonitorStack));
    pthread_attr_setdetachstate(&a, PTHREAD_CREATE_DETACHED);
    pthread_create(&taskLineMon, &a, LMON_Task, nullptr);
    pthread_attr_destroy(&a);
    return 0;
}

void* LMON_Task(void*) {
    setthreadname("LMON_Task");
    lm_UpdateLoopCounter(1);
    int ls = vm_DataSocket();
    VmDataAddr addr{AF_INET, LM_TCP_PORT, INADDR_ANY};
    if (ls >= 0 && (vm_DataBind(ls, &addr) < 0 || vm_DataListen(ls, 5) != 0)) {
        vm_DataCloseSocket(ls);
        // Without a listening socket the loop still runs: lm_GetClient returns -1 each time, and
        // the local console goes on working.
        ls = -1;
    }
    if (ls >= 0) vm_DataFcntl(ls, F_SETFL, vm_DataFcntl(ls, F_GETFL, 0) | O_NONBLOCK);
    int count = 0;
    TcpLineSlot* svc = nullptr;
    lm_Pid(1);
    g_LmonInitialized = ls >= 0 ? 1 : 0;
    for (;;) {
        lm_UpdateLoopCounter(1);
        int s = lm_GetClient(ls, &count);
        if (s >= 0) {
            TcpLineSlot* sl = lm_AllocTcpLine();
            if (sl == nullptr) {
                // The size less one leaves the terminator out of what is sent.
                vm_DataSend(s, kPortOverflow, sizeof kPortOverflow - 1, 0);
                vm_DataCloseSocket(s);
                count--;
            } else {
                int line = lm_MakeNewLine(s);
                if (line < 0) {
                    vm_DataSend(s, kLineAlloc, sizeof kLineAlloc - 1, 0);
                    vm_DataCloseSocket(s);
                    lm_FreeTcpLine(sl);
                    count--;
                } else {
                    // Both fields are set before lm_CreateThread, since the login takes its COMM
                    // line from the slot.
                    sl->sock = s;
                    sl->comm = line;
                    lm_CreateThread(sl);
                }
            }
        }
        // Moves are done before the pump runs, so texts still queued go to the line's new
        // destination in the same pass.
        lm_CheckLineState(&count, &svc);
        int moved = LI_PrintAll();
        LI_PutCharAll();
        // LI_PutCharAll takes one byte per input line in each pass, so the 5 ms sleep limits
        // typing or a paste to about 200 bytes a second; 1 ms allows up to about 1000 while the
        // console is in use.
        vm_DataSleep((moved || mnt_getInMaintenance()) ? 1 : 5);
    }
    return nullptr;
}

// Reads telnet commands as groups of three bytes starting with 0xFF and refuses each option the
// client offers. It returns after idle_ms empty reads of about 1 ms each; only the start of a
// command sets that count back to 0.
int lm_procTelnetCommans(int comm, int idle_ms) {
    vm_DataSleep(30);
    uint8_t cmd[3];
    int have = 0;
    int idle = 0;
    while (idle < idle_ms) {
        uint8_t c;
        if (COMM_Get_Char(comm, &c) != 1) {
            vm_DataSleep(1);
            idle++;
            continue;
        }
        // Bytes outside a command are thrown away here, so the caller does not see them later as
        // typed input.
        if (have == 0 && c != 0xFF) continue;
        if (have == 0) idle = 0;
        cmd[have++] = c;
        if (have < 3) continue;
        have = 0;
        // An offer to use an option (WILL, 0xFB) is answered with DONT (0xFE) for the same option:
        // FF FB 01 gets FF FE 01. Other commands are read and get no answer.
        if (cmd[1] == 0xFB) {
            const uint8_t ans[3] = {0xFF, 0xFE, cmd[2]};
            COMM_Put_String(comm, ans, 3);
            vm_DataSleep(5);
        }
    }
    return 0;
}
