#pragma once
// The capture context: where the material of a capture comes from (the frontmost application,
// its window title, the page shown, a browser's page address, and for a PDF open in a viewer the
// file name and the printed page label). The parts: viewers.hpp (PDF viewers), browsers.hpp,
// history.hpp and page_url.hpp (browsers and their pages' addresses).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/base/desktop_context.hpp"
#include "vorn/base/json.hpp"
#include "vorn/capture/page_url.hpp"
#include "vorn/cards/card.hpp"

namespace vorn::context {

// The page phrase searched for in window titles, compiled without letter case; digits and white
// space are Unicode-aware and the words need no word boundary before them.
inline constexpr const char* TITLE_PAGE_PATTERN = R"((?:Page|Seite|page)\s+(\d+)\s+(?:of|von|/)\s+(\d+))";

// The document part and the page number of a window title: the number of the first page phrase,
// and the title with every page phrase removed and spaces, hyphens, en and em dashes trimmed from
// both ends. Without a phrase the title is returned whole and the page is absent.
std::pair<std::string, std::optional<std::int64_t>> split_title(const std::string& title);

// How the context is read. `context_options` reads the learner's settings from the
// configuration: "record_file_paths" (default true) lets a local page (file:) that a browser shows
// be recorded by its file's path.
struct ContextOptions {
    bool file_paths = true;
    // How long the PDF viewer of the window may take to answer.
    std::chrono::milliseconds viewer_timeout{300};
    // How long after the start the browser page's address is waited for: a capture waits 50 ms
    // (page_url.hpp); a look at the context without a capture may wait longer.
    std::chrono::milliseconds url_budget = browsers::PAGE_URL_BUDGET;
    // The learner's home folder and $XDG_CONFIG_HOME, where the browsers keep their profiles; empty:
    // from the environment.
    std::filesystem::path home;
    std::filesystem::path config_home;
};
ContextOptions context_options(const Json& cfg);

// Everything the context learned of a capture's source: the record, and the PDF it comes from
// when the window shows one.
struct CaptureContext {
    SourceRef source;
    std::optional<std::string> pdf;            // the PDF the window shows, confirmed (see viewers.hpp)
    std::vector<std::string> pdf_candidates;   // when none is confirmed: the PDFs the viewer holds
};

// The application name and window title of the active window; both empty when unknown.
std::pair<std::string, std::string> frontmost();

// The address of the page the active window shows when `app` names that window's browser;
// empty otherwise, or when it is not known within the capture's time for it.
std::string browser_url(const std::string& app);

// The confirmed PDF document shown by the active window when it is a known PDF viewer. `app`
// names the application asked about: the active window's application (its name or window class),
// or "Preview" for whichever viewer is active. Nothing otherwise.
std::optional<std::string> preview_document_path(const std::string& app);

// The printed label of a page, read from a fresh open of the file; nothing when the document has
// no labels, the page does not exist or the file cannot be read.
std::optional<std::string> pdf_page_label(const std::string& pdf, std::int64_t page_index_1based);

// The context of a window, for a capture that started at `started` (the browser page's address is
// waited for until `url_budget` after it): app, document, page_index, page_label and url filled,
// every other field at its default.
//   app          the program's name from its desktop entry, else its window class;
//   document     the window title without the program's suffix (" — Mozilla Firefox", " – Okular")
//                and page phrase; the PDF's file name when the page is known;
//   page_index   the viewer's own answer, else the title's page phrase, else the page the viewer
//                keeps for the file;
//   page_label   the PDF's printed label of that page;
//   url          the browser page's address (see page_url.hpp).
CaptureContext capture_context_of(const ActiveWindow& window, const ContextOptions& options,
                                  std::chrono::steady_clock::time_point started);

// The context of the active window, read now.
CaptureContext current_context(const ContextOptions& options = {});
SourceRef capture_context(const ContextOptions& options = {});

// The record for a window already looked up.
SourceRef capture_context_for(const ActiveWindow& window, const ContextOptions& options = {});

}  // namespace vorn::context
