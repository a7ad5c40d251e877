// ROM archive ("TavroROM" files): the one file in which every software
// upgrade of the board arrives, its apply (DeMergeFile), its writer
// (MergeFile / AddToMergeFile), the two application ROM slots with
// "/etc/autoload", and the small file API that the upgrade, bundle and web
// code use for files on flash.
//
// Archive layout (all numbers big-endian): a 32-byte MergedFileHeader, then
// the entries back to back, each a 36-byte MergedFileEntry followed by its
// data. The header's CRC-32 (zlib crc32 from 0) and size cover the body.
//
// Archives are signed: the last entry is of type MERGE_TYPE_SIGNATURE and
// holds the Ed25519 signature (64 bytes) over every body byte before that
// entry. DeMergeFile applies nothing unless the signature verifies against
// one of the public keys in MERGE_TRUSTED_KEYS_PATH (PEM "PUBLIC KEY"
// blocks, one after the other). Appliers that do not know the type pass over
// it, so signed archives stay readable by them.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// ---- Format ----
constexpr char MERGE_MAGIC[8] = {'T', 'a', 'v', 'r', 'o', 'R', 'O', 'M'};
constexpr char MERGE_ENTRY_MAGIC[4] = {'V', 'U', 'D', 'E'};

struct MergedFileHeader {
    char magic[8];
    uint8_t zero0;
    uint8_t zero1;
    uint8_t zero2[2];
    uint8_t zero3[4];
    uint8_t count[2];      // number of entries
    uint8_t zero4[2];
    uint8_t reserved[4];
    uint8_t body_size[4];  // bytes after the header
    uint8_t body_crc[4];   // CRC-32 of the body
};
static_assert(sizeof(MergedFileHeader) == 32, "archive header is 32 bytes");

struct MergedFileEntry {
    char magic[4];
    uint8_t type[2];
    uint8_t storage[2];    // MERGE_STORE_GZIP: the data is one gzip stream
    char tag[4];
    char name[20];         // bytes 16-19 of it: uncompressed size (gzip) or
                           // block major/minor, char major/minor (type 7)
    uint8_t data_size[4];
};
static_assert(sizeof(MergedFileEntry) == 36, "entry header is 36 bytes");

constexpr uint16_t MERGE_STORE_GZIP = 1;

enum MergeEntryType : uint16_t {
    MERGE_TYPE_BOOTLOADER = 0,
    MERGE_TYPE_BOOTAPP = 1,
    MERGE_TYPE_MSP = 2,
    MERGE_TYPE_CSP = 3,
    MERGE_TYPE_WEB_BUNDLE = 4,
    MERGE_TYPE_APP_ROM = 5,
    MERGE_TYPE_ETC_FILE = 6,
    MERGE_TYPE_DEV_FILE = 7,
    MERGE_TYPE_KERNEL = 8,
    MERGE_TYPE_SCRIPT = 9,
    MERGE_TYPE_TAR = 10,
    MERGE_TYPE_SIGNATURE = 0x5349,  // "SI": the archive's signature, last entry
};
constexpr size_t MERGE_SIGNATURE_SIZE = 64;  // Ed25519
constexpr const char* MERGE_TRUSTED_KEYS_PATH = "/home/rom_trusted_keys.pem";

// Flash regions written by archive entries.
constexpr uint32_t MERGE_BOOT_FLASH_ADDR = 0x0;
constexpr uint32_t MERGE_KERNEL_FLASH_ADDR = 0x80000;
constexpr uint32_t MERGE_ENV_NEW_ADDR = 0x3F2000;      // environment sector, new layout
constexpr uint32_t MERGE_ENV_AREA_NEW_ADDR = 0x3F0000;  // its MAC sector: end of the kernel region

// Application ROM slots and the file that names the one to run.
constexpr const char* MERGE_ROM_SLOT1 = "/home/_main_app1.rom";
constexpr const char* MERGE_ROM_SLOT2 = "/home/http/_main_app2.rom";
constexpr const char* MERGE_AUTOLOAD_PATH = "/etc/autoload";

constexpr size_t MERGE_LIST_ROWS = 50;
struct MergeFileList {
    char tag[MERGE_LIST_ROWS][8];          // the first 4 are used
    char path[MERGE_LIST_ROWS][256];       // source file
    uint16_t type[MERGE_LIST_ROWS];
    uint16_t storage[MERGE_LIST_ROWS];
    char name[MERGE_LIST_ROWS][20];        // the entry's name field as is
    char output[256];                      // archive to write
};

// Slot that was running when this program first asked (1 or 2), -1 before.
extern int giActiveWorkingRomDir;

// A file that an apply replaces is written beside it under its name and
// this suffix first, then renamed over it.
constexpr const char* MERGE_PART_SUFFIX = ".upgrade-part";
// Called after each piece an extraction has written, with the target (a
// test may end the program there, as a power cut would).
extern void (*g_pfMergeAfterWrite)(const char* target);
// Removes what an interrupted apply left: part files in the folders that
// entries write (/etc, /home, /home/http and "/"). Called at start-up.
void MergeFileRemoveParts(void);

// ---- Archive operations ----
// Checks and applies an archive: 1 when every entry was applied, else 0.
// `dir` receives the entries of types 1 and 4; a non-zero remove_after
// removes the archive when the apply is over (unless it could not be opened).
int DeMergeFile(const char* dir, const char* archive, int remove_after);
// Copies the current entry's data (gzip entries decompressed) from the
// archive's position to `target`; the descriptor then stands after the
// entry. `name_field` is the entry's 20-byte name field. 1 or 0. The data
// is written to the target's part file (MERGE_PART_SUFFIX), synced and
// renamed over the target once complete: an interrupted or failed
// extraction leaves the old target as it was.
int ExtractFromMergedFile(int* fd, const char* target, uint32_t size, uint16_t storage,
                          const char* archive, const char* name_field);
// Writes an archive of the first `count` rows (at most 50) of the list to
// list->output, through "MergeTemp.dat" in work_dir (current directory when
// null). 1 when written completely, else 0 and no archive is left.
int MergeFile(const MergeFileList* list, int count, const char* work_dir);
// Appends one entry header and the whole source file to `fd`: the data
// size, or -1.
long AddToMergeFile(int fd, const char* source, uint16_t type, uint16_t storage, const char* tag,
                    const char* name);
// Appends the signature entry (made with the Ed25519 private key in the PEM
// file) to an archive and renews its header. 1 or 0.
int MergeFileSign(const char* archive, const char* private_key_pem);

int GetWorkingRomDir(void);        // 1 or 2, read now from /etc/autoload
int GetActiveWorkingRomDir(void);  // 1 or 2, the slot this program came from

// ---- File API ----
constexpr int MERGE_OPEN_CREATE = 0x42;  // read-write, create: the file is made anew
int MergeFileOpen(const char* path, int flags);
ssize_t MergeFileRead(int fd, size_t count, void* buf);
ssize_t MergeFileWrite(int fd, size_t count, const void* buf);
off_t MergeFileSeek(int fd, off_t offset, int whence);
int MergeFileClose(int fd);
int MergeFileRemove(const char* path);
int MergeFileRename(const char* from, const char* to);
// 1 when the whole file was copied (then the source is removed when
// remove_source is 1), else 0.
int MergeFileCopy(const char* source, const char* target, int remove_source);
void MergeFile_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Free bytes of the file system that holds the directory; 0 when unknown.
unsigned long long MergeGetDirFreeSize(const char* dir);
// CRC-32 of the file from `offset` to its end; *count (may be null) gets the
// byte count, -1 when the file stopped giving bytes. The file is left at 0.
uint32_t GetFileCRC32(int fd, off_t offset, long* count);

// A file descriptor closed when it goes out of scope.
struct MergeFd {
    int fd = -1;
    explicit MergeFd(int f = -1) : fd(f) {}
    MergeFd(const MergeFd&) = delete;
    MergeFd& operator=(const MergeFd&) = delete;
    ~MergeFd() { reset(); }
    void reset();
};

// Big-endian fields of the wire structures.
inline uint32_t merge_be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t merge_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline void merge_put_be32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void merge_put_be16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
