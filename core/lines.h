// Console line system: log and console output of every module.
#pragma once

// Formats at most 2048 bytes and queues them on print line 0 (the console)
// without waiting; text printed before the console start-up thread has
// opened the lines is dropped. Returns the number of bytes queued.
int mt_printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Starts the console line system (its start-up thread opens the lines and
// starts the line monitor and the maintenance console).
int UartInit(void);
