// Least stand-ins of the download and upgrade code until it is built: each
// notes its call (core/standin_calls.h) and downloads nothing.
#include "core/standin_calls.h"
#include "web/web_services.h"

std::atomic<uint8_t> g_bDownloading{0};

__attribute__((weak)) char FTP_ROM_FILENAME[4] = {0, 0, 0, 0};
__attribute__((weak)) void* _RomDownFromTarv(void*) {
    standin_note("_RomDownFromTarv", -1, nullptr, -1, -1);
    return nullptr;
}
// The upgrade engine's upload callback is not built: the web server keeps
// its default one, which refuses every upload.
__attribute__((weak)) void _UpgradeInit(void) {}
// Greeting-set bundles are not built: every bundle download fails.
__attribute__((weak)) int VSF_SystemGreetingDlProcess(const char*) {
    standin_note("VSF_SystemGreetingDlProcess", -1, nullptr, -1, -1);
    return 0;
}
