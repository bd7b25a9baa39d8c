#pragma once
// Helpers for the desktop suites: running the X tools that stand in for the learner (xdotool,
// xclip, dunstctl) and waiting on the main loop until something has happened.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/main_loop.hpp"
#include "platform/web_panel.hpp"

extern char** environ;

namespace vorn::test {

struct ToolRun {
    int status = -1;   // exit status; -1 when the tool could not start or was killed
    std::string out;   // standard output
};

// Runs a program from PATH with these arguments (no shell) and waits for it. `input`, when not
// empty, is written to its standard input.
inline ToolRun run_tool(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int out_pipe[2], in_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(in_pipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(out_pipe[1]);
    close(in_pipe[0]);
    ToolRun r;
    if (rc != 0) {
        close(out_pipe[0]);
        close(in_pipe[1]);
        return r;
    }
    if (!input.empty()) {
        size_t done = 0;
        while (done < input.size()) {
            ssize_t n = write(in_pipe[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
    }
    close(in_pipe[1]);
    char buf[4096];
    ssize_t n;
    while ((n = read(out_pipe[0], buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
    close(out_pipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Starts a program in the background with its standard streams on /dev/null (so that a daemon it
// leaves behind holds no pipe of ours); returns its process id (0 when it could not start).
inline pid_t start_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : 0;
}

// Spins the main loop until `done` is true; a generous bound keeps a broken build from hanging.
inline bool wait_for(const std::function<bool()>& done, double seconds = 20.0) {
    return vorn::platform::run_until(done, seconds);
}

// What a script in a window's page gave: its value (null when none) and the error text.
struct PageAnswer {
    bool answered = false;
    Json value;
    std::string error;
};

// Evaluates a script in the page and spins the main loop until it answers or `seconds` pass. The
// answer lives in memory shared with the callback, so an answer that comes after the wait has
// given up (a slow page on a loaded machine) lands in live memory, not in a finished frame.
inline PageAnswer evaluate_in(vorn::platform::WebPanel& web, const std::string& script, double seconds = 20.0) {
    auto answer = std::make_shared<PageAnswer>();
    web.evaluate(script, [answer](std::optional<Json> v, std::string e) {
        answer->value = v ? *v : Json();
        answer->error = std::move(e);
        answer->answered = true;
    });
    vorn::platform::run_until([&] { return answer->answered; }, seconds);
    return *answer;
}

// Writes a PNG of the window's page and spins the main loop until it is written or `seconds`
// pass: whether it was written (false also when no answer came in time). Like evaluate_in, a late
// answer lands in shared memory.
inline bool snapshot_written(vorn::platform::WebPanel& web, const std::string& png, double seconds = 20.0) {
    struct Answer {
        bool answered = false, ok = false;
    };
    auto answer = std::make_shared<Answer>();
    web.snapshot(png, [answer](bool ok) {
        answer->ok = ok;
        answer->answered = true;
    });
    vorn::platform::run_until([&] { return answer->answered; }, seconds);
    return answer->answered && answer->ok;
}

inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace vorn::test
