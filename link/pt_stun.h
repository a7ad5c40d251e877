// Address probe of the link stack: binding requests, replies and error
// replies carried in General packets with the sub-control flag (payload
// byte 0 = 1). As client the board asks a probe server under which address
// and port its signalling socket is seen and keeps that mapped address; as
// server it answers the binding requests of others. Runs only while the
// probe is switched on (bit 0 of the stack's start flags).
#pragma once
#include <cstdint>

struct PktRxBuffer;
struct TxEntry;

constexpr uint8_t STUN_SUBPROT = 1;
// Messages (payload byte 1).
enum : uint8_t { STUN_BIND_REQ = 1, STUN_BIND_REP = 2, STUN_BIND_ERR_REP = 3 };
// Elements.
enum : uint8_t {
    STUN_EL_SRC_ADDR = 1, STUN_EL_DST_ADDR = 2, STUN_EL_RESP_ADDR = 65, STUN_EL_CHANGE_REQ = 66,
    STUN_EL_MAPPED_ADDR = 129, STUN_EL_CHANGED_ADDR = 130, STUN_EL_REFLECTED_ADDR = 131, STUN_EL_ERR_CODE = 132,
};
constexpr uint16_t STUN_CHANGE_ADDR = 0x0001;
constexpr uint16_t STUN_CHANGE_PORT = 0x0002;
// Error code bits.
constexpr uint16_t STUN_ERR_NO_SRC = 2;
constexpr uint16_t STUN_ERR_BAD_REQ = 4;   // bad response address or change request
constexpr uint16_t STUN_ERR_NO_2ND = 8;    // change of address without a second server
constexpr int STUN_ADDR_TLV_LEN = 10;
constexpr int STUN_SHORT_TLV_LEN = 4;
constexpr uint16_t STUN_CHANGED_PORT = 6254;

// States of the steps and of the whole run (index 5).
enum : uint32_t {
    STUN_ST_OFF = 1, STUN_ST_READY = 2, STUN_ST_UNUSED = 4, STUN_ST_RUNNING = 8, STUN_ST_OK = 16,
    STUN_ST_FAILED = 32, STUN_ST_STEP_FAILED = 64,
};
constexpr int STUN_STEPS = 5;
constexpr uint8_t STUN_STEP_DONE = 5;
// Kinds of a client run.
enum : uint8_t { STUN_KIND_MAPPED = 0, STUN_KIND_MAPPED_PORT = 1, STUN_KIND_ALL = 2 };
constexpr uint32_t STUN_TMR_MS = 4000;
constexpr uint32_t STUN_TMR_CHANGE_ADDR_MS = 5000;
// Sub-messages of the results on "/msg/appmain".
constexpr uint32_t STUN_REPORT_RX = 27;
constexpr uint32_t STUN_REPORT_TX = 32;

void ptPktCmnInitSTUNVars(void);

// Client.
int ptPktCmnStartSTUNProc(uint8_t kind, uint32_t addr, uint16_t port);
void ptPktCmnEnableSTUN(uint8_t on);
uint8_t ptPktCmnCheckSTUNEnabled(void);
void ptPktCmnEnableSTUNReportByMsgQ(uint8_t on);
int ptPktCmnGetSTUNCurMappedAddr(uint32_t* addr, uint16_t* port);
void ptPktCmnForceSTUNMappedAddr(uint32_t addr, uint16_t port);
void ptPktCmnSet2ndSTUNServerInfo(uint32_t addr, uint16_t port);
int ptPktCmnGetSTUNReqPeerAddr(uint32_t* tlvAddr, uint16_t* tlvPort, uint32_t* sockAddr, uint16_t* sockPort);
int ptPktCmnGetSTUNRepPeerAddr(uint32_t* tlvAddr, uint16_t* tlvPort, uint32_t* sockAddr, uint16_t* sockPort);
int ptPktCmnCheckSTUNReqPeerNATEnv(void);
int ptPktCmnCheckSTUNRepPeerNATEnv(void);
uint8_t ptPktCmnGetSTUNProcType(void);
uint32_t ptPktCmnGetSTUNProcState(void);
uint32_t ptPktCmnGetSTUNStepState(int step);
uint8_t ptPktCmnGetSTUNCurTestStep(void);
uint16_t ptPktCmnGetSTUNErrorCode(void);

// Messages (addresses and ports host order); the length written, 0
// without a buffer (and a reply without mapped address).
int ptPktCmnMakeSTUNBindReqMsg(uint8_t* buf, uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort,
                               uint32_t resp, uint16_t respPort, uint16_t change);
int ptPktCmnMakeSTUNBindRepMsg(uint8_t* buf, uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort,
                               uint32_t mapped, uint16_t mappedPort, uint32_t changed, uint16_t changedPort,
                               uint32_t reflected, uint16_t reflectedPort);
int ptPktCmnMakeSTUNBindErrRepMsg(uint8_t* buf, uint32_t src, uint16_t srcPort, uint32_t dst, uint16_t dstPort,
                                  uint16_t code);
// Elements: writers give the bytes written (address 10, the others 4);
// readers look the element up within `len` bytes of elements and give 0,
// or -1 when it is absent or malformed (an address of another family).
int ptPktCmnSetSTUNAddrTLV(uint8_t* buf, uint8_t type, uint32_t addr, uint16_t port);
int ptPktCmnGetSTUNAddrTLV(const uint8_t* el, int len, uint8_t type, uint32_t* addr, uint16_t* port);
int ptPktCmnSetSTUNChangeReqTLV(uint8_t* buf, uint16_t flags);
int ptPktCmnGetSTUNChangeReqTLV(const uint8_t* el, int len, uint16_t* flags);
int ptPktCmnSetSTUNErrCodeTLV(uint8_t* buf, uint16_t code);
int ptPktCmnGetSTUNErrCodeTLV(const uint8_t* el, int len, uint16_t* code);
int ptPktCmnGetSTUNTLVTypeIndex(const uint8_t* el, int len, uint8_t type);

// Senders (addresses host order); 0, or -1 when refused or not sent.
int ptPktTxMakeAndSendSTUNBindReqMsg(uint32_t dst, uint16_t dstPort, uint32_t resp, uint16_t respPort,
                                     uint16_t change, int group);
int ptPktTxMakeAndSendSTUNBindRepMsg(uint32_t dst, uint16_t dstPort, uint32_t mapped, uint16_t mappedPort,
                                     uint32_t changed, uint16_t changedPort, uint32_t reflected,
                                     uint16_t reflectedPort, int group);
int ptPktTxMakeAndSendSTUNBindErrRepMsg(uint32_t dst, uint16_t dstPort, uint16_t code, int group);

// Receipt (valid packets only, on the receive thread).
int ptPktRxProcessSubCtlSTUNMsg(PktRxBuffer* rb);
int ptPktRxProcessSubCtlSTUNBindReq(PktRxBuffer* rb);
int ptPktRxProcessSubCtlSTUNBindRep(PktRxBuffer* rb);
int ptPktRxProcessSubCtlSTUNBindErrRep(PktRxBuffer* rb);

void ptPktTxSTUNTmrCB(int32_t id, uint32_t param, void* data);
// The last retransmission of a packet expired unacknowledged: a binding
// request of the board's own run records the failure. Called with the
// transmit lock held.
void ptPktTxSTUNReqNotAcked(const TxEntry* e);
int ptPktCmnReportSTUNClientResultByMsgQ(int queue, uint8_t sender, uint32_t sub, uint32_t addr, uint16_t port);
