#pragma once
// Invite codes: made from the system's random source, shown once, and kept only as a digest.

#include <string>
#include <string_view>

namespace vorn::server {

// "tvr_" and 32 characters of base32 (lower case): 160 random bits.
std::string new_invite_code();

// The digest a code is stored and looked up by (SHA-256, hex). The code has too many random bits
// to be guessed from it, so no slow hash is needed.
std::string invite_code_hash(std::string_view code);

// The code of an "Authorization: Bearer CODE" header value (trimmed), or empty text.
std::string bearer_code(std::string_view authorization);

}  // namespace vorn::server
