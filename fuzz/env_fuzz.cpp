// A developer's .env file: read into the environment without replacing what is set. Variables
// the file adds are removed again after each input.
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vorn/base/error.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"

extern char** environ;

using namespace vorn;

namespace {

std::set<std::string> variable_names() {
    std::set<std::string> names;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        names.insert(entry.substr(0, entry.find('=')));
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::work_dir();
    static const std::set<std::string> before = variable_names();
    try {
        auto file = fuzz::write_input(".env", data, size);
        _load_env_file({file});
    } catch (const Error&) {
    }
    for (const std::string& name : variable_names())
        if (!before.contains(name)) unsetenv(name.c_str());
    return 0;
}
