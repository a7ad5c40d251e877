// The console's number readers (message numbers, fields with a limit, hex
// digits), and console lines through the command chain for the commands
// whose words and numbers are read without a side effect outside the
// board: trace and debug switches, null packets, the store's file listing
// and display, help and status pages. No fuzzed line reaches a command
// that runs a program, restarts, pings, waits for a key or writes files
// of its own size ("sys", "df", "ping", "reset", "treset", "wfile", ...).
//
// Input: a byte choosing the command word, then the text: the rest of the
// line for the command, and the number readers' text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/dispatch.h"
#include "core/par_editor.h"
#include "fuzz/support/fuzz_board.h"
#include "maint/maint_services.h"
#include "voicemail/email_queue.h"
#include "voicemail/ftp_backup.h"
#include "web/http_server.h"

namespace {
constexpr const char* kWords[] = {"tr", "trace", "dbg", "null", "cat u", "cat s", "dir", "show", "help", "shelp", "ver", "nr", "bogus"};
constexpr size_t kWordCount = sizeof kWords / sizeof kWords[0];

void check(bool ok) {
    if (!ok) std::abort();
}

void quiet_traces() {
    tr1_Flag = 0;
    tr2_Flag = 0;
    tr3_Flag = 0;
    g_MultiCmd = 0;
    tr_bt_Flag = 0;
}
}  // namespace

void fuzz_target_init(void) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    const uint8_t which = in.u8();
    size_t n = in.n > 1024 ? 1024 : in.n;
    std::string text(reinterpret_cast<const char*>(in.p), n);
    text.resize(std::strlen(text.c_str()));

    // The number readers against what the text says.
    const uint32_t limits[] = {0xFFFFFFFFu, 0xFFFFu, 2000u, 255u, 0u};
    const uint32_t max = limits[which % 5];
    uint32_t v = 12345;
    const bool ok = mnt_number(text.c_str(), max, &v);
    bool digits = text.size() <= 10;
    uint64_t want = 0;
    for (char c : text) {
        digits = digits && c >= '0' && c <= '9';
        if (digits) want = want * 10 + static_cast<uint64_t>(c - '0');
    }
    check(ok == (digits && want <= max));
    check(ok ? v == want : v == 0);
    check(char2num(text.c_str()) == (digits && want <= 0xFFFFFFFFu ? want : 0));
    for (char c : text) {
        uint16_t h = deximalToHex(c);
        check(h == 0xFFFF || h < 16);
    }

    // The line through the command chain.
    static ParArgs a;
    std::string line = std::string(kWords[which % kWordCount]) + " " + text;
    par_parse_text(&a, line.c_str());
    mnt_Dispatch(&a);
    quiet_traces();
    return 0;
}
