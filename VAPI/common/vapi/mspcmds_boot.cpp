// Boot-loader command builders. A CSME or PCI command is a byte-layout
// FIFO: w0 0, w1 class 4 with the command code as its type, w2 0 (function
// code), then 16-bit parameter words; on CSME the bytes of the first words
// are exchanged so that FIFO byte 2 holds the class and byte 3 the code.
// A POS command carries a 32-bit command code and 32-bit parameters in host
// order after an 8-byte head.
#include "VAPI/common/vapi/mspcmds_boot.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "VAPI/common/gtl/gtl.h"

namespace {

// Builds the commands that a DSP in its boot loader understands and sends each one at once. The
// CSME and PCI builders end in send_brm and the POS builders in send_pos; both check that the
// parts fit the stated length, fill a zeroed BootFifo and hand it to VCORE_SendMSPReq. A builder
// therefore supplies only a code, a total length and parameter words. No state is kept between
// calls, so the order of the boot steps is up to the caller.
constexpr uint16_t hi16(uint32_t v) { return static_cast<uint16_t>(v >> 16); }
constexpr uint16_t lo16(uint32_t v) { return static_cast<uint16_t>(v); }

// A FIFO of `length` zeroed bytes: on the stack when small, else on the heap.
class BootFifo {
public:
    explicit BootFifo(uint32_t length) : length_(length) {
        // Commands of up to 32 bytes need no allocation. Apart from downloads, only the 36-byte
        // POS SDRAM command is longer and goes to the heap.
        if (length <= small_.size()) {
            fifo_ = small_.data();
        } else {
            // On failure fifo_ stays null, so get() must be tested before anything is written.
            heap_.reset(static_cast<uint8_t*>(UT_calloc(1, length)));
            fifo_ = heap_.get();
        }
    }
    uint8_t* get() const { return fifo_; }
    VapiStatus send(SChnl* ch) {
        SGtlMsg m{};
        m.msg_id = GTL_MSG_VALID;
        // The cast loses nothing because both senders refuse lengths above 0xFFFF before they
        // build the FIFO.
        m.param1 = static_cast<uint16_t>(length_);
        m.param2 = 0;  // the boot loader's channel
        m.param3 = 0;
        m.fifo_size = length_;
        m.fifo = fifo_;
        return VCORE_SendMSPReq(ch, &m);
    }

private:
    // The block comes from a calloc-style allocator, so it must go back through free and not
    // through the default delete.
    struct Free {
        void operator()(uint8_t* p) const { std::free(p); }
    };
    uint32_t length_;
    std::array<uint8_t, 32> small_{};
    std::unique_ptr<uint8_t, Free> heap_;
    // Points into small_ or at the heap block. A moved object would still point into the old one's
    // small_, so an instance must stay where it was built.
    uint8_t* fifo_ = nullptr;
};

// Must pass before itf_of is called, since that reads through pstDev without a check.
bool usable(const SChnl* ch) { return ch != nullptr && ch->pstDev != nullptr; }

uint8_t itf_of(const SChnl* ch) { return ch->pstDev->ucItfType; }

VapiStatus refuse(const char* name) {
    UT_ErrorLog(VCORE, "%s: Invalid Interface type\r\n", name);
    return VAPI_ERR_ALREADY_INIT;
}

// Sends a CSME or PCI command of `length` bytes: the head, the parameter
// words, then `data_bytes` bytes of data in host order. The first `swap`
// words are exchanged on CSME, or on every interface with `swap_always`.
VapiStatus send_brm(SChnl* ch, uint8_t code, uint32_t length, std::initializer_list<uint16_t> params,
                    uint32_t swap, const uint8_t* data = nullptr, uint32_t data_bytes = 0,
                    bool swap_always = false) {
    // Guarantees that the 6-byte head, the parameters and the data stay inside the buffer. A
    // length beyond their sum is allowed, and the bytes left over stay zero.
    if (length > 0xFFFF || 6 + 2 * params.size() + data_bytes > length) return VAPI_ERR_INVALID_PARAM;
    BootFifo f(length);
    uint8_t* fifo = f.get();
    if (fifo == nullptr) return VAPI_ERR_NOMEM;
    // For BOOT_RUN this word is 0x0406: class 4 in the high byte, code 6 in the low one. Words 0
    // and 2 stay zero from the allocation.
    fifo_put16(fifo + 2, static_cast<uint16_t>(BOOT_CMD_CLASS << 8 | code));
    uint32_t off = 6;
    for (uint16_t w : params) {
        fifo_put16(fifo + off, w);
        off += 2;
    }
    // `swap` counts words from the start of the FIFO, so it includes the three head words: a
    // command with three parameters passes 6. The second loop condition stops the exchange at the
    // end of the buffer.
    if (itf_of(ch) == VAPI_ITF_CSME || swap_always) {
        for (uint32_t i = 0; i < swap && 2 * i + 1 < length; i++) {
            uint8_t t = fifo[2 * i];
            fifo[2 * i] = fifo[2 * i + 1];
            fifo[2 * i + 1] = t;
        }
    }
    // Copied after the exchange so that the data bytes keep the caller's order whatever `swap` is.
    if (data_bytes) std::memcpy(fifo + off, data, data_bytes);
    return f.send(ch);
}

// Sends a POS command: head (bytes 2 and 3: 0x14 and 4), the command code
// and the parameters as 32-bit words in host order, then the data.
VapiStatus send_pos(SChnl* ch, const char* name, uint32_t code, uint32_t length,
                    std::initializer_list<uint32_t> params, const uint8_t* data = nullptr,
                    uint32_t data_bytes = 0) {
    if (!usable(ch)) return VAPI_ERR_INVALID_PARAM;
    if (itf_of(ch) != VAPI_ITF_POS) return refuse(name);
    // Parameters start at byte 12, after the 8-byte head and the 4-byte code, so a command with
    // one parameter is 16 bytes long and one with two is 20.
    if (length > 0xFFFF || 12 + 4 * params.size() + data_bytes > length) return VAPI_ERR_INVALID_PARAM;
    BootFifo f(length);
    uint8_t* fifo = f.get();
    if (fifo == nullptr) return VAPI_ERR_NOMEM;
    fifo[2] = BOOT_ANSWER_TYPE;
    fifo[3] = BOOT_CMD_CLASS;
    std::memcpy(fifo + 8, &code, 4);
    uint32_t off = 12;
    for (uint32_t p : params) {
        std::memcpy(fifo + off, &p, 4);
        off += 4;
    }
    if (data_bytes) std::memcpy(fifo + off, data, data_bytes);
    return f.send(ch);
}

// Puts the earlier address byte in the high half: bytes 0x00, 0x11 give 0x0011.
uint16_t mac_word(const uint8_t* mac, int i) { return static_cast<uint16_t>(mac[2 * i] << 8 | mac[2 * i + 1]); }

}  // namespace

// ---------------------------------------------------------------- CSME and PCI

VapiStatus VCORE_MassAssign(SChnl* ch) {
    if (!usable(ch) || ch->pstDev->pvItfData == nullptr) return VAPI_ERR_INVALID_PARAM;
    if (itf_of(ch) != VAPI_ITF_CSME) return refuse("VCORE_MassAssign");
    const SCsmeItfData* itf = static_cast<const SCsmeItfData*>(ch->pstDev->pvItfData);
    UT_Log(VCORE, 1, "VCORE_MassAssign: psMac->devMac = 0x%x\r\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(itf->dsp_mac)));
    UT_Log(VCORE, 1, "VCORE_MassAssign: psMac->hostMac = 0x%x\r\n",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(itf->host_mac)));
    const uint8_t* d = itf->dsp_mac;
    const uint8_t* h = itf->host_mac;
    // Three head words and seven parameters make 10 words, or 20 bytes, and all of them are
    // exchanged. The device's address goes before the host's.
    return send_brm(ch, BOOT_MASS_ASSIGN, 20,
                    {mac_word(d, 0), mac_word(d, 1), mac_word(d, 2), mac_word(h, 0), mac_word(h, 1), mac_word(h, 2),
                     0x889B},
                    10, nullptr, 0, true);
}

VapiStatus VCORE_BRMSetClock(SChnl* ch) {
    if (!usable(ch)) return VAPI_ERR_INVALID_PARAM;
    if (itf_of(ch) == VAPI_ITF_POS) return refuse("VCORE_BRMSetClock");
    // Both values put the same two bytes in the FIFO: 0x1400 is 20 with its bytes reversed, and
    // the CSME exchange of all four words turns it back.
    return send_brm(ch, BOOT_SET_CLOCK, 8, {static_cast<uint16_t>(itf_of(ch) == VAPI_ITF_CSME ? 0x1400 : 20)}, 4);
}

VapiStatus VCORE_BRMArmSetClkMode(SChnl* ch) {
    if (!usable(ch)) return VAPI_ERR_INVALID_PARAM;
    return send_brm(ch, BOOT_SET_CLKMODE, 8, {3}, 4);
}

VapiStatus VCORE_BRMSetCSParam(SChnl* ch) {
    if (!usable(ch)) return VAPI_ERR_INVALID_PARAM;
    return send_brm(ch, BOOT_SET_CS, 12, {0, 0, 12}, 6);
}

VapiStatus VCORE_BRMSetSdramParam(SChnl* ch) {
    if (!usable(ch)) return VAPI_ERR_INVALID_PARAM;
    switch (itf_of(ch)) {
    case VAPI_ITF_CSME:
        return send_brm(ch, BOOT_SET_SDRAM, 16, {0xD2DB, 234, 1950, 10, 0}, 8);
    case VAPI_ITF_PCI:
        // PCI takes the five values in two commands. This one carries the first three, and
        // VCORE_BRMSetSdramParam2 carries the 10 and the 0 that CSME sends as its fourth and
        // fifth.
        return send_brm(ch, BOOT_SET_SDRAM, 12, {0xD2DB, 234, 1950}, 8);
    default:
        return send_brm(ch, BOOT_SET_SDRAM, 16, {0xD2DB, 234, 1950, 0, 0}, 8);
    }
}

VapiStatus VCORE_BRMSetSdramParam2(SChnl* ch) {
    if (!usable(ch)) return VAPI_ERR_INVALID_PARAM;
    if (itf_of(ch) != VAPI_ITF_PCI) return VAPI_ERR_ALREADY_INIT;
    // No words are exchanged because only PCI gets this far.
    return send_brm(ch, BOOT_SET_SDRAM2, 12, {10, 0, 0}, 0);
}

VapiStatus VCORE_CsmDownload(SChnl* ch, const uint8_t* data, uint16_t count, uint32_t address) {
    if (!usable(ch) || (data == nullptr && count != 0)) return VAPI_ERR_INVALID_PARAM;
    if (itf_of(ch) == VAPI_ITF_POS) return refuse("VCORE_CsmDownload");
    // The length counts all `count` bytes, but only whole words are copied. With count 101 the
    // command is 113 bytes long, 100 data bytes are copied and the last byte stays zero. A count
    // above 65523 pushes the length past 0xFFFF and is refused by send_brm.
    return send_brm(ch, BOOT_DOWNLOAD, static_cast<uint32_t>(count) + 12, {hi16(address), lo16(address), count}, 6,
                    data, static_cast<uint32_t>(count / 2) * 2);
}

VapiStatus VCORE_SendBRMZeroFill(SChnl* ch, uint16_t words, uint32_t address) {
    if (!usable(ch)) return VAPI_ERR_INVALID_PARAM;
    return send_brm(ch, BOOT_ZERO_FILL, 12, {lo16(address), hi16(address), words}, 6);
}

VapiStatus VCORE_BRMFifoRead(SChnl* ch, uint32_t address, uint16_t count) {
    if (!usable(ch)) return VAPI_ERR_INVALID_PARAM;
    return send_brm(ch, BOOT_FIFO_READ, 12, {hi16(address), lo16(address), count}, 6);
}

VapiStatus VCORE_DwordWrite(SChnl* ch, uint32_t address, uint32_t value) {
    if (!usable(ch)) return VAPI_ERR_INVALID_PARAM;
    // Carries address and value in one 16-byte command. VCORE_BRMDwordWriteAddr and
    // VCORE_BRMDwordWriteData split the same pair over two 12-byte commands, the first of them
    // under this same code.
    return send_brm(ch, BOOT_DWORD_WRITE, 16, {hi16(address), lo16(address), hi16(value), lo16(value), 0}, 8);
}

VapiStatus VCORE_BRMDwordWriteAddr(SChnl* ch, uint32_t address) {
    if (!usable(ch)) return VAPI_ERR_INVALID_PARAM;
    return send_brm(ch, BOOT_DWORD_WRITE, 12, {hi16(address), lo16(address), 0}, 6);
}

VapiStatus VCORE_BRMDwordWriteData(SChnl* ch, uint32_t value) {
    if (!usable(ch)) return VAPI_ERR_INVALID_PARAM;
    return send_brm(ch, BOOT_DWORD_DATA, 12, {hi16(value), lo16(value), 0}, 6);
}

VapiStatus VCORE_RunMsp(SChnl* ch, const uint8_t* image) {
    if (!usable(ch) || image == nullptr) return VAPI_ERR_INVALID_PARAM;
    // Reads the header words at 0x0C and 0x28, so the image must hold at least 44 bytes; no size
    // is passed to check that. A base of 0x01000000 and an entry offset of 0x40 give 0x01000040,
    // sent as 0x0100 and then 0x0040.
    const uint32_t start = aif_start_addr(image);
    return send_brm(ch, BOOT_RUN, 10, {hi16(start), lo16(start)}, 5);
}

VapiStatus VCORE_RunCheckSum(SChnl* ch, uint32_t checksum) {
    if (!usable(ch)) return VAPI_ERR_INVALID_PARAM;
    return send_brm(ch, BOOT_CHECKSUM, 10, {hi16(checksum), lo16(checksum)}, 5);
}

VapiStatus VCORE_WordWrite(SChnl* ch, uint32_t address, uint16_t value) {
    if (!usable(ch)) return VAPI_ERR_INVALID_PARAM;
    return send_brm(ch, BOOT_WORD_WRITE, 12, {hi16(address), lo16(address), value}, 6);
}

VapiStatus VCORE_WordRead(SChnl* ch, uint32_t address) {
    if (!usable(ch)) return VAPI_ERR_INVALID_PARAM;
    return send_brm(ch, BOOT_WORD_READ, 12, {hi16(address), lo16(address), 0}, 6);
}

// ---------------------------------------------------------------- POS

VapiStatus VCORE_POSPhyIdAssign(SChnl* ch) {
    if (!usable(ch)) return VAPI_ERR_INVALID_PARAM;
    // Checked here as well as in send_pos because pvItfData is read first and its layout depends
    // on the interface: on CSME it is an SCsmeItfData, here its first byte is the PHY id.
    if (itf_of(ch) != VAPI_ITF_POS) return refuse("VCORE_POSPhyIdAssign");
    if (ch->pstDev->pvItfData == nullptr) return VAPI_ERR_INVALID_PARAM;
    const uint32_t phy = static_cast<const uint8_t*>(ch->pstDev->pvItfData)[0];
    if (phy > 30) {
        UT_ErrorLog(VCORE, "VCORE_POSPhyIdAssign: Invalid Phy Id(%lu). Valid range is 0 to 30\r\n",
                    static_cast<unsigned long>(phy));
        return VAPI_ERR_ALREADY_INIT;
    }
    return send_pos(ch, "VCORE_POSPhyIdAssign", 1, 16, {phy});
}

// send_pos checks the channel and the interface, so the short POS builders pass `ch` on untested.
VapiStatus VCORE_POSSetPLL(SChnl* ch) { return send_pos(ch, "VCORE_POSSetPLL", 2, 16, {25}); }

VapiStatus VCORE_POSSetSDRAM(SChnl* ch) {
    // Six 32-bit parameters after the 12 bytes of head and code make 36 bytes.
    return send_pos(ch, "VCORE_POSSetSDRAM", 3, 36, {0xD2DB, 42, 1950, 0, 0, 12});
}

VapiStatus VCORE_POSDownload(SChnl* ch, const uint8_t* data, uint32_t count, uint32_t address) {
    if (data == nullptr && count != 0) return VAPI_ERR_INVALID_PARAM;
    // Tested before 20 is added, so the sum cannot wrap around in 32 bits. The largest block is
    // 65515 bytes, which gives a command of exactly 65535.
    if (count > 0xFFFF - 20) return VAPI_ERR_INVALID_PARAM;
    return send_pos(ch, "VCORE_POSDownload", 9, count + 20, {address, count & 0xFFFF}, data, count);
}

VapiStatus VCORE_POSMemFill(SChnl* ch, uint32_t address, uint32_t size, uint32_t value) {
    return send_pos(ch, "VCORE_POSMemFill", 8, 24, {address, size, value});
}

VapiStatus VCORE_POSChksum(SChnl* ch, uint32_t checksum) {
    return send_pos(ch, "VCORE_POSChksum", 7, 16, {checksum});
}

VapiStatus VCORE_POSProgStart(SChnl* ch, const uint8_t* image) {
    if (image == nullptr) return VAPI_ERR_INVALID_PARAM;
    // The null test above has to come first because the start address is read from the image
    // before send_pos runs.
    return send_pos(ch, "VCORE_POSProgStart", 6, 16, {aif_start_addr(image)});
}

VapiStatus VCORE_POSMemRead(SChnl* ch, uint32_t address, uint16_t count) {
    return send_pos(ch, "VCORE_POSMemRead", 10, 20, {address, count});
}
