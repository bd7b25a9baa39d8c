#pragma once
// The application shell's decisions that need no window: the menu's titles, the profile menu,
// refusing settings, and the session commands (new session, restore, export) with the
// notifications they post.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/base/json.hpp"
#include "vorn/cards/session.hpp"

namespace tavrin {

// A notification: the application's name is its title; `title` is shown as its subtitle line.
struct Notice {
    std::string title;
    std::string subtitle;
    std::string message;
    bool operator==(const Notice&) const = default;
};

// The number of today's cards (latest version of each) that are accepted.
std::int64_t accepted_count(const vorn::Session& session);

// One line of the menu: an item (with the key its action uses), or a separator.
struct MenuLine {
    std::string title;
    std::string key;  // the action's argument: a profile key or saved profile name
    bool separator = false;
};

// The "Profile" submenu: the built-in profiles, then (only when there are any) a separator and the
// saved profiles; the current one ("profile", default "general") marked "✓ ", the others "   ".
std::vector<MenuLine> profile_menu(const vorn::Json& cfg);

// The "Capture region" and "Text-only card" titles: the name, a tab and the shortcut's display form.
std::string capture_region_title(std::string_view shortcut_display);
std::string text_card_title(std::string_view shortcut_display);

// The notification after a profile switch.
Notice profile_switched(std::string_view key, const vorn::Json& cfg);
// The notification when a shortcut cannot be bound.
Notice shortcut_problem(std::string_view failure_message);

// Why a configuration from the settings window is refused, or nothing when it may be saved.
// `parse` throws for a shortcut text that is not valid.
std::optional<std::string> settings_refusal(const vorn::Json& cfg,
                                            const std::function<void(std::string_view)>& parse);

// Archives today's cards (when there are any); returns the notification to post.
Notice new_session(const vorn::Session& session);
// Brings the last archived session back into today's (when there is one); the notification.
Notice restore_session(const vorn::Session& session);

// Today's export: the package written, or nothing (with the "No cards today" notice) when the
// session has no cards.
struct ExportOutcome {
    std::optional<std::filesystem::path> package;
    std::optional<Notice> notice;
};
ExportOutcome export_today(const vorn::Session& session, const vorn::Json& cfg);

// The today's-cards window's text for an export: "Exported {file name}" or "No cards to export".
std::string export_status(const std::optional<std::filesystem::path>& package);

}  // namespace tavrin
