// A prepared voice store for the store tests: greetings, user messages of
// several stations with their headers, preambles; file helpers.
#pragma once
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "voicemail/vm_store.h"

namespace storetest {

inline std::vector<uint8_t> slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
inline void put(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}
inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Removes everything but directories from a directory (a trailing slash).
inline void empty_dir(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = readdir(d)) {
        std::string p = dir + e->d_name;
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) unlink(p.c_str());
    }
    closedir(d);
}

inline void clear_store() {
    for (const char* d : {"/mnt/nand21/", "/mnt/nand22/", "/mnt/nand31/", "/mnt/nand32/", "/mnt/nand1/stg/",
                          "/mnt/nand1/msg/", "/mnt/nand2/"})
        empty_dir(d);
}

// Dial text digits as a logical number (most significant digit first;
// '0' is 10, '*' 11, '#' 12).
inline uint32_t logical(const std::string& dial) {
    uint32_t v = 0;
    for (char c : dial) v = v << 4 | static_cast<uint32_t>(c == '0' ? 10 : c == '*' ? 11 : c == '#' ? 12 : c - '0');
    return v;
}

struct Msg {
    std::string callee = "200";
    std::string caller = "201";
    std::string cli = "";
    std::string preamble = "empty";
    uint8_t day = 5, month = 3, year = 12, wday = 1, hour = 14, min = 7, sec = 9;
    std::string callee_dial;  // dial text of the callee's logical number (default: callee)
    std::string caller_dial;
};

inline std::vector<uint8_t> header(const Msg& m) {
    UsrFileInfo h;
    std::memset(&h, 0, sizeof h);
    std::strncpy(h.callee, m.callee.c_str(), sizeof h.callee - 1);
    std::strncpy(h.caller, m.caller.c_str(), sizeof h.caller - 1);
    h.callee_logical = logical(m.callee_dial.empty() ? m.callee : m.callee_dial);
    h.caller_logical = logical(m.caller_dial.empty() ? m.caller : m.caller_dial);
    std::strncpy(h.cli, m.cli.c_str(), sizeof h.cli - 1);
    std::strncpy(h.preamble, m.preamble.c_str(), sizeof h.preamble - 1);
    std::memset(h.reserved, 0xFF, sizeof h.reserved);
    h.day = m.day;
    h.month = m.month;
    h.year = m.year;
    h.weekday = m.wday;
    h.hour = m.hour;
    h.minute = m.min;
    h.second = m.sec;
    std::vector<uint8_t> v(sizeof h);
    std::memcpy(v.data(), &h, sizeof h);
    return v;
}

// A message file: header, then `voice` bytes of a pattern.
inline void put_message(const std::string& path, const Msg& m, size_t voice, uint8_t seed = 0x11) {
    std::vector<uint8_t> v = header(m);
    for (size_t i = 0; i < voice; i++) v.push_back(static_cast<uint8_t>(seed + i * 3));
    put(path, v);
}

inline void put_bytes(const std::string& path, size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed ^ i);
    put(path, v);
}

// Gives a partition of the test's board a size in KB.
inline bool set_size(const char* dir, long kb) {
    std::string o = "size=" + std::to_string(kb) + "k";
    return mount(nullptr, dir, nullptr, MS_REMOUNT, o.c_str()) == 0;
}
// Leaves exactly `kb` free on a partition, whatever it holds.
inline bool set_free(const char* dir, long kb) {
    struct statfs sf;
    if (statfs(dir, &sf) != 0) return false;
    long used = static_cast<long>((sf.f_blocks - sf.f_bfree) * (sf.f_bsize / 1024));
    return set_size(dir, used + kb);
}

}  // namespace storetest
