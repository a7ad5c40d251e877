// Least configuration store until the two-file flash store is built: keys
// live in memory only; a commit switches watchdog pulsing on as every
// commit does.
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "core/board.h"
#include "core/config.h"

namespace {
std::mutex g_cfgLock;
std::map<std::string, std::string>& store() {
    static std::map<std::string, std::string> s;
    return s;
}
}  // namespace

int ConfigGetParam(const char* key, char* buf, int size) {
    std::lock_guard<std::mutex> g(g_cfgLock);
    auto it = store().find(key);
    if (it == store().end()) return CONFIG_NOT_FOUND;
    if (static_cast<int>(it->second.size()) + 1 > size) return CONFIG_BUF_SMALL;
    std::memcpy(buf, it->second.c_str(), it->second.size() + 1);
    return CONFIG_OK;
}

int ConfigSetParam(const char* key, const char* value) {
    if (std::strlen(key) > 99 || std::strlen(value) > 99) return CONFIG_TOO_LONG;
    std::lock_guard<std::mutex> g(g_cfgLock);
    if (*value == 0)
        store().erase(key);
    else
        store()[key] = value;
    return CONFIG_OK;
}

int ConfigCommit(void) {
    watchdog_disable();
    watchdog_enable();
    return 0;
}
