// `vorn-full`: every command of the command line, with the image, PDF and recognition libraries.
#include "vorn/cli/cli.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"

int main(int argc, char** argv) {
    vorn::_load_env();
    vorn::cli::Options opts;
    if (auto status = vorn::cli::parse(argc, argv, opts)) return *status;
    return vorn::cli::run_full(opts);
}
