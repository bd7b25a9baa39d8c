// Mask placement: recognizer boxes that match a model label, fallbacks for the labels they miss,
// growth over whole words, merging of stacked lines, removal of duplicates, reading order.

#include "vorn/media/occlusion_place.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vorn/error.hpp"
#include "vorn/media/vips.hpp"
#include "vorn/unicode.hpp"

namespace vorn {

namespace {

// A Box holds left, top, right, bottom. Nothing here orders the sides, so a reversed box gives a
// negative width or height.
double width_of(const Box& b) { return b[2] - b[0]; }
double height_of(const Box& b) { return b[3] - b[1]; }
double area_of(const Box& b) { return width_of(b) * height_of(b); }

// Boxes that only touch or lie apart give 0, never a negative length, so the product of both
// overlaps is a valid shared area.
double overlap_x(const Box& a, const Box& b) {
    return std::max(0.0, std::min(a[2], b[2]) - std::max(a[0], b[0]));
}
double overlap_y(const Box& a, const Box& b) {
    return std::max(0.0, std::min(a[3], b[3]) - std::max(a[1], b[1]));
}

// `x` rounded to two decimals, half to even on its exact binary value (0.125 -> 0.12, while
// 0.135, stored slightly above, -> 0.14), as the nearest double. The C library's conversion
// rounds the exact value, so printing and reading back gives the correctly rounded result.
double round2(double x) {
    if (!std::isfinite(x)) return x;
    // The largest double prints 309 digits before the point, so sign, point, decimals and
    // terminator still fit.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", x);
    return std::strtod(buf, nullptr);
}

// Sort keys stay a strict order even for boxes whose arithmetic gave NaN (infinite model
// coordinates): such keys sort as the smallest value.
double sort_key(double x) { return std::isnan(x) ? -HUGE_VAL : x; }

}  // namespace

// Lower-cases, then keeps only letters and digits, so spacing and punctuation cannot prevent a
// match: "Fig. 2-A" becomes "fig2a". Text made of punctuation alone becomes empty.
std::string _norm(std::string_view s) {
    std::u32string out;
    for (char32_t c : uni::to_u32(uni::lower(s)))
        if (uni::is_alnum(c)) out.push_back(c);
    return uni::to_utf8(out);
}

// Either text may contain the other, so a recognized "atrium" matches the label "Left atrium".
// Empty forms are refused first because an empty string is found in every string.
bool _match(std::string_view a, std::string_view b) {
    const std::string na = _norm(a);
    const std::string nb = _norm(b);
    if (na.empty() || nb.empty()) return false;
    return na == nb || nb.find(na) != std::string::npos || na.find(nb) != std::string::npos;
}

double _iou(const Box& a, const Box& b) {
    const double i = overlap_x(a, b) * overlap_y(a, b);
    return i / (area_of(a) + area_of(b) - i + 1e-9);
}

// Looser than true containment: it is enough that the centre of `inner` lies in `outer`, even if
// `inner` is the larger box. An `inner` without area has no share to measure, so its centre
// decides.
bool _contains(const Box& outer, const Box& inner, double tol) {
    const double i = overlap_x(outer, inner) * overlap_y(outer, inner);
    if (i / std::max(1e-9, area_of(inner)) > 1 - tol) return true;
    const double cx = (inner[0] + inner[2]) / 2;
    const double cy = (inner[1] + inner[3]) / 2;
    return outer[0] <= cx && cx <= outer[2] && outer[1] <= cy && cy <= outer[3];
}

std::vector<Placed> merge_stacked(const std::vector<Placed>& placed) {
    std::vector<const Placed*> order;
    order.reserve(placed.size());
    for (const Placed& p : placed) order.push_back(&p);
    // Going from top to bottom means a line meets the block above it already in `out`. Sorting
    // pointers leaves the caller's list untouched.
    std::stable_sort(order.begin(), order.end(), [](const Placed* a, const Placed* b) {
        if (sort_key(a->top) != sort_key(b->top)) return sort_key(a->top) < sort_key(b->top);
        return sort_key(a->left) < sort_key(b->left);
    });

    std::vector<Placed> out;
    for (const Placed* p : order) {
        const double pw = p->right - p->left;
        const double ph = p->bottom - p->top;
        Placed* into = nullptr;
        for (Placed& k : out) {
            const double kw = k.right - k.left;
            const double kh = k.bottom - k.top;
            const double across = std::min(k.right, p->right) - std::max(k.left, p->left);
            // The tests are negated comparisons so that a NaN fails them and the boxes stay apart.
            if (!(across > 0.4 * std::min(kw, pw))) continue;
            const double gap = p->top - k.bottom;
            const double taller = std::max(kh, ph);
            if (!(gap >= 0 && gap <= 0.7 * taller)) continue;
            if (!(std::abs(kh - ph) <= 0.6 * taller)) continue;
            into = &k;
            break;
        }
        if (into == nullptr) {
            out.push_back(*p);
            continue;
        }
        // Top needs no update, since `p` starts at or below the block's bottom. The block keeps
        // the source of its first line; trimming covers an empty label on either side.
        into->label = uni::trim(into->label + " " + p->label);
        into->left = std::min(into->left, p->left);
        into->right = std::max(into->right, p->right);
        into->bottom = std::max(into->bottom, p->bottom);
    }
    return out;
}

vips::VImage load_rgb(const std::filesystem::path& image) {
    media::ensure_vips();
    try {
        vips::VImage im = vips::VImage::new_from_file(image.c_str());
        // Alpha is the last band and is dropped, not blended with a background.
        if (im.has_alpha()) im = im.extract_band(0, vips::VImage::option()->set("n", im.bands() - 1));
        if (im.interpretation() != VIPS_INTERPRETATION_sRGB || im.format() != VIPS_FORMAT_UCHAR ||
            im.bands() != 3) {
            im = im.colourspace(VIPS_INTERPRETATION_sRGB,
                                vips::VImage::option()->set("source_space", im.guess_interpretation()));
        }
        if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);
        if (im.bands() > 3) im = im.extract_band(0, vips::VImage::option()->set("n", 3));
        if (im.bands() != 3) throw Error("ImageError", "cannot convert image to RGB: " + image.string());
        // libvips evaluates lazily, so this is where the pixels are computed; doing it inside the
        // try turns decoding errors into ImageError and lets later steps reuse the pixels.
        return im.copy_memory();
    } catch (const vips::VError& e) {
        throw Error("ImageError", "cannot open image " + image.string() + ": " + e.what());
    }
}

GrayImage gray_of(const vips::VImage& rgb) {
    vips::VImage im = rgb;
    if (im.bands() != 3 || im.format() != VIPS_FORMAT_UCHAR)
        throw Error("ImageError", "grey conversion needs a 3-band 8-bit image");
    size_t size = 0;
    std::uint8_t* data = nullptr;
    try {
        data = static_cast<std::uint8_t*>(im.write_to_memory(&size));
    } catch (const vips::VError& e) {
        throw Error("ImageError", std::string("cannot read image pixels: ") + e.what());
    }
    GrayImage g(im.width(), im.height());
    const size_t n = g.pixels.size();
    for (size_t i = 0; i < n && 3 * i + 2 < size; ++i) {
        // The weights sum to 1000 and 500 rounds to nearest: white stays 255, pure red gives 76.
        const unsigned r = data[3 * i], gr = data[3 * i + 1], b = data[3 * i + 2];
        g.pixels[i] = static_cast<std::uint8_t>((299 * r + 587 * gr + 114 * b + 500) / 1000);
    }
    // libvips hands over ownership of the buffer, which must be released with g_free.
    g_free(data);
    return g;
}

std::vector<Placed> place_masks(const std::filesystem::path& image,
                                const std::vector<ModelLabel>& model_labels,
                                const std::optional<std::vector<OcrBox>>& ocr) {
    // Checked before any work, because model_box indexes four numbers without looking.
    for (const ModelLabel& m : model_labels) {
        if (m.box.size() != 4)
            throw Error("ValueError", "the box of label \"" + m.text + "\" does not hold four numbers");
    }
    auto model_box = [](const ModelLabel& m) { return Box{m.box[0], m.box[1], m.box[2], m.box[3]}; };

    const vips::VImage im = load_rgb(image);
    const GrayImage gray = gray_of(im);

    std::vector<Placed> recognized;
    // Only an absent `ocr` starts the recognizer; an empty list counts as a result with no boxes.
    for (const OcrBox& o : ocr ? *ocr : vision_boxes(image))
        recognized.push_back({o.text, o.left, o.top, o.right, o.bottom, std::string(SOURCE_OCR)});

    std::vector<Placed> placed;
    // Stacked lines are joined before matching, so a label broken over two lines is compared as a
    // whole.
    for (Placed& p : merge_stacked(recognized)) {
        const bool named = std::any_of(model_labels.begin(), model_labels.end(),
                                       [&](const ModelLabel& m) { return _match(p.label, m.text); });
        if (named) placed.push_back(std::move(p));
    }

    for (const ModelLabel& m : model_labels) {
        const Box box = model_box(m);
        // Coverage goes by position, not text, and also counts masks added for earlier labels in
        // this loop.
        const bool covered = std::any_of(placed.begin(), placed.end(), [&](const Placed& p) {
            const Box pb = p.box();
            return _iou(box, pb) >= 0.2 || _contains(pb, box) || _contains(box, pb);
        });
        if (covered) continue;
        // Zooming comes first because it confirms the text; ink checks only shape and nearness;
        // the model's own box is the last resort, so an uncovered label always gets a mask.
        if (auto z = fit_by_zoom(im, m.text, box)) {
            placed.push_back({m.text, (*z)[0], (*z)[1], (*z)[2], (*z)[3], std::string(SOURCE_ZOOMED)});
        } else if (auto k = fit_by_ink(gray, box, 0.035, m.text)) {
            placed.push_back({m.text, (*k)[0], (*k)[1], (*k)[2], (*k)[3], std::string(SOURCE_INK)});
        } else {
            placed.push_back({m.text, box[0], box[1], box[2], box[3], std::string(SOURCE_MODEL)});
        }
    }

    for (Placed& p : placed) {
        const Box grown = extend_to_word(gray, p.box());
        p.left = grown[0];
        p.top = grown[1];
        p.right = grown[2];
        p.bottom = grown[3];
    }

    // Sideways growth can make boxes overlap or line up anew, hence a second merge before
    // duplicates are dropped.
    std::vector<Placed> merged = merge_stacked(placed);
    // Largest first, so a small box inside a bigger one is the one dropped.
    std::stable_sort(merged.begin(), merged.end(), [](const Placed& a, const Placed& b) {
        return sort_key(area_of(a.box())) > sort_key(area_of(b.box()));
    });
    std::vector<Placed> kept;
    for (Placed& p : merged) {
        const Box pb = p.box();
        const bool dup = std::any_of(kept.begin(), kept.end(), [&](const Placed& k) {
            return _contains(k.box(), pb) || _iou(k.box(), pb) >= 0.3;
        });
        if (!dup) kept.push_back(std::move(p));
    }

    std::stable_sort(kept.begin(), kept.end(), [](const Placed& a, const Placed& b) {
        // Rounded tops put labels of nearly equal height in one row, read left to right: 0.301 and
        // 0.304 both count as 0.30.
        const double ta = sort_key(round2(a.top)), tb = sort_key(round2(b.top));
        if (ta != tb) return ta < tb;
        return sort_key(a.left) < sort_key(b.left);
    });
    return kept;
}

}  // namespace vorn
