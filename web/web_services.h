// Services of the web management and upgrade subsystem used by the board core.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<uint8_t> g_bDownloading;  // 1 while a software download runs
extern uint16_t g_usWebServerPortNo;

uint16_t ReadWebServerPortNo(void);
int HttpWebserverStart(void);

// Downloads started by the control board's upgrade command.
extern char FTP_ROM_FILENAME[4];  // image code of the FTP download (3 characters)
int FTPClientStart(void);         // FTP download of the board's ROM archive
int FTPClientPromptStart(void);   // FTP download of a prompt bundle
void* _RomDownFromTarv(void* arg);  // thread: TFTP download from the control board
