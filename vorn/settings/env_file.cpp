// The credential variables of the process environment and the .env file that fills them; no
// secret store here, so the command line's quick launcher can read a .env file without it.
#include "vorn/settings/credentials.hpp"

#include <cstdlib>
#include <mutex>

#include "vorn/base/data_paths.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/unicode.hpp"

namespace fs = std::filesystem;

namespace vorn {

namespace {

// Guards every read and write of the environment made through this file, so a worker reading a
// credential never meets a half-replaced value while the main thread stores a new one.
std::mutex& env_mutex() {
    static std::mutex m;
    return m;
}

std::string strip_chars(std::string_view s, char c) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] == c) ++b;
    while (e > b && s[e - 1] == c) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

std::string credential_env(std::string_view name) {
    std::string key(name);
    std::lock_guard lock(env_mutex());
    const char* v = std::getenv(key.c_str());
    return v ? std::string(v) : std::string();
}

void set_credential_env(std::string_view name, std::string_view value) {
    std::string key(name), val(value);
    std::lock_guard lock(env_mutex());
    ::setenv(key.c_str(), val.c_str(), 1);
}

void clear_credential_env(std::string_view name) {
    std::string key(name);
    std::lock_guard lock(env_mutex());
    ::unsetenv(key.c_str());
}

std::vector<fs::path> _env_candidates() {
    return {fs::path(".env"), install_root() / ".env"};
}

void _load_env_file(const std::vector<fs::path>& candidates) {
    for (const auto& candidate : candidates) {
        std::error_code ec;
        if (!fs::exists(candidate, ec)) continue;
        std::string text;
        try {
            text = read_file(candidate);
        } catch (const Error&) {
            break;  // an unreadable file counts as found: the next candidate is not consulted
        }
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            std::string_view line(text.data() + pos, end - pos);
            pos = end + 1;
            size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            std::string trimmed = uni::trim(line);
            if (!trimmed.empty() && trimmed[0] == '#') continue;
            std::string name = uni::trim(line.substr(0, eq));
            std::string value = strip_chars(strip_chars(uni::trim(line.substr(eq + 1)), '"'), '\'');
            if (name.empty()) continue;
            std::lock_guard lock(env_mutex());
            ::setenv(name.c_str(), value.c_str(), 0);  // 0: an existing variable, even empty, stays
        }
        break;
    }
}

}  // namespace vorn
