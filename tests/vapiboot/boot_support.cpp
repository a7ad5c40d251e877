/*
 * Supports the boot tests in three ways: it catches messages at the adapter's write function,
 * builds firmware images byte by byte, and runs the library with a second device waiting in its
 * boot loader. WriteCapture swaps the function pointer and collects messages in a list shared
 * through file-level state, so take returns what came in since the last call. BootLib changes one
 * row of the global device table before the library starts and puts it back after it has stopped.
 */
#include "tests/vapiboot/boot_support.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>

#include "VAPI/common/gtl/gtl.h"

namespace {

std::mutex g_cap_m;
std::vector<SentMsg> g_cap;

int capture_write(void*, SGtlMsg* m) {
    SentMsg s{m->msg_id, m->param1, m->param2, m->param3, {}};
    // The bytes are copied, so a test can read them after the writer has released its buffer.
    if (m->fifo) s.fifo.assign(m->fifo, m->fifo + m->fifo_size);
    std::lock_guard<std::mutex> l(g_cap_m);
    g_cap.push_back(s);
    return 0;
}

const char* g_saved_name = nullptr;
uint8_t g_saved_mac[6];

}  // namespace

WriteCapture::WriteCapture() {
    std::lock_guard<std::mutex> l(g_cap_m);
    g_cap.clear();
    saved_ = astItfList[0].funcs->write;
    // The device table's function pointer is global, so captures that overlap must end in reverse
    // order.
    astItfList[0].funcs->write = capture_write;
}

WriteCapture::~WriteCapture() { astItfList[0].funcs->write = saved_; }

std::vector<SentMsg> WriteCapture::take() {
    std::lock_guard<std::mutex> l(g_cap_m);
    std::vector<SentMsg> v;
    // Swapping empties the shared list in the same step, so no message is returned twice or lost.
    v.swap(g_cap);
    return v;
}

std::vector<uint8_t> hex_bytes(const std::string& s) {
    std::vector<uint8_t> out;
    std::istringstream in(s);
    std::string w;
    while (in >> w) out.push_back(static_cast<uint8_t>(std::stoul(w, nullptr, 16)));
    return out;
}

std::string to_hex(const std::vector<uint8_t>& v) {
    std::string s;
    char b[4];
    for (size_t i = 0; i < v.size(); i++) {
        std::snprintf(b, sizeof b, "%02x", v[i]);
        s += (i ? " " : "") + std::string(b);
    }
    return s;
}

void put32(std::vector<uint8_t>& img, uint32_t off, uint32_t v) {
    // Least significant byte first: 0x00100000 is stored as 00 00 10 00.
    for (int i = 0; i < 4; i++) img[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t fat_offset(const ImageSpec& s, size_t n) {
    // The 128-byte header, code and data come first, then each entry takes 44 bytes plus its data.
    // With 8 bytes of code, 4 of data and a first entry of 10, entry 0 is at 140 and entry 1 at
    // 194.
    uint32_t off = static_cast<uint32_t>(128 + s.code.size() + s.data.size());
    for (size_t i = 0; i < n; i++) off += static_cast<uint32_t>(44 + s.fat[i].data.size());
    return off;
}

std::vector<uint8_t> build_image(const ImageSpec& s) {
    // With n equal to the number of entries the offset is the total size. Bytes not written below
    // stay 0.
    std::vector<uint8_t> img(fat_offset(s, s.fat.size()), 0);
    put32(img, 0x0C, s.entry);
    put32(img, 0x14, static_cast<uint32_t>(s.code.size()));
    put32(img, 0x18, static_cast<uint32_t>(s.data.size()));
    put32(img, 0x20, s.zero_init);
    put32(img, 0x28, s.base);
    put32(img, 0x38, fat_offset(s, 0));
    std::copy(s.code.begin(), s.code.end(), img.begin() + 128);
    std::copy(s.data.begin(), s.data.end(), img.begin() + 128 + static_cast<long>(s.code.size()));
    for (size_t i = 0; i < s.fat.size(); i++) {
        const uint32_t off = fat_offset(s, i);
        const FatEntry& e = s.fat[i];
        // Each entry begins with the offset of the next one, and 0 ends the chain.
        put32(img, off, i + 1 < s.fat.size() ? fat_offset(s, i + 1) : 0);
        put32(img, off + 4, e.load);
        put32(img, off + 8, e.count_override >= 0 ? static_cast<uint32_t>(e.count_override)
                                                  : static_cast<uint32_t>(e.data.size()));
        // At most 31 bytes are copied into the 32 before the data, so the name always ends in a
        // zero.
        std::memcpy(img.data() + off + 12, e.name.c_str(), e.name.size() < 31 ? e.name.size() : 31);
        std::copy(e.data.begin(), e.data.end(), img.begin() + off + 44);
    }
    return img;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    // The i >> 8 term keeps 256-byte blocks from repeating: byte 256 is seed + 1, not seed.
    for (size_t i = 0; i < n; i++) v[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return v;
}

void BootLib::SetUp() {
    // Row 1 of the enumeration: a DSP in its boot loader on the DSP's link.
    SCsmeUserData& row = astCSMEUserData[kBootDev];
    // The table outlives the test, so the old values are kept for TearDown.
    g_saved_name = row.itf_name;
    std::memcpy(g_saved_mac, row.dsp_mac, 6);
    row.itf_name = "eth1";
    std::memcpy(row.dsp_mac, kBootMac.data(), 6);
    sim.boot_add(kBootMac);
    VapiLib::SetUp();
    // A fatal failure in the base SetUp returns only from there, so it must be checked before
    // going on.
    if (HasFatalFailure()) return;
    // The one-second timers count whole seconds: a time-out of 5 leaves an
    // answer at least 4 seconds on a loaded machine.
    stVAPIConfig_g.uiRespTimeout = 5;
    ASSERT_EQ(VAPI_OpenDevice(kBootDev, nullptr), 0);
    ASSERT_EQ(bdev()->ucState, 0);
}

void BootLib::TearDown() {
    // The library stops before the row it was using changes back.
    VapiLib::TearDown();
    SCsmeUserData& row = astCSMEUserData[kBootDev];
    row.itf_name = g_saved_name;
    std::memcpy(row.dsp_mac, g_saved_mac, 6);
}

SVapiDevice* BootLib::bdev() { return DMGR_GetDevice(kBootDev); }

std::vector<uint8_t> BootLib::boot_codes(size_t from) {
    std::vector<uint8_t> out;
    const DspSimBootDev d = sim.boot_dev(kBootMac);
    for (size_t i = from; i < d.log.size(); i++) out.push_back(d.log[i].code);
    return out;
}

VapiStatus BootLib::assign() { return VAPI_AssignBootMAC(kBootDev, nullptr); }

VapiStatus BootLib::boot(const std::vector<uint8_t>& img, SRequest* r) {
    return VAPI_BootDevice(kBootDev, img.data(), static_cast<uint32_t>(img.size()), r);
}
