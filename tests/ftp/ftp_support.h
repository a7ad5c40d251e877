// The FTP tests' server: Debian's pyftpdlib (ftp_peer.py) as a process of
// the test, and the files it stored.
#pragma once
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/email/email_support.h"
#include "tests/support/board.h"

inline std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class FtpServer {
public:
    // Serves on the host's address and port (0: any) in the network namespace
    // netns_fd (-1: the test's own) for the user, the files in
    // /tmp/ftp-<tag>, the command lines in /tmp/ftp-<tag>.log.
    FtpServer(const std::string& tag, const std::string& mode, const std::string& user,
              const std::string& password = "mobkelin", const std::string& host = "127.0.0.1",
              int netns_fd = -1, uint16_t port = 0)
        : root_("/tmp/ftp-" + tag), log_("/tmp/ftp-" + tag + ".log") {
        em_run({"/bin/rm", "-rf", root_, log_, log_ + ".data"});
        em_run({"/bin/mkdir", "-p", root_});
        ok_ = proc_.start({"/usr/bin/python3", ZELK_SOURCE_DIR "/tests/ftp/ftp_peer.py", "--root", root_,
                           "--user", user, "--password", password, "--log", log_, "--mode", mode, "--host",
                           host, "--port", std::to_string(port)},
                          "READY", netns_fd);
        for (int i = 0; ok_ && i < 50 && proc_.seen().find('\n') == std::string::npos; i++) usleep(10000);
        size_t at = proc_.seen().find("READY ");
        if (at != std::string::npos) port_ = static_cast<uint16_t>(std::atoi(proc_.seen().c_str() + at + 6));
    }
    bool ok() const { return ok_ && port_ != 0; }
    uint16_t port() const { return port_; }
    std::string file(const std::string& name) const { return slurp(root_ + "/" + name); }
    // The command lines received, one a line.
    std::string log() const { return slurp(log_); }
    // Waits until the log holds the text.
    bool wait_log(const std::string& text) const {
        for (int i = 0; i < kTestWaitMs / 10; i++) {
            if (log().find(text) != std::string::npos) return true;
            usleep(10000);
        }
        return false;
    }

private:
    std::string root_, log_;
    EmProcess proc_;
    bool ok_ = false;
    uint16_t port_ = 0;
};
