// The hosted board sandbox (see sandbox.h).
#include "hosted/sandbox/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "hosted/kernel/hk_host.h"

namespace fs = std::filesystem;

namespace {

// Runs the zelk program on a simulated board made of Linux namespaces, bind mounts and tmpfs.
// hb_start forks a supervisor, which unshares and reports "unshared", waits for one byte while the
// parent plugs in the network links, builds the root, reports "ready" and then boots the program
// in a loop. Partition contents are copied in from the state directory when the root is built and
// copied back when the supervisor ends. hb_stop ends and reaps the supervisor, then closes the
// descriptors kept in HbBoard. hb_enter_unit_sandbox instead moves the calling process itself into
// such a root, without a supervisor.
constexpr int kExitRestart = 100;  // zelk asks to be booted again

// Gives a full path because run_argv uses execv, which does not search PATH.
const char* find_ip() {
    static const char* const paths[] = {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"};
    for (const char* p : paths)
        if (access(p, X_OK) == 0) return p;
    return "ip";
}

// Reads errno, so call it before anything else can change errno.
std::string errtext(const std::string& what) { return what + ": " + std::strerror(errno); }

// A pipe may take part of the data, so this loops until all of it is written. False means an error
// other than EINTR; some bytes may already be out by then.
bool write_all(int fd, const char* s, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, s, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        s += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Sends one event to the parent. A failed write is ignored: the board goes on when nobody listens.
void status_line(int fd, const std::string& line) {
    std::string l = line + "\n";
    write_all(fd, l.data(), l.size());
}

// Reads one line (without the LF) from a pipe; false at end of file.
bool read_line(int fd, std::string* line) {
    // Reads byte by byte so that nothing after the LF is taken out of the pipe; the next reader
    // finds the next line whole.
    line->clear();
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        // Text cut off by end of file still counts as a line. False means that nothing at all was
        // read.
        if (n <= 0) return !line->empty();
        if (c == '\n') return true;
        *line += c;
    }
}

// Four 32-bit numbers as 8 hex digits each give 32 characters. Each snprintf writes 9 bytes, and
// the next one overwrites the closing NUL; the last NUL lands in buf[32], hence the 33 bytes.
std::string random_token() {
    std::random_device rd;
    char buf[33];
    for (int i = 0; i < 4; i++) std::snprintf(buf + i * 8, 9, "%08x", rd());
    return buf;
}

// Makes missing parents too; a directory that already exists counts as success.
int mkdirs(const std::string& p) {
    std::error_code ec;
    fs::create_directories(p, ec);
    return ec ? -1 : 0;
}

// Makes the empty file a file bind mount needs as its target. Without O_TRUNC, an existing file
// keeps its content.
int touch(const std::string& p) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

// With rec, mounts below src come along as well. The target must already exist.
int bind(const std::string& src, const std::string& dst, bool ro, bool rec = true) {
    unsigned long r = rec ? MS_REC : 0;
    if (mount(src.c_str(), dst.c_str(), nullptr, MS_BIND | r, nullptr) != 0) return -1;
    // The kernel ignores MS_RDONLY on the call that creates a bind mount, so read-only takes this
    // second remount.
    if (ro && mount(nullptr, dst.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | r,
                    nullptr) != 0)
        return -1;
    return 0;
}

// Copies the content of from, not the directory itself, into the existing directory to. A missing
// from is success, which is how a fresh state directory yields empty partitions. The first error
// ends the copy.
int copy_tree(const std::string& from, const std::string& to) {
    std::error_code ec;
    if (!fs::exists(from, ec)) return 0;
    for (const auto& e : fs::directory_iterator(from, ec)) {
        fs::copy(e.path(), fs::path(to) / e.path().filename(),
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks |
                     fs::copy_options::overwrite_existing,
                 ec);
        if (ec) return -1;
    }
    // ec is set here when the directory could not be opened or read on: the loop then ends without
    // reporting it.
    return ec ? -1 : 0;
}

// Runs a program to its end and returns its exit code: 126 when the namespace could not be joined,
// 127 when the exec failed, -1 when the fork or wait failed or a signal ended it. The child alone
// joins netns_fd, so the caller stays where it is. argv[0] must be present and hold a path.
int run_argv(const std::vector<std::string>& argv, int netns_fd) {
    std::vector<char*> v;
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0) _exit(126);
        int nul = open("/dev/null", O_RDWR);
        // Standard error is left alone, so the tool's own messages still reach the user.
        if (nul >= 0) {
            dup2(nul, 0);
            dup2(nul, 1);
        }
        execv(v[0], v.data());
        _exit(127);
    }
    int st;
    while (waitpid(pid, &st, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A negative netns_fd means the caller's own network namespace.
int ip(int netns_fd, std::vector<std::string> args) {
    args.insert(args.begin(), find_ip());
    return run_argv(args, netns_fd);
}

// unshare moves just the calling thread, so a short-lived thread makes the namespace and the
// process keeps its own. The open descriptor keeps the namespace alive after the thread ends. The
// path must be thread-self: /proc/self would name the main thread's namespace.
int new_netns_fd() {
    int fd = -1;
    std::thread t([&] {
        if (unshare(CLONE_NEWNET) == 0) fd = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    });
    t.join();
    return fd;
}

// Runs f on a thread that has joined the namespace. A socket belongs to the namespace it was
// created in, so one made by f keeps working from the caller's threads. Returns -1, without
// running f, when the namespace cannot be joined.
template <class F>
int in_netns(int netns_fd, F f) {
    int r = -1;
    std::thread t([&] {
        if (setns(netns_fd, CLONE_NEWNET) == 0) r = f();
    });
    t.join();
    return r;
}

// Root on the board may give a queue any byte limit; in the sandbox's own IPC
// namespace the same comes from that namespace's default queue limit.
void board_ipc_limits() { std::ofstream("/proc/sys/kernel/msgmnb") << 1048576; }

// Set by the handler and polled by the supervisor's loops; non-zero means stop.
std::atomic<int> g_stopSignal{0};
void on_stop(int sig) { g_stopSignal = sig; }

// The board's hardware watchdog, seen from outside the program: the
// registers mirror tells whether the program switched the watchdog on and
// shows the strobe line's writes (a low write is a strobe).
class HbWatchdog {
public:
    HbWatchdog(std::string regs, int timeout_ms) : regs_(std::move(regs)), timeout_ms_(timeout_ms) {}
    // True once the watchdog is on and no strobe came for the time-out.
    bool fired() {
        // A time-out of zero or less turns the watchdog off.
        if (timeout_ms_ <= 0) return false;
        const auto now = std::chrono::steady_clock::now();
        uint32_t on = 0;
        // While the switch is off or the mirror cannot be read, the clock is kept at now, so the
        // time-out counts from the first poll that sees the watchdog on.
        if (!hk_regfile_value(regs_, HK_WDOG_SWITCH, &on) || on == 0) {
            fed_ = now;
            return false;
        }
        for (const HkRegWrite& w : hk_regfile_history(regs_, HK_GPIO_OUT)) {
            // The history also holds writes seen by earlier polls; counting them again would feed
            // the timer for ever.
            if (w.seq <= last_seq_) continue;
            last_seq_ = w.seq;
            // The strobe is timed by the poll that finds it, not by the write, so the result is as
            // coarse as the polling interval.
            if (!(w.value & HK_GPIO_WATCHDOG)) fed_ = now;
        }
        return now - fed_ > std::chrono::milliseconds(timeout_ms_);
    }

private:
    std::string regs_;
    int timeout_ms_;
    // Sequence number of the newest write already looked at.
    uint32_t last_seq_ = 0;
    std::chrono::steady_clock::time_point fed_ = std::chrono::steady_clock::now();
};

// The supervisor: runs in the board namespaces, never returns.
[[noreturn]] void supervisor(const HbOptions& opt, const std::string& state,
                             const std::string& root, const std::string& slave,
                             const std::string& token, int status_fd, int go_fd, int out_fd) {
    // The parent finds the new network namespace through this process's pid, so this has to come
    // before "unshared" is reported.
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) != 0) {
        status_line(status_fd, errtext("error unshare"));
        _exit(1);
    }
    status_line(status_fd, "unshared");
    char go;
    // Blocks until the parent has put the network links in place. If the parent gives up it closes
    // the pipe, the read returns 0 and the supervisor leaves.
    if (read(go_fd, &go, 1) != 1) _exit(1);
    close(go_fd);

    std::string err;
    // Has to come before the first mount: on a shared tree the board's mounts would spread to the
    // host.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        status_line(status_fd, errtext("error private mounts"));
        _exit(1);
    }
    sethostname("zelk", 4);
    board_ipc_limits();
    ip(-1, {"link", "set", "lo", "up"});
    // These interfaces exist by now because the parent created them before it sent the go byte.
    for (const char* ifn : {"eth0", "wan0", "eth1"}) ip(-1, {"link", "set", ifn, "up"});
    // Opened by its host path; hb_build_root binds the open descriptor to the board's /dev/ttyS0.
    int slave_fd = open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);  // keeps the line up
    if (hb_build_root(state, root, opt.second_flash, slave_fd, token, &err) != 0) {
        status_line(status_fd, "error " + err);
        _exit(1);
    }
    std::string app = root + "/app";
    mkdirs(app);
    touch(app + "/zelk");
    // The program file is bound read-only over the empty file, so the board cannot alter the
    // host's copy.
    if (bind(opt.zelk_path, app + "/zelk", true) != 0) {
        status_line(status_fd, errtext("error bind " + opt.zelk_path));
        _exit(1);
    }

    // The program gets this list alone, not the caller's environment; the sanitizer options are
    // passed through by name.
    std::vector<std::string> env = {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "HOME=/home",
                                    "ZELK_SANDBOX=" + token};
    if (opt.tick_ms >= 0) env.push_back("ZELK_TICK_MS=" + std::to_string(opt.tick_ms));
    if (opt.nvstore_old) env.push_back("ZELK_NVSTORE=old");
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
        if (const char* v = getenv(keep)) env.push_back(std::string(keep) + "=" + v);
    for (const auto& e : opt.env) env.push_back(e);
    // The USB stick: the board's mount binds this directory (hosted/plat_usb.cpp).
    if (!opt.usb_dir.empty()) {
        // Opened before the chroot, after which the host path is out of reach. There is no
        // O_CLOEXEC, so the descriptor survives the exec, and its number goes to the program in
        // ZELK_USB_FD.
        int usb = open(opt.usb_dir.c_str(), O_PATH | O_DIRECTORY);
        if (usb < 0) {
            status_line(status_fd, errtext("error USB stick " + opt.usb_dir));
            _exit(1);
        }
        env.push_back("ZELK_USB_FD=" + std::to_string(usb));
    }
    // The pointers are taken after the last push_back to env, as a growing vector moves its
    // strings.
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // In place before "ready", because the parent may send SIGTERM from then on, and its default
    // action would end the supervisor without saving the partitions. sa_flags stays zero, without
    // SA_RESTART, so a signal breaks a blocking waitpid.
    struct sigaction sa {};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    // A status write after the reader has gone then returns an error instead of killing the
    // supervisor.
    signal(SIGPIPE, SIG_IGN);

    status_line(status_fd, "ready");
    // The simulated DSP runs in the board's network namespace for the whole
    // life of the board, across restarts of zelk.
    pid_t dsp = -1;
    if (!opt.dspsim_path.empty()) {
        dsp = fork();
        if (dsp == 0) {
            // A signal mask survives exec, so the child clears the one it inherited.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            int nul = open("/dev/null", O_RDONLY);
            dup2(nul, 0);
            dup2(out_fd, 1);
            dup2(out_fd, 2);
            // Started by its host path and without a chroot; its output shares the program's pipe.
            char* dargv[] = {const_cast<char*>(opt.dspsim_path.c_str()), nullptr};
            execve(dargv[0], dargv, envp.data());
            _exit(127);
        }
    }
    int code = 0;
    // Goes round again after a watchdog reset or exit code 100; any other end of the program
    // leaves the loop.
    for (int boot = 1; !g_stopSignal; boot++) {
        // As the board's kernel does at every start: eth0 from the boot
        // environment the program left in flash.
        std::map<std::string, std::string> env_vars;
        // Read anew at each boot, since the program may have changed the variables in its last
        // run. A bad copy or a failed network set-up is just noted, and the boot goes on.
        if (!hb_read_boot_env(root + HK_FLASH_PATH, opt.nvstore_old, &env_vars))
            status_line(status_fd, "note boot environment: no valid copy in flash");
        else if (hb_boot_network(env_vars, -1, &err) != 0)
            status_line(status_fd, "note eth0: " + err);
        // The start scripts: "format" set to "start" (delete all messages)
        // formats the message partitions before the program starts.
        auto fmt = env_vars.find("format");
        // Nothing here changes the variable, so each boot formats again for as long as the flash
        // says "start".
        if (fmt != env_vars.end() && fmt->second == "start") {
            status_line(status_fd, hb_format_message_partitions(root, opt.second_flash) == 0
                                       ? "format message partitions"
                                       : "note format message partitions failed");
        }
        // A new start: no stick is mounted.
        umount2((root + "/mnt/usb").c_str(), MNT_DETACH);
        status_line(status_fd, "boot " + std::to_string(boot));
        // A file left from the last boot could show the watchdog as switched on before the new
        // program has run.
        unlink((root + HK_REGS_PATH).c_str());  // the registers of this boot only
        pid_t z = fork();
        if (z == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            signal(SIGTERM, SIG_DFL);
            signal(SIGINT, SIG_DFL);
            // An ignored signal stays ignored across exec, so the supervisor's SIG_IGN must be
            // undone here.
            signal(SIGPIPE, SIG_DFL);
            // From here on paths are the board's, including the /dev/null opened next.
            if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(126);
            int nul = open("/dev/null", O_RDONLY);
            dup2(nul, 0);
            dup2(out_fd, 1);
            dup2(out_fd, 2);
            char* argv[] = {const_cast<char*>("/app/zelk"), nullptr};
            execve(argv[0], argv, envp.data());
            _exit(127);
        }
        int st = 0;
        bool killed = false;
        int waited_ms = 0;
        // Made anew for each boot, so the timer and the last sequence number start afresh together
        // with the register file.
        HbWatchdog wd(root + HK_REGS_PATH, opt.watchdog_ms);
        bool bitten = false;
        unsigned polls = 0;
        for (;;) {
            // Without a watchdog or a stop request there is nothing to poll, and the wait may
            // block until the program ends or a signal arrives.
            const bool poll_only = g_stopSignal || opt.watchdog_ms > 0;
            pid_t r = waitpid(z, &st, poll_only ? WNOHANG : 0);
            if (r == z) break;
            if (r < 0 && errno != EINTR) break;
            if (g_stopSignal) {
                // SIGTERM is sent once; later rounds just wait for the program to end.
                if (!killed) {
                    kill(z, SIGTERM);
                    killed = true;
                }
                usleep(10000);
                waited_ms += 10;
                // waited_ms grows in steps of 10, so it equals 3000 once: the program has 300
                // polls, about three seconds, before SIGKILL.
                if (waited_ms == 3000) kill(z, SIGKILL);
            } else if (r == 0) {
                // The timer is looked at ten times a second.
                if (!bitten && ++polls % 10 == 0 && wd.fired()) {
                    // The hardware resets the board: the program gets no say.
                    bitten = true;
                    kill(z, SIGKILL);
                }
                usleep(10000);
            }
        }
        // A stop request wins over a restart: the board then ends even if the watchdog had just
        // killed the program.
        if (bitten && !g_stopSignal) {
            status_line(status_fd, "watchdog restart");
            continue;
        }
        if (WIFEXITED(st) && WEXITSTATUS(st) == kExitRestart && !g_stopSignal) {
            status_line(status_fd, "restart");
            continue;
        }
        // A death by signal is reported as a shell does: signal 9 gives 128 + 9 = 137.
        code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
    }
    if (dsp > 0) {
        kill(dsp, SIGTERM);
        while (waitpid(dsp, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // Saved after the program has ended, so the files no longer change, and before this process
    // exits, because the tmpfs mounts go with its mount namespace. Restarts need no save: the
    // mounts stay in place between boots.
    hb_save_partitions(state, root, opt.second_flash);
    status_line(status_fd, "exit " + std::to_string(code));
    if (slave_fd >= 0) close(slave_fd);
    // _exit skips the exit handlers and stdio buffers inherited from the parent through fork.
    _exit(code);
}

}  // namespace

// Sizes are in KiB: 64 * 1024 is 64 MiB. The first flash is the first three entries, so the order
// of the list matters. Both lists are static, and the returned reference stays valid.
const std::vector<HbPartition>& hb_partitions(bool second_flash) {
    static const std::vector<HbPartition> both = {
        {"/mnt/nand1", "mtdblock4", 64 * 1024},   {"/mnt/nand21", "mtdblock5", 96 * 1024},
        {"/mnt/nand22", "mtdblock6", 96 * 1024},  {"/mnt/nand31", "mtdblock7", 96 * 1024},
        {"/mnt/nand32", "mtdblock8", 96 * 1024},
    };
    static const std::vector<HbPartition> first(both.begin(), both.begin() + 3);
    return second_flash ? both : first;
}

// Needs mount rights and a private mount namespace of the caller's own. The first failure returns
// -1 with *err set and leaves the mounts made so far, which go when the namespace ends. A
// pty_slave_fd below zero gives a board without /dev/ttyS0.
int hb_build_root(const std::string& state, const std::string& root, bool second_flash,
                  int pty_slave_fd, const std::string& token, std::string* err) {
    auto fail = [&](const std::string& what) {
        *err = errtext(what);
        return -1;
    };
    for (const char* d : {"etc", "home/http", "mnt/usb", "dev", "proc", "sys", "tmp"})
        if (mkdirs(root + "/" + d) != 0) return fail(std::string("mkdir ") + d);
    // The root may come from a kept state directory, so an existing log is left as it is.
    if (!fs::exists(root + "/fault_log.txt")) touch(root + "/fault_log.txt");
    hb_install_dev_rom_key(root);

    // The host's programs and libraries, read-only; merged-/usr links as links.
    for (const char* d : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32"}) {
        // lstat looks at the link itself. On a host where /bin links to usr/bin the board gets the
        // same link, which after the chroot leads into the board's own /usr.
        struct stat st;
        if (lstat(d, &st) != 0) continue;
        std::string dst = root + d;
        if (S_ISLNK(st.st_mode)) {
            // readlink adds no NUL, so one byte is held back for it.
            char target[256];
            ssize_t n = readlink(d, target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            std::error_code ec;
            // A link left by an earlier start would make create_symlink fail.
            fs::remove(dst, ec);
            fs::create_symlink(target, dst, ec);
            continue;
        }
        mkdirs(dst);
        if (bind(d, dst, true) != 0) return fail(std::string("bind ") + d);
    }
    // Loader cache, alternatives and the CA store from the host, read-only.
    {
        std::error_code ec;
        // The result is not checked: without the cache the loader still searches its default
        // directories.
        fs::copy_file("/etc/ld.so.cache", root + "/etc/ld.so.cache",
                      fs::copy_options::overwrite_existing, ec);
        for (const char* d : {"/etc/ssl", "/etc/alternatives"}) {
            if (!fs::is_directory(d)) continue;
            mkdirs(root + d);
            if (bind(d, root + d, true) != 0) return fail(std::string("bind ") + d);
        }
    }

    // NAND partitions: size-limited file systems filled from the state dir.
    for (const auto& p : hb_partitions(second_flash)) {
        std::string dst = root + p.path;
        mkdirs(dst);
        // For 64 * 1024 KiB this gives "size=65536k,mode=0755"; writes beyond the size fail with
        // ENOSPC.
        std::string o = "size=" + std::to_string(p.kib) + "k,mode=0755";
        if (mount(p.source, dst.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, o.c_str()) != 0)
            return fail(std::string("mount ") + p.path);
        // p.path starts with a slash, so /mnt/nand1 is kept in STATE/nand/mnt/nand1, the same
        // place hb_save_partitions writes to.
        std::string saved = state + "/nand" + p.path + "";
        if (copy_tree(saved, dst) != 0) return fail(std::string("restore ") + p.path);
    }
    // A fresh first flash comes with its factory folders: prompt sets
    // (factory and working copies) and the greeting area.
    for (const char* d : {"/mnt/nand1/ppt", "/mnt/nand1/msg", "/mnt/nand1/stg"}) mkdirs(root + d);
#ifdef ZELK_WEB_PAGES_DIR
    // ...and /home/http with the board's web pages.
    if (!fs::exists(root + "/home/http/index.htm")) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(ZELK_WEB_PAGES_DIR, ec))
            if (e.is_regular_file())
                fs::copy_file(e.path(), root + "/home/http/" + e.path().filename().string(),
                              fs::copy_options::skip_existing, ec);
    }
#endif

    if (mount("tmpfs", (root + "/tmp").c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=65536k,mode=1777") != 0)
        return fail("mount /tmp");

    std::string dev = root + "/dev";
    if (mount("tmpfs", dev.c_str(), "tmpfs", MS_NOSUID, "size=1024k,mode=0755") != 0)
        return fail("mount /dev");
    // The nodes are bound from the host because mknod for devices is refused inside a user
    // namespace.
    for (const char* n : {"null", "zero", "full", "random", "urandom", "tty"}) {
        std::string dst = dev + "/" + n;
        touch(dst);
        if (bind(std::string("/dev/") + n, dst, false) != 0) return fail(std::string("bind /dev/") + n);
    }
    mkdirs(dev + "/pts");
    // The board gets its own set of pseudo-terminals. Failure is not fatal; /dev/ptmx is then
    // simply not linked.
    if (mount("devpts", (dev + "/pts").c_str(), "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620") == 0)
        symlink("pts/ptmx", (dev + "/ptmx").c_str());
    mkdirs(dev + "/shm");
    if (pty_slave_fd >= 0) {
        touch(dev + "/ttyS0");
        // Names the terminal through the open descriptor, so its host path is not needed here.
        std::string src = "/proc/self/fd/" + std::to_string(pty_slave_fd);
        if (mount(src.c_str(), (dev + "/ttyS0").c_str(), nullptr, MS_BIND, nullptr) != 0)
            return fail("bind /dev/ttyS0");
    }

    std::string proc = root + "/proc";
    // The kernel can refuse a new proc mount, for instance in a user namespace that does not own
    // its PID namespace; the host's /proc is bound instead.
    if (mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 &&
        bind("/proc", proc, false) != 0)
        return fail("mount /proc");
    mount("sysfs", (root + "/sys").c_str(), "sysfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
          nullptr);

    // The same token is in the ZELK_SANDBOX variable, so a process can tell that it runs in this
    // very root.
    std::ofstream(root + "/.zelk_sandbox", std::ios::trunc) << token << "\n";
    chmod((root + "/.zelk_sandbox").c_str(), 0600);
    return 0;
}

// Copies each partition to a ".new" directory and swaps it in afterwards, so a failed copy leaves
// the earlier save alone. One failure makes the result -1, but the other partitions are still
// saved.
int hb_save_partitions(const std::string& state, const std::string& root, bool second_flash) {
    int rc = 0;
    for (const auto& p : hb_partitions(second_flash)) {
        std::string dst = state + "/nand" + p.path;
        std::string tmp = dst + ".new";
        std::error_code ec;
        // Leftovers of an interrupted save would otherwise mix with the new files.
        fs::remove_all(tmp, ec);
        mkdirs(tmp);
        if (copy_tree(root + p.path, tmp) != 0) {
            rc = -1;
            continue;
        }
        // rename cannot replace a directory that has content, so the old save goes first.
        fs::remove_all(dst, ec);
        fs::rename(tmp, dst, ec);
        if (ec) rc = -1;
    }
    return rc;
}

// Empties the partitions but keeps them mounted: nand21 and nand22, plus nand31 and nand32 with a
// second flash. A file that cannot be removed makes the result -1 without stopping the rest.
int hb_format_message_partitions(const std::string& root, bool second_flash) {
    int rc = 0;
    for (const auto& p : hb_partitions(second_flash)) {
        if (std::strcmp(p.path, "/mnt/nand1") == 0) continue;  // the greeting and prompt flash stays
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(root + p.path, ec)) {
            std::error_code rm;
            fs::remove_all(e.path(), rm);
            if (rm) rc = -1;
        }
        if (ec) rc = -1;
    }
    return rc;
}

int hb_run_in_netns(int netns_fd, const std::vector<std::string>& argv) { return run_argv(argv, netns_fd); }

int hb_ip(int netns_fd, std::vector<std::string> args) { return ip(netns_fd, std::move(args)); }

namespace {

constexpr uint32_t kEnvMagicI = 0x3355AACCu, kEnvMagicII = 0xCCAA5533u;
// kEnvHead is three 32-bit words in front of the backup block: the two magic numbers and a word
// that must be 1.
constexpr size_t kEnvBlock = 8192, kEnvHead = 12;

// Built byte by byte, so neither the host's byte order nor the alignment of p matters. The casts
// come before the shifts, which keeps the top byte out of a signed int.
uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// An 8192-byte block: CRC-32 of the rest in its first word, then
// "name=value" strings, each ended by a NUL, up to an empty one.
bool parse_env_block(const uint8_t* blk, std::map<std::string, std::string>* vars) {
    const uint8_t* data = blk + 4;
    const size_t len = kEnvBlock - 4;
    // The checksum covers all 8188 bytes, including what follows the last string. On a mismatch
    // vars keeps its old content.
    if (static_cast<uint32_t>(crc32(0, data, static_cast<uInt>(len))) != le32(blk)) return false;
    vars->clear();
    size_t i = 0;
    while (i < len && data[i] != 0) {
        size_t e = i;
        while (e < len && data[e] != 0) e++;
        std::string kv(reinterpret_cast<const char*>(data + i), e - i);
        auto eq = kv.find('=');
        // Split at the first '=', so "a=b=c" gives a the value "b=c". A string without '=' is
        // skipped, and a repeated name keeps its last value.
        if (eq != std::string::npos) (*vars)[kv.substr(0, eq)] = kv.substr(eq + 1);
        i = e + 1;
    }
    return true;
}

// Gives the address in host byte order. An empty string fails to parse, so callers treat a missing
// variable like a malformed one; *out is then untouched.
bool parse_ipv4(const std::string& s, uint32_t* out) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
    *out = ntohl(a.s_addr);
    return true;
}

}  // namespace

bool hb_read_boot_env(const std::string& flash_image, bool old_layout,
                      std::map<std::string, std::string>* vars) {
    std::ifstream f(flash_image, std::ios::binary);
    if (!f) {
        // The program makes the image at its first start: until then the
        // board has the variables of a fresh board.
        vars->clear();
        for (const auto& e : hk_flash_default_env()) {
            auto eq = e.find('=');
            (*vars)[e.substr(0, eq)] = e.substr(eq + 1);
        }
        return true;
    }
    std::vector<uint8_t> img((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    uint32_t primary = 0, backup = 0;
    hk_flash_env_sectors(old_layout ? HK_LAYOUT_OLD : HK_LAYOUT_TOPBOOT, &primary, &backup);
    // The backup is tried first, and counts when both magic numbers, the word 1 and the checksum
    // are right. In all other cases the primary copy decides.
    if (img.size() >= backup + kEnvHead + kEnvBlock) {
        const uint8_t* b = img.data() + backup;
        if (le32(b) == kEnvMagicI && le32(b + 4) == kEnvMagicII && le32(b + 8) == 1 &&
            parse_env_block(b + kEnvHead, vars))
            return true;
    }
    return img.size() >= primary + kEnvBlock && parse_env_block(img.data() + primary, vars);
}

// Gives eth0 the address, mask and gateway from the boot variables. An address is required; a mask
// that is missing or malformed becomes /24.
int hb_boot_network(const std::map<std::string, std::string>& env, int netns_fd, std::string* err) {
    auto get = [&](const char* k) {
        auto it = env.find(k);
        return it == env.end() ? std::string() : it->second;
    };
    uint32_t addr = 0, mask = 0, gw = 0;
    if (!parse_ipv4(get("ipaddr"), &addr) || addr == 0) {
        *err = "no first address (ipaddr) in the boot environment";
        return -1;
    }
    if (!parse_ipv4(get("netmask"), &mask)) mask = 0xFFFFFF00u;
    // Counts the leading one bits of the mask: 0xFFFFFC00 gives 22. The limit of 32 keeps the
    // shift in range.
    int prefix = 0;
    while (prefix < 32 && (mask & (0x80000000u >> prefix))) prefix++;
    char cidr[32];
    std::snprintf(cidr, sizeof cidr, "%u.%u.%u.%u/%d", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255,
                  addr & 255, prefix);
    // A new start: the addresses of the last one are gone.
    ip(netns_fd, {"-4", "addr", "flush", "dev", "eth0"});
    // The flush before this matters on a restart: adding an address the interface already has is
    // an error.
    if (ip(netns_fd, {"addr", "add", cidr, "dev", "eth0"}) != 0 ||
        ip(netns_fd, {"link", "set", "eth0", "up"}) != 0) {
        *err = std::string("cannot give eth0 ") + cidr;
        return -1;
    }
    // A gateway that is missing, malformed, zero or the board's own address means no default
    // route, which is not an error.
    if (parse_ipv4(get("gatewayip"), &gw) && gw != 0 && gw != addr) {
        const std::string g = get("gatewayip");
        // onlink accepts a gateway outside eth0's own subnet, and replace works whether or not a
        // default route exists.
        if (ip(netns_fd, {"route", "replace", "default", "via", g, "dev", "eth0", "onlink"}) != 0) {
            *err = "cannot route through " + g;
            return -1;
        }
    }
    return 0;
}

// The socket stays in the control board's namespace although the caller is elsewhere. The caller
// owns and closes it.
int hb_socket_ctl(const HbBoard* b, int domain, int type, int proto) {
    return in_netns(b->ctl_netns, [&] { return socket(domain, type | SOCK_CLOEXEC, proto); });
}

int hb_socket_board(const HbBoard* b, int domain, int type, int proto) {
    return in_netns(b->board_netns, [&] { return socket(domain, type | SOCK_CLOEXEC, proto); });
}

// Returns 0 once the board has reported "ready"; the first boot then goes on in the background.
// Failures before the fork leave what was opened in *b, where hb_stop can release it; later ones
// call hb_stop themselves.
int hb_start(const HbOptions& opt, HbBoard* b, std::string* err) {
    *b = HbBoard{};
    std::string state = opt.state_dir;
    if (state.empty()) {
        const char* t = getenv("TMPDIR");
        std::string tmpl = std::string(t && *t ? t : "/tmp") + "/zelk-board-XXXXXX";
        // mkdtemp writes the final name into its argument, so it needs a writable, NUL-ended
        // buffer.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (mkdtemp(buf.data()) == nullptr) {
            *err = errtext("mkdtemp");
            return -1;
        }
        state = buf.data();
        // Tells hb_stop to delete the directory.
        b->temp_state = true;
    }
    if (mkdirs(state + "/root") != 0 || mkdirs(state + "/nand") != 0) {
        *err = errtext("state dir " + state);
        return -1;
    }
    b->state_dir = fs::absolute(state).string();
    b->root = b->state_dir + "/root";
    if (access(opt.zelk_path.c_str(), X_OK) != 0) {
        *err = errtext("program " + opt.zelk_path);
        return -1;
    }

    b->ctl_netns = new_netns_fd();
    if (b->ctl_netns < 0) {
        *err = errtext("control-board network namespace");
        return -1;
    }
    ip(b->ctl_netns, {"link", "set", "lo", "up"});

    b->pty_master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (b->pty_master < 0 || grantpt(b->pty_master) != 0 || unlockpt(b->pty_master) != 0) {
        *err = errtext("pseudo-terminal");
        return -1;
    }
    // Copied at once, because ptsname returns a static buffer.
    std::string slave = ptsname(b->pty_master);

    // st carries status lines from the supervisor, go the start byte to it, and out the output of
    // the programs.
    int st[2], go[2], out[2];
    if (pipe2(st, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        *err = errtext("pipe");
        return -1;
    }
    std::string token = random_token();
    pid_t s = fork();
    if (s < 0) {
        *err = errtext("fork");
        return -1;
    }
    if (s == 0) {
        close(st[0]);
        // If the child kept this write end, its read from go could never see end of file when the
        // parent gives up.
        close(go[1]);
        close(out[0]);
        // With its own process group, a Ctrl-C at the caller's terminal does not reach the
        // supervisor, so hb_stop can end the board in order.
        setpgid(0, 0);
        int outfd = fcntl(out[1], F_DUPFD, 10);  // survives into zelk (no CLOEXEC)
        supervisor(opt, b->state_dir, b->root, slave, token, st[1], go[0], outfd);
    }
    // The parent drops its copies of the write ends, so it reads end of file once the board's
    // processes are gone.
    close(st[1]);
    close(go[0]);
    close(out[1]);
    b->supervisor = s;
    b->status_fd = st[0];
    b->out_fd = out[0];

    std::string line;
    // Anything else is an "error ..." line or end of file, and what was read goes into *err.
    if (!read_line(b->status_fd, &line) || line != "unshared") {
        *err = "board namespaces: " + line;
        close(go[1]);
        hb_stop(b);
        return -1;
    }
    // Valid only after "unshared": before that the path would name the namespace of the parent.
    std::string nsPath = "/proc/" + std::to_string(s) + "/ns/net";
    b->board_netns = open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    // eth0 and wan0 face the control board, eth1 the DSP side.
    const char* links[][2] = {{"eth0", "tarn0"}, {"wan0", "tarnw0"}, {"eth1", "dsp0"}};
    for (auto& l : links) {
        // One end of the pair stays in the control board's namespace; its peer goes straight into
        // the board's, found by the supervisor's pid.
        if (ip(b->ctl_netns, {"link", "add", l[1], "type", "veth", "peer", "name", l[0], "netns",
                              std::to_string(s)}) != 0) {
            *err = std::string("link ") + l[0];
            close(go[1]);
            hb_stop(b);
            return -1;
        }
        ip(b->ctl_netns, {"link", "set", l[1], "up"});
    }
    if (write(go[1], "g", 1) != 1) {
        *err = errtext("start board");
    }
    // Closed after a failed write too: the supervisor then sees end of file and leaves, and the
    // wait for "ready" below ends in an error.
    close(go[1]);
    if (!read_line(b->status_fd, &line) || line != "ready") {
        *err = "board root: " + line;
        hb_stop(b);
        return -1;
    }
    return 0;
}

// Returns the exit code the supervisor passed on from the program, or -1 when there was no
// supervisor or a signal ended it. The pid and descriptors are set to -1, so a second call neither
// signals nor closes anything again.
int hb_stop(HbBoard* b) {
    int code = -1;
    if (b->supervisor > 0) {
        kill(b->supervisor, SIGTERM);
        int st;
        // This can take a few seconds: the supervisor gives the program time to end and then saves
        // the partitions.
        while (waitpid(b->supervisor, &st, 0) < 0 && errno == EINTR) {
        }
        code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        b->supervisor = -1;
    }
    for (int* fd : {&b->ctl_netns, &b->board_netns, &b->pty_master, &b->out_fd, &b->status_fd})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
    // Comes after the wait, because the supervisor still writes the partitions into this directory
    // as it ends.
    if (b->temp_state && !b->state_dir.empty()) {
        std::error_code ec;
        fs::remove_all(b->state_dir, ec);
    }
    return code;
}

// Makes an ordinary user root in a new user namespace; root needs none. The process must still
// have a single thread, or the kernel refuses CLONE_NEWUSER.
int hb_enter_userns(void) {
    if (geteuid() == 0) return 0;
    // Read before unshare: until the maps are written, the new namespace shows overflow ids
    // instead.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0) return -1;
    // The kernel lets an unprivileged process write gid_map only after setgroups has been denied.
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream("/proc/self/uid_map") << "0 " << uid << " 1";
    std::ofstream("/proc/self/gid_map") << "0 " << gid << " 1";
    return geteuid() == 0 ? 0 : -1;
}

// Moves the calling process into a fresh board root for good. The directories in keep stay
// reachable and writable under their own paths. The user namespace comes first, as it gives the
// rights for the other steps.
int hb_enter_unit_sandbox(const std::vector<std::string>& keep, std::string* err) {
    if (hb_enter_userns() != 0) {
        *err = errtext("user namespace");
        return -1;
    }
    if (unshare(CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) != 0) {
        *err = errtext("unshare");
        return -1;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *err = errtext("private mounts");
        return -1;
    }
    sethostname("zelk", 4);
    board_ipc_limits();
    ip(-1, {"link", "set", "lo", "up"});
    // A tmpfs over a directory of our own holds the whole board root.
    std::string base = keep.empty() ? std::string("/tmp") : keep.front();
    std::string top = base + "/.sandbox";
    mkdirs(top);
    // Mounted in the private namespace, so the host does not see it and its content goes when the
    // namespace ends.
    if (mount("tmpfs", top.c_str(), "tmpfs", 0, "size=1048576k,mode=0700") != 0) {
        *err = errtext("mount " + top);
        return -1;
    }
    std::string state = top + "/state", root = top + "/root";
    mkdirs(state);
    mkdirs(root);
    // The root is a mount of its own, so that "/" is a mount point after chroot.
    if (mount(root.c_str(), root.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        *err = errtext("bind " + root);
        return -1;
    }
    std::string token = random_token();
    if (hb_build_root(state, root, true, -1, token, err) != 0) return -1;
    for (const auto& k : keep) {
        mkdirs(root + k);
        // Not recursive: the sandbox's tmpfs lies below the first kept directory, and a recursive
        // bind would bring the board root into itself. Done after hb_build_root, whose own mounts,
        // such as /tmp, would otherwise cover a kept directory beneath them.
        if (bind(k, root + k, false, false) != 0) {
            *err = errtext("bind " + k);
            return -1;
        }
    }
    std::error_code ec;
    // Taken before the chroot, while the path can still be found.
    std::string cwd = fs::current_path(ec).string();
    if (chroot(root.c_str()) != 0) {
        *err = errtext("chroot");
        return -1;
    }
    // chroot does not move the current directory. The old path works again if it lies in a kept
    // directory; otherwise the process starts at "/".
    if (cwd.empty() || chdir(cwd.c_str()) != 0) {
        if (chdir("/") != 0) return -1;
    }
    setenv("ZELK_SANDBOX", token.c_str(), 1);
    // The caller's TMPDIR may name a directory that does not exist in the new root.
    setenv("TMPDIR", "/tmp", 1);
    return 0;
}
