// Types shared by every layer of the DSP library: ids, result codes and the
// message that carries DSP command FIFOs between the library, its transport
// and the application.
#pragma once
#include <cstdint>

typedef uint32_t DevId;
typedef uint32_t ConnId;
typedef int32_t VapiStatus;

constexpr uint16_t SUPV_CHANNEL = 0xFFFF;  // ChnlId of a device's supervisor channel

// Result codes of the transport layer.
enum : VapiStatus {
    GTL_ERR_DEV_NOT_FOUND = -66001,
    GTL_ERR_NOMEM = -66003,
    GTL_ERR_NULL = -66005,
    GTL_ERR_ADAPTER = -66008,
    GTL_ERR_ALREADY_INIT = -66009,
    GTL_ERR_ALREADY_OPEN = -66011,
    GTL_ERR_NOT_OPEN = -66012,
    GTL_ERR_NOT_INIT = -66014,
    GTL_ERR_BAD_ITF = -66016,
    GTL_ERR_NO_ENUM = -66017,
};

// Result codes of the CSME adapter.
enum : VapiStatus {
    TETH_ERR_SOCKET = -69001,
    TETH_ERR_CLOSE = -69002,
    TETH_ERR_STARTED = -69003,
    TETH_ERR_NOT_STARTED = -69004,
    TETH_ERR_NULL = -69005,
    TETH_ERR_ADD_TARGET = -69006,
    TETH_ERR_ITF = -69007,
    TETH_ERR_NOMEM = -69008,
    TETH_ERR_NO_DEVICE = -69009,
};

// Result codes of the library core.
enum : VapiStatus {
    VAPI_ERR_INVALID_DEVID = -68001,
    VAPI_ERR_INVALID_CONNID = -68002,
    VAPI_ERR_NOMEM = -68003,
    VAPI_ERR_INVALID_PARAM = -68004,
    VAPI_ERR_NULL_POINTER = -68005,
    VAPI_ERR_TIMEOUT = -68006,
    VAPI_ERR_UNSUPP = -68007,
    VAPI_ERR_DEV_EXISTS = -68008,
    VAPI_ERR_CREATE = -68009,
    VAPI_ERR_INVALID_IMAGE = -68010,
    VAPI_ERR_ALREADY_INIT = -68011,  // also: request list empty, no defaults
    VAPI_ERR_PENDING = -68012,
    VAPI_ERR_UNEXPECTED_RESP = -68013,
    VAPI_ERR_PREREQ = -68014,
    VAPI_ERR_NOT_INIT = -68015,
    VAPI_ERR_DEV_STATE = -68016,
    VAPI_ERR_DEV_NOT_UP = -68017,
    VAPI_ERR_NO_DEV_IP = -68018,
    VAPI_ERR_NO_SRC_UDP = -68019,
    VAPI_ERR_NO_DEST = -68020,
    VAPI_ERR_NO_IP_MODE = -68022,
    VAPI_ERR_INVALID_CONFID = -68023,
    VAPI_ERR_COREDUMP_STATE = -68024,
    VAPI_ERR_MEM_INDEX = -68025,
    VAPI_ERR_MEM_OFFSET = -68026,
    VAPI_ERR_CONN_DESTROYING = -68027,
    VAPI_ERR_FEATURE_OFF = -68029,
    VAPI_ERR_NO_REC_START = -68032,
    VAPI_ERR_NO_PLAY_START = -68033,
    VAPI_ERR_MAC_ASSIGN = -68034,
    VAPI_ERR_BOOT_STEP = -68035,
    VAPI_ERR_SUPV_READY = -68036,
    VAPI_ERR_FAX_SWITCH = -68037,
    VAPI_ERR_CHECKSUM = -68038,
    VAPI_ERR_MAC_STATE = -68039,
    VAPI_ERR_NOT_CSME = -68040,
    VAPI_ERR_PHY_ID = -68041,
    VAPI_ERR_DEV_OPEN = -68042,
    VAPI_REQ_COMPLETED = -68043,  // internal: completed during its launch
};

// msg_id bits.
constexpr uint16_t GTL_MSG_WORD_LAYOUT = 0x0001;  // FIFO of one or more word-layout commands
constexpr uint16_t GTL_MSG_VALID = 0x0002;        // a valid DSP message

// One DSP message: a FIFO of commands (word layout: each SCsmeCmdHdr and its
// 16-bit parameters, on 4-byte boundaries, ended by a zero length byte) or
// one byte-layout command.
struct SGtlMsg {
    uint16_t msg_id;
    uint16_t param1;     // FIFO content length in bytes
    uint16_t param2;     // DSP channel id, 0xFFFF supervisor
    uint16_t param3;
    uint32_t fifo_size;  // bytes the transport sends or delivered
    uint8_t* fifo;
};

// Command header in the word layout.
struct SCsmeCmdHdr {
    uint8_t length;  // 6 + 2 n, before the fill
    uint8_t index;
    uint8_t cmdtype;
    uint8_t cmdclass;
    uint16_t fcode;
};
static_assert(sizeof(SCsmeCmdHdr) == 6, "command header is 6 bytes");

// Command classes and types.
constexpr uint8_t CMD_CLASS_CONN = 2;
constexpr uint8_t CMD_CLASS_EVENT = 3;
constexpr uint8_t CMD_CLASS_BYTE_RESP = 4;
constexpr uint8_t CMD_CLASS_SUPV = 6;
constexpr uint8_t CMD_CLASS_MEMFULL = 0xC1;
constexpr uint8_t CMD_TYPE_CMD = 0;
constexpr uint8_t CMD_TYPE_QUERY = 1;
constexpr uint8_t CMD_TYPE_RESP = 2;
constexpr uint8_t CMD_TYPE_EVENT = 3;
constexpr uint8_t CMD_TYPE_QUERY_RESP = 4;
constexpr uint8_t CMD_TYPE_IND = 5;
constexpr uint8_t CMD_TYPE_MASS_ASSIGN = 0x1B;
constexpr uint8_t CMD_TYPE_EVENT2 = 0x75;

// Little-endian 16-bit words of FIFOs.
inline uint16_t fifo_get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void fifo_put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
