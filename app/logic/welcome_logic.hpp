#pragma once
// The setup guide without its window: the state object it shows (what the desktop lets Tavrin
// do, whether a credential is present, the two shortcuts, starting at login), the invite-code
// check against the hosted service, and the handling of every page action.
//
// The desktop's answers (permissions, the shortcut display form, whether global shortcuts can be
// taken) come in through DesktopChecks, so the same handlers run in the real window and in tests.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/logic/page_calls.hpp"
#include "vorn/base/json.hpp"

namespace tavrin {

struct DesktopChecks {
    std::function<bool()> accessibility_ok;
    std::function<bool()> screen_ok;
    // What the learner must do for the check to pass; empty when nothing.
    std::function<std::string()> request_accessibility;
    std::function<std::string()> request_screen;
    // "<ctrl>+<alt>+s" -> the form the desktop shows.
    std::function<std::string(std::string_view)> display_shortcut;
    // Whether Tavrin can take global shortcuts itself (false on Wayland).
    std::function<bool()> global_shortcuts_available;
    // How the shortcuts are had on this desktop (shortcuts_state of shortcut_setup.hpp); absent:
    // the guide shows only the note above.
    std::function<vorn::Json(const vorn::Json& cfg)> shortcuts;
    // Adds Tavrin's shortcuts to GNOME's keyboard settings (true) or removes exactly them (false);
    // the failure's text, or empty.
    std::function<std::string(bool add, const vorn::Json& cfg)> gnome_shortcuts;
};

// Shown when the desktop does not let programs take global shortcuts.
inline constexpr const char* WAYLAND_SHORTCUTS_NOTE =
    "This desktop does not let programs take keyboard shortcuts for themselves. Add two in its "
    "keyboard settings: the command tavrin --capture-region for a region capture, and "
    "tavrin --text-card for a text-only card.";

inline constexpr const char* CODE_NOT_VERIFIED = "Could not verify the code";
inline constexpr const char* CODE_MISSING = "Enter your invite code.";
inline constexpr const char* LOCAL_MODEL_LABEL = "Local model \u2713 \u00b7 nothing leaves this computer";
inline constexpr const char* SERVER_ADDRESS_INVALID =
    "The server address should begin with https:// (for example https://cards.example.org).";

// Whether the configured back end has its credential: the invite code for "hosted" (also when the
// configuration names no provider), always for "local" (a model server on this machine needs
// none), the Anthropic key for any other provider.
bool credential_present(const vorn::Json& cfg);

// The credential line: hosted with an invite code and an account reply: "Active ✓ · {remaining}
// captures left" ("?" without "remaining"); hosted otherwise: empty; "local": LOCAL_MODEL_LABEL;
// any other provider: "Own key saved ✓".
std::string key_label(const vorn::Json& cfg, const std::optional<vorn::Json>& account);

// The state object: "ax", "screen", "key", "key_label", "server" (shown_server), "hotkey",
// "text_hotkey", and, for this desktop, "autostart" (whether Tavrin starts at login),
// "shortcuts_note" (empty, or what the learner must do to have the shortcuts on a desktop that does
// not let Tavrin take them) and "shortcuts" (how they are had here, see shortcut_setup.hpp; null
// when not known).
vorn::Json welcome_state(const vorn::Json& cfg, const std::optional<vorn::Json>& account, const DesktopChecks& desktop);

// "Welcome, {name}! {remaining} captures available." from a `me` reply (name empty, remaining 0
// when missing).
std::string welcome_greeting(const vorn::Json& reply);

// One invite-code check: the trimmed code, the server address the learner typed (normalised;
// empty when none was typed), and either the `me` reply or the failure text.
struct InviteCheck {
    std::string code;
    std::string server;
    std::optional<vorn::Json> reply;
    std::string failure;
};

// Asks the hosted service who holds `code` (surrounding white space removed): at `server` when
// the learner typed an address (trimmed, trailing "/" removed; it must begin with http:// or
// https://, else SERVER_ADDRESS_INVALID and no request), else at cfg["hosted_server"], else at the
// client's default. Blocks for up to the client's time-out; never throws.
InviteCheck check_invite_code(const vorn::Json& cfg, std::string_view code, std::string_view server = {});

// The configured service's address as the guide's server field shows it: empty when it is the
// client's default (the field then offers its placeholder).
std::string shown_server(const vorn::Json& cfg);

class WelcomeLogic {
public:
    using ConfigGetter = std::function<vorn::Json()>;
    // Runs `work` (which blocks on the network) and then `done` with its result on the main loop.
    // Absent: both run at once in the caller.
    using CheckRunner = std::function<void(std::function<InviteCheck()> work, std::function<void(InviteCheck)> done)>;

    WelcomeLogic(ConfigGetter cfg_getter, std::function<void()> done, PageCalls page, DesktopChecks desktop,
                 CheckRunner runner = {});

    // Sends init with a fresh state object. The caller then shows the window.
    void open();
    void on_message(const vorn::Json& msg);

    const std::optional<vorn::Json>& account() const { return account_; }

private:
    void handle(const std::string& action, const vorn::Json& msg);
    void send_state();
    void finish_check(const InviteCheck& check);

    ConfigGetter cfg_getter_;
    std::function<void()> done_;
    PageCalls page_;
    DesktopChecks desktop_;
    CheckRunner runner_;
    std::optional<vorn::Json> account_;
};

}  // namespace tavrin
