/*
 * Board I/O device "/dev/zelkmisc" (major 239).  Each open file is bound to
 * one board function by ioctl(fd, mode, 0) and then read or written one byte
 * at a time.  Shared by the driver (C) and the program (C++).
 */
#ifndef BOARDCTL_IOCTL_H
#define BOARDCTL_IOCTL_H

#define BOARDCTL_DEV_NAME "zelkmisc"
#define BOARDCTL_DEV_PATH "/dev/zelkmisc"
#define BOARDCTL_MAJOR 239
#define BOARDCTL_NODES 12

#define MISC_MODE_LED 0            /* write: LED bits 0-3 (0 lights)        */
#define MISC_MODE_WATCHDOG 1       /* write: 1 strobe high, 2 low, 3 WE low */
#define MISC_MODE_BOARD_TYPE 2     /* read: board type bits 2-0             */
#define MISC_MODE_SVC_SWITCH 3     /* read: 1 service switch high           */
#define MISC_MODE_HIGHWAY0_START 4 /* write: timeslot index 0-47            */
#define MISC_MODE_HIGHWAY0_END 5   /* write: timeslot index 0-47            */
#define MISC_MODE_HIGHWAY1_START 6 /* write: timeslot index 0-47            */
#define MISC_MODE_HIGHWAY1_END 7   /* write: raw byte                       */
#define MISC_MODE_HIGHWAY2_START 8 /* write: timeslot index 0-47            */
#define MISC_MODE_HIGHWAY2_END 9   /* write: raw byte                       */
#define MISC_MODE_PROMPT_START 10  /* write: bit n = channel n              */
#define MISC_MODE_PLD_BOARD_TYPE 11 /* read: PLD version byte               */
#define MISC_MODE_COUNT 12

#define MISC_WDOG_HIGH 1
#define MISC_WDOG_LOW 2
#define MISC_WDOG_WE_LOW 3

#define BOARDCTL_TIMESLOTS 48

#endif /* BOARDCTL_IOCTL_H */
