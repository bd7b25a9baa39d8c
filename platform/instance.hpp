#pragma once
// Reaching the running instance of the application from a later start, without the toolkit: the
// light part of the single instance (desktop_shell.hpp's Application) that a launcher links to
// hand its switches over before, or instead of, loading the whole program.

#include <optional>
#include <string>
#include <vector>

namespace vorn::platform {

// When an instance of the application `id` runs (an Application with this id owns its name on the
// session bus), hands it `args` (the program name first, then the switches) as a later start of
// that Application would: its `on_command` gets the switches, and the window it opens for them may
// take the keyboard with the desktop's activation token (XDG_ACTIVATION_TOKEN, DESKTOP_STARTUP_ID)
// passed along. Waits until the instance has taken them and returns its exit status.
// std::nullopt when no instance runs or there is no session bus: the caller starts the application.
std::optional<int> hand_to_running_instance(const std::string& id, const std::vector<std::string>& args);

}  // namespace vorn::platform
