// The simulated DSP's conferences and participants, caller-ID generation
// ends, detected tones, and answers that name ids chosen by a test.
#include <cstring>

#include "hosted/dspsim/dspsim.h"

namespace {
// Carries out the commands that make and end conferences and participants, and sends caller-ID and
// tone events. object_command changes the shared tables while its caller holds m_, and passes the
// id through answered_id, which can swap in one chosen by a test. after_answers looks through a
// group's answers and sends the generation-end event once it has released m_.
constexpr uint16_t kFcodeConfCreate = 0x9310;
constexpr uint16_t kFcodeConfDestroy = 0x9311;
constexpr uint16_t kFcodePartCreate = 0x9312;
constexpr uint16_t kFcodePartDestroy = 0x9313;
constexpr uint16_t kFcodeCidMsg1 = 0x8039;
constexpr uint16_t kFcodeCidMsg0 = 0x803B;
constexpr uint16_t kFcodeCidEnd = 0x803D;
constexpr uint16_t kFcodeToneDetect = 0x800D;
}  // namespace

bool DspSim::object_command(const DspSimFrame& f, uint16_t* id, bool* made, bool* failed) {
    // True means the command belongs here, even when nothing was made; `made` and `failed` tell
    // the caller what to answer.
    if (f.cmdclass != 6 || f.cmdtype != 0) return false;
    auto w = [&](size_t k) -> uint16_t { return k < f.params.size() ? f.params[k] : 0; };
    switch (f.fcode) {
    case kFcodeConfCreate: {
        size_t no = 0;
        while (no < confs_.size() && confs_[no]) no++;
        // A full table leaves `id` and a waiting test id untouched.
        if (no == confs_.size()) {
            *failed = true;
            return true;
        }
        // The real number is taken even when the answer names another, so freeing it needs the
        // real one.
        confs_[no] = true;
        *id = answered_id(f.fcode, static_cast<uint16_t>(no));
        *made = true;
        return true;
    }
    case kFcodeConfDestroy:
        if (w(1) < confs_.size()) confs_[w(1)] = false;
        return true;
    case kFcodePartCreate: {
        // A participant is a channel of its own on the timeslot (w2).
        uint16_t c = 0;
        while (c < kChannels && channels_[c].exists) c++;
        if (c == kChannels) {
            *failed = true;
            return true;
        }
        // Participants share channels_ with ordinary channels; the reset clears flags left by an
        // earlier user.
        channels_[c] = DspSimChannel{};
        channels_[c].exists = true;
        channels_[c].type = 2;
        channels_[c].timeslot = w(2);
        *id = answered_id(f.fcode, c);
        *made = true;
        return true;
    }
    case kFcodePartDestroy:
        // The answer names the participant destroyed in w2.
        if (w(1) < kChannels) channels_[w(1)] = DspSimChannel{};
        *id = answered_id(f.fcode, w(1));
        *made = true;
        return true;
    default:
        return false;
    }
}

uint16_t DspSim::answered_id(uint16_t fcode, uint16_t made) {
    auto it = next_id_.find(fcode);
    if (it == next_id_.end()) return made;
    const uint16_t id = it->second;
    // Used up by one answer; the next one names the real id again.
    next_id_.erase(it);
    return id;
}

void DspSim::after_answers(const DspSimMsg& m, const std::vector<DspSimFrame>& answers) {
    bool end = false;
    {
        std::lock_guard<std::mutex> l(m_);
        if (!cid_end_) return;
        // Word 1 is the status: byte 8, after the 6-byte header and word 0. Several successes in
        // one group still give one event.
        for (const DspSimFrame& a : answers)
            if ((a.fcode == kFcodeCidMsg1 || a.fcode == kFcodeCidMsg0) && a.params.size() > 1 && a.params[1] == 0)
                end = true;
    }
    if (end) send_cid_end(m.addr.channel);
}

bool DspSim::conference(uint16_t no) {
    std::lock_guard<std::mutex> l(m_);
    return no < confs_.size() && confs_[no];
}

void DspSim::set_next_id(uint16_t fcode, uint16_t id) {
    std::lock_guard<std::mutex> l(m_);
    next_id_[fcode] = id;
}

void DspSim::set_cid_end(bool on) {
    std::lock_guard<std::mutex> l(m_);
    cid_end_ = on;
}

bool DspSim::send_cid_end(uint16_t channel) { return send_event(channel, 2, 3, kFcodeCidEnd, {0, 0}); }

bool DspSim::send_tone_detect(uint16_t channel, uint16_t tone) {
    return send_event(channel, 2, 3, kFcodeToneDetect, {0, tone, 0, 0, 0});
}

void DspSim::set_create_from(uint16_t first) {
    std::lock_guard<std::mutex> l(m_);
    // 399 is kept; 400 or more falls back to 0.
    create_from_ = first < kChannels ? first : 0;
}
