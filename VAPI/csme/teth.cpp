// CSME Ethernet adapter: one CSME socket for all devices, frames built from
// and turned back into SGtlMsg, one receive thread.
#include "VAPI/csme/teth.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "plat/csme.h"

// Holds -1 while no socket is open. TETH_Open, TETH_Write and the receive thread all use this one
// descriptor, so it may be closed only after that thread has been joined.
static int iSockFd_g = -1;
// Gate for the call order: TETH_Init refuses while it is true, TETH_Open and TETH_Shutdown refuse
// while it is false.
static bool startedEncaps = false;
// Run flag of the receive thread, which loops while it is 1. It is atomic because TETH_Init and
// TETH_Shutdown write it from another thread.
static std::atomic<int> bStartedCbThread_g{0};
static SUtThread* pstCbThread_g = nullptr;
static PFNGtlReadCallback gtl_read_cb = nullptr;
// Heads of the MAC chains. Heads and next links are atomic, so the receive thread can search a
// chain without a lock while TETH_Open appends to it.
static std::atomic<SEthDevEntry*> apstEthTable[TETH_MAC_BUCKETS];

static const uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Rounds up to a multiple of 4: 5 gives 8, 8 stays 8, 0 stays 0.
static inline uint32_t round4(uint32_t n) { return (n + 3u) & ~3u; }

// ---------------------------------------------------------------- MAC table

uint32_t TETH_MacBucket(const uint8_t* mac) {
    // Only the last four MAC bytes count. For 01 02 03 04 this is 0x0102 ^ 0x0304 = 0x0206, bucket
    // 518. The mask allows 0 to 1023, so TETH_MAC_BUCKETS must not be below 1024.
    return ((mac[2] * 256u + mac[3]) ^ (mac[4] * 256u + mac[5])) & 0x3FFu;
}

// Appends the MAC at the end of its bucket's chain. A MAC already present also returns 0, and its
// old device id stays even if dev_id differs.
int add_eth_deviceId(const SCsmeItfData* itf, uint32_t dev_id) {
    UT_Log(TETH, 1, "add_eth_deviceId: ENTRY\n");
    std::atomic<SEthDevEntry*>* slot = &apstEthTable[TETH_MacBucket(itf->dsp_mac)];
    for (SEthDevEntry* e = slot->load(std::memory_order_acquire); e; e = e->next.load(std::memory_order_acquire)) {
        if (std::memcmp(e->mac, itf->dsp_mac, 6) == 0) {
            UT_Log(TETH, 1, "add_eth_deviceId: EXIT\n");
            return 0;  // a MAC keeps its first device
        }
        // slot trails the walk, so after the loop it is the empty link to fill: the bucket head
        // for an empty chain, otherwise the last entry's next.
        slot = &e->next;
    }
    SEthDevEntry* e = new (std::nothrow) SEthDevEntry;
    if (e == nullptr) return TETH_ERR_NOMEM;
    std::memcpy(e->mac, itf->dsp_mac, 6);
    e->dev_id = dev_id;
    e->next.store(nullptr, std::memory_order_relaxed);
    // The entry is linked only once it is filled in. The release store pairs with the acquire
    // loads in eth_deviceId_lookup, so a reader never sees a half-written entry.
    slot->store(e, std::memory_order_release);
    UT_Log(TETH, 1, "add_eth_deviceId: EXIT\n");
    return 0;
}

// Maps a frame's source MAC to the device id given to TETH_Open. When the MAC is unknown, *dev_id
// is left untouched.
int eth_deviceId_lookup(const uint8_t* mac, uint32_t* dev_id) {
    UT_Log(TETH, 1, "eth_deviceId_lookup: ENTRY\n");
    for (SEthDevEntry* e = apstEthTable[TETH_MacBucket(mac)].load(std::memory_order_acquire); e;
         e = e->next.load(std::memory_order_acquire))
        if (std::memcmp(e->mac, mac, 6) == 0) {
            *dev_id = e->dev_id;
            UT_Log(TETH, 1, "eth_deviceId_lookup: EXIT\n");
            return 0;
        }
    UT_Log(TETH, 1, "eth_deviceId_lookup: EXIT\n");
    return TETH_ERR_NO_DEVICE;
}

// Deletes entries that a lookup could still be reading, so no reader may be running. TETH_Shutdown
// therefore joins the receive thread first.
void rem_all_devices(void) {
    for (auto& head : apstEthTable) {
        SEthDevEntry* e = head.exchange(nullptr);
        while (e) {
            SEthDevEntry* n = e->next.load();
            delete e;
            e = n;
        }
    }
}

// ---------------------------------------------------------------- traces

void TETH_PrintCsmeMsg(const SCsmeFrame* f) {
    if (f == nullptr) return;
    UT_Log(TETH, 1, "Index:%x Length:%x\r\n", f->index, f->length);
    UT_Log(TETH, 1, "cmdclass:%x cmdtype:%x\r\n", f->cmdclass, f->cmdtype);
    UT_Log(TETH, 1, "fcode:%x\r\n", csme_le16(f->fcode));
}

void print_devinfo(const SCsmeItfData* itf) {
    if (itf == nullptr) {
        UT_Log(TETH, 2, "Device Info is NULL\r\n");
        return;
    }
    UT_Log(TETH, 2, "Device Info: \r\n");
    UT_Log(TETH, 2, "Device MAC: ");
    // Five bytes are followed by a colon; the sixth is logged separately to end the line without
    // one.
    for (int i = 0; i < 5; i++) UT_Log(TETH, 2, "%x:", itf->dsp_mac[i]);
    UT_Log(TETH, 2, "%x\r\n", itf->dsp_mac[5]);
    UT_Log(TETH, 2, "is Ack required: %x\r\n", itf->ack_required);
}

// ---------------------------------------------------------------- interface

static int interface_request(const char* name, unsigned long req, struct ifreq* ifr) {
    // This socket exists only to carry the ioctl and is closed again below; no frame passes
    // through it.
    int s = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x0003));
    if (s < 0) return -1;
    std::memset(ifr, 0, sizeof *ifr);
    // The cleared structure and the limit of IFNAMSIZ - 1 keep the name terminated; a longer name
    // is cut.
    std::strncpy(ifr->ifr_name, name, IFNAMSIZ - 1);
    int r = ioctl(s, req, ifr);
    close(s);
    return r == 0 ? 0 : -1;
}

// mac must have room for 6 bytes and is written only on success.
int TETH_GetInterfaceMac(const char* name, uint8_t* mac) {
    if (name == nullptr || mac == nullptr) return -1;
    struct ifreq ifr;
    if (interface_request(name, SIOCGIFHWADDR, &ifr) != 0) return -1;
    std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
    return 0;
}

static int interface_index(const char* name, uint32_t* index) {
    struct ifreq ifr;
    if (name == nullptr || interface_request(name, SIOCGIFINDEX, &ifr) != 0) return -1;
    *index = static_cast<uint32_t>(ifr.ifr_ifindex);
    return 0;
}

// ---------------------------------------------------------------- start, stop

int TETH_Init(PFNGtlReadCallback cb, SGtlAdapterFuncs* funcs, SGtlDevice*, uint32_t) {
    UT_Log(TETH, 1, "TETH_Init: ENTRY\r\n");
    if (startedEncaps) {
        UT_ErrorLog(TETH, " TETH_Init : CSME Already Started.....\r\n");
        return TETH_ERR_STARTED;
    }
    if (cb == nullptr || funcs == nullptr) {
        UT_ErrorLog(TETH, " TETH_Init : GTL Call back is NULL.\r\n");
        return TETH_ERR_NULL;
    }
    iSockFd_g = csme_socket(CSME_AF, SOCK_RAW, CSME_ETH_PROTO);
    if (iSockFd_g < 0) {
        UT_ErrorLog(TETH, "TETH_Init : CSME Start failed\r\n");
        return TETH_ERR_SOCKET;
    }
    // Must be set before the thread starts, because TETH_RcvHandler reads it there without a lock.
    gtl_read_cb = cb;
    funcs->open = TETH_Open;
    funcs->close = TETH_Close;
    funcs->reset = TETH_Reset;
    funcs->write = TETH_Write;
    funcs->shutdown = TETH_Shutdown;
    startedEncaps = true;
    if (!bStartedCbThread_g) {
        // Set before the thread is created; a thread that found 0 here would leave its loop at
        // once.
        bStartedCbThread_g = 1;
        pstCbThread_g = UT_ThreadCreate(TETH_RcvThread, nullptr);
        if (pstCbThread_g == nullptr) {
            bStartedCbThread_g = 0;
            // A failed start leaves nothing running.
            csme_close(iSockFd_g);
            // Back to the state before the call, so that a later TETH_Init can try again.
            iSockFd_g = -1;
            startedEncaps = false;
            gtl_read_cb = nullptr;
            UT_ErrorLog(TETH, "TETH_Init : Thread creation FAILED\r\n");
            return TETH_ERR_SOCKET;
        }
    }
    UT_Log(TETH, 1, "TETH_Init : CSME  Started .....\r\n");
    UT_Log(TETH, 1, "TETH_Init: EXIT\r\n");
    return 0;
}

// Must not be called from the read callback: that runs on the receive thread, which this function
// joins.
int TETH_Shutdown(void) {
    UT_Log(TETH, 1, "TETH_Shutdown: ENTRY\r\n");
    if (!startedEncaps) {
        UT_ErrorLog(TETH, " TETH_Shutdown : CSME Not Started.....\r\n");
        return TETH_ERR_NOT_STARTED;
    }
    // The receive thread is woken and joined before the socket it reads
    // and the MAC table it uses go.
    bStartedCbThread_g = 0;
    // The flag is already 0 here, so the woken thread leaves its loop. Without the wake-up the
    // join could last until the 3 second poll runs out.
    csme_shutdown(iSockFd_g);
    if (pstCbThread_g) {
        UT_ThreadJoin(pstCbThread_g);
        std::free(pstCbThread_g);
        pstCbThread_g = nullptr;
    }
    if (csme_close(iSockFd_g) != 0) {
        UT_ErrorLog(TETH, "TETH_Shutdown : CSME Sock close Failed\r\n");
        return TETH_ERR_CLOSE;
    }
    iSockFd_g = -1;
    startedEncaps = false;
    // With the table empty, the next start can bind the same MACs to other device ids.
    rem_all_devices();
    UT_Log(TETH, 2, "TETH_Shutdown : CSME  Shutdown Successful .....\r\n");
    gtl_read_cb = nullptr;
    UT_Log(TETH, 1, "TETH_Shutdown: EXIT\r\n");
    return 0;
}

// ---------------------------------------------------------------- devices

int TETH_Open(uint32_t dev_id, void* itf_data, void** handle, uint8_t) {
    UT_Log(TETH, 1, "TETH_Open: ENTRY\r\n");
    if (!startedEncaps) {
        UT_ErrorLog(TETH, " TETH_Open : CSME Not Started.....\r\n");
        return TETH_ERR_NOT_STARTED;
    }
    const SCsmeItfData* itf = static_cast<const SCsmeItfData*>(itf_data);
    if (itf == nullptr || handle == nullptr) {
        UT_ErrorLog(TETH, " TETH_Open : GTL Call back is NULL.\r\n");
        return TETH_ERR_NULL;
    }
    // This address record becomes the device handle. Each failure path below must free it; after
    // success TETH_Close does.
    SCsmeSockAddr* a = static_cast<SCsmeSockAddr*>(UT_calloc(1, sizeof(SCsmeSockAddr)));
    if (a == nullptr) {
        UT_ErrorLog(TETH, " TETH_Open : Error Allocating Memory\r\n");
        return TETH_ERR_NOMEM;
    }
    uint32_t ifindex = 0;
    if (TETH_GetInterfaceMac(itf->itf_name, a->src_mac) != 0 || interface_index(itf->itf_name, &ifindex) != 0) {
        UT_ErrorLog(TETH, " TETH_Open : Can not get Interface Mac\r\n");
        std::free(a);
        return TETH_ERR_ITF;
    }
    a->family = CSME_AF;
    a->proto[0] = CSME_ETH_PROTO >> 8;
    a->proto[1] = CSME_ETH_PROTO & 0xFF;
    a->ifindex = ifindex;
    std::memcpy(a->dst_mac, itf->dsp_mac, 6);
    a->kind = 1;
    // Only a placeholder: TETH_Write puts the channel of each message into its own copy.
    a->channel = 0;
    // From here on TETH_RcvHandler can match frames from this MAC to a device id.
    if (add_eth_deviceId(itf, dev_id) != 0) {
        UT_ErrorLog(TETH, "TETH_Open : Unable to add target \r\n");
        std::free(a);
        return TETH_ERR_ADD_TARGET;
    }
    SCsmeTargetOpt opt;
    // Also clears the filler fields zero1 and zero2, which are not set below.
    std::memset(&opt, 0, sizeof opt);
    std::memcpy(opt.dsp_mac, itf->dsp_mac, 6);
    opt.ifindex = ifindex;
    // The sense is inverted: ack_required 0 gives no_ack 1, any other value gives 0.
    opt.no_ack = itf->ack_required == 0 ? 1 : 0;
    if (csme_setsockopt(iSockFd_g, CSME_SOL, CSME_OPT_TARGET, &opt, sizeof opt) != 0) {
        // The handle is not handed out for a device the socket refused.
        UT_ErrorLog(TETH, "TETH_Open :cannot set  CSME socket option\r\n");
        std::free(a);
        return TETH_ERR_ITF;
    }
    *handle = a;
    UT_Log(TETH, 1, "TETH_Open: EXIT\r\n");
    return 0;
}

// Frees only the address record from TETH_Open. The MAC entry stays in the table until
// TETH_Shutdown.
int TETH_Close(void* handle) {
    UT_Log(TETH, 1, "TETH_Close: ENTRY\r\n");
    std::free(handle);
    UT_Log(TETH, 1, "TETH_Close: EXIT\r\n");
    return 0;
}

// Does nothing to the device and reports success, so that the adapter's function table has a reset
// entry.
int TETH_Reset(void*) {
    UT_Log(TETH, 1, "TETH_Reset: ENTRY\r\n");
    UT_Log(TETH, 1, "TETH_Reset: EXIT\r\n");
    return 0;
}

// ---------------------------------------------------------------- sending

int TETH_Write(void* handle, SGtlMsg* msg) {
    UT_Log(TETH, 1, "TETH_Write: ENTRY\r\n");
    if (msg == nullptr || msg->fifo == nullptr) {
        UT_ErrorLog(TETH, "TETH_Write : GTL Message is NULL \r\n");
        return TETH_ERR_NULL;
    }
    if (handle == nullptr) {
        UT_ErrorLog(TETH, "TETH_Write : GTL Message is NULL \r\n");
        return TETH_ERR_NULL;
    }
    SCsmeSockAddr addr;
    // Works on a copy, because the channel and a broadcast destination belong to this message only
    // and must not stay in the handle.
    std::memcpy(&addr, handle, sizeof addr);
    SCsmeFrame frames[CSME_MAX_FRAMES];
    // Every frame is sent at its full 1508 bytes, so the part behind the parameters must be zero
    // and not old stack content.
    std::memset(frames, 0, sizeof frames);
    int nframes = 0;
    const uint8_t* fifo = msg->fifo;
    const uint32_t size = msg->fifo_size;

    if (!(msg->msg_id & GTL_MSG_WORD_LAYOUT)) {
        // One byte-layout command whose parameters fit one frame.
        if (size < 6 || (size - 6) / 2 > static_cast<uint32_t>(CSME_MAX_PARAMS)) {
            // The test for 6 comes first because size - 6 is unsigned and would wrap. The largest
            // size accepted is 1507: (1507 - 6) / 2 is still 750.
            UT_ErrorLog(TETH, "TETH_Write : Invalid message size %u\r\n", size);
            return TETH_ERR_NULL;
        }
        SCsmeFrame& f = frames[0];
        f.index = fifo[0];
        f.length = 0;
        f.cmdclass = fifo[2];
        f.cmdtype = fifo[3];
        f.fcode[0] = fifo[4];
        f.fcode[1] = fifo[5];
        // Six header bytes, then 16-bit parameters: size 10 gives 2. An odd last byte is not sent.
        uint32_t n = (size - 6) / 2;
        csme_put_le16(f.count, static_cast<uint16_t>(n));
        for (uint32_t i = 0; i < n; i++) {
            // Swaps the two bytes of each parameter, since the frame holds them little-endian: 12
            // 34 in the FIFO goes out as 34 12. The function code above is copied unswapped.
            f.params[2 * i] = fifo[6 + 2 * i + 1];
            f.params[2 * i + 1] = fifo[6 + 2 * i];
        }
        if (f.cmdtype == CMD_TYPE_MASS_ASSIGN) {
            UT_Log(TETH, 1, "Mass Assign Command \r\n");
            // Replaces the device's own MAC for this message only.
            std::memcpy(addr.dst_mac, kBroadcast, 6);
        }
        nframes = 1;
    } else {
        uint32_t off = 0;
        // Walks commands packed one behind the other. A zero length byte or fewer than 6 remaining
        // bytes ends the list.
        while (off + 6 <= size && fifo[off] != 0) {
            // The length byte counts the 6 header bytes too, so a value below 6 cannot be a
            // command. The break below keeps the commands collected so far, and they are still
            // sent.
            uint32_t len = fifo[off];
            uint32_t p = round4(len);
            if (len < 6 || off + len > size) break;  // does not fit the FIFO
            // A twelfth command refuses the whole message; nothing has been sent at this point.
            if (nframes == CSME_MAX_FRAMES) {
                UT_ErrorLog(TETH, "TETH_Write : More than %d commands\r\n", CSME_MAX_FRAMES);
                return TETH_ERR_NULL;
            }
            SCsmeFrame& f = frames[nframes++];
            f.index = fifo[off + 1];
            f.length = static_cast<uint8_t>(len);
            // The word layout has type at offset 2 and class at 3, the reverse of the byte layout
            // above.
            f.cmdclass = fifo[off + 3];
            f.cmdtype = fifo[off + 2];
            f.fcode[0] = fifo[off + 4];
            f.fcode[1] = fifo[off + 5];
            // The fill word of the command goes out as a parameter, as far
            // as the FIFO holds it.
            uint32_t avail = (off + p <= size ? p : len) - 6;
            // Length 10 is padded to 12, so avail is 6 and 3 parameters go out, the last being the
            // fill. If the FIFO ends at 10, avail is 4 and n is 2. A length byte of at most 255
            // gives at most 125 parameters, well within the frame.
            uint32_t n = avail / 2;
            csme_put_le16(f.count, static_cast<uint16_t>(n));
            std::memcpy(f.params, fifo + off + 6, 2 * n);
            TETH_PrintCsmeMsg(&f);
            // Commands start at multiples of 4, so the step is the padded length.
            off += p;
        }
        if (nframes == 0) {
            UT_ErrorLog(TETH, "TETH_Write : GTL Message is NULL \r\n");
            return TETH_ERR_NULL;
        }
    }
    // param2 carries the channel id in both directions; TETH_RcvHandler fills it from the received
    // address.
    addr.channel = msg->param2;
    printMessage(msg);
    UT_Log(TETH, 1, "TETH_Write: Calling sendmsg\r\n");

    struct iovec iov[CSME_MAX_FRAMES];
    for (int i = 0; i < nframes; i++) {
        iov[i].iov_base = &frames[i];
        // One entry for each command, always a whole frame, however few parameters it has.
        iov[i].iov_len = CSME_FRAME_SIZE;
    }
    struct msghdr mh;
    std::memset(&mh, 0, sizeof mh);
    mh.msg_name = &addr;
    mh.msg_namelen = sizeof addr;
    mh.msg_iov = iov;
    mh.msg_iovlen = static_cast<size_t>(nframes);
    // MSG_DONTWAIT makes a full send queue an error here instead of blocking the caller. There is
    // no retry.
    if (csme_sendmsg(iSockFd_g, &mh, MSG_DONTWAIT) < 0) {
        UT_ErrorLog(TETH, "TETH_Write: sendmsg Failed\r\n");
        return GTL_ERR_ADAPTER;
    }
    UT_Log(TETH, 1, "TETH_Write: EXIT\r\n");
    return 0;
}

// ---------------------------------------------------------------- receiving

void* TETH_RcvThread(void*) {
    UT_Log(TETH, 1, "TETH_RcvThread: ENTRY\r\n");
    while (bStartedCbThread_g == 1) {
        // Waits at most 3 seconds for the socket to become readable (poll:
        // a descriptor number above the select limit stays safe).
        struct pollfd p = {iSockFd_g, POLLIN, 0};
        int r = poll(&p, 1, 3000);
        // Tested again after the wait, because TETH_Shutdown clears the flag and then wakes the
        // poll; the socket is not read any more in that case.
        if (bStartedCbThread_g != 1) break;
        // Hang-up and error also go to the handler, which returns when the read yields nothing. A
        // time-out or failed poll just starts the next round.
        if (r > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR))) TETH_RcvHandler(iSockFd_g);
    }
    UT_Log(TETH, 1, "TETH_RcvThread: EXIT\r\n");
    return nullptr;
}

void TETH_RcvHandler(int sock) {
    // The frames live on the heap: a thread-local array of this size would
    // be static TLS of every thread of the program, and small-stack threads
    // (the console logins) could then not be created.
    static thread_local std::unique_ptr<SCsmeFrame[]> frames_buf;
    // Allocated on the thread's first call, reused for later messages and released when the thread
    // ends.
    if (!frames_buf) frames_buf.reset(new SCsmeFrame[CSME_MAX_FRAMES]);
    SCsmeFrame* frames = frames_buf.get();
    SCsmeSockAddr addr;
    std::memset(&addr, 0, sizeof addr);
    struct iovec iov[CSME_MAX_FRAMES];
    for (int i = 0; i < CSME_MAX_FRAMES; i++) {
        iov[i].iov_base = &frames[i];
        iov[i].iov_len = CSME_FRAME_SIZE;
    }
    uint32_t count = 0;
    struct msghdr mh;
    std::memset(&mh, 0, sizeof mh);
    mh.msg_name = &addr;
    mh.msg_namelen = sizeof addr;
    mh.msg_iov = iov;
    mh.msg_iovlen = CSME_MAX_FRAMES;
    // The number of frames comes back through this pointer. It starts at 0, so a read that stores
    // no count is dropped below.
    mh.msg_control = &count;
    mh.msg_controllen = 0;
    ssize_t got = csme_recvmsg(sock, &mh, MSG_TRUNC);
    if (got <= 0 || count < 1) return;
    // Keeps the loops below inside the frame array, whatever count was reported.
    if (count > CSME_MAX_FRAMES) count = CSME_MAX_FRAMES;
    // Only frames that arrived whole are read.
    uint32_t whole = static_cast<uint32_t>(got) / CSME_FRAME_SIZE;
    // 3016 bytes are 2 whole frames; 2000 bytes are only 1, so a reported count of 2 drops to 1.
    if (whole < count) count = whole;
    if (count < 1) return;

    SGtlMsg* msg = static_cast<SGtlMsg*>(UT_calloc(1, sizeof(SGtlMsg)));
    if (msg == nullptr) {
        UT_ErrorLog(TETH, "TETH_RcvHandler : Memory is Not avilable \r\n");
        return;
    }
    uint32_t dev_id = 0;
    // The sender's MAC picks the device. A message from a MAC that was not opened is dropped
    // without reaching the callback.
    if (eth_deviceId_lookup(addr.src_mac, &dev_id) != 0) {
        UT_ErrorLog(TETH, "TETH_RcvHandler : Unable to lookup device MAC \r\n");
        std::free(msg);
        return;
    }
    // The class of the first frame decides for the whole message. Such an answer takes its size
    // from the parameter count, others from the length bytes.
    const bool byte_resp = frames[0].cmdclass == CMD_CLASS_BYTE_RESP;
    uint32_t len = 0;
    if (byte_resp) {
        uint32_t n = csme_le16(frames[0].count);
        if (n > CSME_MAX_PARAMS) n = CSME_MAX_PARAMS;
        // 3 parameters give 12 bytes; the limit of 750 gives 1506.
        len = n * 2 + 6;
    } else {
        for (uint32_t i = 0; i < count; i++) len += round4(frames[i].length);
        // Room for a zero length byte behind the last command, as the loop in TETH_Write expects
        // at the end of a list. Lengths 10 and 8 give 12 + 8 + 4 = 24.
        if (count > 1) len += 4;
    }
    // The length must also fit param1, which has 16 bits.
    if (len == 0 || len > 0xFFFF) {
        UT_ErrorLog(TETH, "Invalid Message from MSP\r\n");
        std::free(msg);
        return;
    }
    msg->fifo = static_cast<uint8_t*>(UT_calloc(1, len));
    if (msg->fifo == nullptr) {
        UT_ErrorLog(TETH, "TETH_RcvHandler : Memory is Not avilable \r\n");
        std::free(msg);
        return;
    }
    msg->param1 = static_cast<uint16_t>(len);
    msg->fifo_size = len;
    msg->param2 = addr.channel;

    bool word;
    // The kind sets the message flags and the header layout. Only kind 1 is marked GTL_MSG_VALID,
    // and only there does the class of the first frame choose the layout.
    switch (addr.kind) {
    case 1:
        if (byte_resp) {
            msg->msg_id = GTL_MSG_VALID;
            word = false;
        } else {
            msg->msg_id = GTL_MSG_VALID | GTL_MSG_WORD_LAYOUT;
            word = true;
            TETH_PrintCsmeMsg(&frames[0]);
        }
        break;
    case 2:
        msg->msg_id = GTL_MSG_WORD_LAYOUT;
        word = true;
        break;
    case 3:
        msg->msg_id = 0;
        word = false;
        break;
    default:
        UT_ErrorLog(TETH, "Invalid Message from MSP\r\n");
        // The FIFO is a separate allocation and has to go before the message that points to it.
        std::free(msg->fifo);
        std::free(msg);
        return;
    }

    // Frames one after the other; nothing is written past the FIFO.
    uint32_t off = 0;
    for (uint32_t i = 0; i < count && off < len; i++) {
        const SCsmeFrame& f = frames[i];
        uint8_t hdr[6];
        if (word) {
            // Same byte order as TETH_Write reads: the word layout has length and type first in
            // each pair, the byte layout index and class.
            hdr[0] = f.length;
            hdr[1] = f.index;
            hdr[2] = f.cmdtype;
            hdr[3] = f.cmdclass;
        } else {
            hdr[0] = f.index;
            hdr[1] = f.length;
            hdr[2] = f.cmdclass;
            hdr[3] = f.cmdtype;
        }
        hdr[4] = f.fcode[0];
        hdr[5] = f.fcode[1];
        // A frame fills its own place: its length taken up to a multiple
        // of 4 (a byte-layout answer: the whole FIFO).
        uint32_t step = byte_resp ? len : round4(f.length);
        uint32_t room = len - off;
        // With len 24 and frames of length 10 and 8, the first gets bytes 0 to 11 and the second
        // 12 to 19; the last four stay zero.
        if (step != 0 && step < room) room = step;
        // A frame length of 1 to 4 leaves a place of only 4 bytes, so the header may be cut too.
        std::memcpy(msg->fifo + off, hdr, room < 6 ? room : 6);
        uint32_t n = csme_le16(f.count);
        if (n > CSME_MAX_PARAMS) n = CSME_MAX_PARAMS;
        uint32_t pbytes = 2 * n;
        // The frame's count can claim more than its length allows; the smaller of the two is
        // copied, so the next frame's place is not overwritten.
        if (room > 6) std::memcpy(msg->fifo + off + 6, f.params, pbytes < room - 6 ? pbytes : room - 6);
        // A frame of length 0 may use all the room left, and since the offset could not advance,
        // it ends the loop.
        if (step == 0) break;
        off += step;
    }
    UT_Log(TETH, 1, "TETH_RcvHandler : Rcv Messge:\r\n");
    printMessage(msg);
    // Runs on the receive thread, so a slow callback delays further messages. Message and FIFO are
    // freed as soon as it returns; it must copy what it wants to keep and must not free them.
    if (gtl_read_cb) gtl_read_cb(dev_id, msg);
    std::free(msg->fifo);
    std::free(msg);
}
