// Configuration store. The store in memory has the layout of the first part
// of a configuration file: CRC (2 bytes), sequence number (2 bytes), then the
// entry list {key length, value length, 0, 0, key, value} ended by a header
// whose key length is 0, then 0xFF. Numbers are in host byte order.
#include "core/configparam.h"

#include <fcntl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/board.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "plat/plat.h"

const char* const g_ascConfigFile[3] = {nullptr, "/home/config1", "/home/config2"};

namespace {

using Image = std::array<uint8_t, CONFIG_FILE_SIZE>;
constexpr int kListStart = 4;
constexpr int kEntryHdr = 4;
constexpr int kTextMax = CONFIG_MAX_TEXT + 1;  // with the terminating zero

std::recursive_mutex g_mtxConfig;
Image g_pcfConfig;                  // the store; bytes from the buffer length on are 0xFF
uint16_t g_wConfigBufferLength = 0;  // multiple of 256 that holds the list and its end
int g_iWhichFpLoaded = 0;            // 0 nothing loaded, else 1 or 2
bool g_bChanged = false;

using Guard = std::lock_guard<std::recursive_mutex>;

uint16_t rd16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void wr16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }

[[noreturn]] void config_assert_fail(int line) {
    watchdog_force_on();
    std::fprintf(stderr, "configparam:%d: assertion failed\n", line);
    std::fflush(nullptr);
    std::abort();
}
#define CONFIG_ASSERT(c) \
    do {                 \
        if (!(c)) config_assert_fail(104); \
    } while (0)

uint16_t seq_next(uint16_t s) { return s >= CONFIG_SEQ_LAST ? CONFIG_SEQ_FIRST : s + 1; }
uint16_t seq_prev(uint16_t s) { return s <= CONFIG_SEQ_FIRST ? CONFIG_SEQ_LAST : s - 1; }
bool seq_valid(uint16_t s) { return s >= CONFIG_SEQ_FIRST && s <= CONFIG_SEQ_LAST; }

// Walks the entry list of an image up to limit bytes. Gives the offset of the
// terminating header; false when an entry is malformed or the list does not
// end (with room for its end header) inside the limit.
bool list_end(const uint8_t* img, int limit, int* end) {
    int o = kListStart;
    while (true) {
        if (o + kEntryHdr > limit) return false;
        int kl = img[o], vl = img[o + 1];
        if (kl == 0) {
            *end = o;
            return true;
        }
        if (kl > kTextMax || vl < 2 || vl > kTextMax) return false;
        int size = kEntryHdr + kl + vl;
        if (o + size > limit) return false;
        if (img[o + kEntryHdr + kl - 1] != 0 || img[o + kEntryHdr + kl + vl - 1] != 0) return false;
        if (std::memchr(img + o + kEntryHdr, 0, kl) != img + o + kEntryHdr + kl - 1) return false;
        o += size;
    }
}

int store_end() {
    int end = 0;
    CONFIG_ASSERT(list_end(g_pcfConfig.data(), g_wConfigBufferLength, &end));
    return end;
}

// Offset and size of the entry of key, or false.
bool find_entry(const char* key, int* off, int* size) {
    int end = store_end();
    for (int o = kListStart; o < end;) {
        int kl = g_pcfConfig[o], vl = g_pcfConfig[o + 1];
        if (std::strcmp(reinterpret_cast<const char*>(&g_pcfConfig[o + kEntryHdr]), key) == 0) {
            *off = o;
            *size = kEntryHdr + kl + vl;
            return true;
        }
        o += kEntryHdr + kl + vl;
    }
    return false;
}

uint16_t round_block(int n) {
    int r = (n + CONFIG_BLOCK - 1) / CONFIG_BLOCK * CONFIG_BLOCK;
    if (r < CONFIG_BLOCK) r = CONFIG_BLOCK;
    return static_cast<uint16_t>(r > CONFIG_FILE_SIZE ? CONFIG_FILE_SIZE : r);
}

void seal(Image& img) { wr16(img.data(), EccCrc16(0, img.data() + 2, CONFIG_FILE_SIZE - 2)); }

Image empty_image(uint16_t seq) {
    Image img;
    img.fill(0xFF);
    wr16(img.data() + 2, seq);
    std::memset(img.data() + kListStart, 0, kEntryHdr);
    seal(img);
    return img;
}

// Creates or truncates a configuration file (owner read-write only) and
// writes the image in one write. The number of bytes written, or -errno
// (*opened tells whether the file could be opened at all).
int write_image(int which, const Image& img, bool* opened = nullptr) {
    int fd = open(g_ascConfigFile[which], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (opened) *opened = fd >= 0;
    if (fd < 0) return -errno;
    int rc = 0;
    if (fchmod(fd, 0600) != 0) rc = -errno;
    ssize_t n = write(fd, img.data(), img.size());
    if (n < 0) rc = -errno;
    else if (rc == 0) rc = static_cast<int>(n);
    if (rc == CONFIG_FILE_SIZE && fsync(fd) != 0) rc = -errno;
    if (close(fd) != 0 && rc == CONFIG_FILE_SIZE) rc = -errno;
    return rc;
}

enum class FileState { Blank, Damaged, Valid };

// Reads one configuration file. A missing file is blank (a board that has
// never committed); a file of another size, a CRC mismatch (other than an
// erased CRC field), a sequence number out of range or an entry list that
// does not walk is damage.
FileState read_config_file(int which, Image* img, uint16_t* seq) {
    int fd = open(g_ascConfigFile[which], O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? FileState::Blank : FileState::Damaged;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && st.st_size == CONFIG_FILE_SIZE;
    size_t got = 0;
    while (ok && got < img->size()) {
        ssize_t n = read(fd, img->data() + got, img->size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    if (!ok) return FileState::Damaged;
    uint16_t crc = EccCrc16(0, img->data() + 2, CONFIG_FILE_SIZE - 2);
    uint16_t field = rd16(img->data());
    if (crc != field) {
        if (field == 0xFFFF) return FileState::Blank;
        mt_printf("\r\n fp%d wEcc error : wEcc=%04x \r\n", which, crc);
        return FileState::Damaged;
    }
    *seq = rd16(img->data() + 2);
    int end = 0;
    if (!seq_valid(*seq) || !list_end(img->data(), CONFIG_FILE_SIZE, &end)) return FileState::Damaged;
    return FileState::Valid;
}

void ensure_loaded() {
    if (g_iWhichFpLoaded == 0) _ConfigLoadFile();
}

bool text_len(const char* s, int* len) {
    size_t n = strnlen(s, kTextMax);
    *len = static_cast<int>(n);
    return n <= CONFIG_MAX_TEXT;
}

}  // namespace

bool ConfigSeqNewer(uint16_t a, uint16_t b) {
    if (a == b) return false;
    if (a == CONFIG_SEQ_FIRST && b == CONFIG_SEQ_LAST) return true;
    if (a == CONFIG_SEQ_LAST && b == CONFIG_SEQ_FIRST) return false;
    return a > b;
}

int _ConfigLoadFile(void) {
    Guard g(g_mtxConfig);
    g_iWhichFpLoaded = 0;
    g_wConfigBufferLength = 0;
    static Image img[3];
    uint16_t seq[3] = {0, 0, 0};
    FileState st[3];
    for (int i = 1; i <= 2; i++) st[i] = read_config_file(i, &img[i], &seq[i]);

    int chosen;
    if (st[1] != FileState::Valid && st[2] != FileState::Valid) {
        if (st[1] == FileState::Damaged || st[2] == FileState::Damaged) ConfigClearAll();
        g_pcfConfig = empty_image(CONFIG_SEQ_FIRST);
        chosen = 2;  // so that the first commit writes file 1
    } else {
        if (st[1] == FileState::Valid && st[2] == FileState::Valid)
            chosen = ConfigSeqNewer(seq[2], seq[1]) ? 2 : 1;
        else
            chosen = st[1] == FileState::Valid ? 1 : 2;
        g_pcfConfig = img[chosen];
    }
    int end = 0;
    CONFIG_ASSERT(list_end(g_pcfConfig.data(), CONFIG_FILE_SIZE, &end));
    g_wConfigBufferLength = round_block(end + kEntryHdr);
    std::fill(g_pcfConfig.begin() + g_wConfigBufferLength, g_pcfConfig.end(), 0xFF);
    g_iWhichFpLoaded = chosen;

    int other = chosen == 1 ? 2 : 1;
    if (st[chosen] == FileState::Valid && st[other] == FileState::Damaged) {
        // The repaired file must count as older than the one that survived.
        Image blank = empty_image(seq_prev(rd16(g_pcfConfig.data() + 2)));
        bool opened = false;
        int n = write_image(other, blank, &opened);
        if (!opened) {
            mt_printf("\r\nConfigCommit fp2 Open Error!!! \r\n");
        } else {
            mt_printf("\r\nClear Configfile fp%d, wConfLen=%04x, g_wConfigBufferLength=%04x \r\n", other,
                      static_cast<unsigned>(n) & 0xFFFF, g_wConfigBufferLength);
            msleep(100);
            plat_reboot(RB_AUTOBOOT);
        }
    }
    g_bChanged = false;
    return 0;
}

int _ConfigGetParam(const char* key, char* buf, int size) {
    if (key == nullptr) return CONFIG_NOT_FOUND;
    ensure_loaded();
    int off, esize;
    if (!find_entry(key, &off, &esize)) return CONFIG_NOT_FOUND;
    int kl = g_pcfConfig[off], vl = g_pcfConfig[off + 1];
    if (buf == nullptr || size < vl) return CONFIG_BUF_SMALL;
    std::memcpy(buf, &g_pcfConfig[off + kEntryHdr + kl], vl);
    return CONFIG_OK;
}

int _ConfigAddParam(const char* key, const char* value) {
    ensure_loaded();
    int kl, vl;
    if (!text_len(key, &kl) || !text_len(value, &vl)) return CONFIG_TOO_LONG;
    int end = store_end();
    int need = end + kEntryHdr + kl + 1 + vl + 1 + kEntryHdr;
    if (need > CONFIG_FILE_SIZE) return CONFIG_FULL;
    if (need > g_wConfigBufferLength) g_wConfigBufferLength = round_block(need);
    uint8_t* p = &g_pcfConfig[end];
    p[0] = static_cast<uint8_t>(kl + 1);
    p[1] = static_cast<uint8_t>(vl + 1);
    p[2] = p[3] = 0;
    std::memcpy(p + kEntryHdr, key, kl + 1);
    std::memcpy(p + kEntryHdr + kl + 1, value, vl + 1);
    std::memset(p + kEntryHdr + kl + 1 + vl + 1, 0, kEntryHdr);
    g_bChanged = true;
    return CONFIG_OK;
}

int _ConfigDeleteParam(const char* key) {
    ensure_loaded();
    int off, size;
    if (!find_entry(key, &off, &size)) return CONFIG_NOT_FOUND;
    int len = g_wConfigBufferLength;
    std::memmove(&g_pcfConfig[off], &g_pcfConfig[off + size], len - off - size);
    std::memset(&g_pcfConfig[len - size], 0xFF, size);
    g_bChanged = true;
    return CONFIG_OK;
}

int _ConfigSetParam(const char* key, const char* value) {
    if (key == nullptr) return CONFIG_NOT_FOUND;
    if (value == nullptr) value = "";
    int kl, vl;
    if (!text_len(key, &kl) || !text_len(value, &vl)) return CONFIG_TOO_LONG;
    ensure_loaded();
    int off = 0, size = 0;
    bool found = find_entry(key, &off, &size);
    if (found) {
        const char* old = reinterpret_cast<const char*>(&g_pcfConfig[off + kEntryHdr + g_pcfConfig[off]]);
        if (std::strcmp(old, value) == 0) return CONFIG_OK;
    }
    if (vl == 0) return found ? _ConfigDeleteParam(key) : CONFIG_OK;
    // Room first: a full store keeps the old value.
    int end = store_end() - (found ? size : 0);
    if (end + kEntryHdr + kl + 1 + vl + 1 + kEntryHdr > CONFIG_FILE_SIZE) return CONFIG_FULL;
    if (found) _ConfigDeleteParam(key);
    return _ConfigAddParam(key, value);
}

int ConfigGetParam(const char* key, char* buf, int size) {
    Guard g(g_mtxConfig);
    return _ConfigGetParam(key, buf, size);
}

int ConfigSetParam(const char* key, const char* value) {
    Guard g(g_mtxConfig);
    return _ConfigSetParam(key, value);
}

int ConfigGetParamName(int index, char* buf, int size) {
    Guard g(g_mtxConfig);
    ensure_loaded();
    int end = store_end();
    int n = 1;
    for (int o = kListStart; o < end; n++) {
        int kl = g_pcfConfig[o], vl = g_pcfConfig[o + 1];
        if (n == index) {
            if (buf == nullptr || size < kl) return CONFIG_BUF_SMALL;
            std::memcpy(buf, &g_pcfConfig[o + kEntryHdr], kl);
            return CONFIG_OK;
        }
        o += kEntryHdr + kl + vl;
    }
    return CONFIG_NOT_FOUND;
}

namespace {
// The commit under the store's lock, the watchdog already off.
int commit_locked() {
    if (!g_bChanged || g_iWhichFpLoaded == 0) return 0;
    int target = g_iWhichFpLoaded == 1 ? 2 : 1;
    static Image img;
    img = g_pcfConfig;
    wr16(img.data() + 2, seq_next(rd16(img.data() + 2)));
    seal(img);
    int n = write_image(target, img);
    if (n != CONFIG_FILE_SIZE) {
        std::printf("-ConfigCommit: write error2=%d\n", n);
        std::fflush(stdout);
        return -1;  // the store stays as it is; a later commit tries again
    }
    _ConfigLoadFile();
    return 0;
}
}  // namespace

int ConfigCommit(void) {
    WatchdogPause wd;
    Guard g(g_mtxConfig);
    return commit_locked();
}

int ConfigSetCommit(const char* key, const char* value) {
    WatchdogPause wd;
    int rc;
    {
        Guard g(g_mtxConfig);
        ensure_loaded();
        // What a failure puts back: the buffer, its length and the mark.
        static Image before;
        before = g_pcfConfig;
        const uint16_t len = g_wConfigBufferLength;
        const bool changed = g_bChanged;
        rc = _ConfigSetParam(key, value);
        if (rc == CONFIG_OK) rc = commit_locked();
        if (rc != CONFIG_OK) {
            g_pcfConfig = before;
            g_wConfigBufferLength = len;
            g_bChanged = changed;
        }
    }
    return rc;
}

const char* ConfigResultText(int rc) {
    switch (rc) {
    case CONFIG_OK: return "ok";
    case CONFIG_FULL: return "store full";
    case CONFIG_NOT_FOUND: return "no such key";
    case CONFIG_TOO_LONG: return "too long";
    case CONFIG_BUF_SMALL: return "buffer too small";
    case -1: return "flash write failed";
    default: return "failed";
    }
}

int ConfigLogResult(const char* what, int rc) {
    if (rc != CONFIG_OK) mt_printf("config : %s not stored (%s)\r\n", what, ConfigResultText(rc));
    return rc;
}

int ConfigSetLogged(const char* key, const char* value) {
    return ConfigLogResult(key != nullptr ? key : "(null)", ConfigSetParam(key, value));
}

int ConfigCommitLogged(void) { return ConfigLogResult("settings", ConfigCommit()); }

void ConfigClearAll(void) {
    {
        Guard g(g_mtxConfig);
        Image img = empty_image(CONFIG_SEQ_FIRST);
        write_image(1, img);
        write_image(2, img);
    }
    mt_printf("\r\nReset Clear All\r\n");
    msleep(100);
    plat_reboot(RB_AUTOBOOT);
    std::_Exit(PLAT_EXIT_RESTART);
}

bool ConfigIsSecretKey(const char* key) {
    static constexpr const char* kSecret[] = {"$PWVAL", "FTP_PASSWORD"};
    if (key == nullptr) return false;
    for (const char* k : kSecret)
        if (std::strcmp(key, k) == 0) return true;
    return false;
}
