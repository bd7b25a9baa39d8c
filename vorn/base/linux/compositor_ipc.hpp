#pragma once
// The active window as Wayland compositors tell it over their own IPC (a Wayland client cannot
// see other programs' windows): sway and i3 (the i3 IPC protocol, GET_TREE), Hyprland (its
// request socket, activewindow) and KWin on KDE Plasma (a script loaded through its scripting
// interface on the session bus). Linux implementation detail of desktop_context.hpp.

#include <chrono>
#include <optional>

#include "vorn/base/desktop_context.hpp"

namespace vorn::compositor {

// The focused window by the compositor of this session, passing over this process's own windows
// to the one focused before them. Nothing when no compositor IPC is reachable (or it does not
// answer within `timeout`); an empty record when it answers but no other window has been focused.
std::optional<ActiveWindow> active_window(std::chrono::milliseconds timeout);

// Whether a compositor IPC of this session answers.
bool available(std::chrono::milliseconds timeout);

}  // namespace vorn::compositor
