/*
 * Turns a page range into requests of limited size and traces each returned card back to its page.
 * make_batches groups the pages, batch_material writes a batch as text with a marker before each
 * page, and split_batch halves a batch when needed. Sizes are measured on the output of
 * page_block, so what is counted is what is sent for each page. card_page reads the markers back
 * out of a draft and cleans them from its fields, so page_marker and marker_at must agree on the
 * format.
 */
#include "vorn/chapters/batches.hpp"

#include <algorithm>
#include <cstdlib>

#include "vorn/base/error.hpp"
#include "vorn/base/unicode.hpp"
#include "vorn/chapters/page_selection.hpp"

namespace vorn::chapters {

namespace {

const std::string DOT = " \u00b7 ";

// Returns a reference, so pages outside any chapter share one static empty string. They compare
// equal and can be packed together.
const std::string& top_chapter(const BookPage& page) {
    static const std::string none;
    return page.chapter.empty() ? none : page.chapter.front();
}

// Counts the marker line and the scanned-page note as well as the text, so a page without text
// still has a size.
size_t block_chars(const BookPage& page) { return uni::length(page_block(page)); }

// A page marker at `at` ("[[page 12]]", any case, blanks allowed inside the brackets): its page
// and length.
std::optional<std::pair<int, size_t>> marker_at(std::string_view text, size_t at) {
    auto blanks = [&](size_t i) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        return i;
    };
    if (text.substr(at, 2) != "[[") return std::nullopt;
    size_t i = blanks(at + 2);
    static constexpr std::string_view WORD = "page";
    for (char w : WORD) {
        // Setting bit 0x20 lowers an ASCII letter: 'P' (0x50) becomes 'p' (0x70). For the letters
        // of WORD only the two cases of that letter match.
        if (i >= text.size() || (text[i] | 0x20) != w) return std::nullopt;
        ++i;
    }
    const size_t digits_from = blanks(i);
    if (digits_from == i) return std::nullopt;  // "page" and its number are apart
    i = digits_from;
    // Stops after nine digits, so the value fits an int. A tenth digit then stands where "]]" is
    // expected and the text is no marker.
    long long page = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - digits_from < 9) page = page * 10 + (text[i++] - '0');
    if (i == digits_from) return std::nullopt;
    i = blanks(i);
    if (text.substr(i, 2) != "]]") return std::nullopt;
    // The length runs from the first bracket through the last: 11 for "[[page 12]]".
    return std::make_pair(static_cast<int>(page), i + 2 - at);
}

// Takes every page marker out of the text; returns the first marked page that is in `pages`.
std::optional<int> take_markers(std::string& text, const std::vector<int>& pages) {
    std::optional<int> found;
    std::string out;
    bool any = false;
    for (size_t i = 0; i < text.size();) {
        if (auto marker = text[i] == '[' ? marker_at(text, i) : std::nullopt) {
            any = true;
            // A marker for a page outside the batch is removed too, but never becomes the answer.
            if (!found && std::find(pages.begin(), pages.end(), marker->first) != pages.end()) found = marker->first;
            i += marker->second;
        } else {
            out += text[i++];
        }
    }
    // Text without a marker is left exactly as it was; the tidying below is only for text that was
    // changed.
    if (!any) return found;
    // What the marker leaves behind: a doubled blank where it stood, a line break before it at the end.
    for (size_t at; (at = out.find("  ")) != std::string::npos;) out.erase(at, 1);
    std::string tidy = uni::trim(out);
    // Repeats until no tail matches, since removing one break can expose another:
    // "Fact.<br><br/>[[page 12]]" ends as "Fact.".
    for (bool cut = true; cut;) {
        cut = false;
        for (const std::string tail : {"<br>", "<br/>", "<br />"}) {
            if (tidy.ends_with(tail)) {
                tidy = uni::trim(tidy.substr(0, tidy.size() - tail.size()));
                cut = true;
            }
        }
    }
    text = uni::trim(tidy);
    return found;
}

Batch batch_of(std::vector<BookPage>::const_iterator first, std::vector<BookPage>::const_iterator last) {
    Batch b;
    b.pages.assign(first, last);
    return b;
}

}  // namespace

BatchLimits limits_for_depth(std::string_view depth) {
    if (depth == "core") return {16000, 1};
    if (depth == "exhaustive") return {8000, 1};
    // Any other depth, known or not, gets the middle size, the same as the defaults of
    // BatchLimits.
    return {12000, 1};
}

std::vector<int> Batch::page_numbers() const {
    std::vector<int> out;
    for (const BookPage& p : pages) out.push_back(p.index);
    return out;
}

size_t Batch::chars() const {
    size_t n = 0;
    for (const BookPage& p : pages) n += block_chars(p);
    return n;
}

int Batch::images() const {
    return static_cast<int>(std::count_if(pages.begin(), pages.end(), [](const BookPage& p) {
        return p.kind == PageKind::scanned;
    }));
}

std::vector<std::string> Batch::sections() const {
    std::vector<std::string> out;
    for (const BookPage& p : pages) {
        std::string s = p.section();
        // A linear search keeps the order of first appearance. Pages without a section contribute
        // one empty entry.
        if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
    }
    return out;
}

// Runs point into `pages`, and batches copy the pages. All pages of one batch share a top chapter:
// a run has a single chapter path, and it joins a batch only when the top entry matches.
std::vector<Batch> make_batches(const std::vector<BookPage>& pages, const BatchLimits& limits) {
    // Runs: consecutive pages of one section.
    std::vector<std::vector<const BookPage*>> runs;
    for (const BookPage& p : pages) {
        if (p.kind == PageKind::blank) continue;
        // Compares the whole chapter path, so a new subsection starts a run. A skipped blank page
        // does too, because it leaves a gap in the index.
        if (runs.empty() || runs.back().back()->index + 1 != p.index || runs.back().back()->chapter != p.chapter)
            runs.emplace_back();
        runs.back().push_back(&p);
    }
    std::vector<Batch> batches;
    Batch current;
    size_t chars = 0;
    int images = 0;
    auto fits = [&](size_t c, int i) { return c <= limits.max_chars && i <= limits.max_images; };
    // Resets the counters with the batch; they must always describe `current`, or fits would judge
    // by stale sums.
    auto close = [&] {
        if (current.pages.empty()) return;
        batches.push_back(std::move(current));
        current = Batch{};
        chars = 0;
        images = 0;
    };
    auto add = [&](const BookPage& p) {
        current.pages.push_back(p);
        chars += block_chars(p);
        images += p.kind == PageKind::scanned ? 1 : 0;
    };
    for (const auto& run : runs) {
        size_t run_chars = 0;
        int run_images = 0;
        for (const BookPage* p : run) {
            run_chars += block_chars(*p);
            run_images += p->kind == PageKind::scanned ? 1 : 0;
        }
        const bool same_chapter = !current.pages.empty() && top_chapter(current.pages.front()) == top_chapter(*run.front());
        // The whole run is tested before any page goes in. With a limit of 12000 and 7000 held, a
        // run of 4000 joins; a following run of 2000 would make 13000 and starts a new batch.
        if (same_chapter && fits(chars + run_chars, images + run_images)) {
            for (const BookPage* p : run) add(*p);
            continue;
        }
        close();
        for (const BookPage* p : run) {
            // The test for an empty batch lets a page over the limit through; it then stands
            // alone, as nothing more fits beside it. After a cut the last piece stays open, so the
            // next run of the chapter may still join it.
            if (!current.pages.empty() && !fits(chars + block_chars(*p), images + (p->kind == PageKind::scanned ? 1 : 0)))
                close();
            add(*p);
        }
    }
    close();
    return batches;
}

std::pair<Batch, Batch> split_batch(const Batch& batch) {
    const size_t n = batch.pages.size();
    if (n < 2) throw Error("ValueError", "a batch of one page cannot be split");
    std::vector<size_t> before(n + 1, 0);  // characters of the pages before each position
    for (size_t i = 0; i < n; ++i) before[i + 1] = before[i] + block_chars(batch.pages[i]);
    const double half = before[n] / 2.0;
    auto distance = [&](size_t k) { return std::abs(static_cast<double>(before[k]) - half); };
    std::optional<size_t> best_section, best_page;
    // Starts at 1 and ends before n, so neither half is empty. Blocks of 100, 300 and 200
    // characters have their middle at 300; cutting at 2 is 100 away and at 1 is 200 away, so 2
    // wins. If the only section boundary is at 1, that wins instead. Ties go to the earlier cut.
    for (size_t k = 1; k < n; ++k) {
        if (!best_page || distance(k) < distance(*best_page)) best_page = k;
        if (batch.pages[k].chapter != batch.pages[k - 1].chapter &&
            (!best_section || distance(k) < distance(*best_section)))
            best_section = k;
    }
    const size_t at = best_section.value_or(*best_page);
    return {batch_of(batch.pages.begin(), batch.pages.begin() + static_cast<long>(at)),
            batch_of(batch.pages.begin() + static_cast<long>(at), batch.pages.end())};
}

std::string page_marker(int page) { return "[[page " + std::to_string(page) + "]]"; }

// For page 12 with label "8" the first line reads "[[page 12]] · p. 8 · " and the section; a
// missing label or section drops its separator too.
std::string page_block(const BookPage& page) {
    std::string head = page_marker(page.index);
    if (page.label) head += DOT + "p. " + *page.label;
    if (std::string section = page.section(); !section.empty()) head += DOT + section;
    std::string block = head + "\n";
    if (!page.text.empty()) block += page.text + "\n";
    if (page.kind == PageKind::scanned) block += "(a scanned page: its image is attached)\n";
    return block + "\n";
}

Material batch_material(const Batch& batch, const std::string& document) {
    if (batch.pages.empty()) throw Error("ValueError", "a batch without pages has no material");
    const std::vector<int> numbers = batch.page_numbers();
    const BookPage& first = batch.pages.front();
    const std::vector<std::string> sections = batch.sections();

    std::vector<std::optional<std::string>> labels;  // by page number, for describe_labels
    // Slots are indexed by page number minus one, so the pages must be numbered from 1 and the
    // last must have the highest number. Pages 5 and 6 give six slots, with the first four empty.
    labels.resize(static_cast<size_t>(batch.pages.back().index));
    for (const BookPage& p : batch.pages) labels[static_cast<size_t>(p.index - 1)] = p.label;
    const std::string printed = describe_labels(numbers, labels);

    Material m;
    std::string note = (numbers.size() == 1 ? "This capture is page " : "This capture is pages ") +
                       describe_pages(numbers) + (document.empty() ? "" : " of " + document) +
                       (printed.empty() ? "" : " (printed " + printed + ")") +
                       ". Each page begins with a marker line, [[page N]] with N its page number; end each "
                       "card's extra with the marker of the page its fact comes from.";
    if (sections.size() > 1)
        note += " The section of each page follows its marker; use it verbatim as the section_title of the cards "
                "from that page.";
    m.text = note + "\n\n";
    for (const BookPage& p : batch.pages) {
        m.text += page_block(p);
        // Only the first scanned page supplies the image, which fits the limit of one image that
        // limits_for_depth sets.
        if (p.kind == PageKind::scanned && !m.image_page) m.image_page = p.index;
    }
    while (!m.text.empty() && m.text.back() == '\n') m.text.pop_back();

    m.source.document = document;
    m.source.page_index = first.index;
    if (!printed.empty()) m.source.page_label = printed;
    // With several sections no single breadcrumb would be true, so it stays unset and the note
    // points the model to the markers.
    if (sections.size() == 1) m.source.breadcrumb = sections.front();
    return m;
}

int card_page(CardDraft& draft, const Batch& batch) {
    const std::vector<int> pages = batch.page_numbers();
    std::optional<int> page;
    // The extra field comes first because the note asks for the marker there. The loop goes on
    // after a hit so that the other fields are cleaned too.
    for (std::string* field : {&draft.extra, &draft.text, &draft.answer, &draft.section_title}) {
        std::optional<int> found = take_markers(*field, pages);
        if (!page) page = found;
    }
    if (page) return *page;
    // Works on the section title after its markers are gone, since a leftover marker would spoil
    // the exact match.
    for (const BookPage& p : batch.pages)
        if (!draft.section_title.empty() && p.section() == draft.section_title) return p.index;
    // Needs a batch with at least one page, as make_batches produces.
    return batch.pages.front().index;
}

}  // namespace vorn::chapters
