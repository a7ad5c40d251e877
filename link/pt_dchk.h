// Duplicate check of the receive path: per source address and port the
// sequence number and checksum of the last packet that asked for an
// acknowledgement, for 3 seconds. Receive thread only.
#pragma once
#include <sys/time.h>

#include <cstdint>

struct DChkNode {
    uint32_t ulAddr;   // network order, 0 marks an empty node
    uint16_t usPort;   // network order
    uint16_t usSeqNo;
    uint16_t usChecksum;
    struct timeval tTime;
    DChkNode* pstrNext;
};

constexpr int PT_DCHK_BUCKETS = 2;
constexpr int PT_DCHK_POOL = 3;
constexpr int PT_DCHK_EXPIRE_MS = 3000;

void ptPktRxInitDChk(void);
void ptPktRxTermDChk(void);
// 1 when the packet was seen before, else 0; remembers it in either case.
int ptPktRxCheckDupMsg(uint32_t addr, uint16_t port, uint16_t seq, uint16_t checksum);
int ptPktRxGetHashIndex(uint32_t addr);

// For tests: nodes in a bucket's chain (head not counted), heap nodes in use.
int ptPktRxDChkChainLen(int bucket);
int ptPktRxDChkDynCount(void);
