// Bundles and WAV files as they are uploaded: the web page bundle, a prompt
// set, a greeting set (entry count, header lengths, data sizes, names, the
// trailer entry), and the WAV check of a single prompt or greeting with its
// install.
//
// Input: a byte choosing the kind (0 web bundle, 1 prompt set, 2 greeting
// set, 3 single prompt, 4 single greeting, 5 the WAV check alone), then the
// uploaded file.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "fuzz/support/fuzz_board.h"
#include "web/bundle.h"

namespace {
constexpr const char* kUpload = "/tmp/fuzz_upload";

void clear_dir(const char* dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) std::filesystem::remove_all(e.path(), ec);
}
}  // namespace

void fuzz_target_init(void) {
    std::error_code ec;
    std::filesystem::create_directories(BUNDLE_WEB_DIR, ec);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    uint8_t kind = in.u8() % 6;
    if (!fuzz_write_file(kUpload, in.p, in.n)) return 0;
    switch (kind) {
        case 0:
            _HttpCommonHtmlProcess(kUpload);
            clear_dir(BUNDLE_WEB_DIR);
            break;
        case 1: VSFPromptProcess(1, kUpload); break;
        case 2: VSF_SystemGreetingUpProcess(31, kUpload); break;
        case 3: VSF_IndPptMsgProcess(11, "12.wav", kUpload); break;
        case 4: VSF_IndSgMsgProcess(41, "2_12.wav", kUpload); break;
        default: {
            int fd = open(kUpload, O_RDONLY | O_CLOEXEC);
            uint32_t data_size = 0;
            uint16_t tag = 0;
            if (fd >= 0) GetDataPoint(fd, &data_size, &tag);
            if (fd >= 0) close(fd);
            break;
        }
    }
    unlink(kUpload);
    return 0;
}
