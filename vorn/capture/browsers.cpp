#include "vorn/capture/browsers.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string_view>

#include "vorn/base/json.hpp"
#include "vorn/base/processes.hpp"
#include "vorn/capture/profile_files.hpp"

namespace fs = std::filesystem;

namespace vorn::browsers {
namespace {

std::string ascii_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.compare(0, p.size(), p) == 0; }
bool ends_with(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.compare(s.size() - p.size(), p.size(), p) == 0;
}

// Window classes, instance names and process names of each browser, lower case. A Chromium-family
// name maps to the brand whose folder of user data it uses.
const std::map<std::string, std::string, std::less<>>& chromium_names() {
    static const auto* names = new std::map<std::string, std::string, std::less<>>{
        {"chromium", "chromium"},
        {"chromium-browser", "chromium"},
        {"chromium-browse", "chromium"},  // process names are cut to 15 bytes
        {"org.chromium.chromium", "chromium"},
        {"google-chrome", "google-chrome"},
        {"google-chrome-stable", "google-chrome"},
        {"google-chrome-beta", "google-chrome-beta"},
        {"google-chrome-unstable", "google-chrome-unstable"},
        {"com.google.chrome", "google-chrome"},
        {"chrome", "google-chrome"},
        {"brave-browser", "brave"},
        {"brave-browser-beta", "brave-beta"},
        {"brave-browser-nightly", "brave-nightly"},
        {"com.brave.browser", "brave"},
        {"brave", "brave"},
        {"microsoft-edge", "microsoft-edge"},
        {"microsoft-edge-stable", "microsoft-edge"},
        {"microsoft-edge-beta", "microsoft-edge-beta"},
        {"microsoft-edge-dev", "microsoft-edge-dev"},
        {"com.microsoft.edge", "microsoft-edge"},
        {"msedge", "microsoft-edge"},
        {"vivaldi", "vivaldi"},
        {"vivaldi-stable", "vivaldi"},
        {"vivaldi-bin", "vivaldi"},
        {"vivaldi-snapshot", "vivaldi-snapshot"},
        {"com.vivaldi.vivaldi", "vivaldi"},
    };
    return *names;
}

bool is_firefox_name(const std::string& n) {
    return starts_with(n, "firefox") || n == "org.mozilla.firefox" || n == "org.mozilla.firefox_esr";
}

// The names a browser's windows end their titles with, longest first.
std::vector<std::string> brand_names(const Browser& b) {
    if (b.family == Family::firefox)
        return {"Firefox Developer Edition", "Mozilla Firefox ESR", "Mozilla Firefox", "Firefox Nightly", "Firefox ESR",
                "Firefox"};
    const std::string& brand = b.brand;
    if (starts_with(brand, "google-chrome")) return {"Google Chrome Beta", "Google Chrome Dev", "Google Chrome", "Chrome"};
    if (starts_with(brand, "brave")) return {"Brave Browser", "Brave"};
    if (starts_with(brand, "microsoft-edge"))
        return {"Microsoft\u200b Edge Beta", "Microsoft\u200b Edge Dev", "Microsoft Edge Beta", "Microsoft Edge Dev",
                "Microsoft\u200b Edge", "Microsoft Edge", "Edge"};
    if (starts_with(brand, "vivaldi")) return {"Vivaldi"};
    return {"Chromium"};
}

// Marks a Chromium-family title carries between the page and the browser's name while a tab
// plays sound or records.
constexpr std::array<std::string_view, 8> STATE_MARKS = {
    "Audio playing", "Audio muted", "Camera or microphone recording", "Camera recording",
    "Microphone recording", "Sharing screen", "Network error", "Crashed",
};

constexpr std::array<std::string_view, 3> SEPARATORS = {" \u2014 ", " - ", " \u2013 "};

// --------------------------------------------------------------------------- profiles.ini

// The sections of an INI file: name -> (key -> value).
using Ini = std::vector<std::pair<std::string, std::map<std::string, std::string>>>;

Ini parse_ini(const std::string& text) {
    Ini ini;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
        size_t lead = line.find_first_not_of(" \t");
        if (lead == std::string::npos) continue;
        line.erase(0, lead);
        if (line[0] == ';' || line[0] == '#') continue;
        if (line[0] == '[') {
            size_t close = line.find(']');
            ini.push_back({line.substr(1, close == std::string::npos ? std::string::npos : close - 1), {}});
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos || ini.empty()) continue;
        ini.back().second[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return ini;
}

std::string value_of(const std::map<std::string, std::string>& section, const std::string& key) {
    auto it = section.find(key);
    return it == section.end() ? std::string() : it->second;
}

// A profile folder named in profiles.ini: relative to the file's folder unless IsRelative=0.
fs::path profile_path(const fs::path& root, const std::string& path, bool relative) {
    return relative && !fs::path(path).is_absolute() ? root / path : fs::path(path);
}

struct FirefoxProfiles {
    std::vector<fs::path> all;                 // in file order
    std::vector<fs::path> defaults;            // the installs' defaults, then the Default=1 profile
    std::map<std::string, fs::path> by_name;   // Name= -> folder
};

FirefoxProfiles read_profiles_ini(const fs::path& root) {
    FirefoxProfiles out;
    auto text = read_profile_file(root / "profiles.ini", 1 << 20);
    if (!text) return out;
    std::vector<fs::path> install_defaults;
    std::vector<fs::path> marked_default;
    for (const auto& [name, keys] : parse_ini(*text)) {
        if (starts_with(name, "Install")) {
            // Install sections name their default profile by its path, always relative.
            std::string def = value_of(keys, "Default");
            if (!def.empty()) install_defaults.push_back(profile_path(root, def, true));
        } else if (starts_with(name, "Profile")) {
            std::string path = value_of(keys, "Path");
            if (path.empty()) continue;
            fs::path dir = profile_path(root, path, value_of(keys, "IsRelative") != "0");
            out.all.push_back(dir);
            if (std::string n = value_of(keys, "Name"); !n.empty()) out.by_name.emplace(n, dir);
            if (value_of(keys, "Default") == "1") marked_default.push_back(dir);
        }
    }
    out.defaults = install_defaults;
    out.defaults.insert(out.defaults.end(), marked_default.begin(), marked_default.end());
    return out;
}

// The process a profile's lock names: Firefox's "lock" link reads "ADDRESS:+PID", Chromium's
// "SingletonLock" reads "HOSTNAME-PID". 0 when there is no such link.
long lock_owner(const fs::path& link, char separator) {
    std::error_code ec;
    std::string target = fs::read_symlink(link, ec).string();
    if (ec) return 0;
    size_t at = target.rfind(separator);
    if (at == std::string::npos) return 0;
    std::string digits = target.substr(at + 1);
    if (!digits.empty() && digits[0] == '+') digits.erase(0, 1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return 0;
    try {
        return std::stol(digits);
    } catch (...) {
        return 0;
    }
}

// The value of a command-line option given as "--name=value", "--name value" or "-name value".
std::string option_value(const std::vector<std::string>& args, const std::vector<std::string>& names) {
    for (size_t i = 1; i < args.size(); ++i) {
        for (const std::string& name : names) {
            if (args[i] == name && i + 1 < args.size()) return args[i + 1];
            if (starts_with(args[i], name + "=")) return args[i].substr(name.size() + 1);
        }
    }
    return {};
}

class Collector {
public:
    explicit Collector(size_t limit) : limit_(limit) {}
    void add(const fs::path& dir, bool exact, const char* must_hold) {
        if (out_.size() >= limit_ || dir.empty()) return;
        fs::path clean = dir.lexically_normal();
        std::error_code ec;
        if (!fs::is_regular_file(clean / must_hold, ec)) return;
        if (!seen_.insert(clean.string()).second) return;
        out_.push_back({clean, exact});
    }
    bool any_exact() const {
        return std::any_of(out_.begin(), out_.end(), [](const Profile& p) { return p.exact; });
    }
    std::vector<Profile> take() { return std::move(out_); }

private:
    size_t limit_;
    std::set<std::string> seen_;
    std::vector<Profile> out_;
};

std::vector<Profile> firefox_profiles(long pid, const fs::path& home, const fs::path& config_home, size_t limit) {
    Collector found(limit);
    // The profile the running browser has open: its history database among the process's files.
    for (const std::string& file : process_open_files(pid))
        if (fs::path(file).filename() == "places.sqlite") found.add(fs::path(file).parent_path(), true, "places.sqlite");
    std::vector<std::string> args = process_arguments(pid);
    if (std::string dir = option_value(args, {"-profile", "--profile"}); !dir.empty()) {
        fs::path p(dir);
        if (p.is_relative()) {
            std::string cwd = process_working_folder(pid);
            if (!cwd.empty()) p = fs::path(cwd) / p;
        }
        found.add(p, true, "places.sqlite");
    }
    std::vector<fs::path> roots = firefox_roots(home);
    if (!config_home.empty()) roots.insert(roots.begin() + 1, config_home / "mozilla" / "firefox");
    std::vector<FirefoxProfiles> listed;
    for (const fs::path& root : roots) listed.push_back(read_profiles_ini(root));
    if (std::string name = option_value(args, {"-P", "--P"}); !name.empty())
        for (const FirefoxProfiles& l : listed)
            if (auto it = l.by_name.find(name); it != l.by_name.end()) found.add(it->second, true, "places.sqlite");
    // A running Firefox links "lock" in its profile to its address and process.
    if (pid > 0)
        for (const FirefoxProfiles& l : listed)
            for (const fs::path& dir : l.all)
                if (lock_owner(dir / "lock", ':') == pid) found.add(dir, true, "places.sqlite");
    if (found.any_exact()) return found.take();
    for (const FirefoxProfiles& l : listed)
        for (const fs::path& dir : l.defaults) found.add(dir, false, "places.sqlite");
    return found.take();
}

std::vector<Profile> chromium_profiles(const Browser& browser, long pid, const std::string& profile_name,
                                       const fs::path& home, const fs::path& config_home, size_t limit) {
    Collector found(limit);
    // The running browser holds the history database of every profile it has a window of.
    for (const std::string& file : process_open_files(pid)) {
        fs::path p(file);
        if (p.filename() == "History" && fs::exists(p.parent_path() / "Preferences")) found.add(p.parent_path(), true, "History");
    }
    std::vector<std::string> args = process_arguments(pid);
    std::vector<fs::path> roots;
    if (std::string dir = option_value(args, {"--user-data-dir"}); !dir.empty()) roots.push_back(dir);
    else roots = chromium_roots(browser.brand, home, config_home);
    // The folder of user data the process runs on comes first.
    std::stable_partition(roots.begin(), roots.end(),
                          [&](const fs::path& r) { return pid > 0 && lock_owner(r / "SingletonLock", '-') == pid; });
    const std::string chosen = option_value(args, {"--profile-directory"});
    for (const fs::path& root : roots) {
        std::error_code ec;
        if (!fs::is_directory(root, ec)) continue;
        std::vector<std::string> dirs;
        Json state;
        if (auto text = read_profile_file(root / "Local State", 32 << 20)) {
            state = Json::parse(*text, nullptr, false);
            if (state.is_discarded() || !state.is_object()) state = Json::object();
        }
        const Json* profile = state.contains("profile") && state["profile"].is_object() ? &state["profile"] : nullptr;
        // A title that ends with a person's name picks that person's profile.
        if (!profile_name.empty() && profile && profile->contains("info_cache") && (*profile)["info_cache"].is_object())
            for (const auto& [dir, info] : (*profile)["info_cache"].items())
                if (info.is_object() && info.contains("name") && info["name"].is_string() &&
                    info["name"].get<std::string>() == profile_name)
                    dirs.push_back(dir);
        if (!chosen.empty()) dirs.push_back(chosen);
        if (profile && profile->contains("last_active_profiles") && (*profile)["last_active_profiles"].is_array())
            for (const Json& dir : (*profile)["last_active_profiles"])
                if (dir.is_string()) dirs.push_back(dir.get<std::string>());
        if (profile && profile->contains("last_used") && (*profile)["last_used"].is_string())
            dirs.push_back((*profile)["last_used"].get<std::string>());
        dirs.push_back("Default");
        for (const std::string& dir : dirs) {
            // Profile folders are plain names inside the folder of user data.
            if (dir.empty() || dir.find('/') != std::string::npos || dir == "." || dir == "..") continue;
            found.add(root / dir, false, "History");
        }
    }
    return found.take();
}

}  // namespace

Browser browser_of(const ActiveWindow& window) {
    std::vector<std::string> names{ascii_lower(window.app), ascii_lower(window.instance)};
    if (window.pid > 0) {
        names.push_back(ascii_lower(process_name(window.pid)));
        names.push_back(ascii_lower(process_program(window.pid)));
    }
    // The window's own class first: a browser started through a wrapper keeps its class.
    for (const std::string& n : names) {
        if (n.empty()) continue;
        if (is_firefox_name(n)) return {Family::firefox, "firefox"};
        if (auto it = chromium_names().find(n); it != chromium_names().end()) return {Family::chromium, it->second};
    }
    return {};
}

std::string without_count(const std::string& title) {
    // "(3) Inbox", "(99+) Inbox"; a year such as "(2021) A film" is part of the title.
    if (title.size() < 4 || title[0] != '(') return title;
    size_t i = 1;
    while (i < title.size() && title[i] >= '0' && title[i] <= '9') ++i;
    if (i == 1 || i > 4) return title;
    if (i < title.size() && title[i] == '+') ++i;
    if (i + 1 >= title.size() || title[i] != ')' || title[i + 1] != ' ') return title;
    size_t rest = title.find_first_not_of(' ', i + 1);
    return rest == std::string::npos ? title : title.substr(rest);
}

TitledPage titled_page(const std::string& window_title, const Browser& browser) {
    TitledPage out;
    if (browser.family == Family::none) {
        out.title = window_title;
        return out;
    }
    std::string page = window_title;
    bool found = false;
    for (const std::string& name : brand_names(browser)) {
        if (window_title == name) return out;  // no page (a new tab, or the title is hidden)
        if (window_title == name + " Private Browsing") {
            out.is_private = true;
            return out;
        }
        for (std::string_view sep : SEPARATORS) {
            const std::string tail = std::string(sep) + name;
            size_t at = window_title.rfind(tail);
            if (at == std::string::npos) continue;
            std::string after = window_title.substr(at + tail.size());
            if (after.empty()) {
                page = window_title.substr(0, at);
            } else if (after == " Private Browsing" || (starts_with(after, " (") && ends_with(after, ")"))) {
                // Firefox's private windows; Chromium's incognito and guest windows "(Incognito)".
                page = window_title.substr(0, at);
                out.is_private = true;
            } else if (browser.family == Family::chromium && starts_with(after, " - ") && after.size() > 3) {
                page = window_title.substr(0, at);
                out.profile_name = after.substr(3);
            } else {
                continue;
            }
            found = true;
            break;
        }
        if (found) break;
    }
    if (browser.family == Family::chromium) {
        for (bool again = true; again;) {
            again = false;
            for (std::string_view mark : STATE_MARKS)
                if (ends_with(page, std::string(" - ") + std::string(mark))) {
                    page.resize(page.size() - mark.size() - 3);
                    again = true;
                }
        }
    }
    out.title = without_count(page);
    return out;
}

std::vector<fs::path> firefox_roots(const fs::path& home) {
    return {home / ".mozilla" / "firefox", home / ".var" / "app" / "org.mozilla.firefox" / ".mozilla" / "firefox",
            home / "snap" / "firefox" / "common" / ".mozilla" / "firefox"};
}

std::vector<fs::path> chromium_roots(const std::string& brand, const fs::path& home, const fs::path& config_home) {
    const fs::path config = config_home.empty() ? home / ".config" : config_home;
    const fs::path flatpak = home / ".var" / "app";
    if (starts_with(brand, "google-chrome"))
        return {config / brand, flatpak / "com.google.Chrome" / "config" / "google-chrome"};
    if (starts_with(brand, "brave")) {
        std::string folder = brand == "brave-beta" ? "Brave-Browser-Beta" : brand == "brave-nightly" ? "Brave-Browser-Nightly"
                                                                                                     : "Brave-Browser";
        return {config / "BraveSoftware" / folder, flatpak / "com.brave.Browser" / "config" / "BraveSoftware" / folder,
                home / "snap" / "brave" / "current" / ".config" / "BraveSoftware" / folder};
    }
    if (starts_with(brand, "microsoft-edge"))
        return {config / brand, flatpak / "com.microsoft.Edge" / "config" / "microsoft-edge"};
    if (starts_with(brand, "vivaldi")) return {config / brand, flatpak / "com.vivaldi.Vivaldi" / "config" / "vivaldi"};
    return {config / "chromium", home / "snap" / "chromium" / "common" / "chromium",
            flatpak / "org.chromium.Chromium" / "config" / "chromium"};
}

std::vector<Profile> profiles_for(const Browser& browser, long pid, const std::string& profile_name,
                                  const fs::path& home, const fs::path& config_home, size_t limit) {
    if (browser.family == Family::firefox) return firefox_profiles(pid, home, config_home, limit);
    if (browser.family == Family::chromium) return chromium_profiles(browser, pid, profile_name, home, config_home, limit);
    return {};
}

}  // namespace vorn::browsers
