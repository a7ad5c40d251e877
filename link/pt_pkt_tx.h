// Transmit side of the link stack as the rest of the stack calls it.
#pragma once
#include <cstdint>

struct TxEntry;

// Send options.
constexpr uint8_t PT_TXOPT_MCAST_SOCKET = 0x01;
constexpr uint8_t PT_TXOPT_PROBE_DEST = 0x08;

extern int g_siPktTxSocket;
extern int g_siPktTxMCSocket;

int ptPktTxInitialize(void* arg);
int ptPktTxTerminate(void);
// Builds and sends one packet from a Type3 queue message; 0 when it went out
// or waits behind another, -1 when refused.
int ptPktTxMakeAndSendPkt(const uint8_t* msg, uint8_t flags, uint8_t opts);
uint8_t ptPktTxGetHeaderMsgType(const uint8_t* msg);
// 1 for an ACK or NAK (sub-message 14 to 17 with a 2-byte data2): *len
// becomes 0; else 0.
int ptPktTxAdjustAckNakMsgLen(const uint8_t* msg, uint16_t* len);
int ptPktTxSendPkt(const TxEntry* e);
void ptPktTxReTxTmrCB(int32_t id, uint32_t param, void* data);
int ptPktTxSetIPToSValue(int value);
// Offset of the first element with the code, -1 when none.
int ptPktTxGetIEFieldIndex(const uint8_t* ie, int len, uint8_t code);
