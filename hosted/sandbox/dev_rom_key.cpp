// The hosted board's first flash: a fresh board trusts the project's
// development key for its ROM archives (hosted/romtool/dev_rom_key.pem signs
// them). DEVELOPMENT ONLY: a board in the field carries its maker's keys.
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "hosted/sandbox/sandbox.h"
#include "web/rom_archive.h"

const char* hb_dev_rom_public_key(void) {
    return "# Public half of the development key (dev_rom_key.pem): DEVELOPMENT ONLY.\n"
           "-----BEGIN PUBLIC KEY-----\n"
           "MCowBQYDK2VwAyEA3/CtJ98B8RT46LkHniODTWHKkCOegbcKqrAJWP44wP0=\n"
           "-----END PUBLIC KEY-----\n";
}

int hb_install_dev_rom_key(const std::string& root) {
    std::string path = root + MERGE_TRUSTED_KEYS_PATH;
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return 0;  // the board's own keys stay
    std::ofstream(path, std::ios::trunc) << hb_dev_rom_public_key();
    return chmod(path.c_str(), 0644);
}
