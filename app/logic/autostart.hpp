#pragma once
// "Start Tavrin at login": an XDG autostart entry, $XDG_CONFIG_HOME/autostart/tavrin.desktop
// (default ~/.config/autostart), that desktops read when the learner logs in. Turning it on
// writes the entry (atomically) for the program that is running; turning it off removes it.

#include <filesystem>
#include <string>

namespace tavrin {

// $XDG_CONFIG_HOME/autostart/tavrin.desktop; an unset, empty or relative XDG_CONFIG_HOME means
// $HOME/.config (the home folder from the password database when HOME is unset).
std::filesystem::path autostart_path();

// The program the desktop is to start, which the entry starts: the launcher `tavrin` beside the
// running program (/proc/self/exe) when that is `tavrin-full` behind it, else the running program.
std::filesystem::path program_path();

// The entry's text for `program`. Exec holds the path quoted by the desktop-entry rules when it
// has characters that need it, so a path with blanks, quotes or percent signs still starts.
std::string autostart_entry(const std::filesystem::path& program);

// The Exec value for one program path with no arguments.
std::string desktop_exec_value(const std::string& program);

// Whether the entry exists and is not switched off (Hidden=true or
// X-GNOME-Autostart-enabled=false, as desktops' own session settings write it).
bool autostart_enabled();

// Writes the entry for `program` (creating the folder) or removes it. Throws vorn::Error of kind
// "OSError" naming the file when that fails.
void set_autostart(bool enabled, const std::filesystem::path& program = program_path());

}  // namespace tavrin
