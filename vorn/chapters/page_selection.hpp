#pragma once
// Which pages of a book a learner means: page numbers ("120-134,140"), printed page labels
// ("xii-xv", "5-9") or a chapter of the outline ("Heart"). Every form resolves to 1-based page
// numbers of the file, ascending, each once; what cannot be resolved is refused with a message that
// says what the book does have.
//
// Errors are vorn::Error: kind "ValueError" for text that is not a page list, "IndexError" for a
// page outside the book, "LookupError" for a label or chapter the book does not have (or has more
// than once, where that leaves the pages unclear).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/pdf/pdfmeta.hpp"

namespace vorn::chapters {

// Pages by number: single pages and ranges joined by commas ("120-134,140", "7", "3 - 5"; an en
// dash also joins a range), each from 1 to `page_count`.
std::vector<int> pages_by_number(std::string_view given, int page_count);

// Pages by printed label: single labels and ranges of labels joined by commas ("xii-xv", "5-9",
// "A-3"). labels[i] is the label of page i + 1. A label is matched exactly, else ignoring the case
// of ASCII letters. A range runs from its first label to the first page at or after it that carries
// the second; a label printed on several pages starts the range at the first of them that the
// second label follows. A single label printed on several pages is refused.
std::vector<int> pages_by_label(std::string_view given, const std::vector<std::optional<std::string>>& labels);

// The pages of the outline entry whose title is `title` (compared ignoring case and runs of white
// space; failing that, without the entry's leading number, "3. Heart" for "Heart"; failing that, the
// one entry whose title contains it): from the entry's page to the page before the next entry of
// the same or a higher level, or to the end of the book. Several matching entries are refused,
// naming them with their pages.
std::vector<int> pages_of_chapter(std::string_view title, const std::vector<pdfmeta::OutlineRow>& rows,
                                  int page_count);

// Ascending pages as ranges: "120-134, 140".
std::string describe_pages(const std::vector<int>& pages);

// Labels of ascending pages as ranges where they run on: "xii-xv, 1-3"; empty when no page has one.
std::string describe_labels(const std::vector<int>& pages, const std::vector<std::optional<std::string>>& labels);

}  // namespace vorn::chapters
