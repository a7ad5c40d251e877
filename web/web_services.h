// Services of the web management and upgrade subsystem used by the board core.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<uint8_t> g_bDownloading;  // 1 while a software download runs
extern uint16_t g_usWebServerPortNo;

uint16_t ReadWebServerPortNo(void);
uint32_t HttpWebserverStart(void);

// Downloads started by the control board's upgrade command.
extern char FTP_ROM_FILENAME[4];  // image code of the FTP download (3 characters)
int FTPClientStart(void);         // FTP download of the board's ROM archive
int FTPClientPromptStart(void);   // FTP download of a prompt bundle
void* _RomDownFromTarv(void* arg);  // thread: TFTP download from the control board

// Upgrade engine: puts its upload callback in place when the web server starts.
void _UpgradeInit(void);
// Start-up, before any download can start: removes what a download or an
// apply that the last run did not finish left behind (staged archives and
// voice files, the part files of an apply). The control board's retry of
// the upgrade then starts from a clean board.
void _DownloadRemoveStaged(void);
// Builds the greeting-set bundle /home/http/<name> ("SGTYPE1.rom" to
// "SGTYPE3.rom") for a download: 1 built, 0 failed or another name, 2 no
// greetings, 3 not enough space.
int VSF_SystemGreetingDlProcess(const char* name);
