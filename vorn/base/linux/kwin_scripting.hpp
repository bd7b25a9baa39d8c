#pragma once
// The active window as KWin tells it on KDE Plasma under Wayland: a short script loaded through
// KWin's scripting interface on the session bus reads the workspace's active window and calls it
// back to this process. Linux implementation detail of desktop_context.hpp.

#include <chrono>
#include <optional>

#include "vorn/base/desktop_context.hpp"

namespace vorn::kwin {

// Whether this is a KDE Plasma session on Wayland (XDG_CURRENT_DESKTOP names KDE).
bool plasma_wayland_session();

// The active window by KWin, passing over this process's own windows to the topmost other normal
// window on the current desktop. Nothing at once when KWin does not own its name on the session
// bus, and nothing when its answer does not come within `timeout`; an empty record when KWin
// answers that no other window is active.
std::optional<ActiveWindow> active_window(std::chrono::milliseconds timeout);

}  // namespace vorn::kwin
