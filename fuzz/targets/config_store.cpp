// The configuration store loaded from file bytes: the file checks (size,
// CRC, sequence number), the walk of its entry list, the choice between the
// two files, and reading every entry of the loaded store; then one change
// and its commit.
//
// Input: a byte of choices, then the first file's image (padded with 0xFF,
// the erased flash, to the file's size). Choice bit 0 seals the image with
// its right CRC, so that the list walk is reached; bit 1 keeps the second
// file as an older valid store, else it is missing. A damaged store makes
// the board clear it and reboot: that reboot is caught.
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "core/configparam.h"
#include "core/ecc_crc.h"
#include "fuzz/support/fuzz_board.h"

namespace {
std::array<uint8_t, CONFIG_FILE_SIZE> g_older;

void seal(uint8_t* img) {
    uint16_t crc = EccCrc16(0, img + 2, CONFIG_FILE_SIZE - 2);
    std::memcpy(img, &crc, 2);
}
}  // namespace

void fuzz_target_init(void) {
    fuzz_catch_reboots();
    // The older store: sequence number 4, one entry "RESETCAUSE" = "11".
    g_older.fill(0xFF);
    uint16_t seq = CONFIG_SEQ_FIRST;
    std::memcpy(&g_older[2], &seq, 2);
    const uint8_t entry[] = {11, 3, 0, 0, 'R', 'E', 'S', 'E', 'T', 'C', 'A', 'U', 'S', 'E', 0, '1', '1', 0,
                             0,  0, 0, 0};
    std::memcpy(&g_older[4], entry, sizeof entry);
    seal(g_older.data());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    uint8_t choice = in.u8();
    static std::array<uint8_t, CONFIG_FILE_SIZE> img;
    img.fill(0xFF);
    in.take(img.data(), img.size());
    if (choice & 1) seal(img.data());
    fuzz_write_file(g_ascConfigFile[1], img.data(), img.size());
    if (choice & 2)
        fuzz_write_file(g_ascConfigFile[2], g_older.data(), g_older.size());
    else
        unlink(g_ascConfigFile[2]);

    FuzzNoSleep quick;
    try {
        _ConfigLoadFile();
        char name[CONFIG_MAX_TEXT + 1], value[CONFIG_MAX_TEXT + 1];
        for (int i = 1; ConfigGetParamName(i, name, sizeof name) == CONFIG_OK; i++)
            (void)ConfigGetParam(name, value, sizeof value);
        (void)ConfigSetParam("RESETCAUSE", "12");
        (void)ConfigCommit();
    } catch (const FuzzReboot&) {
    }
    return 0;
}
