/*
 * Yields start flag 1 only when ZELK_LINK_PROBE is exactly "1".
 */
#include "plat/plat_link.h"

#include <cstdlib>
#include <cstring>

uint32_t plat_link_start_flags(void) {
    const char* v = std::getenv("ZELK_LINK_PROBE");
    return (v != nullptr && std::strcmp(v, "1") == 0) ? 1u : 0u;
}
