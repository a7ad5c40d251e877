// Transmit side of the link stack: the transmit thread that drains
// "/msg/prottx" and the sending routine the whole stack uses.
#pragma once
#include <atomic>
#include <cstdint>

struct TxEntry;

// Send options.
constexpr uint8_t PT_TXOPT_MCAST_SOCKET = 0x01;
constexpr uint8_t PT_TXOPT_PROBE_DEST = 0x08;

// The receive side's sockets, taken over at start.
extern int g_siPktTxSocket;
extern int g_siPktTxMCSocket;
extern std::atomic<uint8_t> g_blPktTxThreadActive;
// The address probe's client timer, PT_TMR_NONE when none.
extern std::atomic<int32_t> g_uiSTUNClientTmrID;

// Takes over the sockets, opens the queues, sets up the store and starts
// the transmit thread; 0, the thread-creation error, or -1 when the
// receive side has no unicast socket.
int ptPktTxInitialize(void* arg);
// Stops the thread (stop message on "/msg/prottx"), closes the queues and
// drops the retransmission timers; 0. No acknowledged packet is built
// after it.
int ptPktTxTerminate(void);
// Ends the retransmission store; called once the receive side has stopped.
int ptPktTxEndStore(void);
// One message of "/msg/prottx", or a 2 ms sleep when there is none.
int ptPktTxMsgQProcess(void);
// Dispatch of one queue message by code, sender and sub-message; 0, or -1
// when refused.
int ptPktTxProcessRcvMsg(const uint8_t* msg, int len);
// Builds and sends one packet from a Type3 queue message; 0 when it went out
// or waits behind another, -1 when refused.
int ptPktTxMakeAndSendPkt(const uint8_t* msg, uint8_t flags, uint8_t opts);
uint8_t ptPktTxGetHeaderMsgType(const uint8_t* msg);
// 1 for an ACK or NAK (sub-message 14 to 17 with a 2-byte data2): *len
// becomes 0; else 0.
int ptPktTxAdjustAckNakMsgLen(const uint8_t* msg, uint16_t* len);
// One send of an entry's packet (direct to its MAC when known and not to
// the group); bytes sent or -1.
int ptPktTxSendPkt(const TxEntry* e);
void ptPktTxReTxTmrCB(int32_t id, uint32_t param, void* data);
int ptPktTxSetIPToSValue(int value);
int ptPktTxSetIPToSValueAll(int value);
// Offset of the first element with the code, -1 when none.
int ptPktTxGetIEFieldIndex(const uint8_t* ie, int len, uint8_t code);
const uint8_t* ptPktTxGetIEFieldPtr(const uint8_t* ie, int len, uint8_t code);
// Local port of the unicast socket, 65535 when it cannot be read.
uint16_t ptPktTxGetSigPort(void);
// 7 bytes "init_mc" to the group, or "init_lb" to 127.0.0.1 port 5588.
int ptPktTxSendDummyMultiCastPkt(int sock);
int ptPktTxSendDummyLoopBackPkt(int sock);
