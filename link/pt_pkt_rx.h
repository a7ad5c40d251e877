// Receive side of the link stack: the receive thread, the checks of every
// datagram, ACK/NAK, the duplicate check and the hand-over to the
// application's queue.
#pragma once
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/ptmsgq.h"
#include "link/pt_pkt_cmn.h"

// The single receive buffer. The packet bytes stay as received; the header
// fields the stack works with are kept in host order beside them.
struct PktRxBuffer {
    int32_t siSocket;            // -1 when free
    struct sockaddr_in tSrcAddr;
    uint32_t uiAddrLen;
    uint8_t aucPkt[PT_PKT_MAX_LEN];
    int32_t siRcvLen;            // -1 when free
    struct {
        uint16_t usPayloadLen, usSeqNo, usAckSeqNo, usChecksum, usMAC;
    } tHdr;                      // host order, after ptPktRxConvHdrNetToHost
};

extern int g_siPktRxSocket;
extern int g_siPktRxMCSocket;
extern std::atomic<uint8_t> g_blPktRxThreadActive;
extern ptMsgQHandle g_siPktRxMsgQIDs[MSGQ_COUNT];

int ptPktRxInitialize(void* arg);
int ptPktRxTerminate(void);
int ptPktRxRcvProcess(int sock);
int ptPktRxProcessPkt(PktRxBuffer* rb);
int ptPktRxCheckPktValidity(PktRxBuffer* rb);
int ptPktRxCheckMCPktOwnership(PktRxBuffer* rb);
// 1 when the datagram may come from its source: control-board messages
// (class 2) only from the control board's address; while that is unknown,
// only the registration answer (message type 31) and a control-board
// restart (type 30) from the address the board registers with.
int ptPktRxCheckTarnSource(const PktRxBuffer* rb);
int ptPktRxCheckAndSendAckNak(PktRxBuffer* rb, int ack);
int ptPktRxSendEchoReply(PktRxBuffer* rb);
int ptPktRxMakeAddrInfo(uint8_t* buf, const PktRxBuffer* rb);
int ptPktRxProcessMsg(PktRxBuffer* rb);
int ptPktRxConvHdrNetToHost(PktRxBuffer* rb);
PktRxBuffer* ptPktRxGetFreeBufPtr(void);
void ptPktRxReleaseBufPtr(PktRxBuffer* rb);
int ptPktRxGetFreeBufIndex(void);
void ptPktRxReleaseBufIndex(int index);
uint16_t ptPktRxGetSigPort(void);
// The receive thread (tests measure its CPU time); false while it does not
// run.
bool ptPktRxGetThread(pthread_t* t);
