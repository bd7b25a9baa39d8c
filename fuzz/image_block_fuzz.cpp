// A capture image file as the image block of a model request: decoding, and scaling down what
// is larger than the limit.
#include <cstdint>

#include "fuzz/fuzz_support.hpp"
#include "vorn/base/error.hpp"
#include "vorn/media/image_block.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    // The first byte picks the file name's extension, which decides the media type of small files.
    static const char* const names[] = {"capture.png", "capture.jpg", "capture.gif", "capture.webp", "capture"};
    auto file = fuzz::write_input(names[data[0] % 5], data + 1, size - 1);
    try {
        (void)_image_block(file, 24);
    } catch (const Error&) {
    }
    return 0;
}
