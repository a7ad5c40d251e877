/*
 * nvstore: the boot-environment driver.
 *
 * The boot loader keeps its environment (addresses, MACs, boot command,
 * board identity) in an 8192-byte block in NOR flash, with a backup copy
 * behind a 12-byte header in the sector after it.  At load the driver checks
 * both copies, repairs the primary from a newer backup and keeps the valid
 * block as its live copy; the device "bootenv" (major 242) lets the program
 * read and change variables, addresses and MACs, and read and program flash
 * sectors.  Every accepted change is written to the backup at once; the
 * primary catches up at the next load.
 *
 * Built twice from this source: nvstore, and with NVSTORE_OLD the older
 * nvstoreold (fixed sectors, commands 0-5, 0x3000 and 0x4000 only).
 *
 * Every symbol is static except the module entry points, so both variants
 * live side by side (and beside the C library) in one image.
 */
#include "hk.h"
#include "nvstore_ioctl.h"

#define DEV_NAME NVSTORE_DEV_NAME
#define SRC_NAME "nvstore.c"

#define ENV_SIZE 8192
#define ENV_DATA_SIZE (ENV_SIZE - 4)
#define BACKUP_HD_SIZE 12
#define BACKUP_REC_SIZE (BACKUP_HD_SIZE + ENV_SIZE)
#define MAGIC_I 0x3355AACCu
#define MAGIC_II 0xCCAA5533u

#define NOR_PHYS 0x11000000ul
#define NOR_SIZE 0x400000ul
#define NOR_BIG_SECT 0x10000ul

#define GPIO_PHYS 0x10070000ul
#define GPIO_MAP_SIZE 0x4Cul
#define GPIO_FIXED ((u8 __iomem *)0xD0070000ul) /* board kernel's static map */
#define GPIO_OUT 0x00
#define GPIO_DIR 0x04
#define GPIO_IN 0x10
#define GPIO_MODE 0x28
#define GPIO_FLASH_WE 0x800u
#define GPIO_FLASH_STROBE 0x40u

#define STRAP_PHYS 0xF9001280ul
#define STRAP_REG ((u8 __iomem *)0xF9001280ul)
#define STRAP_MII (1u << 25)
#define EMAC_REGS ((u8 __iomem *)0xD00DE000ul)

#define ENV_MODE_BACKUP 2
#define ENV_MODE_ORG 4
#define ENV_MODE_MII 8

#define POLL_MAX 16000000L

/* Older layout of the fixed sectors (and the fallback of the fuller one). */
#define OLD_ENV_MAC 0x20000ul
#define OLD_ENV_ORG 0x30000ul
#define OLD_ENV_BACKUP 0x40000ul
#define TOP_ENV_BACKUP 0x3F4000ul

/* The environment block; the board is little-endian, so is `crc`. */
typedef struct environment_s {
    u32 crc;
    unsigned char data[ENV_DATA_SIZE];
} env_t;

typedef struct backup_hd {
    u32 magicI;
    u32 magicII;
    s32 state;
} backup_t;

struct bd_info_ext {
    s32 env_crc_valid;
    env_t env_array;
};

typedef struct bd_info {
    s32 bi_baudrate;
    env_t *bi_env;
    struct bd_info_ext bi_ext;
} bd_t;

typedef char nvstore_env_size_check[sizeof(env_t) == ENV_SIZE ? 1 : -1];
typedef char nvstore_backup_size_check[sizeof(backup_t) == BACKUP_HD_SIZE ? 1 : -1];

/* A mapping of part of the flash: `base` maps flash offsets off..off+size. */
struct flash_win {
    u8 __iomem *base;
    unsigned long off;
    unsigned long size;
};

static bd_t *bd;
static int env_mode;
static u8 __iomem *gpio;
static unsigned long env_backup, env_org, env_mac;
#ifndef NVSTORE_OLD
static struct flash_win nor_win; /* the whole flash */
#endif

static const int baudrate_table[] = {9600, 19200, 38400, 57600, 115200};

/* ------------------------------------------------------------------ CRC */

static u32 crc_table[256];
static int crc_table_ready;

static void make_crc_table(void)
{
    u32 c;
    int n, k;

    for (n = 0; n < 256; n++) {
        c = (u32)n;
        for (k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        crc_table[n] = c;
    }
    crc_table_ready = 1;
}

static u32 crc32(u32 crc, const unsigned char *buf, unsigned long len)
{
    if (buf == NULL)
        return 0;
    if (!crc_table_ready)
        make_crc_table();
    crc ^= 0xFFFFFFFFu;
    while (len--)
        crc = crc_table[(crc ^ *buf++) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

static void env_crc_update(env_t *env)
{
    env->crc = crc32(0, env->data, ENV_DATA_SIZE);
}

/* ------------------------------------------------------------ text helpers */

static int is_digit(char c) { return c >= '0' && c <= '9'; }
static int is_xdigit(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
static unsigned int xdigit_value(char c)
{
    if (is_digit(c))
        return (unsigned int)(c - '0');
    if (c >= 'a' && c <= 'f')
        return (unsigned int)(c - 'a' + 10);
    return (unsigned int)(c - 'A' + 10);
}

static unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base)
{
    unsigned long result = 0;
    unsigned int value;

    if (*cp == '0') {
        cp++;
        if (*cp == 'x' && is_xdigit(cp[1])) {
            base = 16;
            cp++;
        }
        if (!base)
            base = 8;
    }
    if (!base)
        base = 10;
    while (is_xdigit(*cp) && (value = xdigit_value(*cp)) < base) {
        result = result * base + value;
        cp++;
    }
    if (endp)
        *endp = (char *)cp;
    return result;
}

static long simple_strtol(const char *cp, char **endp, unsigned int base)
{
    if (*cp == '-')
        return -(long)simple_strtoul(cp + 1, endp, base);
    return (long)simple_strtoul(cp, endp, base);
}

__maybe_unused static void get_string(char *dst, const char *src, unsigned long size)
{
    unsigned long i = 0;

    if (size == 0)
        return;
    if (src)
        for (; i + 1 < size && src[i]; i++)
            dst[i] = src[i];
    dst[i] = 0;
}

static u32 get_ip4addr(const char *s, u32 *result)
{
    u32 addr = 0;
    char *e;
    int i;

    for (i = 0; i < 4; i++) {
        unsigned long val = s ? simple_strtoul(s, &e, 10) : 0;
        addr = (addr << 8) | (u32)(val & 0xFF);
        if (s)
            s = *e ? e + 1 : e;
    }
    if (result)
        *result = addr;
    return addr;
}

static void get_macaddr(const char *s, unsigned char *bytes)
{
    char *e;
    int i;

    for (i = 0; i < 6; i++) {
        bytes[i] = s ? (unsigned char)simple_strtoul(s, &e, 16) : 0;
        if (s)
            s = *e ? e + 1 : e;
    }
}

static void set_ip4addr(u32 v, char *text)
{
    sprintf(text, "%d.%d.%d.%d", (int)((v >> 24) & 0xFF), (int)((v >> 16) & 0xFF),
            (int)((v >> 8) & 0xFF), (int)(v & 0xFF));
}

static void set_macaddr(const unsigned char *b, char *text)
{
    sprintf(text, "%x:%x:%x:%x:%x:%x", b[0], b[1], b[2], b[3], b[4], b[5]);
}

/* ----------------------------------------------------- variable operations */

__maybe_unused static unsigned char get_env_char(bd_t *b, int index)
{
    if (b == NULL || b->bi_env == NULL) {
        printk("no env to get char!\n");
        return 0;
    }
    if (index < 0 || index >= ENV_DATA_SIZE) {
        printk("bad size for get_env_char!\n");
        return 0;
    }
    return b->bi_env->data[index];
}

static unsigned char *get_env_addr(bd_t *b, int index)
{
    if (b == NULL || b->bi_env == NULL) {
        printk("no env to get addr!\n");
        return NULL;
    }
    if (index < 0 || index >= ENV_DATA_SIZE)
        return NULL;
    return &b->bi_env->data[index];
}

/* Index of the entry after the one at `i`, or -1 when it runs off the block. */
static int env_next(const unsigned char *d, int i)
{
    while (i < ENV_DATA_SIZE && d[i])
        i++;
    return i < ENV_DATA_SIZE ? i + 1 : -1;
}

/* Index of the closing empty entry, or -1 when the list is not closed. */
static int env_list_end(const unsigned char *d)
{
    int i = 0;

    while (i >= 0 && i < ENV_DATA_SIZE && d[i])
        i = env_next(d, i);
    return (i >= 0 && i < ENV_DATA_SIZE) ? i : -1;
}

static int envmatch(bd_t *b, const char *name, int i)
{
    const unsigned char *d;

    if (b == NULL || b->bi_env == NULL)
        return -1;
    d = b->bi_env->data;
    while (i < ENV_DATA_SIZE) {
        if (*name == 0)
            return d[i] == '=' ? i + 1 : -1;
        if ((unsigned char)*name != d[i])
            return -1;
        if (d[i] == '=')
            return i + 1;
        name++;
        i++;
    }
    return -1;
}

/* Start of the entry called `name`, or -1. */
static int env_find(bd_t *b, const char *name)
{
    const unsigned char *d = b->bi_env->data;
    int i = 0, nxt;

    while (i < ENV_DATA_SIZE && d[i]) {
        nxt = env_next(d, i);
        if (nxt < 0)
            return -1;
        if (envmatch(b, name, i) >= 0)
            return i;
        i = nxt;
    }
    return -1;
}

static char *getenv(bd_t *b, const char *name)
{
    int i;

    if (b == NULL || b->bi_env == NULL || name == NULL)
        return NULL;
    i = env_find(b, name);
    if (i < 0)
        return NULL;
    return (char *)get_env_addr(b, envmatch(b, name, i));
}

__maybe_unused static char *getenvbyindex(bd_t *b, int n)
{
    const unsigned char *d;
    int i = 0, nxt;

    if (b == NULL || b->bi_env == NULL || n < 0)
        return NULL;
    d = b->bi_env->data;
    while (i < ENV_DATA_SIZE && d[i]) {
        nxt = env_next(d, i);
        if (nxt < 0)
            return NULL;
        if (n-- == 0)
            return (char *)get_env_addr(b, i);
        i = nxt;
    }
    return NULL;
}

static int is_readonly_name(const char *name)
{
#ifdef NVSTORE_OLD
    (void)name;
    return 0;
#else
    return strcmp(name, "board_version") == 0 || strcmp(name, "board_maketime") == 0;
#endif
}

/*
 * Sets (argv[2].. joined by spaces), replaces or deletes (argc < 3 or a null
 * value) the variable argv[1].  A refused change leaves the block as it was:
 * 0, -EPERM read-only name, -EINVAL bad name or baud rate, -ENOSPC no room,
 * -ENODEV no live block.
 */
static int _do_setenv(bd_t *b, int flag, int argc, char *const argv[])
{
    unsigned char *d;
    const char *name;
    int old, oldlen = 0, end, need, i, k;
    int has_value;
    s32 baud = b ? b->bi_baudrate : 0;

    (void)flag;
    if (b == NULL || b->bi_env == NULL)
        return -ENODEV;
    if (argc < 2 || argv[1] == NULL || argv[1][0] == 0 || strchr(argv[1], '='))
        return -EINVAL;
    name = argv[1];
    has_value = argc >= 3 && argv[2] != NULL;
    d = b->bi_env->data;
    end = env_list_end(d);
    if (end < 0)
        return -ENOSPC;

    old = env_find(b, name);
    if (old >= 0) {
        if (is_readonly_name(name))
            return -EPERM;
        if (has_value && strcmp(name, "baudrate") == 0) {
            long rate = simple_strtol(argv[2], NULL, 10);
            unsigned int t;
            for (t = 0; t < sizeof(baudrate_table) / sizeof(baudrate_table[0]); t++)
                if (baudrate_table[t] == rate)
                    break;
            if (t == sizeof(baudrate_table) / sizeof(baudrate_table[0])) {
                printk("## Baudrate %d bps not supported\n", (int)rate);
                return -EINVAL;
            }
            baud = (s32)rate;
        }
        oldlen = env_next(d, old) - old;
    }

    if (has_value) {
        need = (int)strlen(name) + 2;
        for (k = 2; k < argc && argv[k]; k++)
            need += (int)strlen(argv[k]) + 1;
        if (need > ENV_DATA_SIZE - (end - oldlen)) {
            printk("## Error: environment overflow, \"%s\" not changed\n", name);
            return -ENOSPC;
        }
    }

    if (old >= 0) {
        /* the following entries and the closing zero move down over it */
        memmove(d + old, d + old + oldlen, (unsigned long)(end + 1 - old - oldlen));
        end -= oldlen;
        memset(d + end + 1, 0, (unsigned long)oldlen);
    }

    if (has_value) {
        i = end;
        for (k = 0; name[k]; k++)
            d[i++] = (unsigned char)name[k];
        d[i++] = '=';
        for (k = 2; k < argc && argv[k]; k++) {
            const char *v = argv[k];
            if (k > 2)
                d[i++] = ' ';
            while (*v)
                d[i++] = (unsigned char)*v++;
        }
        d[i++] = 0;
        d[i] = 0;
    }
    b->bi_baudrate = baud;
    env_crc_update(b->bi_env);
    return 0;
}

static int setenv(bd_t *b, const char *name, const char *value)
{
    char *argv[4];

    argv[0] = (char *)"setenv";
    argv[1] = (char *)name;
    argv[2] = (char *)value;
    argv[3] = NULL;
    return _do_setenv(b, 0, value ? 3 : 2, argv);
}

/* ------------------------------------------------------------------ GPIO */

static void setgpiooutput(u32 mask) { writel(readl(gpio + GPIO_DIR) | mask, gpio + GPIO_DIR); }
__maybe_unused static void setgpioinput(u32 mask) { writel(readl(gpio + GPIO_DIR) & ~mask, gpio + GPIO_DIR); }
static void setgpiobit(u32 mask) { writel(readl(gpio + GPIO_OUT) | mask, gpio + GPIO_OUT); }
static void resetgpiobit(u32 mask) { writel(readl(gpio + GPIO_OUT) & ~mask, gpio + GPIO_OUT); }
__maybe_unused static u32 getgpiobit(u32 mask) { return readl(gpio + GPIO_IN) & mask; }
static u32 getgpiobitoutput(u32 mask) { return readl(gpio + GPIO_OUT) & mask; }

static void gpio_setup(void)
{
    writel((readl(gpio + GPIO_MODE) & ~3u) | 1u, gpio + GPIO_MODE);
    setgpiobit(GPIO_FLASH_WE);
    setgpiooutput(GPIO_FLASH_WE | GPIO_FLASH_STROBE);
}

/* ------------------------------------------------------- flash programming */

static unsigned long flash_getinfo(long offset)
{
    if (offset == -2)
        return NOR_SIZE;
    if (offset == -1)
        return NOR_BIG_SECT;
    return (((unsigned long)offset >> 16) & 0x3F) == 0x3F ? 0x2000ul : 0x10000ul;
}

static unsigned long sector_base(unsigned long off)
{
    return off & ~(flash_getinfo((long)off) - 1);
}

static u8 __iomem *fw_addr(const struct flash_win *w, unsigned long off)
{
    return w->base + (off - w->off);
}

/* Erases the sector that starts at flash offset `sbase`. */
static int flash_amd16_erase(const struct flash_win *w, unsigned long sbase)
{
    u8 __iomem *a = fw_addr(w, sbase);
    u16 st = 0;
    long i;

    writew(0xAAAA, a + 0xAAA);
    writew(0x5555, a + 0x554);
    writew(0x8080, a + 0xAAA);
    writew(0xAAAA, a + 0xAAA);
    writew(0x5555, a + 0x554);
    writew(0x3030, a);
    for (i = 0; i < POLL_MAX; i++) {
        st = readw(a);
        if (st & 0xA0)
            break;
    }
    if (readw(a) == 0xFFFF)
        return 0;
    printk("%s(%d): FLASH erase failed, address %p iteration=%d status=%x\n", SRC_NAME, __LINE__,
           (void *)a, (int)i, st);
    writew(0xF0F0, a);
    return -EIO;
}

/*
 * Programs `len` bytes at flash offset `off` word by word.  A byte of a word
 * that the data does not cover (an odd start or end) is written as 0xFF, so
 * the erased flash keeps it.  The unlock and program commands go to the
 * word's sector.  A word that does not verify is logged, the rest is still
 * written, and the result is -EIO.
 */
static int flash_amd16_write(const struct flash_win *w, unsigned long off, unsigned long len,
                             const u8 *data)
{
    unsigned long end = off + len, o;
    int rc = 0;

    for (o = off & ~1ul; o < end; o += 2) {
        u16 lo = o >= off ? data[o - off] : 0xFF;
        u16 hi = o + 1 < end ? data[o + 1 - off] : 0xFF;
        u16 want = (u16)(lo | (hi << 8));
        u8 __iomem *addr = fw_addr(w, o);
        u8 __iomem *ua = fw_addr(w, sector_base(o));
        u16 got;
        long n;

        if (readw(addr) == want)
            continue;
        writew(0xAAAA, ua + 0xAAA);
        writew(0x5555, ua + 0x554);
        writew(0xA0A0, ua + 0xAAA);
        writew(want, addr);
#ifndef NVSTORE_OLD
        {
            volatile int k;
            for (k = 0; k < 101; k++)
                ;
        }
#endif
        got = readw(addr);
        for (n = 0; got != want && n < POLL_MAX; n++) {
            if (got & 0x2020) { /* DQ5: the chip gave up */
                got = readw(addr);
                break;
            }
            got = readw(addr);
        }
        if (got != want) {
            printk("%s(%d): FLASH write failed i=%d, address %#lx -> %#x(%#x)\n", SRC_NAME, __LINE__,
                   (int)n, o, want, got);
            writew(0xF0F0, ua);
            rc = -EIO;
        }
    }
    return rc;
}

/*
 * Erases the sector that holds `off` (with `span`, every sector the data
 * covers) and programs the data there.  Without `span` a write that would
 * run past that sector is refused (-ESRCH).  The flash write enable line is
 * raised for the work when it is low, and dropped again afterwards.
 */
static int flash_program(const struct flash_win *w, unsigned long off, const u8 *data,
                         unsigned long len, int span)
{
    unsigned long first = sector_base(off), s;
    unsigned long flags;
    int raised = 0, rc = 0;

    if (!span && len > 0 && off + len > first + flash_getinfo((long)first))
        return -ESRCH;
    if (off + len > w->off + w->size)
        return -ESRCH;
    if (!getgpiobitoutput(GPIO_FLASH_WE)) {
        setgpiobit(GPIO_FLASH_WE);
        raised = 1;
    }
#ifdef NVSTORE_OLD
    if (1) {
#else
    if (len > 0) {
#endif
        local_irq_save(flags);
        for (s = first; rc == 0 && (s == first || s < off + len); s += flash_getinfo((long)s))
            rc = flash_amd16_erase(w, s);
        if (rc == 0 && len > 0)
            rc = flash_amd16_write(w, off, len, data);
        local_irq_restore(flags);
    }
    if (raised) {
        resetgpiobit(GPIO_FLASH_STROBE);
        setgpiobit(GPIO_FLASH_STROBE);
        resetgpiobit(GPIO_FLASH_WE);
    }
    return rc;
}

/* ------------------------------------------------------------------ save */

static int env_program_backup(const u8 *rec)
{
#ifdef NVSTORE_OLD
    struct flash_win w;
    int rc;

    w.off = env_backup;
    w.size = BACKUP_REC_SIZE;
    w.base = ioremap(NOR_PHYS + env_backup, BACKUP_REC_SIZE);
    if (w.base == NULL)
        return -ENOMEM;
    rc = flash_program(&w, env_backup, rec, rec ? BACKUP_REC_SIZE : 0, 1);
    iounmap(w.base);
    return rc;
#else
    return flash_program(&nor_win, env_backup, rec, BACKUP_REC_SIZE, 1);
#endif
}

/* Writes the live block to the backup sector behind a valid header. */
static int env_save(void)
{
    backup_t hd;
    u8 *rec;
    int rc;

    rec = kmalloc(BACKUP_REC_SIZE, GFP_KERNEL);
    if (rec == NULL)
        return -ENOMEM;
    hd.magicI = MAGIC_I;
    hd.magicII = MAGIC_II;
    hd.state = 1;
    memcpy(rec, &hd, BACKUP_HD_SIZE);
    memcpy(rec + BACKUP_HD_SIZE, bd->bi_env, ENV_SIZE);
    rc = env_program_backup(rec);
    kfree(rec);
    return rc;
}

/* A change of the live block: kept when it saves, else undone. */
struct env_change {
    env_t *snap;
    s32 baud;
};

static int env_change_begin(struct env_change *c)
{
    c->snap = kmalloc(sizeof(env_t), GFP_KERNEL);
    if (c->snap == NULL)
        return -ENOMEM;
    memcpy(c->snap, bd->bi_env, sizeof(env_t));
    c->baud = bd->bi_baudrate;
    return 0;
}

static int env_change_end(struct env_change *c, int rc)
{
    if (rc == 0)
        rc = env_save();
    if (rc != 0) {
        memcpy(bd->bi_env, c->snap, sizeof(env_t));
        bd->bi_baudrate = c->baud;
    }
    kfree(c->snap);
    return rc;
}

/* -------------------------------------------------------------- ioctls */

static int env_is_mii(void) { return (env_mode & ENV_MODE_MII) != 0; }

static void env_get_ip(ENV_ADDR *ea)
{
    memset(ea, 0, sizeof(*ea));
    get_ip4addr(getenv(bd, "ipaddr"), &ea->u.iprmii.addr.ipaddr);
    get_ip4addr(getenv(bd, "gatewayip"), &ea->u.iprmii.addr.gateway);
    get_ip4addr(getenv(bd, "netmask"), &ea->u.iprmii.addr.netmask);
    if (!env_is_mii()) {
        get_ip4addr(getenv(bd, "ipaddr1"), &ea->u.iprmii.addr1.ipaddr);
        get_ip4addr(getenv(bd, "gatewayip1"), &ea->u.iprmii.addr1.gateway);
        get_ip4addr(getenv(bd, "netmask1"), &ea->u.iprmii.addr1.netmask);
    }
}

static void env_get_mac(ENV_ADDR *ea)
{
    memset(ea, 0, sizeof(*ea));
    get_macaddr(getenv(bd, "ethaddr"), ea->u.macrmii.addr.ethaddr);
    if (!env_is_mii())
        get_macaddr(getenv(bd, "ethaddr_wan"), ea->u.macrmii.addr1.ethaddr);
}

static int env_set_ip4(const char *ipn, const char *nmn, const char *gwn, const struct ip4_addr *a)
{
    char text[20];
    int rc;

    set_ip4addr(a->ipaddr, text);
    rc = setenv(bd, ipn, text);
    if (rc == 0) {
        set_ip4addr(a->netmask, text);
        rc = setenv(bd, nmn, text);
    }
    if (rc == 0) {
        set_ip4addr(a->gateway, text);
        rc = setenv(bd, gwn, text);
    }
    return rc;
}

static int ioctl_set_ip(unsigned long arg)
{
    ENV_ADDR in, cur;
    struct env_change c;
    unsigned long n = env_is_mii() ? sizeof(struct mii_ip) : sizeof(struct rmii_ip);
    int rc;

    memset(&in, 0, sizeof(in));
    if (copy_from_user(&in, (const void __user *)arg, n))
        return -EFAULT;
    env_get_ip(&cur);
    if (memcmp(&in, &cur, n) == 0)
        return 0;
    rc = env_change_begin(&c);
    if (rc)
        return rc;
    rc = env_set_ip4("ipaddr", "netmask", "gatewayip", &in.u.iprmii.addr);
    if (rc == 0 && !env_is_mii())
        rc = env_set_ip4("ipaddr1", "netmask1", "gatewayip1", &in.u.iprmii.addr1);
    return env_change_end(&c, rc);
}

static int ioctl_set_mac(unsigned long arg)
{
    ENV_ADDR in, cur;
    struct env_change c;
    unsigned long n = env_is_mii() ? sizeof(struct mii_mac) : sizeof(struct rmii_mac);
    char text[24];
    int rc;

    memset(&in, 0, sizeof(in));
    if (copy_from_user(&in, (const void __user *)arg, n))
        return -EFAULT;
    env_get_mac(&cur);
    if (memcmp(&in, &cur, n) == 0)
        return 0;
    rc = env_change_begin(&c);
    if (rc)
        return rc;
    set_macaddr(in.u.macrmii.addr.ethaddr, text);
    rc = setenv(bd, "ethaddr", text);
    if (rc == 0 && !env_is_mii()) {
        set_macaddr(in.u.macrmii.addr1.ethaddr, text);
        rc = setenv(bd, "ethaddr_wan", text);
    }
    return env_change_end(&c, rc);
}

static int ioctl_set_serverip(unsigned long arg)
{
    struct env_change c;
    char text[20];
    u32 v;
    int rc;

    if (copy_from_user(&v, (const void __user *)arg, sizeof(v)))
        return -EFAULT;
    rc = env_change_begin(&c);
    if (rc)
        return rc;
    set_ip4addr(v, text);
    return env_change_end(&c, setenv(bd, "serverip", text));
}

#ifndef NVSTORE_OLD
static int ioctl_get_env(unsigned long arg)
{
    EVM_ATOM a;

    if (copy_from_user(&a, (const void __user *)arg, sizeof(a)))
        return -EFAULT;
    a.name[EVM_TEXT_SIZE - 1] = 0;
    if (a.opt == -1) {
        get_string(a.value, getenv(bd, a.name), EVM_TEXT_SIZE);
    } else if (a.opt >= 0) {
        const char *e = getenvbyindex(bd, a.opt);
        const char *eq;
        unsigned long nlen;

        if (e == NULL)
            return 0; /* past the last entry: the record stays as it came */
        eq = strchr(e, '=');
        nlen = eq ? (unsigned long)(eq - e) : strlen(e);
        if (nlen > EVM_TEXT_SIZE - 1)
            nlen = EVM_TEXT_SIZE - 1;
        memcpy(a.name, e, nlen);
        a.name[nlen] = 0;
        get_string(a.value, eq ? eq + 1 : "", EVM_TEXT_SIZE);
    } else {
        return -EINVAL;
    }
    if (copy_to_user((void __user *)arg, &a, sizeof(a)))
        return -EFAULT;
    return 0;
}

static int ioctl_set_env(unsigned long arg)
{
    EVM_ATOM a;
    struct env_change c;
    int rc;

    if (copy_from_user(&a, (const void __user *)arg, sizeof(a)))
        return -EFAULT;
    a.name[EVM_TEXT_SIZE - 1] = 0;
    a.value[EVM_TEXT_SIZE - 1] = 0;
    if (a.name[0] == 0 || strchr(a.name, '='))
        return -EINVAL;
    if (is_readonly_name(a.name) && getenv(bd, a.name) != NULL)
        return -EPERM;
    rc = env_change_begin(&c);
    if (rc)
        return rc;
    rc = setenv(bd, a.name, a.value[0] ? a.value : NULL);
    return env_change_end(&c, rc);
}

static int ioctl_nor(unsigned int cmd, unsigned long arg)
{
    NOR_ATOM na;
    unsigned long sect, base;

    if (copy_from_user(&na, (const void __user *)arg, sizeof(na)))
        return -EFAULT;
    if (cmd != IOCTL_NOR_ENV_SECT && na.base >= NOR_SIZE)
        return -ENXIO;
    base = na.base;
    switch (cmd) {
    case IOCTL_NOR_SECT_SIZE:
        na.size = (u32)flash_getinfo((long)base);
        break;
    case IOCTL_NOR_ENV_SECT:
        na.base = (u32)env_org;
        na.size = (u32)flash_getinfo((long)env_org);
        na.ptr = NULL;
        break;
    case IOCTL_NOR_READ: {
        unsigned char chunk[256];
        unsigned long done = 0, n;

        if (na.size > NOR_SIZE - base)
            na.size = (u32)(NOR_SIZE - base);
        while (done < na.size) {
            n = na.size - done;
            if (n > sizeof(chunk))
                n = sizeof(chunk);
            memcpy_fromio(chunk, fw_addr(&nor_win, base + done), n);
            if (copy_to_user((char __user *)na.ptr + done, chunk, n))
                return -EFAULT;
            done += n;
        }
        break;
    }
    case IOCTL_NOR_WRITE: {
        u8 *buf;
        int rc;

        if (na.size > NOR_SIZE - base)
            na.size = (u32)(NOR_SIZE - base);
        sect = flash_getinfo((long)base);
        if (na.size > sect || base + na.size > sector_base(base) + sect)
            return -ESRCH;
        if (na.size == 0)
            return flash_program(&nor_win, base, NULL, 0, 0);
        buf = kmalloc(na.size, GFP_KERNEL);
        if (buf == NULL)
            return -ENOMEM;
        if (copy_from_user(buf, na.ptr, na.size)) {
            kfree(buf);
            return -EFAULT;
        }
        rc = flash_program(&nor_win, base, buf, na.size, 0);
        kfree(buf);
        return rc;
    }
    }
    if (copy_to_user((void __user *)arg, &na, sizeof(na)))
        return -EFAULT;
    return 0;
}
#endif

static int env_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
    ENV_ADDR ea;
    u32 v;

    (void)inode;
    (void)file;
#ifdef NVSTORE_OLD
    printk("cmd :: %d, ENV_MODE_MII = %d, env_mode = %d\n", (int)cmd, ENV_MODE_MII, env_mode);
#endif
    switch (cmd) {
    case IOCTL_GET_IP:
        env_get_ip(&ea);
#ifdef NVSTORE_OLD
        if (env_is_mii())
            printk("1.ip4->addr : %08lx\n", (unsigned long)ea.u.ipmii.addr.ipaddr);
        else
            printk("2. ip4->addr : %08lx\n", (unsigned long)ea.u.iprmii.addr.ipaddr);
#endif
        if (copy_to_user((void __user *)arg, &ea,
                         env_is_mii() ? sizeof(struct mii_ip) : sizeof(struct rmii_ip)))
            return -EFAULT;
        return 0;
    case IOCTL_SET_IP:
        return ioctl_set_ip(arg);
    case IOCTL_GET_MAC:
        env_get_mac(&ea);
        if (copy_to_user((void __user *)arg, &ea,
                         env_is_mii() ? sizeof(struct mii_mac) : sizeof(struct rmii_mac)))
            return -EFAULT;
        return 0;
    case IOCTL_SET_MAC:
        return ioctl_set_mac(arg);
    case IOCTL_GET_SERVERIP:
        v = get_ip4addr(getenv(bd, "serverip"), NULL);
        if (copy_to_user((void __user *)arg, &v, sizeof(v)))
            return -EFAULT;
        return 0;
    case IOCTL_SET_SERVERIP:
        return ioctl_set_serverip(arg);
#ifndef NVSTORE_OLD
    case IOCTL_GET_ENV:
        return ioctl_get_env(arg);
    case IOCTL_SET_ENV:
        return ioctl_set_env(arg);
    case IOCTL_NOR_SECT_SIZE:
    case IOCTL_NOR_ENV_SECT:
    case IOCTL_NOR_READ:
    case IOCTL_NOR_WRITE:
        return ioctl_nor(cmd, arg);
    case IOCTL_GET_EMAC_REG: {
        u32 regs[EMAC_REG_COUNT];
        int i;

        for (i = 0; i < EMAC_REG_COUNT; i++)
            regs[i] = readl(EMAC_REGS + 4 * i);
        if (copy_to_user((void __user *)arg, regs, sizeof(regs)))
            return -EFAULT;
        return 0;
    }
    case IOCTL_ERASE_ENV:
    case IOCTL_ERASE_BACKUP:
        /* write enable handling only: the flash keeps its contents */
        return flash_program(&nor_win, env_backup, NULL, 0, 0);
#else
    case IOCTL_ERASE_ENV:
    case IOCTL_ERASE_BACKUP:
        return env_program_backup(NULL);
#endif
    default:
        return -EAGAIN;
    }
}

static int env_open(struct inode *inode, struct file *file)
{
    (void)inode;
    (void)file;
    return 0;
}

static int env_close(struct inode *inode, struct file *file)
{
    (void)inode;
    (void)file;
    return 0;
}

static const struct file_operations env_fops = {
    .owner = THIS_MODULE,
    .ioctl = env_ioctl,
    .open = env_open,
    .release = env_close,
};

/* ------------------------------------------------------------ load/unload */

static int backup_valid(const backup_t *hd, const env_t *env)
{
    return hd->magicI == MAGIC_I && hd->magicII == MAGIC_II && hd->state == 1 &&
           crc32(0, env->data, ENV_DATA_SIZE) == env->crc;
}

static int primary_valid(const env_t *env) { return crc32(0, env->data, ENV_DATA_SIZE) == env->crc; }

/* Checks the two copies, repairs the primary from a newer backup, and makes
 * the valid one the live block.  `bw` maps the backup record, `pw` the
 * primary block. */
static void env_check(const struct flash_win *bw, const struct flash_win *pw, env_t *bk, env_t *org)
{
    backup_t hd;

    memcpy_fromio(&hd, fw_addr(bw, env_backup), BACKUP_HD_SIZE);
    memcpy_fromio(bk, fw_addr(bw, env_backup + BACKUP_HD_SIZE), ENV_SIZE);
    memcpy_fromio(org, fw_addr(pw, env_org), ENV_SIZE);
#ifdef NVSTORE_OLD
    printk("magicI(%lx), magicII(%lx) bakupHd.state(%lx), env->crc(%lx) %lx\n",
           (unsigned long)hd.magicI, (unsigned long)hd.magicII, (unsigned long)hd.state,
           (unsigned long)bk->crc, (unsigned long)crc32(0, bk->data, ENV_DATA_SIZE));
    printk("env->crc (%lx) = %lx\n", (unsigned long)org->crc,
           (unsigned long)crc32(0, org->data, ENV_DATA_SIZE));
#endif
    if (backup_valid(&hd, bk))
        env_mode |= ENV_MODE_BACKUP;
    if (primary_valid(org))
        env_mode |= ENV_MODE_ORG;
    if ((env_mode & ENV_MODE_BACKUP) && (env_mode & ENV_MODE_ORG) && memcmp(bk, org, ENV_SIZE)) {
        printk("%s:update current env with newer\n", DEV_NAME);
        if (flash_program(pw, env_org, (const u8 *)bk, ENV_SIZE, 0))
            printk("%s:update of the env sector failed\n", DEV_NAME);
    }
    if (env_mode & ENV_MODE_BACKUP)
        memcpy(bd->bi_env, bk, ENV_SIZE);
    else if (env_mode & ENV_MODE_ORG)
        memcpy(bd->bi_env, org, ENV_SIZE);
    if (readl(STRAP_REG) & STRAP_MII)
        env_mode |= ENV_MODE_MII;
}

static void env_bd_setup(void)
{
    memset(bd, 0, sizeof(*bd));
    bd->bi_env = &bd->bi_ext.env_array;
    bd->bi_baudrate = 115200;
}

static void env_bd_ready(void)
{
    const char *b = getenv(bd, "baudrate");

    bd->bi_ext.env_crc_valid = 1;
    if (b)
        bd->bi_baudrate = (s32)simple_strtol(b, NULL, 10);
}

#ifndef NVSTORE_OLD

/* Offset of the backup sector: the first sector (past the two that the
 * primary and MAC sectors need before it) that starts with both magics. */
static long env_find_backup(void)
{
    unsigned long off = 0;
    int index = 0;

    while (off < NOR_SIZE) {
        if (index >= 2 && readl(nor_win.base + off) == MAGIC_I &&
            readl(nor_win.base + off + 4) == MAGIC_II)
            return (long)off;
        off += flash_getinfo((long)off);
        index++;
    }
    return -1;
}

static void env_use_backup_at(unsigned long backup)
{
    env_backup = backup;
    env_org = backup - flash_getinfo((long)backup - 1);
    env_mac = env_org - flash_getinfo((long)env_org - 1);
}

static int env_init(void)
{
    env_t *bk, *org;
    long found;

    gpio = GPIO_FIXED;
    gpio_setup();
    env_mode = 0;

    bd = kmalloc(sizeof(*bd), GFP_KERNEL);
    if (bd == NULL) {
        printk("%s:kmalloc(1) fail!\n", DEV_NAME);
        return -EINVAL;
    }
    bk = kmalloc(ENV_SIZE, GFP_KERNEL);
    if (bk == NULL) {
        printk("%s:kmalloc(2) fail!\n", DEV_NAME);
        kfree(bd);
        return -EINVAL;
    }
    org = kmalloc(ENV_SIZE, GFP_KERNEL);
    if (org == NULL) {
        printk("%s:kmalloc(3) fail!\n", DEV_NAME);
        kfree(bk);
        kfree(bd);
        return -EINVAL;
    }
    env_bd_setup();

    nor_win.off = 0;
    nor_win.size = NOR_SIZE;
    nor_win.base = ioremap(NOR_PHYS, NOR_SIZE);
    if (nor_win.base == NULL) {
        printk("%s:ioremap(4) fail!\n", DEV_NAME);
        goto fail_free;
    }

    found = env_find_backup();
    if (found >= 0) {
        env_use_backup_at((unsigned long)found);
        env_check(&nor_win, &nor_win, bk, org);
    } else {
        /* No backup header (a save was cut after its erase): the copies of
         * the boot loader's layout, then of the older one. */
        printk("%s:no env backup found, trying the known layouts\n", DEV_NAME);
        env_use_backup_at(TOP_ENV_BACKUP);
        env_check(&nor_win, &nor_win, bk, org);
        if (!(env_mode & (ENV_MODE_BACKUP | ENV_MODE_ORG))) {
            env_mode = 0;
            env_use_backup_at(OLD_ENV_BACKUP);
            env_check(&nor_win, &nor_win, bk, org);
        }
    }
    kfree(org);
    kfree(bk);
    bk = org = NULL;

    if (!(env_mode & (ENV_MODE_BACKUP | ENV_MODE_ORG))) {
        printk("%s:no valid env data!\n", DEV_NAME);
        goto fail_unmap;
    }
    env_bd_ready();

    if (register_chrdev(NVSTORE_MAJOR, DEV_NAME, &env_fops) < 0) {
        printk("%s:registering fail!\n", DEV_NAME);
        goto fail_unmap;
    }
    printk("%s:installed(%s, %s) - sect(mac:0x%x, env:0x%x, env_back:0x%x)\n", DEV_NAME, "1.Ba",
           env_is_mii() ? "mii" : "rmii", (unsigned int)env_mac, (unsigned int)env_org,
           (unsigned int)env_backup);
    printk("eeee %d\n", gw_sec);
    return 0;

fail_unmap:
    iounmap(nor_win.base);
    nor_win.base = NULL;
fail_free:
    kfree(org);
    kfree(bk);
    kfree(bd);
    bd = NULL;
    return -EINVAL;
}

static void env_exit(void)
{
    iounmap(nor_win.base);
    nor_win.base = NULL;
    kfree(bd);
    bd = NULL;
    unregister_chrdev(NVSTORE_MAJOR, DEV_NAME);
    printk("%s:unregister...\n", DEV_NAME);
}

#else /* NVSTORE_OLD */

static int env_init(void)
{
    struct flash_win bw, pw;
    u8 __iomem *strap;
    env_t *bk, *org;

    gpio = ioremap(GPIO_PHYS, GPIO_MAP_SIZE);
    if (gpio == NULL) {
        printk("%s:gpio, ioremap fail!\n", DEV_NAME);
        return -EINVAL;
    }
    gpio_setup();
    env_mode = 0;

    bd = kmalloc(sizeof(*bd), GFP_KERNEL);
    if (bd == NULL) {
        printk("%s:kmalloc(1) fail!\n", DEV_NAME);
        goto fail_gpio;
    }
    bk = kmalloc(ENV_SIZE, GFP_KERNEL);
    if (bk == NULL) {
        printk("%s:kmalloc(2) fail!\n", DEV_NAME);
        goto fail_bd;
    }
    org = kmalloc(ENV_SIZE, GFP_KERNEL);
    if (org == NULL) {
        printk("%s:kmalloc(3) fail!\n", DEV_NAME);
        kfree(bk);
        goto fail_bd;
    }
    env_bd_setup();

    env_backup = OLD_ENV_BACKUP;
    env_org = OLD_ENV_ORG;
    env_mac = OLD_ENV_MAC;
    bw.off = env_backup;
    bw.size = BACKUP_REC_SIZE;
    pw.off = env_org;
    pw.size = ENV_SIZE;
    bw.base = ioremap(NOR_PHYS + env_backup, BACKUP_REC_SIZE);
    if (bw.base == NULL) {
        printk("%s:ioremap(1) fail!\n", DEV_NAME);
        goto fail_blocks;
    }
    pw.base = ioremap(NOR_PHYS + env_org, ENV_SIZE);
    if (pw.base == NULL) {
        printk("%s:ioremap(2) fail!\n", DEV_NAME);
        iounmap(bw.base);
        goto fail_blocks;
    }
    strap = ioremap(STRAP_PHYS, 4);
    if (strap == NULL) {
        printk("%s:ioremap(3) fail!\n", DEV_NAME);
        iounmap(pw.base);
        iounmap(bw.base);
        goto fail_blocks;
    }
    env_check(&bw, &pw, bk, org);
    iounmap(strap);
    iounmap(pw.base);
    iounmap(bw.base);
    kfree(org);
    kfree(bk);

    if (!(env_mode & (ENV_MODE_BACKUP | ENV_MODE_ORG))) {
        printk("%s:no valid env data (%x | %x) & %x!\n", DEV_NAME, ENV_MODE_BACKUP, ENV_MODE_ORG,
               env_mode);
        goto fail_bd;
    }
    env_bd_ready();
    if (register_chrdev(NVSTORE_MAJOR, DEV_NAME, &env_fops) < 0) {
        printk("%s:registering fail!\n", DEV_NAME);
        goto fail_bd;
    }
    printk("%s:installed(env_%s, %s)\n", DEV_NAME, (env_mode & ENV_MODE_BACKUP) ? "second" : "first",
           env_is_mii() ? "mii" : "rmii");
    return 0;

fail_blocks:
    kfree(org);
    kfree(bk);
fail_bd:
    kfree(bd);
    bd = NULL;
fail_gpio:
    iounmap(gpio);
    gpio = NULL;
    return -EINVAL;
}

static void env_exit(void)
{
    iounmap(gpio);
    gpio = NULL;
    kfree(bd);
    bd = NULL;
    unregister_chrdev(NVSTORE_MAJOR, DEV_NAME);
    printk("%s:unregister...\n", DEV_NAME);
}

#endif /* NVSTORE_OLD */

module_init(env_init);
module_exit(env_exit);
MODULE_LICENSE("GPL");
