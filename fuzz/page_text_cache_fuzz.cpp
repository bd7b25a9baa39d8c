// The page-text cache file as found on disk: decoding never reads outside the data, what decodes
// encodes back to the same bytes, and locating a passage in what decodes (the search on the plain
// texts and the line lookup included) stays inside it too.
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "vorn/base/error.hpp"
#include "vorn/pdf/page_texts.hpp"

using namespace vorn::pdfmeta;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes = vorn::fuzz::as_text(data, size);
    // The search itself on any bytes, with needles that hold spaces, case and a multi-byte letter.
    for (const char* needle : {"the heart", "A  b", "caf\u00c9 x"}) (void)search_plain(bytes, needle);
    auto pages = internal::decode_page_texts(bytes);
    if (!pages) return 0;
    if (internal::encode_page_texts(*pages) != bytes) __builtin_trap();
    PageTexts texts(std::move(*pages));
    try {
        (void)locate(texts, "book.pdf", "1. thorax the heart sits in the middle of the chest", 1);
    } catch (const vorn::Error&) {
        // a book without pages
    }
    return 0;
}
