// The board kernel's record of a program fault: when the program makes a
// memory-access fault, the board kernel appends a record to "/fault_log.txt"
// (head line, faulting PC, call trace, stack dump; lines end in LF CR) and
// the board's watchdog then restarts it. The hosted board has no such
// kernel: plat_fault_arm installs a handler of its own that writes the same
// record for a memory-access fault of the program and restarts the board
// through the launcher.
#pragma once

// Installs the recorder for SIGSEGV and SIGBUS; 0, or -1.
int plat_fault_arm(void);
