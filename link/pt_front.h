// Front of the link protocol stack: start and stop, and the stack's view of
// the board (own address and MAC, the control board's address).
#pragma once
#include <atomic>
#include <cstdint>

extern std::atomic<uint8_t> g_blKTSProtInited;
extern std::atomic<uint8_t> g_blPtSTUNEnabled;
extern uint32_t g_ulPtLocalIPAddr;        // host order
extern uint8_t g_aucPtLocalMacAddr[6];
// The control board's address (host order), 0 while the board does not know
// it; the receive path takes control-board messages only from there.
extern std::atomic<uint32_t> g_ulPtTARNIPAddr;
extern std::atomic<uint32_t> g_ulPtTARNNetMask;
// The address the board's last registration went to (host order), 0 before
// the first: while the control board's address is not known, a control-board
// restart is taken from there.
extern std::atomic<uint32_t> g_ulPtRegTARNIPAddr;
extern std::atomic<uint32_t> g_ulPtSystemIPAddr;
extern std::atomic<uint32_t> g_ulPtSystemNetMask;

// Starts the whole stack once (bit 0 of the flags: address probe on; the
// platform may add flags of its own).
// 0 on success or when already started, -1 when a side cannot start.
int ptKTSProtInitialize(uint32_t flags);
int ptKTSProtTerminate(int unused);
int ptKTSProtGetLastError(void);
// Address and mask in host order. Setting the control board's address
// (registration learns it) opens the receive path to its messages.
int ptKTSProtSetTARNAddr(uint32_t addr, uint32_t mask);
int ptKTSProtSetSystemAddr(uint32_t addr, uint32_t mask);
// The address the board registers with (host order, 0 for none): before
// registration a control-board restart is taken from there only.
int ptKTSProtSetRegTARNAddr(uint32_t addr);
int ptSetInitArgFlags(uint32_t flags);

// The board's WAN-side address (host order) and MAC, as the network
// identity holds them; 0 when known, -1 when not (the stack then binds to
// any address and keys with 0).
int ptKTSProtGetLocalIdentity(uint32_t* addr, uint8_t mac[6]);
