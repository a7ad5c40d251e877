// Message-queue service on System V queues (see mqueue_svc.h).
#include "core/mqueue_svc.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

// The row number ties everything together: it gives the System V key (MQ_KEY_BASE + row), the
// mutex row and the send signal. Reordering names would point them at other queues.
const char g_MsgName[MQ_NAME_ROWS][20] = {
    "/msg/appmain", "/msg/appsub1", "/msg/appsub2", "/msg/prottx", "/msg/prottmr", "/msg/protrx",
};

namespace {

// A null mutex marks an unused row. The look-ups by queue id test it because 0 can be a real
// System V queue id.
struct MqMutexRow {
    pthread_mutex_t* mutex;
    int qid;
};
MqMutexRow g_Mutex[MQ_NAME_ROWS];
// Guards the table rows only. It is released before a queue call is made, so a send on one queue
// does not hold up the look-ups for another.
pthread_mutex_t g_MutexTableLock = PTHREAD_MUTEX_INITIALIZER;

// Sends of the program, counted per queue, so that a reader can sleep until
// the next one instead of polling.
struct MqSendSignal {
    std::mutex m;
    std::condition_variable cv;
    // Only ever grows, so each waiter compares it with the value it saw and several waiters can
    // notice the same send.
    uint64_t sends = 0;
};
// Plain heap memory, never freed: threads of the program may still send
// while it exits.
MqSendSignal* const g_SendSignal = new MqSendSignal[MQ_NAME_ROWS];

// Queues hold console input and control-board messages: private to the board.
constexpr int MQ_PERMISSION = 0600;
constexpr long MQ_MAX_BYTES = 1048576;
constexpr long MQ_FALLBACK_BYTES = 32768;

// Layout required by msgsnd and msgrcv: a positive long type first, then the text. The lengths
// passed to them count mtext alone.
struct SysvMsg {
    long mtype;
    char mtext[MQ_MAX_LEN];
};

struct MutexGuard {
    explicit MutexGuard(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
    ~MutexGuard() { pthread_mutex_unlock(m_); }
    MutexGuard(const MutexGuard&) = delete;
    MutexGuard& operator=(const MutexGuard&) = delete;
    pthread_mutex_t* m_;
};

// On failure the result is -1 and ok is false, which callers use to tell a missing queue from an
// empty one.
int queue_count(int id, bool* ok) {
    msqid_ds ds;
    if (msgctl(id, IPC_STAT, &ds) < 0) {
        *ok = false;
        return -1;
    }
    *ok = true;
    return static_cast<int>(ds.msg_qnum);
}

}  // namespace

int get_msg_index(const char* name) {
    if (name == nullptr) return -1;
    for (int i = 0; i < MQ_NAME_ROWS; i++)
        if (std::strncmp(g_MsgName[i], name, sizeof g_MsgName[i]) == 0) return i;
    return -1;
}

int get_msg_key(const char* name) {
    int row = get_msg_index(name);
    return row < 0 ? -1 : MQ_KEY_BASE + row;
}

// Gives -1 for an unknown name, but 0 for a known name whose row has not been filled by mq_open.
int get_msg_id(const char* name) {
    int row = get_msg_index(name);
    if (row < 0) return -1;
    MutexGuard g(&g_MutexTableLock);
    return g_Mutex[row].qid;
}

// Reopening a queue keeps the existing mutex and only updates the id, so pointers already handed
// out stay valid.
int create_mq_mutex(int row, int qid) {
    if (row < 0 || row >= MQ_NAME_ROWS) return -1;
    MutexGuard g(&g_MutexTableLock);
    if (g_Mutex[row].mutex == nullptr) {
        auto* m = new (std::nothrow) pthread_mutex_t;
        if (m == nullptr) return -1;
        pthread_mutexattr_t a;
        pthread_mutexattr_init(&a);
        pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
        int rc = pthread_mutex_init(m, &a);
        pthread_mutexattr_destroy(&a);
        if (rc != 0) {
            delete m;
            return -1;
        }
        g_Mutex[row].mutex = m;
    }
    g_Mutex[row].qid = qid;
    return 0;
}

// The pointer is used after the table lock is released, so a row may be deleted only when no
// thread is still sending or receiving on that queue.
pthread_mutex_t* get_mptr_of_mutex(int qid) {
    MutexGuard g(&g_MutexTableLock);
    for (auto& r : g_Mutex)
        if (r.mutex != nullptr && r.qid == qid) return r.mutex;
    return nullptr;
}

int get_index_of_mutex(int qid) {
    MutexGuard g(&g_MutexTableLock);
    for (int i = 0; i < MQ_NAME_ROWS; i++)
        if (g_Mutex[i].mutex != nullptr && g_Mutex[i].qid == qid) return i;
    return -1;
}

// Frees the mutex and marks the row unused; the System V queue and its messages remain.
int delete_mq_mutex(int row) {
    if (row < 0 || row >= MQ_NAME_ROWS) return -1;
    MutexGuard g(&g_MutexTableLock);
    if (g_Mutex[row].mutex != nullptr) {
        pthread_mutex_destroy(g_Mutex[row].mutex);
        delete g_Mutex[row].mutex;
    }
    g_Mutex[row] = MqMutexRow{nullptr, 0};
    return 0;
}

int InitMqMutex(void) {
    for (int i = 0; i < MQ_NAME_ROWS; i++) delete_mq_mutex(i);
    return 0;
}

// Opens the queue or creates it if absent, so messages left in an existing one are kept. The flags
// and mode are ignored: sends and receives never block, and the permission is fixed.
int mq_open(const char* name, int /*oflag*/, int /*mode*/, zmq_attr* attr) {
    int row = get_msg_index(name);
    if (row < 0) {
        std::printf("Error1 : mq_open(invalid key or name)\n");
        return -1;
    }
    int id = msgget(MQ_KEY_BASE + row, IPC_CREAT | MQ_PERMISSION);
    if (id < 0) {
        std::printf("Error2 : mq_open(%s)\n", name);
        return -1;
    }
    if (attr != nullptr) {
        msqid_ds ds;
        if (msgctl(id, IPC_STAT, &ds) == 0) {
            // The queue limit is in bytes, count times size. For example, 20000 messages of 100
            // bytes make 2000000, above MQ_MAX_BYTES, so 32768 is used instead.
            long bytes = attr->mq_maxmsg * attr->mq_msgsize;
            if (attr->mq_msgsize > MQ_MAX_LEN || attr->mq_maxmsg < 0 || attr->mq_msgsize < 0 ||
                bytes > MQ_MAX_BYTES)
                bytes = MQ_FALLBACK_BYTES;
            ds.msg_qbytes = static_cast<msglen_t>(bytes);
            // The result is not checked: if the system refuses the new limit, the queue opens with
            // its old one.
            msgctl(id, IPC_SET, &ds);
        }
    }
    // Registers the id, without which mq_send, mq_receive and mq_wait_msg would reject it.
    if (create_mq_mutex(row, id) != 0) {
        std::printf("Error3 : mq_open(mutex)\n");
        mq_close(id);
        return -1;
    }
    return id;
}

// Returns 0 when queued and -1 otherwise. A full queue fails at once and prints nothing, so the
// caller decides whether to retry.
int mq_send(int id, const char* msg, size_t len, unsigned prio) {
    pthread_mutex_t* m = get_mptr_of_mutex(id);
    const bool args_ok = !(prio > 31 || msg == nullptr || m == nullptr || len == 0 || len > MQ_MAX_LEN);
    if (!args_ok) {
        bool ok;
        // Called only to choose the message: Error0 when the queue cannot be queried, Error1 when
        // it exists but an argument is bad.
        queue_count(id, &ok);
        std::printf(ok ? "Error1 : mq_send(%d)\n" : "Error0 : mq_send(%d)\n", id);
        return -1;
    }
    SysvMsg buf;
    // Turns the priority round, since System V types must be positive and the reader takes the
    // lowest first: priority 31 becomes type 1, priority 0 becomes type 32.
    buf.mtype = 32 - static_cast<long>(prio);
    std::memcpy(buf.mtext, msg, len);
    int rc;
    {
        MutexGuard g(m);
        rc = msgsnd(id, &buf, len, IPC_NOWAIT);
    }
    // A queue that is gone answers as the look-up before the send would.
    if (rc < 0 && (errno == EINVAL || errno == EIDRM)) {
        std::printf("Error0 : mq_send(%d)\n", id);
        return -1;
    }
    int row = get_index_of_mutex(id);
    if (rc == 0 && row >= 0) {
        MqSendSignal& sig = g_SendSignal[row];
        {
            // Counting under the lock that mq_wait_msg holds means a send cannot slip in between
            // its check and its sleep.
            std::lock_guard<std::mutex> l(sig.m);
            sig.sends++;
        }
        sig.cv.notify_all();
    }
    return rc;
}

// Returns 1 when there may be something to read, 0 on timeout and -1 for an unknown or missing
// queue. Another reader can take the message first, so mq_receive may still find nothing.
int mq_wait_msg(int id, int timeout_ms) {
    int row = get_index_of_mutex(id);
    if (row < 0) return -1;
    MqSendSignal& sig = g_SendSignal[row];
    std::unique_lock<std::mutex> l(sig.m);
    // Read under the lock before the queue is checked. A send landing after the check must wait
    // for the lock, then changes the count and ends the wait. Sends by other programs do not touch
    // this counter, so they are seen only on the next call.
    const uint64_t seen = sig.sends;
    bool ok;
    // A message sent before this wait (or by another program) is there already.
    if (queue_count(id, &ok) > 0) return 1;
    if (!ok) return -1;
    return sig.cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return sig.sends != seen; }) ? 1 : 0;
}

// Returns the message length, or -1 without waiting. An empty queue prints nothing.
int mq_receive(int id, char* out, size_t len, unsigned* prio) {
    pthread_mutex_t* m = get_mptr_of_mutex(id);
    if (out == nullptr || m == nullptr) {
        bool ok;
        queue_count(id, &ok);
        std::printf(ok ? "Error1 : mq_receive(%d)\n" : "Error0 : mq_receive(%d)\n", id);
        return -1;
    }
    SysvMsg buf;
    ssize_t n;
    {
        MutexGuard g(m);
        // A negative type asks for the lowest type up to 32, so the highest priority comes first
        // and equal priorities keep their sending order.
        n = msgrcv(id, &buf, sizeof buf.mtext, -32, IPC_NOWAIT);
    }
    if (n < 0) {
        // A queue that is gone answers as the look-up before the read would.
        if (errno == EINVAL || errno == EIDRM) std::printf("Error0 : mq_receive(%d)\n", id);
        return -1;
    }
    if (static_cast<size_t>(n) > len) {
        // No caller passes a buffer shorter than a message of the layer;
        // such a message is dropped rather than handed on cut.
        std::printf("Error2 : mq_receive(%d)\n", id);
        return -1;
    }
    std::memcpy(out, buf.mtext, static_cast<size_t>(n));
    // Reverses the mapping of mq_send: type 1 gives priority 31 again.
    if (prio != nullptr) *prio = static_cast<unsigned>(32 - buf.mtype);
    return static_cast<int>(n);
}

// These three change nothing and report -1. A System V queue outlives the process, so unread
// messages are still there at the next mq_open.
int mq_close(int) { return -1; }
int mq_unlink(const char*) { return -1; }
int mq_destroy(int) { return -1; }

// Fills in only the current message count. With a null attr it merely tests whether the queue
// exists.
int mq_getattr(int id, zmq_attr* attr) {
    msqid_ds ds;
    int rc = msgctl(id, IPC_STAT, &ds);
    if (rc == 0 && attr != nullptr) attr->mq_curmsgs = static_cast<long>(ds.msg_qnum);
    return rc;
}

int mq_setattr(int id, const zmq_attr* attr, zmq_attr* old) {
    msqid_ds ds;
    int rc = msgctl(id, IPC_STAT, &ds);
    if (rc != 0) return rc;
    if (old != nullptr) old->mq_curmsgs = static_cast<long>(ds.msg_qnum);
    // A zero count or size leaves the limit alone; otherwise 10 messages of 100 bytes set it to
    // 1000 bytes.
    if (attr != nullptr && attr->mq_maxmsg != 0 && attr->mq_msgsize != 0) {
        ds.msg_qbytes = static_cast<msglen_t>(attr->mq_maxmsg * attr->mq_msgsize);
        rc = msgctl(id, IPC_SET, &ds);
    }
    return rc;
}

// Takes the size before the count, the reverse of their order in zmq_attr. nonblock has no effect,
// because mq_open ignores its flags.
int call_mq_open(const char* name, int nonblock, long msgsize, long maxmsg) {
    zmq_attr a{0, maxmsg, msgsize, 0};
    return mq_open(name, O_CREAT | O_RDWR | (nonblock ? O_NONBLOCK : 0), MQ_PERMISSION, &a);
}
