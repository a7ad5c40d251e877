// Control-board messages (TarnMsg) and their dispatch.
//
// TarnMsg: call id (4 bytes, kept as the word received), slot byte, the byte
// 2, message type, big-endian 16-bit body length, body of information
// elements (a code above 127 stands alone; any other code is followed by a
// length byte and that many value bytes).
#pragma once
#include <atomic>
#include <cstdint>
#include <string>

constexpr int TARN_HDR_LEN = 9;
constexpr int TARN_CHANNELS = 8;
constexpr uint32_t TARN_CALLID_REG = 0xFEFEFEFE;  // call id of a registration
constexpr uint32_t TARN_CALLID_CH0 = 0xDDCCBBAA;  // always channel 0
constexpr uint16_t TARN_UDP_PORT = 5588;
// Largest TarnMsg the transmit queue carries behind a 10-byte AddrInfo.
constexpr int TARN_MSG_MAX = 1024 - 16 - 10;

enum TarnMsgType : uint8_t {
    TARN_STATUS = 0, TARN_RESTART_CMD = 1, TARN_CHANNEL_STATE = 2, TARN_LED_FLASH = 4,
    TARN_BOARD_ATTR = 7, TARN_UPGRADE = 8, TARN_INFO = 10, TARN_POLLING = 29,
    TARN_RESTARTED = 30, TARN_REGISTRATION = 31, TARN_STARTUP_CHECKS = 33,
    TARN_UMS_SEND = 173,
};

extern std::atomic<uint32_t> g_call_id[TARN_CHANNELS];  // call id of each channel
extern std::atomic<uint8_t> g_oslot;                    // slot byte sent in every message
extern std::atomic<uint16_t> g_wslot;                   // IE 72 value, 0 = no IE 72
extern std::atomic<uint32_t> g_callid_send;             // non-zero: IE 96 closes every body
// The control board's address: the console (iptable) and the main loop's
// handlers change it while every thread that reports to the control board
// reads it. Board code reads and changes it only through tarn_addr() and
// tarn_addr_set(), under one lock (a leaf); the two words are their storage
// (tests set them before any board thread runs).
extern char str_tarv_ipaddr[20];                        // control board, dotted; destination of every message
extern uint32_t g_tarn_ipaddr;                          // control board, network order; 0 while unknown
struct TarnAddr {
    char text[sizeof str_tarv_ipaddr];  // dotted, empty while unknown
    uint32_t addr;                      // network order, 0 while unknown
};
TarnAddr tarn_addr(void);                               // both, as one consistent copy
void tarn_addr_set(const char* text, uint32_t addr);    // both at once
extern uint8_t g_bDirectSend;                           // direct sending to the control board's MAC
extern uint8_t g_oTARVMacAddr[6];
extern std::atomic<uint8_t> tr_bt_Flag;                 // "C>"/"E>" trace of control-board messages

// Builds a TarnMsg and queues it on the transmit queue: 0, or -1 (bad
// arguments, a body that does not fit, a full queue). The destination may be
// null only for a registration (type 31), which then goes to the group.
int send_vurez_msg(uint32_t callid, uint8_t type, uint16_t len, const uint8_t* body,
                   const char* dst);
// Event of a voice channel (0-7) to the control board.
int send_event_to_tarn(uint8_t channel, uint8_t type, uint16_t len, const uint8_t* body);
// {2,4,address}{7,2,port}, host order: 10, or -1 when the text is no IPv4 address.
int MakeAddInfo_M(uint8_t* buf, const char* ip, uint16_t port);

// Reads one main-queue message as a control-board message and dispatches it.
void process_vurez_msg(uint8_t* msg);
// The dispatch table; msg points at the TarnMsg, len is its body length.
void process_qorm_cmdevt(uint8_t channel, uint8_t* msg, uint16_t len);
// Whether a message of this type from the given source (the AddrInfo the link
// stack gives as data1) is taken.
bool tarn_source_accepted(uint8_t type, const uint8_t* addr, uint16_t addr_len);

// Trace text of a message of total bytes: "\r\n<ticks> <tag> " and the bytes
// in hex, a line break before each index that is a multiple of wrap; with
// mask, values of secret IEs show as "**" per byte.
std::string tarn_format_trace(const char* tag, const uint8_t* msg, int total, int wrap, bool mask);

// First IE of the code inside the list, or null; an IE that would run past
// the list is never returned.
const uint8_t* search_ie(const uint8_t* list, uint8_t code, uint16_t len);
inline uint8_t* search_ie(uint8_t* list, uint8_t code, uint16_t len) {
    return const_cast<uint8_t*>(search_ie(static_cast<const uint8_t*>(list), code, len));
}
// Offset just past the IE found, or 0.
int search_ie_len(const uint8_t* list, uint8_t code, uint16_t len);
// Pairs of hex digits (either case) to bytes; 0, or -1 when the text is not 12 hex digits.
int MacStrtoHex(uint8_t* out, const char* text);
// Message number at bytes 4-5 after the type byte of a channel command.
uint16_t find_msg_num(const uint8_t* cmd);
// 1 and the control board's MAC when sending direct to it (addr host order).
int GetTarn_MacSearch(const uint32_t* addr, uint8_t* mac);
// 1 when dst (network order) is in the board's subnet or the gateway's MAC
// was resolved into mac; 0 when it could not be.
int check_netmask_with_dstip(uint32_t dst, uint8_t* mac);
