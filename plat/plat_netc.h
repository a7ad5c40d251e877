// The board kernel's packet relay and filter device "/dev/devNetc", which
// the hosted machine lacks. The hosted device accepts the relay commands
// (0 port ranges, 1 relay socket, 3/4 multicast relay, 5/6 relay path,
// 17 trace dump, 100/101 cipher and security association) and records what
// it was given; it relays nothing. Results as the system calls: -1 with
// errno set on failure.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <vector>

int plat_netc_open(const char* path, int flags);
// `arg` points at the command's record of `len` bytes (the board kernel
// knows each command's record size; the hosted device is told it).
int plat_netc_ioctl(int fd, unsigned cmd, const void* arg, size_t len);
int plat_netc_close(int fd);

// ---- for tests
struct PlatNetcCall {
    unsigned cmd;
    std::vector<uint8_t> data;
};
std::vector<PlatNetcCall> plat_netc_calls(void);
void plat_netc_clear(void);
// A missing device: opens fail with ENOENT while set.
void plat_netc_set_missing(bool missing);
// The next `count` requests of the command fail with EIO (not recorded).
void plat_netc_refuse(unsigned cmd, int count);
