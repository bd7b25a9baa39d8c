// `vorn`: the quick launcher. Runs help and `profile` itself; hands every other command to
// `vorn-full` with the same arguments.
#include "vorn/cli/cli.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"

int main(int argc, char** argv) {
    // Help and `profile` use no credential, and `vorn-full` runs the whole _load_env (the secret
    // store included) itself: only the .env file is read here.
    vorn::_load_env_file();
    vorn::cli::Options opts;
    if (auto status = vorn::cli::parse(argc, argv, opts)) return *status;
    return vorn::cli::run_launcher(opts, argv);
}
