// Least greeting-set services until the web pages module provides them
// (weak: the web pages' own definitions take their place): counting,
// sizing and removing a set's greetings and a set's prompts, and the
// greeting presence event, as the voice store lays them out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "core/lines.h"
#include "voicemail/ppt_store.h"
#include "voicemail/vm_store.h"
#include "voicemail/vsf_handlers.h"
#include "web/bundle.h"

__attribute__((weak)) std::atomic<uint8_t> tr3_Flag{0};

namespace {
long greeting_size(int set, int n) {
    char path[40];
    struct stat st;
    if (vs_greeting_path(path, set, n) != 0 || stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return long(st.st_size);
}
}  // namespace

__attribute__((weak)) int check_sg_lang_type(int set) { return web_check_system_greeting(set); }

__attribute__((weak)) int qorm_count_sg_msgs(int set) {
    int n = 0;
    for (int g = 1; g <= 100; g++)
        if (greeting_size(set, g) >= 0) n++;
    return n;
}

__attribute__((weak)) int qorm_calculate_sg_total_filesize(int set) {
    long total = 0;
    for (int g = 1; g <= 100; g++) {
        long s = greeting_size(set, g);
        if (s > 0) total += s;
    }
    return int(total);
}

__attribute__((weak)) int qorm_rm_sg_msgs(int set) {
    for (int g = 1; g <= 100; g++) {
        char path[40];
        if (greeting_size(set, g) < 0 || vs_greeting_path(path, set, g) != 0) continue;
        mt_printf("remove -> %s\r\n", path);
        VmFileRemove(path);
    }
    return 0;
}

__attribute__((weak)) int qorm_rm_pt_msgs(int set) {
    if (set < 1 || set > 3) return -1;
    for (int n = 1; n <= 499; n++) {
        char path[40];
        struct stat st;
        if (vs_prompt_path(path, set, n) != 0 || stat(path, &st) != 0) continue;
        mt_printf("remove -> %s\r\n", path);
        VmFileRemove(path);
    }
    char ver[48];
    std::snprintf(ver, sizeof ver, "%s/%d/prompt.ver", VS_PROMPT_DIR, set);
    unlink(ver);
    uint8_t* ids[] = {&g_ppt_id1, &g_ppt_id2, &g_ppt_id3};
    *ids[set - 1] = PPT_NO_NATION;
    return 0;
}
