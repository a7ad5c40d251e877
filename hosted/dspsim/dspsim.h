// The simulated DSP of the hosted board. It sits behind the hosted CSME
// socket (plat/csme.h): it listens on the CSME name of its network
// namespace, takes the adapter's connection and answers every command
// group as the board's voice DSP does: one answer per command, same order,
// address kind 1 from the DSP's MAC, the first answer echoing the
// command's index, the status word at FIFO byte 8. It keeps per-channel
// state, can emit events, and keeps what it is sent to play. Tests use it
// in-process and script its answers; zelk-dspsim runs it beside a board.
#pragma once
#include <sys/types.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VAPI/csme/csme_wire.h"
#include "hosted/dspsim/dspsim_boot.h"

struct DspSimFrame {
    uint8_t index = 0;
    uint8_t length = 0;
    uint8_t cmdclass = 0;
    uint8_t cmdtype = 0;
    uint16_t fcode = 0;
    std::vector<uint16_t> params;
};

struct DspSimMsg {
    SCsmeSockAddr addr{};
    std::vector<DspSimFrame> frames;
};

// How the next command group is answered.
struct DspSimScript {
    enum Kind { Normal, NoAnswer, WrongClass, WrongFcode, StaleIndex, Partial } kind = Normal;
    int partial = 0;   // Partial: answers for the first `partial` commands only
    int status = -1;   // >= 0: status word of every answer of the group
};

// Counters of the real-time mode (benchmarks read them).
struct DspSimStats {
    uint64_t play_frames = 0;      // played frames taken (their first pieces)
    uint64_t play_late = 0;        // frames of a running play that came after the channel's last frame had ended
    uint64_t play_gap_us = 0;      // the silence those late frames left, in all
    uint64_t play_gap_max_us = 0;  // and the longest of them
    uint64_t voice_pieces = 0;     // recorded voice pieces sent to the board
    uint64_t voice_bytes = 0;      // and their voice bytes
    uint64_t late_jobs = 0;        // answers and voice pieces that left more than 2 ms after their time
    uint64_t late_job_max_us = 0;
};

struct DspSimChannel {
    bool exists = false;
    uint16_t type = 0;      // 2 VoIP, 7 FoIP
    uint16_t timeslot = 0;
    bool voice_on = false;  // last voice-operation command (0x8000) not 0
    bool recording = false;
    bool playing = false;
};

class DspSim {
public:
    static constexpr std::array<uint8_t, 6> kDefaultMac = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};
    static constexpr uint16_t kChannels = 400;

    explicit DspSim(std::array<uint8_t, 6> mac = kDefaultMac);
    ~DspSim();
    DspSim(const DspSim&) = delete;
    DspSim& operator=(const DspSim&) = delete;

    // Listens on the CSME name of the calling thread's network namespace.
    bool start(std::string* err);
    void stop();
    bool connected();

    // ---- scripting
    void set_delay_ms(int ms);                        // before each answer group
    void set_status(uint16_t fcode, uint16_t status); // answers to that fcode
    void script_next(const DspSimScript& s);          // queued, one per group

    // ---- events (sent when the adapter is connected); false when not sent
    bool send_event(uint16_t channel, uint8_t cmdclass, uint8_t cmdtype, uint16_t fcode,
                    const std::vector<uint16_t>& params);
    bool send_memory_full();
    bool send_link_state(bool up);
    // Recorded voice: 0x9403 events of `bytes` split in 160-byte pieces on
    // every recording channel of the timeslot; returns the events sent.
    int inject_voice(uint16_t timeslot, const std::vector<uint8_t>& bytes);
    // Any record: address (kind, source MAC, channel as given) and frames.
    bool send_raw(const SCsmeSockAddr& addr, const std::vector<DspSimFrame>& frames);
    // A record that is not a whole group of frames.
    bool send_garbage(const std::vector<uint8_t>& bytes);
    // ---- conferences, caller ID, tones and hostile answers (dspsim_conf.cpp)
    // Conference create (0x9310) answers the lowest free number of 64 in w2;
    // participant create (0x9312) makes a channel and answers its id; their
    // destroy commands (0x9311 with the number, 0x9313 with the channel) end
    // them. A full table answers status 1.
    bool conference(uint16_t no);
    // The next answer to `fcode` (0x0010, 0x9310, 0x9312 or 0x9313) names
    // `id` in w2 in place of what was made or destroyed.
    void set_next_id(uint16_t fcode, uint16_t id);
    // When on, a caller-ID message command (0x8039, 0x803B) that succeeded
    // is followed by its generation-end event (0x803D).
    void set_cid_end(bool on);
    bool send_cid_end(uint16_t channel);
    // A tone detected on a channel (event 0x800D, the tone in w1).
    bool send_tone_detect(uint16_t channel, uint16_t tone);
    // Channel creation (0x0010) takes the lowest free id from `first` on.
    void set_create_from(uint16_t first);

    // The address the DSP's messages carry.
    SCsmeSockAddr dsp_addr(uint16_t channel, uint16_t kind = 1);

    // ---- connection parameters and speech data (dspsim_rec.cpp)
    // The IPv4 and UDP header (28 bytes in network order) that the last IP
    // header command of a channel (0x9000; 0x0300 on the supervisor
    // channel) gives its packets; empty when none came.
    std::vector<uint8_t> ip_header(uint16_t channel);
    // Speech frames played on a channel, each gathered from its pieces.
    std::vector<std::vector<uint8_t>> played_frames(uint16_t channel);
    // Speech frames sent (in pieces, as events) each time a channel-mode
    // command switches a channel into record mode. A channel in mode 2
    // without play destination converts: every frame it is sent comes back
    // unchanged after the answer to its last piece.
    void set_record_frames(const std::vector<std::vector<uint8_t>>& frames);
    // One speech frame to a channel in pieces (a first of at most 240 bytes
    // of the frame, later ones of 244); false when not sent.
    bool send_speech_frame(uint16_t channel, const std::vector<uint8_t>& frame);

    // ---- boot loader (dspsim_boot.cpp)
    // A DSP that comes up in its boot loader and takes `mac` by mass assign.
    void boot_add(const std::array<uint8_t, 6>& mac);
    // The next command of that code (to any boot-loader DSP) meets the fault.
    void boot_fail(uint8_t code, DspSimBootFault fault);
    // The result word of the ready message sent after a run command; -1:
    // no ready message.
    void boot_set_ready(int word);
    DspSimBootDev boot_dev(const std::array<uint8_t, 6>& mac);
    // `len` bytes of the DSP's memory from `addr` (0 where nothing was written).
    std::vector<uint8_t> boot_memory(const std::array<uint8_t, 6>& mac, uint32_t addr, uint32_t len);
    void boot_poke(const std::array<uint8_t, 6>& mac, uint32_t addr, const std::vector<uint8_t>& bytes);

    // ---- observation
    std::vector<DspSimMsg> received();
    bool wait_received(size_t count, int timeout_ms);
    std::vector<SCsmeTargetOpt> targets();
    DspSimChannel channel(uint16_t id);
    void set_recording(uint16_t id, bool on);
    // Voice streamed (as inject_voice does) on a channel each time a packet
    // mode command switches it into record mode; empty: none.
    void set_record_stream(const std::vector<uint8_t>& bytes);
    // Play pieces (0x9402 and 0x9403 commands) received for a channel: the
    // parameter bytes of each piece.
    std::vector<std::vector<uint8_t>> played(uint16_t id);
    // Appends every play piece to a file as well (see the log record in
    // handle()); false when it cannot be opened.
    bool set_play_log(const std::string& path);
    // Real time: a channel plays its frames one after another, each for its
    // duration (8 bytes a millisecond), one more frame waiting behind the
    // playing one; a frame is answered when it begins to play. Recorded
    // voice streams at 8,000 bytes a second on each channel, as on the
    // board. Off: everything at once.
    void set_realtime(bool on);
    DspSimStats stats();
    // The counters as "name value" lines.
    std::string stats_text();

private:
    using Clock = std::chrono::steady_clock;
    // Runs `what` on the simulator's thread at `when` (real-time mode).
    void at(Clock::time_point when, std::function<void()> what);
    int run_due_jobs();  // the wait in ms until the next one, -1 none
    void run();
    void serve(int fd);
    void handle(int fd, const DspSimMsg& m);
    bool send_record(int fd, const SCsmeSockAddr& addr, const std::vector<DspSimFrame>& frames);
    int conn_fd();
    int stream_voice(uint16_t id, uint32_t gen);
    // Takes a boot-loader command; false for any other message.
    bool boot_handle(int fd, const DspSimMsg& m);
    std::map<std::array<uint8_t, 6>, DspSimBootDev> boot_devs_;
    std::map<uint8_t, DspSimBootFault> boot_faults_;
    int boot_ready_ = 0xFFFF;

    std::array<uint8_t, 6> mac_;
    std::mutex m_;
    std::condition_variable cv_;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thr_;
    bool stop_ = false;
    int delay_ms_ = 0;
    std::map<uint16_t, uint16_t> status_;
    std::deque<DspSimScript> scripts_;
    std::vector<DspSimMsg> received_;
    std::vector<SCsmeTargetOpt> targets_;
    std::vector<DspSimChannel> channels_;
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> played_;
    uint8_t host_mac_[6] = {0, 0, 0, 0, 0, 0};
    uint32_t host_ifindex_ = 0;
    std::mutex send_m_;  // one record at a time on the connection
    // Real-time counters (m_ held), and the channels whose next frame starts a play.
    DspSimStats stats_;
    std::vector<bool> play_fresh_ = std::vector<bool>(kChannels, false);
    // Counts each channel's entries into and out of record mode (m_ held):
    // a real-time stream sends only while the recording it was made for runs.
    std::vector<uint32_t> record_gen_ = std::vector<uint32_t>(kChannels, 0);
    // Conference and participant commands (m_ held): the id answered in w2
    // (*made) or a full table (*failed); false for other commands.
    bool object_command(const DspSimFrame& f, uint16_t* id, bool* made, bool* failed);
    uint16_t answered_id(uint16_t fcode, uint16_t made);  // m_ held
    void after_answers(const DspSimMsg& m, const std::vector<DspSimFrame>& answers);
    std::array<bool, 64> confs_{};
    std::map<uint16_t, uint16_t> next_id_;
    bool cid_end_ = false;
    uint16_t create_from_ = 0;
    std::vector<uint8_t> record_stream_;
    int play_log_fd_ = -1;
    bool realtime_ = false;
    std::map<uint16_t, Clock::time_point> play_clock_;  // end of the last frame answered, per channel
    std::multimap<Clock::time_point, std::function<void()>> jobs_;
    // Speech data and IP headers (dspsim_rec.cpp).
    struct SpeechChan {
        std::vector<uint8_t> frame;  // the frame being gathered
        bool in_frame = false;
        bool convert = false;
    };
    using SpeechOut = std::vector<std::pair<uint16_t, std::vector<uint8_t>>>;
    // Notes one command (m_ held); frames to send after the answers go to `out`.
    void speech_command(uint16_t channel, const DspSimFrame& f, SpeechOut* out);
    void speech_send(const SpeechOut& out);
    std::map<uint16_t, std::vector<uint8_t>> ip_hdr_;
    std::map<uint16_t, std::vector<std::vector<uint8_t>>> played_frames_;
    std::map<uint16_t, SpeechChan> speech_;
    std::vector<std::vector<uint8_t>> record_frames_;
};
