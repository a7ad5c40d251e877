// The web server in the test program: started once on a port of the test's
// own network namespace, with a clock the tests set; raw-socket clients
// from a chosen loopback address.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class TestBoard;

namespace webt {

constexpr uint16_t kPort = 8090;

// Starts the server (once) and waits until it accepts.
void start_server();
// The server's clock, in seconds.
void set_clock(uint32_t now);
uint32_t clock_now();

// A connection from the source address (127.0.0.x) to the server.
int connect_from(const std::string& src = "127.0.0.1");
// Connects the TCP socket fd, bound first to src unless that is empty, to
// port on 127.0.0.1: fd, or -1 (fd closed).
int connect_socket(int fd, const std::string& src, uint16_t port);
bool send_all(int fd, const std::string& data);
// Reads until the server closes (or the wait ends): the bytes read, and
// whether the connection was closed.
std::string read_until_close(int fd, bool* closed = nullptr, int timeout_ms = 20000);
// True when nothing arrives and the connection stays open for ms.
bool stays_silent(int fd, int ms);
// One request, the whole answer.
std::string exchange(const std::string& request, const std::string& src = "127.0.0.1");
std::string get(const std::string& path, const std::string& src = "127.0.0.1");
// URL-encoded form POST (Content-Length filled in); extra header lines end in CR LF.
std::string post_form(const std::string& body, const std::string& src = "127.0.0.1",
                      const std::string& extra_headers = "");

// Answer split into its header (without the empty line) and body.
struct Answer {
    std::string head, body;
    int content_length = -1;
};
Answer parse(const std::string& raw);
// The page a redirect answer names, empty when it is none.
std::string redirect_target(const std::string& raw);

void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Sets (or, with an empty text, clears) the web password as the board keeps it.
void set_password(const std::string& pw);

// Starts a hosted board on the state dir (main loop at 1 ms) and waits
// until its web server listens; false with the reason in *err.
bool start_web_board(TestBoard& b, const std::string& state, std::string* err);

}  // namespace webt
