// Line editor and argument parser of the console.
#pragma once
#include <cstdint>

constexpr int PAR_MAX_ARGS = 20;
constexpr int PAR_MAX_LINE = 1600;
constexpr int32_t PAR_NO_TIMEOUT = -1;

// One command line and its words. Words point into `line`; entries from
// argc on point at an empty string.
struct ParArgs {
    int32_t argc;
    char* argv[PAR_MAX_ARGS];
    char line[PAR_MAX_LINE + 1];
    char raw[PAR_MAX_LINE + 3];
    int32_t rawlen;
};

// A line-history ring.
struct ParHistory {
    char* prompt;
    int32_t capacity;
    int32_t used;
    int32_t current;
    ParArgs* ring;
};

// Reads one line from input line `inp`, echoing on print line `prn` (none
// when negative). 0 a line was completed (argc may be 0); -1 null record;
// -4 the input line is closed or was moved to another COMM line while
// reading; -5 no key within the time-out (10 ms ticks, -1 none).
int PAR_GetArguments(int prn, int inp, int mask, int lower, ParArgs* a, int32_t timeout, ParHistory* h);
// The same for a reader whose claim on the input line dates from `moves`
// (LI_GetInputMoves): -4 at once when the line has moved since.
int PAR_GetArgumentsSince(int prn, int inp, int mask, int lower, ParArgs* a, int32_t timeout, ParHistory* h,
                          uint32_t moves);
int par_parse(ParArgs* a);
// Words of `text` (at most PAR_MAX_LINE characters) into `a`.
int par_parse_text(ParArgs* a, const char* text);
int par_init(ParHistory* h, const char* prompt, int capacity);
int par_reset(ParHistory* h);
void par_free(ParHistory* h);
int par_checktimeout(int32_t start, int32_t timeout);
int par_putc(int prn, int ch);
int par_puts(int prn, const char* text, int len);
int par_deletechar(int prn);
int par_newline(int prn);
int par_delete(int prn, const ParArgs* a);
int par_updatecmdline(int prn, const ParArgs* shown, const ParArgs* nw);
int par_lflongcmdline(int prn, const ParHistory* h, const ParArgs* a);
int par_rawreset(ParArgs* a);
int par_rawpush(ParArgs* a, char c);
int par_rawpop(ParArgs* a);
int par_count(ParHistory* h, int n);
int par_move(ParHistory* h, int n);
ParArgs* par_current(ParHistory* h);
int par_getkey(ParHistory* h, ParArgs* out, int rel);
int par_putkey(ParHistory* h, const ParArgs* a);
int par_copy(ParHistory* h, ParArgs* a, int index, int direction);
int par_compare(const ParArgs* a, const ParArgs* b);
int par_getindex(const ParHistory* h, const ParArgs* entry);
// Copies a record; its word pointers follow the copy.
void par_assign(ParArgs* dst, const ParArgs* src);
