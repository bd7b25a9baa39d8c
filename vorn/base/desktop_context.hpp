#pragma once
// What the desktop says about the window the learner is looking at: the active window's
// application, title and process.
//
// Every query fails soft: without a display, with no active window, on an error of the display
// server or when the time bound passes, the answer is empty.

#include <chrono>
#include <string>

namespace vorn {

struct ActiveWindow {
    std::string app;       // the window's application class (WM_CLASS), else its process's name
    std::string instance;  // the instance name of WM_CLASS
    std::string title;     // UTF-8 (_NET_WM_NAME, else WM_NAME)
    long pid = 0;          // _NET_WM_PID; 0 when unknown
};

// The active window: as the Wayland compositor tells it over its IPC (sway, i3, Hyprland, KWin on
// KDE Plasma), else of the X display named by DISPLAY. When that is a window of this process,
// the topmost window of another program on screen instead (empty when there is none). Returns an
// empty record at once when no compositor answers and DISPLAY is unset, and an empty record when
// nothing answers within `timeout`.
ActiveWindow active_window(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

// Whether the Wayland compositor of this session tells which window is active over an IPC read
// here (sway, i3, Hyprland, KWin on KDE Plasma); answers within `timeout`.
bool compositor_tells_active_window(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

}  // namespace vorn
