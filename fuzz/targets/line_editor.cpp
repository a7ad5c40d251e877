// The console's line editor with keys as they arrive on an input line
// (editing keys, escape sequences, the history ring, the line limit), and
// the word splitter over a line of text.
//
// Input: a byte of choices (bit 0: the history is used; bit 1: echo on a
// print line; bit 2: words in lower case; bit 3: masked echo, as for a
// password), then the keys. A CR ends the keys so that the last line ends;
// a line that still waits gives up after a short time-out.
#include <deque>
#include <mutex>
#include <string>

#include "core/comm_lines.h"
#include "core/li_lines.h"
#include "core/lm_monitor.h"
#include "core/par_editor.h"
#include "fuzz/support/fuzz_board.h"

namespace {
constexpr int kInp = 3, kPrn = 3;
constexpr int32_t kTimeout = 2;  // 10 ms ticks

// A user COMM line whose input is a queue of the keys.
struct KeyLine {
    std::mutex m;
    std::deque<uint8_t> in;
} g_keys, g_echo;  // the echo line's queue stays empty

KeyLine* of(void* p) {
    KeyLine* k;
    std::memcpy(&k, p, sizeof k);
    return k;
}
int recv_char(uint8_t* b, void* p) {
    KeyLine* k = of(p);
    std::lock_guard<std::mutex> g(k->m);
    if (k->in.empty()) return 0;
    *b = k->in.front();
    k->in.pop_front();
    return 1;
}
int send_char(int, void*) { return 1; }
int recv_packet(uint8_t*, int, void*, CommLineFunc*) { return 0; }
int send_packet(const uint8_t*, int n, void*, CommLineFunc*) { return n; }
bool pending(KeyLine* k) {
    std::lock_guard<std::mutex> g(k->m);
    return !k->in.empty();
}
int check_rx(void* p, CommLineFunc*) { return pending(of(p)) ? 1 : 0; }
int close_line(void*, CommLineFunc*) { return 0; }

void open_line(KeyLine* k, int line) {
    KeyLine* p = k;
    COMM_Open_Line_IF(line, recv_char, send_char, recv_packet, send_packet, check_rx, close_line, &p, sizeof p);
}

ParHistory g_history{nullptr, 0, 0, 0, nullptr};
// Every reading of the time-out clock is a second later than the one before
// (wrapping round as the board's tick count does).
uint32_t g_now = 0;
int32_t racing_clock() { return static_cast<int32_t>(g_now += 100); }
}  // namespace

void fuzz_target_init(void) {
    COMM_Initialize(0);
    LI_PrnInitialize(0);
    LI_InpInitialize(0);
    int in_line = COMM_Get_Line_Free();
    open_line(&g_keys, in_line);
    int out_line = COMM_Get_Line_Free();
    open_line(&g_echo, out_line);
    LI_OpenInput(kInp, in_line, 8192, 1);
    LI_OpenPrint(kPrn, out_line, 16384, 0);
    par_init(&g_history, "\n\rmain> ", 10);
    lm_SetTimeSource(racing_clock);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    uint8_t choice = in.u8();
    size_t n = in.n > 4096 ? 4096 : in.n;

    static ParArgs a;
    std::string text(reinterpret_cast<const char*>(in.p), n);
    par_parse_text(&a, text.c_str());

    {
        std::lock_guard<std::mutex> g(g_keys.m);
        g_keys.in.assign(in.p, in.p + n);
        g_keys.in.push_back('\r');
    }
    LI_ResetInput(kInp);
    par_reset(&g_history);  // each input starts with an empty history
    while (pending(&g_keys)) LI_PutCharInput(kInp);
    const int prn = (choice & 2) ? kPrn : -1;
    // Line after line until the keys are used up: the empty queue then
    // gives up at once on the racing clock.
    for (int lines = 0; lines < 4096; lines++) {
        int r = PAR_GetArguments(prn, kInp, (choice & 8) ? 1 : 0, (choice & 4) ? 1 : 0, &a, kTimeout,
                                 (choice & 1) ? &g_history : nullptr);
        while (LI_PrintAll()) {
        }
        if (r != 0) break;
    }
    return 0;
}
