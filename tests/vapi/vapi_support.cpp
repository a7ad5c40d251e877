/*
 * Redirects the process's standard output into a temporary file and back, and sets up or removes
 * veth links by running the ip program. The capture swaps file descriptor 1 itself, so it also
 * catches text printed by library code. Link functions first look the interface up by name, which
 * makes repeated calls harmless.
 */
#include "tests/vapi/vapi_support.h"

#include <fcntl.h>
#include <net/if.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "plat/plat.h"

void StdoutCapture::start() {
    // Text already buffered must go to the old output first, or it would end up in the capture.
    std::fflush(stdout);
    char tmpl[] = "/tmp/vapi_stdout_XXXXXX";
    fd_ = mkstemp(tmpl);
    path_ = tmpl;
    saved_ = dup(1);
    dup2(fd_, 1);
}

std::string StdoutCapture::stop() {
    // Makes a second stop, such as the destructor's, do nothing.
    if (saved_ < 0) return "";
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    close(fd_);
    saved_ = fd_ = -1;
    std::ifstream f(path_);
    std::stringstream ss;
    ss << f.rdbuf();
    unlink(path_.c_str());
    return ss.str();
}

StdoutCapture::~StdoutCapture() { stop(); }

bool vapi_ensure_eth1(std::string* err) { return vapi_ensure_link("eth1", "dsp0", err); }

static const char* ip_program(void) {
    for (const char* p : {"/usr/sbin/ip", "/sbin/ip", "/bin/ip", "/usr/bin/ip"})
        if (access(p, X_OK) == 0) return p;
    return nullptr;
}

void vapi_remove_link(const char* name) {
    const char* ip = ip_program();
    if (ip == nullptr || if_nametoindex(name) == 0) return;
    const char* del[] = {ip, "link", "del", name, nullptr};
    plat_run(del);
}

bool vapi_ensure_link(const char* name, const char* peer, std::string* err) {
    if (if_nametoindex(name) != 0) return true;
    const char* ip = ip_program();
    if (ip == nullptr) {
        *err = "no ip program";
        return false;
    }
    const char* add[] = {ip, "link", "add", name, "type", "veth", "peer", "name", peer, nullptr};
    const char* up1[] = {ip, "link", "set", name, "up", nullptr};
    const char* up2[] = {ip, "link", "set", peer, "up", nullptr};
    if (plat_run(add) != 0) {
        *err = std::string("ip link add ") + name + " failed";
        return false;
    }
    plat_run(up1);
    plat_run(up2);
    // The interface's presence decides the result, not the two commands that bring the ends up.
    return if_nametoindex(name) != 0;
}
