/*
 * boardctl: the board I/O device "zelkmisc" (major 239).
 *
 * One-byte access to the front LEDs, the watchdog strobe, the board type,
 * the service switch, the TDM highway timeslot registers, the per-channel
 * prompt-start bits and the PLD version.  These live in the board's PLD and
 * in the system on chip's GPIO block.  Each open file is bound to one board
 * function (a mode) by an ioctl and then read or written one byte at a time;
 * a mode is held by one open file at a time.
 *
 * Every symbol is static except the module entry points.
 */
#include "hk.h"
#include "boardctl_ioctl.h"

/* Implements the character device's file operations on a small table of nodes that stands between
   open files and hardware. Opening a file claims a node, the ioctl stores the mode there, and read
   and write look the node up by file and switch on that mode to reach the GPIO or PLD helpers.
   Shared state is the node table, a RAM copy of the LED register and a timeslot table computed at
   load. A file has to pass through the ioctl before reads or writes do anything, and closing it
   gives the mode back. */
#define DEV_NAME BOARDCTL_DEV_NAME

#define GPIO_PHYS 0x10070000ul
#define GPIO_MAP_SIZE 76
#define GPIO_OUT 0x00
#define GPIO_DIR 0x04
#define GPIO_IN 0x10
#define GPIO_MODE 0x28
#define GPIO_LEDS_OFF 0x00Fu
#define GPIO_WATCHDOG 0x004u
#define GPIO_FLASH_WE 0x800u
#define GPIO_SVC_SWITCH 0x800000u

#define PLD_VERSION_PHYS 0x11C20000ul

/* PLD registers at the board kernel's static I/O mapping */
#define PLD_BOARD_TYPE ((u8 __iomem *)0xD1C50000ul)
#define PLD_LED ((u8 __iomem *)0xD1C60000ul)
#define PLD_PROMPT_START ((u8 __iomem *)0xD1C70000ul)
#define PLD_REG_A ((u8 __iomem *)0xD1CD0000ul)
#define PLD_REG_B ((u8 __iomem *)0xD1CD1000ul)
#define PLD_HWY_SEL ((u8 __iomem *)0xD1CD2000ul)
#define PLD_HWY_SEL_HIGH ((u8 __iomem *)0xD1CD3000ul)
#define PLD_START_LO ((u8 __iomem *)0xD1CD4000ul)
#define PLD_START_HI ((u8 __iomem *)0xD1CD5000ul)
#define PLD_END_LO ((u8 __iomem *)0xD1CD6000ul)
#define PLD_END_HI ((u8 __iomem *)0xD1CD7000ul)
#define PLD_REG_F ((u8 __iomem *)0xD1CF0000ul)

/* Both markers are negative so they can't equal a real mode, which runs from 0 to 11. A node that
   is open but unbound therefore falls into the default branches of read and write. */
#define NODE_FREE (-1)
#define NODE_OPEN (-2)

struct misc_node {
    struct file *file;
    int mode;
};

/* First and last position of one timeslot, both inclusive: End is Start + 7, so a slot spans eight
   positions. */
typedef struct {
    u16 Start;
    u16 End;
} PCM_Timeslt_Assign;

static struct misc_node nodes[BOARDCTL_NODES];
static u8 __iomem *gpio;
static u8 __iomem *pldreg;
/* RAM copy of what was last written to PLD_LED. Bit changes and LED reads work from this copy, so
   a direct write to the register elsewhere would be lost at the next change. */
static u8 PLD_LED_STATUS;
static PCM_Timeslt_Assign g_pcm_Timeslot[BOARDCTL_TIMESLOTS];

/* ------------------------------------------------------------------ GPIO */

static void setgpiobit(u32 bits) { writel(readl(gpio + GPIO_OUT) | bits, gpio + GPIO_OUT); }
/* Read-modify-write, so the other output bits keep their level. */
static void resetgpiobit(u32 bits) { writel(readl(gpio + GPIO_OUT) & ~bits, gpio + GPIO_OUT); }
static void setgpiooutput(u32 bits) { writel(readl(gpio + GPIO_DIR) | bits, gpio + GPIO_DIR); }
static void setgpioinput(u32 bits) { writel(readl(gpio + GPIO_DIR) & ~bits, gpio + GPIO_DIR); }
/* Samples the input register, not GPIO_OUT, and returns the masked bits in place. A caller wanting
   0 or 1 has to convert the result. */
static u32 getgpiobit(u32 bits) { return readl(gpio + GPIO_IN) & bits; }

/* ------------------------------------------------------------------- PLD */

static void setpldobit(u8 bits)
{
    PLD_LED_STATUS |= bits;
    writeb(PLD_LED_STATUS, PLD_LED);
}

static void resetpldbit(u8 bits)
{
    PLD_LED_STATUS &= (u8)~bits;
    writeb(PLD_LED_STATUS, PLD_LED);
}

/* Reads the board type register, unlike the set and reset helpers above, which write the LED
   register. */
static u8 getpldbit(u8 bits) { return readb(PLD_BOARD_TYPE) & bits; }

static void timeslot_table_init(void)
{
    int i;

    for (i = 0; i < BOARDCTL_TIMESLOTS; i++) {
        /* Six slots per block of 64 positions, the first 16 of each block being skipped. Index 7
           gives 64 + 16 + 8 = 88, ending at 95; the last index, 47, gives 448 + 16 + 40 = 504,
           ending at 511. Values pass 255, which is why they are written to the PLD as a low and a
           high byte. */
        g_pcm_Timeslot[i].Start = (u16)(64 * (i / 6) + 16 + 8 * (i % 6));
        g_pcm_Timeslot[i].End = (u16)(g_pcm_Timeslot[i].Start + 7);
    }
}

/* The caller must keep v below BOARDCTL_TIMESLOTS, since it indexes the table unchecked here;
   misc_write does that. Index 47 starts at 504 (0x1F8), so 0xF8 goes to the low register and 0x01
   to the high one. */
static void setpldhighway0Start(u8 v)
{
    u16 s = g_pcm_Timeslot[v].Start;

    writeb(8, PLD_REG_A);
    writeb(0, PLD_REG_B);
    writeb(1, PLD_HWY_SEL);
    writeb(0, PLD_HWY_SEL_HIGH);
    printk("[HOLTA] HWY_SEL : H(0x%02x)L(0x%02x)\n", readb(PLD_HWY_SEL_HIGH), readb(PLD_HWY_SEL));
    writeb((u8)(s & 0xFF), PLD_START_LO);
    writeb((u8)(s >> 8), PLD_START_HI);
    printk("[HOLTA] BUS0 Start : H(0x%02x)L(0x%02x)\n", readb(PLD_START_HI), readb(PLD_START_LO));
    printk("[REGISTER] Set BUS 0, TimeSlot(%d) , Start : H(0x%02x),L(0x%02x) \n", v, s >> 8, s & 0xFF);
}

static void setpldhighwayNStart(int hwy, u8 v)
{
    u16 s = g_pcm_Timeslot[v].Start;

    /* The select value is the bus number plus one: bus 1 writes 2 and bus 2 writes 3, following
       the 1 that setpldhighway0Start writes for bus 0. It is written before the start position
       because the buses share the same start registers. */
    writeb((u8)(hwy + 1), PLD_HWY_SEL);
    writeb(0, PLD_HWY_SEL_HIGH);
    printk("[HOLTA] BUS%d L(%02x)H(%02x)\n", hwy, readb(PLD_HWY_SEL), readb(PLD_HWY_SEL_HIGH));
    writeb((u8)(s & 0xFF), PLD_START_LO);
    writeb((u8)(s >> 8), PLD_START_HI);
    printk("[HOLTA] BUS%d Start : L(%02x)H(%02x)\n", hwy, readb(PLD_START_LO), readb(PLD_START_HI));
    printk("[REGISTER] Set BUS %d, TimeSlot(%d) , Start : L(0x%02x),H(0x%02x) \n", hwy, v, s & 0xFF,
           s >> 8);
}

static void setpldhighway1Start(u8 v) { setpldhighwayNStart(1, v); }
static void setpldhighway2Start(u8 v) { setpldhighwayNStart(2, v); }

/* Leaves the select registers alone, so they keep whatever the latest Start call put there. The
   same index limit applies as for the Start helpers. */
static void setpldhighway0End(u8 v)
{
    u16 e = g_pcm_Timeslot[v].End;

    writeb((u8)(e & 0xFF), PLD_END_LO);
    writeb((u8)(e >> 8), PLD_END_HI);
    printk("[HOLTA] BUS0 End : H(0x%02x)L(0x%02x)\n", readb(PLD_END_HI), readb(PLD_END_LO));
    printk("[REGISTER] Set BUS 0, TimeSlot(%d) , END : H(0x%02x),L(0x%02x) \n", v, e >> 8, e & 0xFF);
}

static void setpldhighway1End(u8 v) { writeb(v, PLD_REG_A); }
static void setpldhighway2End(u8 v) { writeb(v, PLD_REG_F); }
static void setpldpromptstart(u8 v) { writeb(v, PLD_PROMPT_START); }

/* ----------------------------------------------------------------- nodes */

static struct misc_node *allocnode(struct file *file)
{
    int i;

    for (i = 0; i < BOARDCTL_NODES; i++)
        if (nodes[i].mode == NODE_FREE) {
            nodes[i].mode = NODE_OPEN;
            nodes[i].file = file;
            return &nodes[i];
        }
    /* All BOARDCTL_NODES entries are taken; misc_open turns this into -EINVAL. */
    return NULL;
}

static struct misc_node *getnodebyfile(struct file *file)
{
    int i;

    for (i = 0; i < BOARDCTL_NODES; i++)
        if (nodes[i].mode != NODE_FREE && nodes[i].file == file)
            return &nodes[i];
    return NULL;
}

/* Looks at every node, the caller's own included, so asking again for a mode the file already has
   counts as held. */
static int modeheld(int mode)
{
    int i;

    for (i = 0; i < BOARDCTL_NODES; i++)
        if (nodes[i].mode == mode)
            return 1;
    return 0;
}

static void setnodemode(struct misc_node *n, int mode) { n->mode = mode; }

static void freenode(struct misc_node *n)
{
    n->mode = NODE_FREE;
    n->file = NULL;
}

static int convmode(unsigned int cmd)
{
    /* The unsigned comparison also rejects a negative request, which arrives here as a very large
       number. */
    if (cmd < MISC_MODE_COUNT) {
        if (cmd == MISC_MODE_PROMPT_START)
            printk("\r\n IOCTL_PROMPT_START \r\n");
        return (int)cmd;
    }
    printk("\r\n MISC_MODE_INVALID \r\n");
    return -1;
}

/* ------------------------------------------------------- file operations */

static int misc_open(struct inode *inode, struct file *file)
{
    (void)inode;
    return allocnode(file) ? 0 : -EINVAL;
}

static int misc_close(struct inode *inode, struct file *file)
{
    struct misc_node *n = getnodebyfile(file);

    (void)inode;
    if (n == NULL)
        return 0;
    /* The LED mode drives its GPIO lines high on release. This must come before freenode, which
       wipes the mode being tested. */
    if (n->mode == MISC_MODE_LED)
        setgpiobit(GPIO_LEDS_OFF);
    freenode(n);
    return 0;
}

static int misc_ioctl(struct inode *inode, struct file *file, unsigned int cmd, unsigned long arg)
{
    struct misc_node *n = getnodebyfile(file);
    int mode;

    (void)inode;
    (void)arg;
    if (n == NULL)
        return -EAGAIN;
    mode = convmode(cmd);
    /* An unknown mode and one already held give the same -EAGAIN. On either, the file keeps its
       earlier binding. */
    if (mode < 0 || modeheld(mode))
        return -EAGAIN;
    /* Overwriting the old mode also releases it, so a file can switch functions without being
       reopened. */
    setnodemode(n, mode);
    return 0;
}

static ssize_t misc_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
    struct misc_node *n = getnodebyfile(file);
    u8 v;

    (void)pos;
    if (n == NULL)
        return -EAGAIN;
    switch (n->mode) {
    case MISC_MODE_LED:
        /* Comes from the RAM copy, limited to the four LED bits. */
        v = PLD_LED_STATUS & 0x0F;
        break;
    case MISC_MODE_BOARD_TYPE:
        v = getpldbit(0x07);
        printk("board_type = %x\n", v);
        break;
    case MISC_MODE_SVC_SWITCH:
        v = getgpiobit(GPIO_SVC_SWITCH) ? 1 : 0;
        break;
    case MISC_MODE_PLD_BOARD_TYPE:
        v = readb(pldreg);
        break;
    default:
        /* Unbound files and write-only modes read as end of file, not as an error. */
        return 0;
    }
    if (count == 0)
        return 0;
    if (copy_to_user(buf, &v, 1))
        return -EFAULT;
    /* The file position is not advanced, so each further read samples the value again. */
    return 1;
}

static ssize_t misc_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
    struct misc_node *n = getnodebyfile(file);
    u8 v;

    (void)pos;
    if (n == NULL) {
        printk("%s:write, unknown\n", DEV_NAME);
        return -EAGAIN;
    }
    /* Modes that accept no writes are turned away before user memory is touched. The second switch
       then handles just the modes listed here. */
    switch (n->mode) {
    case MISC_MODE_LED:
    case MISC_MODE_WATCHDOG:
    case MISC_MODE_HIGHWAY0_START:
    case MISC_MODE_HIGHWAY0_END:
    case MISC_MODE_HIGHWAY1_START:
    case MISC_MODE_HIGHWAY1_END:
    case MISC_MODE_HIGHWAY2_START:
    case MISC_MODE_HIGHWAY2_END:
    case MISC_MODE_PROMPT_START:
        break;
    default:
        printk("[Device Driver][Default] Node : %d\n", n->mode);
        return 0;
    }
    if (count == 0)
        return 0;
    if (copy_from_user(&v, buf, 1))
        return -EFAULT;

    switch (n->mode) {
    case MISC_MODE_LED:
        v &= 0x0F;
        /* Sets the wanted bits, then clears the rest, in two register writes. For v = 5, bits 0
           and 2 are set first and bits 1 and 3 cleared next; the upper four bits of the copy stay
           as they were. */
        setpldobit(v);
        resetpldbit((u8)(~v & 0x0F));
        break;
    case MISC_MODE_WATCHDOG:
        /* Any other value changes nothing, yet the write still reports one byte taken. */
        if (v == MISC_WDOG_HIGH)
            setgpiobit(GPIO_WATCHDOG);
        else if (v == MISC_WDOG_LOW)
            resetgpiobit(GPIO_WATCHDOG);
        else if (v == MISC_WDOG_WE_LOW)
            resetgpiobit(GPIO_FLASH_WE);
        break;
    case MISC_MODE_HIGHWAY0_START:
    case MISC_MODE_HIGHWAY0_END:
    case MISC_MODE_HIGHWAY1_START:
    case MISC_MODE_HIGHWAY2_START:
        /* These four modes use the byte as a table index, so 48 and above must be refused. The two
           End modes below pass it on raw and need no limit. */
        if (v >= BOARDCTL_TIMESLOTS)
            return -EINVAL;
        if (n->mode == MISC_MODE_HIGHWAY0_START)
            setpldhighway0Start(v);
        else if (n->mode == MISC_MODE_HIGHWAY0_END)
            setpldhighway0End(v);
        else if (n->mode == MISC_MODE_HIGHWAY1_START)
            setpldhighway1Start(v);
        else
            setpldhighway2Start(v);
        break;
    case MISC_MODE_HIGHWAY1_END:
        setpldhighway1End(v);
        break;
    case MISC_MODE_HIGHWAY2_END:
        setpldhighway2End(v);
        break;
    case MISC_MODE_PROMPT_START:
        setpldpromptstart(v);
        break;
    }
    /* One byte is consumed however large count was; a caller with more to send must write again. */
    return 1;
}

/* The owner field makes the kernel hold the module while a file is open, so misc_exit can't unmap
   registers still in use. */
static const struct file_operations fops = {
    .owner = THIS_MODULE,
    .read = misc_read,
    .write = misc_write,
    .ioctl = misc_ioctl,
    .open = misc_open,
    .release = misc_close,
};

/* ------------------------------------------------------------ load/unload */

static int misc_init(void)
{
    int i;

    if (register_chrdev(BOARDCTL_MAJOR, DEV_NAME, &fops) < 0) {
        printk("%s:registering fail!\n", DEV_NAME);
        return -EINVAL;
    }
    gpio = ioremap(GPIO_PHYS, GPIO_MAP_SIZE);
    if (gpio == NULL) {
        printk("%s:gpio, ioremap fail!\n", DEV_NAME);
        unregister_chrdev(BOARDCTL_MAJOR, DEV_NAME);
        return -EINVAL;
    }
    pldreg = ioremap(PLD_VERSION_PHYS, 4);
    if (pldreg == NULL) {
        printk("%s:pld, ioremap fail!\n", DEV_NAME);
        /* Undoes the earlier steps in reverse, so a failed load leaves neither a mapping nor a
           registered device. */
        iounmap(gpio);
        gpio = NULL;
        unregister_chrdev(BOARDCTL_MAJOR, DEV_NAME);
        return -EINVAL;
    }

    writel(1, gpio + GPIO_MODE);
    /* The levels are set before the pins become outputs, so the LED, watchdog and GPIO_FLASH_WE
       lines start out high instead of at a leftover level. */
    setgpiobit(0x80F);
    setgpiooutput(0x84F);
    setgpioinput(GPIO_SVC_SWITCH);

    timeslot_table_init();
    PLD_LED_STATUS = 0;
    /* Needed because static storage starts as zero, and mode 0 is MISC_MODE_LED: without this loop
       every node would look taken and no open could succeed. */
    for (i = 0; i < BOARDCTL_NODES; i++)
        freenode(&nodes[i]);
    printk("%s:installed\n", DEV_NAME);
    return 0;
}

static void misc_exit(void)
{
    iounmap(gpio);
    gpio = NULL;
    iounmap(pldreg);
    pldreg = NULL;
    unregister_chrdev(BOARDCTL_MAJOR, DEV_NAME);
    printk("%s:unregister...\n", DEV_NAME);
}

module_init(misc_init);
module_exit(misc_exit);
MODULE_LICENSE("GPL");
