/*
 * Turns what was typed after --pages, --labels or --chapter into page numbers, and page numbers
 * back into short range text for messages. The two list forms share one path: split at commas,
 * resolve each part to a page or a range, then sort and drop repeats at the end, so parts may
 * overlap or come in any order. The chapter form searches the outline in up to three passes, each
 * looser than the last, and goes on only with exactly one entry. A part that cannot be resolved
 * ends the call with a thrown Error, so no partial list is returned.
 */
#include "vorn/chapters/page_selection.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <set>

#include "vorn/base/error.hpp"
#include "vorn/base/unicode.hpp"

namespace vorn::chapters {

namespace {

const std::string EN_DASH = "\u2013";

// Keeps quoted input short in messages: a text of 41 by uni::length is cut to its first 37 plus
// three dots, 40 in all.
std::string shown(std::string_view text) {
    std::string s(text);
    return uni::length(s) > 40 ? uni::prefix(s, 37) + "..." : s;
}

std::string plural(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The parts of a list joined by commas, trimmed; empty parts are refused.
std::vector<std::string> list_parts(std::string_view given, const char* what) {
    std::vector<std::string> parts;
    size_t start = 0;
    // Runs once more after the last comma, so "7," gives "7" and then an empty part, which is
    // refused; an empty list fails the same way on its first turn.
    while (true) {
        size_t comma = given.find(',', start);
        std::string part = uni::trim(given.substr(start, comma == std::string_view::npos ? given.npos : comma - start));
        if (part.empty())
            throw Error("ValueError", std::string(what) + " takes a list such as " +
                                          (std::string_view(what) == "--labels" ? "xii-xv,3" : "120-134,140") +
                                          ", not '" + shown(given) + "'");
        parts.push_back(std::move(part));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return parts;
}

// Every place where a range could be split in two: each hyphen and each en dash.
std::vector<std::pair<size_t, size_t>> dash_positions(const std::string& part) {
    // Each pair is the byte offset and byte length of a dash: the left side ends at the offset,
    // the right side starts at offset plus length. "A-3-A-5" gives (1,1), (3,1) and (5,1).
    std::vector<std::pair<size_t, size_t>> at;
    for (size_t i = 0; i < part.size(); ++i) {
        // The loop goes on byte by byte after an en dash; its remaining bytes match neither test,
        // so it is recorded once.
        if (part[i] == '-') at.emplace_back(i, 1);
        else if (part.compare(i, EN_DASH.size(), EN_DASH) == 0) at.emplace_back(i, EN_DASH.size());
    }
    return at;
}

std::optional<long long> whole_number(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    long long v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // Digits too many for the type are still a number, so they become the largest value and fail
    // the caller's range check instead of being reported as malformed.
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<long long>::max();
    return v;
}

std::vector<int> sorted_unique(std::vector<int> pages) {
    // std::unique drops only neighbours that are equal, so the sort has to come first.
    std::sort(pages.begin(), pages.end());
    pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
    return pages;
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The pages (1-based) whose label is `label`: the exact ones, else those equal ignoring ASCII case.
std::vector<int> pages_labelled(const std::string& label, const std::vector<std::optional<std::string>>& labels) {
    // Both lists fill in ascending page order, which the range search in pages_by_label depends
    // on. With "A" on page 1 and "a" on page 5, asking for "a" gives page 5 alone.
    std::vector<int> exact, folded;
    const std::string lower = ascii_lower(label);
    for (size_t i = 0; i < labels.size(); ++i) {
        if (!labels[i]) continue;
        if (*labels[i] == label) exact.push_back(static_cast<int>(i + 1));
        else if (ascii_lower(*labels[i]) == lower) folded.push_back(static_cast<int>(i + 1));
    }
    return exact.empty() ? folded : exact;
}

enum class LabelStyle { digits, roman_lower, roman_upper, other };

// Looks only at which characters occur, not at whether a roman number is well formed: "iiii" is
// roman_lower, "Iv" is other. The empty checks matter because find_first_not_of finds nothing in
// an empty label either.
LabelStyle style_of(const std::string& label) {
    if (!label.empty() && label.find_first_not_of("0123456789") == std::string::npos) return LabelStyle::digits;
    if (!label.empty() && label.find_first_not_of("ivxlcdm") == std::string::npos) return LabelStyle::roman_lower;
    if (!label.empty() && label.find_first_not_of("IVXLCDM") == std::string::npos) return LabelStyle::roman_upper;
    return LabelStyle::other;
}

std::string label_overview(const std::vector<std::optional<std::string>>& labels) {
    std::vector<int> all;
    for (size_t i = 0; i < labels.size(); ++i) all.push_back(static_cast<int>(i + 1));
    std::string text = describe_labels(all, labels);
    return uni::length(text) > 120 ? uni::prefix(text, 117) + "..." : text;
}

// Joins the words with single spaces before lowering the case, so "  Heart   FAILURE " compares
// equal to "heart failure". A blank title becomes empty.
std::string normal_title(std::string_view title) {
    std::string out;
    for (const std::string& word : uni::split_ws(title)) out += (out.empty() ? "" : " ") + word;
    return uni::lower(out);
}

// A title without its leading number: "3. Heart", "3.2 Valves", "III. Heart", "Chapter 3: Heart"
// keep what follows the number.
std::string without_number(const std::string& normal) {
    // Expects the output of normal_title, as the prefixes are lower case and a single space is
    // assumed after the number.
    size_t i = 0;
    if (normal.starts_with("chapter ")) i = 8;
    else if (normal.starts_with("part ")) i = 5;
    else if (normal.starts_with("section ")) i = 8;
    const size_t number_start = i;
    while (i < normal.size() && (std::isdigit(static_cast<unsigned char>(normal[i])) || normal[i] == '.')) ++i;
    if (i == number_start) {
        // A roman number counts only with its period or colon: "iv. valves", not "mild disease".
        while (i < normal.size() && std::string_view("ivxlcdm").find(normal[i]) != std::string_view::npos) ++i;
        // Returns the whole title, prefix included, when no number follows: "chapter one" stays as
        // it is.
        if (i == number_start || i >= normal.size() || (normal[i] != '.' && normal[i] != ':')) return normal;
        ++i;
    }
    if (i < normal.size() && normal[i] == ':') ++i;
    // The number must end at a space, so "3d anatomy" and a bare "chapter 3" stay whole. In
    // "chapter 3: heart" the scan starts at 8, passes "3" and ":" to reach 10, and the rest from
    // 11 is "heart".
    if (i >= normal.size() || normal[i] != ' ') return normal;
    return normal.substr(i + 1);
}

}  // namespace

std::vector<int> pages_by_number(std::string_view given, int page_count) {
    std::vector<int> pages;
    auto page = [&](const std::string& text, const std::string& part) -> int {
        std::optional<long long> n = whole_number(uni::trim(text));
        if (!n) throw Error("ValueError", "--pages takes page numbers such as 120-134,140, not '" + shown(part) + "'");
        // Compared as long long before the cast to int, so an oversized number cannot wrap into
        // the valid range.
        if (*n < 1 || *n > page_count)
            throw Error("IndexError", "the book has " + plural(static_cast<size_t>(page_count), "page", "pages") +
                                          ": --pages takes numbers from 1 to " + std::to_string(page_count) + ", not " +
                                          shown(uni::trim(text)));
        return static_cast<int>(*n);
    };
    for (const std::string& part : list_parts(given, "--pages")) {
        auto dashes = dash_positions(part);
        if (dashes.empty()) {
            pages.push_back(page(part, part));
            continue;
        }
        if (dashes.size() != 1)
            throw Error("ValueError", "--pages takes page numbers such as 120-134,140, not '" + shown(part) + "'");
        const auto [at, len] = dashes.front();
        // An open side, as in "5-" or "-5", reaches whole_number as empty text and is refused as
        // not a number.
        const int first = page(part.substr(0, at), part), last = page(part.substr(at + len), part);
        if (last < first)
            throw Error("ValueError", "the range " + part + " runs backwards: write " + std::to_string(last) + "-" +
                                          std::to_string(first));
        for (int p = first; p <= last; ++p) pages.push_back(p);
    }
    return sorted_unique(std::move(pages));
}

std::vector<int> pages_by_label(std::string_view given, const std::vector<std::optional<std::string>>& labels) {
    // Also true for an empty list of labels, so that case ends here too.
    if (std::none_of(labels.begin(), labels.end(), [](const auto& l) { return l.has_value(); }))
        throw Error("LookupError", "the book prints no page labels: choose its pages with --pages");
    auto unknown = [&](const std::string& label) {
        return Error("LookupError", "no page of the book is labelled '" + shown(label) + "' (its labels run " +
                                        label_overview(labels) + ")");
    };
    std::vector<int> pages;
    for (const std::string& part : list_parts(given, "--labels")) {
        // The whole part as one label ("A-3" may be a label of its own), else split at a dash.
        if (std::vector<int> whole = pages_labelled(part, labels); !whole.empty()) {
            if (whole.size() > 1)
                throw Error("LookupError", "the label '" + shown(part) + "' is printed on pages " +
                                               describe_pages(whole) + ": choose with --pages");
            pages.push_back(whole.front());
            continue;
        }
        auto dashes = dash_positions(part);
        if (dashes.empty()) throw unknown(part);
        std::optional<std::pair<int, int>> range;
        std::string missing;
        // The first split whose two sides are both labels decides. For "A-3-A-5" with labels "A-3"
        // and "A-5", the split at 1 fails on "A" and the one at 3 succeeds.
        for (const auto& [at, len] : dashes) {
            const std::string a = uni::trim(part.substr(0, at)), b = uni::trim(part.substr(at + len));
            std::vector<int> starts = pages_labelled(a, labels), ends = pages_labelled(b, labels);
            if (starts.empty() || ends.empty()) {
                // Keeps the first label not found, for the message if no later split works:
                // "xii-zz" names "zz" when "xii" exists.
                if (missing.empty()) missing = starts.empty() ? a : b;
                continue;
            }
            for (int s : starts) {
                // The ends are ascending, so this finds the nearest one; the start page itself
                // counts. With the start on page 30 and the end label on pages 10 and 34, the
                // range is 30 to 34.
                auto e = std::find_if(ends.begin(), ends.end(), [&](int p) { return p >= s; });
                if (e != ends.end()) {
                    range = std::make_pair(s, *e);
                    break;
                }
            }
            // Both labels exist here but no end follows a start, so the order is at fault and
            // later dashes are not tried.
            if (!range)
                throw Error("ValueError", "the range " + part + " runs backwards: page '" + b + "' comes before '" + a +
                                              "' in the book");
            break;
        }
        // The missing label is itself empty for a part such as "-zz" when its left side matches no
        // page, so the whole part is named instead.
        if (!range) throw unknown(missing.empty() ? part : missing);
        for (int p = range->first; p <= range->second; ++p) pages.push_back(p);
    }
    return sorted_unique(std::move(pages));
}

std::vector<int> pages_of_chapter(std::string_view title, const std::vector<pdfmeta::OutlineRow>& rows,
                                  int page_count) {
    if (rows.empty()) throw Error("LookupError", "the book has no outline of chapters: choose its pages with --pages");
    const std::string wanted = normal_title(title);
    if (wanted.empty()) throw Error("ValueError", "--chapter takes a chapter's title, such as \"Heart\"");
    std::vector<size_t> found;
    for (size_t i = 0; i < rows.size(); ++i)
        if (normal_title(rows[i].title) == wanted) found.push_back(i);
    // The number is taken off both sides, so "Chapter 3: Heart" also finds an entry titled "3.
    // Heart".
    if (found.empty())
        for (size_t i = 0; i < rows.size(); ++i)
            if (without_number(normal_title(rows[i].title)) == without_number(wanted)) found.push_back(i);
    if (found.empty())
        for (size_t i = 0; i < rows.size(); ++i)
            if (normal_title(rows[i].title).find(wanted) != std::string::npos) found.push_back(i);
    if (found.empty()) {
        std::string some;
        size_t listed = 0;
        for (const auto& row : rows) {
            if (row.level != 1) continue;
            // Tested before adding, so the dots appear only when there is a ninth top-level entry.
            if (listed == 8) {
                some += ", ...";
                break;
            }
            some += (listed++ ? ", '" : "'") + shown(row.title) + "'";
        }
        throw Error("LookupError", "no chapter of the book is titled '" + shown(title) + "'" +
                                       (some.empty() ? std::string() : " (its chapters: " + some + ")"));
    }
    if (found.size() > 1) {
        std::string names;
        for (size_t k = 0; k < found.size() && k < 6; ++k) {
            const auto& row = rows[found[k]];
            names += (k ? ", '" : "'") + shown(row.title) + "'" +
                     (row.page >= 1 ? " (page " + std::to_string(row.page) + ")" : std::string());
        }
        if (found.size() > 6) names += ", ...";
        throw Error("LookupError", "'" + shown(title) + "' matches " + std::to_string(found.size()) +
                                       " entries of the outline: " + names +
                                       "; give the whole title, or choose the pages with --pages");
    }
    const size_t at = found.front();
    const pdfmeta::OutlineRow& entry = rows[at];
    if (entry.page < 1 || entry.page > page_count)
        throw Error("LookupError", "the outline entry '" + shown(entry.title) + "' points to no page of the book");
    int last = page_count;
    for (size_t i = at + 1; i < rows.size(); ++i) {
        // Deeper entries belong to the chapter and are passed over; an entry without a page cannot
        // mark where the chapter ends.
        if (rows[i].level <= entry.level && rows[i].page >= 1) {
            // When the next entry starts on the same page, say both on 12, the page before it is
            // 11 and the clamp lifts it back to 12, so the chapter keeps its own page. The check
            // on entry.page above keeps the clamp's bounds in order.
            last = std::clamp(rows[i].page - 1, entry.page, page_count);
            break;
        }
    }
    std::vector<int> pages;
    for (int p = entry.page; p <= last; ++p) pages.push_back(p);
    return pages;
}

std::string describe_pages(const std::vector<int>& pages) {
    std::string out;
    // Each turn takes one run of consecutive pages and continues after it: 3, 4, 5, 9 becomes
    // "3-5, 9".
    for (size_t i = 0; i < pages.size();) {
        size_t j = i;
        while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1) ++j;
        out += (out.empty() ? "" : ", ") + std::to_string(pages[i]);
        if (j > i) out += "-" + std::to_string(pages[j]);
        i = j + 1;
    }
    return out;
}

std::string describe_labels(const std::vector<int>& pages, const std::vector<std::optional<std::string>>& labels) {
    auto label = [&](int page) -> const std::optional<std::string>& {
        // Static because the lambda returns a reference, which must outlive the call; pages
        // outside the list share this empty value.
        static const std::optional<std::string> none;
        return page >= 1 && static_cast<size_t>(page) <= labels.size() ? labels[static_cast<size_t>(page - 1)] : none;
    };
    std::string out;
    for (size_t i = 0; i < pages.size();) {
        if (!label(pages[i])) {
            ++i;
            continue;
        }
        size_t j = i;
        // A run ends at a gap in the pages, a page without a label or a change of style. The
        // values are not compared, so neighbouring pages labelled "7" and "30" read "7-30".
        while (j + 1 < pages.size() && pages[j + 1] == pages[j] + 1 && label(pages[j + 1]) &&
               style_of(*label(pages[j + 1])) == style_of(*label(pages[i])))
            ++j;
        out += (out.empty() ? "" : ", ") + *label(pages[i]);
        if (j > i) {
            // "A-1 to A-3" where the labels hold a dash themselves.
            const bool dashed = label(pages[i])->find('-') != std::string::npos ||
                                label(pages[j])->find('-') != std::string::npos;
            out += (dashed ? " to " : "-") + *label(pages[j]);
        }
        i = j + 1;
    }
    return out;
}

}  // namespace vorn::chapters
