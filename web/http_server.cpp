// Web server thread: connection slots, GET answers from /home/http with
// page-variable substitution, generated pages, greetings as WAV files and
// greeting-set bundles; the file helpers the upgrade code shares.
#include "web/http_server.h"

#include "web/download.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "core/board.h"
#include "core/brd_bootenv.h"
#include "core/config.h"
#include "core/lines.h"
#include "core/mainapp.h"
#include "plat/plat_sock.h"
#include "voicemail/mail_compose.h"
#include "web/web_app.h"
#include "web/web_services.h"

// Serves a fixed table of connection slots from one thread, a small step at a time. Each pass of
// _HttpThread selects on the sockets, and _HttpProcessSocket moves a ready slot on: a receiving
// slot collects its request until an answer can be set up, and a sending slot emits the header
// first and then the data, with at most one send per call. _HttpCloseSocket releases what a slot
// owns and zeroes it, so nothing read from the slot before the call may be used after it.
// Callbacks, clock and login state are atomics; the slots themselves have no lock.
uint16_t g_usWebServerPortNo = 80;
std::atomic<uint32_t> g_bWebserverRunning{0};
std::atomic<uint32_t> g_bKillWebserver{0};
uint32_t g_nSocketRcvBuf = 0;
char g_chDefaultPage[10] = "index.htm";
char g_chPasswordPage[13] = "password.htm";
char HttpTempFileBuf[HTTP_CHUNK + 1];
std::atomic<uint8_t> tr3_Flag{0};
// The substitution callback receives only a variable record, so the slot's restriction and peer
// address reach it through this flag and the next one. load_file_chunk sets both around the
// substitution and clears them afterwards.
std::atomic<uint8_t> g_bHttpSubstRestricted{0};
std::atomic<uint32_t> g_dwHttpSubstPeer{0};

namespace {

uint32_t system_seconds(void) { return static_cast<uint32_t>(time(nullptr)); }

// Slot 0 holds the listening socket while the server runs; the others serve connections.
HttpSocket g_ahsSockets[HTTP_MAX_SOCKETS];
pthread_t g_tidHttpThread;
std::atomic<HttpSubstCallback> g_pfnSubst{DefaultWebSubstCallback};
std::atomic<HttpPostCallback> g_pfnPost{DefaultWebPostCallback};

// The index of a row is the HTTP_FT_ value of its type, so the rows must keep the order of that
// enumeration; a slot's iFileType indexes this table too.
struct FileTypeRow {
    const char* ext;
    const char* content_type;
};
constexpr FileTypeRow kFileTypes[HTTP_FT_COUNT] = {
    {"HTM", "text/html"}, {"GIF", "image/gif"}, {"JPG", "image/jpeg"},
    {"PNG", "image/png"}, {"JS", "application/x-javascript"}, {"CSS", "text/css"},
    {"WAV", "audio/wave"}, {"ROM", "xxx"},
};

// Looks at the text behind the last dot and compares only as many letters as the table entry has:
// "a.html" counts as HTM. Returns -1 when there is no dot or no match.
int file_type_of(const char* name) {
    const char* dot = std::strrchr(name, '.');
    if (dot == nullptr) return -1;
    for (int t = 0; t < static_cast<int>(HTTP_FT_COUNT); t++)
        if (strncasecmp(dot + 1, kFileTypes[t].ext, std::strlen(kFileTypes[t].ext)) == 0) return t;
    return -1;
}

void set_nonblocking(int fd, bool on) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) fcntl(fd, F_SETFL, on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK));
}

// Opens a regular file for reading; -1 for anything else.
int open_regular(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    return fd;
}

// "<set>_<n>" with set 1-3 and greeting 1-100, as integers.
bool parse_greeting_stem(const char* name, int* set, int* num) {
    // "2_15.wav" gives set 2 and greeting 15; "2_101.wav" and "4_1.wav" are refused. The digit
    // test before strtol keeps out the blanks and signs that strtol would accept. *set may have
    // been written even when the result is false.
    char* end = nullptr;
    if (name[0] < '1' || name[0] > '3' || name[1] != '_') return false;
    *set = name[0] - '0';
    if (name[2] < '0' || name[2] > '9') return false;
    long n = std::strtol(name + 2, &end, 10);
    if (end == nullptr || *end != '.' || n < 1 || n > 100) return false;
    *num = static_cast<int>(n);
    return true;
}

// Gently ends a connection: our side is shut first, input the peer still
// sends is read away for a moment, so that the answer is not cut by a reset.
void close_connection(int fd) {
    // The five rounds of 20 ms bound the wait to about a tenth of a second.
    shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int round = 0; round < 5; round++) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) break;
        ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) break;
    }
    set_nonblocking(fd, false);
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

void free_slot_buffer(HttpSocket* s) {
    std::free(s->pucData);
    s->pucData = nullptr;
    s->iBufferSize = 0;
}

int load_file_chunk(HttpSocket* s, int size) {
    // Plain files are read straight into the buffer. For a page with variables, HTTP_EXPANSION
    // bytes of the buffer stay free for values. The + 1 in room is the terminating zero: 1000
    // bytes read with 300 owed give 1301, so the text may reach 1300.
    if (!s->bSubstitute) return static_cast<int>(read(s->iFileHandle, s->pucData, size));
    ssize_t n = read(s->iFileHandle, s->pucData, size - HTTP_EXPANSION);
    if (n <= 0) return 0;
    // Values may grow the page by what the filler still owes, never more:
    // the body must not exceed the announced length.
    int room = static_cast<int>(n) + (s->iExpansionLeft > 0 ? s->iExpansionLeft : 0) + 1;
    if (room > size) room = size;
    int used = 0;
    g_bHttpSubstRestricted = s->bRestricted;
    g_dwHttpSubstPeer = http_peer_addr(s);
    int out = _HttpSubstVariables(reinterpret_cast<char*>(s->pucData), static_cast<int>(n), room, &used);
    g_bHttpSubstRestricted = 0;
    g_dwHttpSubstPeer = 0;
    // Growth is paid from the budget, and a value shorter than its marker adds to it: 8 marker
    // characters replaced by 3 give back 5. The seek then returns what was not used to the file:
    // of 1000 bytes read with 960 used, the last 40 are read again next time.
    s->iExpansionLeft -= out - used;
    lseek(s->iFileHandle, -(static_cast<off_t>(n) - used), SEEK_CUR);
    return out;
}

// A page built into a new buffer of the slot is sent as raw data.
template <typename Build>
void send_generated_page(HttpSocket* s, int size, Build build) {
    // When build returns no length, the slot is left to send_file_chunk, which closes the
    // connection because iFileHandle is not open.
    if (!http_slot_new_buffer(s, size)) {
        _HttpCloseSocket(s);
        return;
    }
    int len = build(reinterpret_cast<char*>(s->pucData), size);
    s->iDataLength = len > 0 ? len : 0;
    s->bRawDataSend = len > 0 ? 1 : 0;
    s->hssState = HTTPSOCKETSTATE_SENDING;
}

void start_send_file(HttpSocket* s, const char* request) {
    // Maps the requested name to a source and leaves the slot ready to send: a generated page, the
    // log view, a greeting, a merged greeting set or a plain file. The logout is handled before
    // the login check, so the same request already counts as logged out. When no source can be
    // opened the handle stays -1, and send_file_chunk closes the connection.
    char name[128];
    std::snprintf(name, sizeof name, "%s", request);
    int type = file_type_of(name);
    if (type < 0 || std::strstr(name, "..") != nullptr) {
        HTTP_TRACE("Unknown file type :%s", name);
        _HttpCloseSocket(s);
        return;
    }
    if (std::strcmp(name, "logout.htm") == 0) {
        // Only the logged-in address logs itself out.
        uint32_t peer = http_peer_addr(s);
        uint32_t node = g_dwAuthenticatedNode.load();
        if (peer != 0 && peer == node) g_dwAuthenticatedNode.compare_exchange_strong(node, 0);
        http_session_end(peer);
        std::snprintf(name, sizeof name, "%s", g_chDefaultPage);
    }
    bool special = true;
    bool auth = _HttpCheckAuthentication(s) != 0;
    s->bRestricted = auth ? 0 : 1;
    // Without a login these three types are replaced by the password page, and special = false
    // keeps the branches below from treating it as anything but a plain file. The other types are
    // still delivered, marked as restricted.
    if (!auth && (type == HTTP_FT_HTM || type == HTTP_FT_WAV || type == HTTP_FT_ROM)) {
        std::snprintf(name, sizeof name, "%s", g_chPasswordPage);
        type = HTTP_FT_HTM;
        special = false;
    }
    s->iFileType = static_cast<uint32_t>(type);
    s->iFileHandle = -1;
    if (special && std::strcmp(name, "sg_ind_down.htm") == 0) {
        send_generated_page(s, HTTP_SG_LIST_PAGE,
                            [](char* buf, int size) { return make_sg_file_list(nullptr, buf, size); });
        return;
    }
    if (special && std::strcmp(name, "log.htm") == 0) {
        if (_HttpLoadFile("log.htm")) {
            int count = getfaultlog(-1, 0, nullptr, 0, 0);
            if (count < 0) count = 0;
            int fd = http_open_logview(s);
            if (fd > 0) {
                if (!http_write_log_form(fd, count, "", "", "")) {
                    close(fd);
                    // The descriptor is already closed; -1 keeps _HttpCloseSocket from closing
                    // that number again.
                    s->iFileHandle = -1;
                } else {
                    static const char kTail[] = "</form></font></body></html>";
                    if (write(fd, kTail, sizeof kTail - 1) < 0) HTTP_TRACE("log page write failed");
                }
            }
            s->bRawDataSend = 0;
            s->bHeaderSent = 0;
        } else {
            HTTP_TRACE("_HttpStartSendFile : log html file Read fail ");
        }
    } else if (special && type == HTTP_FT_WAV) {
        int set = 0, num = 0;
        if (parse_greeting_stem(name, &set, &num)) {
            char path[64];
            // "2_15.wav" is looked up as 2_15.sys, first in the nand1 directory and then on nand2.
            std::snprintf(path, sizeof path, "/mnt/nand1/stg/%d_%d.sys", set, num);
            s->iFileHandle = open_regular(path);
            if (s->iFileHandle < 0) {
                std::snprintf(path, sizeof path, "/mnt/nand2/%d_%d.sys", set, num);
                s->iFileHandle = open_regular(path);
            }
        }
    } else if (special && type == HTTP_FT_ROM) {
        int r = VSF_SystemGreetingDlProcess(name);
        std::string path = std::string(HTTP_ROOT) + "/" + name;
        if (r == 1 && path.size() < sizeof s->szTempFileName) {
            // Recording the path makes _HttpCloseSocket delete the merged file when the connection
            // ends, complete or not.
            std::memcpy(s->szTempFileName, path.c_str(), path.size() + 1);
            s->iFileHandle = open_regular(s->szTempFileName);
        } else {
            s->iFileType = HTTP_FT_HTM;
            send_generated_page(s, 1024, [&](char* buf, int) { return make_sg_merge_err(name, buf, r); });
            return;
        }
    } else {
        char path[160];
        std::snprintf(path, sizeof path, "%s/%s", HTTP_ROOT, name);
        s->iFileHandle = open_regular(path);
        HTTP_TRACE("file name[%s] ", name);
    }
    s->bSubstitute = (type == HTTP_FT_HTM || type == HTTP_FT_JS) ? 1 : 0;
    HTTP_TRACE("_HttpStartSendFile normal html file ");
    HTTP_TRACE("_HttpStartSendFile free(phsSocket->pucData)");
    // The request text is no longer needed; send_file_chunk allocates a buffer that suits the
    // file.
    free_slot_buffer(s);
    s->iDataLength = 0;
    s->hssState = HTTPSOCKETSTATE_SENDING;
    s->dwExpiryTime = http_now() + HTTP_IDLE_SECONDS;
}

void send_file_chunk(HttpSocket* s) {
    // Each call does one step: the first measures the file, fills the buffer and sends the header,
    // a WAV file takes one more for its own header, and the rest refill the buffer when it is
    // empty and send from it. What a send leaves over moves to the front for the next call.
    if (s->iFileHandle < 1) {
        HTTP_TRACE("Error! Http file not found");
        _HttpCloseSocket(s);
        return;
    }
    if (lseek(s->iFileHandle, 0, SEEK_CUR) < 0) {
        HTTP_TRACE("Error! Http could not access file");
        _HttpCloseSocket(s);
        return;
    }
    if (!s->bHeaderSent) {
        off_t size = lseek(s->iFileHandle, 0, SEEK_END);
        lseek(s->iFileHandle, 0, SEEK_SET);
        if (size < 0 || size > 0x7FFFFFFF - 4096) {
            _HttpCloseSocket(s);
            return;
        }
        HTTP_TRACE("Http file size is %d", static_cast<int>(size));
        if (s->iFileType == HTTP_FT_WAV) s->iWavDataLength = static_cast<int32_t>(size);
        // The length is announced before the values are known, so a page with variables promises
        // its file size plus HTTP_EXPANSION. If the values add 120 bytes in all, HTTP_EXPANSION -
        // 120 filler bytes follow the page to keep that promise.
        s->iExpansionLeft = s->bSubstitute ? HTTP_EXPANSION : 0;
        int sum = static_cast<int>(size) + s->iExpansionLeft;
        int bufsize = sum < HTTP_CHUNK ? sum : HTTP_CHUNK;
        if (!http_slot_new_buffer(s, bufsize > 0 ? bufsize : 1)) {
            _HttpCloseSocket(s);
            return;
        }
        // For an empty file the buffer has one byte but the size is recorded as 0, so no read is
        // tried.
        s->iBufferSize = bufsize;
        int out = bufsize > 0 ? load_file_chunk(s, bufsize) : 0;
        s->iDataLength = out > 0 ? out : 0;
        int content = sum + (s->iFileType == HTTP_FT_WAV ? HTTP_WAV_HEADER : 0);
        // On failure _HttpSendHeader has closed and zeroed the slot, so the flag must not be set
        // then.
        if (_HttpSendHeader(s, content)) s->bHeaderSent = 1;
        return;
    }
    if (s->pucData == nullptr) {
        HTTP_TRACE("Http Error! trying to send null data");
        _HttpCloseSocket(s);
        return;
    }
    if (s->iFileType == HTTP_FT_WAV && !s->bWavHeaderSent) {
        uint8_t hdr[HTTP_WAV_HEADER];
        qorm_web_make_wav_header(hdr, static_cast<uint32_t>(s->iWavDataLength));
        if (_HttpSafeSend(s->iSocket, hdr, sizeof hdr, 0) != static_cast<ssize_t>(sizeof hdr)) {
            _HttpCloseSocket(s);
            return;
        }
        HTTP_TRACE("Http Wav header sent on socket %d", s->iSocket);
        s->bWavHeaderSent = 1;
        return;
    }
    if (s->iDataLength < 1) {
        int size = s->iBufferSize < HTTP_CHUNK ? s->iBufferSize : HTTP_CHUNK;
        int out = size > 0 ? load_file_chunk(s, size) : 0;
        if (out > 0) {
            s->iDataLength = out;
            s->dwExpiryTime = http_now() + HTTP_IDLE_SECONDS;
        } else if (!s->bSubstitute) {
            _HttpCloseSocket(s);
            return;
        } else {
            // Bytes of the page that were never sent (an unclosed marker, a
            // value that did not fit, a held-back '$') are owed as filler too.
            off_t pos = lseek(s->iFileHandle, 0, SEEK_CUR);
            // The file position is left at the end, so these bytes are added once. If substitution
            // stopped at 1950 of 2000, 50 more filler bytes are owed. The filler is carriage
            // returns, sent in buffer-sized portions until the debt is 0.
            off_t end = lseek(s->iFileHandle, 0, SEEK_END);
            if (pos >= 0 && end > pos) s->iExpansionLeft += static_cast<int32_t>(end - pos);
            std::memset(s->pucData, 13, static_cast<size_t>(s->iBufferSize));
            if (s->iExpansionLeft <= 0) {
                _HttpCloseSocket(s);
                return;
            }
            s->iDataLength = s->iExpansionLeft < s->iBufferSize ? s->iExpansionLeft : s->iBufferSize;
            s->iExpansionLeft -= s->iDataLength;
            HTTP_TRACE("Sending %d expansion filler bytes", s->iDataLength);
        }
    }
    ssize_t n = _HttpSafeSend(s->iSocket, s->pucData, static_cast<size_t>(s->iDataLength), 0);
    if (n < 0) {
        _HttpCloseSocket(s);
        return;
    }
    HTTP_TRACE("Http sent %d bytes of file on socket %d", static_cast<int>(n), s->iSocket);
    s->iDataLength -= static_cast<int32_t>(n);
    if (s->iDataLength > 0) std::memmove(s->pucData, s->pucData + n, static_cast<size_t>(s->iDataLength));
}

void send_raw_data_chunk(HttpSocket* s) {
    if (!s->bHeaderSent) {
        // iDataLength still has the full length here; the sends below count it down, so the header
        // must come first.
        if (_HttpSendHeader(s, s->iDataLength)) s->bHeaderSent = 1;
        return;
    }
    if (s->iDataLength < 1 || s->pucData == nullptr) {
        _HttpCloseSocket(s);
        return;
    }
    ssize_t n = _HttpSafeSend(s->iSocket, s->pucData, static_cast<size_t>(s->iDataLength), 0);
    if (n < 0) {
        _HttpCloseSocket(s);
        return;
    }
    HTTP_TRACE("Http sent %d bytes of raw data on socket %d", static_cast<int>(n), s->iSocket);
    s->iDataLength -= static_cast<int32_t>(n);
    if (s->iDataLength > 0) {
        std::memmove(s->pucData, s->pucData + n, static_cast<size_t>(s->iDataLength));
        s->dwExpiryTime = http_now() + HTTP_IDLE_SECONDS;
    }
}

void receive_request(HttpSocket* s) {
    // The buffer grows by HTTP_RECV_STEP + 1 per call while a call reads at most HTTP_RECV_STEP,
    // so the zero behind the data fits. The idle time is not renewed here: a request counts from
    // its accept. A GET is answered as soon as its first line can be parsed, a POST goes to
    // _HttpProcessPost with all the bytes so far.
    if (s->iBufferSize + HTTP_RECV_STEP > HTTP_RECV_LIMIT) {
        HTTP_TRACE("Error! Http max buffer size reached");
        // A form is answered with a page that says why (a browser's cookies
        // can fill the header); anything else is closed.
        if (s->iDataLength >= 5 && strncasecmp(reinterpret_cast<char*>(s->pucData), "POST ", 5) == 0) {
            int n = make_request_too_large_msg(s);
            if (n > 0) {
                s->iDataLength = n;
                http_send_page(s);
                return;
            }
        }
        _HttpCloseSocket(s);
        return;
    }
    int grown = s->iBufferSize + HTTP_RECV_STEP + 1;
    // On failure the old buffer still belongs to the slot, and closing the slot frees it.
    auto* p = static_cast<uint8_t*>(std::realloc(s->pucData, static_cast<size_t>(grown)));
    if (p == nullptr) {
        _HttpCloseSocket(s);
        return;
    }
    std::memset(p + s->iBufferSize, 0, static_cast<size_t>(grown - s->iBufferSize));
    s->pucData = p;
    s->iBufferSize = grown;
    ssize_t n = recv(s->iSocket, s->pucData + s->iDataLength, HTTP_RECV_STEP, 0);
    if (n < 0) {
        if (errno == ESHUTDOWN) {
            _HttpCloseSocket(s);
        } else {
            HTTP_TRACE("Socket %d error %d", s->iSocket, errno);
        }
        return;
    }
    if (n == 0) return;
    s->iDataLength += static_cast<int32_t>(n);
    s->pucData[s->iDataLength] = 0;
    char* text = reinterpret_cast<char*>(s->pucData);
    const char* tok = nullptr;
    int len = _HttpGetToken(text, 1, &tok);
    HTTP_TRACE("Http read %ld TokLen %d", static_cast<long>(n), len);
    if (len < 0) {
        HTTP_TRACE("Error! Http unable to decode request");
        _HttpCloseSocket(s);
        return;
    }
    if (strncasecmp(tok, "GET ", 4) == 0) {
        const char* path = nullptr;
        // A token ends at a blank or '?', so "GET /index.htm?x=1 HTTP/1.0" gives "/index.htm". One
        // leading slash is removed, and a bare "/" then leaves an empty name, which becomes the
        // default page.
        int plen = _HttpGetToken(text, 2, &path);
        if (plen < 0) {
            HTTP_TRACE("Error! Http get without a filename");
            _HttpCloseSocket(s);
            return;
        }
        char name[128];
        if (*path == '/') {
            path++;
            plen--;
        }
        if (plen > static_cast<int>(sizeof name) - 1) plen = sizeof name - 1;
        std::memcpy(name, path, static_cast<size_t>(plen));
        name[plen] = 0;
        if (name[0] == 0) std::snprintf(name, sizeof name, "%s", g_chDefaultPage);
        HTTP_TRACE("Http GET for file %s on socket %d", name, s->iSocket);
        start_send_file(s, name);
    } else if (strncasecmp(tok, "POST ", 5) == 0) {
        _HttpProcessPost(s);
    } else {
        // Only the method: the rest of an unknown request may hold a password.
        HTTP_TRACE("Error! Http unknown request %.*s", len < 32 ? len : 32, tok);
        _HttpCloseSocket(s);
    }
}

}  // namespace

// Once a multipart record is attached, further input goes to its parser and no longer to
// receive_request.
void _HttpProcessSocket(HttpSocket* s, bool readable, bool writable) {
    if (writable && s->hssState == HTTPSOCKETSTATE_SENDING) {
        if (s->bRawDataSend)
            send_raw_data_chunk(s);
        else
            send_file_chunk(s);
    } else if (readable && s->hssState == HTTPSOCKETSTATE_RECEIVING) {
        if (s->pxMultipartInfo != nullptr)
            _HttpProcessMultipartPost(s);
        else
            receive_request(s);
    }
}

namespace {

void accept_socket(HttpSocket* listen_slot, uint32_t now) {
    // Slots are zeroed to free them, so HTTPSOCKETSTATE_NOTINUSE must be 0. An accepted socket
    // does not inherit the listener's non-blocking mode on Linux and is switched here; otherwise
    // one slow peer could hold up the thread in a recv or send.
    HttpSocket* free_slot = nullptr;
    for (auto& s : g_ahsSockets)
        if (s.hssState == HTTPSOCKETSTATE_NOTINUSE) {
            free_slot = &s;
            break;
        }
    if (free_slot == nullptr) return;  // waits in the listen backlog
    int fd = accept4(listen_slot->iSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd <= 0) return;
    set_nonblocking(fd, true);
    if (g_nSocketRcvBuf != 0) {
        int v = static_cast<int>(g_nSocketRcvBuf);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &v, sizeof v);
    }
    std::memset(free_slot, 0, sizeof *free_slot);
    free_slot->iSocket = fd;
    free_slot->hssState = HTTPSOCKETSTATE_RECEIVING;
    free_slot->dwExpiryTime = now + HTTP_IDLE_SECONDS;
}

int open_listen_socket(void) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(g_usWebServerPortNo);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    mt_printf("Http web server started, port No. : %d\r\n", g_usWebServerPortNo);
    set_nonblocking(fd, true);
    if (listen(fd, 3) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void close_all_slots(void) {
    for (auto& s : g_ahsSockets)
        if (s.hssState != HTTPSOCKETSTATE_NOTINUSE) _HttpCloseSocket(&s);
}

}  // namespace

std::atomic<uint32_t (*)(void)> g_pfnHttpClock{system_seconds};
std::atomic<HttpFileUploadCallback> g_pfnFileUpload{DefaultWebFileUploadCallback};

uint32_t http_now(void) { return g_pfnHttpClock.load()(); }

void http_trace(const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    mt_printf("%06ld %s\r\n", static_cast<long>(vm_timer_ticks.load()), text);
}

// Matches a name that contains the word in upper or lower case, so that traces show "****" in
// place of its value.
bool http_secret_name(const char* name) { return name != nullptr && _HttpStrStrNoCase(name, "PASSWORD") != nullptr; }

// Discards the old contents, so pointers into them must not be used afterwards. One byte more than
// iBufferSize is allocated for a terminating zero. On failure the slot has no buffer and
// iBufferSize is 0.
bool http_slot_new_buffer(HttpSocket* s, int size) {
    free_slot_buffer(s);
    s->pucData = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(size) + 1, 1));
    if (s->pucData == nullptr) return false;
    s->iBufferSize = size;
    s->iDataLength = 0;
    return true;
}

// Host byte order. 0 stands for no connected IPv4 peer, and the login code never treats it as an
// address that is logged in.
uint32_t http_peer_addr(const HttpSocket* s) {
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (s->iSocket <= 0 || getpeername(s->iSocket, reinterpret_cast<sockaddr*>(&a), &l) != 0 ||
        a.sin_family != AF_INET)
        return 0;
    return ntohl(a.sin_addr.s_addr);
}

// The header has to go out whole, since no rest of it is kept: a partial send closes the slot and
// returns 0. The caller must then leave the slot alone.
int _HttpSendHeader(HttpSocket* s, int content_length) {
    char hdr[512];
    int n = std::snprintf(hdr, sizeof hdr,
                          "HTTP/1.0 200 OK\r\nCache-control: no-cache\r\nPragma: no-cache\r\n"
                          "Expires: \"Mon, 06 Jan 1990 00:00:01 GMT\"\r\nContent-length: %d\r\n"
                          "Content-type: %s\r\n\r\n",
                          content_length, kFileTypes[s->iFileType < HTTP_FT_COUNT ? s->iFileType : 0].content_type);
    ssize_t sent = _HttpSafeSend(s->iSocket, hdr, static_cast<size_t>(n), 0);
    if (sent == n) {
        HTTP_TRACE("Http header sent on socket %d", s->iSocket);
        return 1;
    }
    HTTP_TRACE("Http failed to send header on %d, %d of %d sent (errno %d)", s->iSocket, static_cast<int>(sent), n,
               errno);
    _HttpCloseSocket(s);
    return 0;
}

// The running flag is set before the thread exists, so that the thread's own clearing of it, when
// it cannot listen, is not overwritten here. A second start only reports an error. A stored
// password that is not empty turns the login check on.
uint32_t HttpWebserverStart(void) {
    if (g_bWebserverRunning.load()) {
        mt_printf("Error: Webserver thread already running\r\n");
        return g_bWebserverRunning.load();
    }
    g_bKillWebserver = 0;
    g_bWebserverRunning = 1;
    _UpgradeInit();
    char v[200];
    if (ConfigGetParam("$PWVAL", v, sizeof v) == CONFIG_OK) g_bAuthenticationOn = v[0] != 0 ? 1 : 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 128 * 1024);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
    int rc = pthread_create(&g_tidHttpThread, &attr, _HttpThread, nullptr);
    if (rc != 0) {
        mt_printf("Error: Webserver thread could not be created (%d)\r\n", rc);
        g_bWebserverRunning = 0;
    }
    pthread_attr_destroy(&attr);
    return g_bWebserverRunning.load();
}

// Waits for the thread, which tests the kill flag once per pass and then closes the slots itself.
int HttpWebserverShutdown(void) {
    mt_printf("Shutting down web server thread\r\n");
    if (g_bWebserverRunning.load()) {
        g_bKillWebserver = 1;
        pthread_join(g_tidHttpThread, nullptr);
    }
    mt_printf("Webserver shutdown complete\r\n");
    return 0;
}

// Null only queries the current callback; otherwise the previous one is returned, so a caller can
// restore it.
HttpSubstCallback HttpSubstRegister(HttpSubstCallback cb) { return cb ? g_pfnSubst.exchange(cb) : g_pfnSubst.load(); }
HttpPostCallback HttpPostRegister(HttpPostCallback cb) { return cb ? g_pfnPost.exchange(cb) : g_pfnPost.load(); }
HttpFileUploadCallback HttpFileUploadRegister(HttpFileUploadCallback cb) {
    return cb ? g_pfnFileUpload.exchange(cb) : g_pfnFileUpload.load();
}
HttpPostCallback http_post_callback(void) { return g_pfnPost.load(); }

uint32_t HttpSetRcvBufSize(uint32_t size) {
    g_nSocketRcvBuf = size & 0xFFFF;
    return g_nSocketRcvBuf;
}

namespace {
// Receive rounds a receiving slot gets in one pass while data waits on its
// socket: an upload moves up to this many 1024-byte chunks a pass.
constexpr int kReceiveRoundsPerPass = 128;

// The state is tested again before each extra round, because the round before may have closed the
// slot or turned it to sending. A closed peer has no bytes waiting and ends the rounds.
bool receive_waits(const HttpSocket& s) {
    if (s.hssState != HTTPSOCKETSTATE_RECEIVING || s.iSocket <= 0) return false;
    int waiting = 0;
    return ioctl(s.iSocket, FIONREAD, &waiting) == 0 && waiting > 0;
}
}  // namespace

void* _HttpThread(void*) {
    setthreadname("_HttpThread");
    HTTP_TRACE("Http server thread started");
    std::memset(g_ahsSockets, 0, sizeof g_ahsSockets);
    int lfd = open_listen_socket();
    if (lfd < 0) {
        // The port cannot be had (another service holds it): no web server;
        // the rest of the program keeps running.
        mt_printf("Http web server cannot listen on port %d (errno %d)\r\n", g_usWebServerPortNo, errno);
        g_bWebserverRunning = 0;
        delthreadname(0);
        return nullptr;
    }
    g_ahsSockets[0].iSocket = lfd;
    g_ahsSockets[0].hssState = HTTPSOCKETSTATE_LISTENING;
    HTTP_TRACE("Http listen socket %d opened", lfd);
    for (;;) {
        if (g_bKillWebserver.load()) {
            close_all_slots();
            g_bKillWebserver = 0;
            g_bWebserverRunning = 0;
            delthreadname(0);
            return nullptr;
        }
        fd_set rd, wr;
        FD_ZERO(&rd);
        FD_ZERO(&wr);
        int maxfd = -1;
        for (auto& s : g_ahsSockets) {
            // An fd_set has no bit for descriptors from FD_SETSIZE on; setting one would write
            // outside it.
            if (s.iSocket <= 0 || s.iSocket >= FD_SETSIZE) continue;
            if (s.hssState == HTTPSOCKETSTATE_LISTENING || s.hssState == HTTPSOCKETSTATE_RECEIVING)
                FD_SET(s.iSocket, &rd);
            else if (s.hssState == HTTPSOCKETSTATE_SENDING)
                FD_SET(s.iSocket, &wr);
            else
                continue;
            if (s.iSocket > maxfd) maxfd = s.iSocket;
        }
        // Rebuilt for each pass, because Linux select changes it. The one-second limit also bounds
        // how long a kill request goes unnoticed on an idle server.
        timeval tv{1, 0};
        int ready = select(maxfd + 1, &rd, &wr, nullptr, &tv);
        if (ready > 0) {
            uint32_t now = http_now();
            for (auto& s : g_ahsSockets) {
                if (s.hssState == HTTPSOCKETSTATE_NOTINUSE) continue;
                bool r = s.iSocket > 0 && s.iSocket < FD_SETSIZE && FD_ISSET(s.iSocket, &rd);
                bool w = s.iSocket > 0 && s.iSocket < FD_SETSIZE && FD_ISSET(s.iSocket, &wr);
                if (r || w) {
                    if (s.hssState == HTTPSOCKETSTATE_LISTENING) {
                        accept_socket(&s, now);
                    } else {
                        _HttpProcessSocket(&s, r, w);
                        // More rounds while data waits, at most a bounded number
                        // a pass, so the other slots are served in this pass too.
                        for (int round = 1; r && round < kReceiveRoundsPerPass && receive_waits(s); round++)
                            _HttpProcessSocket(&s, true, false);
                    }
                }
                // Tested after the processing above, which may have closed the slot or moved its
                // expiry time.
                if (s.hssState != HTTPSOCKETSTATE_NOTINUSE && s.hssState != HTTPSOCKETSTATE_LISTENING &&
                    s.dwExpiryTime < now) {
                    HTTP_TRACE("Http socket timeout expired");
                    _HttpCloseSocket(&s);
                }
                if (g_bAuthenticationOn.load() && g_dwAuthenticatedNode.load() != 0 &&
                    g_dwAuthenticationExpirationTime.load() < now) {
                    g_dwAuthenticatedNode = 0;
                    HTTP_TRACE("Authentication period timeout. Peer no longer authenticated.");
                }
            }
        }
        usleep(20 * 1000);
    }
}

int _HttpSubstVariables(char* data, int iLength, int iMaxLength, int* iBytesUsed) {
    // Replaces $$NAME$$ markers in place and returns the length to send; iBytesUsed tells how much
    // input that covers, and the caller reads the rest again with the next chunk. The buffer needs
    // a byte behind iLength. Without a callback, or when iMaxLength leaves no spare byte, the text
    // passes unchanged.
    HTTP_TRACE("_SubstVariables input len %d", iLength);
    HttpSubstCallback cb = g_pfnSubst.load();
    if (cb == nullptr || iLength <= 0 || iMaxLength <= iLength) {
        *iBytesUsed = iLength > 0 ? iLength : 0;
        return *iBytesUsed;
    }
    data[iLength] = 0;
    int len = iLength, pos = 0, scan_end = -1;
    auto find_marker = [&](int from) -> int {
        for (int i = from; i + 1 < len; i++)
            if (data[i] == '$' && data[i + 1] == '$') return i;
        return -1;
    };
    for (;;) {
        int open = find_marker(pos);
        if (open < 0) break;
        int close_at = find_marker(open + 2);
        if (close_at < 0) {
            HTTP_TRACE("No matching $$ found (partial=%.40s)", data + open);
            // The closing marker may lie in the next chunk, so the output stops before the opening
            // one.
            scan_end = open;
            break;
        }
        std::string name(data + open + 2, static_cast<size_t>(close_at - open - 2));
        HttpSubstVar var{};
        var.pchName = name.c_str();
        if (cb(&var) < 0) {
            HTTP_TRACE("Variable lookup for %s failed", name.c_str());
            // An unknown marker stays in the page as text, and the search goes on behind it.
            pos = close_at + 2;
            continue;
        }
        var.achValue[sizeof var.achValue - 1] = 0;
        int vlen = static_cast<int>(std::strlen(var.achValue));
        HTTP_TRACE("Http subst [%s] = [%s]", name.c_str(), http_secret_name(name.c_str()) ? "****" : var.achValue);
        int marker = close_at + 2 - open;
        int newlen = len - marker + vlen;
        if (newlen + 1 > iMaxLength) {
            HTTP_TRACE("Exceeded buffer length");
            scan_end = open;
            break;
        }
        // The text behind the marker must move before the value is written, or a longer value
        // would overwrite it.
        std::memmove(data + open + vlen, data + close_at + 2, static_cast<size_t>(len - close_at - 2));
        std::memcpy(data + open, var.achValue, static_cast<size_t>(vlen));
        len = newlen;
        data[len] = 0;
        // Continuing behind the value keeps a "$$" inside it from being taken as a marker.
        pos = open + vlen;
    }
    int out = scan_end < 0 ? len : scan_end;
    // A lone '$' at the end may be the first half of a marker split between two chunks, so it is
    // held back. The test against pos excludes one that ends a value.
    if (scan_end < 0 && len > 0 && len - 1 >= pos && data[len - 1] == '$') {
        HTTP_TRACE("Last char maybe a single $");
        out = len - 1;
    }
    // The held-back end is unchanged input, so it counts the same on both sides: 1000 in, grown to
    // 1040 with 1030 returned, leaves 10 and makes 990 used.
    int tail = len - out;
    *iBytesUsed = iLength - tail;
    HTTP_TRACE("_HttpSubst in=%d, out=%d, used=%d", iLength, out, *iBytesUsed);
    return out;
}

// Answers with a small page that makes the browser load the target. The slot's old buffer is freed
// first, so page must not point into it. snprintf returns the length the full text would have had,
// so iDataLength is limited to the 618 characters that fit.
void _HttpRedirect(HttpSocket* s, const char* page) {
    HTTP_TRACE("_HttpRedirect free(phsSocket->pucData)");
    free_slot_buffer(s);
    s->hssState = HTTPSOCKETSTATE_SENDING;
    s->bRawDataSend = 1;
    s->bHeaderSent = 0;
    s->iFileType = HTTP_FT_HTM;
    s->dwExpiryTime = http_now() + HTTP_IDLE_SECONDS;
    HTTP_TRACE("Http redirection to file %s on socket %d", page, s->iSocket);
    if (!http_slot_new_buffer(s, 619)) {
        _HttpCloseSocket(s);
        return;
    }
    int n = std::snprintf(reinterpret_cast<char*>(s->pucData), 619,
                          "<html><head>\r\n<meta http-equiv=\"refresh\" content=\"0; URL=%s\">\r\n"
                          "<title></title></head><body></body></html>\r\n",
                          page);
    s->iDataLength = n < 619 ? n : 618;
}

// Releases the file, the temporary file, the socket, the buffer and the multipart record. Zeroing
// at the end marks the slot free and makes a second call return early, so the release happens
// once. The listening socket has no peer to wait for and is closed directly.
void _HttpCloseSocket(HttpSocket* s) {
    if (s->hssState == HTTPSOCKETSTATE_NOTINUSE) {
        HTTP_TRACE("Warning : closing a http socket (phsSkt=%lx) that is already closed ! ",
                   reinterpret_cast<unsigned long>(s));
        return;
    }
    if (s->iFileHandle > 0) close(s->iFileHandle);
    if (std::strlen(s->szTempFileName) > 3 && access(s->szTempFileName, F_OK) == 0) {
        HTTP_TRACE("remove file -> %s", s->szTempFileName);
        unlink(s->szTempFileName);
    }
    if (s->iSocket > 0) {
        HTTP_TRACE("Http socket %d closed (phsSkt=%lx)", s->iSocket, reinterpret_cast<unsigned long>(s));
        if (s->hssState == HTTPSOCKETSTATE_LISTENING)
            close(s->iSocket);
        else
            close_connection(s->iSocket);
    }
    HTTP_TRACE("CloseSocket phsSocket->pucData");
    std::free(s->pucData);
    http_free_multipart(s->pxMultipartInfo);
    HTTP_TRACE("phsSocket->bDownloading [%d]", s->bDownloading);
    if (s->bDownloading) {
        // An upload whose connection closes before its end is abandoned
        // whole: its target is closed and removed, so later downloads (a
        // TFTP upgrade too) find the engine free.
        _DownloadAbortUpload();
        g_bDownloading = 0;
    }
    std::memset(s, 0, sizeof *s);
}

// Tokens count from 1 and are parted by blanks or '?'. In "GET /a.htm HTTP/1.0" the second has
// length 6 and *start points at its slash into the given text, which is not copied. *start is set
// only on success.
int _HttpGetToken(const char* text, int n, const char** start) {
    auto sep = [](char c) { return c == ' ' || c == '?'; };
    const char* p = text;
    for (int i = 1;; i++) {
        while (*p != 0 && sep(*p)) p++;
        const char* b = p;
        while (*p != 0 && !sep(*p)) p++;
        if (*p == 0 || p == b) return -1;  // the end of the text ends no token
        if (i == n) {
            *start = b;
            return static_cast<int>(p - b);
        }
    }
}

const char* _HttpStrStrNoCase(const char* text, const char* pattern) {
    if (text == nullptr || pattern == nullptr || *text == 0) return nullptr;
    size_t pl = std::strlen(pattern);
    for (const char* p = text; *p != 0; p++)
        if (strncasecmp(p, pattern, pl) == 0) return p;
    return nullptr;
}

int Is_Connected(int sock) {
    sockaddr_storage a{};
    socklen_t l = sizeof a;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
        int e = errno;
        HTTP_TRACE("Is_Connected [%d] error [%s]", sock, std::strerror(e));
        // Other errors of getpeername do not decide; the platform's own broken-connection flags
        // do, and if they cannot be read the socket counts as connected.
        if (e == ENOTCONN) return 0;
    }
    uint32_t v = 0;
    socklen_t vl = sizeof v;
    if (plat_getsockopt(sock, SOL_SOCKET, PLAT_SO_TCPBROKEN, &v, &vl) != 0) return 1;
    return (v & (PLAT_TCPBROKEN_PEER_CLOSED | PLAT_TCPBROKEN_FAILED)) == 0 ? 1 : 0;
}

// MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE could
// end the program. The result may be less than len.
ssize_t _HttpSafeSend(int sock, const void* buf, size_t len, int flags) {
    if (!Is_Connected(sock)) return -1;
    return send(sock, buf, len, flags | MSG_NOSIGNAL);
}

uint32_t _HttpGetFileName(const char* text, char* name, size_t size) {
    // Takes the part behind the last slash or backslash, up to the line's end, and strips the
    // quotes: "C:\fw\a.rom" in quotes gives a.rom. A name too long for the buffer is cut. Returns
    // 1 only if the stored name contains a dot.
    if (text == nullptr || name == nullptr || size == 0) return 0;
    const char* end = std::strstr(text, "\r\n");
    if (end == nullptr) end = text + std::strlen(text);
    const char* b = text;
    for (const char* p = text; p < end; p++)
        if (*p == '/' || *p == '\\') b = p + 1;
    if (b < end && *b == '"') b++;
    const char* e = end;
    if (e > b && e[-1] == '"') e--;
    size_t n = static_cast<size_t>(e - b);
    if (n > size - 1) n = size - 1;
    std::memcpy(name, b, n);
    name[n] = 0;
    return (n > 0 && std::strchr(name, '.') != nullptr) ? 1 : 0;
}

// '?' stands for one character, and '*' matches the rest and ends the comparison. The name must be
// at least as long as the mask, '*' included: "vm*" matches "vm1" but not "vm". Without '*' the
// mask only has to match the beginning of the name.
uint32_t _HttpFileNameCompare(const char* name, const char* mask) {
    if (std::strlen(mask) == 0) {
        HTTP_TRACE("file compare error 2");
        return 0;
    }
    if (std::strlen(name) < std::strlen(mask)) {
        HTTP_TRACE("file compare error 3");
        return 0;
    }
    for (size_t i = 0; mask[i] != 0; i++) {
        if (mask[i] == '*') return 1;
        if (mask[i] == '?') continue;
        if (std::tolower(static_cast<unsigned char>(mask[i])) != std::tolower(static_cast<unsigned char>(name[i])))
            return 0;
    }
    return 1;
}

// Reports the first match in directory order, which is not sorted. found may be null when only the
// answer matters.
uint32_t _HttpFileFind(const char* directory, const char* mask, char* found, size_t size) {
    DIR* d = opendir(directory);
    if (d == nullptr) return 0;
    uint32_t hit = 0;
    while (dirent* e = readdir(d)) {
        std::string full = std::string(directory) + "/" + e->d_name;
        struct stat st;
        if (stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        if (_HttpFileNameCompare(e->d_name, mask)) {
            if (found != nullptr && size > 0) std::snprintf(found, size, "%s", e->d_name);
            hit = 1;
            break;
        }
    }
    closedir(d);
    return hit;
}

uint32_t _HttpMaskFileDelete(const char* mask) {
    char name[256];
    // Each round searches anew, since the deleted file no longer turns up. A failed unlink must
    // end the loop, or the same name would be found forever.
    while (_HttpFileFind("/home", mask, name, sizeof name)) {
        std::string path = std::string("/home/") + name;
        if (unlink(path.c_str()) != 0) break;
    }
    return 1;
}

// Loads a small file into the shared HttpTempFileBuf, replacing what an earlier call left there.
// The limit of HTTP_CHUNK keeps the last byte zero, so the contents can be read as a string. After
// a failure the buffer is empty.
int _HttpLoadFile(const char* name) {
    std::memset(HttpTempFileBuf, 0, sizeof HttpTempFileBuf);
    char path[160];
    std::snprintf(path, sizeof path, "%s/%s", HTTP_ROOT, name);
    int fd = open_regular(path);
    if (fd < 0) {
        HTTP_TRACE("wad file open error = [%s]", path);
        return 0;
    }
    int ok = 0;
    off_t size = lseek(fd, 0, SEEK_END);
    lseek(fd, 0, SEEK_SET);
    if (size < 0 || size > HTTP_CHUNK) {
        HTTP_TRACE("wad file size too big error = [%s]", path);
    } else if (read(fd, HttpTempFileBuf, static_cast<size_t>(size)) != size) {
        HTTP_TRACE("wad file read size error = [%s]", path);
    } else {
        HTTP_TRACE("wad file read success = [%s]", path);
        ok = 1;
    }
    close(fd);
    if (!ok) std::memset(HttpTempFileBuf, 0, sizeof HttpTempFileBuf);
    return ok;
}

int http_fill_log_template(const char* tpl, int count, const char* s1, const char* s2, const char* s3, char* out,
                           int size) {
    // A small formatter instead of printf, so a template cannot ask for arguments that do not
    // exist: "%%" gives "%", the first "%d" the count, and after it up to three "%s" the strings.
    // Anything else is copied as it stands. "%d of %s" with 12 and "A" gives "12 of A".
    const char* strs[3] = {s1, s2, s3};
    int si = 0, n = 0;
    bool count_done = false;
    auto put = [&](const char* t, size_t l) {
        // Refusing at equality keeps one byte for the terminating zero. On -1 the output has no
        // terminator.
        if (n + static_cast<int>(l) >= size) return false;
        std::memcpy(out + n, t, l);
        n += static_cast<int>(l);
        return true;
    };
    for (const char* p = tpl; *p != 0; p++) {
        bool ok;
        if (p[0] == '%' && p[1] == '%') {
            ok = put("%", 1);
            p++;
        } else if (p[0] == '%' && p[1] == 'd' && !count_done) {
            char num[16];
            int l = std::snprintf(num, sizeof num, "%d", count);
            ok = put(num, static_cast<size_t>(l));
            count_done = true;
            p++;
        } else if (p[0] == '%' && p[1] == 's' && count_done && si < 3) {
            ok = put(strs[si], std::strlen(strs[si]));
            si++;
            p++;
        } else {
            ok = put(p, 1);
        }
        if (!ok) return -1;
    }
    out[n] = 0;
    return n;
}
