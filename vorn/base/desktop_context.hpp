#pragma once
// What the desktop says about the window the learner is looking at: the active window's
// application, title and process, and what can be learned from that process.
//
// Every query fails soft: without a display, with no active window, on an error of the display
// server or when the time bound passes, the answer is empty.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace vorn {

struct ActiveWindow {
    std::string app;     // the window's application class (WM_CLASS), else its process's name
    std::string instance;  // the instance name of WM_CLASS
    std::string title;   // UTF-8 (_NET_WM_NAME, else WM_NAME)
    long pid = 0;        // _NET_WM_PID; 0 when unknown
};

// The active window: as the Wayland compositor tells it over its IPC (sway, i3, Hyprland), else of
// the X display named by DISPLAY. When that is a window of this process,
// the topmost window of another program on screen instead (empty when there is none). Returns an
// empty record at once when DISPLAY is unset, and an empty record when the display does not
// answer within `timeout`.
ActiveWindow active_window(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

// Whether the Wayland compositor of this session tells which window is active over an IPC read
// here (sway, i3, Hyprland); answers within `timeout`.
bool compositor_tells_active_window(std::chrono::milliseconds timeout = std::chrono::milliseconds(1500));

// The command-line arguments of a process (argv[0] first); empty when unreadable.
std::vector<std::string> process_arguments(long pid);

// The short name of a process's executable; empty when unreadable.
std::string process_name(long pid);

// The PDF viewers whose open document can be read from their arguments.
const std::vector<std::string>& known_pdf_viewers();

// Whether the window belongs to a known PDF viewer (by its application class, its instance name
// or its process name, compared without letter case).
bool is_pdf_viewer(const ActiveWindow& window);

// The PDF document a viewer window shows: the existing .pdf file (any letter case) among its
// process's arguments, relative ones taken from the process's working folder; when several exist,
// the first whose file name appears in the window title, else the first. Nothing for a window of
// another application or when no such file exists.
std::optional<std::string> pdf_viewer_document(const ActiveWindow& window);

// The URL of a browser window's current page. Browsers offer no way to read it on this desktop:
// always empty.
std::string browser_page_url(const ActiveWindow& window);

}  // namespace vorn
