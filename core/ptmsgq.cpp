// ptMsgQ layer: 7 named queues, handles (queue << 16 | mode), five
// parameter layouts of at most 1024-byte messages.
#include "core/ptmsgq.h"

#include <fcntl.h>
#include <semaphore.h>

#include <cerrno>
#include <cstring>

#include "core/mqueue_svc.h"
#include "link/pt_addrinfo.h"

namespace {

// Carries messages between the program's threads by wrapping the mq_* calls in a fixed table with
// one slot per queue and open mode. A call to ptMsgQInitialize comes first. ptMsgQOpen then fills
// a slot and returns the handle naming it, and the other calls find the descriptor through that
// handle. The size to send is read from the message header, so the header must be written before
// sending; the SendType functions build header and parameters in a stack buffer. ParamLen is
// big-endian, while the fields after the header are in the machine's own byte order. Open and
// close change the table under one semaphore.
struct MsgQSlot {
    ptMsgQHandle handle;
    int desc;
};

// Name and capacity of one queue; the capacity is used by the open that creates the queue.
struct MsgQDef {
    const char* name;
    long capacity;
};

// Indexed by MsgQ_id, so the order must follow that enum: PROT_TX = 4 gives /msg/prottx.
constexpr MsgQDef kQueues[MSGQ_COUNT] = {
    {"/msg/appmain", 80}, {"/msg/appsub1", 40}, {"/msg/appsub2", 40}, {"/msg/appsub3", 40},
    {"/msg/prottx", 60},  {"/msg/protrx", 20},  {"/msg/prottmr", 20},
};
// Matches the values 0 to 3 of MsgQOpenMode. Both the table width and the handle check rest on it.
constexpr int kModes = 4;

// A descriptor of -1 marks a free slot. The handle in a slot is set once at initialisation and
// stays the same through later opens and closes.
MsgQSlot g_astrMsgQMngInfo[MSGQ_COUNT][kModes];
// Set while a reader is open. ptMsgQSendPrio refuses a queue whose flag is 0, so messages do not
// pile up where nobody reads.
volatile uint8_t g_ablRcvMsgQOpened[MSGQ_COUNT];
sem_t g_tMsgQSema;
volatile uint8_t g_blMsgQInited;

// Holds the table semaphore for a scope, so early returns in open and close release it too. A wait
// interrupted by a signal is retried; otherwise the scope would go on without holding it.
struct SemGuard {
    SemGuard() {
        while (sem_wait(&g_tMsgQSema) != 0 && errno == EINTR) {
        }
    }
    ~SemGuard() { sem_post(&g_tMsgQSema); }
    SemGuard(const SemGuard&) = delete;
    SemGuard& operator=(const SemGuard&) = delete;
};

// Common exit for refused calls: errno becomes EINVAL, replacing any earlier value.
int fail() {
    errno = EINVAL;
    return -1;
}

// Splits a handle into queue and mode. PROT_TX opened with MSGQ_WRITE is 4 << 16 | 2 = 0x40002,
// which gives q = 4 and m = 2. It checks ranges and initialisation, not whether the slot is open.
bool handle_ok(ptMsgQHandle h, int* q, int* m) {
    // Rejects the -1 of a failed open before it is split.
    if (h < 0) return false;
    *q = (h >> 16) & 0xFFFF;
    *m = h & 0xFFFF;
    return *q < MSGQ_COUNT && *m < kModes && g_blMsgQInited;
}

// ParamLen is stored high byte first: bytes 01 2C read as 300.
uint16_t rd16be(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void wr16be(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// The copy through memcpy allows any alignment. In a Type3 message the second length lies at 14 +
// l1, which is odd when l1 is odd.
uint32_t rd32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
void wr32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint16_t rd16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void wr16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Total bytes of the message as its header says, 0 when it is impossible.
int msg_total(const uint8_t* msg) {
    // A ParamLen of 1020 gives 1024 and passes; 1021 gives 1025 and returns 0. Valid results are
    // at least 4, so 0 is unambiguous.
    int total = PTMSGQ_HDR_LEN + rd16be(msg + 2);
    return total <= PTMSGQ_MAX_MSG ? total : 0;
}

// Layout of a Type3 message, bounds-checked against ParamLen.
bool type3_parts(const uint8_t* msg, uint16_t* l1, uint16_t* l2) {
    int total = msg_total(msg);
    // The fixed fields of this layout take 16 bytes even with both parts empty.
    if (total < 16) return false;
    *l1 = rd16(msg + 10);
    // l1 comes from the message, so the place of the second length must be proved inside it before
    // that length is read. With total = 20, l1 may be at most 4.
    if (14 + *l1 + 2 > total) return false;
    *l2 = rd16(msg + 14 + *l1);
    // Bytes left over after the second part are accepted.
    return 16 + *l1 + *l2 <= total;
}

// Finds the length of the single data part, stored at offset 14 with the data at 16. Returns false
// when the part would run past the end given by ParamLen.
bool type4_part(const uint8_t* msg, uint16_t* l) {
    int total = msg_total(msg);
    if (total < 16) return false;
    *l = rd16(msg + 14);
    return 16 + *l <= total;
}

}  // namespace

// Repeated calls return 0 and leave open slots alone.
int ptMsgQInitialize(void) {
    if (g_blMsgQInited) return 0;
    for (int q = 0; q < MSGQ_COUNT; q++) {
        for (int m = 0; m < kModes; m++) g_astrMsgQMngInfo[q][m] = MsgQSlot{q << 16 | m, -1};
        g_ablRcvMsgQOpened[q] = 0;
    }
    if (sem_init(&g_tMsgQSema, 0, 1) != 0) return -1;
    // Set last, because from here on ptMsgQOpen may take the semaphore.
    g_blMsgQInited = 1;
    return 0;
}

// Does nothing when the layer is not initialised. Afterwards ptMsgQInitialize can set it up again.
int ptMsgQTerminate(void) {
    if (!g_blMsgQInited) return 0;
    // Cleared first, so calls that start from here on are refused by handle_ok and ptMsgQOpen.
    g_blMsgQInited = 0;
    for (auto& row : g_astrMsgQMngInfo)
        for (auto& s : row) s.desc = -1;
    for (auto& f : g_ablRcvMsgQOpened) f = 0;
    sem_destroy(&g_tMsgQSema);
    return 0;
}

// Opens a queue in one mode and returns its handle, or -1 with errno EINVAL. rdwr matters for the
// two read modes only, where it asks for O_RDWR instead of O_RDONLY.
ptMsgQHandle ptMsgQOpen(int queue, int mode, int rdwr) {
    if (queue < 0 || queue >= MSGQ_COUNT || mode < 0 || mode >= kModes || !g_blMsgQInited)
        return fail();
    SemGuard g;
    MsgQSlot& slot = g_astrMsgQMngInfo[queue][mode];
    if (slot.desc != -1) {
        // A read mode admits one opener at a time, while a second opener of a write mode shares
        // the descriptor and handle already there.
        if (mode == MSGQ_READ || mode == MSGQ_READ_NOWAIT) return fail();
        return slot.handle;
    }
    bool anyOpen = false;
    // The first open of a queue in any mode creates it; later ones attach to the existing queue
    // and pass no attributes.
    for (auto& s : g_astrMsgQMngInfo[queue]) anyOpen = anyOpen || s.desc != -1;
    zmq_attr attr{0, kQueues[queue].capacity, PTMSGQ_MAX_MSG, 0};
    int flags = 0;
    switch (mode) {
        case MSGQ_READ: flags = rdwr ? O_RDWR : O_RDONLY; break;
        case MSGQ_READ_NOWAIT: flags = (rdwr ? O_RDWR : O_RDONLY) | O_NONBLOCK; break;
        case MSGQ_WRITE: flags = O_WRONLY; break;
        default: flags = O_WRONLY | O_NONBLOCK; break;
    }
    if (!anyOpen) flags |= O_CREAT;
    int desc = mq_open(kQueues[queue].name, flags, 0600, anyOpen ? nullptr : &attr);
    // A failed open stores -1, which leaves the slot free for another try.
    slot.desc = desc;
    if (desc == -1) return fail();
    if (mode == MSGQ_READ || mode == MSGQ_READ_NOWAIT) g_ablRcvMsgQOpened[queue] = 1;
    return slot.handle;
}

// Closes the slot behind the handle. A slot that is already closed gives -1, and a failing
// mq_close leaves the slot as it was.
int ptMsgQClose(ptMsgQHandle h) {
    int q, m;
    if (!handle_ok(h, &q, &m)) return fail();
    SemGuard g;
    MsgQSlot& slot = g_astrMsgQMngInfo[q][m];
    if (slot.desc == -1) return -1;
    int rc = mq_close(slot.desc);
    if (rc == 0) {
        slot.desc = -1;
        bool anyOpen = false;
        for (auto& s : g_astrMsgQMngInfo[q]) anyOpen = anyOpen || s.desc != -1;
        // The name is removed with the last open slot of the queue, so the next ptMsgQOpen creates
        // the queue afresh.
        if (!anyOpen) mq_unlink(kQueues[q].name);
        if (m == MSGQ_READ || m == MSGQ_READ_NOWAIT) g_ablRcvMsgQOpened[q] = 0;
    }
    return rc;
}

// Sends as many bytes as the header declares. Priorities 0 to 32 are accepted. A null message, a
// missing reader or a ParamLen above 1020 fails with EINVAL.
int ptMsgQSendPrio(ptMsgQHandle h, const uint8_t* msg, unsigned prio) {
    int q, m;
    if (!handle_ok(h, &q, &m) || msg == nullptr || prio > 32) return fail();
    if (!g_ablRcvMsgQOpened[q]) return fail();
    int total = msg_total(msg);
    if (total == 0) return fail();
    int rc = mq_send(g_astrMsgQMngInfo[q][m].desc, reinterpret_cast<const char*>(msg),
                     static_cast<size_t>(total), prio);
    return rc == 0 ? 0 : -1;
}

int ptMsgQSend(ptMsgQHandle h, const uint8_t* msg) {
    return ptMsgQSendPrio(h, msg, PTMSGQ_DEFAULT_PRIO);
}

// Hands back the result of mq_receive unchanged. The buffer must hold at least the 4-byte header.
// Parts inside the message are not checked here; the parameter readers do that.
int ptMsgQReceivePrio(ptMsgQHandle h, uint8_t* buf, int len, unsigned* prio) {
    int q, m;
    if (!handle_ok(h, &q, &m) || len < PTMSGQ_HDR_LEN || buf == nullptr) return fail();
    return mq_receive(g_astrMsgQMngInfo[q][m].desc, reinterpret_cast<char*>(buf),
                      static_cast<size_t>(len), prio);
}

int ptMsgQReceive(ptMsgQHandle h, uint8_t* buf, int len) {
    return ptMsgQReceivePrio(h, buf, len, nullptr);
}

// A bad handle gives -1 without touching errno, unlike send and receive.
int ptMsgQWaitMsg(ptMsgQHandle h, int timeout_ms) {
    int q, m;
    if (!handle_ok(h, &q, &m)) return -1;
    return mq_wait_msg(g_astrMsgQMngInfo[q][m].desc, timeout_ms);
}

// An index outside the table counts as not opened.
int ptMsgQCheckRcvMsgQOpened(int queue) {
    if (queue < 0 || queue >= MSGQ_COUNT) return 0;
    return g_ablRcvMsgQOpened[queue];
}

// ---- header ----

int ptMsgQWriteHeaderSenderID(uint8_t* msg, uint8_t sender) {
    if (msg == nullptr || sender >= MSGQ_COUNT) return -1;
    msg[0] = sender;
    return 0;
}

int ptMsgQWriteHeaderMessage(uint8_t* msg, uint8_t code) {
    if (msg == nullptr) return -1;
    msg[1] = code;
    return 0;
}

// ParamLen counts the bytes after the header, so its limit is 1024 - 4 = 1020.
int ptMsgQWriteHeaderParamLen(uint8_t* msg, uint16_t paramLen) {
    if (msg == nullptr || paramLen + PTMSGQ_HDR_LEN > PTMSGQ_MAX_MSG) return -1;
    wr16be(msg + 2, paramLen);
    return 0;
}

// All arguments are checked before the first byte is written, so a refused call leaves msg
// untouched.
int ptMsgQWriteHeaderAll(uint8_t* msg, uint8_t sender, uint8_t code, uint16_t paramLen) {
    if (msg == nullptr || sender >= MSGQ_COUNT || paramLen + PTMSGQ_HDR_LEN > PTMSGQ_MAX_MSG)
        return -1;
    msg[0] = sender;
    msg[1] = code;
    wr16be(msg + 2, paramLen);
    return 0;
}

int ptMsgQGetHeaderLength(void) { return PTMSGQ_HDR_LEN; }

int ptMsgQReadHeaderSenderID(const uint8_t* msg, uint8_t* sender) {
    if (msg == nullptr || sender == nullptr) return -1;
    *sender = msg[0];
    return 0;
}

int ptMsgQReadHeaderMessage(const uint8_t* msg, uint8_t* code) {
    if (msg == nullptr || code == nullptr) return -1;
    *code = msg[1];
    return 0;
}

int ptMsgQReadHeaderParamLen(const uint8_t* msg, uint16_t* paramLen) {
    if (msg == nullptr || paramLen == nullptr) return -1;
    *paramLen = rd16be(msg + 2);
    return 0;
}

// Returns the header length 4, or 0 for a null message, where the single-field readers return 0
// and -1. Null outputs are skipped.
int ptMsgQReadHeaderAll(const uint8_t* msg, uint8_t* sender, uint8_t* code, uint16_t* paramLen) {
    if (msg == nullptr) return 0;
    if (sender) *sender = msg[0];
    if (code) *code = msg[1];
    if (paramLen) *paramLen = rd16be(msg + 2);
    return PTMSGQ_HDR_LEN;
}

// ---- parameter writers ----

int ptMsgQWriteParamPart(uint8_t* msg, int offset, const void* data, int len) {
    // Offsets below 4 are refused to protect the header. The return value is the offset just past
    // the data, so parts can be chained: 6 bytes at offset 4 give 10 for the next call.
    if (msg == nullptr || data == nullptr || offset < PTMSGQ_HDR_LEN || len < 0 ||
        offset + len > PTMSGQ_MAX_MSG)
        return 0;
    std::memcpy(msg + offset, data, static_cast<size_t>(len));
    return offset + len;
}

// Plain data straight after the header. Null data is allowed with len 0. Returns the whole message
// size, so an empty message gives 4 and 0 means failure.
int ptMsgQWriteParamType0(uint8_t* msg, const void* data, uint16_t len) {
    if (msg == nullptr || (data == nullptr && len != 0) || 4 + len > PTMSGQ_MAX_MSG) return 0;
    if (len) std::memcpy(msg + 4, data, len);
    return 4 + len;
}

// A 32-bit sub code at offset 4, then data from offset 8. Returns the whole message size.
int ptMsgQWriteParamType1(uint8_t* msg, uint32_t sub, const void* data, uint16_t len) {
    if (msg == nullptr || (data == nullptr && len != 0) || 8 + len > PTMSGQ_MAX_MSG) return 0;
    wr32(msg + 4, sub);
    if (len) std::memcpy(msg + 8, data, len);
    return 8 + len;
}

// Three 32-bit words; the message is 16 bytes long, so its ParamLen is 12.
int ptMsgQWriteParamType2(uint8_t* msg, uint32_t sub, uint32_t w1, uint32_t w2) {
    if (msg == nullptr) return 0;
    wr32(msg + 4, sub);
    wr32(msg + 8, w1);
    wr32(msg + 12, w2);
    return 16;
}

// Sub code, then two parts, each led by a zero 16-bit field and its length. With l1 = 4 and l2 =
// 3, the second length goes to offset 18, its data to 20, and the message ends at 23.
int ptMsgQWriteParamType3(uint8_t* msg, uint32_t sub, const void* d1, uint16_t l1,
                          const void* d2, uint16_t l2) {
    if (msg == nullptr || (d1 == nullptr && l1 != 0) || (d2 == nullptr && l2 != 0)) return 0;
    if (16 + l1 + l2 > PTMSGQ_MAX_MSG) return 0;
    wr32(msg + 4, sub);
    wr16(msg + 8, 0);
    wr16(msg + 10, l1);
    if (l1) std::memcpy(msg + 12, d1, l1);
    wr16(msg + 12 + l1, 0);
    wr16(msg + 14 + l1, l2);
    if (l2) std::memcpy(msg + 16 + l1, d2, l2);
    // This is the ParamLen value with the header left out, 19 for l1 = 4 and l2 = 3, whereas types
    // 0 to 2 return the whole size.
    return l1 + l2 + 12;
}

// Sub code, one word, a zero field, a length and the data. As with Type3, the result is the
// ParamLen value: 10 data bytes give 22 in a 26-byte message.
int ptMsgQWriteParamType4(uint8_t* msg, uint32_t sub, uint32_t w, const void* d, uint16_t l) {
    if (msg == nullptr || (d == nullptr && l != 0) || 16 + l > PTMSGQ_MAX_MSG) return 0;
    wr32(msg + 4, sub);
    wr32(msg + 8, w);
    wr16(msg + 12, 0);
    wr16(msg + 14, l);
    if (l) std::memcpy(msg + 16, d, l);
    return l + 12;
}

// ---- parameter readers ----

int ptMsgQReadParamSubMsg(const uint8_t* msg, uint32_t* sub) {
    if (msg == nullptr || sub == nullptr || msg_total(msg) < 8) return -1;
    *sub = rd32(msg + 4);
    return 0;
}

// The Get readers do not copy: data points into msg and is valid as long as that buffer is. An
// empty part gives a null pointer and length 0.
int ptMsgQGetParamType0(const uint8_t* msg, const uint8_t** data, uint16_t* len) {
    if (msg == nullptr) return -1;
    int total = msg_total(msg);
    if (total == 0) return -1;
    uint16_t n = static_cast<uint16_t>(total - 4);
    if (len) *len = n;
    if (data) *data = n ? msg + 4 : nullptr;
    return 0;
}

// The Read variants copy. len is output only, so data must have room for whatever the message
// holds, here up to 1020 bytes.
int ptMsgQReadParamType0(const uint8_t* msg, void* data, uint16_t* len) {
    const uint8_t* p;
    uint16_t n;
    if (ptMsgQGetParamType0(msg, &p, &n) != 0) return -1;
    if (data && n) std::memcpy(data, p, n);
    if (len) *len = n;
    return 0;
}

int ptMsgQGetParamType1(const uint8_t* msg, uint32_t* sub, const uint8_t** data, uint16_t* len) {
    if (msg == nullptr) return -1;
    int total = msg_total(msg);
    if (total < 8) return -1;
    uint16_t n = static_cast<uint16_t>(total - 8);
    if (sub) *sub = rd32(msg + 4);
    if (len) *len = n;
    if (data) *data = n ? msg + 8 : nullptr;
    return 0;
}

int ptMsgQReadParamType1(const uint8_t* msg, uint32_t* sub, void* data, uint16_t* len) {
    const uint8_t* p;
    uint16_t n;
    if (ptMsgQGetParamType1(msg, sub, &p, &n) != 0) return -1;
    if (data && n) std::memcpy(data, p, n);
    if (len) *len = n;
    return 0;
}

int ptMsgQGetParamType2(const uint8_t* msg, uint32_t* sub, uint32_t* w1, uint32_t* w2) {
    if (msg == nullptr || msg_total(msg) < 16) return -1;
    if (sub) *sub = rd32(msg + 4);
    if (w1) *w1 = rd32(msg + 8);
    if (w2) *w2 = rd32(msg + 12);
    return 0;
}

int ptMsgQReadParamType2(const uint8_t* msg, uint32_t* sub, uint32_t* w1, uint32_t* w2) {
    return ptMsgQGetParamType2(msg, sub, w1, w2);
}

// Outputs are written after both parts have passed the bounds check, so a malformed message leaves
// them unchanged.
int ptMsgQGetParamType3(const uint8_t* msg, uint32_t* sub, const uint8_t** d1, uint16_t* l1,
                        const uint8_t** d2, uint16_t* l2) {
    uint16_t a, b;
    if (msg == nullptr || !type3_parts(msg, &a, &b)) return -1;
    if (sub) *sub = rd32(msg + 4);
    if (l1) *l1 = a;
    if (d1) *d1 = a ? msg + 12 : nullptr;
    if (l2) *l2 = b;
    if (d2) *d2 = b ? msg + 16 + a : nullptr;
    return 0;
}

// Null d1 or d2 skips that copy, yet the lengths are still reported.
int ptMsgQReadParamType3(const uint8_t* msg, uint32_t* sub, void* d1, uint16_t* l1, void* d2,
                         uint16_t* l2) {
    const uint8_t *p1, *p2;
    uint16_t a, b;
    if (ptMsgQGetParamType3(msg, sub, &p1, &a, &p2, &b) != 0) return -1;
    if (d1 && a) std::memcpy(d1, p1, a);
    if (d2 && b) std::memcpy(d2, p2, b);
    if (l1) *l1 = a;
    if (l2) *l2 = b;
    return 0;
}

int ptMsgQGetParamType4(const uint8_t* msg, uint32_t* sub, uint32_t* w, const uint8_t** d,
                        uint16_t* l) {
    uint16_t n;
    if (msg == nullptr || !type4_part(msg, &n)) return -1;
    if (sub) *sub = rd32(msg + 4);
    if (w) *w = rd32(msg + 8);
    if (l) *l = n;
    if (d) *d = n ? msg + 16 : nullptr;
    return 0;
}

int ptMsgQReadParamType4(const uint8_t* msg, uint32_t* sub, uint32_t* w, void* d, uint16_t* l) {
    const uint8_t* p;
    uint16_t n;
    if (ptMsgQGetParamType4(msg, sub, w, &p, &n) != 0) return -1;
    if (d && n) std::memcpy(d, p, n);
    if (l) *l = n;
    return 0;
}

// ---- build and send ----

int ptMsgQSendType0Msg(ptMsgQHandle h, uint8_t sender, uint8_t code, const void* data,
                       uint16_t len) {
    uint8_t buf[PTMSGQ_MAX_MSG];
    if (ptMsgQWriteHeaderAll(buf, sender, code, len) != 0) return -1;
    if (ptMsgQWriteParamType0(buf, data, len) == 0) return -1;
    return ptMsgQSend(h, buf);
}

int ptMsgQSendType1Msg(ptMsgQHandle h, uint8_t sender, uint8_t code, uint32_t sub,
                       const void* data, uint16_t len) {
    uint8_t buf[PTMSGQ_MAX_MSG];
    // A len near 65535 wraps in this cast and may pass the header check, but ptMsgQWriteParamType1
    // tests the unwrapped len and stops the send.
    if (ptMsgQWriteHeaderAll(buf, sender, code, static_cast<uint16_t>(len + 4)) != 0) return -1;
    if (ptMsgQWriteParamType1(buf, sub, data, len) == 0) return -1;
    return ptMsgQSend(h, buf);
}

int ptMsgQSendType2Msg(ptMsgQHandle h, uint8_t sender, uint8_t code, uint32_t sub, uint32_t w1,
                       uint32_t w2) {
    uint8_t buf[PTMSGQ_MAX_MSG];
    // ParamLen is fixed at 12 for three words.
    if (ptMsgQWriteHeaderAll(buf, sender, code, 12) != 0) return -1;
    ptMsgQWriteParamType2(buf, sub, w1, w2);
    return ptMsgQSend(h, buf);
}

int ptMsgQSendType3Msg(ptMsgQHandle h, uint8_t sender, uint8_t code, uint32_t sub,
                       const void* d1, uint16_t l1, const void* d2, uint16_t l2) {
    uint8_t buf[PTMSGQ_MAX_MSG];
    // Tested in int before the cast below, so two long parts cannot wrap to a small ParamLen.
    if (l1 + l2 + 16 > PTMSGQ_MAX_MSG) return -1;
    if (ptMsgQWriteHeaderAll(buf, sender, code, static_cast<uint16_t>(l1 + l2 + 12)) != 0)
        return -1;
    if (ptMsgQWriteParamType3(buf, sub, d1, l1, d2, l2) == 0) return -1;
    return ptMsgQSend(h, buf);
}

int ptMsgQSendType4Msg(ptMsgQHandle h, uint8_t sender, uint8_t code, uint32_t sub, uint32_t w,
                       const void* data, uint16_t len) {
    uint8_t buf[PTMSGQ_MAX_MSG];
    if (len + 16 > PTMSGQ_MAX_MSG) return -1;
    if (ptMsgQWriteHeaderAll(buf, sender, code, static_cast<uint16_t>(len + 12)) != 0) return -1;
    if (ptMsgQWriteParamType4(buf, sub, w, data, len) == 0) return -1;
    return ptMsgQSend(h, buf);
}

// Sends a Type3 event with sub code 3, with the address information as first part and the caller's
// data as second. Nothing is sent when no address could be made.
int ptMsgQSendMPPPEvtMC(ptMsgQHandle h, uint8_t sender, const void* data, uint16_t len) {
    uint8_t addr[16];
    int n = ptPktTxMakeAddrInfoMC(addr);
    if (n <= 0) return -1;
    return ptMsgQSendType3Msg(h, sender, MPPPEvt, 3, addr, static_cast<uint16_t>(n), data, len);
}
