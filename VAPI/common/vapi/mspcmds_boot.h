// Boot-loader command builders: the small byte-layout command set of a DSP
// that has not been booted (boot MAC, clocks, memory set-up, download, zero
// fill, memory read, word writes and reads, checksum, program start), for
// the CSME, PCI and POS interfaces. Every builder sends on the device's
// supervisor channel and returns the send's status, VAPI_ERR_NOMEM when a
// buffer cannot be had, or VAPI_ERR_ALREADY_INIT (-68011) when the device's
// interface does not take the command.
#pragma once
#include <cstdint>

#include "VAPI/common/vapi/vcore.h"

constexpr uint8_t VAPI_ITF_CSME = 0;
constexpr uint8_t VAPI_ITF_PCI = 1;
constexpr uint8_t VAPI_ITF_POS = 2;

// Class and type of the boot loader's commands and answers (byte layout).
constexpr uint8_t BOOT_CMD_CLASS = 4;
constexpr uint8_t BOOT_ANSWER_TYPE = 0x14;

// Boot-loader command codes (the type byte of a CSME or PCI command).
enum : uint8_t {
    BOOT_FIFO_READ = 0x04,
    BOOT_DOWNLOAD = 0x05,
    BOOT_RUN = 0x06,
    BOOT_ZERO_FILL = 0x08,
    BOOT_WORD_READ = 0x0A,
    BOOT_WORD_WRITE = 0x0B,
    BOOT_SET_CLOCK = 0x0C,
    BOOT_SET_SDRAM = 0x0D,
    BOOT_SET_SDRAM2 = 0x0E,
    BOOT_SET_CS = 0x0F,
    BOOT_CHECKSUM = 0x10,
    BOOT_SET_CLKMODE = 0x15,
    BOOT_DWORD_WRITE = 0x17,
    BOOT_DWORD_DATA = 0x18,
    BOOT_MASS_ASSIGN = 0x1B,
};

// The 32-bit little-endian word at byte `off` of a firmware image (header
// and FAT words), in host order.
inline uint32_t aif_word(const uint8_t* image, uint32_t off) {
    const uint8_t* p = image + off;
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
// Start address of an image: its image base plus its entry-point offset.
inline uint32_t aif_start_addr(const uint8_t* image) { return aif_word(image, 0x28) + aif_word(image, 0x0C); }

// ---- CSME and PCI
VapiStatus VCORE_MassAssign(SChnl* ch);
VapiStatus VCORE_BRMSetClock(SChnl* ch);
VapiStatus VCORE_BRMArmSetClkMode(SChnl* ch);
VapiStatus VCORE_BRMSetCSParam(SChnl* ch);
VapiStatus VCORE_BRMSetSdramParam(SChnl* ch);
VapiStatus VCORE_BRMSetSdramParam2(SChnl* ch);
// count / 2 data words are carried (an odd last byte is not).
VapiStatus VCORE_CsmDownload(SChnl* ch, const uint8_t* data, uint16_t count, uint32_t address);
VapiStatus VCORE_SendBRMZeroFill(SChnl* ch, uint16_t words, uint32_t address);
VapiStatus VCORE_BRMFifoRead(SChnl* ch, uint32_t address, uint16_t count);
VapiStatus VCORE_DwordWrite(SChnl* ch, uint32_t address, uint32_t value);
VapiStatus VCORE_BRMDwordWriteAddr(SChnl* ch, uint32_t address);
VapiStatus VCORE_BRMDwordWriteData(SChnl* ch, uint32_t value);
// `image`: the firmware image (its header gives the start address).
VapiStatus VCORE_RunMsp(SChnl* ch, const uint8_t* image);
VapiStatus VCORE_RunCheckSum(SChnl* ch, uint32_t checksum);
VapiStatus VCORE_WordWrite(SChnl* ch, uint32_t address, uint16_t value);
VapiStatus VCORE_WordRead(SChnl* ch, uint32_t address);

// ---- POS
VapiStatus VCORE_POSPhyIdAssign(SChnl* ch);
VapiStatus VCORE_POSSetPLL(SChnl* ch);
VapiStatus VCORE_POSSetSDRAM(SChnl* ch);
VapiStatus VCORE_POSDownload(SChnl* ch, const uint8_t* data, uint32_t count, uint32_t address);
VapiStatus VCORE_POSMemFill(SChnl* ch, uint32_t address, uint32_t size, uint32_t value);
VapiStatus VCORE_POSChksum(SChnl* ch, uint32_t checksum);
VapiStatus VCORE_POSProgStart(SChnl* ch, const uint8_t* image);
VapiStatus VCORE_POSMemRead(SChnl* ch, uint32_t address, uint16_t count);
