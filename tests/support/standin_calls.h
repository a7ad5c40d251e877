// Call log of the tests' stand-ins (wrapped handlers, seams): each stand-in
// notes its call here, with the watchdog state at that moment; the test
// reads the notes.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct StandinCall {
    std::string name;
    int channel;        // -1 when the handler takes none
    const void* data;   // body or command pointer given, or null
    int len;            // body length given, or -1
    int arg;            // further argument (slot, flag, commit), or -1
    int watchdog;       // g_watchdog at the time of the call
};

void standin_note(const char* name, int channel, const void* data, int len, int arg);
// The notes since the last call, oldest first.
std::vector<StandinCall> standin_take_calls(void);
