#pragma once
// Unicode helpers on ICU. Text is UTF-8 in std::string; code points are char32_t.

#include <string>
#include <string_view>
#include <vector>

namespace vorn::uni {

std::u32string to_u32(std::string_view utf8);   // invalid bytes become U+FFFD
std::string to_utf8(std::u32string_view text);
std::string to_utf8(char32_t cp);

// Full lower-casing (root locale): "İ" becomes two code points, "ẞ" becomes "ß".
std::string lower(std::string_view text);

bool is_space(char32_t cp);      // the Unicode White_Space property
bool is_alpha(char32_t cp);      // letters
bool is_numeric(char32_t cp);    // any numeric type: digits, ½, ², ①
bool is_alnum(char32_t cp);      // letter or numeric
bool is_decimal(char32_t cp);    // decimal digits of any script (what \d matches)
bool is_upper(char32_t cp);
bool is_lower(char32_t cp);

// Trims Unicode white space at both ends.
std::string trim(std::string_view text);
// Splits on runs of Unicode white space; no empty parts.
std::vector<std::string> split_ws(std::string_view text);
// True when the text is empty or only white space.
bool is_blank(std::string_view text);

// Number of code points.
size_t length(std::string_view utf8);
// The first `n` code points.
std::string prefix(std::string_view utf8, size_t n);

}  // namespace vorn::uni
