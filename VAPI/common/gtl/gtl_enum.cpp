// Device enumeration of the board (the board's own DSP is device 0 on eth1),
// host interface addresses, default channel counts and the message dump.
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "VAPI/common/gtl/gtl.h"

// Keeps a static table of ten CSME device rows and offers helpers for host addresses, channel
// defaults and message traces. USR_QueryDeviceEnumerate chains the rows, has GetHostMac refresh
// each host address in place, and publishes the first row through pstUsrDeviceList_g. The returned
// list is that static table, so callers must not free it, and another call rewrites the same rows.
#define ENUM_ROW(id, boot, last)                                                            \
    {nullptr, GTL_ITF_CSME, id, 0, boot, 0, 1, 0, {0x00, 0x11, 0x22, 0x33, 0x44, last},     \
     {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA}, "eth0", 1}

SCsmeUserData astCSMEUserData[GTL_ENUM_ROWS] = {
    {nullptr, GTL_ITF_CSME, 0, 0, 0, 0, 1, 0, {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E},
     {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA}, "eth1", 1},
    ENUM_ROW(1, 1, 0x56), ENUM_ROW(2, 1, 0x57), ENUM_ROW(3, 1, 0x58),
    ENUM_ROW(4, 1, 0x59), ENUM_ROW(5, 1, 0x5A), ENUM_ROW(6, 1, 0x5B),
    ENUM_ROW(7, 1, 0x5C), ENUM_ROW(8, 1, 0x5D), ENUM_ROW(9, 1, 0x5E),
};
#undef ENUM_ROW

SCsmeUserData* pstUsrDeviceList_g = nullptr;

SCsmeUserData* USR_QueryDeviceEnumerate(void) {
    UT_Log(GTL, 1, "USR_QueryDeviceEnumerate: ENTRY\r\n");
    for (int i = 0; i < GTL_ENUM_ROWS; i++)
        astCSMEUserData[i].next = i + 1 < GTL_ENUM_ROWS ? &astCSMEUserData[i + 1] : nullptr;
    pstUsrDeviceList_g = &astCSMEUserData[0];
    for (int i = 0; i < GTL_ENUM_ROWS; i++) {
        SCsmeUserData* r = &astCSMEUserData[i];
        // GetHostMac writes the address only on success, so a failed row keeps its previous value:
        // the table default, or the address an earlier call read.
        if (GetHostMac(r->itf_name, r->host_mac) != 0)
            UT_Log(APPITF, 4, "GetHostMac returned FAILURE so using default HostMAC\r\n");
        UT_Log(APPITF, 4, "Devid = %d Host Mac = %x %x %x %x %x %x ", i, r->host_mac[0], r->host_mac[1],
               r->host_mac[2], r->host_mac[3], r->host_mac[4], r->host_mac[5]);
    }
    UT_Log(GTL, 1, "USR_QueryDeviceEnumerate: EXIT\r\n");
    return pstUsrDeviceList_g;
}

int GetHostMac(const char* name, uint8_t* mac) {
    UT_Log(GTL, 1, "GetHostMac(): ENTRY\r\n");
    if (name == nullptr || mac == nullptr) {
        UT_ErrorLog(GTL, "GetHostMac: EthName/pcHostMacAddr passed to the function is NULL\r\n");
        return -1;
    }
    // On Linux a raw packet socket needs CAP_NET_RAW, so without it the function fails here and
    // mac stays untouched.
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (s < 0) {
        int e = errno;
        UT_ErrorLog(GTL, "GetHostMac: Socket:%s errno = %d", std::strerror(e), e);
        return -1;
    }
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    // The copy stops one byte short of the zeroed field, which keeps even a truncated name
    // terminated.
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(s, SIOCGIFHWADDR, &ifr) != 0) {
        UT_ErrorLog(GTL, "GetHostMac: IOCTL:%s", std::strerror(errno));
        close(s);
        return -1;
    }
    std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    close(s);
    UT_Log(GTL, 1, "GetHostMac():EXIT\r\n");
    return 0;
}

uint16_t GetDefaultMaxChnls(uint8_t dev_type) {
    switch (dev_type) {
    case 0:
    case 1:
        return 400;
    case 2:
        return 256;
    default:
        return 0;
    }
}

void printMessage(const SGtlMsg* msg) {
    // The threshold is tested here because the UT_VxLog calls below bypass the test in UT_Log.
    if (msg == nullptr || !(msg->msg_id & GTL_MSG_WORD_LAYOUT) || aucSeverity_g[GTL] > 1) return;
    UT_VxLog(GTL, 1, "msg_id:%04x, param1:%04x, param2:%04x, param3:%04x\r\n", msg->msg_id, msg->param1,
             msg->param2, msg->param3);
    if (msg->fifo) {
        // A fifo_size of 40 prints 30 bytes, one of 12 prints 12.
        uint32_t n = msg->fifo_size < 30 ? msg->fifo_size : 30;
        for (uint32_t i = 0; i < n; i++) UT_VxLog(GTL, 1, "%#02x ", msg->fifo[i]);
    }
    UT_VxLog(GTL, 1, "\r\n\r\n");
}
