// Mask placement: recognizer boxes that match a model label, fallbacks for the labels they miss,
// growth over whole words, merging of stacked lines, removal of duplicates, reading order.

#include "vorn/occlusion/place.hpp"

#include "vorn/occlusion/place_internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "vorn/base/error.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/media/vips.hpp"

namespace vorn {

namespace {

double width_of(const Box& b) { return b[2] - b[0]; }
double height_of(const Box& b) { return b[3] - b[1]; }
double area_of(const Box& b) { return width_of(b) * height_of(b); }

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
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", x);
    return std::strtod(buf, nullptr);
}

void set_box(Placed& p, const Box& b) {
    p.left = b[0];
    p.top = b[1];
    p.right = b[2];
    p.bottom = b[3];
}

std::vector<Box> boxes_of(const std::vector<Placed>& placed) {
    std::vector<Box> out;
    out.reserve(placed.size());
    for (const Placed& p : placed) out.push_back(p.box());
    return out;
}

// What lies beside `part`, the label's share of a read's box `whole`, on the sides where the read
// holds more, as high as `whole` and on to the image's edge: the letters or marks read there, and
// the strokes they belong to, are not the label's.
std::vector<Box> beside_part(const Box& whole, const Box& part) {
    std::vector<Box> out;
    if (part[0] > whole[0]) out.push_back({0, whole[1], part[0], whole[3]});
    if (part[2] < whole[2]) out.push_back({part[2], whole[1], 1, whole[3]});
    return out;
}

// Sort keys stay a strict order even for boxes whose arithmetic gave NaN (infinite model
// coordinates): such keys sort as the smallest value.
double sort_key(double x) { return std::isnan(x) ? -HUGE_VAL : x; }

// The boxes top to bottom, then left to right (boxes with NaN coordinates first), as merging visits them.
std::vector<const Placed*> reading_order(const std::vector<Placed>& placed) {
    std::vector<const Placed*> order;
    order.reserve(placed.size());
    for (const Placed& p : placed) order.push_back(&p);
    std::stable_sort(order.begin(), order.end(), [](const Placed* a, const Placed* b) {
        if (sort_key(a->top) != sort_key(b->top)) return sort_key(a->top) < sort_key(b->top);
        return sort_key(a->left) < sort_key(b->left);
    });
    return order;
}

}  // namespace

std::string _norm(std::string_view s) {
    std::u32string out;
    for (char32_t c : uni::to_u32(uni::lower(s)))
        if (uni::is_alnum(c)) out.push_back(c);
    return uni::to_utf8(out);
}

bool _match(std::string_view a, std::string_view b) {
    const std::string na = _norm(a);
    const std::string nb = _norm(b);
    if (na.empty() || nb.empty()) return false;
    if (na == nb) return true;
    const bool a_shorter = uni::length(na) < uni::length(nb);
    const std::string& shorter = a_shorter ? na : nb;
    const std::string& longer = a_shorter ? nb : na;
    if (longer.find(shorter) == std::string::npos) return false;
    const size_t n = uni::length(shorter);
    if (n >= 3) return true;
    // One or two characters are found inside many words of a title or caption: they stand for a
    // longer text only when it is a single word at most one character longer, a partial read
    // such as "LA" of "LAD".
    const std::string_view longer_text = a_shorter ? b : a;
    return uni::length(longer) <= n + 1 && uni::split_ws(longer_text).size() == 1;
}

double _iou(const Box& a, const Box& b) {
    const double i = overlap_x(a, b) * overlap_y(a, b);
    return i / (area_of(a) + area_of(b) - i + 1e-9);
}

bool _contains(const Box& outer, const Box& inner, double tol) {
    const double i = overlap_x(outer, inner) * overlap_y(outer, inner);
    if (i / std::max(1e-9, area_of(inner)) > 1 - tol) return true;
    const double cx = (inner[0] + inner[2]) / 2;
    const double cy = (inner[1] + inner[3]) / 2;
    return outer[0] <= cx && cx <= outer[2] && outer[1] <= cy && cy <= outer[3];
}

std::vector<Placed> merge_stacked(const std::vector<Placed>& placed) {
    const std::vector<const Placed*> order = reading_order(placed);

    std::vector<Placed> out;
    for (const Placed* p : order) {
        const double pw = p->right - p->left;
        const double ph = p->bottom - p->top;
        Placed* into = nullptr;
        for (Placed& k : out) {
            const double kw = k.right - k.left;
            const double kh = k.bottom - k.top;
            const double across = std::min(k.right, p->right) - std::max(k.left, p->left);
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
        into->label = uni::trim(into->label + " " + p->label);
        into->left = std::min(into->left, p->left);
        into->right = std::max(into->right, p->right);
        into->bottom = std::max(into->bottom, p->bottom);
    }
    return out;
}

vips::VImage load_rgb(const std::filesystem::path& image) {
    media::ensure_vips();
    media::refuse_runaway_gif(image);
    try {
        vips::VImage im = vips::VImage::new_from_file(image.c_str());
        if (im.has_alpha()) im = im.extract_band(0, vips::VImage::option()->set("n", im.bands() - 1));
        if (im.interpretation() != VIPS_INTERPRETATION_sRGB || im.format() != VIPS_FORMAT_UCHAR ||
            im.bands() != 3) {
            im = im.colourspace(VIPS_INTERPRETATION_sRGB,
                                vips::VImage::option()->set("source_space", im.guess_interpretation()));
        }
        if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);
        if (im.bands() > 3) im = im.extract_band(0, vips::VImage::option()->set("n", 3));
        if (im.bands() != 3) throw Error("ImageError", "cannot convert image to RGB: " + image.string());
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
        const unsigned r = data[3 * i], gr = data[3 * i + 1], b = data[3 * i + 2];
        g.pixels[i] = static_cast<std::uint8_t>((299 * r + 587 * gr + 114 * b + 500) / 1000);
    }
    g_free(data);
    return g;
}

namespace occlusion {

bool one_edit_apart(std::string_view a, std::string_view b) {
    const std::u32string x = uni::to_u32(a), y = uni::to_u32(b);
    const std::u32string& s = x.size() <= y.size() ? x : y;  // the shorter
    const std::u32string& l = x.size() <= y.size() ? y : x;
    if (l.size() - s.size() > 1) return false;
    size_t i = 0;
    while (i < s.size() && s[i] == l[i]) ++i;
    if (i == s.size()) return true;  // equal, or one character added at the end
    if (s.size() == l.size()) return s.compare(i + 1, std::u32string::npos, l, i + 1, std::u32string::npos) == 0;
    return s.compare(i, std::u32string::npos, l, i + 1, std::u32string::npos) == 0;
}

bool stacked_lines(const Placed& k, const Placed& p) {
    const double kw = k.right - k.left, pw = p.right - p.left;
    const double kh = k.bottom - k.top, ph = p.bottom - p.top;
    const double across = std::min(k.right, p.right) - std::max(k.left, p.left);
    if (!(across > 0.4 * std::min(kw, pw))) return false;
    const double gap = p.top - k.bottom;
    const double taller = std::max(kh, ph);
    if (!(gap >= 0 && gap <= 1.2 * taller)) return false;
    return std::abs(kh - ph) <= 0.6 * taller;
}

}  // namespace occlusion

namespace {

// The forms of the model's labels, for the comparisons of placement.
struct LabelForms {
    std::vector<std::string> forms;
    explicit LabelForms(const std::vector<ModelLabel>& labels) {
        for (const ModelLabel& m : labels) forms.push_back(_norm(m.text));
    }
    // Some model label holds the form `f` (of at least three characters, or equal to the label).
    bool part_of_one(const std::string& f) const {
        if (f.empty()) return false;
        return std::any_of(forms.begin(), forms.end(), [&](const std::string& m) {
            return m == f || (uni::length(f) >= 3 && m.find(f) != std::string::npos);
        });
    }
    // The first model label whose form of at least five characters the form `f` misreads by one
    // character (added, left out or replaced: "Tleum" for "Ileum").
    std::optional<size_t> misread_of(const std::string& f) const {
        if (f.empty()) return std::nullopt;
        for (size_t i = 0; i < forms.size(); ++i)
            if (uni::length(forms[i]) >= 5 && occlusion::one_edit_apart(f, forms[i])) return i;
        return std::nullopt;
    }
    bool equals_one(const std::string& f) const {
        return !f.empty() && std::find(forms.begin(), forms.end(), f) != forms.end();
    }
};

// Joins records that stand side by side on one line, a word's space or so apart, when together
// they are (part of) one model label: the words of "Left atrium" read as two boxes give one. The
// space between two records is measured in pixels of the image, `width` x `height` (boxes are
// fractions of each side, and a figure is seldom square).
std::vector<Placed> join_words(std::vector<Placed> recs, const LabelForms& labels, int width, int height) {
    bool joined = true;
    while (joined) {
        joined = false;
        std::stable_sort(recs.begin(), recs.end(), [](const Placed& a, const Placed& b) {
            return sort_key(a.left) < sort_key(b.left);
        });
        for (size_t i = 0; i < recs.size() && !joined; ++i) {
            for (size_t j = 0; j < recs.size() && !joined; ++j) {
                if (i == j) continue;
                Placed& a = recs[i];
                const Placed& b = recs[j];
                const Box ab = a.box(), bb = b.box();
                const double h = std::max(height_of(ab), height_of(bb)) * height;
                if (!(overlap_y(ab, bb) >= 0.5 * std::min(height_of(ab), height_of(bb)))) continue;
                const double gap = (b.left - a.right) * width;
                if (!(gap >= -0.2 * h && gap <= 1.2 * h)) continue;
                if (labels.equals_one(_norm(a.label)) || labels.equals_one(_norm(b.label))) continue;
                if (!labels.part_of_one(_norm(a.label + b.label))) continue;
                a.label = uni::trim(a.label + " " + b.label);
                a.left = std::min(a.left, b.left);
                a.top = std::min(a.top, b.top);
                a.right = std::max(a.right, b.right);
                a.bottom = std::max(a.bottom, b.bottom);
                recs.erase(recs.begin() + static_cast<std::ptrdiff_t>(j));
                joined = true;
            }
        }
    }
    return recs;
}

// merge_stacked, with one more condition: lines are joined only when together they are (part
// of) one model label, which lets the space between them be a little wider. A column of separate
// labels set a line apart stays separate.
std::vector<Placed> merge_label_lines(const std::vector<Placed>& placed, const LabelForms& labels) {
    const std::vector<const Placed*> order = reading_order(placed);
    std::vector<Placed> out;
    for (const Placed* p : order) {
        Placed* into = nullptr;
        for (Placed& k : out) {
            if (!occlusion::stacked_lines(k, *p)) continue;
            const std::string joined = uni::trim(k.label + " " + p->label);
            if (!labels.part_of_one(_norm(joined))) continue;
            into = &k;
            k.label = joined;
            k.left = std::min(k.left, p->left);
            k.right = std::max(k.right, p->right);
            k.bottom = std::max(k.bottom, p->bottom);
            break;
        }
        if (into == nullptr) out.push_back(*p);
    }
    return out;
}

}  // namespace

std::vector<Placed> place_masks(const std::filesystem::path& image,
                                const std::vector<ModelLabel>& model_labels,
                                const std::optional<std::vector<OcrBox>>& ocr) {
    for (const ModelLabel& m : model_labels) {
        if (m.box.size() != 4)
            throw Error("ValueError", "the box of label \"" + m.text + "\" does not hold four numbers");
    }
    auto model_box = [](const ModelLabel& m) { return Box{m.box[0], m.box[1], m.box[2], m.box[3]}; };

    // The image is decoded once; the grey copy serves recognition, zooms and ink alike.
    const GrayImage gray = gray_of(load_rgb(image));
    const LabelForms forms(model_labels);

    std::vector<Placed> recognized;
    for (const OcrBox& o : ocr ? *ocr : occlusion::recognize_gray(gray, occlusion::recognition_scale(gray.width, gray.height)))
        recognized.push_back({o.text, o.left, o.top, o.right, o.bottom, std::string(SOURCE_OCR)});

    // A recognized text names a label only near where the model saw that label: the same digit
    // or letter elsewhere is another label, a tick of an axis or text the model left out.
    auto near_model = [&](const Placed& p, const ModelLabel& m) {
        const Box b = model_box(m);
        const double w = std::abs(b[2] - b[0]), h = std::abs(b[3] - b[1]);
        const Box grown{std::min(b[0], b[2]) - w, std::min(b[1], b[3]) - h, std::max(b[0], b[2]) + w,
                        std::max(b[1], b[3]) + h};
        return overlap_x(grown, p.box()) > 0 && overlap_y(grown, p.box()) > 0;
    };
    // Recognizer boxes that read a model label exactly are already tight around its letters,
    // but not around its symbols (the + of "K+"), which they leave out with the strokes.
    auto has_symbols = [](std::string_view text) {
        for (char32_t c : uni::to_u32(text))
            if (!uni::is_alnum(c) && c != U' ') return true;
        return false;
    };
    // The label's share `part` of a read `whole` that holds more than the label, fitted to its
    // type. A run of more glyphs than the label has characters also took in what the read held
    // beside the label (a dot of the drawing read as a letter): the type is fitted again without
    // the ink of the shares beside it.
    auto fit_share = [&](const Box& whole, const Box& part, std::string_view label) {
        int glyphs = 0;
        std::optional<Box> fitted = occlusion::fit_type_ink(gray, part, label, {}, &glyphs);
        const std::u32string text = uni::to_u32(label);
        const auto chars = std::count_if(text.begin(), text.end(), [](char32_t c) { return !uni::is_space(c); });
        if (fitted && glyphs > chars)
            if (auto again = occlusion::fit_type_ink(gray, part, label, beside_part(whole, part))) fitted = again;
        return fitted;
    };
    std::vector<Placed> placed;
    std::vector<bool> exact;        // the box is the label's, not to be grown
    std::vector<std::string> named;  // the model's text of the label a box is for
    std::vector<std::string> reads;  // what the recognizer read there (the model's text if nothing)
    for (Placed& p : merge_label_lines(join_words(std::move(recognized), forms, gray.width, gray.height), forms)) {
        const auto by = std::find_if(model_labels.begin(), model_labels.end(),
                                     [&](const ModelLabel& m) { return _match(p.label, m.text) && near_model(p, m); });
        size_t misread = model_labels.size();  // the label a misread names, if no label is read
        if (by == model_labels.end()) {
            const std::optional<size_t> i = forms.misread_of(_norm(p.label));
            if (!i || !near_model(p, model_labels[*i])) continue;
            misread = *i;
        }
        // The recognizer's box may cut a letter of the label it read (a capital beside a
        // subscript, the first letter of a word).
        const Box read_box = p.box();
        set_box(p, occlusion::take_in_cut_letters(gray, read_box));
        if (by != model_labels.end()) {
            const std::string read = _norm(p.label), want = _norm(by->text);
            bool cut = false;
            // A read of more letters than the label is another word that holds its letters, or
            // a stroke beside the label read as a letter or two.
            if (read.size() > want.size() && read.find(want) != std::string::npos &&
                uni::length(read) - uni::length(want) > std::max<size_t>(1, uni::length(want) / 3))
                continue;
            // The mask leaves out what the read holds beyond the label (strokes read as letters
            // or marks).
            if (const Box part = occlusion::part_of_read(read_box, by->text, p.label); part != read_box) {
                const auto fitted = fit_share(read_box, part, by->text);
                const Box cut_box = fitted && _contains(read_box, *fitted) ? *fitted : part;
                // The label's share of a read of more than it is a guess by the characters'
                // places: far from where the model saw the label, or of another size, it holds
                // something else (the read took a shape beside the label for its letters).
                if (occlusion::disagreement(model_box(*by), cut_box, 1.5 / gray.width, 1.5 / gray.height) > 1.0) continue;
                set_box(p, cut_box);
                p.label = by->text;
                cut = true;
            }
            // A short label may be held only in part (a capital left out beside its index).
            if (_norm(p.label) == want) set_box(p, occlusion::take_in_missing_letters(gray, p.box(), by->text));
            exact.push_back(cut || (read == want && !has_symbols(by->text)));
            named.push_back(by->text);
            reads.push_back(cut ? by->text : p.label);
            placed.push_back(std::move(p));
        } else {
            // A misread of one character in a longer label still names it; the mask carries the
            // label as the model wrote it.
            p.label = model_labels[misread].text;
            exact.push_back(false);
            named.push_back(p.label);
            reads.push_back(p.label);
            placed.push_back(std::move(p));
        }
    }

    // A label is covered by a box that overlaps its rough box, or by a recognized text that
    // names all of it near where the model saw it (one line of a label set over two leaves the
    // label to be read again, whole).
    auto covered = [&](const ModelLabel& m, const std::vector<Placed>& list) {
        const Box box = model_box(m);
        const std::string want = _norm(m.text);
        return std::any_of(list.begin(), list.end(), [&](const Placed& p) {
            const Box pb = p.box();
            if (_iou(box, pb) >= 0.2 || _contains(pb, box) || _contains(box, pb)) return true;
            return p.source == SOURCE_OCR && near_model(p, m) && _match(p.label, m.text) &&
                   _norm(p.label).find(want) != std::string::npos;
        });
    };
    // Zoomed re-recognition of the labels the recognizer boxes leave uncovered, two at a time.
    std::vector<std::optional<OcrBox>> zoomed(model_labels.size());
    std::vector<char> zoom_cut(model_labels.size());
    {
        std::vector<size_t> todo;
        for (size_t i = 0; i < model_labels.size(); ++i)
            if (!covered(model_labels[i], placed)) todo.push_back(i);
        occlusion::run_both_cores(todo.size(), [&](size_t k) {
            const size_t i = todo[k];
            const ModelLabel& m = model_labels[i];
            std::optional<OcrBox> read = occlusion::zoom_read(gray, m.text, model_box(m));
            if (!read) return;
            const Box whole{read->left, read->top, read->right, read->bottom};
            Box box = whole;
            bool cut = false;
            if (const Box part = occlusion::part_of_read(whole, m.text, read->text); part != whole) {
                // A read that holds more than the label (a neighbour's text, strokes read as
                // letters or marks) is cut to the label's share and fitted to its type there.
                box = part;
                if (auto t = fit_share(whole, part, m.text); t && _contains(whole, *t)) box = *t;
                cut = true;
            }
            // The read, or the label's share of it, may hold strokes of the drawing above or below
            // its letters (the side of a frame, a tree's edge leaving it).
            box = occlusion::drop_ink_off_its_line(gray, box, m.text);
            if (cut || _norm(read->text) == _norm(m.text)) box = occlusion::take_in_missing_letters(gray, box, m.text);
            // A read far from where the model saw the label, or of another size, is other text.
            if (occlusion::disagreement(model_box(m), box, 1.5 / gray.width, 1.5 / gray.height) > 1.0) return;
            // A cut read keeps only the label's own text.
            zoomed[i] = OcrBox{cut ? m.text : read->text, box[0], box[1], box[2], box[3]};
            zoom_cut[i] = cut;
        });
    }

    for (size_t i = 0; i < model_labels.size(); ++i) {
        const ModelLabel& m = model_labels[i];
        const Box box = model_box(m);
        if (covered(m, placed)) continue;
        std::string read = m.text;
        if (const auto& z = zoomed[i]) {
            placed.push_back({m.text, z->left, z->top, z->right, z->bottom, std::string(SOURCE_ZOOMED)});
            if (zoom_cut[i]) {
                // Cut from a longer read: growing would take in what was cut away.
                exact.push_back(true);
                named.push_back(m.text);
                reads.push_back(m.text);
                continue;
            }
            read = z->text;
        } else if (auto k = occlusion::fit_type_ink(gray, box, m.text, boxes_of(placed))) {
            // Already the whole run of the label's letters, on whatever ground.
            placed.push_back({m.text, (*k)[0], (*k)[1], (*k)[2], (*k)[3], std::string(SOURCE_INK)});
            exact.push_back(true);
            named.push_back(m.text);
            reads.push_back(read);
            continue;
        } else {
            placed.push_back({m.text, box[0], box[1], box[2], box[3], std::string(SOURCE_MODEL)});
        }
        exact.push_back(false);
        named.push_back(m.text);
        reads.push_back(read);
    }

    for (size_t i = 0; i < placed.size(); ++i) {
        Placed& p = placed[i];
        if (exact[i] && p.source == SOURCE_INK) {
            std::vector<Box> others;
            for (size_t j = 0; j < placed.size(); ++j)
                if (j != i) others.push_back(placed[j].box());
            set_box(p, occlusion::take_in_other_line(gray, p.box(), p.label, others));
        }
        if (exact[i]) continue;
        // A read of part of the label (the engine left out what follows a mark, "= 01" of
        // "X5X4 = 01") is grown over the rest of it when all of it stands beside the read.
        const Box rest = occlusion::take_in_rest_of_read(gray, p.box(), named[i], reads[i]);
        const bool completed = rest != p.box();
        Box grown = extend_to_word(gray, rest);
        // The recognizer leaves out a label's marks at its ends with the strokes (the minus of -1,
        // the brackets of [+cons]).
        grown = occlusion::take_in_marks(gray, grown, named[i], reads[i]);
        // A fallback, or a read of part of the label, may have found one line of a label set over
        // two.
        const bool part_read = p.source == SOURCE_OCR && _norm(reads[i]).size() < _norm(named[i]).size();
        if (!completed && (part_read || (p.source != SOURCE_OCR && p.source != SOURCE_MODEL))) {
            std::vector<Box> others;
            for (size_t j = 0; j < placed.size(); ++j)
                if (j != i) others.push_back(placed[j].box());
            const Box whole = occlusion::take_in_other_line(gray, grown, named[i], others);
            if (part_read && whole != grown) p.label = named[i];
            grown = whole;
        }
        set_box(p, grown);
    }

    std::vector<Placed> merged = merge_label_lines(placed, forms);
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
        const double ta = sort_key(round2(a.top)), tb = sort_key(round2(b.top));
        if (ta != tb) return ta < tb;
        return sort_key(a.left) < sort_key(b.left);
    });
    return kept;
}

}  // namespace vorn
