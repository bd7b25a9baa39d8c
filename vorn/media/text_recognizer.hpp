#pragma once
// On-device text recognition: the text lines of an image, each with its box.
//
// Boxes are (left, top, right, bottom) as fractions 0..1 of the image's width and height, with the
// origin at the top left, the same form as the recognizer boxes of mask placement. Lines (or the
// words of each line, with their characters, when asked for) come in
// reading order.
//
// A recognizer is not safe to share between threads: use thread_text_recognizer(), which keeps one
// per thread, so the engine's start-up (tens to hundreds of milliseconds) is paid once per thread
// and not per call.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vorn {

// One recognized character (or ligature) of a word.
struct TextSymbol {
    std::string text;          // UTF-8
    double left = 0;           // fractions of the image, origin top left
    double top = 0;
    double right = 0;
    double bottom = 0;
    double confidence = -1;    // 0..1, or negative when the engine reports none
};

// One recognized line of text, or one word when words are asked for.
struct TextLine {
    std::string text;          // UTF-8, without a trailing line break; never blank
    double left = 0;           // fractions of the image, origin top left
    double top = 0;
    double right = 0;
    double bottom = 0;
    double confidence = -1;    // 0..1, or negative when the engine reports none
    // The line this item belongs to, counted from 0 in the order lines are given: a line's own
    // position, or for a word the position of the line that holds it.
    int line = 0;
    // For words only: the word's characters in reading order, each with its box.
    std::vector<TextSymbol> symbols;
};

// What one result stands for.
enum class TextUnit {
    line,  // a line of text: its words joined with single spaces
    word,  // a single word, with its characters
};

// How the engine looks for text on the image.
enum class TextLayout {
    // Blocks and columns of running text, read in reading order (book pages, screenshots).
    page,
    // As much scattered text as possible in no particular order: one line per separate label
    // (labelled figures and diagrams).
    sparse,
};

struct RecognizeOptions {
    TextLayout layout = TextLayout::page;
    // Word correction by the engine's language model (dictionaries). Turn it off for labels,
    // abbreviations and codes that are not dictionary words.
    bool language_correction = true;
    // Lines (the default), or the words of every line in reading order.
    TextUnit unit = TextUnit::line;
};

// A view of 8-bit pixels in memory: 1 channel (grey) or 3 channels (RGB), `stride` bytes per row.
struct PixelView {
    const std::uint8_t* data = nullptr;
    int width = 0;
    int height = 0;
    int channels = 1;
    int stride = 0;            // 0 means width * channels
};

class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;

    // The lines of an image file (PNG, JPEG, TIFF, WebP...). A file that cannot be read as an image
    // gives an empty list; an alpha channel is composed onto white first.
    virtual std::vector<TextLine> recognize_file(const std::filesystem::path& image,
                                                 const RecognizeOptions& options = {}) = 0;

    // The lines of a pixel buffer. Throws vorn::Error kind "ValueError" for a malformed view
    // (no data, a size below 1, channels other than 1 or 3, a stride shorter than a row).
    virtual std::vector<TextLine> recognize_pixels(const PixelView& image,
                                                   const RecognizeOptions& options = {}) = 0;
};

// The calling thread's recognizer, made on first use and kept until the thread ends. Its engine
// starts on the first recognition (and again when the languages of recognition_languages.hpp
// change), which throws vorn::Error kind "RecognizerError" when the engine or its data cannot be
// loaded.
TextRecognizer& thread_text_recognizer();

// A new recognizer of its own, for a caller that manages its lifetime (one thread at a time).
std::unique_ptr<TextRecognizer> make_text_recognizer();

}  // namespace vorn
