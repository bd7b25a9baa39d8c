// The recognizer boxes of a whole image or of a zoomed crop, from the on-device text recognizer.

#include "platform/text_recognizer.hpp"
#include "vorn/error.hpp"
#include "vorn/media/io_place.hpp"

namespace vorn {

std::vector<OcrBox> vision_boxes(const std::filesystem::path& image) {
    // Labels are scattered over a figure and are often abbreviations, not dictionary words: one
    // line per label, without the engine's word correction.
    const RecognizeOptions options{.layout = TextLayout::sparse, .language_correction = false};
    std::vector<TextLine> lines;
    try {
        lines = thread_text_recognizer().recognize_file(image, options);
    } catch (const Error& e) {
        if (e.kind() != "RecognizerError") throw;
        return {};  // no recognizer on this system: placement falls back to ink and the model's boxes
    }
    std::vector<OcrBox> out;
    out.reserve(lines.size());
    for (TextLine& line : lines)
        out.push_back({std::move(line.text), line.left, line.top, line.right, line.bottom});
    return out;
}

}  // namespace vorn
