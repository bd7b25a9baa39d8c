// The recognizer boxes of a whole image or of a zoomed crop, from the on-device text recognizer.
//
// Placement expects what a platform recognizer gives for a labelled figure: one observation per
// label, its box tight around the text. The engine's text lines differ on figures: a line takes in
// strokes beside the text (a leader line ending at a label is read as dashes or underscores), line
// art is read as short words of stray letters, and labels that sit on one row with a wide space
// between them are read as one line. The boxes are therefore built from the engine's words and
// their characters:
// - dashes, bars, slashes, tildes and quotes at either end of a word (what strokes are read as)
//   are left out of its box;
// - the words of one line form one box as long as the space between neighbours is narrower than
//   0.8 times the taller of the two is high; a wider space starts a new box;
// - a box made only of words of one or two characters that the engine doubts (confidence below
//   0.7, judged on the letters left after trimming) is left out: that is what line art is read
//   as;
// - each box is then measured against the picture: its letters are found as blobs of ink,
//   strokes are left out, and the box is split where its letters are further apart than a letter
//   is high (when it holds a word for each part: one word read across wide spaces stays whole).

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "vorn/base/error.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/media/text_recognizer.hpp"
#include "vorn/media/vips.hpp"
#include "vorn/occlusion/place.hpp"
#include "vorn/occlusion/place_internal.hpp"

namespace vorn {

namespace {

constexpr double MIN_SHORT_CONFIDENCE = 0.7;  // the same for a word of one or two characters
constexpr double MAX_WORD_GAP = 0.8;          // space between words of one label, in word heights

// Whether a character at the end of a word is part of the text rather than a stroke beside it:
// dashes, bars, slashes, tildes, underscores and quotes are what leader lines are read as.
bool keeps_edge(const std::string& symbol) {
    static const std::u32string strokes = U"-\u2010\u2011\u2012\u2013\u2014\u2015_|/\\~'\"`\u2018\u2019\u201c\u201d=\u00ac";
    for (char32_t c : uni::to_u32(symbol))
        if (strokes.find(c) == std::u32string::npos) return true;
    return false;
}

struct Word {
    std::string text;
    double left, top, right, bottom;
    int line;
    bool doubtful = false;
    double height() const { return bottom - top; }
};

// The word with stroke characters trimmed from its ends, or nothing for junk.
std::optional<Word> clean_word(const TextLine& w) {
    Word out{w.text, w.left, w.top, w.right, w.bottom, w.line};
    if (w.symbols.empty()) {
        out.doubtful = uni::length(w.text) <= 2 && w.confidence >= 0 && w.confidence < MIN_SHORT_CONFIDENCE;
        return out;
    }
    size_t first = 0, last = w.symbols.size();
    while (first < last && !keeps_edge(w.symbols[first].text)) ++first;
    while (last > first && !keeps_edge(w.symbols[last - 1].text)) --last;
    if (first == last) return std::nullopt;  // only strokes
    double confidence = w.confidence;
    if (first > 0 || last < w.symbols.size()) {
        // The word's confidence counted the strokes too: judge the letters that remain.
        confidence = 1;
        for (size_t i = first; i < last; ++i) confidence = std::min(confidence, w.symbols[i].confidence);
    }
    // The box of the characters: the word's own box also takes in strokes that touch it.
    out.text.clear();
    out.left = out.top = 1;
    out.right = out.bottom = 0;
    for (size_t i = first; i < last; ++i) {
        const TextSymbol& s = w.symbols[i];
        out.text += s.text;
        out.left = std::min(out.left, s.left);
        out.top = std::min(out.top, s.top);
        out.right = std::max(out.right, s.right);
        out.bottom = std::max(out.bottom, s.bottom);
    }
    // Stray letters read from line art are short words the engine is unsure of; such a word
    // still counts as part of a label when it stands beside other words of one.
    out.doubtful = last - first <= 2 && confidence >= 0 && confidence < MIN_SHORT_CONFIDENCE;
    return out;
}

struct Blob {
    PixelBox box;
    size_t count = 0;
    int width() const { return box.x1 - box.x0; }
    int height() const { return box.y1 - box.y0; }
    double fill() const { return static_cast<double>(count) / (static_cast<double>(width()) * height()); }
};

// Blobs of ink (8-connected) within the pixel rectangle `r` of the image. Ink is whatever lies on
// the far side of the midpoint between the rectangle's darkest and lightest tones (5th and 95th
// percentiles) from its median tone: dark type on a light ground, or light type on a dark one;
// the anti-aliased edges of small type count as ink. A rectangle of nearly one tone has no ink.
std::vector<Blob> ink_blobs(const GrayImage& g, const PixelBox& r) {
    const int w = r.x1 - r.x0, h = r.y1 - r.y0;
    const size_t n = static_cast<size_t>(w) * h;
    std::vector<std::uint8_t> tones(n);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) tones[static_cast<size_t>(y) * w + x] = g.at(r.x0 + x, r.y0 + y);
    std::vector<std::uint8_t> sorted = tones;
    std::sort(sorted.begin(), sorted.end());
    const int low = sorted[n / 20], high = sorted[n - 1 - n / 20], median = sorted[n / 2];
    if (high - low < 40) return {};
    const int mid = (low + high) / 2;
    const bool light_type = median < mid;
    std::vector<std::uint8_t> ink(n), seen(n);
    for (size_t i = 0; i < n; ++i) ink[i] = light_type ? tones[i] > mid : tones[i] < mid;

    std::vector<Blob> blobs;
    std::vector<size_t> queue;
    for (size_t s = 0; s < n; ++s) {
        if (!ink[s] || seen[s]) continue;
        queue.assign(1, s);
        seen[s] = 1;
        int l = w, t = h, rt = -1, b = -1;
        for (size_t q = 0; q < queue.size(); ++q) {
            const size_t i = queue[q];
            const int x = static_cast<int>(i % w), y = static_cast<int>(i / w);
            l = std::min(l, x);
            rt = std::max(rt, x);
            t = std::min(t, y);
            b = std::max(b, y);
            for (int yy = std::max(0, y - 1); yy <= std::min(h - 1, y + 1); ++yy) {
                for (int xx = std::max(0, x - 1); xx <= std::min(w - 1, x + 1); ++xx) {
                    const size_t j = static_cast<size_t>(yy) * w + xx;
                    if (ink[j] && !seen[j]) {
                        seen[j] = 1;
                        queue.push_back(j);
                    }
                }
            }
        }
        blobs.push_back({{r.x0 + l, r.y0 + t, r.x0 + rt + 1, r.y0 + b + 1}, queue.size()});
    }
    return blobs;
}

// A stroke rather than letters, for type about `text_h` pixels high: a blob that fills little of
// its box (a slanted line), or a flat one (a dash, or a piece of a horizontal line).
bool is_stroke(const Blob& b, double text_h) {
    return b.fill() <= 0.2 || (b.width() >= 3 * b.height() && 2 * b.height() <= text_h);
}

// The words of `text` shared out over groups of the given widths in reading order: each cut
// between two groups falls after the word where the text's share of characters (spaces included)
// comes closest to the groups' share of the width; every group gets at least one word. Empty
// when there are fewer words than groups.
std::vector<std::string> share_words(const std::string& text, const std::vector<int>& widths) {
    const std::vector<std::string> words = uni::split_ws(text);
    const size_t n = words.size(), parts = widths.size();
    if (n < parts || parts == 0) return {};
    std::vector<double> upto(n);  // characters up to the end of each word, with the spaces between
    for (size_t i = 0; i < n; ++i) upto[i] = (i ? upto[i - 1] + 1 : 0) + static_cast<double>(uni::length(words[i]));
    double total_w = 0;
    for (int w : widths) total_w += w;
    std::vector<std::string> out(parts);
    size_t first = 0;  // the first word of the current group
    double width = 0;
    for (size_t p = 0; p < parts; ++p) {
        size_t last = n - 1;  // the last group takes every word left
        if (p + 1 < parts) {
            width += widths[p];
            const double target = width / total_w * upto[n - 1];
            last = first;
            for (size_t k = first + 1; k + (parts - 1 - p) < n; ++k)
                if (std::abs(upto[k] - target) < std::abs(upto[last] - target)) last = k;
        }
        for (size_t k = first; k <= last; ++k) out[p] += (k > first ? " " : "") + words[k];
        first = last + 1;
    }
    return out;
}

// The observations of one recognized line: its box tightened to its letters, or several boxes
// when its letters form groups far apart.
void refine_line(const GrayImage& g, const TextLine& line, std::vector<OcrBox>& out) {
    const int W = g.width, H = g.height;
    OcrBox whole{line.text, line.left, line.top, line.right, line.bottom};
    const PixelBox r{std::clamp(static_cast<int>(std::floor(line.left * W)), 0, W),
                     std::clamp(static_cast<int>(std::floor(line.top * H)), 0, H),
                     std::clamp(static_cast<int>(std::ceil(line.right * W)), 0, W),
                     std::clamp(static_cast<int>(std::ceil(line.bottom * H)), 0, H)};
    if (r.x1 - r.x0 <= 2 || r.y1 - r.y0 <= 2) {
        out.push_back(std::move(whole));
        return;
    }
    // The engine's box can cut a letter at either end: the ink is looked at a little beyond it,
    // and letter-sized blobs that reach into the box count whole.
    const int pad = std::max(1, (r.y1 - r.y0) / 3);
    const PixelBox wide{std::max(0, r.x0 - pad), r.y0, std::min(W, r.x1 + pad), r.y1};
    std::vector<Blob> blobs = ink_blobs(g, wide);
    const std::vector<Blob> around = blobs;  // marks the engine read may lie just beyond its box
    std::erase_if(blobs, [&](const Blob& b) {
        const bool inside = b.box.x0 >= r.x0 && b.box.x1 <= r.x1;
        return b.box.x1 <= r.x0 || b.box.x0 >= r.x1 || (!inside && b.width() > r.y1 - r.y0);
    });
    // The type's height: the tallest blob that is not a slanted line, and at least most of the
    // line's own height.
    double text_h = 0.6 * (r.y1 - r.y0);
    for (const Blob& b : blobs)
        if (b.fill() > 0.2) text_h = std::max(text_h, static_cast<double>(b.height()));
    std::vector<Blob> letters;
    int tallest = 0;
    for (const Blob& b : blobs) {
        if (b.count < 6 || is_stroke(b, text_h)) continue;
        letters.push_back(b);
        tallest = std::max(tallest, b.height());
    }
    // Nothing letter-like (a flat tone, or only specks and strokes): the line stays as recognized.
    if (tallest < 4) {
        out.push_back(std::move(whole));
        return;
    }
    // Dots, commas and specks are left out of the box; the rest are letters or letter parts.
    // They are measured against the letters' usual height, not the tallest: brackets and
    // parentheses around small letters are twice their height.
    std::vector<int> heights;
    for (const Blob& b : letters) heights.push_back(b.height());
    std::nth_element(heights.begin(), heights.begin() + static_cast<std::ptrdiff_t>(heights.size() / 2), heights.end());
    const int usual = heights[heights.size() / 2];
    std::erase_if(letters, [&](const Blob& b) { return 2 * b.height() < usual; });
    std::sort(letters.begin(), letters.end(), [](const Blob& a, const Blob& b) { return a.box.x0 < b.box.x0; });

    // Groups of letters no further apart than the tallest letter is high.
    std::vector<PixelBox> groups;
    for (const Blob& b : letters) {
        if (!groups.empty() && b.box.x0 - groups.back().x1 <= tallest) {
            PixelBox& k = groups.back();
            k = {std::min(k.x0, b.box.x0), std::min(k.y0, b.box.y0), std::max(k.x1, b.box.x1), std::max(k.y1, b.box.y1)};
        } else {
            groups.push_back(b.box);
        }
    }
    // Marks that the engine read at the text's ends (the colon of ":Server", the full stop of
    // "Reg.") belong to the box, small as they are.
    const std::u32string chars = uni::to_u32(line.text);
    auto take_marks = [&](PixelBox& k, bool before) {
        for (const Blob& b : around) {
            if (is_stroke(b, text_h) || b.height() > 2 * usual) continue;
            if (b.box.y1 < k.y0 || b.box.y0 > k.y1) continue;
            const bool beside = before ? b.box.x1 <= k.x0 && b.box.x1 >= k.x0 - usual
                                       : b.box.x0 >= k.x1 && b.box.x0 <= k.x1 + usual;
            if (beside) k = {std::min(k.x0, b.box.x0), std::min(k.y0, b.box.y0), std::max(k.x1, b.box.x1), std::max(k.y1, b.box.y1)};
        }
    };
    if (!groups.empty() && !chars.empty()) {
        if (!uni::is_alnum(chars.front())) take_marks(groups.front(), true);
        if (!uni::is_alnum(chars.back())) take_marks(groups.back(), false);
    }
    std::vector<std::string> texts;
    if (groups.size() > 1) {
        std::vector<int> widths;
        for (const PixelBox& k : groups) widths.push_back(k.x1 - k.x0);
        texts = share_words(line.text, widths);
        if (texts.empty()) {
            // Fewer words than groups: the engine read one word across spaces wider than a letter
            // is high (the spaces around the = of "X5X4 = 01" in small type, read "X5X,=01"),
            // and the box holds all its groups.
            PixelBox all = groups.front();
            for (const PixelBox& k : groups)
                all = {std::min(all.x0, k.x0), std::min(all.y0, k.y0), std::max(all.x1, k.x1), std::max(all.y1, k.y1)};
            groups = {all};
        }
    }
    if (texts.empty()) texts = {line.text};
    for (size_t i = 0; i < groups.size(); ++i) {
        const PixelBox& k = groups[i];
        out.push_back({texts[i], std::max(static_cast<double>(wide.x0) / W, static_cast<double>(k.x0) / W),
                       std::max(line.top, static_cast<double>(k.y0) / H),
                       std::min(static_cast<double>(wide.x1) / W, static_cast<double>(k.x1) / W),
                       std::min(line.bottom, static_cast<double>(k.y1) / H)});
    }
}

// The observations of the engine's words on the grey image they were read from. Boxes made only
// of doubtful short words go to `doubtful` when it is given, else nowhere.
std::vector<OcrBox> boxes_of_words(const GrayImage& gray, const std::vector<TextLine>& words,
                                   std::vector<OcrBox>* doubtful) {
    std::vector<OcrBox> out;
    const double width = gray.width, height = gray.height;
    std::vector<Word> open;  // the words of the box being built, from one line
    auto flush = [&] {
        // Stray letters read from line art are short words the engine is unsure of; such a word
        // still counts as part of a label when it stands beside other words of one.
        const size_t first = 0, last = open.size();
        const bool all_doubtful =
            std::all_of(open.begin(), open.end(), [](const Word& w) { return w.doubtful; });
        if (!all_doubtful || doubtful != nullptr) {
            TextLine line;
            line.left = line.top = 1;
            for (size_t i = first; i < last; ++i) {
                const Word& w = open[i];
                line.text += (i > first ? " " : "") + w.text;
                line.left = std::min(line.left, w.left);
                line.top = std::min(line.top, w.top);
                line.right = std::max(line.right, w.right);
                line.bottom = std::max(line.bottom, w.bottom);
            }
            refine_line(gray, line, all_doubtful ? *doubtful : out);
        }
        open.clear();
    };
    for (const TextLine& raw : words) {
        std::optional<Word> w = clean_word(raw);
        if (!w) continue;
        if (!open.empty()) {
            const Word& last = open.back();
            double top = 1, bottom = 0;
            for (const Word& o : open) {
                top = std::min(top, o.top);
                bottom = std::max(bottom, o.bottom);
            }
            const double middle = (w->top + w->bottom) / 2;
            if (last.line == w->line && w->left >= open.front().left && top <= middle && middle <= bottom) {
                // The gap is a fraction of the width and the heights fractions of the height.
                const double gap = (w->left - last.right) * width;
                const double taller = std::max(w->height(), bottom - top) * height;
                if (gap <= MAX_WORD_GAP * taller) {
                    open.push_back(std::move(*w));
                    continue;
                }
            }
        }
        flush();
        open.push_back(std::move(*w));
    }
    flush();
    return out;
}

}  // namespace

namespace occlusion {

std::vector<OcrBox> text_boxes(const GrayImage& gray, const std::vector<TextLine>& words, std::vector<OcrBox>* doubtful) {
    return boxes_of_words(gray, words, doubtful);
}

double recognition_scale(int width, int height) {
    const int longer = std::max(width, height);
    if (longer <= 0) return 1;
    return longer <= 800 ? 2.0 : 1.0;
}

std::vector<OcrBox> recognize_gray(const GrayImage& gray, double scale, std::vector<OcrBox>* doubtful) {
    if (gray.width < 1 || gray.height < 1) return {};
    // Labels are scattered over a figure and are often abbreviations, not dictionary words: sparse
    // layout, without the engine's word correction, word by word.
    const RecognizeOptions options{
        .layout = TextLayout::sparse, .language_correction = false, .unit = TextUnit::word};
    // Leader lines and rules are read as stray letters and dashes, or hide the label beside
    // them: the engine reads a copy without them.
    GrayImage clean = gray;
    erase_strokes(clean, 30);
    std::vector<TextLine> words;
    try {
        if (scale > 1.01) {
            media::ensure_vips();
            vips::VImage big;
            size_t size = 0;
            void* mem = nullptr;
            try {
                vips::VImage im = vips::VImage::new_from_memory(const_cast<std::uint8_t*>(clean.pixels.data()),
                                                                clean.pixels.size(), clean.width, clean.height, 1,
                                                                VIPS_FORMAT_UCHAR);
                big = im.resize(scale, vips::VImage::option()->set("kernel", VIPS_KERNEL_LANCZOS3));
                mem = big.write_to_memory(&size);
            } catch (const vips::VError& e) {
                throw Error("ImageError", std::string("cannot enlarge the figure: ") + e.what());
            }
            std::unique_ptr<void, decltype(&g_free)> hold(mem, &g_free);
            if (size != static_cast<size_t>(big.width()) * big.height()) return {};
            words = thread_text_recognizer().recognize_pixels(
                {static_cast<const std::uint8_t*>(mem), big.width(), big.height(), 1, big.width()}, options);
        } else {
            words = thread_text_recognizer().recognize_pixels(
                {clean.pixels.data(), clean.width, clean.height, 1, clean.width}, options);
        }
    } catch (const Error& e) {
        if (e.kind() != "RecognizerError") throw;
        return {};  // no recognizer on this system: placement falls back to ink and the model's boxes
    }
    return text_boxes(gray, words, doubtful);
}

}  // namespace occlusion

std::vector<OcrBox> vision_boxes(const std::filesystem::path& image) {
    GrayImage gray;
    try {
        gray = gray_of(load_rgb(image));
    } catch (const Error& e) {
        if (e.kind() != "ImageError") throw;
        return {};
    }
    return occlusion::recognize_gray(gray, occlusion::recognition_scale(gray.width, gray.height));
}

}  // namespace vorn
