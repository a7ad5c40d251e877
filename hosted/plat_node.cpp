// Hosted device nodes (see plat_node.h).
#include "plat/plat_node.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include "hosted/kernel/hk_host.h"

namespace {
// Creates hosted device nodes and reports on them. plat_mknod registers the node with the hosted
// kernel first and records it here only on success; the record supplies the block or character
// kind on lookup.
struct NodeRec {
    bool block;
    unsigned major, minor;
    mode_t mode;
};
std::mutex g_node_m;
std::map<std::string, NodeRec> g_node_recs;
}  // namespace

int plat_mknod(const char* path, mode_t mode, unsigned major, unsigned minor, bool block) {
    if (path == nullptr || path[0] != '/' || major > 0xFF || minor > 0xFF) {
        errno = EINVAL;
        return -1;
    }
    int rc = hk_mknod(path, major, minor, mode & 07777);
    if (rc != 0) {
        errno = -rc;
        return -1;
    }
    std::lock_guard<std::mutex> l(g_node_m);
    g_node_recs[path] = NodeRec{block, major, minor, mode & 07777};
    return 0;
}

bool plat_node_info(const char* path, bool* block, unsigned* major, unsigned* minor, mode_t* mode) {
    unsigned rdev = 0;
    if (path == nullptr || !hk_node_lookup(path, &rdev)) return false;
    std::lock_guard<std::mutex> l(g_node_m);
    // A node made directly through hk_mknod has no record, so it is reported as unknown.
    auto it = g_node_recs.find(path);
    if (it == g_node_recs.end()) return false;
    struct stat st;
    if (stat(path, &st) != 0) return false;
    if (block) *block = it->second.block;
    // The minor number fills the low eight bits: 0x801 splits into major 8 and minor 1.
    if (major) *major = rdev >> 8;
    if (minor) *minor = rdev & 0xFF;
    // Taken from the file itself, so a later chmod shows.
    if (mode) *mode = st.st_mode & 07777;
    return true;
}
