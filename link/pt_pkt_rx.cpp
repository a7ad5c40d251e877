// Receive side: one thread waits on the unicast and multicast sockets,
// checks each datagram, answers ACK or NAK, drops repeats and hands the
// payload to the application's queue; it also runs the protocol timers.
#include "link/pt_pkt_rx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <initializer_list>

#include "core/brd_thread.h"
#include "core/board.h"
#include "link/pt_addrinfo.h"
#include "link/pt_dchk.h"
#include "link/pt_front.h"
#include "link/pt_pkt_tx.h"
#include "link/pt_probe.h"
#include "link/pt_tmr.h"

// Each pass of ptPktRxSelectProcess reads at most one datagram per ready socket into the single
// buffer. ptPktRxRcvProcess fills that buffer, ptPktRxProcessPkt filters and answers the packet,
// and ptPktRxProcessMsg routes it by class; the buffer is free again before the next read. Both
// sockets are shared with the transmit side, whose ptPktTxInitialize copies the descriptors and
// fails unless ptPktRxInitialize has run first. ptPktRxTerminate joins the thread before it closes
// sockets and queues, because the thread uses them without a lock.
int g_siPktRxSocket = -1;
int g_siPktRxMCSocket = -1;
std::atomic<uint8_t> g_blPktRxThreadActive{0};
// Indexed by queue ID; -1 marks a queue that is not open, and closing skips it.
ptMsgQHandle g_siPktRxMsgQIDs[MSGQ_COUNT] = {-1, -1, -1, -1, -1, -1, -1};

namespace {

PktRxBuffer g_astrRxBuffer[1];
// Load counter: up by one for each socket served, down by one on a pass with nothing ready.
unsigned uiSelectCnt = 0;
pthread_t g_tPktRxThread;
bool g_blPktRxThreadJoinable = false;

// The transmit side uses the same pair of words for its own stop message; both must match before a
// thread stops.
constexpr uint32_t kStopWord1 = 0x8282DEADu;
constexpr uint32_t kStopWord2 = 0x5454DEADu;
constexpr uint8_t kTarnMsgRegistration = 31;
constexpr uint8_t kTarnMsgRestarted = 30;
constexpr uint8_t kTarnMsgBundle = 28;

// Byte 2 holds the class in its high and the sub-type in its low four bits: 0x21 is class 2,
// sub-type 1.
uint8_t msg_class(const PktRxBuffer* rb) { return rb->aucPkt[2] >> 4; }
uint8_t msg_sub(const PktRxBuffer* rb) { return rb->aucPkt[2] & 0x0F; }
uint8_t pkt_flags(const PktRxBuffer* rb) { return rb->aucPkt[3]; }
// Payload bytes actually received (never more than the header claims).
int payload_avail(const PktRxBuffer* rb) {
    // An oversized datagram is recorded as PT_PKT_MAX_LEN + 1, so the count is first limited to
    // what the buffer holds. If 25 bytes follow the header and the header claims 40, the result is
    // 25; if it claims 10, the result is 10.
    int got = rb->siRcvLen < PT_PKT_MAX_LEN ? rb->siRcvLen : PT_PKT_MAX_LEN;
    int n = got - PT_PKT_HDR_LEN;
    int claimed = pt_rd16(rb->aucPkt + 4);
    if (n < 0) return 0;
    return n < claimed ? n : claimed;
}
const uint8_t* payload(const PktRxBuffer* rb) { return rb->aucPkt + PT_PKT_HDR_LEN; }
uint32_t src_addr_host(const PktRxBuffer* rb) { return ntohl(rb->tSrcAddr.sin_addr.s_addr); }
bool from_tarn_kind(const PktRxBuffer* rb) {
    // The top bit of byte 1 is ignored, so 0x21 and 0xA1 both pass, while 0x22 and 0x31 do not.
    uint8_t s = rb->aucPkt[1];
    return ((s >> 4) & 0x07) == 2 && (s & 0x0F) == 1;
}

// The result is -1 in every case, so a failing set-up step can close and return in one expression.
// Resetting the descriptor makes a second call harmless.
int close_fd(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
    return -1;
}

int ptPktRxInitRcvSocket(uint16_t port) {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return close_fd(&s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(g_ulPtLocalIPAddr);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // The configured address may not be on an interface yet; listening on all addresses keeps
        // the link usable then.
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close_fd(&s);
    }
    // select can report a socket readable and recvfrom still find nothing, for example after a bad
    // UDP checksum. Non-blocking mode keeps that from stalling the thread and its timers.
    int fl = fcntl(s, F_GETFL);
    if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) return close_fd(&s);
    return s;
}

int ptPktRxInitRcvMCSocket() {
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    int on = 1;
    if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return close_fd(&s);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(PT_GROUP_PORT);
    // A socket bound to the board's unicast address would not receive datagrams addressed to the
    // group.
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return close_fd(&s);
    int fl = fcntl(s, F_GETFL);
    if (fl < 0 || fcntl(s, F_SETFL, fl | O_NONBLOCK) != 0) return close_fd(&s);
    ip_mreqn m{};
    m.imr_multiaddr.s_addr = htonl(PT_GROUP_ADDR);
    m.imr_address.s_addr = htonl(g_ulPtLocalIPAddr);
    // Without an address of its own the board joins on its WAN interface.
    if (g_ulPtLocalIPAddr == 0) m.imr_ifindex = static_cast<int>(if_nametoindex("wan0"));
    if (setsockopt(s, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0) return close_fd(&s);
    // The transmit side sends through this socket too, so this stops its group packets from coming
    // back to the board. The result is not checked: reception works without the option.
    unsigned char loop = 0;
    setsockopt(s, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    return s;
}

void ptPktRxInitMsgQueues() {
    for (auto& h : g_siPktRxMsgQIDs) h = -1;
    g_siPktRxMsgQIDs[PROT_RX] = ptMsgQOpen(PROT_RX, MSGQ_READ_NOWAIT, 1);
    for (int q : {PROT_TX, APP_MAIN, APP_SUB1}) g_siPktRxMsgQIDs[q] = ptMsgQOpen(q, MSGQ_WRITE, 0);
}

void ptPktRxCloseMsgQueues() {
    for (auto& h : g_siPktRxMsgQIDs) {
        if (h >= 0) ptMsgQClose(h);
        h = -1;
    }
}

// Receive key value (network order) of a received packet.
uint32_t rx_key(const PktRxBuffer* rb) {
    uint8_t cls = msg_class(rb), fl = pkt_flags(rb);
    // An ACK or NAK carries PT_FLAG_PARTIAL when the packet it answers did, and is then keyed with
    // the control key. Without that flag it falls through to the source address like other
    // packets.
    if (cls == PT_CLASS_CONTROL && (fl & (PT_FLAG_ACK | PT_FLAG_NAK)) && (fl & PT_FLAG_PARTIAL))
        return ptPktCmnKeyCtrl();
    if (cls == PT_CLASS_PPPP) return ptPktCmnKeyPPPP();
    if (cls == PT_CLASS_MPMP) return ptPktCmnKeyMPMP();
    // Probe packets too: the key is the datagram's source, never an
    // address the message names of itself.
    return rb->tSrcAddr.sin_addr.s_addr;
}

bool app_main_read() { return ptMsgQCheckRcvMsgQOpened(APP_MAIN) != 0; }

int post_app(PktRxBuffer* rb, uint8_t code, uint32_t sub, const uint8_t* data, int len) {
    uint8_t ai[ADDRINFO_LEN];
    int al = ptPktRxMakeAddrInfo(ai, rb);
    return ptMsgQSendType3Msg(g_siPktRxMsgQIDs[APP_MAIN], PROT_RX, code, sub, ai,
                              static_cast<uint16_t>(al), data, static_cast<uint16_t>(len));
}

// A bundle: a control-board message whose body holds further messages.
int ptPktRxProcessBundle(PktRxBuffer* rb, uint32_t sub) {
    const uint8_t* p = payload(rb);
    int avail = payload_avail(rb);
    // The outer header takes 9 bytes, with the body length in bytes 7 and 8, and each inner
    // message has the same layout. An outer length of 30 gives a total of 39; two inner messages
    // with length 6 take 15 bytes each, so the offset goes 9, 24, 39 and the loop ends.
    if (avail < 9) return -1;
    int total = pt_rd16(p + 7) + 9;
    if (total > PT_PKT_MAX_PAYLOAD) return -1;
    if (total > avail) total = avail;  // never past the datagram
    int off = 9, posted = 0;
    while (off < total) {
        if (total - off < 9) break;
        int inner = pt_rd16(p + off + 7) + 9;
        // An inner message that does not fit ends the walk, but those already posted stay posted
        // and the result is still 0. Since inner is at least 9, the offset moves forward on each
        // turn.
        if (inner > PT_PKT_MAX_PAYLOAD || off + inner > total) break;
        post_app(rb, MPPPCmd, sub, p + off, inner);
        // Pausing after every fourth message gives the application time to empty its queue; the
        // receive thread serves no socket meanwhile.
        if (++posted % 4 == 0) ptTmrMSleep(10);
        off += inner;
    }
    return 0;
}

void ptPktRxMsgQProcess() {
    uint8_t msg[PTMSGQ_MAX_MSG];
    if (g_siPktRxMsgQIDs[PROT_RX] < 0) return;
    // One message at most is taken per pass. An empty queue returns at once, because the handle
    // was opened without waiting.
    if (ptMsgQReceive(g_siPktRxMsgQIDs[PROT_RX], msg, sizeof msg) < 0) return;
    uint8_t sender = 0, code = 0;
    uint32_t sub = 0, w1 = 0, w2 = 0;
    ptMsgQReadHeaderSenderID(msg, &sender);
    ptMsgQReadHeaderMessage(msg, &code);
    // A message that is not the complete stop request is consumed and dropped.
    if (sender == PROT_RX && code == GenCmd && ptMsgQGetParamType2(msg, &sub, &w1, &w2) == 0 &&
        sub == 0 && w1 == kStopWord1 && w2 == kStopWord2)
        g_blPktRxThreadActive = 0;
}

void ptPktRxSelectProcess() {
    fd_set rd;
    FD_ZERO(&rd);
    int maxfd = -1;
    int lst = ptVSFRecListenSocket();
    for (int fd : {g_siPktRxSocket, g_siPktRxMCSocket, lst}) {
        // FD_SET with a descriptor of FD_SETSIZE or more would write outside the set.
        if (fd >= 0 && fd < FD_SETSIZE) {
            FD_SET(fd, &rd);
            if (fd > maxfd) maxfd = fd;
        }
    }
    // The 30 ms limit bounds how long a stop message or a due timer waits on a quiet link. Linux
    // select changes the timeval, so it is built anew on each call.
    timeval tv{0, 30000};
    // With no descriptor to watch, select serves as a plain 30 ms sleep, which keeps the thread
    // from spinning.
    int n = maxfd >= 0 ? select(maxfd + 1, &rd, nullptr, nullptr, &tv) : select(0, nullptr, nullptr, nullptr, &tv);
    if (n > 0) {
        if (g_siPktRxSocket >= 0 && FD_ISSET(g_siPktRxSocket, &rd)) {
            ptPktRxRcvProcess(g_siPktRxSocket);
            uiSelectCnt++;
        }
        if (g_siPktRxMCSocket >= 0 && FD_ISSET(g_siPktRxMCSocket, &rd)) {
            ptPktRxRcvProcess(g_siPktRxMCSocket);
            uiSelectCnt++;
        }
        if (lst >= 0 && FD_ISSET(lst, &rd)) ptVSFRecServerProcess(lst);
        // Sustained traffic makes the thread yield. With both sockets ready on each pass the
        // counter goes 2, 4, 6, so the third pass sleeps 10 ms and starts again from 0.
        if (uiSelectCnt > 5) {
            uiSelectCnt = 0;
            ptTmrMSleep(10);
        }
    } else if (uiSelectCnt > 0) {
        uiSelectCnt--;
    }
}

void* ptPktRxThread(void*) {
    setthreadname("ptPktRxThread");
    g_blPktRxThreadActive = 1;
    while (g_blPktRxThreadActive) {
        ptPktRxSelectProcess();
        ptPktRxMsgQProcess();
        // The stop message may just have cleared the flag; checking again keeps timer callbacks
        // from running after the stop.
        if (!g_blPktRxThreadActive) break;
        ptTmrAppTimerProcess();
    }
    return nullptr;
}

}  // namespace

PktRxBuffer* ptPktRxGetFreeBufPtr(void) {
    PktRxBuffer* rb = &g_astrRxBuffer[0];
    // This tests the buffer but does not reserve it: it stays free until ptPktRxRcvProcess stores
    // a length. That suffices because the receive thread handles one datagram at a time.
    if (rb->siRcvLen != -1) return nullptr;
    return rb;
}

void ptPktRxReleaseBufPtr(PktRxBuffer* rb) {
    if (rb == nullptr) return;
    rb->siSocket = -1;
    rb->siRcvLen = -1;
}

// The same by index of the (single) receive buffer: 0 when it is free, -1
// when it is taken; an index other than 0 is not a buffer.
int ptPktRxGetFreeBufIndex(void) { return ptPktRxGetFreeBufPtr() != nullptr ? 0 : -1; }
void ptPktRxReleaseBufIndex(int index) {
    if (index == 0) ptPktRxReleaseBufPtr(&g_astrRxBuffer[0]);
}

int ptPktRxInitialize(void*) {
    g_siPktRxSocket = ptPktRxInitRcvSocket(PT_UNICAST_PORT);
    if (g_siPktRxSocket < 0) return -1;
    g_siPktRxMCSocket = ptPktRxInitRcvMCSocket();
    if (g_siPktRxMCSocket < 0) return close_fd(&g_siPktRxSocket);
    ptPktRxInitMsgQueues();
    // Static storage starts with a length of 0, which counts as taken; without this release no
    // datagram would ever be read.
    ptPktRxReleaseBufPtr(&g_astrRxBuffer[0]);
    uiSelectCnt = 0;
    ptPktRxInitDChk();
    g_blPktRxThreadActive = 0;
    // Priority 8, stack 0x40000; default scheduling where real-time is refused.
    int r = brd_thread_create(&g_tPktRxThread, "ptPktRxThread", 8, 0x40000, false, ptPktRxThread, nullptr);
    // Undo in reverse order, so a failed start leaves no socket or queue open.
    if (r != 0) {
        ptPktRxCloseMsgQueues();
        close_fd(&g_siPktRxMCSocket);
        close_fd(&g_siPktRxSocket);
        return -1;
    }
    g_blPktRxThreadJoinable = true;
    // Waits about 10 ms at most for the thread to report itself running; a slower start is not an
    // error.
    for (int i = 0; i < 10 && !g_blPktRxThreadActive; i++) ptTmrMSleep(1);
    return 0;
}

int ptPktRxTerminate(void) {
    if (g_blPktRxThreadJoinable) {
        ptMsgQHandle h = ptMsgQOpen(PROT_RX, MSGQ_WRITE, 0);
        // The request travels through the thread's own queue, with PROT_RX as sender, because
        // ptPktRxMsgQProcess accepts it from no other.
        bool sent = h >= 0 && ptMsgQSendType2Msg(h, PROT_RX, GenCmd, 0, kStopWord1, kStopWord2) == 0;
        if (!sent) g_blPktRxThreadActive = 0;
        // The thread ends at its next pass; closing the sockets under it
        // would hand its descriptors to whoever opens next.
        pthread_join(g_tPktRxThread, nullptr);
        g_blPktRxThreadJoinable = false;
    }
    // The transmit side holds a copy of the descriptor number. It is cleared before the close so
    // that a later send cannot reach an unrelated file that was given the same number.
    if (g_siPktRxSocket >= 0 && g_siPktTxSocket == g_siPktRxSocket) g_siPktTxSocket = -1;
    close_fd(&g_siPktRxSocket);
    if (g_siPktRxMCSocket >= 0) {
        ip_mreqn m{};
        m.imr_multiaddr.s_addr = htonl(PT_GROUP_ADDR);
        m.imr_address.s_addr = htonl(g_ulPtLocalIPAddr);
        if (g_ulPtLocalIPAddr == 0) m.imr_ifindex = static_cast<int>(if_nametoindex("wan0"));
        setsockopt(g_siPktRxMCSocket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &m, sizeof m);
        if (g_siPktTxMCSocket == g_siPktRxMCSocket) g_siPktTxMCSocket = -1;
        close_fd(&g_siPktRxMCSocket);
    }
    ptPktRxCloseMsgQueues();
    ptPktRxTermDChk();
    return 0;
}

int ptPktRxRcvProcess(int sock) {
    PktRxBuffer* rb = ptPktRxGetFreeBufPtr();
    if (rb == nullptr) return -1;
    socklen_t alen = sizeof rb->tSrcAddr;
    // MSG_TRUNC makes the call return the datagram's real length even when it exceeds the buffer,
    // which is how oversized ones are noticed.
    ssize_t n = recvfrom(sock, rb->aucPkt, sizeof rb->aucPkt, MSG_TRUNC,
                         reinterpret_cast<sockaddr*>(&rb->tSrcAddr), &alen);
    if (n >= PT_PKT_HDR_LEN && alen >= sizeof(sockaddr_in) && rb->tSrcAddr.sin_family == AF_INET) {
        // A longer datagram is cut to the buffer and fails the length test.
        rb->siRcvLen = n > PT_PKT_MAX_LEN ? PT_PKT_MAX_LEN + 1 : static_cast<int32_t>(n);
        rb->siSocket = sock;
        rb->uiAddrLen = alen;
        // Handling is finished when this returns and the buffer is released next, so pointers into
        // the packet are valid only during the call.
        ptPktRxProcessPkt(rb);
    }
    ptPktRxReleaseBufPtr(rb);
    return 0;
}

int ptPktRxConvHdrNetToHost(PktRxBuffer* rb) {
    if (rb == nullptr) return -1;
    const uint8_t* p = rb->aucPkt;
    rb->tHdr.usPayloadLen = pt_rd16(p + 4);
    rb->tHdr.usSeqNo = pt_rd16(p + 6);
    rb->tHdr.usAckSeqNo = pt_rd16(p + 8);
    rb->tHdr.usChecksum = pt_rd16(p + 10);
    rb->tHdr.usMAC = pt_rd16(p + 12);
    return 0;
}

int ptPktRxCheckPktValidity(PktRxBuffer* rb) {
    if (rb == nullptr || rb->siRcvLen < PT_PKT_HDR_LEN || rb->siRcvLen > PT_PKT_MAX_LEN) return 0;
    // The length must match exactly: a datagram with trailing bytes is refused just like a short
    // one.
    if (rb->siRcvLen != PT_PKT_HDR_LEN + pt_rd16(rb->aucPkt + 4)) return 0;
    size_t len = static_cast<size_t>(rb->siRcvLen);
    uint16_t c = ptPktCmnBuildChecksum(rb->aucPkt, len);
    // The two bytes are compared as they lie in memory, so no byte order conversion belongs here
    // or in the MAC comparison below.
    if (std::memcmp(&c, rb->aucPkt + 10, 2) != 0) return 0;
    int full = (pkt_flags(rb) & PT_FLAG_PARTIAL) ? 0 : 1;
    uint16_t m = ptPktCmnBuildMAC(rb->aucPkt, len, rx_key(rb), full);
    return std::memcmp(&m, rb->aucPkt + 12, 2) == 0 ? 1 : 0;
}

int ptPktRxCheckMCPktOwnership(PktRxBuffer* rb) {
    // Drops events the board itself sent to the group.
    if (msg_class(rb) == PT_CLASS_MPPP && msg_sub(rb) == PT_SUB_EVT &&
        src_addr_host(rb) == g_ulPtLocalIPAddr)
        return 0;
    const uint8_t* p = payload(rb);
    int avail = payload_avail(rb);
    // Only a registration message names one board; other group messages concern all of them.
    if (avail < 7 || p[6] != kTarnMsgRegistration) return 1;
    if (avail < 9) return 0;
    int end = 9 + pt_rd16(p + 7);
    if (end > avail) end = avail;
    // The elements are a code byte, a length byte and the value: one with length 4 at offset 9 is
    // followed by the next at 15. This runs before the checksum test, so each read is checked
    // against the bytes received. An element of length 0 still advances by 2, so the loop ends.
    for (int off = 9; off + 2 <= end;) {
        uint8_t code = p[off], len = p[off + 1];
        if (code == 1) {
            if (len < 6 || off + 2 + 6 > end) return 0;
            return std::memcmp(p + off + 2, g_aucPtLocalMacAddr, 6) == 0 ? 1 : 0;
        }
        off += 2 + len;
    }
    // A registration message without a hardware address element belongs to nobody here and is
    // dropped.
    return 0;
}

int ptPktRxCheckTarnSource(const PktRxBuffer* rb) {
    if (msg_class(rb) != PT_CLASS_MPPP) return 1;
    // Read once, so that the zero test and the comparison use the same value even if another
    // thread changes the address in between.
    uint32_t tarn = g_ulPtTARNIPAddr.load();
    if (tarn != 0) return src_addr_host(rb) == tarn ? 1 : 0;
    // Before registration: the registration answer, and a control-board
    // restart from the address the board registers with (the board acts on
    // a restart while unregistered).
    if (payload_avail(rb) < 7) return 0;
    const uint8_t type = payload(rb)[6];
    if (type == kTarnMsgRegistration) return 1;
    const uint32_t reg = g_ulPtRegTARNIPAddr.load();
    return type == kTarnMsgRestarted && reg != 0 && src_addr_host(rb) == reg ? 1 : 0;
}

int ptPktRxMakeAddrInfo(uint8_t* buf, const PktRxBuffer* rb) {
    if (buf == nullptr || rb == nullptr) return 0;
    return ptPktCmnMakeAddrInfo(buf, ntohl(rb->tSrcAddr.sin_addr.s_addr), ntohs(rb->tSrcAddr.sin_port));
}

int ptPktRxCheckAndSendAckNak(PktRxBuffer* rb, int ack) {
    if (rb == nullptr) return -1;
    // ACK and NAK packets are sent without PT_FLAG_ACKREQ, so an answer never provokes another
    // answer.
    if (!(pkt_flags(rb) & PT_FLAG_ACKREQ)) return 0;
    uint8_t msg[PTMSGQ_MAX_MSG];
    uint8_t ai[ADDRINFO_LEN];
    int al = ptPktRxMakeAddrInfo(ai, rb);
    uint16_t seq = rb->tHdr.usSeqNo;
    // Sub-message 14 makes an ACK and 15 a NAK. The two data bytes are the sequence number in host
    // order; ptPktTxMakeAndSendPkt moves them into the acknowledge number and sends an empty
    // payload.
    int plen = ptMsgQWriteParamType3(msg, ack ? 14 : 15, ai, static_cast<uint16_t>(al), &seq, 2);
    if (plen <= 0 || ptMsgQWriteHeaderAll(msg, PROT_RX, GenEvt, static_cast<uint16_t>(plen)) != 0) return -1;
    // The answer leaves through the socket the packet came in on.
    uint8_t opts = rb->siSocket == g_siPktRxMCSocket ? PT_TXOPT_MCAST_SOCKET : 0;
    uint8_t flags = ack ? PT_FLAG_ACK : PT_FLAG_NAK;
    // The flag is mirrored because the receiver of the answer picks its MAC key by it, as rx_key
    // does here.
    if (pkt_flags(rb) & PT_FLAG_PARTIAL) {
        flags |= PT_FLAG_PARTIAL;
    } else if (g_blPtSTUNEnabled && rb->aucPkt[0] > 0x11 && (pkt_flags(rb) & PT_FLAG_SUBCTL) &&
               payload_avail(rb) >= 1 && payload(rb)[0] == 1) {
        uint32_t dest;
        if (ptPktCmnGetProbeDest(payload(rb), payload_avail(rb), &dest)) {
            // Must precede the send below, which passes the option on to the MAC calculation.
            ptPktCmnSetProbeDest(dest);
            if (dest != g_ulPtLocalIPAddr) opts |= PT_TXOPT_PROBE_DEST;
        }
    }
    // Sent directly from the receive thread, not through the transmit queue; the call waits if the
    // transmit lock is held.
    return ptPktTxMakeAndSendPkt(msg, flags, opts);
}

int ptPktRxSendEchoReply(PktRxBuffer* rb) {
    if (rb == nullptr) return -1;
    if (msg_class(rb) != PT_CLASS_GENERAL || msg_sub(rb) != PT_SUB_REQ || !(pkt_flags(rb) & PT_FLAG_ECHO))
        return -1;
    uint8_t ai[ADDRINFO_LEN];
    int al = ptPktRxMakeAddrInfo(ai, rb);
    // The reply goes through the transmit queue. The transmit thread accepts sub-message 31 only
    // from PROT_RX and marks the packet PT_FLAG_REPLY_APP, by which the other end hands it to its
    // application.
    return ptMsgQSendType3Msg(g_siPktRxMsgQIDs[PROT_TX], PROT_RX, GenRep, 31, ai,
                              static_cast<uint16_t>(al), payload(rb),
                              static_cast<uint16_t>(payload_avail(rb)));
}

int ptPktRxProcessMsg(PktRxBuffer* rb) {
    uint8_t cls = msg_class(rb), sub = msg_sub(rb), fl = pkt_flags(rb);
    int len = payload_avail(rb);
    const uint8_t* p = payload(rb);
    // Also keeps sub within the five-element tables used for PT_CLASS_PPPP below.
    if (sub == 0 || sub > 4) return -1;
    switch (cls) {
    case PT_CLASS_CONTROL:
        if (sub != PT_SUB_EVT) return -1;
        // The sequence number alone is not enough: the source address must also fit the packet
        // waiting for its ACK. If both flags are set, ACK wins.
        if (fl & PT_FLAG_ACK) return ptTmrKillReTxDrct(rb->tHdr.usAckSeqNo, src_addr_host(rb));
        if (fl & PT_FLAG_NAK) return ptTmrPrioReTxDrct(rb->tHdr.usAckSeqNo, src_addr_host(rb));
        return 0;
    case PT_CLASS_MPPP: {
        if (sub == PT_SUB_EVT || !from_tarn_kind(rb) || !app_main_read()) return -1;
        // Tells the application how the message arrived: 4 by multicast, 2 by unicast.
        uint32_t sm = (fl & PT_FLAG_MCAST) ? 4 : 2;
        if (sub == PT_SUB_CMD) {
            if (len >= 7 && p[6] == kTarnMsgBundle) return ptPktRxProcessBundle(rb, sm);
            return post_app(rb, MPPPCmd, sm, p, len);
        }
        return post_app(rb, sub == PT_SUB_REQ ? MPPPReq : MPPPRep, sm, p, len);
    }
    case PT_CLASS_PPPP: {
        if (from_tarn_kind(rb) || !app_main_read()) return -1;
        // Indexed by sub-type, with slot 0 unused: sub-type 3 becomes GenReq with sub-message 22.
        static constexpr uint8_t codes[5] = {0, GenCmd, GenEvt, GenReq, GenRep};
        static constexpr uint32_t subs[5] = {0, 10, 14, 22, 30};
        return post_app(rb, codes[sub], subs[sub], p, len);
    }
    case PT_CLASS_GENERAL:
        if (sub == PT_SUB_REQ) {
            if (fl & PT_FLAG_ECHO) return ptPktRxSendEchoReply(rb);
            if ((fl & PT_FLAG_SUBCTL) && len >= 1) {
                if (p[0] == 1 && g_blPtSTUNEnabled) return ptPktRxSTUNProcess(rb);
                if (p[0] == 2) return ptPktRxParamProcess(rb);
            }
            return -1;
        }
        if (sub == PT_SUB_REP) {
            if (fl & PT_FLAG_REPLY_APP) return app_main_read() ? post_app(rb, GenRep, 26, p, len) : -1;
            if ((fl & PT_FLAG_SUBCTL) && len >= 1) {
                if (p[0] == 2) return ptPktRxParamProcess(rb);
                if (p[0] == 1 && g_blPtSTUNEnabled) {
                    // The answer has arrived, so the client timer is stopped before the answer is
                    // processed.
                    ptPktRxSTUNKillClientTimer();
                    return ptPktRxSTUNProcess(rb);
                }
            }
        }
        return -1;
    default:
        return -1;
    }
}

int ptPktRxProcessPkt(PktRxBuffer* rb) {
    if (rb == nullptr || rb->siRcvLen < PT_PKT_HDR_LEN) return -1;
    uint8_t fl = pkt_flags(rb);
    // Both filters run before validation, so a packet meant for another board or from a wrong
    // source gets neither ACK nor NAK.
    if ((fl & PT_FLAG_MCAST) && !ptPktRxCheckMCPktOwnership(rb)) return -1;
    if (!ptPktRxCheckTarnSource(rb)) return -1;
    int valid = ptPktRxCheckPktValidity(rb);
    // Needed even for an invalid packet, because the NAK quotes its sequence number.
    ptPktRxConvHdrNetToHost(rb);
    if (!valid) {
        ptPktRxCheckAndSendAckNak(rb, 0);
        return -1;
    }
    // Learned only from validated unicast commands of class 2. The transmit side reads it to
    // decide whether certain messages carry PT_FLAG_PARTIAL, which it does from 0x12 on.
    if (rb->aucPkt[2] == 0x21 && !(fl & PT_FLAG_MCAST)) g_ucTARNProtVersion = rb->aucPkt[0];
    // The ACK comes before the duplicate check: a repeat usually means the first ACK was lost, and
    // without a new one the sender would keep retransmitting. It confirms valid arrival, not that
    // the application took the message.
    ptPktRxCheckAndSendAckNak(rb, 1);
    if ((fl & PT_FLAG_ACKREQ) &&
        ptPktRxCheckDupMsg(rb->tSrcAddr.sin_addr.s_addr, rb->tSrcAddr.sin_port, rb->tHdr.usSeqNo,
                           rb->tHdr.usChecksum))
        return -1;
    return ptPktRxProcessMsg(rb) == 0 ? 0 : -1;
}

uint16_t ptPktRxGetSigPort(void) {
    // 65535 stands for no port, both when the socket is closed and when the query fails.
    if (g_siPktRxSocket < 0) return 65535;
    sockaddr_in a{};
    socklen_t l = sizeof a;
    if (getsockname(g_siPktRxSocket, reinterpret_cast<sockaddr*>(&a), &l) != 0) return 65535;
    return ntohs(a.sin_port);
}

bool ptPktRxGetThread(pthread_t* t) {
    // The handle is given out only while the thread is both joinable and active; otherwise the
    // caller's variable is left untouched.
    if (t == nullptr || !g_blPktRxThreadJoinable || !g_blPktRxThreadActive) return false;
    *t = g_tPktRxThread;
    return true;
}
