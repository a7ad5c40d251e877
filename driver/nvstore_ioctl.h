/*
 * Boot-environment device "/dev/bootenv" (major 242): ioctl commands and the
 * records they move.  Shared by the driver (C) and the program (C++).
 *
 * Commands are plain numbers (no size or direction encoded).  Records are
 * little-endian, fixed-width.  NOR_ATOM carries the caller's buffer as a
 * pointer: program and driver are always built for one ABI (both 32-bit ARM
 * on the board, both in one 64-bit process on the hosted board), so the
 * record is 8 bytes plus one pointer: 12 bytes on the board, 16 on a 64-bit
 * host.  The pointer sits at offset 8 in both; the sizes are asserted below.
 */
#ifndef NVSTORE_IOCTL_H
#define NVSTORE_IOCTL_H

#ifndef __KERNEL__
#include <stddef.h>
#include <stdint.h>
#endif

#define NVSTORE_DEV_NAME "bootenv"
#define NVSTORE_DEV_PATH "/dev/bootenv"
#define NVSTORE_MAJOR 242

#define IOCTL_GET_IP 0
#define IOCTL_SET_IP 1
#define IOCTL_GET_MAC 2
#define IOCTL_SET_MAC 3
#define IOCTL_GET_SERVERIP 4
#define IOCTL_SET_SERVERIP 5
#define IOCTL_GET_ENV 6
#define IOCTL_SET_ENV 7
#define IOCTL_NOR_SECT_SIZE 100
#define IOCTL_NOR_ENV_SECT 101
#define IOCTL_NOR_READ 102
#define IOCTL_NOR_WRITE 103
#define IOCTL_GET_EMAC_REG 0x2000
#define IOCTL_ERASE_ENV 0x3000
#define IOCTL_ERASE_BACKUP 0x4000

#define EVM_TEXT_SIZE 256
#define EMAC_REG_COUNT 10

/* One address set; each field a host-order number, first octet in the top byte. */
struct ip4_addr {
    uint32_t ipaddr;
    uint32_t gateway;
    uint32_t netmask;
};

/* One MAC address, padded to 8 bytes. */
struct mac_addr {
    uint8_t ethaddr[6];
    uint8_t pad[2];
};

struct mii_ip { struct ip4_addr addr; };
struct rmii_ip { struct ip4_addr addr; struct ip4_addr addr1; };
struct mii_mac { struct mac_addr addr; };
struct rmii_mac { struct mac_addr addr; struct mac_addr addr1; };

/* Commands 0-3.  A board strapped to MII moves one set (12 bytes of
 * addresses, 8 of MAC), any other two sets (24 and 16 bytes). */
typedef struct env_addr {
    union {
        struct mii_ip ipmii;
        struct rmii_ip iprmii;
        struct mii_mac macmii;
        struct rmii_mac macrmii;
    } u;
} ENV_ADDR;

/* Commands 6 and 7: opt -1 by name, n >= 0 the n-th entry. */
typedef struct env_atom {
    int32_t opt;
    char name[EVM_TEXT_SIZE];
    char value[EVM_TEXT_SIZE];
} EVM_ATOM;

/* Commands 100-103: a flash byte offset, a size and the caller's buffer. */
typedef struct nor_atom {
    uint32_t base;
    uint32_t size;
    void *ptr;
} NOR_ATOM;

#define NVSTORE_ASSERT(name, cond) typedef char nvstore_assert_##name[(cond) ? 1 : -1]
NVSTORE_ASSERT(ip4_addr, sizeof(struct ip4_addr) == 12);
NVSTORE_ASSERT(mac_addr, sizeof(struct mac_addr) == 8);
NVSTORE_ASSERT(env_addr, sizeof(ENV_ADDR) == 24);
NVSTORE_ASSERT(env_atom, sizeof(EVM_ATOM) == 516);
NVSTORE_ASSERT(nor_atom, sizeof(NOR_ATOM) == 8 + sizeof(void *));
NVSTORE_ASSERT(nor_atom_ptr, offsetof(NOR_ATOM, ptr) == 8);
NVSTORE_ASSERT(nor_atom_board, sizeof(void *) != 4 || sizeof(NOR_ATOM) == 12);

#endif /* NVSTORE_IOCTL_H */
