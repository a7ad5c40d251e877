// Physical memory of the board as the memory commands of the console reach
// it: "/dev/mem" mapped shared, and the Ethernet driver's query of the
// memory regions set aside for the voice DSP. On the board each call is the
// plain system call and every access a volatile load or store of the mapped
// address. The hosted board has no physical memory to give: its "/dev/mem"
// maps only the system on chip's register window (0x10000000-0x101FFFFF),
// and that window is the hosted kernel's simulated registers, the same ones
// the board drivers use (so a write to the GPIO output register reaches the
// LEDs and the watchdog strobe as on the board). Its Ethernet driver sets no
// memory aside for the DSP, so the region query fails.
#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// open("/dev/mem", flags): a descriptor or -1 with errno set.
int plat_mem_open(const char* path, int flags);
int plat_mem_close(int fd);
// mmap(nullptr, len, prot, MAP_SHARED, fd, phys): the mapped address, or
// nullptr with errno set.
void* plat_mem_map(int fd, uint32_t phys, size_t len, int prot);
// msync(addr, len, MS_SYNC).
int plat_mem_sync(void* addr, size_t len);
// One access of `width` bytes (1, 2 or 4) at a mapped address; the address
// is a multiple of the width.
uint32_t plat_mem_read(const void* addr, int width);
void plat_mem_write(void* addr, int width, uint32_t value);
// The Ethernet driver's private request 0x89FB on a packet socket (the
// DSP memory region query); 0, or -1 with errno set.
int plat_mem_region_ioctl(int sock, void* ifr);
