// `vorn`: the quick launcher. Runs help and `profile` itself; hands every other command to
// `vorn-full` with the same arguments.
#include "vorn/cli/cli.hpp"
#include "vorn/config.hpp"

int main(int argc, char** argv) {
    vorn::_load_env();
    vorn::cli::Options opts;
    if (auto status = vorn::cli::parse(argc, argv, opts)) return *status;
    return vorn::cli::run_launcher(opts, argv);
}
