// What every fuzz target shares: the board it runs on, and a reader of the
// fuzzer's bytes for targets that take a few choices before the data.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// Each target defines these two: the board state it needs, set up once
// inside the board sandbox, and the entry point libFuzzer (or the replay
// of the stored inputs) calls with every input.
void fuzz_target_init(void);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Takes bytes from the front of an input; past its end every read gives 0.
struct FuzzBytes {
    const uint8_t* p;
    size_t n;
    FuzzBytes(const uint8_t* data, size_t size) : p(data), n(size) {}
    uint8_t u8() {
        if (n == 0) return 0;
        n--;
        return *p++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
    // Up to `want` bytes; how many were taken.
    size_t take(uint8_t* out, size_t want) {
        size_t k = want < n ? want : n;
        if (k) std::memcpy(out, p, k);
        p += k;
        n -= k;
        return k;
    }
};

// Reboots of the board while an input runs: once fuzz_catch_reboots() has
// run, plat_reboot throws FuzzReboot instead of ending the process (a
// reboot is the board's answer to some inputs, not a fault), and the target
// catches it. While a FuzzNoSleep lives, the sleeps of its thread
// (nanosleep and usleep: the board's pauses before a reboot, after a
// commit, while a connection is read empty) take no time.
struct FuzzReboot {};
struct FuzzNoSleep {
    FuzzNoSleep();
    ~FuzzNoSleep();
};
void fuzz_catch_reboots(void);

// Writes bytes to a file of the board (created afresh): true when all were written.
bool fuzz_write_file(const char* path, const uint8_t* data, size_t size);
