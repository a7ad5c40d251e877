// Line editor with history and the word splitter.
#include "core/par_editor.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/li_lines.h"
#include "core/lm_monitor.h"

namespace {
// One shared empty word for unused argv entries, so they can be read as strings without a null
// test. It must not be written to.
char kParEmpty[1] = {0};

// The first two bits track the ESC [ prefix of an arrow key; the other two remember the direction
// of the last arrow, so that a reversal can be noticed.
constexpr uint8_t kEscSeen = 1, kBracketSeen = 2, kLastUp = 4, kLastDown = 8;

void clear_words(ParArgs* a) {
    a->argc = 0;
    for (auto& p : a->argv) p = kParEmpty;
}

// Codes 9 to 13 are tab, line feed, vertical tab, form feed and carriage return.
bool is_sep(char c) { return c == ' ' || (c >= 9 && c <= 13); }

void sleep_1ms() {
    timespec ts{0, 1000000L};
    nanosleep(&ts, nullptr);
}

void repeat(int prn, char c, int n) {
    char buf[256];
    std::memset(buf, c, sizeof buf);
    // Sends blocks of at most 256: a count of 600 goes out as 256, 256 and 88. Zero or a negative
    // count sends nothing.
    while (n > 0) {
        int k = n > static_cast<int>(sizeof buf) ? static_cast<int>(sizeof buf) : n;
        par_puts(prn, buf, k);
        n -= k;
    }
}

// Needed because par_rawpush lets rawlen grow up to two past PAR_MAX_LINE.
int cap1600(int n) { return n < 0 ? 0 : (n > PAR_MAX_LINE ? PAR_MAX_LINE : n); }

// Stores a finished line unless it repeats the newest one.
void add_history(ParHistory* h, const ParArgs* a) {
    // Lines without a word are not stored. With an empty history par_current gives null, so the
    // first line goes in without a comparison.
    if (h == nullptr || a->argc < 1) return;
    ParArgs* cur = par_current(h);
    if (cur == nullptr || par_compare(cur, a)) par_putkey(h, a);
}
}  // namespace

// A plain copy would leave argv pointing into the source's line. Each pointer is moved to the same
// offset in dst, so src->line + 5 becomes dst->line + 5; pointers from elsewhere, null included,
// become the empty word.
void par_assign(ParArgs* dst, const ParArgs* src) {
    if (dst == src) return;
    std::memcpy(dst, src, sizeof *dst);
    for (auto& p : dst->argv) {
        if (p >= src->line && p <= src->line + PAR_MAX_LINE)
            p = dst->line + (p - src->line);
        else
            p = kParEmpty;
    }
}

// Cuts line in place and keeps the uncut text in raw. "set  ip 1" gives three words at offsets 0,
// 5 and 8, with rawlen 9. Recall depends on raw, since line is no longer whole afterwards.
int par_parse(ParArgs* a) {
    // Bounds the strlen below even if the caller left the buffer without a terminator.
    a->line[PAR_MAX_LINE] = 0;
    size_t n = std::strlen(a->line);
    std::memcpy(a->raw, a->line, n + 1);
    a->rawlen = static_cast<int32_t>(n);
    clear_words(a);
    char* p = a->line;
    while (a->argc < PAR_MAX_ARGS) {
        while (*p && is_sep(*p)) p++;
        if (*p == 0) break;
        a->argv[a->argc++] = p;
        while (*p && !is_sep(*p)) p++;
        if (*p == 0) break;
        *p++ = 0;
    }
    // Unused words point at the terminator inside line, so they read as empty and par_assign can
    // move them like the rest.
    for (int i = a->argc; i < PAR_MAX_ARGS; i++) a->argv[i] = p + std::strlen(p);
    return a->argc;
}

int par_parse_text(ParArgs* a, const char* text) {
    size_t n = std::strlen(text);
    if (n > PAR_MAX_LINE) n = PAR_MAX_LINE;
    std::memcpy(a->line, text, n);
    a->line[n] = 0;
    return par_parse(a);
}

// The signed difference keeps the test right when the tick counter wraps. With start 100 and
// timeout 50, tick 150 is still in time and 151 is late. A negative timeout never expires.
int par_checktimeout(int32_t start, int32_t timeout) {
    if (timeout < 0) return 0;
    uint32_t end = static_cast<uint32_t>(start) + static_cast<uint32_t>(timeout);
    uint32_t now = static_cast<uint32_t>(lm_gettimeby10ms());
    return static_cast<int32_t>(now - end) > 0 ? 1 : 0;
}

// A negative prn turns output off, here and in every helper that prints through these two.
int par_putc(int prn, int ch) { return prn < 0 ? 0 : LI_PutCharPrn(prn, ch); }
int par_puts(int prn, const char* text, int len) { return prn < 0 ? 0 : LI_PutStringPrn(prn, text, len); }
int par_deletechar(int prn) { return par_puts(prn, "\b \b", 3); }
int par_newline(int prn) { return par_puts(prn, "\n\r", 2); }

// Steps back, overwrites with blanks and steps back again, because a backspace alone moves the
// cursor without erasing.
int par_delete(int prn, const ParArgs* a) {
    int n = cap1600(a->rawlen);
    repeat(prn, '\b', n);
    repeat(prn, ' ', n);
    repeat(prn, '\b', n);
    return 0;
}

int par_updatecmdline(int prn, const ParArgs* shown, const ParArgs* nw) {
    int old = shown ? cap1600(shown->rawlen) : 0;
    repeat(prn, '\b', old);
    int n = cap1600(nw->rawlen);
    par_puts(prn, nw->raw, n);
    // Blanks the tail of a longer old line. Going from 10 characters to 6 writes 4 blanks and
    // steps back 4, so the cursor ends right after the new text.
    if (old > n) {
        repeat(prn, ' ', old - n);
        repeat(prn, '\b', old - n);
    }
    return 0;
}

// Backspaces generally do not climb to the previous terminal row, so a line that reaches 80
// columns with its prompt is not erased but started afresh below. With a 5-character prompt that
// begins at rawlen 75. Returns 1 when it did so, and the caller then only prints the new text.
int par_lflongcmdline(int prn, const ParHistory* h, const ParArgs* a) {
    if (h == nullptr || h->prompt == nullptr) return 0;
    int pl = static_cast<int>(std::strlen(h->prompt));
    if (a->rawlen < 80 - pl) return 0;
    par_newline(prn);
    par_puts(prn, h->prompt, pl);
    return 1;
}

int par_rawreset(ParArgs* a) {
    a->rawlen = 0;
    a->raw[0] = 0;
    return 0;
}

int par_rawpush(ParArgs* a, char c) {
    // Leading blanks are left out of raw though line receives them, so raw can be the shorter one
    // while typing. par_parse makes raw match line again at the end.
    if (c == ' ' && a->rawlen == 0) return 0;
    // The highest index written is PAR_MAX_LINE + 2, so raw must have room for PAR_MAX_LINE + 3
    // bytes.
    if (a->rawlen < PAR_MAX_LINE + 2) {
        a->raw[a->rawlen++] = c;
        a->raw[a->rawlen] = 0;
    }
    return a->rawlen;
}

int par_rawpop(ParArgs* a) {
    if (a->rawlen > 0) a->raw[--a->rawlen] = 0;
    return a->rawlen;
}

// Sets up or resizes a history. The structure must be zeroed before its first use, since the old
// ring and prompt are read and freed. Both new blocks are obtained first, so -2 leaves the old
// history intact.
int par_init(ParHistory* h, const char* prompt, int capacity) {
    if (h == nullptr || capacity < 1) return -1;
    const char* pr = prompt ? prompt : "";
    char* np = static_cast<char*>(std::malloc(std::strlen(pr) + 1));
    auto* nr = static_cast<ParArgs*>(std::calloc(static_cast<size_t>(capacity), sizeof(ParArgs)));
    if (np == nullptr || nr == nullptr) {
        std::free(np);
        std::free(nr);
        return -2;
    }
    std::strcpy(np, pr);
    int keep = 0;
    if (h->ring != nullptr && h->used > 0) {
        // The newest entries move over in their order: oldest first, the
        // newest last and current, so recall and later lines go on as before.
        keep = h->used < capacity ? h->used : capacity;
        for (int i = 0; i < keep; i++) {
            // Example: old capacity 4, all used, current 1, new capacity 3. The sources are 3, 0
            // and 1, and the added capacity brings the -1 of the first step round to 3.
            int from = ((h->current - (keep - 1 - i)) % h->capacity + h->capacity) % h->capacity;
            par_assign(&nr[i], &h->ring[from]);
        }
    }
    std::free(h->prompt);
    std::free(h->ring);
    h->prompt = np;
    h->ring = nr;
    h->capacity = capacity;
    h->used = keep;
    h->current = keep > 0 ? keep - 1 : 0;
    return 0;
}

void par_free(ParHistory* h) {
    if (h == nullptr) return;
    std::free(h->prompt);
    std::free(h->ring);
    // The cleared fields make a second par_free harmless and let par_init start again on the same
    // structure.
    h->prompt = nullptr;
    h->ring = nullptr;
    h->capacity = h->used = h->current = 0;
}

int par_reset(ParHistory* h) {
    if (h == nullptr) return -1;
    h->current = 0;
    h->used = 0;
    for (int i = 0; i < h->capacity; i++) {
        h->ring[i].argc = 0;
        par_rawreset(&h->ring[i]);
    }
    return 0;
}

int par_count(ParHistory* h, int n) {
    // A count of zero or less only asks for the current number; used stops at capacity once the
    // ring is full.
    if (n > 0) h->used += n;
    if (h->used > h->capacity) h->used = h->capacity;
    return h->used;
}

int par_move(ParHistory* h, int n) {
    if (h == nullptr) return -1;
    int c = h->current + n;
    if (c < 0) c = -c;
    if (c >= h->capacity) c %= h->capacity;
    h->current = c;
    return c;
}

// The pointer leads into the ring: a later par_putkey may overwrite the entry, and par_init or
// par_free releases it.
ParArgs* par_current(ParHistory* h) {
    if (h == nullptr || h->used <= 0 || h->ring == nullptr) return nullptr;
    return &h->ring[h->current];
}

int par_getkey(ParHistory* h, ParArgs* out, int rel) {
    if (h == nullptr || h->used <= 0) return -1;
    // rel counts from the newest entry and wraps within the used ones. With 3 used and current 2,
    // a rel of -4 reduces to -1 and gives index 1. current itself does not move.
    int idx = (h->current + (rel % h->used)) % h->used;
    if (idx < 0) idx += h->used;
    if (out) par_assign(out, &h->ring[idx]);
    return idx;
}

int par_putkey(ParHistory* h, const ParArgs* a) {
    if (h == nullptr || a == nullptr || a->argc < 1 || h->ring == nullptr) return 0;
    // The slot after the newest is taken, which in a full ring is the oldest entry.
    int idx = h->used == 0 ? 0 : (h->current + 1) % h->capacity;
    par_assign(&h->ring[idx], a);
    h->current = idx;
    par_count(h, 1);
    return 1;
}

// Direction 1 stores into the ring, any other value reads from it; an index of -1 means the
// current entry. Neither current nor used changes.
int par_copy(ParHistory* h, ParArgs* a, int index, int direction) {
    if (h == nullptr || a == nullptr) return 0;
    if (index == -1) index = h->current;
    if (index < 0 || index >= h->capacity) return 0;
    if (direction == 1)
        par_assign(&h->ring[index], a);
    else
        par_assign(a, &h->ring[index]);
    return 1;
}

// Like memcmp, 0 means equal. The raw text is compared because line may already be cut into words.
int par_compare(const ParArgs* a, const ParArgs* b) {
    if (a->rawlen != b->rawlen) return 1;
    return std::memcmp(a->raw, b->raw, static_cast<size_t>(cap1600(a->rawlen))) != 0 ? 1 : 0;
}

// Looks for the entry's address, not its text: a copy of an entry gives -2, a null argument -1.
int par_getindex(const ParHistory* h, const ParArgs* entry) {
    if (h == nullptr || entry == nullptr) return -1;
    for (int i = 0; i < h->capacity; i++)
        if (&h->ring[i] == entry) return i;
    return -2;
}

int PAR_GetArguments(int prn, int inp, int mask, int lower, ParArgs* a, int32_t timeout, ParHistory* h) {
    return PAR_GetArgumentsSince(prn, inp, mask, lower, a, timeout, h, LI_GetInputMoves(inp));
}

// Returns 0 with a parsed line, -1 for a null a, -4 when the input layer reports it, and -5 on
// time-out. The last two leave no words in a.
int PAR_GetArgumentsSince(int prn, int inp, int mask, int lower, ParArgs* a, int32_t timeout, ParHistory* h,
                          uint32_t moves) {
    if (a == nullptr) return -1;
    clear_words(a);
    a->line[0] = 0;
    par_rawreset(a);
    int len = 0;
    int32_t start = lm_gettimeby10ms();
    uint8_t esc = 0;
    int pos = 0;
    int newest = -1;
    auto give_up = [&](int r) {
        clear_words(a);
        return r;
    };
    for (;;) {
        uint8_t c = 0;
        int r = LI_GetCharInputSince(inp, &c, moves);
        if (r != 0) {
            // Other non-zero results count as no character yet, and the loop polls again after a
            // short sleep.
            if (r == -4) return give_up(-4);
            if (par_checktimeout(start, timeout)) return give_up(-5);
            sleep_1ms();
            continue;
        }
        // Each character restarts the time-out, so it limits the pause between keys and not the
        // whole line.
        start = lm_gettimeby10ms();
        if (c == 9) continue;
        if ((c == 'C' || c == 'D') && (esc & (kEscSeen | kBracketSeen))) continue;
        if (h != nullptr && c == 0x1B) {
            esc |= kEscSeen;
            continue;
        }
        if (h != nullptr && c == '[') {
            esc |= kBracketSeen;
            continue;
        }
        if ((esc & (kEscSeen | kBracketSeen)) == (kEscSeen | kBracketSeen) && (c == 'A' || c == 'B')) {
            const bool up = c == 'A';
            int step = 0;
            if (up) {
                esc |= kLastUp;
                // pos already names the next entry in the old direction, so a turn must move it by
                // two. After two Ups the entry at -1 is shown and pos is -2; Down makes pos -1 and
                // step 1, which recalls offset 0.
                if (esc & kLastDown) {
                    esc &= static_cast<uint8_t>(~kLastDown);
                    step = -1;
                    pos -= 1;
                }
            } else {
                esc |= kLastDown;
                if (esc & kLastUp) {
                    esc &= static_cast<uint8_t>(~kLastUp);
                    step = 1;
                    pos += 1;
                }
            }
            auto* e = static_cast<ParArgs*>(std::malloc(sizeof(ParArgs)));
            if (e == nullptr) continue;
            int idx = par_getkey(h, e, pos + step);
            if (idx >= 0 && par_compare(e, a)) {
                if (newest < 0) newest = h->current;
                // Offset 0 is the newest entry itself, but the same index at another offset means
                // a full round. With 3 entries, the fourth Up asks for -3 and gets the empty line.
                if (pos + step != 0 && idx == newest) {
                    // Gone once round the ring: an empty line.
                    if (!par_lflongcmdline(prn, h, a)) par_delete(prn, a);
                    par_rawreset(a);
                    len = 0;
                    a->line[0] = 0;
                    pos = 0;
                    std::free(e);
                    continue;
                }
                if (par_lflongcmdline(prn, h, a))
                    par_puts(prn, e->raw, cap1600(e->rawlen));
                else
                    par_updatecmdline(prn, a, e);
                // Must follow the redraw, which needs the old length in a to erase the shown text.
                par_assign(a, e);
                len = cap1600(a->rawlen);
                // The stored line was cut into words, so the whole text is put back from raw for
                // further editing.
                std::memcpy(a->line, a->raw, static_cast<size_t>(len));
                a->line[len] = 0;
            }
            std::free(e);
            pos = up ? pos + step - 1 : pos + step + 1;
            continue;
        }
        // Any other key ends the browsing, so the next arrow starts from the newest entry again.
        esc = 0;
        pos = 0;
        newest = -1;
        if (c == 10 || c == 13) {
            par_newline(prn);
            a->line[len] = 0;
            // Rebuilds raw from line, so the history receives the lower-cased text when lower is
            // set.
            par_parse(a);
            add_history(h, a);
            return 0;
        }
        // Backspace, and DEL, which most terminals send for that key.
        if (c == 8 || c == 0x7F) {
            if (len > 0) {
                par_deletechar(prn);
                par_rawpop(a);
                a->line[--len] = 0;
            }
            continue;
        }
        // A line recalled from the history at the limit takes no more
        // characters (editing keys and the line end still work).
        if (len >= PAR_MAX_LINE) continue;
        par_rawpush(a, static_cast<char>(c));
        par_putc(prn, (mask && c != ' ') ? '*' : c);
        a->line[len++] = static_cast<char>(lower ? std::tolower(c) : c);
        a->line[len] = 0;
        // A line that reaches the limit is finished at once, without waiting for Enter and without
        // a newline on the terminal.
        if (len >= PAR_MAX_LINE) {
            par_parse(a);
            add_history(h, a);
            return 0;
        }
    }
}
