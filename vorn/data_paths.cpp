/*
 * Turns two folder paths fixed at compile time into filesystem paths.
 */
#include "vorn/data_paths.hpp"

namespace vorn {

std::filesystem::path data_dir() { return std::filesystem::path(VORN_DATA_DIR); }

std::filesystem::path pages_dir() { return std::filesystem::path(VORN_PAGES_DIR); }

}  // namespace vorn
