// The line monitor thread in a process of its own: a login that gets no key
// for 60 s ends its connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "core/lm_monitor.h"
#include "tests/lines/lines_fixture.h"

namespace {
std::atomic<int32_t> g_ticks{0};
int32_t fast_clock() { return g_ticks += 50; }

// Child process body: 0 when the login said its prompt and then closed.
int idle_login_closes() {
    lines_setup();
    LMON_Initialize(0);
    UL_OpenLineDefault();
    int fd = -1;
    bool up = wait_until([&] {
        if (fd >= 0) close(fd);
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(LM_TCP_PORT);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    });
    if (!up) return 2;
    std::string got;
    bool eof = false;
    bool prompt = wait_until([&] {
        pollfd p{fd, POLLIN, 20};
        if (poll(&p, 1, 20) == 1) {
            char buf[512];
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) eof = true;
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        return got.find("TCP_PASS : ") != std::string::npos;
    });
    if (!prompt) return 3;
    // From here the clock runs fast: the 60 s pass at once.
    g_ticks = lm_gettimeby10ms();
    lm_SetTimeSource(fast_clock);
    bool closed = wait_until([&] {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) == 1) {
            char buf[512];
            if (read(fd, buf, sizeof buf) <= 0) eof = true;
        }
        return eof;
    });
    return closed ? 0 : 4;
}
}  // namespace

TEST(LineMonitor, LoginWithoutAKeyForSixtySecondsEndsTheConnection) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(idle_login_closes());
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}
