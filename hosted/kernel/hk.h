/*
 * Kernel interface of the hosted board, for the board's kernel drivers.
 *
 * The drivers are written against the module interface of the board's
 * Linux kernel: character devices, file operations with the old ioctl
 * entry, user copies, kernel allocation, printk, I/O remapping and the
 * system on chip's I/O accessors.  On the hosted board the same calls are
 * served in the program's own process by hosted/kernel: user copies report
 * bad pointers, kmalloc can be made to fail, printk goes to a log the tests
 * read, and I/O windows are simulated registers and an emulated NOR flash.
 *
 * C (gnu89) and C++.  Only freestanding and string headers are pulled in, so
 * a driver may keep names such as getenv or crc32 for its own static code.
 */
#ifndef HK_KERNEL_H
#define HK_KERNEL_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/types.h>
#include <errno.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int32_t s32;

#define __user
#define __iomem
#define __init
#define __exit
#define __maybe_unused __attribute__((unused))
#define KERN_ERR "<3>"
#define KERN_WARNING "<4>"
#define KERN_INFO "<6>"
#define KERN_DEBUG "<7>"

#define GFP_KERNEL 0xD0u

#define MODULE_LICENSE(x)
#define MODULE_AUTHOR(x)
#define MODULE_DESCRIPTION(x)
#define THIS_MODULE ((struct module *)0)

struct module;

struct inode {
    unsigned int i_rdev; /* major << 8 | minor */
};

struct file_operations;

struct file {
    const struct file_operations *f_op;
    unsigned int f_flags;
    loff_t f_pos;
    void *private_data;
};

struct file_operations {
    struct module *owner;
    ssize_t (*read)(struct file *, char __user *, size_t, loff_t *);
    ssize_t (*write)(struct file *, const char __user *, size_t, loff_t *);
    int (*ioctl)(struct inode *, struct file *, unsigned int, unsigned long);
    int (*open)(struct inode *, struct file *);
    int (*release)(struct inode *, struct file *);
};

#define MAJOR(dev) ((unsigned int)(dev) >> 8)
#define MINOR(dev) ((unsigned int)(dev) & 0xFFu)

/* Character devices: 0 (or the major given out for major 0), or -errno. */
int register_chrdev(unsigned int major, const char *name, const struct file_operations *fops);
int unregister_chrdev(unsigned int major, const char *name);

/* User copies: the number of bytes that could NOT be copied (0 = all done).
 * copy_from_user zero-fills what it could not copy. */
unsigned long copy_to_user(void __user *to, const void *from, unsigned long n);
unsigned long copy_from_user(void *to, const void __user *from, unsigned long n);

void *kmalloc(size_t size, unsigned int flags);
void kfree(const void *p);

int printk(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
#ifndef __cplusplus
int sprintf(char *buf, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int snprintf(char *buf, size_t n, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
#endif

/* I/O remapping of a physical window; NULL when it cannot be mapped. */
void __iomem *ioremap(unsigned long phys, unsigned long size);
void iounmap(void __iomem *addr);

/* I/O accessors.  Addresses are ioremap'd windows or addresses of the board
 * kernel's static I/O mapping. */
u8 hk_readb(const volatile void __iomem *addr);
u16 hk_readw(const volatile void __iomem *addr);
u32 hk_readl(const volatile void __iomem *addr);
void hk_writeb(u8 v, volatile void __iomem *addr);
void hk_writew(u16 v, volatile void __iomem *addr);
void hk_writel(u32 v, volatile void __iomem *addr);
void memcpy_fromio(void *to, const volatile void __iomem *from, size_t n);
#define readb(a) hk_readb(a)
#define readw(a) hk_readw(a)
#define readl(a) hk_readl(a)
#define writeb(v, a) hk_writeb((v), (a))
#define writew(v, a) hk_writew((v), (a))
#define writel(v, a) hk_writel((v), (a))
#define __raw_readb(a) hk_readb(a)
#define __raw_readw(a) hk_readw(a)
#define __raw_readl(a) hk_readl(a)
#define __raw_writeb(v, a) hk_writeb((v), (a))
#define __raw_writew(v, a) hk_writew((v), (a))
#define __raw_writel(v, a) hk_writel((v), (a))

/* Processor interrupts (one processor; the hosted board keeps a count so
 * that a driver leaving them off shows). */
void hk_irq_disable(unsigned long *flags);
void hk_irq_restore(unsigned long flags);
#define local_irq_save(flags) hk_irq_disable(&(flags))
#define local_irq_restore(flags) hk_irq_restore(flags)

/* The board kernel's exported byte of the gateway boot. */
extern unsigned char gw_sec;

/* Module entry points: module_init(fn) and module_exit(fn) name the load and
 * unload functions of the module KBUILD_MODNAME (set by its build). */
#define HK_CAT2(a, b) a##b
#define HK_CAT(a, b) HK_CAT2(a, b)
#define module_init(fn) int (*const HK_CAT(hk_modinit_, KBUILD_MODNAME))(void) = fn
#define module_exit(fn) void (*const HK_CAT(hk_modexit_, KBUILD_MODNAME))(void) = fn

#ifdef __cplusplus
}
#endif

#endif /* HK_KERNEL_H */
