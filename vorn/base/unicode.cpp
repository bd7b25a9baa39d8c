#include "vorn/base/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

namespace vorn::uni {

std::u32string to_u32(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(utf8.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
    }
    return out;
}

std::string to_utf8(char32_t cp) {
    char buf[4];
    int32_t len = 0;
    UBool err = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), len, 4, static_cast<UChar32>(cp), err);
    if (err) return "\xEF\xBF\xBD";
    return std::string(buf, static_cast<size_t>(len));
}

std::string to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) out += to_utf8(c);
    return out;
}

std::string lower(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text) {
        if (c >= 0x80) {
            ascii = false;
            break;
        }
    }
    std::string out;
    if (ascii) {
        out.assign(text);
        for (auto& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    u.toUTF8String(out);
    return out;
}

bool is_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }
bool is_alpha(char32_t cp) { return u_isalpha(static_cast<UChar32>(cp)); }
bool is_numeric(char32_t cp) {
    return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool is_alnum(char32_t cp) { return is_alpha(cp) || is_numeric(cp); }
bool is_decimal(char32_t cp) { return u_isdigit(static_cast<UChar32>(cp)); }
bool is_upper(char32_t cp) { return u_isUUppercase(static_cast<UChar32>(cp)); }
bool is_lower(char32_t cp) { return u_isULowercase(static_cast<UChar32>(cp)); }

std::string trim(std::string_view text) {
    std::u32string u = to_u32(text);
    size_t b = 0, e = u.size();
    while (b < e && is_space(u[b])) ++b;
    while (e > b && is_space(u[e - 1])) --e;
    return to_utf8(std::u32string_view(u).substr(b, e - b));
}

std::vector<std::string> split_ws(std::string_view text) {
    std::vector<std::string> parts;
    std::u32string u = to_u32(text);
    std::u32string cur;
    for (char32_t c : u) {
        if (is_space(c)) {
            if (!cur.empty()) parts.push_back(to_utf8(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    if (!cur.empty()) parts.push_back(to_utf8(cur));
    return parts;
}

bool is_blank(std::string_view text) {
    // A line of text usually shows itself at its first character: no need to decode all of it.
    for (unsigned char c : text) {
        if (c >= 0x80) break;
        if (!is_space(c)) return false;
    }
    for (char32_t c : to_u32(text))
        if (!is_space(c)) return false;
    return true;
}

size_t length(std::string_view utf8) { return to_u32(utf8).size(); }

std::string prefix(std::string_view utf8, size_t n) {
    std::u32string u = to_u32(utf8);
    if (u.size() <= n) return std::string(utf8);
    return to_utf8(std::u32string_view(u).substr(0, n));
}

}  // namespace vorn::uni
