#pragma once
// Digests and base64 on OpenSSL.

#include <string>
#include <string_view>

namespace vorn {

std::string sha1_bytes(std::string_view data);     // 20 raw bytes
std::string sha1_hex(std::string_view data);       // 40 lower-case hex digits
std::string sha256_hex(std::string_view data);     // 64 lower-case hex digits
std::string to_hex(std::string_view bytes);

std::string base64_encode(std::string_view data);  // standard alphabet, padded, no line breaks
// Decodes standard base64 (padding required); throws vorn::Error kind "ValueError" on bad input.
std::string base64_decode(std::string_view text);

}  // namespace vorn
