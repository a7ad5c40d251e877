// Least web services until the web server is built: the port comes from the
// configuration (80 by default) and no server is started.
#include <cstdlib>

#include "core/config.h"
#include "core/standin_calls.h"
#include "web/download.h"
#include "web/web_services.h"

std::atomic<uint8_t> g_bDownloading{0};
uint16_t g_usWebServerPortNo = 80;

uint16_t ReadWebServerPortNo(void) {
    char buf[100];
    if (ConfigGetParam("WEBSERVERPORT", buf, sizeof buf) != 0 || buf[0] == 0) return 80;
    long v = std::strtol(buf, nullptr, 10);
    return (v > 0 && v < 65536) ? static_cast<uint16_t>(v) : 80;
}

int HttpWebserverStart(void) { return 0; }

// Least stand-ins of the FTP download starts until the FTP upgrade client is
// built: each notes its call (core/standin_calls.h) and downloads nothing.
__attribute__((weak)) int FTPClientStart(void) {
    standin_note("FTPClientStart", -1, nullptr, -1, -1);
    return 1;
}
__attribute__((weak)) int FTPClientPromptStart(void) {
    standin_note("FTPClientPromptStart", -1, nullptr, -1, -1);
    return 1;
}

// Until the web server is built: the upload callback it would call is only
// kept, and no request announces a length.
__attribute__((weak)) std::atomic<int32_t> g_iContentLength{0};
namespace {
HttpFileUploadCallback g_pfnStandinUpload = nullptr;
}
__attribute__((weak)) HttpFileUploadCallback HttpFileUploadRegister(HttpFileUploadCallback cb) {
    HttpFileUploadCallback old = g_pfnStandinUpload;
    g_pfnStandinUpload = cb;
    return old;
}
