// Text recognized in a capture, for placing it in a PDF. Kept apart from the PDF code so that
// programs reading PDFs alone do not load the recognizer.
#include "vorn/media/text_recognizer.hpp"
#include "vorn/pdf/pdfmeta.hpp"

namespace vorn::pdfmeta {

std::string recognize_text(const std::filesystem::path& image) {
    std::vector<TextLine> lines = thread_text_recognizer().recognize_file(image);
    std::string out;
    for (const TextLine& line : lines) {
        if (!out.empty()) out += '\n';
        out += line.text;
    }
    return out;
}

}  // namespace vorn::pdfmeta
