/*
 * Turns bytes into text and back on OpenSSL: SHA-1 and SHA-256 digests, lower-case hex and padded
 * base64. The hex digests pass raw digest bytes through one shared hex encoder, and the decoder
 * reports bad input by throwing.
 */
#include "vorn/base/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "vorn/base/error.hpp"

namespace vorn {

std::string to_hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Reading each byte as unsigned keeps the shift and the table index within 0 to 15 for bytes
    // of 0x80 and above: 0xAF gives digits 10 and 15, "af".
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

std::string sha1_bytes(std::string_view data) {
    unsigned char md[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

std::string sha1_hex(std::string_view data) { return to_hex(sha1_bytes(data)); }

std::string sha256_hex(std::string_view data) {
    unsigned char md[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return to_hex(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string base64_encode(std::string_view data) {
    // The extra byte takes the NUL that EVP_EncodeBlock writes after its output: 4 bytes of data
    // need 8 characters, so 9 are reserved and the resize cuts back to 8.
    std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

std::string base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) throw Error("ValueError", "invalid base64 data: length is not a multiple of 4");
    std::string out(3 * (text.size() / 4) + 1, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) throw Error("ValueError", "invalid base64 data");
    // EVP_DecodeBlock counts padding as zero bytes: take them off again.
    size_t pad = 0;
    if (!text.empty() && text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    // "TQ==" decodes to n = 3 with pad = 2, which leaves the single byte "M".
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

}  // namespace vorn
