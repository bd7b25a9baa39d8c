// A message a window page posts: the body as the web engine hands it over (a text, or a value
// already turned into JSON), decoded into a message map. Decoding never fails and always gives an
// object; the first byte picks the form of the body.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.hpp"
#include "platform/web_panel.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/json.hpp"

using namespace vorn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    std::string text(fuzz::as_text(data + 1, size - 1));
    Json body;
    if (data[0] & 1) {
        try {
            body = parse_json(text, "fuzz input");
        } catch (const Error&) {
            return 0;
        }
    } else {
        body = text;
    }
    if (!platform::decode_message(body).is_object()) __builtin_trap();
    return 0;
}
