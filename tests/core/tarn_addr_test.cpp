// The control board's address while the console changes the address plan
// and other threads report to the control board (run under TSan too).
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "core/dispatch.h"
#include "core/mainapp.h"
#include "core/ptmsgq.h"
#include "link/pt_addrinfo.h"

namespace {

// The two address plans iptable switches between: text and word.
struct Plan {
    const char* text;
    uint32_t addr;  // network order
};
const std::array<Plan, 2> kPlans = {{{"10.1.1.1", htonl(0x0A010101u)}, {"172.31.1.1", htonl(0xAC1F0101u)}}};

// The destination of one queued message, host order, or 0.
uint32_t queued_dst(const uint8_t* q) {
    const uint8_t *d1 = nullptr, *d2 = nullptr;
    uint16_t l1 = 0, l2 = 0;
    if (ptMsgQGetParamType3(q, nullptr, &d1, &l1, &d2, &l2) != 0 || l1 < 6 || d1[0] != ADDRINFO_IPV4) return 0;
    uint32_t a;
    std::memcpy(&a, d1 + 2, 4);
    return a;
}

TEST(TarnAddr, ReportsWhileThePlanChangesGoToOnePlanWhole) {
    ASSERT_EQ(ptMsgQInitialize(), 0);
    ptMsgQHandle rx = ptMsgQOpen(PROT_TX, MSGQ_READ_NOWAIT, 0);
    g_main_msgq_id[PROT_TX] = ptMsgQOpen(PROT_TX, MSGQ_WRITE, 0);
    ASSERT_GE(rx, 0);
    tr_bt_Flag = 0;
    tarn_addr_set(kPlans[0].text, kPlans[0].addr);

    // The console's iptable switches plans, as often as it can.
    std::atomic<bool> stop{false};
    std::thread console([&] {
        for (unsigned i = 1; !stop.load(); i++) tarn_addr_set(kPlans[i % 2].text, kPlans[i % 2].addr);
    });
    // A backup reports its result and takes it off the queue again; the
    // receive side checks sources against the same address.
    std::array<int, 2> seen{};
    int torn = 0;
    for (int i = 0; i < 3000; i++) {
        const uint8_t code = 1;
        ASSERT_EQ(send_event_to_tarn(0, 0x45, 1, &code), 0);
        uint8_t q[PTMSGQ_MAX_MSG];
        ASSERT_GT(ptMsgQReceive(rx, q, sizeof q), 0);
        const uint32_t dst = queued_dst(q);
        if (dst == ntohl(kPlans[0].addr)) seen[0]++;
        else if (dst == ntohl(kPlans[1].addr)) seen[1]++;
        else torn++;
        const TarnAddr t = tarn_addr();
        in_addr a{};
        if (inet_pton(AF_INET, t.text, &a) != 1 || a.s_addr != t.addr) torn++;
        uint8_t src[ADDRINFO_LEN];
        ptPktCmnMakeAddrInfo(src, ntohl(t.addr), TARN_UDP_PORT);
        (void)tarn_source_accepted(TARN_STATUS, src, ADDRINFO_LEN);
    }
    stop = true;
    console.join();
    EXPECT_EQ(torn, 0) << "a destination or copy of neither plan";
    EXPECT_EQ(seen[0] + seen[1], 3000);
    ptMsgQClose(rx);
}

}  // namespace
