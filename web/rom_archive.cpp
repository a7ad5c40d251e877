// ROM archive: apply, writer, signature, application slots and file API.
#include "web/rom_archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <zlib.h>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/brd_bootenv.h"
#include "core/lines.h"
#include "plat/plat.h"
#include "plat/plat_node.h"
#include "web/bundle.h"

// Checks signed upgrade archives and applies their entries to flash and the file system, and
// builds and signs such archives. DeMergeFile compares the body's CRC and size with the header,
// verifies the Ed25519 signature held in the last entry, makes sure the header's count leads to
// that entry, and then hands each entry to a handler chosen by type. The handlers share one
// ApplyState and one archive descriptor, and files reach their targets through extract_atomic,
// which renames a finished part file into place. On the building side MergeFile has to run before
// MergeFileSign, and DeMergeFile refuses an archive that has not been signed.
int giActiveWorkingRomDir = -1;
// Hook called by extract_atomic after each piece it has written, with the final target's name
// although the bytes are still in the part file. Null means no hook.
void (*g_pfMergeAfterWrite)(const char* target) = nullptr;

namespace {

constexpr size_t kPiece = 16384;       // data moves in pieces of at most this
constexpr int kRetries = 51;           // read and write calls per piece
constexpr mode_t kFileMode = 0644;     // files
constexpr mode_t kProgramMode = 0755;  // programs and scripts
constexpr mode_t kNodeMode = 0600;     // device nodes
// The boot loader may fill the flash up to the kernel's first byte and no further; apply_flash
// refuses a larger one before it touches anything.
constexpr uint32_t kBootRegion = MERGE_KERNEL_FLASH_ADDR - MERGE_BOOT_FLASH_ADDR;
constexpr const char* kScriptPath = "/home/http/execute.sh";
constexpr const char* kTarPath = "/execute.tar";
// Holds an unpacked flash image for a moment. apply_flash unlinks it as soon as it is open, and
// MergeFileRemoveParts removes one that an interruption left behind.
constexpr const char* kFlashStage = "/tmp/_merge_flash.img";


void pause_us(unsigned us) { usleep(us); }

// The entry's name as text: ended by a NUL or by `max` bytes.
std::string entry_name(const MergedFileEntry& e, size_t max) {
    // The name field need not hold a NUL, so its length is bounded by `max`. Callers pass 16 where
    // the last four bytes of the field carry numbers instead of text, and 20 where the whole field
    // is name.
    return std::string(e.name, strnlen(e.name, max));
}

// A file name that stays inside its directory: not empty, no component ".."
// (and for single names no '/').
bool name_stays_inside(const std::string& name, bool allow_subdir) {
    if (name.empty() || name[0] == '/') return false;
    if (!allow_subdir && name.find('/') != std::string::npos) return false;
    size_t start = 0;
    // Looks at one component per pass. For "x/.." the first pass sees "x" and sets start to 2, the
    // second compares the two bytes "..", and the name is refused. A name such as "..x" passes,
    // because the whole component has to match. The last component sets start to size + 1, which
    // ends the loop.
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        if (name.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

bool path_of(char* out, size_t n, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Formats a path and reports whether it fitted, so that a cut-off path is not used as if it were
// the right one.
bool path_of(char* out, size_t n, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int len = std::vsnprintf(out, n, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text needs, without the NUL. With n = 128 a path of
    // 127 characters is accepted and one of 128 is refused; an empty result and a format error are
    // refused too.
    return len > 0 && static_cast<size_t>(len) < n;
}

// Any failure of stat counts as absent, including a symbolic link whose target is gone.
bool file_exists(const char* path) {
    struct stat st;
    return stat(path, &st) == 0;
}

// Syncs the directory that holds `path`, so that a rename into it is on
// flash too.
void sync_dir_of(const char* path) {
    std::string dir(path);
    size_t slash = dir.rfind('/');
    // "/etc/autoload" gives "/etc", "/execute.tar" gives "/" because its slash is at 0, and a bare
    // name gives the current directory.
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Best effort: the rename has already happened, so callers are not told when the directory
    // cannot be synced.
    if (d < 0) return;
    fsync(d);
    close(d);
}

// Declared ahead because the flash and file handlers need it, while its body stands after the file
// API. It takes the file mode as a parameter, which the public ExtractFromMergedFile does not.
int extract_atomic(int* fd, const char* target, uint32_t size, uint16_t storage, const char* archive,
                   const char* name_field, mode_t mode);

// ---- Signature ----

using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Reads the public keys standing one after another in the PEM file, until the reader returns no
// further key. A file that cannot be opened gives an empty list, which verify_archive turns into a
// refusal.
std::vector<PkeyPtr> load_trusted_keys(void) {
    std::vector<PkeyPtr> keys;
    FILE* f = std::fopen(MERGE_TRUSTED_KEYS_PATH, "r");
    if (f == nullptr) return keys;
    for (;;) {
        EVP_PKEY* k = PEM_read_PUBKEY(f, nullptr, nullptr, nullptr);
        if (k == nullptr) break;
        // Only Ed25519 keys are kept, and the list then owns them. A key of another type is freed
        // here, since nothing else would do it.
        if (EVP_PKEY_id(k) == EVP_PKEY_ED25519)
            keys.emplace_back(k, &EVP_PKEY_free);
        else
            EVP_PKEY_free(k);
    }
    std::fclose(f);
    return keys;
}

bool ed25519_verify(EVP_PKEY* key, const uint8_t* sig, const uint8_t* data, size_t len) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    if (ctx == nullptr) return false;
    // Ed25519 hashes internally, so no digest is named and the whole message has to be passed in
    // one call. Both functions can return 0 or a negative value on failure, which is why the
    // result is compared with 1.
    bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestVerify(ctx, sig, MERGE_SIGNATURE_SIZE, data, len) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

// The archive's signature entry: the last MergedFileEntry of the file with
// its 64 bytes. Its offset in *sig_off, or false when there is none.
bool find_signature(int fd, off_t file_size, off_t* sig_off, uint8_t* sig) {
    // The signature is found from the end of the file, so no entry has to be walked before the
    // archive is verified. It must therefore be the last thing in the file.
    off_t off = file_size - off_t(sizeof(MergedFileEntry) + MERGE_SIGNATURE_SIZE);
    // The entry may start right behind the header but not inside it; this also catches files too
    // short to hold both, for which `off` may be negative.
    if (off < off_t(sizeof(MergedFileHeader))) return false;
    uint8_t buf[sizeof(MergedFileEntry) + MERGE_SIGNATURE_SIZE];
    // pread leaves the descriptor's position alone, and one call fetches the entry together with
    // the signature bytes behind it.
    if (pread(fd, buf, sizeof buf, off) != ssize_t(sizeof buf)) return false;
    MergedFileEntry e;
    std::memcpy(&e, buf, sizeof e);
    if (std::memcmp(e.magic, MERGE_ENTRY_MAGIC, 4) != 0 || merge_be16(e.type) != MERGE_TYPE_SIGNATURE ||
        merge_be32(e.data_size) != MERGE_SIGNATURE_SIZE)
        return false;
    std::memcpy(sig, buf + sizeof e, MERGE_SIGNATURE_SIZE);
    *sig_off = off;
    return true;
}

// 1 when the body up to the signature entry verifies against a trusted key.
bool verify_archive(int fd, off_t file_size, off_t* sig_off) {
    uint8_t sig[MERGE_SIGNATURE_SIZE];
    if (!find_signature(fd, file_size, sig_off, sig)) {
        MergeFile_printf("DeMerge:: Merged File signature missing \r\n");
        return false;
    }
    auto keys = load_trusted_keys();
    if (keys.empty()) {
        MergeFile_printf("DeMerge:: no trusted key [%s] \r\n", MERGE_TRUSTED_KEYS_PATH);
        return false;
    }
    // Maps the file so that the body is one contiguous block for the one-shot verify, without a
    // copy of the whole archive on the heap.
    void* map = mmap(nullptr, size_t(file_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
        MergeFile_printf("DeMerge:: Merged File signature error \r\n");
        return false;
    }
    // The signed bytes run from behind the header to the start of the signature entry. The header
    // is left out because MergeFileSign changes its count, size and CRC after signing;
    // walk_ends_on_signature ties the count back to the signed bytes.
    const uint8_t* body = static_cast<const uint8_t*>(map) + sizeof(MergedFileHeader);
    size_t len = size_t(*sig_off) - sizeof(MergedFileHeader);
    bool ok = false;
    // One matching key is enough, so several keys can be accepted side by side.
    for (auto& k : keys)
        if (ed25519_verify(k.get(), sig, body, len)) {
            ok = true;
            break;
        }
    munmap(map, size_t(file_size));
    if (!ok) MergeFile_printf("DeMerge:: Merged File signature error \r\n");
    return ok;
}

// ---- Flash ----

// Writes `size` bytes from fd's position to flash from `addr`, one sector at
// a time. The bytes written.
long write_flash(int fd, uint32_t addr, uint32_t size, const char* what) {
    long done = 0;
    while (uint32_t(done) < size) {
        // Asked again for every address, because sectors can differ in size along the flash. A
        // result below 1 ends the write.
        int sect = getflashsectorsize(addr);
        if (sect < 1) break;
        std::vector<uint8_t> buf;
        try {
            buf.resize(size_t(sect));
        } catch (const std::bad_alloc&) {
            break;
        }
        // The last piece may be shorter than its sector: with 0x10000 sectors and a size of
        // 0x18000, the passes write 0x10000 and then 0x8000 bytes.
        uint32_t n = std::min<uint32_t>(uint32_t(sect), size - uint32_t(done));
        ssize_t got = MergeFileRead(fd, n, buf.data());
        // A short read or a refused sector ends the loop with the sectors before it already
        // written. The caller has to compare the returned count with `size` to notice.
        if (got != ssize_t(n)) break;
        int rc = setflashsectordata(addr, n, buf.data());
        MergeFile_printf("DeMerge:: %s write [0x%08x] size %ld \r\n", what, addr, long(n));
        if (rc < int(n)) break;  // the driver refused the sector
        pause_us(50);
        addr += n;
        done += n;
    }
    return done;
}

// Copies `n` bytes of flash at `from` to `to` (one or more sector writes of
// 0x2000 bytes). The last write's result, or -1.
int move_env_area(uint32_t from, uint32_t n, uint32_t to, uint8_t* buf) {
    // The whole area is read before the first write, so `buf` must hold `n` bytes. `n` must also
    // be a multiple of 0x2000, because each write sends a full 0x2000: for 0x4000 the loop writes
    // at offsets 0 and 0x2000.
    if (getflashsectordata(from, n, buf) != int(n)) return -1;
    int rc = -1;
    for (uint32_t o = 0; o < n; o += 0x2000) {
        rc = setflashsectordata(to + o, 0x2000, buf + o);
        if (rc != 0x2000) return -1;
    }
    return rc;
}

// Moves the boot environment to the new layout (MAC sector 0x3F0000,
// environment 0x3F2000, backup 0x3F4000-0x3F7FFF). true when done.
bool move_env_to_new_layout(uint32_t env) {
    // Large enough for the biggest of the three moves, the 0x4000 bytes of backup.
    std::vector<uint8_t> buf(0x4000);
    // The MAC data sits in the sector directly below the environment. Its start is found from the
    // size of the sector holding the byte env - 1: with env at 0x10000 and a 0x2000 sector below,
    // it is 0xE000.
    int below = getflashsectorsize(env - 1);
    int env_size = getflashsectorsize(env);
    bool ok = below > 0 && env_size > 0;
    // A negative `rc` is carried through the steps that follow, so after one failure nothing more
    // is copied, yet each step still prints its own message.
    int rc = ok ? move_env_area(env - uint32_t(below), 0x2000, 0x3F0000, buf.data()) : -1;
    if (rc >= 0)
        MergeFile_printf("DeMerge:: Armboot Update MAC Write success [%d]!! \r\n", rc);
    else
        MergeFile_printf("DeMerge:: Armboot Update MAC Write Fail!! \r\n");
    rc = rc >= 0 ? move_env_area(env, 0x2000, 0x3F2000, buf.data()) : -1;
    if (rc >= 0)
        MergeFile_printf("DeMerge:: Armboot Update Config Write success [%d]!! \r\n", rc);
    else
        MergeFile_printf("DeMerge:: Armboot Update Config Write Fail!! \r\n");
    // The old backup starts in the sector right after the old environment.
    uint32_t backup = env + uint32_t(env_size);
    rc = rc >= 0 ? move_env_area(backup, 0x4000, 0x3F4000, buf.data()) : -1;
    if (rc >= 0)
        MergeFile_printf("DeMerge:: Armboot Update Config backup Write success [%d]!! \r\n", rc);
    else
        MergeFile_printf("DeMerge:: Armboot Update Config backup Write Fail!! \r\n");
    // The boot command and the old backup are left as they are unless all three copies succeeded.
    if (rc < 0) return false;
    setbootenv("bootcmd", "bootmsp i");
    // Sixteen 0xFF bytes written at the start of the old backup. The result is only logged,
    // because the new layout is already complete by then.
    uint8_t erased[16];
    std::memset(erased, 0xFF, sizeof erased);
    rc = setflashsectordata(backup, sizeof erased, erased);
    MergeFile_printf("DeMerge:: Erase old env backup sector [0x%08x:%d]!! \r\n", backup, rc);
    return true;
}

// The end of the kernel region: the first environment sector above the
// kernel, and never beyond the new layout's environment area.
uint32_t kernel_region_end(void) {
    uint32_t end = MERGE_ENV_AREA_NEW_ADDR;
    int env = getflashsectorenv();
    if (env > 0) {
        int below = getflashsectorsize(uint32_t(env) - 1);
        if (below > 0) {
            // The sector below the environment holds the MAC data, so the kernel has to stop
            // before that sector. With the environment at 0x3F2000 and a 0x2000 sector below it,
            // `area` is 0x3F0000. An area below the kernel's own start is ignored, since
            // apply_flash subtracts that start from the result and would wrap around.
            uint32_t area = uint32_t(env) - uint32_t(below);
            if (area >= MERGE_KERNEL_FLASH_ADDR && area < end) end = area;
        }
    }
    return end;
}

// Passed through all handlers of one DeMergeFile call. `fd` points to the caller's open archive,
// whose file position the handlers move, and `path` holds the current target for use in messages.
struct ApplyState {
    const char* dir;
    const char* archive;
    int* fd;
    unsigned updates;  // bit 0 boot loader, bit 1 kernel
    char path[128];
};

// Flash entries (boot loader, kernel). A gzip entry is first unpacked to a
// staging file, whose bytes are then written.
bool apply_flash(ApplyState& st, const MergedFileEntry& e, bool kernel) {
    uint32_t size = merge_be32(e.data_size);
    uint16_t storage = merge_be16(e.storage);
    // A gzip entry stores its unpacked size, big-endian, in bytes 16 to 19 of the name field,
    // while data_size counts the packed bytes. The region check needs the unpacked size, as that
    // is what lands in flash.
    uint32_t flash_size = storage == MERGE_STORE_GZIP ? merge_be32(reinterpret_cast<const uint8_t*>(e.name) + 16)
                                                       : size;
    uint32_t addr = kernel ? MERGE_KERNEL_FLASH_ADDR : MERGE_BOOT_FLASH_ADDR;
    uint32_t limit = kernel ? kernel_region_end() - addr : kBootRegion;
    if (flash_size > limit) {
        MergeFile_printf("DeMerge:: %s too large for its flash region [%lu > %lu] \r\n",
                         kernel ? "Kernel" : "ARM Boot", static_cast<unsigned long>(flash_size),
                         static_cast<unsigned long>(limit));
        return false;
    }
    // The environment is moved before the boot loader is written. If its address is unknown or the
    // move fails, the entry is refused with the boot loader still untouched.
    if (!kernel) {
        int env = getflashsectorenv();
        MergeFile_printf("DeMerge:: Armboot Get Env Addr [0x%08x] \r\n", env);
        if (env < 0) return false;
        if (uint32_t(env) != MERGE_ENV_NEW_ADDR && !move_env_to_new_layout(uint32_t(env))) return false;
    }
    // A stored entry is read straight from the archive, whose position is just behind the entry
    // header after the read in apply_entries.
    int src = *st.fd;
    MergeFd staged;
    if (storage == MERGE_STORE_GZIP) {
        if (ExtractFromMergedFile(st.fd, kFlashStage, size, storage, st.archive, e.name) != 1) return false;
        staged.fd = open(kFlashStage, O_RDONLY | O_CLOEXEC);
        // The open descriptor keeps the data reachable after the unlink, and the space is given
        // back when `staged` closes, on every way out of the function.
        unlink(kFlashStage);
        if (staged.fd < 0) return false;
        src = staged.fd;
    }
    long done = write_flash(src, addr, flash_size, kernel ? "Kernel Flash" : "ARM Boot");
    if (done != long(flash_size)) {
        if (kernel)
            MergeFile_printf("DeMerge::Kernel Flash Update Fail!! [%ld <==> %ld] \r\n", done, long(flash_size));
        else
            MergeFile_printf("DeMerge:: ARM Boot Update Fail!! [%ld <==> %ld] \r\n", done, long(flash_size));
        return false;
    }
    // Remembered for DeMergeFile, which adjusts the boot environment once the walk has ended.
    st.updates |= kernel ? 2u : 1u;
    MergeFile_printf(kernel ? "DeMerge:: Kernel Flash Update Success!! \r\n" : "DeMerge:: ARM Boot Update Success!! \r\n");
    return true;
}

// The entry's file, written beside the target and renamed over it whole.
bool extract_to(ApplyState& st, const MergedFileEntry& e, const char* target, mode_t mode = kFileMode) {
    return extract_atomic(st.fd, target, merge_be32(e.data_size), merge_be16(e.storage), st.archive, e.name,
                          mode) == 1;
}

bool extract_reported(ApplyState& st, const MergedFileEntry& e, const char* target, mode_t mode) {
    if (!extract_to(st, e, target, mode)) return false;
    MergeFile_printf("DeMerge:: Merged File [%s] extract success \r\n", target);
    return true;
}

// Replaces a small file whole: written to its part file, synced, renamed.
bool write_file_atomic(const char* path, const char* text, mode_t mode) {
    const std::string part = std::string(path) + MERGE_PART_SUFFIX;
    MergeFd fd(MergeFileOpen(part.c_str(), MERGE_OPEN_CREATE));
    // The chain stops at the first failure, so the rename is reached only with the full text
    // written, synced and given its mode. Otherwise the part file is removed and the old file
    // stays as it was.
    bool ok = fd.fd >= 0 && MergeFileWrite(fd.fd, std::strlen(text), text) == ssize_t(std::strlen(text)) &&
              fsync(fd.fd) == 0 && fchmod(fd.fd, mode) == 0;
    fd.reset();
    ok = ok && rename(part.c_str(), path) == 0;
    if (ok)
        sync_dir_of(path);
    else
        unlink(part.c_str());
    return ok;
}

// Application ROM: written whole over the idle slot, then named in
// /etc/autoload.
bool apply_app_rom(ApplyState& st, const MergedFileEntry& e) {
    // Slot 1 in use means slot 2 is written, and the other way round. The active slot is cached by
    // GetActiveWorkingRomDir, so naming the new slot in /etc/autoload does not change the choice
    // for a later entry in the same process.
    bool slot2 = GetActiveWorkingRomDir() == 1;
    const char* target = slot2 ? MERGE_ROM_SLOT2 : MERGE_ROM_SLOT1;
    const char* space_dir = slot2 ? "/home/http" : "/home";
    uint32_t size = merge_be32(e.data_size);
    if (merge_be16(e.storage) == MERGE_STORE_GZIP) size = merge_be32(reinterpret_cast<const uint8_t*>(e.name) + 16);
    unsigned long long free_bytes = MergeGetDirFreeSize(space_dir);
    if (!file_exists(target) && free_bytes <= size) {
        MergeFile_printf("DeMerge:: [APPROM] Not enought free size [%ld <==> %ld] \r\n", long(size), long(free_bytes));
        return false;
    }
    std::snprintf(st.path, sizeof st.path, "%s", target);
    pause_us(10);
    if (!extract_to(st, e, target, kProgramMode)) {
        MergeFile_printf("DeMerge:: Merged File [%s] extract error \r\n", target);
        return false;
    }
    MergeFile_printf("DeMerge:: Merged File [%s] extract success \r\n", target);
    // Replaced whole: an interruption leaves it naming the old slot or the
    // new one, never missing.
    if (!write_file_atomic(MERGE_AUTOLOAD_PATH, target, kFileMode)) {
        MergeFile_printf("DeMerge:: Autoload Config file open error! \r\n");
        return true;
    }
    MergeFile_printf("DeMerge:: new executable rom is the %s \r\n", target);
    return true;
}

// A file for /home with its device nodes.
bool apply_dev_file(ApplyState& st, const MergedFileEntry& e) {
    // The name has 16 bytes here because the last four of the field are device numbers: block
    // major, block minor, character major, character minor.
    std::string name = entry_name(e, 16);
    if (!name_stays_inside(name, true) || !path_of(st.path, sizeof st.path, "/home/%s", name.c_str())) return false;
    if (!extract_reported(st, e, st.path, kFileMode)) return false;
    // The device name is the file name without its directory and without ".ko" and what follows
    // it: "drv/led.ko" becomes "led", which gives /dev/ledb and /dev/ledc.
    std::string base = name;
    size_t ko = base.find(".ko");
    if (ko != std::string::npos) base.resize(ko);
    size_t slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    const uint8_t* dev = reinterpret_cast<const uint8_t*>(e.name) + 16;
    for (int k = 0; k < 2; k++) {
        bool block = k == 0;
        unsigned major = dev[block ? 0 : 2], minor = dev[block ? 1 : 3];
        // Major number 0 means that the entry asks for no node of this kind.
        if (major == 0) continue;
        char node[128];
        bool ok = !base.empty() && path_of(node, sizeof node, "/dev/%s%c", base.c_str(), block ? 'b' : 'c');
        if (ok) {
            // mknod fails on a name that exists, so a node from an earlier upgrade is removed
            // first. A node that cannot be made is logged and does not stop the archive.
            unlink(node);
            ok = plat_mknod(node, kNodeMode, major, minor, block) == 0;
        }
        if (block)
            MergeFile_printf(ok ? "DeMerge:: Make Block Device [%s] success\r\n" : "DeMerge:: Make Block Device [%s] error \r\n",
                             node);
        else
            MergeFile_printf(ok ? "DeMerge:: Make Character Device [%s] success\r\n"
                                : "DeMerge:: Make Character Device [%s] error \r\n",
                             node);
    }
    return true;
}

// Unpacks the bundle into a temporary file, hands it to _HttpCommonHtmlProcess and deletes it
// whatever the outcome. A tag of 'a', '/', 'b', NUL becomes "a_b_" and the file is named
// KQ37Da_b_.rom. A bundle that cannot be processed is logged, and the walk goes on.
bool apply_web_bundle(ApplyState& st, const MergedFileEntry& e) {
    // The tag goes into a file name: a character that cannot stand there
    // (a '/', a NUL, a control character) becomes '_'.
    char tag[4];
    for (int i = 0; i < 4; i++) tag[i] = (e.tag[i] < 0x21 || e.tag[i] > 0x7E || e.tag[i] == '/') ? '_' : e.tag[i];
    if (!path_of(st.path, sizeof st.path, "%s/KQ37D%c%c%c%c.rom", st.dir, tag[0], tag[1], tag[2], tag[3]))
        return false;
    if (!extract_to(st, e, st.path)) return false;
    if (_HttpCommonHtmlProcess(st.path) == 1)
        MergeFile_printf("DeMerge:: Merged File [%s] extract success \r\n", st.path);
    else
        MergeFile_printf("DeMerge:: Merged File [%s] extract fail \r\n", st.path);
    MergeFileRemove(st.path);
    return true;
}

bool apply_script(ApplyState& st, const MergedFileEntry& e) {
    std::snprintf(st.path, sizeof st.path, "%s", kScriptPath);
    if (!extract_to(st, e, st.path, kProgramMode)) {
        MergeFile_printf("DeMerge:: Shell Script [%s] Write Fail!!!!  \r\n", st.path);
        return false;
    }
    const char* argv[] = {"/bin/sh", kScriptPath, nullptr};
    // The result of the run is not looked at: the entry counts as applied once the script could be
    // extracted.
    plat_run(argv);
    MergeFileRemove(st.path);
    MergeFile_printf("DeMerge:: Shell Script [%s] Write success  \r\n", st.path);
    return true;
}

// Returning true lets apply_entries go on to the next entry; false ends the walk and makes
// DeMergeFile return 0.
bool apply_entry(ApplyState& st, const MergedFileEntry& e) {
    uint16_t type = merge_be16(e.type);
    switch (type) {
        case MERGE_TYPE_BOOTLOADER: return apply_flash(st, e, false);
        case MERGE_TYPE_KERNEL: return apply_flash(st, e, true);
        case MERGE_TYPE_BOOTAPP:
            return path_of(st.path, sizeof st.path, "%s/bootapp.rom", st.dir) &&
                   extract_reported(st, e, st.path, kProgramMode);
        case MERGE_TYPE_MSP: MergeFile_printf("DeMerge:: Currently doesnot support MSP upgrade \r\n"); return false;
        case MERGE_TYPE_CSP: MergeFile_printf("DeMerge:: Currently doesnot support CSP upgrade \r\n"); return false;
        case MERGE_TYPE_WEB_BUNDLE: return apply_web_bundle(st, e);
        case MERGE_TYPE_APP_ROM: return apply_app_rom(st, e);
        case MERGE_TYPE_ETC_FILE: {
            // In a gzip entry the last four bytes of the field are the unpacked size, so they must
            // not be read as part of the name.
            std::string name = entry_name(e, merge_be16(e.storage) == MERGE_STORE_GZIP ? 16 : 20);
            if (!name_stays_inside(name, true) || !path_of(st.path, sizeof st.path, "/etc/%s", name.c_str()))
                return false;
            return extract_reported(st, e, st.path, kFileMode);
        }
        case MERGE_TYPE_DEV_FILE: return apply_dev_file(st, e);
        case MERGE_TYPE_SCRIPT: return apply_script(st, e);
        case MERGE_TYPE_TAR:
            // The tar file is only put in place; nothing in this handler unpacks it.
            std::snprintf(st.path, sizeof st.path, "%s", kTarPath);
            if (!extract_to(st, e, st.path)) {
                MergeFile_printf("DeMerge:: TAR [%s] Write Fail!!!!  \r\n", st.path);
                return false;
            }
            MergeFile_printf("DeMerge:: TAR [%s] Write success  \r\n", st.path);
            return true;
        // An unknown type is passed over and still counts as processed. An earlier signature
        // entry, left when an archive was signed twice, also ends up here.
        default: return true;
    }
}

// The header's count must walk the signed body exactly: `count` entry
// headers, each with its data inside the body, the last of them the
// signature entry. The walk depends on the signed bytes alone, so only the
// count of the signer lands on the signature: a count changed in the header
// refuses the archive before anything is applied.
bool walk_ends_on_signature(int fd, int count, off_t sig_off) {
    off_t pos = sizeof(MergedFileHeader);
    for (int i = 0; i < count; i++) {
        MergedFileEntry e;
        // A position beyond the signature means that some entry's size jumped over it. pread is
        // used so that the walk does not disturb the descriptor's position.
        if (pos > sig_off || pread(fd, &e, sizeof e, pos) != ssize_t(sizeof e) ||
            std::memcmp(e.magic, MERGE_ENTRY_MAGIC, 4) != 0)
            break;
        // With two files and a signature, the signature is reached at i = 2, so only a count of 3
        // succeeds. A count of 2 ends the loop before reaching it, and a count of 4 arrives there
        // with i different from count - 1.
        if (pos == sig_off) {
            if (i == count - 1) return true;
            break;
        }
        pos += off_t(sizeof e) + off_t(merge_be32(e.data_size));
    }
    MergeFile_printf("DeMerge:: Merged File entry count [%d] does not end on its signature \r\n", count);
    return false;
}

// Walks and applies the entries; the count of entries processed.
int apply_entries(ApplyState& st, int count, off_t sig_off) {
    off_t pos = sizeof(MergedFileHeader);
    st.path[0] = 0;
    int done = 0;
    for (; done < count; done++) {
        MergedFileEntry e;
        // Seeks to the computed position for every entry, so it does not matter where a handler
        // left the descriptor.
        if (lseek(*st.fd, pos, SEEK_SET) != pos ||
            MergeFileRead(*st.fd, sizeof e, &e) != ssize_t(sizeof e)) {
            MergeFile_printf("DeMerge:: Merged File [%s] Header read error \r\n", st.path);
            break;
        }
        uint16_t type = merge_be16(e.type);
        off_t end = pos + off_t(sizeof e) + off_t(merge_be32(e.data_size));
        if (std::memcmp(e.magic, MERGE_ENTRY_MAGIC, 4) != 0) {
            MergeFile_printf("DeMerge:: Merged File [%d] MAGIC mismatch error \r\n", type);
            break;
        }
        // The signature still counts as processed, since `continue` runs the loop's increment. The
        // header's count includes it, and DeMergeFile compares the two.
        if (pos == sig_off) {  // the signature: nothing to apply
            pos = end;
            continue;
        }
        if (end > sig_off) {  // data reaching into the signature entry
            MergeFile_printf("DeMerge:: Merged File [%d] entry size error \r\n", type);
            break;
        }
        std::snprintf(st.path, sizeof st.path, "%s/", st.dir);
        // Leaves without counting the failed entry. Entries applied before it stay applied; there
        // is no rollback.
        if (!apply_entry(st, e)) break;
        pos = end;
        pause_us(10);
    }
    return done;
}

}  // namespace

// ---- File API ----

void MergeFd::reset() {
    if (fd >= 0) close(fd);
    // Marks the descriptor as closed, so that another call does not close a number that may by
    // then belong to a different file.
    fd = -1;
}

int MergeFileOpen(const char* path, int flags) {
    if (path == nullptr) return -1;
    if (flags == MERGE_OPEN_CREATE) {
        // This open only finds out whether a file is there. Unlinking it gives the new data a
        // fresh inode, so a program that still has the old file open keeps reading the old
        // contents.
        int rfd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (rfd < 0 && errno == EACCES) {
            chmod(path, kFileMode);
            rfd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        }
        if (rfd >= 0) {
            close(rfd);
            unlink(path);
        }
    }
    int fd = open(path, flags | O_CLOEXEC, kFileMode);
    // A permission error gets one more try after the mode has been set to 0644.
    if (fd < 0 && errno == EACCES) {
        chmod(path, kFileMode);
        fd = open(path, flags | O_CLOEXEC, kFileMode);
    }
    if (fd < 0) return -1;
    // The mode given to open is reduced by the process's umask; fchmod sets exactly 0644.
    if (flags & O_CREAT) fchmod(fd, kFileMode);
    return fd;
}

// Repeats failed calls, not short ones: the first result of 0 or more is returned, so callers that
// need all `count` bytes have to compare. The result is negative when all 51 calls failed.
ssize_t MergeFileRead(int fd, size_t count, void* buf) {
    ssize_t n = -1;
    for (int i = 0; i < kRetries; i++) {
        n = read(fd, buf, count);
        if (n >= 0) break;
        MergeFile_printf("DeMerge:: MergeFileRead - Read Error \r\n");
        pause_us(2);
    }
    return n;
}

// Continues after partial writes: if the first call takes 10000 of 16384 bytes, the next one
// offers the remaining 6384. The result is either the full count or negative, so callers need no
// handling for a short write. A count of 0 returns 0 without a call.
ssize_t MergeFileWrite(int fd, size_t count, const void* buf) {
    const uint8_t* p = static_cast<const uint8_t*>(buf);
    size_t done = 0;
    ssize_t last = -1;
    for (int i = 0; i < kRetries && done < count; i++) {
        last = write(fd, p + done, count - done);
        if (last > 0) {
            done += size_t(last);
            continue;
        }
        pause_us(2);
    }
    if (done == count) return ssize_t(count);
    return last < 0 ? last : -1;
}

off_t MergeFileSeek(int fd, off_t offset, int whence) { return lseek(fd, offset, whence); }

int MergeFileClose(int fd) { return close(fd); }

int MergeFileRemove(const char* path) {
    int rc = path ? unlink(path) : -1;
    if (rc != 0) MergeFile_printf(" MergeFileRemove error [%d]!\r\n", errno);
    return rc;
}

int MergeFileRename(const char* from, const char* to) {
    int rc = (from && to) ? rename(from, to) : -1;
    if (rc != 0) MergeFile_printf(" MergeFileRename error [%d]!\r\n", errno);
    return rc;
}

int MergeFileCopy(const char* source, const char* target, int remove_source) {
    if (source == nullptr || target == nullptr) return 0;
    MergeFd in(open(source, O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return 0;
    MergeFd out(MergeFileOpen(target, MERGE_OPEN_CREATE));
    if (out.fd < 0) return 0;
    std::vector<uint8_t> buf(kPiece);
    for (;;) {
        ssize_t n = MergeFileRead(in.fd, kPiece, buf.data());
        if (n < 0) return 0;
        if (n == 0) break;
        if (MergeFileWrite(out.fd, size_t(n), buf.data()) != n) return 0;
    }
    // The source may be removed only after the copy has been synced; otherwise a power cut could
    // lose both.
    if (fsync(out.fd) != 0) return 0;
    if (remove_source == 1) MergeFileRemove(source);
    return 1;
}

void MergeFile_printf(const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // Passed as an argument and not as the format, so a '%' in a file name is printed as it is.
    // Text beyond 1023 characters is cut off, and empty text prints nothing.
    if (buf[0] != 0) mt_printf("%s", buf);
}

// Returns 0 when the directory is missing or cannot be queried, which apply_app_rom then treats as
// no room.
unsigned long long MergeGetDirFreeSize(const char* dir) {
    if (dir == nullptr) return 0;
    DIR* d = opendir(dir);
    if (d == nullptr) return 0;
    closedir(d);
    struct statfs sf;
    if (statfs(dir, &sf) != 0) return 0;
    // The cast comes before the product so that it is computed in 64 bits: 4096 * 2000000 is
    // 8192000000, too large for 32.
    return static_cast<unsigned long long>(sf.f_bsize) * sf.f_bfree;
}

uint32_t GetFileCRC32(int fd, off_t offset, long* count) {
    uLong crc = crc32(0L, Z_NULL, 0);
    long total = 0;
    std::vector<uint8_t> buf(kPiece);
    if (lseek(fd, offset, SEEK_SET) == offset) {
        // A file that ends reads 0 at once: compare with its size so that a
        // read giving nothing in the middle is waited for.
        struct stat st;
        off_t size = fstat(fd, &st) == 0 ? st.st_size : 0;
        int empty = 0;
        while (offset + total < size) {
            ssize_t n = read(fd, buf.data(), kPiece);
            if (n <= 0) {
                // Fifty reads in a row may give nothing; the next one gives up and sets the total
                // to -1. Any read that returns data resets the counter.
                if (++empty > 50) {
                    total = -1;
                    break;
                }
                pause_us(10);
                continue;
            }
            empty = 0;
            crc = crc32(crc, buf.data(), uInt(n));
            total += n;
        }
    } else {
        total = -1;
    }
    // Rewinds to the start of the file, not to `offset`. write_archive depends on this when it
    // copies the body right after the CRC.
    lseek(fd, 0, SEEK_SET);
    // -1 marks a failure, and the returned CRC then covers just a part of the data or none, so
    // callers must look at the count first.
    if (count) *count = total;
    return uint32_t(crc);
}

// Clears what an interrupted upgrade left in the listed directories, without going into their
// subdirectories. It must not run during an upgrade, because it would delete the part file being
// written.
void MergeFileRemoveParts(void) {
    const size_t sl = std::strlen(MERGE_PART_SUFFIX);
    for (const char* dir : {"/etc", "/home", "/home/http", "/"}) {
        DIR* d = opendir(dir);
        if (d == nullptr) continue;
        while (dirent* e = readdir(d)) {
            size_t n = std::strlen(e->d_name);
            if (n <= sl || std::strcmp(e->d_name + n - sl, MERGE_PART_SUFFIX) != 0) continue;
            // For "/" no second slash is added, so the result is "/name" and not "//name".
            std::string path = std::string(dir) + (dir[1] != 0 ? "/" : "") + e->d_name;
            struct stat st;
            // lstat does not follow links, so symbolic links, directories and device nodes with
            // this ending are left alone.
            if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            MergeFile_printf("DeMerge:: removed [%s] of an interrupted upgrade \r\n", path.c_str());
            unlink(path.c_str());
        }
        closedir(d);
    }
    unlink(kFlashStage);
}

// ---- Slots ----

int GetWorkingRomDir(void) {
    char buf[1024] = {0};
    int fd = open(MERGE_AUTOLOAD_PATH, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        buf[n > 0 ? n : 0] = 0;
    }
    MergeFile_printf("Current Working Image is %s\r\n", buf);
    // The text has to equal slot 1's path exactly; a trailing newline would already make it
    // different. A missing, empty or unknown setting gives 2, and apply_app_rom then writes to
    // slot 1. This is why write_file_atomic is given the bare path.
    return std::strcmp(buf, MERGE_ROM_SLOT1) == 0 ? 1 : 2;
}

int GetActiveWorkingRomDir(void) {
    // Read once and then kept for the life of the process, so it continues to name the slot found
    // first even after /etc/autoload has been changed.
    if (giActiveWorkingRomDir < 0) giActiveWorkingRomDir = GetWorkingRomDir();
    return giActiveWorkingRomDir;
}

// ---- Apply ----

namespace {

// Writes an entry's data to `target`: to its part file first, which is
// synced, given its mode and renamed over the target once every byte is
// there, so that the target is always the old file or the whole new one.
int extract_atomic(int* fd, const char* target, uint32_t size, uint16_t storage, const char* archive,
                   const char* name_field, mode_t mode) {
    if (target == nullptr) {
        MergeFile_printf("DeMerge:: ExtractFromMergedFile - Invalid file name \r\n");
        return 0;
    }
    if (fd == nullptr || *fd < 0) return 0;
    // The part file lies in the target's own directory, because a rename is atomic only within one
    // file system.
    const std::string part = std::string(target) + MERGE_PART_SUFFIX;
    MergeFd out(MergeFileOpen(part.c_str(), MERGE_OPEN_CREATE));
    if (out.fd < 0) {
        MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] file open error \r\n", target);
        return 0;
    }
    std::vector<uint8_t> buf(kPiece);
    uint32_t want = size, done = 0;
    bool ok = true;
    // Writes one piece; the part file is flushed after about every 200 passes.
    auto take = [&](const uint8_t* p, size_t n, int* passes) {
        ssize_t w = MergeFileWrite(out.fd, n, p);
        if (w != ssize_t(n)) {
            MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] file write error [%d=%d] \r\n", target, int(n),
                             int(w));
            return false;
        }
        done += uint32_t(n);
        if (g_pfMergeAfterWrite) g_pfMergeAfterWrite(target);
        if (*passes > 200) {
            fsync(out.fd);
            *passes = 0;
        }
        return true;
    };
    if (storage != MERGE_STORE_GZIP) {
        int passes = 0;
        while (done < want) {
            passes++;
            size_t n = std::min<size_t>(kPiece, want - done);
            ssize_t got = MergeFileRead(*fd, n, buf.data());
            pause_us(10);
            if (got <= 0) {
                // An empty read is tried again until the pass count exceeds 300. Leaving here
                // keeps `done` below `want`, which fails the extraction further down.
                if (passes > 300) break;
                continue;
            }
            if (!take(buf.data(), size_t(got), &passes)) {
                ok = false;
                break;
            }
        }
    } else {
        if (archive == nullptr || name_field == nullptr) {
            out.reset();
            unlink(part.c_str());
            MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] Zip Info is not included \r\n", target);
            return 0;
        }
        MergeFile_printf("DeMerge:: Uncompress File [%s] \r\n", target);
        want = merge_be32(reinterpret_cast<const uint8_t*>(name_field) + 16);
        off_t here = lseek(*fd, 0, SEEK_CUR);
        // Where the next entry starts, worked out from the packed size. It must be taken before
        // unpacking, because a duplicated descriptor shares its file position with the original.
        off_t after = here + off_t(size);
        // The gzip reader works on a duplicate of the archive's descriptor, so
        // the archive stays open as it was checked.
        int dfd = dup(*fd);
        gzFile gz = dfd >= 0 ? gzdopen(dfd, "rb") : nullptr;
        if (gz == nullptr) {
            // When gzdopen fails the duplicate still belongs to this function; once it succeeds,
            // gzclose closes it.
            if (dfd >= 0) close(dfd);
            out.reset();
            unlink(part.c_str());
            MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] Zip file open error \r\n", target);
            return 0;
        }
        int passes = 0;
        while (done < want) {
            passes++;
            unsigned n = unsigned(std::min<size_t>(kPiece, want - done));
            int got = gzread(gz, buf.data(), n);
            if (got <= 0) break;
            if (!take(buf.data(), size_t(got), &passes)) {
                ok = false;
                break;
            }
            pause_us(10);
        }
        // The stream must end where the size says.
        uint8_t extra;
        // One byte more is requested after the last expected one. Exactly 0 means a clean end; 1
        // means a longer stream and -1 a damaged one. With a stated size of 100 and a stream of
        // 120 bytes, 100 are written, the extra read returns 1 and the part file is discarded.
        if (ok && done == want && gzread(gz, &extra, 1) != 0) {
            MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] size mismatch \r\n", target);
            ok = false;
        }
        gzclose(gz);
        // zlib reads ahead in blocks, so the shared position may be well past this entry. It is
        // set back to the entry's end.
        if (lseek(*fd, after, SEEK_SET) != after) {
            MergeFile_printf("DeMerge:: After Unzip, File seek Fail - [%s] \r\n", archive);
            ok = false;
        }
    }
    // On flash before it takes the target's name (a power cut must not
    // leave a renamed file whose data never reached the flash).
    ok = ok && done == want && fsync(out.fd) == 0 && fchmod(out.fd, mode) == 0;
    out.reset();
    ok = ok && rename(part.c_str(), target) == 0;
    if (ok) {
        sync_dir_of(target);
        MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] [%d]file extraction success \r\n", target, int(want));
        return 1;
    }
    MergeFile_printf("DeMerge:: ExtractFromMergedFile - [%s] file extraction fail \r\n", target);
    // The target has not been touched up to here, so after a failure the previous file is still in
    // place.
    unlink(part.c_str());
    return 0;
}

}  // namespace

int ExtractFromMergedFile(int* fd, const char* target, uint32_t size, uint16_t storage, const char* archive,
                          const char* name_field) {
    // The descriptor must stand at the first byte of the entry's data, and on success it is left
    // right behind it. Files made this way get mode 0644.
    return extract_atomic(fd, target, size, storage, archive, name_field, kFileMode);
}

int DeMergeFile(const char* dir, const char* archive, int remove_after) {
    if (archive == nullptr || dir == nullptr) {
        MergeFile_printf("DeMerge:: DeMergeFile() Arg error \r\n");
        return 0;
    }
    int fd = open(archive, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        MergeFile_printf("DeMerge:: Merged File open error \r\n");
        return 0;
    }
    ApplyState st{dir, archive, &fd, 0, {0}};
    int result = 0;
    MergedFileHeader h;
    if (MergeFileRead(fd, sizeof h, &h) != ssize_t(sizeof h)) {
        MergeFile_printf("DeMerge:: Merged File read error \r\n");
    } else {
        uint32_t stored_crc = merge_be32(h.body_crc), stored_size = merge_be32(h.body_size);
        int count = merge_be16(h.count);
        long counted = 0;
        // Covers everything behind the header up to the end of the file, the signature entry
        // included, so bytes appended to the archive change both the CRC and the size.
        uint32_t crc = GetFileCRC32(fd, sizeof h, &counted);
        off_t sig_off = 0;
        if (crc != stored_crc || counted < 0 || uint32_t(counted) != stored_size) {
            MergeFile_printf("DeMerge:: Merged File CRC error CRC [%08x <> %08x] size [%d <> %d] \r\n", crc, stored_crc,
                             int(stored_size), int(counted));
        } else if (verify_archive(fd, off_t(sizeof h) + counted, &sig_off) &&
                   walk_ends_on_signature(fd, count, sig_off)) {
            result = apply_entries(st, count, sig_off) == count ? 1 : 0;
        }
    }
    if (fd >= 0) close(fd);
    // The archive is removed after a refusal or a failed entry as well, not just after success.
    if (remove_after) MergeFileRemove(archive);
    // Tested apart from `result`: if the kernel was written and a later entry failed, these boot
    // variables are still set although 0 is returned.
    if (st.updates) {
        std::printf("DeMergeFile: update, boot=%d, kernel=%d\n\r", int(st.updates & 1u), int((st.updates >> 1) & 1u));
        std::fflush(stdout);
        setbootenv("CSP_sdram_base", "16");
        setbootenv("CSP_sdram_size", "16");
    }
    return result;
}

// ---- Writer ----

long AddToMergeFile(int fd, const char* source, uint16_t type, uint16_t storage, const char* tag,
                    const char* name) {
    // Appends one entry header and the source's bytes at the current position of `fd`. The bytes
    // are copied unchanged and `storage` only labels them, so a gzip source must be compressed
    // beforehand. Returns the data size, which is 0 for an empty file, or -1; a failure can leave
    // part of an entry behind.
    if (source == nullptr) return -1;
    MergeFd in(open(source, O_RDONLY | O_CLOEXEC));
    if (in.fd < 0) return -1;
    MergedFileEntry e;
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.magic, MERGE_ENTRY_MAGIC, 4);
    // Copies the full field, so `name` must point to that many readable bytes even when its text
    // is shorter. The bytes behind the text can carry the unpacked size or the device numbers.
    if (name) std::memcpy(e.name, name, sizeof e.name);
    merge_put_be16(e.type, type);
    merge_put_be16(e.storage, storage);
    if (tag) std::memcpy(e.tag, tag, strnlen(tag, 4));
    // For these two types the source's file name replaces the text in the field. "/tmp/led.ko"
    // fills bytes 0 to 5 and puts a NUL at 6, while the bytes from 7 on keep what `name` supplied.
    // A name that fills the field exactly gets no NUL.
    if (type == MERGE_TYPE_ETC_FILE || type == MERGE_TYPE_DEV_FILE) {
        const char* slash = std::strrchr(source, '/');
        if (slash == nullptr) return -1;
        size_t len = std::strlen(slash + 1);
        if (len > sizeof e.name) return -1;
        std::memcpy(e.name, slash + 1, len);
        if (len < sizeof e.name) e.name[len] = 0;
    }
    struct stat st;
    // The size field has 32 bits, so a larger source is refused instead of being stored with a
    // cut-off size.
    if (fstat(in.fd, &st) != 0 || st.st_size > 0xFFFFFFFFll) return -1;
    uint32_t size = uint32_t(st.st_size);
    merge_put_be32(e.data_size, size);
    if (MergeFileWrite(fd, sizeof e, &e) != ssize_t(sizeof e)) return -1;
    std::vector<uint8_t> buf(kPiece);
    uint32_t done = 0;
    while (done < size) {
        ssize_t n = MergeFileRead(in.fd, std::min<size_t>(kPiece, size - done), buf.data());
        if (n <= 0 || MergeFileWrite(fd, size_t(n), buf.data()) != n) break;
        done += uint32_t(n);
        pause_us(10);
    }
    return done == size ? long(size) : -1;
}

namespace {

// Writes the header for a body in `tmp` and copies the body behind it.
bool write_archive(int out, int tmp, uint16_t count) {
    long size = 0;
    uint32_t crc = GetFileCRC32(tmp, 0, &size);
    // An empty body is refused too, so MergeFile fails for a list of no entries.
    if (size <= 0) return false;
    MergedFileHeader h;
    std::memset(&h, 0, sizeof h);
    std::memcpy(h.magic, MERGE_MAGIC, sizeof h.magic);
    merge_put_be16(h.count, count);
    merge_put_be32(h.body_size, uint32_t(size));
    merge_put_be32(h.body_crc, crc);
    if (MergeFileWrite(out, sizeof h, &h) != ssize_t(sizeof h)) return false;
    std::vector<uint8_t> buf(kPiece);
    long done = 0;
    while (done < size) {
        ssize_t n = MergeFileRead(tmp, kPiece, buf.data());
        if (n <= 0 || MergeFileWrite(out, size_t(n), buf.data()) != n) return false;
        done += n;
        pause_us(10);
    }
    return done == size;
}

}  // namespace

int MergeFile(const MergeFileList* list, int count, const char* work_dir) {
    // The count may not exceed the rows of the list's arrays, which the loop below indexes
    // directly.
    if (list == nullptr || list->output[0] == 0 || count < 0 || count > int(MERGE_LIST_ROWS)) return 0;
    MergeFd out(MergeFileOpen(list->output, MERGE_OPEN_CREATE));
    if (out.fd < 0) return 0;
    char tmp_path[512];
    std::snprintf(tmp_path, sizeof tmp_path, "%s/%s", work_dir ? work_dir : ".", "MergeTemp.dat");
    int result = 0;
    {
        MergeFd tmp(MergeFileOpen(tmp_path, MERGE_OPEN_CREATE));
        if (tmp.fd >= 0) {
            int i = 0;
            for (; i < count; i++)
                if (AddToMergeFile(tmp.fd, list->path[i], list->type[i], list->storage[i], list->tag[i],
                                   list->name[i]) < 0)
                    break;
            // The body is built in the temporary file first because the header in front of it
            // needs the size and CRC of the complete body.
            if (i == count && write_archive(out.fd, tmp.fd, uint16_t(count))) result = 1;
        }
    }
    unlink(tmp_path);
    if (result == 1 && fsync(out.fd) != 0) result = 0;
    out.reset();
    // Removes an incomplete output. An older archive of the same name is already gone by then, as
    // opening with MERGE_OPEN_CREATE replaces it.
    if (result == 0) unlink(list->output);
    return result;
}

// Adds a signature entry at the end and updates the header to match. Signing an already signed
// archive adds a further entry that covers the earlier one, and find_signature then uses the last.
int MergeFileSign(const char* archive, const char* private_key_pem) {
    if (archive == nullptr || private_key_pem == nullptr) return 0;
    FILE* kf = std::fopen(private_key_pem, "r");
    if (kf == nullptr) return 0;
    PkeyPtr key(PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr), &EVP_PKEY_free);
    std::fclose(kf);
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return 0;

    MergeFd fd(open(archive, O_RDWR | O_CLOEXEC));
    if (fd.fd < 0) return 0;
    std::vector<uint8_t> body;
    MergedFileHeader h;
    struct stat st;
    if (fstat(fd.fd, &st) != 0 || st.st_size < off_t(sizeof h) || pread(fd.fd, &h, sizeof h, 0) != ssize_t(sizeof h) ||
        std::memcmp(h.magic, MERGE_MAGIC, sizeof h.magic) != 0)
        return 0;
    // The body is taken from the file's real length, not from the header's size field, and is held
    // in memory because Ed25519 signs it in a single call.
    body.resize(size_t(st.st_size) - sizeof h);
    if (!body.empty() && pread(fd.fd, body.data(), body.size(), sizeof h) != ssize_t(body.size())) return 0;

    uint8_t sig[MERGE_SIGNATURE_SIZE];
    size_t sig_len = sizeof sig;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    bool ok = ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestSign(ctx, sig, &sig_len, body.data(), body.size()) == 1 && sig_len == sizeof sig;
    EVP_MD_CTX_free(ctx);
    if (!ok) return 0;

    MergedFileEntry e;
    std::memset(&e, 0, sizeof e);
    std::memcpy(e.magic, MERGE_ENTRY_MAGIC, 4);
    merge_put_be16(e.type, MERGE_TYPE_SIGNATURE);
    std::memcpy(e.name, "ed25519", 7);
    merge_put_be32(e.data_size, MERGE_SIGNATURE_SIZE);
    const uint8_t* ep = reinterpret_cast<const uint8_t*>(&e);
    // Appended after signing, so the signature does not cover its own entry, but before the CRC is
    // computed, because the CRC has to include it.
    body.insert(body.end(), ep, ep + sizeof e);
    body.insert(body.end(), sig, sig + sizeof sig);
    // The signature is counted as an entry; without this, walk_ends_on_signature would stop one
    // entry short and refuse the archive.
    merge_put_be16(h.count, uint16_t(merge_be16(h.count) + 1));
    merge_put_be32(h.body_size, uint32_t(body.size()));
    merge_put_be32(h.body_crc, uint32_t(crc32(0L, body.data(), uInt(body.size()))));
    // The header is written before the tail. If the work stops in between, the header announces a
    // longer body than the file holds, and DeMergeFile refuses it.
    if (pwrite(fd.fd, &h, sizeof h, 0) != ssize_t(sizeof h)) return 0;
    off_t tail = st.st_size;
    size_t add = sizeof e + sizeof sig;
    if (pwrite(fd.fd, body.data() + body.size() - add, add, tail) != ssize_t(add)) return 0;
    return fsync(fd.fd) == 0 ? 1 : 0;
}
