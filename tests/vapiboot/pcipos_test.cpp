// Boot and dump of PCI and POS devices. This system has no transport for
// those interfaces: a fake boot loader takes the messages the library hands
// the transport and answers them on a thread of its own, as a receive
// thread would.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <tuple>

#include "tests/vapiboot/boot_support.h"

namespace {

// Swaps the write function of interface entry 0 for one that queues each fifo, so a boot or dump
// runs against a loader simulated in memory. The loader's thread takes the fifos in order, records
// codes, fills and downloads, and passes its answers to VCORE_GTLReadCallback. The two threads
// share the queue and the records under m_. A test calls as() first, builds the loader for the
// same interface, runs the library call, then compares the records with the expected sequence.
class FakeLoader;
// The static write() has no object of its own and ignores its first argument, so it finds the
// loader here. Only one loader can exist at a time.
FakeLoader* g_loader = nullptr;

class FakeLoader {
public:
    explicit FakeLoader(uint8_t itf) : itf_(itf) {
        g_loader = this;
        saved_ = astItfList[0].funcs->write;
        astItfList[0].funcs->write = write;
        // Started last, in the body: the records declared after thr_ are constructed by then, and
        // the hook is in place.
        thr_ = std::thread([this] { run(); });
    }
    ~FakeLoader() {
        {
            // Set under the mutex, so the thread cannot miss it between testing its condition and
            // going to sleep.
            std::lock_guard<std::mutex> l(m_);
            stop_ = true;
        }
        cv_.notify_all();
        // Joined before the hook and g_loader are reset, as the thread still uses this object.
        thr_.join();
        astItfList[0].funcs->write = saved_;
        g_loader = nullptr;
    }
    std::vector<uint32_t> codes() {
        std::lock_guard<std::mutex> l(m_);
        return codes_;
    }
    std::vector<uint8_t> memory(uint32_t addr, uint32_t len) {
        std::lock_guard<std::mutex> l(m_);
        // Bytes that were never written read as 0.
        std::vector<uint8_t> out(len, 0);
        for (uint32_t i = 0; i < len; i++)
            if (mem_.count(addr + i)) out[i] = mem_[addr + i];
        return out;
    }
    std::vector<std::pair<uint32_t, uint32_t>> downloads() {
        std::lock_guard<std::mutex> l(m_);
        return downloads_;
    }
    // Zero fills (PCI: address, word count, 0) and memory fills (POS:
    // address, byte count, value) in the order taken.
    using Fill = std::tuple<uint32_t, uint32_t, uint32_t>;
    std::vector<Fill> fills() {
        std::lock_guard<std::mutex> l(m_);
        return fills_;
    }
    void poke(uint32_t addr, const std::vector<uint8_t>& bytes) {
        std::lock_guard<std::mutex> l(m_);
        for (size_t i = 0; i < bytes.size(); i++) mem_[addr + static_cast<uint32_t>(i)] = bytes[i];
    }

private:
    static int write(void*, SGtlMsg* m) {
        // Copied, because the loader's thread reads the bytes after this call has returned.
        std::vector<uint8_t> f(m->fifo, m->fifo + m->fifo_size);
        {
            std::lock_guard<std::mutex> l(g_loader->m_);
            g_loader->queue_.push_back(f);
        }
        g_loader->cv_.notify_all();
        return 0;
    }
    static uint32_t w16(const std::vector<uint8_t>& f, size_t at) { return f[at] | f[at + 1] << 8; }
    // Low word first: the bytes 78 56 34 12 give 0x12345678.
    static uint32_t w32(const std::vector<uint8_t>& f, size_t at) { return w16(f, at) | w16(f, at + 2) << 16; }

    void answer(uint8_t index, const std::vector<uint8_t>& params) {
        // The answer repeats the command's index in its first byte, and its parameters start at
        // byte 6. The default four parameter bytes make a fifo of 10.
        std::vector<uint8_t> fifo = {index, 0, 0x14, 4, 0, 0};
        fifo.insert(fifo.end(), params.begin(), params.end());
        SGtlMsg m{};
        m.msg_id = GTL_MSG_VALID;
        m.param1 = static_cast<uint16_t>(fifo.size());
        m.fifo_size = static_cast<uint32_t>(fifo.size());
        m.fifo = fifo.data();
        VCORE_GTLReadCallback(kBootDev, &m);
    }
    void ready() {
        std::vector<uint8_t> fifo = {10, 0, 0xD4, 3, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
        SGtlMsg m{};
        m.msg_id = GTL_MSG_VALID | GTL_MSG_WORD_LAYOUT;
        m.param1 = 12;
        m.param2 = 0xFFFF;
        m.fifo_size = 12;
        m.fifo = fifo.data();
        VCORE_GTLReadCallback(kBootDev, &m);
    }
    // Takes one command: its code, its effect, the bytes it reads.
    bool take(const std::vector<uint8_t>& f, uint32_t* code, std::vector<uint8_t>* read) {
        std::lock_guard<std::mutex> l(m_);
        const bool pos = itf_ == VAPI_ITF_POS;
        *code = pos ? w32(f, 8) : f[2];
        codes_.push_back(*code);
        uint32_t addr = 0, count = 0, data = 0;
        if (pos && (*code == 9 || *code == 10)) {
            // A POS command has 32-bit fields: code at byte 8, address at 12, count at 16,
            // download data from 20.
            addr = w32(f, 12);
            count = w32(f, 16);
            data = 20;
        } else if (!pos && (*code == BOOT_DOWNLOAD || *code == BOOT_FIFO_READ)) {
            // Here the high address word comes first: 0x09000000 is 0x0900 at byte 6 and 0 at byte
            // 8.
            addr = w16(f, 6) << 16 | w16(f, 8);
            count = w16(f, 10);
            data = 12;
        } else if (!pos && *code == BOOT_ZERO_FILL) {
            // The zero fill has its address words the other way round, low word at byte 6.
            addr = w16(f, 8) << 16 | w16(f, 6);
            fills_.emplace_back(addr, w16(f, 10), 0);
            // The count is in 16-bit words: 151 words clear 302 bytes.
            for (uint32_t i = 0; i < 2 * w16(f, 10); i++) mem_[addr + i] = 0;
        } else if (pos && *code == 8) {
            // Only recorded; mem_ is left as it was.
            fills_.emplace_back(w32(f, 12), w32(f, 16), w32(f, 20));
        }
        const bool dl = pos ? *code == 9 : *code == BOOT_DOWNLOAD;
        const bool rd = pos ? *code == 10 : *code == BOOT_FIFO_READ;
        if (dl) {
            downloads_.push_back({addr, count});
            // Bounded by the fifo as well as by the count, so a count larger than the data sent
            // does not read past the end.
            for (uint32_t i = 0; i < count && data + i < f.size(); i++) mem_[addr + i] = f[data + i];
        }
        if (rd) {
            // Padded to whole words: a read of 5 bytes is answered with 6, the last one 0.
            read->assign(count + (count & 1), 0);
            for (uint32_t i = 0; i < count; i++) (*read)[i] = mem_.count(addr + i) ? mem_[addr + i] : 0;
        }
        // True for the command that starts the program, after which run() reports ready.
        return pos ? *code == 6 : *code == BOOT_RUN;
    }
    void run() {
        for (;;) {
            std::vector<uint8_t> f;
            {
                std::unique_lock<std::mutex> l(m_);
                cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
                // Tested before the queue, so commands still waiting at destruction are dropped.
                if (stop_) return;
                f = queue_.front();
                queue_.pop_front();
            }
            uint32_t code = 0;
            std::vector<uint8_t> read;
            // take() locks m_ itself and releases it before the answer goes out. A callback that
            // wrote the next command from this thread would otherwise deadlock in write().
            const bool start = take(f, &code, &read);
            // The PCI loader does not answer the start; the program's
            // supervisor reports ready.
            if (!(start && itf_ == VAPI_ITF_PCI)) answer(f[0], read.empty() ? std::vector<uint8_t>{1, 0, 1, 0} : read);
            // On POS this follows the answer to the start command; on PCI it is the only message.
            if (start) ready();
        }
    }

    uint8_t itf_;
    int (*saved_)(void*, SGtlMsg*);
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::vector<uint8_t>> queue_;
    bool stop_ = false;
    std::thread thr_;
    std::vector<uint32_t> codes_;
    // Keyed by byte address, so distant areas need no backing between them.
    std::map<uint32_t, uint8_t> mem_;
    std::vector<std::pair<uint32_t, uint32_t>> downloads_;
    std::vector<Fill> fills_;
};

ImageSpec spec() {
    ImageSpec s;
    s.code = pattern(1200, 4);
    // An odd length on purpose of the checks below: data ends at base + 1501, which shows the
    // rounding to words.
    s.data = pattern(301, 5);
    s.zero_init = 0x40;
    s.fat.push_back({"CHECKSUM", 0x00300000, {1, 2, 3, 4}});
    return s;
}

class PciPos : public BootLib {
protected:
    // Must run before the boot or dump. The POS limit of 500 is what splits its downloads.
    void as(uint8_t itf) {
        bdev()->ucItfType = itf;
        bdev()->uiMaxFifoLen = itf == VAPI_ITF_POS ? 500 : 65520;
    }
};

}  // namespace

TEST_F(PciPos, PciBootZeroFillsEachAreaAndAwaitsOnlyTheReadyMessage) {
    as(VAPI_ITF_PCI);
    const ImageSpec s = spec();
    FakeLoader fl(VAPI_ITF_PCI);
    ASSERT_EQ(boot(build_image(s)), 0);
    EXPECT_EQ(bdev()->ucState, 3);
    // Code and data each get a zero fill before their download. The third download is the 4-byte
    // CHECKSUM section, which has none.
    EXPECT_EQ(fl.codes(), (std::vector<uint32_t>{BOOT_SET_CLOCK, BOOT_SET_CLKMODE, BOOT_SET_SDRAM, BOOT_SET_SDRAM2,
                                                  BOOT_SET_CS, BOOT_ZERO_FILL, BOOT_DOWNLOAD, BOOT_ZERO_FILL,
                                                  BOOT_DOWNLOAD, BOOT_DOWNLOAD, BOOT_CHECKSUM, BOOT_RUN}));
    EXPECT_EQ(fl.memory(s.base, 1200), s.code);
    EXPECT_EQ(fl.memory(s.base + 1200, 301), s.data);
    EXPECT_EQ(fl.memory(s.base + 1501, 1), std::vector<uint8_t>{0});  // the pad byte
    // Each area's word count is rounded up: 301 data bytes are 151 words.
    EXPECT_EQ(fl.fills(), (std::vector<FakeLoader::Fill>{{s.base, 600, 0}, {s.base + 1200, 151, 0}}));
}

TEST_F(PciPos, PosBootInChunksOf500WithItsZeroInitialisedArea) {
    as(VAPI_ITF_POS);
    const ImageSpec s = spec();
    FakeLoader fl(VAPI_ITF_POS);
    ASSERT_EQ(boot(build_image(s)), 0);
    EXPECT_EQ(bdev()->ucState, 3);
    // Five downloads: 1200 code bytes go as 500, 500 and 200, then 301 data bytes and the 4-byte
    // section. The fill (8) follows them, and the start (6) comes last.
    EXPECT_EQ(fl.codes(), (std::vector<uint32_t>{1, 2, 3, 9, 9, 9, 9, 9, 8, 7, 6}));
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {s.base, 500}, {s.base + 500, 500}, {s.base + 1000, 200}, {s.base + 1200, 301}, {0x00300000, 4}};
    EXPECT_EQ(fl.downloads(), want);
    EXPECT_EQ(fl.memory(s.base, 1200), s.code);
    EXPECT_EQ(fl.memory(s.base + 1200, 301), s.data);
    // The zero-initialised area follows the code and the data.
    EXPECT_EQ(fl.fills(), (std::vector<FakeLoader::Fill>{{s.base + 1501, 0x40, 0}}));
}

TEST_F(PciPos, PciDumpReadsChunksOf256WithoutExchange) {
    as(VAPI_ITF_PCI);
    FakeLoader fl(VAPI_ITF_PCI);
    const std::vector<uint8_t> mem = pattern(1000, 6);
    fl.poke(0x09000000, mem);
    std::vector<uint8_t> buf(600, 0);
    uint32_t got = 0;
    uint8_t end = 0;
    ASSERT_EQ(VAPI_GetCoreDump(kBootDev, 1, buf.data(), 600, &got, 0, &end), 0);
    // Only whole chunks are read: two of 256 fit in 600, and the remaining 88 bytes stay unused.
    EXPECT_EQ(got, 512u);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(bdev()->ucState, 1);
    EXPECT_TRUE(std::equal(mem.begin(), mem.begin() + 512, buf.begin()));
    EXPECT_EQ(fl.codes(), (std::vector<uint32_t>{BOOT_SET_CLOCK, BOOT_SET_CLKMODE, BOOT_SET_SDRAM, BOOT_SET_SDRAM2,
                                                  BOOT_SET_CS, BOOT_FIFO_READ, BOOT_FIFO_READ}));
}

TEST_F(PciPos, PciAreaTooLargeForItsZeroFillIsRefused) {
    as(VAPI_ITF_PCI);
    ImageSpec s = spec();
    // 140000 bytes are 70000 words, more than the 65535 that the fill's 16-bit count can hold.
    s.code = pattern(140000, 1);
    const std::vector<uint8_t> img = build_image(s);
    WriteCapture cap;
    EXPECT_EQ(boot(img), VAPI_ERR_INVALID_IMAGE);
    // The refusal comes before any command is written, so no loader is needed to answer.
    EXPECT_TRUE(cap.take().empty());
    EXPECT_EQ(bdev()->ucState, 0);
}
