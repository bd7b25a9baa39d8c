// Program names from the desktop entries (.desktop files) installed for the learner and the
// system, through GIO's reader of them.

#include "vorn/base/app_names.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "vorn/base/processes.hpp"

namespace vorn {
namespace {

std::string ascii_lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

struct Entry {
    std::string name;
    std::string id;            // file name without ".desktop", lower case
    std::string wm_class;      // StartupWMClass, lower case
    std::string program;       // file name of the program it runs
    bool shown = true;
};

std::vector<Entry> read_entries() {
    std::vector<Entry> entries;
    GList* all = g_app_info_get_all();
    for (GList* it = all; it; it = it->next) {
        GAppInfo* app = G_APP_INFO(it->data);
        Entry e;
        if (const char* name = g_app_info_get_name(app)) e.name = name;
        if (e.name.empty()) continue;
        if (const char* id = g_app_info_get_id(app)) {
            e.id = ascii_lower(id);
            if (e.id.size() > 8 && e.id.compare(e.id.size() - 8, 8, ".desktop") == 0) e.id.resize(e.id.size() - 8);
        }
        if (G_IS_DESKTOP_APP_INFO(app)) {
            if (const char* wm = g_desktop_app_info_get_startup_wm_class(G_DESKTOP_APP_INFO(app))) e.wm_class = ascii_lower(wm);
        }
        if (const char* exe = g_app_info_get_executable(app)) e.program = std::filesystem::path(exe).filename().string();
        e.shown = g_app_info_should_show(app);
        entries.push_back(std::move(e));
    }
    g_list_free_full(all, g_object_unref);
    return entries;
}

// The last part of a reverse-domain name ("org.gnome.evince" -> "evince").
std::string last_part(const std::string& id) {
    size_t dot = id.rfind('.');
    return dot == std::string::npos ? id : id.substr(dot + 1);
}

std::string match_among(const std::vector<Entry>& entries, bool shown, const ActiveWindow& w, const std::string& program,
                        const std::string& process) {
    const std::string cls = ascii_lower(w.app);
    const std::string inst = ascii_lower(w.instance);
    auto is_window = [&](const std::string& s) { return !s.empty() && (s == cls || s == inst); };
    for (const Entry& e : entries)
        if (e.shown == shown && is_window(e.wm_class)) return e.name;
    for (const Entry& e : entries)
        if (e.shown == shown && e.wm_class.empty() &&
            (is_window(e.id) || (e.id.find('.') != std::string::npos && is_window(last_part(e.id)))))
            return e.name;
    for (const Entry& e : entries)
        if (e.shown == shown && !e.program.empty() && (e.program == program || e.program == process)) return e.name;
    return {};
}

// Entries shown in menus first: a hidden helper entry never names a program that has its own.
std::string match(const std::vector<Entry>& entries, const ActiveWindow& w, const std::string& program,
                  const std::string& process) {
    std::string name = match_among(entries, true, w, program, process);
    return name.empty() ? match_among(entries, false, w, program, process) : name;
}

}  // namespace

std::string application_name(const ActiveWindow& window) {
    if (window.app.empty() && window.instance.empty() && window.pid <= 0) return {};
    const std::string program = process_program(window.pid);
    const std::string process = process_name(window.pid);
    const std::string key = window.app + '\n' + window.instance + '\n' + program + '\n' + process;

    using Clock = std::chrono::steady_clock;
    // Kept for the whole run (never destroyed): a lookup may still be under way on a worker at exit.
    static auto* mutex = new std::mutex;
    static auto* answers = new std::map<std::string, std::pair<Clock::time_point, std::string>>;
    constexpr auto keep = std::chrono::minutes(5);
    {
        std::lock_guard<std::mutex> lock(*mutex);
        auto it = answers->find(key);
        if (it != answers->end() && Clock::now() - it->second.first < keep) return it->second.second;
    }
    std::string name = match(read_entries(), window, program, process);
    std::lock_guard<std::mutex> lock(*mutex);
    if (answers->size() > 256) answers->clear();
    (*answers)[key] = {Clock::now(), name};
    return name;
}

}  // namespace vorn
