// Print line 0 (the console) collected while the object lives: what the
// code under test printed with mt_printf, for tests that check its texts.
#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "core/li_lines.h"

struct ConsoleText {
    std::atomic<bool> stop{false};
    std::mutex m;
    std::string text;
    std::thread thr;
    explicit ConsoleText(uint32_t queue_bytes = 16384) {
        LI_PrnInitialize(0);
        LI_OpenPrint(0, 2, queue_bytes, 1);
        thr = std::thread([this] {
            uint8_t buf[LI_TEXT_MAX];
            for (;;) {
                int n = LI_GetStringPrn(0, buf);
                if (n > 0) {
                    std::lock_guard<std::mutex> g(m);
                    text.append(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
                    continue;
                }
                if (stop) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    ~ConsoleText() { take(); }
    // Stops collecting; everything printed so far.
    std::string take() {
        if (thr.joinable()) {
            stop = true;
            thr.join();
        }
        return text;
    }
};
