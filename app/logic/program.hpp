#pragma once
// What the desktop knows the application by: its single instance's id on the session bus, and the
// program name (the desktop entry's base name, which is also its window class on X11 and its app id
// on Wayland). The launcher `tavrin` and the program `tavrin-full` behind it share both.

namespace tavrin {

inline constexpr const char* APP_ID = "app.tavrin.Tavrin";
inline constexpr const char* PROGRAM_NAME = "tavrin";
// The program the launcher becomes when no instance runs, beside the launcher.
inline constexpr const char* FULL_PROGRAM = "tavrin-full";

}  // namespace tavrin
