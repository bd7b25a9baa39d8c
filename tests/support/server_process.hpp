#pragma once
// The card service `tavrin-server` of this build as a real child process on 127.0.0.1: started
// with its own arguments and environment, waited for until it listens, and stopped (or killed) by
// the test.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vorn::test {

// The server program of this build.
std::filesystem::path server_program();

class ServerProcess {
public:
    // Runs `tavrin-server serve --listen 127.0.0.1:0 ARGS...` in `dir` (which keeps its output) and
    // waits until it prints the port it listens on; fails the test (with its output) when it exits first.
    ServerProcess(const std::vector<std::string>& args, const std::filesystem::path& dir,
                  const std::map<std::string, std::string>& env = {});
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    bool started() const { return port_ > 0; }
    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    pid_t pid() const { return pid_; }

    // SIGTERM, then waits; returns the exit status (-1 when it did not exit normally).
    int stop();
    // SIGKILL, then waits.
    void kill_now();
    // What it wrote so far to its standard output and error.
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::filesystem::path out_, err_;
};

}  // namespace vorn::test
