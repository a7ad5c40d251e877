// Boot MAC assignment, device boot and core dump against the simulated
// DSP's boot loader: the commands it takes in order, the image it rebuilt
// compared area by area with the source, the refusals, and failures
// injected at each step with the device state each leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

#include "tests/vapiboot/boot_support.h"

namespace {

// The areas lie far apart so that none overlaps another: the code runs from 0x00100000 for 3000
// bytes and the data area follows directly at 0x00100BB8, well below the table at 0x00200000.
constexpr uint32_t kBase = 0x00100000;
constexpr uint32_t kTableAddr = 0x00200000;
constexpr uint32_t kSumAddr = 0x00300000;
constexpr uint32_t kRegionBase = 0x09000000;  // region 1 of device type 0

// Code of 3000 bytes, an odd data area, a table entry and the CHECKSUM
// entry last in the chain.
ImageSpec full_spec() {
    ImageSpec s;
    s.base = kBase;
    s.entry = 0x40;
    s.code = pattern(3000, 1);
    // Seven bytes is odd on purpose: the download has to round the count up to 8.
    s.data = pattern(7, 2);
    s.fat.push_back({"TABLE", kTableAddr, pattern(100, 3)});
    // The four bytes are a little-endian word: EF BE AD DE reads as 0xDEADBEEF, the value the
    // checksum command must carry.
    s.fat.push_back({"CHECKSUM", kSumAddr, {0xEF, 0xBE, 0xAD, 0xDE}});
    return s;
}

// Target address and byte count of one BOOT_DOWNLOAD command, as decoded from the log.
struct Download {
    uint32_t addr;
    uint16_t count;
};

// Picks the download commands out of the boot loader's log in the order they came. The address
// arrives as two words, high half first: 0x0010 and 0x0550 give 0x00100550, which is kBase + 1360.
// Entries with fewer than three parameters are skipped, so a truncated command shows up as a
// missing download and not as a read past the vector.
std::vector<Download> downloads(const DspSimBootDev& d) {
    std::vector<Download> out;
    for (const DspSimBootCmd& c : d.log)
        if (c.code == BOOT_DOWNLOAD && c.params.size() >= 3)
            out.push_back({static_cast<uint32_t>(c.params[0]) << 16 | c.params[1], c.params[2]});
    return out;
}

}  // namespace

TEST_F(BootLib, AssignBootMacBroadcastsThenWritesAndReadsTheWord) {
    // The list of received messages keeps growing, so its length before the call marks where the
    // assignment's own messages begin.
    const size_t base = sim.received().size();
    ASSERT_EQ(assign(), 0);
    EXPECT_EQ(bdev()->ucState, 5);
    EXPECT_EQ(boot_codes(), (std::vector<uint8_t>{BOOT_MASS_ASSIGN, BOOT_WORD_WRITE, BOOT_WORD_READ}));
    std::vector<DspSimMsg> all = sim.received();
    ASSERT_GE(all.size(), base + 3);
    const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    // The first message goes to the Ethernet broadcast address, because the DSP does not answer to
    // its boot MAC until this command has given it one. The next message is already addressed to
    // that MAC.
    EXPECT_EQ(std::memcmp(all[base].addr.dst_mac, bcast, 6), 0);
    EXPECT_EQ(std::memcmp(all[base + 1].addr.dst_mac, kBootMac.data(), 6), 0);
    const DspSimBootDev d = sim.boot_dev(kBootMac);
    EXPECT_TRUE(d.assigned);
    EXPECT_EQ(d.words.at(0x100DE344), 0x0010);
    // The host's MAC is eth1's.
    const SCsmeItfData* itf = static_cast<const SCsmeItfData*>(bdev()->pvItfData);
    EXPECT_EQ(std::memcmp(d.host_mac.data(), itf->host_mac, 6), 0);
    // In state 5 a second assignment gives the MAC state error; after a completed boot the same
    // call gives the device state error instead.
    EXPECT_EQ(assign(), VAPI_ERR_MAC_STATE);
}

// Each case fails one of the three commands of an assignment. A lost answer to the word write is
// reported as an assignment error, not as a timeout, while a wrong answer to the word read keeps
// its own code.
TEST_F(BootLib, AssignBootMacFailuresLeaveStateZero) {
    struct Case {
        uint8_t code;
        DspSimBootFault fault;
        VapiStatus result;
    };
    const Case cases[] = {
        {BOOT_MASS_ASSIGN, DspSimBootFault::WrongType, VAPI_ERR_MAC_ASSIGN},
        {BOOT_WORD_WRITE, DspSimBootFault::NoAnswer, VAPI_ERR_MAC_ASSIGN},
        {BOOT_WORD_READ, DspSimBootFault::WrongType, VAPI_ERR_UNEXPECTED_RESP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.code));
        sim.boot_fail(c.code, c.fault);
        bdev()->ucState = 1;  // as a dump preparation leaves it: a failure sets 0
        EXPECT_EQ(assign(), c.result);
        EXPECT_EQ(bdev()->ucState, 0);
    }
    // No fault is cleared before this call, so it also shows that an injected fault is used up by
    // the one command it hits.
    EXPECT_EQ(assign(), 0);
    EXPECT_EQ(bdev()->ucState, 5);
}

TEST_F(BootLib, BootDownloadsEveryAreaAndTheDspRebuildsTheImage) {
    const ImageSpec s = full_spec();
    const std::vector<uint8_t> img = build_image(s);
    ASSERT_EQ(assign(), 0);
    // Taken after the assignment, so that its three commands are left out of the codes compared
    // below.
    const size_t from = sim.boot_dev(kBootMac).log.size();
    ASSERT_EQ(boot(img), 0);
    EXPECT_EQ(bdev()->ucState, 3);
    // Clock, SDRAM and chip select are set up before the first download, since the areas are
    // written to the memory they configure. The checksum comes after the last area and the start
    // command ends the sequence.
    EXPECT_EQ(boot_codes(from),
              (std::vector<uint8_t>{BOOT_SET_CLOCK, BOOT_SET_CLKMODE, BOOT_SET_SDRAM, BOOT_SET_CS, BOOT_DOWNLOAD,
                                    BOOT_DOWNLOAD, BOOT_DOWNLOAD, BOOT_DOWNLOAD, BOOT_DOWNLOAD, BOOT_DOWNLOAD,
                                    BOOT_CHECKSUM, BOOT_RUN}));
    const DspSimBootDev d = sim.boot_dev(kBootMac);
    const std::vector<Download> dl = downloads(d);
    // Fatal on a mismatch, because the loop below indexes six entries.
    ASSERT_EQ(dl.size(), 6u);
    // 3000 code bytes in FIFO-sized chunks; the odd data area padded to even.
    const Download want[] = {{kBase, 1360},        {kBase + 1360, 1360}, {kBase + 2720, 280},
                             {kBase + 3000, 8},    {kTableAddr, 100},    {kSumAddr, 4}};
    // The addresses must advance by the bytes already sent: 0x00100000, 0x00100550 and 0x00100AA0
    // for the code, where 1360 + 1360 + 280 = 3000, then 0x00100BB8 for the data.
    for (size_t i = 0; i < 6; i++) {
        EXPECT_EQ(dl[i].addr, want[i].addr) << i;
        EXPECT_EQ(dl[i].count, want[i].count) << i;
    }
    EXPECT_EQ(sim.boot_memory(kBootMac, kBase, 3000), s.code);
    // Only the seven source bytes are compared; the value of the eighth, the padding, is left
    // open.
    EXPECT_EQ(sim.boot_memory(kBootMac, kBase + 3000, 7), s.data);
    EXPECT_EQ(sim.boot_memory(kBootMac, kTableAddr, 100), s.fat[0].data);
    EXPECT_EQ(sim.boot_memory(kBootMac, kSumAddr, 4), s.fat[1].data);
    EXPECT_TRUE(d.have_checksum);
    EXPECT_EQ(d.checksum, 0xDEADBEEFu);
    // The start address is the load base plus the image's entry offset, 0x00100040 here, not the
    // base itself.
    EXPECT_EQ(d.run_addr, kBase + 0x40);
    // Booted: a second boot or assignment is refused.
    EXPECT_EQ(boot(img), VAPI_ERR_DEV_STATE);
    EXPECT_EQ(assign(), VAPI_ERR_DEV_STATE);
}

TEST_F(BootLib, EmptyAreasAndAChecksumWithoutDataDownloadNothing) {
    ImageSpec s;
    // The trailing 0 leaves the entry with nothing to download, yet its four bytes still have to
    // reach the checksum command as 0x12345678.
    s.fat.push_back({"CHECKSUM", kSumAddr, {0x78, 0x56, 0x34, 0x12}, 0});
    ASSERT_EQ(assign(), 0);
    const size_t from = sim.boot_dev(kBootMac).log.size();
    ASSERT_EQ(boot(build_image(s)), 0);
    EXPECT_EQ(boot_codes(from), (std::vector<uint8_t>{BOOT_SET_CLOCK, BOOT_SET_CLKMODE, BOOT_SET_SDRAM,
                                                       BOOT_SET_CS, BOOT_CHECKSUM, BOOT_RUN}));
    EXPECT_EQ(sim.boot_dev(kBootMac).checksum, 0x12345678u);
    // An image without a checksum runs unchecked on this device type.
    s.fat[0] = {"TABLE", kTableAddr, {9, 8}};
    // A booted device refuses a new assignment, so it is closed and opened again before the second
    // image is tried.
    ASSERT_EQ(VAPI_CloseDevice(kBootDev, 0), 0);
    ASSERT_EQ(VAPI_OpenDevice(kBootDev, nullptr), 0);
    ASSERT_EQ(assign(), 0);
    const size_t again = sim.boot_dev(kBootMac).log.size();
    ASSERT_EQ(boot(build_image(s)), 0);
    // One download for the table entry and then the start, with no checksum command between them.
    EXPECT_EQ(boot_codes(again), (std::vector<uint8_t>{BOOT_SET_CLOCK, BOOT_SET_CLKMODE, BOOT_SET_SDRAM,
                                                        BOOT_SET_CS, BOOT_DOWNLOAD, BOOT_RUN}));
}

TEST_F(BootLib, AsynchronousBootCompletesThroughItsCallback) {
    ASSERT_EQ(assign(), 0);
    SRequest r{77, rec_completion};
    // With a request given, the call returns as soon as the boot is under way; the outcome arrives
    // only through the callback, which carries the request id 77 back.
    EXPECT_EQ(boot(build_image(full_spec()), &r), VAPI_ERR_PENDING);
    ASSERT_TRUE(wait_until([] { return g_rec.done_count() == 1; }));
    // The recorder is filled from the library's callback, so its entries are read under its mutex.
    std::lock_guard<std::mutex> l(g_rec.m);
    EXPECT_EQ(g_rec.done[0].result, 0);
    EXPECT_EQ(g_rec.done[0].req_id, 77u);
    EXPECT_EQ(g_rec.done[0].id, kBootDev);
    EXPECT_EQ(g_rec.done[0].level, 1);
    EXPECT_EQ(bdev()->ucState, 3);
}

TEST_F(BootLib, BootFailuresEndInStateZero) {
    // One failing boot. A code of 0 means no command is failed: all of them succeed and it is the
    // ready message after the start that goes wrong, through the word in ready. The word 0xFFFF is
    // the one a successful boot needs.
    struct Case {
        const char* what;
        uint8_t code;
        DspSimBootFault fault;
        int ready;  // the ready message's word, -1 none
        VapiStatus result;
    };
    // The rows follow the boot sequence. Most steps pass on the transport's own error, but both
    // checksum failures are reported as a checksum error, a refused start as a boot step error,
    // and a wrong or absent ready message as one and the same code.
    const Case cases[] = {
        {"clock refused", BOOT_SET_CLOCK, DspSimBootFault::WrongType, 0xFFFF, VAPI_ERR_UNEXPECTED_RESP},
        {"clock mode lost", BOOT_SET_CLKMODE, DspSimBootFault::NoAnswer, 0xFFFF, VAPI_ERR_TIMEOUT},
        {"sdram refused", BOOT_SET_SDRAM, DspSimBootFault::WrongType, 0xFFFF, VAPI_ERR_UNEXPECTED_RESP},
        {"chip select refused", BOOT_SET_CS, DspSimBootFault::WrongType, 0xFFFF, VAPI_ERR_UNEXPECTED_RESP},
        {"download refused", BOOT_DOWNLOAD, DspSimBootFault::WrongType, 0xFFFF, VAPI_ERR_UNEXPECTED_RESP},
        {"checksum wrong", BOOT_CHECKSUM, DspSimBootFault::Refuse, 0xFFFF, VAPI_ERR_CHECKSUM},
        {"checksum refused", BOOT_CHECKSUM, DspSimBootFault::WrongType, 0xFFFF, VAPI_ERR_CHECKSUM},
        {"start refused", BOOT_RUN, DspSimBootFault::WrongType, 0xFFFF, VAPI_ERR_BOOT_STEP},
        {"ready word 1", 0, DspSimBootFault::None, 0x0001, VAPI_ERR_SUPV_READY},
        {"no ready message", 0, DspSimBootFault::None, -1, VAPI_ERR_SUPV_READY},
    };
    const std::vector<uint8_t> img = build_image(full_spec());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Needed in every round, because the failure before it left the device in state 0, where a
        // boot is refused.
        ASSERT_EQ(assign(), 0);
        if (c.code) sim.boot_fail(c.code, c.fault);
        sim.boot_set_ready(c.ready);
        const size_t base = sim.received().size();
        EXPECT_EQ(boot(img), c.result);
        EXPECT_EQ(bdev()->ucState, 0);
        // Nothing goes to the DSP after the failed step.
        std::vector<DspSimMsg> all = sim.received();
        // Ensures that the last message belongs to this boot and is not one left from the
        // assignment.
        ASSERT_GT(all.size(), base);
        // The last command received has to be the one that failed. For the two ready cases, which
        // fail no command, that is the start command.
        EXPECT_EQ(all.back().frames.at(0).cmdtype, c.code ? c.code : uint8_t{BOOT_RUN});
        // A failed boot needs a new boot MAC first.
        EXPECT_EQ(boot(img), VAPI_ERR_MAC_STATE);
    }
    // The last case left the simulator sending no ready message, and that setting stays until it
    // is changed.
    sim.boot_set_ready(0xFFFF);
    ASSERT_EQ(assign(), 0);
    EXPECT_EQ(boot(img), 0);
    EXPECT_EQ(bdev()->ucState, 3);
}

TEST_F(BootLib, BootRefusals) {
    const std::vector<uint8_t> img = build_image(full_spec());
    // A length of 200 keeps the null pointer the only fault here. The next call turns this round:
    // a valid pointer with length 0 gives the same error.
    EXPECT_EQ(VAPI_BootDevice(kBootDev, nullptr, 200, nullptr), VAPI_ERR_NULL_POINTER);
    EXPECT_EQ(VAPI_BootDevice(kBootDev, img.data(), 0, nullptr), VAPI_ERR_NULL_POINTER);
    EXPECT_EQ(VAPI_BootDevice(9, img.data(), static_cast<uint32_t>(img.size()), nullptr), VAPI_ERR_INVALID_DEVID);
    EXPECT_EQ(boot(img), VAPI_ERR_MAC_STATE);  // state 0: no boot MAC yet
    EXPECT_EQ(VAPI_BootDevice(0, img.data(), static_cast<uint32_t>(img.size()), nullptr), VAPI_ERR_DEV_STATE);
    // The state is forced, since a synchronous boot never lets the test see it halfway, and is put
    // back to 0 for the checks that follow.
    bdev()->ucState = 2;
    EXPECT_EQ(assign(), VAPI_ERR_DEV_STATE);  // booting
    bdev()->ucState = 0;
    EXPECT_EQ(VAPI_AssignBootMAC(9, nullptr), VAPI_ERR_INVALID_DEVID);
    EXPECT_EQ(VAPI_AssignBootMAC(0, nullptr), VAPI_ERR_DEV_STATE);
    // State 0 otherwise allows an assignment, so the interface type alone is what gets this one
    // refused.
    bdev()->ucItfType = VAPI_ITF_PCI;
    EXPECT_EQ(assign(), VAPI_ERR_NOT_CSME);
    bdev()->ucItfType = VAPI_ITF_CSME;
    // Not one of the refusals above may have put a command on the wire for the boot device.
    EXPECT_TRUE(sim.boot_dev(kBootMac).log.empty());
}

TEST_F(BootLib, BadImagesAreRefusedBeforeAnythingIsSent) {
    ASSERT_EQ(assign(), 0);
    const ImageSpec s = full_spec();
    const std::vector<uint8_t> good = build_image(s);
    // Positions of the two FAT entries in the built file, which the cases use to patch a single
    // field of an entry. The first word of an entry links to the next one, and the word at +8 is
    // its data size.
    const uint32_t fat0 = fat_offset(s, 0), fat1 = fat_offset(s, 1);
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> spoil;
    };
    // Each function damages a copy of the good image in one place. The first FAT entry is found
    // through the word at 0x38, so setting that to 0 points into the header. A link from the
    // second entry back to the first would make a reader that trusted it go round for ever.
    const std::vector<Case> cases = {
        {"under 128 bytes", [](std::vector<uint8_t>& v) { v.resize(127); }},
        {"code past the end", [&](std::vector<uint8_t>& v) { put32(v, 0x14, static_cast<uint32_t>(v.size())); }},
        {"data past the end", [&](std::vector<uint8_t>& v) { put32(v, 0x18, static_cast<uint32_t>(v.size())); }},
        {"first FAT entry past the end", [&](std::vector<uint8_t>& v) { put32(v, 0x38, static_cast<uint32_t>(v.size()) - 40); }},
        {"FAT data past the end", [&](std::vector<uint8_t>& v) { put32(v, fat0 + 8, 0x10000); }},
        {"second FAT entry past the end", [&](std::vector<uint8_t>& v) { put32(v, fat0, static_cast<uint32_t>(v.size()) - 8); }},
        {"CHECKSUM word past the end", [&](std::vector<uint8_t>& v) {
             // With size 0 the entry passes the data size check, so the refusal has to come from
             // the missing checksum word.
             put32(v, fat1 + 8, 0);
             // Ends the file partway through the four-byte checksum word: the entry's header is
             // still there, but the word cannot be read whole.
             v.resize(fat1 + 46);
         }},
        {"FAT chain going back", [&](std::vector<uint8_t>& v) { put32(v, fat1, fat0); }},
        {"FAT entry inside the header", [&](std::vector<uint8_t>& v) { put32(v, 0x38, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a fresh copy, since spoil edits its argument in place and may
        // shorten it.
        std::vector<uint8_t> bad = good;
        c.spoil(bad);
        const size_t base = sim.received().size();
        EXPECT_EQ(boot(bad), VAPI_ERR_INVALID_IMAGE);
        EXPECT_EQ(sim.received().size(), base);
        // Unlike a failed boot step, a bad image leaves state 5 as it was. That is why the good
        // image below boots without a new assignment.
        EXPECT_EQ(bdev()->ucState, 5);
    }
    EXPECT_EQ(boot(good), 0);
}

TEST_F(BootLib, DumpOfA4000ByteRegionInto3000BytesTakesTwoCalls) {
    // Shrinks the region so that its end falls within the second call.
    bdev()->auiRegionSize[1] = 4000;
    const std::vector<uint8_t> mem = pattern(4000, 9);
    sim.boot_poke(kBootMac, kRegionBase, mem);
    // The filler shows whether a byte past the reported length was touched. The odd start values
    // of got and end show that the call really writes both.
    std::vector<uint8_t> buf(3000, 0xAA);
    uint32_t got = 77;
    uint8_t end = 7;
    ASSERT_EQ(VAPI_GetCoreDump(kBootDev, 1, buf.data(), 3000, &got, 0, &end), 0);
    // Reads go in chunks of up to 1400 bytes. After two of them 200 bytes of the buffer are free
    // but the next chunk is 4000 - 2800 = 1200 bytes, so the call stops at 2800 and does not split
    // it.
    EXPECT_EQ(got, 2800u);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(bdev()->ucState, 1);
    EXPECT_TRUE(std::equal(mem.begin(), mem.begin() + 2800, buf.begin()));
    EXPECT_EQ(buf[2800], 0xAA);
    // From state 0 the dump prepares the device itself: the broadcast assignment and the memory
    // setup, but without the word write and read of a normal assignment.
    EXPECT_EQ(boot_codes(), (std::vector<uint8_t>{BOOT_MASS_ASSIGN, BOOT_SET_CLOCK, BOOT_SET_CLKMODE, BOOT_SET_SDRAM,
                                                   BOOT_SET_CS, BOOT_FIFO_READ, BOOT_FIFO_READ}));
    const DspSimBootDev d = sim.boot_dev(kBootMac);
    // Entries 5 and 6 follow the five preparation commands. Each read carries the address as high
    // and low word, then the count; the second address has moved on by 1400.
    EXPECT_EQ(d.log[5].params, (std::vector<uint16_t>{0x0900, 0x0000, 1400}));
    EXPECT_EQ(d.log[6].params, (std::vector<uint16_t>{0x0900, 1400, 1400}));
    // The second call goes on from the boot loader as it was left.
    ASSERT_EQ(VAPI_GetCoreDump(kBootDev, 1, buf.data(), 3000, &got, 2800, &end), 0);
    EXPECT_EQ(got, 1200u);
    EXPECT_EQ(end, 1);
    EXPECT_TRUE(std::equal(mem.begin() + 2800, mem.end(), buf.begin()));
    // Skipping the first seven codes leaves a single read: in state 1 the preparation is not
    // repeated.
    EXPECT_EQ(boot_codes(7), (std::vector<uint8_t>{BOOT_FIFO_READ}));
    // The region's last byte alone.
    ASSERT_EQ(VAPI_GetCoreDump(kBootDev, 1, buf.data(), 3000, &got, 3999, &end), 0);
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(end, 1);
    EXPECT_EQ(buf[0], mem[3999]);
    // Room for exactly one more chunk is room enough: it is read.
    ASSERT_EQ(VAPI_GetCoreDump(kBootDev, 1, buf.data(), 2800, &got, 0, &end), 0);
    EXPECT_EQ(got, 2800u);
    EXPECT_EQ(end, 0);
}

TEST_F(BootLib, DumpOfABootedDeviceReopensItIntoItsLoader) {
    ASSERT_EQ(assign(), 0);
    ASSERT_EQ(boot(build_image(full_spec())), 0);
    std::vector<uint8_t> buf(100, 0);
    uint32_t got = 0;
    uint8_t end = 0;
    // Region 0 starts at address 0: the code is read back from its load address.
    ASSERT_EQ(VAPI_GetCoreDump(kBootDev, 0, buf.data(), 100, &got, kBase, &end), 0);
    EXPECT_EQ(got, 100u);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(bdev()->ucState, 1);
    // Relies on pattern() giving the same leading bytes whatever the length, as the image was
    // built from 3000 of them.
    EXPECT_EQ(buf, pattern(100, 1));
}

TEST_F(BootLib, DumpRefusalsAndAFailedPreparation) {
    std::vector<uint8_t> buf(64);
    uint32_t got = 0;
    uint8_t end = 0;
    EXPECT_EQ(VAPI_GetCoreDump(kBootDev, 0, nullptr, 64, &got, 0, &end), VAPI_ERR_NULL_POINTER);
    EXPECT_EQ(VAPI_GetCoreDump(kBootDev, 0, buf.data(), 64, nullptr, 0, &end), VAPI_ERR_NULL_POINTER);
    EXPECT_EQ(VAPI_GetCoreDump(kBootDev, 0, buf.data(), 64, &got, 0, nullptr), VAPI_ERR_NULL_POINTER);
    EXPECT_EQ(VAPI_GetCoreDump(9, 0, buf.data(), 64, &got, 0, &end), VAPI_ERR_INVALID_DEVID);
    // The board's own DSP was not booted by the library: it is left running.
    EXPECT_EQ(VAPI_GetCoreDump(0, 0, buf.data(), 64, &got, 0, &end), VAPI_ERR_COREDUMP_STATE);
    EXPECT_EQ(dev->ucState, 3);
    const uint32_t regions = bdev()->uiRegionCount;
    // The region count itself is the first index out of range. In the same way, the offset check
    // below uses the region's size, the first offset past its last byte.
    EXPECT_EQ(VAPI_GetCoreDump(kBootDev, static_cast<uint8_t>(regions), buf.data(), 64, &got, 0, &end),
              VAPI_ERR_MEM_INDEX);
    EXPECT_EQ(VAPI_GetCoreDump(kBootDev, 1, buf.data(), 64, &got, bdev()->auiRegionSize[1], &end),
              VAPI_ERR_MEM_OFFSET);
    // Booting and boot MAC assigned are the states that refuse a dump; states 0, 1 and 3 are
    // accepted. The unary plus prints the state as a number instead of a character.
    for (uint8_t state : {2, 5}) {
        bdev()->ucState = state;
        EXPECT_EQ(VAPI_GetCoreDump(kBootDev, 0, buf.data(), 64, &got, 0, &end), VAPI_ERR_COREDUMP_STATE) << +state;
    }
    bdev()->ucState = 0;
    EXPECT_TRUE(sim.boot_dev(kBootMac).log.empty());
    sim.boot_fail(BOOT_SET_SDRAM, DspSimBootFault::WrongType);
    got = 5;
    EXPECT_EQ(VAPI_GetCoreDump(kBootDev, 1, buf.data(), 64, &got, 0, &end), VAPI_ERR_UNEXPECTED_RESP);
    EXPECT_EQ(bdev()->ucState, 0);
    EXPECT_EQ(got, 5u);  // no read ran
    // The preparation stops at the refused SDRAM command, so neither the chip select command nor a
    // read follows it.
    EXPECT_EQ(boot_codes().back(), BOOT_SET_SDRAM);
    // A read answered short: what it holds is kept, the read ends.
    sim.boot_poke(kBootMac, kRegionBase, pattern(64, 4));
    sim.boot_fail(BOOT_FIFO_READ, DspSimBootFault::Short);
    EXPECT_EQ(VAPI_GetCoreDump(kBootDev, 1, buf.data(), 64, &got, 0, &end), VAPI_ERR_UNEXPECTED_RESP);
    // Half of the 64 bytes asked for arrived. They count as read although the call returns an
    // error, and the end flag stays 0.
    EXPECT_EQ(got, 32u);
    EXPECT_EQ(end, 0);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 32, pattern(64, 4).begin()));
}

TEST_F(BootLib, ABootDeviceOffTheDspLinkIsNotOpened) {
    // Row 2 needs a boot and names eth0.
    EXPECT_EQ(VAPI_OpenDevice(2, nullptr), VAPI_ERR_INVALID_PARAM);
    // The refused open must not leave a half-made device behind in the device table.
    EXPECT_EQ(DMGR_GetDevice(2), nullptr);
    // A second open of the boot device is refused as before.
    EXPECT_EQ(VAPI_OpenDevice(kBootDev, nullptr), VAPI_ERR_DEV_OPEN);
}
