// Composition of the voice-message e-mail: WAV export header, MIME text,
// attachment streaming and base64.
#include "voicemail/mail_compose.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/board.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "voicemail/email_queue.h"
#include "voicemail/smtp_client.h"
#include "voicemail/vm_store.h"
#include "web/web_services.h"

char sndBuffer[MAIL_SND_BUF];
const char* const str_month[12] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                   "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

namespace {

uint8_t read_buf[MAIL_READ_BUF];
char tmpBuffer[MAIL_TMP_BUF];
char g_stuffBuffer[2 * MAIL_SND_BUF + 1];

constexpr const char* kWeekday[7] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr const char* kMonth[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
static_assert(base64_encoded_size(MAIL_BLOCK) <= MAIL_TMP_BUF, "a block's text fits");
static_assert(MAIL_BLOCK % 57 == 0, "blocks are whole base64 lines");

long tick() { return static_cast<long>(vm_timer_ticks.load()); }
bool trace() { return tr1_Flag.load() != 0; }

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Month and weekday out of their ranges show the first name of the table.
int month_index(uint8_t m) { return (m >= 1 && m <= 12) ? m - 1 : 0; }
int wday_index(uint8_t w) { return w <= 6 ? w : 0; }

void year_text(uint8_t yy, char out[8]) {
    std::snprintf(out, 8, yy < 90 ? "20%02d" : "19%02d", yy % 100);
}

// Copies a composed text into dst, stuffed for the DATA phase.
int stuff_into(const char* text, int len, char* dst, size_t dst_size) {
    bool start = true;
    int n = mail_dot_stuff(text, len, g_stuffBuffer, sizeof g_stuffBuffer, &start);
    if (static_cast<size_t>(n) >= dst_size) n = static_cast<int>(dst_size) - 1;
    std::memcpy(dst, g_stuffBuffer, static_cast<size_t>(n));
    dst[n] = 0;
    return n;
}

// Reads exactly len bytes unless the file fails or ends: the count read,
// or -1 when nothing could be read.
ssize_t read_full(int fd, uint8_t* buf, size_t len) {
    size_t got = 0;
    while (got < len) {
        ssize_t r = VmUmsFileRead(fd, len - got, buf + got);
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got > 0 ? static_cast<ssize_t>(got) : -1;
}

void pause_between_blocks() {
    cam_sleep((how_many_idle_ch() <= 6 || g_bDownloading.load() == 1) ? 300 : 100);
}

// Encodes one block and sends it in pieces: 0, or the failing piece's result.
int send_block(int index, int timeout_s, const uint8_t* block, int len) {
    int n = base64_encode(block, tmpBuffer, len);
    for (int off = 0; off < n; off += MAIL_PIECE) {
        int piece = std::min(MAIL_PIECE, n - off);
        std::memcpy(sndBuffer, tmpBuffer + off, static_cast<size_t>(piece));
        sndBuffer[piece] = 0;
        int r = smtp_SendFileDataBlock(index, timeout_s, piece);
        if (r < 0) return r;
    }
    return 0;
}

}  // namespace

// ---- WAV export header ----

void qorm_web_make_wav_header(uint8_t* b, uint32_t voice_len) {
    std::memcpy(b + 0, "RIFF", 4);
    put32(b + 4, voice_len + 50);
    std::memcpy(b + 8, "WAVE", 4);
    std::memcpy(b + 12, "fmt ", 4);
    put32(b + 16, 18);
    put16(b + 20, g_nation == 0x1FFF ? 7 : 6);
    put16(b + 22, 1);
    put32(b + 24, 8000);
    put32(b + 28, 8000);
    put16(b + 32, 1);
    put16(b + 34, 8);
    put16(b + 36, 0);
    std::memcpy(b + 38, "fact", 4);
    put32(b + 42, 4);
    put32(b + 46, voice_len);
    std::memcpy(b + 50, "data", 4);
    put32(b + 54, voice_len);
}

void qorm_make_wav_header(uint8_t* buf, uint32_t voice_len) {
    qorm_web_make_wav_header(buf, voice_len);
    buf[WAV_HDR_LEN] = 0;
}

// ---- base64 ----

char get_base64_value(uint8_t v) { return v > 63 ? 0 : kB64[v]; }

void get_base64_result(char out[4], const uint8_t in[3]) {
    out[0] = get_base64_value(in[0] >> 2);
    out[1] = get_base64_value(static_cast<uint8_t>(((in[0] & 0x03) << 4) | (in[1] >> 4)));
    out[2] = get_base64_value(static_cast<uint8_t>(((in[1] & 0x0F) << 2) | (in[2] >> 6)));
    out[3] = get_base64_value(in[2] & 0x3F);
}

namespace {
// The characters of every 12-bit value, two at a time: a group of three
// bytes is two look-ups.
struct B64Pairs {
    char c[4096][2];
};
constexpr B64Pairs make_b64_pairs() {
    B64Pairs t{};
    for (int v = 0; v < 4096; v++) {
        t.c[v][0] = kB64[v >> 6];
        t.c[v][1] = kB64[v & 0x3F];
    }
    return t;
}
constexpr B64Pairs kB64Pairs = make_b64_pairs();

inline void encode_group(const uint8_t* in, char* out) {
    const uint32_t v = static_cast<uint32_t>(in[0]) << 16 | static_cast<uint32_t>(in[1]) << 8 | in[2];
    std::memcpy(out, kB64Pairs.c[v >> 12], 2);
    std::memcpy(out + 2, kB64Pairs.c[v & 0xFFF], 2);
}

constexpr int kB64LineBytes = 57;  // 76 characters
}  // namespace

int base64_encode(const uint8_t* src, char* dst, int len) {
    int n = 0, i = 0;
    for (; len - i >= kB64LineBytes; i += kB64LineBytes) {
        for (int g = 0; g < kB64LineBytes; g += 3, n += 4) encode_group(src + i + g, dst + n);
        dst[n++] = '\r';
        dst[n++] = '\n';
    }
    int line = 0;
    for (; i + 3 <= len; i += 3, n += 4, line += 4) encode_group(src + i, dst + n);
    int rest = len - i;
    if (rest > 0) {
        uint8_t last[3] = {src[i], rest == 2 ? src[i + 1] : uint8_t(0), 0};
        get_base64_result(dst + n, last);
        dst[n + 3] = '=';
        if (rest == 1) dst[n + 2] = '=';
        n += 4;
        line += 4;
        if (line == 76) {  // the last group ends a line
            dst[n++] = '\r';
            dst[n++] = '\n';
        }
    }
    dst[n] = 0;
    return n;
}

// ---- dot-stuffing ----

int mail_dot_stuff(const char* in, int len, char* out, size_t out_size, bool* at_line_start) {
    size_t n = 0;
    for (int i = 0; i < len && n + 2 < out_size; i++) {
        char c = in[i];
        if (*at_line_start && c == '.') out[n++] = '.';
        out[n++] = c;
        *at_line_start = (c == '\n');
    }
    out[n] = 0;
    return static_cast<int>(n);
}

// ---- mail text ----

int FormatHeader(int index, char* buf) {
    const VmQueueMsg& m = vm_q.msg[index];
    char year[8];
    year_text(m.date.year, year);
    static char text[2048];
    int n = std::snprintf(
        text, sizeof text,
        "Date: %s, %d %s %s %02d:%02d:%02d %s%s%s\r\n"
        "From:  <%s>\r\n"
        "To: %s\r\n"
        "Subject: Voice Message From %s\r\n"
        "Content-Type: Multipart/Mixed;\r\n"
        "\tboundary=\"%s\"\r\n"
        "MIME-Version: 1.0\r\n\r\n",
        kWeekday[wday_index(m.date.wday)], m.date.day, kMonth[month_index(m.date.month)], year,
        m.time.hour, m.time.min, m.time.sec, m.gmt.sign, m.gmt.hh, m.gmt.mm, m.addr.from, m.addr.to,
        m.addr.from, MAIL_BOUNDARY);
    n = std::min(n, static_cast<int>(sizeof text) - 1);
    return stuff_into(text, n, buf, MAIL_SND_BUF);
}

int FormatSubHeader(int index) {
    const VmQueueMsg& m = vm_q.msg[index];
    char year[8], callee[16], caller[16];
    year_text(m.date.year, year);
    change_logical_to_string(m.sta.callee, callee);
    bool outside = (m.sta.caller == 0 || m.sta.caller == 0xFFFFFFFFu);
    if (outside)
        caller[0] = 0;
    else
        change_logical_to_string(m.sta.caller, caller);
    static char text[4096];
    int n = std::snprintf(text, sizeof text,
                          "\r\n--%s\r\n"
                          "Content-Type: text/plain\r\n"
                          "Content-Transfer-Encoding: 8bit\r\n"
                          "\r\n System: %s  \r\n Site Name: %s  \r\n\r\n"
                          " Date %s/%02d/%s, Time %02d:%02d:%02d \r\n From [%s %s %s] To [STA %s %s]",
                          MAIL_BOUNDARY, m.addr.system, m.addr.site,
                          str_month[month_index(m.date.month)], m.date.day, year, m.time.hour,
                          m.time.min, m.time.sec, outside ? "CO" : "STA", outside ? m.sta.cli : caller,
                          m.sta.caller_name, callee, m.sta.callee_name);
    n = std::min(n, static_cast<int>(sizeof text) - 1);
    if (m.minfo.attach == 1) {
        char name[32];
        std::snprintf(name, sizeof name, "msg_%d.wav", m.minfo.msg_no);
        int k = std::snprintf(text + n, sizeof text - static_cast<size_t>(n),
                              "\r\n--%s\r\n"
                              "Content-Type: audio/x-wav;\r\n"
                              "\tname=\"%s\"\r\n"
                              "Content-Transfer-Encoding: base64\r\n"
                              "Content-Disposition: attachment; filename=\"%s\"\r\n\r\n",
                              MAIL_BOUNDARY, name, name);
        n = std::min(n + k, static_cast<int>(sizeof text) - 1);
    }
    return stuff_into(text, n, sndBuffer, sizeof sndBuffer);
}

// ---- attachment ----

void smtp_CloseFile(int index) {
    VmQueueMsg& m = vm_q.msg[index];
    if (m.mfile.pre.fd >= 0) VmFileClose(m.mfile.pre.fd);
    if (m.mfile.usr.fd >= 0) VmFileClose(m.mfile.usr.fd);
    m.mfile.pre.fd = -1;
    m.mfile.usr.fd = -1;
}

int smtp_CheckFileData(int index) {
    VmQueueMsg& m = vm_q.msg[index];
    m.mfile.total = 0;
    m.mfile.usr.len = 0;
    m.mfile.pre.len = 0;
    if (m.minfo.attach != 1) {
        if (trace())
            mt_printf("%06ld smtp-h%04d> attachment flag = %d\r\n", tick(), index, m.minfo.attach);
        return 0;
    }
    if (g_oboard_type != 1) return 0;
    smtp_CloseFile(index);
    for (int part : VS_MSG_PARTITIONS) {
        char path[VM_Q_TEXT];
        if (vs_message_path(path, part, m.minfo.msg_no) != 0) continue;
        int fd = VmFileOpen(path, O_RDONLY);
        if (fd >= 0) {
            std::snprintf(m.mfile.usr.path, sizeof m.mfile.usr.path, "%s", path);
            m.mfile.usr.fd = fd;
            break;
        }
    }
    if (m.mfile.usr.fd < 0) {
        if (trace())
            mt_printf("%06ld smtp-h%04d> #%d, no file exist to be sent\r\n", tick(), index,
                      m.minfo.msg_no);
        return -1;
    }
    // The preamble path of the header (offset 44, 40 bytes).
    char pre[41] = {0};
    off_t size = VmFileSeek(m.mfile.usr.fd, 0, SEEK_END);
    if (size < static_cast<off_t>(sizeof(UsrFileInfo)) ||
        VmFileSeek(m.mfile.usr.fd, offsetof(UsrFileInfo, preamble), SEEK_SET) < 0 ||
        read_full(m.mfile.usr.fd, reinterpret_cast<uint8_t*>(pre), 40) != 40) {
        // A file too short for its header is no message.
        if (trace())
            mt_printf("%06ld smtp-h%04d> #%d, no file exist to be sent\r\n", tick(), index,
                      m.minfo.msg_no);
        smtp_CloseFile(index);
        return -1;
    }
    pre[40] = 0;
    std::snprintf(m.mfile.pre.path, sizeof m.mfile.pre.path, "%s", pre);
    m.mfile.usr.len = static_cast<int32_t>(size - static_cast<off_t>(sizeof(UsrFileInfo)));
    VmFileSeek(m.mfile.usr.fd, sizeof(UsrFileInfo), SEEK_SET);
    if (trace())
        mt_printf("%06ld smtp-h%04d> vm_q.msg[%d].mfile.usr.len = %ld\r\n", tick(), index, index,
                  static_cast<long>(m.mfile.usr.len));
    if (std::strcmp(m.mfile.pre.path, "empty") != 0 && m.mfile.pre.path[0] != 0) {
        int fd = VmFileOpen(m.mfile.pre.path, O_RDONLY);
        if (fd >= 0) {
            off_t plen = VmFileSeek(fd, 0, SEEK_END);
            if (plen > 0) {
                VmFileSeek(fd, 0, SEEK_SET);
                m.mfile.pre.fd = fd;
                m.mfile.pre.len = static_cast<int32_t>(plen);
            } else {
                VmFileClose(fd);
            }
        }
    }
    m.mfile.total = WAV_HDR_LEN + m.mfile.pre.len + m.mfile.usr.len;
    return 0;
}

int smtp_SendFileData(int index, int timeout_s) {
    VmQueueMsg& m = vm_q.msg[index];
    if (m.mfile.total <= 0) {
        smtp_CloseFile(index);
        if (trace()) mt_printf("%06ld smtp-h%04d> total length is zero!!\r\n", tick(), index);
        return 0;
    }
    if (trace())
        mt_printf("%06ld smtp-h%04d> total length = %d\r\n", tick(), index, m.mfile.total);
    uint8_t header[WAV_HDR_LEN + 1];
    qorm_make_wav_header(header, static_cast<uint32_t>(m.mfile.total - WAV_HDR_LEN));

    // One stream: header, preamble, message voice; cut into full blocks.
    int hdr_left = WAV_HDR_LEN;
    int pre_err = 0, usr_err = 0;
    while (hdr_left > 0 || m.mfile.pre.len > 0 || m.mfile.usr.len > 0) {
        int fill = 0;
        if (hdr_left > 0) {
            std::memcpy(read_buf, header, WAV_HDR_LEN);
            fill = WAV_HDR_LEN;
            hdr_left = 0;
        }
        while (fill < MAIL_BLOCK && (m.mfile.pre.len > 0 || m.mfile.usr.len > 0)) {
            bool pre = m.mfile.pre.len > 0;
            int32_t& left = pre ? m.mfile.pre.len : m.mfile.usr.len;
            int fd = pre ? m.mfile.pre.fd : m.mfile.usr.fd;
            size_t want = static_cast<size_t>(std::min(MAIL_BLOCK - fill, left));
            ssize_t r = read_full(fd, read_buf + fill, want);
            if (r <= 0) {
                int& errs = pre ? pre_err : usr_err;
                errs++;
                if (errs < MAIL_MAX_READ_ERRORS) continue;
                // The attachment would not match its header: the mail is
                // abandoned and nothing is deleted.
                if (trace())
                    mt_printf(pre ? "%06ld smtp-h%04d> pre read err = %d\r\n"
                                  : "%06ld smtp-h%04d> usr read err = %d\r\n",
                              tick(), index, errs);
                smtp_CloseFile(index);
                return -1;
            }
            fill += static_cast<int>(r);
            left -= static_cast<int32_t>(r);
        }
        int res = send_block(index, timeout_s, read_buf, fill);
        if (res < 0) {
            smtp_CloseFile(index);
            return res;
        }
        pause_between_blocks();
    }
    smtp_CloseFile(index);
    if (trace())
        mt_printf("%06ld smtp-h%04d> finish sending and close all fds\r\n", tick(), index);
    return 0;
}
