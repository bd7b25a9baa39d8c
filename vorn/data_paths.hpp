#pragma once
// Where the programs find the files they ship with: the core's data (style guide, the stock
// occlusion note type) and the desktop application's window pages.

#include <filesystem>

namespace vorn {

// The folder holding styleguide.md and io_notetype.json.
std::filesystem::path data_dir();

// The folder holding the window pages (panel.html, settings.html, welcome.html, review.html).
std::filesystem::path pages_dir();

}  // namespace vorn
