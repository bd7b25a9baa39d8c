// `vorn pdf --text` on the light core: the parts of a page lookup by text that need no PDF library,
// and the whole lookup when the book's page texts are cached (the launcher answers it itself).
#include <filesystem>
#include <iostream>

#include "vorn/base/error.hpp"
#include "vorn/base/json.hpp"
#include "vorn/cli/cli.hpp"
#include "vorn/pdf/page_texts.hpp"

namespace fs = std::filesystem;

namespace vorn::cli {

namespace {

std::string source_of(const PdfOptions& o) {
    return o.locate ? "the text recognized in " + *o.locate : std::string("the text");
}

}  // namespace

void check_locate_words(const PdfOptions& o, const std::string& text) {
    // Too little text cannot place a page: say why rather than that no page matches.
    if (const size_t words = pdfmeta::_words(text).size(); words < pdfmeta::MIN_LOCATE_WORDS)
        throw Error("NotFound", source_of(o) + " has " + std::to_string(words) + " word" + (words == 1 ? "" : "s") +
                                    "; finding its page needs at least " + std::to_string(pdfmeta::MIN_LOCATE_WORDS));
}

int print_located(const PdfOptions& o, const std::optional<std::pair<int, std::optional<double>>>& found) {
    if (!found) throw Error("NotFound", "no page of " + o.file + " matches " + source_of(o));
    if (o.json) {
        Json j = Json::object();
        j["page"] = found->first;
        j["y"] = found->second ? Json(*found->second) : Json(nullptr);
        std::cout << dump_config(j) << "\n";
    } else {
        std::cout << "page: " << found->first << "\ny: " << (found->second ? fixed(*found->second, 1) : "") << "\n";
    }
    return 0;
}

std::optional<int> cmd_pdf_text_cached(const Options& opts) {
    const PdfOptions& o = opts.pdf;
    if (!o.text || o.page || o.locate || !fs::is_regular_file(o.file)) return std::nullopt;
    check_locate_words(o, *o.text);
    pdfmeta::Texts texts = pdfmeta::cached_page_texts(o.file);
    if (!texts) return std::nullopt;
    return print_located(o, pdfmeta::locate(*texts, o.file, *o.text));
}

}  // namespace vorn::cli
