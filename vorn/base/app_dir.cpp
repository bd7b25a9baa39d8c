#include "vorn/base/app_dir.hpp"

#include <pwd.h>
#include <unistd.h>

#include <string>

#include "vorn/base/fsutil.hpp"

namespace fs = std::filesystem;

namespace vorn {

fs::path home_dir() {
    std::string home = env_or_empty("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return ".";
}

fs::path APP_DIR() {
    // An empty value counts as unset, so a stray "ANKIVORN_HOME=" never files into the working folder.
    if (std::string home = env_or_empty("ANKIVORN_HOME"); !home.empty()) return fs::path(home);
    // The XDG base directory rules: an unset, empty or relative XDG_DATA_HOME means the default.
    fs::path data = env_or_empty("XDG_DATA_HOME");
    if (data.empty() || data.is_relative()) data = home_dir() / ".local" / "share";
    return data / "AnkiVorn";
}

}  // namespace vorn
