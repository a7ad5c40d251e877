// TFTP client (read requests, octet mode) on a non-blocking UDP socket, with
// the control board's CRC variant of the data packet: opcode 3, block
// number, CRC-32 of the block's data bytes (EccCrc32 from 0), then 0 to 512
// data bytes. One handle per transfer; the client starts no thread, has no
// global state and calls nothing back.
#pragma once
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "core/ecc_crc.h"

constexpr uint32_t TFTP_HANDLE_TAG = 0x67899876u;
constexpr int TFTP_NAME_MAX = 64;       // file names are shorter
constexpr int TFTP_BLOCK = 512;         // data bytes of a full block
constexpr int TFTP_POLLS = 3000;        // polls of 10 ms for one block
constexpr int TFTP_POLL_MS = 10;
constexpr int TFTP_MAX_REQUESTS = 10;   // the 11th request fails the transfer
constexpr int TFTP_SERVER_PORT = 69;

enum TftpState { TFTP_OPENED = 1, TFTP_REQ_SENT = 2, TFTP_RECEIVING = 3, TFTP_DONE = 4, TFTP_FAILED = 5 };
enum TftpError { TFTP_ERR_STATE = 100, TFTP_ERR_SEND = 101, TFTP_ERR_REQUESTS = 102, TFTP_ERR_TIMEOUT = 103 };

struct TftpHandle {
    uint32_t dwTag;
    int32_t iState;
    int32_t iError;
    int32_t iSocket;
    uint32_t dwServer;        // host byte order
    int32_t iReqLen;
    uint8_t acReq[100];
    int32_t iReqCount;
    uint16_t wExpected;       // next block wanted
    sockaddr_in stPeer;       // port 69 first, then the sender of block 1
};

// `server` in network byte order. Null for a missing or too long name, a
// server of 0 or 255.255.255.255, or no socket. The read request is sent at
// once; the handle comes back even when that send failed (state 5).
TftpHandle* TftpOpen(uint32_t server, const char* file_name);
// Data bytes of the next block placed at the start of `buf` (0 to 512), or
// 0 at the end or on failure. 1500 < len < 65535.
int TftpRead(TftpHandle* h, uint8_t* buf, int len);
int TftpReadWithCRC(TftpHandle* h, uint8_t* buf, int len);
// The end packet 00 04 00 00 FF FF five times, 10 ms apart.
void TftpUpgradeOK(TftpHandle* h);
void TftpAbort(TftpHandle* h, uint16_t code);
uint32_t TftpStatus(TftpHandle* h);  // state << 16 | error
void TftpClose(TftpHandle* h);


// The 10 ms pause between polls; a test may put a clock of its own here.
extern void (*g_pfTftpPollSleep)(int ms);
