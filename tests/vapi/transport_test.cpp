// Transport layer and CSME adapter against the simulated DSP: enumeration,
// device operations and their codes, frames in both directions, drops.
#include <gtest/gtest.h>
#include <net/if.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "VAPI/common/gtl/gtl.h"
#include "VAPI/csme/teth.h"
#include "hosted/dspsim/dspsim.h"
#include "tests/vapi/vapi_support.h"

namespace {

// One delivered message as read_cb saw it. The FIFO bytes are copied into the vector, so a test
// can look at them long after the callback has returned, and the thread id tells which thread made
// the call.
struct Got {
    uint32_t dev;
    uint16_t msg_id, param1, param2;
    std::vector<uint8_t> fifo;
    std::thread::id thread;
};

// Guards g_got, which the delivery callback fills while the test thread polls it.
std::mutex g_m;
std::vector<Got> g_got;

// Runs once per delivered message. The copy is built before the lock is taken, so the lock covers
// only the append. Tests index g_got by arrival order.
void read_cb(uint32_t dev, SGtlMsg* m) {
    Got g{dev, m->msg_id, m->param1, m->param2, std::vector<uint8_t>(m->fifo, m->fifo + m->fifo_size),
          std::this_thread::get_id()};
    std::lock_guard<std::mutex> l(g_m);
    g_got.push_back(std::move(g));
}

size_t got_count() {
    std::lock_guard<std::mutex> l(g_m);
    return g_got.size();
}

// Returns a copy made under the lock, since a later push_back may move the elements. An index past
// the end throws.
Got got_at(size_t i) {
    std::lock_guard<std::mutex> l(g_m);
    return g_got.at(i);
}

// One command for word_fifo. The length counts six header bytes plus the parameters without fill:
// 10 is two words, 14 is four.
struct Cmd {
    uint8_t length, index, type, cls;
    uint16_t fcode;
    std::vector<uint16_t> params;  // as many words as the length holds, fill included
};

// A word-layout FIFO with its zero trailer.
std::vector<uint8_t> word_fifo(const std::vector<Cmd>& cmds) {
    std::vector<uint8_t> f;
    for (const Cmd& c : cmds) {
        size_t at = f.size();
        // The mark is four zero bytes, and commands listed after it are still written, which lets
        // a test put a command behind the end.
        if (c.length == 0) {  // an end mark inside the FIFO
            f.resize(at + 4, 0);
            continue;
        }
        // Each command takes a multiple of four bytes while its length byte keeps the unpadded
        // value: 10 takes 12 bytes, 12 takes 12, 14 takes 16.
        f.resize(at + ((c.length + 3u) & ~3u), 0);
        f[at] = c.length;
        f[at + 1] = c.index;
        f[at + 2] = c.type;
        f[at + 3] = c.cls;
        fifo_put16(&f[at + 4], c.fcode);
        // The bound is the padded size, so the fill word can be set too: length 10 has room for
        // words 0 to 2, the last ending at byte 11. Words beyond that are ignored.
        for (size_t i = 0; i < c.params.size() && 6 + 2 * i + 1 < f.size() - at; i++)
            fifo_put16(&f[at + 6 + 2 * i], c.params[i]);
    }
    // The trailer is four zero bytes, so a single 10-byte command makes a FIFO of 12 + 4 = 16
    // bytes.
    f.resize(f.size() + 4, 0);
    return f;
}

// The message only points into `fifo`, so the vector must outlive the write and must not be
// resized in between.
SGtlMsg word_msg(std::vector<uint8_t>& fifo, uint16_t chnl) {
    SGtlMsg m{};
    m.msg_id = GTL_MSG_WORD_LAYOUT | GTL_MSG_VALID;
    m.param1 = static_cast<uint16_t>(fifo.size());
    m.param2 = chnl;
    m.fifo_size = static_cast<uint32_t>(fifo.size());
    m.fifo = fifo.data();
    return m;
}

bool eth1_mac(uint8_t* mac) { return TETH_GetInterfaceMac("eth1", mac) == 0; }

const uint8_t kDspMac[6] = {0x00, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E};

}  // namespace

// Gives each test a started transport with the simulator connected and no device open. Tests call
// open0 when they need device 0.
class Transport : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string err;
        ASSERT_TRUE(vapi_ensure_eth1(&err)) << err;
    }
    void SetUp() override {
        {
            std::lock_guard<std::mutex> l(g_m);
            // The list is global and still holds the previous test's messages. It is emptied
            // before GTL_Init, so nothing delivered in this test can be lost.
            g_got.clear();
        }
        ASSERT_EQ(UT_Init(), 0);
        std::string err;
        // The simulator has to listen before GTL_Init, which fails with TETH_ERR_SOCKET when
        // nobody does.
        ASSERT_TRUE(sim.start(&err)) << err;
        ASSERT_EQ(GTL_Init(read_cb), 0);
        ASSERT_TRUE(wait_until([&] { return sim.connected(); }));
    }
    // Return codes are ignored because a test may have closed the device or shut the layer down
    // already. The simulator stops last, after its client has gone.
    void TearDown() override {
        GTL_Close(0);  // the library closes its devices before the transport stops
        GTL_Shutdown();
        sim.stop();
        UT_Close();
    }
    // Opens device 0 and waits until the DSP knows its target.
    void open0() {
        // A failed ASSERT in here leaves only this helper, and the calling test carries on.
        ASSERT_EQ(GTL_Open(0), 0);
        ASSERT_TRUE(wait_until([&] { return !sim.targets().empty(); }));
    }
    DspSim sim;
};

TEST_F(Transport, EnumerationAndQuery) {
    uint8_t mac[6];
    ASSERT_TRUE(eth1_mac(mac));
    SCsmeItfData itf{};
    SGtlItfInfo info{};
    // The caller supplies the storage for the adapter's part of the answer, and the query fills it
    // through this pointer.
    info.itf_data = &itf;
    ASSERT_EQ(GTL_QueryInterface(0, &info), 0);
    EXPECT_EQ(info.itf_type, 0);
    EXPECT_EQ(info.boot_flag, 0);
    EXPECT_EQ(info.dev_type, 0);
    EXPECT_EQ(info.max_channels, 400);
    EXPECT_EQ(std::memcmp(itf.dsp_mac, kDspMac, 6), 0);
    EXPECT_EQ(std::memcmp(itf.host_mac, mac, 6), 0);
    EXPECT_STREQ(itf.itf_name, "eth1");
    EXPECT_EQ(itf.ack_required, 1u);
    // No eth0 in this namespace: devices 1 to 9 keep the stored host MAC.
    const uint8_t kDefaultHost[6] = {0x00, 0x00, 0x0A, 0x01, 0xB7, 0xDA};
    // Starts at 1 because device 0 sits on eth1 and has that interface's real MAC. The last DSP
    // MAC byte follows the device number: 0x56 for device 1, 0x5E for device 9.
    for (int d = 1; d < GTL_ENUM_ROWS; d++) {
        EXPECT_EQ(std::memcmp(astCSMEUserData[d].host_mac, kDefaultHost, 6), 0) << d;
        EXPECT_EQ(astCSMEUserData[d].dsp_mac[5], 0x55 + d) << d;
    }
    EXPECT_EQ(GTL_QueryInterface(0, nullptr), GTL_ERR_NULL);
    EXPECT_EQ(GTL_QueryInterface(12, &info), GTL_ERR_DEV_NOT_FOUND);
    EXPECT_EQ(GTL_Init(read_cb), GTL_ERR_ALREADY_INIT);
    EXPECT_EQ(GTL_QueryInterface(0, &info), 0);  // still initialised
}

// Walks device 0 through never opened, open, closed and layer shut down, and checks the code each
// operation gives in each state.
TEST_F(Transport, DeviceOperationCodes) {
    std::vector<uint8_t> fifo = word_fifo({{10, 0, 0, 6, 0x0011, {0, 1}}});
    SGtlMsg m = word_msg(fifo, SUPV_CHANNEL);
    // The message itself is well formed, so the state of the device alone decides the result.
    EXPECT_EQ(GTL_Write(3, &m), GTL_ERR_NOT_OPEN);       // enumerated, never opened
    EXPECT_EQ(GTL_Write(12, &m), GTL_ERR_DEV_NOT_FOUND);  // not enumerated
    EXPECT_EQ(GTL_Write(0, nullptr), GTL_ERR_NULL);
    EXPECT_EQ(GTL_Open(12), GTL_ERR_DEV_NOT_FOUND);
    EXPECT_EQ(GTL_Close(0), GTL_ERR_NOT_OPEN);
    open0();
    EXPECT_EQ(GTL_Open(0), GTL_ERR_ALREADY_OPEN);
    EXPECT_EQ(GTL_Reset(0), 0);
    EXPECT_EQ(GTL_Reset(3), 0);  // need not be open
    // A word-layout id with a null FIFO of size 0. Device 0 is open here, so the call gets past
    // the device checks and reaches the adapter.
    SGtlMsg nofifo{};
    nofifo.msg_id = 3;
    EXPECT_EQ(GTL_Write(0, &nofifo), GTL_ERR_ADAPTER);  // the adapter refuses it
    EXPECT_EQ(GTL_Close(0), 0);
    EXPECT_EQ(GTL_Close(0), GTL_ERR_NOT_OPEN);
    EXPECT_EQ(GTL_Write(0, &m), GTL_ERR_NOT_OPEN);
    EXPECT_EQ(GTL_Shutdown(), 0);
    EXPECT_EQ(GTL_Open(0), GTL_ERR_NOT_INIT);
    EXPECT_EQ(GTL_Write(0, &m), GTL_ERR_NOT_INIT);
    EXPECT_EQ(GTL_Close(0), GTL_ERR_NOT_INIT);
    EXPECT_EQ(GTL_Reset(0), GTL_ERR_NOT_INIT);
    // The initialisation check comes before the null check: the same arguments give GTL_ERR_NULL
    // while the layer is up.
    EXPECT_EQ(GTL_QueryInterface(0, nullptr), GTL_ERR_NOT_INIT);
    EXPECT_EQ(GTL_Shutdown(), GTL_ERR_NOT_INIT);
    // Starts again after a stop.
    ASSERT_EQ(GTL_Init(read_cb), 0);
    // The simulator ran on throughout; only the library side was stopped and started.
    open0();
}

// Follows one command from GTL_Write to the DSP and its answer back to the callback, then looks at
// the address and channel used on the way out.
TEST_F(Transport, CommandRoundTripOnReceiveThread) {
    open0();
    uint8_t mac[6];
    ASSERT_TRUE(eth1_mac(mac));
    SCsmeTargetOpt t = sim.targets().front();
    EXPECT_EQ(std::memcmp(t.dsp_mac, kDspMac, 6), 0);
    EXPECT_EQ(t.ifindex, if_nametoindex("eth1"));
    // The target option is the inverse of the ack_required flag, which is 1 for this device.
    EXPECT_EQ(t.no_ack, 0);  // the device wants acknowledgements

    // Create channel: class 6, type 0, fcode 0x0010, w0 0, type 2, timeslot 7.
    std::vector<uint8_t> fifo = word_fifo({{12, 5, 0, 6, 0x0010, {0, 2, 7}}});
    // Six header bytes and three words make exactly 12, so there is no fill and the FIFO is 12 + 4
    // = 16 bytes.
    SGtlMsg m = word_msg(fifo, SUPV_CHANNEL);
    ASSERT_EQ(GTL_Write(0, &m), 0);
    ASSERT_TRUE(wait_until([] { return got_count() == 1; }));
    Got g = got_at(0);
    EXPECT_EQ(g.dev, 0u);
    // Delivery happens on a thread other than the writer's, which is why the callback's data needs
    // a lock.
    EXPECT_NE(g.thread, std::this_thread::get_id());
    EXPECT_EQ(g.msg_id, 3);
    EXPECT_EQ(g.param2, SUPV_CHANNEL);
    // An answer of one frame comes without the four-byte trailer: only its padded length counts.
    ASSERT_EQ(g.fifo.size(), 12u);
    EXPECT_EQ(g.fifo[0], 12);  // length
    EXPECT_EQ(g.fifo[1], 5);   // index echoed
    EXPECT_EQ(g.fifo[2], 2);   // response
    EXPECT_EQ(g.fifo[3], 6);
    EXPECT_EQ(fifo_get16(&g.fifo[4]), 0x0010);
    // Parameter words start at offset 6, so offset 8 is the second word and offset 10 the third.
    EXPECT_EQ(fifo_get16(&g.fifo[8]), 0);   // status
    EXPECT_EQ(fifo_get16(&g.fifo[10]), 0);  // the new channel id
    EXPECT_TRUE(sim.channel(0).exists);
    EXPECT_EQ(sim.channel(0).timeslot, 7);

    // What went on the wire.
    DspSimMsg w = sim.received().at(0);
    EXPECT_EQ(w.addr.family, 27);
    EXPECT_EQ(w.addr.proto[0], 0x88);
    EXPECT_EQ(w.addr.proto[1], 0x9B);
    EXPECT_EQ(w.addr.ifindex, if_nametoindex("eth1"));
    EXPECT_EQ(std::memcmp(w.addr.dst_mac, kDspMac, 6), 0);
    EXPECT_EQ(std::memcmp(w.addr.src_mac, mac, 6), 0);
    EXPECT_EQ(w.addr.kind, 1);
    // The channel travels in the address, taken from the message's param2, and not in the frame.
    EXPECT_EQ(w.addr.channel, SUPV_CHANNEL);

    // A scripted failure status comes back in the status word.
    sim.set_status(0x0011, 0x21);
    std::vector<uint8_t> f2 = word_fifo({{10, 6, 0, 6, 0x0011, {0, 0}}});
    SGtlMsg m2 = word_msg(f2, SUPV_CHANNEL);
    // The write still returns 0: its result covers the sending only, and the DSP's refusal arrives
    // later in the answer.
    ASSERT_EQ(GTL_Write(0, &m2), 0);
    ASSERT_TRUE(wait_until([] { return got_count() == 2; }));
    EXPECT_EQ(fifo_get16(&got_at(1).fifo[8]), 0x21);
}

// Four threads write 40 commands each to the same open device, and all 160 must be answered.
TEST_F(Transport, ConcurrentWritersAllAnswered) {
    open0();
    constexpr int kThreads = 4, kEach = 40;
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([t] {
            for (int i = 0; i < kEach; i++) {
                std::vector<uint8_t> fifo =
                    word_fifo({{10, static_cast<uint8_t>(1 + i), 0, 2, 0x8005, {0, static_cast<uint16_t>(t)}}});
                // The thread number serves as the channel. Answers carry the channel of their
                // command, so they can be counted per writer.
                SGtlMsg m = word_msg(fifo, static_cast<uint16_t>(t));
                EXPECT_EQ(GTL_Write(0, &m), 0);
            }
        });
    for (auto& t : ts) t.join();
    ASSERT_TRUE(wait_until([] { return got_count() == kThreads * kEach; }));
    int per[kThreads] = {0};
    // Answers of different threads may arrive in any mix, so only the totals per channel are
    // compared.
    for (size_t i = 0; i < got_count(); i++) per[got_at(i).param2]++;
    for (int c : per) EXPECT_EQ(c, kEach);
}

TEST_F(Transport, WordLayoutFrames) {
    open0();
    // The parameter count comes from the padded size, (padded - 6) / 2: length 10 gives (12 - 6) /
    // 2 = 3, length 14 gives (16 - 6) / 2 = 5, and length 12 gives 3.
    struct Case {
        std::vector<Cmd> cmds;
        std::vector<std::pair<uint8_t, uint16_t>> frames;  // length byte, parameter count
    } cases[] = {
        {{{10, 0, 0, 6, 0x0011, {0x1111, 0x2222}}}, {{10, 3}}},
        {{{10, 0, 0, 2, 0x8001, {1, 2}}, {14, 0, 0, 2, 0x8002, {1, 2, 3, 4}}, {12, 0, 0, 2, 0x8003, {1, 2, 3}}},
         {{10, 3}, {14, 5}, {12, 3}}},
        {{{10, 0, 0, 2, 0x8001, {1, 2}}, {14, 0, 0, 2, 0x8002, {1, 2, 3, 4}}, {0, 0, 0, 0, 0, {}},
          {12, 0, 0, 2, 0x8003, {1, 2, 3}}},
         {{10, 3}, {14, 5}}},
    };
    size_t seen = 0;
    for (auto& c : cases) {
        std::vector<uint8_t> fifo = word_fifo(c.cmds);
        SGtlMsg m = word_msg(fifo, 3);
        ASSERT_EQ(GTL_Write(0, &m), 0);
        // Counts messages, not frames: all commands of one write travel together in one message.
        ASSERT_TRUE(sim.wait_received(++seen, kTestWaitMs));
        DspSimMsg w = sim.received().back();
        // In the third case the end mark stops the reading, so the 12-byte command behind it is
        // not sent and two frames remain of the four entries.
        ASSERT_EQ(w.frames.size(), c.frames.size());
        EXPECT_EQ(w.addr.channel, 3);
        for (size_t i = 0; i < c.frames.size(); i++) {
            EXPECT_EQ(w.frames[i].length, c.frames[i].first);
            EXPECT_EQ(w.frames[i].params.size(), c.frames[i].second);
            EXPECT_EQ(w.frames[i].fcode, c.cmds[i].fcode);
            EXPECT_EQ(w.frames[i].cmdclass, c.cmds[i].cls);
        }
    }
    // The fill word of a 10-byte command goes out as a zero third parameter.
    DspSimMsg first = sim.received().at(0);
    EXPECT_EQ(first.frames[0].params, (std::vector<uint16_t>{0x1111, 0x2222, 0}));
}

TEST_F(Transport, ByteLayoutFramesAndMassAssign) {
    open0();
    // index, length, class, type, fcode (as is), parameters most significant byte first.
    std::vector<uint8_t> fifo = {9, 0, 6, 0x1B, 0x34, 0x12, 0xAB, 0xCD, 0x01, 0x02};
    // Without GTL_MSG_WORD_LAYOUT in the id the FIFO is read in byte layout and holds one command.
    SGtlMsg m{};
    m.msg_id = GTL_MSG_VALID;
    m.fifo = fifo.data();
    m.fifo_size = m.param1 = static_cast<uint16_t>(fifo.size());
    m.param2 = SUPV_CHANNEL;
    ASSERT_EQ(GTL_Write(0, &m), 0);
    // The message still points at this vector, so changing the byte is enough to turn the second
    // write into another command.
    fifo[3] = 0;  // an ordinary command
    ASSERT_EQ(GTL_Write(0, &m), 0);
    ASSERT_TRUE(sim.wait_received(2, kTestWaitMs));
    auto r = sim.received();
    const uint8_t kBcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // Class 6 with type 0x1B goes to the broadcast address. The same command with type 0 goes to
    // the MAC of device 0.
    EXPECT_EQ(std::memcmp(r[0].addr.dst_mac, kBcast, 6), 0);
    EXPECT_EQ(std::memcmp(r[1].addr.dst_mac, kDspMac, 6), 0);
    ASSERT_EQ(r[0].frames.size(), 1u);
    const DspSimFrame& f = r[0].frames[0];
    EXPECT_EQ(f.index, 9);
    // The length byte goes out as given. The number of parameters comes from the FIFO size
    // instead: (10 - 6) / 2 = 2.
    EXPECT_EQ(f.length, 0);
    EXPECT_EQ(f.cmdclass, 6);
    EXPECT_EQ(f.cmdtype, 0x1B);
    // The two byte orders differ: 34 12 is read low byte first as 0x1234, while AB CD is read high
    // byte first as 0xABCD.
    EXPECT_EQ(f.fcode, 0x1234);
    EXPECT_EQ(f.params, (std::vector<uint16_t>{0xABCD, 0x0102}));
}

// Checks both sides of each limit: what is just too large or too short is refused by the adapter,
// and the largest sizes still go.
TEST_F(Transport, MessagesThatDoNotFitFramesAreRefused) {
    open0();
    std::vector<Cmd> twelve(12, Cmd{10, 0, 0, 2, 0x8001, {0, 0}});
    std::vector<std::vector<uint8_t>> word = {
        word_fifo(twelve),                           // more than 11 commands
        word_fifo({{0, 0, 0, 0, 0, {}}}),            // first length byte 0
        {14, 0, 0, 2, 0x01, 0x80, 0, 0, 0, 0},       // longer than the FIFO
    };
    for (auto& f : word) {
        SGtlMsg m = word_msg(f, 1);
        EXPECT_EQ(GTL_Write(0, &m), GTL_ERR_ADAPTER);
    }
    // Five bytes are less than the six-byte header, and 1508 bytes would hold (1508 - 6) / 2 = 751
    // parameters.
    for (size_t size : {size_t{5}, size_t{1508}}) {  // byte layout: 750 parameters at most
        std::vector<uint8_t> f(size, 0);
        SGtlMsg m{};
        m.msg_id = GTL_MSG_VALID;
        m.fifo = f.data();
        m.fifo_size = static_cast<uint32_t>(size);
        EXPECT_EQ(GTL_Write(0, &m), GTL_ERR_ADAPTER) << size;
    }
    // Eleven commands and a 1506-byte byte-layout command still go.
    std::vector<uint8_t> eleven = word_fifo(std::vector<Cmd>(11, Cmd{10, 0, 0, 2, 0x8001, {0, 0}}));
    SGtlMsg m = word_msg(eleven, 1);
    EXPECT_EQ(GTL_Write(0, &m), 0);
    std::vector<uint8_t> big(1506, 0);
    SGtlMsg mb{};
    mb.msg_id = GTL_MSG_VALID;
    mb.fifo = big.data();
    mb.fifo_size = 1506;
    EXPECT_EQ(GTL_Write(0, &mb), 0);
    ASSERT_TRUE(sim.wait_received(2, kTestWaitMs));
    auto r = sim.received();
    // Just the two accepted messages arrived, so none of the refused ones put anything on the
    // wire.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].frames.size(), 11u);
    EXPECT_EQ(r[1].frames[0].params.size(), 750u);
}

TEST_F(Transport, ReceivedFramesBecomeMessages) {
    open0();
    // Builds a frame as the DSP would send it. The index is 4 in each, so the checks below can
    // find it in either layout.
    auto frame = [](uint8_t len, uint8_t cls, uint8_t type, uint16_t fcode, std::vector<uint16_t> p) {
        DspSimFrame f;
        f.index = 4;
        f.length = len;
        f.cmdclass = cls;
        f.cmdtype = type;
        f.fcode = fcode;
        f.params = std::move(p);
        return f;
    };
    // The kind and the first frame's length byte decide the message id: kind 1 gives 2 for length
    // 0 and 3 otherwise, kind 2 gives 1, kind 3 gives 0. Sizes are 6 + 5 * 2 = 16 for the
    // byte-layout answer, 10 padded to 12 for one frame, and 12 + 16 + 4 = 32 for two, where the
    // trailer is counted.
    struct Case {
        uint16_t kind;
        std::vector<DspSimFrame> frames;
        uint16_t msg_id;
        size_t fifo_size;
    } cases[] = {
        {1, {frame(0, 4, 2, 0x0100, {1, 2, 3, 4, 5})}, 2, 16},     // byte-layout answer
        {1, {frame(10, 2, 3, 0x8010, {0, 7})}, 3, 12},             // one word-layout frame
        {1, {frame(12, 2, 2, 0x8001, {0, 0, 9}), frame(14, 2, 2, 0x8002, {0, 0, 1, 2})}, 3, 32},
        {2, {frame(10, 2, 3, 0x8010, {0, 7})}, 1, 12},
        {3, {frame(10, 2, 3, 0x8010, {0, 7})}, 0, 12},
    };
    size_t n = 0;
    for (auto& c : cases) {
        ASSERT_TRUE(sim.send_raw(sim.dsp_addr(5, c.kind), c.frames));
        ASSERT_TRUE(wait_until([&] { return got_count() == n + 1; }));
        // From here on n is the number of messages seen, so failure texts count the cases from 1.
        Got g = got_at(n++);
        EXPECT_EQ(g.msg_id, c.msg_id) << n;
        EXPECT_EQ(g.fifo.size(), c.fifo_size) << n;
        EXPECT_EQ(g.param1, c.fifo_size) << n;
        EXPECT_EQ(g.param2, 5) << n;
        // An odd id means word layout, with the header order length, index, type, class. An even
        // id means index, length, class, type.
        if (g.msg_id & 1) {
            EXPECT_EQ(g.fifo[0], c.frames[0].length);
            EXPECT_EQ(g.fifo[1], 4);
            EXPECT_EQ(g.fifo[2], c.frames[0].cmdtype);
            EXPECT_EQ(g.fifo[3], c.frames[0].cmdclass);
        } else {
            EXPECT_EQ(g.fifo[0], 4);
            EXPECT_EQ(g.fifo[2], c.frames[0].cmdclass);
            EXPECT_EQ(g.fifo[3], c.frames[0].cmdtype);
        }
        // The fcode sits at offset 4 in both layouts.
        EXPECT_EQ(fifo_get16(&g.fifo[4]), c.frames[0].fcode);
    }
    Got two = got_at(2);
    EXPECT_EQ(fifo_get16(&two.fifo[10]), 9);
    EXPECT_EQ(two.fifo[12], 14);  // second command at offset 12
    EXPECT_EQ(fifo_get16(&two.fifo[12 + 4]), 0x8002);
    // Offsets inside the second command count from its own start: 12 + 10 is its third parameter.
    EXPECT_EQ(fifo_get16(&two.fifo[12 + 10]), 1);
    Got byte = got_at(0);
    EXPECT_EQ(fifo_get16(&byte.fifo[6]), 1);
    // Five words from offset 6 onwards put the last one at 6 + 4 * 2 = 14.
    EXPECT_EQ(fifo_get16(&byte.fifo[14]), 5);
}

// Sends four messages that must vanish, one odd message that must be delivered within bounds, and
// an ordinary one that marks the end.
TEST_F(Transport, UndeliverableMessagesAreDropped) {
    open0();
    DspSimFrame f;
    f.length = 10;
    f.cmdclass = 2;
    f.cmdtype = 3;
    f.fcode = 0x8010;
    f.params = {0, 1};
    StdoutCapture cap;
    cap.start();
    SCsmeSockAddr stranger = sim.dsp_addr(1);
    // Flipping one bit gives a source MAC that belongs to no device. The receiver finds the device
    // by this address.
    stranger.src_mac[5] ^= 0x40;
    ASSERT_TRUE(sim.send_raw(stranger, {f}));              // MAC of no device
    ASSERT_TRUE(sim.send_raw(sim.dsp_addr(1, 4), {f}));    // kind 4
    ASSERT_TRUE(sim.send_raw(sim.dsp_addr(1), {}));        // no frame
    ASSERT_TRUE(sim.send_garbage({1, 2, 3, 4, 5, 6, 7}));  // not a record
    // Huge parameter count and length 0: stays within the FIFO.
    DspSimFrame bad = f;
    // With length 0 the frame adds nothing to the FIFO size, however many parameters it claims.
    // The ordinary frame behind it still needs 12 bytes.
    bad.length = 0;
    bad.params.assign(CSME_MAX_PARAMS, 0xEEEE);
    ASSERT_TRUE(sim.send_raw(sim.dsp_addr(1), {bad, f}));
    f.params = {0, 2};
    ASSERT_TRUE(sim.send_raw(sim.dsp_addr(1), {f}));  // delivered after the others
    // Once the last message has arrived, the earlier ones have been dealt with too, so no fixed
    // delay is needed to show that they were dropped.
    ASSERT_TRUE(wait_until([] { return got_count() >= 2; }));
    // Ends the capture before the checks, so that their failure texts go to the real output.
    std::string out = cap.stop();
    EXPECT_NE(out.find("TETH_RcvHandler : Unable to lookup device MAC \r\n"), std::string::npos);
    EXPECT_NE(out.find("Invalid Message from MSP\r\n"), std::string::npos);
    ASSERT_EQ(got_count(), 2u);
    Got odd = got_at(0);
    EXPECT_EQ(odd.fifo.size(), 16u);  // 0 + 12 + 4
    Got last = got_at(1);
    // The second parameter is 2 only in the final message; the earlier ones carried 1.
    EXPECT_EQ(fifo_get16(&last.fifo[8]), 2);
}

TEST_F(Transport, EventsVoiceAndPlayedFrames) {
    open0();
    // A channel on timeslot 3, recording.
    std::vector<uint8_t> fifo = word_fifo({{12, 1, 0, 6, 0x0010, {0, 2, 3}}});
    SGtlMsg m = word_msg(fifo, SUPV_CHANNEL);
    ASSERT_EQ(GTL_Write(0, &m), 0);
    ASSERT_TRUE(wait_until([] { return got_count() == 1; }));
    // The channel id is taken from the create answer and not assumed.
    uint16_t ch = fifo_get16(&got_at(0).fifo[10]);
    sim.set_recording(ch, true);
    std::vector<uint8_t> voice(200);
    for (size_t i = 0; i < voice.size(); i++) voice[i] = static_cast<uint8_t>(i);
    // Voice is cut into pieces of at most 160 bytes, so 200 bytes make two messages, 160 and 40.
    // The return value is the number of messages sent.
    EXPECT_EQ(sim.inject_voice(3, voice), 2);
    EXPECT_EQ(sim.inject_voice(4, voice), 0);  // nobody records timeslot 4
    ASSERT_TRUE(sim.send_memory_full());
    ASSERT_TRUE(sim.send_link_state(true));
    // One create answer, two voice pieces, one memory-full event and one link-state event.
    ASSERT_TRUE(wait_until([] { return got_count() == 5; }));
    Got v1 = got_at(1), v2 = got_at(2), mf = got_at(3), ls = got_at(4);
    EXPECT_EQ(v1.param2, ch);
    EXPECT_EQ(fifo_get16(&v1.fifo[4]), 0x9403);
    EXPECT_EQ(fifo_get16(&v1.fifo[18]), 160);
    EXPECT_EQ(v1.fifo[20], 0);
    EXPECT_EQ(v1.fifo[21], 1);
    EXPECT_EQ(fifo_get16(&v2.fifo[18]), 40);
    // Payload starts at offset 20 and each voice byte equals its position, so the second piece
    // begins with 160.
    EXPECT_EQ(v2.fifo[20], 160);
    EXPECT_EQ(fifo_get16(&mf.fifo[2]), 0xC175);
    EXPECT_EQ(fifo_get16(&ls.fifo[4]), 0x9333);
    EXPECT_EQ(fifo_get16(&ls.fifo[8]), 1);

    // Voice on and a play piece on the channel; an indication gets no answer.
    std::vector<uint8_t> f2 = word_fifo({{10, 2, 0, 2, 0x8000, {0, 1}}});
    SGtlMsg m2 = word_msg(f2, ch);
    ASSERT_EQ(GTL_Write(0, &m2), 0);
    std::vector<uint8_t> f3 = word_fifo({{12, 3, 0, 2, 0x9403, {0, 0xBEEF, 0x1234}}});
    SGtlMsg m3 = word_msg(f3, ch);
    ASSERT_EQ(GTL_Write(0, &m3), 0);
    // Type 5 makes this an indication. It is played like the piece before it but brings no answer.
    std::vector<uint8_t> f4 = word_fifo({{10, 0, 5, 2, 0x9403, {0, 0}}});
    SGtlMsg m4 = word_msg(f4, ch);
    ASSERT_EQ(GTL_Write(0, &m4), 0);
    // The simulator has taken the create, the voice-on command and both play pieces.
    ASSERT_TRUE(sim.wait_received(4, kTestWaitMs));
    // Five messages from before plus the answers to the voice-on command and the first play piece.
    ASSERT_TRUE(wait_until([] { return got_count() == 7; }));
    EXPECT_TRUE(sim.channel(ch).voice_on);
    auto played = sim.played(ch);
    ASSERT_EQ(played.size(), 2u);
    // The played bytes are the command's parameter words low byte first: 0, 0xBEEF, 0x1234 become
    // 00 00 EF BE 34 12.
    EXPECT_EQ(played[0], (std::vector<uint8_t>{0, 0, 0xEF, 0xBE, 0x34, 0x12}));
    // Another command: its answer comes next, none came for the indication.
    std::vector<uint8_t> f5 = word_fifo({{10, 9, 0, 2, 0x8005, {0, 0}}});
    SGtlMsg m5 = word_msg(f5, ch);
    ASSERT_EQ(GTL_Write(0, &m5), 0);
    ASSERT_TRUE(wait_until([] { return got_count() == 8; }));
    EXPECT_EQ(fifo_get16(&got_at(7).fifo[4]), 0x8005);
}

TEST_F(Transport, ScriptedAnswers) {
    open0();
    // Writes a command (type 0) and a query (type 1) in one message. Only the first carries the
    // given index.
    auto send = [](uint8_t index) {
        std::vector<uint8_t> fifo = word_fifo({{10, index, 0, 2, 0x8001, {0, 0}}, {10, 0, 1, 2, 0x8002, {0, 0}}});
        SGtlMsg m = word_msg(fifo, 2);
        return GTL_Write(0, &m);
    };
    // Scripts are used up in order, one per message, so message 1 gets no answer and message 6,
    // with no script left, gets the normal one.
    sim.script_next({DspSimScript::NoAnswer, 0, -1});
    sim.script_next({DspSimScript::WrongClass, 0, -1});
    sim.script_next({DspSimScript::WrongFcode, 0, -1});
    sim.script_next({DspSimScript::StaleIndex, 0, -1});
    sim.script_next({DspSimScript::Partial, 1, 7});
    for (uint8_t i = 1; i <= 6; i++) ASSERT_EQ(send(i), 0);
    // Six messages went out and the first stays unanswered, which leaves five. The first entry is
    // therefore the answer to index 2.
    ASSERT_TRUE(wait_until([] { return got_count() == 5; }));
    Got wc = got_at(0), wf = got_at(1), st = got_at(2), pa = got_at(3), ok = got_at(4);
    EXPECT_EQ(wc.fifo[1], 2);
    EXPECT_EQ(wc.fifo[3], 6);
    EXPECT_EQ(fifo_get16(&wf.fifo[4]), 0x8002);
    EXPECT_EQ(st.fifo[1], 3);  // answer to index 4 carries 3
    // The message held two commands, but the partial script answers just one, with status 7.
    EXPECT_EQ(pa.fifo.size(), 12u);  // one answer only
    EXPECT_EQ(fifo_get16(&pa.fifo[8]), 7);
    ASSERT_EQ(ok.fifo.size(), 28u);  // 12 + 12 + 4
    EXPECT_EQ(ok.fifo[1], 6);
    EXPECT_EQ(ok.fifo[2], 2);   // command: response
    // The second answer starts at offset 12, so its type byte is at 14.
    EXPECT_EQ(ok.fifo[14], 4);  // query: type 4
}

// Stands outside the fixture because the first start must find no simulator listening.
TEST(TransportStart, RefusedSocketLeavesLayerUninitialised) {
    ASSERT_EQ(UT_Init(), 0);
    StdoutCapture cap;
    cap.start();
    EXPECT_EQ(GTL_Init(read_cb), TETH_ERR_SOCKET);  // no DSP listening
    std::string out = cap.stop();
    EXPECT_NE(out.find("TETH_Init : CSME Start failed\r\n"), std::string::npos);
    EXPECT_NE(out.find("Failed to initialize GTL Adapter\r\n"), std::string::npos);
    // A failed start is undone completely: neither the layer nor the adapter counts as started.
    EXPECT_EQ(GTL_Open(0), GTL_ERR_NOT_INIT);
    EXPECT_EQ(TETH_Shutdown(), TETH_ERR_NOT_STARTED);
    EXPECT_EQ(GTL_Init(nullptr), GTL_ERR_NULL);
    DspSim sim;
    std::string err;
    ASSERT_TRUE(sim.start(&err)) << err;
    // The same call works once the simulator listens, so the failed attempt left nothing in the
    // way.
    EXPECT_EQ(GTL_Init(read_cb), 0);
    // The adapter refuses a second start and bad arguments.
    SGtlAdapterFuncs f{};
    // GTL_Init has already started the adapter, so a direct second start is refused.
    EXPECT_EQ(TETH_Init(read_cb, &f, nullptr, 0), TETH_ERR_STARTED);
    // An interface that does not exist.
    SCsmeItfData itf{};
    std::memcpy(itf.dsp_mac, kDspMac, 6);
    char name[] = "nosuch0";
    itf.itf_name = name;
    void* h = nullptr;
    EXPECT_EQ(TETH_Open(0, &itf, &h, 0), TETH_ERR_ITF);
    // A failed open leaves the caller's handle as it was.
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(TETH_Write(nullptr, nullptr), TETH_ERR_NULL);
    EXPECT_EQ(GTL_Shutdown(), 0);
    sim.stop();
    UT_Close();
}

// Works on the MAC table directly, with no transport or simulator running.
TEST(TethMacTable, BucketsAndDuplicates) {
    SCsmeItfData a{}, b{};
    // The two addresses differ but share a bucket, which the first check confirms, so a lookup has
    // to compare the whole address to tell them apart.
    const uint8_t ma[6] = {0, 0, 0, 1, 0, 2}, mb[6] = {0, 0, 0, 2, 0, 1};
    std::memcpy(a.dsp_mac, ma, 6);
    std::memcpy(b.dsp_mac, mb, 6);
    ASSERT_EQ(TETH_MacBucket(ma), TETH_MacBucket(mb));
    ASSERT_EQ(add_eth_deviceId(&a, 1), 0);
    ASSERT_EQ(add_eth_deviceId(&b, 2), 0);
    // Adding a known MAC again returns 0 but changes nothing: the lookup below still gives device
    // 1, not 7.
    ASSERT_EQ(add_eth_deviceId(&a, 7), 0);  // the MAC keeps its first device
    // A value that belongs to no device here, so a lookup that wrote nothing would be noticed.
    uint32_t id = 99;
    EXPECT_EQ(eth_deviceId_lookup(ma, &id), 0);
    EXPECT_EQ(id, 1u);
    EXPECT_EQ(eth_deviceId_lookup(mb, &id), 0);
    EXPECT_EQ(id, 2u);
    const uint8_t none[6] = {0, 0, 0, 3, 0, 0};
    EXPECT_EQ(eth_deviceId_lookup(none, &id), TETH_ERR_NO_DEVICE);
    // The table outlives the test, so clearing it also keeps these entries away from later tests.
    rem_all_devices();
    EXPECT_EQ(eth_deviceId_lookup(ma, &id), TETH_ERR_NO_DEVICE);
}
