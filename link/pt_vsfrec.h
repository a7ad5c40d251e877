// Record server of the link stack: a TCP server on port 7176 that takes a
// transfer of media or table data from one client at a time. The client
// announces kind and total length, confirms with a start command, streams
// the data in 512-byte blocks and gets a completion answer once the total
// has arrived. The bytes are counted and thrown away.
#pragma once
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint16_t VSFREC_PORT = 7176;
constexpr uint16_t VSFREC_MAGIC = 0xC0DE;
constexpr uint8_t VSFREC_FIXED_BYTE = 0x10;
constexpr int VSFREC_MSG_LEN = 12;
constexpr int VSFREC_BUF_LEN = 1020;
constexpr int VSFREC_BLOCK_LEN = 512;

// Message classes (bits 7-4 of byte 3) and kinds.
enum : uint8_t { VSFREC_CMD = 1, VSFREC_CMD_ANS = 2, VSFREC_REQ = 3, VSFREC_REQ_ANS = 4 };
enum : uint8_t { VSFREC_KIND_MEDIA = 1, VSFREC_KIND_TABLE = 2 };
// States of a served client.
enum : uint32_t { VSFREC_IDLE = 0, VSFREC_CONTROL = 1, VSFREC_DATA = 2 };

// The 12-byte control message as it lies on the wire (numbers big-endian).
struct VSFRecCtlMsg {
    uint8_t aucMagic[2];
    uint8_t ucFixed;
    uint8_t ucClassSub;
    uint8_t aucReserved[2];
    uint8_t ucKind;
    uint8_t ucResult;
    uint8_t aucLength[4];
};
static_assert(sizeof(VSFRecCtlMsg) == VSFREC_MSG_LEN, "control message is 12 bytes");
static_assert(offsetof(VSFRecCtlMsg, ucKind) == 6 && offsetof(VSFRecCtlMsg, aucLength) == 8,
              "control message field offsets");

// A receive or send buffer: byte count (-1 when no message is held) and a
// heap block of 1020 bytes while a client is served.
struct VSFRecBuf {
    int32_t siCount;
    uint8_t* pucData;
};

struct VSFRecOpInfo {
    uint32_t uiState;
    uint8_t ucReqMark;   // 2 after an accepted request
    uint8_t ucKind;
    uint32_t uiTotal;
    uint32_t uiCount;
};

extern int g_siVSFRecServerSocket;
// Written by the client thread, read by the receive thread.
extern std::atomic<int> g_siVSFRecClientSocket;
extern struct sockaddr_in g_strVSFRecPeerAddr;
extern VSFRecBuf g_strVSFRecRxBuf;
extern VSFRecBuf g_strVSFRecTxBuf;
extern VSFRecOpInfo g_strVSFRecOpInfo;
extern pthread_t g_tVSFRecRcvThreadID;
extern std::atomic<uint8_t> g_blVSFRecRcvThreadActive;

int ptVSFRecInitialize(void);
int ptVSFRecTerminate(void);
// The receive thread found the listening socket readable: accepts a client
// when none is served. 0, or -1.
int ptVSFRecServerProcess(int sock);
// The listening socket to watch, -1 while a client is served (a further
// connection then waits in the backlog without waking the receive thread)
// or when there is none.
int ptVSFRecListenSocket(void);
void* ptVSFRecRcvThread(void* arg);
// One receipt handled by state; 0 ends the connection.
int ptVSFRecRcvProcess(void);
int ptVSFRecRcvProcessIdleState(void);
int ptVSFRecRcvProcessControlState(void);
int ptVSFRecRcvProcessControlStateCommand(void);
int ptVSFRecRcvProcessControlStateRequest(void);
int ptVSFRecRcvProcessDataState(void);
int ptVSFRecRcvProcessDataStateMedia(void);
int ptVSFRecRcvProcessDataStateTable(void);
int ptVSFRecMakeDefaultCtlMsg(uint8_t cls, uint8_t sub, uint8_t kind, uint8_t result, uint32_t length);
int ptVSFRecSendPkt(void);
int ptVSFRecSetState(uint32_t state);
uint32_t ptVSFRecGetState(void);
void ptVSFRecTermRcvThread(int unused);
void ptVSFRecInitVars(void);
void ptVSFRecTermVars(void);
int ptVSFRecInitServerSocket(void);
void ptVSFRecTermServerSocket(void);
int ptVSFRecAllocTxBuffer(void);
int ptVSFRecAllocRxBuffer(void);
void ptVSFRecFreeTxBuffer(void);
void ptVSFRecFreeRxBuffer(void);

// A message (a control message, or a data block) that has not come whole
// this long after the server began to wait for it closes the client
// (default one minute), however its bytes trickle in; tests shorten it.
void ptVSFRecSetIdleTimeout(int ms);
// The transfer state as the client thread holds it (a copy taken under the
// server's lock).
VSFRecOpInfo ptVSFRecGetOpInfo(void);
