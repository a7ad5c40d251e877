// Synchronous DSP commands on the transport layer (see dsp_sync.h).
#include "voicemail/dsp_sync.h"

#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "VAPI/common/gtl/gtl.h"
#include "VAPI/common/ut/ut.h"
#include "core/mainapp.h"
#include "voicemail/dsp_setup.h"

namespace {

constexpr int kLog = 4;
constexpr uint16_t kMsgId = 0xB;
constexpr uint16_t kFcodeVersion = 0x0025;

// One command waiting for its answer.
struct Waiter {
    // Left raw by construction: the sender runs sem_init before the waiter is put in the map and
    // sem_destroy only after it has been taken out.
    sem_t sem;
    uint8_t index = 0, cls = 0, type = 0;
    uint16_t fcode = 0;
    uint8_t answer[256] = {};
    bool answered = false;
};

std::mutex g_waitLock;                   // the waiters, and each waiter's answer
// Borrowed pointers: the sending call owns its waiter and must erase the entry before it returns.
std::map<uint32_t, Waiter*> g_waiters;  // by index << 16 | function code
// Eight bits wide, so indexes repeat after 256 commands. A repeat clashes only if the same
// function code is still waiting under that index.
std::atomic<uint8_t> g_cmdIndex{0};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

bool is_answer(uint8_t type) { return type == 2 || type == 4 || type == 0x79; }
bool is_report(uint8_t type) { return type == 1 || type == 5; }

// Text of an answer's parameters from 1 on, up to its first NUL.
void answer_text(const uint8_t* cmd, uint8_t len, char* out, size_t out_len) {
    // Parameter 0 sits at byte 8, so parameter 1 starts at byte 10. The `n + 1 < out_len` test
    // keeps one byte for the NUL, and a zero-length buffer is left untouched.
    size_t n = 0;
    for (size_t i = 10; i < len && n + 1 < out_len && cmd[i] != 0; i++) out[n++] = static_cast<char>(cmd[i]);
    if (out_len > 0) out[n] = 0;
}

// Lines 1 to 3 of a version answer (split at carriage returns), into the
// board's version texts.
void take_version_lines(const uint8_t* cmd, uint8_t len) {
    char text[256];
    answer_text(cmd, len, text, sizeof text);
    char* dst[3] = {g_ascMSPCode, g_ascSPUCode, g_ascT38Code};
    const char* p = text;
    for (int line = 0; line < 3 && *p; line++) {
        const char* e = std::strchr(p, '\r');
        size_t n = e ? static_cast<size_t>(e - p) : std::strlen(p);
        // A longer line is cut to the 31 characters that fit before the NUL, yet `p` still
        // advances by the full `n`, so the next line starts in the right place. Targets for which
        // the answer has no line keep their earlier text.
        size_t k = std::min<size_t>(n, VAPI_VERSION_TEXT);
        std::memcpy(dst[line], p, k);
        dst[line][k] = 0;
        p += n;
        while (*p == '\r' || *p == '\n') p++;
    }
}

void take_result(const Waiter& w, int index, void* out, uint32_t out_len) {
    if (out == nullptr) return;
    const uint8_t* a = w.answer;
    uint16_t v = 0;
    // Writes nothing if the caller's buffer is under four bytes or the answer is too short for
    // parameter n. The cast through int16_t keeps the sign: 0xFFFF arrives as -1, not 65535.
    auto put_int = [&](int n) {
        if (out_len < sizeof(int32_t) || vapi_getRespondedPara(a, n, &v) != 0) return;
        int32_t r = static_cast<int16_t>(v);
        std::memcpy(out, &r, sizeof r);
    };
    switch (w.fcode) {
    case 0x9310:
    case 0x9312:
    case 0x0010:
        put_int(1);
        break;
    case 0x9331:
        put_int(4);
        break;
    case 0x0410:
        put_int(index);
        break;
    case 0x0021:
    case 0x0022:
        answer_text(a, a[0], static_cast<char*>(out), out_len);
        break;
    default: {
        uint16_t* words = static_cast<uint16_t*>(out);
        // Stops at whichever ends first, the caller's whole words or the answer's parameters;
        // words beyond a short answer are not written.
        for (uint32_t n = 1; n <= out_len / 2 && vapi_getRespondedPara(a, static_cast<int>(n), &v) == 0; n++)
            words[n - 1] = v;
    }
    }
}

}  // namespace

int vapi_getRespondedPara(const uint8_t* answer, int n, uint16_t* out) {
    // The whole word must lie inside the length byte. With a length of 12, parameter 1 (bytes 10
    // and 11) is accepted, while parameter 2 would need 14 and gives -1.
    if (answer == nullptr || n < 0 || 8 + 2 * n + 2 > answer[0]) return -1;
    if (out) *out = le16(answer + 8 + 2 * n);
    return 0;
}

int vapi_semWaitMS(sem_t* sem, uint32_t ms) {
    if (sem == nullptr) return -1;
    if (ms == VAPI_WAIT_FOREVER) {
        while (sem_wait(sem) != 0)
            if (errno != EINTR) return -1;
        return 0;
    }
    // sem_timedwait takes an absolute CLOCK_REALTIME deadline, so retrying after a signal does not
    // lengthen the wait.
    timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_sec += ms / 1000;
    until.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // tv_nsec must stay below one second or the wait fails as invalid. Adding 1500 ms at .7 s
    // gives 1.2 s of nanoseconds, which is carried into tv_sec and leaves .2 s.
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec++;
        until.tv_nsec -= 1000000000L;
    }
    while (sem_timedwait(sem, &until) != 0)
        if (errno != EINTR) return -1;
    return 0;
}

uint32_t RTC_RetrieveMS(void) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(tv.tv_usec / 1000);
}

uint32_t RTC_GetInterval(uint32_t start, uint32_t end, uint32_t wrap) {
    if (wrap == 0) return 0;
    // Adding `wrap` before subtracting keeps the unsigned value from going below zero: start 950,
    // end 120, wrap 1000 gives 170. The result is always less than `wrap`.
    return (end + wrap - start % wrap) % wrap;
}

// Registers a waiter under index and function code, writes the command, then sleeps until
// vp_gtlReadCB copies the answer in and posts the semaphore. It blocks its caller, so the callback
// has to run on another thread for the answer to arrive.
int vapi_sendPassThruData(uint32_t device, uint8_t cls, uint8_t type, uint16_t channel, uint16_t fcode,
                          const uint16_t* params, int count, int index, void* out, uint32_t out_len) {
    // The upper limit also keeps the length within its single byte: 64 parameters make 8 + 128 =
    // 136.
    if (count < 0 || count > VAPI_SYNC_PARAMS || (count > 0 && params == nullptr)) return -1;
    const int words = count + (count % 2);  // an even count of parameters
    const size_t cmd_size = 8 + 2 * static_cast<size_t>(words);
    const size_t fifo_size = cmd_size + 4;  // and the end mark
    // Zero-filled on purpose: bytes 6 and 7, the padding word and the four-byte end mark are never
    // written afterwards.
    std::unique_ptr<uint8_t[]> fifo(new (std::nothrow) uint8_t[fifo_size]());
    std::unique_ptr<Waiter> w(new (std::nothrow) Waiter);
    if (!fifo || !w) {
        UT_ErrorLog(kLog, "\n\r#### WARNING : There is no available dynamic memory ####\n\r");
        return -1;
    }
    const uint8_t idx = static_cast<uint8_t>(g_cmdIndex.fetch_add(1) + 1);
    uint8_t* f = fifo.get();
    // The length byte counts real parameters only, without padding. Three parameters give a length
    // of 14 in a 16-byte command, and the message is 20 bytes with its end mark.
    f[0] = static_cast<uint8_t>(8 + 2 * count);
    f[1] = idx;
    f[2] = type;
    f[3] = cls;
    f[4] = static_cast<uint8_t>(fcode);
    f[5] = static_cast<uint8_t>(fcode >> 8);
    for (int i = 0; i < count; i++) {
        f[8 + 2 * i] = static_cast<uint8_t>(params[i]);
        f[9 + 2 * i] = static_cast<uint8_t>(params[i] >> 8);
    }
    sem_init(&w->sem, 0, 0);
    w->index = idx;
    w->cls = cls;
    w->type = type;
    w->fcode = fcode;
    const uint32_t key = static_cast<uint32_t>(idx) << 16 | fcode;
    {
        // Registration comes before GTL_Write, because the answer may arrive before the write
        // returns and would then find no waiter.
        std::lock_guard<std::mutex> l(g_waitLock);
        if (!g_waiters.emplace(key, w.get()).second) {
            sem_destroy(&w->sem);
            return -4;
        }
    }
    // Has to run before sem_destroy. The callback posts while holding this same lock, so once the
    // entry is erased no post can reach the semaphore or the waiter's memory.
    auto forget = [&] {
        std::lock_guard<std::mutex> l(g_waitLock);
        g_waiters.erase(key);
    };
    SGtlMsg m{};
    m.msg_id = kMsgId;
    m.param1 = static_cast<uint16_t>(fifo_size);
    m.param2 = channel;
    m.fifo_size = static_cast<uint32_t>(fifo_size);
    m.fifo = f;
    const uint32_t sent_ms = RTC_RetrieveMS();
    if (GTL_Write(device, &m) != 0) {
        forget();
        sem_destroy(&w->sem);
        return -3;
    }
    int r = vapi_semWaitMS(&w->sem, VAPI_SYNC_WAIT_MS);
    forget();  // a late answer finds no waiter
    if (r != 0) {
        UT_ErrorLog(kLog, "\n\r#### WARNING : DSP does not respond to command(0x%04x, idx=%02x) for %d ms !!! ####\n\r",
                    fcode, idx, VAPI_SYNC_WAIT_MS);
    } else {
        uint32_t took = RTC_GetInterval(sent_ms, RTC_RetrieveMS(), 1000);
        if (took > VAPI_SYNC_LONG_MS)
            UT_ErrorLog(kLog, "\n\r#### WARNING : DSP responded to command(0x%04x) with long term %d ms !!! ####\n\r",
                        fcode, static_cast<int>(took));
        // Reads the answer without the lock, which is fine here because the waiter has left the
        // map and the callback can no longer write to it.
        take_result(*w, index, out, out_len);
    }
    sem_destroy(&w->sem);
    return r;
}

// Walks every command packed into one message, so a single call can wake several senders.
void vp_gtlReadCB(uint32_t, SGtlMsg* msg) {
    UT_Log(kLog, 1, "GTL_CB : Entered...\n");
    if (msg == nullptr || msg->fifo == nullptr) return;
    const uint8_t* f = msg->fifo;
    const size_t n = msg->fifo_size;
    for (size_t o = 0; o + 6 <= n;) {
        const uint8_t len = f[o];
        if (len < 6 || o + len > n) break;  // the end mark, or a command that runs past the message
        const uint8_t idx = f[o + 1], type = f[o + 2], cls = f[o + 3];
        const uint16_t fcode = le16(f + o + 4);
        // Done before the waiter lookup, so the version texts are refreshed even when nobody is
        // waiting for this answer.
        if (fcode == kFcodeVersion && is_answer(type)) take_version_lines(f + o, len);
        bool matched = false;
        if (is_answer(type) || is_report(type)) {
            std::lock_guard<std::mutex> l(g_waitLock);
            auto it = g_waiters.find(static_cast<uint32_t>(idx) << 16 | fcode);
            // The class is not part of the key and is checked here. The `answered` test makes a
            // duplicate fall through to the log instead of overwriting the first answer or posting
            // twice.
            if (it != g_waiters.end() && it->second->cls == cls && !it->second->answered) {
                Waiter* w = it->second;
                // A length byte is at most 255, so the 256-byte buffer always holds the command.
                // The copy precedes the post so that the woken sender sees a complete answer.
                std::memcpy(w->answer, f + o, len);
                w->answered = true;
                sem_post(&w->sem);
                matched = true;
            }
        }
        if (!matched) {
            if (is_answer(type))
                UT_Log(kLog, 1, "GTL_CB : response about unknown or async %s(%04x)\n",
                       type == 2 ? "config request" : "query", fcode);
            else if (is_report(type))
                UT_Log(kLog, 1, "GTL_CB : statistics about unknown or async (type=%04x)\n\r", type);
            else
                UT_Log(kLog, 1, "GTL_CB : unknown msg\n");
        }
        // Commands start on four-byte boundaries while their length may not be a multiple of four:
        // a length of 14 advances by 16.
        o += (static_cast<size_t>(len) + 3) & ~static_cast<size_t>(3);
    }
    UT_Log(kLog, 1, "GTL_CB : Exit...\n\n");
}

int vapi_btVersionDelimiter(const char* text, uint32_t* fields, int max) {
    if (text == nullptr) return 0;
    int good = 0;
    const char* p = text;
    for (int i = 0; i < max; i++) {
        const char* e = std::strchr(p, '_');
        size_t n = e ? static_cast<size_t>(e - p) : std::strlen(p);
        // Nine digits at most keep the value within 32 bits. An empty field ends the scan too.
        if (n == 0 || n > 9) break;
        uint32_t v = 0;
        bool digits = true;
        for (size_t k = 0; k < n; k++) {
            if (p[k] < '0' || p[k] > '9') digits = false;
            else v = v * 10 + static_cast<uint32_t>(p[k] - '0');
        }
        // Counting stops at the first bad field, so "12_3_0" gives 2 and "5_x_7" gives 1. Fields
        // from there on are left unset in the array.
        if (!digits || v == 0) break;
        if (fields) fields[i] = v;
        good++;
        if (e == nullptr) break;
        p = e + 1;
    }
    return good;
}

int vapi_getSpuCodeVersion(char* out, uint32_t out_len) {
    if (out == nullptr || out_len == 0) return -1;
    // Leaves an empty text for the caller if the command fails.
    out[0] = 0;
    return vapi_sendPassThruData(g_uiDevID, 6, 1, 0xFFFF, 0x0022, nullptr, 0, 0, out, out_len);
}

int va_veryfySpuCodeVersion(char* out, uint32_t out_len) {
    char text[128];
    if (vapi_getSpuCodeVersion(text, sizeof text) != 0) return 0;
    uint32_t f[3];
    // All three entries of `f` are set only when the count is 3. A text such as "1_2_3b" is
    // refused, while anything after a third underscore is not examined.
    if (vapi_btVersionDelimiter(text, f, 3) != 3) return 0;
    size_t n = std::strlen(text);
    // `out` needs room for the NUL as well; a text that does not fit returns 0 and is not
    // truncated.
    if (out == nullptr || out_len <= n) return 0;
    std::memcpy(out, text, n + 1);
    return static_cast<int>(n);
}
