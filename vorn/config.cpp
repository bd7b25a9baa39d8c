/*
 * Finds the application folder, lays the stored configuration over built-in defaults, and brings
 * credentials together from the environment, a .env file and the secret store. Paths are worked
 * out from the environment on each call, so a .env file that sets the data folder has to be loaded
 * before the configuration is read. For a credential, a non-empty environment value comes first,
 * then the secret store. The credential functions share one mutex around the process environment
 * and release it before the store is asked.
 */
#include "vorn/config.hpp"

#include <cstdlib>
#include <mutex>
#include <pwd.h>
#include <unistd.h>

#include "platform/secret_store.hpp"
#include "vorn/data_paths.hpp"
#include "vorn/error.hpp"
#include "vorn/fsutil.hpp"
#include "vorn/unicode.hpp"

namespace fs = std::filesystem;

namespace vorn {

namespace {

// Guards every read and write of the environment made through this file, so a worker reading a
// credential never meets a half-replaced value while the main thread stores a new one.
std::mutex& env_mutex() {
    // Created on first use, so it is ready whichever static initialiser calls first. It is not
    // recursive: code holding it must not call credential_env or set_credential_env, which lock it
    // again.
    static std::mutex m;
    return m;
}

// Falls back from HOME to the user's passwd entry, then to the working folder, so the caller gets
// a path in every case.
fs::path home_dir() {
    std::string home = env_or_empty("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return ".";
}

// Removes every leading and trailing `c`, not just one pair; a text made only of `c` becomes
// empty, because the second loop stops at `b`.
std::string strip_chars(std::string_view s, char c) {
    size_t b = 0, e = s.size();
    while (b < e && s[b] == c) ++b;
    while (e > b && s[e - 1] == c) --e;
    return std::string(s.substr(b, e - b));
}

}  // namespace

fs::path APP_DIR() {
    // An empty value counts as unset, so a stray "ANKIVORN_HOME=" never files into the working folder.
    if (std::string home = env_or_empty("ANKIVORN_HOME"); !home.empty()) return fs::path(home);
    // The XDG base directory rules: an unset, empty or relative XDG_DATA_HOME means the default.
    fs::path data = env_or_empty("XDG_DATA_HOME");
    if (data.empty() || data.is_relative()) data = home_dir() / ".local" / "share";
    return data / "AnkiVorn";
}

fs::path CONFIG_PATH() { return APP_DIR() / "config.json"; }

const Json& DEFAULT_CONFIG() {
    // The lambda runs once, on the first call; later calls return the same object.
    static const Json defaults = [] {
        Json d = Json::object();
        d["profile"] = "general";
        d["deck_name"] = "Tavrin Inbox";
        d["resource_fields"] = Json::array({"Source"});
        d["resource_match"] = Json::object();
        d["domain_notes"] = "";
        d["model"] = "claude-opus-5";
        d["effort"] = "low";
        d["tag_vocab"] = Json::array();
        d["max_image_px"] = 1600;
        d["default_depth"] = "standard";
        d["provider"] = "hosted";
        d["hosted_server"] = std::string(DEFAULT_HOSTED_SERVER);
        d["openai_base_url"] = std::string(DEFAULT_OPENAI_BASE_URL);
        d["openai_model"] = "";
        d["tag_framework_root"] = "";
        d["saved_profiles"] = Json::object();
        d["hotkey"] = "<ctrl>+<alt>+s";
        d["text_hotkey"] = "<ctrl>+<alt>+t";
        return d;
    }();
    return defaults;
}

Json load_config() {
    // A copy, because the loop below assigns into it and the defaults are shared by the whole
    // process.
    Json cfg = DEFAULT_CONFIG();
    fs::path path = CONFIG_PATH();
    std::error_code ec;
    if (!fs::exists(path, ec)) return cfg;
    Json stored;
    try {
        stored = read_json_file(path);
    } catch (const Error& e) {
        // Only a parse failure is reworded as a ConfigError; a file that cannot be read keeps its
        // own error kind.
        if (e.kind() != "JSONDecodeError") throw;
        throw Error("ConfigError", "cannot read the configuration " + path.string() +
                                       ": it is not valid JSON; fix or remove the file (" + e.message() + ")");
    }
    if (!stored.is_object()) {
        throw Error("ConfigError", "cannot read the configuration " + path.string() + ": it holds a JSON " +
                                       stored.type_name() + ", not an object; fix or remove the file");
    }
    // Nested objects are not merged: a file holding only {"effort": "high"} changes that key and
    // keeps the other 17 defaults, but a stored "resource_match" replaces the whole object.
    for (auto& [key, value] : stored.items()) cfg[key] = std::move(value);
    return cfg;
}

void save_config(const Json& cfg) {
    fs::path dir = APP_DIR();
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw Error("OSError", "cannot create folder " + dir.string() + ": " + ec.message());
    // The whole of `cfg` is written. Saving what load_config returned therefore also stores the
    // defaults, and those stored values win over any later change in DEFAULT_CONFIG.
    write_file_atomic(dir / "config.json", dump_config(cfg));
}

std::string resource_field_for(std::string_view document, const Json& cfg) {
    auto rules = cfg.find("resource_match");
    if (rules == cfg.end() || !rules->is_object()) return {};
    // Only the document name is lowered: "Atlas.pdf" becomes "atlas.pdf", which the needle "atlas"
    // matches. Rules of the wrong JSON type are skipped without an error.
    std::string name = uni::lower(document);
    for (const auto& [field, needles] : rules->items()) {
        if (!needles.is_array()) continue;
        for (const auto& needle : needles) {
            if (needle.is_string() && name.find(needle.get_ref<const std::string&>()) != std::string::npos) {
                return field;
            }
        }
    }
    return {};
}

std::string keychain_get(std::string_view account) {
    return uni::trim(platform::secret_lookup(KEYCHAIN_SERVICE, account));
}

bool keychain_set(std::string_view account, std::string_view secret) {
    if (secret.empty()) {
        platform::secret_clear(KEYCHAIN_SERVICE, account);
        return true;
    }
    // The label carries the account name, never the secret, for example "anki-vorn:
    // OPENAI_API_KEY".
    std::string label = std::string(KEYCHAIN_SERVICE) + ": " + std::string(account);
    return platform::secret_store(KEYCHAIN_SERVICE, account, label, secret);
}

std::string credential_env(std::string_view name) {
    std::string key(name);
    std::lock_guard lock(env_mutex());
    const char* v = std::getenv(key.c_str());
    // The value is copied while the lock is held, since a later setenv may invalidate the pointer
    // from getenv.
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

std::string lookup_credential(std::string_view name) {
    std::string value = credential_env(name);
    return value.empty() ? keychain_get(name) : value;
}

void load_credentials_into_env() {
    for (std::string_view name : {ANTHROPIC_API_KEY, ANTHROPIC_WORKSPACE_ID}) {
        // An empty variable counts as missing here, so the store may fill it, although the .env
        // reader leaves it alone.
        if (!credential_env(name).empty()) continue;
        std::string value = keychain_get(name);
        if (!value.empty()) set_credential_env(name, value);
    }
}

std::vector<fs::path> _env_candidates() {
    return {fs::path(".env"), install_root() / ".env"};
}

void _load_env() { _load_env(_env_candidates()); }

void _load_env(const std::vector<fs::path>& candidates) {
    // The .env file goes first because the store fills only what is still empty. In the other
    // order a stored key would already be set, and the .env value could not replace it.
    _load_env_file(candidates);
    load_credentials_into_env();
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
            // Steps past the newline; on the last line this gives size + 1, which ends the loop
            // even when the text has no final newline.
            pos = end + 1;
            // The first "=" divides the line, so KEY=a=b gives the value a=b.
            size_t eq = line.find('=');
            if (eq == std::string_view::npos) continue;
            std::string trimmed = uni::trim(line);
            if (!trimmed.empty() && trimmed[0] == '#') continue;
            std::string name = uni::trim(line.substr(0, eq));
            // Trimming comes before the quotes go, so spaces inside quotes survive. Double quotes
            // go first: "'x'" becomes x, while '"x"' keeps its double quotes.
            std::string value = strip_chars(strip_chars(uni::trim(line.substr(eq + 1)), '"'), '\'');
            if (name.empty()) continue;
            // Calls setenv directly because set_credential_env would take this lock a second time
            // and would replace an existing value.
            std::lock_guard lock(env_mutex());
            ::setenv(name.c_str(), value.c_str(), 0);  // 0: an existing variable, even empty, stays
        }
        // Only the first file found is read; a second candidate never adds to it.
        break;
    }
}

}  // namespace vorn
