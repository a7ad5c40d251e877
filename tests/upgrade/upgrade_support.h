// Upgrade tests: signed ROM archives made with the off-board builder and
// the file helpers of the archive tests.
#pragma once
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/romarchive/rom_support.h"  // read_file, write_file, exists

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
    return WIFEXITED(st) && WEXITSTATUS(st) == 0 && exists(out);
}

// An archive that puts one file into the board's /etc.
inline bool make_etc_archive(const std::string& out, const std::string& name, const std::string& data) {
    mkdir("/tmp/etcsrc", 0755);
    const std::string src = "/tmp/etcsrc/" + name;  // the entry takes the file's name
    write_file(src, data);
    return make_archive(out, {"etc:" + src});
}
