// Quality and speed of mask placement on labelled figures that this benchmark renders itself.
//
// Quality: a set of figures (several fonts and sizes; labels on leader lines, over filled shapes,
// stacked on two lines, near the edges; a title and a caption that are not labels; bar charts
// with number and letter labels; light type on dark fills; captures scaled by 1.5 and 2 as
// desktops scale them, and JPEG captures) with the ink box of every label known, in two parts:
// one to tune on and one held out. The model's labels are simulated from the truth: boxes shifted and
// scaled by up to half their size, a few labels listed twice. Reported: the share of true labels
// covered by exactly one mask with IoU >= 0.5, the share of masks that cover no label, and where
// the misses come from.
//
// Speed: place_masks on a 1600 x 1200 figure with 30 labels with the recognizer boxes given (as
// the occlusion flow calls it), side by side with the recognition pass over the whole figure.
//
//   bench_occlusion_place [--figures N] [--extra N] [--held-out N] [--keep DIR] [--verbose]
//                         [--trace N (tuning figure N: model labels, recognizer boxes, masks)]
//                         [google benchmark flags]

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vorn/base/fsutil.hpp"
#include "vorn/media/vips.hpp"
#include "bench/occlusion_scoring.hpp"
#include "vorn/occlusion/place.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using occlusion_bench::Figure;
using occlusion_bench::Label;
using occlusion_bench::Score;

namespace {

// ---- Drawing -----------------------------------------------------------------------------------

struct Rgb { std::uint8_t r, g, b; };

struct Canvas {
    int w, h;
    std::vector<std::uint8_t> px;  // RGB rows
    Canvas(int width, int height, Rgb bg) : w(width), h(height), px(static_cast<size_t>(width) * height * 3) {
        for (size_t i = 0; i < px.size(); i += 3) {
            px[i] = bg.r;
            px[i + 1] = bg.g;
            px[i + 2] = bg.b;
        }
    }
    void blend(int x, int y, Rgb c, int cover) {
        if (x < 0 || y < 0 || x >= w || y >= h || cover <= 0) return;
        std::uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
        p[0] = static_cast<std::uint8_t>((p[0] * (255 - cover) + c.r * cover) / 255);
        p[1] = static_cast<std::uint8_t>((p[1] * (255 - cover) + c.g * cover) / 255);
        p[2] = static_cast<std::uint8_t>((p[2] * (255 - cover) + c.b * cover) / 255);
    }
    int luma(int x, int y) const {
        const std::uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 3];
        return (299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000;
    }
    void rect(int x0, int y0, int x1, int y1, Rgb c) {
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) blend(x, y, c, 255);
    }
    void ellipse(int cx, int cy, int rx, int ry, Rgb c, int outline = 0) {
        for (int y = cy - ry; y <= cy + ry; ++y) {
            for (int x = cx - rx; x <= cx + rx; ++x) {
                const double d = std::pow((x - cx) / double(rx), 2) + std::pow((y - cy) / double(ry), 2);
                if (outline == 0 ? d <= 1 : (d <= 1 && d >= std::pow(1 - outline / double(std::min(rx, ry)), 2)))
                    blend(x, y, c, 255);
            }
        }
    }
    void line(int x0, int y0, int x1, int y1, Rgb c, int thick) {
        const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0)) + 1;
        for (int i = 0; i <= steps; ++i) {
            const int x = x0 + (x1 - x0) * i / steps, y = y0 + (y1 - y0) * i / steps;
            for (int dy = 0; dy < thick; ++dy)
                for (int dx = 0; dx < thick; ++dx) blend(x + dx, y + dy, c, 255);
        }
    }
    void save(const fs::path& p) const {
        vips::VImage::new_from_memory(const_cast<std::uint8_t*>(px.data()), px.size(), w, h, 3, VIPS_FORMAT_UCHAR)
            .pngsave(p.c_str());
    }
};

// Rendered text: coverage mask trimmed to its ink, and the box of the pixels covered at least half.
struct Glyphs {
    int w = 0, h = 0;
    std::vector<std::uint8_t> cover;
    PixelBox ink;  // relative to the mask
};

Glyphs render(const std::string& text, const std::string& font) {
    vips::VImage m = vips::VImage::text(
        text.c_str(), vips::VImage::option()->set("font", font.c_str())->set("align", VIPS_ALIGN_CENTRE));
    int top = 0, width = 0, height = 0;
    int left = m.find_trim(&top, &width, &height, vips::VImage::option()->set("background", 0)->set("threshold", 0));
    m = m.extract_area(left, top, width, height).copy_memory();
    Glyphs g;
    g.w = width;
    g.h = height;
    const auto* d = static_cast<const std::uint8_t*>(m.data());
    g.cover.assign(d, d + static_cast<size_t>(width) * height);
    g.ink = {width, height, 0, 0};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (g.cover[static_cast<size_t>(y) * width + x] >= 128) {
                g.ink.x0 = std::min(g.ink.x0, x);
                g.ink.y0 = std::min(g.ink.y0, y);
                g.ink.x1 = std::max(g.ink.x1, x + 1);
                g.ink.y1 = std::max(g.ink.y1, y + 1);
            }
    return g;
}

void stamp(Canvas& c, const Glyphs& g, int x, int y, Rgb colour) {
    for (int gy = 0; gy < g.h; ++gy)
        for (int gx = 0; gx < g.w; ++gx) c.blend(x + gx, y + gy, colour, g.cover[static_cast<size_t>(gy) * g.w + gx]);
}

// ---- Figures -----------------------------------------------------------------------------------

const std::vector<std::string> WORDS{
    "Aorta", "LAD", "RCA", "LCx", "IVC", "SVC", "Femur", "Tibia", "Fibula", "Patella", "Radius", "Ulna",
    "Humerus", "Scapula", "Clavicle", "Sternum", "C3", "C7", "T12", "L4", "S1", "Liver", "Spleen", "Kidney",
    "Ureter", "Bladder", "Cortex", "Medulla", "Pons", "Thalamus", "Cerebellum", "Hippocampus", "Amygdala",
    "Trachea", "Bronchus", "Alveoli", "Pleura", "Diaphragm", "Esophagus", "Duodenum", "Jejunum", "Ileum",
    "Cecum", "Colon", "Rectum", "Pancreas", "Gallbladder", "Mitral valve", "Tricuspid", "Apex", "Septum",
    "Nucleus", "Golgi", "Ribosome", "Mitochondrion", "Lysosome", "Vacuole", "Cytoplasm", "Axon", "Dendrite",
    "Synapse", "Myelin", "PCA", "MCA", "ACA", "ICA", "V1", "V2", "CA1", "CA3", "DG", "1", "2", "3", "A", "B",
    "Fig. A", "Node 7", "pH 7.4", "K+", "Na+", "Ca2+", "ATP", "NADH", "IgG", "CD4", "TNF", "IL-6", "HbA1c",
};

const std::vector<std::string> STACKED{
    "gastric\npouch", "left\natrium", "right\nventricle", "portal\nvein", "vagus\nnerve", "optic\nchiasm",
    "renal\npelvis", "bile\nduct", "corpus\ncallosum", "pulmonary\ntrunk", "inner\nmembrane", "basal\nganglia",
};

// What the figure's title names; never a label itself.
const std::vector<std::string> SUBJECTS{"Coronary circulation", "The knee joint", "Brain stem", "Cell organelles",
                                        "Upper abdomen", "Lung lobes", "Neural pathways", "Immune signalling",
                                        "Renal anatomy", "Limb bones"};

const std::vector<std::string> FONTS{"DejaVu Sans", "DejaVu Sans Bold", "DejaVu Serif", "DejaVu Sans Mono",
                                     "DejaVu Serif Bold"};

// Labels are kept at least a line's height apart, as a figure's designer keeps them: closer
// labels on one row read as one phrase, closer labels above each other as one stacked label.
struct Placer {
    std::vector<PixelBox> taken;
    bool free(const PixelBox& b, int pad) const {
        for (const PixelBox& t : taken)
            if (b.x0 - pad < t.x1 && t.x0 < b.x1 + pad && b.y0 - pad < t.y1 && t.y0 < b.y1 + pad) return false;
        return true;
    }
};

bool crosses(const PixelBox& b, int x0, int y0, int x1, int y1, int pad) {
    const int steps = std::max(std::abs(x1 - x0), std::abs(y1 - y0)) + 1;
    for (int i = 0; i <= steps; ++i) {
        const int x = x0 + (x1 - x0) * i / steps, y = y0 + (y1 - y0) * i / steps;
        if (x >= b.x0 - pad && x < b.x1 + pad && y >= b.y0 - pad && y < b.y1 + pad) return true;
    }
    return false;
}

// How a figure departs from the plain diagram: dark fills with light type, a bar chart with
// number labels, and how it was captured (desktop scaling, JPEG compression).
struct Style {
    bool dark_fills = false;
    bool chart = false;
    double scale = 1;
    bool jpeg = false;
    std::string name() const {
        std::string n = chart ? "chart" : "diagram";
        if (dark_fills) n += ", dark fills";
        if (scale != 1) n += ", scaled x" + std::string(scale == 2 ? "2" : "1.5");
        if (jpeg) n += ", JPEG";
        return n;
    }
};

const std::vector<std::string> NUMBERS{"1", "2", "3", "4", "5", "6", "7", "8", "9", "12", "25", "37%", "A", "B",
                                       "C", "D", "E", "x", "y", "II", "IV", "n=12", "p=0.05", "3.5"};

Figure make_figure(int index, int w, int h, int n_labels, const fs::path& dir, std::mt19937& rng,
                   const Style& style = {}) {
    auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };

    const int shade = pick(0, 3);
    Rgb bg = shade == 0 ? Rgb{255, 255, 255} : shade == 1 ? Rgb{248, 246, 240} : shade == 2 ? Rgb{236, 242, 250} : Rgb{255, 255, 255};
    Canvas c(w, h, bg);
    Figure f;
    f.w = w;
    f.h = h;
    Placer placer;

    // Title and caption: printed text that is not a label.
    const double scale = w / 1200.0;
    Glyphs title = render("Figure " + std::to_string(index + 1) + ". " + SUBJECTS[pick(0, 9)] + ": overview",
                          "DejaVu Sans Bold " + std::to_string(static_cast<int>(18 * std::max(0.8, scale))));
    const int tx = (w - title.w) / 2, ty = static_cast<int>(h * 0.02);
    stamp(c, title, tx, ty, {20, 20, 20});
    placer.taken.push_back({tx, ty, tx + title.w, ty + title.h});
    f.other_text.push_back(placer.taken.back());
    Glyphs caption = render("Schematic view; labels mark the structures discussed in the text.",
                            "DejaVu Serif " + std::to_string(static_cast<int>(13 * std::max(0.8, scale))));
    const int cx = static_cast<int>(w * 0.05), cy = h - caption.h - static_cast<int>(h * 0.02);
    stamp(c, caption, cx, cy, {40, 40, 40});
    placer.taken.push_back({cx, cy, cx + caption.w, cy + caption.h});
    f.other_text.push_back(placer.taken.back());

    // Shapes: light fills (not ink), dark outlines, a few dark strokes.
    std::vector<std::array<int, 4>> fills;
    std::vector<std::array<int, 5>> dark;  // ellipses filled dark: centre, radii, fill tone
    if (style.chart) {
        // Axes, bars with outlines, and an axis name in the margin (not a label).
        const int x0 = w / 8, y1 = h - h / 8, bars = pick(4, 7);
        c.line(x0, h / 8, x0, y1, {30, 30, 30}, 2);
        c.line(x0, y1, w - w / 12, y1, {30, 30, 30}, 2);
        const int slot = (w - w / 12 - x0) / bars;
        for (int b = 0; b < bars; ++b) {
            const int bx = x0 + b * slot + slot / 4, top = pick(h / 4, y1 - h / 10);
            const Rgb fill{static_cast<std::uint8_t>(pick(120, 230)), static_cast<std::uint8_t>(pick(120, 230)),
                           static_cast<std::uint8_t>(pick(150, 240))};
            c.rect(bx, top, bx + slot / 2, y1, fill);
            placer.taken.push_back({bx - 2, top - 2, bx + slot / 2 + 2, top + 2});
        }
        Glyphs axis = render("Count", "DejaVu Sans 12");
        const int ax = std::max(0, x0 - axis.w - 8), ay = h / 2;
        stamp(c, axis, ax, ay, {30, 30, 30});
        placer.taken.push_back({ax, ay, ax + axis.w, ay + axis.h});
        f.other_text.push_back(placer.taken.back());
    }
    if (style.dark_fills) {
        for (int i = pick(1, 2); i > 0; --i) {
            const int ex = pick(w / 4, 3 * w / 4), ey = pick(h / 4, 3 * h / 4);
            const int rx = pick(w / 10, w / 6), ry = pick(h / 10, h / 6);
            const std::uint8_t t = static_cast<std::uint8_t>(pick(20, 70));
            c.ellipse(ex, ey, rx, ry, {t, static_cast<std::uint8_t>(t + 10), static_cast<std::uint8_t>(t + 40)});
            dark.push_back({ex, ey, rx, ry, c.luma(ex, ey)});
        }
    }
    for (int i = style.chart ? 0 : pick(2, 4); i > 0; --i) {
        const int ex = pick(w / 5, 4 * w / 5), ey = pick(h / 4, 3 * h / 4);
        const int rx = pick(w / 12, w / 5), ry = pick(h / 12, h / 5);
        const Rgb fill{static_cast<std::uint8_t>(pick(170, 240)), static_cast<std::uint8_t>(pick(160, 235)),
                       static_cast<std::uint8_t>(pick(160, 240))};
        c.ellipse(ex, ey, rx, ry, fill);
        c.ellipse(ex, ey, rx, ry, {60, 60, 70}, 2);
        fills.push_back({ex, ey, rx, ry});
    }
    for (int i = pick(1, 3); i > 0; --i) {
        const int x0 = pick(w / 4, 3 * w / 4), y0 = pick(h / 4, 3 * h / 4);
        c.line(x0, y0, x0 + pick(-w / 6, w / 6), y0 + pick(-h / 6, h / 6), {90, 50, 50}, 3);
    }

    std::vector<std::array<int, 4>> leaders;
    for (int i = 0; i < n_labels; ++i) {
        const bool stacked = pick(0, 9) == 0;
        std::string text = stacked ? STACKED[pick(0, static_cast<int>(STACKED.size()) - 1)]
                                   : WORDS[pick(0, static_cast<int>(WORDS.size()) - 1)];
        if (style.chart && !stacked && pick(0, 1) == 0) text = NUMBERS[pick(0, static_cast<int>(NUMBERS.size()) - 1)];
        const bool on_dark = !dark.empty() && !stacked && pick(0, 2) == 0;
        const std::string font = FONTS[pick(0, static_cast<int>(FONTS.size()) - 1)];
        const int size = static_cast<int>(pick(11, 22) * std::max(0.85, scale));
        Glyphs g = render(text, font + " " + std::to_string(size));
        int mode = pick(0, 9);  // 0-1 near an edge, 2-4 over a shape, else anywhere
        if (fills.empty() && mode >= 2 && mode <= 4) mode = 5;  // a chart has bars, not shapes
        for (int attempt = 0; attempt < 200; ++attempt) {
            int x, y;
            std::string kind = stacked ? "stacked" : "plain";
            if (on_dark && attempt < 150) {
                const auto& e = dark[pick(0, static_cast<int>(dark.size()) - 1)];
                x = e[0] + pick(-e[2] / 2, e[2] / 2) - g.w / 2;
                y = e[1] + pick(-e[3] / 2, e[3] / 2) - g.h / 2;
                kind = "light on dark";
            } else if (mode <= 1 && attempt < 100) {
                const int side = pick(0, 3);
                x = side == 0 ? pick(0, 6) : side == 1 ? w - g.w - pick(0, 6) : pick(0, w - g.w);
                y = side == 2 ? pick(static_cast<int>(h * 0.08), h / 2) : side == 3 ? pick(h / 2, h - g.h - 1) : pick(0, h - g.h);
                if (!stacked) kind = "edge";
            } else if (mode <= 4 && attempt < 100) {
                const auto& e = fills[pick(0, static_cast<int>(fills.size()) - 1)];
                x = e[0] + pick(-e[2] / 2, e[2] / 2) - g.w / 2;
                y = e[1] + pick(-e[3] / 2, e[3] / 2) - g.h / 2;
                if (!stacked) kind = "over shape";
            } else {
                x = pick(0, w - g.w);
                y = pick(0, h - g.h);
            }
            PixelBox box{x, y, x + g.w, y + g.h};
            if (x < 0 || y < 0 || box.x1 > w || box.y1 > h || !placer.free(box, std::max(8, size))) continue;
            // Keep text off dark strokes and outlines, as a figure's designer would; light type
            // sits wholly inside a dark fill.
            bool off = false;
            const int ground = on_dark && kind == "light on dark" ? c.luma(x, y) : 255;
            for (int yy = std::max(0, y - 3); yy < std::min(h, box.y1 + 3) && !off; ++yy)
                for (int xx = std::max(0, x - 3); xx < std::min(w, box.x1 + 3) && !off; ++xx)
                    off = ground < 120 ? c.luma(xx, yy) != ground : c.luma(xx, yy) < 120;
            if (off) continue;
            bool crossed = false;
            for (const auto& l : leaders) crossed = crossed || crosses(box, l[0], l[1], l[2], l[3], 4);
            if (crossed) continue;
            const int tone = pick(0, 5);
            Rgb ink = tone == 0 ? Rgb{140, 0, 0} : tone == 1 ? Rgb{0, 30, 120} : Rgb{0, 0, 0};
            if (ground < 120) ink = tone == 0 ? Rgb{255, 230, 120} : Rgb{250, 250, 250};
            stamp(c, g, x, y, ink);
            placer.taken.push_back(box);
            std::string listed = text;
            std::replace(listed.begin(), listed.end(), '\n', ' ');
            f.labels.push_back({listed, {x + g.ink.x0, y + g.ink.y0, x + g.ink.x1, y + g.ink.y1}, kind});
            // A leader line from the label's side, unless it would cross another label.
            if (pick(0, 2) != 0) {
                const bool right = pick(0, 1) == 1;
                const int lx = right ? box.x1 + 4 : box.x0 - 5, ly = (box.y0 + box.y1) / 2;
                const int ex = std::clamp(lx + (right ? 1 : -1) * pick(30, 120), 0, w - 1);
                const int ey = std::clamp(ly + pick(-60, 60), 0, h - 1);
                bool hits = false;
                for (const PixelBox& t : placer.taken) hits = hits || crosses(t, lx, ly, ex, ey, 3);
                if (!hits) {
                    c.line(lx, ly, ex, ey, {30, 30, 30}, 1);
                    leaders.push_back({lx, ly, ex, ey});
                    placer.taken.push_back({std::min(lx, ex), std::min(ly, ey), std::max(lx, ex) + 1, std::max(ly, ey) + 1});
                }
            }
            break;
        }
    }

    // The model's view: every label with a rough box, a few listed twice.
    f.model = occlusion_bench::jittered_model(f.labels, w, h, rng);

    f.file = dir / ("figure-" + std::to_string(index + 1) + ".png");
    f.name = f.file.filename().string();
    f.group = style.name();
    c.save(f.file);
    if (style.scale != 1 || style.jpeg) {
        // A capture of the figure: scaled as a desktop scales the screen, or saved as JPEG. The
        // model's boxes are fractions and stay; the truth scales with the pixels.
        vips::VImage im = vips::VImage::new_from_file(f.file.c_str()).copy_memory();
        if (style.scale != 1) {
            im = im.resize(style.scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_CUBIC));
            auto sc = [&](PixelBox& b) {
                b = {static_cast<int>(std::floor(b.x0 * style.scale)), static_cast<int>(std::floor(b.y0 * style.scale)),
                     static_cast<int>(std::ceil(b.x1 * style.scale)), static_cast<int>(std::ceil(b.y1 * style.scale))};
            };
            for (Label& l : f.labels) sc(l.box);
            for (PixelBox& t : f.other_text) sc(t);
            f.w = im.width();
            f.h = im.height();
        }
        f.file.replace_extension(style.jpeg ? ".jpg" : ".png");
        f.name = f.file.filename().string();
        if (style.jpeg) im.jpegsave(f.file.c_str(), vips::VImage::option()->set("Q", 70));
        else im.pngsave(f.file.c_str());
    }
    return f;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

fs::path g_dir;
int g_trace = 0;
Figure g_timing;
std::vector<OcrBox> g_timing_ocr;

void run_figure(Figure& f, Score& s, bool verbose, int index) {
    auto t0 = std::chrono::steady_clock::now();
    std::vector<OcrBox> ocr = vision_boxes(f.file);
    s.ocr_ms += ms_since(t0);
    t0 = std::chrono::steady_clock::now();
    std::vector<Placed> masks = place_masks(f.file, f.model, ocr);
    s.place_ms += ms_since(t0);
    if (index + 1 == g_trace) occlusion_bench::trace(f, ocr, masks);
    occlusion_bench::score(f, masks, s);
    if (verbose) occlusion_bench::draw_overlay(f, masks, g_dir / ("overlay-" + std::to_string(index + 1) + ".png"));
}

// The tuning part: the original diagrams (the same 48 figures as ever, first), then figures of
// the kinds learners capture besides them. The held-out part draws figures of all kinds from a
// seed of its own and is never looked at while tuning.
void quality(int n_figures, int n_extra, int n_held_out, bool verbose) {
    const std::vector<std::pair<int, int>> sizes{{800, 600}, {1000, 750}, {1200, 900}, {1600, 1200}, {1400, 800}};
    auto mixed = [](std::mt19937& rng) {
        auto pick = [&](int a, int b) { return std::uniform_int_distribution<int>(a, b)(rng); };
        Style st;
        st.dark_fills = pick(0, 2) == 0;
        st.chart = pick(0, 3) == 0;
        const int sc = pick(0, 5);
        st.scale = sc == 0 ? 1.5 : sc == 1 ? 2.0 : 1.0;
        st.jpeg = pick(0, 2) == 0;
        return st;
    };
    {
        std::mt19937 rng(20240611);
        Score s;
        for (int i = 0; i < n_figures + n_extra; ++i) {
            const auto [w, h] = sizes[static_cast<size_t>(i) % sizes.size()];
            Style st;
            if (i >= n_figures) st = mixed(rng);
            // Captures scaled by the desktop start from figures of a smaller size.
            const int bw = static_cast<int>(w / st.scale), bh = static_cast<int>(h / st.scale);
            const int n = std::uniform_int_distribution<int>(8, 30)(rng);
            Figure f = make_figure(i, bw, bh, n, g_dir, rng, st);
            run_figure(f, s, verbose, i);
        }
        occlusion_bench::report("Tuning part: mask placement quality on rendered figures", s, "by figure", verbose);
    }
    if (n_held_out > 0) {
        std::mt19937 rng(99173);
        Score s;
        for (int i = 0; i < n_held_out; ++i) {
            const auto [w, h] = sizes[static_cast<size_t>(i + 2) % sizes.size()];
            const Style st = mixed(rng);
            const int bw = static_cast<int>(w / st.scale), bh = static_cast<int>(h / st.scale);
            const int n = std::uniform_int_distribution<int>(8, 30)(rng);
            Figure f = make_figure(500 + i, bw, bh, n, g_dir, rng, st);
            run_figure(f, s, verbose, 500 + i);
        }
        occlusion_bench::report("Held-out part: mask placement quality on rendered figures", s, "by figure", verbose);
    }
}

void BM_recognition_pass(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vision_boxes(g_timing.file));
}

void BM_place_masks(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(place_masks(g_timing.file, g_timing.model, g_timing_ocr));
}

// The same figure when the first pass has read every label exactly: no label needs a fallback,
// so this is the placement's own work (image, grey copy, growth, merging, ordering).
std::vector<OcrBox> g_perfect_ocr;
void BM_place_masks_all_read(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(place_masks(g_timing.file, g_timing.model, g_perfect_ocr));
}

}  // namespace

BENCHMARK(BM_recognition_pass)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_place_masks)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_place_masks_all_read)->Unit(benchmark::kMillisecond)->Iterations(10);

int main(int argc, char** argv) {
    int n_figures = 48, n_extra = 24, n_held_out = 36;
    bool verbose = false;
    fs::path keep;
    std::vector<char*> rest{argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--figures") == 0 && i + 1 < argc) n_figures = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--extra") == 0 && i + 1 < argc) n_extra = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--held-out") == 0 && i + 1 < argc) n_held_out = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--keep") == 0 && i + 1 < argc) keep = argv[++i];
        else if (std::strcmp(argv[i], "--verbose") == 0) verbose = true;
        else if (std::strcmp(argv[i], "--trace") == 0 && i + 1 < argc) g_trace = std::atoi(argv[++i]);
        else rest.push_back(argv[i]);
    }
    media::ensure_vips();
    // Every call decodes its files afresh, as in the application, where each figure is new.
    vips_cache_set_max(0);
    g_dir = keep.empty() ? make_private_temp_dir("bench-occlusion-place-") : keep;
    fs::create_directories(g_dir);
    // Zoomed crops go into temporary folders of their own: keep them with the figures.
    setenv("TMPDIR", g_dir.c_str(), 1);

    if (n_figures + n_extra + n_held_out > 0) quality(n_figures, n_extra, n_held_out, verbose);
    if (g_trace > 0) {
        if (keep.empty()) fs::remove_all(g_dir);
        return 0;
    }

    std::mt19937 rng(7);
    g_timing = make_figure(999, 1600, 1200, 30, g_dir, rng);
    g_timing_ocr = vision_boxes(g_timing.file);
    for (const Label& l : g_timing.labels)
        g_perfect_ocr.push_back({l.text, l.box.x0 / 1600.0, l.box.y0 / 1200.0, l.box.x1 / 1600.0, l.box.y1 / 1200.0});

    int rest_argc = static_cast<int>(rest.size());
    benchmark::Initialize(&rest_argc, rest.data());
    benchmark::RunSpecifiedBenchmarks();

    // Side by side: placement (given the recognizer boxes) against the recognition pass itself.
    auto median_ms = [](auto fn) {
        std::vector<double> t;
        for (int i = 0; i < 7; ++i) {
            auto t0 = std::chrono::steady_clock::now();
            fn();
            t.push_back(ms_since(t0));
        }
        std::sort(t.begin(), t.end());
        return t[t.size() / 2];
    };
    const double place = median_ms([] { benchmark::DoNotOptimize(place_masks(g_timing.file, g_timing.model, g_timing_ocr)); });
    const double ocr = median_ms([] { benchmark::DoNotOptimize(vision_boxes(g_timing.file)); });
    const double all_read = median_ms([] { benchmark::DoNotOptimize(place_masks(g_timing.file, g_timing.model, g_perfect_ocr)); });
    std::map<std::string, int> sources;
    for (const Placed& p : place_masks(g_timing.file, g_timing.model, g_timing_ocr)) ++sources[p.source];
    std::printf("1600x1200 figure, %zu labels (%zu listed by the model), masks by source:", g_timing.labels.size(),
                g_timing.model.size());
    for (const auto& [k, n] : sources) std::printf(" %s %d", k.c_str(), n);
    std::printf("\n  median wall time: place_masks %.0f ms (target < 150 ms, ratio to target %.2f); "
                "recognition pass %.0f ms; place_masks / recognition = %.2f\n"
                "  place_masks when the first pass read every label: %.0f ms (ratio to target %.2f)\n",
                place, place / 150.0, ocr, place / ocr, all_read, all_read / 150.0);
    if (keep.empty()) fs::remove_all(g_dir);
    benchmark::Shutdown();
    return 0;
}
