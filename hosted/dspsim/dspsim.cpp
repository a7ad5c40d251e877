// The simulated DSP behind the hosted CSME socket.
#include "hosted/dspsim/dspsim.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "plat/csme.h"

namespace {
constexpr size_t kRecMax = sizeof(CsmeHostedHdr) + sizeof(SCsmeSockAddr) +
                           static_cast<size_t>(CSME_MAX_FRAMES) * CSME_FRAME_SIZE;
constexpr uint16_t kFcodeCreateChannel = 0x0010;
constexpr uint16_t kFcodeDestroyChannel = 0x0011;
constexpr uint16_t kFcodeVopena = 0x8000;
constexpr uint16_t kFcodeSyncDat = 0x9402;
constexpr uint16_t kFcodeSyncEof = 0x9403;
constexpr uint16_t kFcodeLinkState = 0x9333;
constexpr uint16_t kFcodePacketMode = 0x9400;
constexpr uint16_t kFcodeFwVersion = 0x0025;
// Version texts of the simulated firmware, as the version query answers them.
constexpr char kFwVersionText[] = "ZDSP 2.07.1";
constexpr char kFwBuildText[] = "build 0417";
// Voice bytes per event. A full piece makes 7 + 80 = 87 parameters and a frame length of 6 + 2 *
// 87 = 180. The length field has 8 bits, so 124 parameters is the most it can express.
constexpr size_t kVoicePiece = 160;

// Picks the answer's type from the request's class and type. Class 0xC2 is tested first, so its
// type 1 requests also get 0x79 and not 4.
uint8_t answer_type(uint8_t cls, uint8_t type) {
    if (cls == 0xC2) return 0x79;
    if (type == 1) return 4;
    return 2;
}

// Reads one frame: four single bytes, the function code at byte 4, the parameter count at byte 6,
// and little-endian parameters from byte 8, so parameter 2 is at bytes 12 and 13. The count comes
// from the peer and is cut to CSME_MAX_PARAMS before it sizes the reads.
DspSimFrame parse_frame(const uint8_t* p) {
    DspSimFrame f;
    f.index = p[0];
    f.length = p[1];
    f.cmdclass = p[2];
    f.cmdtype = p[3];
    f.fcode = csme_le16(p + 4);
    uint16_t n = csme_le16(p + 6);
    if (n > CSME_MAX_PARAMS) n = CSME_MAX_PARAMS;
    f.params.resize(n);
    for (uint16_t i = 0; i < n; i++) f.params[i] = csme_le16(p + 8 + 2 * i);
    return f;
}
}  // namespace

DspSim::DspSim(std::array<uint8_t, 6> mac) : mac_(mac), channels_(kChannels) {}

DspSim::~DspSim() {
    // The thread goes first, because handle() may still be writing to the play log.
    stop();
    if (play_log_fd_ >= 0) close(play_log_fd_);
}

// Binds and listens before the thread starts, so a host can connect as soon as this returns true.
// On failure the socket is closed again and err, if given, names the failed step.
bool DspSim::start(std::string* err) {
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        if (err) *err = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    struct sockaddr_un a;
    std::memset(&a, 0, sizeof a);
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path + 1, CSME_HOSTED_NAME, sizeof CSME_HOSTED_NAME - 1);
    socklen_t len = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + 1 +
                                           sizeof CSME_HOSTED_NAME - 1);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&a), len) != 0 || listen(fd, 4) != 0) {
        if (err) *err = std::string("bind: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    if (pipe2(wake_, O_CLOEXEC) != 0) {
        if (err) *err = std::string("pipe: ") + std::strerror(errno);
        close(fd);
        return false;
    }
    listen_fd_ = fd;
    // Cleared before the thread exists; a value left by an earlier stop() would end run() on its
    // first pass.
    stop_ = false;
    thr_ = std::thread([this] { run(); });
    return true;
}

// Sets the flag, then writes to the pipe, since run() may be in a poll() without timeout. The join
// happens without m_, which run() needs to read the flag. Descriptors are closed after the join,
// when the thread no longer polls them. Calling it again, or without a start(), does nothing.
void DspSim::stop() {
    if (!thr_.joinable()) return;
    {
        std::lock_guard<std::mutex> l(m_);
        stop_ = true;
    }
    char c = 'x';
    if (write(wake_[1], &c, 1) < 0) {
    }
    thr_.join();
    std::lock_guard<std::mutex> l(m_);
    for (int* fd : {&listen_fd_, &conn_fd_, &wake_[0], &wake_[1]})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

// Turns true when run() has accepted the connection, which can be a little after the host's
// connect() returned.
bool DspSim::connected() {
    std::lock_guard<std::mutex> l(m_);
    return conn_fd_ >= 0;
}

int DspSim::conn_fd() {
    std::lock_guard<std::mutex> l(m_);
    return conn_fd_;
}

// The simulator's one thread: it runs due jobs, accepts a host, and reads one record per pass.
// Messages are handled here one after another, so whatever blocks in handle() also holds up the
// jobs and the next record.
void DspSim::run() {
    std::vector<uint8_t> buf(kRecMax);
    for (;;) {
        int cfd = conn_fd();
        struct pollfd p[3] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}, {cfd, POLLIN, 0}};
        // run_due_jobs() gives the timeout, so poll() wakes in time for the next job. The third
        // entry is left out while no host is connected.
        int n = poll(p, cfd >= 0 ? 3 : 2, run_due_jobs());
        if (n < 0 && errno == EINTR) continue;
        {
            std::lock_guard<std::mutex> l(m_);
            if (stop_) return;
        }
        if (p[1].revents & POLLIN) {
            int nfd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (nfd >= 0) {
                std::lock_guard<std::mutex> l(m_);
                if (conn_fd_ >= 0) close(conn_fd_);  // the adapter opened a new socket
                conn_fd_ = nfd;
            }
            cv_.notify_all();
            // Starts over because cfd may be the descriptor just closed, and p[2] belongs to it.
            continue;
        }
        if (cfd < 0 || !(p[2].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = recv(cfd, buf.data(), buf.size(), 0);
        if (got <= 0) {
            std::lock_guard<std::mutex> l(m_);
            if (conn_fd_ == cfd) {
                close(conn_fd_);
                conn_fd_ = -1;
            }
            continue;
        }
        CsmeHostedHdr h;
        if (static_cast<size_t>(got) < sizeof h) continue;
        std::memcpy(&h, buf.data(), sizeof h);
        if (h.type == CSME_REC_TARGET && static_cast<size_t>(got) == sizeof h + sizeof(SCsmeTargetOpt)) {
            SCsmeTargetOpt t;
            std::memcpy(&t, buf.data() + sizeof h, sizeof t);
            std::lock_guard<std::mutex> l(m_);
            targets_.push_back(t);
            // dsp_addr() puts this index into the addresses of later answers and events.
            host_ifindex_ = t.ifindex;
            continue;
        }
        size_t head = sizeof h + sizeof(SCsmeSockAddr);
        if (h.type != CSME_REC_FRAMES || h.frames > CSME_MAX_FRAMES ||
            static_cast<size_t>(got) != head + static_cast<size_t>(h.frames) * CSME_FRAME_SIZE)
            continue;
        DspSimMsg m;
        std::memcpy(&m.addr, buf.data() + sizeof h, sizeof m.addr);
        for (uint32_t i = 0; i < h.frames; i++) m.frames.push_back(parse_frame(buf.data() + head + i * CSME_FRAME_SIZE));
        {
            std::lock_guard<std::mutex> l(m_);
            // Remembers where the host sends from, so events it did not ask for can be addressed
            // to it.
            std::memcpy(host_mac_, m.addr.src_mac, 6);
        }
        handle(cfd, m);
    }
}

// Works in two stages. Under m_ it applies each frame to the channel state and records the
// message; then, with m_ released, it builds and sends the answers. The release is needed because
// dsp_addr(), conn_fd() and at() lock m_ themselves. Voice streams follow the answers.
void DspSim::handle(int fd, const DspSimMsg& m) {
    if (boot_handle(fd, m)) return;
    // A message counts as received once the state it changes is in place.
    if (m.frames.empty()) {
        std::lock_guard<std::mutex> l(m_);
        received_.push_back(m);
        cv_.notify_all();
        return;
    }
    const uint8_t t0 = m.frames[0].cmdtype;
    // extra and has_extra run parallel to m.frames: the answer to frame i gets extra[i] as a
    // further parameter when has_extra[i] is set.
    std::vector<uint16_t> extra(m.frames.size(), 0);
    std::vector<bool> has_extra(m.frames.size(), false);
    bool fail_create = false;
    std::vector<std::pair<uint16_t, uint32_t>> stream_to;  // channels that went into record mode
    DspSimScript s;
    int delay;
    // Keeps its default value unless a played frame is timed below; then it holds the moment that
    // frame starts to play, and the answer becomes a job for that time.
    Clock::time_point answer_at{};  // real time: when a played frame is over
    SpeechOut speech_out;
    {
        std::lock_guard<std::mutex> l(m_);
        for (size_t i = 0; i < m.frames.size(); i++) {
            const DspSimFrame& f = m.frames[i];
            if (t0 != 5) speech_command(m.addr.channel, f, &speech_out);
            // A parameter the host left out reads as 0, so short frames need no checks of their
            // own.
            auto w = [&](size_t k) -> uint16_t { return k < f.params.size() ? f.params[k] : 0; };
            bool made = false, failed = false;
            if (object_command(f, &extra[i], &made, &failed)) {
                has_extra[i] = made;
                if (failed) fail_create = true;
            } else if (f.cmdclass == 6 && f.fcode == kFcodeCreateChannel && f.cmdtype == 0) {
                // Takes the first free id from create_from_ upward. If ids 0 and 1 exist and the
                // search starts at 0, the new channel is 2. Reaching kChannels means none is free,
                // and the answer then carries a failure status.
                uint16_t id = create_from_;
                while (id < kChannels && channels_[id].exists) id++;
                if (id == kChannels) {
                    fail_create = true;
                } else {
                    channels_[id] = DspSimChannel{};
                    // A new generation number makes voice pieces still queued for the channel's
                    // former user drop out in stream_voice().
                    record_gen_[id]++;
                    channels_[id].exists = true;
                    channels_[id].type = w(1);
                    channels_[id].timeslot = w(2);
                    extra[i] = answered_id(f.fcode, id);
                    has_extra[i] = true;
                }
            } else if (f.cmdclass == 6 && f.fcode == kFcodeDestroyChannel && f.cmdtype == 0) {
                if (w(1) < kChannels) {
                    channels_[w(1)] = DspSimChannel{};
                    record_gen_[w(1)]++;
                }
            } else if (f.cmdclass == 2 && f.fcode == kFcodeVopena && m.addr.channel < kChannels) {
                channels_[m.addr.channel].voice_on = w(1) != 0;
            } else if (f.cmdclass == 2 && f.fcode == kFcodePacketMode && m.addr.channel < kChannels) {
                // Packet mode: low byte of p1 is 0 voice, 1 record, 2 play.
                const bool rec = (w(1) & 0xFF) == 1;
                // The generation changes on entering and on leaving record mode, and before
                // stream_to stores it, so the new stream carries the current number. The tests
                // here compare with the old flags, so the flags are updated last. A repeated
                // record command changes nothing and starts no second stream.
                if (channels_[m.addr.channel].recording != rec) record_gen_[m.addr.channel]++;
                if (!channels_[m.addr.channel].recording && rec && !record_stream_.empty())
                    stream_to.emplace_back(m.addr.channel, record_gen_[m.addr.channel]);
                // Marks the first frame of a new play, so that the pause since the last play isn't
                // counted as lateness.
                if (!channels_[m.addr.channel].playing && (w(1) & 0xFF) == 2) play_fresh_[m.addr.channel] = true;
                channels_[m.addr.channel].recording = (w(1) & 0xFF) == 1;
                channels_[m.addr.channel].playing = (w(1) & 0xFF) == 2;
            } else if (f.cmdclass == 2 && (f.fcode == kFcodeSyncDat || f.fcode == kFcodeSyncEof)) {
                std::vector<uint8_t> bytes;
                for (uint16_t v : f.params) {
                    bytes.push_back(static_cast<uint8_t>(v));
                    bytes.push_back(static_cast<uint8_t>(v >> 8));
                }
                if (play_log_fd_ >= 0) {
                    // Log record: channel, function code, byte count (16 bits
                    // each, little-endian), then the piece's parameter bytes.
                    uint16_t head[3] = {m.addr.channel, f.fcode, static_cast<uint16_t>(bytes.size())};
                    std::vector<uint8_t> rec(reinterpret_cast<uint8_t*>(head), reinterpret_cast<uint8_t*>(head) + 6);
                    rec.insert(rec.end(), bytes.begin(), bytes.end());
                    if (write(play_log_fd_, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size()))
                        std::fprintf(stderr, "zelk-dspsim: play log write failed\n");
                }
                // Kept in every mode, one entry per piece, for played() to return.
                played_[m.addr.channel].push_back(bytes);
                // The first piece of a frame carries the frame's voice length
                // (parameter bytes 12-13); its answer waits until the
                // previous frame of the channel has played out.
                if (realtime_ && bytes.size() >= 14) {
                    // The length is in voice bytes at 8 per millisecond, hence 125 microseconds
                    // each: 240 bytes last 30 ms.
                    const unsigned len = bytes[12] | (bytes[13] << 8);
                    Clock::time_point& clk = play_clock_[m.addr.channel];
                    const Clock::time_point now = Clock::now();
                    stats_.play_frames++;
                    // A frame after the first of a play is late when the
                    // channel has already played out the frame before it.
                    const bool fresh = m.addr.channel < kChannels && play_fresh_[m.addr.channel];
                    if (fresh) play_fresh_[m.addr.channel] = false;
                    if (!fresh && clk != Clock::time_point{} && now > clk) {
                        // If the previous frame ended at 30 ms and this one comes at 35 ms, the
                        // gap is 5000 microseconds and the frame counts as late.
                        const auto gap = static_cast<uint64_t>(
                            std::chrono::duration_cast<std::chrono::microseconds>(now - clk).count());
                        stats_.play_late++;
                        stats_.play_gap_us += gap;
                        stats_.play_gap_max_us = std::max(stats_.play_gap_max_us, gap);
                    }
                    // One frame waits behind the one playing, as a DSP's
                    // jitter buffer holds it: the frame is answered when it
                    // begins to play, so the host has the playing frame's
                    // duration to send the next.
                    const Clock::time_point start = std::max(clk, now);
                    // play_clock_ holds the time at which all voice accepted so far has played
                    // out. A 30 ms frame arriving at 0 starts and is answered at 0 and moves the
                    // clock to 30. The next, arriving at 1 ms, starts and is answered at 30 and
                    // moves it to 60. After a gap, max() restarts the clock from now.
                    clk = start + std::chrono::microseconds(len * 125);
                    answer_at = start;
                }
            }
        }
        // Pushed under the same lock as the changes above, so a test woken by wait_received()
        // finds the channels already updated.
        received_.push_back(m);
        cv_.notify_all();
        // Indications and mass assignments get no answer.
        if (t0 == 5 || t0 == 0x1B) return;
        if (!scripts_.empty()) {
            // One script is used up per message that gets this far; the kinds that return above
            // leave the queue alone.
            s = scripts_.front();
            scripts_.pop_front();
        }
        delay = delay_ms_;
    }
    // Returning here also skips the voice streams, speech_send() and after_answers(), while the
    // state changes made above stay.
    if (s.kind == DspSimScript::NoAnswer) return;
    // Sleeps on the run() thread without m_, so other threads can still query the simulator, but
    // due jobs wait.
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    size_t count = m.frames.size();
    // With partial 1 and three frames, just the first is answered; with 0, nothing is sent.
    if (s.kind == DspSimScript::Partial && s.partial >= 0 && static_cast<size_t>(s.partial) < count)
        count = static_cast<size_t>(s.partial);
    std::vector<DspSimFrame> answers;
    for (size_t i = 0; i < count; i++) {
        const DspSimFrame& f = m.frames[i];
        DspSimFrame a;
        a.index = f.index;
        // Steps the index back by one, skipping 0: 5 becomes 4, and 0 or 1 becomes 255. Later
        // answers of the group keep their right index.
        if (i == 0 && s.kind == DspSimScript::StaleIndex) a.index = f.index <= 1 ? 255 : f.index - 1;
        a.cmdclass = f.cmdclass;
        if (s.kind == DspSimScript::WrongClass) a.cmdclass = f.cmdclass == 6 ? 2 : 6;
        a.cmdtype = answer_type(f.cmdclass, f.cmdtype);
        a.fcode = s.kind == DspSimScript::WrongFcode ? static_cast<uint16_t>(f.fcode + 1) : f.fcode;
        uint16_t status = 0;
        {
            std::lock_guard<std::mutex> l(m_);
            auto it = status_.find(f.fcode);
            if (it != status_.end()) status = it->second;
        }
        // A scripted status of 0 or more replaces the one from set_status(); a negative one leaves
        // it.
        if (s.status >= 0) status = static_cast<uint16_t>(s.status);
        // A create without an id must not report success, but a status already set to something
        // else is kept.
        if (fail_create && !has_extra[i] && (f.fcode == kFcodeCreateChannel || f.fcode == 0x9310 || f.fcode == 0x9312) &&
            status == 0)
            status = 1;
        a.params = {0, status};
        if (has_extra[i]) a.params.push_back(extra[i]);
        if (f.cmdclass == 6 && f.cmdtype == 1 && f.fcode == kFcodeFwVersion && status == 0) {
            // Two NUL-ended texts after the status word, two bytes a word.
            std::string t = std::string(kFwVersionText) + '\0' + kFwBuildText + '\0';
            if (t.size() % 2) t += '\0';
            for (size_t k = 0; k < t.size(); k += 2)
                a.params.push_back(static_cast<uint16_t>(static_cast<uint8_t>(t[k]) |
                                                         (static_cast<uint8_t>(t[k + 1]) << 8)));
        }
        // Six bytes besides the parameters: class, type, code and count. An answer with two
        // parameters has length 10.
        a.length = static_cast<uint8_t>(6 + 2 * a.params.size());
        answers.push_back(a);
    }
    if (!answers.empty()) {
        SCsmeSockAddr addr = dsp_addr(m.addr.channel);
        std::memcpy(addr.dst_mac, m.addr.src_mac, 6);
        // The job keeps its own copies of the address and answers, since it runs after this call
        // has returned.
        if (answer_at != Clock::time_point{})
            at(answer_at, [this, fd, addr, answers] { send_record(fd, addr, answers); });
        else
            send_record(fd, addr, answers);
    }
    for (const auto& st : stream_to) stream_voice(st.first, st.second);
    speech_send(speech_out);
    after_answers(m, answers);
}

void DspSim::set_realtime(bool on) {
    std::lock_guard<std::mutex> l(m_);
    realtime_ = on;
}

DspSimStats DspSim::stats() {
    std::lock_guard<std::mutex> l(m_);
    return stats_;
}

std::string DspSim::stats_text() {
    const DspSimStats s = stats();
    const std::pair<const char*, uint64_t> rows[] = {
        {"play_frames", s.play_frames},   {"play_late", s.play_late},
        {"play_gap_us", s.play_gap_us},   {"play_gap_max_us", s.play_gap_max_us},
        {"voice_pieces", s.voice_pieces}, {"voice_bytes", s.voice_bytes},
        {"late_jobs", s.late_jobs},       {"late_job_max_us", s.late_job_max_us},
    };
    std::string t;
    for (const auto& r : rows) t += std::string(r.first) + " " + std::to_string(r.second) + "\n";
    return t;
}

// Queues work for the run() thread. It doesn't wake poll(); jobs added from handle() are seen
// because run() calls run_due_jobs() again before it next waits.
void DspSim::at(Clock::time_point when, std::function<void()> what) {
    std::lock_guard<std::mutex> l(m_);
    jobs_.emplace(when, std::move(what));
}

// Runs the jobs that are due, earliest first, and returns poll()'s timeout: -1 for no jobs, else
// the wait in milliseconds. The wait is rounded down and raised by one, so 2.4 ms gives 3; without
// that, the last fraction would give 0 and the loop would spin.
int DspSim::run_due_jobs() {
    for (;;) {
        std::function<void()> job;
        {
            std::lock_guard<std::mutex> l(m_);
            if (jobs_.empty()) return -1;
            auto now = Clock::now();
            auto it = jobs_.begin();
            if (it->first > now) {
                auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(it->first - now).count();
                return static_cast<int>(ms) + 1;
            }
            const auto late = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::microseconds>(now - it->first).count());
            // A job 3 ms behind is counted as late; one 1.5 ms behind can only raise the maximum.
            if (late > 2000) stats_.late_jobs++;
            stats_.late_job_max_us = std::max(stats_.late_job_max_us, late);
            job = std::move(it->second);
            jobs_.erase(it);
        }
        // Runs without m_, because the queued jobs lock it themselves. It was already taken off
        // the queue, so a job may add others.
        job();
    }
}

// Opens in append mode, so an existing log is continued. If the open fails, the descriptor is
// negative and handle() writes no log.
bool DspSim::set_play_log(const std::string& path) {
    std::lock_guard<std::mutex> l(m_);
    if (play_log_fd_ >= 0) close(play_log_fd_);
    play_log_fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    return play_log_fd_ >= 0;
}

// Used when a channel next enters record mode; a stream already cut into pieces keeps the old
// bytes. An empty vector turns streaming off.
void DspSim::set_record_stream(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> l(m_);
    record_stream_ = bytes;
}

// Cuts the record stream into pieces and sends them at once or, in real time, queues them. 400
// bytes give pieces of 160, 160 and 80, due after 20, 40 and 50 ms. The result counts pieces sent
// or queued; queued ones enter the statistics when they are really sent.
int DspSim::stream_voice(uint16_t id, uint32_t gen) {
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> l(m_);
        bytes = record_stream_;
    }
    bool realtime;
    {
        std::lock_guard<std::mutex> l(m_);
        realtime = realtime_;
    }
    const Clock::time_point start = Clock::now();
    int sent = 0;
    for (size_t off = 0; off < bytes.size(); off += kVoicePiece) {
        size_t k = bytes.size() - off < kVoicePiece ? bytes.size() - off : kVoicePiece;
        std::vector<uint16_t> p(7 + (k + 1) / 2, 0);
        p[6] = static_cast<uint16_t>(k);
        // Two bytes go into each word, low byte first: 11 22 33 (hex) become 0x2211 and 0x0033,
        // with the odd last byte's partner left 0.
        for (size_t i = 0; i < k; i++) p[7 + i / 2] |= static_cast<uint16_t>(bytes[off + i] << ((i % 2) * 8));
        if (realtime) {
            // A piece leaves once the DSP has heard it: 8 bytes a millisecond.
            at(start + std::chrono::microseconds((off + k) * 125),
               [this, id, gen, p, k] {
                   {
                       // A stopped recording hears nothing more, and the
                       // next one on the channel none of its voice.
                       std::lock_guard<std::mutex> l(m_);
                       if (record_gen_[id] != gen) return;
                   }
                   if (!send_event(id, 2, 3, kFcodeSyncEof, p)) return;
                   std::lock_guard<std::mutex> l(m_);
                   stats_.voice_pieces++;
                   stats_.voice_bytes += k;
               });
            sent++;
        } else if (send_event(id, 2, 3, kFcodeSyncEof, p)) {
            sent++;
            std::lock_guard<std::mutex> l(m_);
            stats_.voice_pieces++;
            stats_.voice_bytes += k;
        }
    }
    return sent;
}

// Builds the address of a record from the simulator to the host, with the host's last seen MAC as
// destination. It locks m_, so the caller must not hold it.
SCsmeSockAddr DspSim::dsp_addr(uint16_t channel, uint16_t kind) {
    SCsmeSockAddr a{};
    a.family = CSME_AF;
    a.proto[0] = CSME_ETH_PROTO >> 8;
    a.proto[1] = CSME_ETH_PROTO & 0xFF;
    std::lock_guard<std::mutex> l(m_);
    a.ifindex = host_ifindex_;
    std::memcpy(a.dst_mac, host_mac_, 6);
    std::memcpy(a.src_mac, mac_.data(), 6);
    a.kind = kind;
    a.channel = channel;
    return a;
}

// Packs the frames into one record, the reverse of parse_frame(). The buffer starts zeroed, so
// unused parameter space goes out as 0. The length byte is sent as the caller set it, while the
// count is cut to CSME_MAX_PARAMS. Returns false without a connection or with too many frames.
bool DspSim::send_record(int fd, const SCsmeSockAddr& addr, const std::vector<DspSimFrame>& frames) {
    if (fd < 0 || frames.size() > CSME_MAX_FRAMES) return false;
    std::vector<uint8_t> rec(sizeof(CsmeHostedHdr) + sizeof addr + frames.size() * CSME_FRAME_SIZE, 0);
    CsmeHostedHdr h{CSME_REC_FRAMES, static_cast<uint32_t>(frames.size())};
    std::memcpy(rec.data(), &h, sizeof h);
    std::memcpy(rec.data() + sizeof h, &addr, sizeof addr);
    for (size_t i = 0; i < frames.size(); i++) {
        uint8_t* p = rec.data() + sizeof h + sizeof addr + i * CSME_FRAME_SIZE;
        const DspSimFrame& f = frames[i];
        p[0] = f.index;
        p[1] = f.length;
        p[2] = f.cmdclass;
        p[3] = f.cmdtype;
        csme_put_le16(p + 4, f.fcode);
        size_t n = f.params.size() < static_cast<size_t>(CSME_MAX_PARAMS) ? f.params.size() : CSME_MAX_PARAMS;
        csme_put_le16(p + 6, static_cast<uint16_t>(n));
        for (size_t k = 0; k < n; k++) csme_put_le16(p + 8 + 2 * k, f.params[k]);
    }
    // Keeps senders on different threads apart. It isn't m_, so a send waiting on a full socket
    // doesn't block the state queries.
    std::lock_guard<std::mutex> l(send_m_);
    return send(fd, rec.data(), rec.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(rec.size());
}

void DspSim::set_delay_ms(int ms) {
    std::lock_guard<std::mutex> l(m_);
    delay_ms_ = ms;
}

// Holds for every later answer to this function code until set again. It alters the reported
// status alone: the command still takes effect on the channels.
void DspSim::set_status(uint16_t fcode, uint16_t status) {
    std::lock_guard<std::mutex> l(m_);
    status_[fcode] = status;
}

// Scripts are used in the order given, one for each answered message, not for each frame.
void DspSim::script_next(const DspSimScript& s) {
    std::lock_guard<std::mutex> l(m_);
    scripts_.push_back(s);
}

// Sends a frame the host didn't ask for. conn_fd() and dsp_addr() both lock m_, so it must not be
// called with m_ held.
bool DspSim::send_event(uint16_t channel, uint8_t cmdclass, uint8_t cmdtype, uint16_t fcode,
                        const std::vector<uint16_t>& params) {
    DspSimFrame f;
    f.cmdclass = cmdclass;
    f.cmdtype = cmdtype;
    f.fcode = fcode;
    f.params = params;
    f.length = static_cast<uint8_t>(6 + 2 * params.size());
    return send_record(conn_fd(), dsp_addr(channel), {f});
}

bool DspSim::send_memory_full() { return send_event(0xFFFF, 0xC1, 0x75, 0, {0, 0}); }

bool DspSim::send_link_state(bool up) {
    return send_event(0xFFFF, 6, 3, kFcodeLinkState, {0, static_cast<uint16_t>(up ? 1 : 0)});
}

// Sends voice straight away to each recording channel on the timeslot, whatever the real-time
// setting, and leaves the statistics alone. The result adds up over channels: 400 bytes to two
// channels give 6. With no such channel it is 0.
int DspSim::inject_voice(uint16_t timeslot, const std::vector<uint8_t>& bytes) {
    std::vector<uint16_t> chans;
    {
        std::lock_guard<std::mutex> l(m_);
        for (uint16_t id = 0; id < kChannels; id++)
            if (channels_[id].exists && channels_[id].recording && channels_[id].timeslot == timeslot)
                chans.push_back(id);
    }
    int sent = 0;
    // The ids were collected under m_, which is released by now because send_event() locks it.
    for (uint16_t id : chans) {
        for (size_t off = 0; off < bytes.size(); off += kVoicePiece) {
            size_t k = bytes.size() - off < kVoicePiece ? bytes.size() - off : kVoicePiece;
            // Words at FIFO bytes 6 to 17 are 0, byte 18 the voice byte count,
            // the voice from byte 20.
            std::vector<uint16_t> p(7 + (k + 1) / 2, 0);
            p[6] = static_cast<uint16_t>(k);
            for (size_t i = 0; i < k; i++)
                p[7 + i / 2] |= static_cast<uint16_t>(bytes[off + i] << ((i % 2) * 8));
            if (send_event(id, 2, 3, kFcodeSyncEof, p)) sent++;
        }
    }
    return sent;
}

// Sends with the caller's address unchanged, so a test can use a channel or MAC that dsp_addr()
// would not produce.
bool DspSim::send_raw(const SCsmeSockAddr& addr, const std::vector<DspSimFrame>& frames) {
    return send_record(conn_fd(), addr, frames);
}

// Sends the bytes as a record without adding a header. Unless they happen to form a whole group of
// frames, csme_recvmsg() refuses them with EPROTO.
bool DspSim::send_garbage(const std::vector<uint8_t>& bytes) {
    int fd = conn_fd();
    if (fd < 0) return false;
    std::lock_guard<std::mutex> l(send_m_);
    return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

std::vector<DspSimMsg> DspSim::received() {
    std::lock_guard<std::mutex> l(m_);
    return received_;
}

// Waits for the total number of messages held, not for new ones: with 3 already there, pass 4 to
// wait for the next. False means the timeout passed first. The answer may not be sent yet when
// this returns.
bool DspSim::wait_received(size_t count, int timeout_ms) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return received_.size() >= count; });
}

std::vector<SCsmeTargetOpt> DspSim::targets() {
    std::lock_guard<std::mutex> l(m_);
    return targets_;
}

// Returns a copy, so later commands don't change it; an id out of range gives a default channel.
DspSimChannel DspSim::channel(uint16_t id) {
    std::lock_guard<std::mutex> l(m_);
    return id < kChannels ? channels_[id] : DspSimChannel{};
}

// Changes the mode without a host command. As in handle(), a real change gets a new generation,
// which drops queued voice, but no record stream is started here.
void DspSim::set_recording(uint16_t id, bool on) {
    std::lock_guard<std::mutex> l(m_);
    if (id < kChannels && channels_[id].recording != on) {
        channels_[id].recording = on;
        record_gen_[id]++;
    }
}

std::vector<std::vector<uint8_t>> DspSim::played(uint16_t id) {
    std::lock_guard<std::mutex> l(m_);
    // find() is used because operator[] would add an empty entry for a channel that never played.
    auto it = played_.find(id);
    return it == played_.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
}
