/*
 * Launches the server on a port the system picks and learns that port by reading the server's own
 * output. The constructor forks, sends both streams to files and polls them until the port
 * appears, the child exits or time runs out. pid_ is positive only while there is a child still to
 * be reaped, and stop(), kill_now() and the destructor all rely on that.
 */
#include "support/server_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "vorn/base/fsutil.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace vorn::test {

fs::path server_program() { return fs::path(VORN_BINARY_DIR) / "server" / "tavrin-server"; }

ServerProcess::ServerProcess(const std::vector<std::string>& args, const fs::path& dir,
                             const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
    std::vector<std::string> all{server_program().string(), "serve", "--listen", "127.0.0.1:0"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> envp, argv;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);

    // Numbering across the whole process gives each server its own files, so a restart in the same
    // folder keeps the earlier output.
    static int serial = 0;
    const std::string n = std::to_string(++serial);
    // With files instead of pipes the server cannot block on a full pipe, and its output stays
    // readable after it has ended.
    out_ = dir / ("server-" + n + ".out");
    err_ = dir / ("server-" + n + ".err");
    pid_ = ::fork();
    if (pid_ == 0) {
        int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int i = ::open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || i < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::dup2(i, 0) < 0 ||
            ::chdir(dir.c_str()) != 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = out();
        const std::string_view marker = "://127.0.0.1:";
        if (auto at = text.find("listening on "); at != std::string::npos) {
            if (auto p = text.find(marker, at); p != std::string::npos) {
                port_ = std::atoi(text.c_str() + p + marker.size());
                if (port_ > 0) return;
            }
        }
        int st = 0;
        // Also catches a failed launch, which exits with 127. The call reaps the child, so pid_ is
        // cleared to keep a later stop() from signalling a process that reused the number.
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = -1;
            ADD_FAILURE() << "tavrin-server exited before listening:\n" << out() << err();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // ADD_FAILURE does not throw, so the object exists with port 0 and a test should check
    // started(). The child may still be running here; pid_ stays set so that the destructor stops
    // it.
    ADD_FAILURE() << "tavrin-server did not listen within 30 s:\n" << out() << err();
}

ServerProcess::~ServerProcess() {
    if (pid_ > 0) stop();
}

int ServerProcess::stop() {
    // Already stopped or reaped, so a second call is harmless and returns -1.
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

void ServerProcess::kill_now() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
}

std::string ServerProcess::out() const {
    // The file may not exist yet, since the child creates it after the fork.
    std::error_code ec;
    return fs::exists(out_, ec) ? read_file(out_) : std::string();
}

std::string ServerProcess::err() const {
    std::error_code ec;
    return fs::exists(err_, ec) ? read_file(err_) : std::string();
}

}  // namespace vorn::test
