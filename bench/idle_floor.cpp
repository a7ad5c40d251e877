// The floor of an idle board: only the wake-ups the board's design fixes,
// the 6 ms main tick and two 5 ms polls (console and line monitor), each
// on a thread of its own that does nothing else.
#include <pthread.h>
#include <time.h>

namespace {
void* sleeper(void* arg) {
    const long ms = reinterpret_cast<long>(arg);
    pthread_setname_np(pthread_self(), ms == 6 ? "floor_tick6" : "floor_poll5");
    const timespec ts{0, ms * 1000000L};
    for (;;) nanosleep(&ts, nullptr);
    return nullptr;
}
}  // namespace

int main() {
    pthread_t t;
    pthread_create(&t, nullptr, sleeper, reinterpret_cast<void*>(5L));
    pthread_create(&t, nullptr, sleeper, reinterpret_cast<void*>(5L));
    sleeper(reinterpret_cast<void*>(6L));
}
