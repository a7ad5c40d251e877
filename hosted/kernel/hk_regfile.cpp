// Readers of the registers mirror file, for processes outside the board
// program (tests, the launcher's watchdog model).
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "hosted/kernel/hk_host.h"
#include "hosted/kernel/hk_regmirror.h"

using namespace hkmirror;

namespace {
bool read_mirror(const std::string& path, std::vector<uint8_t>* buf) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    buf->assign(sizeof(Mirror), 0);
    ssize_t n = pread(fd, buf->data(), buf->size(), 0);
    close(fd);
    const Mirror* m = reinterpret_cast<const Mirror*>(buf->data());
    // A missing, short or foreign file gives false; the buffer is to be used only after true.
    return n == static_cast<ssize_t>(sizeof(Mirror)) && m->magic == kMirrorMagic && m->version == 1;
}
const MirrorSlot* find_slot(const std::vector<uint8_t>& buf, uint32_t phys) {
    const Mirror* m = reinterpret_cast<const Mirror*>(buf.data());
    for (const auto& sl : m->slot)
        if (sl.used && sl.phys == phys) return &sl;
    return nullptr;
}
}  // namespace

bool hk_regfile_value(const std::string& path, uint32_t phys, uint32_t* value) {
    std::vector<uint8_t> buf;
    if (!read_mirror(path, &buf)) return false;
    // A register without a slot still succeeds and yields its power-on value; false means only
    // that the mirror could not be read.
    const MirrorSlot* sl = find_slot(buf, phys);
    *value = sl ? sl->value : power_on_value(phys);
    return true;
}

std::vector<HkRegWrite> hk_regfile_history(const std::string& path, uint32_t phys) {
    std::vector<uint8_t> buf;
    std::vector<HkRegWrite> out;
    if (!read_mirror(path, &buf)) return out;
    const MirrorSlot* sl = find_slot(buf, phys);
    if (sl == nullptr) return out;
    // count grows past the ring size, so only the last kHkRegHistory writes remain. With a ring of
    // 8, for example, and count 10, first is 2 and the loop reads places 2 to 7, then 0 and 1:
    // oldest write first.
    uint32_t n = sl->count, first = n > kHkRegHistory ? n - kHkRegHistory : 0;
    for (uint32_t i = first; i < n; i++) {
        const auto& h = sl->hist[i % kHkRegHistory];
        out.push_back(HkRegWrite{h.seq, phys, h.value});
    }
    return out;
}

