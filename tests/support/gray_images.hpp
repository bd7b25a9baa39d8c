#pragma once
// Small grey test images drawn pixel by pixel or with rendered text, and written as PNG files.

#include <filesystem>
#include <string>

#include "vorn/occlusion/place.hpp"

namespace vorn::testing {

// Sets the pixels of [x0, x1) x [y0, y1) to `value`.
void fill_rect(GrayImage& img, int x0, int y0, int x1, int y1, std::uint8_t value = 0);

// Renders `text` (Pango markup allowed) in `font` (a Pango font description such as
// "DejaVu Sans 14") with its top-left ink corner at (x, y), blending the image toward `tone`
// (black unless given: light type on a dark fill takes a light tone) by the glyphs' coverage.
// Returns the box of the pixels covered at least half, in pixels.
PixelBox draw_text(GrayImage& img, const std::string& text, const std::string& font, int x, int y,
                   std::uint8_t tone = 0);

// Writes the image as an 8-bit grey PNG file.
void write_png(const GrayImage& img, const std::filesystem::path& path);

}  // namespace vorn::testing
