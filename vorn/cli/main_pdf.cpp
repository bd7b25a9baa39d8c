// `vorn-pdf`: `vorn pdf` without --locate, on the light core and MuPDF only, so that a page lookup in
// a book whose page texts are cached answers in a few tens of milliseconds.
#include "vorn/cli/cli.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"

int main(int argc, char** argv) {
    // Page lookups use no credential: only the .env file is read (it may set the data folder).
    vorn::_load_env_file();
    vorn::cli::Options opts;
    if (auto status = vorn::cli::parse(argc, argv, opts)) return *status;
    return vorn::cli::run_pdf(opts);
}
