#pragma once
// A book as page-range generation reads it: its printed labels and outline, and for each chosen
// page its text (from the page-text cache when the book's texts are cached, else read from the PDF
// for those pages alone), its chapter, and whether it is a page of text, a scanned or drawn page
// that the model must see as an image, or an empty page.

#include <optional>
#include <string>
#include <vector>

#include "vorn/pdf/pdfmeta.hpp"

namespace vorn::chapters {

// A page with fewer non-space characters than this, and something painted on it, is sent as an image.
inline constexpr size_t MIN_TEXT_CHARS = 40;

enum class PageKind {
    text,     // its text is the material
    scanned,  // little text and an image or drawing: rendered and sent as an image, with what text it has
    blank,    // nothing to learn from: no text and nothing painted; left out
};

struct BookPage {
    int index = 0;                         // 1-based page number in the file
    std::optional<std::string> label;      // printed page label
    std::vector<std::string> chapter;      // outline titles down to the page's entry, highest level first
    std::string text;                      // the page's plain text, trimmed
    PageKind kind = PageKind::text;
    int image_width = 0, image_height = 0; // scanned pages: the size they are rendered at

    // The chapter path as a breadcrumb shows it: titles joined by " - ", a leading chapter number
    // taken off (as pdfmeta's breadcrumb does).
    std::string section() const;
};

struct Book {
    std::string pdf;        // the path as given
    std::string document;   // the file name
    int page_count = 0;
    std::vector<std::optional<std::string>> labels;  // of every page
    std::vector<pdfmeta::OutlineRow> outline;

    // Opens the PDF (through the open-document cache) and reads its labels and outline. Raises
    // "FileNotFoundError" when there is no such file, PdfError when it cannot be read.
    static Book open(const std::string& pdf);

    // The label of a page, if it has one.
    std::optional<std::string> label(int page) const;
};

struct PagesRead {
    std::vector<BookPage> pages;
    bool from_cache = false;  // the texts came from the book's page-text cache
};

// The chosen pages (1-based, ascending), with scanned pages' render size for images whose longer
// side is `max_image_px`.
PagesRead read_pages(const Book& book, const std::vector<int>& pages, int max_image_px);

}  // namespace vorn::chapters
