/*
 * Builds the setup guide's state object, checks invite codes and carries out the page's actions.
 * Page messages go through on_message to handle. For save_code, handle runs check_invite_code
 * through the runner or at once and passes the outcome to finish_check, which stores the server
 * address and the code and then reports. The account reply kept there lives only in memory and
 * feeds key_label in later states. State objects are rebuilt from the current configuration on
 * each send, so a change has to be stored before send_state is called.
 */
#include "app/logic/welcome_logic.hpp"

#include <iostream>

#include "app/logic/autostart.hpp"
#include "app/logic/texts.hpp"
#include "vorn/ai/hosted.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/settings/config.hpp"
#include "vorn/settings/credentials.hpp"

namespace tavrin {

using vorn::Json;

namespace {

// A value of another type counts as absent, so a number or null gives the fallback instead of a
// type error.
std::string member_text(const Json& cfg, const char* key, std::string_view fallback) {
    if (cfg.is_object()) {
        auto it = cfg.find(key);
        if (it != cfg.end() && it->is_string()) return it->get<std::string>();
    }
    return std::string(fallback);
}

bool hosted(const Json& cfg) { return member_text(cfg, "provider", "hosted") == "hosted"; }

// A reply value as the learner reads it: text as itself, anything else as its JSON.
std::string shown(const Json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
}

}  // namespace

bool credential_present(const Json& cfg) {
    // A model server on this machine needs no credential.
    if (member_text(cfg, "provider", "hosted") == "local") return true;
    return !vorn::lookup_credential(hosted(cfg) ? vorn::VORN_INVITE_CODE : vorn::ANTHROPIC_API_KEY).empty();
}

std::string key_label(const Json& cfg, const std::optional<Json>& account) {
    // Local has to be tested before hosted, since hosted is false for it too and the next line
    // would label it as an own key.
    if (member_text(cfg, "provider", "hosted") == "local") return LOCAL_MODEL_LABEL;
    if (!hosted(cfg)) return "Own key saved \u2713";
    if (!account || vorn::lookup_credential(vorn::VORN_INVITE_CODE).empty()) return "";
    std::string remaining = "?";
    if (account->is_object() && account->contains("remaining") && !(*account)["remaining"].is_null())
        remaining = shown((*account)["remaining"]);
    return "Active \u2713 \u00b7 " + remaining + " captures left";
}

Json welcome_state(const Json& cfg, const std::optional<Json>& account, const DesktopChecks& desktop) {
    // The desktop callbacks may be empty. Without a display form the configured text is shown as
    // it is, a missing permission check counts as not granted, and a missing
    // global_shortcuts_available counts as available.
    auto shortcut = [&](const char* key) {
        std::string combo = member_text(cfg, key, "");
        return desktop.display_shortcut ? desktop.display_shortcut(combo) : combo;
    };
    bool global = !desktop.global_shortcuts_available || desktop.global_shortcuts_available();
    Json shortcuts = desktop.shortcuts ? desktop.shortcuts(cfg) : Json();
    std::string note = global ? "" : WAYLAND_SHORTCUTS_NOTE;
    // The desktop's own note replaces the general one only when global shortcuts are unavailable;
    // otherwise the note stays empty even if shortcuts carries one.
    if (!global && shortcuts.is_object() && shortcuts.contains("note") && shortcuts["note"].is_string())
        note = shortcuts["note"].get<std::string>();
    return Json{{"ax", desktop.accessibility_ok && desktop.accessibility_ok()},
                {"screen", desktop.screen_ok && desktop.screen_ok()},
                {"key", credential_present(cfg)},
                {"key_label", key_label(cfg, account)},
                {"server", shown_server(cfg)},
                {"hotkey", shortcut("hotkey")},
                {"text_hotkey", shortcut("text_hotkey")},
                {"autostart", autostart_enabled()},
                {"shortcuts_note", note},
                {"shortcuts", shortcuts}};
}

std::string welcome_greeting(const Json& reply) {
    std::string name, remaining = "0";
    if (reply.is_object()) {
        if (reply.contains("name") && !reply["name"].is_null()) name = shown(reply["name"]);
        if (reply.contains("remaining") && !reply["remaining"].is_null()) remaining = shown(reply["remaining"]);
    }
    return "Welcome, " + name + "! " + remaining + " captures available.";
}

std::string shown_server(const Json& cfg) {
    std::string server = member_text(cfg, "hosted_server", vorn::DEFAULT_SERVER);
    return server == vorn::DEFAULT_SERVER ? std::string() : server;
}

InviteCheck check_invite_code(const Json& cfg, std::string_view code, std::string_view typed_server) {
    InviteCheck check;
    check.code = vorn::uni::trim(code);
    if (check.code.empty()) {
        check.failure = CODE_MISSING;
        return check;
    }
    check.server = vorn::uni::trim(typed_server);
    while (!check.server.empty() && check.server.back() == '/') check.server.pop_back();
    if (!check.server.empty()) {
        const std::string lower = vorn::uni::lower(check.server);
        const size_t scheme = lower.starts_with("https://") ? 8 : lower.starts_with("http://") ? 7 : 0;
        if (scheme == 0 || check.server.size() == scheme ||
            check.server.find_first_of(" \t\n") != std::string::npos) {
            check.failure = SERVER_ADDRESS_INVALID;
            return check;
        }
    }
    // The fallback goes into a separate variable: check.server stays empty when nothing was typed,
    // and finish_check then leaves the configured address alone.
    std::string server = !check.server.empty() ? check.server : member_text(cfg, "hosted_server", vorn::DEFAULT_SERVER);
    // Exceptions become text here, because a runner may call this away from the page's message
    // handling. The result then holds either a reply or a non-empty failure; an exception with an
    // empty text gets the general sentence.
    try {
        check.reply = vorn::me(server, check.code);
    } catch (const std::exception& e) {
        check.failure = e.what();
        if (check.failure.empty()) check.failure = CODE_NOT_VERIFIED;
    } catch (...) {
        check.failure = CODE_NOT_VERIFIED;
    }
    return check;
}

WelcomeLogic::WelcomeLogic(ConfigGetter cfg_getter, std::function<void()> done, PageCalls page, DesktopChecks desktop,
                           CheckRunner runner)
    : cfg_getter_(std::move(cfg_getter)),
      done_(std::move(done)),
      page_(std::move(page)),
      desktop_(std::move(desktop)),
      runner_(std::move(runner)) {}

void WelcomeLogic::open() { page_.call("init", {welcome_state(cfg_getter_(), account_, desktop_)}); }

void WelcomeLogic::send_state() { page_.call("state", {welcome_state(cfg_getter_(), account_, desktop_)}); }

void WelcomeLogic::on_message(const Json& msg) {
    dispatch("welcome", page_, msg, [this](const std::string& action, const Json& m) { handle(action, m); });
}

void WelcomeLogic::handle(const std::string& action, const Json& msg) {
    auto advise = [&](const std::string& what_to_do) {
        if (!what_to_do.empty()) page_.call("status", {what_to_do});
        send_state();
    };
    if (action == "req_ax") {
        advise(desktop_.request_accessibility ? desktop_.request_accessibility() : "");
    } else if (action == "req_screen") {
        advise(desktop_.request_screen ? desktop_.request_screen() : "");
    } else if (action == "refresh") {
        send_state();
    } else if (action == "save_code") {
        auto it = msg.find("code");
        if (it == msg.end()) throw vorn::Error("KeyError", "'code'");
        // A missing code throws, but one that is not text becomes empty and is answered with
        // CODE_MISSING by the check.
        std::string code = it->is_string() ? it->get<std::string>() : std::string();
        auto typed = msg.find("server");
        std::string server = typed != msg.end() && typed->is_string() ? typed->get<std::string>() : std::string();
        Json cfg = cfg_getter_();
        // work holds copies, since a runner may call it after this function has returned, when msg
        // and the locals are gone. done holds this, so the object has to outlive a running check.
        auto work = [cfg, code, server] { return check_invite_code(cfg, code, server); };
        auto done = [this](InviteCheck check) { finish_check(check); };
        if (runner_)
            runner_(work, done);
        else
            done(work());
    } else if (action == "set_autostart") {
        auto it = msg.find("enabled");
        if (it == msg.end()) throw vorn::Error("KeyError", "'enabled'");
        set_autostart(truthy(&*it));
        send_state();
    } else if (action == "gnome_shortcuts") {
        auto it = msg.find("add");
        if (it == msg.end()) throw vorn::Error("KeyError", "'add'");
        const bool add = truthy(&*it);
        std::string failure = desktop_.gnome_shortcuts ? desktop_.gnome_shortcuts(add, cfg_getter_()) : "";
        if (!failure.empty()) page_.call("status", {failure, true});
        else page_.call("status", {add ? "Added to GNOME's keyboard settings" : "Removed from GNOME's keyboard settings"});
        send_state();
    } else if (action == "done" || action == "cancel") {
        page_.hide();
        if (done_) done_();
    }
}

void WelcomeLogic::finish_check(const InviteCheck& check) {
    try {
        // The second argument true goes with texts that report a failure. A failed check returns
        // here and leaves account_, the configuration and the stored code as they were.
        if (!check.reply) {
            page_.call("status", {check.failure.empty() ? std::string(CODE_NOT_VERIFIED) : check.failure, true});
            return;
        }
        account_ = check.reply;
        // The address the code was checked with is the service from now on.
        if (!check.server.empty()) {
            // Loaded anew instead of reusing the copy the check ran with, so settings saved while
            // the request was under way are not overwritten.
            Json cfg = vorn::load_config();
            cfg["hosted_server"] = check.server;
            vorn::save_config(cfg);
        }
        // kept only picks the message. The environment is set either way, so the code serves this
        // run even if no keyring took it. Both calls come before send_state, which looks the
        // credential up again.
        bool kept = vorn::keychain_set(vorn::VORN_INVITE_CODE, check.code);
        vorn::set_credential_env(vorn::VORN_INVITE_CODE, check.code);
        if (kept)
            page_.call("status", {welcome_greeting(*check.reply)});
        else
            page_.call("status", {welcome_greeting(*check.reply) + " " + unstored_credentials_text({"invite code"}), true});
        send_state();
    } catch (...) {
        // Failures are reported here because a runner calls this outside dispatch. Steps already
        // done stay done: if save_config throws, account_ is set but the code has not been stored.
        std::string text = failure_text(std::current_exception());
        std::cerr << "[welcome] save_code: " << text << "\n";
        page_.call("status", {text, true});
    }
}

}  // namespace tavrin
