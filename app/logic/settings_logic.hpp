#pragma once
// The settings window without its window: the init payload, the working copy of the
// configuration, and the handling of every page action (profiles, tag framework previews, tag
// imports, saving credentials and handing the configuration to the application's save callback).
//
// Credentials never reach the page: it learns only whether each one is present (the workspace id,
// which is no secret, is shown). Everything runs on the main loop; the imports block it while
// they copy and read a collection.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/logic/page_calls.hpp"
#include "vorn/base/json.hpp"

namespace tavrin {

// How many framework roots the window lists.
inline constexpr size_t SETTINGS_ROOTS_LIMIT = 40;

inline constexpr const char* NO_ANKI_COLLECTION = "No Anki collection found on this computer.";

// {"count", "source", "imported_at", "decks"} of a stored tag import (tags.json's object).
vorn::Json tag_summary(const vorn::Json& stored);

// The candidate framework roots of the stored tags (at least 5 topical tags below each), largest
// first, at most 40, each as [path, count].
vorn::Json roots_list(const std::vector<std::string>& tags);

// [key, label] for every built-in profile in menu order, then [name, name] for every saved
// profile of cfg["saved_profiles"] in stored order.
vorn::Json profile_choices(const vorn::Json& cfg);

// The developer flag: cfg["developer"] is true-like, or VORN_DEV is set and not empty.
bool developer_mode(const vorn::Json& cfg);

// The payload of init: the configuration, profiles, tag summary, roots, whether each credential
// is present, the local Anki profiles, the developer flag, the workspace id, and whether Tavrin
// starts at login ("autostart"). Reads tags.json, the environment and the secret store. When the
// tag file cannot be read the summary and roots are empty and `tag_failure` receives the
// failure's text.
vorn::Json settings_init_payload(const vorn::Json& cfg, std::string* tag_failure = nullptr);

// The texts of the "set_autostart" reply.
inline constexpr const char* AUTOSTART_ON_TEXT = "Tavrin will start when you log in.";
inline constexpr const char* AUTOSTART_OFF_TEXT = "Tavrin will no longer start when you log in.";

class SettingsLogic {
public:
    // The configuration handed over at "save": an error text refuses it, nothing accepts it.
    using SaveCallback = std::function<std::optional<std::string>(const vorn::Json& cfg)>;
    // Asks the learner for a package file (.apkg or .colpkg); empty text when cancelled.
    using PackageChooser = std::function<std::string()>;

    SettingsLogic(SaveCallback on_saved, PageCalls page, PackageChooser choose_package);

    // Takes a copy of `cfg` as the working copy and sends init (with "shortcuts", how the desktop
    // has them, when given). The caller then shows the window.
    void show(const vorn::Json& cfg, const vorn::Json& shortcuts = vorn::Json());

    // Handles one page message. Every failure is caught: written to standard error and shown in
    // the page as status("{kind}: {message}", true).
    void on_message(const vorn::Json& msg);

    const vorn::Json& working_copy() const { return cfg_; }

private:
    void handle(const std::string& action, const vorn::Json& msg);
    void send_tags();
    void status(const std::string& text, bool error = false);

    SaveCallback on_saved_;
    PageCalls page_;
    PackageChooser choose_package_;
    vorn::Json cfg_ = vorn::Json::object();
};

}  // namespace tavrin
