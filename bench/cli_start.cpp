// Start-up of the command line's quick launcher: `vorn --help` and `vorn profile` beside
// `git --version`, run alternately (one of each per round, so that load on the machine falls on
// all three alike), with the medians and their ratios printed. The goal is within 1.5x of git.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench_support.hpp"

namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double timed_ms(const std::vector<std::string>& args) {
    const auto start = std::chrono::steady_clock::now();
    if (benchsupport::run(args, nullptr, true) != 0) {
        std::cerr << "failed: " << args.front() << "\n";
        std::exit(1);
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
    const std::string vorn = (fs::path(VORN_BINARY_DIR) / "vorn/cli/vorn").string();
    // A throw-away application folder, so that `profile` reads no learner's configuration.
    const fs::path home = fs::temp_directory_path() / ("vorn-bench-start-" + std::to_string(::getpid()));
    fs::create_directories(home);
    ::setenv("ANKIVORN_HOME", home.c_str(), 1);

    std::vector<double> help, profile, git;
    for (int i = 0; i < 10; ++i) timed_ms({vorn, "--help"}), timed_ms({"git", "--version"});  // warm the caches
    for (int i = 0; i < rounds; ++i) {
        help.push_back(timed_ms({vorn, "--help"}));
        git.push_back(timed_ms({"git", "--version"}));
        profile.push_back(timed_ms({vorn, "profile"}));
    }
    fs::remove_all(home);
    const double g = median(git);
    std::cout << "median over " << rounds << " alternating rounds:\n"
              << "  git --version  " << g << " ms\n"
              << "  vorn --help    " << median(help) << " ms, ratio to git " << median(help) / g << "\n"
              << "  vorn profile   " << median(profile) << " ms, ratio to git " << median(profile) / g << "\n";
    return 0;
}
