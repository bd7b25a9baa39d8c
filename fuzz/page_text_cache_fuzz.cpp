// The page-text cache file as found on disk: decoding never reads outside the data, and what
// decodes encodes back to the same bytes.
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "vorn/pdfmeta_internal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes = vorn::fuzz::as_text(data, size);
    if (auto texts = vorn::pdfmeta::internal::decode_page_texts(bytes))
        if (vorn::pdfmeta::internal::encode_page_texts(*texts) != bytes) __builtin_trap();
    return 0;
}
