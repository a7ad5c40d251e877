// The single receive buffer of the link stack, taken and given back by index.
#include <gtest/gtest.h>

#include "link/pt_pkt_rx.h"

TEST(RxBuffer, TakenAndGivenBackByIndex) {
    ptPktRxReleaseBufIndex(0);
    ASSERT_EQ(ptPktRxGetFreeBufIndex(), 0);
    PktRxBuffer* rb = ptPktRxGetFreeBufPtr();
    ASSERT_NE(rb, nullptr);
    rb->siRcvLen = 14;  // a datagram in it
    EXPECT_EQ(ptPktRxGetFreeBufIndex(), -1);
    EXPECT_EQ(ptPktRxGetFreeBufPtr(), nullptr);
    ptPktRxReleaseBufIndex(1);  // no such buffer
    EXPECT_EQ(ptPktRxGetFreeBufIndex(), -1);
    ptPktRxReleaseBufIndex(0);
    EXPECT_EQ(ptPktRxGetFreeBufIndex(), 0);
    EXPECT_EQ(rb->siRcvLen, -1);
    EXPECT_EQ(rb->siSocket, -1);
}
