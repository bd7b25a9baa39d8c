// Cards from page ranges of a PDF, in the core: choosing pages, reading a real book, batching by
// section, page markers, the resumption journal, and runs against a stand-in card service on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "support/stub_server.hpp"
#include "support/study_book.hpp"
#include "support/temp_home.hpp"
#include "vorn/base/app_dir.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/http.hpp"
#include "vorn/base/json.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/cards/session.hpp"
#include "vorn/chapters/batches.hpp"
#include "vorn/chapters/book.hpp"
#include "vorn/chapters/journal.hpp"
#include "vorn/chapters/page_run.hpp"
#include "vorn/chapters/page_selection.hpp"
#include "vorn/pdf/pdfmeta.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn::chapters;
using test::Recorded;
using test::Reply;
using test::StubServer;
using Clock = std::chrono::steady_clock;

namespace {

// ---------------------------------------------------------------- choosing pages

TEST(PageSelection, ByNumber) {
    struct Case {
        const char* given;
        std::vector<int> pages;
    } cases[] = {
        {"3", {3}},
        {"3-5", {3, 4, 5}},
        {"3 - 5, 9", {3, 4, 5, 9}},
        {"9,3-4,4", {3, 4, 9}},
        {"7\u20138", {7, 8}},
        {"1-12", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
    };
    for (const Case& c : cases) EXPECT_EQ(pages_by_number(c.given, 12), c.pages) << c.given;

    // The kind tells two failures apart: a readable number outside 1 to 12 is an IndexError, while
    // text that is no list of pages, or a range that runs backwards, is a ValueError. The
    // twenty-digit number is too big for a 64-bit integer and must still end as an IndexError, not
    // wrap round to some valid page.
    struct Bad {
        const char* given;
        const char* kind;
        const char* words;
    } bad[] = {
        {"0-3", "IndexError", "from 1 to 12, not 0"},
        {"11-13", "IndexError", "from 1 to 12, not 13"},
        {"99999999999999999999", "IndexError", "from 1 to 12"},
        {"5-3", "ValueError", "runs backwards: write 3-5"},
        {"3-", "ValueError", "such as 120-134,140"},
        {"a-b", "ValueError", "not 'a-b'"},
        {"1,,2", "ValueError", "takes a list"},
        {"1-2-3", "ValueError", "not '1-2-3'"},
        {"", "ValueError", "takes a list"},
    };
    // A row that is wrongly accepted is recorded with ADD_FAILURE and the loop goes on, so one run
    // shows every bad row. The words are matched as a part of the message, which leaves the rest
    // of the wording free to change.
    for (const Bad& b : bad) {
        try {
            pages_by_number(b.given, 12);
            ADD_FAILURE() << b.given << " was accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), b.kind) << b.given;
            EXPECT_NE(e.message().find(b.words), std::string::npos) << b.given << ": " << e.message();
        }
    }
}

// The position in the list is the page: the first entry is page 1. A nullptr becomes an empty
// optional, meaning a page that prints no label, which is different from an empty label.
std::vector<std::optional<std::string>> labels_of(std::initializer_list<const char*> labels) {
    std::vector<std::optional<std::string>> out;
    for (const char* l : labels) out.push_back(l ? std::optional<std::string>(l) : std::nullopt);
    return out;
}

TEST(PageSelection, ByLabel) {
    // Front matter in roman numerals, then arabic; an appendix labelled A-1, A-2; a cover without one.
    const auto labels = labels_of({nullptr, "i", "ii", "iii", "iv", "1", "2", "3", "4", "5", "A-1", "A-2"});
    // The expected numbers are positions in the book, not labels: "3" is the eighth entry, so page
    // 8. A range runs between the positions of its two ends, which is how "iv-2" passes from roman
    // to arabic as pages 5, 6, 7. Labels may hold hyphens themselves: "A-1" must be taken as one
    // label and not as a range from A to 1, and "A-1-A-2" has to be cut at its middle hyphen.
    struct Case {
        const char* given;
        std::vector<int> pages;
    } cases[] = {
        {"ii-iv", {3, 4, 5}},
        {"II-IV", {3, 4, 5}},
        {"iv-2", {5, 6, 7}},
        {"3-5", {8, 9, 10}},
        {"3", {8}},
        {"A-1", {11}},
        {"A-1-A-2", {11, 12}},
        {"i, 4-5", {2, 9, 10}},
        {"5\u2013A-1", {10, 11}},
    };
    for (const Case& c : cases) EXPECT_EQ(pages_by_label(c.given, labels), c.pages) << c.given;

    // The first message also sums up the labels that do exist. The unlabelled cover is left out of
    // it, and the run of labels with hyphens is written "A-1 to A-2", since one more hyphen would
    // be unreadable. For "2-9" only the end that is missing is named.
    struct Bad {
        const char* given;
        const char* words;
    } bad[] = {
        {"xx", "no page of the book is labelled 'xx' (its labels run i-iv, 1-5, A-1 to A-2)"},
        {"2-9", "labelled '9'"},
        {"5-2", "runs backwards"},
    };
    for (const Bad& b : bad) {
        try {
            pages_by_label(b.given, labels);
            ADD_FAILURE() << b.given << " was accepted";
        } catch (const Error& e) {
            EXPECT_NE(e.message().find(b.words), std::string::npos) << b.given << ": " << e.message();
        }
    }
    // A label printed twice (each part numbered afresh) is clear only inside a range.
    const auto twice = labels_of({"1", "2", "3", "1", "2", "3"});
    // "2" stands on pages 2 and 5, so by itself it cannot be resolved and is refused rather than
    // guessed.
    EXPECT_THROW(pages_by_label("2", twice), Error);
    // Pages 5-6 would fit these labels too; the expected answer is the earlier pair.
    EXPECT_EQ(pages_by_label("2-3", twice), (std::vector<int>{2, 3}));
    // "3" is on pages 3 and 6, "1" on pages 1 and 4. The only pair that runs forwards is 3 to 4,
    // so this is a valid range across the two parts although its labels fall.
    EXPECT_EQ(pages_by_label("3-1", twice), (std::vector<int>{3, 4}));
    try {
        pages_by_label("1", labels_of({nullptr, nullptr}));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "the book prints no page labels: choose its pages with --pages");
    }
}

TEST(PageSelection, ByChapter) {
    // Each row is depth, title and first page. A chapter runs up to the page before the next row
    // of the same or a lesser depth, and the last one to the end of the book. "1.2 Vessels" starts
    // on 6, passes over the deeper "Exercises" and stops before "2. Lungs" on 8, giving 6-7.
    // "Index" has page 0, no target, so it must not end a chapter: "2. Lungs" runs on to 11, just
    // before "Mild disease" on 12.
    const std::vector<pdfmeta::OutlineRow> rows = {
        {1, "Preface", 1},      {1, "1. Heart", 3},    {2, "1.1 Valves", 3},    {2, "1.2 Vessels", 6},
        {3, "Exercises", 7},    {1, "2. Lungs", 8},    {2, "2.1 Airways", 8},   {2, "2.2 Alveoli", 10},
        {3, "Exercises", 11},   {1, "Index", 0},       {1, "Mild disease", 12},
    };
    // Titles are matched without regard to capitals, extra blanks or the leading number, and a
    // part of a title is enough, as with "Airw".
    struct Case {
        const char* title;
        std::vector<int> pages;
    } cases[] = {
        {"1. Heart", {3, 4, 5, 6, 7}},
        {"heart", {3, 4, 5, 6, 7}},
        {"  1.  HEART ", {3, 4, 5, 6, 7}},
        {"Valves", {3, 4, 5}},
        {"1.2 Vessels", {6, 7}},
        {"Alveoli", {10, 11}},
        {"Lungs", {8, 9, 10, 11}},
        {"Mild disease", {12, 13, 14}},
        {"Preface", {1, 2}},
        {"Airw", {8, 9}},
    };
    for (const Case& c : cases) EXPECT_EQ(pages_of_chapter(c.title, rows, 14), c.pages) << c.title;

    // A title that fits two entries is refused. The message gives each entry with its page,
    // because here the titles alone are identical and could not guide the user to a choice.
    try {
        pages_of_chapter("Exercises", rows, 14);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "LookupError");
        EXPECT_NE(e.message().find("'Exercises' matches 2 entries of the outline: 'Exercises' (page 7), 'Exercises' (page 11)"),
                  std::string::npos)
            << e.message();
    }
    try {
        pages_of_chapter("Kidney", rows, 14);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_NE(e.message().find("no chapter of the book is titled 'Kidney' (its chapters: 'Preface', '1. Heart'"),
                  std::string::npos)
            << e.message();
    }
    EXPECT_THROW(pages_of_chapter("Index", rows, 14), Error);  // points to no page
    EXPECT_THROW(pages_of_chapter("Heart", {}, 14), Error);     // no outline
}

TEST(PageSelection, Describe) {
    // Neighbouring pages are folded into a range and a lone page stands by itself: 140 is printed
    // alone because 141 is absent.
    EXPECT_EQ(describe_pages({120, 121, 122, 140, 142, 143}), "120-122, 140, 142-143");
    EXPECT_EQ(describe_pages({}), "");
    const auto labels = labels_of({"xii", "xiii", "xiv", "1", "2", nullptr, "3"});
    // Pages 1-3 carry xii-xiv, and pages 4-5 carry 1-2. Page 6 has no label and breaks the run, so
    // page 7 is printed apart as "3" and not joined into "1-3".
    EXPECT_EQ(describe_labels({1, 2, 3, 4, 5, 6, 7}, labels), "xii-xiv, 1-2, 3");
    EXPECT_EQ(describe_labels({6}, labels), "");
}

// ---------------------------------------------------------------- a real book

class BookTest : public ::testing::Test {
protected:
    // The book is written once for a suite, not once per test, so the tests must treat it as
    // read-only. A fixture derived from this one is a suite of its own and goes through this setup
    // again, with a new directory and a new file.
    static void SetUpTestSuite() {
        home_ = new test::TempHome("vorn-chapters-");
        pdf_ = (home_->dir() / "study.pdf").string();
        studybook::write(pdf_);
    }
    static void TearDownTestSuite() {
        delete home_;
        // Cleared so that no dangling pointer is left between suites; the next suite's setup
        // assigns a new one.
        home_ = nullptr;
    }
    static inline test::TempHome* home_ = nullptr;
    static inline std::string pdf_;
};

TEST_F(BookTest, ReadsPagesWithLabelsChaptersAndKinds) {
    const Book book = Book::open(pdf_);
    EXPECT_EQ(book.page_count, studybook::PAGES);
    EXPECT_EQ(book.document, "study.pdf");
    std::vector<int> all;
    for (int p = 1; p <= studybook::PAGES; ++p) all.push_back(p);
    // 1600 is the limit in pixels for the longer side of a page image; it applies only to pages
    // that go out as pictures.
    const PagesRead read = read_pages(book, all, 1600);
    ASSERT_EQ(read.pages.size(), all.size());
    for (const BookPage& p : read.pages) {
        SCOPED_TRACE("page " + std::to_string(p.index));
        EXPECT_EQ(p.label.value_or(""), studybook::label(p.index));
        EXPECT_EQ(p.section(), studybook::section(p.index));
        // The expected kind comes from the book's own constants: one scanned page, one blank page,
        // and text for the rest.
        const PageKind kind = p.index == studybook::SCANNED_PAGE ? PageKind::scanned
                              : p.index == studybook::BLANK_PAGE ? PageKind::blank
                                                                 : PageKind::text;
        EXPECT_EQ(p.kind, kind);
        if (kind == PageKind::text) {
            EXPECT_NE(p.text.find("Fact 2 of page " + std::to_string(p.index) + ":"), std::string::npos) << p.text;
        }
        if (kind == PageKind::scanned) {
            EXPECT_EQ(p.image_height, 1600);  // the longer side, at the image block's size
            // The page is 612 by 792, so a height of 1600 gives a width of about 1236.4. The
            // tolerance of 1 accepts rounding either way.
            EXPECT_NEAR(p.image_width, 1600 * 612 / 792, 1);
        }
    }
    // The same texts from the page-text cache as from the file itself.
    EXPECT_FALSE(read.from_cache);
    // This call fills the page-text cache for the file. It has to come after the first read, which
    // must be seen to work without the cache; the second read is then expected to report that it
    // used it.
    pdfmeta::_page_texts(pdf_);
    const PagesRead cached = read_pages(book, all, 1600);
    EXPECT_TRUE(cached.from_cache);
    for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(cached.pages[i].text, read.pages[i].text) << "page " << all[i];
}

BookPage page(int index, std::vector<std::string> chapter, size_t chars, PageKind kind = PageKind::text) {
    BookPage p;
    p.index = index;
    p.chapter = std::move(chapter);
    p.kind = kind;
    // The block adds its marker line and line breaks: text sized so the whole block has `chars`.
    p.text = "x";
    // The overhead is measured on a block with a one-character text, less that character. Page
    // number, chapter and kind must be set before this, because the marker line is built from the
    // page. With an overhead of 40 and `chars` of 300 the text gets 260 characters. If `chars`
    // does not exceed the overhead, one character is kept and the block comes out longer than
    // asked.
    const size_t overhead = page_block(p).size() - 1;
    p.text = std::string(chars > overhead ? chars - overhead : 1, 'x');
    return p;
}

// Reduces batches to their page numbers, so that a failed comparison prints plain lists and page
// contents play no part.
std::vector<std::vector<int>> pages_of(const std::vector<Batch>& batches) {
    std::vector<std::vector<int>> out;
    for (const Batch& b : batches) out.push_back(b.page_numbers());
    return out;
}

TEST(Batching, FollowsSectionsAndLimits) {
    const std::vector<std::string> a1 = {"1. A", "1.1 One"}, a2 = {"1. A", "1.2 Two"}, b1 = {"2. B", "2.1 Three"};
    // The limits are characters and images per request. With 1000 characters, three pages of 300
    // make 900 and travel together. Two of 400 plus a next section of 400 would make 1200, so that
    // section moves whole to a new request. Four pages of 400 in one section are cut after 800.
    // With one image allowed, the second scanned page opens a new request, and the text page after
    // it still joins that one.
    struct Case {
        const char* what;
        std::vector<BookPage> pages;
        BatchLimits limits;
        std::vector<std::vector<int>> batches;
    } cases[] = {
        {"sections of one chapter are packed while they fit",
         {page(1, a1, 300), page(2, a1, 300), page(3, a2, 300)}, {1000, 1}, {{1, 2, 3}}},
        {"a section that does not fit starts a request of its own",
         {page(1, a1, 400), page(2, a1, 400), page(3, a2, 400)}, {1000, 1}, {{1, 2}, {3}}},
        {"never across chapters",
         {page(1, a2, 100), page(2, b1, 100)}, {1000, 1}, {{1}, {2}}},
        {"a long section is cut between pages",
         {page(1, a1, 400), page(2, a1, 400), page(3, a1, 400), page(4, a1, 400)}, {1000, 1}, {{1, 2}, {3, 4}}},
        {"a page larger than the limit goes alone, whole",
         {page(1, a1, 300), page(2, a1, 5000), page(3, a1, 300)}, {1000, 1}, {{1}, {2}, {3}}},
        {"one image per request",
         {page(1, a1, 100, PageKind::scanned), page(2, a1, 100, PageKind::scanned), page(3, a1, 100)}, {1000, 1},
         {{1}, {2, 3}}},
        {"blank pages are left out",
         {page(1, a1, 100), page(2, a1, 100, PageKind::blank), page(3, a1, 100)}, {1000, 1}, {{1, 3}}},
        {"a gap in the pages does not part one chapter",
         {page(1, a1, 100), page(5, a1, 100)}, {1000, 1}, {{1, 5}}},
    };
    for (const Case& c : cases) {
        const auto batches = make_batches(c.pages, c.limits);
        EXPECT_EQ(pages_of(batches), c.batches) << c.what;
        for (const Batch& b : batches) {
            // Only a request of several pages is held to the character limit. A page is not cut,
            // so one of 5000 characters goes alone and exceeds it by design.
            if (b.pages.size() > 1) {
                EXPECT_LE(b.chars(), c.limits.max_chars) << c.what;
            }
        }
    }
}

TEST(Batching, SplitsAtTheSectionBoundaryNearestTheMiddle) {
    const std::vector<std::string> s1 = {"1. A", "1.1 One"}, s2 = {"1. A", "1.2 Two"};
    Batch b;
    b.pages = {page(1, s1, 100), page(2, s1, 100), page(3, s2, 100), page(4, s2, 100), page(5, s2, 100)};
    // The batch has 500 characters, so its middle is at 250. Cutting after page 2 (200 and 300) or
    // after page 3 (300 and 200) is equally near, but only the first falls between sections, so it
    // must be the one chosen.
    auto [x, y] = split_batch(b);
    EXPECT_EQ(x.page_numbers(), (std::vector<int>{1, 2}));
    EXPECT_EQ(y.page_numbers(), (std::vector<int>{3, 4, 5}));
    Batch one_section;
    one_section.pages = {page(1, s1, 100), page(2, s1, 100), page(3, s1, 300)};
    // With no section boundary the cut goes to the page boundary nearest the middle by size: 200
    // and 300 is better than 100 and 400.
    auto [p, q] = split_batch(one_section);
    EXPECT_EQ(p.page_numbers(), (std::vector<int>{1, 2}));
    EXPECT_EQ(q.page_numbers(), (std::vector<int>{3}));
    Batch single;
    single.pages = {page(1, s1, 100)};
    // A single page has no boundary to cut at, so splitting it throws instead of returning an
    // empty half.
    EXPECT_THROW(split_batch(single), Error);
}

TEST(Material, MarksEachPageAndDescribesTheBatch) {
    Batch b;
    b.pages = {page(120, {"3. Heart", "3.1 Valves"}, 100), page(121, {"3. Heart", "3.1 Valves"}, 100)};
    // The labels and texts are replaced by hand, so the sizes given to page() no longer matter
    // here. The printed labels differ from the page numbers on purpose, to show that the markers
    // use the number and the source's label range uses what is printed.
    b.pages[0].label = "97";
    b.pages[1].label = "98";
    b.pages[0].text = "The mitral valve has two cusps.";
    b.pages[1].text = "The aortic valve has three.";
    // The whole text is compared, down to blank lines. The number of the top chapter is dropped
    // ("3. Heart" becomes "Heart") while the section below keeps its own, here and in the
    // breadcrumb. The source points to the first page of the batch, 120, but its label spans both
    // pages, "97-98".
    const Material m = batch_material(b, "book.pdf");
    EXPECT_EQ(m.text,
              "This capture is pages 120-121 of book.pdf (printed 97-98). Each page begins with a marker line, "
              "[[page N]] with N its page number; end each card's extra with the marker of the page its fact comes "
              "from.\n\n"
              "[[page 120]] \u00b7 p. 97 \u00b7 Heart - 3.1 Valves\nThe mitral valve has two cusps.\n\n"
              "[[page 121]] \u00b7 p. 98 \u00b7 Heart - 3.1 Valves\nThe aortic valve has three.");
    EXPECT_EQ(m.source.document, "book.pdf");
    EXPECT_EQ(m.source.page_index, 120);
    EXPECT_EQ(m.source.page_label, "97-98");
    EXPECT_EQ(m.source.breadcrumb, "Heart - 3.1 Valves");
    EXPECT_FALSE(m.image_page);

    // Two sections: each page names its own, and the batch names none.
    b.pages[1].chapter = {"3. Heart", "3.2 Vessels"};
    // Once the pages differ in section, a single breadcrumb would be wrong for some of them. It is
    // left empty, and the introduction says that the section stands after each marker.
    const Material two = batch_material(b, "book.pdf");
    EXPECT_EQ(two.source.breadcrumb, "");
    EXPECT_NE(two.text.find("The section of each page follows its marker"), std::string::npos);
    EXPECT_NE(two.text.find("[[page 121]] \u00b7 p. 98 \u00b7 Heart - 3.2 Vessels"), std::string::npos);
}

TEST(Material, CardsKeepThePageTheyCite) {
    Batch b;
    b.pages = {page(10, {"1. A", "1.1 One"}, 100), page(11, {"1. A", "1.2 Two"}, 100), page(12, {"1. A", "1.2 Two"}, 100)};
    auto draft = [](const char* section, const char* text, const char* extra) {
        CardDraft d;
        d.section_title = section;
        d.text = text;
        d.extra = extra;
        return d;
    };
    // The order of trust is: a marker naming a page of the batch, then the first page whose
    // section matches the card's section title, then the first page of the batch. A marker is
    // taken out of the card together with the blank or line break before it, even when its page,
    // such as 99, is not in the batch. Text that only resembles a marker, "[[page11]]", stays as
    // written.
    struct Case {
        const char* what;
        CardDraft draft;
        int page;
        const char* extra;
    } cases[] = {
        {"marker at the end of extra", draft("One", "t", "Detail. [[page 11]]"), 11, "Detail."},
        {"marker after a line break", draft("One", "t", "Detail.<br>[[Page 12]]"), 12, "Detail."},
        {"marker in the text", draft("One", "t [[page 12]]", ""), 12, ""},
        {"blanks and capitals inside the brackets", draft("One", "t", "d [[ PAGE  11 ]]"), 11, "d"},
        {"not a marker: no blank before the number", draft("One", "t", "d [[page11]]"), 10, "d [[page11]]"},
        {"a page outside the batch is not believed", draft("x", "t", "[[page 99]] d"), 10, "d"},
        {"no marker: the page of its section", draft("A - 1.2 Two", "t", "d"), 11, "d"},
        {"nothing to go by: the first page", draft("?", "t", "d"), 10, "d"},
    };
    // The case is taken by non-const reference because card_page edits the draft while it looks
    // for the page; both its return value and the edited fields are checked.
    for (Case& c : cases) {
        EXPECT_EQ(card_page(c.draft, b), c.page) << c.what;
        EXPECT_EQ(c.draft.extra, c.extra) << c.what;
        EXPECT_EQ(c.draft.text.find("[[page"), std::string::npos) << c.what;
    }
}

// ---------------------------------------------------------------- the journal

Card card(const std::string& text) {
    CardDraft d;
    d.section_title = "S";
    d.text = text;
    d.confidence = 1;
    return Card::from_draft(d, SourceRef{});
}

// Reads the file itself rather than going through the store, so that a line written twice is
// counted twice.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

class JournalTest : public ::testing::Test {
protected:
    // Each test gets a home of its own, so a journal or session left by one test cannot be picked
    // up by the next.
    test::TempHome home{"vorn-journal-"};
    // The book's path does not exist: an identity can be made without the file, and these tests
    // deal only with the journal. The arguments are path, pages, mode, depth, hint and whether
    // cards are saved.
    RunIdentity id = RunIdentity::of("/no/such/book.pdf", {1, 2, 3, 4}, "textbook", "standard", "", true);
};

TEST_F(JournalTest, RecordsDonePagesAndIsFoundAgain) {
    fs::path path;
    {
        // The second argument opens the journal for a run, which holds it against other runs until
        // the object is destroyed. The inner block therefore has to close before the journal can
        // be opened again below.
        Journal j = Journal::open(id, true);
        path = j.path();
        EXPECT_EQ(path, APP_DIR() / "sessions" / today() / "page_runs" / (id.key() + ".jsonl"));
        EXPECT_FALSE(j.resumed());
        j.done({1, 2}, 5);
    }
    Journal again = Journal::open(id, true);
    EXPECT_TRUE(again.resumed());
    EXPECT_EQ(again.done_pages(), (std::set<int>{1, 2}));
    EXPECT_EQ(again.done_cards(), 5u);
    // Restarting forgets the finished pages but keeps the journal open and usable.
    again.restart();
    EXPECT_TRUE(again.done_pages().empty());
    Journal third = std::move(again);
    (void)third;
    // A different request is a different run; the same book saved again is not.
    RunIdentity other = id;
    // The hint is part of the key, so changing it starts a separate journal and does not skip
    // pages done under other instructions.
    other.hint = "only drugs";
    EXPECT_NE(other.key(), id.key());
    RunIdentity touched = id;
    // The file's time is kept out of the key, so saving the book again does not throw away the
    // progress made.
    touched.file_time += 1000;
    EXPECT_EQ(touched.key(), id.key());
}

TEST_F(JournalTest, ASecondRunOfTheSamePagesIsRefused) {
    // `first` must stay alive through the whole test: it is what the second opening collides with.
    Journal first = Journal::open(id, true);
    try {
        Journal::open(id, true);
        ADD_FAILURE() << "opened twice";
    } catch (const Error& e) {
        EXPECT_NE(e.message().find("another run of these pages is going on"), std::string::npos);
    }
    // Reading it for a dry run is fine.
    EXPECT_NO_THROW(Journal::open(id, false));
}

TEST_F(JournalTest, ARunOfAnEarlierDayIsContinuedThere) {
    // The path is built by hand with an earlier day and the same key, since the key is what the
    // search has to go by.
    const fs::path earlier = APP_DIR() / "sessions" / "2020-01-02" / "page_runs" / (id.key() + ".jsonl");
    {
        Journal j = Journal::open(id, true);
        j.done({3}, 1);
        fs::create_directories(earlier.parent_path());
        // After the move nothing is left under today's folder. The next opening has to find the
        // earlier file and continue it in place, rather than start a new one for today.
        fs::rename(j.path(), earlier);
    }
    Journal j = Journal::open(id, true);
    EXPECT_EQ(j.day(), "2020-01-02");
    EXPECT_EQ(j.path(), earlier);
    EXPECT_EQ(j.done_pages(), (std::set<int>{3}));
}

TEST_F(JournalTest, AHalfFiledBatchIsFinishedWithoutFilingACardTwice) {
    const Session session;
    const std::vector<Card> cards = {card("one"), card("two"), card("three")};
    {
        // The run was killed after its write-ahead line and the first card.
        Journal j = Journal::open(id, true);
        // Writes the pages and all three cards to the journal before any card is filed. Leaving
        // the block after only one card has been added, and without a done line, puts the files in
        // the state a killed run leaves.
        j.filing({1, 2}, cards);
        session.add(cards[0]);
    }
    Journal j = Journal::open(id, true);
    // Pages that were being filed do not count as done until the batch has been finished.
    EXPECT_FALSE(j.done_pages().count(1));
    // Three cards stand in the journal and one is already in the session, so two are added. Adding
    // all three would file the first card twice.
    EXPECT_EQ(j.finish_unfinished(session), 2u);
    EXPECT_EQ(j.done_pages(), (std::set<int>{1, 2}));
    const std::vector<Card> filed = session.load();
    ASSERT_EQ(filed.size(), 3u);
    EXPECT_EQ(lines_of(session.cards_path()).size(), 3u);  // each card's line once
    // Cards restored from the journal must equal the originals in every compared field, and keep
    // their order.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(filed[i], cards[i]);
    // Opening again finds nothing left to finish.
    Journal after = Journal::open(id, false);
    EXPECT_EQ(after.done_pages(), (std::set<int>{1, 2}));
    EXPECT_EQ(lines_of(session.cards_path()).size(), 3u);
}

TEST_F(JournalTest, ATornLastLineIsIgnoredAndADamagedLineElsewhereRefused) {
    fs::path path;
    {
        Journal j = Journal::open(id, true);
        j.done({1}, 1);
        path = j.path();
    }
    {
        std::ofstream out(path, std::ios::app);
        // There is no line break after the fragment. Simply appending the next record would glue
        // it to this one and damage both.
        out << R"({"done": [2], "ca)";  // the run was killed while writing this
    }
    {
        Journal j = Journal::open(id, true);
        EXPECT_EQ(j.done_pages(), (std::set<int>{1}));
        j.done({2}, 1);  // starts on a line of its own
    }
    EXPECT_EQ(Journal::open(id, false).done_pages(), (std::set<int>{1, 2}));
    // The three lines are the one written when the journal was created and the records for pages 1
    // and 2.
    EXPECT_EQ(lines_of(path).size(), 3u);  // the fragment was cut off before the run went on
    {
        std::ofstream out(path, std::ios::app);
        out << "{\"done\": [3], \n{\"done\": [4]}\n";
    }
    // A damaged line with lines after it: refused, naming the file and the line.
    try {
        Journal::open(id, false);
        ADD_FAILURE() << "a damaged journal was read";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "JournalError");
        EXPECT_NE(e.message().find(path.string() + ": line 4 is damaged"), std::string::npos) << e.message();
    }
}

// ---------------------------------------------------------------- runs against a stand-in service

using studybook::cards_for;

std::vector<int> request_pages(const Recorded& r) { return studybook::marked_pages(r); }

class RunTest : public BookTest {
protected:
    // The server address is that of the local stub, so requests built here stay on this machine. A
    // test may change the returned copy before running it.
    RunRequest request() {
        RunRequest r;
        r.document = "study.pdf";
        r.config.provider = "hosted";
        r.config.server = server.url();
        r.config.invite_code = "code";
        return r;
    }

    // Takes pages through the full path: read the book, form batches, open the journal, send. With
    // `save` false no session is passed, so cards are counted in the outcome but not stored.
    RunOutcome run(const std::vector<int>& pages, const RunRequest& req, const SendPolicy& policy, bool save,
                   std::vector<std::string>* notices = nullptr, BatchLimits limits = {12000, 1}) {
        const Book book = Book::open(pdf_);
        const PagesRead read = read_pages(book, pages, req.config.max_image_px);
        const std::vector<Batch> batches = make_batches(read.pages, limits);
        Journal journal = Journal::open(RunIdentity::of(pdf_, pages, req.mode, req.depth, req.hint, save), true);
        // Discards progress from an earlier run in the same home, so that all the given pages are
        // really sent.
        journal.restart();
        RunEvents events;
        events.notice = [&](const std::string& text) {
            if (notices) notices->push_back(text);
        };
        const Session session;
        return run_batches(book, batches, req, journal, save ? &session : nullptr, policy, events, stop);
    }

    test::TempHome home{"vorn-chapters-run-"};  // a session store of this test's own
    StubServer server;
    // Atomic because a test sets it from the stub's handler while the run is reading it.
    std::atomic<bool> stop{false};
};

TEST_F(RunTest, EveryCardCarriesItsPagesSource) {
    server.respond(cards_for);
    std::vector<int> all;
    for (int p = 1; p <= studybook::PAGES; ++p) all.push_back(p);
    const RunOutcome outcome = run(all, request(), SendPolicy{}, true);
    EXPECT_TRUE(outcome.failed.empty());
    EXPECT_EQ(outcome.pages, static_cast<size_t>(studybook::PAGES - 1));  // the blank page is left out
    EXPECT_EQ(outcome.units, static_cast<std::int64_t>(outcome.requests));

    // Requests follow the sections, and never part a page.
    std::set<std::vector<int>> sent;
    for (const Recorded& r : server.requests()) sent.insert(request_pages(r));
    // Requests may arrive in any order when sent in parallel, so they are compared as a set.
    // Together the four hold pages 1 to 11, each once.
    EXPECT_EQ(sent, (std::set<std::vector<int>>{{1, 2}, {3, 4, 5}, {6, 7}, {8, 9, 10, 11}}));

    const std::vector<Card> cards = Session().load();
    ASSERT_EQ(cards.size(), 11u);
    std::set<int> seen;
    for (const Card& c : cards) {
        // A card without a page gets 0, which matches no page and so fails the checks below
        // instead of throwing.
        const int p = static_cast<int>(c.source.page_index.value_or(0));
        SCOPED_TRACE("page " + std::to_string(p));
        seen.insert(p);
        EXPECT_EQ(c.text, "Page " + std::to_string(p) + " holds {{c1::a fact}}.");
        EXPECT_EQ(c.extra, "From the page.");
        EXPECT_EQ(c.source.document, "study.pdf");
        EXPECT_EQ(c.source.page_label.value_or(""), studybook::label(p));
        std::string crumb = studybook::section(p);
        // The expected breadcrumb is the section, then the page's heading if it has one. The dash
        // is added only when there is a section before it.
        if (!studybook::heading(p).empty()) crumb += (crumb.empty() ? "" : " - ") + studybook::heading(p);
        EXPECT_EQ(c.source.breadcrumb, crumb);
        EXPECT_EQ(c.source.breadcrumb, pdfmeta::breadcrumb(pdf_, p));  // as a capture of the page has it
        // The scanned page's cards keep its picture.
        EXPECT_EQ(c.source.image.empty(), p != studybook::SCANNED_PAGE);
    }
    // Eleven cards with eleven different pages means exactly one card for each page.
    EXPECT_EQ(seen.size(), 11u);
    // The scanned page went as an image at the image block's size.
    for (const Recorded& r : server.requests()) {
        const Json body = Json::parse(r.body);
        const std::vector<int> pages = request_pages(r);
        const bool scanned = std::find(pages.begin(), pages.end(), studybook::SCANNED_PAGE) != pages.end();
        EXPECT_EQ(body.contains("image_b64"), scanned);
        if (scanned) {
            EXPECT_EQ(body["media_type"], "image/png");
        }
    }
}

TEST_F(RunTest, ABusyServiceIsAskedAgainAfterTheWaitItNames) {
    std::mutex m;
    std::vector<Clock::time_point> times;
    int calls = 0;
    // The first call is refused with a wait of one second, the second fails without naming a wait,
    // and the third succeeds. This covers both ways of choosing the pause in a single run.
    server.respond([&](const Recorded& r) {
        std::lock_guard lock(m);
        times.push_back(Clock::now());
        if (++calls == 1) {
            Reply busy{429, R"({"detail": "slow down"})"};
            busy.headers = {{"Retry-After", "1"}};
            return busy;
        }
        if (calls == 2) return Reply{503, R"({"detail": "down for a moment"})"};
        return cards_for(r);
    });
    std::vector<std::string> notices;
    SendPolicy policy;
    policy.parallel = 1;
    // The backoff doubles with each attempt: 0.05 s would follow the first failure, and the second
    // waits 0.1 s, as the second notice says. The first wait follows the service's header instead.
    policy.backoff_s = 0.05;
    const RunOutcome outcome = run({3, 4}, request(), policy, false, &notices);
    EXPECT_TRUE(outcome.failed.empty());
    EXPECT_EQ(outcome.cards, 2u);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[1] - times[0], std::chrono::milliseconds(1000));  // the Retry-After
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0], "pages 3-4: the service is busy (429); trying again in 1 s (1 of 3)");
    EXPECT_EQ(notices[1], "pages 3-4: the service failed (503); trying again in 0.1 s (2 of 3)");
}

TEST_F(RunTest, AWaitLongerThanTheLongestIsNotWaitedFor) {
    Reply busy{429, R"({"detail": "come back tomorrow"})"};
    // 86400 seconds is a whole day. The batch fails after one request, and the wait that was asked
    // for is added to the error text so the user knows when to come back.
    busy.headers = {{"Retry-After", "86400"}};
    server.reply(busy);
    const RunOutcome outcome = run({3, 4}, request(), SendPolicy{}, false);
    EXPECT_EQ(server.requests().size(), 1u);
    ASSERT_EQ(outcome.failed.size(), 1u);
    EXPECT_EQ(outcome.failed[0].second, "HostedError: come back tomorrow (the service asks to wait 86400 s)");
}

TEST_F(RunTest, AStopDuringAWaitLeavesTheBatchForTheNextRun) {
    Reply busy{503, R"({"detail": "busy"})"};
    busy.headers = {{"Retry-After", "30"}};
    server.respond([&](const Recorded&) {
        // The flag is set before the answer goes out, so the run is already told to stop when it
        // begins the 30-second wait. A stopped batch is neither failed nor filed, which leaves its
        // pages open for a later run.
        stop = true;  // Ctrl+C while the service says to wait
        return busy;
    });
    const RunOutcome outcome = run({3, 4}, request(), SendPolicy{}, true);
    EXPECT_TRUE(outcome.stopped);
    EXPECT_TRUE(outcome.failed.empty());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(Session().load().empty());
}

TEST_F(RunTest, GivesUpAfterThreeRetriesAndStartsNothingMore) {
    server.reply(500, R"({"detail": "broken"})");
    SendPolicy policy;
    // With one request at a time the order is fixed: the batch of pages 1-2 uses up its four
    // attempts before another could start. The batches after it are not sent and are not listed as
    // failed.
    policy.parallel = 1;
    policy.backoff_s = 0.01;
    const RunOutcome outcome = run({1, 2, 3, 4, 5, 6, 7}, request(), policy, true);
    EXPECT_EQ(server.requests().size(), 4u);  // one batch: the first attempt and three more
    ASSERT_EQ(outcome.failed.size(), 1u);
    EXPECT_EQ(outcome.failed[0].first, (std::vector<int>{1, 2}));
    EXPECT_EQ(outcome.failed[0].second, "HostedError: broken");
    EXPECT_TRUE(Session().load().empty());
}

TEST_F(RunTest, ARequestRefusedAsTooLargeIsSplitBetweenPages) {
    server.respond([](const Recorded& r) {
        // Any request with more than one page is refused, so splitting must repeat: 3-5 becomes 3
        // and 4-5, then 4-5 becomes 4 and 5.
        if (request_pages(r).size() > 1) return Reply{413, R"({"detail": "Request entity too large"})"};
        return cards_for(r);
    });
    std::vector<std::string> notices;
    const RunOutcome outcome = run({3, 4, 5}, request(), SendPolicy{}, true, &notices);
    // The streamed text is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(outcome.failed.empty()) << outcome.failed.front().second;
    EXPECT_EQ(outcome.cards, 3u);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices[0], "pages 3-5 were refused as too large; sending page 3 and pages 4-5 apart");
    // A multiset keeps repeats, so a page whose card was filed both before and after a split would
    // show up.
    std::multiset<int> cited;
    for (const Card& c : Session().load()) cited.insert(static_cast<int>(*c.source.page_index));
    EXPECT_EQ(cited, (std::multiset<int>{3, 4, 5}));
}

TEST_F(RunTest, TwoRequestsAreInFlightAtOnce) {
    // The service holds each answer until a second request is with it (or a generous while passes).
    std::mutex m;
    std::condition_variable cv;
    int in_flight = 0, most = 0;
    server.respond([&](const Recorded& r) {
        std::unique_lock lock(m);
        most = std::max(most, ++in_flight);
        cv.notify_all();
        // The condition looks at the highest count, not the current one, which falls again as
        // answers leave. Once two requests have met, a later one passes at once. Waiting releases
        // the lock, which is what lets the second request in.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return most >= 2; });
        --in_flight;
        return cards_for(r);
    });
    const RunOutcome outcome = run({3, 4, 5, 6, 7, 8}, request(), SendPolicy{}, false);
    EXPECT_TRUE(outcome.failed.empty());
    // Tests both directions: a run that sends one by one would give 1 after the timeouts, and one
    // that ignores its limit could reach 3.
    EXPECT_EQ(most, 2);
}

TEST_F(RunTest, TheEstimateCountsWhatIsSent) {
    server.respond(cards_for);
    RunRequest req = request();
    req.hint = "only the anatomy";
    std::vector<int> all;
    for (int p = 1; p <= studybook::PAGES; ++p) all.push_back(p);
    const Book book = Book::open(pdf_);
    // These limits must equal the defaults in run(), which forms its own batches; otherwise the
    // estimate and the requests would describe different groupings.
    const auto batches = make_batches(read_pages(book, all, 1600).pages, {12000, 1});
    const Estimate e = estimate(batches, req);
    run(all, req, SendPolicy{}, false);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), e.batches.size());
    EXPECT_EQ(e.units, static_cast<std::int64_t>(requests.size()));
    size_t chars = 0;
    int images = 0;
    for (const Recorded& r : requests) {
        const Json body = Json::parse(r.body);
        const std::vector<int> pages = request_pages(r);
        // The figures are found by their page list, because requests sent in parallel need not
        // arrive in the order of the estimate.
        auto f = std::find_if(e.batches.begin(), e.batches.end(), [&](const BatchFigures& b) { return b.pages == pages; });
        ASSERT_NE(f, e.batches.end());
        EXPECT_EQ(f->chars, uni::length(body["text"].get<std::string>()));
        EXPECT_EQ(f->images, body.contains("image_b64") ? 1 : 0);
        // A lower bound only: the input must be put at more than one token for every four
        // characters of the text.
        EXPECT_GT(f->input_tokens, static_cast<std::int64_t>(f->chars / 4));
        chars += f->chars;
        images += f->images;
    }
    EXPECT_EQ(e.chars, chars);
    EXPECT_EQ(e.images, images);
    // The upper bound for output is 4000 tokens per request with this request's settings.
    EXPECT_EQ(e.output_tokens_max, static_cast<std::int64_t>(requests.size()) * 4000);
}

TEST(RetryRules, WhatIsTriedAgainAndWhatIsSplit) {
    // A status of 400 says too little by itself, so the message decides: "prompt is too long" and
    // "maximum context length" mean size, while "max_tokens: must be positive" does not, although
    // it speaks of tokens too. Status 0 means no answer came at all, and that is not tried again.
    // No row is both retried and split, since sending an oversized request again unchanged would
    // only be refused again.
    struct Case {
        long status;
        const char* kind;
        const char* message;
        bool retry, size;
    } cases[] = {
        {429, "RateLimitError", "rate_limit_error: slow down", true, false},
        {500, "InternalServerError", "api_error: oops", true, false},
        {529, "OverloadedError", "overloaded_error: busy", true, false},
        {503, "HostedError", "server error 503", true, false},
        {413, "RequestTooLargeError", "request_too_large: Request exceeds the maximum size", false, true},
        {400, "BadRequestError", "invalid_request_error: prompt is too long: 210000 tokens > 200000 maximum", false, true},
        {400, "APIStatusError", "400 This model's maximum context length is 128000 tokens", false, true},
        {422, "HostedError", "The material is too long for one request", false, true},
        {400, "BadRequestError", "invalid_request_error: max_tokens: must be positive", false, false},
        {401, "AuthenticationError", "authentication_error: invalid x-api-key", false, false},
        {0, "HostedError", "Could not reach the Tavrin server. Check your internet connection.", false, false},
    };
    for (const Case& c : cases) {
        const http::StatusError e(c.kind, c.message, c.status);
        EXPECT_EQ(is_retryable(e), c.retry) << c.message;
        EXPECT_EQ(is_size_failure(e), c.size) << c.message;
    }
    // An error that carries no HTTP status is not tried again.
    EXPECT_FALSE(is_retryable(Error("ValidationError", "x")));
}

}  // namespace
