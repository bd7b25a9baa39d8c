/*
 * Turns one window into the source record of a capture. capture_context_of does the main work: it
 * starts the browser address lookup, cleans the title and splits a page number out of it, asks a
 * PDF viewer while that lookup runs, and only then collects the address, so the two waits overlap.
 * A PDF found either way supplies the printed page label and the document name. The other entry
 * points feed it a window and a start time, or answer a narrower question about the active window.
 * Apart from the compiled title pattern, no state is kept between calls.
 */
#include "vorn/capture/context.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <limits>
#include <memory>

#include "vorn/base/app_names.hpp"
#include "vorn/base/error.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/capture/browsers.hpp"
#include "vorn/capture/page_url.hpp"
#include "vorn/capture/viewers.hpp"
#include "vorn/pdf/pdfmeta.hpp"

namespace fs = std::filesystem;

namespace vorn::context {
namespace {

using Clock = std::chrono::steady_clock;

// Compiled on first use and kept for the life of the process, because each matcher refers back to
// its pattern. If compiling throws, the static stays uninitialised and the next call tries again.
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
        // Tests before multiplying, since signed overflow is undefined. With 922337203685477580
        // read so far, a 7 still fits and gives exactly the maximum, while an 8 lowers the bound
        // to 922337203685477579 and saturates.
        if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::numeric_limits<std::int64_t>::max();
        value = value * 10 + d;
    }
    return value;
}

bool trimmed_char(char32_t c) { return c == U' ' || c == U'\u2013' || c == U'-' || c == U'\u2014'; }

// The program's name as the learner knows it: its desktop entry's, else its window class.
std::string application_name_of(const ActiveWindow& window) {
    if (window.app.empty()) return {};
    std::string name = application_name(window);
    return name.empty() ? window.app : name;
}

// Compares the last tail.size() bytes, so a match means the tail takes exactly that many bytes in
// the text; without_program_suffix relies on this when it cuts the title by the same count.
bool ends_with_ignoring_case(const std::string& text, const std::string& tail) {
    if (tail.empty() || text.size() < tail.size()) return false;
    return uni::lower(text.substr(text.size() - tail.size())) == uni::lower(tail);
}

// A title without the program's name that programs add after a dash ("book.pdf – Okular").
std::string without_program_suffix(const std::string& title, const std::vector<std::string>& names) {
    for (const std::string& name : names) {
        if (name.empty()) continue;
        for (const char* sep : {" \u2014 ", " \u2013 ", " - "}) {
            const std::string tail = sep + name;
            // The strict size test keeps a title that is nothing but the suffix from becoming
            // empty. The first match returns, so one suffix at most is removed: "notes - Okular -
            // Okular" becomes "notes - Okular".
            if (title.size() > tail.size() && ends_with_ignoring_case(title, tail)) return title.substr(0, title.size() - tail.size());
        }
    }
    return title;
}

}  // namespace

std::pair<std::string, std::optional<std::int64_t>> split_title(const std::string& title) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(title);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m(title_pattern().matcher(text, status));
    if (U_FAILURE(status) || !m->find()) return {title, std::nullopt};
    // Read before the phrases are removed: "Page 3 of 10 – a.pdf" gives 3 here, then " – a.pdf"
    // after the replacement and "a.pdf" after trimming.
    std::int64_t page = digits_value(m->group(1, status));
    m->reset();
    icu::UnicodeString rest = m->replaceAll(icu::UnicodeString(), status);
    if (U_FAILURE(status)) return {title, std::nullopt};
    // Trimming works on whole code points because an en or em dash takes three bytes in UTF-8, and
    // a byte-wise trim could split one.
    std::u32string doc = uni::to_u32(to_utf8(rest));
    size_t b = 0;
    size_t e = doc.size();
    while (b < e && trimmed_char(doc[b])) ++b;
    while (e > b && trimmed_char(doc[e - 1])) --e;
    return {uni::to_utf8(doc.substr(b, e - b)), page};
}

ContextOptions context_options(const Json& cfg) {
    ContextOptions options;
    if (cfg.is_object()) {
        auto it = cfg.find("record_file_paths");
        // A value of another type is ignored rather than converted, so the default stays.
        if (it != cfg.end() && it->is_boolean()) options.file_paths = it->get<bool>();
    }
    return options;
}

std::pair<std::string, std::string> frontmost() {
    ActiveWindow w = active_window();
    std::string name = application_name_of(w);
    // Without a program name the title is dropped too, so callers get both or neither.
    if (name.empty()) return {"", ""};
    return {name, w.title};
}

std::string browser_url(const std::string& app) {
    // Taken before the window is looked up, so the time that takes counts against the budget.
    const auto started = Clock::now();
    ActiveWindow w = active_window();
    if (app.empty() || (app != w.app && app != application_name_of(w))) return {};
    browsers::PageUrlOptions options;
    return browsers::browser_page_url(w, options, started + browsers::PAGE_URL_BUDGET);
}

std::optional<std::string> preview_document_path(const std::string& app) {
    if (app.empty()) return std::nullopt;
    ActiveWindow w = active_window();
    if (app != "Preview" && app != w.app && app != application_name_of(w)) return std::nullopt;
    return viewers::viewer_document(w, ContextOptions{}.viewer_timeout).path;
}

std::optional<std::string> pdf_page_label(const std::string& pdf, std::int64_t page_index_1based) {
    // The upper bound protects the narrowing to int below. A page number that digits_value
    // saturated is turned away here too.
    if (page_index_1based < 1 || page_index_1based > std::numeric_limits<int>::max()) return std::nullopt;
    return pdfmeta::page_label_uncached(pdf, static_cast<int>(page_index_1based));
}

CaptureContext capture_context_of(const ActiveWindow& window, const ContextOptions& options, Clock::time_point started) {
    CaptureContext out;
    SourceRef& ref = out.source;
    if (window.app.empty()) return out;  // nothing is known of a window without a program
    // The page's address is looked up beside everything else, from the start.
    browsers::PageUrlOptions url_options{options.file_paths, options.home, options.config_home};
    // Must come before the viewer is asked: the lookup works on its own thread, and starting it
    // later would add its wait to the viewer's.
    browsers::PageUrlLookup lookup(window, url_options);

    ref.app = application_name_of(window);
    const browsers::Browser browser = browsers::browser_of(window);
    // Browser titles are taken apart by titled_page, others by the dash suffix, tried with the
    // desktop name first, then the window class, then the instance.
    std::string title = browser.family != browsers::Family::none
                            ? browsers::titled_page(window.title, browser).title
                            : without_program_suffix(window.title, {ref.app, window.app, window.instance});
    ref.document = title;
    auto [document, page] = split_title(title);
    if (page) ref.document = document;

    if (const std::string viewer = viewers::viewer_of(window); !viewer.empty()) {
        // The general page phrase has precedence over the viewer's own title format, which is
        // tried only when split_title found no number.
        if (!page) {
            if (auto shown = viewers::title_page(title, viewer)) {
                ref.document = shown->first;
                page = shown->second;
            }
        }
        viewers::ViewerDocument shown = viewers::viewer_document(window, options.viewer_timeout);
        // A page the viewer itself reports replaces the title's; one from elsewhere only fills a
        // gap. With 3 in the title and 5 from the viewer, the result is 5 if page_from_viewer is
        // set, else 3.
        if (shown.page && (shown.page_from_viewer || !page)) page = shown.page;
        out.pdf = shown.path;
        out.pdf_candidates = std::move(shown.candidates);
    }
    ref.page_index = page;

    // The deadline counts from the start of the capture, not from here, so time already spent on
    // the viewer is not added to the budget.
    ref.url = lookup.get(started + options.url_budget);
    // A local PDF in the browser's own viewer: its file, for the page of a region capture.
    if (!out.pdf && browser.family != browsers::Family::none && !ref.url.empty() && ref.url.front() == '/') {
        // The error_code overload makes a missing or unreadable file count as no PDF instead of
        // throwing.
        std::error_code ec;
        fs::path file(ref.url);
        if (uni::lower(file.extension().string()) == ".pdf" && fs::is_regular_file(file, ec)) out.pdf = file.string();
    }
    // Page 0 has no label, and the title stays as the document then. For other pages the file name
    // replaces the title even when no label is found.
    if (out.pdf && ref.page_index && *ref.page_index != 0) {
        ref.page_label = pdf_page_label(*out.pdf, *ref.page_index);
        ref.document = fs::path(*out.pdf).filename().string();
    }
    return out;
}

CaptureContext current_context(const ContextOptions& options) {
    const auto started = Clock::now();
    return capture_context_of(active_window(), options, started);
}

SourceRef capture_context(const ContextOptions& options) { return current_context(options).source; }

SourceRef capture_context_for(const ActiveWindow& window, const ContextOptions& options) {
    // The window is already known, so the address budget starts at this call.
    return capture_context_of(window, options, Clock::now()).source;
}

}  // namespace vorn::context
