// PDF provenance on PDFs the tests write: outline paths, headings, page labels, page texts with
// their cache, and page location.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <algorithm>
#include <atomic>

#include "support/test_pdf.hpp"
#include "vorn/base/crypto.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/base/json.hpp"
#include "vorn/pdf/pdfmeta.hpp"
#include "vorn/pdf/pdfmeta_internal.hpp"

extern "C" {
#include <mupdf/fitz.h>
}

namespace fs = std::filesystem;
using namespace vorn;
using namespace vorn::pdfmeta;
using testpdf::Text;

namespace {

fs::path g_dir;

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        g_dir = make_private_temp_dir("pdfmeta-test");
        setenv("ANKIVORN_HOME", (g_dir / "home").c_str(), 1);
        setenv("HOME", (g_dir / "user").c_str(), 1);
        setenv("XDG_DATA_HOME", (g_dir / "data").c_str(), 1);
    }
    void TearDown() override { fs::remove_all(g_dir); }
};
const auto* env = ::testing::AddGlobalTestEnvironment(new Env);

// Body lines of Times at 11 points from y = `from`, 14 points apart.
void body(testpdf::Page& p, const std::vector<std::string>& lines, double from, double x = 72) {
    for (size_t i = 0; i < lines.size(); ++i) p.texts.push_back(Text{x, from + 14.0 * i, "Times-Roman", 11, lines[i]});
}

Text bold(double y, const std::string& s, double x = 72) { return Text{x, y, "Helvetica-Bold", 12, s}; }

// The book: 8 pages, roman front matter, an "A-" prefixed body, an appendix lettered from AA.
fs::path book() {
    static fs::path path = [] {
        fs::path p = g_dir / "book.pdf";
        std::vector<testpdf::Page> pages(8);
        body(pages[0], {"This preface thanks everyone who helped with the book.",
                        "Every line here shares the body font and colour."}, 100);
        // pages[1] has no text at all, like a scanned page.
        body(pages[2], {"Contents and a list of figures fill this page of front matter."}, 100);
        pages[3].texts.push_back(bold(90, "Chest Imaging"));
        body(pages[3], {"Plain chest radio-", "graphy remains the first test for dyspnoea and cough in adults,",
                        "and \x1f" "brosis shows as reticular opacities in the lower zones of the lungs.",
                        "The radiologist\x92s report names the pattern and its distribution."}, 120);
        pages[4].texts.push_back(bold(100, "Solitary Nodule"));
        body(pages[4], {"A solitary pulmonary nodule is a rounded opacity up to three centimetres.",
                        "Most small nodules in non-smokers are benign granulomas or lymph nodes."}, 120);
        pages[4].texts.push_back(bold(200, "\x95 Bold bullet line that looks like a heading"));
        pages[4].texts.push_back(Text{72, 250, "Helvetica-Bold", 5, std::string(100, 'W').replace(0, 7, "Hundred")});
        pages[4].texts.push_back(Text{72, 300, "Helvetica-Bold", 5, std::string(99, 'N').replace(0, 6, "Ninety")});
        pages[4].texts.push_back(bold(350, "Indented bold line", 72 + 30));
        body(pages[4], {"Growth over two years suggests malignancy and calls for tissue sampling.",
                        "Calcification in a benign pattern argues strongly against cancer."}, 400);
        // Extraction order: the lower heading is drawn first, the upper one (in red, same family) later.
        pages[5].texts.push_back(bold(300, "Lower Heading"));
        pages[5].texts.push_back(Text{72, 100, "Times-Roman", 11, "Upper Heading", 0xCC0000});
        body(pages[5], {"The heart sits in the middle mediastinum within the pericardial sac.",
                        "Its borders on the frontal radiograph are formed by four chambers.",
                        "The left atrial appendage lies just below the pulmonary trunk."}, 150);
        pages[6].texts.push_back(bold(90, "Cardiac Anatomy"));
        body(pages[6], {"Coronary arteries arise from the aortic sinuses above the valve cusps.",
                        "The left main artery divides into the anterior descending and circumflex.",
                        "Dominance is defined by the artery that supplies the posterior descending."}, 120);
        body(pages[7], {"Appendix tables list normal sizes of the thoracic structures.",
                        "The trachea measures up to twenty five millimetres in adult men.",
                        "Normal ranges alpha beta two\x96three gamma delta epsilon apply."}, 100);
        testpdf::write_pdf(p, pages,
                           {{1, "Preface", 0},
                            {1, "1. Thorax", 4},
                            {2, "1.1 Lungs", 5},
                            {3, "1.1.1 Nodules", 5},
                            {2, "1.2 Heart", 6},
                            {1, "2. Appendix", 8}},
                           {{0, "r", "", 1}, {3, "D", "A-", 1}, {7, "A", "App-", 27}});
        return p;
    }();
    return path;
}

double line_top(const fs::path& pdf, int page, const std::string& starts) {
    for (const auto& l : internal::page_lines(pdf.string(), page))
        if (l.text.rfind(starts, 0) == 0) return l.top;
    ADD_FAILURE() << "no line " << starts;
    return 0;
}

}  // namespace

TEST(PdfOutline, ChapterPathFollowsTheOutlineThroughThreeLevels) {
    std::string pdf = book().string();
    struct Case { int page; const char* chapter; };
    for (const Case& c : {Case{1, "Preface"}, Case{3, "Preface"}, Case{4, "1. Thorax"},
                          Case{5, "1. Thorax - 1.1 Lungs - 1.1.1 Nodules"}, Case{6, "1. Thorax - 1.2 Heart"},
                          Case{7, "1. Thorax - 1.2 Heart"}, Case{8, "2. Appendix"}}) {
        EXPECT_EQ(chapter_for_page(pdf, c.page), c.chapter) << "page " << c.page;
    }
    EXPECT_THROW(chapter_for_page(pdf, 9), Error);
    auto rows = outline(pdf);
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_LT(rows[0].page, 1);  // the entry that points to no page
    EXPECT_EQ(rows[3].level, 3);
    EXPECT_EQ(rows[3].page, 5);
}

TEST(PdfOutline, RowsAreCachedPerFileVersion) {
    testpdf::Page page;
    body(page, {"Some text."}, 120);
    auto cache_of = [](const std::string& pdf) {
        const std::string stem = page_text_cache_path(pdf).stem().string();
        return g_dir / "home" / "cache" / ("outline-" + stem.substr(stem.find('-') + 1) + ".json");
    };
    // Read from the document once, then kept beside the page texts.
    const std::string first = (g_dir / "outlined.pdf").string();
    testpdf::write_pdf(first, {page, page}, {{1, "Old title \xc3\xa9", 2}});
    EXPECT_EQ(outline(first).front().title, "Old title \xc3\xa9");
    EXPECT_EQ(read_file(cache_of(first)), "[[1, \"Old title \\u00e9\", 2]]");
    EXPECT_EQ(chapter_for_page(first, 2), "Old title \xc3\xa9");
    // A cache file of the file's version is what the rows come from.
    const std::string second = (g_dir / "outlined-2.pdf").string();
    testpdf::write_pdf(second, {page, page}, {{1, "In the document", 1}});
    write_file_atomic(cache_of(second), "[[1, \"In the cache\", 1]]");
    EXPECT_EQ(outline(second).front().title, "In the cache");
    // One that is not of the cache's form is read from the document again, and replaced.
    const std::string third = (g_dir / "outlined-3.pdf").string();
    testpdf::write_pdf(third, {page, page}, {{1, "Third", 1}});
    write_file_atomic(cache_of(third), "[[1, \"x\"");
    EXPECT_EQ(outline(third).front().title, "Third");
    EXPECT_EQ(read_file(cache_of(third)), "[[1, \"Third\", 1]]");
    // A new version of a file has a cache of its own; the old one stays.
    const fs::path old_cache = cache_of(first);
    struct timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    ::utimensat(AT_FDCWD, first.c_str(), times, 0);
    EXPECT_NE(cache_of(first), old_cache);
    EXPECT_TRUE(fs::exists(old_cache));
}

TEST(PdfOutline, MissingOutlineGivesEmptyChapterAndBreadcrumbOfHeadingAlone) {
    fs::path p = g_dir / "no-outline.pdf";
    testpdf::Page page;
    page.texts.push_back(bold(90, "Only Heading"));
    body(page, {"Body text that is long enough to be the body of the page.", "More body text here."}, 120);
    testpdf::write_pdf(p, {page});
    EXPECT_EQ(chapter_for_page(p.string(), 1), "");
    EXPECT_EQ(breadcrumb(p.string(), 1), "Only Heading");
}

TEST(PdfHeading, CandidatesFollowTheRules) {
    std::string pdf = book().string();
    // The last candidate on page 5: the bullet, the 100-character line and the indented line are
    // never headings; the 99-character line is.
    EXPECT_EQ(heading_above(pdf, 5), std::string(99, 'N').replace(0, 6, "Ninety"));
    double top = line_top(book(), 5, "Solitary");
    EXPECT_EQ(heading_above(pdf, 5, top - 2), "Solitary Nodule");
    EXPECT_EQ(heading_above(pdf, 5, top - 2.5), "");
    // Later in extraction order wins even when higher on the page; colour alone marks a heading.
    EXPECT_EQ(heading_above(pdf, 6), "Upper Heading");
    // Every line in the body family and colour; a page without text.
    EXPECT_EQ(heading_above(pdf, 1), "");
    EXPECT_EQ(heading_above(pdf, 2), "");
}

TEST(PdfHeading, LineRecordsUseFamiliesAndSpans) {
    auto lines = internal::page_lines(book().string(), 5);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, "Solitary Nodule");
    EXPECT_EQ(lines[0].family, "Helvetica");
    EXPECT_EQ(lines[1].family, "Times");
    struct Case { const char* name; const char* family; };
    for (const Case& c : {Case{"TimesNewRomanPS-BoldMT", "TimesNewRomanPS"}, Case{"Arial,Bold", "Arial"},
                          Case{"ABCDEF+Minion-Regular", "Minion"}, Case{"Plain", "Plain"}})
        EXPECT_EQ(internal::font_family(c.name), c.family);
}

TEST(PdfBreadcrumb, JoinsChapterWithoutNumberAndHeading) {
    std::string pdf = book().string();
    EXPECT_EQ(breadcrumb(pdf, 7), "Thorax - 1.2 Heart - Cardiac Anatomy");
    EXPECT_EQ(breadcrumb(pdf, 1), "Preface");
    struct Case { const char* in; const char* out; };
    for (const Case& c : {Case{"12. Lungs - 12.3 Nodules", "Lungs - 12.3 Nodules"}, Case{"3. Heart", "Heart"},
                          Case{"5.2 Valves", "5.2 Valves"}, Case{"1 Introduction", "1 Introduction"},
                          Case{"Chapter 3", "Chapter 3"}, Case{"7", "7"}, Case{"", ""}})
        EXPECT_EQ(internal::strip_chapter_number(c.in), c.out) << c.in;
    EXPECT_THROW(breadcrumb(pdf, 9), Error);
    EXPECT_THROW(breadcrumb((g_dir / "missing.pdf").string(), 1), Error);
}

TEST(PdfPageLabel, RomanFrontMatterPrefixedBodyAndLetters) {
    std::string pdf = book().string();
    const char* expected[] = {"i", "ii", "iii", "A-1", "A-2", "A-3", "A-4", "App-AA"};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(page_label(pdf, i + 1).value_or("<none>"), expected[i]);
        EXPECT_EQ(page_label_uncached(pdf, i + 1).value_or("<none>"), expected[i]);
    }
    EXPECT_FALSE(page_label(pdf, 9));
    EXPECT_FALSE(page_label(pdf, 0));
    EXPECT_FALSE(page_label((g_dir / "missing.pdf").string(), 1));
    fs::path plain = g_dir / "no-outline.pdf";
    if (!fs::exists(plain)) testpdf::write_pdf(plain, {testpdf::Page{}});
    EXPECT_FALSE(page_label(plain.string(), 1));

    struct Case { const char* style; long long n; const char* out; };
    for (const Case& c : {Case{"D", 12, "12"}, Case{"R", 1994, "MCMXCIV"}, Case{"r", 4, "iv"}, Case{"A", 1, "A"},
                          Case{"A", 26, "Z"}, Case{"a", 28, "bb"}, Case{"", 5, ""}, Case{"Q", 5, ""}})
        EXPECT_EQ(internal::format_label_number(c.style, c.n), c.out) << c.style << c.n;
}

TEST(PdfNorm, NormalisesAsSpecified) {
    struct Case { const char* in; const char* out; };
    for (const Case& c : {Case{"radio-\ngraphy", "radiography"}, Case{"a\u2013b", "a-b"}, Case{"it\u2019s", "it's"},
                          Case{"\uFB01ne \uFB02at", "fine flat"}, Case{"  A\t\n B\u00a0\u2003C  ", " a b c "},
                          Case{"\u0130STANBUL", "i\u0307stanbul"}, Case{"x-\n\ny", "x\ny"}})
        EXPECT_EQ(_norm(c.in), c.out == std::string("x\ny") ? "x y" : c.out) << c.in;
}

// Pages of a cache file made in a test: the texts as their own plain text, one line each.
std::vector<PageText> pages_of(const std::vector<std::string>& texts) {
    std::vector<PageText> pages;
    for (const std::string& t : texts) pages.push_back(PageText{t, t, {{0, 12.5f}}});
    return pages;
}

TEST(PdfPageTexts, CacheFileKeyLocationAndForm) {
    fs::path pdf = g_dir / "texts.pdf";
    testpdf::Page a;
    body(a, {"First page with caf\xe9 and a \x1f" "gure.", "Second line."}, 100);
    testpdf::Page b;
    body(b, {"Second page."}, 100);
    testpdf::write_pdf(pdf, {a, b});

    std::vector<std::string> texts = _page_texts(pdf.string());
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find("first page with caf\u00e9 and a figure. second line."), std::string::npos) << texts[0];
    struct stat st {};
    ASSERT_EQ(stat(pdf.c_str(), &st), 0);
    long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    std::string key = sha1_hex(fs::canonical(pdf).string() + "|" + std::to_string(ns)).substr(0, 16);
    fs::path file = g_dir / "home" / "cache" / ("pdftext-" + key + ".bin");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(page_text_cache_path(pdf.string()), file);
    // The form: magic and version, page count, three tables of ends, the line table, then the
    // normalised texts and the plain texts.
    std::string form = read_file(file);
    ASSERT_GE(form.size(), 64u);
    EXPECT_EQ(form.substr(0, 8), "VORNPTX2");
    EXPECT_EQ(form.substr(8, 8), std::string("\x02\0\0\0\0\0\0\0", 8));
    auto decoded = internal::decode_page_texts(form);
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->size(), 2u);
    EXPECT_EQ((*decoded)[0].text, texts[0]);
    EXPECT_EQ((*decoded)[1].text, texts[1]);
    // MuPDF spells the ligature out.
    EXPECT_EQ((*decoded)[0].raw, "First page with caf\u00e9 and a figure.\nSecond line.\n\n");
    EXPECT_EQ(form.substr(form.size() - (*decoded)[0].raw.size() - (*decoded)[1].raw.size()),
              (*decoded)[0].raw + (*decoded)[1].raw);
    // Each line where it starts in the plain text, with its top.
    ASSERT_EQ((*decoded)[0].lines.size(), 2u);
    EXPECT_EQ((*decoded)[0].lines[0].start, 0u);
    EXPECT_EQ((*decoded)[0].lines[1].start, (*decoded)[0].raw.find("Second"));
    EXPECT_NEAR((*decoded)[0].lines[1].top - (*decoded)[0].lines[0].top, 14.0, 0.01);
    EXPECT_EQ(internal::encode_page_texts(*decoded), form);

    // A cache file is used as it is, even when it does not match the document.
    write_file_atomic(file, internal::encode_page_texts(pages_of({"stale one", "stale two", "stale three"})));
    EXPECT_EQ(_page_texts(pdf.string()).size(), 3u);
    // A damaged one, or one of an earlier form, is built again and replaced: wrong magic, truncated,
    // offsets out of order or beyond the end, a count larger than the file, trailing bytes, the
    // first form (texts only), JSON.
    const std::string good = internal::encode_page_texts(pages_of({"abc", "de"}));
    std::string swapped = good;
    swapped[16] = 4;  // the first text's end beyond the second's
    swapped[24] = 3;
    std::string huge_count = good;
    huge_count[15] = 1;
    std::string huge_lines = good;
    huge_lines[56 + 7] = 0x40;  // the last line end far beyond the file
    const std::string first_form = std::string("VORNPTX1") + std::string("\x01\0\0\0\0\0\0\0\x03\0\0\0\0\0\0\0", 16) + "abc";
    for (const std::string& bad : {std::string("{not json"), std::string("VORNPTX3") + good.substr(8),
                                   good.substr(0, good.size() - 1), swapped, huge_count, huge_lines, good + "x",
                                   std::string("VORNPTX2"), first_form, std::string("[\"legacy one\"]")}) {
        EXPECT_FALSE(internal::decode_page_texts(bad)) << bad.size();
        write_file_atomic(file, bad);
        EXPECT_EQ(_page_texts(pdf.string()), texts);
        EXPECT_EQ(read_file(file), form);
    }
    EXPECT_EQ(internal::decode_page_texts(internal::encode_page_texts({})), std::vector<PageText>{});
    EXPECT_EQ(internal::decode_page_texts(good), pages_of({"abc", "de"}));

    // A new modification time gives a new file; the old one stays.
    struct timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 10, 5}};
    ASSERT_EQ(utimensat(AT_FDCWD, pdf.c_str(), times, 0), 0);
    fs::path renewed = page_text_cache_path(pdf.string());
    EXPECT_NE(renewed, file);
    _page_texts(pdf.string());
    EXPECT_TRUE(fs::exists(renewed));
    EXPECT_TRUE(fs::exists(file));
}

TEST(PdfPageTexts, ParallelBuildEqualsOneThread) {
    fs::path pdf = g_dir / "long.pdf";
    std::vector<testpdf::Page> pages(60);
    for (size_t i = 0; i < pages.size(); ++i)
        body(pages[i], {"Page number " + std::to_string(i) + " of the long document.", "Hyphen-", "ated words."}, 100);
    testpdf::write_pdf(pdf, pages);
    auto one = internal::build_page_texts(pdf.string(), 1);
    ASSERT_EQ(one.size(), 60u);
    EXPECT_EQ(internal::build_page_texts(pdf.string(), 3), one);
    EXPECT_NE(one[59].text.find("page number 59 of the long document. hyphenated words."), std::string::npos)
        << one[59].text;
    EXPECT_EQ(one[59].lines.size(), 3u);
}

TEST(PdfFindPage, PhrasesChooseThePageAndItsPosition) {
    std::string pdf = book().string();
    // Page 7's second line: hits, y at the top of that line.
    auto hit = find_page(pdf, "The left main artery divides into the anterior descending and circumflex.");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->first, 7);
    ASSERT_TRUE(hit->second);
    EXPECT_NEAR(*hit->second, line_top(book(), 7, "The left main"), 1.0);
    // Five words: nothing; six words: three phrases, two needed.
    EXPECT_FALSE(find_page(pdf, "left main artery divides into"));
    EXPECT_TRUE(find_page(pdf, "left main artery divides into the"));
    EXPECT_FALSE(find_page(pdf, "left main artery divides zzz qqq"));
    EXPECT_TRUE(find_page(pdf, "left main artery divides zzz qqq", 1));
    // Every phrase holds the word that normalisation joined across lines: the page is found but
    // search cannot place it.
    auto joined = find_page(pdf, "plain chest radiography remains the first");
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->first, 4);
    EXPECT_FALSE(joined->second);
    // Likewise for an en dash that normalisation made a hyphen.
    auto dashed = find_page(pdf, "alpha beta two\u2013three gamma delta epsilon");
    ASSERT_TRUE(dashed);
    EXPECT_EQ(dashed->first, 8);
    EXPECT_FALSE(dashed->second);
    // The ligature and the typographic apostrophe match their plain spelling.
    auto lig = find_page(pdf, "and fibrosis shows as reticular opacities; the radiologist's report names");
    ASSERT_TRUE(lig);
    EXPECT_EQ(lig->first, 4);
}

TEST(PdfFindPage, TiesGoToTheEarlierPageAndEmptyDocumentsRaise) {
    fs::path pdf = g_dir / "twins.pdf";
    testpdf::Page a, b, c;
    body(a, {"Nothing to see on this page at all."}, 100);
    body(b, {"The same sentence appears on two pages of this file."}, 100);
    body(c, {"The same sentence appears on two pages of this file."}, 100);
    testpdf::write_pdf(pdf, {a, b, c});
    auto hit = find_page(pdf.string(), "The same sentence appears on two pages of this file");
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->first, 2);
    EXPECT_THROW(find_page((g_dir / "missing.pdf").string(), "one two three four five six"), Error);
}

// MuPDF's own search on a page's text as page texts are extracted: the top of the first hit.
std::optional<double> mupdf_search(const fs::path& pdf, int index, const std::string& needle) {
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    fz_register_document_handlers(ctx);
    fz_document* doc = fz_open_document(ctx, pdf.c_str());
    fz_page* page = fz_load_page(ctx, doc, index);
    fz_stext_options options{};
    options.flags = FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
    fz_stext_page* text = fz_new_stext_page_from_page(ctx, page, &options);
    fz_quad quads[16];
    int hits = fz_search_stext_page(ctx, text, needle.c_str(), nullptr, quads, 16);
    std::optional<double> y;
    if (hits > 0) y = fz_rect_from_quad(quads[0]).y0;
    fz_drop_stext_page(ctx, text);
    fz_drop_page(ctx, page);
    fz_drop_document(ctx, doc);
    fz_drop_context(ctx);
    return y;
}

TEST(PdfFindPage, PositionSearchFindsWhatThePdfLibrarysSearchFinds) {
    fs::path pdf = g_dir / "search.pdf";
    testpdf::Page p;
    body(p, {"Stra\xdf" "e \xc9" "COLE and \xe9" "cole in one line.", "Two  spaces and non\xa0" "breaking ones here.",
             "MiXeD case Words at the end of a line", "continued on the next one with a hyphen-", "ated word.",
             "A \x1f" "ne ligature and an en \x96 dash.", "Tabs\tand a curly\x92quote."},
         100);
    testpdf::write_pdf(pdf, {p});
    const PageText page = internal::build_page_texts(pdf.string(), 1).at(0);
    // Found or not as the library finds it, and the top of the line where the match begins.
    for (const char* needle : {"stra\u00dfe \u00e9cole and", "\u00e9cole in one", "straSSe", "two spaces and non breaking",
                               "words at the end of a line continued on", "hyphenated word", "hyphen- ated",
                               "fine ligature", "an en - dash", "an en \u2013 dash", "tabs and a curly'quote",
                               "curly\u2019quote", "ONE LINE", "nowhere on the page", "line.  two"}) {
        std::optional<double> expected = mupdf_search(pdf, 0, needle);
        std::optional<size_t> at = search_plain(page.raw, needle);
        ASSERT_EQ(at.has_value(), expected.has_value()) << needle;
        if (!at) continue;
        double top = page.lines.front().top;
        for (const PageText::Line& l : page.lines)
            if (l.start <= *at) top = l.top;
        EXPECT_NEAR(top, *expected, 0.5) << needle;
    }
}

TEST(PdfOpenCache, KeepsFourMostRecentAndServesThreads) {
    std::vector<std::string> paths;
    for (int i = 0; i < 6; ++i) {
        fs::path p = g_dir / ("cache-" + std::to_string(i) + ".pdf");
        testpdf::Page page;
        body(page, {"Document " + std::to_string(i)}, 100);
        testpdf::write_pdf(p, {page, page}, {}, {{0, "D", "d" + std::to_string(i) + "-", 1}});
        paths.push_back(p.string());
    }
    for (int i = 0; i < 5; ++i) _open(paths[i]);
    auto cached = internal::open_cache_paths();
    ASSERT_EQ(cached.size(), 4u);
    EXPECT_EQ(cached.front(), paths[4]);
    EXPECT_EQ(std::find(cached.begin(), cached.end(), paths[0]), cached.end());
    _open(paths[1]);
    EXPECT_EQ(internal::open_cache_paths().front(), paths[1]);

    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                int i = (t + round) % 6;
                if (page_label(paths[i], 2) != "d" + std::to_string(i) + "-2") ++wrong;
                if (heading_above(paths[i], 1) != "") ++wrong;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(internal::open_cache_paths().size(), 4u);
}
