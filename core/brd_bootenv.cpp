// Board support library: boot environment, thread names, fault log, symbols.
#include "core/brd_bootenv.h"

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "plat/plat_dev.h"
#include "plat/plat_eth.h"

// Wraps the board's device drivers and two text files behind plain functions that report failure
// as negative codes. The boot-environment and flash calls share the descriptor kept here, each
// filling a small request structure for the driver. The thread-name calls pack a request into an
// ifreq and send it over a socket opened for that one call. Fault-log and symbol-map lookups open
// their file afresh, scan it line by line and close it on return.
int g_fdEnvMan = -1;

// A failed open is not remembered: the variable stays negative, so the next call tries again.
int env_getEnvFd(void) {
    if (g_fdEnvMan < 0) g_fdEnvMan = plat_dev_open(NVSTORE_DEV_PATH, O_RDWR | O_NONBLOCK);
    return g_fdEnvMan < 0 ? -1 : g_fdEnvMan;
}

// value is emptied before the device is tried, so a failed read leaves an empty string. Index 2 is
// sent as opt 2 and brings back both strings; any negative index is sent as -1 together with the
// name.
int getbootenv(char* name, char* value, int index) {
    if (name == nullptr || value == nullptr) return -1;
    value[0] = 0;
    int fd = env_getEnvFd();
    if (fd < 0) return -2;
    EVM_ATOM a{};
    a.opt = index < 0 ? -1 : index;
    if (index < 0) {
        std::strncpy(a.name, name, EVM_TEXT_SIZE - 1);
    }
    if (plat_dev_ioctl(fd, IOCTL_GET_ENV, &a) != 0) return -3;
    a.value[EVM_TEXT_SIZE - 1] = 0;
    a.name[EVM_TEXT_SIZE - 1] = 0;
    std::memcpy(value, a.value, std::strlen(a.value) + 1);
    if (index >= 0) std::memcpy(name, a.name, std::strlen(a.name) + 1);
    return 0;
}

int setbootenv(const char* name, const char* value) {
    if (name == nullptr || value == nullptr || name[0] == 0) return -1;
    // Over-long text is refused rather than cut, which also keeps the two strcpy calls below
    // within the request's fields.
    if (std::strlen(name) >= EVM_TEXT_SIZE || std::strlen(value) >= EVM_TEXT_SIZE) return -1;
    int fd = env_getEnvFd();
    if (fd < 0) return -2;
    EVM_ATOM a{};
    std::strcpy(a.name, name);
    std::strcpy(a.value, value);
    return plat_dev_ioctl(fd, IOCTL_SET_ENV, &a) != 0 ? -3 : 0;
}

int getflashsectorsize(uint32_t offset) {
    int fd = env_getEnvFd();
    if (fd < 0) return -1;
    NOR_ATOM a{offset, 0, nullptr};
    if (plat_dev_ioctl(fd, IOCTL_NOR_SECT_SIZE, &a) != 0) return -2;
    return static_cast<int>(a.size);
}

int getflashsectorenv(void) {
    int fd = env_getEnvFd();
    if (fd < 0) return -1;
    NOR_ATOM a{0, 0, nullptr};
    if (plat_dev_ioctl(fd, IOCTL_NOR_ENV_SECT, &a) != 0) return -2;
    return static_cast<int>(a.base);
}

int getflashsectordata(uint32_t offset, uint32_t size, void* buf) {
    int fd = env_getEnvFd();
    if (fd < 0) return -1;
    if (buf == nullptr) return -2;
    NOR_ATOM a{offset, size, buf};
    if (plat_dev_ioctl(fd, IOCTL_NOR_READ, &a) != 0) return -2;
    return static_cast<int>(a.size);
}

int setflashsectordata(uint32_t offset, uint32_t size, const void* buf) {
    int fd = env_getEnvFd();
    if (fd < 0) return -1;
    if (buf == nullptr) return -EINVAL;
    NOR_ATOM a{offset, size, const_cast<void*>(buf)};
    // errno is read straight after the failed call, before another library call can change it;
    // -EIO stands in when it holds no positive code.
    if (plat_dev_ioctl(fd, IOCTL_NOR_WRITE, &a) != 0) return errno > 0 ? -errno : -EIO;
    return static_cast<int>(a.size);
}

int getemacreg(uint32_t* regs) {
    if (regs == nullptr) return -1;
    int fd = env_getEnvFd();
    if (fd < 0) return -2;
    return plat_dev_ioctl(fd, IOCTL_GET_EMAC_REG, regs) != 0 ? -3 : 0;
}

// ---- Thread-name registry ----

void tn_put_be(uint8_t* p, uint64_t v, int n) {
    // Filling from the last byte gives big-endian order on any host: v = 0x1234 with n = 4 becomes
    // 00 00 12 34. Bits that do not fit in n bytes are dropped.
    for (int i = n - 1; i >= 0; i--) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}

uint64_t tn_get_be(const uint8_t* p, int n) {
    uint64_t v = 0;
    for (int i = 0; i < n; i++) v = (v << 8) | p[i];
    return v;
}

namespace {

// One request to the Ethernet driver on a socket of its own. -1 no socket,
// -2 refused; *len_out (when given) receives the length field as the driver
// left it.
int tn_request(unsigned long cmd, const void* data, size_t dlen, uint32_t* len_out = nullptr) {
    int s = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "eth0", IFNAMSIZ - 1);
    std::memcpy(&ifr.ifr_ifru, data, dlen);
    int r = plat_eth_ioctl(s, cmd, &ifr);
    close(s);
    if (r != 0) return -2;
    if (len_out) {
        ThreadNameReq back;
        // The driver answers in the same ifreq. Pass len_out only with a ThreadNameReq request,
        // since the time-difference data has no length field.
        std::memcpy(&back, &ifr.ifr_ifru, sizeof back);
        *len_out = static_cast<uint32_t>(tn_get_be(back.len, 4));
    }
    return 0;
}
static_assert(sizeof(ThreadNameReq) <= sizeof(ifreq::ifr_ifru), "request fits");

// Only the payload's address travels in the request, so the buffer must stay alive until the call
// returns. For TN_GET it must also be writable, because the reply lands in it.
int tn_send(uint8_t op, void* payload, uint32_t len, uint32_t* len_out = nullptr) {
    ThreadNameReq q{};
    q.op = op;
    tn_put_be(q.addr, reinterpret_cast<uintptr_t>(payload), sizeof q.addr);
    tn_put_be(q.len, len, 4);
    return tn_request(SIOC_THREADNAME, &q, sizeof q, len_out);
}

}  // namespace

// The name is cut to 255 bytes and its terminator is not counted: on the board a 4-character name
// is sent with length 8 + 4 = 12. A failed pthread_setname_np is not reported.
int setthreadname(const char* name) {
    if (name == nullptr) return -2;
    size_t n = strnlen(name, TN_NAME_MAX - 1);
    // The system's own name of the thread too (top, ps, gdb): at most 15
    // characters there. The main thread keeps the program's name, which is
    // the process's name.
    if (gettid() != getpid()) {
        char os_name[16] = {};
        std::memcpy(os_name, name, n < sizeof os_name - 1 ? n : sizeof os_name - 1);
        pthread_setname_np(pthread_self(), os_name);
    }
    unsigned char buf[sizeof(ThreadNameHead) + TN_NAME_MAX] = {};
    ThreadNameHead h{static_cast<uint32_t>(getpid()), static_cast<unsigned long>(pthread_self())};
    std::memcpy(buf, &h, sizeof h);
    std::memcpy(buf + sizeof h, name, n);
    return tn_send(TN_SET, buf, static_cast<uint32_t>(sizeof h + n));
}

int delthreadname(unsigned long thread) {
    ThreadNameHead h{};
    if (thread != 0) {
        h.pid = 0;
        h.tid = thread;
    } else {
        h.pid = static_cast<uint32_t>(getpid());
        h.tid = static_cast<unsigned long>(pthread_self());
    }
    return tn_send(TN_DEL, &h, sizeof h);
}

int getthreadname(int* pid, char* name, int* len) {
    if (name == nullptr || pid == nullptr || len == nullptr) return -1;
    int room = *len;
    if (room > TN_NAME_MAX) room = TN_NAME_MAX;
    if (room < 1 || *pid < 0) return -3;
    unsigned char buf[sizeof(ThreadNameHead) + TN_NAME_MAX] = {};
    // Entry 0 is asked for as -1 (0xFFFFFFFF) and entry 2 as -3 (0xFFFFFFFD); the reply overwrites
    // this head in buf.
    ThreadNameHead h{static_cast<uint32_t>(-(*pid + 1)), ~0ul};
    std::memcpy(buf, &h, sizeof h);
    uint32_t back = 0;
    int r = tn_send(TN_GET, buf, static_cast<uint32_t>(sizeof h + room), &back);
    if (r == -1) return -2;
    if (r != 0) return -3;
    std::memcpy(&h, buf, sizeof h);
    // The returned length counts the head too: on the board 13 means a name of 5 characters. A
    // length below the head's size gives an empty name, and the cap leaves space for the
    // terminator.
    uint32_t nlen = back >= sizeof h ? back - static_cast<uint32_t>(sizeof h) : 0;
    if (nlen > static_cast<uint32_t>(room - 1)) nlen = static_cast<uint32_t>(room - 1);
    std::memcpy(name, buf + sizeof h, nlen);
    name[nlen] = 0;
    *pid = static_cast<int>(h.pid);
    *len = static_cast<int>(nlen);
    return 0;
}

int setrevision(const char* text) {
    if (text == nullptr) return -2;
    std::string t(text);
    return tn_send(TN_REV, t.data(), static_cast<uint32_t>(t.size()));
}

int settimedifference(int32_t diff) {
    uint8_t d[4];
    // The cast keeps the two's-complement bits, so -3600 is sent as FF FF F1 F0.
    tn_put_be(d, static_cast<uint32_t>(diff), 4);
    return tn_request(SIOC_TIMEDIFF, d, sizeof d);
}

// ---- Fault log ----

namespace {

constexpr const char* kHead = "=== Fault Time : ";
constexpr const char* kPc = "PC is at ";
constexpr const char* kDumpStart = "SP-dump Start:";
constexpr const char* kDumpEnd = "SP-dump End:";

bool starts(const char* line, const char* prefix) {
    return std::strncmp(line, prefix, std::strlen(prefix)) == 0;
}
bool starts_cr(const char* line, const char* prefix) {
    if (*line == '\r') line++;
    return starts(line, prefix);
}

// The log read line by line; back() returns to before the last line read,
// so a reader that meets the next head line leaves it for the next read.
struct FltFile {
    FILE* f = nullptr;
    char* line = nullptr;
    size_t cap = 0;
    long at = 0;
    explicit FltFile(const char* path) : f(std::fopen(path, "r")) {}
    ~FltFile() {
        // getline allocates and grows this buffer, so it is released with free; copying is deleted
        // because two objects would release the same buffer and file.
        std::free(line);
        if (f) std::fclose(f);
    }
    FltFile(const FltFile&) = delete;
    FltFile& operator=(const FltFile&) = delete;
    ssize_t next() {
        at = std::ftell(f);
        return getline(&line, &cap, f);
    }
    void back() { std::fseek(f, at, SEEK_SET); }
};

int flt_getmax(FltFile& ff) {
    int n = 0;
    while (ff.next() >= 0)
        if (starts(ff.line, kHead)) n++;
    return n;
}

// Largest record in bytes, head line included, plus 80; 0 when none.
long flt_getsize(FltFile& ff) {
    // Records of 500 and 700 bytes give 780. No head line follows the last record, hence the
    // second comparison after the loop.
    long best = 0, cur = 0;
    bool in = false;
    ssize_t n;
    while ((n = ff.next()) >= 0) {
        if (starts(ff.line, kHead)) {
            if (in && cur > best) best = cur;
            in = true;
            cur = 0;
        }
        if (in) cur += n;
    }
    if (in && cur > best) best = cur;
    return best > 0 ? best + 80 : 0;
}

// Records count from 0. On success the file stands at the head line of record rec, which flt_read
// and flt_getpc need to see first.
int flt_move(FltFile& ff, int rec) {
    int n = 0;
    while (ff.next() >= 0) {
        if (!starts(ff.line, kHead)) continue;
        if (n == rec) {
            ff.back();
            return 0;
        }
        n++;
    }
    return -1;
}

// With count 2 the first head line starts the copy, the second lowers count to 1, and the third
// lowers it to 0 and is put back unread. The result excludes the terminator.
int flt_read(FltFile& ff, int count, char* buf, int buflen, int with_dump) {
    int copied = 0;
    bool started = false, in_dump = false;
    ssize_t n;
    while ((n = ff.next()) >= 0) {
        if (starts(ff.line, kHead)) {
            if (started && --count <= 0) {
                ff.back();
                break;
            }
            started = true;
            in_dump = false;
        }
        if (!started) continue;
        if (!with_dump) {
            if (in_dump) {
                // The end marker is dropped along with the dump. A dump without one swallows the
                // rest of its record, until the next head line clears in_dump.
                if (starts_cr(ff.line, kDumpEnd)) in_dump = false;
                continue;
            }
            if (starts_cr(ff.line, kDumpStart)) {
                in_dump = !starts_cr(ff.line, kDumpEnd);
                continue;
            }
        }
        // Only whole lines are copied, with one byte kept for the terminator: at copied = 90 a
        // 10-byte line needs a buflen of 101.
        if (copied + n + 1 > buflen) break;  // the buffer is full
        std::memcpy(buf + copied, ff.line, static_cast<size_t>(n));
        copied += static_cast<int>(n);
        buf[copied] = 0;
    }
    return copied;
}

bool is_hex8(const char* p) {
    for (int i = 0; i < 8; i++)
        if (!std::isxdigit(static_cast<unsigned char>(p[i]))) return false;
    return true;
}

int flt_getpc(FltFile& ff, char* pc) {
    bool started = false, found = false;
    while (ff.next() >= 0) {
        if (starts(ff.line, kHead)) {
            if (started) {
                ff.back();
                break;
            }
            started = true;
            continue;
        }
        // The prefix is 9 characters long, so the address starts at offset 9; the length test
        // keeps is_hex8 within the line. If a record has several such lines, the last one wins.
        if (started && starts(ff.line, kPc) && std::strlen(ff.line) >= 9 + 8 && is_hex8(ff.line + 9)) {
            std::memcpy(pc, ff.line + 9, 8);
            pc[8] = 0;
            found = true;
        }
    }
    return found ? 0 : -1;
}

}  // namespace

int getfaultlog(int op, int count, char* buf, int buflen, int with_dump) {
    FltFile ff(FAULT_LOG_PATH);
    if (ff.f == nullptr) return -1;
    if (op >= 0) {
        if (count < 1) return -2;
        if (buf == nullptr || buflen < 1) return -4;
        buf[0] = 0;
        if (flt_move(ff, op) != 0) return -3;
        int n = flt_read(ff, count, buf, buflen, with_dump);
        return n > 0 ? n : -4;
    }
    switch (op) {
    case -1:
        return flt_getmax(ff);
    case -2: {
        long s = flt_getsize(ff);
        return s > 0x7FFFFFFFL ? 0x7FFFFFFF : static_cast<int>(s);
    }
    case -3:
        std::fclose(ff.f);
        // Cleared so that the destructor does not close the file a second time.
        ff.f = nullptr;
        std::remove(FAULT_LOG_PATH);
        return -1;
    case -4: {
        if (count < 0) return -2;
        if (flt_move(ff, count) != 0) return -3;
        char pc[9];
        if (flt_getpc(ff, pc) != 0) return -4;
        if (buf == nullptr || buflen < 9) return -4;
        std::memcpy(buf, pc, 9);
        return 8;
    }
    default:
        return -1;
    }
}

// With 10 records and keep 3, records 7 to 9 are copied to a temporary file, which then takes the
// log's name. A log that is already short enough is left alone and its record count returned; 0
// means it was trimmed.
int resizefaultlog(int keep) {
    if (keep < 1) return -1;
    FltFile ff(FAULT_LOG_PATH);
    if (ff.f == nullptr) return -2;
    int count = flt_getmax(ff);
    if (count == 0) return -2;
    if (count <= keep) return count;
    std::rewind(ff.f);
    if (flt_move(ff, count - keep) != 0) return -2;
    FILE* out = std::fopen(FAULT_LOG_TMP, "w");
    if (out == nullptr) return -3;
    // The newest records, stack dumps included, byte for byte.
    char chunk[4096];
    size_t n;
    bool ok = true;
    while ((n = std::fread(chunk, 1, sizeof chunk, ff.f)) > 0)
        if (std::fwrite(chunk, 1, n, out) != n) ok = false;
    if (std::ferror(ff.f)) ok = false;
    // Buffered data may reach the disk only at close, so a failed write can first show here.
    if (std::fclose(out) != 0) ok = false;
    if (!ok) {  // a short copy must not replace the log
        std::remove(FAULT_LOG_TMP);
        return -3;
    }
    if (std::rename(FAULT_LOG_TMP, FAULT_LOG_PATH) != 0) {
        std::remove(FAULT_LOG_TMP);
        return -3;
    }
    return 0;
}

// ---- Symbol map ----

namespace {

bool parse_hex8(const char* p, uint32_t* v) {
    if (!is_hex8(p)) return false;
    *v = static_cast<uint32_t>(std::strtoul(std::string(p, 8).c_str(), nullptr, 16));
    return true;
}

std::string chomp(const char* l) {
    std::string s(l);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

// The last non-empty line must look like "c0456789 A _end": address in columns 0 to 7, type at 9,
// name from 11. Anything else gives 0, which getsymbol takes as an unusable map.
uint32_t sym_getend(FltFile& ff) {
    std::string last;
    while (ff.next() >= 0) {
        std::string s = chomp(ff.line);
        if (!s.empty()) last = s;
    }
    uint32_t a = 0;
    if (last.size() > 14 && last[9] == 'A' && last.compare(11, 4, "_end") == 0 &&
        parse_hex8(last.c_str(), &a))
        return a;
    return 0;
}

// Relies on ascending addresses. With entries at c0001000 and c0001040, c0001010 yields the first
// line. Lines without an address are skipped, and an address below the first entry is not found.
bool sym_getsymbol(FltFile& ff, uint32_t want, std::string* out) {
    std::string prev;
    uint32_t prev_addr = 0;
    bool have_prev = false;
    while (ff.next() >= 0) {
        std::string s = chomp(ff.line);
        uint32_t a;
        if (s.size() < 8 || !parse_hex8(s.c_str(), &a)) continue;
        if (a == want) {
            *out = s;
            return true;
        }
        if (have_prev && prev_addr < want && want < a) {
            *out = prev;
            return true;
        }
        prev = s;
        prev_addr = a;
        have_prev = true;
    }
    return false;
}

}  // namespace

// addr must begin with eight hex digits, so a "0x" prefix gives -4. The map is read twice, first
// for its end address and then for the symbol, hence the rewind.
int getsymbol(const char* addr, char* line, int linelen) {
    FltFile ff(SYMBOL_MAP_PATH);
    if (ff.f == nullptr) return -1;
    uint32_t want;
    if (addr == nullptr || line == nullptr || linelen < 1 || std::strlen(addr) < 8 ||
        !parse_hex8(addr, &want))
        return -4;
    uint32_t end = sym_getend(ff);
    if (end == 0) return -2;
    if (want > end) return -3;
    std::rewind(ff.f);
    std::string s;
    if (!sym_getsymbol(ff, want, &s)) return -4;
    if (s.size() >= static_cast<size_t>(linelen)) s.resize(static_cast<size_t>(linelen) - 1);
    std::memcpy(line, s.c_str(), s.size() + 1);
    return static_cast<int>(s.size());
}
