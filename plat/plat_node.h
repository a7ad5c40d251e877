// Device nodes made by the program (an upgrade's driver files come with
// their nodes). On the board this is mknod(2). The hosted board never makes
// real device nodes (they would reach the host's devices): it records the
// node in the hosted kernel (an empty file in the board root, bound to the
// device number), where the program's device layer finds it.
#pragma once
#include <sys/types.h>

// block: a block device, else a character device. 0, or -1 with errno.
int plat_mknod(const char* path, mode_t mode, unsigned major, unsigned minor, bool block);
// What plat_mknod recorded for `path`: true and the node's kind and number.
bool plat_node_info(const char* path, bool* block, unsigned* major, unsigned* minor, mode_t* mode);
