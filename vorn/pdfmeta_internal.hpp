#pragma once
// Pieces of the PDF provenance code that tests reach directly.

#include <filesystem>
#include <string>

namespace vorn::pdfmeta::internal {

// The number part of a page label in the style /S of the PDF's page labels: "D" decimal, "R" and
// "r" roman numerals, "A" and "a" letters (A..Z, then AA..ZZ and so on); empty for no style.
std::string format_label_number(const std::string& style, long long number);

// The family of a font name: the name without a subset tag, cut before its first "-" and then
// before its first ",".
std::string font_family(std::string name);

// The application folder under which the page-text cache lives.
std::filesystem::path app_dir();

}  // namespace vorn::pdfmeta::internal
