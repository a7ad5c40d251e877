// The text forms of addresses, against the system's own conversions.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "core/addr_text.h"

namespace {

TEST(AddrText, DottedAndMacForms) {
    for (const char* a : {"0.0.0.0", "10.1.2.3", "172.31.1.255", "255.255.255.255"}) {
        EXPECT_EQ(dotted(inet_addr(a)), a);
        EXPECT_EQ(dotted_host(ntohl(inet_addr(a))), a);
    }
    const uint8_t mac[6] = {0x02, 0x5a, 0x4b, 0x00, 0xff, 0x0c};
    EXPECT_EQ(mac_text(mac), "025a4b00ff0c");
    EXPECT_EQ(mac_colons(mac), "02:5a:4b:00:ff:0c");
}

}  // namespace
