// Text recognition on page images rendered from PDFs the tests write.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/scoped_env.hpp"
#include "support/temp_home.hpp"
#include "support/test_pdf.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/fsutil.hpp"
#include "vorn/media/recognition_languages.hpp"
#include "vorn/media/text_recognizer.hpp"
#include "vorn/media/vips.hpp"
#include "vorn/pdf/pdfmeta.hpp"

namespace fs = std::filesystem;
using namespace vorn;
using testpdf::Text;

namespace {

// The initializer runs before main, so the environment is registered before any test starts.
// GoogleTest takes ownership of the object, which is why nothing here deletes it.
const auto* env = ::testing::AddGlobalTestEnvironment(new test::TempHomeEnvironment("recognizer-test", "home"));
const fs::path& g_dir = test::TempHomeEnvironment::current();

// The order is part of the tests: sentence i stands on page i / 4 in row i % 4, so page 1 begins
// at kSentences[4]. Adding, removing or moving a sentence changes the expected line counts and
// positions below.
const std::vector<std::string> kSentences = {
    "Pulmonary embolism blocks an artery of the lungs with a clot.",
    "Sudden breathlessness and chest pain are the usual signs.",
    "Computed tomography of the pulmonary arteries confirms it.",
    "Anticoagulation prevents the clot from growing further.",
    "The mitral valve lies between the left atrium and ventricle.",
    "Rheumatic fever used to be the commonest cause of stenosis.",
    "An opening snap follows the second heart sound in diastole.",
    "Atrial fibrillation often comes with an enlarged left atrium.",
    "The kidneys filter blood and keep its salts in balance.",
    "Each kidney holds about a million nephrons in its cortex.",
    "The glomerular filtration rate measures how well they work.",
    "Creatinine in the blood rises when the filtration falls.",
};

// Three pages of four sentences each, 14-point Times, one sentence per line.
fs::path text_book() {
    // The lambda runs on the first call only, so the PDF is written once and later calls return
    // the same path.
    static fs::path path = [] {
        fs::path p = g_dir / "book.pdf";
        std::vector<testpdf::Page> pages(3);
        // Baselines start at 120 points from the top and are 40 points apart. Sentence 5, for
        // example, goes to page 1, row 1, at 120 + 40 * 1 = 160.
        for (size_t i = 0; i < kSentences.size(); ++i)
            pages[i / 4].texts.push_back(Text{60, 120.0 + 40.0 * (i % 4), "Times-Roman", 14, kSentences[i]});
        testpdf::write_pdf(p, pages);
        return p;
    }();
    return path;
}

// Takes a zero-based page number and renders the image only when its file does not exist yet, so
// tests share the images. The check and the rendering are separate steps: a page used from several
// threads has to be rendered beforehand.
fs::path page_png(int page) {
    fs::path png = g_dir / ("page" + std::to_string(page) + ".png");
    if (!fs::exists(png)) testpdf::render_png(text_book(), page, 1600, png);
    return png;
}

// Reduces text to its letters and digits, so a misread space, comma or capital does not fail a
// comparison: "Pulmonary embolism" becomes "pulmonaryembolism".
std::string alnum_lower(const std::string& s) {
    std::string out;
    // The bytes are read as unsigned because std::isalnum and std::tolower are undefined for
    // negative values other than EOF, which a signed char can give for non-ASCII text.
    for (unsigned char c : s)
        if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
    return out;
}

}  // namespace

TEST(TextRecognizer, PageLinesInReadingOrderWithBoxes) {
    auto lines = thread_text_recognizer().recognize_file(page_png(0));
    ASSERT_EQ(lines.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(alnum_lower(lines[i].text), alnum_lower(kSentences[i])) << lines[i].text;
        const TextLine& l = lines[i];
        // Box edges are fractions of the page with the origin at the top left, so top is smaller
        // than bottom.
        EXPECT_TRUE(0 <= l.left && l.left < l.right && l.right <= 1 && 0 <= l.top && l.top < l.bottom && l.bottom <= 1);
        EXPECT_GT(l.confidence, 0.5);
        // The baseline lies inside the box; the left edge at x = 60 of 612 points.
        double baseline = (120.0 + 40.0 * i) / 792.0;
        EXPECT_LT(l.top, baseline);
        // The bottom edge gets a slack of 0.003 of the page height, about 2.4 of 792 points. In
        // row 0 the baseline is at 120 / 792, about 0.152, so a bottom just above 0.149 still
        // passes.
        EXPECT_GT(l.bottom, baseline - 0.003);
        EXPECT_NEAR(l.left, 60.0 / 612.0, 0.01);
        // Each line must start below the end of the one before it, which proves both the reading
        // order and that the boxes do not overlap.
        if (i > 0) {
            EXPECT_GT(l.top, lines[i - 1].bottom);
        }
    }
}

TEST(TextRecognizer, SparseLayoutGivesOneLinePerFigureLabel) {
    fs::path pdf = g_dir / "figure.pdf";
    testpdf::Page page;
    page.width = 600;
    page.height = 400;
    // Labels scattered over a figure: two on one baseline, far apart.
    struct Label { double x, y; const char* text; };
    // Coordinates are in points on the 600 by 400 page, with y as the baseline. "Aorta" at (40,
    // 60) is therefore expected near left = 40 / 600, about 0.067, with its baseline at 60 / 400 =
    // 0.15.
    const Label labels[] = {{40, 60, "Aorta"}, {420, 60, "LAD"}, {60, 300, "Right atrium"}, {400, 320, "IVC"}};
    for (const Label& l : labels) page.texts.push_back(Text{l.x, l.y, "Helvetica", 16, l.text});
    testpdf::write_pdf(pdf, {page});
    fs::path png = g_dir / "figure.png";
    testpdf::render_png(pdf, 0, 1200, png);

    RecognizeOptions options;
    options.layout = TextLayout::sparse;
    options.language_correction = false;
    auto lines = thread_text_recognizer().recognize_file(png, options);
    for (const Label& l : labels) {
        // Labels are looked up by their exact text, not by index, so the test fixes no order for
        // scattered labels. A label merged with its neighbour, such as "Aorta LAD", would not be
        // found.
        auto it = std::find_if(lines.begin(), lines.end(), [&](const TextLine& t) { return t.text == l.text; });
        ASSERT_NE(it, lines.end()) << l.text;
        EXPECT_NEAR(it->left, l.x / 600.0, 0.02) << l.text;
        EXPECT_LT(it->top, l.y / 400.0);
        EXPECT_GT(it->bottom, l.y / 400.0 - 0.01);
    }
}

TEST(TextRecognizer, WordsComeWithTheirLineAndCharacters) {
    fs::path pdf = g_dir / "words.pdf";
    testpdf::Page page;
    page.width = 600;
    page.height = 400;
    page.texts.push_back(Text{40, 80, "Helvetica", 18, "Right atrium"});
    page.texts.push_back(Text{380, 300, "Helvetica", 18, "LAD"});
    testpdf::write_pdf(pdf, {page});
    fs::path png = g_dir / "words.png";
    testpdf::render_png(pdf, 0, 1200, png);

    RecognizeOptions options;
    options.layout = TextLayout::sparse;
    options.language_correction = false;
    options.unit = TextUnit::word;
    auto words = thread_text_recognizer().recognize_file(png, options);
    // "Right atrium" counts as two words and "LAD" as one. The fixed count also guards the
    // indexing that follows.
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[0].text, "Right");
    EXPECT_EQ(words[1].text, "atrium");
    EXPECT_EQ(words[2].text, "LAD");
    // The first two share a line, the third is a line of its own.
    EXPECT_EQ(words[0].line, words[1].line);
    EXPECT_NE(words[1].line, words[2].line);
    // "Right" ends before "atrium" starts, on the same baseline.
    EXPECT_LT(words[0].right, words[1].left);
    EXPECT_NEAR(words[0].bottom, words[1].bottom, 0.01);
    EXPECT_NEAR(words[0].left, 40 / 600.0, 0.01);
    EXPECT_NEAR(words[2].left, 380 / 600.0, 0.01);
    for (const TextLine& w : words) {
        EXPECT_GT(w.confidence, 0.5) << w.text;
        // One box per character, left to right inside the word's box, spelling the word.
        std::string spelled;
        // Any left edge inside the page is at least 0, so starting at -1 lets the first character
        // pass the strictly increasing check.
        double last_left = -1;
        for (const TextSymbol& c : w.symbols) {
            spelled += c.text;
            EXPECT_GT(c.left, last_left) << w.text;
            last_left = c.left;
            // The tolerance of 1e-9 absorbs floating-point rounding where a character touches the
            // edge of its word's box.
            EXPECT_GE(c.left, w.left - 1e-9);
            EXPECT_LE(c.right, w.right + 1e-9);
            EXPECT_GE(c.top, w.top - 1e-9);
            EXPECT_LE(c.bottom, w.bottom + 1e-9);
            EXPECT_LT(c.left, c.right);
            EXPECT_LT(c.top, c.bottom);
        }
        EXPECT_EQ(spelled, w.text);
    }
    // Lines of the same image carry no characters and number their lines in order.
    options.unit = TextUnit::line;
    // Only the unit differs from the call above, so the same three words must now come back as two
    // lines.
    auto lines = thread_text_recognizer().recognize_file(png, options);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "Right atrium");
    EXPECT_TRUE(lines[0].symbols.empty());
    EXPECT_EQ(lines[0].line, 0);
    EXPECT_EQ(lines[1].line, 1);
}

// The same page is read from its file, from an RGB buffer and from a grey buffer, to show that the
// pixel entry point agrees with the file one.
TEST(TextRecognizer, PixelBuffersGreyAndRgbMatchTheFile) {
    // libvips has to be initialised before the direct calls to it below.
    media::ensure_vips();
    // Keeps the first three bands, which drops an alpha band if the PNG has one; the RGB view
    // below declares exactly three channels.
    vips::VImage rgb = vips::VImage::new_from_file(page_png(1).c_str()).extract_band(0, vips::VImage::option()->set("n", 3));
    vips::VImage grey = rgb.colourspace(VIPS_INTERPRETATION_B_W);
    size_t rgb_size = 0, grey_size = 0;
    // write_to_memory hands over a buffer allocated by GLib, so the caller owns it and must
    // release it with g_free, not with delete or free.
    auto* rgb_mem = static_cast<std::uint8_t*>(rgb.write_to_memory(&rgb_size));
    auto* grey_mem = static_cast<std::uint8_t*>(grey.write_to_memory(&grey_size));
    TextRecognizer& r = thread_text_recognizer();
    auto from_file = r.recognize_file(page_png(1));
    // Both buffers are packed without gaps between rows. The RGB view gives 0 as its last field
    // and the grey view gives its row length in bytes, so both ways of describing a packed buffer
    // are covered.
    auto from_rgb = r.recognize_pixels(PixelView{rgb_mem, rgb.width(), rgb.height(), 3, 0});
    auto from_grey = r.recognize_pixels(PixelView{grey_mem, grey.width(), grey.height(), 1, grey.width()});
    g_free(rgb_mem);
    g_free(grey_mem);
    ASSERT_EQ(from_file.size(), 4u);
    ASSERT_EQ(from_rgb.size(), 4u);
    ASSERT_EQ(from_grey.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        // Grey pixels must give exactly the file's text, while RGB is held only to the letters and
        // digits of the source sentences. Page 1 holds sentences 4 to 7, hence the offset of 4.
        EXPECT_EQ(from_grey[i].text, from_file[i].text);
        EXPECT_EQ(alnum_lower(from_rgb[i].text), alnum_lower(kSentences[4 + i]));
    }
    for (PixelView bad : {PixelView{nullptr, 10, 10, 1, 0}, PixelView{grey_mem, 0, 10, 1, 0},
                          PixelView{grey_mem, 10, 10, 2, 0}, PixelView{grey_mem, 10, 10, 3, 20}}) {
        try {
            r.recognize_pixels(bad);
            ADD_FAILURE() << "malformed view accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), "ValueError");
        }
    }
}

TEST(TextRecognizer, UnreadableImagesGiveNothing) {
    fs::path fake = g_dir / "not-an-image.png";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read.
    std::ofstream(fake) << "plain text, not a picture";
    // Content that is no image and a path that does not exist are both answered with an empty
    // result, not an exception.
    EXPECT_TRUE(thread_text_recognizer().recognize_file(fake).empty());
    EXPECT_TRUE(thread_text_recognizer().recognize_file(g_dir / "missing.png").empty());
    EXPECT_EQ(pdfmeta::recognize_text(fake), "");
}

TEST(TextRecognizer, OneRecognizerPerThread) {
    // Reading the page here first also renders its PNG, so the two threads below find the file in
    // place and do not both try to write it.
    auto expected = thread_text_recognizer().recognize_file(page_png(2));
    ASSERT_EQ(expected.size(), 4u);
    // Both vectors have their full size before the threads start. Each thread writes only its own
    // element and nothing reallocates, so no lock is needed.
    std::vector<std::vector<TextLine>> results(2);
    std::vector<const TextRecognizer*> owners(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // The index is captured by value; by reference, a thread could see the loop variable after
        // it had moved on.
        threads.emplace_back([&, t] {
            owners[t] = &thread_text_recognizer();
            results[t] = thread_text_recognizer().recognize_file(page_png(2));
        });
    }
    // Joining makes the threads' writes visible here, so results and owners may be read only after
    // this.
    for (auto& th : threads) th.join();
    EXPECT_NE(owners[0], owners[1]);
    EXPECT_NE(owners[0], &thread_text_recognizer());
    for (const auto& r : results) {
        ASSERT_EQ(r.size(), expected.size());
        for (size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i].text, expected[i].text);
    }
}

TEST(RecognizeAndLocate, RecognizedPageIsFoundInTheBook) {
    for (int page = 0; page < 3; ++page) {
        std::string text = pdfmeta::recognize_text(page_png(page));
        // Three line breaks mean four lines joined without a trailing one.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
        auto hit = pdfmeta::find_page(text_book().string(), text);
        ASSERT_TRUE(hit) << text;
        // find_page counts pages from 1, while page_png counts from 0.
        EXPECT_EQ(hit->first, page + 1);
        ASSERT_TRUE(hit->second);
        // The top of the first line: above its baseline by about the font size.
        EXPECT_GT(*hit->second, 120.0 - 16);
        // With the baseline at 120 points and a 14-point font, the reported top must lie between
        // 104 and 113 points.
        EXPECT_LT(*hit->second, 120.0 - 7);
    }
}

// ---------------------------------------------------------------- languages

TEST(RecognitionLanguages, LocalesGiveTheEnginesCodes) {
    struct Case {
        const char* locale;
        const char* code;
    };
    // Encoding and region usually drop out, so de_DE.UTF-8 and de_AT both give "deu". The region
    // decides between the two Chinese scripts, and "@latin" selects the Latin form of Serbian. The
    // C and POSIX locales, an unknown language and an empty name give an empty code.
    const Case cases[] = {
        {"de_DE.UTF-8", "deu"}, {"de_AT", "deu"},       {"fr", "fra"},         {"pt_BR.utf8", "por"},
        {"zh_CN.UTF-8", "chi_sim"}, {"zh_TW.UTF-8", "chi_tra"}, {"sr_RS@latin", "srp_latn"}, {"nb_NO.UTF-8", "nor"},
        {"en_GB.UTF-8", "eng"}, {"C", ""},             {"POSIX", ""},         {"C.UTF-8", ""},
        {"xx_YY", ""},          {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(recognition_language_of_locale(c.locale), c.code) << c.locale;
}

TEST(RecognitionLanguages, ChosenAmongTheInstalled) {
    const std::vector<std::string> installed{"deu", "eng", "fra"};
    struct Case {
        const char* configured;
        std::vector<std::string> locale;
        const char* chosen;
    };
    // With no setting, the locale's languages keep their order and English is appended unless it
    // is already there: {"eng", "deu"} gives "eng+deu". A setting with at least one installed
    // language gets no English added.
    const Case cases[] = {
        {"", {"deu"}, "deu+eng"},
        {"", {"fra", "deu"}, "fra+deu+eng"},
        {"", {"eng", "deu"}, "eng+deu"},
        {"", {"spa"}, "eng"},                     // not installed: English alone
        {"", {}, "eng"},
        {"fra", {"deu"}, "fra"},                  // the setting, as it is
        {"spa+deu+deu", {"fra"}, "deu"},          // installed ones only, each once
        {"spa", {"fra"}, "fra+eng"},              // nothing of the setting installed: the locale's
    };
    for (const Case& c : cases) EXPECT_EQ(choose_recognition_languages(c.configured, c.locale, installed), c.chosen) << c.configured;
    // With nothing installed, not even the English fallback is named.
    EXPECT_EQ(choose_recognition_languages("", {"deu"}, {}), "");
}

// German learners' text is read with the German model when it is installed (scripts/setup.sh
// installs it beside the English one); the setting overrides the locale.
TEST(RecognitionLanguages, TheLocaleAndTheSettingPickInstalledModels) {
    // These variables take precedence over LANG, so they are unset to keep the machine's own
    // environment from deciding the result.
    test::ScopedEnv all("LC_ALL", std::nullopt), messages("LC_MESSAGES", std::nullopt), list("LANGUAGE", std::nullopt);
    {
        test::ScopedEnv lang("LANG", "de_DE.UTF-8");
        EXPECT_EQ(locale_recognition_languages(), std::vector<std::string>{"deu"});
        EXPECT_EQ(recognition_languages(), "deu+eng");
        // LANGUAGE is a colon-separated priority list that outranks LANG; both entries appear
        // among the locale's languages, but only installed ones reach the final choice.
        test::ScopedEnv language("LANGUAGE", "fr:de");
        EXPECT_EQ(locale_recognition_languages(), (std::vector<std::string>{"fra", "deu"}));
        EXPECT_EQ(recognition_languages(), "deu+eng");  // no French model installed
    }
    {
        test::ScopedEnv lang("LANG", "C.UTF-8");
        EXPECT_EQ(recognition_languages(), "eng");
        set_recognition_languages("deu");
        EXPECT_EQ(recognition_languages(), "deu");
        // An empty setting hands the choice back to the locale; the value would otherwise outlive
        // this block and affect the German page below.
        set_recognition_languages("");
    }
    // A page of German read with both models keeps its letters.
    fs::path pdf = g_dir / "german.pdf";
    // The text is given in single-byte Latin-1 codes. The literal is split after \xdf because a
    // hex escape takes every hex digit that follows, and the "e" would be read as part of it; the
    // "n" after \xe4 is no hex digit and needs no split.
    testpdf::write_pdf(pdf, {testpdf::Page{612, 792, {Text{60, 120, "Times-Roman", 18, "Die Gr\xf6\xdf" "e der Gef\xe4\xdf" "e \xe4ndert sich."}}, {}}});
    fs::path png = g_dir / "german.png";
    testpdf::render_png(pdf, 0, 1200, png);
    test::ScopedEnv lang("LANG", "de_DE.UTF-8");
    // A new recognizer is made after LANG is set, because this thread's own one may already have
    // been created by an earlier test under other languages.
    auto recognizer = make_text_recognizer();
    std::string text;
    for (const TextLine& line : recognizer->recognize_file(png)) text += line.text + "\n";
    EXPECT_NE(text.find("Gr\u00f6\u00dfe"), std::string::npos) << text;
    EXPECT_NE(text.find("\u00e4ndert"), std::string::npos) << text;
}
