#pragma once
// Helpers shared by the benchmarks: the long real PDF they use, running a tool, and a reporter
// that keeps each benchmark's time so that ratios can be printed after the run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <vector>

extern char** environ;

namespace benchsupport {

// The long book: $VORN_BENCH_PDF, else the PGF manual of Debian's texlive-pictures-doc.
inline std::filesystem::path long_pdf() {
    if (const char* p = std::getenv("VORN_BENCH_PDF"); p && *p) return p;
    return "/usr/share/doc/texlive-doc/generic/pgf/pgfmanual.pdf";
}

inline bool have_long_pdf() {
    if (std::filesystem::exists(long_pdf())) return true;
    std::cerr << "The benchmark needs a long real PDF: " << long_pdf() << "\n"
              << "Install it with: apt-get install --no-install-recommends texlive-pictures-doc\n"
              << "(about 230 MB), or point VORN_BENCH_PDF at another long PDF.\n";
    return false;
}

// Runs a program with an argument vector; returns its exit status (-1 when it cannot start).
// `cpu_seconds`, when given, receives the user and system time the program used. `quiet` sends
// its standard output to /dev/null.
inline int run(const std::vector<std::string>& args, double* cpu_seconds = nullptr, bool quiet = false) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    rusage ru{};
    if (wait4(pid, &status, 0, &ru) < 0) return -1;
    if (cpu_seconds)
        *cpu_seconds = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class KeepingReporter : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> seconds;  // real time per iteration, by run name
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (r.run_type == Run::RT_Iteration && r.iterations > 0)
                seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
        ConsoleReporter::ReportRuns(runs);
    }
    double of(const std::string& prefix) const {
        for (const auto& [name, s] : seconds)
            if (name.rfind(prefix, 0) == 0) return s;
        return 0;
    }
};

}  // namespace benchsupport
