// Transfer of a station's messages to a remote voice server by FTP
// (control-board command 170), and the deletion of a station's messages
// (command 171). Four transfer slots, each for another server, are served
// by one client thread every 10 ms over non-blocking sockets.
#pragma once
#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "voicemail/vm_services.h"
#include "web/ftp_common.h"

constexpr int FTPCLI_SLOTS = 4;
constexpr int FTPCLI_MAX_FILES = 2000;
constexpr int FTPCLI_NAME_LEN = 10;  // message number text and its NUL
constexpr int FTPCLI_CTRL_BUF = 512;
constexpr int FTPCLI_DATA_BUF = 16384;
constexpr uint16_t FTPCLI_LOCAL_PORT = 6780;  // + slot number
constexpr uint32_t FTPCLI_WAIT_CS = 1000;     // 10 s
constexpr uint8_t VP_TRANSFER_EVENT = 0xA8;
constexpr int VP_TRANSFER_EVENT_LEN = 23;

enum FtpCliCState : uint32_t { FTPCLI_C_FREE = 0, FTPCLI_C_CONNECT = 1, FTPCLI_C_CONTROL = 2 };
enum FtpCliDState : uint32_t { FTPCLI_D_NONE = 0, FTPCLI_D_SEND = 1 };

// A row of the dialogue: step, reply code awaited, command word.
struct FtpCliCmd {
    int32_t step;
    const char* expect;
    const char* command;
};
constexpr int FTPCLI_STEPS = 8;
extern const FtpCliCmd FtpCli_Cmds[FTPCLI_STEPS];

struct FTPCliSock {
    uint8_t kind;       // 1: the user messages of a station
    uint8_t set;        // echoed only
    uint8_t conn_fail;  // failed connection attempts
    int32_t ctrl_sock;  // -1 none
    int32_t data_sock;  // -1 none
    // Written by the main loop only while 0, which it sets to 1 last; from
    // then on by the client thread, whose release sets it back to 0.
    std::atomic<uint32_t> cState;
    uint32_t dState;
    int32_t step;  // row of FtpCli_Cmds, -1 when free
    uint32_t stamp;
    char ctrl_buf[FTPCLI_CTRL_BUF];  // last reply, then the next command
    uint8_t data_buf[FTPCLI_DATA_BUF];
    std::atomic<uint32_t> server_ip;  // host order
    sockaddr_in local_addr;
    sockaddr_in server_addr;
    sockaddr_in data_addr;
    uint16_t port;  // server port, then the data port of the 227 reply
    int32_t file_index;
    int32_t file_count;
    char file_names[FTPCLI_MAX_FILES][FTPCLI_NAME_LEN];
    int32_t open_fd;  // -1 none
    uint8_t header_sent;
    uint8_t preamble;  // 1 while the preamble is the file being read
    char preamble_path[40];
    char msg_path[42];
    FtpReplyReader reply;
    uint8_t peer_closed;  // the server closed its side of the control connection
};

extern FTPCliSock gsFTPCliSock[FTPCLI_SLOTS];
extern uint8_t g_bSpBackupFtpClientRunning;  // the client thread runs
extern std::atomic<uint8_t> tr2_Flag;        // FTP transfer trace switch (console)

// Start-up: every slot free. Initialize_SpBackup_FtpCli closes what a slot
// still holds open and resets all of it; SpBackup_MarkSlotsIdle only marks
// the four slots idle (control and data state 0, step -1).
void SpBackup_MarkSlotsIdle(void);
// Initialize_SpBackup_FtpCli, SpBackupFtpClientStart, the busy test's view
// of a slot (ftp_clisock_state: its cState) and the command handlers of the
// main loop (qorm_send_msg_to_vp, qorm_delete_vp_msg): voicemail/vm_services.h.

int FindEmptyPlace(uint32_t server_ip);
int qorm_get_usr_file_list(uint8_t slot, const char* station);
int qorm_get_sp_file_list(uint8_t slot, uint8_t set);

// The client thread and one pass of its loop (connect, dialogue and data
// phases of every slot, no pause).
void* _SpBackupFtpClientThread(void* arg);
void SpBackup_ClientPass(void);
void SpBackup_CmdProcess(int slot);
uint8_t SpBackup_DataControl(int slot);
uint8_t DataFileCheck(int slot);
uint8_t SpBackup_InitDataSocket(int slot, uint16_t port);
int32_t FTPHeaderDataRead(int slot);
int32_t FtpCliDataRead(int slot);
uint8_t Send_CtrlMsg_NonBlock(int slot, int32_t* last);
uint8_t Send_Data_NonBlock(int slot, int32_t length);
// The data port of a 227 reply (ftp_pasv_address); 0 when it cannot be read.
uint16_t SpBackup_GetPasvDataPort(const char* reply);
void Clear_SpBackup_FtpCli(int slot);
void SpBackup_Init_FtpCli(int slot);
void SpBackup_Set_CurrnetTime(uint32_t* stamp);
bool CheckTimeOut(uint32_t stamp, uint32_t cs);
void Sleep_1us_Base(void);
