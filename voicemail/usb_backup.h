// USB backup: every stored user message copied to a USB stick with a FAT
// file system as a WAV file (header, preamble, voice), one directory per
// called station, on a thread of its own; event 0x30 reports the end.
#pragma once
#include <pthread.h>
#include <sys/types.h>

#include <cstdint>

#include "voicemail/vm_services.h"

constexpr const char* USB_MOUNT_DIR = "/mnt/usb";
// Where a message's file is written before it is renamed to its name.
constexpr const char* USB_TEMP_FILE = "/mnt/usb/zelk_backup.tmp";
constexpr uint8_t USB_EV_BACKUP = 0x30;
constexpr uint8_t USB_DONE = 0;     // the run went through every message
constexpr uint8_t USB_FAILED = 1;   // no stick, or the run stopped early

extern pthread_t g_USBThread;  // the last backup thread started

// qorm_usb_backup (voicemail/vm_services.h) starts a backup run on a
// detached thread (none while one runs).
// 1 while a backup run started by qorm_usb_backup has not ended.
int usb_backup_running(void);
void* UsbBackupThread(void* arg);
// One whole run on the calling thread: mount, copy, sync, unmount, event.
// The event's code.
uint8_t usb_backup_run(void);

// 1 when the stick is mounted (a line of the process's mount table for the
// mount point), else 0; the table is listed on the console.
int check_usb_mount(void);
// File name text: every character other than a letter, a digit, '#', '+'
// or '-' becomes '-'.
void usb_name_text(const char* in, char* out, size_t size);
// Reads the header of the message open on `fd`, creates the callee's
// directory when missing and writes the destination path; 0, or -1 when
// the header cannot be read.
int make_DirnFile(int fd, char* dest, size_t size);
// Copies `len` bytes of the source (from byte 0 of a preamble, 132 of a
// message) to the destination at `dst_off`, in pieces of 512 bytes. 1 done;
// -1 a write failed; -2 the source gave less than `len` (unreadable).
int copy_data(int src, int dst, off_t dst_off, bool preamble, long len);
// Creates the file afresh with the 58-byte WAV header for the voice length,
// forced to the stick; 0 or -1. (The run creates its temporary file with
// it and names the destination once the copy is complete.)
int qorm_make_usbwav_header(const char* path, uint32_t voice_len);
// 0 when the kernel's USB storage report opens, else 1.
int check_usb_storage(void);
