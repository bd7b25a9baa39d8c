#pragma once
// How the learner gets Tavrin's two global shortcuts on this desktop, as the setup guide and the
// settings show it. X11: Tavrin grabs them itself. Wayland: the desktop portal binds them where
// the desktop offers it (and the desktop, not Tavrin, decides the keys); on GNOME without the
// portal Tavrin can add them to GNOME's keyboard settings; on any other compositor the learner
// adds two lines to its configuration, which the guide shows ready to copy.

#include <string>
#include <vector>

#include "vorn/base/json.hpp"

namespace tavrin {

// The shortcuts' ids, as the desktop portal and GNOME know them, and what they do.
inline constexpr const char* CAPTURE_REGION_ID = "capture-region";
inline constexpr const char* TEXT_CARD_ID = "text-card";
inline constexpr const char* CAPTURE_REGION_LABEL = "Capture a region";
inline constexpr const char* TEXT_CARD_LABEL = "Text-only card";

inline constexpr const char* ADD_TO_GNOME = "Add the shortcuts to GNOME";

enum class ShortcutWay { grabbed, portal, gnome, lines };

// What the desktop bound through the portal: id and its trigger in the desktop's words.
struct DesktopBinding {
    std::string id;
    std::string trigger;
};

struct ShortcutSituation {
    ShortcutWay way = ShortcutWay::grabbed;
    std::string desktop;                   // platform::desktop_kind()
    std::vector<DesktopBinding> bound;     // the portal's answer (empty until it came)
    std::string portal_error;              // the portal's refusal, if any
    bool gnome_added = false;              // ours are in GNOME's keyboard settings
    bool status_area = true;               // a status area shows Tavrin's item
    std::string program = "tavrin";        // the command the bindings run
};

// The lines that bind the two shortcuts in the compositor's configuration: sway (and i3-like
// compositors, also the default), Hyprland, river or labwc. One line per shortcut (labwc: one
// keybind element each); a combination that does not parse is left out.
std::string config_lines(const std::string& desktop, const std::string& hotkey, const std::string& text_hotkey,
                         const std::string& program = "tavrin");

// The guide's and the settings' "shortcuts" object: "how" ("grabbed", "portal", "gnome",
// "lines"), "bound" (a list of {"id", "label", "trigger"}, the portal's binding), "error",
// "gnome_added", "gnome_button" (the text of the GNOME button), "lines" and "lines_for" (the
// compositor they are for), and "note" (what the learner should know, or empty).
vorn::Json shortcuts_state(const vorn::Json& cfg, const ShortcutSituation& situation);

}  // namespace tavrin
