#pragma once
// Global shortcuts where a program cannot grab keys itself (Wayland): the desktop portal's
// GlobalShortcuts, where the desktop offers it (KDE Plasma 5.27+, GNOME 48+, Hyprland); GNOME's
// own custom keybindings, written through GSettings; and, for every other compositor, the lines
// the learner adds to its configuration (see app/logic/shortcut_setup.hpp).
//
// Everything here runs on the main loop.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::platform {

// A shortcut to bind: its stable id ("capture-region"), what it does, and the combination in the
// stored notation ("<ctrl>+<alt>+s").
struct ShortcutRequest {
    std::string id;
    std::string description;
    std::string combo;
};

// What the desktop bound: the id and the trigger as the desktop describes it (empty when the
// learner left it unbound).
struct BoundShortcut {
    std::string id;
    std::string trigger;
};

// The combination as the desktop portal's shortcuts take it ("CTRL+ALT+s") and as a GTK
// accelerator ("<Control><Alt>s"). Both throw the parse failures of `parse`.
std::string portal_trigger(std::string_view combo);
std::string gtk_accelerator(std::string_view combo);

// Which desktop runs the session, from the environment: "gnome", "kde", "sway", "hyprland",
// "river", "labwc", "x11" (an X11 session), or "" when it cannot be told.
std::string desktop_kind();

// The GlobalShortcuts portal. Binding asks the desktop (which may show the learner a dialog); the
// desktop decides the triggers, and presses arrive as `on_activated` on the main loop with the
// desktop's activation token (empty when it gave none).
class PortalShortcuts {
public:
    using Activated = std::function<void(const std::string& id, const std::string& activation_token)>;
    // `bound` gets what the desktop bound, or an error text (a refusal, or a portal that failed).
    using Bound = std::function<void(std::vector<BoundShortcut> bound, std::string error)>;

    explicit PortalShortcuts(Activated on_activated);
    ~PortalShortcuts();  // closes the session: the desktop drops the shortcuts
    PortalShortcuts(const PortalShortcuts&) = delete;
    PortalShortcuts& operator=(const PortalShortcuts&) = delete;

    // Whether the desktop portal offers GlobalShortcuts.
    static bool available();

    // Opens a session (a new one each time, the previous one closed) and binds these shortcuts
    // with their combinations as preferred triggers. Throws the parse failures of `parse`.
    void bind(const std::vector<ShortcutRequest>& shortcuts, Bound done);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// GNOME's custom keybindings (org.gnome.settings-daemon.plugins.media-keys). Ours live at paths of
// their own (".../custom-keybindings/tavrin-{id}/"); the learner's other bindings are never
// touched.
struct GnomeKeybinding {
    std::string id;
    std::string name;
    std::string command;
    std::string combo;  // stored notation
};
// Whether GNOME's keybinding settings are installed here.
bool gnome_keybindings_available();
// Makes ours exactly these: each written and appended to the list once, any of ours not among
// them reset and taken out of the list. An empty list removes ours. Throws vorn::Error of kind
// "ShortcutError" when the settings are not installed, or a parse failure.
void set_gnome_keybindings(const std::vector<GnomeKeybinding>& ours);
// The ids of ours in the list now.
std::vector<std::string> gnome_keybindings();

}  // namespace vorn::platform
