// Packet-socket seam of the board program. On the board it is the plain
// socket(2); the hosted board opens packet sockets only inside a board
// sandbox, so raw frames and ARP never reach the host's own interfaces.
#pragma once

// socket(AF_PACKET, type, htons(ethertype)) with close-on-exec. -1 with
// errno EPERM when the hosted program does not run in a board sandbox.
int plat_packet_socket(int type, int ethertype);

// 1 when packet sockets may be opened here, else 0.
int plat_packet_allowed(void);
