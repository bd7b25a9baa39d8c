#pragma once
// Runs one of the built programs as a real child process, with its own environment and folder,
// and collects its exit status and both output streams.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace vorn::test {

struct ProgramResult {
    int status = -1;     // the exit status, or -1 when it did not exit normally
    int signal = 0;      // the signal that ended it, if one did
    std::string out, err;
};

// Runs `exe` with `args` in `dir` (which also holds its captured output), with the environment of
// the test process overridden by `env`; standard input is /dev/null.
ProgramResult run_program(const std::filesystem::path& exe, const std::vector<std::string>& args,
                          const std::filesystem::path& dir, const std::map<std::string, std::string>& env = {});

// The command-line launcher of this build.
std::filesystem::path vorn_program();

}  // namespace vorn::test
