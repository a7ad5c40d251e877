// Services of the web management and upgrade subsystem used by the board core.
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<uint8_t> g_bDownloading;  // 1 while a software download runs
extern uint16_t g_usWebServerPortNo;

uint16_t ReadWebServerPortNo(void);
int HttpWebserverStart(void);
