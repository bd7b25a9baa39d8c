#pragma once
// What the two mask-placement benchmarks share, so that drawn and real figures are judged alike:
// a figure with the ink box of every label, the model's view of it (the truth jittered), the
// score of one placement, the report of a part, a trace of one figure and an overlay picture.
//
// Scoring: a label is hit when exactly one mask overlaps its ink box with an intersection over
// union of 0.5 or more. A mask covers no label when no label's ink box lies at least half inside
// it; the share of masks whose best intersection over union with any label is below 0.2 is
// reported beside it. A missed label is put down to one of the kinds below, with the source of
// the mask nearest to it.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <vips/vips8>

#include "vorn/occlusion/place.hpp"

namespace occlusion_bench {

using vorn::Box;
using vorn::ModelLabel;
using vorn::OcrBox;
using vorn::PixelBox;
using vorn::Placed;

struct Label {
    std::string text;  // as the model would list it (lines joined with a space)
    PixelBox box;      // true ink box in pixels
    std::string kind;  // what sort of label it is, for the report
};

struct Figure {
    std::filesystem::path file;
    std::string name;   // how the report names it
    std::string group;  // the report's breakdown: kind of drawn figure, or the source package
    int w = 0, h = 0;
    std::vector<Label> labels;
    std::vector<ModelLabel> model;
    std::vector<PixelBox> other_text;  // printed text that is not a label (a title, a caption)
};

// The model's view of the labels: every label with a rough box (its centre shifted by up to half
// the box's size, its width and height scaled by 0.5 to 1.5), one in twenty listed twice, in a
// shuffled order. Draws from `rng` in a fixed order, so a seed gives the same view every time.
inline std::vector<ModelLabel> jittered_model(const std::vector<Label>& labels, int w, int h, std::mt19937& rng) {
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
    std::vector<ModelLabel> model;
    for (const Label& l : labels) {
        const int copies = pick(0, 19) == 0 ? 2 : 1;
        for (int k = 0; k < copies; ++k) {
            const double bw = l.box.x1 - l.box.x0, bh = l.box.y1 - l.box.y0;
            const double mx = (l.box.x0 + l.box.x1) / 2.0 + uni(-0.5, 0.5) * bw;
            const double my = (l.box.y0 + l.box.y1) / 2.0 + uni(-0.5, 0.5) * bh;
            const double sw = bw * uni(0.5, 1.5), sh = bh * uni(0.5, 1.5);
            model.push_back({l.text, {(mx - sw / 2) / w, (my - sh / 2) / h, (mx + sw / 2) / w, (my + sh / 2) / h}});
        }
    }
    std::shuffle(model.begin(), model.end(), rng);
    return model;
}

inline double iou_px(const PixelBox& a, const Box& b) {
    const double ix = std::max(0.0, std::min<double>(a.x1, b[2]) - std::max<double>(a.x0, b[0]));
    const double iy = std::max(0.0, std::min<double>(a.y1, b[3]) - std::max<double>(a.y0, b[1]));
    const double i = ix * iy;
    const double u = double(a.x1 - a.x0) * (a.y1 - a.y0) + (b[2] - b[0]) * (b[3] - b[1]) - i;
    return u > 0 ? i / u : 0;
}

// The share of `a` that lies inside `b`.
inline double inside_share(const PixelBox& a, const Box& b) {
    const double ix = std::max(0.0, std::min<double>(a.x1, b[2]) - std::max<double>(a.x0, b[0]));
    const double iy = std::max(0.0, std::min<double>(a.y1, b[3]) - std::max<double>(a.y0, b[1]));
    return ix * iy / (double(a.x1 - a.x0) * (a.y1 - a.y0));
}

// The share of `b` that lies inside `a`.
inline double share_inside(const Box& b, const PixelBox& a) {
    const double ix = std::max(0.0, std::min<double>(a.x1, b[2]) - std::max<double>(a.x0, b[0]));
    const double iy = std::max(0.0, std::min<double>(a.y1, b[3]) - std::max<double>(a.y0, b[1]));
    const double area = (b[2] - b[0]) * (b[3] - b[1]);
    return area > 0 ? ix * iy / area : 0;
}

struct Score {
    int labels = 0, covered = 0, masks = 0, false_masks = 0, loose_masks = 0;
    int figures = 0;
    double place_ms = 0, ocr_ms = 0;
    std::map<std::string, int> misses;  // by kind, with the nearest mask's source
    std::map<std::string, int> miss_kinds;  // by kind alone
    std::map<std::string, int> kind_total, kind_covered;
    std::map<std::string, int> group_total, group_covered, group_masks, group_false;
    std::map<std::string, int> sources;  // of all masks
    std::vector<std::string> examples;
    std::map<std::string, int> false_sources;
    std::vector<std::string> false_examples;
};

// Why a label was missed, given the masks in pixels: "two masks" when more than one mask hits it;
// "no mask" when none touches it; otherwise by the mask that overlaps it most: "mask over two
// labels" when another label's ink also lies at least half inside that mask, "mask too large"
// when the label lies inside it, "mask too small" when it lies inside the label, else "mask
// offset".
inline std::string miss_kind(const Figure& f, size_t label, const std::vector<Box>& px, int good, double best,
                             size_t best_i) {
    if (good > 1) return "two masks";
    if (best == 0) return "no mask";
    const Label& l = f.labels[label];
    for (size_t j = 0; j < f.labels.size(); ++j)
        if (j != label && inside_share(f.labels[j].box, px[best_i]) >= 0.5 && inside_share(l.box, px[best_i]) >= 0.5)
            return "mask over two labels";
    if (inside_share(l.box, px[best_i]) >= 0.9) return "mask too large";
    if (share_inside(px[best_i], l.box) >= 0.9) return "mask too small";
    return "mask offset";
}

inline void score(const Figure& f, const std::vector<Placed>& masks, Score& s) {
    std::vector<Box> px;
    for (const Placed& p : masks) px.push_back({p.left * f.w, p.top * f.h, p.right * f.w, p.bottom * f.h});
    for (const Placed& p : masks) ++s.sources[p.source];
    ++s.figures;
    s.masks += static_cast<int>(masks.size());
    s.group_masks[f.group] += static_cast<int>(masks.size());
    for (size_t i = 0; i < px.size(); ++i) {
        double best_iou = 0;
        for (const Label& l : f.labels) best_iou = std::max(best_iou, iou_px(l.box, px[i]));
        if (best_iou < 0.2) ++s.loose_masks;
        bool any = false;
        for (const Label& l : f.labels) any = any || inside_share(l.box, px[i]) >= 0.5;
        if (any) continue;
        ++s.false_masks;
        ++s.group_false[f.group];
        bool on_other = false;
        for (const PixelBox& t : f.other_text) on_other = on_other || inside_share(t, px[i]) > 0 || iou_px(t, px[i]) > 0;
        ++s.false_sources[on_other ? "other text" : masks[i].source];
        if (s.false_examples.size() < 400) {
            char buf[400];
            std::snprintf(buf, sizeof buf, "%s: false mask \"%s\" (%s) at %.0f,%.0f-%.0f,%.0f", f.name.c_str(),
                          masks[i].label.c_str(), masks[i].source.c_str(), px[i][0], px[i][1], px[i][2], px[i][3]);
            s.false_examples.push_back(buf);
        }
    }
    for (size_t li = 0; li < f.labels.size(); ++li) {
        const Label& l = f.labels[li];
        ++s.labels;
        ++s.kind_total[l.kind];
        ++s.group_total[f.group];
        int good = 0;
        double best = 0;
        size_t best_i = 0;
        for (size_t i = 0; i < px.size(); ++i) {
            const double v = iou_px(l.box, px[i]);
            if (v >= 0.5) ++good;
            if (v > best) {
                best = v;
                best_i = i;
            }
        }
        if (good == 1) {
            ++s.covered;
            ++s.kind_covered[l.kind];
            ++s.group_covered[f.group];
            continue;
        }
        const std::string kind = miss_kind(f, li, px, good, best, best_i);
        ++s.miss_kinds[kind];
        const std::string why = best == 0 || good > 1 ? kind : kind + " (" + masks[best_i].source + ")";
        ++s.misses[why];
        if (s.examples.size() < 400) {
            char buf[400];
            std::snprintf(buf, sizeof buf, "%s: \"%s\" [%s] %s; best IoU %.2f with \"%s\"", f.name.c_str(),
                          l.text.c_str(), l.kind.c_str(), why.c_str(), best,
                          px.empty() ? "" : masks[best_i].label.c_str());
            s.examples.push_back(buf);
        }
    }
}

inline int got(const std::map<std::string, int>& m, const std::string& k) {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
}

// The report of one part. `group_title` names the breakdown ("by figure", "by source").
inline void report(const std::string& part, const Score& s, const char* group_title, bool verbose) {
    std::printf("%s: %d figures\n", part.c_str(), s.figures);
    std::printf("  true labels: %d, covered by exactly one mask with IoU >= 0.5: %d (%.1f%%, target >= 95%%)\n",
                s.labels, s.covered, 100.0 * s.covered / std::max(1, s.labels));
    std::printf("  masks: %d, covering no label: %d (%.1f%%, target <= 3%%); best IoU with a label below 0.2: %d "
                "(%.1f%%)\n",
                s.masks, s.false_masks, 100.0 * s.false_masks / std::max(1, s.masks), s.loose_masks,
                100.0 * s.loose_masks / std::max(1, s.masks));
    std::printf("  by kind of label:");
    for (const auto& [k, n] : s.kind_total) std::printf("  %s %d/%d", k.c_str(), got(s.kind_covered, k), n);
    std::printf("\n  %s (labels covered once; masks covering no label):\n", group_title);
    for (const auto& [k, n] : s.group_total)
        std::printf("    %-34s %4d/%-4d %5.1f%%   %3d/%-4d %5.1f%%\n", k.c_str(), got(s.group_covered, k), n,
                    100.0 * got(s.group_covered, k) / std::max(1, n), got(s.group_false, k), got(s.group_masks, k),
                    100.0 * got(s.group_false, k) / std::max(1, got(s.group_masks, k)));
    std::printf("  masks by source:");
    for (const auto& [k, n] : s.sources) std::printf("  %s %d", k.c_str(), n);
    std::printf("\n  misses by kind:");
    for (const auto& [k, n] : s.miss_kinds) std::printf("  %s: %d;", k.c_str(), n);
    std::printf("\n  misses by kind and source:");
    for (const auto& [k, n] : s.misses) std::printf("  %s: %d;", k.c_str(), n);
    std::printf("\n  masks covering no label, by source:");
    for (const auto& [k, n] : s.false_sources) std::printf("  %s %d", k.c_str(), n);
    std::printf("\n  mean per figure: recognition pass %.0f ms, place_masks %.0f ms\n",
                s.ocr_ms / std::max(1, s.figures), s.place_ms / std::max(1, s.figures));
    if (verbose) {
        for (const std::string& e : s.examples) std::printf("    %s\n", e.c_str());
        for (const std::string& e : s.false_examples) std::printf("    %s\n", e.c_str());
    }
    std::fflush(stdout);
}

// Everything placement saw and did for one figure.
inline void trace(const Figure& f, const std::vector<OcrBox>& ocr, const std::vector<Placed>& masks) {
    auto px = [&](double l, double t, double r, double b) {
        std::printf("%5.0f,%5.0f - %5.0f,%5.0f", l * f.w, t * f.h, r * f.w, b * f.h);
    };
    std::printf("trace %s: %s (%d x %d)\n  truth:\n", f.name.c_str(), f.file.c_str(), f.w, f.h);
    for (const Label& l : f.labels)
        std::printf("    %-18s %5d,%5d - %5d,%5d  %s\n", l.text.c_str(), l.box.x0, l.box.y0, l.box.x1, l.box.y1,
                    l.kind.c_str());
    for (const PixelBox& t : f.other_text)
        std::printf("    %-18s %5d,%5d - %5d,%5d\n", "(other text)", t.x0, t.y0, t.x1, t.y1);
    std::printf("  model:\n");
    for (const ModelLabel& m : f.model) {
        std::printf("    %-18s ", m.text.c_str());
        px(m.box[0], m.box[1], m.box[2], m.box[3]);
        std::printf("\n");
    }
    std::printf("  recognizer:\n");
    for (const OcrBox& o : ocr) {
        std::printf("    %-18s ", o.text.c_str());
        px(o.left, o.top, o.right, o.bottom);
        std::printf("\n");
    }
    std::printf("  masks:\n");
    for (const Placed& p : masks) {
        std::printf("    %-18s ", p.label.c_str());
        px(p.left, p.top, p.right, p.bottom);
        std::printf("  %s\n", p.source.c_str());
    }
    std::fflush(stdout);
}

// Writes the figure with the true boxes (green), other text (grey) and the masks (by source: ocr
// red, zoomed magenta, ink orange, model blue) drawn over it.
inline void draw_overlay(const Figure& f, const std::vector<Placed>& masks, const std::filesystem::path& out) {
    vips::VImage im = vips::VImage::new_from_file(f.file.c_str()).copy_memory();
    if (im.bands() == 1) im = im.colourspace(VIPS_INTERPRETATION_sRGB);
    auto frame = [&](int x0, int y0, int x1, int y1, std::vector<double> ink) {
        x0 = std::clamp(x0, 0, f.w - 1);
        x1 = std::clamp(x1, 1, f.w);
        y0 = std::clamp(y0, 0, f.h - 1);
        y1 = std::clamp(y1, 1, f.h);
        if (x1 <= x0 || y1 <= y0) return;
        im.draw_rect(ink, x0, y0, x1 - x0, y1 - y0, vips::VImage::option()->set("fill", false));
    };
    for (const PixelBox& t : f.other_text) frame(t.x0 - 1, t.y0 - 1, t.x1 + 1, t.y1 + 1, {150, 150, 150});
    for (const Label& l : f.labels) frame(l.box.x0 - 1, l.box.y0 - 1, l.box.x1 + 1, l.box.y1 + 1, {0, 200, 0});
    for (const Placed& p : masks)
        frame(static_cast<int>(p.left * f.w), static_cast<int>(p.top * f.h), static_cast<int>(p.right * f.w),
              static_cast<int>(p.bottom * f.h),
              p.source == "ocr"      ? std::vector<double>{255, 0, 0}
              : p.source == "zoomed" ? std::vector<double>{255, 0, 255}
              : p.source == "ink"    ? std::vector<double>{255, 140, 0}
                                     : std::vector<double>{0, 120, 255});
    im.pngsave(out.c_str());
}

}  // namespace occlusion_bench
