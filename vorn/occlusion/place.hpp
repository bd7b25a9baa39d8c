#pragma once
// Mask placement for image-occlusion cards: one box per figure label, from the recognizer's text
// boxes and the model's label list, refined by zoomed re-recognition, ink blobs and growth over
// the rest of a word.
//
// Boxes are (left, top, right, bottom) fractions 0..1 of the image, origin at the top left, unless
// they are PixelBox values (image pixels, right and bottom exclusive). A fraction becomes a pixel
// position by multiplying by the image's width or height and truncating toward zero.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn {

using Box = std::array<double, 4>;  // left, top, right, bottom

// One text line of the recognizer: its text and box.
struct OcrBox {
    std::string text;
    double left = 0, top = 0, right = 0, bottom = 0;
    bool operator==(const OcrBox&) const = default;
};

// One label as the model listed it: the text and its box exactly as given (four numbers expected,
// neither clamped nor ordered).
struct ModelLabel {
    std::string text;
    std::vector<double> box;
};

// Where a placed box came from.
inline constexpr std::string_view SOURCE_OCR = "ocr";        // a recognizer box
inline constexpr std::string_view SOURCE_ZOOMED = "zoomed";  // recognized in a zoomed crop
inline constexpr std::string_view SOURCE_INK = "ink";        // an ink blob near the model's box
inline constexpr std::string_view SOURCE_MODEL = "model";    // the model's own box

// One placed label box; merged lines are joined with single spaces in `label`.
struct Placed {
    std::string label;
    double left = 0, top = 0, right = 0, bottom = 0;
    std::string source = std::string(SOURCE_OCR);

    Box box() const { return {left, top, right, bottom}; }
    bool operator==(const Placed&) const = default;
};

// An 8-bit grey image, row after row, 0 black to 255 white.
struct GrayImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    GrayImage() = default;
    GrayImage(int w, int h, std::uint8_t fill = 255)
        : width(w), height(h), pixels(static_cast<size_t>(w) * static_cast<size_t>(h), fill) {}
    std::uint8_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
    std::uint8_t& at(int x, int y) { return pixels[static_cast<size_t>(y) * width + x]; }
};

// A pixel rectangle (x0, y0) inclusive to (x1, y1) exclusive.
struct PixelBox {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool operator==(const PixelBox&) const = default;
};

// ---- Placement -------------------------------------------------------------------------------

// The recognizer's text of an image file, one box per label, in the recognizer's order
// (sparse-text layout, dictionary correction off). The recognizer reads a grey copy in which thin
// straight strokes (leader lines, rules) are painted over with their ground, enlarged twice when
// the image is 800 pixels or less on its longer side. Boxes are built from the recognizer's words:
// stroke characters at the ends of words are trimmed, words of one line closer than 0.8 of their
// height are joined, boxes made only of doubtful one- or two-character words are left out, and
// each box is tightened to its letters (strokes such as leader lines beside the text are left
// out; brackets count however tall, and the marks the engine read at the text's ends however
// small) and split where its letters form groups further apart than a letter is high, its words
// shared out by width (a box of fewer words than groups holds them all). Empty when the file cannot be read as an image or the recognizer is
// unavailable.
std::vector<OcrBox> vision_boxes(const std::filesystem::path& image);

// One box per label, ordered top to bottom (tops rounded to two decimals) and left to right. `ocr`
// are the recognizer boxes of the whole image computed by the caller; when absent,
// vision_boxes(image) is called. Recognizer boxes side by side on one line, or on consecutive
// lines (up to a line's height apart), are joined only when together they name one model label; a
// text one character off a model label of five characters or more names it. A recognized text
// names a label only near where the model saw it (overlapping the model's box grown by its own
// size on every side), and covers it when it names all of it; a read of more letters than the
// label (more than one, or a third of the label's) is another word, and a read of a letter or mark
// or two more is cut to the label's share (a share far from the model's box, or of another size,
// is none of the label). Labels left uncovered are re-recognized in zoomed crops
// (two at a time; a read far from the model's box or of another size does not count), then fitted
// to their type by its ink alone (on any ground, lines and solid shapes left out, never ink inside
// another label's box), then given the model's box; a crop, ink or a read that finds one line of a
// stacked label takes in the other. Boxes that read a model label without symbols exactly are not
// grown over neighbouring ink; the others are grown over the rest of the label beside a read of
// part of it (glyph by glyph, marks included), over the rest of their word and over the marks at
// the label's ends that the read left out. The image is decoded once. Raises vorn::Error kind
// "ImageError" when the image cannot be read, and kind "ValueError" when a model box does not hold
// exactly four numbers.
std::vector<Placed> place_masks(const std::filesystem::path& image,
                                const std::vector<ModelLabel>& model_labels,
                                const std::optional<std::vector<OcrBox>>& ocr = std::nullopt);

}  // namespace vorn
