// Upgrade tests: signed ROM archives made with the off-board builder and
// small file helpers.
#pragma once
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
inline void spit(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
inline bool present(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Runs the builder with these entries (signed with the development key,
// which a fresh board trusts); true when it wrote `out`.
inline bool make_archive(const std::string& out, const std::vector<std::string>& entries) {
    std::vector<std::string> argv = {ZELK_BIN_DIR "/hosted/zelk-romtool", "-o", out};
    argv.insert(argv.end(), entries.begin(), entries.end());
    pid_t p = fork();
    if (p == 0) {
        std::vector<char*> v;
        for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
        v.push_back(nullptr);
        execv(v[0], v.data());
        _exit(127);
    }
    int st = 0;
    waitpid(p, &st, 0);
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 && present(out);
}

// An archive that puts one file into the board's /etc.
inline bool make_etc_archive(const std::string& out, const std::string& name, const std::string& data) {
    mkdir("/tmp/etcsrc", 0755);
    const std::string src = "/tmp/etcsrc/" + name;  // the entry takes the file's name
    spit(src, data);
    return make_archive(out, {"etc:" + src});
}
