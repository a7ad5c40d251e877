// A configuration store that cannot take a setting: filled in memory until
// no further key fits, or with both files unwritable so that every commit
// fails.
#pragma once
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "core/configparam.h"

// Adds keys beginning with '~' until fewer than 8 bytes are free, the least
// a new entry takes: every new key is then refused with 1. Nothing is
// committed.
inline void config_fill() {
    char key[16];
    int n = 0;
    for (int len = CONFIG_MAX_TEXT; len >= 1; len--) {
        const std::string v(len, 'f');
        for (;; n++) {
            std::snprintf(key, sizeof key, "~%04d", n);
            if (ConfigSetParam(key, v.c_str()) != CONFIG_OK) break;
        }
    }
    // Shorter keys for the last bytes.
    for (char c = 'a'; c <= 'z'; c++) {
        const char k[3] = {'~', c, 0};
        if (ConfigSetParam(k, "f") != CONFIG_OK) break;
    }
    (void)ConfigSetParam("~", "f");
}

// Both configuration files replaced by directories (the files kept aside):
// each commit fails until config_unblock_commits. The store must not be
// loaded in between (a directory is a damaged file).
inline void config_block_commits() {
    for (const char* f : {"/home/config1", "/home/config2"}) {
        std::rename(f, (std::string(f) + ".aside").c_str());
        mkdir(f, 0700);
    }
}
inline void config_unblock_commits() {
    for (const char* f : {"/home/config1", "/home/config2"}) {
        rmdir(f);
        std::rename((std::string(f) + ".aside").c_str(), f);
    }
}
