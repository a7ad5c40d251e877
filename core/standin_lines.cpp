// Least console line system until print lines, COMM lines and the line
// monitor are built: mt_printf writes straight to standard output (cut at
// 2048 bytes) and UartInit opens nothing.
#include <cstdarg>
#include <cstdio>

#include "core/lines.h"

int mt_printf(const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return -1;
    std::fputs(buf, stdout);
    return 0;
}

int UartInit(void) { return 0; }
