// The boot loader of the simulated DSP (see dspsim_boot.h). Command words
// arrive as the CSME adapter puts a byte-layout command on the wire: the
// words its builder laid out, and data words with the first byte of each
// pair in the high half; memory read answers go back the same way.
#include <algorithm>
#include <cstring>

#include "hosted/dspsim/dspsim.h"

namespace {

// Plays the boot loader of unbooted DSPs. boot_handle takes a single class 4 command, finds the
// DSP by its MAC, applies a waiting fault and changes that DSP's state under m_; the answer goes
// out after the lock is released, and a run that succeeds may add a ready message. A DSP has to be
// known and mass-assigned before it answers other commands. Tests set faults and memory and read
// results through the boot_ methods, which share the same maps and lock.
constexpr uint8_t kBootClass = 4;
constexpr uint8_t kAnswerType = 0x14;
constexpr uint8_t kFifoRead = 0x04;
constexpr uint8_t kDownload = 0x05;
constexpr uint8_t kRun = 0x06;
constexpr uint8_t kZeroFill = 0x08;
constexpr uint8_t kWordRead = 0x0A;
constexpr uint8_t kWordWrite = 0x0B;
constexpr uint8_t kChecksum = 0x10;
constexpr uint8_t kMassAssign = 0x1B;
constexpr uint8_t kReadyType = 0xD4;
constexpr size_t kMaxReadWords = CSME_MAX_PARAMS;

using Mac = std::array<uint8_t, 6>;

// The high half of a word is the earlier byte: 0x1B1C gives 0x1B, then 0x1C. The caller checks
// that three words are there.
Mac mac_of_words(const std::vector<uint16_t>& p, size_t at) {
    Mac m{};
    for (size_t i = 0; i < 3; i++) {
        m[2 * i] = static_cast<uint8_t>(p[at + i] >> 8);
        m[2 * i + 1] = static_cast<uint8_t>(p[at + i]);
    }
    return m;
}

// High word first: {0x0002, 0x1000} is 0x00021000.
uint32_t addr_hl(const std::vector<uint16_t>& p, size_t at) {
    return static_cast<uint32_t>(p[at]) << 16 | p[at + 1];
}

}  // namespace

bool DspSim::boot_handle(int fd, const DspSimMsg& m) {
    // False leaves the message to the caller; after this the result is true even when the DSP
    // stays silent.
    if (m.frames.size() != 1 || m.frames[0].cmdclass != kBootClass) return false;
    const DspSimFrame& f = m.frames[0];
    const std::vector<uint16_t>& p = f.params;
    const uint8_t code = f.cmdtype;
    Mac mac{};
    if (code == kMassAssign) {
        // The DSP's MAC and the host's take six words; a shorter mass assign is dropped before it
        // is recorded.
        if (p.size() < 6) return true;
        mac = mac_of_words(p, 0);
    } else {
        std::memcpy(mac.data(), m.addr.dst_mac, 6);
    }
    DspSimFrame answer;
    answer.index = f.index;
    answer.cmdclass = kBootClass;
    answer.cmdtype = kAnswerType;
    answer.params = {0, 0};
    bool ready = false;
    int ready_word = 0;
    {
        std::lock_guard<std::mutex> l(m_);
        // Recorded before the lookup, so a waiting test also sees commands that no DSP answers.
        received_.push_back(m);
        cv_.notify_all();
        auto it = boot_devs_.find(mac);
        // No such DSP in its boot loader, or one that has no MAC yet: silence.
        if (it == boot_devs_.end() || (code != kMassAssign && !it->second.assigned)) return true;
        DspSimBootDev& d = it->second;
        DspSimBootFault fault = DspSimBootFault::None;
        // A fault is used up by one command; one sent to an unknown or unassigned DSP has returned
        // above and leaves it waiting.
        auto fi = boot_faults_.find(code);
        if (fi != boot_faults_.end()) {
            fault = fi->second;
            boot_faults_.erase(fi);
        }
        if (fault == DspSimBootFault::NoAnswer) return true;
        d.log.push_back({code, p});
        switch (code) {
        case kMassAssign:
            d.assigned = true;
            d.running = false;
            d.host_mac = mac_of_words(p, 3);
            break;
        case kDownload:
            if (p.size() >= 3) {
                const uint32_t at = addr_hl(p, 0);
                // p[2] counts bytes, capped by the data words present: a count of 3 with words
                // 0x1122 and 0x3344 stores 0x11, 0x22 and 0x33.
                const size_t bytes = std::min<size_t>(p[2], 2 * (p.size() - 3));
                for (size_t i = 0; i < bytes; i++) {
                    uint16_t w = p[3 + i / 2];
                    d.mem[at + static_cast<uint32_t>(i)] = static_cast<uint8_t>(i % 2 ? w : w >> 8);
                }
            }
            break;
        case kZeroFill:
            if (p.size() >= 3) {
                // Here the low address word comes first and p[2] counts words: {0x1000, 0x0002, 4}
                // clears 8 bytes from 0x00021000.
                const uint32_t at = static_cast<uint32_t>(p[1]) << 16 | p[0];
                for (uint32_t i = 0; i < 2u * p[2]; i++) d.mem[at + i] = 0;
            }
            break;
        case kFifoRead:
            if (p.size() >= 3) {
                const uint32_t at = addr_hl(p, 0);
                // Rounded up to whole words: 5 bytes asked for give 3 words, which Short cuts to
                // 1.
                size_t words = std::min<size_t>((p[2] + 1u) / 2, kMaxReadWords);
                if (fault == DspSimBootFault::Short) words /= 2;
                answer.params.assign(words, 0);
                for (size_t i = 0; i < 2 * words; i++) {
                    auto mi = d.mem.find(at + static_cast<uint32_t>(i));
                    const uint8_t b = mi == d.mem.end() ? 0 : mi->second;
                    answer.params[i / 2] |= static_cast<uint16_t>(i % 2 ? b : b << 8);
                }
            }
            break;
        case kWordWrite:
            // Word writes are kept apart from mem, so memory reads do not show them.
            if (p.size() >= 3) d.words[addr_hl(p, 0)] = p[2];
            break;
        case kWordRead:
            if (p.size() >= 2) answer.params = {d.words.count(addr_hl(p, 0)) ? d.words[addr_hl(p, 0)] : uint16_t{0}};
            break;
        case kChecksum:
            if (p.size() >= 2) {
                // The sum is noted for the test and not compared with memory; the result word is 1
                // unless Refuse clears it below.
                d.checksum = addr_hl(p, 0);
                d.have_checksum = true;
            }
            answer.params = {0, 1};
            break;
        case kRun:
            if (p.size() >= 2) d.run_addr = addr_hl(p, 0);
            // A refused run starts nothing.
            d.running = fault == DspSimBootFault::None;
            ready = d.running && boot_ready_ >= 0;
            ready_word = boot_ready_;
            break;
        default:
            break;
        }
        if (fault == DspSimBootFault::WrongType) answer.cmdtype = kAnswerType + 1;
        // Refuse clears the answer but does not undo the switch: a refused download stays in
        // memory. At least two words go out, so a one-word read answer grows to two.
        if (fault == DspSimBootFault::Refuse) answer.params.assign(answer.params.size() < 2 ? 2 : answer.params.size(), 0);
    }
    SCsmeSockAddr addr = dsp_addr(0);
    std::memcpy(addr.src_mac, mac.data(), 6);
    std::memcpy(addr.dst_mac, m.addr.src_mac, 6);
    send_record(fd, addr, {answer});
    if (ready) {
        // The supervisor of the program that now runs reports ready.
        DspSimFrame r;
        r.cmdclass = 3;
        r.cmdtype = kReadyType;
        r.params = {0, static_cast<uint16_t>(ready_word)};
        r.length = static_cast<uint8_t>(6 + 2 * r.params.size());
        addr.channel = 0xFFFF;
        send_record(fd, addr, {r});
    }
    return true;
}

void DspSim::boot_add(const std::array<uint8_t, 6>& mac) {
    std::lock_guard<std::mutex> l(m_);
    // Adding a known MAC again resets that DSP: its memory, log and assignment are gone.
    boot_devs_[mac] = DspSimBootDev{};
}

void DspSim::boot_fail(uint8_t code, DspSimBootFault fault) {
    std::lock_guard<std::mutex> l(m_);
    // One fault waits per code; a second call replaces it.
    boot_faults_[code] = fault;
}

void DspSim::boot_set_ready(int word) {
    std::lock_guard<std::mutex> l(m_);
    boot_ready_ = word;
}

DspSimBootDev DspSim::boot_dev(const std::array<uint8_t, 6>& mac) {
    std::lock_guard<std::mutex> l(m_);
    auto it = boot_devs_.find(mac);
    return it == boot_devs_.end() ? DspSimBootDev{} : it->second;
}

std::vector<uint8_t> DspSim::boot_memory(const std::array<uint8_t, 6>& mac, uint32_t addr, uint32_t len) {
    std::vector<uint8_t> out(len, 0);
    std::lock_guard<std::mutex> l(m_);
    auto it = boot_devs_.find(mac);
    if (it == boot_devs_.end()) return out;
    for (uint32_t i = 0; i < len; i++) {
        auto mi = it->second.mem.find(addr + i);
        if (mi != it->second.mem.end()) out[i] = mi->second;
    }
    return out;
}

void DspSim::boot_poke(const std::array<uint8_t, 6>& mac, uint32_t addr, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> l(m_);
    // An unknown MAC creates a DSP, still unassigned. The bytes go in without a log entry.
    DspSimBootDev& d = boot_devs_[mac];
    for (size_t i = 0; i < bytes.size(); i++) d.mem[addr + static_cast<uint32_t>(i)] = bytes[i];
}
