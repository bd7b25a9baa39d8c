#pragma once
// Pieces of the PDF provenance code that tests reach directly.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/pdf/page_texts.hpp"

namespace vorn::pdfmeta::internal {

// The number part of a page label in the style /S of the PDF's page labels: "D" decimal, "R" and
// "r" roman numerals, "A" and "a" letters (A..Z, then AA..ZZ and so on); empty for no style.
std::string format_label_number(const std::string& style, long long number);

// The family of a font name: the name without a subset tag, cut before its first "-" and then
// before its first ",".
std::string font_family(std::string name);

// A chapter path without its leading number: when its first two characters, periods trimmed, are
// decimal digits, everything after the first ". " (the whole path when it holds none).
std::string strip_chapter_number(const std::string& chapter);

// One text line of a page as the heading heuristic sees it.
struct LineInfo {
    double top = 0;
    double left = 0;
    std::string family;
    int colour = 0;
    double size = 0;
    std::string text;
};
std::vector<LineInfo> page_lines(const std::string& pdf, int page_index_1based);

// The page texts built with `workers` threads (at least one).
std::vector<PageText> build_page_texts(const std::string& pdf, unsigned workers);

// The paths of the open-document cache, most recently used first.
std::vector<std::string> open_cache_paths();

}  // namespace vorn::pdfmeta::internal
