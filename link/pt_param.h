// Param sub-protocol: presence, session and value requests inside General
// packets with the sub-control flag (payload byte 0 = 2). The board only
// answers; replies of other nodes go to the application's queue.
#pragma once
#include <cstdint>

struct PktRxBuffer;

constexpr uint8_t PARAM_SUBPROT = 2;
constexpr int PARAM_HDR_LEN = 40;  // the 7 header elements
constexpr int PARAM_BODY_OFF = 2 + PARAM_HDR_LEN;
constexpr uint16_t PARAM_MY_DEVTYPE = 0x0528;
constexpr uint16_t PARAM_GROUP_PORT = 6254;
constexpr uint32_t PARAM_GROUP_ADDR = 0xEF141332u;  // 239.20.19.50, host order

// Header element types and body element types.
enum : uint8_t {
    PARAM_EL_SESSION = 49, PARAM_EL_DST_TYPE = 50, PARAM_EL_DST_MAC = 51, PARAM_EL_DST_ADDR = 52,
    PARAM_EL_SRC_TYPE = 53, PARAM_EL_SRC_MAC = 54, PARAM_EL_SRC_ADDR = 55,
    PARAM_EL_UNICAST = 17, PARAM_EL_RESULT = 33,
};
// Message codes: requests and their replies.
enum : uint8_t {
    PARAM_PRESENCE_REQ = 17, PARAM_PRESENCE_REP = 20, PARAM_SSTART_REQ = 33, PARAM_SSTART_REP = 36,
    PARAM_SEND_REQ = 34, PARAM_SEND_REP = 40, PARAM_VSET_REQ = 65, PARAM_VSET_REP = 68,
    PARAM_VGET_REQ = 66, PARAM_VGET_REP = 72, PARAM_RESTART_REQ = 130, PARAM_RESTART_REP = 136,
};

// The 7 header fields (numbers host order).
struct ParamHdr {
    uint16_t session = 0;
    uint16_t dst_type = 0;
    uint8_t dst_mac[6] = {};
    uint32_t dst_addr = 0;
    uint16_t src_type = 0;
    uint8_t src_mac[6] = {};
    uint32_t src_addr = 0;
    uint8_t seen = 0;  // bit (type - 49) set for each element read
};

extern uint16_t g_usParamSessionID;
extern uint16_t g_usParamDstDevType;
extern uint8_t g_aucParamDstMACAddr[6];
extern uint32_t g_ulParamDstIPAddr;  // host order
extern uint8_t g_aucParamLocalMacAddr[6];
extern uint16_t g_usParamSessionSeqNum;
extern uint8_t g_blParamTAReqNotifyMode;

uint8_t ptPktCmnGetParamMyCPUConf(void);
uint8_t ptPktCmnGetParamMyCPUNum(void);
uint8_t ptPktCmnGetParamMyAppType(void);
uint16_t ptPktCmnGetParamMyDevType(void);

// Message writers; the length written, 0 without a buffer.
int ptPktCmnMakeParamGeneralMsg(uint8_t* buf, bool request, uint8_t code, uint16_t session, uint16_t dst_type,
                                const uint8_t* dst_mac, uint32_t dst_addr, int result);
int ptPktCmnMakeParamPresenceMsg(uint8_t* buf, int result, bool request);
int ptPktCmnMakeParamSessionStartMsg(uint8_t* buf, int result, bool request);
int ptPktCmnMakeParamSessionEndMsg(uint8_t* buf, int result, bool request);
int ptPktCmnMakeParamRestartMsg(uint8_t* buf, int result, bool request);
int ptPktCmnMakeParamCommonValueSetMsg(uint8_t* buf, int result, bool request);
int ptPktCmnMakeParamCommonValueGetMsg(uint8_t* buf, int result, bool request);

// Header of the 7 elements (40 bytes written); the reader reads elements
// while their types lie in 49-55 and their lengths are right, within len;
// the bytes read.
int ptPktCmnSetParamHeader(uint8_t* buf, uint16_t session, uint16_t dst_type, const uint8_t* dst_mac,
                           uint32_t dst_addr, uint16_t src_type, const uint8_t* src_mac, uint32_t src_addr);
int ptPktCmnGetParamHeader(const uint8_t* buf, int len, ParamHdr* out);
// One element: the value length + 2, 0 when a length is given without a value.
int ptPktCmnSetParamTLV(uint8_t* buf, uint8_t type, uint8_t len, const uint8_t* value);
// One element within len: its length + 2, or -1 when it runs past len.
int ptPktCmnGetParamTLV(const uint8_t* buf, int len, uint8_t* type, uint8_t* vlen, const uint8_t** value);
// Offset of the first element of the type within len, or -1; length and
// value pointer out (either may be null).
int ptPktCmnFindAndGetParamTLV(const uint8_t* buf, int len, uint8_t type, uint8_t* vlen, const uint8_t** value);

void ptPktCmnInitParamVars(void);
void ptPktCmnSetParamSessionID(uint16_t id);
uint16_t ptPktCmnGetParamSessionID(void);
uint16_t ptPktCmnGetParamNextSessionSeqNum(void);
uint16_t ptPktCmnGetParamCurSessionSeqNum(void);
uint16_t ptPktCmnInstallParamNewSessionID(void);
void ptPktCmnSetParamDstHdrValue(uint16_t type, const uint8_t* mac, uint32_t addr);
void ptPktCmnGetParamDstHdrValue(uint16_t* type, uint8_t* mac, uint32_t* addr);
void ptPktCmnSetParamDstDevType(uint16_t type);
uint16_t ptPktCmnGetParamDstDevType(void);
void ptPktCmnSetParamDstIPAddr(uint32_t addr);
uint32_t ptPktCmnGetParamDstIPAddr(void);
void ptPktCmnSetParamDstMACAddr(const uint8_t* mac);  // null clears it
const uint8_t* ptPktCmnGetParamDstMACAddrPtr(void);
void ptPktCmnSetParamTAReqNotifyMode(uint8_t on);
uint8_t ptPktCmnGetParamTAReqNotifyMode(void);
// The board knows no value elements: -1 when a buffer is given, else 0.
int ptPktCmnWriteParamFromMsgData(const uint8_t* values, int len);
// Copies no values: 0 bytes.
int ptPktCmnReadParamIntoMsgBuf(const uint8_t* values, int len, uint8_t* out);

int ptPktRxProcessSubCtlParamMsg(PktRxBuffer* rb);
int ptPktRxProcessSubCtlParamPresenceReq(PktRxBuffer* rb);
int ptPktRxProcessSubCtlParamSessionStartReq(PktRxBuffer* rb);
int ptPktRxProcessSubCtlParamSessionEndReq(PktRxBuffer* rb);
int ptPktRxProcessSubCtlParamValueSetReq(PktRxBuffer* rb);
int ptPktRxProcessSubCtlParamValueGetReq(PktRxBuffer* rb);
int ptPktRxProcessSubCtlParamRestartReq(PktRxBuffer* rb);
int ptPktRxProcessSubCtlParamNotifyReq(PktRxBuffer* rb);
int ptPktRxProcessSubCtlParamNotifyRep(PktRxBuffer* rb);
// Whether the message's destination fields name the board (strict: address,
// MAC and device type exactly; lenient: zero fields count as any).
bool ptPktRxProcessSubCtlParamCheckHdrMyDevID(const PktRxBuffer* rb, bool strict);
// Sends a Param message to addr:port (host order); 0, or -1.
int ptPktTxSendParamFormatedMsg(const uint8_t* msg, int len, uint32_t addr, uint16_t port, bool app);
