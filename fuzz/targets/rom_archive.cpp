// ROM archives as they arrive for an upgrade: the header, its CRC and size,
// the search for the signature entry and its check against the trusted
// keys, and the extraction of one entry (plain or gzip, with the sizes of
// its name field).
//
// Input: a byte of choices (bit 0: the header's CRC and size are made
// right, so that the signature search is reached; bit 1: the entry is
// extracted as gzip), then the archive. The same bytes after the first 20
// serve as an entry's data for the extraction, the first 20 as its name
// field. Apply paths behind a valid signature take signed archives only,
// so they are not reached here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "fuzz/support/fuzz_board.h"
#include "web/rom_archive.h"

#include <zlib.h>

namespace {
constexpr const char* kArchive = "/tmp/fuzz_upgrade.rom";
constexpr const char* kTarget = "/tmp/fuzz_entry";
constexpr const char* kDir = "/tmp/fuzz_apply";
}  // namespace

void fuzz_target_init(void) { mkdir(kDir, 0700); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    uint8_t choice = in.u8();
    std::vector<uint8_t> a(in.p, in.p + in.n);
    if ((choice & 1) && a.size() >= sizeof(MergedFileHeader)) {
        const size_t body = a.size() - sizeof(MergedFileHeader);
        uLong crc = crc32(0L, a.data() + sizeof(MergedFileHeader), static_cast<uInt>(body));
        auto* h = reinterpret_cast<MergedFileHeader*>(a.data());
        merge_put_be32(h->body_size, static_cast<uint32_t>(body));
        merge_put_be32(h->body_crc, static_cast<uint32_t>(crc));
    }
    if (!fuzz_write_file(kArchive, a.data(), a.size())) return 0;
    DeMergeFile(kDir, kArchive, 0);

    if (a.size() >= 20) {
        char name[20];
        std::memcpy(name, a.data(), sizeof name);
        int fd = open(kArchive, O_RDONLY | O_CLOEXEC);
        if (fd >= 0 && lseek(fd, 20, SEEK_SET) == 20)
            ExtractFromMergedFile(&fd, kTarget, static_cast<uint32_t>(a.size() - 20),
                                  (choice & 2) ? MERGE_STORE_GZIP : 0, kArchive, name);
        if (fd >= 0) close(fd);
        unlink(kTarget);
    }
    unlink(kArchive);
    return 0;
}
