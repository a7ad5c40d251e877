// The board's web server: one thread serving HTTP/1.0 from /home/http on
// four connection slots (slot 0 listens), page-variable substitution, form
// POSTs, the web password and multipart uploads streamed to a callback.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <cstdint>

#include "web/web_services.h"

constexpr int HTTP_MAX_SOCKETS = 4;
constexpr int HTTP_CHUNK = 2048;         // file chunk and page buffer
constexpr int HTTP_EXPANSION = 512;      // room for values longer than their markers
constexpr int HTTP_RECV_STEP = 200;      // bytes received per readable event
constexpr int HTTP_RECV_LIMIT = 2000;    // request text: 201, 402, ... 1809
constexpr int HTTP_IDLE_SECONDS = 5;
constexpr int HTTPAUTHTIMEOUT = 300;
constexpr int HTTP_MAX_POST_VARS = 50;
constexpr int HTTP_MULTIPART_BUF = 2000;
constexpr int HTTP_UPLOAD_CHUNK = 1024;
constexpr int HTTP_WAV_HEADER = 58;
constexpr int HTTP_SG_LIST_PAGE = 48 * 1024;  // greeting list with all 300 greetings
constexpr const char* HTTP_ROOT = "/home/http";

enum HttpSocketState : uint32_t {
    HTTPSOCKETSTATE_NOTINUSE = 0,
    HTTPSOCKETSTATE_LISTENING = 1,
    HTTPSOCKETSTATE_SENDING = 2,
    HTTPSOCKETSTATE_RECEIVING = 3,
};

enum HttpFileType : uint32_t {
    HTTP_FT_HTM = 0, HTTP_FT_GIF, HTTP_FT_JPG, HTTP_FT_PNG, HTTP_FT_JS, HTTP_FT_CSS, HTTP_FT_WAV,
    HTTP_FT_ROM, HTTP_FT_COUNT
};

struct HttpMultipartInfo;

// One connection slot.
struct HttpSocket {
    int32_t iSocket;
    uint32_t hssState;
    uint32_t dwExpiryTime;     // idle deadline, wall-clock seconds
    uint8_t* pucData;          // the slot's one buffer (malloc)
    int32_t iDataLength;
    int32_t iBufferSize;
    int32_t iExpansionLeft;    // filler owed after a substituted file
    int32_t iFileHandle;       // file being sent; below 1: none
    uint32_t iFileType;
    uint8_t bSubstitute;
    uint8_t bHeaderSent;
    uint8_t bRawDataSend;
    HttpMultipartInfo* pxMultipartInfo;
    uint8_t bDownloading;      // this upload set g_bDownloading
    uint8_t bWavHeaderSent;
    int32_t iWavDataLength;
    char szTempFileName[128];  // file made for this connection, removed at close
    uint8_t bRestricted;       // served without login: harmless page variables only
};

// The argument of the substitution callback.
struct HttpSubstVar {
    const char* pchName;
    char achValue[200];  // at most 199 characters
};

struct HttpPostVar {
    char* name;
    char* value;
};
// The variables of one posted form.
struct HttpPostVars {
    HttpPostVar pairs[HTTP_MAX_POST_VARS];
    int32_t count;
    char redirect[200];  // empty: "/"
};

// Multipart POST in progress.
struct HttpMultipartInfo {
    char szBoundary[80];        // "--" and the boundary text
    uint8_t ucUploadFlags;      // bit 0 first chunk, bit 1 last chunk
    int32_t iWriteLocation;     // bytes held in the slot's buffer
    HttpPostVars vars;          // pair texts are copies owned here
    char* pszUploadFileName;    // value of the open file part, null when none
    char szResultPage[128];
    uint32_t iUploadType;       // 0 normal (ROM archive), 1 voice file
    uint32_t iUploadNumber;     // VsfUploadNumber of a voice upload
    uint8_t bRefused;           // another download ran: every chunk is refused
};

enum HttpUploadFlags : uint8_t { HTTP_UPLOAD_FIRST = 1, HTTP_UPLOAD_LAST = 2 };
enum HttpUploadType : uint32_t { HTTP_UPLOAD_NORMAL = 0, HTTP_UPLOAD_VSFPT = 1 };

// POST callback results.
enum HttpPostResult : int32_t {
    HTTP_POST_NONE = 0,
    HTTP_POST_AUTHENTICATED = 1,
    HTTP_POST_AUTH_REFUSED = 2,
    HTTP_POST_PASSWORD_ON = 3,
    HTTP_POST_PASSWORD_OFF = 4,
    HTTP_POST_SEND_FILE = 5,
    HTTP_POST_SEND_PAGE = 6,  // the callback built a page into the slot's buffer (iDataLength bytes)
};

using HttpSubstCallback = int32_t (*)(HttpSubstVar* var);
using HttpPostCallback = int32_t (*)(HttpSocket* slot, HttpPostVars* vars);
using HttpFileUploadCallback = int32_t (*)(uint32_t type, uint32_t number, const char* filename,
                                           uint8_t flags, const uint8_t* data, uint32_t len);

// ---- Globals ----
extern std::atomic<HttpFileUploadCallback> g_pfnFileUpload;
HttpPostCallback http_post_callback(void);
extern uint16_t g_usWebServerPortNo;
extern std::atomic<uint32_t> g_bWebserverRunning;
extern std::atomic<uint32_t> g_bKillWebserver;
extern uint32_t g_nSocketRcvBuf;
extern char g_chDefaultPage[10];
extern char g_chPasswordPage[13];
extern char HttpTempFileBuf[HTTP_CHUNK + 1];
extern std::atomic<uint8_t> tr3_Flag;
// Set while a page served without login is substituted: only harmless
// page variables are given values then.
extern std::atomic<uint8_t> g_bHttpSubstRestricted;
// The peer (IPv4, host order) of the page being substituted.
extern std::atomic<uint32_t> g_dwHttpSubstPeer;
// Wall clock in whole seconds; tests put a clock of their own in place.
extern std::atomic<uint32_t (*)(void)> g_pfnHttpClock;
uint32_t http_now(void);

// Authentication state.
extern std::atomic<uint8_t> g_bAuthenticationOn;
extern std::atomic<uint32_t> g_dwAuthenticatedNode;  // IPv4, host order; 0 none
extern std::atomic<uint32_t> g_dwAuthenticationExpirationTime;
extern std::atomic<int32_t> g_iContentLength;

// ---- Server ----
// HttpWebserverStart: web/web_services.h.
int HttpWebserverShutdown(void);
HttpSubstCallback HttpSubstRegister(HttpSubstCallback cb);
HttpPostCallback HttpPostRegister(HttpPostCallback cb);
HttpFileUploadCallback HttpFileUploadRegister(HttpFileUploadCallback cb);
uint32_t HttpSetRcvBufSize(uint32_t size);
void* _HttpThread(void* arg);

int _HttpSubstVariables(char* pchData, int iLength, int iMaxLength, int* iBytesUsed);
// One ready event of a connection slot, as the server thread serves it:
// a writable SENDING slot sends, a readable RECEIVING slot receives.
void _HttpProcessSocket(HttpSocket* slot, bool readable, bool writable);
void _HttpRedirect(HttpSocket* slot, const char* page);
void _HttpCloseSocket(HttpSocket* slot);
int _HttpGetToken(const char* text, int n, const char** start);
const char* _HttpStrStrNoCase(const char* text, const char* pattern);
// 1 while a TCP socket has a live peer, else 0.
int Is_Connected(int sock);
// send() when Is_Connected reports a peer, else -1 without sending.
ssize_t _HttpSafeSend(int sock, const void* buf, size_t len, int flags);
uint32_t _HttpGetFileName(const char* text, char* name, size_t size);
uint32_t _HttpFileNameCompare(const char* name, const char* mask);
uint32_t _HttpFileFind(const char* directory, const char* mask, char* found, size_t size);
uint32_t _HttpMaskFileDelete(const char* mask);
int _HttpLoadFile(const char* name);
// Sends the header of an answer; 1 when all of it went.
int _HttpSendHeader(HttpSocket* slot, int content_length);
// Gives the slot a new buffer of `size` bytes in place of its old one
// (contents not kept); false when there is no memory.
bool http_slot_new_buffer(HttpSocket* slot, int size);
// The peer's IPv4 address in host order, 0 when unknown.
uint32_t http_peer_addr(const HttpSocket* slot);
// Fills the log template (one %d, three %s, %% for a percent sign) by hand;
// the output length, or -1 when it does not fit.
int http_fill_log_template(const char* tpl, int count, const char* s1, const char* s2,
                           const char* s3, char* out, int size);
// True when the name holds PASSWORD (ignoring case): its value is never traced.
bool http_secret_name(const char* name);
#define HTTP_TRACE(...)                                                           \
    do {                                                                          \
        if (tr3_Flag.load()) http_trace(__VA_ARGS__);                             \
    } while (0)
void http_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- POST and authentication ----
uint8_t _HttpCheckAuthentication(HttpSocket* slot);
void _HttpProcessPost(HttpSocket* slot);
void _HttpProcessMultipartPost(HttpSocket* slot);
void _HttpProcessMultipartBuffer(HttpSocket* slot);
void _HttpProcessPostVars(HttpSocket* slot, int iContentOffset, int iContentLength);
void _HttpNotifyPostVars(HttpSocket* slot, HttpPostVars* vars, const char* page);
const char* _HttpFindMultipartBoundary(const char* buf, int size, const char* boundary);
void _HttpDecodeString(char* text);
uint8_t _HttpDecodeCharacter(const char* p);
int _HttpReceiveDummydata(int sock);
void http_free_multipart(HttpMultipartInfo* mp);
// Sends the open file of the slot (built by a callback) as an HTM page.
void http_send_open_file(HttpSocket* slot);
// Sends the page in the slot's buffer (iDataLength bytes) as raw data.
void http_send_page(HttpSocket* slot);
// The address logged itself out: its next login page tells of no ended session.
void http_session_end(uint32_t peer);
