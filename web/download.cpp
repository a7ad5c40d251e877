// Download and upgrade engine (see download.h).
#include "web/download.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/board.h"
#include "core/config.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "core/registration.h"
#include "voicemail/vm_store.h"
#include "web/bundle.h"
#include "web/ftp_client.h"
#include "web/rom_archive.h"
#include "web/tftp_client.h"
#include "web/web_services.h"

// Receives upgrade archives and voice files from web uploads and TFTP and hands them to the
// installers. A start function claims the engine and prepares a staged file and a buffer, chunks
// pass through _DownloadProcessChunk into that file, and a terminator installs the result and
// releases the engine. The globals here describe the one running download; g_iDownloadOwner and
// g_bDownloading together tell whose it is. A refused name or missing space does not stop the
// transfer: flags are set, the data is still taken in, and the terminator returns the matching
// code.
uint8_t g_bMemFull = 0;
uint8_t g_bInvalidDownFile = 0;
// -1 means that no target is open. claim refuses a new download otherwise, so close_target must
// put it back to -1.
int g_iRawFlashFd = -1;
char acUpgradeFileName[128];
uint8_t* g_poDownloadBuffer = nullptr;
uint8_t* g_poData = nullptr;
uint32_t g_dwBytesReadIntoBuffer = 0;
uint32_t g_dwTotalBytesRead = 0;
int iTest = 0;
// Becomes 1 once the last chunk is stored, before the terminator runs, so it tells about the
// transfer and not about the installation.
uint8_t g_bLastDownloadStatus = 0;
// Code of the image: up to three characters and a NUL. When empty, the name check accepts any
// plain name of two or more characters.
char FTP_ROM_FILENAME[4] = {0, 0, 0, 0};
// 1 while a download (web, TFTP or FTP) owns the board: watched by the web
// server, the main loop and the console.
std::atomic<uint8_t> g_bDownloading{0};

namespace {

// Who started the running download: the TFTP thread and the web uploads
// never share the staging buffer or the target.
enum DlOwner { DL_NONE = 0, DL_WEB = 1, DL_TFTP = 2 };
std::mutex g_muDownload;  // start and end of a download
int g_iDownloadOwner = DL_NONE;

#define DL_TRACE(...)                          \
    do {                                       \
        if (tr3_Flag) mt_printf(__VA_ARGS__);  \
    } while (0)

void default_sec_sleep(void) { sleep(1); }
void default_await_restart(void) {
    for (;;) sleep(1);
}

long long free_bytes(const char* dir) {
    long kib = QORM_DiskFreeSize(dir);
    return kib > 0 ? static_cast<long long>(kib) * 1024 : 0;
}

// Removes every regular file of "/home" whose name matches the mask.
void mask_file_delete(const char* mask) {
    DIR* d = opendir("/home");
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        if (!dl_mask_match(e->d_name, mask)) continue;
        std::string path = std::string("/home/") + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) unlink(path.c_str());
    }
    closedir(d);
}

// A name stays a name: no directory part, no parent directory.
bool plain_name(const char* name) {
    return name[0] != 0 && std::strchr(name, '/') == nullptr && std::strcmp(name, "..") != 0 &&
           std::strcmp(name, ".") != 0;
}

// A number of digits from `p` up to the first '.': its value, or -1 when a
// character before the '.' is not a digit or there are more than 127.
long digits_to_dot(const char* p) {
    long v = 0;
    int n = 0;
    for (; *p != 0 && *p != '.'; p++, n++) {
        if (!std::isdigit(static_cast<unsigned char>(*p)) || n >= 127) return -1;
        // Stops growing once it has reached 100000, so a long run of digits cannot overflow and
        // still lies far above the limits 255 and 72: 1000000000 ends as 100000.
        if (v < 100000) v = v * 10 + (*p - '0');
    }
    return v;
}

bool ends_with_nocase(const char* name, const char* a, const char* b) {
    size_t n = std::strlen(name);
    if (n < 3) return false;
    const char* t = name + n - 3;
    return vurez_stricmp(t, a) == 0 || vurez_stricmp(t, b) == 0;
}

// Buffer and counters of a download that starts now.
bool start_buffer(void) {
    g_poDownloadBuffer = static_cast<uint8_t*>(std::calloc(1, DL_BUFFER_SIZE));
    if (g_poDownloadBuffer == nullptr) return false;
    g_dwBytesReadIntoBuffer = 0;
    g_dwTotalBytesRead = 0;
    g_poData = g_poDownloadBuffer;
    return true;
}

void free_buffer(void) {
    std::free(g_poDownloadBuffer);
    g_poDownloadBuffer = nullptr;
    g_poData = nullptr;
    g_dwBytesReadIntoBuffer = 0;
}

void close_target(void) {
    if (g_iRawFlashFd >= 0) {
        fsync(g_iRawFlashFd);
        usleep(100);
        close(g_iRawFlashFd);
    }
    g_iRawFlashFd = -1;
}

void end_state(void) {
    // Callers close the target and free the buffer first, because the descriptor is merely
    // forgotten here. The owner and the flag change together under the mutex, so claim and
    // owned_by do not see half an ending.
    std::lock_guard<std::mutex> l(g_muDownload);
    acUpgradeFileName[0] = 0;
    g_iRawFlashFd = -1;
    g_bInvalidDownFile = 0;
    g_iDownloadOwner = DL_NONE;
    g_bDownloading = 0;
}

// Opens the staged target (or none without space) and starts the download;
// the caller holds the claim. 1, or 0 when the target or buffer failed.
uint8_t open_download(const char* start_text, const char* open_text, const char* null_text, const char* name) {
    // Without space nothing is opened and g_iRawFlashFd stays -1. The buffer and the flag are
    // still set up, so the transfer runs and its data is dropped.
    if (!g_bMemFull) {
        g_iRawFlashFd = open(acUpgradeFileName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (g_iRawFlashFd < 0) return 0;
    }
    if (!start_buffer()) {
        close_target();
        unlink(acUpgradeFileName);
        return 0;
    }
    g_bDownloading = 1;
    if (!g_bMemFull) {
        DL_TRACE("%s", start_text);
        watchdog_disable();
        DL_TRACE(open_text, name);
    } else {
        DL_TRACE(null_text, name);
    }
    return 1;
}

// Claims the engine for a new download: false while one runs or a target
// is still open. The target and buffer belong to the claimer until the
// download ends (end_state).
bool claim(int owner) {
    std::lock_guard<std::mutex> l(g_muDownload);
    if (g_iDownloadOwner == DL_WEB && !g_bDownloading) {
        // The web server closed the connection of an unfinished upload (it
        // clears the download flag then): that download is abandoned.
        close_target();
        free_buffer();
        if (acUpgradeFileName[0] != 0) unlink(acUpgradeFileName);
        acUpgradeFileName[0] = 0;
        g_bInvalidDownFile = 0;
        g_iDownloadOwner = DL_NONE;
    }
    if (g_bDownloading || g_iDownloadOwner != DL_NONE || g_iRawFlashFd != -1) return false;
    // A start that fails after this must call unclaim, because end_state is reached only by
    // downloads that ran.
    g_iDownloadOwner = owner;
    return true;
}

void unclaim(void) {
    std::lock_guard<std::mutex> l(g_muDownload);
    g_iDownloadOwner = DL_NONE;
}

bool owned_by(int owner) {
    std::lock_guard<std::mutex> l(g_muDownload);
    // Both parts count: when the web server has cleared the flag, the owner is still DL_WEB, yet
    // the upload no longer runs. The next claim then cleans up what it left.
    return g_iDownloadOwner == owner && g_bDownloading;
}

uint8_t rom_download_start(const char* source, const char* name, int owner) {
    iTest = 0;
    if (name == nullptr || name[0] == 0) return 0;
    if (!claim(owner)) return 0;
    char mask[16];
    std::snprintf(mask, sizeof mask, "??%s*", FTP_ROM_FILENAME);
    g_bInvalidDownFile = 0;
    if (plain_name(name) && dl_mask_match(name, mask)) {
        if (FTP_ROM_FILENAME[0] != 0) mask_file_delete(mask);
    } else {
        g_bInvalidDownFile = 1;
    }
    DL_TRACE("Compared File Name [%d][%s][%s]\r\n", g_bInvalidDownFile, name, mask);
    std::snprintf(acUpgradeFileName, sizeof acUpgradeFileName, "%s", DL_STAGE_ROM);
    // A TFTP download announces no length.
    const long long length = std::strcmp(source, "TFTP") == 0 ? 0 : g_iContentLength.load();
    const long long free_home = free_bytes("/home/http");
    DL_TRACE("g_iContentLength[%lld], H[%lld]\r\n", length, free_home);
    // The space must exceed the announced length. For TFTP the length is 0, so only a disk without
    // free space sets the flag.
    g_bMemFull = free_home > length ? 0 : 1;
    unlink(acUpgradeFileName);
    uint8_t r = open_download("_DownloadInitialize\r\n", "File Open Sucess for upgrading [%s]\r\n",
                              "NULL File Open Sucess for upgrading [%s]\r\n", name);
    if (!r) {
        acUpgradeFileName[0] = 0;
        unclaim();
    }
    DL_TRACE("BOOL _DownloadInitialize [%d][%d][%s]\r\n", g_iRawFlashFd, int(g_bDownloading.load()), name);
    return r;
}

uint8_t voice_download_start(const char* name, uint32_t number) {
    if (name == nullptr || name[0] == 0) return 0;
    if (!claim(DL_WEB)) return 0;
    close_target();
    free_buffer();
    const long long length = g_iContentLength.load();
    const long long free_home = free_bytes("/home/http");
    if ((number >= 31 && number <= 33) || (number >= 41 && number <= 43)) {
        const long long nf1 = free_bytes("/mnt/nand1/msg"), nf2 = free_bytes("/mnt/nand2");
        DL_TRACE("g_iContentLength[%lld], H[%lld], Nf1[%lld], Nf2[%lld]\r\n", length, free_home / 1024,
                 nf1 / 1024, nf2 / 1024);
        // A greeting needs room twice: in /home/http for the staged upload and, with 2 MiB
        // (2097152 bytes) to spare, in one of the two voice stores. For 1000000 bytes, one store
        // must have more than 3097152 bytes free.
        g_bMemFull = (length < free_home && (length + 2097152 < nf1 || length + 2097152 < nf2)) ? 0 : 1;
    } else {
        DL_TRACE("g_iContentLength[%lld], H[%lld]\r\n", length, free_home);
        g_bMemFull = length < free_home ? 0 : 1;
    }
    g_bInvalidDownFile = _HttpCheckVsfFileName(name, number) ? 0 : 1;
    DL_TRACE("Check Vsf File Name [%d][%s][%u]\r\n", g_bInvalidDownFile, name, number);
    std::snprintf(acUpgradeFileName, sizeof acUpgradeFileName, "%s", DL_STAGE_VOICE);
    unlink(acUpgradeFileName);
    DL_TRACE("pcFilename [%s]\r\n", acUpgradeFileName);
    uint8_t r = open_download("downloadInit\r\n", "Normal File Open Sucess for upgrading [%s]\r\n", "Null Download Init [%s]\r\n", name);
    if (!r) {
        acUpgradeFileName[0] = 0;
        unclaim();
    }
    return r;
}

}  // namespace

// Secsleep and _RomDownFromTarv wait through these two pointers, so both waits can be replaced.
// The default restart wait never returns.
void (*g_pfDownloadSecSleep)(void) = default_sec_sleep;
void (*g_pfDownloadAwaitRestart)(void) = default_await_restart;

// An equality test, not an ordering: 0 for equal, -1 for all else. Null and empty strings equal
// nothing, not even each other.
int vurez_stricmp(const char* a, const char* b) {
    if (a == nullptr || b == nullptr || a[0] == 0 || b[0] == 0) return -1;
    if (std::strlen(a) != std::strlen(b)) return -1;
    for (; *a; a++, b++)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return -1;
    return 0;
}

bool dl_mask_match(const char* name, const char* mask) {
    if (name == nullptr || mask == nullptr || mask[0] == 0) return false;
    for (size_t i = 0; mask[i] != 0; i++) {
        if (mask[i] == '*') return true;
        if (name[i] == 0) return false;
        if (mask[i] == '?') continue;
        if (std::tolower(static_cast<unsigned char>(mask[i])) != std::tolower(static_cast<unsigned char>(name[i])))
            return false;
    }
    return true;
}

// The number selects the rule: 1 to 3 prompt bundles such as AB38E0001.rom, 31 to 33 greeting
// bundles such as SGTYPE2.rom, 11 to 13 single prompts, 41 to 43 single greetings. Other numbers
// need only a plain name.
uint8_t _HttpCheckVsfFileName(const char* name, uint32_t number) {
    if (name == nullptr || !plain_name(name)) return 0;
    char mask[32];
    switch (number) {
    case 1: case 2: case 3:
        std::snprintf(mask, sizeof mask, "%s????.rom", "??38E");
        return dl_mask_match(name, mask) ? 1 : 0;
    case 31: case 32: case 33:
        std::snprintf(mask, sizeof mask, "%sTYPE?.rom", "SG");
        return dl_mask_match(name, mask) ? 1 : 0;
    // 12.wav and 12.ppt pass, 256.wav does not, and in 12wav the w is no digit.
    case 11: case 12: case 13: {
        if (std::strlen(name) < 3 || !ends_with_nocase(name, "wav", "ppt")) return 0;
        long v = digits_to_dot(name);
        return (v >= 0 && v <= 255) ? 1 : 0;
    }
    case 41: case 42: case 43: {
        if (std::strlen(name) < 3 || !ends_with_nocase(name, "wav", "sys")) return 0;
        const char* p = name;
        // The set prefix is optional, but a prefix other than 1 to 3 is refused. 2_12.wav is read
        // from its third character and gives 12.
        if (name[1] == '_') {
            if (name[0] < '1' || name[0] > '3') return 0;
            p = name + 2;
        }
        long v = digits_to_dot(p);
        return (v >= 0 && v <= 72) ? 1 : 0;
    }
    default:
        return 1;
    }
}

void _HttpChangeFileName(char* out, const char* name, uint32_t) {
    std::snprintf(out, 128, "%s/%s", "/home/http", name ? name : "");
}

uint8_t _DownloadInitialize(const char* source, const char* name) {
    const bool tftp = source != nullptr && std::strcmp(source, "TFTP") == 0;
    return rom_download_start(tftp ? "TFTP" : "HTTP", name, tftp ? DL_TFTP : DL_WEB);
}

uint8_t _NormalFileDownloadInit(const char* name, uint32_t number) { return voice_download_start(name, number); }

// The caller has already put length bytes at g_poData, so it must check the room beforehand. Less
// than DL_WRITE_SIZE just waits; otherwise one full block is written, or everything on the last
// chunk. With a block of 65536, 65000 waiting bytes and a chunk of 2000 make 67000: 65536 go to
// the file and 1464 move to the front of the buffer.
uint8_t _DownloadProcessChunk(uint32_t length, uint8_t last) {
    g_dwTotalBytesRead += length;
    g_dwBytesReadIntoBuffer += length;
    g_poData += length;
    if (g_dwBytesReadIntoBuffer > 0 && (last || g_dwBytesReadIntoBuffer >= DL_WRITE_SIZE)) {
        const uint32_t amount = last ? g_dwBytesReadIntoBuffer : DL_WRITE_SIZE;
        if (!g_bMemFull) {
            ssize_t w = write(g_iRawFlashFd, g_poDownloadBuffer, amount);
            if (w != static_cast<ssize_t>(amount)) return 0;
        }
        g_dwBytesReadIntoBuffer -= amount;
        std::memmove(g_poDownloadBuffer, g_poDownloadBuffer + amount, g_dwBytesReadIntoBuffer);
        g_poData = g_poDownloadBuffer + g_dwBytesReadIntoBuffer;
        iTest += int(amount);
        DL_TRACE("Download File [%d] Write[%u] \r\n", iTest, amount);
    }
    return 1;
}

// Returns 1 installed, 0 archive refused, -1 name refused, 3 no space. The target is closed before
// DeMergeFile gets its name, and end_state comes last because it erases that name.
int32_t _DownloadTerminate(void) {
    close_target();
    free_buffer();
    int32_t r;
    if (g_bInvalidDownFile) {
        unlink(acUpgradeFileName);
        r = -1;
    } else if (g_bMemFull) {
        r = 3;
    } else {
        r = DeMergeFile("/home/http", acUpgradeFileName, 1) == 1 ? 1 : 0;
    }
    end_state();
    return r;
}

// Routes the staged file by upload number. A refused name gives -1 and a failed transfer 0, in
// that order of precedence. Missing space follows, as 3 for prompts and 2 for greetings. Otherwise
// the installer's own result is returned, including 4 for a refused WAV file.
int32_t _NormalFileDownTerminate(int status, uint32_t number, const char* name) {
    close_target();
    free_buffer();
    const char* target = acUpgradeFileName;
    int32_t r;
    auto removed = [&](bool text) {
        unlink(target);
        if (text) DL_TRACE("remove original file[%s]\r\n", target);
    };
    if (g_bInvalidDownFile) {
        unlink(target);
        r = -1;
    } else if (status == 0) {
        DL_TRACE("Download Fail\r\n");
        removed(true);
        r = 0;
    } else if (number >= 11 && number <= 13) {
        if (g_bMemFull) {
            r = 3;
        } else {
            DL_TRACE("VSF_IndPpMsgProcess\r\n");
            r = VSF_IndPptMsgProcess(int(number), name, target);
            removed(true);
        }
    } else if (number >= 41 && number <= 43) {
        if (g_bMemFull) {
            r = 2;
        } else {
            // The process replaces the greeting only once the new one is
            // checked and written: the old one stays when it fails.
            DL_TRACE("VSF_IndSgMsgProcess\r\n");
            r = VSF_IndSgMsgProcess(int(number), name, target);
            removed(true);
        }
    } else if (number >= 31 && number <= 33) {
        if (g_bMemFull) {
            r = 2;
        } else {
            r = VSF_SystemGreetingUpProcess(int(number), target);
            removed(false);
        }
    } else {
        if (g_bMemFull) {
            r = 3;
        } else {
            DL_TRACE("remove all files in %s Prompt Directory\r\n",
                     number == 1 ? "First" : number == 2 ? "Second" : "Third");
            r = VSFPromptProcess(int(number), target);
            if (r != 0) send_prompt_version_event();
            removed(true);
        }
    }
    end_state();
    return r;
}

uint8_t _IsValidAppImage(void) {
    if (acUpgradeFileName[0] == 0) return 0;
    // This is more than a test: it is the same DeMergeFile call that _DownloadTerminate makes.
    // Only 1 means yes.
    return static_cast<uint8_t>(DeMergeFile("/home/http", acUpgradeFileName, 1));
}

int _UpgradeClearSettings(void) {
    int r = ConfigSetParam("UPGRADE", "NO");
    // Each step runs only if the one before succeeded, so a failure skips the commit and its code
    // is the one returned.
    for (const char* k : {"UPGR_METHOD", "UPGR_MODE", "UPGR_SERV", "UPGR_FILENAME"})
        if (r == CONFIG_OK) r = ConfigSetParam(k, "");
    if (r == CONFIG_OK) r = ConfigCommit();
    if (r != CONFIG_OK) mt_printf("Upgrade done, but its settings (UPGRADE, UPGR_*) could not be stored: %d\r\n", r);
    return r;
}

// ---- The web path ----

uint8_t _UploadRunning(void) { return owned_by(DL_WEB) ? 1 : 0; }

void _DownloadAbortUpload(void) {
    // Does nothing once the flag is down; claim then removes the remains before the next download.
    if (!owned_by(DL_WEB)) return;
    DL_TRACE("Download aborted: the upload's connection closed\r\n");
    close_target();
    free_buffer();
    if (acUpgradeFileName[0] != 0) unlink(acUpgradeFileName);
    g_bLastDownloadStatus = 0;
    end_state();
}

// Returns 1 to go on, -1 for a refused chunk, and on the last chunk the terminator's result. An
// upload runs from a chunk with DL_FLAG_FIRST to one with DL_FLAG_LAST; a single chunk may carry
// both flags.
int32_t _UploadCallback(uint32_t type, uint32_t number, const char* filename, uint8_t flags,
                        const uint8_t* data, uint32_t len) {
    if (filename == nullptr) {
        DL_TRACE("pchFilename is NULL\r\n");
        return -1;
    }
    if (data == nullptr) {
        DL_TRACE("poData is NULL\r\n");
        return -1;
    }
    const bool first = flags & DL_FLAG_FIRST, last = flags & DL_FLAG_LAST;
    // The browser's name: its last component only.
    const char* base = filename;
    // Both separators count, since some browsers send a full path: C:\x\12.wav becomes 12.wav.
    for (const char* p = filename; *p; p++)
        if (*p == '/' || *p == '\\') base = p + 1;
    bool started = false;
    if (first) {
        if (g_bDownloading) return -1;  // another download runs
        char name[128];
        std::snprintf(name, sizeof name, "%s", base);
        if (type == DL_TYPE_VOICE) {
            DL_TRACE("Normal Download Start %s \r\n", name);
            started = _NormalFileDownloadInit(name, number) == 1;
        } else {
            DL_TRACE("Romfile Download Start %s \r\n", name);
            started = _DownloadInitialize("HTTP", name) == 1;
        }
        // A target that could not be made: nothing is stored, and the last
        // chunk is answered as a failure.
        if (!started) return last ? 0 : 1;
    } else if (g_bDownloading && !owned_by(DL_WEB)) {
        return -1;  // the running download is not this upload's
    }
    if (!owned_by(DL_WEB)) return last ? 0 : 1;  // its download never started
    // A chunk must fit the 2 KiB beyond the 64 KiB that wait to be written.
    uint8_t stored = 0;
    // The waiting bytes are at most DL_BUFFER_SIZE, so the subtraction does not wrap. A chunk that
    // does not fit is not copied at all and fails the upload.
    if (len <= uint32_t(DL_BUFFER_SIZE) - g_dwBytesReadIntoBuffer) {
        if (len > 0) std::memcpy(g_poData, data, len);
        stored = _DownloadProcessChunk(len, last ? 1 : 0);
    }
    if (stored && last) {
        DL_TRACE("Download Result is Success [%d] \r\n", g_bInvalidDownFile);
        iTest = 0;
        g_bLastDownloadStatus = 1;
        return type == DL_TYPE_VOICE ? _NormalFileDownTerminate(1, number, base) : _DownloadTerminate();
    }
    // A failure ends the download at once, even in the middle. The remaining chunks then find no
    // owner and are answered with 1, and the last one with 0.
    if (!stored) {
        DL_TRACE("Download Result is Fail [%d] \r\n", last ? 1 : 0);
        g_bLastDownloadStatus = 0;
        return type == DL_TYPE_VOICE ? _NormalFileDownTerminate(0, number, base) : _DownloadTerminate();
    }
    return 1;
}

void _UpgradeInit(void) { HttpFileUploadRegister(_UploadCallback); }

// ---- The TFTP path ----

namespace {

// One attempt of either variant.
uint8_t tftp_attempt(uint32_t server, const char* file_name, bool with_crc) {
    if (file_name == nullptr || !plain_name(file_name)) {
        DL_TRACE("Tftp file name refused [%s]\r\n", file_name ? file_name : "");
        return 0;
    }
    char local[128];
    std::snprintf(local, sizeof local, "KQ%s____,rom", file_name);
    if (_DownloadInitialize("TFTP", local) == 0) return 0;
    TftpHandle* h = TftpOpen(server, file_name);
    if (h == nullptr) {
        if (!with_crc) DL_TRACE("Error opening TFTP connection\r\n");
        _DownloadTerminate();
        return 0;
    }
    int32_t result = 0;
    while (g_bDownloading) {
        int n = with_crc ? TftpReadWithCRC(h, g_poData, 2048) : TftpRead(h, g_poData, 2048);
        if (n == 0) {
            result = _DownloadTerminate();
            break;
        }
        // Each block is marked as last, so it is written at once and the next read starts at the
        // front of the buffer again.
        if (!_DownloadProcessChunk(uint32_t(n), 1)) {
            result = _DownloadTerminate();  // the archive check refuses the partial file
            break;
        }
    }
    if (result == 1 && with_crc) TftpUpgradeOK(h);
    TftpClose(h);
    return result == 1 ? 1 : 0;
}

std::string config_value(const char* key) {
    char buf[100];
    if (ConfigGetParam(key, buf, sizeof buf) != 0) return {};
    buf[sizeof buf - 1] = 0;
    return buf;
}

}  // namespace

uint8_t _DownloadImageToFlashWithCRC(uint32_t server, const char* file_name) {
    return tftp_attempt(server, file_name, true);
}

uint8_t _TftpDownloadImageToFlash(uint32_t server, const char* file_name) {
    return tftp_attempt(server, file_name, false);
}

void _DownloadRemoveStaged(void) {
    // Must not run during a download, because the fixed staged names are deleted whoever uses
    // them. Names are collected first and removed afterwards, so the folder does not change while
    // it is read.
    std::vector<std::string> staged = {DL_STAGE_ROM, DL_STAGE_VOICE, FTPUP_STAGE_PROMPT};
    if (DIR* d = opendir("/home")) {
        while (dirent* e = readdir(d))
            if (fnmatch(FTPUP_STAGE_ARCHIVE_MASK, e->d_name, 0) == 0)
                staged.push_back(std::string("/home/") + e->d_name);
        closedir(d);
    }
    for (const std::string& path : staged) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        mt_printf("Download: removed [%s] of an interrupted download or upgrade\r\n", path.c_str());
        unlink(path.c_str());
    }
    MergeFileRemoveParts();
}

void Secsleep(int n) {
    for (int i = 0; i < n; i++) g_pfDownloadSecSleep();
}

void* _RomDownFromTarv(void*) {
    setthreadname("tftpdown");
    std::string server, file;
    const std::string code(FTP_ROM_FILENAME, strnlen(FTP_ROM_FILENAME, 3));
    const std::string serv_key = config_value("UPGR_SERV"), name_key = config_value("UPGR_FILENAME");
    // The configured server is used only when the mode is FIXED and a server is set. Otherwise
    // TARVIPADDRESS or the built-in address applies, and the file is the image code.
    if (config_value("UPGR_MODE") == "FIXED" && !serv_key.empty()) {
        server = serv_key;
        file = name_key.empty() ? code : name_key;
    } else {
        server = config_value("TARVIPADDRESS");
        if (server.empty()) server = "10.10.10.1";
        file = code;
    }
    // No image code since the start: the name the upgrade command gave.
    if (file.empty()) file = name_key;
    if (file.empty()) {
        mt_printf("%06ld Tftp upgrade: no file to fetch (no image code, no UPGR_FILENAME)\r\n",
                  long(vm_timer_ticks.load()));
        watchdog_enable();
        return nullptr;
    }
    const uint32_t addr = inet_addr(server.c_str());
    DL_TRACE("from [TARV Address is %s] start!! \r\n", server.c_str());
    bool ok = false;
    for (int i = 0; i < DL_TFTP_ATTEMPTS && !ok; i++) {
        if (_DownloadImageToFlashWithCRC(addr, file.c_str()) == 1)
            ok = true;
        else
            Secsleep(DL_TFTP_RETRY_SECONDS);
    }
    bool short_pause = false;
    if (!ok) {
        if (_IsValidAppImage() != 1) {
            watchdog_enable();
            return nullptr;
        }
        short_pause = true;
    }
    // Done before the restart, so that UPGRADE is not still set when the unit comes up.
    _UpgradeClearSettings();
    g_bDownloading = 0;
    DL_TRACE(" Download complete!! %s \r\n", server.c_str());
    if (short_pause)
        usleep(10);
    else
        Secsleep(1);
    DL_TRACE("_RomDownFromTarv\r\n");
    watchdog_force_on();
    g_watchdog = 0;
    // With the default wait the thread stays here until the unit restarts.
    g_pfDownloadAwaitRestart();
    return nullptr;
}
