// A PDF as a capture's document: outline and chapter path, page labels, headings and the
// normalised page texts. Each input gets a path of its own, since open documents are cached by
// path.
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "vorn/base/error.hpp"
#include "vorn/pdf/pdfmeta.hpp"
#include "vorn/pdf/pdfmeta_internal.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unsigned long long serial = 0;
    const std::string name = "doc-" + std::to_string(++serial) + ".pdf";
    auto file = fuzz::write_input(name, data, size);
    const std::string pdf = file.string();
    try {
        int pages = pdfmeta::page_count(*pdfmeta::_open(pdf));
        (void)pdfmeta::outline(pdf);
        for (int p = 1; p <= std::min(pages, 3); ++p) {
            (void)pdfmeta::page_label(pdf, p);
            (void)pdfmeta::page_label_uncached(pdf, p);
            (void)pdfmeta::breadcrumb(pdf, p);
            (void)pdfmeta::heading_above(pdf, p, 100.0);
        }
        if (pages > 0 && pages <= 8) (void)pdfmeta::internal::build_page_texts(pdf, 1);
    } catch (const Error&) {
    }
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return 0;
}
