// A label's type found in the picture without reading it: the ink that stands out from its ground
// as type does, the drawing's lines and solid shapes left out, letters grouped into rows, and the
// run of letters that agrees with the model's rough box for the label.

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/base/unicode.hpp"
#include "vorn/occlusion/place_internal.hpp"

namespace vorn::occlusion {

namespace {

constexpr double SLACK_PX = 1.5;  // pixels to spare when sizes of type are compared

// The largest (or smallest) value within `r` pixels along each row (or each column), the window
// clipped at the edges.
std::vector<std::uint8_t> window_extreme(const std::vector<std::uint8_t>& in, int w, int h, int r, bool columns,
                                         bool largest) {
    std::vector<std::uint8_t> out(in.size());
    const int n = columns ? h : w;       // along
    const int lines = columns ? w : h;   // across
    const size_t step = columns ? static_cast<size_t>(w) : 1;
    for (int line = 0; line < lines; ++line) {
        const size_t base = columns ? static_cast<size_t>(line) : static_cast<size_t>(line) * w;
        for (int i = 0; i < n; ++i) {
            std::uint8_t v = in[base + i * step];
            for (int k = std::max(0, i - r); k <= std::min(n - 1, i + r); ++k) {
                const std::uint8_t u = in[base + k * step];
                v = largest ? std::max(v, u) : std::min(v, u);
            }
            out[base + i * step] = v;
        }
    }
    return out;
}

}  // namespace

TypeInk type_ink(const GrayImage& gray, const PixelBox& want, int reach, bool light) {
    TypeInk out;
    const PixelBox r{std::clamp(want.x0, 0, gray.width), std::clamp(want.y0, 0, gray.height),
                     std::clamp(want.x1, 0, gray.width), std::clamp(want.y1, 0, gray.height)};
    out.region = r;
    const int w = r.x1 - r.x0, h = r.y1 - r.y0;
    if (w <= 2 || h <= 2) {
        out.region = {r.x0, r.y0, r.x0, r.y0};
        return out;
    }
    // The closing is taken over the region and `reach` pixels around it, so that it is the same
    // at the region's edges as inside.
    const PixelBox p{std::max(0, r.x0 - reach), std::max(0, r.y0 - reach), std::min(gray.width, r.x1 + reach),
                     std::min(gray.height, r.y1 + reach)};
    const int pw = p.x1 - p.x0, ph = p.y1 - p.y0;
    std::vector<std::uint8_t> v(static_cast<size_t>(pw) * ph);
    for (int y = 0; y < ph; ++y)
        for (int x = 0; x < pw; ++x) {
            const std::uint8_t g = gray.at(p.x0 + x, p.y0 + y);
            v[static_cast<size_t>(y) * pw + x] = light ? static_cast<std::uint8_t>(255 - g) : g;
        }
    // Dark type on a lighter ground: the lightest tone around every pixel, then the darkest of
    // those, is the ground with thin dark features taken out.
    std::vector<std::uint8_t> ground = window_extreme(window_extreme(v, pw, ph, reach, false, true), pw, ph, reach, true, true);
    ground = window_extreme(window_extreme(ground, pw, ph, reach, false, false), pw, ph, reach, true, false);
    out.contrast.resize(static_cast<size_t>(w) * h);
    std::vector<std::uint8_t> seen;
    seen.reserve(out.contrast.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y + r.y0 - p.y0) * pw + (x + r.x0 - p.x0);
            const std::uint8_t c = static_cast<std::uint8_t>(ground[i] - v[i]);
            out.contrast[static_cast<size_t>(y) * w + x] = c;
            if (c >= 10) seen.push_back(c);
        }
    // Type covers a glyph's pixels wholly or in part: a pixel counts from about a third of the
    // strongest contrast there (anti-aliased edges of thin strokes included), and never for the
    // faint differences of a flat tone.
    int peak = 0;
    if (!seen.empty()) {
        const size_t k = seen.size() - 1 - seen.size() / 50;
        std::nth_element(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(k), seen.end());
        peak = seen[k];
    }
    out.threshold = std::max(28, static_cast<int>(0.3 * peak));
    return out;
}

std::vector<std::uint8_t> ink_on_ground(const GrayImage& gray, const PixelBox& region, const PixelBox& box, bool* light) {
    const int w = region.x1 - region.x0, h = region.y1 - region.y0;
    std::vector<std::uint8_t> ink(static_cast<size_t>(std::max(0, w)) * std::max(0, h));
    *light = false;
    if (w <= 0 || h <= 0) return ink;
    const PixelBox b{std::clamp(box.x0, 0, gray.width), std::clamp(box.y0, 0, gray.height),
                     std::clamp(box.x1, 0, gray.width), std::clamp(box.y1, 0, gray.height)};
    std::vector<std::uint8_t> ring;
    for (int y = b.y0 - 2; y < b.y1 + 2; ++y)
        for (int x = b.x0 - 2; x < b.x1 + 2; ++x) {
            if (x < 0 || y < 0 || x >= gray.width || y >= gray.height) continue;
            if (x >= b.x0 && x < b.x1 && y >= b.y0 && y < b.y1) continue;
            ring.push_back(gray.at(x, y));
        }
    if (ring.empty()) return ink;
    std::nth_element(ring.begin(), ring.begin() + static_cast<std::ptrdiff_t>(ring.size() / 2), ring.end());
    const int ground = ring[ring.size() / 2];
    *light = ground < 110;
    // The type's strongest tone: the farthest from the ground inside the box.
    int strongest = ground;
    for (int y = b.y0; y < b.y1; ++y)
        for (int x = b.x0; x < b.x1; ++x)
            strongest = *light ? std::max<int>(strongest, gray.at(x, y)) : std::min<int>(strongest, gray.at(x, y));
    const int step = std::max(40, (std::abs(ground - strongest) + 1) / 2);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int v = gray.at(region.x0 + x, region.y0 + y);
            ink[static_cast<size_t>(y) * w + x] = *light ? v >= ground + step : v <= ground - step;
        }
    return ink;
}

double disagreement(const Box& model, const Box& found, double slack_x, double slack_y) {
    const double mx0 = std::min(model[0], model[2]), mx1 = std::max(model[0], model[2]);
    const double my0 = std::min(model[1], model[3]), my1 = std::max(model[1], model[3]);
    const double fw = found[2] - found[0] + slack_x, fh = found[3] - found[1] + slack_y;
    const double mw = mx1 - mx0 + slack_x, mh = my1 - my0 + slack_y;
    if (!(fw > 0) || !(fh > 0) || !(mw > 0) || !(mh > 0)) return HUGE_VAL;
    auto beyond = [](double v, double lo, double hi) { return v < lo ? lo - v : v > hi ? v - hi : 0.0; };
    const double dx = std::abs((mx0 + mx1) / 2 - (found[0] + found[2]) / 2) / fw;
    const double dy = std::abs((my0 + my1) / 2 - (found[1] + found[3]) / 2) / fh;
    const double sw = std::log(mw / fw), sh = std::log(mh / fh);
    return beyond(sw, std::log(0.5), std::log(2.5)) + beyond(sh, std::log(0.5), std::log(2.5)) + beyond(dx, 0, 0.5) +
           beyond(dy, 0, 0.5);
}

namespace {

struct Blob {
    PixelBox box;
    int pixels = 0;
    bool solid = false;
    int width() const { return box.x1 - box.x0; }
    int height() const { return box.y1 - box.y0; }
};

PixelBox unite(const PixelBox& a, const PixelBox& b) {
    return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

// The ink pixels that lie on a straight run of ink longer than `longest`, level, upright or
// slanted: the lines of boxes, axes, arrows and figures, where type that touches them keeps its
// letters (whose strokes are shorter). Runs are followed in 32 directions; a slanted run may
// pass between two pixels, so either of the two counts. With `cut_at_edge` above zero, a run
// that crosses the mask from edge to edge goes on beyond it, and one longer than `cut_at_edge` is a
// line too: a thick line that crosses a small window around a label shows only a piece of its length.
std::vector<std::uint8_t> line_pixels(const std::vector<std::uint8_t>& ink, int w, int h, int longest, int cut_at_edge) {
    std::vector<std::uint8_t> line(ink.size());
    auto at = [&](int x, int y) { return x >= 0 && y >= 0 && x < w && y < h && ink[static_cast<size_t>(y) * w + x]; };
    constexpr int DIRECTIONS = 32;
    std::vector<std::pair<int, int>> run;
    for (int d = 0; d < DIRECTIONS; ++d) {
        const double angle = std::numbers::pi * d / DIRECTIONS;
        const double c = std::cos(angle), s = std::sin(angle);
        const bool shallow = std::abs(c) >= std::abs(s);
        // Along the longer axis one pixel per step; across it `slope` pixels per step.
        const double slope = shallow ? s / c : c / s;
        const double per_step = 1 / (shallow ? std::abs(c) : std::abs(s));  // length of a step
        const int along = shallow ? w : h, across = shallow ? h : w;
        const bool exact = d == 0 || d == DIRECTIONS / 2;
        // A run starts on the line across at the first step; one that falls as it goes (a
        // negative slope) enters the mask from beyond its far side, one that rises from before
        // its near side.
        const int reach = static_cast<int>(std::ceil(std::abs(slope) * along));
        const int first = slope < 0 ? -1 : -reach - 1, last = slope < 0 ? across + reach : across;
        for (int start = first; start <= last; ++start) {
            run.clear();
            for (int i = 0; i <= along; ++i) {
                bool hit = false;
                int a = 0, b = 0;
                if (i < along) {
                    const double pos = start + slope * i;
                    const int lo = static_cast<int>(std::floor(pos));
                    a = shallow ? i : lo;
                    b = shallow ? lo : i;
                    hit = at(a, b) || (!exact && (shallow ? at(a, b + 1) : at(a + 1, b)));
                }
                if (hit) {
                    run.push_back({a, b});
                    continue;
                }
                auto on_edge = [&](const std::pair<int, int>& p) {
                    return p.first <= 0 || p.second <= 0 || p.first >= w - 2 || p.second >= h - 2;
                };
                const double length = static_cast<double>(run.size()) * per_step;
                const bool cut = cut_at_edge > 0 && !run.empty() && on_edge(run.front()) && on_edge(run.back());
                if (length > longest || (cut && length > cut_at_edge)) {
                    for (const auto& [x, y] : run) {
                        if (at(x, y)) line[static_cast<size_t>(y) * w + x] = 1;
                        const int x2 = shallow ? x : x + 1, y2 = shallow ? y + 1 : y;
                        if (!exact && at(x2, y2)) line[static_cast<size_t>(y2) * w + x2] = 1;
                    }
                }
                run.clear();
            }
        }
    }
    return line;
}

// Clears the line pixels of `ink` (line_pixels). With `rim_longest` above zero, so is the rim of
// the lines beside them where it runs straight for more than `rim_longest`.
void clear_lines(std::vector<std::uint8_t>& ink, int w, int h, int longest, int cut_at_edge = 0, int rim_longest = 0) {
    std::vector<std::uint8_t> line = line_pixels(ink, w, h, longest, cut_at_edge);
    // The rim of a cleared line, a pixel at a time and two at most (its anti-aliased edge), goes
    // with it where it runs straight along the line: the pale sides of a thick line that type
    // touches are broken into runs too short to be lines on their own.
    for (int layer = 0; layer < (rim_longest > 0 ? 2 : 0); ++layer) {
        std::vector<std::uint8_t> rim(ink.size());
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const size_t i = static_cast<size_t>(y) * w + x;
                if (!ink[i] || line[i]) continue;
                for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1) && !rim[i]; ++yy)
                    for (int xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1) && !rim[i]; ++xx)
                        rim[i] = line[static_cast<size_t>(yy) * w + xx];
            }
        const std::vector<std::uint8_t> rim_line = line_pixels(rim, w, h, rim_longest, 0);
        for (size_t i = 0; i < line.size(); ++i) line[i] = line[i] || rim_line[i];
    }
    for (size_t i = 0; i < ink.size(); ++i)
        if (line[i]) ink[i] = 0;
}

// The blobs (8-connected) of an ink mask of w x h pixels at (x0, y0), whose pixels stand out by
// `contrast`. A blob is solid when a fifth of its core (its pixels that stand out at least 0.6
// as much as its strongest, the strokes without their anti-aliased edges) lies deeper inside
// than strokes of type are thick, an eighth of its height (two pixels at least) from every
// side: filled arrow heads, the dots of junctions, filled markers. Letters, bold ones too, are
// strokes. With `core` given, a blob's box is that of its pixels in `core` (the blob joined by
// fainter ink, measured by its stronger), and a blob without any is left out.
std::vector<Blob> blobs_of(const std::vector<std::uint8_t>& ink, const std::vector<std::uint8_t>& contrast, int x0,
                           int y0, int w, int h, const std::vector<std::uint8_t>* core = nullptr) {
    std::vector<Blob> out;
    std::vector<std::uint8_t> seen(ink.size()), strong(ink.size());
    std::vector<size_t> queue;
    for (size_t s = 0; s < ink.size(); ++s) {
        if (!ink[s] || seen[s]) continue;
        queue.assign(1, s);
        seen[s] = 1;
        int l = w, t = h, rt = -1, b = -1, peak = 0;
        for (size_t q = 0; q < queue.size(); ++q) {
            const int x = static_cast<int>(queue[q] % w), y = static_cast<int>(queue[q] / w);
            l = std::min(l, x);
            rt = std::max(rt, x);
            t = std::min(t, y);
            b = std::max(b, y);
            peak = std::max<int>(peak, contrast[queue[q]]);
            for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1); ++yy)
                for (int xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1); ++xx) {
                    const size_t j = static_cast<size_t>(yy) * w + xx;
                    if (ink[j] && !seen[j]) {
                        seen[j] = 1;
                        queue.push_back(j);
                    }
                }
        }
        if (core) {
            l = w, t = h, rt = -1, b = -1;
            for (size_t i : queue) {
                if (!(*core)[i]) continue;
                const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
                l = std::min(l, x);
                rt = std::max(rt, x);
                t = std::min(t, y);
                b = std::max(b, y);
            }
            if (rt < 0) continue;
        }
        Blob blob{{x0 + l, y0 + t, x0 + rt + 1, y0 + b + 1}, static_cast<int>(queue.size()), false};
        int strong_count = 0;
        for (size_t i : queue) {
            strong[i] = 10 * contrast[i] >= 6 * peak;
            strong_count += strong[i];
        }
        const int k = std::max(2, static_cast<int>(std::lround(0.125 * blob.height())));
        int core = 0;
        for (size_t i : queue) {
            if (!strong[i]) continue;
            const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
            if (x - k < 0 || y - k < 0 || x + k >= w || y + k >= h) continue;
            bool inside = true;
            for (int yy = y - k; yy <= y + k && inside; ++yy)
                for (int xx = x - k; xx <= x + k && inside; ++xx) inside = strong[static_cast<size_t>(yy) * w + xx] != 0;
            core += inside;
        }
        blob.solid = core >= std::max(2, strong_count / 5);
        out.push_back(blob);
    }
    return out;
}

}  // namespace

namespace {

// The characters of a text that are neither letters nor digits nor spaces, counted from its
// start and from its end up to its first and last letter or digit.
std::pair<int, int> end_marks(std::string_view text) {
    const std::u32string t = uni::to_u32(text);
    int lead = 0, trail = 0;
    size_t i = 0;
    for (; i < t.size() && !uni::is_alnum(t[i]); ++i) lead += !uni::is_space(t[i]);
    if (i == t.size()) return {lead, 0};
    for (size_t j = t.size(); j > i && !uni::is_alnum(t[j - 1]); --j) trail += !uni::is_space(t[j - 1]);
    return {lead, trail};
}

}  // namespace

Box take_in_marks(const GrayImage& gray, const Box& box, std::string_view label, std::string_view read) {
    const auto [want_lead, want_trail] = end_marks(label);
    const auto [have_lead, have_trail] = end_marks(read);
    int lead = want_lead - have_lead, trail = want_trail - have_trail;
    if (lead <= 0 && trail <= 0) return box;
    const int W = gray.width, H = gray.height;
    double x0 = box[0] * W, y0 = box[1] * H, x1 = box[2] * W, y1 = box[3] * H;
    const double bh = y1 - y0;
    if (!(bh >= 2) || !(x1 > x0)) return box;
    const double gap = 0.6 * bh;
    const PixelBox region{static_cast<int>(std::floor(x0 - (lead > 0 ? lead * 1.6 * bh : 0))),
                          static_cast<int>(std::floor(y0 - bh)),
                          static_cast<int>(std::ceil(x1 + (trail > 0 ? trail * 1.6 * bh : 0))),
                          static_cast<int>(std::ceil(y1 + bh))};
    const PixelBox r{std::clamp(region.x0, 0, W), std::clamp(region.y0, 0, H), std::clamp(region.x1, 0, W),
                     std::clamp(region.y1, 0, H)};
    const int w = r.x1 - r.x0, h = r.y1 - r.y0;
    if (w <= 2 || h <= 2) return box;
    bool light = false;
    const std::vector<std::uint8_t> ink = ink_on_ground(
        gray, r, {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(std::ceil(x1)), static_cast<int>(std::ceil(y1))},
        &light);
    std::vector<std::uint8_t> contrast(ink.size());
    for (size_t i = 0; i < ink.size(); ++i) contrast[i] = ink[i] ? 255 : 0;
    std::vector<Blob> blobs = blobs_of(ink, contrast, r.x0, r.y0, w, h);
    // Marks are no taller than a bracket beside small letters and no wider than a dash, stand
    // level with the letters the read holds and wholly beside them.
    std::erase_if(blobs, [&](const Blob& b) {
        const double middle = (b.box.y0 + b.box.y1) / 2.0;
        return b.height() > 3 * bh || b.width() > 1.5 * bh || middle < y0 - 0.5 * bh || middle > y1 + 0.5 * bh ||
               (b.box.x1 > x0 && b.box.x0 < x1);
    });
    for (; lead > 0; --lead) {
        const Blob* next = nullptr;
        for (const Blob& b : blobs)
            if (b.box.x1 <= x0 && b.box.x1 >= x0 - gap && (!next || b.box.x1 > next->box.x1)) next = &b;
        if (!next) break;
        x0 = next->box.x0;
        y0 = std::min<double>(y0, next->box.y0);
        y1 = std::max<double>(y1, next->box.y1);
    }
    for (; trail > 0; --trail) {
        const Blob* next = nullptr;
        for (const Blob& b : blobs)
            if (b.box.x0 >= x1 && b.box.x0 <= x1 + gap && (!next || b.box.x0 < next->box.x0)) next = &b;
        if (!next) break;
        x1 = next->box.x1;
        y0 = std::min<double>(y0, next->box.y0);
        y1 = std::max<double>(y1, next->box.y1);
    }
    return {x0 / W, y0 / H, x1 / W, y1 / H};
}

namespace {

// The ink around a box: the box in pixels, a window reaching `across` and `up` box heights
// beyond it on each side, and the window's ink on its ground.
struct Surroundings {
    PixelBox inner, r;
    int w = 0, h = 0;
    double bh = 0;  // the box's height in pixels
    std::vector<std::uint8_t> ink;
    bool light = false;  // the type is lighter than its ground
};

// Absent when the box is under `min_height` pixels high, empty, or its window is too small to
// look at.
std::optional<Surroundings> surroundings(const GrayImage& gray, const Box& box, double min_height, double across,
                                         double up) {
    const int W = gray.width, H = gray.height;
    const double x0 = box[0] * W, y0 = box[1] * H, x1 = box[2] * W, y1 = box[3] * H;
    Surroundings s;
    s.bh = y1 - y0;
    if (!(s.bh >= min_height) || !(x1 > x0)) return std::nullopt;
    s.r = {std::clamp(static_cast<int>(std::floor(x0 - across * s.bh)), 0, W),
           std::clamp(static_cast<int>(std::floor(y0 - up * s.bh)), 0, H),
           std::clamp(static_cast<int>(std::ceil(x1 + across * s.bh)), 0, W),
           std::clamp(static_cast<int>(std::ceil(y1 + up * s.bh)), 0, H)};
    s.w = s.r.x1 - s.r.x0;
    s.h = s.r.y1 - s.r.y0;
    if (s.w <= 2 || s.h <= 2) return std::nullopt;
    s.inner = {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(std::ceil(x1)), static_cast<int>(std::ceil(y1))};
    s.ink = ink_on_ground(gray, s.r, s.inner, &s.light);
    return s;
}

// The type in the surroundings as it stands out from its ground, taken over a quarter of the
// box's height; absent when it cannot be taken over the whole window.
std::optional<TypeInk> type_ink_around(const GrayImage& gray, const Surroundings& s) {
    TypeInk type = type_ink(gray, s.r, std::clamp(static_cast<int>(std::lround(0.25 * s.bh)), 2, 12), s.light);
    if (type.region != s.r) return std::nullopt;
    return type;
}

}  // namespace

Box take_in_cut_letters(const GrayImage& gray, const Box& box) {
    const int W = gray.width, H = gray.height;
    std::optional<Surroundings> around = surroundings(gray, box, 2, 1.5, 1.5);
    if (!around) return box;
    auto& [inner, r, w, h, bh, ink, light] = *around;
    // Only ink that crosses the box's edge can be a letter it cuts: when none does (the box is
    // tight around whole letters), there is nothing to look for.
    auto ink_at = [&](int x, int y) {
        return x >= r.x0 && y >= r.y0 && x < r.x1 && y < r.y1 && ink[static_cast<size_t>(y - r.y0) * w + (x - r.x0)];
    };
    auto inside = [&](int x, int y) { return x >= inner.x0 && y >= inner.y0 && x < inner.x1 && y < inner.y1; };
    bool crosses = false;
    for (int y = std::max(inner.y0 - 1, r.y0); y < std::min(inner.y1 + 1, r.y1) && !crosses; ++y)
        for (int x = std::max(inner.x0 - 1, r.x0); x < std::min(inner.x1 + 1, r.x1) && !crosses; ++x) {
            // A pixel just outside the box beside ink inside it.
            if (inside(x, y) || !ink_at(x, y)) continue;
            for (int yy = y - 1; yy <= y + 1 && !crosses; ++yy)
                for (int xx = x - 1; xx <= x + 1 && !crosses; ++xx) crosses = inside(xx, yy) && ink_at(xx, yy);
        }
    if (!crosses) return box;
    clear_lines(ink, w, h, std::max(8, static_cast<int>(2 * bh)));
    std::vector<std::uint8_t> contrast(ink.size());
    for (size_t i = 0; i < ink.size(); ++i) contrast[i] = ink[i] ? 255 : 0;
    PixelBox out = inner;
    for (const Blob& b : blobs_of(ink, contrast, r.x0, r.y0, w, h)) {
        // A letter the box cuts: it reaches into the box and out of it, and is no bigger than a
        // capital beside the small letters the box holds.
        const bool into = b.box.x0 < inner.x1 && b.box.x1 > inner.x0 && b.box.y0 < inner.y1 && b.box.y1 > inner.y0;
        const bool out_of = b.box.x0 < inner.x0 || b.box.x1 > inner.x1 || b.box.y0 < inner.y0 || b.box.y1 > inner.y1;
        if (!into || !out_of || b.solid || b.height() > 2.5 * bh || b.width() > 2.5 * bh) continue;
        const int ix = std::min(b.box.x1, inner.x1) - std::max(b.box.x0, inner.x0);
        const int iy = std::min(b.box.y1, inner.y1) - std::max(b.box.y0, inner.y0);
        if (20 * ix * iy < 3 * b.width() * b.height()) continue;  // a stroke that only touches the box
        out = unite(out, b.box);
    }
    if (out == inner) return box;
    return {std::min(box[0], double(out.x0) / W), std::min(box[1], double(out.y0) / H), std::max(box[2], double(out.x1) / W),
            std::max(box[3], double(out.y1) / H)};
}

namespace {

// A glyph beside or in a box: pieces of ink one above the other taken as one.
struct Letter {
    PixelBox box;
    bool held = false;  // a piece lies in the box with at least 0.15 of its extent
};

// The glyphs around the box of `around`: ink no bigger than two and a half times the box is high
// (a capital beside the index the box may hold), not solid, level with the box, lines of the
// drawing left out; in the order of their left edges. With `faint` given (the window's ink at a
// lower threshold), pieces of ink that it joins are one glyph, measured by its ink.
std::vector<Letter> glyphs_around(Surroundings& around, std::vector<std::uint8_t>* faint = nullptr) {
    const PixelBox &r = around.r, &inner = around.inner;
    const int w = around.w, h = around.h;
    const double bh = around.bh;
    std::vector<std::uint8_t>& ink = around.ink;
    // Lines of the drawing are longer than a stroke of a capital beside an index is.
    const std::vector<std::uint8_t> before = faint ? ink : std::vector<std::uint8_t>{};
    clear_lines(ink, w, h, std::max(8, static_cast<int>(2.5 * bh)));
    std::vector<Blob> blobs;
    if (faint) {
        // The fainter ink loses what the lines took from the ink: cleared on its own, its fuller
        // strokes would make the curve of a letter a line.
        for (size_t i = 0; i < ink.size(); ++i)
            if (before[i] && !ink[i]) (*faint)[i] = 0;
        std::vector<std::uint8_t> contrast(faint->size());
        for (size_t i = 0; i < faint->size(); ++i) contrast[i] = (*faint)[i] ? 255 : 0;
        blobs = blobs_of(*faint, contrast, r.x0, r.y0, w, h, &ink);
    } else {
        std::vector<std::uint8_t> contrast(ink.size());
        for (size_t i = 0; i < ink.size(); ++i) contrast[i] = ink[i] ? 255 : 0;
        blobs = blobs_of(ink, contrast, r.x0, r.y0, w, h);
    }
    std::erase_if(blobs, [&](const Blob& b) {
        return b.solid || b.height() > 2.5 * bh || b.width() > 2.5 * bh || b.box.y1 <= inner.y0 || b.box.y0 >= inner.y1;
    });
    std::sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.box.x0 < b.box.x0; });
    // Pieces of ink one above the other (a letter broken where its stroke thins, the dot of an i,
    // the bars of an =) make one glyph.
    std::vector<Letter> letters;
    for (const Blob& b : blobs) {
        const int ix = std::min(b.box.x1, inner.x1) - std::max(b.box.x0, inner.x0);
        const int iy = std::min(b.box.y1, inner.y1) - std::max(b.box.y0, inner.y0);
        // Specks (the end of a stroke, a scrap of anti-aliasing) hold no letter.
        const bool speck = 3 * b.height() < bh && 3 * b.width() < bh;
        const bool held = !speck && ix > 0 && iy > 0 && 20 * ix * iy >= 3 * b.width() * b.height();
        const int across = letters.empty() ? 0 : std::min(b.box.x1, letters.back().box.x1) - std::max(b.box.x0, letters.back().box.x0);
        if (!letters.empty() && 2 * across >= std::min(b.width(), letters.back().box.x1 - letters.back().box.x0)) {
            letters.back().box = unite(letters.back().box, b.box);
            letters.back().held = letters.back().held || held;
        } else {
            letters.push_back({b.box, held});
        }
    }
    return letters;
}

}  // namespace

Box take_in_missing_letters(const GrayImage& gray, const Box& box, std::string_view label) {
    // Every character but spaces is a glyph: "n=12" has four.
    size_t want = 0;
    for (char32_t c : uni::to_u32(label)) want += !uni::is_space(c);
    if (want == 0 || uni::length(_norm(label)) > 3) return box;
    const int W = gray.width, H = gray.height;
    std::optional<Surroundings> around = surroundings(gray, box, 3, 2.5, 1.5);
    if (!around) return box;
    const PixelBox& inner = around->inner;
    const double bh = around->bh;
    // Small type of thin strokes breaks apart at a threshold half way to its strongest tone (the
    // arms of a 3, the sides of an italic v, of which the box may hold one): pieces that the
    // type's fainter ink joins, as type stands out from its ground, are one glyph. The joints of
    // such strokes are the faintest of their anti-aliasing: ink counts for joining from five
    // sixths of the threshold at which type counts (a quarter of its strongest contrast).
    const std::optional<TypeInk> type = type_ink_around(gray, *around);
    if (!type) return box;
    std::vector<std::uint8_t> faint(around->ink.size());
    for (size_t i = 0; i < faint.size(); ++i) faint[i] = around->ink[i] || 6 * type->contrast[i] >= 5 * type->threshold;
    std::vector<Letter> letters = glyphs_around(*around, &faint);
    PixelBox out = inner;
    size_t have = 0;
    for (const Letter& l : letters)
        if (l.held) {
            out = unite(out, l.box);
            // Letters that touch (a kerned "LA") make one piece of ink as wide as they are.
            const double lw = l.box.x1 - l.box.x0, lh = l.box.y1 - l.box.y0;
            have += std::max<size_t>(1, static_cast<size_t>(std::lround(lw / (0.9 * lh))));
        }
    // The letters the box leaves out of the label stand right beside it, a letter's space away at
    // most, and level with it.
    auto level = [&](const PixelBox& b) {
        const int iy = std::min(b.y1, inner.y1) - std::max(b.y0, inner.y0);
        return 2 * iy >= std::min(b.y1 - b.y0, inner.y1 - inner.y0);
    };
    const double gap = 0.6 * bh;
    while (have > 0 && have < want) {
        Letter* next = nullptr;
        double nearest = gap;
        for (Letter& l : letters) {
            // A capital beside an index is at most twice as high; one glyph is no wider than
            // about its own height (an M or a W) or the label's: wider ink is letters touching
            // each other or a stroke of the drawing.
            const int lw = l.box.x1 - l.box.x0, lh = l.box.y1 - l.box.y0;
            if (l.held || !level(l.box) || lh > 2 * bh || lw > 1.3 * std::max<double>(lh, bh)) continue;
            const double d = l.box.x1 <= out.x0 ? out.x0 - l.box.x1 : l.box.x0 >= out.x1 ? l.box.x0 - out.x1 : -1;
            if (d >= 0 && d <= nearest) {
                nearest = d;
                next = &l;
            }
        }
        if (!next) break;
        out = unite(out, next->box);
        ++have;
        next->held = true;
    }
    if (out == inner) return box;
    return {std::min(box[0], double(out.x0) / W), std::min(box[1], double(out.y0) / H), std::max(box[2], double(out.x1) / W),
            std::max(box[3], double(out.y1) / H)};
}

Box drop_ink_off_its_line(const GrayImage& gray, const Box& box, std::string_view label) {
    // A label of several words may be set over several lines.
    if (label.find(' ') != std::string_view::npos) return box;
    const int H = gray.height;
    std::optional<Surroundings> around = surroundings(gray, box, 6, 0.5, 0.5);
    if (!around) return box;
    auto& [inner, r, w, h, bh, ink, light] = *around;
    const std::vector<std::uint8_t> all = ink;
    // Lines longer than the box is high are the drawing's; what is left are the letters and the
    // shorter strokes of the drawing the read took in with them.
    clear_lines(ink, w, h, std::max(8, static_cast<int>(bh)));
    std::vector<std::uint8_t> contrast(ink.size());
    for (size_t i = 0; i < ink.size(); ++i) contrast[i] = ink[i] ? 255 : 0;
    std::vector<Blob> blobs = blobs_of(ink, contrast, r.x0, r.y0, w, h);
    // Ink in the box, specks (anti-aliasing, the end of a stroke) left out.
    std::erase_if(blobs, [&](const Blob& b) {
        const bool speck = 4 * b.height() < bh && 4 * b.width() < bh;
        return speck || b.box.x1 <= inner.x0 || b.box.x0 >= inner.x1 || b.box.y1 <= inner.y0 || b.box.y0 >= inner.y1;
    });
    if (blobs.size() < 3) return box;
    // The line's band: where the middle of its glyphs' tops and bottoms lie.
    std::vector<int> tops, bottoms;
    for (const Blob& b : blobs) {
        tops.push_back(b.box.y0);
        bottoms.push_back(b.box.y1);
    }
    std::nth_element(tops.begin(), tops.begin() + tops.size() / 2, tops.end());
    std::nth_element(bottoms.begin(), bottoms.begin() + bottoms.size() / 2, bottoms.end());
    const int band0 = tops[tops.size() / 2], band1 = bottoms[bottoms.size() / 2];
    // The letters reach into the band; ink wholly above or below it is none of theirs.
    int y0 = inner.y1, y1 = inner.y0;
    for (const Blob& b : blobs)
        if (b.box.y1 > band0 && b.box.y0 < band1) {
            y0 = std::min(y0, b.box.y0);
            y1 = std::max(y1, b.box.y1);
        }
    // Only a box at least two thirds higher than its letters is cut (a line's own marks, accents
    // and bars over letters, an index or a dot above, stand closer to letters that reach most of
    // its height), and only to a band as high as type is (not to the pieces of a shape's outline
    // the type stands in).
    const int lh = y1 - y0;
    if (lh < std::max(6.0, 0.35 * bh) || 5 * lh > 3 * bh) return box;
    // Ink outside the band the size of a letter is another line of type (a stroke of the drawing
    // is thinner than a letter is wide).
    for (const Blob& b : blobs)
        if ((b.box.y1 <= band0 || b.box.y0 >= band1) && 2 * b.height() >= lh && 10 * b.width() >= 3 * lh &&
            b.width() <= 2 * lh)
            return box;
    // And only when ink of the drawing lies in the box above or below the letters.
    int off = 0;
    for (int y = std::max(inner.y0, r.y0); y < std::min(inner.y1, r.y1); ++y) {
        if (y >= y0 - 1 && y <= y1) continue;
        for (int x = std::max(inner.x0, r.x0); x < std::min(inner.x1, r.x1); ++x)
            off += all[static_cast<size_t>(y - r.y0) * w + (x - r.x0)] != 0;
    }
    if (4 * off < bh) return box;
    return {box[0], std::max(box[1], double(y0) / H), box[2], std::min(box[3], double(y1) / H)};
}

Box take_in_rest_of_read(const GrayImage& gray, const Box& box, std::string_view label, std::string_view read) {
    const std::string want = _norm(label), got = _norm(read);
    const size_t k = want.find(got);
    if (got.empty() || got.size() >= want.size() || k == std::string::npos) return box;
    // The label's glyphs (every character but spaces) before and after the part that was read,
    // from its first to its last letter or digit (marks at its ends are take_in_marks'), each
    // with whether a space stands before it.
    struct Glyph { bool letter, after_space; };
    std::vector<Glyph> glyphs;
    size_t first = SIZE_MAX, last = 0;  // the glyphs of the read's first and last characters
    {
        const std::u32string t = uni::to_u32(label);
        const size_t form_first = uni::length(want.substr(0, k)), form_last = form_first + uni::length(got) - 1;
        size_t form = 0;
        bool space = false;
        for (char32_t c : t) {
            if (uni::is_space(c)) {
                space = true;
                continue;
            }
            const bool letter = !_norm(uni::to_utf8(std::u32string(1, c))).empty();
            if (letter) {
                if (form == form_first) first = glyphs.size();
                if (form == form_last) last = glyphs.size();
                ++form;
            }
            glyphs.push_back({letter, space});
            space = false;
        }
    }
    if (first == SIZE_MAX || last < first) return box;
    size_t begin = 0, end = glyphs.size();
    while (begin < first && !glyphs[begin].letter) ++begin;
    while (end > last + 1 && !glyphs[end - 1].letter) --end;
    if (begin == first && end == last + 1) return box;

    const int W = gray.width, H = gray.height;
    const double across = 1.2 * static_cast<double>(std::max(first - begin, end - last - 1)) + 1;
    std::optional<Surroundings> around = surroundings(gray, box, 3, across, 1);
    if (!around) return box;
    const PixelBox& inner = around->inner;
    const double bh = around->bh;
    // Small type of thin strokes breaks apart at a threshold half way to its strongest tone: the
    // glyphs are taken as type stands out from its ground.
    const std::optional<TypeInk> type = type_ink_around(gray, *around);
    if (!type) return box;
    for (size_t i = 0; i < around->ink.size(); ++i) around->ink[i] = type->contrast[i] >= type->threshold;
    std::vector<Letter> letters = glyphs_around(*around);
    // Glyphs level with the box (a flat mark such as a minus or an = within its height), no more
    // than twice as high; touching letters count as many as their width holds.
    auto level = [&](const PixelBox& b) {
        const int iy = std::min(b.y1, inner.y1) - std::max(b.y0, inner.y0);
        const double middle = (b.y0 + b.y1) / 2.0;
        return 2 * iy >= std::min(b.y1 - b.y0, inner.y1 - inner.y0) && middle >= inner.y0 && middle <= inner.y1;
    };
    auto count = [&](const PixelBox& b) {
        const double lw = b.x1 - b.x0, lh = std::max<double>(b.y1 - b.y0, 0.6 * bh);
        return std::max<size_t>(1, static_cast<size_t>(std::lround(lw / (0.9 * lh))));
    };
    PixelBox out = inner;
    // Glyph by glyph away from the box on each side, a letter's space (0.6 of the box's height)
    // away at most, or a word's (1.0) where the label has a space.
    auto take = [&](bool right, size_t missing, auto space_before) {
        size_t next = 0;
        while (next < missing) {
            const double gap = (space_before(next) ? 1.0 : 0.6) * bh;
            Letter* best = nullptr;
            double nearest = gap;
            for (Letter& l : letters) {
                if (l.held || !level(l.box) || l.box.y1 - l.box.y0 > 2 * bh) continue;
                const double d = right ? l.box.x0 - out.x1 : out.x0 - l.box.x1;
                if (d >= 0 && d <= nearest) {
                    nearest = d;
                    best = &l;
                }
            }
            if (!best) return false;
            out = unite(out, best->box);
            next += count(best->box);
            best->held = true;
        }
        // The rest of the last glyph when it broke where its strokes are thinnest (the sides of
        // a small 0): narrow pieces a pixel beside it at most.
        for (bool grew = missing > 0; grew;) {
            grew = false;
            for (Letter& l : letters) {
                const double d = right ? l.box.x0 - out.x1 : out.x0 - l.box.x1;
                if (l.held || !level(l.box) || d < 0 || d > 1 || l.box.x1 - l.box.x0 > 0.5 * bh) continue;
                out = unite(out, l.box);
                l.held = grew = true;
            }
        }
        return next == missing;
    };
    const bool whole = take(false, first - begin, [&](size_t n) { return glyphs[first - n].after_space; }) &&
                       take(true, end - last - 1, [&](size_t n) { return glyphs[last + 1 + n].after_space; });
    if (!whole || out == inner) return box;
    return {std::min(box[0], double(out.x0) / W), std::min(box[1], double(out.y0) / H), std::max(box[2], double(out.x1) / W),
            std::max(box[3], double(out.y1) / H)};
}

Box part_of_read(const Box& box, std::string_view label, std::string_view read) {
    const std::string want = _norm(label);
    const std::u32string r = uni::to_u32(read);
    if (want.empty()) return box;
    // The read's letters and digits in their comparison form, with the place of each in the read.
    std::u32string form;
    std::vector<size_t> at;
    for (size_t i = 0; i < r.size(); ++i) {
        for (char32_t c : uni::to_u32(uni::lower(uni::to_utf8(r[i])))) {
            if (!uni::is_alnum(c)) continue;
            form.push_back(c);
            at.push_back(i);
        }
    }
    const std::u32string w = uni::to_u32(want);
    const size_t k = form.find(w);
    if (k == std::u32string::npos) return box;
    // The label's characters, with the marks around them that the label has too.
    const auto [lead, trail] = end_marks(label);
    size_t first = at[k], last = at[k + w.size() - 1];
    for (int m = 0; m < lead && first > 0 && !uni::is_alnum(r[first - 1]); ++m) --first;
    for (int m = 0; m < trail && last + 1 < r.size() && !uni::is_alnum(r[last + 1]); ++m) ++last;
    // Spaces at the read's ends hold no ink.
    size_t begin = 0, end = r.size();
    while (begin < end && uni::is_space(r[begin])) ++begin;
    while (end > begin && uni::is_space(r[end - 1])) --end;
    if (first <= begin && last + 1 >= end) return box;
    first -= begin;
    last -= begin;
    const double n = static_cast<double>(end - begin), bw = box[2] - box[0];
    return {box[0] + bw * static_cast<double>(first) / n, box[1], box[0] + bw * static_cast<double>(last + 1) / n, box[3]};
}

namespace {

// The strongest contrast of type within `box` (image pixels) and the region of `ink`, as type_ink
// takes it: the contrast that a fiftieth of the pixels that stand out at all reach.
int peak_within(const TypeInk& ink, const Box& box) {
    const PixelBox& r = ink.region;
    const int w = r.x1 - r.x0;
    std::vector<std::uint8_t> seen;
    for (int y = std::max(r.y0, static_cast<int>(box[1])); y < std::min(r.y1, static_cast<int>(std::ceil(box[3]))); ++y)
        for (int x = std::max(r.x0, static_cast<int>(box[0])); x < std::min(r.x1, static_cast<int>(std::ceil(box[2]))); ++x)
            if (const std::uint8_t c = ink.contrast[static_cast<size_t>(y - r.y0) * w + (x - r.x0)]; c >= 10) seen.push_back(c);
    if (seen.empty()) return 0;
    const size_t k = seen.size() - 1 - seen.size() / 50;
    std::nth_element(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(k), seen.end());
    return seen[k];
}

}  // namespace

std::optional<Box> fit_type_ink(const GrayImage& gray, const Box& model, std::string_view label,
                                const std::vector<Box>& avoid, int* glyphs) {
    const int W = gray.width, H = gray.height;
    if (W < 3 || H < 3) return std::nullopt;
    const double mx0 = std::min(model[0], model[2]) * W, mx1 = std::max(model[0], model[2]) * W;
    const double my0 = std::min(model[1], model[3]) * H, my1 = std::max(model[1], model[3]) * H;
    const double mw = mx1 - mx0, mh = my1 - my0;
    if (!(mw >= 1) || !(mh >= 1) || !std::isfinite(mw) || !std::isfinite(mh)) return std::nullopt;
    // A rough box is the label's box shifted by up to half its size and scaled by 0.5 to 1.5: the
    // label lies within twice the box's size of its centre (and a few pixels more, for the
    // smallest boxes). Beside a narrow box (a digit 1) the window reaches as far as above and
    // below it, so that a line of the drawing passing the label shows enough of its length in
    // the window to be taken for a line.
    const double ex = std::max({1.5 * mw, 1.5 * mh, 4.0}), ey = std::max(1.5 * mh, 4.0);
    const PixelBox region{static_cast<int>(std::floor(mx0 - ex)), static_cast<int>(std::floor(my0 - ey)),
                          static_cast<int>(std::ceil(mx1 + ex)), static_cast<int>(std::ceil(my1 + ey))};
    const int reach = std::clamp(static_cast<int>(std::lround(0.25 * mh)), 2, 12);
    const Box model_px{mx0, my0, mx1, my1};

    std::u32string chars;
    for (char32_t c : uni::to_u32(label))
        if (!uni::is_space(c)) chars.push_back(c);
    const double n = static_cast<double>(std::max<size_t>(1, chars.size()));
    const bool has_alnum = std::any_of(chars.begin(), chars.end(), [](char32_t c) { return uni::is_alnum(c); });

    // Light type is looked for too when the model's box lies on a dark ground.
    int dark_share = 0, count = 0;
    for (int y = std::max(0, static_cast<int>(my0)); y < std::min(H, static_cast<int>(my1) + 1); ++y)
        for (int x = std::max(0, static_cast<int>(mx0)); x < std::min(W, static_cast<int>(mx1) + 1); ++x) {
            ++count;
            dark_share += gray.at(x, y) < 110;
        }
    std::vector<bool> polarities{false};
    if (count > 0 && 3 * dark_share >= count) polarities.push_back(true);

    struct Best {
        double cost = HUGE_VAL;
        PixelBox box{};
        int glyphs = 0;  // the run's glyphs, as fit_type_ink counts them
    } best;
    std::vector<PixelBox> dark_letters;  // the letters found as dark type
    // Faint type beside the strong lines of a drawing: the threshold that the lines set breaks
    // its strokes apart. When no run agrees well enough, the type is looked for again from the
    // threshold that the ink under the rough box sets.
    for (int attempt = 0; attempt < 2 && !(best.cost <= 1.0); ++attempt) {
        for (const bool light : polarities) {
            const TypeInk ink = type_ink(gray, region, reach, light);
            const PixelBox& r = ink.region;
            const int w = r.x1 - r.x0, h = r.y1 - r.y0;
            if (w <= 2 || h <= 2) continue;
            int threshold = ink.threshold;
            if (attempt == 1) {
                threshold = std::max(28, static_cast<int>(0.3 * peak_within(ink, model_px)));
                if (threshold >= ink.threshold) continue;
            }
            std::vector<std::uint8_t> mask(static_cast<size_t>(w) * h);
            for (size_t i = 0; i < mask.size(); ++i) mask[i] = ink.contrast[i] >= threshold;
            // Lines are longer than any stroke of the label's type, which may be twice as high as a
            // rough box (a stem as long as the type is high, a pixel of its anti-aliasing more);
            // their rims go with them where they run along them for half the box's height.
            clear_lines(mask, w, h, std::max(8, static_cast<int>(2.5 * mh + 2)),
                        std::max(8, static_cast<int>(1.4 * mh + 2)), std::max(5, static_cast<int>(0.5 * mh)));
            clear_strokes(mask, w, h, std::max(8.0, mh));
            std::vector<Blob> blobs = blobs_of(mask, ink.contrast, r.x0, r.y0, w, h);
            // Letters: no taller than the tallest the label can be (twice a rough box half its
            // height, and on the smallest type a row of anti-aliasing above and below it), not
            // solid unless small (a dot, a full stop), not inside another label's box.
            std::erase_if(blobs, [&](const Blob& b) {
                if (b.height() > std::max(2.2 * mh, 2 * mh + 2) || b.width() > 4 * mh) return true;
                if (b.solid && b.height() > 0.45 * mh) return true;
                const double bx0 = double(b.box.x0) / W, by0 = double(b.box.y0) / H, bx1 = double(b.box.x1) / W,
                             by1 = double(b.box.y1) / H;
                return std::any_of(avoid.begin(), avoid.end(), [&](const Box& a) {
                    const double ix = std::max(0.0, std::min(a[2], bx1) - std::max(a[0], bx0));
                    const double iy = std::max(0.0, std::min(a[3], by1) - std::max(a[1], by0));
                    return ix * iy > 0.5 * (bx1 - bx0) * (by1 - by0);
                });
            });
            // Light ink inside the box of a dark letter is its counter (the hole of an A or an o under
            // a rough box small enough to lie mostly on the letter's strokes), not light type.
            auto within = [](const PixelBox& in, const PixelBox& out) {
                return out.x0 <= in.x0 && out.y0 <= in.y0 && in.x1 <= out.x1 && in.y1 <= out.y1;
            };
            if (light)
                std::erase_if(blobs, [&](const Blob& b) {
                    return std::any_of(dark_letters.begin(), dark_letters.end(),
                                       [&](const PixelBox& d) { return within(b.box, d); });
                });
            else
                for (const Blob& b : blobs)
                    if (!b.solid) dark_letters.push_back(b.box);
            if (blobs.empty()) continue;
            std::stable_sort(blobs.begin(), blobs.end(), [](const Blob& a, const Blob& b) { return a.box.x0 < b.box.x0; });
            // Rows: blobs that overlap a row's height by a third and follow it within its height
            // (marks and subscripts join the letters they belong to, spaced letters each other).
            std::vector<std::vector<size_t>> rows;
            std::vector<PixelBox> row_box;
            for (size_t i = 0; i < blobs.size(); ++i) {
                const Blob& b = blobs[i];
                bool joined = false;
                for (size_t k = 0; k < rows.size() && !joined; ++k) {
                    const PixelBox& rb = row_box[k];
                    const int rh = rb.y1 - rb.y0;
                    const int across = std::min(rb.y1, b.box.y1) - std::max(rb.y0, b.box.y0);
                    if (3 * across < std::min(rh, b.height())) continue;
                    if (b.box.x0 - rb.x1 > std::max(rh, b.height())) continue;
                    rows[k].push_back(i);
                    row_box[k] = unite(rb, b.box);
                    joined = true;
                }
                if (!joined) {
                    rows.push_back({i});
                    row_box.push_back(b.box);
                }
            }
            // Every run of consecutive blobs of a row is a candidate.
            Best here;
            for (const std::vector<size_t>& row : rows) {
                const size_t m = std::min<size_t>(row.size(), 40);
                // The right edge of the ink before a run: the furthest right of the blobs that start
                // before it (a wide letter may reach past a narrow one that starts after it).
                int before = INT_MIN;
                for (size_t a = 0; a < m; ++a) {
                    if (a > 0) before = std::max(before, blobs[row[a - 1]].box.x1);
                    PixelBox box = blobs[row[a]].box;
                    bool any_letter = false;
                    for (size_t z = a; z < m; ++z) {
                        box = unite(box, blobs[row[z]].box);
                        any_letter = any_letter || !blobs[row[z]].solid;
                        if (!any_letter) continue;
                        const double bw = box.x1 - box.x0, bh = box.y1 - box.y0;
                        if (bw > 3 * mw + 2 * mh) break;
                        // Letters and digits are never flatter than this: a rough box is at most one
                        // and a half times the label's height, and the smallest type a few pixels.
                        if (has_alnum && (bh < 3 || bh < 0.4 * mh)) continue;
                        // Sizes are compared with a pixel and a half to spare: the smallest type is
                        // a few pixels across, and a pixel more or less is no other size.
                        double cost = 2 * disagreement(model_px, {double(box.x0), double(box.y0), double(box.x1), double(box.y1)},
                                                       SLACK_PX, SLACK_PX);
                        // Within the range, nearer the model's own place and size is likelier.
                        const double dx = std::abs((mx0 + mx1) / 2 - (box.x0 + box.x1) / 2.0) / (bw + SLACK_PX);
                        const double dy = std::abs((my0 + my1) / 2 - (box.y0 + box.y1) / 2.0) / (bh + SLACK_PX);
                        cost += 0.25 * (dx + dy + std::abs(std::log((mw + SLACK_PX) / (bw + SLACK_PX))) +
                                        std::abs(std::log((mh + SLACK_PX) / (bh + SLACK_PX))));
                        // As wide as the label's characters are at this height (narrow digits and
                        // wide capitals alike).
                        const double per_char = std::log(bw / (n * bh));
                        cost += std::max(0.0, std::log(0.25) - per_char) + std::max(0.0, per_char - std::log(1.5));
                        // A run that stops inside a word leaves out letters of it (letters of the
                        // smallest type stand a pixel or two apart however narrow the space).
                        const double word_gap = 0.25 * bh + 1;
                        if (a > 0 && box.x0 - before < word_gap) cost += 0.5;
                        if (z + 1 < m && blobs[row[z + 1]].box.x0 - box.x1 < word_gap) cost += 0.5;
                        // The run's glyphs: a piece over or under the glyph before it (the dot of
                        // an i, the bars of an =) is part of it; a piece as wide as several
                        // letters is letters that touch. Apart: the groups of pieces with a clear
                        // space, two pixels at least, between them (the pieces of a small glyph
                        // broken where its strokes are thinnest overlap or touch).
                        int count = 0, apart = 0, reach_x = 0;
                        for (size_t q = a; q <= z; ++q) {
                            const PixelBox& g = blobs[row[q]].box;
                            if (q == a || 2 * (std::min(g.x1, reach_x) - g.x0) < g.x1 - g.x0)
                                count += std::max(1, static_cast<int>(std::lround((g.x1 - g.x0) / (0.9 * bh))));
                            apart += q == a || g.x0 - reach_x >= 2;
                            reach_x = q == a ? g.x1 : std::max(reach_x, g.x1);
                        }
                        // A label of one character is one glyph: ink a clear space beside it is a
                        // shape of the drawing (a junction's dot or an arrow's head, with the ends
                        // of their lines) taken for a letter.
                        if (n == 1 && apart > 1) cost += 0.5 * (apart - 1);
                        if (cost < here.cost) {
                            here = {cost, box, count};
                        }
                    }
                }
            }
            if (!(here.cost < best.cost)) continue;
            // Tight around the pixels of the run that stand out at least half as much as its
            // strongest: the edge of a glyph covered half.
            auto at = [&](int x, int y) { return static_cast<size_t>(y - r.y0) * w + (x - r.x0); };
            int peak = 0;
            for (int y = here.box.y0; y < here.box.y1; ++y)
                for (int x = here.box.x0; x < here.box.x1; ++x)
                    if (mask[at(x, y)]) peak = std::max<int>(peak, ink.contrast[at(x, y)]);
            PixelBox tight{here.box.x1, here.box.y1, here.box.x0, here.box.y0};
            for (int y = here.box.y0; y < here.box.y1; ++y)
                for (int x = here.box.x0; x < here.box.x1; ++x)
                    if (mask[at(x, y)] && 2 * ink.contrast[at(x, y)] >= peak)
                        tight = {std::min(tight.x0, x), std::min(tight.y0, y), std::max(tight.x1, x + 1), std::max(tight.y1, y + 1)};
            if (tight.x0 < tight.x1 && tight.y0 < tight.y1) here.box = tight;
            best = here;
        }
    }
    if (!(best.cost <= 1.0)) return std::nullopt;
    if (glyphs) *glyphs = best.glyphs;
    return Box{double(best.box.x0) / W, double(best.box.y0) / H, double(best.box.x1) / W, double(best.box.y1) / H};
}

}  // namespace vorn::occlusion
