#include "vorn/media/figures.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "vorn/base/error.hpp"
#include "vorn/media/vips.hpp"

namespace vorn {

namespace fs = std::filesystem;

namespace {

// A fraction of the image (already within 0..1) as a pixel position, truncated toward zero.
int to_px(double frac, int size) {
    return static_cast<int>(std::trunc(std::clamp(frac, 0.0, 1.0) * size));
}

}  // namespace

std::vector<std::pair<Figure, fs::path>> crop_figures(const fs::path& image,
                                                      const std::vector<Figure>& figures,
                                                      const fs::path& out_dir, std::string_view stem,
                                                      double pad, double min_frac) {
    media::ensure_vips();
    media::refuse_runaway_gif(image);
    vips::VImage im;
    try {
        im = vips::VImage::new_from_file(image.c_str());
    } catch (const vips::VError& e) {
        throw Error("ImageError", "cannot open image " + image.string() + ": " + e.what());
    }
    const int W = im.width();
    const int H = im.height();

    std::vector<std::pair<Figure, fs::path>> out;
    for (size_t i = 0; i < figures.size(); ++i) {
        const Figure& fig = figures[i];
        if (fig.box.size() != 4) continue;
        double x0 = std::clamp(fig.box[0], 0.0, 1.0);
        double y0 = std::clamp(fig.box[1], 0.0, 1.0);
        double x1 = std::clamp(fig.box[2], 0.0, 1.0);
        double y1 = std::clamp(fig.box[3], 0.0, 1.0);
        // NaN never passes this test, so the arithmetic below sees only real numbers.
        if (!(x1 - x0 >= min_frac) || !(y1 - y0 >= min_frac)) continue;
        x0 = std::max(0.0, x0 - pad);
        y0 = std::max(0.0, y0 - pad);
        x1 = std::min(1.0, x1 + pad);
        y1 = std::min(1.0, y1 + pad);
        const int px0 = to_px(x0, W), py0 = to_px(y0, H), px1 = to_px(x1, W), py1 = to_px(y1, H);
        // A tiny image can turn a box that passed the size test into no pixels at all: there is
        // nothing to show for it, so it is skipped like a box that is too small.
        if (px1 <= px0 || py1 <= py0) continue;

        fs::path dest = out_dir / (std::string(stem) + "-fig" + std::to_string(i + 1) + ".png");
        try {
            im.extract_area(px0, py0, px1 - px0, py1 - py0).pngsave(dest.c_str());
        } catch (const vips::VError& e) {
            throw Error("ImageError", "cannot write figure crop " + dest.string() + ": " + e.what());
        }
        out.emplace_back(fig, std::move(dest));
    }
    return out;
}

}  // namespace vorn
