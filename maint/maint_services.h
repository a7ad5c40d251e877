// Maintenance console services used by the console line system.
#pragma once
#include "core/par_editor.h"

// Starts the console thread and sets up its line history; 0.
int MNT_Initialize(int unused);
// Maps the register window and the DSP memory regions for the memory
// commands; 0 whatever fails.
int BULS_Initialize(void);
// 1 while the console holds the console line (login or command session).
int mnt_IsLogState(void);
// 1 while a command session runs.
int mnt_getInMaintenance(void);
// The console's line history ("\n\rmain> ", 10 entries).
extern ParHistory k_stack;
