/*
 * Writes a small textbook PDF with known content, and plays the service that makes cards from its
 * pages. label(), section() and heading() give the expected facts for a page number counted from
 * 1, and write() builds a PDF that has to agree with them. cards_for() reads the page marks in a
 * recorded request through marked_pages() and answers with one card per mark; its signature fits
 * StubServer::respond.
 */
#include "support/study_book.hpp"

#include <cstdlib>
#include <vector>

#include "support/test_pdf.hpp"
#include "vorn/base/json.hpp"

namespace studybook {

// Two roman pages come first, then the count restarts: page 2 is "ii", page 3 is "1" and page 10
// is "8". Pages below 1 would index outside the table.
std::string label(int page) {
    static const char* roman[] = {"i", "ii"};
    return page <= 2 ? roman[page - 1] : std::to_string(page - 2);
}

// The ranges follow the outline in write(), whose sections start on pages 3, 6, 8 and 10; change
// both together.
std::string section(int page) {
    if (page <= 2) return "";
    if (page <= 5) return "Heart - 1.1 Valves";
    if (page <= 7) return "Heart - 1.2 Vessels";
    if (page <= 9) return "Lungs - 2.1 Airways";
    return "Lungs - 2.2 Alveoli";
}

std::string heading(int page) {
    // Tested first because these two pages carry no text, whatever range they fall in.
    if (page == SCANNED_PAGE || page == BLANK_PAGE) return "";
    if (page <= 2) return "Preface";
    if (page <= 5) return "Mitral valve";
    if (page <= 7) return "Coronaries";
    if (page <= 9) return "Bronchi";
    return "Surfactant";
}

void write(const std::filesystem::path& pdf, int chars_per_page) {
    std::vector<testpdf::Page> pages(PAGES);
    for (int p = 1; p <= PAGES; ++p) {
        testpdf::Page& page = pages[p - 1];
        // The page stays in the list without content, so the numbers after it do not shift.
        if (p == BLANK_PAGE) continue;
        if (p == SCANNED_PAGE) {
            // A photographed page: grey paper with darker bands where lines of print would be.
            testpdf::Image im;
            im.px_width = 60;
            im.px_height = 80;
            for (int y = 0; y < im.px_height; ++y)
                for (int x = 0; x < im.px_width; ++x) {
                    // Two dark rows in every six, from x = 7 to 53, leave light margins at the
                    // sides. The value is repeated three times to make a grey RGB pixel.
                    const unsigned char v = (y % 6 < 2 && x > 6 && x < 54) ? 60 : 230;
                    im.rgb += std::string(3, static_cast<char>(v));
                }
            page.images.push_back(im);
            continue;
        }
        page.texts.push_back({72, 80, "Helvetica-Bold", 14, heading(p), 0x202060});
        // Lines of about 78 characters, each naming its page.
        const int lines = std::max(1, chars_per_page / 78);
        // Spreads the lines over 650 points whatever their number: 780 characters give 10 lines,
        // 65 points apart, from 110 to 695. Fewer than 78 still give one line.
        for (int i = 0; i < lines; ++i) {
            std::string line = "Fact " + std::to_string(i + 1) + " of page " + std::to_string(p) +
                               ": the " + heading(p) + " holds a detail worth a card about its parts";
            // Makes every line equally long: fact 1 of page 8 has 73 characters and is padded,
            // while fact 1 of page 3 has 78 and loses its last two.
            line.resize(76, ' ');
            page.texts.push_back({72, 110.0 + i * (650.0 / lines), "Times-Roman", 9, line, 0});
        }
    }
    std::vector<testpdf::OutlineEntry> outline = {
        {1, "1. Heart", 3}, {2, "1.1 Valves", 3}, {2, "1.2 Vessels", 6},
        {1, "2. Lungs", 8}, {2, "2.1 Airways", 8}, {2, "2.2 Alveoli", 10},
    };
    // Ranges start at page indexes counted from 0, so index 2 is page 3, where label() turns to
    // decimal.
    std::vector<testpdf::LabelRange> labels = {{0, "r", "", 1}, {2, "D", "", 1}};
    testpdf::write_pdf(pdf, pages, outline, labels);
}

}  // namespace studybook

namespace studybook {

std::vector<int> marked_pages(const vorn::test::Recorded& request) {
    const std::string text = vorn::Json::parse(request.body)["text"].get<std::string>();
    std::vector<int> pages;
    // The prefix is 7 characters long, so at + 7 is where the number begins, and atoi stops at the
    // closing bracket. A mark without a digit there is skipped; repeated marks are kept, in text
    // order.
    for (size_t at = text.find("[[page "); at != std::string::npos; at = text.find("[[page ", at + 1))
        if (at + 7 < text.size() && text[at + 7] >= '0' && text[at + 7] <= '9')
            pages.push_back(std::atoi(text.c_str() + at + 7));
    return pages;
}

vorn::test::Reply cards_for(const vorn::test::Recorded& request) {
    using vorn::Json;
    const Json body = Json::parse(request.body);
    Json cards = Json::array();
    // A page marked twice yields two cards, and a request without marks yields an empty list.
    for (int page : marked_pages(request)) {
        const std::string n = std::to_string(page);
        cards.push_back({{"kind", "cloze"},
                         {"section_title", body["source"]["breadcrumb"]},
                         {"text", "Page " + n + " holds {{c1::a fact}}."},
                         {"extra", "From the page. [[page " + n + "]]"},
                         {"confidence", 0.9}});
    }
    Json reply = {{"generation", {{"cards", cards}, {"source_summary", "pages"}, {"hint_addressed", true}}},
                  {"usage", {{"in", 100}, {"out", 50}, {"model", "stub"}}},
                  {"units", 1},
                  {"remaining", 40}};
    return vorn::test::Reply{200, reply.dump()};
}

}  // namespace studybook
