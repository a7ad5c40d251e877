// Every test program runs as a board of its own: private namespaces and a
// fresh board root (so board paths such as /home/config1 are its own),
// with the build and source trees kept at their paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "hosted/sandbox/sandbox.h"

int main(int argc, char** argv) {
    bool listing = false;
    for (int i = 1; i < argc; i++)
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) listing = true;
    if (!listing) {
        std::string err;
        if (hb_enter_unit_sandbox({ZELK_BIN_DIR, ZELK_SOURCE_DIR}, &err) != 0) {
            std::fprintf(stderr, "test sandbox: %s\n", err.c_str());
            return 1;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
