// FTP upgrade client: on the control board's upgrade command (method FTP)
// the board fetches one file from the control board's FTP server, in active
// (PORT) or passive (PASV) mode, and applies it: an application ROM archive
// ("47Q", installed, then the board restarts) or a prompt bundle ("38E",
// installed into a prompt set, no restart). Three attempts, 60 s apart.
#pragma once
#include <netinet/in.h>

#include <cstdint>

#include "web/ftp_common.h"
#include "web/web_services.h"

constexpr uint16_t FTPUP_SERVER_PORT = 21;
constexpr uint16_t FTPUP_CONTROL_PORT = 6790;  // own control socket
constexpr uint16_t FTPUP_DATA_PORT = 6789;     // own active-mode data socket
constexpr uint32_t FTPUP_WAIT_CS = 3000;       // 30 s
constexpr int FTPUP_ATTEMPTS = 3;
constexpr int FTPUP_RETRY_TICKS = 6000;        // 60 s in 10 ms ticks
constexpr int FTPUP_STAGING = 65536 + 8192;
constexpr int FTPUP_WRITE_BLOCK = 65536;
constexpr int FTPUP_RECV = 1024;
constexpr int FTPUP_STEPS = 10;
// Where a prompt download is staged: a name of the board's own, never one
// of /home/http's files (UPGR_FILENAME only names the download).
constexpr const char* FTPUP_STAGE_PROMPT = "/home/http/_ftp_prompt.vsf";
// Where an application archive is staged ("/home/KQ<image code>down.rom").
constexpr const char* FTPUP_STAGE_ARCHIVE_MASK = "KQ???down.rom";

struct FtpUpgradeCmd {
    uint32_t state;
    const char* expect;
    const char* command;
};
extern const FtpUpgradeCmd FtpUpgradeCmds[FTPUP_STEPS];

struct FtpCliSocket {
    int32_t ctrl_sock;
    int32_t connected;
    char ctrl_buf[512];
    uint32_t stamp;
    int32_t announced;  // size of the 150 reply, 0 when none
    uint8_t success;
    uint8_t passive;
    sockaddr_in server;
    uint32_t write_addr;
    uint8_t data_pending;
    int32_t listen_sock;
    int32_t data_sock;
    uint8_t recv_buf[FTPUP_RECV];
    int32_t last_recv;
    int32_t buffered;
    int32_t written;
    int32_t state;
    uint32_t own_data_ip;  // network order
    uint16_t own_data_port;
    uint16_t pasv_port;    // network order
    uint32_t pasv_ip;      // network order
    int32_t target_fd;
    FtpReplyReader reply;
    uint8_t finished;  // the target was finished (applied or refused)
};

extern FtpCliSocket strFTPCliSocket;
extern char g_acPromptName[32];
// Shared with the download engine: the staging buffer and the target path.
extern uint8_t* g_poDownloadBuffer;
extern char acUpgradeFileName[128];

// The starts, FTPClientStart and FTPClientPromptStart: web/web_services.h.
void* _FtpClientThread(void* arg);
void* _FtpClientThread_prompt(void* arg);

// One attempt: connect, dialogue, close; the success flag tells.
uint8_t ftpcli_attempt(void);
uint8_t _FTPCLI_ProcessCMD(void);
uint8_t _FTPCliDataSocketProcess(void);
uint8_t _MakeDataListenSocket(void);
uint8_t _FTPCliDataSocketAccept(void);
uint8_t _FTPNonBlockConnect(int sock, uint32_t ip, uint16_t port);
// The data address and port of a 227 reply (ftp_pasv_address), network
// order, the reply cut at its ')': 1, or 0 when it cannot be read.
uint8_t _FTPGetDataServInfo(char* reply, uint32_t* ip, uint16_t* port);
uint8_t _SendData_NonBlock(int sock, const char* buf, int len, int32_t* last);
int _FTPCliSocketClose(void);
void _FTPSetServerAddr(const char* dotted, uint16_t port);
int _FTPGetIPAddress(uint32_t* out);
int _FTPGetMACAddress(uint8_t* out);
void _SetCurrnetTime(uint32_t* stamp);
uint8_t _CheckTimeOut(uint32_t stamp, uint32_t cs);
void _FTPSleep10msBase(int n);
// Whether the prompt download's local name can stand as a file name in
// /home/http: 1-31 printable characters, no '/', not "." or "..".
bool ftpcli_prompt_name_ok(const char* name);

// Seams for tests: the 10 ms pause (retry waits are counted in it) and the
// board restart that ends the application thread. Null: the board's own.
extern void (*g_pfFtpCliPause10ms)(int n);
extern void (*g_pfFtpCliRestart)(void);
