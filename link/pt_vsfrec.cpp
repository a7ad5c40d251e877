// Record server: one TCP client at a time on port 7176, served by a thread
// of its own. The receive thread of the stack accepts; the client thread
// speaks the control messages and counts the data.
#include "link/pt_vsfrec.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "core/board.h"
#include "link/pt_pkt_cmn.h"
#include "link/pt_tmr.h"

int g_siVSFRecServerSocket = -1;
std::atomic<int> g_siVSFRecClientSocket{-1};
struct sockaddr_in g_strVSFRecPeerAddr;
VSFRecBuf g_strVSFRecRxBuf = {-1, nullptr};
VSFRecBuf g_strVSFRecTxBuf = {-1, nullptr};
VSFRecOpInfo g_strVSFRecOpInfo;
pthread_t g_tVSFRecRcvThreadID;
std::atomic<uint8_t> g_blVSFRecRcvThreadActive{0};

namespace {

constexpr int kBacklog = 1;
constexpr int kCompletionWaitMs = 1000;
constexpr int kEndWaitMs = 5;
constexpr int kDefaultIdleMs = 60000;  // a message's time

// Guards the transfer state and the client socket's close against a stop
// that shuts it down from another thread. Never held across a receive or
// a sleep.
std::mutex g_tVSFRecSema;
// The client thread was started and is not joined yet (receive thread and
// stop only, which never run at once).
bool g_blVSFRecThreadJoinable = false;
std::atomic<int> g_siVSFRecIdleMs{kDefaultIdleMs};

uint32_t rd32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// The received control message, or null when the receipt is shorter than
// one (such a receipt is ignored) or its magic is wrong.
const VSFRecCtlMsg* rx_msg() {
    if (g_strVSFRecRxBuf.pucData == nullptr || g_strVSFRecRxBuf.siCount < VSFREC_MSG_LEN) return nullptr;
    auto* m = reinterpret_cast<const VSFRecCtlMsg*>(g_strVSFRecRxBuf.pucData);
    if (pt_rd16(m->aucMagic) != VSFREC_MAGIC) return nullptr;
    return m;
}

// Answer built and sent: the send's result.
int answer(uint8_t cls, uint8_t sub, uint8_t kind, uint8_t result, uint32_t length) {
    if (ptVSFRecMakeDefaultCtlMsg(cls, sub, kind, result, length) != 0) return -1;
    return ptVSFRecSendPkt();
}

// When the message being received must be complete (steady clock, ms); 0
// while none has begun. A message's time runs from the moment the server
// begins to wait for it, so that a client trickling bytes cannot hold the
// server. Client thread only.
int64_t g_msgDeadlineMs = 0;

int64_t now_ms() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// Waits until the client socket is readable or the message's time has
// passed: false on the time-out or an error.
bool wait_readable(int sock) {
    pollfd p{sock, POLLIN, 0};
    for (;;) {
        const int64_t left = g_msgDeadlineMs - now_ms();
        if (left <= 0) return false;
        int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0) return true;
        if (n == 0 || errno != EINTR) return false;
    }
}

// One receive into the receive buffer: up to `want` bytes; the count, 0 on
// the end of the stream, the time-out or an error.
int receive_some(int sock, uint8_t* at, int want) {
    if (!wait_readable(sock)) return 0;
    ssize_t n;
    do {
        n = recv(sock, at, static_cast<size_t>(want), 0);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? static_cast<int>(n) : 0;
}

}  // namespace

// ---------------------------------------------------------------- set-up

void ptVSFRecInitVars(void) {
    std::lock_guard<std::mutex> g(g_tVSFRecSema);
    g_strVSFRecOpInfo = VSFRecOpInfo{};
    std::memset(&g_strVSFRecPeerAddr, 0, sizeof g_strVSFRecPeerAddr);
}

void ptVSFRecTermVars(void) { ptVSFRecInitVars(); }

int ptVSFRecInitServerSocket(void) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int on = 1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(VSFREC_PORT);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    // Not blocking: a connection that is reset between the receive
    // thread's wait and its accept must not hold that thread.
    int fl = fcntl(s, F_GETFL);
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 || fl < 0 ||
        fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(s, kBacklog) != 0) {
        close(s);
        return -1;
    }
    g_siVSFRecServerSocket = s;
    return 0;
}

void ptVSFRecTermServerSocket(void) {
    if (g_siVSFRecServerSocket >= 0) close(g_siVSFRecServerSocket);
    g_siVSFRecServerSocket = -1;
}

namespace {
int alloc_buf(VSFRecBuf* b) {
    if (b->pucData == nullptr) b->pucData = static_cast<uint8_t*>(std::calloc(1, VSFREC_BUF_LEN));
    if (b->pucData == nullptr) return -1;
    std::memset(b->pucData, 0, VSFREC_BUF_LEN);
    b->siCount = -1;
    return 0;
}
void free_buf(VSFRecBuf* b) {
    std::free(b->pucData);
    b->pucData = nullptr;
    b->siCount = -1;
}
}  // namespace

int ptVSFRecAllocTxBuffer(void) { return alloc_buf(&g_strVSFRecTxBuf); }
int ptVSFRecAllocRxBuffer(void) { return alloc_buf(&g_strVSFRecRxBuf); }
void ptVSFRecFreeTxBuffer(void) { free_buf(&g_strVSFRecTxBuf); }
void ptVSFRecFreeRxBuffer(void) { free_buf(&g_strVSFRecRxBuf); }

int ptVSFRecInitialize(void) {
    ptVSFRecInitVars();
    g_siVSFRecClientSocket = -1;
    g_blVSFRecRcvThreadActive = 0;
    g_blVSFRecThreadJoinable = false;
    ptVSFRecInitServerSocket();  // without it the stack runs without a record server
    return 0;
}

int ptVSFRecTerminate(void) {
    ptVSFRecTermServerSocket();
    {
        // The client thread sees the end of its stream and ends itself.
        std::lock_guard<std::mutex> g(g_tVSFRecSema);
        int c = g_siVSFRecClientSocket.load();
        if (c >= 0) shutdown(c, SHUT_RDWR);
    }
    if (g_blVSFRecThreadJoinable) {
        pthread_join(g_tVSFRecRcvThreadID, nullptr);
        g_blVSFRecThreadJoinable = false;
    }
    ptVSFRecFreeRxBuffer();
    ptVSFRecFreeTxBuffer();
    ptVSFRecTermVars();
    return 0;
}

void ptVSFRecSetIdleTimeout(int ms) { g_siVSFRecIdleMs = ms > 0 ? ms : kDefaultIdleMs; }

VSFRecOpInfo ptVSFRecGetOpInfo(void) {
    std::lock_guard<std::mutex> g(g_tVSFRecSema);
    return g_strVSFRecOpInfo;
}

// ---------------------------------------------------------------- accept

int ptVSFRecListenSocket(void) {
    if (g_siVSFRecClientSocket.load() >= 0 || g_blVSFRecRcvThreadActive.load()) return -1;
    return g_siVSFRecServerSocket;
}

int ptVSFRecServerProcess(int sock) {
    if (sock < 0 || sock != g_siVSFRecServerSocket || ptVSFRecListenSocket() < 0) return -1;
    // The last client's thread has marked itself gone: collect it.
    if (g_blVSFRecThreadJoinable) {
        pthread_join(g_tVSFRecRcvThreadID, nullptr);
        g_blVSFRecThreadJoinable = false;
    }
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = accept4(sock, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) return -1;
    if (ptVSFRecAllocRxBuffer() != 0 || ptVSFRecAllocTxBuffer() != 0) {
        close(c);
        ptVSFRecFreeRxBuffer();
        ptVSFRecFreeTxBuffer();
        return -1;
    }
    {
        std::lock_guard<std::mutex> g(g_tVSFRecSema);
        g_strVSFRecPeerAddr = peer;
        g_strVSFRecOpInfo = VSFRecOpInfo{};
    }
    g_siVSFRecClientSocket = c;
    // Marked running before it starts, so that the receive thread never
    // takes a second client in between.
    g_blVSFRecRcvThreadActive = 1;
    if (pthread_create(&g_tVSFRecRcvThreadID, nullptr, ptVSFRecRcvThread, nullptr) != 0) {
        g_blVSFRecRcvThreadActive = 0;
        close(c);
        ptVSFRecFreeRxBuffer();
        ptVSFRecFreeTxBuffer();
        g_siVSFRecClientSocket = -1;
        return -1;
    }
    g_blVSFRecThreadJoinable = true;
    return 0;
}

// ---------------------------------------------------------------- client

int ptVSFRecSetState(uint32_t state) {
    std::lock_guard<std::mutex> g(g_tVSFRecSema);
    if (state > VSFREC_DATA) {
        g_strVSFRecOpInfo.uiState = VSFREC_IDLE;
        return 0;
    }
    g_strVSFRecOpInfo.uiState = state;
    return 1;
}

uint32_t ptVSFRecGetState(void) {
    std::lock_guard<std::mutex> g(g_tVSFRecSema);
    return g_strVSFRecOpInfo.uiState;
}

int ptVSFRecMakeDefaultCtlMsg(uint8_t cls, uint8_t sub, uint8_t kind, uint8_t result, uint32_t length) {
    if (g_strVSFRecTxBuf.pucData == nullptr && ptVSFRecAllocTxBuffer() != 0) return -1;
    VSFRecCtlMsg m{};
    pt_wr16(m.aucMagic, VSFREC_MAGIC);
    m.ucFixed = VSFREC_FIXED_BYTE;
    m.ucClassSub = static_cast<uint8_t>(cls << 4 | (sub & 0x0F));
    m.ucKind = kind;
    m.ucResult = result;
    pt_wr16(m.aucLength, static_cast<uint16_t>(length >> 16));
    pt_wr16(m.aucLength + 2, static_cast<uint16_t>(length));
    std::memcpy(g_strVSFRecTxBuf.pucData, &m, sizeof m);
    g_strVSFRecTxBuf.siCount = VSFREC_MSG_LEN;
    return 0;
}

int ptVSFRecSendPkt(void) {
    int c = g_siVSFRecClientSocket.load();
    if (c < 0 || g_strVSFRecTxBuf.pucData == nullptr || g_strVSFRecTxBuf.siCount <= 0) return -1;
    ssize_t n = send(c, g_strVSFRecTxBuf.pucData, static_cast<size_t>(g_strVSFRecTxBuf.siCount), MSG_NOSIGNAL);
    return n < 0 ? -1 : static_cast<int>(n);
}

int ptVSFRecRcvProcessIdleState(void) { return 1; }

int ptVSFRecRcvProcessControlStateCommand(void) {
    const VSFRecCtlMsg* m = rx_msg();
    if (m == nullptr) return 1;
    VSFRecOpInfo op = ptVSFRecGetOpInfo();
    switch (m->ucClassSub & 0x0F) {
    case 2: {  // start
        const uint8_t ok = m->ucKind == op.ucKind ? 1 : 0;
        answer(VSFREC_CMD_ANS, 2, op.ucKind, ok, op.uiTotal);
        if (!ok) return 0;
        ptVSFRecSetState(VSFREC_DATA);
        return 1;
    }
    case 5:
    case 6:  // end of the connection
        answer(VSFREC_CMD_ANS, 5, 0, 1, 0);
        ptTmrMSleep(kEndWaitMs);
        return 0;
    default:
        return 1;
    }
}

int ptVSFRecRcvProcessControlStateRequest(void) {
    const VSFRecCtlMsg* m = rx_msg();
    if (m == nullptr) return 1;
    if ((m->ucClassSub & 0x0F) != 2) return 0;
    const uint8_t kind = m->ucKind;
    const uint32_t total = rd32(m->aucLength);
    {
        std::lock_guard<std::mutex> g(g_tVSFRecSema);
        g_strVSFRecOpInfo.ucReqMark = 2;
        g_strVSFRecOpInfo.uiCount = 0;
        g_strVSFRecOpInfo.ucKind = kind;
        g_strVSFRecOpInfo.uiTotal = total;
    }
    const uint8_t ok = (kind == VSFREC_KIND_MEDIA || kind == VSFREC_KIND_TABLE) ? 1 : 0;
    answer(VSFREC_REQ_ANS, 2, kind, ok, total);
    return ok ? 1 : 0;
}

int ptVSFRecRcvProcessControlState(void) {
    const VSFRecCtlMsg* m = rx_msg();
    if (m == nullptr) return 1;  // wrong magic or short: ignored
    switch (m->ucClassSub >> 4) {
    case VSFREC_CMD: return ptVSFRecRcvProcessControlStateCommand();
    case VSFREC_REQ: return ptVSFRecRcvProcessControlStateRequest();
    default: return 1;
    }
}

namespace {
// One 512-byte block counted; the completion once the total is reached.
int count_block() {
    bool done = false;
    VSFRecOpInfo op;
    {
        std::lock_guard<std::mutex> g(g_tVSFRecSema);
        VSFRecOpInfo& o = g_strVSFRecOpInfo;
        if (o.ucReqMark == 2) {
            o.uiCount += static_cast<uint32_t>(g_strVSFRecRxBuf.siCount);
            done = o.uiCount >= o.uiTotal;
        }
        op = o;
    }
    if (!done) return 1;
    ptTmrMSleep(kCompletionWaitMs);
    ptVSFRecSetState(VSFREC_CONTROL);
    answer(VSFREC_CMD_ANS, 4, op.ucKind, 1, op.uiTotal);
    return 1;
}
}  // namespace

int ptVSFRecRcvProcessDataStateMedia(void) { return count_block(); }
int ptVSFRecRcvProcessDataStateTable(void) { return count_block(); }

int ptVSFRecRcvProcessDataState(void) {
    switch (ptVSFRecGetOpInfo().ucKind) {
    case VSFREC_KIND_MEDIA: return ptVSFRecRcvProcessDataStateMedia();
    case VSFREC_KIND_TABLE: return ptVSFRecRcvProcessDataStateTable();
    default: return 1;  // counts nothing, never completes
    }
}

int ptVSFRecRcvProcess(void) {
    const int c = g_siVSFRecClientSocket.load();
    const uint32_t state = ptVSFRecGetState();
    if (c < 0 || g_strVSFRecRxBuf.pucData == nullptr) return 0;
    if (g_msgDeadlineMs == 0) g_msgDeadlineMs = now_ms() + g_siVSFRecIdleMs.load();
    int count;
    if (state == VSFREC_DATA) {
        count = 0;
        while (count < VSFREC_BLOCK_LEN) {
            int n = receive_some(c, g_strVSFRecRxBuf.pucData + count, VSFREC_BLOCK_LEN - count);
            if (n <= 0) {
                count = 0;
                break;
            }
            count += n;
        }
    } else {
        count = receive_some(c, g_strVSFRecRxBuf.pucData, VSFREC_BUF_LEN);
    }
    g_strVSFRecRxBuf.siCount = count;
    if (count < 1) return 0;
    // A whole block, or a receipt that holds a whole control message, ends
    // the message; a shorter receipt (ignored) does not give more time.
    if (state == VSFREC_DATA || count >= VSFREC_MSG_LEN) g_msgDeadlineMs = 0;
    switch (state) {
    case VSFREC_IDLE: return ptVSFRecRcvProcessIdleState();
    case VSFREC_CONTROL: return ptVSFRecRcvProcessControlState();
    case VSFREC_DATA: return ptVSFRecRcvProcessDataState();
    default: return 0;
    }
}

void ptVSFRecTermRcvThread(int) {
    {
        // Closed under the lock, so that a stop never shuts down a
        // descriptor number that someone else has opened since.
        std::lock_guard<std::mutex> g(g_tVSFRecSema);
        int c = g_siVSFRecClientSocket.load();
        if (c >= 0) {
            shutdown(c, SHUT_WR);
            close(c);
        }
        g_siVSFRecClientSocket = -1;
        g_strVSFRecOpInfo = VSFRecOpInfo{};
    }
    ptVSFRecFreeRxBuffer();
    ptVSFRecFreeTxBuffer();
    // Last: from here on the receive thread may take the next client.
    g_blVSFRecRcvThreadActive = 0;
}

void* ptVSFRecRcvThread(void*) {
    setthreadname("ptVSFRecRcvThread");
    g_blVSFRecRcvThreadActive = 1;
    g_msgDeadlineMs = 0;
    ptVSFRecSetState(VSFREC_CONTROL);
    while (ptVSFRecRcvProcess() != 0) {
    }
    ptVSFRecTermRcvThread(0);
    return nullptr;
}
