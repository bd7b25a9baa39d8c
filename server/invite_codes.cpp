/*
 * Makes invite codes, digests them for storage and lookup, and takes them out of an Authorization
 * header. The functions share no state.
 */
#include "server/invite_codes.hpp"

#include <openssl/rand.h>

#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"

namespace vorn::server {

std::string new_invite_code() {
    unsigned char bytes[20];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error("RandomError", "the system's random source failed");
    static constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string code = "tvr_";
    // 20 bytes are 160 bits: 32 groups of five.
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char b : bytes) {
        // At most 4 bits are left over before a byte comes in, so only the low 12 matter and older
        // ones may fall off the top. Bytes FF 00 give 31 ('7') with 3 bits left, then 11100, 28
        // ('4'), then 0 ('a') with 1 left.
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            code += ALPHABET[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    return code;
}

// Hashes the text exactly as given, "tvr_" included, so a different letter case gives a different
// digest.
std::string invite_code_hash(std::string_view code) { return sha256_hex(code); }

std::string bearer_code(std::string_view authorization) {
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
        return s;
    };
    authorization = trim(authorization);
    // Trimming comes first, so a bare "Bearer " shrinks to 6 characters and yields empty text. The
    // scheme matches in either case but needs a space after it, not a tab.
    if (authorization.size() < 7) return {};
    std::string scheme(authorization.substr(0, 7));
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme != "bearer ") return {};
    return std::string(trim(authorization.substr(7)));
}

}  // namespace vorn::server
