#pragma once
// PDF viewers as the capture context sees them: which viewer a window belongs to, which PDF file
// it shows and at which page.
//
// The file comes from the viewer itself where it answers (Okular, Zathura), else from the PDFs its
// process holds open or was started with; with several, the one the window title names. Only a
// file known this way is "confirmed" and may be written onto a card; the others stay candidates
// until the capture's own text is found in one of them. The page comes from the viewer's answer,
// from the window title ("Page 3 of 9"; MuPDF's "3/9"; Zathura's "[3/9]"), or from the page the GNOME
// family of viewers keeps in the file's metadata.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/base/desktop_context.hpp"

namespace vorn::viewers {

// The short names of the known viewers ("evince", "okular", "zathura" …).
const std::vector<std::string>& known_pdf_viewers();

// The viewer a window belongs to (by its class, instance name or process name, letter case
// ignored), as one of the short names; empty for any other program.
std::string viewer_of(const ActiveWindow& window);

// Whether the window belongs to a known PDF viewer.
bool is_pdf_viewer(const ActiveWindow& window);

// The page number a viewer's title shows in a form of its own: MuPDF's "book.pdf - 3/9 (96 dpi)",
// Zathura's "book.pdf [3/9]". The title without that part, and the page; nothing for other
// titles and other viewers.
std::optional<std::pair<std::string, std::int64_t>> title_page(const std::string& title, const std::string& viewer);

struct ViewerDocument {
    std::optional<std::string> path;      // the confirmed PDF
    std::vector<std::string> candidates;  // PDFs the viewer holds when none is confirmed
    std::optional<std::int64_t> page;     // 1-based, from the viewer's own answer or the file's metadata
    bool page_from_viewer = false;        // the page is the viewer's live answer (not kept metadata)
};

// What the viewer of the window shows, asked within `timeout`. Empty for other programs.
ViewerDocument viewer_document(const ActiveWindow& window, std::chrono::milliseconds timeout);

// The confirmed PDF among `files` for a window titled `title`: the only one; else the one whose
// file name (with or without its extension) the title holds, the longest name winning; else the one
// whose own document title the window title holds. Nothing when none is confirmed.
std::optional<std::string> confirmed_among(const std::vector<std::string>& files, const std::string& title);

}  // namespace vorn::viewers
