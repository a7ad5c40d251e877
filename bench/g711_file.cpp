// The board's G.711 conversion as a user would run a converter: a file in,
// a file out, one process. zelk_g711file a2u|u2a IN OUT
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "voicemail/g711.h"

// Exit status 2 stands for wrong arguments and 1 for a failed open, read, write or close. After
// such a failure the output keeps what was written until then.
int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "a2u") != 0 && std::strcmp(argv[1], "u2a") != 0)) {
        std::fprintf(stderr, "usage: zelk_g711file a2u|u2a IN OUT\n");
        return 2;
    }
    const bool a2u = argv[1][0] == 'a';
    int in = open(argv[2], O_RDONLY | O_CLOEXEC);
    int out = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (in < 0 || out < 0) {
        std::perror("zelk_g711file");
        return 1;
    }
    std::vector<uint8_t> buf(1u << 20);
    for (;;) {
        ssize_t n = read(in, buf.data(), buf.size());
        if (n < 0) {
            std::perror("zelk_g711file: read");
            return 1;
        }
        if (n == 0) break;
        // G.711 maps each byte to one byte, so a block is converted in place and may end anywhere
        // in the voice.
        if (a2u)
            ConvertAtoUlawBuf(buf.data(), static_cast<size_t>(n));
        else
            ConvertUtoAlawBuf(buf.data(), static_cast<size_t>(n));
        // write() may take less than asked; the loop goes on behind the part already written.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(out, buf.data() + done, static_cast<size_t>(n - done));
            if (w <= 0) {
                std::perror("zelk_g711file: write");
                return 1;
            }
            done += w;
        }
    }
    // Some file systems report a failed write only at close, so its result counts too.
    return close(out) == 0 && close(in) == 0 ? 0 : 1;
}
