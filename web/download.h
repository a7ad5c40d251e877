// Download and upgrade engine: receives one file at a time onto flash and
// hands it on: a ROM archive to DeMergeFile, a voice file (prompt, greeting
// or a bundle of them) to the voice-file processes. Two paths feed it: the
// web server's upload callback (chunks of at most 2,000 bytes, on the web
// server's thread) and the TFTP upgrade thread started by the control
// board's upgrade command.
//
// Uploaded and TFTP file names are data only: they are checked against the
// name masks, and the file is always staged under a fixed name of the board
// (DL_STAGE_ROM, DL_STAGE_VOICE), so that no name can reach another file.
//
// The web server's side (wiring): it calls _UpgradeInit when it starts; it
// hands every chunk of an upload to the registered callback; when the
// connection of an upload that started a download closes before its last
// chunk, it calls _DownloadAbortUpload, which ends that download (target
// closed and removed, buffer freed, g_bDownloading cleared). A server that
// only clears g_bDownloading then leaves the abandoned download to the next
// download's start, which ends it the same way first.
#pragma once
#include <atomic>
#include <cstdint>

#include "web/http_server.h"   // HttpFileUploadRegister
#include "web/web_services.h"  // g_bDownloading, FTP_ROM_FILENAME, _UpgradeInit, _RomDownFromTarv

constexpr const char* DL_STAGE_ROM = "/home/_download.rom";          // ROM archives
constexpr const char* DL_STAGE_VOICE = "/home/http/_download.vsf";   // voice files
constexpr int DL_BUFFER_SIZE = 65536 + 2048;
constexpr uint32_t DL_WRITE_SIZE = 65536;
constexpr int DL_TFTP_ATTEMPTS = 10;
constexpr int DL_TFTP_RETRY_SECONDS = 30;
constexpr uint8_t DL_FLAG_FIRST = 1, DL_FLAG_LAST = 2;
constexpr uint32_t DL_TYPE_ROM = 0, DL_TYPE_VOICE = 1;

// Download state (one download at a time).
extern uint8_t g_bMemFull;
extern uint8_t g_bInvalidDownFile;
extern int g_iRawFlashFd;
extern char acUpgradeFileName[128];
extern uint8_t* g_poDownloadBuffer;
extern uint8_t* g_poData;
extern uint32_t g_dwBytesReadIntoBuffer;
extern uint32_t g_dwTotalBytesRead;
extern int iTest;
extern uint8_t g_bLastDownloadStatus;
extern std::atomic<int32_t> g_iContentLength;  // length announced by the web request

// The web path.
int32_t _UploadCallback(uint32_t type, uint32_t number, const char* filename, uint8_t flags,
                        const uint8_t* data, uint32_t len);
void _DownloadAbortUpload(void);
// 1 while a download started by a web upload runs (the web server marks the
// connection whose chunk started it).
uint8_t _UploadRunning(void);

uint8_t _DownloadInitialize(const char* source, const char* name);
uint8_t _NormalFileDownloadInit(const char* name, uint32_t number);
uint8_t _DownloadProcessChunk(uint32_t length, uint8_t last);
int32_t _DownloadTerminate(void);
int32_t _NormalFileDownTerminate(int status, uint32_t number, const char* name);
uint8_t _IsValidAppImage(void);
// After a successful upgrade: UPGRADE "NO" and the UPGR_* keys emptied and
// committed; 0, or the store's failure (also told on the console).
int _UpgradeClearSettings(void);

// The TFTP path (server in network byte order).
uint8_t _DownloadImageToFlashWithCRC(uint32_t server, const char* file_name);
uint8_t _TftpDownloadImageToFlash(uint32_t server, const char* file_name);
void Secsleep(int n);
// The one-second sleep of Secsleep; a test may put a clock of its own here.
extern void (*g_pfDownloadSecSleep)(void);
// The end of a successful TFTP upgrade: waits for the watchdog to restart
// the board (a test may put a return of its own here).
extern void (*g_pfDownloadAwaitRestart)(void);

// Names.
uint8_t _HttpCheckVsfFileName(const char* name, uint32_t number);
void _HttpChangeFileName(char* out, const char* name, uint32_t number);  // out: 128 bytes
int vurez_stricmp(const char* a, const char* b);
// Wildcard compare of the download masks: '?' any one character, '*' the
// rest, others without regard to case; the name may go on after the mask.
bool dl_mask_match(const char* name, const char* mask);
