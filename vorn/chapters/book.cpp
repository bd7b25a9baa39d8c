/*
 * Opens a PDF as a list of page labels plus an outline, then turns chosen pages into material for
 * generation. Book::open takes page_count from the number of labels, and read_pages checks the
 * asked pages against it before reading any text. Texts, chapter titles and page numbers then run
 * in parallel, index by index, until they are joined into BookPage records. A page with little
 * text is looked at once more to decide whether it is scanned or blank.
 */
#include "vorn/chapters/book.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "vorn/base/error.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/pdf/pdfmeta_internal.hpp"

namespace fs = std::filesystem;

namespace vorn::chapters {

namespace {

size_t visible_chars(std::string_view text) {
    size_t n = 0;
    for (char32_t c : uni::to_u32(text))
        if (!uni::is_space(c)) ++n;
    return n;
}

// The text as the material shows it: trimmed, lines without trailing blanks, at most one empty
// line in a row.
std::string tidy(std::string_view raw) {
    std::string out;
    size_t empty_run = 0;
    size_t start = 0;
    while (start <= raw.size()) {
        size_t end = raw.find('\n', start);
        if (end == std::string_view::npos) end = raw.size();
        std::string_view line = raw.substr(start, end - start);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        if (line.empty()) {
            ++empty_run;
        } else {
            // A run of empty lines becomes one, and those before the first text vanish: "\n\na
            // \n\n\nb" gives "a\n\nb".
            if (!out.empty()) out += empty_run > 0 ? "\n\n" : "\n";
            out += line;
            empty_run = 0;
        }
        start = end + 1;
    }
    return uni::trim(out);
}

}  // namespace

std::string BookPage::section() const {
    std::string path;
    for (const std::string& title : chapter) path += (path.empty() ? "" : " - ") + title;
    return pdfmeta::internal::strip_chapter_number(path);
}

Book Book::open(const std::string& pdf) {
    std::error_code ec;
    if (!fs::is_regular_file(pdf, ec)) throw Error("FileNotFoundError", "no such PDF file: " + pdf);
    Book book;
    book.pdf = pdf;
    book.document = fs::path(pdf).filename().string();
    book.labels = pdfmeta::page_labels(pdf);
    book.page_count = static_cast<int>(book.labels.size());
    book.outline = pdfmeta::outline(pdf);
    return book;
}

std::optional<std::string> Book::label(int page) const {
    if (page < 1 || static_cast<size_t>(page) > labels.size()) return std::nullopt;
    return labels[static_cast<size_t>(page - 1)];
}

PagesRead read_pages(const Book& book, const std::vector<int>& pages, int max_image_px) {
    for (int p : pages)
        if (p < 1 || p > book.page_count)
            throw Error("IndexError", "page " + std::to_string(p) + " is not in " + book.document);
    PagesRead out;
    std::vector<std::string> texts;
    texts.reserve(pages.size());
    // The cache is indexed by page number, so it counts only when it holds one text for each page
    // of the book. Otherwise just the asked pages are read.
    if (pdfmeta::Texts cached = pdfmeta::cached_page_texts(book.pdf);
        cached && cached->size() == static_cast<size_t>(book.page_count)) {
        out.from_cache = true;
        for (int p : pages) texts.push_back(tidy(cached->raw(static_cast<size_t>(p - 1))));
    } else {
        // hardware_concurrency may return 0 when the number is unknown; the clamp still gives one
        // worker.
        const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        for (const pdfmeta::PageText& t : pdfmeta::read_page_texts(book.pdf, pages, workers)) texts.push_back(tidy(t.raw));
    }
    std::vector<std::vector<std::string>> chapters = pdfmeta::chapter_titles(book.outline, pages);
    out.pages.reserve(pages.size());
    for (size_t i = 0; i < pages.size(); ++i) {
        BookPage page;
        page.index = pages[i];
        page.label = book.label(pages[i]);
        page.chapter = std::move(chapters[i]);
        page.text = std::move(texts[i]);
        // A short page with some text but nothing painted on it stays PageKind::text.
        if (visible_chars(page.text) < MIN_TEXT_CHARS) {
            const pdfmeta::PageLook look = pdfmeta::page_look(book.pdf, page.index);
            if (look.graphics) {
                page.kind = PageKind::scanned;
                const double longer = std::max(look.width, look.height);
                // Brings the longer side to max_image_px: a page of 600 by 800 with a limit of
                // 1600 gets scale 2, so 1200 by 1600. A page without a size gets scale 0, and the
                // lower bound of 1 keeps both sides positive.
                const double scale = longer > 0 ? max_image_px / longer : 0;
                page.image_width = std::max(1, static_cast<int>(std::lround(look.width * scale)));
                page.image_height = std::max(1, static_cast<int>(std::lround(look.height * scale)));
            } else if (page.text.empty()) {
                page.kind = PageKind::blank;
            }
        }
        out.pages.push_back(std::move(page));
    }
    return out;
}

}  // namespace vorn::chapters
