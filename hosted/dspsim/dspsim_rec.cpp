// The simulated DSP's side of a connection's IP header and of speech data:
// the packet header an IP header command gives a channel, played frames
// gathered from their pieces, recorded frames sent in pieces, and frames
// passed back by a converting channel.
#include <cstring>

#include "hosted/dspsim/dspsim.h"

namespace {
constexpr uint16_t kIpHdrConn = 0x9000;
constexpr uint16_t kIpHdrSupv = 0x0300;
constexpr uint16_t kSyncDat = 0x9402;
constexpr uint16_t kSyncEof = 0x9403;
constexpr uint16_t kChnlMode = 0x9400;
constexpr size_t kIpUdpBytes = 28;   // words 2 to 15 of the command
constexpr size_t kFirstRoom = 240;
constexpr size_t kLaterRoom = 244;

// The bytes of a command after its 6-byte header, as far as its length goes.
std::vector<uint8_t> param_bytes(const DspSimFrame& f) {
    std::vector<uint8_t> b;
    for (uint16_t v : f.params) {
        b.push_back(static_cast<uint8_t>(v));
        b.push_back(static_cast<uint8_t>(v >> 8));
    }
    const size_t n = f.length > 6 ? f.length - 6u : 0;
    if (b.size() > n) b.resize(n);
    return b;
}
}  // namespace

void DspSim::speech_command(uint16_t channel, const DspSimFrame& f, SpeechOut* out) {
    auto w = [&](size_t k) -> uint16_t { return k < f.params.size() ? f.params[k] : 0; };
    const bool ip_cmd = (f.cmdclass == 2 && f.fcode == kIpHdrConn) || (f.cmdclass == 6 && f.fcode == kIpHdrSupv);
    if (ip_cmd && f.cmdtype == 0) {
        // The words lie in the command as the header lies on the wire.
        std::vector<uint8_t> b = param_bytes(f);
        if (b.size() >= 4 + kIpUdpBytes) ip_hdr_[channel].assign(b.begin() + 4, b.begin() + 4 + kIpUdpBytes);
        return;
    }
    if (f.cmdclass != 2 || f.cmdtype != 0) return;
    SpeechChan& s = speech_[channel];
    if (f.fcode == kChnlMode) {
        const uint8_t mode = static_cast<uint8_t>(w(1));
        s.convert = mode == 2 && ((w(2) >> 4) & 0xF) == 0;
        s.in_frame = false;
        s.frame.clear();
        const bool was_recording = channel < kChannels && channels_[channel].recording;
        if (mode == 1 && !was_recording)
            for (const auto& fr : record_frames_) out->emplace_back(channel, fr);
        return;
    }
    if (f.fcode != kSyncDat && f.fcode != kSyncEof) return;
    std::vector<uint8_t> b = param_bytes(f);
    const size_t skip = s.in_frame ? 2 : 6;  // w0, or w0 to w2 before a frame's first bytes
    if (b.size() > skip) s.frame.insert(s.frame.end(), b.begin() + static_cast<long>(skip), b.end());
    s.in_frame = f.fcode == kSyncDat;
    if (f.fcode == kSyncEof) {
        played_frames_[channel].push_back(s.frame);
        if (s.convert) out->emplace_back(channel, s.frame);
        s.frame.clear();
    }
}

void DspSim::speech_send(const SpeechOut& out) {
    for (const auto& o : out) send_speech_frame(o.first, o.second);
}

bool DspSim::send_speech_frame(uint16_t channel, const std::vector<uint8_t>& frame) {
    size_t off = 0;
    bool first = true;
    do {
        const size_t room = first ? kFirstRoom : kLaterRoom;
        const size_t n = frame.size() - off < room ? frame.size() - off : room;
        const bool last = off + n == frame.size();
        // After the header: w0 (and w1, w2 in a first piece), then the bytes.
        std::vector<uint8_t> b(first ? 6 : 2, 0);
        b.insert(b.end(), frame.begin() + static_cast<long>(off), frame.begin() + static_cast<long>(off + n));
        DspSimFrame f;
        f.cmdclass = 2;
        f.cmdtype = 3;
        f.fcode = last ? kSyncEof : kSyncDat;
        f.length = static_cast<uint8_t>(6 + b.size());
        if (b.size() % 2) b.push_back(0);
        for (size_t k = 0; k < b.size(); k += 2) f.params.push_back(static_cast<uint16_t>(b[k] | b[k + 1] << 8));
        if (!send_record(conn_fd(), dsp_addr(channel), {f})) return false;
        off += n;
        first = false;
    } while (off < frame.size());
    return true;
}

std::vector<uint8_t> DspSim::ip_header(uint16_t channel) {
    std::lock_guard<std::mutex> l(m_);
    auto it = ip_hdr_.find(channel);
    return it == ip_hdr_.end() ? std::vector<uint8_t>{} : it->second;
}

std::vector<std::vector<uint8_t>> DspSim::played_frames(uint16_t channel) {
    std::lock_guard<std::mutex> l(m_);
    auto it = played_frames_.find(channel);
    return it == played_frames_.end() ? std::vector<std::vector<uint8_t>>{} : it->second;
}

void DspSim::set_record_frames(const std::vector<std::vector<uint8_t>>& frames) {
    std::lock_guard<std::mutex> l(m_);
    record_frames_ = frames;
}
