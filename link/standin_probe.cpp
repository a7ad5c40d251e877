// Least stand-ins for the address probe and the record server until they
// are built: the probe finds no addresses, probe packets are dropped, and
// there is no listening socket.
#include "link/pt_probe.h"

void ptPktCmnInitSTUNVars(void) {}
int ptVSFRecInitialize(void) { return 0; }
int ptVSFRecTerminate(void) { return 0; }
int ptVSFRecListenSocket(void) { return -1; }
void ptVSFRecServerProcess(void) {}
bool ptPktCmnGetProbeTxKey(const TxEntry*, uint8_t, uint32_t*) { return false; }
bool ptPktCmnGetProbeRxKey(const uint8_t*, int, uint32_t*) { return false; }
bool ptPktCmnGetProbeDest(const uint8_t*, int, uint32_t*) { return false; }
void ptPktCmnSetProbeDest(uint32_t) {}
int ptPktRxSTUNProcess(PktRxBuffer*) { return -1; }
void ptPktRxSTUNKillClientTimer(void) {}
