// Helpers of the e-mail tests: stored messages, command 173 bodies, a
// scripted SMTP server on loopback, events taken from the transmit queue.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "voicemail/email_queue.h"

// Writes message `num` on a partition: the 132-byte header (preamble path
// or "empty") and the voice. Returns the path.
std::string em_store_message(int num, int partition, const std::vector<uint8_t>& voice,
                             const std::string& preamble = "empty");
// Headerless G.711 preamble file.
std::string em_store_preamble(int num, int partition, const std::vector<uint8_t>& voice);
std::vector<uint8_t> em_voice(size_t len, uint8_t seed);
bool em_exists(const std::string& path);

// Information elements of command 173.
struct EmIe {
    uint8_t code;
    std::vector<uint8_t> value;
};
EmIe em_text_ie(uint8_t code, const std::string& text);
EmIe em_ip_ie(uint8_t code, uint32_t host_order_ip);
EmIe em_port_ie(uint8_t code, uint16_t port);
// The command as the dispatcher hands it: type byte, body length, body
// (message type, message number, IEs).
std::vector<uint8_t> em_cmd(uint8_t type, uint16_t msg_no, const std::vector<EmIe>& ies,
                            bool with_msg_header = true);

// A record at the head of an emptied queue; returns its index.
int em_queue_record(const VmQueueMsg& rec);
VmQueueMsg em_record(uint16_t port, uint16_t msg_no = 1, uint8_t attach = 0);

// Bodies of event 0xA9 queued for the control board since the last call
// (the transmit queue is opened on first use).
std::vector<std::vector<uint8_t>> em_take_events(uint8_t type);

// Scripted SMTP server on 127.0.0.1: each step waits for a client line
// that begins with `await` (the greeting step awaits nothing; "." awaits
// the end of the mail data), then sends its reply chunks with a pause
// between them, then acts.
enum class EmAct { None, Close, Reset, Mute };
struct EmStep {
    std::string await;
    std::vector<std::string> chunks;
    EmAct act = EmAct::None;
};

class EmScriptServer {
public:
    explicit EmScriptServer(std::vector<EmStep> steps, int connections = 1);
    ~EmScriptServer();
    uint16_t port() const { return port_; }
    // Everything the clients sent, connections joined; waits for the
    // server to finish its script (or for every connection to end).
    std::string transcript();
    int connections_seen();

private:
    void run();
    std::vector<EmStep> steps_;
    int conns_;
    int lfd_ = -1;
    int stop_[2] = {-1, -1};
    uint16_t port_ = 0;
    std::thread thr_;
    std::string got_;
    int seen_ = 0;
};

// Runs a program (no shell) with its standard output into *out; exit status.
int em_run(const std::vector<std::string>& argv, std::string* out = nullptr);

// A server program started for a test (no shell), in the network namespace
// `netns_fd` when it is 0 or more: its stdin is kept open (closing it, or
// SIGTERM, ends it), its stdout is read until the ready word, its stderr
// goes to `log`. Ended and reaped by the destructor.
class EmProcess {
public:
    EmProcess() = default;
    ~EmProcess();
    EmProcess(const EmProcess&) = delete;
    EmProcess& operator=(const EmProcess&) = delete;
    bool start(const std::vector<std::string>& argv, const std::string& ready, int netns_fd = -1,
               const std::string& log = "/tmp/peer-stderr.log") {
        return launch(argv, netns_fd, log) && wait_ready(ready);
    }
    // The two halves of start, so that several servers start side by side.
    bool launch(const std::vector<std::string>& argv, int netns_fd = -1,
                const std::string& log = "/tmp/peer-stderr.log");
    bool wait_ready(const std::string& ready);
    const std::string& seen() const { return seen_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
    std::string seen_;
};
