/*
 * Builds the inputs of the e-mail tests and plays the other side of the connection. Message and
 * preamble files go to the voicemail store, command bodies and queue records are laid out byte by
 * byte, and events come back off the transmit queue with their envelope stripped. The scripted
 * server runs on its own thread, and its results are read only after that thread is joined. Real
 * programs are run through fork and exec, either to completion or as long-lived servers that are
 * launched, awaited and finally stopped.
 */
#include "email_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/ptmsgq.h"
#include "link/pt_addrinfo.h"
#include "tests/support/board.h"
#include "voicemail/vm_store.h"

// The bytes depend only on length and seed, so a test can rebuild the voice it expects instead of
// keeping a copy.
std::vector<uint8_t> em_voice(size_t len, uint8_t seed) {
    std::vector<uint8_t> v(len);
    uint32_t x = 0x12345u + seed;
    for (auto& b : v) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of this kind of generator repeat after very
        // few steps.
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// Failures are silent: a file that can't be opened is left out and a failed write leaves it short.
// The loop carries on after a partial write.
static void write_file(const std::string& path, const void* data, size_t len, bool append) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len > 0) {
        ssize_t w = write(fd, p, len);
        if (w <= 0) break;
        p += w;
        len -= static_cast<size_t>(w);
    }
    close(fd);
}

std::string em_store_message(int num, int partition, const std::vector<uint8_t>& voice,
                             const std::string& preamble) {
    char path[64];
    vs_message_path(path, partition, num);
    UsrFileInfo h;
    std::memset(&h, 0, sizeof h);
    std::memset(h.preamble, 0, sizeof h.preamble);
    // The field was zeroed, so a shorter text ends in zeros; one that fills the field or is longer
    // is cut to size and has no terminator.
    std::memcpy(h.preamble, preamble.data(), std::min(preamble.size(), sizeof h.preamble));
    // The header must go first: this call truncates a leftover file, and the voice is then
    // appended behind it.
    write_file(path, &h, sizeof h, false);
    write_file(path, voice.data(), voice.size(), true);
    return path;
}

std::string em_store_preamble(int num, int partition, const std::vector<uint8_t>& voice) {
    char path[64];
    vs_preamble_path(path, partition, num);
    write_file(path, voice.data(), voice.size(), false);
    return path;
}

bool em_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

EmIe em_text_ie(uint8_t code, const std::string& text) {
    return {code, std::vector<uint8_t>(text.begin(), text.end())};
}
EmIe em_ip_ie(uint8_t code, uint32_t ip) {
    // Most significant byte first, whatever the host's byte order: 0x7F000001 becomes 7F 00 00 01.
    return {code, {uint8_t(ip >> 24), uint8_t(ip >> 16), uint8_t(ip >> 8), uint8_t(ip)}};
}
EmIe em_port_ie(uint8_t code, uint16_t port) { return {code, {uint8_t(port >> 8), uint8_t(port)}}; }

// Each element is code, one length byte, value, so a value must stay within 255 bytes. For
// example, a single element {29, {1}} with the message header gives a body of 3 + 3 = 6 bytes, and
// bytes 1 and 2 become 0 and 6.
std::vector<uint8_t> em_cmd(uint8_t type, uint16_t msg_no, const std::vector<EmIe>& ies,
                            bool with_msg_header) {
    std::vector<uint8_t> cmd(3, 0);
    cmd[0] = type;
    if (with_msg_header) {
        cmd.push_back(1);
        cmd.push_back(static_cast<uint8_t>(msg_no >> 8));
        cmd.push_back(static_cast<uint8_t>(msg_no));
    }
    for (const auto& ie : ies) {
        cmd.push_back(ie.code);
        cmd.push_back(static_cast<uint8_t>(ie.value.size()));
        for (uint8_t b : ie.value) cmd.push_back(b);
    }
    // The length excludes the type byte and the two length bytes, and is known only once all
    // elements are in.
    size_t body = cmd.size() - 3;
    cmd[1] = static_cast<uint8_t>(body >> 8);
    cmd[2] = static_cast<uint8_t>(body);
    return cmd;
}

VmQueueMsg em_record(uint16_t port, uint16_t msg_no, uint8_t attach) {
    VmQueueMsg m;
    std::memset(&m, 0, sizeof m);
    // Zero is a valid descriptor, so the cleared record needs -1 here to mean that nothing is
    // open.
    m.hSocket = -1;
    m.mfile.usr.fd = -1;
    m.mfile.pre.fd = -1;
    m.minfo.msg_no = msg_no;
    m.minfo.attach = attach;
    m.server.sin_family = AF_INET;
    m.server.sin_port = htons(port);
    m.server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::strcpy(m.addr.to, "box@example.test");
    std::strcpy(m.snd.email, "board@zelk.test");
    std::strcpy(m.snd.domain, "zelk.test");
    std::strcpy(m.addr.system, "Tavro-QX");
    std::strcpy(m.gmt.sign, "+");
    std::strcpy(m.gmt.hh, "00");
    std::strcpy(m.gmt.mm, "00");
    m.date = {1, 6, 6, 4};
    m.time = {1, 6, 6};
    return m;
}

// The queue is emptied first, so nothing from an earlier test stands before this record.
int em_queue_record(const VmQueueMsg& rec) {
    init_vm_q();
    voice_message_queue(rec);
    return vm_q.head;
}

// Each call drains the whole queue. Events of other types are dropped, so a later call can't ask
// for them.
std::vector<std::vector<uint8_t>> em_take_events(uint8_t type) {
    static ptMsgQHandle rx = -1;
    if (rx < 0) {
        ptMsgQInitialize();
        rx = ptMsgQOpen(PROT_TX, MSGQ_READ_NOWAIT, 0);
        g_main_msgq_id[PROT_TX] = ptMsgQOpen(PROT_TX, MSGQ_WRITE, 0);
        std::strcpy(str_tarv_ipaddr, "10.1.1.1");
        g_wslot = 0;
    }
    std::vector<std::vector<uint8_t>> out;
    uint8_t buf[PTMSGQ_MAX_MSG];
    while (ptMsgQReceive(rx, buf, sizeof buf) > 0) {
        // Skips the 16 bytes and the address block in front of the message. The type is then at
        // offset 6, the big-endian length at 7 and 8, and the body starts at 9; a length of 00 05
        // yields bytes 9 to 13.
        const uint8_t* msg = buf + 16 + ADDRINFO_LEN;
        if (msg[6] != type) continue;
        uint16_t len = static_cast<uint16_t>((msg[7] << 8) | msg[8]);
        out.emplace_back(msg + 9, msg + 9 + len);
    }
    return out;
}

// ---- scripted server ----

EmScriptServer::EmScriptServer(std::vector<EmStep> steps, int connections)
    : steps_(std::move(steps)), conns_(connections) {
    lfd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t al = sizeof a;
    // Port 0 was bound, so the kernel chose a free port, which is read back here for port().
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &al);
    port_ = ntohs(a.sin_port);
    listen(lfd_, 4);
    if (pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    // Started last, because run() uses the listening socket and the stop pipe. Clients can connect
    // as soon as the constructor returns, since the socket already listens.
    thr_ = std::thread([this] { run(); });
}

// The stop byte is never read out, so it ends the current wait and every later one. The
// descriptors are closed only after the join, while no thread can still be polling them.
EmScriptServer::~EmScriptServer() {
    if (stop_[1] >= 0) {
        char c = 1;
        (void)!write(stop_[1], &c, 1);
    }
    if (thr_.joinable()) thr_.join();
    close(lfd_);
    close(stop_[0]);
    close(stop_[1]);
}

// The join is what makes got_ readable without a lock. It blocks while a client stays connected,
// so close the client first.
std::string EmScriptServer::transcript() {
    if (thr_.joinable()) thr_.join();
    return got_;
}

int EmScriptServer::connections_seen() {
    if (thr_.joinable()) thr_.join();
    return seen_;
}

void EmScriptServer::run() {
    auto wait_in = [this](int fd) {
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        // Bounded so a broken client can never hang the test program.
        int r = poll(p, 2, 120000);
        // A stop request wins even when the socket has data. Hang-up and error count as ready, so
        // that the following recv reports them.
        return r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) && !(p[1].revents & POLLIN);
    };
    // Clients are served one after another, and each gets the script from its first step.
    for (int c = 0; c < conns_; c++) {
        if (!wait_in(lfd_)) return;
        int fd = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        seen_++;
        std::string buf;
        bool alive = true;
        for (const EmStep& s : steps_) {
            if (!s.await.empty()) {
                // Only "." looks for the end of mail data; other text takes the next complete
                // line, whatever it says.
                const std::string end = s.await == "." ? "\r\n.\r\n" : "\r\n";
                size_t at;
                while ((at = buf.find(end)) == std::string::npos) {
                    char tmp[65536];
                    if (!wait_in(fd)) {
                        alive = false;
                        break;
                    }
                    ssize_t r = recv(fd, tmp, sizeof tmp, 0);
                    if (r <= 0) {
                        alive = false;
                        break;
                    }
                    got_.append(tmp, static_cast<size_t>(r));
                    buf.append(tmp, static_cast<size_t>(r));
                }
                if (!alive) break;
                // Bytes behind the terminator stay for the next step, so commands sent together in
                // one packet are each answered in turn.
                buf.erase(0, at + end.size());
            }
            for (size_t i = 0; i < s.chunks.size(); i++) {
                if (i > 0) usleep(30000);
                // A client that has already gone gives an error here instead of a SIGPIPE that
                // would end the test program.
                send(fd, s.chunks[i].data(), s.chunks[i].size(), MSG_NOSIGNAL);
            }
            if (s.act == EmAct::Reset) {
                // Lingering with a zero timeout makes the close below send a reset instead of an
                // orderly end.
                linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                alive = false;
                break;
            }
            if (s.act == EmAct::Close) {
                alive = false;
                break;
            }
            if (s.act == EmAct::Mute) {
                // Keep the connection open and say nothing until the client
                // goes away.
                char tmp[4096];
                while (wait_in(fd)) {
                    ssize_t r = recv(fd, tmp, sizeof tmp, 0);
                    if (r <= 0) break;
                    got_.append(tmp, static_cast<size_t>(r));
                }
                alive = false;
                break;
            }
        }
        if (alive) {
            // Script done: take what the client still sends, until it closes.
            char tmp[4096];
            while (wait_in(fd)) {
                ssize_t r = recv(fd, tmp, sizeof tmp, 0);
                if (r <= 0) break;
                got_.append(tmp, static_cast<size_t>(r));
            }
        }
        close(fd);
    }
}

// Returns 127 when the program can't be executed and -1 when it was killed by a signal or never
// started. argv[0] must be a path, as execv doesn't search PATH.
int em_run(const std::vector<std::string>& argv, std::string* out) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The duplicate lacks the close-on-exec flag, so it survives execv while the pipe's
        // original ends close.
        dup2(p[1], 1);
        std::vector<char*> a;
        for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        execv(a[0], a.data());
        _exit(127);
    }
    // Without this the read loop would never see end of file. Output is read to its end before
    // waitpid, so a child with much to print can't block on a full pipe.
    close(p[1]);
    std::string text;
    char buf[4096];
    ssize_t r;
    while ((r = read(p[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(r));
    close(p[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (out) *out = text;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// ---- server processes ----

bool EmProcess::launch(const std::vector<std::string>& argv, int netns_fd, const std::string& log) {
    int pin[2], pout[2];
    if (pipe2(pin, O_CLOEXEC) != 0) return false;
    if (pipe2(pout, O_CLOEXEC) != 0) {
        close(pin[0]);
        close(pin[1]);
        return false;
    }
    // Built before the fork, so the child needn't allocate memory while other threads of the
    // parent might have held the heap's lock.
    std::vector<char*> a;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    const int err = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    pid_ = fork();
    if (pid_ == 0) {
        // The namespace is entered before execv, so the sockets the program opens belong to it.
        if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0) _exit(126);
        dup2(pin[0], 0);
        dup2(pout[1], 1);
        // Its log goes to a file: a pipe nobody reads could stall it.
        if (err >= 0) dup2(err, 2);
        execv(a[0], a.data());
        _exit(127);
    }
    if (err >= 0) close(err);
    close(pin[0]);
    // With the parent's copy closed, a child that dies or fails to execute shows up as end of file
    // in wait_ready; launch itself still returns true then.
    close(pout[1]);
    in_ = pin[1];
    out_ = pout[0];
    return pid_ > 0;
}

bool EmProcess::wait_ready(const std::string& ready) {
    if (pid_ <= 0) return false;
    for (int waited = 0; waited < kTestWaitMs; waited += 100) {
        pollfd p{out_, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char b[512];
            ssize_t r = read(out_, b, sizeof b);
            if (r <= 0) return false;
            seen_.append(b, static_cast<size_t>(r));
            // The search covers all output so far, so a ready word split over two reads, "REA"
            // then "DY", is still found.
            if (seen_.find(ready) != std::string::npos) return true;
        }
    }
    return false;
}

// Asks first by closing stdin and sending SIGTERM, then kills once the time is up, and reaps the
// child either way. Its output pipe stays open until then, so last words don't hit a broken pipe.
EmProcess::~EmProcess() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int st;
        for (int waited = 0; waitpid(pid_, &st, WNOHANG) == 0; waited += 10) {
            if (waited >= kTestWaitMs) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &st, 0);
                break;
            }
            usleep(10000);
        }
    }
    if (out_ >= 0) close(out_);
}
