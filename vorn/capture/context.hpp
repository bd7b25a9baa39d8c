#pragma once
// The capture context: where the material of a capture comes from (the frontmost application,
// its window title, a page number shown in that title, a browser's page, and for a PDF open in a
// viewer the file name and the printed page label).

#include <optional>
#include <string>
#include <utility>

#include "vorn/base/desktop_context.hpp"
#include "vorn/cards/card.hpp"

namespace vorn::context {

// The page phrase searched for in window titles, compiled without letter case; digits and white
// space are Unicode-aware and the words need no word boundary before them.
inline constexpr const char* TITLE_PAGE_PATTERN = R"((?:Page|Seite|page)\s+(\d+)\s+(?:of|von|/)\s+(\d+))";

// The document part and the page number of a window title: the number of the first page phrase,
// and the title with every page phrase removed and spaces, hyphens, en and em dashes trimmed from
// both ends. Without a phrase the title is returned whole and the page is absent.
std::pair<std::string, std::optional<std::int64_t>> split_title(const std::string& title);

// The application name and window title of the active window; both empty when unknown.
std::pair<std::string, std::string> frontmost();

// The URL of a browser's current page: not readable on this desktop, always empty.
std::string browser_url(const std::string& app);

// The path of the PDF document shown by the active window when it is a known PDF viewer. `app`
// names the application asked about: a viewer's name, the active window's application, or
// "Preview" for whichever viewer is active. Nothing otherwise.
std::optional<std::string> preview_document_path(const std::string& app);

// The printed label of a page, read from a fresh open of the file; nothing when the document has
// no labels, the page does not exist or the file cannot be read.
std::optional<std::string> pdf_page_label(const std::string& pdf, std::int64_t page_index_1based);

// The context of the active window: app, document, page_index, page_label and url filled, every
// other field at its default.
SourceRef capture_context();

// The same for a window already looked up.
SourceRef capture_context_for(const ActiveWindow& window);

}  // namespace vorn::context
