#pragma once
// Figure crops: the boxes a model reports inside a capture, cut out as separate PNG files.

#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include "vorn/cards/schema.hpp"

namespace vorn {

// One PNG file per usable figure box, named "{stem}-fig{n}.png" in `out_dir` (n is the figure's
// 1-based position in `figures`, so skipped boxes leave gaps in the numbering; existing files of
// that name are overwritten). A box is skipped when it does not hold exactly four numbers, or
// when, clamped to 0..1, it is less than `min_frac` wide or high; kept boxes are padded by `pad`
// (within the image) and cut in pixels truncated toward zero. The crop keeps the image's bands
// (an alpha channel stays). Returns (figure, crop path) pairs in the order of `figures`.
// Raises vorn::Error kind "ImageError" when the image cannot be read or a crop cannot be written;
// crops already written stay on disk.
std::vector<std::pair<Figure, std::filesystem::path>> crop_figures(
    const std::filesystem::path& image, const std::vector<Figure>& figures,
    const std::filesystem::path& out_dir, std::string_view stem, double pad = 0.01,
    double min_frac = 0.02);

}  // namespace vorn
