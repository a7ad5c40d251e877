// Front of the link protocol stack.
#include "link/pt_front.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/ptmsgq.h"
#include "plat/plat_link.h"
#include "link/pt_pkt_cmn.h"
#include "link/pt_pkt_rx.h"
#include "link/pt_pkt_tx.h"
#include "link/pt_probe.h"
#include "link/pt_tmr.h"

std::atomic<uint8_t> g_blKTSProtInited{0};
std::atomic<uint8_t> g_blPtSTUNEnabled{0};
uint32_t g_ulPtLocalIPAddr = 0;
uint8_t g_aucPtLocalMacAddr[6];
std::atomic<uint32_t> g_ulPtTARNIPAddr{0};
std::atomic<uint32_t> g_ulPtRegTARNIPAddr{0};
std::atomic<uint32_t> g_ulPtTARNNetMask{0xFFFFFF00u};
std::atomic<uint32_t> g_ulPtSystemIPAddr{0};
std::atomic<uint32_t> g_ulPtSystemNetMask{0xFFFFFF00u};

int ptSetInitArgFlags(uint32_t flags) {
    g_blPtSTUNEnabled = (flags & 1) ? 1 : 0;
    return 0;
}

int ptKTSProtSetTARNAddr(uint32_t addr, uint32_t mask) {
    g_ulPtTARNIPAddr.store(addr);
    g_ulPtTARNNetMask.store(mask);
    return 0;
}

int ptKTSProtSetRegTARNAddr(uint32_t addr) {
    g_ulPtRegTARNIPAddr.store(addr);
    return 0;
}

int ptKTSProtSetSystemAddr(uint32_t addr, uint32_t mask) {
    g_ulPtSystemIPAddr.store(addr);
    g_ulPtSystemNetMask.store(mask);
    return 0;
}

// errno belongs to the calling thread and a later library call may change it, so read it directly
// after the failure.
int ptKTSProtGetLastError(void) { return errno; }

// Settles flags, addresses and identity first, then starts the shared parts, the receive side and
// the transmit side, in that order.
int ptKTSProtInitialize(uint32_t flags) {
    if (g_blKTSProtInited) return 0;
    ptSetInitArgFlags(flags | plat_link_start_flags());
    // Addresses from an earlier run are dropped, so the control board's address has to be learned
    // again.
    ptKTSProtSetTARNAddr(0, 0xFFFFFF00u);
    g_ulPtRegTARNIPAddr = 0;
    ptKTSProtSetSystemAddr(0, 0xFFFFFF00u);
    uint32_t addr = 0;
    uint8_t mac[6] = {0, 0, 0, 0, 0, 0};
    ptKTSProtGetLocalIdentity(&addr, mac);  // what is not known stays 0
    g_ulPtLocalIPAddr = addr;
    std::memcpy(g_aucPtLocalMacAddr, mac, 6);
    std::printf("\r\nVUREZ protocol :: g_ulPtLocalIPAddr = %lx\n", static_cast<unsigned long>(addr));
    std::printf("                  g_aucPtLocalMacAddr = %x:%x:%x:%x:%x:%x\n", mac[0], mac[1], mac[2],
                mac[3], mac[4], mac[5]);
    std::fflush(stdout);
    ptMsgQInitialize();
    ptTmrInitialize();
    ptPktCmnInitialize();
    ptVSFRecInitialize();
    bool ok = ptPktRxInitialize(nullptr) == 0;
    // A transmit failure must undo the receive side here, because the block below undoes just the
    // parts started before the two sides.
    if (ok && ptPktTxInitialize(nullptr) != 0) {
        ptPktRxTerminate();
        ok = false;
    }
    if (!ok) {
        ptVSFRecTerminate();
        ptPktCmnTerminate();
        ptTmrTerminate();
        ptMsgQTerminate();
        return -1;
    }
    // Set last, so a failed start leaves the flag at 0 and a later call runs the whole sequence
    // again.
    g_blKTSProtInited = 1;
    return 0;
}

int ptKTSProtTerminate(int) {
    if (!g_blKTSProtInited) return 0;
    // Cleared before the teardown, so code that tests the flag sees the stack as stopped before
    // its parts go away.
    g_blKTSProtInited = 0;
    // Both sides end before ptPktTxEndStore and before the shared parts, which go in the reverse
    // order of their start.
    ptPktTxTerminate();
    ptPktRxTerminate();
    ptPktTxEndStore();
    ptVSFRecTerminate();
    ptPktCmnTerminate();
    ptTmrTerminate();
    ptMsgQTerminate();
    return 0;
}
