// `vorn-full`: every command of the command line, with the image, PDF and recognition libraries.
#include "vorn/cli/cli.hpp"
#include "vorn/media/recognition_languages.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"

int main(int argc, char** argv) {
    vorn::_load_env();
    // Text is recognized in the learner's languages; a configuration that cannot be read is
    // reported by the command that needs it.
    try {
        vorn::set_recognition_languages(vorn::recognition_languages_of(vorn::load_config()));
    } catch (const std::exception&) {
    }
    vorn::cli::Options opts;
    if (auto status = vorn::cli::parse(argc, argv, opts)) return *status;
    return vorn::cli::run_full(opts);
}
