// The tests' TFTP server (crc_tftpd.py) started as a process of its own, in
// the test's network namespace or in a board's control-board namespace, and
// its packet log read back.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct TestTftpd {
    pid_t pid = -1;
    std::string log;

    // Starts the server; true once it has bound its port.
    bool start(const std::vector<std::string>& args, const std::string& log_path, int netns_fd = -1) {
        log = log_path;
        unlink(log.c_str());
        std::vector<std::string> argv = {"/usr/bin/python3", ZELK_SOURCE_DIR "/tests/tftp/crc_tftpd.py",
                                         "--log", log};
        argv.insert(argv.end(), args.begin(), args.end());
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return false;
        pid = fork();
        if (pid == 0) {
            if (netns_fd >= 0 && setns(netns_fd, CLONE_NEWNET) != 0) _exit(126);
            dup2(p[1], 1);
            std::vector<char*> v;
            for (auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
            v.push_back(nullptr);
            execv(v[0], v.data());
            _exit(127);
        }
        close(p[1]);
        std::string got;
        char c;
        pollfd pf{p[0], POLLIN, 0};
        while (got.find("ready") == std::string::npos && poll(&pf, 1, 20000) > 0 && read(p[0], &c, 1) == 1)
            got += c;
        close(p[0]);
        return got.find("ready") != std::string::npos;
    }
    // Waits for the server to end by itself (up to `ms`), else stops it.
    void stop(int ms = 0) {
        if (pid <= 0) return;
        for (int i = 0; i < ms / 10; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return;
            }
            usleep(10000);
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~TestTftpd() { stop(); }

    // The log's lines ("req <hex>" or "xfer <hex>").
    std::vector<std::string> lines() const {
        std::ifstream in(log);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    int count(const std::string& line) const {
        int n = 0;
        for (auto& l : lines()) n += l == line;
        return n;
    }
};
