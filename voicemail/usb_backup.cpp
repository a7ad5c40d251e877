// USB backup of the stored user messages (see usb_backup.h).
#include "voicemail/usb_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "core/board.h"
#include "core/brd_thread.h"
#include "core/dispatch.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "plat/plat.h"
#include "voicemail/mail_compose.h"
#include "voicemail/store_admin.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_chan.h"

pthread_t g_USBThread;

// The USB backup flag that start-up clears (_InitVal).
uint8_t g_usb_flag = 0;

namespace {

constexpr size_t kPiece = 512;
constexpr size_t kStack = 0x10000;
constexpr int kHdrLen = static_cast<int>(sizeof(UsrFileInfo));
constexpr size_t kDestLen = 128;

std::atomic<bool> g_usbRunning{false};  // a run uses the mount point
std::atomic<int> g_usbThreads{0};         // backup threads not ended yet

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

long fd_size(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

void close_synced(int* fd) {
    if (*fd >= 0) {
        fsync(*fd);
        VmFileClose(*fd);
        *fd = -1;
    }
}

// The message's preamble: the path its header names when that is the
// message's own, else (a header naming none, or another message's) the
// first found by its number.
int open_preamble(int msg_fd, int num) {
    char pre[40] = {0};
    if (VmFileSeek(msg_fd, offsetof(UsrFileInfo, preamble), SEEK_SET) < 0 ||
        VmFileRead(msg_fd, sizeof pre, pre) != static_cast<ssize_t>(sizeof pre))
        return -1;
    pre[sizeof pre - 1] = 0;
    if (std::strcmp(pre, "empty") == 0) return -1;
    if (sa_own_preamble(pre, num)) return VmFileOpen(pre, O_RDONLY);
    char path[40];
    std::snprintf(path, sizeof path, "/mnt/nand1/msg/%d.pre", num);
    int fd = VmFileOpen(path, O_RDONLY);
    if (fd >= 0) return fd;
    return sa_find_message(num, true, path) ? VmFileOpen(path, O_RDONLY) : -1;
}

// The names given in this run, as the stick's FAT file system compares
// them (letters in either case are one name).
std::string fat_key(const std::string& path) {
    std::string k = path;
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return k;
}

// A destination not yet given in this run: the name itself, else the name
// with "_2", "_3", ... before ".wav".
bool unique_dest(char* dest, size_t size, const std::set<std::string>& given) {
    const std::string base(dest);
    const size_t dot = base.size() >= 4 ? base.size() - 4 : base.size();
    std::string name = base;
    for (int k = 2; given.count(fat_key(name)) != 0; k++) {
        name = base.substr(0, dot) + "_" + std::to_string(k) + base.substr(dot);
        if (name.size() >= size) return false;
    }
    std::snprintf(dest, size, "%s", name.c_str());
    return true;
}

enum CopyResult { COPY_DONE, COPY_SKIPPED, COPY_STOP };

// One message onto the stick. The file is written under a temporary name
// and renamed over its destination only when complete, so that a full
// stick, a failure or a kill never leaves a partial file under a message's
// name nor costs the older copy of that name.
CopyResult copy_message(int num, const char* path, std::set<std::string>* given) {
    int msg = VmFileOpen(path, O_RDONLY), pre = -1, dst = -1;
    if (msg < 0) return COPY_SKIPPED;
    for (int ch = 0; ch < VSF_CHANNELS; ch++)
        if (std::strncmp(vsf_chan[ch].fname, path, sizeof vsf_chan[ch].fname) == 0)
            mt_printf("notice!!! %s is now being recorded\n", path);
    char dest[kDestLen];
    long msg_len = fd_size(msg) - kHdrLen;
    if (msg_len < 0 || make_DirnFile(msg, dest, sizeof dest) != 0 || !unique_dest(dest, sizeof dest, *given)) {
        mt_printf("%d.usr message header cannot be read, skipped\r\n", num);
        VmFileClose(msg);
        return COPY_SKIPPED;
    }
    long pre_len = 0;
    pre = open_preamble(msg, num);
    if (pre >= 0) {
        pre_len = fd_size(pre);
        if (pre_len < 0) pre_len = 0;
        mt_printf("%d.usr message has %d.pre wave size(%x).... !!\r\n", num, num,
                  static_cast<unsigned>(msg_len + pre_len));
    }
    CopyResult res = COPY_DONE;
    if (qorm_make_usbwav_header(USB_TEMP_FILE, static_cast<uint32_t>(msg_len + pre_len)) != 0) {
        res = COPY_STOP;
    } else if ((dst = VmFileOpen(USB_TEMP_FILE, O_RDWR)) < 0) {
        mt_printf("file open error on %s  %d!!!\r\n", USB_TEMP_FILE, dst);
        res = COPY_STOP;
    } else {
        int r = 1;
        if (pre >= 0) r = copy_data(pre, dst, WAV_HDR_LEN, true, pre_len);
        if (r == 1) r = copy_data(msg, dst, WAV_HDR_LEN + pre_len, false, msg_len);
        if (r == -2) {
            mt_printf("%d.usr message cannot be read, skipped\r\n", num);
            res = COPY_SKIPPED;
        } else if (r != 1 || fsync(dst) != 0) {
            res = COPY_STOP;
        }
    }
    close_synced(&msg);
    close_synced(&pre);
    if (dst >= 0 && VmFileClose(dst) != 0 && res == COPY_DONE) res = COPY_STOP;
    if (res == COPY_DONE && VmFileRename(USB_TEMP_FILE, dest) != 0) {
        mt_printf("file rename error on %s!!!\r\n", dest);
        res = COPY_STOP;
    }
    if (res == COPY_DONE) {
        given->insert(fat_key(dest));
        mt_printf("File backup to USB :: %s\r\n", dest);
    } else {
        VmFileRemove(USB_TEMP_FILE);
    }  // nothing partial stays on the stick
    return res;
}

}  // namespace

void usb_name_text(const char* in, char* out, size_t size) {
    if (size == 0) return;
    size_t n = 0;
    for (; in[n] != 0 && n + 1 < size; n++) {
        unsigned char c = static_cast<unsigned char>(in[n]);
        out[n] = (std::isalnum(c) || c == '#' || c == '+' || c == '-') ? static_cast<char>(c) : '-';
    }
    out[n] = 0;
}

int check_usb_mount(void) {
    FILE* f = std::fopen("/proc/self/mounts", "r");
    if (f == nullptr) return 0;
    char line[128];
    int found = 0;
    while (!found && std::fgets(line, sizeof line, f) != nullptr) {
        size_t n = std::strlen(line);
        bool whole = n > 0 && line[n - 1] == '\n';
        if (whole) line[n - 1] = 0;
        mt_printf("mount :: %s\r\n", line);
        // The stick is what is mounted where the backup writes.
        char src[128], at[128];
        if (std::sscanf(line, "%127s %127s", src, at) == 2 && std::strcmp(at, USB_MOUNT_DIR) == 0) {
            mt_printf("found mount table for /dev/sda\r\n");
            found = 1;
        }
        // A line longer than the buffer: the rest of it is not a new line.
        while (!whole) {
            int c = std::fgetc(f);
            if (c == EOF || c == '\n') break;
        }
    }
    std::fclose(f);
    return found;
}

int make_DirnFile(int fd, char* dest, size_t size) {
    uint8_t h[kHdrLen];
    if (VmFileSeek(fd, 0, SEEK_SET) != 0 || VmFileRead(fd, sizeof h, h) != kHdrLen) return -1;
    char callee[16], caller[16], cli[24];
    change_logical_to_string(le32(h + offsetof(UsrFileInfo, callee_logical)), callee);
    change_logical_to_string(le32(h + offsetof(UsrFileInfo, caller_logical)), caller);
    std::memcpy(cli, h + offsetof(UsrFileInfo, cli), sizeof cli);
    cli[sizeof cli - 1] = 0;
    char dir[16], who[24];
    usb_name_text(callee[0] ? callee : "-", dir, sizeof dir);
    usb_name_text(cli[0] ? cli : caller, who, sizeof who);
    const uint8_t* d = h + offsetof(UsrFileInfo, day);  // day, month, year, weekday, hour, minute, second
    std::string top = std::string(USB_MOUNT_DIR) + "/" + dir;
    struct stat st;
    if (lstat(top.c_str(), &st) != 0) mkdir(top.c_str(), 0777);
    std::snprintf(dest, size, "%s/%4d%02d%02d_%02d%02d%02d_%s.wav", top.c_str(), vs_full_year(d[2]), d[1], d[0], d[4],
                  d[5], d[6], who);
    return 0;
}

int copy_data(int src, int dst, off_t dst_off, bool preamble, long len) {
    if (VmFileSeek(src, preamble ? 0 : kHdrLen, SEEK_SET) < 0 || VmFileSeek(dst, dst_off, SEEK_SET) != dst_off)
        return -1;
    uint8_t buf[kPiece];
    for (long done = 0; done < len;) {
        size_t want = static_cast<size_t>(len - done) < kPiece ? static_cast<size_t>(len - done) : kPiece;
        ssize_t n = VmFileRead(src, want, buf);
        // A source that ends early or fails is not copied as if whole.
        if (n != static_cast<ssize_t>(want)) return -2;
        if (VmFileWrite(dst, want, buf) != static_cast<ssize_t>(want)) return -1;
        done += n;
    }
    return 1;
}

int qorm_make_usbwav_header(const char* path, uint32_t voice_len) {
    int fd = VmFileOpen(path, VM_OPEN_CREATE);
    if (fd < 0) {
        mt_printf("qorm_make_usbwav_header :: file creation error(%d) on %s\r\n", fd, path);
        return -1;
    }
    uint8_t h[WAV_HDR_LEN];
    qorm_web_make_wav_header(h, voice_len);
    bool ok = VmFileWrite(fd, sizeof h, h) == static_cast<ssize_t>(sizeof h);
    ok = fsync(fd) == 0 && ok;
    VmFileClose(fd);
    return ok ? 0 : -1;
}

int check_usb_storage(void) {
    FILE* f = std::fopen("/proc/scsi/usb-storage", "r");
    if (f == nullptr) {
        mt_printf("file open fail!!\r\n");
        return 1;
    }
    std::fclose(f);
    return 0;
}

uint8_t usb_backup_run(void) {
    mt_printf("\r\n\r\nStart voice message backup to USB memory\r\n");
    plat_usb_mount("/dev/sda", USB_MOUNT_DIR);
    plat_usb_mount("/dev/sda1", USB_MOUNT_DIR);
    uint8_t code = USB_FAILED;
    if (check_usb_mount() == 0) {
        mt_printf("\n\nUSB mount fail :: insert USB memory to the USB port or check USB memory with FAT filesystem\r\n");
    } else {
        char cwd[128];
        if (getcwd(cwd, sizeof cwd) == nullptr) cwd[0] = 0;
        mt_printf("\n\n1. current Directory : %s\r\n", cwd);
        int copied = 0, skipped = 0;
        bool stopped = false;
        std::set<std::string> given;
        for (int n = SA_FIRST_MESSAGE; g_oboard_type == 1 && !stopped && n <= SA_LAST_MESSAGE; n++) {
            char path[40];
            if (!sa_find_message(n, false, path)) continue;
            switch (copy_message(n, path, &given)) {
                case COPY_DONE: copied++; break;
                case COPY_SKIPPED: skipped++; break;
                case COPY_STOP: stopped = true; break;
            }
        }
        sync();
        sync();
        mt_printf("%d files were copyed to USB memory\r\n\r\n", copied);
        if (skipped > 0) mt_printf("%d messages could not be read\r\n", skipped);
        if (stopped) mt_printf("backup stopped: the USB memory cannot be written\r\n");
        mt_printf("umount start !!!\r\n");
        plat_usb_umount(USB_MOUNT_DIR);
        msleep(1000);
        check_usb_mount();
        mt_printf("\n\nFinished voice message backup to USB memory\r\n\r\n\r\n");
        code = stopped ? USB_FAILED : USB_DONE;
    }
    // The stick is unmounted: a command that follows the event starts a
    // new run rather than finding this one still going.
    g_usbRunning = false;
    send_event_to_tarn(0, USB_EV_BACKUP, 1, &code);
    return code;
}

void* UsbBackupThread(void*) {
    setthreadname("UsbBackupThread");
    usb_backup_run();
    delthreadname(0);
    g_usbRunning = false;
    g_usbThreads--;
    return nullptr;
}

int usb_backup_running(void) { return g_usbThreads.load() > 0 ? 1 : 0; }

int qorm_usb_backup(void) {
    bool idle = false;
    if (!g_usbRunning.compare_exchange_strong(idle, true)) {
        // Two runs would share the mount point.
        mt_printf("USB backup is running already\r\n");
        return 1;
    }
    g_usbThreads++;
    if (brd_thread_create(&g_USBThread, "UsbBackupThread", 0, kStack, true, UsbBackupThread, nullptr) != 0) {
        g_usbThreads--;
        g_usbRunning = false;
    }
    return 1;
}
