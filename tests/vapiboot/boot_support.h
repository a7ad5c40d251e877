// Helpers of the boot, dump, boot MAC and loopback tests: the library
// against the simulated DSP with device 0 up and device 1 a DSP in its boot
// loader on eth1, the messages the transport is handed (captured instead of
// sent), firmware images built in the test.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "VAPI/common/gtl/gtl.h"
#include "VAPI/common/vapi/mspcmds_boot.h"
#include "tests/vapi/engine_support.h"

constexpr DevId kBootDev = 1;
constexpr std::array<uint8_t, 6> kBootMac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x56};

// One message as the library handed it to the transport.
struct SentMsg {
    uint16_t msg_id, param1, param2, param3;
    std::vector<uint8_t> fifo;
};

// While it lives, messages written to any device are kept, not sent.
class WriteCapture {
public:
    WriteCapture();
    ~WriteCapture();
    std::vector<SentMsg> take();

private:
    int (*saved_)(void*, SGtlMsg*);
};

// "00 1a ff" -> bytes.
std::vector<uint8_t> hex_bytes(const std::string& s);
std::string to_hex(const std::vector<uint8_t>& v);

// A firmware image: header, code, data, then the FAT entries in the order
// given, chained.
struct FatEntry {
    std::string name;
    uint32_t load;
    std::vector<uint8_t> data;
    int32_t count_override = -1;  // >= 0: the count word written instead of data.size()
};
struct ImageSpec {
    uint32_t base = 0x00100000;
    uint32_t entry = 0x40;
    uint32_t zero_init = 0;
    std::vector<uint8_t> code, data;
    std::vector<FatEntry> fat;
};
std::vector<uint8_t> build_image(const ImageSpec& s);
// Offset of the n-th FAT entry of an image built from `s`.
uint32_t fat_offset(const ImageSpec& s, size_t n);
std::vector<uint8_t> pattern(size_t n, uint8_t seed);
void put32(std::vector<uint8_t>& img, uint32_t off, uint32_t v);

class BootLib : public VapiLib {
protected:
    void SetUp() override;
    void TearDown() override;
    // The boot device's record (null when it is not open).
    SVapiDevice* bdev();
    // Boot-loader command codes the boot DSP took, from the n-th on.
    std::vector<uint8_t> boot_codes(size_t from = 0);
    VapiStatus assign();
    VapiStatus boot(const std::vector<uint8_t>& img, SRequest* r = nullptr);
};
