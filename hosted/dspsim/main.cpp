// zelk-dspsim: the simulated DSP as a process of its own, run in the board's
// network namespace beside zelk. Stops on SIGTERM or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "hosted/dspsim/dspsim.h"

int main() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the simulator's thread inherits it
    DspSim sim;
    std::string err;
    if (!sim.start(&err)) {
        std::fprintf(stderr, "zelk-dspsim: %s\n", err.c_str());
        return 1;
    }
    std::printf("zelk-dspsim: DSP ready\n");
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    sim.stop();
    return 0;
}
