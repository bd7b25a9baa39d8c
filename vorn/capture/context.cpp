#include "vorn/capture/context.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <limits>
#include <memory>

#include "vorn/base/error.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/pdf/pdfmeta.hpp"

namespace vorn::context {
namespace {

const icu::RegexPattern& title_pattern() {
    static const icu::RegexPattern* pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parse{};
        icu::RegexPattern* p =
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(TITLE_PAGE_PATTERN), UREGEX_CASE_INSENSITIVE, parse, status);
        if (U_FAILURE(status)) throw Error("RuntimeError", "cannot compile the title page pattern");
        return p;
    }();
    return *pattern;
}

std::string to_utf8(const icu::UnicodeString& s) {
    std::string out;
    s.toUTF8String(out);
    return out;
}

// The integer value of a run of decimal digits of any script; saturates instead of overflowing.
std::int64_t digits_value(const icu::UnicodeString& digits) {
    std::int64_t value = 0;
    for (int32_t i = 0; i < digits.length();) {
        UChar32 c = digits.char32At(i);
        i += U16_LENGTH(c);
        int d = u_charDigitValue(c);
        if (d < 0) d = 0;
        if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::numeric_limits<std::int64_t>::max();
        value = value * 10 + d;
    }
    return value;
}

bool trimmed_char(char32_t c) { return c == U' ' || c == U'\u2013' || c == U'-' || c == U'\u2014'; }

}  // namespace

std::pair<std::string, std::optional<std::int64_t>> split_title(const std::string& title) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(title);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(title_pattern().matcher(text, status));
    if (U_FAILURE(status) || !m->find()) return {title, std::nullopt};
    std::int64_t page = digits_value(m->group(1, status));
    m->reset();
    icu::UnicodeString rest = m->replaceAll(icu::UnicodeString(), status);
    if (U_FAILURE(status)) return {title, std::nullopt};
    std::u32string doc = uni::to_u32(to_utf8(rest));
    size_t b = 0;
    size_t e = doc.size();
    while (b < e && trimmed_char(doc[b])) ++b;
    while (e > b && trimmed_char(doc[e - 1])) --e;
    return {uni::to_utf8(doc.substr(b, e - b)), page};
}

std::pair<std::string, std::string> frontmost() {
    ActiveWindow w = active_window();
    if (w.app.empty()) return {"", ""};
    return {w.app, w.title};
}

std::string browser_url(const std::string&) { return browser_page_url(ActiveWindow{}); }

std::optional<std::string> preview_document_path(const std::string& app) {
    if (app.empty()) return std::nullopt;
    ActiveWindow w = active_window();
    if (app != "Preview" && app != w.app) return std::nullopt;
    return pdf_viewer_document(w);
}

std::optional<std::string> pdf_page_label(const std::string& pdf, std::int64_t page_index_1based) {
    if (page_index_1based < 1 || page_index_1based > std::numeric_limits<int>::max()) return std::nullopt;
    return pdfmeta::page_label_uncached(pdf, static_cast<int>(page_index_1based));
}

SourceRef capture_context_for(const ActiveWindow& window) {
    SourceRef ref;
    ref.app = window.app;
    std::string title = window.app.empty() ? std::string() : window.title;
    ref.document = title;
    auto [document, page] = split_title(title);
    if (page) {
        ref.page_index = page;
        ref.document = document;
    }
    ref.url = browser_page_url(window);
    std::optional<std::string> pdf = window.app.empty() ? std::nullopt : pdf_viewer_document(window);
    if (pdf && ref.page_index && *ref.page_index != 0) {
        ref.page_label = pdf_page_label(*pdf, *ref.page_index);
        ref.document = std::filesystem::path(*pdf).filename().string();
    }
    return ref;
}

SourceRef capture_context() { return capture_context_for(active_window()); }

}  // namespace vorn::context
