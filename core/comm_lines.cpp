// COMM lines: serial port, user lines with their function tables, the TCP
// driver and the socket wrappers.
#include "core/comm_lines.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/brd_rawpkt.h"
#include "plat/plat_sock.h"

const char* const g_pcSerialDevice = "/dev/ttyS0";

SerialDevCtx devSDC_0{-1, {}, 0, 0, {}, {}};
SerialDevCtx devSDC_1{-1, {}, 0, 0, {}, {}};
// Slot i serves line i + 2, and a null slot is a free line.
std::atomic<CommLineFunc*> g_pLineFunc[COMM_USER_LINES];

namespace {
std::mutex smComm;

// A thread that is cancelled while it holds a serial record's lock would
// leave the lock held: cancellation is off while the lock is taken.
struct NoCancel {
    int old = 0;
    NoCancel() { pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &old); }
    // Puts back the state found, not plain "enabled": guards nest (COMM_Get_Char calls tty_kbhit),
    // and the inner one must leave cancellation off for the outer one.
    ~NoCancel() { pthread_setcancelstate(old, nullptr); }
    NoCancel(const NoCancel&) = delete;
    NoCancel& operator=(const NoCancel&) = delete;
};

// Gives null both for a line outside 2 to 6 and for an empty slot, so callers need one test. Each
// operation loads the pointer once and takes function and parameter from that same table.
CommLineFunc* user_table(int line) {
    if (line < COMM_LINE_USER_FIRST || line > COMM_LINE_USER_LAST) return nullptr;
    return g_pLineFunc[line - COMM_LINE_USER_FIRST].load();
}

bool is_serial(int line) { return line == COMM_LINE_SERIAL0 || line == COMM_LINE_SERIAL1; }
SerialDevCtx* serial(int line) { return line == COMM_LINE_SERIAL0 ? &devSDC_0 : &devSDC_1; }

// The parameter is untyped bytes, so the descriptor is copied out rather than read through a cast.
// A registration must supply at least sizeof(int) bytes; a null parameter gives -1, which the
// socket calls reject.
int sock_of(void* param) {
    int s = -1;
    if (param) std::memcpy(&s, param, sizeof s);
    return s;
}

// Writes what the port takes at once; bytes it cannot take are lost.
void serial_write(SerialDevCtx* dev, const uint8_t* p, int len) {
    if (dev->fd < 0) return;
    while (len > 0) {
        ssize_t n = write(dev->fd, p, static_cast<size_t>(len));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        p += n;
        len -= static_cast<int>(n);
    }
}
}  // namespace

// ---- serial port ----

int tty_kbhit(SerialDevCtx* dev) {
    // Declared before the lock guard so that it is destroyed after it: cancellation comes back
    // only once the lock is released.
    NoCancel nc;
    std::lock_guard<std::recursive_mutex> g(dev->lock);
    if (dev->flags & 1) return 1;
    if (dev->fd < 0) return 0;
    pollfd p{dev->fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1 || !(p.revents & POLLIN)) return 0;
    uint8_t b;
    ssize_t n = read(dev->fd, &b, 1);
    if (n != 1) return 0;
    dev->peeked = b;
    dev->flags |= 1;
    return 1;
}

// Waits until a byte arrives; -1 only when the port is not open. The recursive lock lets it call
// tty_kbhit while holding the record.
int tty_readch(SerialDevCtx* dev) {
    for (;;) {
        {
            NoCancel nc;
            std::lock_guard<std::recursive_mutex> g(dev->lock);
            if (tty_kbhit(dev)) {
                dev->flags &= static_cast<uint8_t>(~1u);
                return dev->peeked;
            }
            if (dev->fd < 0) return -1;
        }
        // Waits with the lock released and cancellation possible, so other threads can use the
        // record and a blocked reader can be ended. The 100 ms limit also matters for a byte
        // another thread has already peeked, which poll no longer sees.
        pollfd p{dev->fd, POLLIN, -1};
        poll(&p, 1, 100);
    }
}

int tty_writech(SerialDevCtx* dev, uint8_t ch) {
    if (dev->fd < 0) return -1;
    return static_cast<int>(write(dev->fd, &ch, 1));
}

// ---- COMM operations ----

int COMM_Initialize(int) {
    SerialDevCtx* d = &devSDC_0;
    {
        std::lock_guard<std::recursive_mutex> g(d->lock);
        if (d->fd > 0) close(d->fd);
        d->fd = open(g_pcSerialDevice, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (d->fd < 0) d->fd = 0;
        d->flags = 0;
        // Cleared first so that a failed tcgetattr leaves zeros rather than the settings of an
        // earlier call.
        std::memset(&d->saved, 0, sizeof d->saved);
        tcgetattr(d->fd, &d->saved);
        d->work = d->saved;
        termios& t = d->work;
        t.c_cflag = CS8 | CREAD | CLOCAL | CRTSCTS;
        // A received CR is turned into LF here, and output LF becomes CR LF through ONLCR below.
        // Console code on this line therefore sees LF at the end of input lines.
        t.c_iflag = ICRNL | IXOFF;
        t.c_oflag = OPOST | ONLCR;
        // No line editing, echo or signal characters: bytes arrive one at a time, and echo is left
        // to COMM_Get_Char_Echo.
        t.c_lflag = 0;
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        // Drops input received under the previous settings before the new ones apply.
        tcflush(d->fd, TCIFLUSH);
        tcsetattr(d->fd, TCSANOW, &t);
    }
    for (auto& s : g_pLineFunc) s = nullptr;
    comm_MutexInit();
    return 0;
}

int COMM_Get_Char(int line, uint8_t* byte) {
    if (byte == nullptr) return -1;
    if (is_serial(line)) {
        SerialDevCtx* d = serial(line);
        NoCancel nc;
        // Held across the test and the read, so no other reader can take the peeked byte in
        // between and tty_readch returns at once instead of waiting.
        std::lock_guard<std::recursive_mutex> g(d->lock);
        if (!tty_kbhit(d)) return -1;
        *byte = static_cast<uint8_t>(tty_readch(d));
        return 1;
    }
    CommLineFunc* t = user_table(line);
    if (t == nullptr || t->Recv_Char == nullptr) return -1;
    return t->Recv_Char(byte, t->Parameter);
}

int COMM_Put_Char(int line, uint8_t ch) {
    if (is_serial(line)) {
        tty_writech(serial(line), ch);
        return 0;
    }
    CommLineFunc* t = user_table(line);
    if (t == nullptr || t->Send_Char == nullptr) return COMM_ERR_NO_LINE;
    return t->Send_Char(ch, t->Parameter);
}

int COMM_Put_String(int line, const void* buf, int len) {
    if (buf == nullptr || len <= 0) return 0;
    if (is_serial(line)) {
        // The return value is the requested length even when the port took fewer bytes.
        serial_write(serial(line), static_cast<const uint8_t*>(buf), len);
        return len;
    }
    CommLineFunc* t = user_table(line);
    if (t == nullptr || t->Send_Packet == nullptr) return 0;
    return t->Send_Packet(static_cast<const uint8_t*>(buf), len, t->Parameter, t);
}

int COMM_Recv_Bytes(int line) {
    if (is_serial(line)) return tty_kbhit(serial(line)) ? 1 : -1;
    CommLineFunc* t = user_table(line);
    if (t == nullptr || t->Check_Rx_Bytes == nullptr) return -1;
    return t->Check_Rx_Bytes(t->Parameter, t);
}

int COMM_Get_String(int line, uint8_t* buf, int len) {
    if (buf == nullptr || len <= 0) return 0;
    if (is_serial(line)) {
        // Takes only what is already there: with 3 bytes waiting and len 10 it returns 3 without
        // waiting for more.
        int n = 0;
        while (n < len && COMM_Get_Char(line, &buf[n]) == 1) n++;
        return n;
    }
    CommLineFunc* t = user_table(line);
    if (t == nullptr || t->Recv_Packet == nullptr) return 0;
    return t->Recv_Packet(buf, len, t->Parameter, t);
}

int COMM_Get_Char_Echo(int line, uint8_t* byte, int crlf) {
    int r = COMM_Get_Char(line, byte);
    if (r == 1) {
        COMM_Put_Char(line, *byte);
        // Matters for user lines; on the serial port the terminal settings have already replaced
        // the CR by LF.
        if (*byte == '\r' && crlf) COMM_Put_Char(line, '\n');
    }
    return r;
}

void COMM_printf(int line, const char* fmt, ...) {
    char buf[COMM_PRINTF_MAX + 1];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n <= 0) return;
    // vsnprintf returns the length the full text would have had. A text of 3000 characters gives n
    // = 3000 but only 2048 are in the buffer, so without this the send would run past it.
    if (n > COMM_PRINTF_MAX) n = COMM_PRINTF_MAX;
    if (is_serial(line)) {
        serial_write(serial(line), reinterpret_cast<const uint8_t*>(buf), n);
        return;
    }
    CommLineFunc* t = user_table(line);
    if (t == nullptr) return;
    if (t->Send_Packet) {
        t->Send_Packet(reinterpret_cast<const uint8_t*>(buf), n, t->Parameter, t);
    } else if (t->Send_Char) {
        for (int i = 0; i < n; i++) t->Send_Char(static_cast<uint8_t>(buf[i]), t->Parameter);
    }
}

int COMM_Reset_Receiver(int line) {
    uint8_t b;
    if (is_serial(line)) {
        while (COMM_Recv_Bytes(line) > 0 && COMM_Get_Char(line, &b) == 1) {
        }
        return 0;
    }
    while (COMM_Get_Char(line, &b) == 1) {
    }
    return 0;
}

CommLineFunc* COMM_Open_Line_IF(int line, CommRecvCharFn rc, CommSendCharFn sc, CommRecvPacketFn rp,
                                CommSendPacketFn sp, CommCheckRxFn cr, CommCloseFn cl, const void* param,
                                int paramlen) {
    if (line < COMM_LINE_USER_FIRST || line > COMM_LINE_USER_LAST || paramlen < 0) return nullptr;
    auto* t = static_cast<CommLineFunc*>(comm_malloc(sizeof(CommLineFunc)));
    if (t == nullptr) return nullptr;
    // At least one byte is requested because malloc(0) may return null, which would look like a
    // lack of memory.
    void* p = comm_malloc(paramlen > 0 ? static_cast<size_t>(paramlen) : 1);
    if (p == nullptr) {
        comm_free(t);
        return nullptr;
    }
    if (param && paramlen > 0) std::memcpy(p, param, static_cast<size_t>(paramlen));
    *t = CommLineFunc{rc, sc, rp, sp, cr, cl, p};
    // Stored only after the table is filled, so a thread that loads the slot does not see a
    // half-built entry.
    g_pLineFunc[line - COMM_LINE_USER_FIRST] = t;
    return t;
}

void COMM_Close_Line_IF(int line) {
    if (line < COMM_LINE_USER_FIRST || line > COMM_LINE_USER_LAST) return;
    // The exchange hands the table to one caller only; a second close of the same line gets null
    // and returns, so nothing is freed twice.
    CommLineFunc* t = g_pLineFunc[line - COMM_LINE_USER_FIRST].exchange(nullptr);
    if (t == nullptr) return;
    // Runs before the parameter is freed, because ETHER_Close reads the socket from it.
    if (t->Close) t->Close(t->Parameter, t);
    comm_free(t->Parameter);
    comm_free(t);
}

// Returns the lowest free line: with 2 and 3 in use it gives 4. The line is not reserved; its slot
// is taken only by COMM_Open_Line_IF.
int COMM_Get_Line_Free(void) {
    comm_MutexLock();
    int r = COMM_ERR_NO_FREE;
    for (int i = 0; i < COMM_USER_LINES; i++)
        if (g_pLineFunc[i].load() == nullptr) {
            r = COMM_LINE_USER_FIRST + i;
            break;
        }
    comm_MutexUnlock();
    return r;
}

int COMM_Reset_Line_IF(int line) {
    if (line < COMM_LINE_USER_FIRST || line > COMM_LINE_USER_LAST) return 0;
    g_pLineFunc[line - COMM_LINE_USER_FIRST] = nullptr;
    return 1;
}

bool comm_make_user_id(int* line) {
    *line -= COMM_LINE_USER_FIRST;
    return *line >= 0 && *line < COMM_USER_LINES;
}

int COMM_Get_PsuChar(uint8_t* byte) { return COMM_Get_Char(COMM_LINE_SERIAL0, byte) == 1 ? 1 : -1; }
int COMM_Put_PsuChar(uint8_t ch) {
    tty_writech(&devSDC_0, ch);
    return 0;
}
int COMM_Get_Baud_Rate(int) { return 0; }
// The rate is ignored; the serial port keeps the 115200 set by COMM_Initialize.
int COMM_Set_Baud_Rate(int line, int) { return is_serial(line) ? 0 : COMM_ERR_NO_LINE; }
int COMM_Get_Parity(int line) { return is_serial(line) ? 0 : COMM_ERR_NO_LINE; }
int COMM_Get_Data_Bits(int line) { return is_serial(line) ? 0 : COMM_ERR_NO_LINE; }
int COMM_Get_Stop_Bits(int line) { return is_serial(line) ? 0 : COMM_ERR_NO_LINE; }
int COMM_Get_Flow_Control(int line) { return is_serial(line) ? 0 : COMM_ERR_NO_LINE; }
void COMM_Uart_OnOff(int, int) {}
void* comm_malloc(size_t size) { return std::malloc(size); }
void comm_free(void* block) { std::free(block); }
// Nothing to do: the mutex is a static object, constructed before use.
void comm_MutexInit(void) {}
void comm_MutexLock(void) { smComm.lock(); }
void comm_MutexUnlock(void) { smComm.unlock(); }

// ---- TCP driver ----

int ETHER_Recv_Char(uint8_t* byte, void* param) {
    int n = vm_DataRecv(sock_of(param), byte, 1, 0);
    return n < 0 ? -1 : n;
}
int ETHER_Send_Char(int ch, void* param) {
    uint8_t b = static_cast<uint8_t>(ch);
    return vm_DataSend(sock_of(param), &b, 1, 0);
}
int ETHER_Recv_Packet(uint8_t* buf, int len, void* param, CommLineFunc*) {
    return vm_DataRecv(sock_of(param), buf, len, 0);
}
int ETHER_Send_Packet(const uint8_t* buf, int len, void* param, CommLineFunc*) {
    return vm_DataSend(sock_of(param), buf, len, 0);
}
int ETHER_Check_Rx_Bytes(void* param, CommLineFunc*) {
    int s = sock_of(param);
    // FD_SET on a descriptor outside 0 to FD_SETSIZE - 1 would write outside the set.
    if (s < 0 || s >= FD_SETSIZE) return 0;
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(s, &rd);
    // Time-out 0 only polls. A connection closed by the peer also counts as readable, so 1 does
    // not promise data.
    return vm_DataSelect(s + 1, &rd, nullptr, nullptr, 0) > 0 ? 1 : 0;
}
int ETHER_Close(void* param, CommLineFunc*) {
    // Unread input would make the close a reset, which can cost the peer
    // the last text sent to it.
    int s = sock_of(param);
    uint8_t junk[256];
    // Bounded to 64 reads of 256 bytes, 16384 in all, so a peer that keeps sending cannot hold up
    // the close.
    for (int i = 0; i < 64 && vm_DataRecv(s, junk, sizeof junk, MSG_DONTWAIT) > 0; i++) {
    }
    shutdown(s, SHUT_WR);
    return vm_DataCloseSocket(s);
}

// ---- socket wrappers ----

int vm_DataSocket(void) { return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

// Returns the socket itself on success, not 0.
int vm_DataBind(int sock, const VmDataAddr* a) {
    if (a == nullptr) return -1;
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = a->family;
    sa.sin_port = htons(a->port);
    sa.sin_addr.s_addr = htonl(a->addr);
    int one = 1;
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
    return sock;
}
int vm_DataListen(int sock, int backlog) { return listen(sock, backlog); }
int vm_DataAccept(int sock, sockaddr* addr, socklen_t* len) {
    // The close-on-exec flag is not inherited from the listening socket, so it is requested for
    // each connection.
    return accept4(sock, addr, len, SOCK_CLOEXEC);
}
int vm_DataFcntl(int sock, int cmd, long arg) { return fcntl(sock, cmd, arg); }
int vm_DataCloseSocket(int sock) { return sock < 0 ? -1 : close(sock); }
int vm_DataSend(int sock, const void* buf, int len, int flags) {
    if (len < 0) return -1;
    // MSG_NOSIGNAL turns a write to a closed connection into -1 instead of a SIGPIPE, which by
    // default ends the process. The count returned may be less than len.
    return static_cast<int>(send(sock, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL));
}
int vm_DataRecv(int sock, void* buf, int len, int flags) {
    if (len < 0) return -1;
    ssize_t n = recv(sock, buf, static_cast<size_t>(len), flags);
    // No data yet and an interrupted call become 0, the value recv also gives at end of stream.
    // Callers that must tell these apart can ask vm_DataIsConnected.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return static_cast<int>(n);
}
int vm_DataGetpeername(int sock, sockaddr* addr, socklen_t* len) { return getpeername(sock, addr, len); }

int vm_DataSelect(int count, fd_set* rd, fd_set* wr, fd_set* er, int timeout10ms) {
    if (timeout10ms < 0) return select(count, rd, wr, er, nullptr);
    // Splits 10 ms units into seconds and microseconds: 250 gives 2 s and 50 * 10000 = 500000 us.
    timeval tv{timeout10ms / 100, static_cast<suseconds_t>((timeout10ms % 100) * 10000)};
    return select(count, rd, wr, er, &tv);
}

int vm_DataSleep(int ms) {
    if (ms <= 0) return 0;
    // 1500 ms gives 1 s and 500000000 ns. A signal can end the sleep early, with -1 returned.
    timespec ts{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    return nanosleep(&ts, nullptr);
}

int vm_DataIsConnected(int sock) {
    sockaddr_in sa;
    socklen_t l = sizeof sa;
    if (vm_DataGetpeername(sock, reinterpret_cast<sockaddr*>(&sa), &l) != 0) return 0;
    uint32_t v = 0;
    socklen_t vl = sizeof v;
    // Having a peer address is not enough; the platform's broken-connection flags are checked too.
    // If that query fails, the socket counts as connected.
    if (plat_getsockopt(sock, SOL_SOCKET, PLAT_SO_TCPBROKEN, &v, &vl) == 0 && vl == sizeof v &&
        (v & (PLAT_TCPBROKEN_PEER_CLOSED | PLAT_TCPBROKEN_FAILED)))
        return 0;
    return 1;
}

int vm_DataRecvFrom(int sock, void* buf, int len, int flags) {
    if (len < 0) return -1;
    // Unlike vm_DataRecv, an empty non-blocking socket gives -1 here; the sender's address is not
    // kept.
    return static_cast<int>(recvfrom(sock, buf, static_cast<size_t>(len), flags, nullptr, nullptr));
}
int vm_DataSendTo(int sock, const void* buf, int len, int flags, const sockaddr* to) {
    if (len < 0) return -1;
    // 16 is the size of an IPv4 socket address, so the address must be a sockaddr_in.
    return static_cast<int>(sendto(sock, buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL, to, 16));
}
int vm_DataSendToMac(int sock, const void* buf, int len, int flags, const sockaddr* to, const uint8_t* mac) {
    if (len < 0) return -1;
    return sendtomac(sock, 0, buf, static_cast<size_t>(len), flags, to, 16, mac);
}
int vm_DataAddrCopy(sockaddr* to, const sockaddr* from) {
    std::memcpy(to, from, 16);
    return 16;
}
int vm_DataSetkeepalive(int sock, int on) {
    int v = on != 0;
    return setsockopt(sock, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v);
}
