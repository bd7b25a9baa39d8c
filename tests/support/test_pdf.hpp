#pragma once
// Small real PDFs for tests: pages of text in the standard fonts, an outline and page labels,
// written as plain PDF syntax; and page rendering to PNG and encryption through MuPDF.

#include <filesystem>
#include <string>
#include <vector>

namespace testpdf {

// One run of text. `text` is in the fonts' WinAnsi encoding, except byte 0x1F, which draws the
// "fi" ligature glyph, and 0x1E, which draws "fl". y is the baseline, from the top of the page.
struct Text {
    double x = 72;
    double y = 72;
    std::string font = "Times-Roman";   // a standard font name: Times-Roman, Helvetica-Bold, Symbol...
    double size = 11;
    std::string text;
    unsigned rgb = 0;                   // 0xRRGGBB
};

// A picture drawn on the page, as a scanned page is: 8-bit RGB samples, row after row. The box is
// in page units with y from the top of the page.
struct Image {
    double x = 0, y = 0, width = 612, height = 792;
    int px_width = 1, px_height = 1;
    std::string rgb;
};

struct Page {
    double width = 612;
    double height = 792;
    std::vector<Text> texts;
    std::vector<Image> images;
};

struct OutlineEntry {
    int level = 1;
    std::string title;
    int page = 0;                        // 1-based; 0 = no destination
};

struct LabelRange {
    int first_index = 0;                 // 0-based page where the range starts
    std::string style;                   // "D", "R", "r", "A", "a" or empty for none
    std::string prefix;
    int start = 1;
};

void write_pdf(const std::filesystem::path& path, const std::vector<Page>& pages,
               const std::vector<OutlineEntry>& outline = {}, const std::vector<LabelRange>& labels = {});

// Renders a page (0-based) to a PNG `width` pixels wide.
void render_png(const std::filesystem::path& pdf, int page_index, int width, const std::filesystem::path& png);

// Writes `src` again as `dst`, encrypted (AES-256) with a user and an owner password. An empty user
// password makes a PDF anyone can open, restricted only by its permissions.
void encrypt_pdf(const std::filesystem::path& src, const std::filesystem::path& dst, const std::string& user_password,
                 const std::string& owner_password);

}  // namespace testpdf
