/*
 * Works out what the application shell shows and does, and leaves the showing to its caller: the
 * functions return menu lines, notices or texts and keep no state of their own. What must last
 * between calls lives in the session. new_session records the archive's path in the "last_archive"
 * preference, and restore_session reads that path and clears it after use.
 */
#include "app/logic/shell_logic.hpp"

#include "app/logic/texts.hpp"
#include "vorn/anki/export.hpp"
#include "vorn/base/error.hpp"
#include "vorn/settings/profiles.hpp"

namespace tavrin {

using vorn::Json;
namespace fs = std::filesystem;

std::int64_t accepted_count(const vorn::Session& session) {
    std::int64_t n = 0;
    for (const auto& card : session.load())
        if (card.accepted) ++n;
    return n;
}

// A "profile" that matches neither a built-in key nor a saved name leaves every line unmarked. The
// key of each line is what the menu action passes on, so it carries no mark.
std::vector<MenuLine> profile_menu(const Json& cfg) {
    std::string current = "general";
    if (cfg.is_object() && cfg.contains("profile") && cfg["profile"].is_string())
        current = cfg["profile"].get<std::string>();
    auto mark = [&](const std::string& key) { return key == current ? std::string("\u2713 ") : std::string("   "); };
    std::vector<MenuLine> lines;
    for (const auto& p : vorn::PROFILES()) lines.push_back({mark(p.key) + p.label, p.key, false});
    // The test for an empty object keeps the menu from ending in a separator with nothing below
    // it.
    if (cfg.is_object() && cfg.contains("saved_profiles") && cfg["saved_profiles"].is_object() &&
        !cfg["saved_profiles"].empty()) {
        lines.push_back({"", "", true});
        for (const auto& [name, setup] : cfg["saved_profiles"].items()) lines.push_back({mark(name) + name, name, false});
    }
    return lines;
}

std::string capture_region_title(std::string_view shortcut_display) {
    return "Capture region\t" + std::string(shortcut_display);
}

std::string text_card_title(std::string_view shortcut_display) {
    return "Text-only card\t" + std::string(shortcut_display);
}

Notice profile_switched(std::string_view key, const Json& cfg) {
    std::string fields;
    if (cfg.is_object() && cfg.contains("resource_fields") && cfg["resource_fields"].is_array())
        for (const Json& f : cfg["resource_fields"]) {
            if (!fields.empty()) fields += ", ";
            // An entry that is not text is written as JSON, since reading it as a string would
            // throw; the number 7 appears as 7.
            fields += f.is_string() ? f.get<std::string>() : f.dump();
        }
    return {"Profile switched", std::string(key) + ". Resource fields: " + fields + ". Note: exports now use this note type.",
            ""};
}

Notice shortcut_problem(std::string_view failure_message) {
    return {"Shortcut problem", std::string(failure_message) + ". Fix it in Settings.", ""};
}

// Reports the first problem found: each shortcut's validity, then whether the two are equal, then
// the address. A missing or non-text shortcut becomes empty text and goes to parse, which decides
// on it. An address with only a host and port is refused because it lacks the scheme.
std::optional<std::string> settings_refusal(const Json& cfg, const std::function<void(std::string_view)>& parse) {
    auto combo = [&](const char* key) {
        return cfg.is_object() && cfg.contains(key) && cfg[key].is_string() ? cfg[key].get<std::string>()
                                                                             : std::string();
    };
    for (const char* key : {"hotkey", "text_hotkey"}) {
        std::string c = combo(key);
        try {
            parse(c);
        } catch (const std::exception&) {
            return "Shortcut \u201C" + c + "\u201D is not valid. Click the field and press the key combination you want.";
        }
    }
    if (combo("hotkey") == combo("text_hotkey")) return std::string("The two shortcuts must be different.");
    // An empty address means the usual one (http://127.0.0.1:8765).
    if (const std::string url = combo("anki_connect_url");
        !url.empty() && !url.starts_with("http://") && !url.starts_with("https://"))
        return std::string("The AnkiConnect address must start with http:// or https:// (usually http://127.0.0.1:8765).");
    return std::nullopt;
}

Notice new_session(const vorn::Session& session) {
    // Counted before archiving, because the notice needs the number of cards that were moved.
    std::int64_t n = static_cast<std::int64_t>(session.load().size());
    if (n == 0) return {"Nothing to archive", "No cards in the current session.", ""};
    std::optional<fs::path> archived = session.archive();
    // When archive returns no path, empty text is stored, which restore_session takes as nothing
    // to restore.
    session.set_prefs(Json{{"last_archive", archived ? archived->string() : std::string()}});
    return {"New session started", n_cards(n) + " archived. Undo: Restore last archived session.", ""};
}

Notice restore_session(const vorn::Session& session) {
    Json prefs = session.prefs();
    std::string last = prefs.contains("last_archive") && prefs["last_archive"].is_string()
                           ? prefs["last_archive"].get<std::string>()
                           : std::string();
    std::error_code ec;
    // The error_code form makes a path that cannot be examined count as no folder instead of
    // throwing, so an archive deleted in the meantime ends in the plain notice.
    if (last.empty() || !fs::is_directory(last, ec)) return {"Nothing to restore", "", ""};
    int n = session.restore(last);
    // Cleared only after restore has returned: if it throws, the path remains for another try.
    // Once cleared, a second restore finds nothing and cannot bring the same cards back twice.
    session.set_prefs(Json{{"last_archive", ""}});
    return {"Session restored", n_cards(n) + " back in today's session.", ""};
}

// The cards are loaded once, so the list tested for being empty is the same one that is exported.
ExportOutcome export_today(const vorn::Session& session, const Json& cfg) {
    std::vector<vorn::Card> cards = session.load();
    if (cards.empty()) return {std::nullopt, Notice{"No cards today", "", ""}};
    return {vorn::export_session(session, cards, cfg), std::nullopt};
}

// Shows the file name without its folder: "out/today.apkg" gives "Exported today.apkg".
std::string export_status(const std::optional<fs::path>& package) {
    if (!package) return "No cards to export";
    return "Exported " + package->filename().string();
}

}  // namespace tavrin
