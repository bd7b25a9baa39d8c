// System-wide shortcuts on X11 through keybinder. Each combination is grabbed once, however many
// registrations share it; the grab ignores Caps Lock and Num Lock. Presses arrive as X events on
// the main loop, where the callbacks run.

#include "platform/hotkeys.hpp"

#include <gtk/gtk.h>
#include <keybinder.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/linux/gtk_support.hpp"
#include "platform/shortcut_keys.hpp"
#include "vorn/base/error.hpp"

namespace vorn::platform {

namespace {

struct Registration {
    // Serves only as an identity: clear() compares it with `this` to find its own entries among
    // those of other HotKeys objects.
    const void* owner;
    std::function<void()> callback;
};

// keystring -> registrations, in the order bound
std::map<std::string, std::vector<Registration>>& registry() {
    static std::map<std::string, std::vector<Registration>> r;
    return r;
}

void on_press(const char* keystring, void*) {
    // Stored before the callbacks run, so a window that one of them raises can already pass this
    // press's time on.
    gtk::set_last_shortcut_time(keybinder_get_current_event_time());
    auto it = registry().find(keystring);
    if (it == registry().end()) return;
    std::vector<Registration> regs = it->second;  // a callback may rebind
    for (const Registration& r : regs) gtk::guarded("hotkeys", r.callback);
}

// Either variable is enough. DISPLAY cannot decide it, as a Wayland session usually sets it too,
// for XWayland.
bool wayland_session() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    return (type && std::string(type) == "wayland") || (wl && *wl);
}

bool start_keybinder() {
    // The outcome, true or false, is kept for the whole process, so keybinder is initialised at
    // most once. An exception from gtk::ensure() leaves it unset, and the next call tries again.
    static bool ok = [] {
        gtk::ensure();
        if (!keybinder_supported()) return false;
        keybinder_init();
        // Shortcuts are matched as the plain key plus its modifiers, not as the symbol Shift
        // produces: "<Shift>1" rather than "!".
        keybinder_set_use_cooked_accelerators(FALSE);
        return true;
    }();
    return ok;
}

// The keybinder form of a parsed shortcut: "<Control><Alt>s".
std::string keystring(std::uint32_t code, std::uint32_t mask) {
    // The fixed order of modifiers gives each combination one spelling, which is also its registry
    // key: control, shift and s always make "<Control><Shift>s".
    std::string s;
    if (mask & controlKey) s += "<Control>";
    if (mask & optionKey) s += "<Alt>";
    if (mask & cmdKey) s += "<Super>";
    if (mask & shiftKey) s += "<Shift>";
    return s + shortcut_key(code)->keysym;
}

}  // namespace

bool global_shortcuts_available() {
    const char* display = std::getenv("DISPLAY");
    if (wayland_session() || !display || !*display) return false;
    try {
        return start_keybinder();
    } catch (const Error&) {
        return false;
    }
}

struct HotKeys::Impl {
    std::vector<std::string> bound;  // keystrings this object registered
};

HotKeys::HotKeys() : impl_(std::make_unique<Impl>()) {}

HotKeys::~HotKeys() { clear(); }

void HotKeys::bind(std::string_view combo, std::function<void()> callback) {
    auto [code, mask] = parse(combo);
    if (!global_shortcuts_available())
        throw Error("HotKeyError", "global shortcuts are not available in this session; bind "
                                   "\"tavrin --capture-region\" and \"tavrin --text-card\" in the desktop's keyboard settings");
    std::string keys = keystring(code, mask);
    auto& regs = registry()[keys];
    // Only the first registration grabs the keys. A refused grab takes its new empty entry out
    // again, since an entry left behind would look up as known with nothing grabbed.
    if (regs.empty() && !keybinder_bind(keys.c_str(), on_press, nullptr)) {
        registry().erase(keys);
        throw Error("HotKeyError", display_shortcut(combo) + " is already taken by another program");
    }
    regs.push_back({this, std::move(callback)});
    impl_->bound.push_back(keys);
}

void HotKeys::clear() {
    // Each pass removes one registration, matching one bind(). A combination bound twice here is
    // listed twice: the first pass leaves one registration, the second removes it and, if no other
    // object shares the keys, releases the grab.
    for (const std::string& keys : impl_->bound) {
        auto it = registry().find(keys);
        if (it == registry().end()) continue;
        auto& regs = it->second;
        auto mine = std::find_if(regs.begin(), regs.end(), [this](const Registration& r) { return r.owner == this; });
        if (mine != regs.end()) regs.erase(mine);
        if (regs.empty()) {
            keybinder_unbind_all(keys.c_str());
            registry().erase(it);
        }
    }
    impl_->bound.clear();
}

}  // namespace vorn::platform
