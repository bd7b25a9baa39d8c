#pragma once
// Screen region capture, the clipboard's image, and what the desktop lets the application read.
// Files go to the temporary folder, named with the time in milliseconds; they are never deleted
// here.

#include <optional>
#include <string>

namespace vorn::platform {

// Lets the learner drag a region; blocks until done. The PNG's path
// ("vorn-capture-{ms}.png"), or nothing when the selection was cancelled. Throws vorn::Error of
// kind "CaptureToolMissing" naming the Debian package to install when no tool is available.
std::optional<std::string> capture_region();

// The clipboard's image as a PNG file ("vorn-clip-{ms}.png", written atomically): PNG bytes
// unchanged, other image types converted. Nothing for text or undecodable data. Main loop only.
std::optional<std::string> clipboard_image();

// Puts the image file on the clipboard (as the desktop's image types). Throws vorn::Error of kind
// "ImageError" when the file cannot be read as an image. Main loop only.
void put_clipboard_image(const std::string& image);
// Whether the clipboard offers an image now. Main loop only.
bool clipboard_has_image();

// Whether window titles and the active window can be read.
bool accessibility_ok();
// Whether a region capture tool works in this session.
bool screen_ok();
// What the learner must do to make the check pass (empty when nothing); grants nothing.
std::string request_accessibility();
std::string request_screen();

}  // namespace vorn::platform
