// Hosted kernel: character devices, files, user copies, kernel allocation,
// printk, interrupts, modules and device nodes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "hosted/kernel/hk_host.h"

// Module entry points (hk.h module_init / module_exit).
extern "C" {
extern int (*const hk_modinit_boardctl)(void);
extern void (*const hk_modexit_boardctl)(void);
extern int (*const hk_modinit_nvstore)(void);
extern void (*const hk_modexit_nvstore)(void);
extern int (*const hk_modinit_nvstoreold)(void);
extern void (*const hk_modexit_nvstoreold)(void);
unsigned char gw_sec = 0;
}

namespace {

// The kernel lock: the board runs one processor with a kernel that does not
// preempt, so one file operation runs at a time.
std::recursive_mutex g_bkl;

// init and exit hold the address of each entry-point variable rather than its value, so the
// function pointer is read only when hk_module_load or hk_module_unload calls through it.
struct Module {
    const char* name;
    int (*const* init)(void);
    void (*const* exit)(void);
    bool loaded;
};
Module g_modules[] = {
    {"boardctl", &hk_modinit_boardctl, &hk_modexit_boardctl, false},
    {"nvstore", &hk_modinit_nvstore, &hk_modexit_nvstore, false},
    {"nvstoreold", &hk_modinit_nvstoreold, &hk_modexit_nvstoreold, false},
};
// Set only around the init call in hk_module_load, under g_bkl. register_chrdev stores it as the
// device's owner; a device registered at any other time gets a null owner, and its open files then
// hold back no unload.
const Module* g_loading = nullptr;  // module whose init runs

struct Chrdev {
    std::string name;
    const file_operations* fops;
    const Module* owner;
    // Successful hk_file_open calls not yet matched by hk_file_release; above zero it keeps the
    // owner from being unloaded.
    int open_files;
};
std::map<unsigned, Chrdev> g_chrdevs;
// Majors whose next registration is to fail. Only the key's presence counts; the stored int is not
// read.
std::map<unsigned, int> g_chrdev_fail;

// Keyed by path in g_nodes but looked up by device and inode, so a hard link or symbolic link to
// the node finds it too.
struct Node {
    dev_t dev;
    ino_t ino;
    unsigned rdev;
};
std::map<std::string, Node> g_nodes;

std::mutex g_alloc_m;
// g_kmalloc_after is the number of requests still let through, -1 when no failure is armed;
// g_kmalloc_count is how many then fail in a row.
int g_kmalloc_after = -1, g_kmalloc_count = 0;
long g_kmalloc_live = 0;

std::mutex g_log_m;
std::string g_log;
int g_log_echo = -1;
constexpr size_t kLogMax = 256 * 1024;

int g_irq_depth = 0;

Module* find_module(const char* name) {
    for (auto& m : g_modules)
        if (std::strcmp(m.name, name) == 0) return &m;
    return nullptr;
}

}  // namespace

// ---- character devices ----
extern "C" int register_chrdev(unsigned int major, const char* name, const file_operations* fops) {
    std::lock_guard<std::recursive_mutex> k(g_bkl);
    auto f = g_chrdev_fail.find(major);
    if (f != g_chrdev_fail.end()) {
        // The planned failure is used up here, before the arguments are checked, so it strikes
        // once and a retry of the same major is judged normally.
        g_chrdev_fail.erase(f);
        return -EBUSY;
    }
    if (major == 0 || major > 255 || fops == nullptr || name == nullptr) return -EINVAL;
    if (g_chrdevs.count(major)) return -EBUSY;
    g_chrdevs[major] = Chrdev{name, fops, g_loading, 0};
    return 0;
}

extern "C" int unregister_chrdev(unsigned int major, const char* name) {
    std::lock_guard<std::recursive_mutex> k(g_bkl);
    auto it = g_chrdevs.find(major);
    // The name must equal the registered one, so a caller that knows only the number cannot remove
    // another driver's device.
    if (it == g_chrdevs.end() || name == nullptr || it->second.name != name) return -EINVAL;
    g_chrdevs.erase(it);
    return 0;
}

void hk_chrdev_fail(unsigned major) {
    std::lock_guard<std::recursive_mutex> k(g_bkl);
    g_chrdev_fail[major] = 1;
}

// ---- user copies ----
// The copies go through the kernel's cross-process copy on this process
// itself, so that a bad pointer gives a short copy as on the board. The
// process's own id is asked once (and again in a child after a fork).
namespace {
std::atomic<pid_t> g_self_pid{0};
pid_t self_pid() {
    pid_t p = g_self_pid.load(std::memory_order_relaxed);
    if (p == 0) {
        // The static initializer registers the handler a single time. Without the reset a forked
        // child would keep the parent's id and aim its copies at the parent's memory.
        static const int registered = pthread_atfork(nullptr, nullptr, [] { g_self_pid = 0; });
        (void)registered;
        p = getpid();
        g_self_pid = p;
    }
    return p;
}

// A range inside the calling thread's own stack is there for certain: it is
// copied directly, without the system call.
bool on_own_stack(const void* p, unsigned long n) {
    // Stack bounds are asked once per thread; hi == 0 means not asked yet.
    thread_local uintptr_t lo = 0, hi = 0;
    if (hi == 0) {
        pthread_attr_t a;
        void* base = nullptr;
        size_t size = 0;
        if (pthread_getattr_np(pthread_self(), &a) == 0) {
            if (pthread_attr_getstack(&a, &base, &size) == 0 && base != nullptr) {
                lo = reinterpret_cast<uintptr_t>(base);
                hi = lo + size;
            }
            pthread_attr_destroy(&a);
        }
        // The range [0, 1) holds only the null address, which both copy functions turn away before
        // they ask.
        if (hi == 0) hi = 1;  // unknown: always the system call
    }
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    // Comparing n with the room left avoids the overflow a + n could have. With hi = 0x8000 and a
    // = 0x7ff0 there are 16 bytes left: n = 16 is copied directly, n = 17 takes the system call.
    return a >= lo && a < hi && n <= hi - a;
}
}  // namespace

extern "C" unsigned long copy_to_user(void* to, const void* from, unsigned long n) {
    if (n == 0) return 0;
    if (to == nullptr) return n;
    if (on_own_stack(to, n)) {
        std::memcpy(to, from, n);
        return 0;
    }
    iovec local{const_cast<void*>(from), n};
    iovec remote{to, n};
    ssize_t done = process_vm_writev(self_pid(), &local, 1, &remote, 1, 0);
    // A failed call counts as nothing copied, so the result is the full n. The return value is the
    // number of bytes left: 60 done of 100 gives 40, and 0 means success.
    if (done < 0) done = 0;
    return n - static_cast<unsigned long>(done);
}

extern "C" unsigned long copy_from_user(void* to, const void* from, unsigned long n) {
    if (n == 0) return 0;
    ssize_t done = 0;
    if (from != nullptr && on_own_stack(from, n)) {
        std::memcpy(to, from, n);
        return 0;
    }
    if (from != nullptr) {
        iovec local{to, n};
        iovec remote{const_cast<void*>(from), n};
        done = process_vm_readv(self_pid(), &local, 1, &remote, 1, 0);
        if (done < 0) done = 0;
    }
    unsigned long left = n - static_cast<unsigned long>(done);
    // The part that did not arrive is zeroed so the caller never sees stale bytes: with 60 of 100
    // copied, bytes 60 to 99 are cleared. A null source clears the whole buffer.
    if (left) std::memset(static_cast<char*>(to) + done, 0, left);
    return left;
}

// ---- allocation ----
extern "C" void* kmalloc(size_t size, unsigned int) {
    {
        std::lock_guard<std::mutex> l(g_alloc_m);
        // After hk_kmalloc_fail(2, 1) two requests pass, taking the counter from 2 to 0, the third
        // returns null, and the last failure sets the counter back to -1.
        if (g_kmalloc_after == 0 && g_kmalloc_count > 0) {
            if (--g_kmalloc_count == 0) g_kmalloc_after = -1;
            return nullptr;
        }
        if (g_kmalloc_after > 0) g_kmalloc_after--;
    }
    // malloc(0) may return null, which callers would take for a failure, so at least one byte is
    // requested.
    void* p = std::malloc(size ? size : 1);
    if (p) {
        std::lock_guard<std::mutex> l(g_alloc_m);
        g_kmalloc_live++;
    }
    return p;
}

extern "C" void kfree(const void* p) {
    if (p == nullptr) return;
    {
        std::lock_guard<std::mutex> l(g_alloc_m);
        g_kmalloc_live--;
    }
    std::free(const_cast<void*>(p));
}

void hk_kmalloc_fail(int after, int count) {
    std::lock_guard<std::mutex> l(g_alloc_m);
    // A count of zero or less disarms the failures whatever after says.
    g_kmalloc_after = count > 0 ? after : -1;
    g_kmalloc_count = count;
}

long hk_kmalloc_outstanding(void) {
    std::lock_guard<std::mutex> l(g_alloc_m);
    return g_kmalloc_live;
}

// ---- printk ----
extern "C" int printk(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return n;
    const char* s = buf;
    // Drops a level prefix such as "<4>" from the log. The tests stop at the first mismatch, so a
    // shorter string is not read past its end. The returned n still includes the prefix.
    if (s[0] == '<' && s[1] >= '0' && s[1] <= '7' && s[2] == '>') s += 3;
    std::lock_guard<std::mutex> l(g_log_m);
    g_log += s;
    // Cutting back to half the limit, from over 262144 bytes to 131072, leaves room for many
    // messages before the oldest text must be dropped again.
    if (g_log.size() > kLogMax) g_log.erase(0, g_log.size() - kLogMax / 2);
    if (g_log_echo >= 0) {
        ssize_t w = write(g_log_echo, s, std::strlen(s));
        (void)w;
    }
    return n;
}

std::string hk_log(void) {
    std::lock_guard<std::mutex> l(g_log_m);
    return g_log;
}

void hk_log_clear(void) {
    std::lock_guard<std::mutex> l(g_log_m);
    g_log.clear();
}

void hk_log_echo(int fd) {
    std::lock_guard<std::mutex> l(g_log_m);
    g_log_echo = fd;
}

// ---- interrupts ----
extern "C" void hk_irq_disable(unsigned long* flags) {
    *flags = static_cast<unsigned long>(g_irq_depth);
    g_irq_depth++;
}

// Puts back the saved depth instead of subtracting one, so nested pairs must be undone in reverse:
// saves of 0 and 1 raise the depth to 2, then restoring 1 and 0 brings it back to 0.
extern "C" void hk_irq_restore(unsigned long flags) { g_irq_depth = static_cast<int>(flags); }

int hk_irq_depth(void) { return g_irq_depth; }

// ---- modules ----
int hk_module_load(const char* name) {
    std::lock_guard<std::recursive_mutex> k(g_bkl);
    Module* m = find_module(name);
    if (m == nullptr) return -ENOENT;
    if (m->loaded) return -EEXIST;
    g_loading = m;
    // Init runs with g_bkl held, and a register_chrdev call from it locks again on the same
    // thread; this is why the mutex is recursive.
    int rc = (*m->init)();
    g_loading = nullptr;
    if (rc == 0) m->loaded = true;
    return rc;
}

int hk_module_unload(const char* name) {
    std::lock_guard<std::recursive_mutex> k(g_bkl);
    Module* m = find_module(name);
    if (m == nullptr || !m->loaded) return -ENOENT;
    // Checked before exit runs, so a refused unload leaves the module fully working.
    for (auto& c : g_chrdevs)
        if (c.second.owner == m && c.second.open_files > 0) return -EBUSY;
    (*m->exit)();
    m->loaded = false;
    return 0;
}

bool hk_module_loaded(const char* name) {
    std::lock_guard<std::recursive_mutex> k(g_bkl);
    Module* m = find_module(name);
    return m != nullptr && m->loaded;
}

// ---- device nodes ----
int hk_mknod(const char* path, unsigned major, unsigned minor, mode_t mode) {
    unlink(path);
    // The node is an ordinary empty file; its device number lives only in g_nodes. O_EXCL makes
    // sure the file is a new one.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
    if (fd < 0) return -errno;
    // open applies the umask to the mode; this sets the requested bits exactly.
    fchmod(fd, mode & 07777);
    struct stat st;
    int rc = fstat(fd, &st);
    close(fd);
    if (rc != 0) return -errno;
    std::lock_guard<std::recursive_mutex> k(g_bkl);
    // Major 10 with minor 3 gives 0xA03. Only the low eight bits of minor are kept.
    g_nodes[path] = Node{st.st_dev, st.st_ino, (major << 8) | (minor & 0xFF)};
    return 0;
}

bool hk_node_lookup(const char* path, unsigned* rdev) {
    struct stat st;
    if (path == nullptr || stat(path, &st) != 0) return false;
    std::lock_guard<std::recursive_mutex> k(g_bkl);
    for (auto& n : g_nodes)
        if (n.second.dev == st.st_dev && n.second.ino == st.st_ino) {
            if (rdev) *rdev = n.second.rdev;
            return true;
        }
    return false;
}

// ---- files ----
namespace {
// f must stay the first member: hkfile casts the struct file pointer back to the whole object, so
// only pointers from hk_file_open may be passed to the hk_file functions.
struct HkFile {
    struct file f;
    struct inode ino;
    unsigned major;
};
HkFile* hkfile(struct file* f) { return reinterpret_cast<HkFile*>(f); }
}  // namespace

int hk_file_open(unsigned rdev, unsigned flags, struct file** out) {
    std::lock_guard<std::recursive_mutex> k(g_bkl);
    auto it = g_chrdevs.find(MAJOR(rdev));
    if (it == g_chrdevs.end()) return -ENXIO;
    auto* h = new HkFile{};
    h->f.f_op = it->second.fops;
    h->f.f_flags = flags;
    h->ino.i_rdev = rdev;
    h->major = MAJOR(rdev);
    int rc = h->f.f_op->open ? h->f.f_op->open(&h->ino, &h->f) : 0;
    // On a refused open the count and *out stay untouched. A driver without an open handler
    // accepts every open.
    if (rc < 0) {
        delete h;
        return rc;
    }
    it->second.open_files++;
    *out = &h->f;
    return 0;
}

long hk_file_ioctl(struct file* f, unsigned int cmd, unsigned long arg) {
    std::lock_guard<std::recursive_mutex> k(g_bkl);
    if (f->f_op->ioctl == nullptr) return -ENOTTY;
    return f->f_op->ioctl(&hkfile(f)->ino, f, cmd, arg);
}

ssize_t hk_file_read(struct file* f, void* buf, size_t n) {
    std::lock_guard<std::recursive_mutex> k(g_bkl);
    if (f->f_op->read == nullptr) return -EINVAL;
    // The driver gets the address of this file's own position and may advance it; hk_file_write
    // shares the same position.
    return f->f_op->read(f, static_cast<char*>(buf), n, &f->f_pos);
}

ssize_t hk_file_write(struct file* f, const void* buf, size_t n) {
    std::lock_guard<std::recursive_mutex> k(g_bkl);
    if (f->f_op->write == nullptr) return -EINVAL;
    return f->f_op->write(f, static_cast<const char*>(buf), n, &f->f_pos);
}

int hk_file_release(struct file* f) {
    std::lock_guard<std::recursive_mutex> k(g_bkl);
    HkFile* h = hkfile(f);
    int rc = f->f_op->release ? f->f_op->release(&h->ino, f) : 0;
    auto it = g_chrdevs.find(h->major);
    // Looked up again by major, since the device may have been unregistered while the file was
    // open.
    if (it != g_chrdevs.end() && it->second.open_files > 0) it->second.open_files--;
    // The object is freed whatever the driver's release returned, so f is dead after this call.
    delete h;
    return rc;
}
