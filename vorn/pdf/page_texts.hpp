#pragma once
// The page texts of a PDF as page location uses them, and their cache file: what a lookup in a
// book whose texts are already cached needs, without the PDF library (the light core). Building
// the texts from the document is pdfmeta's part.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorn::pdfmeta {

// Normalised text: hyphenated line breaks joined, en dash and right single quote replaced, the fi
// and fl ligatures spelled out, white-space runs made one space, lower-cased.
std::string _norm(const std::string& t);

// The fewest words of a text that page location tries to place.
inline constexpr size_t MIN_LOCATE_WORDS = 6;

// The words of a text as page location counts them: normalised (_norm), split at spaces, with
// surrounding punctuation taken off and pieces of nothing but punctuation left out.
std::vector<std::string> _words(const std::string& text);

// One page as extracted: the plain text (each line's characters and a line feed, a blank line
// after each block), where each line starts in it and the top of each line, and the normalised
// text that page choice searches.
struct PageText {
    struct Line {
        std::uint32_t start = 0;  // byte offset of the line's first character in `raw`
        float top = 0;            // the line's top, in page units from the page's top
        bool operator==(const Line& o) const;
    };
    std::string text;  // _norm(raw)
    std::string raw;
    std::vector<Line> lines;
    bool operator==(const PageText&) const = default;

    // The page from its plain text and lines.
    static PageText from_plain(std::string raw, std::vector<Line> lines);
};

// The page texts of one book: held in memory or read from a mapped cache file.
class PageTexts;
using Texts = std::shared_ptr<const PageTexts>;

class PageTexts {
public:
    explicit PageTexts(std::vector<PageText> pages);
    PageTexts(const PageTexts&) = delete;
    PageTexts& operator=(const PageTexts&) = delete;
    ~PageTexts();

    // The cache file mapped into memory; nullptr when it cannot be read or is not of the cache form.
    static Texts map_file(const std::filesystem::path& file);

    size_t size() const { return texts_.size(); }
    // The normalised text of every page.
    const std::vector<std::string_view>& pages() const { return texts_; }
    std::string_view raw(size_t page) const { return raw_[page]; }
    std::vector<PageText::Line> lines(size_t page) const;

private:
    PageTexts() = default;
    std::vector<PageText> owned_;
    std::vector<std::string_view> texts_;
    std::vector<std::string_view> raw_;
    std::vector<std::string_view> lines_;  // each page's records of the line table, 8 bytes each
    void* map_ = nullptr;
    size_t map_size_ = 0;
};

// The cache file that holds the page texts of the PDF as it is now: APP_DIR/cache/pdftext-{key}.bin,
// {key} the first 16 hex digits of the SHA-1 of the resolved path, "|" and the modification time in
// nanoseconds. Raises PdfError when the file does not exist.
std::filesystem::path page_text_cache_path(const std::string& pdf);

// The page texts of the PDF from its cache file as it is now; nullptr when there is none or it is
// not of the cache form (then only pdfmeta, which reads the document, can give them).
Texts cached_page_texts(const std::string& pdf);

// The page (1-based) whose normalised text holds the most four-word phrases of `text`, and the
// top of the line where the PDF library's search finds the first phrase, in phrase order, on that
// page's plain text (absent when it finds none); nothing when the text has fewer than 6 words or
// the best page holds fewer than `min_hits` phrases. Raises PdfError for a book without pages.
std::optional<std::pair<int, std::optional<double>>> locate(const PageTexts& texts, const std::string& pdf,
                                                            const std::string& text, int min_hits = 2);

// Where the PDF library's page search (MuPDF's rules) first finds `needle` in a page's plain text:
// the byte offset of the match, or nothing. Characters are compared lower-cased one at a time;
// tab, carriage return, line feed, U+00A0, U+2028 and U+2029 count as spaces, and a run of spaces
// in the needle matches a run of spaces in the text. Nothing else is made equal (no joined
// hyphenation, no dash or quote variants).
std::optional<size_t> search_plain(std::string_view haystack, std::string_view needle);

namespace internal {

// The cache file read (and kept for the next call while the file is unchanged); nullptr when
// there is none or it is not of the cache form.
Texts read_page_text_cache(const std::filesystem::path& file);
// Writes the cache file (atomically); the pages, kept for the next read.
Texts write_page_text_cache(const std::filesystem::path& file, std::vector<PageText> pages);

// The page-text cache file's form: "VORNPTX2" (the last character is the form's version), the
// page count, then per page the end offset of its normalised text within the normalised area, the
// end offset of its plain text within the plain area and the end index of its lines within the
// line table (all little-endian 64-bit numbers); then the line table (per line, its start as a
// little-endian 32-bit number and its top as a little-endian 32-bit IEEE float), the normalised
// texts back to back and the plain texts back to back. Decoding gives nothing for anything not of
// this form.
std::string encode_page_texts(const std::vector<PageText>& pages);
std::optional<std::vector<PageText>> decode_page_texts(std::string_view data);

}  // namespace internal

}  // namespace vorn::pdfmeta
