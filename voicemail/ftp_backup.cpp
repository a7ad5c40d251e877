/*
 * Copies a station's voice messages to an FTP server and deletes them on command. Command 170
 * lists the messages into a free slot, and one client thread then connects, works through the FTP
 * dialogue and sends each message over its own passive data connection. A slot's cState hands it
 * from one side to the other: the command fills every field before setting it to connect, and the
 * thread clears every field before setting it to free. Within a slot, step selects the awaited
 * reply and dState tells whether message data is flowing. Each ending that can still reach the
 * server sends QUIT with TRUE or FALSE, so the server learns whether the transfer was complete.
 */
#include "voicemail/ftp_backup.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/board.h"
#include "core/callid_set.h"
#include "core/config.h"
#include "core/brd_thread.h"
#include "core/dispatch.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "core/netident.h"
#include "core/tarn_handlers.h"
#include "voicemail/g711.h"
#include "voicemail/store_admin.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_chan.h"
#include "voicemail/vsf_handlers.h"

FTPCliSock gsFTPCliSock[FTPCLI_SLOTS];
uint8_t g_bSpBackupFtpClientRunning = 0;
__attribute__((weak)) std::atomic<uint8_t> tr2_Flag{0};

// Each row pairs the reply awaited at a step with the command sent once it arrives: after "220"
// comes USER, after "331" PASS. Row 5 has no command because its "150" starts the data transfer
// instead.
const FtpCliCmd FtpCli_Cmds[FTPCLI_STEPS] = {
    {0, "220", "USER"}, {1, "331", "PASS"}, {2, "230", "TYPE"}, {3, "200", "PASV"},
    {4, "227", "STOR"}, {5, "150", nullptr}, {6, "226", "QUIT"}, {7, "220", nullptr},
};

namespace {

// These are row numbers of FtpCli_Cmds, so a change in the table's order has to be made here as
// well.
constexpr int kStepPasv = 3, kStepStor = 4, kStepData = 5, kStepQuit = 6, kStepDone = 7;
constexpr const char* kPartitionDirs[4] = {"/mnt/nand21", "/mnt/nand22", "/mnt/nand31", "/mnt/nand32"};
bool gbFtpCliWorking = true;
// A slot filled wakes the client thread; with every slot free it sleeps.
// Never destroyed: the detached thread may still wait on it at exit.
BrdWakeGate& g_ftpCliGate = *new BrdWakeGate;

#define FTPCLI_TRACE(slot, fmt, ...)                                                             \
    do {                                                                                         \
        if (tr2_Flag.load())                                                                     \
            mt_printf("\r\n%06ld %d] " fmt "\r\n", static_cast<long>(vm_timer_ticks.load()), (slot), \
                      ##__VA_ARGS__);                                                            \
    } while (0)

void close_fd(int32_t* fd) {
    // The -1 makes a second call do nothing, so clearing paths may overlap without closing a
    // number that has since been reused.
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

// The reply's first word equals the awaited code.
bool reply_is(const char* reply, const char* code) {
    // The whole word has to match: "226 Transfer complete" answers to "226", while "2260" or
    // "226-" does not.
    size_t n = std::strcspn(reply, " ");
    return n == std::strlen(code) && std::strncmp(reply, code, n) == 0;
}

// Sends the line now in the control buffer and traces it (the password
// masked).
bool send_line(int slot, const char* prefix_trace) {
    FTPCliSock& s = gsFTPCliSock[slot];
    int32_t last = 0;
    // The buffer is sent first and the trace text built afterwards, so masking never touches what
    // goes out. A null prefix suppresses the trace.
    bool ok = Send_CtrlMsg_NonBlock(slot, &last) == 1;
    char shown[FTPCLI_CTRL_BUF];
    if (std::strncmp(s.ctrl_buf, "PASS ", 5) == 0)
        std::snprintf(shown, sizeof shown, "PASS %s", FTP_PASSWORD_MASK);
    else
        std::snprintf(shown, sizeof shown, "%.*s", static_cast<int>(std::strcspn(s.ctrl_buf, "\r\n")), s.ctrl_buf);
    if (prefix_trace != nullptr) FTPCLI_TRACE(slot, "%s%s", prefix_trace, shown);
    return ok;
}

// Every ending: QUIT TRUE once the server confirmed the last message, else
// QUIT FALSE; sent whatever the outcome.
void send_ending_quit(int slot, bool confirmed, const char* prefix_trace = "") {
    FTPCliSock& s = gsFTPCliSock[slot];
    s.step = kStepQuit;
    // TRUE needs both the server's confirmation of the last message and an index that has reached
    // the count. With 3 messages and index 2 the answer is FALSE even if confirmed is set.
    bool all = confirmed && s.file_count > 0 && s.file_index >= s.file_count;
    std::snprintf(s.ctrl_buf, sizeof s.ctrl_buf, "%s %s\r\n", FtpCli_Cmds[kStepQuit].command, all ? "TRUE" : "FALSE");
    // The result is ignored, because the callers clear the slot next in any case.
    send_line(slot, prefix_trace);
    s.step = kStepDone;
}

void set_tos(int fd) {
    // DSCP fills the upper six bits of the TOS byte, hence the factor 4: 46 becomes 184.
    int tos = g_ucDSCP * 4;
    setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
}

bool is_usr_name(const char* n, size_t* stem) {
    size_t l = std::strlen(n);
    // A bare ".usr" is refused too, so stem is at least 1 on success.
    if (l <= 4 || std::strcmp(n + l - 4, ".usr") != 0) return false;
    *stem = l - 4;
    return true;
}

// The message number of a ".usr" name as the store writes it, -1 for any
// other name.
int message_number(const char* n, size_t stem) {
    // Accepts one to four digits without a leading zero: "0" gives 0 and "12" gives 12, while
    // "007" and "12a" give -1. Anything above VS_MAX_MESSAGE is refused as well.
    if (stem == 0 || stem > 4 || (stem > 1 && n[0] == '0')) return -1;
    int v = 0;
    for (size_t i = 0; i < stem; i++) {
        if (n[i] < '0' || n[i] > '9') return -1;
        v = v * 10 + (n[i] - '0');
    }
    return v <= VS_MAX_MESSAGE ? v : -1;
}

int bytewise(const dirent** a, const dirent** b) { return std::strcmp((*a)->d_name, (*b)->d_name); }

// Names of a directory in byte-wise order, walked from the last to the
// first; fn returns false to stop.
template <typename Fn>
void walk_down(const char* dir, Fn fn) {
    dirent** list = nullptr;
    // The names are collected before the first call of fn, so fn may delete files during the walk.
    // The order is by bytes, not by number: 9.usr comes before 100.usr, and that before 10.usr. A
    // directory that cannot be read gives no calls.
    int n = scandir(dir, &list, nullptr, bytewise);
    if (n < 0) return;
    bool go = true;
    for (int i = n - 1; i >= 0; i--) {
        // After fn has asked to stop, the loop still runs on to free the remaining entries.
        if (go) go = fn(list[i]->d_name);
        std::free(list[i]);
    }
    std::free(list);
}

// Reads the header fields a scan needs: callee text (6 bytes at 0), the
// preamble path (40 bytes at 44) and the flag byte (at 131).
bool read_head(const char* path, char callee[7], char preamble[41], uint8_t* flag) {
    int fd = VmFileOpen(path, O_RDONLY);
    if (fd < 0) return false;
    UsrFileInfo h;
    std::memset(&h, 0, sizeof h);
    ssize_t r = VmFileRead(fd, sizeof h, &h);
    VmFileClose(fd);
    // A file too short for the callee text is refused. A longer but incomplete header is accepted,
    // and the parts it lacks read as zero because h was cleared first.
    if (r < 6) return false;
    std::memcpy(callee, h.callee, 6);
    callee[6] = 0;
    if (preamble) {
        std::memcpy(preamble, h.preamble, 40);
        preamble[40] = 0;
    }
    // The flag is the byte at offset 131, so it exists only when at least 132 bytes were read.
    if (flag) *flag = r >= 132 ? h.flag : 0;
    return true;
}

bool same_station(const char callee[7], const char* station) { return std::strncmp(callee, station, 6) == 0; }

bool has_preamble(const char* p) { return p[0] != 0 && std::strcmp(p, "empty") != 0; }

void reset_slot_fields(FTPCliSock& s) {
    // Closes nothing, so a caller with open descriptors must close them first. It also leaves
    // cState, server_ip and file_names alone, which qorm_send_msg_to_vp relies on.
    s.kind = s.set = s.conn_fail = 0;
    s.ctrl_sock = s.data_sock = s.open_fd = -1;
    s.dState = FTPCLI_D_NONE;
    s.step = -1;
    s.stamp = 0;
    s.port = 0;
    s.file_index = s.file_count = 0;
    s.header_sent = s.preamble = 0;
    s.peer_closed = 0;
    ftp_reply_reset(&s.reply);
}

}  // namespace

// ---- slots ----

void Initialize_SpBackup_FtpCli(void) {
    for (FTPCliSock& s : gsFTPCliSock) {
        reset_slot_fields(s);
        s.server_ip = 0;
        s.cState = FTPCLI_C_FREE;
    }
}

void SpBackup_MarkSlotsIdle(void) {
    for (FTPCliSock& s : gsFTPCliSock) {
        s.dState = FTPCLI_D_NONE;
        s.step = -1;
        s.cState = FTPCLI_C_FREE;
    }
}

int ftp_clisock_state(int slot) {
    if (slot < 0 || slot >= FTPCLI_SLOTS) return 0;
    return static_cast<int>(gsFTPCliSock[slot].cState.load());
}

void Clear_SpBackup_FtpCli(int slot) {
    // The descriptors have to be closed before reset_slot_fields overwrites their numbers with -1.
    FTPCliSock& s = gsFTPCliSock[slot];
    close_fd(&s.ctrl_sock);
    close_fd(&s.data_sock);
    close_fd(&s.open_fd);
    reset_slot_fields(s);
    s.cState = FTPCLI_C_FREE;  // last: the slot is free for the main loop
}

void SpBackup_Init_FtpCli(int slot) {
    FTPCliSock& s = gsFTPCliSock[slot];
    close_fd(&s.ctrl_sock);
    s.kind = s.set = s.conn_fail = 0;
    s.server_ip = 0;
    s.port = 0;
    s.file_index = s.file_count = 0;
    s.stamp = 0;
    s.step = -1;
    s.cState = FTPCLI_C_FREE;
}

// ---- time base ----

void SpBackup_Set_CurrnetTime(uint32_t* stamp) { *stamp = ftp_centiseconds(); }
bool CheckTimeOut(uint32_t stamp, uint32_t cs) { return ftp_timed_out(stamp, cs); }
// The pause between two passes of the client thread, 10000 microseconds or 10 ms.
void Sleep_1us_Base(void) { usleep(10000); }

// ---- command 170 ----

int FindEmptyPlace(uint32_t server_ip) {
    for (const FTPCliSock& s : gsFTPCliSock) {
        // One transfer per server at a time: any slot in use for the same address refuses the new
        // request, even when others are free.
        if (s.cState.load() != FTPCLI_C_FREE && s.server_ip.load() == server_ip) {
            mt_printf(" **** Server Duplicated ****\r\n");
            return -1;
        }
    }
    for (int i = 0; i < FTPCLI_SLOTS; i++) {
        if (gsFTPCliSock[i].cState.load() == FTPCLI_C_FREE) {
            mt_printf("EmptyPlace[%d]\r\n", i);
            return i;
        }
    }
    return -1;
}

int qorm_get_usr_file_list(uint8_t slot, const char* station) {
    // Returns the number of names written to the slot, 0 for a slot out of range or another board
    // type.
    if (slot >= FTPCLI_SLOTS || g_oboard_type != 1) return 0;
    FTPCliSock& s = gsFTPCliSock[slot];
    int count = 0;
    for (const char* dir : kPartitionDirs) {
        walk_down(dir, [&](const char* name) {
            size_t stem = 0;
            if (!is_usr_name(name, &stem)) return true;
            // A name without room in the list is left out.
            if (stem >= FTPCLI_NAME_LEN) return true;
            char path[300];
            std::snprintf(path, sizeof path, "%s/%s", dir, name);
            char callee[7];
            uint8_t flag = 0;
            if (!read_head(path, callee, nullptr, &flag)) return true;
            // A message still being recorded is not complete yet, so it is left out of the list.
            for (const VsfChan& c : vsf_chan) {
                if (std::strncmp(c.fname, path, sizeof c.fname) == 0) {
                    mt_printf("notice!!! %s is now being recorded\n", path);
                    return true;
                }
            }
            // Only messages of this station with a flag byte of 0 are taken.
            if (flag != 0 || !same_station(callee, station)) return true;
            std::memcpy(s.file_names[count], name, stem);
            s.file_names[count][stem] = 0;
            // Returning false at the limit ends the walk of this directory; the check after the
            // walk then ends the loop over the partitions.
            return ++count < FTPCLI_MAX_FILES;
        });
        if (count >= FTPCLI_MAX_FILES) break;
    }
    return count;
}

int qorm_get_sp_file_list(uint8_t, uint8_t) { return 0; }

int qorm_send_msg_to_vp(uint8_t channel, uint8_t* cmd) {
    if (cmd == nullptr) return -1;
    const uint16_t len = static_cast<uint16_t>(cmd[1] << 8 | cmd[2]);
    // The elements start after the command byte and the two-byte length. Missing or short ones
    // count as 0 in the values below.
    const uint8_t* ies = cmd + 3;
    // An element counts only with a value as long as it needs.
    auto value = [&](uint8_t code, int need) -> const uint8_t* {
        const uint8_t* p = search_ie(ies, code, len);
        return (p != nullptr && p[1] >= need) ? p + 2 : nullptr;
    };
    const uint8_t* e6 = value(6, 2);
    const uint8_t* e1 = value(1, 2);
    const uint8_t* e4 = value(4, 4);
    const uint8_t* e5 = value(5, 2);
    const uint8_t* e15 = value(15, 2);
    const uint8_t kind = e6 ? e6[0] : 0, set = e6 ? e6[1] : 0;
    const uint16_t station = e1 ? static_cast<uint16_t>(e1[0] << 8 | e1[1]) : 0;
    const uint32_t server = e4 ? (uint32_t(e4[0]) << 24 | uint32_t(e4[1]) << 16 | uint32_t(e4[2]) << 8 | e4[3]) : 0;
    const uint16_t port = e5 ? static_cast<uint16_t>(e5[0] << 8 | e5[1]) : 0;
    char text[8] = "";
    if (kind == 1) change_physical_to_string(station, text);

    // The slot is still marked free while the list is built, so the client thread leaves it alone.
    int slot = FindEmptyPlace(server);
    int count = 0;
    if (slot >= 0) {
        count = kind == 1 ? qorm_get_usr_file_list(static_cast<uint8_t>(slot), text)
                          : qorm_get_sp_file_list(static_cast<uint8_t>(slot), set);
    }
    if (count > 0) {
        FTPCliSock& s = gsFTPCliSock[slot];
        // The reset keeps file_names, so the list gathered just before survives. It has to come
        // before the assignments that follow, since it would clear them.
        reset_slot_fields(s);
        s.kind = kind;
        s.set = set;
        s.server_ip = server;
        std::memset(&s.server_addr, 0, sizeof s.server_addr);
        s.server_addr.sin_family = AF_INET;
        // server arrives in host order and is converted, while g_local_ip is in network order
        // already and is copied as it is.
        s.server_addr.sin_addr.s_addr = htonl(server);
        s.server_addr.sin_port = htons(port);
        std::memset(&s.local_addr, 0, sizeof s.local_addr);
        s.local_addr.sin_family = AF_INET;
        s.local_addr.sin_addr.s_addr = g_local_ip;
        // Each slot has its own local port, the base plus the slot number, so parallel transfers
        // do not ask for the same one.
        s.local_addr.sin_port = htons(static_cast<uint16_t>(FTPCLI_LOCAL_PORT + slot));
        s.port = port;
        s.file_index = 0;
        s.file_count = count;
        // The client thread starts on the slot as soon as it sees this state, so nothing of the
        // slot may be written after it.
        s.cState = FTPCLI_C_CONNECT;  // last
    }
    brd_wake_kick(&g_ftpCliGate);
    // The event is a chain of code, length and value: kind and set, station, six bytes of
    // g_macaddr, the two bytes of element 15 as received, and the result.
    uint8_t ev[VP_TRANSFER_EVENT_LEN] = {6, 2, kind, set, 1, 2, uint8_t(station >> 8), uint8_t(station), 14, 6};
    std::memcpy(ev + 10, g_macaddr, 6);
    ev[16] = 15;
    ev[17] = 2;
    ev[18] = e15 ? e15[0] : 0;
    ev[19] = e15 ? e15[1] : 0;
    ev[20] = 7;
    ev[21] = 1;
    // 1 means that a transfer was queued. 2 covers the other cases alike: no free slot, a server
    // already in use, or no messages found.
    ev[22] = count > 0 ? 1 : 2;
    send_event_to_tarn(channel, VP_TRANSFER_EVENT, sizeof ev, ev);
    return 0;
}

// ---- command 171 ----

int qorm_delete_vp_msg(uint8_t channel, uint8_t* cmd, uint16_t len) {
    if (cmd == nullptr) return -1;
    const uint8_t* body = cmd + 3;
    // The first element has to be a station of at least two bytes that lies wholly within len.
    // Without this check a damaged command could select the wrong messages for deletion.
    if (len < 4 || body[0] > 127 || body[1] < 2 || 2 + body[1] > len) {
        // Nothing is deleted; the control board still learns the memory state.
        mt_printf("ug: no station in the command, nothing deleted\r\n");
        if (mem_full_check_after_delete(channel) == 0) turnoff_memfull_led();
        return -1;
    }
    char station[8];
    change_physical_to_string(static_cast<uint16_t>(body[2] << 8 | body[3]), station);
    const uint8_t* e25 = search_ie(body, 25, len);
    // Element 25 names the one message to keep: the bytes 01 2C give 300, so 300.usr stays.
    // Without it the name becomes 65535.usr, which has more digits than message_number accepts, so
    // no stored message is spared.
    const unsigned keep = (e25 != nullptr && e25[1] >= 2) ? unsigned(e25[2] << 8 | e25[3]) : 65535u;
    char kept[16];
    std::snprintf(kept, sizeof kept, "%u.usr", keep);
    mt_printf("ug fname from tarne: %s\r\n", kept);
    for (const char* dir : kPartitionDirs) {
        walk_down(dir, [&](const char* name) {
            size_t stem = 0;
            if (!is_usr_name(name, &stem)) return true;
            if (std::strcmp(name, kept) == 0) {
                mt_printf("ug: %s, msg: %s\r\n", kept, name);
                return true;
            }
            char path[300];
            std::snprintf(path, sizeof path, "%s/%s", dir, name);
            char callee[7], pre[41];
            if (!read_head(path, callee, pre, nullptr) || !same_station(callee, station)) return true;
            const int num = message_number(name, stem);
            // A message being recorded is skipped, as its file is still being written. Names that
            // are not store numbers cannot be asked about this way and go on to the removal.
            if (num >= 0 && vsf_recording_of(-1, 1, 0, static_cast<uint16_t>(num), -1) >= 0) {
                mt_printf("notice!!! %s is now being recorded, not deleted\r\n", path);
                return true;
            }
            // The preamble is named only in the message's header, which read_head has already
            // copied. It is removed only when sa_own_preamble accepts it for this message number.
            if (has_preamble(pre) && sa_own_preamble(pre, num)) VmFileRemove(pre);
            VmFileRemove(path);
            return true;
        });
    }
    // Runs even if nothing matched, so the control board gets the memory state after each command.
    if (mem_full_check_after_delete(channel) == 0) turnoff_memfull_led();
    return 0;
}

// ---- client thread ----

uint16_t SpBackup_GetPasvDataPort(const char* reply) {
    uint32_t ip = 0;
    uint16_t port = 0;
    // Only the port is used; SpBackup_InitDataSocket takes the address from the control
    // connection's server. 0 means that the reply could not be read.
    return ftp_pasv_address(reply, &ip, &port) ? port : 0;
}

uint8_t Send_CtrlMsg_NonBlock(int slot, int32_t* last) {
    FTPCliSock& s = gsFTPCliSock[slot];
    const size_t total = std::strlen(s.ctrl_buf);
    size_t sent = 0;
    SpBackup_Set_CurrnetTime(&s.stamp);
    for (;;) {
        ssize_t r = _HttpSafeSend(s.ctrl_sock, s.ctrl_buf + sent, total - sent, MSG_DONTWAIT);
        if (last) *last = static_cast<int32_t>(r);
        if (r > 0) {
            sent += static_cast<size_t>(r);
            // The time limit restarts with every piece sent, so it measures a standstill and not
            // the whole transmission.
            SpBackup_Set_CurrnetTime(&s.stamp);
            if (sent >= total) return 1;
            continue;
        }
        if (total == 0) return 1;
        if (!Is_Connected(s.ctrl_sock) || CheckTimeOut(s.stamp, FTPCLI_WAIT_CS)) return 0;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
        // Waits up to 10 ms for room in the socket instead of spinning; the checks above then run
        // again.
        pollfd p{s.ctrl_sock, POLLOUT, 0};
        poll(&p, 1, 10);
    }
}

uint8_t Send_Data_NonBlock(int slot, int32_t length) {
    FTPCliSock& s = gsFTPCliSock[slot];
    // A length beyond the buffer is refused. 0 skips the loop and counts as sent.
    if (length < 0 || length > FTPCLI_DATA_BUF) return 0;
    size_t sent = 0;
    const size_t total = static_cast<size_t>(length);
    SpBackup_Set_CurrnetTime(&s.stamp);
    while (sent < total) {
        ssize_t r = _HttpSafeSend(s.data_sock, s.data_buf + sent, total - sent, MSG_DONTWAIT);
        if (r > 0) {
            sent += static_cast<size_t>(r);
            SpBackup_Set_CurrnetTime(&s.stamp);
            continue;
        }
        // A data connection the server has dropped takes no more bytes.
        if (!Is_Connected(s.ctrl_sock) || !Is_Connected(s.data_sock) || CheckTimeOut(s.stamp, FTPCLI_WAIT_CS))
            return 0;
        if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return 0;
        pollfd p{s.data_sock, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    return 1;
}

uint8_t DataFileCheck(int slot) {
    FTPCliSock& s = gsFTPCliSock[slot];
    // Each message needs its own header, so the mark left by the previous one is cleared here.
    s.header_sent = 0;
    static constexpr const char* kDirs[5] = {"/mnt/nand1/msg", "/mnt/nand21", "/mnt/nand22", "/mnt/nand31",
                                             "/mnt/nand32"};
    if (s.file_index < 0 || s.file_index >= FTPCLI_MAX_FILES) return 0;
    char entry[FTPCLI_NAME_LEN];
    std::memcpy(entry, s.file_names[s.file_index], sizeof entry);
    entry[FTPCLI_NAME_LEN - 1] = 0;
    // The directories are tried in this order and the first one holding the name wins. msg_path
    // keeps that choice for the later reads.
    for (const char* d : kDirs) {
        std::snprintf(s.msg_path, sizeof s.msg_path, "%s/%s.usr", d, entry);
        int fd = VmFileOpen(s.msg_path, O_RDONLY);
        if (fd < 0) continue;
        std::memset(s.preamble_path, 0, sizeof s.preamble_path);
        // Offset 44 of the header holds the preamble's path. The word "empty" there means that the
        // message has none and its own audio follows the header directly.
        if (VmFileSeek(fd, 44, SEEK_SET) == 44) VmFileRead(fd, sizeof s.preamble_path, s.preamble_path);
        VmFileClose(fd);
        s.preamble_path[sizeof s.preamble_path - 1] = 0;
        s.preamble = std::strcmp(s.preamble_path, "empty") == 0 ? 0 : 1;
        return 1;
    }
    s.msg_path[0] = 0;
    FTPCLI_TRACE(slot, "No File Exists");
    return 0;
}

uint8_t SpBackup_InitDataSocket(int slot, uint16_t port) {
    FTPCliSock& s = gsFTPCliSock[slot];
    // Same server as the control connection; only the port comes from the PASV reply.
    s.data_addr = s.server_addr;
    s.data_addr.sin_port = htons(port);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 1;
    int sndbuf = 1024;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    set_tos(fd);
    // From the control connection's own address: the server refuses a data
    // connection from any other ("425 ... foreign address").
    if (!ftp_bind_as_control(fd, s.ctrl_sock) || !ftp_set_nonblock(fd)) {
        close(fd);
        return 1;
    }
    SpBackup_Set_CurrnetTime(&s.stamp);
    int r = connect(fd, reinterpret_cast<const sockaddr*>(&s.data_addr), sizeof s.data_addr);
    // The socket does not block, so connect usually reports EINPROGRESS and the wait decides. Only
    // success sets FTPCLI_D_SEND, which lets SpBackup_ClientPass start sending data.
    if (r == 0 || (errno == EINPROGRESS && ftp_wait_connected(fd, s.stamp, FTPCLI_WAIT_CS, nullptr))) {
        s.data_sock = fd;
        s.dState = FTPCLI_D_SEND;
        FTPCLI_TRACE(slot, "Set dState == FTPCLI_D_SEND");
        return 0;
    }
    close(fd);
    s.dState = FTPCLI_D_NONE;
    FTPCLI_TRACE(slot, "Fail to data connection");
    return 1;
}

void SpBackup_CmdProcess(int slot) {
    FTPCliSock& s = gsFTPCliSock[slot];
    char line[FTPCLI_CTRL_BUF];
    // Handles one reply per call. A reply left from an earlier read is used before the socket is
    // read again, so several arriving together are taken one by one.
    if (!ftp_reply_next(&s.reply, line, sizeof line)) {
        char in[FTPCLI_CTRL_BUF];
        int room = ftp_reply_room(&s.reply);
        ssize_t n = recv(s.ctrl_sock, in, static_cast<size_t>(room < FTPCLI_CTRL_BUF ? room : FTPCLI_CTRL_BUF),
                         MSG_DONTWAIT);
        if (n > 0) ftp_reply_feed(&s.reply, in, static_cast<int>(n));
        // The close is only noted here, because replies received before it still have to be
        // handled; the slot is cleared once no complete reply remains.
        if (n == 0) s.peer_closed = 1;
        if (!ftp_reply_next(&s.reply, line, sizeof line)) {
            if (n <= 0 && (s.peer_closed || !Is_Connected(s.ctrl_sock))) {
                FTPCLI_TRACE(slot, "No Received Control Msg, Not Connected, Clear_SpBackup_FtpCli");
                Clear_SpBackup_FtpCli(slot);
            }
            return;
        }
    }
    std::snprintf(s.ctrl_buf, sizeof s.ctrl_buf, "%s", line);
    if (s.step < 0 || s.step >= FTPCLI_STEPS) {
        Clear_SpBackup_FtpCli(slot);
        return;
    }
    const FtpCliCmd& row = FtpCli_Cmds[s.step];
    const bool match = reply_is(line, row.expect);
    if (!match) {
        // The server's 226 for a message comes here at the PASV step (every
        // message after the first); any other answer to a message ends the
        // transfer.
        const bool after_message = s.file_index > 0;
        // For the first message any answer to TYPE leads to PASV, even one other than "200". Later
        // messages need the "226", which shows that the server has stored the previous one.
        if (s.step == kStepPasv && (!after_message || reply_is(line, "226"))) {
            std::snprintf(s.ctrl_buf, sizeof s.ctrl_buf, "%s\r\n", FtpCli_Cmds[kStepPasv].command);
            if (!send_line(slot, "Not Match, ")) {
                FTPCLI_TRACE(slot, "Error: Send Control Message, Clear_SpBackup_FtpCli");
                send_ending_quit(slot, false);
                Clear_SpBackup_FtpCli(slot);
                return;
            }
            // This branch returns before the step++ at the end, so it moves on to the PASV reply
            // itself.
            s.step = kStepStor;
            return;
        }
        send_ending_quit(slot, false, "Not Match, Clear_SpBackup_FtpCli, ");
        Clear_SpBackup_FtpCli(slot);
        return;
    }
    // The "150" shows that the server is ready for the data. The step stays here while data flows,
    // so an error reply in the meantime does not match and ends the transfer with QUIT FALSE.
    if (s.step == kStepData) {
        if (DataFileCheck(slot)) {
            FTPCLI_TRACE(slot, "DataFileCheck == TRUE");
            uint8_t r = SpBackup_InitDataSocket(slot, s.port);
            FTPCLI_TRACE(slot, "SpBackup_InitDataSocket %d", r);
            if (r != 0) {
                FTPCLI_TRACE(slot, "bAckMsg %02X, Clear_SpBackup_FtpCli", 1);
                Clear_SpBackup_FtpCli(slot);
            }
        } else {
            FTPCLI_TRACE(slot, "DataFileCheck == FALSE");
            send_ending_quit(slot, false);
            FTPCLI_TRACE(slot, "bAckMsg %02X, Clear_SpBackup_FtpCli", 1);
            Clear_SpBackup_FtpCli(slot);
        }
        return;
    }
    if (s.step == kStepQuit) {
        // The server confirmed the last message.
        send_ending_quit(slot, true);
        Clear_SpBackup_FtpCli(slot);
        return;
    }
    if (s.step == kStepDone) {
        Clear_SpBackup_FtpCli(slot);
        return;
    }
    switch (s.step) {
    case 0:
        ftp_user_line(s.ctrl_buf, sizeof s.ctrl_buf, g_macaddr);
        break;
    case 1:
        ftp_pass_line(s.ctrl_buf, sizeof s.ctrl_buf);
        break;
    case 2:
        std::snprintf(s.ctrl_buf, sizeof s.ctrl_buf, "%s %s\r\n", row.command, "I");
        break;
    case kStepPasv:
        std::snprintf(s.ctrl_buf, sizeof s.ctrl_buf, "%s\r\n", row.command);
        break;
    case kStepStor: {
        // The reply lists the port as its last two numbers: 195,80 means 195 * 256 + 80 = 50000.
        uint16_t port = SpBackup_GetPasvDataPort(line);
        if (port == 0) {
            send_ending_quit(slot, false, "Not Match, Clear_SpBackup_FtpCli, ");
            Clear_SpBackup_FtpCli(slot);
            return;
        }
        s.port = port;
        const uint16_t w = g_wslot.load();
        const uint8_t* wb = reinterpret_cast<const uint8_t*>(&w);
        char remote[32];
        // The two bytes of g_wslot are joined in memory order, the first as the high one: 01 02
        // gives 258. Message 12 is then stored as 12_258.pcm.
        std::snprintf(remote, sizeof remote, "%s_%d%s", s.file_names[s.file_index], wb[0] << 8 | wb[1], ".pcm");
        std::snprintf(s.ctrl_buf, sizeof s.ctrl_buf, "%s %s\r\n", row.command, remote);
        break;
    }
    default:
        break;
    }
    const bool ok = send_line(slot, "");
    if (s.step == 1) {
        // The password leaves no copy behind in the slot.
        std::memset(s.ctrl_buf, 0, sizeof s.ctrl_buf);
    }
    if (!ok) {
        FTPCLI_TRACE(slot, "Error: Send Control Message, Clear_SpBackup_FtpCli");
        send_ending_quit(slot, false);
        Clear_SpBackup_FtpCli(slot);
        return;
    }
    // The step advances only after the command went out, so it always names the reply still
    // awaited.
    s.step++;
}

int32_t FTPHeaderDataRead(int slot) {
    FTPCliSock& s = gsFTPCliSock[slot];
    int fd = VmFileOpen(s.msg_path, O_RDONLY);
    FTPCLI_TRACE(slot, "Header Read [%s]", s.msg_path);
    if (fd < 0) return -1;
    // The header goes to data_buf for sending. open_fd is then set to the audio that follows it,
    // so the next reads continue from there.
    ssize_t n = VmFileRead(fd, sizeof(UsrFileInfo), s.data_buf);
    VmFileClose(fd);
    close_fd(&s.open_fd);
    if (std::strcmp(s.preamble_path, "empty") == 0) {
        s.preamble = 0;
        // Without a preamble the message's own audio comes next, so the file is reopened and moved
        // past the header already read.
        s.open_fd = VmFileOpen(s.msg_path, O_RDONLY);
        if (s.open_fd >= 0) VmFileSeek(s.open_fd, sizeof(UsrFileInfo), SEEK_SET);
    } else {
        s.preamble = 1;
        // A failed open is not reported here: open_fd stays negative, and the next FtpCliDataRead
        // returns -1 and ends the transfer.
        s.open_fd = VmFileOpen(s.preamble_path, O_RDONLY);
    }
    return static_cast<int32_t>(n);
}

int32_t FtpCliDataRead(int slot) {
    FTPCliSock& s = gsFTPCliSock[slot];
    if (s.open_fd < 0) return -1;
    ssize_t n = VmFileRead(s.open_fd, FTPCLI_DATA_BUF, s.data_buf);
    // Outside the µ-law nation the stored audio is converted, so the server receives µ-law from
    // every board. The header takes another path and is never converted.
    if (n > 0 && g_nation != NATION_ULAW) ConvertAtoUlawBuf(s.data_buf, static_cast<size_t>(n));
    return static_cast<int32_t>(n);
}

namespace {

void data_failed(int slot, const char* what) {
    FTPCliSock& s = gsFTPCliSock[slot];
    FTPCLI_TRACE(slot, "%s", what);
    s.dState = FTPCLI_D_NONE;
    send_ending_quit(slot, false);
    // The slot is free after this, so callers have to return without touching it again.
    Clear_SpBackup_FtpCli(slot);
}

bool send_block(int slot, int32_t n) {
    // A count of 0 or less has nothing to send and is no failure.
    if (n <= 0 || Send_Data_NonBlock(slot, n)) return true;
    data_failed(slot, "Fail Data Send, Clear_SpBackup_FtpCli");
    return false;
}

}  // namespace

uint8_t SpBackup_DataControl(int slot) {
    FTPCliSock& s = gsFTPCliSock[slot];
    if (s.data_sock < 0) return 0;
    if (!s.header_sent) {
        int32_t n = FTPHeaderDataRead(slot);
        // A header cut short would shift all that follows it in the remote file, so anything but
        // the full size ends the transfer.
        if (n != static_cast<int32_t>(sizeof(UsrFileInfo)) || !Send_Data_NonBlock(slot, n)) {
            data_failed(slot, "Header Sent Error, Clear_SpBackup_FtpCli");
            return 0;
        }
        s.header_sent = 1;
        // Each call sends at most one block, so several slots advance in turn. A message goes out
        // as header, then preamble if it has one, then its own audio.
        return 1;
    }
    int32_t n = FtpCliDataRead(slot);
    // The end of the preamble is not the end of the message: the source changes to the message
    // file past its header, and reading goes on in the same call. Clearing preamble makes the next
    // 0 count as the real end.
    if (n == 0 && s.preamble) {
        close_fd(&s.open_fd);
        s.preamble = 0;
        s.open_fd = VmFileOpen(s.msg_path, O_RDONLY);
        if (s.open_fd >= 0) VmFileSeek(s.open_fd, sizeof(UsrFileInfo), SEEK_SET);
        n = FtpCliDataRead(slot);
        FTPCLI_TRACE(slot, "Get Next Usr File");
    }
    if (n > 0) return send_block(slot, n) ? 1 : 0;
    if (n < 0) {
        data_failed(slot, "Data Read Fail or End of FTP, Clear_SpBackup_FtpCli");
        return 0;
    }
    // The message is sent whole.
    close_fd(&s.open_fd);
    // In passive mode the closing of the data connection marks the end of the file for the server,
    // which then answers with "226".
    close_fd(&s.data_sock);
    s.file_index++;
    FTPCLI_TRACE(slot, "Get Next File Sent[%d], Total[%d]", s.file_index, s.file_count);
    s.dState = FTPCLI_D_NONE;
    if (s.file_index < s.file_count) {
        // That "226" does not match the "200" of this row, and the branch for replies that do not
        // match in SpBackup_CmdProcess turns it into the next PASV.
        s.step = kStepPasv;  // the server's 226 leads to the next PASV
    } else {
        // QUIT TRUE follows once the server has confirmed the last message.
        FTPCLI_TRACE(slot, "Data Read Fail or End of FTP, Clear_SpBackup_FtpCli");
        s.step = kStepQuit;
    }
    return 1;
}

void SpBackup_ClientPass(void) {
    for (int i = 0; i < FTPCLI_SLOTS; i++) {
        FTPCliSock& s = gsFTPCliSock[i];
        if (s.cState.load() != FTPCLI_C_CONNECT) continue;
        // Each failed try raises conn_fail, so a server gets two attempts and the slot is given up
        // on the following pass.
        if (s.conn_fail >= 2) {
            FTPCLI_TRACE(i, "FTP CLI Fail!!");
            Clear_SpBackup_FtpCli(i);
            continue;
        }
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) {
            s.conn_fail++;
            continue;
        }
        // A port still held (TIME_WAIT) fails the bind: the system then
        // picks one.
        bind(fd, reinterpret_cast<const sockaddr*>(&s.local_addr), sizeof s.local_addr);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        set_tos(fd);
        if (!ftp_set_nonblock(fd)) {
            close(fd);
            s.conn_fail++;
            continue;
        }
        // The stamp must be fresh before connect, because the wait for the connection measures its
        // time limit from it.
        SpBackup_Set_CurrnetTime(&s.stamp);
        int r = connect(fd, reinterpret_cast<const sockaddr*>(&s.server_addr), sizeof s.server_addr);
        if (r == 0 || (errno == EINPROGRESS && ftp_wait_connected(fd, s.stamp, FTPCLI_WAIT_CS, nullptr))) {
            s.ctrl_sock = fd;
            s.step = 0;
            // Text left from an earlier connection must not be taken for the new server's
            // greeting, which step 0 waits for.
            ftp_reply_reset(&s.reply);
            s.cState = FTPCLI_C_CONTROL;
            FTPCLI_TRACE(i, "set cState to FTPCLI_C_CONTROL");
        } else {
            close(fd);
            s.conn_fail++;
            FTPCLI_TRACE(i, "retry control socket connect");
        }
    }
    // Replies are handled before data, so a data connection opened here can send its header in the
    // same pass. The state is tested again below because a slot may have been cleared meanwhile.
    for (int i = 0; i < FTPCLI_SLOTS; i++)
        if (gsFTPCliSock[i].cState.load() == FTPCLI_C_CONTROL) SpBackup_CmdProcess(i);
    for (int i = 0; i < FTPCLI_SLOTS; i++)
        if (gsFTPCliSock[i].cState.load() == FTPCLI_C_CONTROL && gsFTPCliSock[i].dState == FTPCLI_D_SEND)
            SpBackup_DataControl(i);
}

void* _SpBackupFtpClientThread(void*) {
    setthreadname("_SpBackupFtpClientThread");
    Initialize_SpBackup_FtpCli();
    while (gbFtpCliWorking) {
        // Read before the slots are scanned: a slot filled between the scan and the wait then
        // counts as a new wake-up and is not slept through.
        const uint64_t seen = brd_wake_seen(&g_ftpCliGate);
        bool busy = false;
        for (const FTPCliSock& s : gsFTPCliSock)
            if (s.cState.load() != FTPCLI_C_FREE) busy = true;
        if (!busy) {
            // Nothing queued: the thread sleeps until command 170 fills a slot.
            brd_wake_wait(&g_ftpCliGate, seen, 1000);
            continue;
        }
        SpBackup_ClientPass();
        Sleep_1us_Base();
    }
    return nullptr;
}

int SpBackupFtpClientStart(void) {
    // The flag is set only when the thread was created, so a later call tries again after a
    // failure. The result is 0 either way, so callers have to look at the flag.
    if (g_bSpBackupFtpClientRunning) return 0;
    pthread_t t;
    if (brd_thread_create(&t, "_SpBackupFtpClientThread", 0, 192 * 1024, true, _SpBackupFtpClientThread,
                          nullptr) == 0)
        g_bSpBackupFtpClientRunning = 1;
    return 0;
}
