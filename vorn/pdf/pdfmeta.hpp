#pragma once
// PDF provenance and page location: the printed page label of a page, the chapter path from the
// outline, the nearest heading above a point, and finding the page that a capture's recognized
// text comes from. Page numbers given to these operations are 1-based.
//
// Errors are vorn::Error: kind "PdfError" when a file cannot be opened or read (a document that
// needs a password to open is "password-protected" in the message), "IndexError" when
// a page does not exist, "OSError" when the page-text cache cannot be written.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vorn/pdf/page_texts.hpp"

namespace vorn::pdfmeta {

// An open document of the open-document cache (MuPDF stays inside pdfmeta.cpp).
class OpenDocument;

// The open document for the path text (not resolved): from the cache of the 4 most recently used
// documents, or freshly opened. Safe to call from several threads.
std::shared_ptr<OpenDocument> _open(const std::string& path);

// Number of pages of an open document.
int page_count(const OpenDocument& doc);

// One row of the outline: level from 1, title, page from 1 (below 1: an entry that points to no
// page of the document).
struct OutlineRow {
    int level = 1;
    std::string title;
    int page = 0;
};
// The rows in outline order, from the outline cache file of the PDF as it is now
// (APP_DIR/cache/outline-{key}.json, {key} that of its page-text cache), else read from the
// document and written there (a file that cannot be written is left out).
std::vector<OutlineRow> outline(const std::string& pdf);

// The outline path of the page, titles joined by " - "; empty without an outline entry at or
// before the page.
std::string chapter_for_page(const std::string& pdf, int page_index_1based);

// The outline path of each of `pages` (1-based) as its titles, highest level first: the titles that
// chapter_for_page joins, from outline rows read once.
std::vector<std::vector<std::string>> chapter_titles(const std::vector<OutlineRow>& rows,
                                                     const std::vector<int>& pages);

// The last heading-like line of the page at or above `y` (page units, from the top), or above the
// page's bottom when `y` is absent; empty when there is none.
std::string heading_above(const std::string& pdf, int page_index_1based, std::optional<double> y = std::nullopt);

// Chapter path and heading joined by " - ", a leading chapter number taken off the path.
std::string breadcrumb(const std::string& pdf, int page_index_1based, std::optional<double> y = std::nullopt);

// The printed label of the page from the document's page labels; nothing when the document
// defines none, or on any failure. Never throws.
std::optional<std::string> page_label(const std::string& pdf, int page_index_1based);

// The same label from a document opened afresh for this call, bypassing the open-document cache.
std::optional<std::string> page_label_uncached(const std::string& pdf, int page_index_1based);

// The title the document's information gives (what viewers show in their window titles), from a
// fresh open; nothing when it has none, or on any failure. Never throws.
std::optional<std::string> document_title(const std::string& pdf);

// The printed label of every page, in page order (nothing for a page without one). Raises
// PdfError when the file cannot be opened or its page labels cannot be read.
std::vector<std::optional<std::string>> page_labels(const std::string& pdf);

// What a page shows besides its text, to tell a scanned or drawn page from a page of text: its size
// in page units, and whether it paints anything but text (an image, a shading, a drawn path).
struct PageLook {
    double width = 0, height = 0;
    bool graphics = false;
};
PageLook page_look(const std::string& pdf, int page_index_1based);

// A page rendered whole, its longer side `max_px` pixels: 8-bit RGB samples, row after row.
struct RenderedPage {
    int width = 0, height = 0;
    std::string rgb;
};
RenderedPage render_page(const std::string& pdf, int page_index_1based, int max_px);

// The plain text of the given pages (1-based), read with up to `workers` threads, each with a
// document of its own: the page texts of the cache, for a few pages of a book not yet cached.
std::vector<PageText> read_page_texts(const std::string& pdf, const std::vector<int>& pages, unsigned workers);

// The normalised plain text of every page (see page_texts.hpp), from the page-text cache file, else
// built from the document and written there; a cache file of an earlier form is built again.
std::vector<std::string> _page_texts(const std::string& pdf);

// `locate` (page_texts.hpp) on the book's page texts: the page (1-based) whose text holds the most
// four-word phrases of `text`, and the top of the line where search finds the first phrase on it
// (absent when it finds none); nothing when the text has fewer than 6 words or the best page holds
// fewer than `min_hits` phrases.
std::optional<std::pair<int, std::optional<double>>> find_page(const std::string& pdf, const std::string& text,
                                                               int min_hits = 2);

// The text recognized in an image file, one line per recognized line, joined with line feeds;
// empty when the file cannot be read as an image.
std::string recognize_text(const std::filesystem::path& image);

}  // namespace vorn::pdfmeta
