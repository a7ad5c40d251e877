// Address probe, Param sub-protocol and record server as the receive path
// and the header code see them.
#pragma once
#include <cstdint>

#include "link/pt_vsfrec.h"

struct TxEntry;
struct PktRxBuffer;

// ptPktCmnInitParamVars: link/pt_param.h; ptPktCmnInitSTUNVars: link/pt_stun.h.

// Key value of a sent packet while the probe is on; true when the probe
// decides it (network order in *key). A received probe packet is keyed
// with its datagram's source like any other, never with an address the
// message itself names.
bool ptPktCmnGetProbeTxKey(const TxEntry* e, uint8_t opts, uint32_t* key);
// Probe destination of an ACK/NAK for a probe packet (element of type 2).
bool ptPktCmnGetProbeDest(const uint8_t* payload, int len, uint32_t* addr);
void ptPktCmnSetProbeDest(uint32_t addr);

// Received sub-control packets handed on.
int ptPktRxSTUNProcess(PktRxBuffer* rb);
int ptPktRxParamProcess(PktRxBuffer* rb);
void ptPktRxSTUNKillClientTimer(void);
