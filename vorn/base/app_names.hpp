#pragma once
// The name a program shows the learner (the "Name" of its desktop entry: "Firefox ESR", "Document
// Viewer"), rather than the window class its windows carry ("firefox-esr", "Evince").

#include <string>

#include "vorn/base/desktop_context.hpp"

namespace vorn {

// The name of the desktop entry that launches the window's program: the entry whose
// StartupWMClass is the window's class or instance name (letter case ignored), else the entry whose
// file name is that class or instance (also as the last part of a reverse-domain name such as
// "org.gnome.Evince"), else the entry whose program is the process's. Entries hidden from menus
// count only when no shown one matches. Empty when no entry matches. Answers are kept for a few
// minutes, so a capture does not read every entry again.
std::string application_name(const ActiveWindow& window);

}  // namespace vorn
