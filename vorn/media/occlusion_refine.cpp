// Local refinements of a label box: zoomed re-recognition, the nearest letter-sized ink blob, and
// sideways growth over the rest of a word.

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vorn/error.hpp"
#include "vorn/fsutil.hpp"
#include "vorn/media/occlusion_place.hpp"
#include "vorn/media/vips.hpp"
#include "vorn/unicode.hpp"

namespace vorn {

namespace {

// A fraction of the image as a pixel position, truncated toward zero. Callers clamp fractions to
// 0..1 first; out-of-range and non-numeric values are clamped here too so the conversion is
// always defined.
int to_px(double frac, int size) {
    if (std::isnan(frac)) return 0;
    return static_cast<int>(std::clamp(frac, 0.0, 1.0) * size);
}

double lanczos3(double x) {
    if (x == 0) return 1;
    if (std::abs(x) >= 3) return 0;
    const double px = std::numbers::pi * x;
    return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
}

// Enlarges an image by a whole factor with a Lanczos-3 kernel (libvips' own resize interpolates
// bicubically when enlarging, whatever kernel it is given). Output pixel i takes the source
// pixels j within three source pixels of its centre (i + 0.5) / zoom - 0.5 (for odd factors),
// weighted by the kernel; near the edges only pixels inside the image count and the weights are renormalised.
// Built from libvips operations: the source pixels are spread onto the enlarged grid with zeros
// between them, then one separable convolution gives the weighted sums and the same convolution
// of the spread ones gives the sums of the weights.
vips::VImage enlarge_lanczos(const vips::VImage& in, int zoom) {
    const int reach = 3 * zoom - 1;  // farthest non-zero tap, in output pixels
    std::vector<double> taps;
    for (int d = -reach; d <= reach; ++d) taps.push_back(lanczos3(static_cast<double>(d) / zoom));
    vips::VImage kernel = vips::VImage::new_matrix(static_cast<int>(taps.size()), 1, taps.data(),
                                                   static_cast<int>(taps.size()));

    const int w = in.width() * zoom;
    const int h = in.height() * zoom;
    // 1 where a source pixel lands (the centre of its zoom x zoom block), else 0.
    vips::VImage xy = vips::VImage::xyz(w, h);
    vips::VImage at = ((xy[0] % zoom) == zoom / 2) & ((xy[1] % zoom) == zoom / 2);
    vips::VImage ones = (at / 255).cast(VIPS_FORMAT_FLOAT);
    vips::VImage spread = in.cast(VIPS_FORMAT_FLOAT).zoom(zoom, zoom) * ones;

    auto conv = [&](const vips::VImage& im) {
        return im.embed(reach, reach, w + 2 * reach, h + 2 * reach)
            .convsep(kernel, vips::VImage::option()->set("precision", VIPS_PRECISION_FLOAT))
            .extract_area(reach, reach, w, h);
    };
    vips::VImage out = conv(spread) / conv(ones);
    return out.round(VIPS_OPERATION_ROUND_RINT).cast(VIPS_FORMAT_UCHAR);
}

}  // namespace

std::optional<Box> fit_by_zoom(const vips::VImage& im, std::string_view label, const Box& box,
                               double margin, int zoom) {
    const int W = im.width();
    const int H = im.height();
    const double cx0 = std::max(0.0, box[0] - margin);
    const double cy0 = std::max(0.0, box[1] - margin);
    const double cx1 = std::min(1.0, box[2] + margin);
    const double cy1 = std::min(1.0, box[3] + margin);
    const int px0 = to_px(cx0, W), py0 = to_px(cy0, H), px1 = to_px(cx1, W), py1 = to_px(cy1, H);
    if (px1 - px0 < 4 || py1 - py0 < 4 || zoom < 1) return std::nullopt;

    std::filesystem::path file = make_private_temp_dir("vorn-zoom-") / "zoom.png";
    try {
        media::ensure_vips();
        // Read back at once and then left alone: fast compression is enough.
        enlarge_lanczos(im.extract_area(px0, py0, px1 - px0, py1 - py0), zoom)
            .pngsave(file.c_str(), vips::VImage::option()->set("compression", 1));
    } catch (const vips::VError& e) {
        throw Error("ImageError", "cannot write zoomed crop " + file.string() + ": " + e.what());
    }

    const std::string wanted = _norm(label);
    for (const OcrBox& found : vision_boxes(file)) {
        const std::string form = _norm(found.text);
        if (form.empty()) continue;
        const bool hit = form == wanted || form.find(wanted) != std::string::npos ||
                         (uni::length(form) >= 2 && wanted.find(form) != std::string::npos);
        if (!hit) continue;
        const double cw = cx1 - cx0, ch = cy1 - cy0;
        return Box{cx0 + found.left * cw, cy0 + found.top * ch, cx0 + found.right * cw,
                   cy0 + found.bottom * ch};
    }
    return std::nullopt;
}

std::vector<PixelBox> _ink_components(const GrayImage& gray, const PixelBox& region, int dark) {
    // The region is taken within the image.
    const int x0 = std::clamp(region.x0, 0, gray.width);
    const int y0 = std::clamp(region.y0, 0, gray.height);
    const int x1 = std::clamp(region.x1, 0, gray.width);
    const int y1 = std::clamp(region.y1, 0, gray.height);
    const int w = x1 - x0;
    const int h = y1 - y0;
    if (w <= 2 || h <= 2) return {};

    const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h);
    std::vector<std::uint8_t> ink(n);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = &gray.pixels[static_cast<size_t>(y0 + y) * gray.width + x0];
        for (int x = 0; x < w; ++x) ink[static_cast<size_t>(y) * w + x] = row[x] < dark;
    }
    // 3x3 dilation clipped to the region, as a horizontal then a vertical pass.
    std::vector<std::uint8_t> across(n);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* r = &ink[static_cast<size_t>(y) * w];
        std::uint8_t* o = &across[static_cast<size_t>(y) * w];
        for (int x = 0; x < w; ++x)
            o[x] = r[x] | (x > 0 ? r[x - 1] : 0) | (x + 1 < w ? r[x + 1] : 0);
    }
    std::vector<std::uint8_t> set(n);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            set[i] = across[i] | (y > 0 ? across[i - w] : 0) | (y + 1 < h ? across[i + w] : 0);
        }
    }

    std::vector<PixelBox> out;
    std::vector<std::uint8_t> visited(n);
    std::vector<size_t> queue;
    for (size_t start = 0; start < n; ++start) {
        if (!set[start] || visited[start]) continue;
        queue.clear();
        queue.push_back(start);
        visited[start] = 1;
        int top = h, bottom = -1, left = w, right = -1;
        for (size_t q = 0; q < queue.size(); ++q) {
            const size_t i = queue[q];
            const int y = static_cast<int>(i / w);
            const int x = static_cast<int>(i % w);
            top = std::min(top, y);
            bottom = std::max(bottom, y);
            left = std::min(left, x);
            right = std::max(right, x);
            auto visit = [&](size_t j) {
                if (set[j] && !visited[j]) {
                    visited[j] = 1;
                    queue.push_back(j);
                }
            };
            if (y > 0) visit(i - w);
            if (y + 1 < h) visit(i + w);
            if (x > 0) visit(i - 1);
            if (x + 1 < w) visit(i + 1);
        }
        const int bh = bottom - top + 1;
        const int bw = right - left + 1;
        const double fill = static_cast<double>(queue.size()) / (static_cast<double>(bh) * bw);
        if (bh >= 6 && bh <= 80 && bw >= 6 && bw <= 220 && fill > 0.2)
            out.push_back({x0 + left, y0 + top, x0 + right + 1, y0 + bottom + 1});
    }
    return out;
}

std::optional<Box> fit_by_ink(const GrayImage& gray, const Box& box, double margin,
                              std::string_view label) {
    const int W = gray.width;
    const int H = gray.height;
    const PixelBox region{to_px(std::max(0.0, box[0] - margin), W),
                          to_px(std::max(0.0, box[1] - margin), H),
                          to_px(std::min(1.0, box[2] + margin), W),
                          to_px(std::min(1.0, box[3] + margin), H)};
    std::vector<PixelBox> comps = _ink_components(gray, region);
    if (!label.empty()) {
        std::u32string chars = uni::to_u32(label);
        const size_t letters = static_cast<size_t>(std::count_if(
            chars.begin(), chars.end(), [](char32_t c) { return c != U' '; }));
        const double n = static_cast<double>(std::max<size_t>(1, letters));
        std::erase_if(comps, [&](const PixelBox& c) {
            const double cw = c.x1 - c.x0, ch = c.y1 - c.y0;
            return !(cw >= 0.35 * n * ch && cw >= 0.8 * ch);
        });
    }
    if (comps.empty()) return std::nullopt;

    const double tx = (box[0] + box[2]) / 2 * W;
    const double ty = (box[1] + box[3]) / 2 * H;
    const PixelBox* best = nullptr;
    double best_d = 0;
    for (const PixelBox& c : comps) {
        const double dx = (c.x0 + c.x1) / 2.0 - tx;
        const double dy = (c.y0 + c.y1) / 2.0 - ty;
        const double d = dx * dx + dy * dy;
        if (best == nullptr || d < best_d) {
            best = &c;
            best_d = d;
        }
    }
    return Box{static_cast<double>(best->x0) / W, static_cast<double>(best->y0) / H,
               static_cast<double>(best->x1) / W, static_cast<double>(best->y1) / H};
}

Box extend_to_word(const GrayImage& gray, const Box& box, double reach) {
    const int W = gray.width;
    const int H = gray.height;
    double x0 = box[0];
    const double y0 = box[1];
    double x1 = box[2];
    const double y1 = box[3];
    const double bh = (y1 - y0) * H;
    const PixelBox region{to_px(std::max(0.0, x0 - reach), W), to_px(std::max(0.0, y0 - 0.005), H),
                          to_px(std::min(1.0, x1 + reach), W), to_px(std::min(1.0, y1 + 0.005), H)};
    std::vector<PixelBox> comps = _ink_components(gray, region);
    const double gap = 0.6 * bh;
    std::stable_sort(comps.begin(), comps.end(),
                     [](const PixelBox& a, const PixelBox& b) { return a.x0 < b.x0; });
    for (const PixelBox& c : comps) {
        const double ch = c.y1 - c.y0;
        if (!(ch >= 0.5 * bh && ch <= 1.3 * bh)) continue;
        if (c.x0 < x0 * W && c.x1 >= x0 * W - gap) x0 = std::min(x0, static_cast<double>(c.x0) / W);
        if (c.x1 > x1 * W && c.x0 <= x1 * W + gap) x1 = std::max(x1, static_cast<double>(c.x1) / W);
    }
    return {x0, y0, x1, y1};
}

}  // namespace vorn
