// Mask placement on labelled figures taken from real PDF manuals, beside the figures that
// bench_occlusion_place draws itself.
//
// The figures come from the documentation PDFs of Debian's TeX Live packages and are chosen
// afresh, deterministically, at every run (no figure is stored). A figure is a cluster of vector
// drawings on a page with short horizontal labels inside it and no other text in its crop; it
// is rendered at twice its size, as a capture of a high-density screen shows it. The truth box of
// a label is the ink of its glyphs: the crop is rendered once as it is and once with its text
// left out, and the pixels that differ inside the label's text box are its ink. Text that the
// model could not be expected to write (symbol and extension math fonts, bitmap fonts, rotated
// text, characters the PDF does not map to Unicode) and lines stacked over each other stay in
// the picture unscored. The model's labels are the truth jittered as bench_occlusion_place
// jitters them, and placement is scored as it scores them (bench/occlusion_scoring.hpp).
//
// Parts: figures from texlive-science-doc, texlive-pstricks-doc, texlive-metapost-doc and
// texlive-latex-extra-doc, split by a hash of each figure's place into a tuning part and a
// held-out part that is never tuned on; and the figures of texlive-pictures-doc, an independent
// check of its own. The report gives each part by source package and by kind of miss.
//
//   bench_occlusion_real [--part tuning|held-out|independent|all] [--per-package N]
//                        [--keep DIR] [--verbose] [--list] [--trace NAME]
//
// --keep DIR keeps the figures (and, with --verbose, overlays of truth and masks); --list prints
// the figures and their labels without placing masks; --trace NAME prints what placement saw and
// did for the figure of that name (as the report and --list name it).

#include <mupdf/fitz.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench/occlusion_scoring.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/media/vips.hpp"
#include "vorn/occlusion/place.hpp"
#include "vorn/occlusion/place_internal.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using occlusion_bench::Figure;
using occlusion_bench::Label;
using occlusion_bench::Score;

namespace {

const std::vector<std::string> TUNING_PACKAGES{"texlive-science-doc", "texlive-pstricks-doc", "texlive-metapost-doc",
                                               "texlive-latex-extra-doc"};
const std::string INDEPENDENT_PACKAGE = "texlive-pictures-doc";

constexpr float SCALE = 2;            // render scale: a capture of a high-density screen
constexpr int MAX_PAGES_PER_PDF = 40;  // pages looked at in one PDF, spread over it
constexpr int MAX_FIGURES_PER_PDF = 3;
constexpr size_t MAX_LABEL_CHARS = 24;
constexpr size_t MAX_LABEL_WORDS = 4;

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

// The PDF files a Debian package installed, in an order fixed by a hash of their paths (so that
// the first figures are not all from the manuals whose names sort first).
std::vector<fs::path> package_pdfs(const std::string& package) {
    std::ifstream list("/var/lib/dpkg/info/" + package + ".list");
    std::vector<fs::path> out;
    for (std::string line; std::getline(list, line);)
        if (line.size() > 4 && line.compare(line.size() - 4, 4, ".pdf") == 0 && fs::is_regular_file(line))
            out.emplace_back(line);
    std::stable_sort(out.begin(), out.end(),
                     [](const fs::path& a, const fs::path& b) { return fnv1a(a.string()) < fnv1a(b.string()); });
    return out;
}

bool have_package(const std::string& package) {
    if (!package_pdfs(package).empty()) return true;
    std::cerr << "The benchmark takes its figures from the PDF manuals of " << package << ", which is not installed.\n"
              << "Install it with: apt-get install -y --no-install-recommends " << package << "\n"
              << "(the four packages of the tuning and held-out parts: apt-get install -y --no-install-recommends "
                 "texlive-science-doc texlive-pstricks-doc texlive-metapost-doc texlive-latex-extra-doc;\n"
              << " the independent check: texlive-pictures-doc).\n";
    return false;
}

// ---- Devices -------------------------------------------------------------------------------------

// Collects the boxes of what a page draws besides text: paths, shadings and images.
// A drawn thing: its box, and whether it holds a curve or a slanted line (which rules, frames
// and the cells of tables do not).
struct Drawing {
    fz_rect box;
    bool shaped = false;
};

struct Collector {
    fz_device base;
    std::vector<Drawing>* drawings;
    std::vector<fz_rect>* images;
};

// Walks a path: whether it curves or runs slanted anywhere.
struct ShapeWalk {
    float x = 0, y = 0;
    bool shaped = false;
};

bool shaped(fz_context* ctx, const fz_path* path) {
    static const fz_path_walker walker = [] {
        fz_path_walker w{};
        w.moveto = [](fz_context*, void* arg, float x, float y) {
            auto* s = static_cast<ShapeWalk*>(arg);
            s->x = x;
            s->y = y;
        };
        w.lineto = [](fz_context*, void* arg, float x, float y) {
            auto* s = static_cast<ShapeWalk*>(arg);
            if (std::abs(x - s->x) > 0.5f && std::abs(y - s->y) > 0.5f) s->shaped = true;
            s->x = x;
            s->y = y;
        };
        w.curveto = [](fz_context*, void* arg, float, float, float, float, float x3, float y3) {
            auto* s = static_cast<ShapeWalk*>(arg);
            s->shaped = true;
            s->x = x3;
            s->y = y3;
        };
        w.closepath = [](fz_context*, void*) {};
        return w;
    }();
    ShapeWalk walk;
    fz_walk_path(ctx, path, &walker, &walk);
    return walk.shaped;
}

void collect_fill_path(fz_context* ctx, fz_device* dev, const fz_path* path, int, fz_matrix ctm, fz_colorspace*,
                       const float*, float alpha, fz_color_params) {
    if (alpha > 0)
        reinterpret_cast<Collector*>(dev)->drawings->push_back({fz_bound_path(ctx, path, nullptr, ctm), shaped(ctx, path)});
}
void collect_stroke_path(fz_context* ctx, fz_device* dev, const fz_path* path, const fz_stroke_state* stroke,
                         fz_matrix ctm, fz_colorspace*, const float*, float alpha, fz_color_params) {
    if (alpha > 0)
        reinterpret_cast<Collector*>(dev)->drawings->push_back({fz_bound_path(ctx, path, stroke, ctm), shaped(ctx, path)});
}
void collect_fill_shade(fz_context* ctx, fz_device* dev, fz_shade* shade, fz_matrix ctm, float, fz_color_params) {
    reinterpret_cast<Collector*>(dev)->drawings->push_back({fz_bound_shade(ctx, shade, ctm), false});
}
void collect_fill_image(fz_context*, fz_device* dev, fz_image*, fz_matrix ctm, float, fz_color_params) {
    reinterpret_cast<Collector*>(dev)->images->push_back(fz_transform_rect(fz_unit_rect, ctm));
}
void collect_fill_image_mask(fz_context*, fz_device* dev, fz_image*, fz_matrix ctm, fz_colorspace*, const float*,
                             float, fz_color_params) {
    reinterpret_cast<Collector*>(dev)->images->push_back(fz_transform_rect(fz_unit_rect, ctm));
}

fz_device* new_collector(fz_context* ctx, std::vector<Drawing>* drawings, std::vector<fz_rect>* images) {
    Collector* dev = fz_new_derived_device(ctx, Collector);
    dev->base.fill_path = collect_fill_path;
    dev->base.stroke_path = collect_stroke_path;
    dev->base.fill_shade = collect_fill_shade;
    dev->base.fill_image = collect_fill_image;
    dev->base.fill_image_mask = collect_fill_image_mask;
    dev->drawings = drawings;
    dev->images = images;
    return &dev->base;
}

// Passes everything on to `target` except the text that would be seen: the page as it looks
// with its text made invisible. Text used as a clip is passed on, so clips stay balanced.
struct Textless {
    fz_device base;
    fz_device* target;
};

fz_device* target_of(fz_device* dev) { return reinterpret_cast<Textless*>(dev)->target; }

fz_device* new_textless(fz_context* ctx, fz_device* target) {
    Textless* dev = fz_new_derived_device(ctx, Textless);
    dev->target = target;
    fz_device& d = dev->base;
    d.fill_path = [](fz_context* c, fz_device* v, const fz_path* p, int eo, fz_matrix m, fz_colorspace* cs,
                     const float* col, float a, fz_color_params cp) { fz_fill_path(c, target_of(v), p, eo, m, cs, col, a, cp); };
    d.stroke_path = [](fz_context* c, fz_device* v, const fz_path* p, const fz_stroke_state* s, fz_matrix m,
                       fz_colorspace* cs, const float* col, float a,
                       fz_color_params cp) { fz_stroke_path(c, target_of(v), p, s, m, cs, col, a, cp); };
    d.clip_path = [](fz_context* c, fz_device* v, const fz_path* p, int eo, fz_matrix m, fz_rect r) {
        fz_clip_path(c, target_of(v), p, eo, m, r);
    };
    d.clip_stroke_path = [](fz_context* c, fz_device* v, const fz_path* p, const fz_stroke_state* s, fz_matrix m,
                            fz_rect r) { fz_clip_stroke_path(c, target_of(v), p, s, m, r); };
    d.fill_text = [](fz_context*, fz_device*, const fz_text*, fz_matrix, fz_colorspace*, const float*, float,
                     fz_color_params) {};
    d.stroke_text = [](fz_context*, fz_device*, const fz_text*, const fz_stroke_state*, fz_matrix, fz_colorspace*,
                       const float*, float, fz_color_params) {};
    d.clip_text = [](fz_context* c, fz_device* v, const fz_text* t, fz_matrix m, fz_rect r) {
        fz_clip_text(c, target_of(v), t, m, r);
    };
    d.clip_stroke_text = [](fz_context* c, fz_device* v, const fz_text* t, const fz_stroke_state* s, fz_matrix m,
                            fz_rect r) { fz_clip_stroke_text(c, target_of(v), t, s, m, r); };
    d.fill_shade = [](fz_context* c, fz_device* v, fz_shade* s, fz_matrix m, float a, fz_color_params cp) {
        fz_fill_shade(c, target_of(v), s, m, a, cp);
    };
    d.fill_image = [](fz_context* c, fz_device* v, fz_image* i, fz_matrix m, float a, fz_color_params cp) {
        fz_fill_image(c, target_of(v), i, m, a, cp);
    };
    d.fill_image_mask = [](fz_context* c, fz_device* v, fz_image* i, fz_matrix m, fz_colorspace* cs, const float* col,
                           float a, fz_color_params cp) { fz_fill_image_mask(c, target_of(v), i, m, cs, col, a, cp); };
    d.clip_image_mask = [](fz_context* c, fz_device* v, fz_image* i, fz_matrix m, fz_rect r) {
        fz_clip_image_mask(c, target_of(v), i, m, r);
    };
    d.pop_clip = [](fz_context* c, fz_device* v) { fz_pop_clip(c, target_of(v)); };
    d.begin_mask = [](fz_context* c, fz_device* v, fz_rect r, int lum, fz_colorspace* cs, const float* bc,
                      fz_color_params cp) { fz_begin_mask(c, target_of(v), r, lum, cs, bc, cp); };
    d.end_mask = [](fz_context* c, fz_device* v) { fz_end_mask(c, target_of(v)); };
    d.begin_group = [](fz_context* c, fz_device* v, fz_rect r, fz_colorspace* cs, int iso, int ko, int bm, float a) {
        fz_begin_group(c, target_of(v), r, cs, iso, ko, bm, a);
    };
    d.end_group = [](fz_context* c, fz_device* v) { fz_end_group(c, target_of(v)); };
    d.begin_tile = [](fz_context* c, fz_device* v, fz_rect a, fz_rect view, float xs, float ys, fz_matrix m, int id) {
        return fz_begin_tile_id(c, target_of(v), a, view, xs, ys, m, id);
    };
    d.end_tile = [](fz_context* c, fz_device* v) { fz_end_tile(c, target_of(v)); };
    d.render_flags = [](fz_context* c, fz_device* v, int set, int clear) { fz_render_flags(c, target_of(v), set, clear); };
    d.set_default_colorspaces = [](fz_context* c, fz_device* v, fz_default_colorspaces* cs) {
        fz_set_default_colorspaces(c, target_of(v), cs);
    };
    d.begin_layer = [](fz_context* c, fz_device* v, const char* name) { fz_begin_layer(c, target_of(v), name); };
    d.end_layer = [](fz_context* c, fz_device* v) { fz_end_layer(c, target_of(v)); };
    return &d;
}

// ---- Text ------------------------------------------------------------------------------------------

// One character of the page's text.
struct Glyph {
    char32_t c = 0;
    fz_rect box{};
    float size = 0;
    std::string font;
    std::string why_not;  // why text with it is no label: "symbol font", "bitmap font", "rotated", "unmapped"
};

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// Fonts of mathematical symbols and extensible delimiters, and dingbats: their glyphs are
// arrows, operators and ornaments whose text a model writes in no predictable way.
bool symbol_font(const std::string& name) {
    static const std::vector<std::string> parts{"CMSY",  "CMBSY", "CMEX",   "MSAM",   "MSBM",  "LMMATHSYMBOLS",
                                                "LMMATHEXTENSION",  "SYMBOL", "DINGBAT", "WASY",  "STMARY",
                                                "TXSY",  "TXEX",   "PXSY",   "PXEX",   "ESINT", "EUSM",
                                                "EUEX",  "RSFS",   "LASY",   "MNSYMBOL", "MARVOSYM", "BBDING",
                                                "FONTAWESOME", "CMMIB"};
    const std::string u = upper(name);
    return std::any_of(parts.begin(), parts.end(), [&](const std::string& p) { return u.find(p) != std::string::npos; });
}

bool unmapped(char32_t c) {
    return c == 0xFFFD || c < 0x20 || (c >= 0xE000 && c <= 0xF8FF) || c == 0x7F;
}

bool is_space(char32_t c) { return c == U' ' || c == 0xA0 || c == U'\t' || (c >= 0x2000 && c <= 0x200B); }

std::vector<Glyph> glyphs_of(fz_context* ctx, fz_stext_page* text) {
    std::vector<Glyph> out;
    for (fz_stext_block* b = text->first_block; b; b = b->next) {
        if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
        for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
            const bool rotated = l->wmode != 0 || std::abs(l->dir.y) > 0.02f || l->dir.x < 0.99f;
            for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) {
                const char32_t c = static_cast<char32_t>(ch->c);
                if (is_space(c)) continue;
                Glyph g;
                g.c = c;
                g.box = fz_rect_from_quad(ch->quad);
                g.size = ch->size;
                g.font = ch->font ? fz_font_name(ctx, ch->font) : "";
                if (rotated) g.why_not = "rotated";
                else if (ch->font && fz_font_t3_procs(ctx, ch->font)) g.why_not = "bitmap font";
                else if (symbol_font(g.font)) g.why_not = "symbol font";
                else if (unmapped(c)) g.why_not = "unmapped";
                if (fz_is_empty_rect(g.box) || g.box.x1 - g.box.x0 < 0.05f) {
                    // A character without extent (a combining mark): it belongs with its base.
                    g.box = {g.box.x0 - 0.1f, g.box.y0, g.box.x0 + 0.1f, std::max(g.box.y1, g.box.y0 + 0.1f)};
                }
                out.push_back(std::move(g));
            }
        }
    }
    return out;
}

// The NFKC form of a text: 𝑅 as R, ﬁ as fi, ² as 2.
std::string compatibility_form(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status)) return text;
    icu::UnicodeString out = nfkc->normalize(icu::UnicodeString::fromUTF8(text), status);
    if (U_FAILURE(status)) return text;
    std::string utf8;
    out.toUTF8String(utf8);
    return utf8;
}

// A run of glyphs side by side: a label, or text that is not one.
struct Run {
    std::vector<size_t> glyphs;  // in reading order
    fz_rect box = fz_empty_rect;
    std::string text;
    std::string why_not;  // empty for a label
    std::string font;     // the font most of its glyphs are set in
};

float height(const fz_rect& r) { return r.y1 - r.y0; }
float width(const fz_rect& r) { return r.x1 - r.x0; }

struct UnionFind {
    std::vector<size_t> parent;
    explicit UnionFind(size_t n) : parent(n) { std::iota(parent.begin(), parent.end(), size_t{0}); }
    size_t find(size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    }
    void join(size_t a, size_t b) { parent[find(a)] = find(b); }
};

// The glyphs grouped into runs: glyphs that overlap vertically by a third of the smaller and stand
// no further apart than 0.42 em (a word space as labels set it; subscripts and superscripts stay
// with their base).
std::vector<Run> runs_of(const std::vector<Glyph>& all, const std::vector<size_t>& which) {
    UnionFind uf(which.size());
    for (size_t i = 0; i < which.size(); ++i) {
        for (size_t j = i + 1; j < which.size(); ++j) {
            const Glyph& a = all[which[i]];
            const Glyph& b = all[which[j]];
            const float across = std::min(a.box.y1, b.box.y1) - std::max(a.box.y0, b.box.y0);
            if (across < 0.3f * std::min(height(a.box), height(b.box))) continue;
            const float gap = std::max(a.box.x0, b.box.x0) - std::min(a.box.x1, b.box.x1);
            if (gap > 0.42f * std::max(a.size, b.size)) continue;
            uf.join(i, j);
        }
    }
    std::map<size_t, Run> by_root;
    for (size_t i = 0; i < which.size(); ++i) by_root[uf.find(i)].glyphs.push_back(which[i]);
    std::vector<Run> out;
    for (auto& [root, run] : by_root) {
        std::stable_sort(run.glyphs.begin(), run.glyphs.end(), [&](size_t a, size_t b) {
            return all[a].box.x0 + all[a].box.x1 < all[b].box.x0 + all[b].box.x1;
        });
        std::map<std::string, int> fonts;
        std::u32string text;
        for (size_t k = 0; k < run.glyphs.size(); ++k) {
            const Glyph& g = all[run.glyphs[k]];
            run.box = fz_union_rect(run.box, g.box);
            if (k > 0) {
                const Glyph& prev = all[run.glyphs[k - 1]];
                if (g.box.x0 - prev.box.x1 > 0.15f * std::max(g.size, prev.size)) text.push_back(U' ');
            }
            text.push_back(g.c);
            ++fonts[g.font];
            if (run.why_not.empty() && !g.why_not.empty()) run.why_not = g.why_not;
        }
        // As a model writes it: mathematical italic and bold letters as plain ones (NFKC).
        run.text = compatibility_form(uni::to_utf8(text));
        run.font = std::max_element(fonts.begin(), fonts.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
        out.push_back(std::move(run));
    }
    std::sort(out.begin(), out.end(), [](const Run& a, const Run& b) {
        return a.box.y0 != b.box.y0 ? a.box.y0 < b.box.y0 : a.box.x0 < b.box.x0;
    });
    return out;
}

// ---- Figures ---------------------------------------------------------------------------------------

// A figure found on a page: the crop in page points and its runs of text.
struct Found {
    fz_rect crop;
    std::vector<Run> runs;
};

// Clusters of drawings: boxes within `gap` points of each other are one cluster.
std::vector<fz_rect> clusters_of(const std::vector<fz_rect>& boxes, float gap) {
    std::vector<size_t> order(boxes.size());
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return boxes[a].x0 < boxes[b].x0; });
    UnionFind uf(boxes.size());
    for (size_t i = 0; i < order.size(); ++i) {
        const fz_rect& a = boxes[order[i]];
        for (size_t j = i + 1; j < order.size(); ++j) {
            const fz_rect& b = boxes[order[j]];
            if (b.x0 > a.x1 + gap) break;
            if (b.y0 > a.y1 + gap || a.y0 > b.y1 + gap) continue;
            uf.join(order[i], order[j]);
        }
    }
    std::map<size_t, std::pair<fz_rect, int>> by_root;
    for (size_t i = 0; i < boxes.size(); ++i) {
        auto& [r, n] = by_root.try_emplace(uf.find(i), fz_empty_rect, 0).first->second;
        r = fz_union_rect(r, boxes[i]);
        ++n;
    }
    std::vector<fz_rect> out;
    for (const auto& [root, c] : by_root)
        if (c.second >= 4) out.push_back(c.first);
    return out;
}

bool overlaps(const fz_rect& a, const fz_rect& b) {
    return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

fz_rect grown(const fz_rect& r, float by) { return {r.x0 - by, r.y0 - by, r.x1 + by, r.y1 + by}; }

// Captions and headings next to a drawing: the figure is not a drawing with labels alone.
bool caption_like(const std::string& text) {
    static const std::vector<std::string> starts{"Figure", "Fig.", "Table", "Tab.", "Abbildung", "Abb.", "Figura",
                                                 "Tableau", "Listing", "Example", "Beispiel", "Exemple"};
    if (std::any_of(starts.begin(), starts.end(), [&](const std::string& s) { return text.rfind(s, 0) == 0; }))
        return true;
    // A numbered heading: "4.1 Properties", "12 Example".
    const std::vector<std::string> words = uni::split_ws(text);
    if (words.size() < 2) return false;
    const bool numbered = std::all_of(words[0].begin(), words[0].end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; });
    return numbered && std::isupper(static_cast<unsigned char>(words[1][0]));
}

// Why the glyphs of a run cannot be written as the model would write them, or nothing: glyphs
// set over each other (accents set apart, fractions, overprinted text) and combining marks.
std::string glyph_trouble(const std::vector<Glyph>& all, const Run& run) {
    for (size_t k = 0; k < run.glyphs.size(); ++k) {
        const Glyph& g = all[run.glyphs[k]];
        if ((g.c >= 0x300 && g.c <= 0x36F) || (g.c >= 0x20D0 && g.c <= 0x20FF)) return "accented";
        for (size_t m = k + 1; m < run.glyphs.size(); ++m) {
            const Glyph& h = all[run.glyphs[m]];
            const float across = std::min(g.box.x1, h.box.x1) - std::max(g.box.x0, h.box.x0);
            if (across > 0.5f * std::min(width(g.box), width(h.box))) return "glyphs over each other";
        }
    }
    return {};
}

// The labelled figures of a page.
std::vector<Found> figures_on_page(const fz_rect& page, const std::vector<Drawing>& drawings,
                                   const std::vector<fz_rect>& images, const std::vector<Glyph>& glyphs) {
    // Page-sized backgrounds and frames, rules across the page and whatever is drawn in the
    // running head or foot are not figures.
    const float band = 0.06f * height(page);
    float first_line = page.y1, last_line = page.y0;  // the page's topmost and lowest text
    for (const Glyph& g : glyphs) {
        first_line = std::min(first_line, g.box.y0);
        last_line = std::max(last_line, g.box.y1);
    }
    auto furniture = [&](const fz_rect& r) {
        if (r.y1 < page.y0 + band || r.y0 > page.y1 - band) return true;
        const bool head = r.y0 < first_line + 2 && r.y0 < page.y0 + 0.15f * height(page);
        const bool foot = r.y1 > last_line - 2 && r.y1 > page.y1 - 0.15f * height(page);
        return head || foot;
    };
    std::vector<fz_rect> parts;
    std::vector<bool> part_shaped;
    for (const Drawing& d : drawings) {
        const fz_rect& r = d.box;
        if (fz_is_empty_rect(r) || !fz_is_valid_rect(r) || fz_is_infinite_rect(r)) continue;
        if (width(r) > 0.8f * width(page) && height(r) > 0.5f * height(page)) continue;
        if (width(r) > 0.6f * width(page) && height(r) < 3) continue;
        if (!overlaps(r, page) || furniture(r)) continue;
        parts.push_back(fz_intersect_rect(r, page));
        part_shaped.push_back(d.shaped);
    }
    if (parts.size() > 6000) return {};  // a page of hatching or plots of points: too dense to judge
    std::vector<Found> out;
    for (const fz_rect& cluster : clusters_of(parts, 10)) {
        if (width(cluster) < 60 || height(cluster) < 30) continue;
        if (width(cluster) > 0.95f * width(page) && height(cluster) > 0.9f * height(page)) continue;
        // A diagram curves or runs slanted somewhere (arrow heads included); tables and frames
        // do not.
        int shaped = 0;
        for (size_t i = 0; i < parts.size(); ++i)
            if (part_shaped[i] && fz_contains_rect(cluster, parts[i])) ++shaped;
        if (shaped < 1) continue;
        const fz_rect near_zone = grown(cluster, 8);
        std::vector<size_t> near;
        for (size_t i = 0; i < glyphs.size(); ++i)
            if (overlaps(glyphs[i].box, near_zone) && !furniture(glyphs[i].box)) near.push_back(i);
        if (near.empty() || near.size() > 600) continue;
        fz_rect crop = cluster;
        for (size_t i : near) crop = fz_union_rect(crop, glyphs[i].box);
        crop = fz_intersect_rect(grown(crop, 6), page);
        // No other text in the crop, and no pictures (whose text nobody knows).
        bool clean = true;
        for (size_t i = 0; i < glyphs.size() && clean; ++i)
            if (overlaps(glyphs[i].box, crop) && !std::binary_search(near.begin(), near.end(), i)) clean = false;
        for (const fz_rect& im : images) clean = clean && !overlaps(im, crop);
        if (!clean) continue;
        std::vector<Run> runs = runs_of(glyphs, near);
        // Text lines stacked over each other (paragraphs, tables, code, labels of several lines)
        // are not scored: which of their lines a model lists together is anyone's guess.
        for (size_t i = 0; i < runs.size(); ++i) {
            for (size_t j = 0; j < runs.size(); ++j) {
                if (i == j) continue;
                const fz_rect& a = runs[i].box;
                const fz_rect& b = runs[j].box;
                const float across = std::min(a.x1, b.x1) - std::max(a.x0, b.x0);
                const float gap = std::max(a.y0, b.y0) - std::min(a.y1, b.y1);
                if (across > 0 && gap < 0.5f * std::max(height(a), height(b)) && runs[i].why_not.empty())
                    runs[i].why_not = "stacked";
            }
        }
        // Runs on one baseline less than an em apart are a phrase: a sentence, a caption or a
        // heading beside the drawing means it is not a drawing with labels alone.
        bool prose = false;
        std::vector<size_t> order(runs.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return runs[a].box.x0 < runs[b].box.x0; });
        std::vector<bool> in_phrase(runs.size());
        for (size_t k = 0; k < order.size(); ++k) {
            if (in_phrase[order[k]]) continue;
            std::string phrase = runs[order[k]].text;
            size_t chars = runs[order[k]].glyphs.size();
            fz_rect end = runs[order[k]].box;
            const float em = height(end);
            for (size_t m = k + 1; m < order.size(); ++m) {
                const Run& next = runs[order[m]];
                if (in_phrase[order[m]] || std::abs(next.box.y1 - end.y1) > 0.2f * em ||
                    std::abs(height(next.box) - em) > 0.3f * em)
                    continue;
                const float gap = next.box.x0 - end.x1;
                if (gap < 0 || gap > em) continue;
                in_phrase[order[m]] = true;
                phrase += " " + next.text;
                chars += next.glyphs.size();
                end = next.box;
            }
            if (chars > MAX_LABEL_CHARS || uni::split_ws(phrase).size() > MAX_LABEL_WORDS || caption_like(phrase))
                prose = true;
        }
        size_t label_chars = 0, other_chars = 0;
        int labels = 0;
        for (Run& r : runs) {
            const size_t chars = r.glyphs.size();
            if (r.why_not.empty()) r.why_not = glyph_trouble(glyphs, r);
            if (r.why_not.empty() && _norm(r.text).empty()) r.why_not = "no letters";
            (r.why_not.empty() ? label_chars : other_chars) += chars;
            if (r.why_not.empty()) ++labels;
        }
        if (prose || labels < 3 || labels > 40 || other_chars > label_chars) continue;
        out.push_back({crop, std::move(runs)});
    }
    // Figures whose crops overlap are one drawing seen twice, or two too close to tell apart.
    std::vector<Found> kept;
    for (size_t i = 0; i < out.size(); ++i) {
        bool alone = true;
        for (size_t j = 0; j < out.size(); ++j) alone = alone && (i == j || !overlaps(out[i].crop, out[j].crop));
        if (alone) kept.push_back(std::move(out[i]));
    }
    return kept;
}

// ---- Rendering and truth ---------------------------------------------------------------------------

struct Rendered {
    int w = 0, h = 0;
    std::vector<std::uint8_t> with_text, without_text;  // RGB rows
};

// Renders the crop of the display list at SCALE, with and without its text, into `out`; writes
// the first as a PNG file when `png` is given. False when MuPDF fails.
bool render_crop(fz_context* ctx, fz_display_list* list, const fz_rect& crop, const char* png, Rendered& out) {
    const fz_matrix ctm = fz_scale(SCALE, SCALE);
    const fz_irect area = fz_round_rect(fz_transform_rect(crop, ctm));
    fz_pixmap* pix[2] = {nullptr, nullptr};
    fz_device* draw = nullptr;
    fz_device* textless = nullptr;
    bool ok = true;
    fz_var(pix);
    fz_var(draw);
    fz_var(textless);
    fz_var(ok);
    fz_try(ctx) {
        for (int k = 0; k < 2; ++k) {
            pix[k] = fz_new_pixmap_with_bbox(ctx, fz_device_rgb(ctx), area, nullptr, 0);
            fz_clear_pixmap_with_value(ctx, pix[k], 255);
            draw = fz_new_draw_device(ctx, fz_identity, pix[k]);
            fz_device* dev = draw;
            if (k == 1) dev = textless = new_textless(ctx, draw);
            fz_run_display_list(ctx, list, dev, ctm, fz_transform_rect(crop, ctm), nullptr);
            if (textless) fz_close_device(ctx, textless);
            fz_close_device(ctx, draw);
            fz_drop_device(ctx, textless);
            textless = nullptr;
            fz_drop_device(ctx, draw);
            draw = nullptr;
        }
        if (png) fz_save_pixmap_as_png(ctx, pix[0], png);
    }
    fz_always(ctx) {
        fz_drop_device(ctx, textless);
        fz_drop_device(ctx, draw);
    }
    fz_catch(ctx) { ok = false; }
    if (ok) {
        out.w = fz_pixmap_width(ctx, pix[0]);
        out.h = fz_pixmap_height(ctx, pix[0]);
        for (int k = 0; k < 2; ++k) {
            std::vector<std::uint8_t>& dst = k == 0 ? out.with_text : out.without_text;
            dst.resize(static_cast<size_t>(out.w) * out.h * 3);
            const unsigned char* s = fz_pixmap_samples(ctx, pix[k]);
            const std::ptrdiff_t stride = fz_pixmap_stride(ctx, pix[k]);
            for (int y = 0; y < out.h; ++y) std::memcpy(&dst[static_cast<size_t>(y) * out.w * 3], s + y * stride, static_cast<size_t>(out.w) * 3);
        }
    }
    fz_drop_pixmap(ctx, pix[0]);
    fz_drop_pixmap(ctx, pix[1]);
    return ok;
}

int luma(const std::uint8_t* p) { return (299 * p[0] + 587 * p[1] + 114 * p[2] + 500) / 1000; }

// The ink of a run: the pixels inside its text box (two pixels around it, but not inside another
// run's box) that differ between the two renders by at least half the largest difference there,
// which is a glyph's edge covered at least half. Nothing when the text does not show.
std::optional<PixelBox> ink_of(const Rendered& r, const PixelBox& box, const std::vector<PixelBox>& others,
                               int* ground, int* ink) {
    const PixelBox area{std::max(0, box.x0 - 2), std::max(0, box.y0 - 2), std::min(r.w, box.x1 + 2),
                        std::min(r.h, box.y1 + 2)};
    auto inside_other = [&](int x, int y) {
        return std::any_of(others.begin(), others.end(),
                           [&](const PixelBox& o) { return x >= o.x0 && x < o.x1 && y >= o.y0 && y < o.y1; });
    };
    auto diff = [&](int x, int y) {
        const size_t i = (static_cast<size_t>(y) * r.w + x) * 3;
        int d = 0;
        for (int k = 0; k < 3; ++k) d = std::max(d, std::abs(int(r.with_text[i + k]) - int(r.without_text[i + k])));
        return d;
    };
    int most = 0;
    for (int y = area.y0; y < area.y1; ++y)
        for (int x = area.x0; x < area.x1; ++x)
            if (!inside_other(x, y)) most = std::max(most, diff(x, y));
    if (most < 40) return std::nullopt;
    PixelBox out{area.x1, area.y1, area.x0, area.y0};
    long ink_sum = 0, n_ink = 0;
    std::vector<int> grounds;
    for (int y = area.y0; y < area.y1; ++y) {
        for (int x = area.x0; x < area.x1; ++x) {
            if (inside_other(x, y)) continue;
            const size_t i = (static_cast<size_t>(y) * r.w + x) * 3;
            grounds.push_back(luma(&r.without_text[i]));
            if (2 * diff(x, y) < most) continue;
            out = {std::min(out.x0, x), std::min(out.y0, y), std::max(out.x1, x + 1), std::max(out.y1, y + 1)};
            if (diff(x, y) == most || 4 * diff(x, y) >= 3 * most) {
                ink_sum += luma(&r.with_text[i]);
                ++n_ink;
            }
        }
    }
    std::nth_element(grounds.begin(), grounds.begin() + static_cast<std::ptrdiff_t>(grounds.size() / 2), grounds.end());
    *ground = grounds[grounds.size() / 2];
    *ink = n_ink ? static_cast<int>(ink_sum / n_ink) : 0;
    return out;
}

// What sort of label a run is, for the report: the hardest thing about it first.
std::string kind_of(const Run& run, const PixelBox& ink_box, int ground, int ink) {
    const std::string font = upper(run.font);
    if (ink > ground + 40) return "light on dark";
    if (ground < 235) return "on a fill";
    if (ink_box.y1 - ink_box.y0 <= 10) return "6-10 px";
    if (font.find("CMTT") != std::string::npos || font.find("MONO") != std::string::npos ||
        font.find("COURIER") != std::string::npos || font.find("TYPEWRITER") != std::string::npos ||
        font.find("CMSLTT") != std::string::npos || font.find("CMITT") != std::string::npos)
        return "typewriter";
    if (font.find("CSC") != std::string::npos || font.find("CAPS") != std::string::npos) return "small caps";
    bool greek = false, symbols = false;
    for (char32_t c : uni::to_u32(run.text)) {
        greek = greek || (c >= 0x370 && c <= 0x3FF);
        symbols = symbols || (!uni::is_alnum(c) && c != U' ');
    }
    if (greek || font.find("CMMI") != std::string::npos || font.find("MATHITALIC") != std::string::npos)
        return "math or Greek";
    if (symbols) return "punctuated";
    return "plain";
}

// ---- The set ---------------------------------------------------------------------------------------

struct Options {
    std::string part = "held-out";  // tuning, held-out, independent, all
    int per_package = 24;
    bool verbose = false, list = false;
    std::string trace;
    fs::path dir;
};

// The figure's part: "independent" for the independent package, else "held-out" or "tuning" by
// the hash of its place.
std::string part_of(const std::string& package, const std::string& id) {
    if (package == INDEPENDENT_PACKAGE) return "independent";
    return fnv1a(id) % 2 == 1 ? "held-out" : "tuning";
}

bool wanted(const Options& o, const std::string& part) { return o.part == "all" || o.part == part; }

void quiet(void*, const char*) {}

// Opens a PDF; its pages go to `pages` (none when it cannot be read or needs a password).
fz_document* open_pdf(fz_context* ctx, const fs::path& pdf, int* pages) {
    fz_document* doc = nullptr;
    fz_var(doc);
    *pages = 0;
    fz_try(ctx) {
        doc = fz_open_document(ctx, pdf.c_str());
        if (!fz_needs_password(ctx, doc)) *pages = fz_count_pages(ctx, doc);
    }
    fz_catch(ctx) { *pages = 0; }
    return doc;
}

// The display list of a page (0-based), its bounds, its text and the boxes of its drawings and
// images. False when MuPDF cannot read it; what it gave is still the caller's to drop.
bool read_page(fz_context* ctx, fz_document* doc, int index, std::vector<Drawing>* drawings,
               std::vector<fz_rect>* images, fz_rect* bounds, fz_display_list** list, fz_stext_page** text) {
    fz_page* page = nullptr;
    fz_device* dev = nullptr;
    bool ok = true;
    fz_var(page);
    fz_var(dev);
    fz_var(ok);
    fz_try(ctx) {
        page = fz_load_page(ctx, doc, index);
        *bounds = fz_bound_page(ctx, page);
        *list = fz_new_display_list_from_page(ctx, page);
        dev = new_collector(ctx, drawings, images);
        fz_run_display_list(ctx, *list, dev, fz_identity, fz_infinite_rect, nullptr);
        fz_close_device(ctx, dev);
        fz_stext_options opts{};
        *text = fz_new_stext_page_from_display_list(ctx, *list, &opts);
    }
    fz_always(ctx) {
        fz_drop_device(ctx, dev);
        fz_drop_page(ctx, page);
    }
    fz_catch(ctx) { ok = false; }
    return ok;
}

// Takes the figures of one package, in order, until `quota` have been found, and hands each one
// that belongs to a wanted part to `use`.
template <class Use>
int collect_package(fz_context* ctx, const std::string& package, const Options& o, std::set<std::string>& seen,
                    Use&& use) {
    int found = 0;
    for (const fs::path& pdf : package_pdfs(package)) {
        if (found >= o.per_package) break;
        int pages = 0;
        fz_document* doc = open_pdf(ctx, pdf, &pages);
        int in_pdf = 0;
        const int look = std::min(pages, MAX_PAGES_PER_PDF);
        for (int k = 0; k < look && in_pdf < MAX_FIGURES_PER_PDF && found < o.per_package; ++k) {
            const int index = static_cast<int>(static_cast<long>(k) * pages / look);
            std::vector<Drawing> drawings;
            std::vector<fz_rect> images;
            fz_rect bounds = fz_empty_rect;
            fz_display_list* list = nullptr;
            fz_stext_page* text = nullptr;
            const bool ok = read_page(ctx, doc, index, &drawings, &images, &bounds, &list, &text);
            if (ok) {
                const std::vector<Glyph> glyphs = glyphs_of(ctx, text);
                int on_page = 0;
                for (Found& f : figures_on_page(bounds, drawings, images, glyphs)) {
                    if (in_pdf >= MAX_FIGURES_PER_PDF || found >= o.per_package) break;
                    // The same drawing in two manuals (a translation, a reprint) counts once.
                    std::string signature;
                    for (const Run& r : f.runs) signature += r.text + "\x1f";
                    if (!seen.insert(signature).second) continue;
                    const std::string id = package + ":" + pdf.filename().string() + "#" + std::to_string(index + 1) +
                                           "." + std::to_string(on_page + 1);
                    const std::string name =
                        uni::prefix(pdf.stem().string(), 24) + "-p" + std::to_string(index + 1) + "-" + std::to_string(on_page + 1);
                    const std::string part = part_of(package, id);
                    const fs::path file = o.dir / (name + ".png");
                    Rendered r;
                    if (!render_crop(ctx, list, f.crop, wanted(o, part) ? file.c_str() : nullptr, r)) continue;
                    // Text boxes in pixels of the crop.
                    const fz_matrix ctm = fz_scale(SCALE, SCALE);
                    const fz_irect origin = fz_round_rect(fz_transform_rect(f.crop, ctm));
                    std::vector<PixelBox> boxes;
                    for (const Run& run : f.runs) {
                        const fz_irect b = fz_round_rect(fz_transform_rect(run.box, ctm));
                        boxes.push_back({b.x0 - origin.x0, b.y0 - origin.y0, b.x1 - origin.x0, b.y1 - origin.y0});
                    }
                    Figure fig;
                    fig.file = file;
                    fig.name = name;
                    fig.group = package;
                    fig.w = r.w;
                    fig.h = r.h;
                    for (size_t i = 0; i < f.runs.size(); ++i) {
                        std::vector<PixelBox> others = boxes;
                        others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
                        int ground = 255, ink = 0;
                        const std::optional<PixelBox> b = ink_of(r, boxes[i], others, &ground, &ink);
                        if (!b) continue;  // hidden under a drawing, or drawn in the ground's colour
                        if (!f.runs[i].why_not.empty() || b->x1 - b->x0 < 2 || b->y1 - b->y0 < 3) {
                            fig.other_text.push_back(*b);
                            continue;
                        }
                        fig.labels.push_back({f.runs[i].text, *b, kind_of(f.runs[i], *b, ground, ink)});
                    }
                    if (fig.labels.size() < 3) {
                        if (wanted(o, part)) fs::remove(file);
                        continue;
                    }
                    std::mt19937 rng(static_cast<std::uint32_t>(fnv1a(id)));
                    fig.model = occlusion_bench::jittered_model(fig.labels, fig.w, fig.h, rng);
                    ++found;
                    ++in_pdf;
                    ++on_page;
                    if (wanted(o, part)) use(fig, part);
                }
            }
            fz_drop_stext_page(ctx, text);
            fz_drop_display_list(ctx, list);
        }
        fz_drop_document(ctx, doc);
    }
    return found;
}

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    fs::path keep;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--part" && i + 1 < argc) o.part = argv[++i];
        else if (a == "--per-package" && i + 1 < argc) o.per_package = std::atoi(argv[++i]);
        else if (a == "--keep" && i + 1 < argc) keep = argv[++i];
        else if (a == "--verbose") o.verbose = true;
        else if (a == "--list") o.list = true;
        else if (a == "--trace" && i + 1 < argc) o.trace = argv[++i];
        else {
            std::cerr << "usage: bench_occlusion_real [--part tuning|held-out|independent|all] [--per-package N]\n"
                         "                            [--keep DIR] [--verbose] [--list] [--trace NAME]\n";
            return 2;
        }
    }
    if (o.part != "tuning" && o.part != "held-out" && o.part != "independent" && o.part != "all") {
        std::cerr << "--part is one of tuning, held-out, independent, all\n";
        return 2;
    }
    std::vector<std::string> packages;
    if (o.part != "independent") packages = TUNING_PACKAGES;
    if (o.part == "independent" || o.part == "all") packages.push_back(INDEPENDENT_PACKAGE);
    bool missing = false;
    for (const std::string& p : packages) missing = !have_package(p) || missing;
    if (missing) return 1;

    media::ensure_vips();
    vips_cache_set_max(0);
    o.dir = keep.empty() ? make_private_temp_dir("bench-occlusion-real-") : keep;
    fs::create_directories(o.dir);
    setenv("TMPDIR", o.dir.c_str(), 1);  // zoomed crops go into folders of their own: keep them here

    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (!ctx) return 1;
    fz_register_document_handlers(ctx);
    fz_set_warning_callback(ctx, quiet, nullptr);
    fz_set_error_callback(ctx, quiet, nullptr);

    std::map<std::string, Score> scores;  // by part
    std::set<std::string> seen;
    bool traced = false;
    const auto t_all = std::chrono::steady_clock::now();
    for (const std::string& package : packages) {
        const int n = collect_package(ctx, package, o, seen, [&](Figure& f, const std::string& part) {
            if (o.list) {
                std::printf("%-12s %-24s %-44s %4d x %-4d %2zu labels:", part.c_str(), package.c_str(), f.name.c_str(),
                            f.w, f.h, f.labels.size());
                for (const Label& l : f.labels) std::printf(" \"%s\"", l.text.c_str());
                std::printf("\n");
                return;
            }
            if (!o.trace.empty() && f.name != o.trace) return;
            Score& s = scores[part];
            auto t0 = std::chrono::steady_clock::now();
            const std::vector<OcrBox> ocr = vision_boxes(f.file);
            s.ocr_ms += ms_since(t0);
            t0 = std::chrono::steady_clock::now();
            const std::vector<Placed> masks = place_masks(f.file, f.model, ocr);
            s.place_ms += ms_since(t0);
            occlusion_bench::score(f, masks, s);
            if (f.name == o.trace) {
                occlusion_bench::trace(f, ocr, masks);
                traced = true;
            }
            if (o.verbose) occlusion_bench::draw_overlay(f, masks, o.dir / ("overlay-" + f.name + ".png"));
            if (keep.empty() && !o.verbose) fs::remove(f.file);
        });
        if (n < o.per_package)
            std::fprintf(stderr, "%s: %d figures found of the %d asked for\n", package.c_str(), n, o.per_package);
    }
    fz_drop_context(ctx);
    if (!o.list) {
        if (!o.trace.empty() && !traced) std::fprintf(stderr, "no figure named %s in part %s\n", o.trace.c_str(), o.part.c_str());
        for (const auto& [part, s] : scores)
            occlusion_bench::report("Real figures, " + part + " part", s, "by source package", o.verbose);
        std::printf("whole run: %.0f s\n", ms_since(t_all) / 1000);
    }
    if (keep.empty()) fs::remove_all(o.dir);
    return 0;
}
