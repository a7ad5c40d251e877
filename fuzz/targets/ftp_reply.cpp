// The FTP reply reader both FTP clients read their control connection with
// (bytes in the pieces they arrive in, multi-line replies, overlong lines),
// and the data address of a 227 reply as each client takes it from the
// reply's last line. The replies must not depend on how the bytes were cut
// into reads.
//
// Input: a byte choosing the size of the pieces (1 + byte), a byte
// choosing the room for a reply line (1 + byte * 2), then the server's bytes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_board.h"
#include "voicemail/ftp_backup.h"
#include "web/ftp_client.h"
#include "web/ftp_common.h"

void fuzz_target_init(void) {}

namespace {
FtpReplyReader g_reader;

void check(bool ok) {
    if (!ok) std::abort();
}


// The replies of the server's bytes fed in pieces of `piece` bytes; every
// reply line is checked on the way and handed to both 227 readers.
std::vector<std::string> read_replies(const char* p, size_t left, int piece, size_t room) {
    std::vector<std::string> out;
    char line[1 + 255 * 2];
    ftp_reply_reset(&g_reader);
    for (int rounds = 0; rounds < 200000; rounds++) {
        int free_room = ftp_reply_room(&g_reader);
        check(free_room >= 0 && g_reader.len >= 0 && g_reader.len <= static_cast<int>(sizeof g_reader.buf));
        int k = static_cast<int>(left < static_cast<size_t>(piece) ? left : static_cast<size_t>(piece));
        if (k > free_room) k = free_room;
        ftp_reply_feed(&g_reader, p, k);
        p += k;
        left -= static_cast<size_t>(k);
        bool got = false;
        while (ftp_reply_next(&g_reader, line, room)) {
            got = true;
            check(std::strlen(line) < room);
            out.emplace_back(line);
            (void)SpBackup_GetPasvDataPort(line);
            uint32_t ip = 0;
            uint16_t port = 0;
            (void)_FTPGetDataServInfo(line, &ip, &port);
        }
        // A reader with no whole reply must still take bytes, or the
        // client would wait on a full buffer for ever.
        check(ftp_reply_room(&g_reader) >= 1);
        if (left == 0 && !got && k == 0) break;
    }
    return out;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    const int piece = 1 + in.u8();
    const size_t room = 1 + static_cast<size_t>(in.u8()) * 2;
    const size_t n = in.n > 65536 ? 65536 : in.n;
    const char* p = reinterpret_cast<const char*>(in.p);
    // How the bytes are cut into reads changes no reply.
    check(read_replies(p, n, piece, room) == read_replies(p, n, static_cast<int>(sizeof g_reader.buf), room));
    return 0;
}
