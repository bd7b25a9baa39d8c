/*
 * Switches start at login on and off by writing or removing one desktop entry, and reads the state
 * back from that same file, so no second setting has to be kept in step. The program's path passes
 * through two layers of quoting before it lands in the Exec line. Reading scans the keys instead
 * of comparing the text with what is written here, so an entry changed by a desktop's settings is
 * still understood.
 */
#include "app/logic/autostart.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "app/logic/program.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/unicode.hpp"

namespace tavrin {

namespace fs = std::filesystem;

namespace {

fs::path home_dir() {
    std::string home = vorn::env_or_empty("HOME");
    if (!home.empty()) return home;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
    return ".";
}

// The string-level escapes of a desktop entry value.
std::string escape_value(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

fs::path autostart_path() {
    fs::path config = vorn::env_or_empty("XDG_CONFIG_HOME");
    if (config.empty() || !config.is_absolute()) config = home_dir() / ".config";
    return config / "autostart" / "tavrin.desktop";
}

fs::path program_path() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // When the link cannot be read, a bare name without a folder stands in for the path.
    if (ec) return fs::path(PROGRAM_NAME);
    // The application runs behind its launcher, which is what the desktop starts: it reaches a
    // running instance at once.
    if (self.filename() == FULL_PROGRAM) {
        fs::path launcher = self.parent_path() / PROGRAM_NAME;
        // A launcher that is absent or cannot be examined is passed over without an exception, and
        // the entry then starts the running program directly.
        if (fs::is_regular_file(launcher, ec)) return launcher;
    }
    return self;
}

std::string desktop_exec_value(const std::string& program) {
    // Field codes start with "%": a literal one is written twice.
    std::string arg;
    for (char c : program) arg += (c == '%') ? std::string("%%") : std::string(1, c);
    // The percent sign is not in this set: "/opt/50%" becomes /opt/50%% without quotes, while a
    // single blank in the path puts the whole value in quotes.
    static const std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
    if (arg.find_first_of(reserved) == std::string::npos) return escape_value(arg);
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // The second layer doubles the backslashes of the first: /opt/a$b is quoted to "/opt/a\$b" and
    // stored as "/opt/a\\$b". A reader undoes the layers in the reverse order, so this call has to
    // come last.
    return escape_value(quoted);
}

std::string autostart_entry(const fs::path& program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tavrin\n"
           "Comment=Turn what you read into Anki flashcards\n"
           "Exec=" + desktop_exec_value(program.string()) + "\n"
           "Icon=tavrin\n"
           "Terminal=false\n"
           "X-GNOME-Autostart-enabled=true\n";
}

bool autostart_enabled() {
    const fs::path path = autostart_path();
    std::error_code ec;
    // A missing entry, a folder of that name and a file that cannot be read all count as switched
    // off.
    if (!fs::is_regular_file(path, ec)) return false;
    std::string text;
    try {
        text = vorn::read_file(path);
    } catch (const vorn::Error&) {
        return false;
    }
    // Keys count just inside the [Desktop Entry] group; a Hidden=true under another group header
    // changes nothing.
    bool in_entry = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = vorn::uni::trim(std::string_view(text).substr(pos, end - pos));
        // For a last line without a newline, end is the text's size, so pos goes one past it and
        // the loop stops.
        pos = end + 1;
        if (!line.empty() && line[0] == '[') {
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = vorn::uni::trim(std::string_view(line).substr(0, eq));
        std::string value = vorn::uni::trim(std::string_view(line).substr(eq + 1));
        if (key == "Hidden" && value == "true") return false;
        if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
    }
    // An entry with neither key is on. The values are compared exactly, so "Hidden=True" does not
    // switch it off.
    return true;
}

void set_autostart(bool enabled, const fs::path& program) {
    const fs::path path = autostart_path();
    if (enabled) {
        vorn::write_file_atomic(path, autostart_entry(program));
        return;
    }
    std::error_code ec;
    // Removing an entry that does not exist sets no error, so switching off twice is fine.
    fs::remove(path, ec);
    if (ec) throw vorn::Error("OSError", "could not remove " + path.string() + ": " + ec.message());
}

}  // namespace tavrin
