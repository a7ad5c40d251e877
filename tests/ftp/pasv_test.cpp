// The 227 reply as both FTP clients read it: one rule, six numbers of
// 0-255 between the parentheses, every other text refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdint>
#include <string>

#include "voicemail/ftp_backup.h"
#include "web/ftp_client.h"
#include "web/ftp_common.h"

namespace {

TEST(FtpPasvReply, BothClientsReadTheSameAddressOrRefuse) {
    struct Case {
        const char* reply;
        uint32_t ip;  // 0: refused
        uint16_t port;
    } cases[] = {
        {"227 Entering Passive Mode (10,1,1,1,19,137).", 0x0A010101u, 5001},
        {"227 Entering Passive Mode (127,0,0,1,195,80)", 0x7F000001u, 50000},
        {"227 =(192,168,1,20,255,255) after", 0xC0A80114u, 65535},
        {"227 ( 10, 1,1 ,1,0 ,21 )", 0x0A010101u, 21},
        {"227 (010,001,1,1,0,21)", 0x0A010101u, 21},
        // A host number above 255: the transfer client took the port alone.
        {"227 (300,1,1,1,4,1)", 0, 0},
        {"227 (10,1,1,256,4,1)", 0, 0},
        {"227 (10,1,1,1,4,999)", 0, 0},
        {"227 (10,1,1,1,4,4294967297)", 0, 0},
        // No closing parenthesis: the transfer client read up to the numbers.
        {"227 (10,1,1,1,4,1", 0, 0},
        {"227 (10,1,1,1,4,1.)", 0, 0},
        {"227 (10,1,1,1,4,1,7)", 0, 0},
        {"227 (10,1,1,1,4)", 0, 0},
        {"227 (10,1,1,1,-4,1)", 0, 0},
        {"227 (10,1,1,1,+4,1)", 0, 0},
        {"227 (10,,1,1,4,1)", 0, 0},
        {"227 (10 1 1 1 4 1)", 0, 0},
        {"227 Entering Passive Mode 10,1,1,1,4,1", 0, 0},
        {"", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        uint32_t ip = 7;
        uint16_t port = 7;
        const bool read = ftp_pasv_address(c.reply, &ip, &port);
        EXPECT_EQ(read, c.ip != 0);
        EXPECT_EQ(ip, read ? c.ip : 7u) << "left as it was when refused";
        EXPECT_EQ(port, read ? c.port : 7u);
        EXPECT_EQ(SpBackup_GetPasvDataPort(c.reply), read ? c.port : 0);
        std::string text = c.reply;
        uint32_t nip = 0;
        uint16_t nport = 0;
        ASSERT_EQ(_FTPGetDataServInfo(text.data(), &nip, &nport), read ? 1 : 0);
        if (read) {
            EXPECT_EQ(ntohl(nip), c.ip);
            EXPECT_EQ(ntohs(nport), c.port);
        }
    }
}

}  // namespace
