#pragma once
// What the desktop code shares: starting GTK once, and the time stamp of the last shortcut press
// (a window raised for a shortcut passes it to the window manager, which then lets it take focus).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vorn::platform::gtk {

// Starts GTK on the first call; throws vorn::Error of kind "DisplayError" without a display.
void ensure();

// Whether GTK runs on a Wayland compositor (after ensure()).
bool on_wayland();

// Hands the desktop's activation token (xdg-activation on Wayland, a startup id on X11) to the
// next window that asks for the focus, so that the compositor lets it take it.
void set_activation_token(const std::string& token);

// The X time stamp of the last shortcut press, 0 before any.
std::uint32_t last_shortcut_time();
void set_last_shortcut_time(std::uint32_t t);

// This process's environment without the web engine settings it set for itself (entries
// "NAME=value"), for the programs it starts for the learner.
std::vector<std::string> child_environment();

// Runs `fn`, writing any failure to standard error instead of letting it reach C code.
void guarded(const char* where, const std::function<void()>& fn);

}  // namespace vorn::platform::gtk
