// What a misbehaving DSP sends: records of frames on the DSP link, taken
// by the DSP library's receive handler as its receive thread takes them
// (frame counts and lengths, byte-layout answers, multi-frame messages),
// then answers and events through the inbound dispatch (event decoding,
// fax tones, recorded voice, memory-full and link reports).
//
// The library runs against the simulated DSP with device 0 open and a
// connection on DSP channel 3, as the DSP library tests set it up; the
// inputs come in on a connection of their own, from the device's MAC.
// Input: a byte of choices (bits 0-3: frames, 1 to 11; bit 4: the DSP
// channel of the address is taken from the input, else 3; bit 5: the
// record comes from an unknown MAC), then per frame a byte count (2 bytes)
// and that many bytes of the frame; the rest of each frame is zero.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "VAPI/common/dmgr/dmgr.h"
#include "VAPI/common/vapi/vapi.h"
#include "VAPI/common/vapi/vcore.h"
#include "VAPI/csme/csme_wire.h"
#include "VAPI/csme/teth.h"
#include "fuzz/support/fuzz_board.h"
#include "plat/csme.h"
#include "hosted/dspsim/dspsim.h"
#include "plat/plat.h"

namespace {
DspSim* g_sim = nullptr;
int g_rx[2] = {-1, -1};
constexpr uint16_t kChannel = 3;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "dsp_inbound set-up: %s\n", what);
    std::exit(1);
}

bool wait_for(bool (*cond)(void)) {
    for (int i = 0; i < 5000; i++) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

void link_up(void) {
    const char* ip = "/usr/sbin/ip";
    const char* add[] = {ip, "link", "add", "eth1", "type", "veth", "peer", "name", "dsp0", nullptr};
    const char* up1[] = {ip, "link", "set", "eth1", "up", nullptr};
    const char* up2[] = {ip, "link", "set", "dsp0", "up", nullptr};
    if (plat_run(add) != 0) fail("ip link add eth1");
    plat_run(up1);
    plat_run(up2);
}
}  // namespace

void fuzz_target_init(void) {
    link_up();
    g_sim = new DspSim();
    std::string err;
    if (!g_sim->start(&err)) fail(err.c_str());
    if (VAPI_Init() != 0) fail("VAPI_Init");
    if (!wait_for([] { return g_sim->connected(); })) fail("no DSP connection");
    if (VAPI_OpenDevice(0, nullptr) != 0) fail("VAPI_OpenDevice");
    SVapiDevice* dev = DMGR_GetDevice(0);
    if (dev == nullptr) fail("no device 0");
    SChnl t{};
    t.uiConnId = 103;
    t.usConnType = VAPI_CONN_VOIP;
    t.usTimeslot = 5;
    SVoIPParams* p = static_cast<SVoIPParams*>(std::calloc(1, sizeof(SVoIPParams)));
    *p = stVoipDefaultParams_g;
    t.pvConnParams = p;
    if (VCORE_InitChannel(dev, kChannel, &t) == nullptr) fail("VCORE_InitChannel");
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, g_rx) != 0) fail("socketpair");
    int big = 1 << 20;
    setsockopt(g_rx[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzBytes in(data, size);
    uint8_t choice = in.u8();
    uint32_t frames = (choice & 0x0F) % CSME_MAX_FRAMES + 1;
    SCsmeSockAddr addr{};
    addr.family = 27;
    addr.proto[0] = 0x88;
    addr.proto[1] = 0x9B;
    addr.kind = 1;
    addr.channel = (choice & 0x10) ? in.u16() : kChannel;
    std::memcpy(addr.src_mac, DspSim::kDefaultMac.data(), 6);
    if (choice & 0x20) addr.src_mac[5] ^= 0x55;

    static std::vector<uint8_t> rec;
    rec.assign(sizeof(CsmeHostedHdr) + sizeof addr + frames * CSME_FRAME_SIZE, 0);
    CsmeHostedHdr h{CSME_REC_FRAMES, frames};
    std::memcpy(rec.data(), &h, sizeof h);
    std::memcpy(rec.data() + sizeof h, &addr, sizeof addr);
    for (uint32_t f = 0; f < frames; f++) {
        size_t want = in.u16() % (CSME_FRAME_SIZE + 1);
        in.take(rec.data() + sizeof h + sizeof addr + f * CSME_FRAME_SIZE, want);
    }
    if (send(g_rx[1], rec.data(), rec.size(), 0) != static_cast<ssize_t>(rec.size())) return 0;
    TETH_RcvHandler(g_rx[0]);
    return 0;
}
