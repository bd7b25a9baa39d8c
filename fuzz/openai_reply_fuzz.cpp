// Replies of the openai back end: status and body as the server sends them, through generation.
#include "fuzz/reply_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    vorn::fuzz::generate_against_reply("openai", data, size);
    return 0;
}
