// Inter-thread message queues: the ptMsgQ layer over the program's own
// message-queue service (mq_* on System V queues).
#pragma once
#include <cstddef>
#include <cstdint>

typedef int32_t ptMsgQHandle;

enum MsgQ_id {
    APP_MAIN = 0,
    APP_SUB1 = 1,
    APP_SUB2 = 2,
    APP_SUB3 = 3,
    PROT_TX = 4,
    PROT_RX = 5,
    PROT_TMR = 6,
    MSGQ_COUNT = 7
};

enum MsgQCode {
    GenCmd = 0, GenEvt = 1, GenReq = 2, GenRep = 3,
    MPPPCmd = 4, MPPPEvt = 5, MPPPReq = 6, MPPPRep = 7
};

enum MsgQOpenMode { MSGQ_READ = 0, MSGQ_READ_NOWAIT = 1, MSGQ_WRITE = 2, MSGQ_WRITE_NOWAIT = 3 };

constexpr int PTMSGQ_MAX_MSG = 1024;   // whole message, header included
constexpr int PTMSGQ_HDR_LEN = 4;
constexpr unsigned PTMSGQ_DEFAULT_PRIO = 16;

int ptMsgQInitialize(void);
int ptMsgQTerminate(void);
ptMsgQHandle ptMsgQOpen(int queue, int mode, int rdwr);
int ptMsgQClose(ptMsgQHandle h);
int ptMsgQSendPrio(ptMsgQHandle h, const uint8_t* msg, unsigned prio);
int ptMsgQSend(ptMsgQHandle h, const uint8_t* msg);
int ptMsgQReceivePrio(ptMsgQHandle h, uint8_t* buf, int len, unsigned* prio);
int ptMsgQReceive(ptMsgQHandle h, uint8_t* buf, int len);
// Sleeps until the queue of a read handle may hold a message (a sender of
// the program has sent one) or timeout_ms has passed: 1, 0 on time-out, -1
// for a bad handle.
int ptMsgQWaitMsg(ptMsgQHandle h, int timeout_ms);
int ptMsgQCheckRcvMsgQOpened(int queue);

// Header
int ptMsgQWriteHeaderSenderID(uint8_t* msg, uint8_t sender);
int ptMsgQWriteHeaderMessage(uint8_t* msg, uint8_t code);
int ptMsgQWriteHeaderParamLen(uint8_t* msg, uint16_t paramLen);
int ptMsgQWriteHeaderAll(uint8_t* msg, uint8_t sender, uint8_t code, uint16_t paramLen);
int ptMsgQGetHeaderLength(void);
int ptMsgQReadHeaderSenderID(const uint8_t* msg, uint8_t* sender);
int ptMsgQReadHeaderMessage(const uint8_t* msg, uint8_t* code);
int ptMsgQReadHeaderParamLen(const uint8_t* msg, uint16_t* paramLen);
int ptMsgQReadHeaderAll(const uint8_t* msg, uint8_t* sender, uint8_t* code, uint16_t* paramLen);

// Parameters. Writers never write past PTMSGQ_MAX_MSG bytes (0 when it would).
int ptMsgQWriteParamPart(uint8_t* msg, int offset, const void* data, int len);
int ptMsgQWriteParamType0(uint8_t* msg, const void* data, uint16_t len);
int ptMsgQWriteParamType1(uint8_t* msg, uint32_t sub, const void* data, uint16_t len);
int ptMsgQWriteParamType2(uint8_t* msg, uint32_t sub, uint32_t w1, uint32_t w2);
int ptMsgQWriteParamType3(uint8_t* msg, uint32_t sub, const void* d1, uint16_t l1,
                          const void* d2, uint16_t l2);
int ptMsgQWriteParamType4(uint8_t* msg, uint32_t sub, uint32_t w, const void* d, uint16_t l);

// Readers check every length against ParamLen and the message size; a
// message whose parts run past its end gives -1. Null outs are skipped.
int ptMsgQReadParamSubMsg(const uint8_t* msg, uint32_t* sub);
int ptMsgQReadParamType0(const uint8_t* msg, void* data, uint16_t* len);
int ptMsgQReadParamType1(const uint8_t* msg, uint32_t* sub, void* data, uint16_t* len);
int ptMsgQReadParamType2(const uint8_t* msg, uint32_t* sub, uint32_t* w1, uint32_t* w2);
int ptMsgQReadParamType3(const uint8_t* msg, uint32_t* sub, void* d1, uint16_t* l1,
                         void* d2, uint16_t* l2);
int ptMsgQReadParamType4(const uint8_t* msg, uint32_t* sub, uint32_t* w, void* d, uint16_t* l);
int ptMsgQGetParamType0(const uint8_t* msg, const uint8_t** data, uint16_t* len);
int ptMsgQGetParamType1(const uint8_t* msg, uint32_t* sub, const uint8_t** data, uint16_t* len);
int ptMsgQGetParamType2(const uint8_t* msg, uint32_t* sub, uint32_t* w1, uint32_t* w2);
int ptMsgQGetParamType3(const uint8_t* msg, uint32_t* sub, const uint8_t** d1, uint16_t* l1,
                        const uint8_t** d2, uint16_t* l2);
int ptMsgQGetParamType4(const uint8_t* msg, uint32_t* sub, uint32_t* w, const uint8_t** d,
                        uint16_t* l);

// Build and send in one step (priority 16).
int ptMsgQSendType0Msg(ptMsgQHandle h, uint8_t sender, uint8_t code, const void* data, uint16_t len);
int ptMsgQSendType1Msg(ptMsgQHandle h, uint8_t sender, uint8_t code, uint32_t sub,
                       const void* data, uint16_t len);
int ptMsgQSendType2Msg(ptMsgQHandle h, uint8_t sender, uint8_t code, uint32_t sub,
                       uint32_t w1, uint32_t w2);
int ptMsgQSendType3Msg(ptMsgQHandle h, uint8_t sender, uint8_t code, uint32_t sub,
                       const void* d1, uint16_t l1, const void* d2, uint16_t l2);
int ptMsgQSendType4Msg(ptMsgQHandle h, uint8_t sender, uint8_t code, uint32_t sub, uint32_t w,
                       const void* data, uint16_t len);
int ptMsgQSendMPPPEvtMC(ptMsgQHandle h, uint8_t sender, const void* data, uint16_t len);
