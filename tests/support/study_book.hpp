#pragma once
// A small textbook as a real PDF, for the page-range suites: front matter with roman page labels,
// two chapters of two sections each in the outline with arabic labels, a bold heading atop each
// section's pages, a scanned page (a picture and no text), a blank last page, and body text that
// names its own page on every line.
//
//   page  label  outline                   heading        kind
//   1-2   i-ii   (none)                    Preface        text
//   3-5   1-3    1. Heart - 1.1 Valves     Mitral valve   text
//   6-7   4-5    1. Heart - 1.2 Vessels    Coronaries     text
//   8     6      2. Lungs - 2.1 Airways    Bronchi        text
//   9     7      2. Lungs - 2.1 Airways    -              scanned
//   10-11 8-9    2. Lungs - 2.2 Alveoli    Surfactant     text
//   12    10     2. Lungs - 2.2 Alveoli    -              blank

#include <filesystem>
#include <string>
#include <vector>

#include "support/stub_server.hpp"

namespace studybook {

inline constexpr int PAGES = 12;
inline constexpr int SCANNED_PAGE = 9;
inline constexpr int BLANK_PAGE = 12;

// Writes the book; each text page holds about `chars_per_page` characters of body text.
void write(const std::filesystem::path& pdf, int chars_per_page = 3000);

// The printed label of a page (1-based).
std::string label(int page);
// The section breadcrumb of a page as pdfmeta's breadcrumb gives it without a heading
// ("Heart - 1.1 Valves"), and the heading printed atop it (empty for the scanned and blank pages).
std::string section(int page);
std::string heading(int page);

// The pages whose markers ("[[page 7]]") a request's material holds, in order.
std::vector<int> marked_pages(const vorn::test::Recorded& request);

// The stand-in card service's answer to a /v1/generate request: one card per page marker in the
// material, citing that page in its extra as a model asked to would ("Page 7 holds {{c1::a fact}}.").
vorn::test::Reply cards_for(const vorn::test::Recorded& request);

}  // namespace studybook
