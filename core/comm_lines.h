// COMM lines: the byte-stream endpoints of the console. Line 0 is the serial
// port, line 1 a second serial context that is never opened, lines 2 to 6
// user lines driven by a registered function table (the TCP maintenance
// connections).
//
// Locks: the line table's lock (comm_MutexLock) and each serial record's
// lock are leaves; neither is held while the other is taken.
#pragma once
#include <sys/select.h>
#include <sys/socket.h>
#include <termios.h>

#include <atomic>
#include <cstdint>
#include <mutex>

constexpr int COMM_LINE_SERIAL0 = 0;
constexpr int COMM_LINE_SERIAL1 = 1;
constexpr int COMM_LINE_USER_FIRST = 2;
constexpr int COMM_LINE_USER_LAST = 6;
constexpr int COMM_USER_LINES = 5;
constexpr int COMM_ERR_NO_LINE = -51;
constexpr int COMM_ERR_NO_FREE = -3;
constexpr int COMM_PRINTF_MAX = 2048;

extern const char* const g_pcSerialDevice;  // "/dev/ttyS0"

// Serial line record.
struct SerialDevCtx {
    int fd;
    std::recursive_mutex lock;  // serialises peeking and reading
    uint8_t flags;              // bit 0: one byte peeked and not yet read
    uint8_t peeked;
    termios saved;              // settings as found at start-up
    termios work;               // working settings
};
extern SerialDevCtx devSDC_0;
extern SerialDevCtx devSDC_1;

struct CommLineFunc;
using CommRecvCharFn = int (*)(uint8_t* byte, void* param);
using CommSendCharFn = int (*)(int ch, void* param);
using CommRecvPacketFn = int (*)(uint8_t* buf, int len, void* param, CommLineFunc* tbl);
using CommSendPacketFn = int (*)(const uint8_t* buf, int len, void* param, CommLineFunc* tbl);
using CommCheckRxFn = int (*)(void* param, CommLineFunc* tbl);
using CommCloseFn = int (*)(void* param, CommLineFunc* tbl);

// Function table of a user line; owned by the COMM layer from registration
// until COMM_Close_Line_IF.
struct CommLineFunc {
    CommRecvCharFn Recv_Char;
    CommSendCharFn Send_Char;
    CommRecvPacketFn Recv_Packet;
    CommSendPacketFn Send_Packet;
    CommCheckRxFn Check_Rx_Bytes;
    CommCloseFn Close;
    void* Parameter;  // heap copy of the registration parameter bytes
};
extern std::atomic<CommLineFunc*> g_pLineFunc[COMM_USER_LINES];

// Serial port.
int tty_kbhit(SerialDevCtx* dev);
int tty_readch(SerialDevCtx* dev);
int tty_writech(SerialDevCtx* dev, uint8_t ch);

// COMM operations.
int COMM_Initialize(int unused);
int COMM_Get_Char(int line, uint8_t* byte);
int COMM_Put_Char(int line, uint8_t ch);
int COMM_Put_String(int line, const void* buf, int len);
int COMM_Recv_Bytes(int line);
int COMM_Get_String(int line, uint8_t* buf, int len);
int COMM_Get_Char_Echo(int line, uint8_t* byte, int crlf);
void COMM_printf(int line, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int COMM_Reset_Receiver(int line);
CommLineFunc* COMM_Open_Line_IF(int line, CommRecvCharFn rc, CommSendCharFn sc, CommRecvPacketFn rp,
                                CommSendPacketFn sp, CommCheckRxFn cr, CommCloseFn cl, const void* param,
                                int paramlen);
void COMM_Close_Line_IF(int line);
int COMM_Get_Line_Free(void);
int COMM_Reset_Line_IF(int line);
bool comm_make_user_id(int* line);
int COMM_Get_PsuChar(uint8_t* byte);
int COMM_Put_PsuChar(uint8_t ch);
int COMM_Get_Baud_Rate(int line);
int COMM_Set_Baud_Rate(int line, int rate);
int COMM_Get_Parity(int line);
int COMM_Get_Data_Bits(int line);
int COMM_Get_Stop_Bits(int line);
int COMM_Get_Flow_Control(int line);
void COMM_Uart_OnOff(int line, int on);
void* comm_malloc(size_t size);
void comm_free(void* block);
void comm_MutexInit(void);
void comm_MutexLock(void);
void comm_MutexUnlock(void);

// TCP driver of a user line; the parameter is the 4-byte socket descriptor.
int ETHER_Recv_Char(uint8_t* byte, void* param);
int ETHER_Send_Char(int ch, void* param);
int ETHER_Recv_Packet(uint8_t* buf, int len, void* param, CommLineFunc* tbl);
int ETHER_Send_Packet(const uint8_t* buf, int len, void* param, CommLineFunc* tbl);
int ETHER_Check_Rx_Bytes(void* param, CommLineFunc* tbl);
int ETHER_Close(void* param, CommLineFunc* tbl);

// Socket wrappers. The bind record is in host order.
struct VmDataAddr {
    uint16_t family;
    uint16_t port;
    uint32_t addr;
};
static_assert(sizeof(VmDataAddr) == 8, "bind record layout");

int vm_DataSocket(void);
int vm_DataBind(int sock, const VmDataAddr* addr);
int vm_DataListen(int sock, int backlog);
int vm_DataAccept(int sock, sockaddr* addr, socklen_t* len);
int vm_DataFcntl(int sock, int cmd, long arg);
int vm_DataCloseSocket(int sock);
int vm_DataSend(int sock, const void* buf, int len, int flags);
int vm_DataRecv(int sock, void* buf, int len, int flags);
int vm_DataGetpeername(int sock, sockaddr* addr, socklen_t* len);
// Time-out in 10 ms units; negative waits without limit.
int vm_DataSelect(int count, fd_set* rd, fd_set* wr, fd_set* er, int timeout10ms);
int vm_DataSleep(int ms);
int vm_DataIsConnected(int sock);
int vm_DataRecvFrom(int sock, void* buf, int len, int flags);
int vm_DataSendTo(int sock, const void* buf, int len, int flags, const sockaddr* to);
// A UDP datagram straight to a MAC on the board's interface.
int vm_DataSendToMac(int sock, const void* buf, int len, int flags, const sockaddr* to, const uint8_t* mac);
int vm_DataAddrCopy(sockaddr* to, const sockaddr* from);
int vm_DataSetkeepalive(int sock, int on);
