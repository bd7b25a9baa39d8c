/*
 * Turns the configured shortcuts and the desktop's situation into the texts the guide and the
 * settings show; it binds no keys itself. shortcuts_state chooses the note by the way in use and,
 * for the "lines" way, asks config_lines for lines to copy. There keys_of parses a combination
 * into Keys, and line_for writes those in the compositor's syntax. Both functions name the
 * compositor through lines_for, so the lines and the name shown with them agree.
 */
#include "app/logic/shortcut_setup.hpp"

#include "platform/hotkeys.hpp"
#include "platform/shortcut_keys.hpp"
#include "vorn/base/error.hpp"

namespace tavrin {

using vorn::Json;
namespace platform = vorn::platform;

namespace {

std::string combo_of(const Json& cfg, const char* key) {
    return cfg.is_object() && cfg.contains(key) && cfg[key].is_string() ? cfg[key].get<std::string>() : std::string();
}

// A parsed combination free of any compositor's spelling: keys_of fills it and line_for reads it.
struct Keys {
    bool ctrl = false, alt = false, shift = false, super = false;
    std::string keysym;
};

// Returns false for a combination that parse rejects, and k is then left as it was.
bool keys_of(const std::string& combo, Keys& k) {
    try {
        auto [code, mask] = platform::parse(combo);
        // The platform's masks have their own names: optionKey is Alt here and cmdKey is Super.
        k.ctrl = mask & platform::controlKey;
        k.alt = mask & platform::optionKey;
        k.shift = mask & platform::shiftKey;
        k.super = mask & platform::cmdKey;
        // Each code that parse returns must have an entry in shortcut_key, whose result is
        // dereferenced here.
        k.keysym = platform::shortcut_key(code)->keysym;
        return true;
    } catch (const vorn::Error&) {
        return false;
    }
}

// Changes only the letters a to z, so the result does not depend on the locale and other bytes
// stay as they are.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string line_for(const std::string& desktop, const Keys& k, const std::string& command) {
    std::string mods;
    // The separator follows each name, so mods ends in one whenever a modifier is set. Each syntax
    // below either drops it or needs it before the key.
    auto join = [&](bool on, const char* name, const char* sep) {
        if (on) mods += std::string(name) + sep;
    };
    if (desktop == "hyprland") {
        join(k.ctrl, "CTRL", " ");
        join(k.alt, "ALT", " ");
        join(k.shift, "SHIFT", " ");
        join(k.super, "SUPER", " ");
        // A comma follows the modifiers here, so the last space goes: Ctrl and Shift with a give
        // "CTRL SHIFT, A". The test matters because pop_back on an empty string is undefined.
        if (!mods.empty()) mods.pop_back();
        return "bind = " + mods + ", " + upper(k.keysym) + ", exec, " + command;
    }
    if (desktop == "river") {
        join(k.ctrl, "Control", "+");
        join(k.alt, "Alt", "+");
        join(k.shift, "Shift", "+");
        join(k.super, "Super", "+");
        if (!mods.empty()) mods.pop_back();
        // river takes modifiers and key as separate words, as in "Control+Shift a". The quotes
        // keep the program and its flag together as one argument of spawn.
        return "riverctl map normal " + mods + " " + k.keysym + " spawn '" + command + "'";
    }
    if (desktop == "labwc") {
        join(k.ctrl, "C", "-");
        join(k.alt, "A", "-");
        join(k.shift, "S", "-");
        join(k.super, "W", "-");
        // The last dash stays, since it joins the modifiers to the key: "C-S-a".
        return "<keybind key=\"" + mods + k.keysym + "\"><action name=\"Execute\" command=\"" + command +
               "\"/></keybind>";
    }
    // The sway form, reached for any desktop not handled above. The last plus sign stays, as in
    // "Mod4+Shift+s", where Mod4 is the Super key.
    join(k.super, "Mod4", "+");
    join(k.ctrl, "Ctrl", "+");
    join(k.alt, "Alt", "+");
    join(k.shift, "Shift", "+");
    return "bindsym " + mods + k.keysym + " exec " + command;
}

// These names are the "how" values the page receives, so changing one means changing the page too.
// The return after the switch covers a value outside the enumeration.
const char* way_name(ShortcutWay w) {
    switch (w) {
    case ShortcutWay::grabbed: return "grabbed";
    case ShortcutWay::portal: return "portal";
    case ShortcutWay::gnome: return "gnome";
    case ShortcutWay::lines: return "lines";
    }
    return "grabbed";
}

// Any other desktop, an empty name included, gets sway's syntax.
std::string lines_for(const std::string& desktop) {
    if (desktop == "hyprland" || desktop == "river" || desktop == "labwc") return desktop;
    return "sway";
}

}  // namespace

std::string config_lines(const std::string& desktop, const std::string& hotkey, const std::string& text_hotkey,
                         const std::string& program) {
    std::string out;
    const std::pair<const std::string*, const char*> wanted[] = {{&hotkey, "--capture-region"}, {&text_hotkey, "--text-card"}};
    for (const auto& [combo, flag] : wanted) {
        Keys k;
        // Each combination is judged alone, so one that fails does not cost the learner the
        // other's line. For sway, Ctrl and Shift with a give "bindsym Ctrl+Shift+a exec tavrin
        // --capture-region".
        if (!keys_of(*combo, k)) continue;
        out += line_for(lines_for(desktop), k, program + " " + flag) + "\n";
    }
    return out;
}

Json shortcuts_state(const Json& cfg, const ShortcutSituation& s) {
    const std::string hotkey = combo_of(cfg, "hotkey"), text_hotkey = combo_of(cfg, "text_hotkey");
    Json bound = Json::array();
    for (const auto& b : s.bound) {
        // An id that is neither of the two known ones is shown as its own label.
        std::string label = b.id == CAPTURE_REGION_ID ? CAPTURE_REGION_LABEL : b.id == TEXT_CARD_ID ? TEXT_CARD_LABEL : b.id;
        bound.push_back({{"id", b.id}, {"label", label}, {"trigger", b.trigger.empty() ? "not bound" : b.trigger}});
    }
    std::string note;
    switch (s.way) {
    case ShortcutWay::grabbed:
        break;
    case ShortcutWay::portal:
        // The order matters: an error outranks any bindings, and an empty list without an error
        // means the portal has not answered yet.
        note = !s.portal_error.empty()
                   ? "The desktop did not bind the shortcuts (" + s.portal_error +
                         "). Bind the commands tavrin --capture-region and tavrin --text-card in its keyboard settings."
                   : s.bound.empty() ? "The desktop is asked to bind the shortcuts; it may ask you to confirm them."
                                     : "The desktop bound these keys; change them in its keyboard settings.";
        break;
    case ShortcutWay::gnome:
        note = s.gnome_added ? "Tavrin's two shortcuts are in GNOME's keyboard settings."
                             : "GNOME does not let programs take keyboard shortcuts for themselves: Tavrin can add its "
                               "two to GNOME's keyboard settings.";
        break;
    case ShortcutWay::lines:
        note = "This desktop does not let programs take keyboard shortcuts for themselves. Add these lines to its "
               "configuration, then reload it.";
        break;
    }
    // Added whichever way is in use. The space is put in only when a note precedes it, as a
    // grabbed shortcut has none.
    if (!s.status_area)
        note += std::string(note.empty() ? "" : " ") +
                "No status area shows Tavrin here: the Tavrin entry of your launcher offers Capture a region, "
                "Text-only card, Today's cards and Settings.";
    // The other ways send both members as empty text, so the page always finds them.
    const bool lines = s.way == ShortcutWay::lines;
    return Json{{"how", way_name(s.way)},
                {"bound", bound},
                {"error", s.portal_error},
                {"gnome_added", s.gnome_added},
                {"gnome_button", s.gnome_added ? "Remove the shortcuts from GNOME" : ADD_TO_GNOME},
                {"lines", lines ? config_lines(s.desktop, hotkey, text_hotkey, s.program) : ""},
                {"lines_for", lines ? lines_for(s.desktop) : ""},
                {"note", note}};
}

}  // namespace tavrin
