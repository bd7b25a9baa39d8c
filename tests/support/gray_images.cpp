/*
 * Draws rectangles and text into a grey image in memory and saves it as a PNG, with libvips doing
 * the text rendering and the encoding. Both drawing functions change the caller's image in place
 * and clip to its edges. draw_text and write_png each call ensure_vips() before touching the
 * library, so they can be called in either order.
 */
#include "support/gray_images.hpp"

#include <algorithm>
#include <stdexcept>

#include "vorn/media/vips.hpp"

namespace vorn::testing {

void fill_rect(GrayImage& img, int x0, int y0, int x1, int y1, std::uint8_t value) {
    // Clipping lets a caller pass a box that hangs over an edge: x from -5 to 3 fills columns 0 to
    // 2.
    for (int y = std::max(0, y0); y < std::min(img.height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(img.width, x1); ++x) img.at(x, y) = value;
}

PixelBox draw_text(GrayImage& img, const std::string& text, const std::string& font, int x, int y,
                   std::uint8_t tone) {
    media::ensure_vips();
    vips::VImage mask = vips::VImage::text(text.c_str(), vips::VImage::option()->set("font", font.c_str()));
    // Trim to the ink so that (x, y) is the ink's top-left corner.
    int left = 0, top = 0, width = 0, height = 0;
    left = mask.find_trim(&top, &width, &height,
                          vips::VImage::option()->set("background", 0)->set("threshold", 0));
    // Text without ink, such as spaces, has no box to cut out.
    if (width <= 0 || height <= 0) throw std::runtime_error("nothing rendered for " + text);
    mask = mask.extract_area(left, top, width, height).copy_memory();
    const auto* cover = static_cast<const std::uint8_t*>(mask.data());
    // Starts inside out so that the first pixel sets all four edges; if none qualifies, it is
    // returned like this.
    PixelBox ink{img.width, img.height, 0, 0};
    for (int my = 0; my < height; ++my) {
        for (int mx = 0; mx < width; ++mx) {
            const int px = x + mx, py = y + my;
            if (px < 0 || py < 0 || px >= img.width || py >= img.height) continue;
            const int c = cover[static_cast<size_t>(my) * width + mx];
            // Coverage 0 keeps the pixel and 255 gives the tone; 200 under black at coverage 128
            // becomes 200 * 127 / 255 = 99.
            img.at(px, py) = static_cast<std::uint8_t>((img.at(px, py) * (255 - c) + tone * c) / 255);
            if (c >= 128) {
                ink.x0 = std::min(ink.x0, px);
                ink.y0 = std::min(ink.y0, py);
                ink.x1 = std::max(ink.x1, px + 1);
                ink.y1 = std::max(ink.y1, py + 1);
            }
        }
    }
    return ink;
}

void write_png(const GrayImage& img, const std::filesystem::path& path) {
    media::ensure_vips();
    // The vips image borrows the pixels without copying, so they must live until pngsave returns.
    vips::VImage::new_from_memory(const_cast<std::uint8_t*>(img.pixels.data()), img.pixels.size(),
                                  img.width, img.height, 1, VIPS_FORMAT_UCHAR)
        .pngsave(path.c_str());
}

}  // namespace vorn::testing
