#pragma once
// Where the programs find the files they ship with: the core's data (style guide, the stock
// occlusion note type) and the desktop application's window pages.
//
// Every program looks beside its own executable (/proc/self/exe), so an installed tree works
// wherever it is copied: {prefix}/bin/{program} finds {prefix}/share/tavrin/data and
// {prefix}/share/tavrin/pages. A program run from a build folder, which has no such folders
// beside it, uses the source tree's vorn/data and the build folder's app/pages. The answers are
// worked out once per process.

#include <filesystem>

namespace vorn {

// The folder holding styleguide.md and io_notetype.json.
std::filesystem::path data_dir();

// The folder holding the window pages (panel.html, settings.html, welcome.html, review.html).
std::filesystem::path pages_dir();

// The folder holding the desktop application's own images (tavrin.svg, the status item's icon):
// {prefix}/share/tavrin/icons when installed, the source tree's app/data from a build folder.
std::filesystem::path icons_dir();

// The installation's root folder, where a developer's second .env file is looked for:
// {prefix}/share/tavrin when installed, the source tree when run from a build folder.
std::filesystem::path install_root();

// The shared folder of an installation whose programs lie in `bin_dir`: {bin_dir}/../share/tavrin
// (lexically normalised). Exposed for tests.
std::filesystem::path installed_share_dir(const std::filesystem::path& bin_dir);

}  // namespace vorn
