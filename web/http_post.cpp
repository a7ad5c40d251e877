// Web server requests beyond GET: the web password's one authenticated
// address, URL-encoded form POSTs, and multipart POSTs whose file part is
// streamed to the upload callback in 1024-byte chunks.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "web/download.h"
#include "web/http_server.h"
#include "web/web_app.h"
#include "web/web_services.h"

// Checks the login for POST requests and turns their bodies into name/value pairs for the
// registered callback. A plain form is parsed once header and body are complete; a multipart
// request trades the slot's buffer for a fixed one and is parsed part by part as data arrives.
// Both paths meet in _HttpNotifyPostVars, which acts on the callback's result and prepares the
// answer. The atomics below hold the login state that the connections share and that the server
// thread's loop expires. Closing a slot zeroes it, so code here returns right after doing so.
std::atomic<uint8_t> g_bAuthenticationOn{0};
std::atomic<uint32_t> g_dwAuthenticatedNode{0};
std::atomic<uint32_t> g_dwAuthenticationExpirationTime{0};
std::atomic<int32_t> g_iContentLength{0};
// The address that logged in last, until it logs out: when it finds itself
// no longer logged in, its login page says that the session ended.
std::atomic<uint32_t> g_dwSessionNode{0};

namespace {

constexpr char kDisposition[] = "Content-Disposition: form-data; name=";

// Value of a header line (without the blanks around it) in the header text;
// false when the header is not there.
bool header_value(const std::string& head, const char* name, std::string* value) {
    // The key starts with CR LF so that a name matches only at the start of a line: "Host" does
    // not match the end of "X-Host". The request line's own CR LF lets the first header match too.
    std::string key = std::string("\r\n") + name + ":";
    const char* p = _HttpStrStrNoCase(head.c_str(), key.c_str());
    if (p == nullptr) return false;
    p += key.size();
    while (*p == ' ' || *p == '\t') p++;
    const char* e = std::strstr(p, "\r\n");
    if (e == nullptr) e = p + std::strlen(p);
    while (e > p && (e[-1] == ' ' || e[-1] == '\t')) e--;
    value->assign(p, static_cast<size_t>(e - p));
    return true;
}

// A Host that is an address literal (IPv4, or IPv6 in brackets), with or
// without a port.
bool address_literal(const std::string& host) {
    std::string h = host;
    if (!h.empty() && h[0] == '[') {
        size_t e = h.find(']');
        if (e == std::string::npos) return false;
        std::string rest = h.substr(e + 1);
        if (!rest.empty() && (rest[0] != ':' || rest.find_first_not_of("0123456789", 1) != std::string::npos))
            return false;
        in6_addr a6;
        return inet_pton(AF_INET6, h.substr(1, e - 1).c_str(), &a6) == 1;
    }
    size_t c = h.find(':');
    if (c != std::string::npos) {
        if (h.find_first_not_of("0123456789", c + 1) != std::string::npos) return false;
        h.resize(c);
    }
    in_addr a4;
    return inet_pton(AF_INET, h.c_str(), &a4) == 1;
}

// Another site must not post through a logged-in browser: a request whose
// Origin (or, without it, Referer) names a host other than its Host is
// refused. A page of another site that rebinds its DNS name to the board
// sends that name as Host: a Host other than an address literal is refused.
// Requests with none of these headers pass.
bool same_origin(const char* text, const char* header_end) {
    std::string head(text, static_cast<size_t>(header_end - text));
    head += "\r\n";
    std::string from, host;
    bool has_host = header_value(head, "Host", &host);
    if (has_host && !address_literal(host)) return false;
    if (!header_value(head, "Origin", &from) && !header_value(head, "Referer", &from)) return true;
    size_t s = from.find("://");
    if (s == std::string::npos) return false;
    std::string authority = from.substr(s + 3);
    size_t e = authority.find_first_of("/?#");
    if (e != std::string::npos) authority.resize(e);
    if (!has_host || host.empty()) return false;
    return strcasecmp(authority.c_str(), host.c_str()) == 0;
}

char* copy_text(const char* b, size_t n) {
    auto* p = static_cast<char*>(std::malloc(n + 1));
    if (p == nullptr) return nullptr;
    std::memcpy(p, b, n);
    p[n] = 0;
    return p;
}

const char* mask(const char* name, const char* value) { return http_secret_name(name) ? "****" : value; }

// Hands a chunk to the upload callback. The slot whose upload started the
// running download is marked (closing it ends that download); every chunk
// of an upload that did not start the running download is refused here, so
// that two uploads never share the engine's staging buffer.
int32_t upload_chunk(HttpSocket* s, HttpMultipartInfo* mp, const uint8_t* data, int len) {
    // A refusal sticks to the record: later chunks end here even if the other download has
    // finished meanwhile, so a file is not taken up from its middle.
    if (mp->bRefused) return -1;
    if (!s->bDownloading && g_bDownloading.load()) {
        HTTP_TRACE("Upload on socket %d refused: another download runs", s->iSocket);
        mp->bRefused = 1;
        return -1;
    }
    // The state before the callback is compared with the state after it: only a change from idle
    // to running within this call shows that this slot's upload started the download.
    uint8_t before = g_bDownloading.load();
    int32_t r = g_pfnFileUpload.load()(mp->iUploadType, mp->iUploadNumber, mp->pszUploadFileName,
                                        mp->ucUploadFlags, data, static_cast<uint32_t>(len));
    if (s->bDownloading) {
        if (!_UploadRunning()) s->bDownloading = 0;  // its download has ended
    } else if (before == 0 && _UploadRunning()) {
        s->bDownloading = 1;
    }
    return r;
}

bool voice_upload_number(uint32_t n) {
    return (n >= 1 && n <= 3) || (n >= 11 && n <= 13) || (n >= 31 && n <= 33) || (n >= 41 && n <= 43);
}

// Builds the failure page of an upload result into the slot's buffer.
int failure_page(HttpSocket* s, const HttpMultipartInfo* mp, int32_t r) {
    // A refused chunk also returns -1, the code for a file name error, so the flag has to be
    // tested before the switch.
    if (mp->bRefused) {
        HTTP_TRACE("File Upload Fail (another download runs)");
        return make_upload_busy_msg(s);
    }
    switch (r) {
    case 2:
        HTTP_TRACE("File Upload Fail (not enough space in NF1 and NF2 or /home/http)");
        return make_mem_fail_msg(s);
    case 3:
        HTTP_TRACE("File Upload Fail (not enough space in /home/http)");
        return make_mem_fail_msg(s);
    case 4:
        HTTP_TRACE("File Upload Fail (wrong file format)");
        return make_wrong_filfmt_msg(s);
    case -1:
        HTTP_TRACE("File Upload Fail (file name error)");
        if (mp->iUploadNumber >= 11 && mp->iUploadNumber <= 13) return make_ind_pt_up_filename_fail(s);
        if (mp->iUploadNumber >= 41 && mp->iUploadNumber <= 43) return make_ind_sg_up_filename_fail(s);
        return make_pt_sg_up_filename_fail(s);
    default:
        HTTP_TRACE("File Upload Fail");
        return make_upload_fail_msg(s);
    }
}

// Takes n bytes off the front of the multipart buffer.
void consume(HttpSocket* s, HttpMultipartInfo* mp, int n) {
    // n may be at most iWriteLocation. With 1100 bytes held and n = 1024, 76 bytes move to the
    // front and the space behind them is zeroed, so string searches do not run into stale data.
    std::memmove(s->pucData, s->pucData + n, static_cast<size_t>(mp->iWriteLocation - n));
    mp->iWriteLocation -= n;
    std::memset(s->pucData + mp->iWriteLocation, 0, static_cast<size_t>(HTTP_MULTIPART_BUF - mp->iWriteLocation));
}

// The POST ends with a page or with the callback; the record goes.
void finish_multipart(HttpSocket* s, const char* page) {
    HttpMultipartInfo* mp = s->pxMultipartInfo;
    s->pxMultipartInfo = nullptr;  // a slot closed on the way must not free it too
    _HttpNotifyPostVars(s, &mp->vars, page);
    http_free_multipart(mp);
}

}  // namespace

// Returns 1 when the password is off or the request comes from the logged-in address; the latter
// also pushes the expiry time forward. That time is not compared here: the server thread clears
// the node once it has passed. Address 0 stands for an unknown peer and for nobody logged in, so
// it must not match.
uint8_t _HttpCheckAuthentication(HttpSocket* s) {
    uint32_t peer = http_peer_addr(s);
    if (!g_bAuthenticationOn.load()) {
        HTTP_TRACE("_HttpCheckAuthentication else");
        return 1;
    }
    if (peer != 0 && peer == g_dwAuthenticatedNode.load()) {
        g_dwAuthenticationExpirationTime = http_now() + HTTPAUTHTIMEOUT;
        HTTP_TRACE("g_dwAuthenticationExpirationTime = tv.tv_sec + HTTPAUTHTIMEOUT");
        return 1;
    }
    HTTP_TRACE("bAuthenticated=FALSE");
    // compare_exchange_strong overwrites its expected value on failure, hence the copy. Swapping
    // the session node to 0 makes the note appear once per ended session.
    uint32_t last = peer;
    if (peer != 0 && g_dwSessionNode.compare_exchange_strong(last, 0)) web_login_note(peer, WEB_NOTE_EXPIRED);
    return 0;
}

// Runs after each receive on all the bytes so far; an incomplete request just returns and is
// parsed from the start next time. A multipart request needs only its header before it switches
// buffers. A spare byte behind iDataLength must exist for the terminating zero.
void _HttpProcessPost(HttpSocket* s) {
    char* text = reinterpret_cast<char*>(s->pucData);
    text[s->iDataLength] = 0;
    long cl = -1;
    if (const char* p = _HttpStrStrNoCase(text, "Content-Length:")) {
        p += 15;
        while (*p == ' ') p++;
        cl = std::strtol(p, nullptr, 10);
        if (cl > 0x7FFFFFFF) cl = 0x7FFFFFFF;
        if (cl < 0) cl = -1;  // a negative length counts as none
        g_iContentLength = static_cast<int32_t>(cl - 15);
    }
    if (cl <= 0) return;
    const char* hend = std::strstr(text, "\r\n\r\n");
    bool multipart = _HttpStrStrNoCase(text, "multipart/form-data") != nullptr;
    if (hend == nullptr) {
        if (multipart) HTTP_TRACE("Http multipart POST on socket %d waiting for additional header info", s->iSocket);
        return;
    }
    if (!same_origin(text, hend)) {
        HTTP_TRACE("Http POST on socket %d refused: posted from another site", s->iSocket);
        _HttpCloseSocket(s);
        return;
    }
    if (multipart) {
        HTTP_TRACE("Http multipart POST received on socket %d", s->iSocket);
        auto* mp = static_cast<HttpMultipartInfo*>(std::calloc(1, sizeof(HttpMultipartInfo)));
        if (mp == nullptr) {
            _HttpCloseSocket(s);
            return;
        }
        s->pxMultipartInfo = mp;
        const char* b = _HttpStrStrNoCase(text, "boundary=");
        if (b == nullptr || b > hend) {
            HTTP_TRACE("Error! Http multipart POST header recvd on socket %d does not contain a boundary value",
                       s->iSocket);
            _HttpCloseSocket(s);
            return;
        }
        b += 9;
        size_t bl = std::strcspn(b, " \r\n");
        // The two dashes put in front and the terminating zero take three bytes of szBoundary.
        // "boundary=xyz" is stored as "--xyz", the form in which it occurs in the body.
        if (bl == 0 || bl > sizeof mp->szBoundary - 3) {  // RFC 2046: at most 70
            HTTP_TRACE("Error! Http multipart POST boundary on socket %d is empty or too long", s->iSocket);
            _HttpCloseSocket(s);
            return;
        }
        std::snprintf(mp->szBoundary, sizeof mp->szBoundary, "--%.*s", static_cast<int>(bl), b);
        // Keeping these two bytes makes the first boundary look like the later ones, which follow
        // a CR LF. With the header ending at offset 300, copying starts at 302.
        int from = static_cast<int>(hend - text) + 2;  // the empty line's CR LF
        int held = s->iDataLength - from;
        auto* buf = static_cast<uint8_t*>(std::calloc(HTTP_MULTIPART_BUF + 1, 1));
        if (buf == nullptr) {
            _HttpCloseSocket(s);
            return;
        }
        std::memcpy(buf, s->pucData + from, static_cast<size_t>(held));
        std::free(s->pucData);
        s->pucData = buf;
        s->iBufferSize = HTTP_MULTIPART_BUF;
        // While parts are received, the record's iWriteLocation is the fill level; iDataLength
        // later counts the bytes of the answer.
        s->iDataLength = 0;
        mp->iWriteLocation = held;
        _HttpProcessMultipartBuffer(s);
        return;
    }
    int body = static_cast<int>(hend - text) + 4;
    if (body + cl > s->iDataLength) {
        HTTP_TRACE("Http POST on socket %d waiting for additional data (%d of %ld recvd)", s->iSocket,
                   s->iDataLength - body, cl);
        return;
    }
    _HttpProcessPostVars(s, body, static_cast<int>(cl));
}

// Splits the body in place, so the pairs point into the slot's buffer and die with it.
// "a=1&.b=x%26y" gives a = "1" and .b = "x&y"; without a login the first is dropped and the second
// kept for its leading dot. Names are not decoded.
void _HttpProcessPostVars(HttpSocket* s, int off, int len) {
    bool auth = _HttpCheckAuthentication(s) != 0;
    if (http_post_callback() == nullptr) {
        _HttpRedirect(s, "/");
        return;
    }
    HttpPostVars vars{};
    bool dropped = false;
    char* p = reinterpret_cast<char*>(s->pucData) + off;
    p[len] = 0;
    for (int pass = 0; pass < HTTP_MAX_POST_VARS; pass++) {
        char* eq = std::strchr(p, '=');
        if (eq == nullptr) break;
        *eq = 0;
        char* name = p;
        char* value = eq + 1;
        char* amp = std::strchr(value, '&');
        if (amp != nullptr) *amp = 0;
        if (!auth && name[0] != '.') {
            HTTP_TRACE("Http POST var [%s]=[%s] skipped - not authenticated", name, mask(name, value));
            dropped = true;
        } else {
            // Decoded after the separator has been found, because a decoded value may itself
            // contain '&'.
            _HttpDecodeString(value);
            vars.pairs[vars.count].name = name;
            vars.pairs[vars.count].value = value;
            vars.count++;
        }
        if (amp == nullptr) break;
        p = amp + 1;
    }
    // A form posted after the login ended: the login page says it was not saved.
    if (dropped) web_login_note(http_peer_addr(s), WEB_NOTE_NOT_SAVED);
    _HttpNotifyPostVars(s, &vars, nullptr);
}

// A given page skips the callback and becomes the redirect target; otherwise the callback's result
// changes the login state or names an answer already prepared. With neither page nor pairs the
// redirect goes to "/". The redirect text lies inside vars, not in the slot's buffer, so it
// survives _HttpRedirect freeing that buffer.
void _HttpNotifyPostVars(HttpSocket* s, HttpPostVars* vars, const char* page) {
    int32_t r = HTTP_POST_NONE;
    if (page != nullptr) {
        std::snprintf(vars->redirect, sizeof vars->redirect, "%s", page);
    } else if (vars->count > 0) {
        r = http_post_callback()(s, vars);
        switch (r) {
        case HTTP_POST_AUTHENTICATED: {
            uint32_t peer = http_peer_addr(s);
            // A new login displaces the previous address, which gets the note; logging in again
            // from the same address leaves none.
            uint32_t before = g_dwSessionNode.exchange(peer);
            if (before != 0 && before != peer) web_login_note(before, WEB_NOTE_EXPIRED);
            g_dwAuthenticatedNode = peer;
            g_dwAuthenticationExpirationTime = http_now() + HTTPAUTHTIMEOUT;
            in_addr a{htonl(peer)};
            char dotted[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &a, dotted, sizeof dotted);
            HTTP_TRACE("Http authenticated node %s", dotted);
            break;
        }
        case HTTP_POST_AUTH_REFUSED: {
            in_addr a{htonl(http_peer_addr(s))};
            char dotted[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &a, dotted, sizeof dotted);
            HTTP_TRACE("Http authentication fail! (%s NOT authenticated)", dotted);
            g_dwAuthenticatedNode = 0;
            break;
        }
        case HTTP_POST_PASSWORD_ON:
            HTTP_TRACE("Http authentication on");
            g_bAuthenticationOn = 1;
            break;
        case HTTP_POST_PASSWORD_OFF:
            HTTP_TRACE("Http authentication off");
            g_bAuthenticationOn = 0;
            break;
        // This result and the next have their answer in the slot already; the redirect below would
        // replace it.
        case HTTP_POST_SEND_FILE:
            http_send_open_file(s);
            return;
        case HTTP_POST_SEND_PAGE:
            http_send_page(s);
            return;
        default:
            break;
        }
    }
    _HttpRedirect(s, vars->redirect[0] != 0 ? vars->redirect : "/");
}

// Expects iFileHandle to be open. With iDataLength 0 and the header flag cleared, send_file_chunk
// measures the file, allocates the buffer and sends the header first.
void http_send_open_file(HttpSocket* s) {
    s->iFileType = HTTP_FT_HTM;
    s->bSubstitute = 0;
    s->bRawDataSend = 0;
    s->bHeaderSent = 0;
    s->iDataLength = 0;
    s->hssState = HTTPSOCKETSTATE_SENDING;
    s->dwExpiryTime = http_now() + HTTP_IDLE_SECONDS;
}

// The caller has put the page into pucData and its length into iDataLength, which the header will
// announce.
void http_send_page(HttpSocket* s) {
    s->iFileType = HTTP_FT_HTM;
    s->bSubstitute = 0;
    s->bRawDataSend = 1;
    s->bHeaderSent = 0;
    s->hssState = HTTPSOCKETSTATE_SENDING;
    s->dwExpiryTime = http_now() + HTTP_IDLE_SECONDS;
}

void http_session_end(uint32_t peer) {
    uint32_t last = peer;
    g_dwSessionNode.compare_exchange_strong(last, 0);
}

// Appends behind the bytes already held. The buffer function below drains a chunk from a full
// buffer or ends the receiving, so the next read finds room.
void _HttpProcessMultipartPost(HttpSocket* s) {
    HttpMultipartInfo* mp = s->pxMultipartInfo;
    ssize_t n = recv(s->iSocket, s->pucData + mp->iWriteLocation,
                     static_cast<size_t>(HTTP_MULTIPART_BUF - mp->iWriteLocation), 0);
    if (n < 0 && errno == ESHUTDOWN) {
        HTTP_TRACE("Socket closed by peer");
        _HttpCloseSocket(s);
        return;
    }
    if (n > 0) {
        s->dwExpiryTime = http_now() + HTTP_IDLE_SECONDS;
        mp->iWriteLocation += static_cast<int32_t>(n);
    }
    _HttpProcessMultipartBuffer(s);
}

// May run many times for one part. pszUploadFileName switches between two modes: while it is null,
// a part is taken once its header and, for a variable, its value are complete; while it is set,
// the data before the next boundary goes to the upload. The file part ends the request, and parts
// behind it are not read.
void _HttpProcessMultipartBuffer(HttpSocket* s) {
    HttpMultipartInfo* mp = s->pxMultipartInfo;
    char* buf = reinterpret_cast<char*>(s->pucData);
    for (;;) {
        buf[mp->iWriteLocation] = 0;
        const char* bpos = _HttpFindMultipartBoundary(buf, mp->iWriteLocation, mp->szBoundary);
        if (bpos == nullptr) break;
        if (mp->pszUploadFileName != nullptr) {
            // A file that fits into the buffer whole carries both flags, first and last, in this
            // single call.
            mp->ucUploadFlags |= HTTP_UPLOAD_LAST;
            int32_t r = upload_chunk(s, mp, s->pucData, static_cast<int>(bpos - buf));
            mp->pszUploadFileName = nullptr;
            HTTP_TRACE("Multipart file POST on socket %d complete", s->iSocket);
            if (r == 1) {
                HTTP_TRACE("File Upload Success");
                const char* page = mp->iUploadType == HTTP_UPLOAD_VSFPT && voice_upload_number(mp->iUploadNumber)
                                       ? "upsuccess_no_reset.htm"
                                       : "upsuccess.htm";
                std::snprintf(mp->szResultPage, sizeof mp->szResultPage, "%s", page);
                HTTP_TRACE("_HttpNotifyPostVars");
                _HttpReceiveDummydata(s->iSocket);
                finish_multipart(s, page);
                HTTP_TRACE("Send [upsuccess] on socket [%d] complete!", s->iSocket);
                return;
            }
            // Unlike success, a failure is answered directly with the page built in the slot, not
            // by a redirect. The record stays attached until the slot closes.
            int len = failure_page(s, mp, r);
            s->iDataLength = len > 0 ? len : 0;
            s->bRawDataSend = 1;
            s->bHeaderSent = 0;
            s->iFileType = HTTP_FT_HTM;
            s->hssState = HTTPSOCKETSTATE_SENDING;
            return;
        }
        const char* disp = _HttpStrStrNoCase(buf, kDisposition);
        const char* hend = std::strstr(buf, "\r\n\r\n");
        if (disp == nullptr || hend == nullptr || disp > hend) {
            HTTP_TRACE("Waiting for multipart header description on socket %d", s->iSocket);
            break;
        }
        const char* fn = _HttpStrStrNoCase(buf, "filename=");
        bool is_var = fn == nullptr || fn > hend;
        const char* vend = nullptr;
        if (is_var) {
            vend = std::strstr(hend + 4, "\r\n");
            if (vend == nullptr) {
                HTTP_TRACE("Waiting for multipart variable value on socket %d", s->iSocket);
                break;
            }
        }
        // sizeof counts the terminating zero in place of the quote: 37 characters of text, sizeof
        // 38.
        const char* nb = disp + sizeof kDisposition;  // behind the opening quote
        const char* ne = nb <= hend ? static_cast<const char*>(std::memchr(nb, '"', static_cast<size_t>(hend - nb)))
                                    : nullptr;
        if (ne == nullptr || mp->vars.count >= HTTP_MAX_POST_VARS) {
            HTTP_TRACE("Error! Http multipart POST on socket %d: bad part header or too many parts", s->iSocket);
            _HttpCloseSocket(s);
            return;
        }
        // Tested before a part is stored, so without a login no chunk reaches the upload callback.
        if (!_HttpCheckAuthentication(s)) {
            HTTP_TRACE("_HttpCheckAuthentication(phsSocket) == FALSE");
            web_login_note(http_peer_addr(s), WEB_NOTE_NOT_SAVED);
            _HttpReceiveDummydata(s->iSocket);
            std::snprintf(mp->szResultPage, sizeof mp->szResultPage, "%s", g_chPasswordPage);
            finish_multipart(s, g_chPasswordPage);
            HTTP_TRACE("Multipart POST on socket %d complete!", s->iSocket);
            return;
        }
        const char* vb;
        const char* ve;
        if (is_var) {
            vb = hend + 4;
            ve = vend;
        } else {
            vb = fn + 9;
            if (*vb == '"') vb++;
            ve = vb <= hend ? static_cast<const char*>(std::memchr(vb, '"', static_cast<size_t>(hend - vb))) : nullptr;
            if (ve == nullptr) ve = vb <= hend ? std::strstr(vb, "\r\n") : vb;
        }
        HttpPostVar& pair = mp->vars.pairs[mp->vars.count];
        pair.name = copy_text(nb, static_cast<size_t>(ne - nb));
        pair.value = copy_text(vb, static_cast<size_t>(ve - vb));
        if (pair.name == nullptr || pair.value == nullptr) {
            std::free(pair.name);
            std::free(pair.value);
            // The pair is not counted yet, so http_free_multipart would not reach these copies.
            pair = HttpPostVar{};
            _HttpCloseSocket(s);
            return;
        }
        HTTP_TRACE("Http multipart POST var %d [%s]=[%s]", mp->vars.count, pair.name, mask(pair.name, pair.value));
        // The upload is staged under the engine's own fixed names: the slot
        // records no file of the browser's name (it may be one the upload
        // installs).
        if (std::strcmp(pair.name, "VSFPT_UPLOAD") == 0) {
            HTTP_TRACE("########## [%s][%s][%s][%s] ##########", "VSFPT_UPLOAD", pair.name, pair.value, "1");
            // Type and number go along with each chunk, so this variable has to come before the
            // file part. Text without a number gives 0.
            mp->iUploadType = HTTP_UPLOAD_VSFPT;
            mp->iUploadNumber = static_cast<uint32_t>(std::strtoul(pair.value, nullptr, 10));
        }
        mp->vars.count++;
        if (!is_var) {
            // An alias of the value that the pair owns, not a second copy.
            mp->pszUploadFileName = pair.value;
            mp->ucUploadFlags = HTTP_UPLOAD_FIRST;
            consume(s, mp, static_cast<int>(hend + 4 - buf));
            continue;
        }
        // The value's CR LF stays in the buffer, since the next boundary is recognised by it.
        consume(s, mp, static_cast<int>(vend - buf));
        // With "--xyz" stored, the buffer must begin with "\r\n--xyz--\r\n", 11 bytes.
        std::string closing = std::string("\r\n") + mp->szBoundary + "--\r\n";
        if (mp->iWriteLocation >= static_cast<int>(closing.size()) &&
            std::memcmp(buf, closing.data(), closing.size()) == 0) {
            finish_multipart(s, nullptr);
            HTTP_TRACE("Multipart POST on socket %d complete!", s->iSocket);
            return;
        }
    }
    if (mp->iWriteLocation >= HTTP_MULTIPART_BUF) {
        if (mp->pszUploadFileName == nullptr) {
            _HttpCloseSocket(s);  // a part header or variable that does not fit
            return;
        }
        // The bytes behind the chunk stay, because a boundary may have arrived only in part. For
        // this HTTP_MULTIPART_BUF must exceed HTTP_UPLOAD_CHUNK by at least a boundary with its CR
        // LF. The result is not looked at here: that of the last chunk picks the page.
        upload_chunk(s, mp, s->pucData, HTTP_UPLOAD_CHUNK);
        mp->ucUploadFlags = 0;
        consume(s, mp, HTTP_UPLOAD_CHUNK);
    }
}

// Compares bytes up to size, not strings, because file data may contain zeros. The result points
// at the CR before the boundary, so that CR LF is not counted as file data. With size 100 and a
// boundary of 30 the last start tried is 68.
const char* _HttpFindMultipartBoundary(const char* buf, int size, const char* boundary) {
    int bl = static_cast<int>(std::strlen(boundary));
    for (int i = 0; i <= size - bl - 2; i++)
        if (buf[i] == '\r' && buf[i + 1] == '\n' && std::memcmp(buf + i + 2, boundary, static_cast<size_t>(bl)) == 0)
            return buf + i;
    return nullptr;
}

// p is at the percent sign and two characters must follow. "%2F" gives 2 * 16 + 15 = 47; a
// character that is no hex digit ends the loop, so "%4z" gives 4.
uint8_t _HttpDecodeCharacter(const char* p) {
    unsigned v = 0;
    for (int i = 1; i <= 2; i++) {
        char c = p[i];
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            break;
        v = v * 16 + static_cast<unsigned>(d);
    }
    return static_cast<uint8_t>(v & 0xFF);
}

// Works in place, as the output is never longer than the input read so far: "a+b%21" becomes "a
// b!". An escape cut short by the end of the text is dropped, and "%00" ends the text, its zero
// serving as terminator.
void _HttpDecodeString(char* text) {
    char* out = text;
    for (char* p = text; *p != 0; p++) {
        if (*p == '+') {
            *out++ = ' ';
        } else if (*p == '%') {
            if (p[1] == 0 || p[2] == 0) break;
            *out++ = static_cast<char>(_HttpDecodeCharacter(p));
            if (out[-1] == 0) return;
            p += 2;
        } else {
            *out++ = *p;
        }
    }
    *out = 0;
}

// Returns 1 once nothing is waiting or the read fails. The limit allows 2001 reads, about 200
// seconds with the pauses, and then returns 0.
int _HttpReceiveDummydata(int sock) {
    char sink[8192];
    for (int count = 0;; count++) {
        if (count > 2000) {
            HTTP_TRACE("dummy data count execss");
            return 0;
        }
        ssize_t n = recv(sock, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) return 1;
        usleep(100 * 1000);
    }
}

// Null is accepted, for slots without a multipart request. pszUploadFileName needs no free of its
// own, being an alias of one pair's value.
void http_free_multipart(HttpMultipartInfo* mp) {
    if (mp == nullptr) return;
    for (int i = 0; i < mp->vars.count && i < HTTP_MAX_POST_VARS; i++) {
        std::free(mp->vars.pairs[i].name);
        std::free(mp->vars.pairs[i].value);
    }
    std::free(mp);
}
