// Boot-loader command builders: the FIFO each one hands the transport, per
// interface, and the refusals of the interfaces that do not take a command.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/vapiboot/boot_support.h"

namespace {

// Eight bytes that begin the FIFO of the POS commands; what follows is written as little-endian
// 32-bit words. The trailing space keeps the byte pairs apart when more text is appended.
const std::string kPosHead = "00 00 14 04 00 00 00 00 ";

// One builder call with the interface it runs on and what must come of it. The interface numbers
// used are 0 for CSME, 1 for PCI and 2 for POS. An empty FIFO text goes with the refusals.
struct BuilderCase {
    const char* name;
    uint8_t itf;
    std::function<VapiStatus(SChnl*)> call;
    VapiStatus status;
    std::string fifo;  // expected FIFO with byte 0 (the sequence index) as 00; empty: nothing sent
};

// Checks builders without letting a command reach the DSP. Device 0 stays open as it is and only
// its interface type is changed for the call, so that one device serves all three FIFO layouts.
class Builders : public BootLib {
protected:
    // Runs `c` on device 0's supervisor channel as interface `c.itf`.
    void run(const BuilderCase& c) {
        SCOPED_TRACE(c.name);
        // Later cases and the fixture's own clean-up use the same device, so its real type has to
        // come back after the call.
        const uint8_t saved = dev->ucItfType;
        dev->ucItfType = c.itf;
        std::vector<SentMsg> sent;
        VapiStatus st;
        {
            // Messages are intercepted only while this object lives. The block therefore holds
            // just the builder call and takes the messages out before it ends.
            WriteCapture cap;
            st = c.call(supv);
            sent = cap.take();
        }
        // A captured command never gets an answer, so its response timer is stopped before it can
        // expire during a later case.
        UT_StopTimer(supv->pstRespTimer);
        dev->ucItfType = saved;
        EXPECT_EQ(st, c.status);
        // A refusal is complete only if nothing was handed to the transport as well; the checks
        // below apply to accepted commands.
        if (c.fifo.empty()) {
            EXPECT_TRUE(sent.empty());
            return;
        }
        // Fatal, because the next line takes the first element.
        ASSERT_EQ(sent.size(), 1u);
        const SentMsg& m = sent[0];
        EXPECT_EQ(m.msg_id, GTL_MSG_VALID);
        EXPECT_EQ(m.param2, 0);
        EXPECT_EQ(m.param3, 0);
        // The message's first parameter is the FIFO length in bytes, so padding and header are
        // counted too.
        EXPECT_EQ(m.param1, m.fifo.size());
        ASSERT_FALSE(m.fifo.empty());
        EXPECT_NE(m.fifo[0], 0);  // the channel's sequence index
        // The sequence index changes from command to command. It is checked only for being
        // non-zero and then cleared in a copy, so the expected texts can be fixed.
        std::vector<uint8_t> f = m.fifo;
        f[0] = 0;
        // The expected text goes through bytes and back, which evens out its spacing and makes a
        // mismatch readable as hex.
        EXPECT_EQ(to_hex(f), to_hex(hex_bytes(c.fifo)));
    }
};

// Smallest image the start commands need: base 0x00100000 and entry 0x40 give the start address
// 0x00100040. CSME sends it as 00 10 00 40 and POS as 40 00 10 00.
std::vector<uint8_t> g_image = [] {
    ImageSpec s;
    s.base = 0x00100000;
    s.entry = 0x40;
    s.fat.push_back({"CHECKSUM", 0, {1, 2, 3, 4}});
    return build_image(s);
}();

}  // namespace

TEST_F(Builders, CsmeFifosSwapTheirHeadWords) {
    // On CSME the 16-bit words go out high byte first: the SDRAM word that PCI carries as db d2
    // appears here as d2 db. The one SDRAM command also carries the 00 0a that PCI sends in a
    // second command, which is why the second builder is refused here. The count of the FIFO read
    // is 1400, or 05 78.
    const std::vector<BuilderCase> cases = {
        {"clock", 0, [](SChnl* c) { return VCORE_BRMSetClock(c); }, 0, "00 00 04 0c 00 00 14 00"},
        {"clock mode", 0, [](SChnl* c) { return VCORE_BRMArmSetClkMode(c); }, 0, "00 00 04 15 00 00 00 03"},
        {"chip select", 0, [](SChnl* c) { return VCORE_BRMSetCSParam(c); }, 0,
         "00 00 04 0f 00 00 00 00 00 00 00 0c"},
        {"sdram", 0, [](SChnl* c) { return VCORE_BRMSetSdramParam(c); }, 0,
         "00 00 04 0d 00 00 d2 db 00 ea 07 9e 00 0a 00 00"},
        {"sdram2", 0, [](SChnl* c) { return VCORE_BRMSetSdramParam2(c); }, VAPI_ERR_ALREADY_INIT, ""},
        {"odd download", 0,
         [](SChnl* c) {
             const uint8_t d[5] = {1, 2, 3, 4, 5};
             return VCORE_CsmDownload(c, d, 5, 0x10);
         },
         0, "00 00 04 05 00 00 00 00 00 10 00 05 01 02 03 04 00"},
        {"zero fill: low half first", 0, [](SChnl* c) { return VCORE_SendBRMZeroFill(c, 0x20, 0x00123456); }, 0,
         "00 00 04 08 00 00 34 56 00 12 00 20"},
        {"fifo read", 0, [](SChnl* c) { return VCORE_BRMFifoRead(c, 0x09000000, 1400); }, 0,
         "00 00 04 04 00 00 09 00 00 00 05 78"},
        {"dword write", 0, [](SChnl* c) { return VCORE_DwordWrite(c, 0x12345678, 0xAABBCCDD); }, 0,
         "00 00 04 17 00 00 12 34 56 78 aa bb cc dd 00 00"},
        {"dword address", 0, [](SChnl* c) { return VCORE_BRMDwordWriteAddr(c, 0x12345678); }, 0,
         "00 00 04 17 00 00 12 34 56 78 00 00"},
        {"dword data", 0, [](SChnl* c) { return VCORE_BRMDwordWriteData(c, 0xAABBCCDD); }, 0,
         "00 00 04 18 00 00 aa bb cc dd 00 00"},
        {"run", 0, [](SChnl* c) { return VCORE_RunMsp(c, g_image.data()); }, 0, "00 00 04 06 00 00 00 10 00 40"},
        {"checksum", 0, [](SChnl* c) { return VCORE_RunCheckSum(c, 0xDEADBEEF); }, 0,
         "00 00 04 10 00 00 de ad be ef"},
        {"word write", 0, [](SChnl* c) { return VCORE_WordWrite(c, 0x100DE344, 0x0010); }, 0,
         "00 00 04 0b 00 00 10 0d e3 44 00 10"},
        {"word read", 0, [](SChnl* c) { return VCORE_WordRead(c, 0x100DE344); }, 0,
         "00 00 04 0a 00 00 10 0d e3 44 00 00"},
        {"POS builder", 0, [](SChnl* c) { return VCORE_POSSetPLL(c); }, VAPI_ERR_ALREADY_INIT, ""},
        {"POS memory read", 0, [](SChnl* c) { return VCORE_POSMemRead(c, 0, 2); }, VAPI_ERR_ALREADY_INIT, ""},
    };
    // A fatal assertion inside run() leaves only that call, so the remaining cases are still
    // tried.
    for (const BuilderCase& c : cases) run(c);
}

TEST_F(Builders, MassAssignCarriesBothMacsToEveryone) {
    const SCsmeItfData* itf = static_cast<const SCsmeItfData*>(dev->pvItfData);
    std::string host;
    // The host's MAC depends on the machine, so the expected text is built from the interface data
    // at run time. Each byte gets its own trailing space to keep the pairs apart.
    for (int i = 0; i < 6; i++) host += to_hex(std::vector<uint8_t>{itf->host_mac[i]}) + " ";
    run({"mass assign", 0, [](SChnl* c) { return VCORE_MassAssign(c); }, 0,
         "00 00 04 1b 00 00 00 1a 1b 1c 1d 1e " + host + "88 9b"});
    run({"mass assign on PCI", 1, [](SChnl* c) { return VCORE_MassAssign(c); }, VAPI_ERR_ALREADY_INIT, ""});
}

TEST_F(Builders, DownloadOfAFullChunkIs1372Bytes) {
    const std::vector<uint8_t> data = pattern(1360, 3);
    // Twelve bytes stand before the data: the address 00 12 34 56 and the count 05 50, which is
    // 1360, end them. With the data this makes 12 + 1360 = 1372.
    const std::string head = "00 00 04 05 00 00 00 12 34 56 05 50 ";
    run({"download", 0, [&](SChnl* c) { return VCORE_CsmDownload(c, data.data(), 1360, 0x00123456); }, 0,
         head + to_hex(data)});
}

TEST_F(Builders, PciFifosKeepHostOrder) {
    const std::vector<BuilderCase> cases = {
        {"clock", 1, [](SChnl* c) { return VCORE_BRMSetClock(c); }, 0, "00 00 0c 04 00 00 14 00"},
        {"sdram", 1, [](SChnl* c) { return VCORE_BRMSetSdramParam(c); }, 0, "00 00 0d 04 00 00 db d2 ea 00 9e 07"},
        {"sdram2", 1, [](SChnl* c) { return VCORE_BRMSetSdramParam2(c); }, 0, "00 00 0e 04 00 00 0a 00 00 00 00 00"},
        {"zero fill", 1, [](SChnl* c) { return VCORE_SendBRMZeroFill(c, 0x20, 0x00123456); }, 0,
         "00 00 08 04 00 00 56 34 12 00 20 00"},
        {"download", 1,
         [](SChnl* c) {
             // The address 0x00010002 goes out as two words, high half first, each in
             // little-endian order: 01 00 then 02 00. The data bytes keep their order. The zero
             // fill differs: it puts the low half of its address first.
             const uint8_t d[4] = {1, 2, 3, 4};
             return VCORE_CsmDownload(c, d, 4, 0x00010002);
         },
         0, "00 00 05 04 00 00 01 00 02 00 04 00 01 02 03 04"},
    };
    for (const BuilderCase& c : cases) run(c);
}

TEST_F(Builders, PosFifosCarryWordsOfThirtyTwoBits) {
    // POS refuses the plain clock and download builders but takes the SDRAM one, with a longer
    // FIFO than on PCI. The commands after the common head are a command word and its arguments,
    // each four bytes wide.
    const std::vector<BuilderCase> cases = {
        {"clock", 2, [](SChnl* c) { return VCORE_BRMSetClock(c); }, VAPI_ERR_ALREADY_INIT, ""},
        {"download", 2, [](SChnl* c) { return VCORE_CsmDownload(c, nullptr, 0, 0); }, VAPI_ERR_ALREADY_INIT, ""},
        {"sdram", 2, [](SChnl* c) { return VCORE_BRMSetSdramParam(c); }, 0,
         "00 00 0d 04 00 00 db d2 ea 00 9e 07 00 00 00 00"},
        {"pll", 2, [](SChnl* c) { return VCORE_POSSetPLL(c); }, 0, kPosHead + "02 00 00 00 19 00 00 00"},
        {"pos sdram", 2, [](SChnl* c) { return VCORE_POSSetSDRAM(c); }, 0,
         kPosHead + "03 00 00 00 db d2 00 00 2a 00 00 00 9e 07 00 00 00 00 00 00 00 00 00 00 0c 00 00 00"},
        {"pos download", 2,
         [](SChnl* c) {
             // Three bytes show that the data is appended without padding: the count is 3 and the
             // FIFO ends right after the last byte.
             const uint8_t d[3] = {1, 2, 3};
             return VCORE_POSDownload(c, d, 3, 0x10);
         },
         0, kPosHead + "09 00 00 00 10 00 00 00 03 00 00 00 01 02 03"},
        {"mem fill", 2, [](SChnl* c) { return VCORE_POSMemFill(c, 0x100, 0x20, 0); }, 0,
         kPosHead + "08 00 00 00 00 01 00 00 20 00 00 00 00 00 00 00"},
        {"checksum", 2, [](SChnl* c) { return VCORE_POSChksum(c, 0x11223344); }, 0,
         kPosHead + "07 00 00 00 44 33 22 11"},
        {"start", 2, [](SChnl* c) { return VCORE_POSProgStart(c, g_image.data()); }, 0,
         kPosHead + "06 00 00 00 40 00 10 00"},
        {"mem read", 2, [](SChnl* c) { return VCORE_POSMemRead(c, 0x09000000, 256); }, 0,
         kPosHead + "0a 00 00 00 00 00 00 09 00 01 00 00"},
    };
    for (const BuilderCase& c : cases) run(c);
}

TEST_F(Builders, PosPhyIdIsZeroToThirty) {
    // The POS builder takes the PHY id from the first byte of the interface data. Device 0 really
    // holds CSME data there, so this byte is borrowed and must be put back.
    uint8_t* phy = static_cast<uint8_t*>(dev->pvItfData);
    const uint8_t saved = phy[0];
    phy[0] = 5;
    run({"phy 5", 2, [](SChnl* c) { return VCORE_POSPhyIdAssign(c); }, 0, kPosHead + "01 00 00 00 05 00 00 00"});
    // The upper limit: 30 is still sent, as 1e, while 31 below is refused and sends nothing.
    phy[0] = 30;
    run({"phy 30", 2, [](SChnl* c) { return VCORE_POSPhyIdAssign(c); }, 0, kPosHead + "01 00 00 00 1e 00 00 00"});
    phy[0] = 31;
    run({"phy 31", 2, [](SChnl* c) { return VCORE_POSPhyIdAssign(c); }, VAPI_ERR_ALREADY_INIT, ""});
    phy[0] = saved;
}
