/*
 * Starts a child with fork and execve, waits for it to end, and returns its output by way of two
 * files in the working folder. The environment and argument arrays are built before the fork, so
 * the child only opens files, redirects its streams, changes folder and executes.
 */
#include "support/run_program.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vorn/base/fsutil.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace vorn::test {

ProgramResult run_program(const fs::path& exe, const std::vector<std::string>& args, const fs::path& dir,
                          const std::map<std::string, std::string>& env) {
    // A map keeps one entry per name, so an override replaces the inherited value instead of
    // adding a second one.
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
    std::vector<std::string> all{exe.string()};
    all.insert(all.end(), args.begin(), args.end());
    // These arrays point into envs and all, which must not change or go away before execve.
    std::vector<char*> envp, argv;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& s : all) argv.push_back(s.data());
    argv.push_back(nullptr);

    // The names are fixed, so two runs at the same time need different folders.
    const fs::path out = dir / ".program-stdout", err = dir / ".program-stderr";
    pid_t pid = ::fork();
    if (pid == 0) {
        // The files are opened before chdir, so a relative `dir` still resolves from the parent's
        // folder.
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int n = ::open("/dev/null", O_RDONLY);
        // Status 127 reports a failed setup as well as a failed execve.
        if (o < 0 || e < 0 || n < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 || ::dup2(n, 0) < 0 ||
            ::chdir(dir.c_str()) != 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    ProgramResult r;
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    // A child ended by a signal keeps status -1 and has its number here.
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    r.out = read_file(out);
    r.err = read_file(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

fs::path vorn_program() { return fs::path(VORN_BINARY_DIR) / "vorn" / "cli" / "vorn"; }

}  // namespace vorn::test
